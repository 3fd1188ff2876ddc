// Device federation and device paths on the hub (federation.h).
#include "api/federation.h"

#include <algorithm>
#include <mutex>

#include "api/access.h"
#include "api/actions.h"
#include "api/guard.h"
#include "api/home.h"
#include "api/homeproxy.h"
#include "api/node_channel.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "model/action.h"

namespace tarvel::api {

namespace {

// Bounds each remote "device.action" task that fedAction sends; it is layered on the caller's
// context with WithTimeout, so whichever ends first ends the wait.
constexpr auto kFedActionLimit = std::chrono::seconds(15);
// The most bytes admitAction reads from an action request body before answering 400.
constexpr std::size_t kActionBodyLimit = 65536;
// fedAction's error when the cluster has no URL for the node, or when there is no cluster at all.
constexpr std::string_view kGoneNode = "that node is not in this home any more";

// The payload of the task "device.action".
struct DeviceActionTask {
  // The device ID as the receiving node knows it; the task handler looks it up in that node's own
  // store.
  std::string device;
  model::ActionRequest req;
  // The channel the action came in through (the HTTP paths pass "api"), handed on to
  // runActionResult on the receiving node.
  std::string via;
  // The caller's name; when empty it is left out of the JSON, and the receiving node then names
  // the principal "another node".
  std::string by;
};

// Maps DeviceActionTask to and from JSON. Both sides of the task must agree on these field names,
// because fedAction encodes the payload with this mapping and the task handler decodes it with the
// same one.
void jsonFields(base::JsonRecord& r, DeviceActionTask& v) {
  r.Name("api.deviceActionTask")
      .Field("device", v.device)
      .Field("req", v.req)
      .Field("via", v.via)
      .Field("by", v.by, base::kJsonOmitEmpty);
}

// Empty without a cluster, so selfID never fails.
std::string selfID(const Server& s) { return s.Cluster ? s.Cluster->Self() : ""; }

// A linear search of the cluster's members. It gives "" without a cluster or for an ID that is no
// longer a member.
std::string memberName(const Server& s, const std::string& node) {
  if (!s.Cluster) return "";
  for (const ClusterMember& m : s.Cluster->Members())
    if (m.ID == node) return m.Name;
  return "";
}

// A refusal of the device model (the action is not offered or its parameters are bad).
bool isActionError(const base::Error& e) {
  // A zero status marks a refusal from the device model, not an HTTP-level error.
  // deviceActionPaths answers these with 400 and their own code, and actOnPaths treats them as
  // final.
  const std::string& c = e.code();
  return e.status() == 0 &&
         (c == "unsupported_action" || c == "missing_param" || c == "invalid_param" || c == "out_of_range");
}

// Reads the action body and checks the caller's rights on dev; false once it has
// answered (400 for a bad body, 403 for a refusal).
bool admitAction(Server& s, base::ResponseWriter& w, base::Request& req, const model::Device& dev,
                 model::ActionRequest& body) {
  // A body that is too large or malformed is answered 400, with the reader's message.
  if (base::Status st = readBodyN(req, body, kActionBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  // authorize returns a refusal only when the caller may not run this action with these params on
  // dev; writeAuthz answers it, typically with 403.
  if (auto refusal = authorize(s, principal(req), dev, body.action, body.params)) {
    writeAuthz(w, *refusal);
    return false;
  }
  return true;
}

// One connection to node's devices stream, merged into the state while it lasts.
base::Status fedStream(Server& s, const base::Context& ctx, const std::string& node) {
  // Opens the node's "devices" stream and feeds every line into the federation state under that
  // node, until the stream or ctx ends.
  TRY(tnp::StreamPtr stream, openPeerStream(s, ctx, node, "devices", 0));
  DeviceFederation& fed = deviceFederation(s);
  // When ctx ends, resetting the stream makes a blocked Read return, so the follower can stop. The
  // callback is removed again as soon as reading stops.
  auto stop = ctx.OnDone([stream] { stream->Reset("stopped"); });
  // readLines pulls bytes through stream->Read and hands over each complete line.
  base::Status read = federation::readLines(
      [&stream](char* p, std::size_t n) { return stream->Read(p, n); },
      [&fed, &node](std::string_view line) { fed.state.line(node, line); });
  ctx.RemoveCallback(stop);
  // On a read error, the stream is reset with that message and the error is returned.
  if (!read.ok()) {
    stream->Reset(read.error().message());
    return read;
  }
  // A clean end is still reported as an error, so the caller sees every end of a stream the same
  // way.
  return base::Error("stream closed");
}

void startFollower(Server& s, const base::Context& ctx, const std::string& node) {
  // The task captures s by reference, so the Server must outlive it; ctx and node are copied.
  // followLoop gets four callbacks: open and read one stream, mark the node offline, log the end
  // at debug level, and wait on ctx for a delay.
  s.startTask("device follower " + node, [&s, ctx, node] {
    DeviceFederation& fed = deviceFederation(s);
    federation::followLoop(
        ctx, [&] { return fedStream(s, ctx, node); }, [&] { fed.state.offline(node); },
        [&](const base::Error& err) { s.log.Debug("federation: device stream ended", {{"node", node}, {"err", err}}); },
        [](const base::Context& c, base::Duration d) { return c.WaitFor(d); });
  });
}

// The federation state's view of this hub. Every callback tolerates a missing store: ownHas
// answers false, and publish drops the event.
federation::Host hostOf(Server& s) {
  federation::Host h;
  h.ownHas = [&s](const std::string& id) { return s.store != nullptr && s.store->Device(id).has_value(); };
  h.publish = [&s](store::Event e) {
    if (s.store) s.store->Publish(std::move(e));
  };
  h.homeRooms = [&s] { return homeRooms(s); };
  return h;
}

}  // namespace

// The index's loader lists every home device, in all rooms and of all types, own and federated,
// and groups them. The path statistics and the index both run on the hub's clock.
DeviceFederation::DeviceFederation(Server& s)
    : state(hostOf(s)), paths(s.clock), index([&s]() -> base::Result<federation::Grouping> {
        TRY(std::vector<model::Device> raw, rawHomeDevices(s, "", ""));
        return groupDevices(s, raw);
      }, s.clock) {}

// False without a cluster, or when this node is not among the members; otherwise the node shares
// unless its own policy sets NoDevices.
bool sharesDevices(Server& s) {
  if (!s.Cluster) return false;
  const std::string self = s.Cluster->Self();
  for (const ClusterMember& m : s.Cluster->Members())
    if (m.ID == self) return !m.policy.NoDevices;
  return false;
}

// Serves one peer's "devices" stream. It sends a full "snap" message at the start, again every
// kSnapshotEvery, and on each model reload. Between snapshots it forwards only device and room
// events as "ev" messages, one JSON object per line. It stops when a write fails or the stream
// ends.
void serveDeviceStream(Server& s, const tnp::StreamPtr& stream, const std::string&) {
  if (!sharesDevices(s)) {
    stream->Reset(federation::kKeepsDevices);
    return;
  }
  // done is cancelled when the stream finishes, which wakes a waiting Pop and ends the loop.
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background());
  stream->OnDone(cancel);
  // Without a store nothing ever publishes to this queue, so only the periodic snapshots go out,
  // and they carry no devices or rooms.
  store::EventQueuePtr queue = std::make_shared<store::EventQueue>();
  std::function<void()> unsubscribe;
  if (s.store) std::tie(queue, unsubscribe) = s.store->Subscribe();
  // Returns false if encoding or writing fails; any false ends the loop.
  auto send = [&stream](const federation::Message& m) {
    base::Result<std::string> text = base::ToJson(m);
    return text.ok() && stream->Write(*text + "\n").ok();
  };
  auto snapshot = [&] {
    federation::Message m;
    m.t = "snap";
    if (s.store) {
      // A failed read leaves its field empty, and the snapshot is sent anyway.
      if (auto devices = s.store->Devices("", ""); devices.ok()) m.devices = std::move(*devices);
      if (auto rooms = s.store->Rooms(); rooms.ok()) m.rooms = std::move(*rooms);
    }
    return send(m);
  };
  bool ok = snapshot();
  // The steady clock is used, so wall-clock changes do not shift the snapshot schedule.
  auto next = std::chrono::steady_clock::now() + federation::kSnapshotEvery;
  while (ok && !done.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      ok = snapshot();
      next = now + federation::kSnapshotEvery;
      continue;
    }
    // Waits no longer than the time left to the next snapshot. With 2 s left, Pop returns after at
    // most 2 s, and the loop then sends the snapshot.
    std::optional<store::Event> e = queue->Pop(done, next - now);
    // A timeout, or the end of done, gives no event; the loop re-checks its conditions.
    if (!e) continue;
    // A model reload can change everything at once, so a full snapshot replaces any single event.
    if (e->Type == "model.reloaded") {
      ok = snapshot();
    } else if (e->Type == "device.added" || e->Type == "device.updated" || e->Type == "device.removed" ||
               e->Type == "device.snapshot" || e->Type == "room.updated") {
      federation::Message m;
      m.t = "ev";
      m.e = std::move(*e);
      ok = send(m);
    }
  }
  // Teardown order: stop receiving events, cancel done, then close the stream. The close result is
  // ignored.
  if (unsubscribe) unsubscribe();
  cancel();
  (void)stream->Close();
}

void attachFederation(Server& s) {
  // Only the first call builds the ActionNodes adapters; every call re-syncs the followed members.
  if (!s.actionNodes) {
    auto nodes = std::make_shared<ActionNodes>();
    nodes->deviceMembers = [&s](const std::string& id) { return deviceMembers(s, id); };
    nodes->actOnPaths = [&s](const base::Context& ctx, const std::vector<model::Device>& members,
                             const std::string& action, const base::Json& params, const std::string& via,
                             const std::string& by) { return actOnPaths(s, ctx, members, action, params, via, by).status; };
    // Reorders the (node, device) pair from fedDevice into (device, node).
    nodes->fedDevice = [&s](const std::string& id) -> std::optional<std::pair<model::Device, std::string>> {
      std::optional<std::pair<std::string, model::Device>> f = fedDevice(s, id);
      if (!f) return std::nullopt;
      return std::make_pair(std::move(f->second), std::move(f->first));
    };
    nodes->fedAction = [&s](const base::Context& ctx, const std::string& node, const std::string& id,
                            const std::string& action, const base::Json& params, const std::string& via,
                            const std::string& by) -> base::Status {
      // The device returned by fedAction is dropped; only success or failure is passed on.
      base::Result<std::optional<model::Device>> got = fedAction(s, ctx, node, id, action, params, via, by);
      return got.ok() ? base::Ok() : base::Status(got.error());
    };
    nodes->recordFedAction = [&s](const std::string& action, const std::string& via, const base::Status& err,
                                  const model::Device& dev) { recordFedAction(s, action, via, err, dev); };
    s.actionNodes = std::move(nodes);
  }
  fedSyncMembers(s);
}

// An empty list is ignored. seed gives a context only when the node needs a new follower, and only
// then is one started.
void fedSeed(Server& s, const std::string& node, std::vector<model::Device> devices) {
  if (devices.empty()) return;
  DeviceFederation& fed = deviceFederation(s);
  if (std::optional<base::Context> ctx = fed.state.seed(node, memberName(s, node), std::move(devices)))
    startFollower(s, *ctx, node);
}

void fedSyncMembers(Server& s) {
  if (!s.Cluster) return;
  DeviceFederation& fed = deviceFederation(s);
  // Peers without a URL cannot be streamed from and are skipped. follow gives a context only for a
  // node not yet followed.
  for (const ClusterMember& m : s.Cluster->Peers()) {
    if (m.URL.empty()) continue;
    if (std::optional<base::Context> ctx = fed.state.follow(m.ID, m.Name)) startFollower(s, *ctx, m.ID);
  }
  std::vector<ClusterMember> members = s.Cluster->Members();
  // Forgets every followed node that has left the cluster's members.
  for (const std::string& node : fed.state.followed()) {
    bool member = std::any_of(members.begin(), members.end(), [&](const ClusterMember& m) { return m.ID == node; });
    if (!member) fed.state.forget(node);
  }
}

std::vector<model::Device> fedDevices(Server& s, std::string_view room, std::string_view type) {
  return deviceFederation(s).state.devices(room, type);
}

std::optional<std::pair<std::string, model::Device>> fedDevice(Server& s, std::string_view id) {
  return deviceFederation(s).state.device(id);
}

base::Result<std::vector<model::Device>> rawHomeDevices(Server& s, std::string_view room, std::string_view type) {
  // Without a store this fails with the store's not-loaded error.
  if (!s.store) return base::Error(store::Store::kNotLoaded);
  TRY(std::vector<model::Device> list, s.store->Devices(room, type));
  // In a non-standalone cluster, this node's own devices are stamped with its ID, so they can be
  // told apart from the federated ones.
  if (s.Cluster && !s.Cluster->Standalone()) {
    const std::string self = s.Cluster->Self();
    for (model::Device& d : list) d.Node = self;
  }
  std::vector<model::Device> fed = fedDevices(s, room, type);
  // With no federated devices, the own list keeps the store's order. Otherwise the merged list is
  // sorted by room, then name, then ID; the stable sort keeps fully equal entries with own devices
  // first.
  if (fed.empty()) return list;
  for (model::Device& d : fed) list.push_back(std::move(d));
  std::stable_sort(list.begin(), list.end(), [](const model::Device& a, const model::Device& b) {
    if (a.Room != b.Room) return a.Room < b.Room;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return list;
}

base::Result<std::optional<model::Device>> fedAction(Server& s, const base::Context& ctx, const std::string& node,
                                                     const std::string& deviceID, const std::string& action,
                                                     const base::Json& params, const std::string& via,
                                                     const std::string& by) {
  // Returns kGoneNode without a cluster or for a node whose URL is unknown.
  const std::string url = s.Cluster ? s.Cluster->NodeURL(node) : "";
  if (url.empty()) return base::Error(std::string(kGoneNode));
  DeviceActionTask task{deviceID, model::ActionRequest{action, params}, via, by};
  TRY(std::string payload, base::ToJson(task));
  // cancel is called right after the task answers, to release the timeout.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kFedActionLimit);
  base::Result<std::string> answer = remoteTask(s, limited, url, "device.action", payload);
  cancel();
  if (!answer.ok()) return answer.error();
  model::Device d;
  // An answer that does not decode, or that has no ID, counts as success with no device. The
  // handler answers "" when the device has vanished after acting.
  if (!base::DecodeJson(*answer, d).ok() || d.ID.empty()) return std::optional<model::Device>();
  // The remote node's answer is stamped with the node it came from.
  d.Node = node;
  return std::optional<model::Device>(std::move(d));
}

// Runs an action on a device that lives on another node. The outcome is recorded as a live event
// whether the action succeeded or failed.
void fedDeviceAction(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& node,
                     const model::Device& dev) {
  model::ActionRequest body;
  if (!admitAction(s, w, req, dev, body)) return;
  const std::string by = callerName(req);
  base::Result<std::optional<model::Device>> got =
      fedAction(s, req.ctx, node, dev.ID, body.action, body.params, "api", by);
  recordFedAction(s, body.action, "api", got.ok() ? base::Ok() : base::Status(got.error()), dev);
  if (!got.ok()) {
    // The handler's "not_found" task error means the node no longer has the device; this becomes
    // 404, and every other failure becomes 502.
    if (isTaskError(got.error()) && got.error().code() == "not_found") {
      writeError(w, 404, "not_found", "no such device");
      return;
    }
    s.log.Warn("action failed",
               {{"device", dev.ID}, {"node", node}, {"action", body.action}, {"by", by}, {"err", got.error()}});
    writeError(w, 502, "backend_error", got.error().message());
    return;
  }
  s.log.Info("action", {{"device", dev.ID}, {"node", node}, {"action", body.action}, {"by", by}});
  // Shows the node's updated device when it sent one, or else the device as the caller saw it.
  const model::Device& shown = *got ? **got : dev;
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("accepted", true).Field("action", body.action).Field("device", shown);
    jw.EndObject();
  });
}

// Does nothing without the live engine or when random bytes fail. The event ID is "ev_fed_"
// followed by 16 hex characters made from 8 random bytes, and the result of Append is ignored.
void recordFedAction(Server& s, const std::string& action, const std::string& via, const base::Status& err,
                     const model::Device& dev) {
  if (!s.Live) return;
  base::Result<std::string> random = base::RandomBytes(8);
  if (!random.ok()) return;
  live::HomeEvent e;
  e.ID = "ev_fed_" + base::HexEncode(*random);
  e.Type = "ACTION_RESULT";
  e.At = s.Live->Now().UTC();
  e.RoomID = dev.Room;
  e.DeviceIDs = {dev.ID};
  e.SchemaVersion = 1;
  e.Source = federation::sourceOf(via);
  e.Payload["action"] = base::Json(action);
  e.Payload["outcome"] = base::Json(err.ok() ? "success_remote" : "failed_remote");
  e.Payload["via"] = base::Json(via);
  e.Payload["node"] = base::Json(dev.Node);
  (void)s.Live->events().Append(std::move(e));
}

void fedTaskDefs(Server& s, TaskDefs& defs) {
  // The workload classifier ignores the payload and always asks for the REALTIME class.
  defs["device.action"] = TaskDef{
      [](std::string_view) {
        sched::Workload w;
        w.ID = "task:device.action";
        w.Class = "REALTIME";
        return w;
      },
      [&s](const base::Context& ctx, std::string_view payload) -> base::Result<std::string> {
        DeviceActionTask task;
        RETURN_IF_ERROR(base::DecodeJson(payload, task));
        // This "not_found" is what fedDeviceAction on the sending node turns into 404.
        if (!s.store || !s.store->Device(task.device))
          return taskError("not_found", "no such device on this node");
        // The node that sent the task checked the caller's rights on the device.
        auth::Principal p;
        // The principal has control scope and is named after the original caller. An empty by
        // gives "another node (via node)".
        p.Kind = "service";
        p.Name = (task.by.empty() ? std::string("another node") : task.by) + " (via node)";
        p.Scope = auth::kScopeControl;
        ActionRun run = runActionResult(s, ctx, &p, task.device, task.req.action, task.req.params, task.via,
                                        nullptr, true);
        // A failed run becomes a task error whose code is "backend_error".
        if (!run.status.ok()) return taskError("backend_error", run.status.error().message());
        std::optional<std::pair<model::Device, model::Binding>> now = s.store->Device(task.device);
        // The device is gone after acting: the empty answer makes fedAction return success with no
        // device.
        if (!now) return std::string();
        return base::ToJson(now->first);
      }};
}

// Grouping needs this node's ID, a latency for each device-and-node path (from pathLatency) and
// the node names (from memberName).
federation::Grouping groupDevices(Server& s, const std::vector<model::Device>& list) {
  federation::GroupEnv env;
  env.self = selfID(s);
  env.latency = [&s](const std::string& id, const std::string& node) { return pathLatency(s, id, node); };
  env.nodeName = [&s](const std::string& node) { return memberName(s, node); };
  return federation::groupDevices(list, env);
}

// Empty when listing devices fails, or when id is not a grouped device.
std::vector<model::Device> deviceMembers(Server& s, const std::string& id) {
  base::Result<std::vector<model::Device>> raw = rawHomeDevices(s, "", "");
  if (!raw.ok()) return {};
  federation::Grouping g = groupDevices(s, *raw);
  auto it = g.members.find(id);
  return it == g.members.end() ? std::vector<model::Device>() : it->second;
}

std::string grouped(Server& s, const std::string& id, bool force) {
  return deviceFederation(s).index.grouped(id, force);
}

// Passes the path statistics an estimator for the link. It gives the base latency for this node, a
// missing node or no cluster. Otherwise it adds the live session RTT when that is positive, or
// else this node's recorded RTT for that node. Example: an RTT of 12 ms gives kBaseLatencyMs + 12.
// With neither, it gives kUnknownLinkMs.
std::pair<double, bool> pathLatency(Server& s, const std::string& deviceID, const std::string& node) {
  return deviceFederation(s).paths.latency(deviceID, [&s, &node]() -> double {
    if (node.empty() || !s.Cluster || node == s.Cluster->Self()) return federation::kBaseLatencyMs;
    if (double rtt = sessionRTT(s, node); rtt > 0) return federation::kBaseLatencyMs + rtt;
    if (std::optional<Resources> own = s.Cluster->SelfResources())
      if (auto it = own->RTTms.find(node); it != own->RTTms.end())
        return federation::kBaseLatencyMs + static_cast<double>(it->second);
    return federation::kUnknownLinkMs;
  });
}

namespace {

// Acts on this node's own copy of a grouped device.
base::Status localAction(Server& s, const base::Context& ctx, const std::string& id, const std::string& action,
                         const base::Json& params, const std::string& via, const std::string& by) {
  // A missing local device is a "backend_error", which actor.final does not treat as final.
  if (!s.store || !s.store->Device(id)) return taskError("backend_error", "no such device on this node");
  auth::Principal p;
  p.Kind = "service";
  // Without a caller name, a fixed service name is used.
  p.Name = by.empty() ? std::string("Tarvel") : by;
  p.Scope = auth::kScopeControl;
  return runActionResult(s, ctx, &p, id, action, params, via, nullptr, true).status;
}

}  // namespace

federation::PathResult actOnPaths(Server& s, const base::Context& ctx, const std::vector<model::Device>& members,
                                  const std::string& action, const base::Json& params, const std::string& via,
                                  const std::string& by) {
  // act sends each member either to this node's store or, through fedAction, to its own node.
  // final returns true for model refusals and for task errors other than backend_error; any other
  // error returns false. The path statistics are handed on as stats.
  const std::string self = selfID(s);
  federation::PathActor actor;
  actor.act = [&](const base::Context& c, const model::Device& m, const std::string& act) -> base::Status {
    const std::string node = federation::nodeOf(m, self);
    if (node == self) return localAction(s, c, m.ID, act, params, via, by);
    base::Result<std::optional<model::Device>> got = fedAction(s, c, node, m.ID, act, params, via, by);
    return got.ok() ? base::Ok() : base::Status(got.error());
  };
  actor.final = [](const base::Error& e) {
    return isActionError(e) || (isTaskError(e) && e.code() != "backend_error");
  };
  actor.stats = &deviceFederation(s).paths;
  return federation::actOnPaths(ctx, members, action, actor);
}

void deviceActionPaths(Server& s, base::ResponseWriter& w, base::Request& req,
                       const std::vector<model::Device>& members, const model::Device& group) {
  model::ActionRequest body;
  if (!admitAction(s, w, req, group, body)) return;
  const std::string by = callerName(req);
  federation::PathResult r = actOnPaths(s, req.ctx, members, body.action, body.params, "api", by);
  // A model refusal is answered 400 with its own code; any other failure is answered 502.
  if (!r.status.ok()) {
    if (isActionError(r.status.error())) {
      writeError(w, 400, r.status.error().code(), r.status.error().message());
    } else {
      writeError(w, 502, "backend_error", r.status.error().message());
    }
    return;
  }
  // The node whose path carried the action; this node when the result names no member.
  const std::string node = r.member ? federation::nodeOf(*r.member, selfID(s)) : selfID(s);
  s.log.Info("action", {{"device", group.ID},
                        {"path", r.member ? r.member->ID : ""},
                        {"node", node},
                        {"action", body.action},
                        {"by", by}});
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("accepted", true).Field("action", body.action).Field("device", group).Field("path", node);
    jw.EndObject();
  });
}

