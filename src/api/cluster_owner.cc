// The owner's cluster routes: the view of the Home's nodes and workloads, a node's
// placement policy, the leave preview and the removal of a node; with the workload list
// of this node and the measurement of its own resources.
#include <algorithm>
#include <memory>

#include "api/cluster_node.h"
#include "api/cluster_store.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/takeover.h"
#include "base/json_record.h"
#include "plugins/manager.h"

namespace tarvel::api {
namespace {

// The host agent's status reply is read up to 1 MiB (1 << 20 bytes), and the request is given
// kAgentWait to finish.
constexpr std::size_t kAgentMax = 1 << 20;
constexpr auto kAgentWait = std::chrono::seconds(3);
// How many of the latest security events clusterView lists.
constexpr std::size_t kSecurityShown = 30;

// One row of the fixed workload table; local rows get LocalTo set to this node's id, which pins
// them to this node.
struct FixedWorkload {
  const char* id;
  const char* kind;
  const char* cls;
  double cpu;
  std::int64_t memoryMB;
  const char* scope;
  bool critical;
  bool local;
};
// The ids are bare; clusterWorkloads prefixes each with this node's id and "/", so "world" on node
// "n1" becomes "n1/world". Only ha-adapter is local.
constexpr FixedWorkload kFixed[] = {
    {"world", "world", "REALTIME", 0.2, 64, "ANY", true, false},
    {"live-state", "world", "REALTIME", 0.1, 32, "ANY", true, false},
    {"automation", "automation", "REALTIME", 0.1, 16, "ANY", true, false},
    {"ha-adapter", "device-control", "REALTIME", 0.1, 32, "LOCAL_TO_CURRENT_NODE", true, true},
    {"guardian", "attention", "INTERACTIVE", 0.05, 16, "ANY", false, false},
    {"intelligence", "ai", "INTERACTIVE", 0.2, 64, "ANY", false, false},
    {"history", "maintenance", "BACKGROUND", 0.05, 32, "ANY", false, false},
    {"backup", "backup", "BULK", 0.5, 64, "ANY", false, false},
};

// The shape of the host agent's status reply as selfResources decodes it; only load[1] of the load
// list is used.
struct AgentCPU {
  std::int64_t cores = 0;
  std::vector<double> load;
};
void jsonFields(base::JsonRecord& r, AgentCPU& v) { r.Name("api.AgentCPU").Field("cores", v.cores).Field("load", v.load); }
struct AgentMemory {
  std::int64_t totalBytes = 0, availableBytes = 0;
};
void jsonFields(base::JsonRecord& r, AgentMemory& v) {
  r.Name("api.AgentMemory").Field("totalBytes", v.totalBytes).Field("availableBytes", v.availableBytes);
}
struct AgentDisk {
  std::int64_t freeBytes = 0;
};
void jsonFields(base::JsonRecord& r, AgentDisk& v) { r.Name("api.AgentDisk").Field("freeBytes", v.freeBytes); }
// The gateway is handed to the takeover witness on every successful read.
struct AgentStatus {
  AgentCPU cpu;
  AgentMemory memory;
  std::vector<AgentDisk> disks;
  std::string gateway;
};
void jsonFields(base::JsonRecord& r, AgentStatus& v) {
  r.Name("api.AgentStatus").Field("cpu", v.cpu).Field("memory", v.memory).Field("disks", v.disks).Field("gateway",
                                                                                                        v.gateway);
}

// Round-trips a typed record through text into a generic Json so it can be set into a reply tree;
// a failed serialisation becomes "null", and a failed parse becomes an empty Json.
template <typename T>
base::Json asJson(const T& v) {
  return base::ParseJson(base::ToJson(v).value_or("null")).value_or(base::Json());
}

// Each call builds a new Planner with the same fixed configuration; clusterView uses it to compute
// the plan it shows.
sched::Planner planner() {
  return sched::Planner(sched::PlannerConfig{std::chrono::minutes(2), std::chrono::minutes(10), 0.15, 4});
}

}  // namespace

// Without a cluster store, self is "", so ids become "/world" and so on, and the local row's
// LocalTo is "". The fixed workloads all get Migration "NEVER".
std::vector<sched::Workload> clusterWorkloads(Server& s) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  const std::string self = store ? store->Self() : "";
  const std::string p = self + "/";
  std::vector<sched::Workload> out;
  for (const FixedWorkload& f : kFixed) {
    sched::Workload w;
    w.ID = p + f.id;
    w.Kind = f.kind;
    w.Class = f.cls;
    w.Need.CPU = f.cpu;
    w.Need.MemoryMB = f.memoryMB;
    w.Migration = "NEVER";
    w.Scope = f.scope;
    w.Critical = f.critical;
    if (f.local) w.LocalTo = self;
    out.push_back(std::move(w));
  }
  // Without a plugin manager only the eight fixed workloads are returned. A plugin workload sets
  // only ID, Kind and Class, so it carries no stated CPU or memory need.
  if (s.Plugins) {
    for (const plugins::Installed& i : s.Plugins->List()) {
      sched::Workload w;
      w.ID = p + "plugin:" + i.ID;
      w.Kind = "plugin";
      w.Class = "BACKGROUND";
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Adds the placements on node id that are not this node's own, since those are already in
// clusterWorkloads. For example, with id "n2", a placement "n2/world" gets Hardware and LocalTo
// "n2", while "n3/backup" placed on n2 stays a plain BACKGROUND workload.
std::vector<sched::Workload> clusterAllWorkloads(Server& s, std::string_view id) {
  std::vector<sched::Workload> out = clusterWorkloads(s);
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store) return out;
  const std::string own = store->Self() + "/";
  const std::string theirs = std::string(id) + "/";
  for (const auto& [wid, placement] : store->SchedPlacements()) {
    // rfind(x, 0) == 0 is a prefix test.
    if (placement.NodeID != id || wid.rfind(own, 0) == 0) continue;
    sched::Workload w;
    w.ID = wid;
    w.Class = "BACKGROUND";
    if (wid.rfind(theirs, 0) == 0) {
      w.Hardware = {std::string(id)};
      w.LocalTo = std::string(id);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Capabilities are always filled. Without an agent URL or an HTTP client, and on any failed
// request or decode, only the capabilities are returned.
cluster::Resources selfResources(Server& s, const base::Context& ctx) {
  cluster::Resources r;
  r.capabilities = nodeCapabilities(s);
  if (s.cfg.AgentURL.empty() || !s.http) return r;
  std::string agent = s.cfg.AgentURL;
  while (!agent.empty() && agent.back() == '/') agent.pop_back();
  base::HttpRequest req;
  req.url = agent + "/api/v1/system/status";
  // The agent call gets its own 3 s deadline under ctx; cancel releases it as soon as the call
  // returns.
  auto [c, cancel] = base::Context::WithTimeout(ctx, kAgentWait);
  base::Result<base::HttpResponse> got = base::DoLimited(*s.http, c, req, kAgentMax);
  cancel();
  AgentStatus st;
  if (!got.ok() || !base::DecodeJson(got->body, st).ok()) return r;
  takeoverOf(s).witness.setGateway(st.gateway);
  r.cpu = st.cpu.cores;
  if (st.cpu.cores > 0 && st.cpu.load.size() >= 2)
    r.cpuLoad = std::min(1.0, st.cpu.load[1] / static_cast<double>(st.cpu.cores));
  // Bytes shifted right by 20 give whole MiB, so 8589934592 becomes 8192.
  r.memoryMB = st.memory.totalBytes >> 20;
  r.memoryFreeMB = st.memory.availableBytes >> 20;
  // Only the first disk counts, converted from bytes to GiB (2^30).
  if (!st.disks.empty()) r.diskFreeGB = static_cast<double>(st.disks[0].freeBytes) / static_cast<double>(1LL << 30);
  return r;
}

void clusterView(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  // A standalone store has no node sync measuring it, so the view measures this node before
  // reading.
  if (store->Standalone()) store->SetSelfResources(selfResources(s, req.ctx));
  cluster::State st = store->State();
  std::vector<cluster::Node> members = store->Members();
  std::vector<sched::Workload> workloads = clusterWorkloads(s);
  std::map<std::string, sched::Placement> placements = store->SchedPlacements();
  std::vector<sched::Node> nodes = store->SchedNodes();
  sched::Plan plan = planner().Plan(s.wallNow(), nodes, workloads, placements);

  base::Json views = base::Json::Array();
  for (const cluster::Node& n : members) {
    base::Json v = base::Json::Object();
    v.Set("id", n.id);
    v.Set("name", n.name);
    v.Set("self", n.id == st.self);
    v.Set("status", store->Status(n.id));
    v.Set("osVersion", n.osVersion);
    v.Set("protocol", n.protocol);
    v.Set("features", asJson(n.features));
    v.Set("joinedAt", asJson(n.joinedAt));
    v.Set("policy", asJson(n.policy));
    // This node's resources come from SelfResources and a peer's from PeerResources; null becomes
    // an empty Json.
    std::shared_ptr<const cluster::Resources> r = n.id == st.self ? store->SelfResources() : store->PeerResources(n.id);
    v.Set("resources", r ? asJson(*r) : base::Json());
    views.Push(std::move(v));
  }
  base::Json why = base::Json::Object();
  // For each of this node's workloads, "why" holds sched::Rank against its current node, or ""
  // when it is not placed.
  for (const sched::Workload& wl : workloads) {
    auto at = placements.find(wl.ID);
    why.Set(wl.ID, asJson(sched::Rank(nodes, at != placements.end() ? at->second.NodeID : "", wl)));
  }
  base::Json security = base::Json::Array();
  if (auto sec = clusterSecurity(s))
    for (const cluster::securityEntry& e : sec->securityEvents(kSecurityShown)) security.Push(asJson(e));

  base::Json out = base::Json::Object();
  out.Set("homeId", st.homeId);
  out.Set("mode", store->Standalone() ? "standalone" : "clustered");
  out.Set("self", st.self);
  base::Json protocol = base::Json::Object();
  protocol.Set("min", cluster::kProtocolMin);
  protocol.Set("max", cluster::kProtocolMax);
  out.Set("protocol", std::move(protocol));
  out.Set("features", asJson(store->Hello(s.cfg.Version, {}).features));
  out.Set("nodes", std::move(views));
  out.Set("dataNode", store->DataNode());
  out.Set("security", std::move(security));
  out.Set("workloads", asJson(workloads));
  out.Set("placements", asJson(placements));
  out.Set("why", std::move(why));
  out.Set("plan", asJson(plan));
  out.Set("tasks", asJson(s.tasks.recent()));
  writeJSON(w, 200, out);
}

// An unreadable body gives 400. Every SetPolicy failure is answered as 404 unknown_node with the
// store's message. The reply echoes the decoded policy, not a reread of the stored one.
void clusterPolicy(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  sched::Policy p;
  if (!readBody(req, p).ok()) {
    writeError(w, 400, "bad_request", "policy expected");
    return;
  }
  if (base::Status st = store->SetPolicy(req.PathValue("id"), p); !st.ok()) {
    writeError(w, 404, "unknown_node", st.error().message());
    return;
  }
  base::Json out = base::Json::Object();
  out.Set("policy", asJson(p));
  writeJSON(w, 200, out);
}

// A preview only, which changes nothing. It plans with this node's workloads alone, whereas
// clusterRemove also includes the other workloads placed on the node.
void clusterLeavePlan(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  base::Result<std::vector<cluster::LeaveStep>> steps = store->LeavePlan(req.PathValue("id"), clusterWorkloads(s));
  if (!steps.ok()) {
    writeError(w, 404, "unknown_node", steps.error().message());
    return;
  }
  base::Json out = base::Json::Object();
  out.Set("steps", asJson(*steps));
  writeJSON(w, 200, out);
}

// The steps run in a fixed order: plan, collect moves and stops, apply the moves, forget the
// stops, remove the node, log it, then rotate the Home secret. A blocked plan or a failed Apply
// leaves the node in place.
void clusterRemove(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  const std::string id = req.PathValue("id");
  base::Result<std::vector<cluster::LeaveStep>> steps = store->LeavePlan(id, clusterAllWorkloads(s, id));
  if (!steps.ok()) {
    writeError(w, 404, "unknown_node", steps.error().message());
    return;
  }
  std::vector<sched::Move> moves;
  std::vector<std::string> stops;
  // Any "blocked" step aborts with 409 before anything is written; actions other than move, stop
  // and blocked are skipped.
  for (const cluster::LeaveStep& step : *steps) {
    if (step.action == "move") {
      sched::Move m;
      m.Workload = step.workload;
      m.From = id;
      m.To = step.to;
      m.Kind = "leave";
      m.Reason = "its node was removed";
      moves.push_back(std::move(m));
    } else if (step.action == "stop") {
      stops.push_back(step.workload);
    } else if (step.action == "blocked") {
      writeError(w, 409, "blocked", step.workload + ": " + step.reason);
      return;
    }
  }
  // Placements still on the node that no move covers are stopped as well, so none is left naming
  // the removed node.
  for (const auto& [wid, placement] : store->SchedPlacements()) {
    if (placement.NodeID != id) continue;
    if (std::none_of(moves.begin(), moves.end(), [&wid = wid](const sched::Move& m) { return m.Workload == wid; }))
      stops.push_back(wid);
  }
  if (base::Status st = store->Apply(moves); !st.ok()) {
    writeError(w, 500, "write_failed", st.error().message());
    return;
  }
  (void)store->Forget(stops);
  // By this point the moves are already applied, even if Remove then fails with 409.
  if (base::Status st = store->Remove(id); !st.ok()) {
    writeError(w, 409, "cannot_remove", st.error().message());
    return;
  }
  s.log.Info("cluster: node removed", {{"node", id}});
  std::shared_ptr<cluster::SecurityLog> sec = clusterSecurity(s);
  if (sec) sec->securityEvent("node_removed", {{"node", base::Json(id)}, {"by", base::Json(callerName(req))}});
  // There are three outcomes: a failed status is logged as rekey_skipped; epoch > 0 means the
  // secret was rotated; epoch 0 with success means nothing was rotated. The node stays removed in
  // every case.
  auto [epoch, rotated] = store->RotateSecret();
  base::Json out = base::Json::Object();
  out.Set("removed", id);
  out.Set("steps", asJson(*steps));
  if (!rotated.ok()) {
    if (sec) sec->securityEvent("rekey_skipped", {{"why", base::Json(rotated.error().message())}});
    out.Set("rekeyed", false);
    out.Set("rekeyReason", rotated.error().message());
  } else if (epoch > 0) {
    if (sec) sec->securityEvent("rekey", {{"epoch", base::Json(epoch)}, {"after", base::Json("node removed")}});
    out.Set("rekeyed", true);
    out.Set("epoch", epoch);
  } else {
    out.Set("rekeyed", false);
    out.Set("rekeyReason", "no Home secret to rotate, or fewer than two nodes left");
  }
  writeJSON(w, 200, out);
}

}  // namespace tarvel::api
