// The hub's side of integration diagnosis: Home Assistant's entity registry read raw
// (registryRaw), the diagnosis report of one integration (diagnoseIntegration) and the
// automations and scripts that refer to entities that exist nowhere (brokenReferences).
// The assistant's diagnosis tools (repairProTools, ai_tools_repair_pro.cc) and the hub's
// repair routes build on them.
//
// Each call reads Home Assistant and the store afresh; nothing is kept. Safe on any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// One entry of Home Assistant's entity registry as the repairs read it; a JSON null
// reads as "".
struct RepairEntity {
  std::string EntityID;       // entity_id
  std::string UniqueID;       // unique_id
  std::string Platform;       // platform
  std::string ConfigEntryID;  // config_entry_id
  std::string DeviceID;       // device_id
  std::string DisabledBy;     // disabled_by
  double CreatedAt = 0;       // created_at, Unix seconds
  double ModifiedAt = 0;      // modified_at, Unix seconds
  bool DeviceDisabled = false;  // not read here
};

// One registry entry read by its keys; a null member leaves its field empty, a member of
// another type leaves the entry out.
std::optional<RepairEntity> readRepairEntity(const base::Json& o);
// A JSON number as it is, an RFC 3339 text as Unix seconds with its fraction, else 0.
double num64(const base::Json& v);

// config/entity_registry/list in Home Assistant's order; entries that do not read are
// skipped. The error is the command's.
base::Result<std::vector<RepairEntity>> registryRaw(Server& s, const base::Context& ctx);

// The diagnosis report of the integration given by domain or entry id (one of them not
// empty), or {found: false, note}. Fails only when the config-entry or registry command
// does.
base::Result<base::Json> diagnoseIntegration(Server& s, const base::Context& ctx, const std::string& domain,
                                             const std::string& entryID);

// The broken references of every automation and script, at most 80, sorted by name and
// missing id; with a domain, references whose suggestion belongs to another integration
// are left out. Never fails.
base::Json brokenReferences(Server& s, const base::Context& ctx, const std::vector<RepairEntity>& registry,
                            const std::string& domain);

// The entity's friendly_name when its state has a non-empty one, else fallback.
std::string entityLabel(Server& s, const std::string& entityID, const std::string& fallback);
// {"status": text}, the answer of the repair tools.
base::Json repairStatus(std::string_view text);

}  // namespace tarvel::api