// The index and a loader of all home devices are handed to federation::mergedEvent.
store::Event mergedEvent(Server& s, store::Event e) {
  return federation::mergedEvent(std::move(e), deviceFederation(s).index,
                                 [&s] { return homeDevices(s, "", ""); });
}

std::pair<federation::MergedQueuePtr, std::function<void()>> mergedEvents(Server& s, store::EventQueuePtr in,
                                                                    std::function<void()> unsubscribe) {
  // Without a cluster there is nothing to merge: the stream reads the store's queue
  // itself, with no relay task (a stream costs no thread while it waits).
  if (!s.Cluster) {
    // The once_flag makes unsubscribe run at most once, however many times the returned function
    // is called.
    auto once = std::make_shared<std::once_flag>();
    return {std::make_shared<federation::MergedQueue>(std::move(in)),
            [once, unsubscribe = std::move(unsubscribe)] { std::call_once(*once, [&] { if (unsubscribe) unsubscribe(); }); }};
  }
  // With a cluster, the merge runs under the federation state's context and relays events through
  // a server task.
  return federation::mergedEvents(
      deviceFederation(s).state.context(), std::move(in), std::move(unsubscribe),
      [&s](store::Event e) { return mergedEvent(s, std::move(e)); },
      [&s](std::function<void()> fn) { s.startTask("merged events", std::move(fn)); });
}

}  // namespace tarvel::api
