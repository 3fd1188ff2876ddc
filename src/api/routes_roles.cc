// The node-role routes and tasks (roles.h): the roles view and a component change on one
// node, answered here or relayed to that node as the task "roles.apply".
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/ai_agent.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/roles.h"
#include "api/server.h"
#include "modules/catalog.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

using std::chrono::seconds;

// Caps the bytes read from a component-change request body.
constexpr std::size_t kChangeMax = 65536;

// A component change as the apply route takes it, and as "roles.apply" carries it.
struct RoleChange {
  modules::Request Change;
  // The caller's name, omitted from JSON when empty; applyTask then attributes the change to "the
  // owner".
  std::string By;
};
// Used both to encode the payload relayed to another node and to decode it in applyTask, so both
// sides must keep these keys the same.
void jsonFields(base::JsonRecord& r, RoleChange& c) {
  r.Name("api.roleChange")
      .Field("add", c.Change.Add)
      .Field("remove", c.Change.Remove)
      .Field("choices", c.Change.Choices)
      .Field("cascade", c.Change.Cascade)
      .Field("by", c.By, base::kJsonOmitEmpty);
}

// Whether the path's node means this node.
bool thisNode(const Server& s, const std::string& node) {
  // "self" always means here. With no cluster, or a standalone one, every node name means here.
  // Otherwise only the cluster's own id does.
  return node == "self" || !s.Cluster || s.Cluster->Standalone() || node == s.Cluster->Self();
}

// The component apply route of this node, in process, as p, with confirm.
InnerReply applyHere(Server& s, const base::Context& ctx, const auth::Principal& p, const modules::Request& change) {
  // Rebuilds the change as the JSON body the modules apply route reads, with confirm set to true.
  base::Json body = base::Json::Object();
  auto list = [](const std::vector<std::string>& ids) {
    base::Json a = base::Json::Array();
    for (const std::string& id : ids) a.Push(id);
    return a;
  };
  base::Json choices = base::Json::Object();
  for (const auto& [k, v] : change.Choices) choices.Set(k, v);
  body.Set("add", list(change.Add));
  body.Set("remove", list(change.Remove));
  body.Set("choices", std::move(choices));
  body.Set("cascade", change.Cascade);
  body.Set("confirm", true);
  return inner(s, ctx, p, "POST", "/api/v1/modules/apply", {}, body);
}

// Role tasks are scheduled as INTERACTIVE work under the given id.
sched::Workload roleWorkload(std::string id) {
  sched::Workload w;
  w.ID = std::move(id);
  w.Class = "INTERACTIVE";
  return w;
}

// One heavy component in the roles view: its RAM need, the nodes where it is installed, and the
// best node for it, which is omitted from JSON when no node fits.
struct HeavyEntry {
  std::string ID{};
  std::int64_t RAMMB = 0;
  std::vector<std::string> On{};
  std::optional<std::string> Best{};
};
void jsonFields(base::JsonRecord& r, HeavyEntry& h) {
  r.Name("api.heavyEntry")
      .Field("id", h.ID)
      .Field("ramMB", h.RAMMB)
      .Field("on", h.On)
      .Field("best", h.Best, base::kJsonOmitEmpty);
}

// Builds one RoleNode per cluster member, or a single "self" node when there is no cluster. Remote
// members are asked through the roles.state task, and all of this shares one 20-second deadline.
// It then adds the heavy components and the catalog names.
void rolesGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, seconds(20));
  std::vector<RoleNode> nodes;
  if (!s.Cluster || s.Cluster->Standalone()) {
    nodes.push_back(RoleNode{.ID = "self",
                             .Self = true,
                             .DataNode = true,
                             .Status = "active",
                             .Reachable = true,
                             .State = roleStateHere(s, ctx)});
  } else {
    const std::string self = s.Cluster->Self(), data = s.Cluster->DataNode();
    for (const ClusterMember& m : s.Cluster->Members()) {
      RoleNode n{.ID = m.ID, .Name = m.Name, .Self = m.ID == self, .DataNode = m.ID == data,
                 .Status = s.Cluster->Status(m.ID)};
      if (n.Self) {
        n.Reachable = true;
        n.State = roleStateHere(s, ctx);
      } else if (base::Result<std::string> got = remoteTask(s, ctx, s.Cluster->NodeURL(m.ID), "roles.state", "{}");
                 !got.ok()) {
        n.Error = got.error().message();
      } else if (RoleState st; base::DecodeJson(*got, st).ok()) {
        n.Reachable = true;
        n.State = std::move(st);
      }
      nodes.push_back(std::move(n));
    }
  }
  // Ends the deadline once state is gathered; the rest of the work is local.
  cancel();
  const modules::Catalog& c = modules::Default();
  std::map<std::string, HeavyEntry> heavy;
  for (const std::string& id : heavyComponents()) {
    const modules::Module* m = c.Find(id);
    // Heavy ids missing from the catalog are left out of the view.
    if (m == nullptr) continue;
    HeavyEntry e{.ID = id, .RAMMB = m->RAMMB};
    for (const RoleNode& n : nodes)
      if (std::find(n.State.Installed.begin(), n.State.Installed.end(), id) != n.State.Installed.end())
        e.On.push_back(n.ID);
    e.Best = bestNode(nodes, m->RAMMB);
    heavy[id] = std::move(e);
  }
  std::map<std::string, modules::Text> names;
  for (const modules::Module& m : c.Modules) names[m.ID] = m.Name;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("nodes", nodes).Field("heavy", heavy).Field("names", names);
    jw.EndObject();
  });
}

