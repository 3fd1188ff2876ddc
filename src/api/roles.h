// Node roles: for every node of the Home, which local components it runs, what hardware
// it has and whether it can take a component, and a change of one node's components
// from any node. A hub without a cluster, or a Home of one node, shows this node alone
// under the id "self" and applies every change here.
//
// Routes (admin; registered with the component routes, routes_roles.cc):
//   GET /api/v1/roles                    the nodes, the heavy components with the node
//                                        best placed for each, and the catalog's names
//   POST /api/v1/roles/{node}/components a component change on that node
// Node tasks: "roles.state" (this node's RoleState) and "roles.apply" (a component change
// here, asked by another node), both of class "INTERACTIVE".
//
// Thread-safe: nothing is cached; each request asks the host agent and the nodes afresh,
// one node after another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "base/context.h"
#include "base/json.h"
#include "modules/plan.h"

namespace tarvel::api {

class Router;
class Server;

// One node's role state.
struct RoleState {
  bool Supported = false;               // Deployment "home" and Role not "local"
  std::vector<std::string> Installed{}; // sorted, without "tarvel"; empty unless supported
  modules::Host Host{};
  std::int64_t Bluetooth = 0;           // Bluetooth adapters the host agent reports
  std::vector<std::string> Radios{};    // radio kinds of the USB devices, without "bluetooth"
  std::int64_t FreeRAMMB = 0;           // available memory in MiB; 0 without an agent
  bool CanApply = false;                // this node carries out host actions
};
void jsonFields(base::JsonRecord& r, RoleState& v);

// One node in the roles view: the members of its RoleState follow its own.
struct RoleNode {
  std::string ID{}, Name{};
  bool Self = false, DataNode = false;  // left out when false
  std::string Status{};                 // the cluster store's, or "active" standalone
  bool Reachable = false;               // its role state was obtained
  RoleState State{};                    // an empty radios list is left out
  std::string Error{};                  // why not, left out when empty
};
void jsonFields(base::JsonRecord& r, RoleNode& v);

// The components whose placement matters, in the order the view lists them.
const std::vector<std::string>& heavyComponents();

// The node best suited to a component needing ramMB: among the reachable, supported
// nodes whose host is unknown or has at least ramMB, the one with the most RAM, then
// the most free disk, then the earliest; none when no node qualifies.
std::optional<std::string> bestNode(const std::vector<RoleNode>& nodes, std::int64_t ramMB);

// This node's role state: the host agent's status document (5 s) and, with an agent
// address, its hardware report within 4 s of ctx. Failures of the agent leave zeros.
RoleState roleStateHere(Server& s, const base::Context& ctx);

// The "roles.state" and "roles.apply" entries of the task table.
void roleTaskDefs(Server& s, TaskDefs& defs);

void routeRoles(Router& r, Server& s);

}  // namespace tarvel::api
