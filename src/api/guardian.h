// The guardian in the hub: its start, the executor it acts through, the gate its routes
// share and the seams between its components and the rest of the hub.
//
// startGuardian (called by the live start after the intelligence, only while the live
// world is on) builds the guardian over the live home with the executor of the system
// principal "recovery", loads guardian_flags.json, registers the attention sources (the
// guardian's own, the cabinet's, the weather's, then the security checkup's, each silent
// while the "attention" switch is off), gives the weather Home Assistant's forecast,
// hooks the door-opened-while-away incident into the live engine's events and starts the
// guardian loop: every 20 seconds, on the node that runs the home's jobs, the outage
// lights follow the insight rule "outage", one guardian Tick, the critical-device-failure
// incidents, one evaluation of the insights and the capture of the incidents' history
// rows from the event log, each step under the recovering runner.
//
// notGuest wraps a guardian read route (behind the route guard): a guest gets 403
// "forbidden" "not for guests", then a hub without a guardian 503 "not_ready"; the
// guardian's other routes call guardianReady first themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/context.h"
#include "base/http.h"
#include "guardian/cabinet.h"
#include "guardian/guardian.h"

namespace tarvel::live {
class Engine;
struct HomeEvent;
}
namespace tarvel::intel {
class Intel;
}

namespace tarvel::api {

class Server;

inline constexpr std::string_view kGuardianNotRunning = "Guardian is not running (Roda Zadov off)";
// How often the guardian loop wakes.
inline constexpr auto kGuardianLoopPeriod = std::chrono::seconds(20);

// True when the server holds a guardian; otherwise answers 503 "not_ready" and returns
// false.
bool guardianReady(Server& s, base::ResponseWriter& w);

// The guest refusal, then guardianReady, then next.
base::Handler notGuest(Server& s, base::Handler next);

// The principal the guardian acts as on its own: system "recovery", control scope.
const auth::Principal& recoveryPrincipal();

// An executor that runs the action on the entity's device as p (which must outlive it),
// arriving by via: an entity of no device fails with code "no_device" "no such device".
guardian::Executor entityExec(Server& s, const auth::Principal* p, std::string via);

// The live engine's device identities (Identities::Resolve: stable device ids, entity
// ids, Home Assistant device ids and, with aliasing on, former ids); the resolver keeps
// the engine alive.
guardian::IdentityResolver liveIdentities(std::shared_ptr<live::Engine> engine);

// The intelligence's usage summaries (Intel::Usage) as the cabinet reads them; none
// once the intelligence is gone.
guardian::UsageSource intelUsage(std::weak_ptr<intel::Intel> in);

// Registers a guardian attention source with the intelligence's feed, its entries turned
// into the feed's items.
guardian::AttentionRegistrar intelAttention(std::shared_ptr<intel::Intel> in);

// Builds and starts the guardian (see above) and sets Server::guardian, guardianHome and
// cabinet; nothing without a store or a live engine. Called once, before the hub serves.
void startGuardian(Server& s, const base::Context& ctx);

// The door hook's work for one event (see startGuardian).
void guardianDoorEvent(Server& s, const live::HomeEvent& ev);

// One pass of the guardian loop's work, at the live clock's now.
void guardianLoopOnce(Server& s, const base::Context& ctx);

}  // namespace tarvel::api