// Rejects a bad body with 400. A change for this node is applied in process, and the inner route's
// status and body are passed through. A change for another node is relayed as roles.apply with a
// 30-second limit. That gives 404 for an unknown node, 502 if the relay fails, and otherwise 202
// with the node's answer.
void roleComponents(Server& s, base::ResponseWriter& w, base::Request& req) {
  modules::Request change;
  if (base::Status st = readBodyN(req, change, kChangeMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const std::string node = req.PathValue("node");
  if (thisNode(s, node)) {
    const auth::Principal* p = principal(req);
    // A request that carries no principal is applied as labPrincipal().
    const InnerReply reply = applyHere(s, req.ctx, p != nullptr ? *p : labPrincipal(), change);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
    return;
  }
  // s.Cluster is set here, because thisNode is true whenever there is no cluster.
  const std::string url = s.Cluster->NodeURL(node);
  if (url.empty()) {
    writeError(w, 404, "not_found", "no such node in this home");
    return;
  }
  base::Result<std::string> payload = base::ToJson(RoleChange{change, callerName(req)});
  if (!payload.ok()) {
    writeError(w, 500, "internal", payload.error().message());
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, seconds(30));
  base::Result<std::string> result = remoteTask(s, ctx, url, "roles.apply", *payload);
  cancel();
  if (!result.ok()) {
    writeError(w, 502, "node_failed", result.error().message());
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  (void)w.Write(*result);
}

// Applies a relayed change as an admin service principal named after the original caller. For
// example, By "owner" becomes "owner (via node)". A status below 400 returns the reply. Anything
// else becomes an apply_failed task error carrying the reply body.
base::Result<std::string> applyTask(Server& s, const base::Context& ctx, std::string_view payload) {
  RoleChange c;
  RETURN_IF_ERROR(base::DecodeJson(payload, c));
  auth::Principal p;
  p.Kind = "service";
  p.Name = (c.By.empty() ? std::string("the owner") : c.By) + " (via node)";
  p.Scope = auth::kScopeAdmin;
  const InnerReply reply = applyHere(s, ctx, p, c.Change);
  // A reply body that is not JSON makes the task fail with the parse error.
  TRY(base::Json answer, base::ParseJson(reply.body));
  TRY(std::string text, base::ToJson(answer));
  if (reply.status < 400) return text;
  return taskError("apply_failed", text);
}

}  // namespace

void jsonFields(base::JsonRecord& r, RoleState& v) {
  r.Name("api.roleState")
      .Field("supported", v.Supported)
      .Field("installed", v.Installed)
      .Field("host", v.Host)
      .Field("bluetooth", v.Bluetooth)
      .Field("radios", v.Radios)
      .Field("freeRAMMB", v.FreeRAMMB)
      .Field("canApply", v.CanApply);
}

// Flattens the node's state into the same object as its identity fields, so the view has one level
// per node.
void jsonFields(base::JsonRecord& r, RoleNode& v) {
  r.Name("api.roleNode")
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("self", v.Self, base::kJsonOmitEmpty)
      .Field("dataNode", v.DataNode, base::kJsonOmitEmpty)
      .Field("status", v.Status)
      .Field("reachable", v.Reachable)
      .Field("supported", v.State.Supported)
      .Field("installed", v.State.Installed)
      .Field("host", v.State.Host)
      .Field("bluetooth", v.State.Bluetooth)
      .Field("radios", v.State.Radios, base::kJsonOmitEmpty)
      .Field("freeRAMMB", v.State.FreeRAMMB)
      .Field("canApply", v.State.CanApply)
      .Field("error", v.Error, base::kJsonOmitEmpty);
}

const std::vector<std::string>& heavyComponents() {
  // Fixed list held in a function-local static, so the returned reference stays valid.
  static const std::vector<std::string> ids = {"localai", "nvr", "whisper", "jellyfin", "plex", "music-assistant"};
  return ids;
}

// Skips nodes that are unreachable, unsupported, or whose known RAM is below the need. A host
// whose RAM is unknown is not excluded. Among the rest, the most RAMMB wins, then the most FreeGB,
// then the earlier node. For example, with a need of 4096, a known node with 2048 is skipped, and
// of two nodes with 8192 the one with more FreeGB wins.
std::optional<std::string> bestNode(const std::vector<RoleNode>& nodes, std::int64_t ramMB) {
  const RoleNode* best = nullptr;
  for (const RoleNode& n : nodes) {
    const modules::Host& h = n.State.Host;
    if (!n.Reachable || !n.State.Supported || (h.Known && h.RAMMB < ramMB)) continue;
    if (best == nullptr || h.RAMMB > best->State.Host.RAMMB ||
        (h.RAMMB == best->State.Host.RAMMB && h.FreeGB > best->State.Host.FreeGB))
      best = &n;
  }
  if (best == nullptr) return std::nullopt;
  return best->ID;
}

RoleState roleStateHere(Server& s, const base::Context& ctx) {
  RoleState st;
  st.Supported = componentsHere(s);
  st.CanApply = s.Setup && s.Setup->CanApply();
  const std::optional<base::Json> status = moduleAgent(s, ctx);
  st.Host = moduleHost(status);
  if (status) {
    if (const base::Json& memory = (*status)["memory"]; memory.is_object()) {
      const base::Json& avail = memory["availableBytes"];
      // Converts bytes to MiB and truncates. For example, 3221225472 available bytes gives 3072.
      if (avail.is_number()) st.FreeRAMMB = static_cast<std::int64_t>(avail.Double().value_or(0) / 1048576);
    }
  }
  if (st.Supported) {
    // Lists present components other than tarvel, sorted, and only when components are supported
    // here.
    for (const auto& [id, on] : moduleState(s, status).Sets.Present)
      if (on && id != "tarvel") st.Installed.push_back(id);
    std::sort(st.Installed.begin(), st.Installed.end());
  }
  // Hardware is asked for only when an agent URL is configured, with a 4-second limit. On failure,
  // Bluetooth and Radios keep their defaults.
  if (!s.cfg.AgentURL.empty()) {
    auto [inner, cancel] = base::Context::WithTimeout(ctx, seconds(4));
    base::Result<base::Json> hw = agentClient(s).Hardware(inner);
    cancel();
    if (hw.ok()) {
      // Bluetooth is the number of adapters listed. Radios take each USB radio name except empty
      // ones and "bluetooth".
      st.Bluetooth = static_cast<std::int64_t>((*hw)["bluetooth"].items().size());
      for (const base::Json& usb : (*hw)["usb"].items()) {
        const base::Json& radio = usb["radio"];
        if (radio.is_string() && !radio.string_value().empty() && radio.string_value() != "bluetooth")
          st.Radios.push_back(radio.string_value());
      }
    }
  }
  return st;
}

// Both tasks capture s by reference, so the server must outlive defs. roles.state ignores its
// payload.
void roleTaskDefs(Server& s, TaskDefs& defs) {
  defs["roles.state"] = TaskDef{[](std::string_view) { return roleWorkload("task:roles.state"); },
                                [&s](const base::Context& ctx, std::string_view) { return base::ToJson(roleStateHere(s, ctx)); }};
  defs["roles.apply"] = TaskDef{[](std::string_view) { return roleWorkload("task:roles.apply"); },
                                [&s](const base::Context& ctx, std::string_view payload) { return applyTask(s, ctx, payload); }};
}

// Both routes require admin scope.
void routeRoles(Router& r, Server& s) {
  r.Handle("GET /api/v1/roles", guardedRoute(s, auth::kScopeAdmin, rolesGet));
  r.Handle("POST /api/v1/roles/{node}/components", guardedRoute(s, auth::kScopeAdmin, roleComponents));
}

}  // namespace tarvel::api
