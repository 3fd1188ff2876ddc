// The Xiaomi Home repair: after the integration's update changed its unique ids back to
// "xiaomi_home.<key>", Home Assistant matched old disabled records, so entities came back
// disabled by the user and the entity ids that automations and dashboards used (often
// ending in _2) disappeared. The planner decides, on paper, for every entity of platform
// xiaomi_home whether to enable it, to give it back an entity id something still uses,
// both, or nothing, with a reason and the facts behind it.
//
// planXiaomiRepair and the helpers beside it are pure; xiaomiRepairInput reads Home
// Assistant and the store afresh on each call. Nothing is kept between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ai_repair.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::api {

class Server;

// One decision of the plan.
struct RepairAction {
  std::string EntityID;
  std::string UniqueID;
  std::string Action;  // skip, rename, enable or enable_rename
  std::string NewEntityID;
  std::string Reason;
  std::vector<std::string> Evidence;
};
void jsonFields(base::JsonRecord& r, RepairAction& a);

using Aliases = std::map<std::string, std::string>;
using References = std::map<std::string, std::vector<std::string>>;

// What the planner works from, gathered by xiaomiRepairInput.
struct RepairInput {
  std::vector<RepairEntity> entities;       // every decodable registry entry, registry order
  std::map<std::string, double> created;    // xiaomi_home config entry id -> created_at
  References references;                    // candidate id -> who uses it
  Aliases aliases;                          // as passed in
  base::Json raw;                           // the registry list as Home Assistant sent it
  std::vector<std::string> entryIDs;        // xiaomi_home config entries, in order
};

// The kind ("old", "new" or "") and the key of a unique id.
std::pair<std::string, std::string> uniqueKey(std::string_view uniqueID, std::string_view entityID);

// A domain of lower-case letters and underscores, a dot, 1 to 200 of [a-z0-9_].
bool entityIDOK(std::string_view id);

// The pairs whose key and value are both entity ids, at most 200.
Aliases readAliases(const Aliases& in);
// The member "aliases" of a tool's arguments: its text members that are entity-id pairs.
Aliases aliasesArg(const base::Json& args);

// One action per entity of platform xiaomi_home: every fix first, then the skips, each
// part by entity id.
std::vector<RepairAction> planXiaomiRepair(const std::vector<RepairEntity>& entities,
                                           const std::map<std::string, double>& created,
                                           const References& references, const Aliases& aliases);

// Gathers the registry, the xiaomi_home config entries, the disabled devices and who
// still uses each candidate id. Fails when the registry or the config entries can't be read.
base::Result<RepairInput> xiaomiRepairInput(Server& s, const base::Context& ctx, const Aliases& aliases);

class Router;
// The repair routes under /api/v1/repairs (routes_repairs.cc).
void routeXiaomiRepair(Router& r, Server& s);

}  // namespace tarvel::api
