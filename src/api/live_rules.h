// The server's side of the spatial rules: the owner's routes under
// /api/v1/live/automations (list with explanations, dry run, Home Assistant preview, save
// and delete) and the hooks StartLive gives the rule engine: the rule executor, through
// which a firing rule acts on devices as the automation principal, and ruleRunsHere,
// which says whether this hub runs a rule.
//
// In a home of several nodes a rule runs on the node that reaches every device it
// watches and acts on (ruleNode); a hub without a cluster, or a cluster of one, runs
// every rule itself and never consults the node cache.
//
// Thread-safe: the routes run on request threads, the hooks on event and tick threads.
// The node cache has its own lock, held while it is read or refilled, never while the
// cluster is asked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/router.h"
#include "auth/principal.h"
#include "base/http.h"
#include "live/spatial_auto.h"
#include "model/device.h"

namespace tarvel::api {

class Server;

// The caller in whose name rules act: kind "system", id "spatial-automation", name
// "Tarvel automation", scope control, no restrictions.
const auth::Principal& automationPrincipal();

// The rule executor: the hub's shared device-action executor as the automation principal
// with the via label "automation" (so a device already in the requested state is left
// alone and the change is attributed to automation). Result and error pass unchanged.
live::RuleExecutor ruleExec(Server& s);

// Whether this hub runs the rule: always without a cluster store or in a cluster of one;
// otherwise when ruleNode chooses this node.
bool ruleRunsHere(Server& s, const live::SpatialRule& rule);

// The node that should run the rule: the smallest node id that reaches every device of
// the rule's room (and of its room targets) when that set does not hold the home node,
// else the home node; through liveOr. Choices are cached for 10 seconds.
std::string ruleNode(Server& s, const live::SpatialRule& rule);

// node when it is this node, equals fallback, or was heard from less than 15 seconds
// ago; otherwise fallback.
std::string liveOr(Server& s, const std::string& node, const std::string& fallback);

// What the rule engine reads of the live home: the automations' own, or, before they
// exist, the live engine's; null without a live engine.
live::RuleHomePtr ruleHome(Server& s);

// The home's devices as the node choice sees them (room, type, owning node, paths).
std::vector<model::Device> homeDeviceList(Server& s);

// The rule-node cache, one per server.
struct RuleNodes {
  std::mutex mu;
  std::chrono::steady_clock::time_point at;  // guarded by mu; last refill, epoch: never
  std::map<std::string, std::string> by;     // guarded by mu; rule id to the node chosen
  std::vector<model::Device> dev;            // guarded by mu; the devices at the refill
  // The device list of a refill; homeDeviceList when unset (tests set their own). Set
  // before the first rule is asked about.
  std::function<std::vector<model::Device>()> list;
};

// A route handler of the live family; wrap gives it the route guard and the live gate.
using LiveRoute = void (*)(Server&, base::ResponseWriter&, base::Request&);
using LiveWrap = std::function<base::Handler(auth::Scope, LiveRoute)>;

// Registers the five rule routes (GET and the dry run and preview at read, PUT and DELETE
// at admin), each through wrap.
void routeLiveRules(Router& r, Server& s, const LiveWrap& wrap);

}  // namespace tarvel::api
