// The self-learning engines on the hub (their logic is engines/): the engines found in
// the home, the one executor of their actions shared by the engine page and the
// assistant, the dehumidifiers as the rest of the hub sees them, and the assists.
//
// The engines (routeEngines, routes_engines.cc):
//   GET /api/v1/engines                  read; "?details=1" adds the details role's state
//   POST /api/v1/engines/{id}/actions    control ("train": admin); {"action", "value"}
// The assists' settings (routeEngineSmart, engine_smart.cc):
//   GET /api/v1/engines/smart            read: the switches and what the assists see
//   PUT /api/v1/engines/smart            admin, not on the local fallback
//
// Engines are rebuilt from the home-state store on every call; the assists' switches and
// the bridge record are engines::State (Server::engineState), each with its own lock,
// never held while Home Assistant, the notification path or the presence lock is used.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/ai.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "engines/assists.h"
#include "engines/engine.h"

namespace tarvel::api {

class Router;
class Server;

// The engines of the home in their order (none without a store); details adds the
// details role's state.
std::vector<engines::Engine> engines(Server& s, bool details);

// Carries out the action on the engine within 30 seconds and gives the done text. A
// refusal of the action has status 400 and code "bad_request"; any other error is Home
// Assistant's.
base::Result<std::string> engineCall(Server& s, const base::Context& ctx, const engines::Engine& e,
                                     std::string_view action, const base::Json& value);

// One dehumidifier as the home sees it: the entity it controls (its engine entity's
// "controlled_entity"), that entity's hub device, and the room of the entity or, failing
// that, of its humidity sensor (none without the live engine).
struct DehumTarget {
  engines::Engine Engine;
  std::string Entity;
  std::string DeviceID;
  std::string Room;
};
std::vector<DehumTarget> dehumTargets(Server& s);

// Entity id to engine name of every dehumidifier's controlled entity.
std::map<std::string, std::string> engineManagedEntities(Server& s);

// The bridge status of one engine (what it was last given).
engines::BridgeStatus bridgeStatus(Server& s, const std::string& engineID);

// The assistant's tools: smart_engines and engine_control.
std::vector<AiTool> engineTools(Server& s);

// The assists' switches in force (engine_smart.json, read on first use).
engines::SmartSettings smartSettings(Server& s);

// Each adds its facts to the home context document: the predicted arrival while the
// home is away ("arrival_in_min", "arrival_at"), the pre-drying hint in the valley band
// ("pre_dry", "pre_dry_reason") and the laundry hint ("laundry"), each under its switch.
void arrivalContext(Server& s, base::Json& doc, const base::Time& now);
void weatherContext(Server& s, base::Json& doc, const base::Time& now);
void laundryContext(Server& s, base::Json& doc, const base::Time& now);

void routeEngines(Router& r, Server& s);
void routeEngineSmart(Router& r, Server& s);

}  // namespace tarvel::api
