// Home layers on the hub (layers.h).
#include "api/layers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/access.h"
#include "api/federation.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

// Each node's answer to "ha.layer" gets 3 s, and a forwarded call gets 15 s. A built layer list is
// reused for 1 s, and call bodies are read up to 64 KiB.
constexpr auto kLayerLimit = std::chrono::seconds(3);
constexpr auto kCallLimit = std::chrono::seconds(15);
constexpr auto kLayersFresh = std::chrono::seconds(1);
constexpr std::size_t kCallBodyLimit = 65536;
constexpr std::string_view kNotRemote = "not an entity of another node";
constexpr std::string_view kNoNode = "no node of this home has that entity";
constexpr std::string_view kBadCall = "entity_id, domain and service";

using federation::DeviceLayer;
using federation::EntityPath;
using federation::LayerDevice;
using federation::LayerEntity;

// The body of POST /api/v1/layers/services; domain may be left empty and is then taken from the
// entity.
struct CallBody {
  std::string entity_id;
  std::string domain;
  std::string service;
  base::Json data;
};

void jsonFields(base::JsonRecord& r, CallBody& v) {
  r.Name("api.layerCall")
      .Field("entity_id", v.entity_id)
      .Field("domain", v.domain)
      .Field("service", v.service)
      .Field("data", v.data);
}

// A cluster that reports itself standalone counts as not clustered. Without a cluster selfID is
// "".
bool clustered(const Server& s) { return s.Cluster && !s.Cluster->Standalone(); }
std::string selfID(const Server& s) { return s.Cluster ? s.Cluster->Self() : ""; }

// Returns "" when the node is not a member. It reads s.Cluster without a check and is only called
// from homeLayers under clustered.
std::string memberName(const Server& s, const std::string& node) {
  for (const ClusterMember& m : s.Cluster->Members())
    if (m.ID == node) return m.Name;
  return "";
}

// The text before the first dot, e.g. "light.bedroom" gives "light"; an id without a dot is
// returned whole.
std::string domainOf(std::string_view entity) { return std::string(entity.substr(0, entity.find('.'))); }

// The device action a service stands for where the access rules ask: the services
// that open the home are the confirm-first actions; any other is checked as itself.
std::string serviceAction(std::string_view domain, std::string_view service) {
  // E.g. lock/unlock is checked as "unlock", while light/turn_on is checked as "turn_on".
  if (domain == "lock" && service == "unlock") return "unlock";
  if (domain == "lock" && service == "open") return "open";
  if (domain == "alarm_control_panel" && service == "alarm_disarm") return "disarm";
  return std::string(service);
}

// Task errors with these codes are the owning node's refusals; layersCall passes them on as 403
// with their own code instead of 502.
bool refusedHere(const base::Error& e) {
  const std::string& c = e.code();
  return isTaskError(e) && (c == "forbidden" || c == "not_found" || c == "not_allowed" ||
                            c == "confirmation_required" || c == "outside_hours" || c == "limit_reached");
}

// One node's layer: its answer to "ha.layer", else its devices as federation last saw
// them, offline.
DeviceLayer nodeLayer(Server& s, const base::Context& ctx, const std::string& node, const std::string& name) {
  // The layer starts offline and is marked online only when the node's answer decodes. Its
  // entities are then marked with the node, so that unmarkEntity can route a later call back to
  // that node.
  DeviceLayer layer{node, name, false, {}};
  if (const std::string url = s.Cluster->NodeURL(node); !url.empty()) {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, kLayerLimit);
    base::Result<std::string> answer = remoteTask(s, limited, url, "ha.layer", "{}");
    cancel();
    federation::LayerResult got;
    if (answer.ok() && base::DecodeJson(*answer, got).ok()) {
      layer.Online = true;
      for (LayerDevice& d : got.Devices) {
        // A device this node's own store has is skipped, and so is any device that grouped puts
        // under a different id, so that each group is shown once through its representative.
        if (s.store && s.store->Device(d.ID)) continue;
        const std::string group = grouped(s, d.ID, false);
        if (!group.empty() && group != d.ID) continue;
        for (LayerEntity& e : d.Entities) e.EntityID = federation::markEntity(node, e.EntityID);
        layer.Devices.push_back(std::move(d));
      }
    }
  }
  if (layer.Online) return layer;
  // The fallback lists the devices federation holds for the node. Each backing entity is marked,
  // shown as "unavailable" with the device name as friendly_name, and dropped when marking gives
  // "".
  for (const model::Device& d : fedDevices(s, "", "")) {
    if (d.Node != node) continue;
    LayerDevice out;
    out.ID = d.ID;
    out.Name = d.Name;
    for (const std::string& entity : d.BackingEntities) {
      std::string marked = federation::markEntity(node, entity);
      if (marked.empty()) continue;
      LayerEntity e;
      e.EntityID = std::move(marked);
      e.State = "unavailable";
      e.Attributes.Set("friendly_name", d.Name);
      out.Entities.push_back(std::move(e));
    }
    layer.Devices.push_back(std::move(out));
  }
  return layer;
}

// Each grouped device's entity paths, with the group device they belong to.
struct GroupPaths {
  model::Device group;
  std::vector<EntityPath> paths;
};

// Empty unless clustered with no data node URL. For each group of at least two members, each
// representative entity is matched to the member entity of the same domain at the same position.
// E.g. with light.a, light.b and switch.c, light.b is the second light and pairs with each
// member's second light entity. Only entities with more than one path are kept, keyed by how this
// node addresses the representative's entity.
std::map<std::string, GroupPaths> groupPaths(Server& s) {
  std::map<std::string, GroupPaths> out;
  if (!clustered(s) || !dataNodeURL(s).empty()) return out;
  base::Result<std::vector<model::Device>> raw = rawHomeDevices(s, "", "");
  if (!raw.ok()) return out;
  const std::string self = selfID(s);
  federation::Grouping g = groupDevices(s, *raw);
  // The entity as addressed from here.
  auto addressed = [&](const model::Device& m, const std::string& entity) {
    // An empty Node means the device is this node's own, whose entities are addressed unmarked.
    const std::string node = m.Node.empty() ? self : m.Node;
    return node == self ? entity : federation::markEntity(node, entity);
  };
  for (const model::Device& d : g.devices) {
    auto it = g.members.find(d.ID);
    if (it == g.members.end() || it->second.size() < 2) continue;
    const std::vector<model::Device>& members = it->second;
    auto rep = std::find_if(members.begin(), members.end(), [&](const model::Device& m) { return m.ID == d.ID; });
    if (rep == members.end()) continue;
    std::map<std::string, int> seen;  // domain to entities met so far
    for (const std::string& entity : rep->BackingEntities) {
      const std::string domain = domainOf(entity);
      // k is this entity's position among the representative's entities of its domain, counting
      // from 0.
      const int k = seen[domain]++;
      std::vector<EntityPath> paths;
      for (const model::Device& m : members) {
        int j = 0;
        for (const std::string& e : m.BackingEntities) {
          if (domainOf(e) != domain) continue;
          // Skips the member's entities of this domain until the k-th; a member with fewer has no
          // path for it.
          if (j++ != k) continue;
          const std::string node = m.Node.empty() ? self : m.Node;
          paths.push_back(EntityPath{addressed(m, e), node,
                                     federation::tenths(pathLatency(s, m.ID, node).first), m.Online});
          break;
        }
      }
      if (paths.size() > 1) out[addressed(*rep, entity)] = GroupPaths{d, std::move(paths)};
    }
  }
  return out;
}

void layersGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<const std::vector<DeviceLayer>> gathered = homeLayers(s, req.ctx);
  std::map<std::string, GroupPaths> paths = groupPaths(s);
  const auth::Principal* p = principal(req);
  // The cached list is copied, so the guest filter below edits this reply only and not the shared
  // cache.
  std::vector<DeviceLayer> layers = *gathered;
  if (auth::SeesOnly(p)) {
    // A guest sees of each layer only the devices it may see of the Home's list.
    for (DeviceLayer& l : layers)
      std::erase_if(l.Devices, [&](const LayerDevice& d) {
        // A device is dropped when federation does not know it or the guest may not see it.
        std::optional<std::pair<std::string, model::Device>> fed = fedDevice(s, d.ID);
        return !fed || visibleDevices(p, {fed->second}).empty();
      });
    // A group's paths are dropped when the guest may not see the group device.
    std::erase_if(paths, [&](const auto& kv) { return visibleDevices(p, {kv.second.group}).empty(); });
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("layers", layers);
    jw.Key("paths");
    jw.BeginObject();
    for (const auto& [entity, g] : paths) jw.Field(entity, g.paths);
    jw.EndObject();
    jw.EndObject();
  });
}

void layersCall(Server& s, base::ResponseWriter& w, base::Request& req) {
  CallBody body;
  // The body must decode within the limit and name entity_id and service; an empty domain is
  // filled in from the entity later.
  if (!readBodyN(req, body, kCallBodyLimit).ok() || body.entity_id.empty() || body.service.empty()) {
    writeError(w, 400, "bad_request", std::string(kBadCall));
    return;
  }
  // The marked id must name another member; this gives that node and the entity as it is known
  // there, or 404.
  base::Result<std::pair<std::string, std::string>> target = unmarkEntity(s, body.entity_id);
  if (!target.ok()) {
    writeError(w, 404, "not_found", target.error().message());
    return;
  }
  const auto& [node, entity] = *target;
  const auth::Principal* p = principal(req);
  // Callers without a principal or with restricted access are refused before anything is sent.
  if (p == nullptr || (p->Access && auth::Restricted(*p->Access))) {
    writeError(w, 403, "not_allowed", "not allowed for " + callerName(req));
    return;
  }
  if (body.domain.empty()) body.domain = domainOf(entity);
  // When federation knows the device, the access rules are checked here first. The owning node
  // checks them again in runCall against its own device either way.
  std::optional<model::Device> dev = fedDeviceByEntity(s, node, entity);
  if (dev) {
    if (auto refusal = authorize(s, p, *dev, serviceAction(body.domain, body.service), body.data)) {
      writeAuthz(w, *refusal);
      return;
    }
  }
  // data is only forwarded when it is a non-empty object, and otherwise as JSON null. The caller
  // is encoded so the owning node can check it.
  federation::CallTask task{entity, body.domain, body.service,
                            body.data.is_object() && !body.data.empty() ? body.data : base::Json(),
                            encodePrincipal(*p)};
  base::Result<std::string> payload = base::ToJson(task);
  // The answer starts as this error, so a node without an address ends as a 502 with it.
  base::Result<std::string> answer = base::Error("no address for that node");
  const std::string url = s.Cluster->NodeURL(node);
  const auto started = std::chrono::steady_clock::now();
  if (!payload.ok()) {
    answer = payload.error();
  } else if (!url.empty()) {
    auto [limited, cancel] = base::Context::WithTimeout(req.ctx, kCallLimit);
    answer = remoteTask(s, limited, url, "ha.call", *payload);
    cancel();
  }
  const base::Status outcome = answer.ok() ? base::Ok() : base::Status(answer.error());
  // When the entity belongs to a group member, the path's latency or failure is noted for that
  // member.
  if (const std::string member = pathMemberOf(s, body.entity_id); !member.empty()) {
    federation::PathStats& stats = deviceFederation(s).paths;
    if (outcome.ok()) {
      stats.note(member, std::chrono::steady_clock::now() - started);
    } else {
      stats.failed(member);
    }
  }
  if (dev) recordFedAction(s, body.domain + "." + body.service, "app", outcome, *dev);
  if (!answer.ok()) {
    // Refusals by the owning node become 403 with its code; any other failure, including a
    // timeout, is 502 backend_error.
    if (refusedHere(answer.error())) {
      writeError(w, 403, answer.error().code(), answer.error().message());
    } else {
      writeError(w, 502, "backend_error", answer.error().message());
    }
    return;
  }
  {
    // The cache is only marked unbuilt, so the next homeLayers rebuilds and shows the state the
    // call changed.
    federation::LayerCache& cache = deviceFederation(s).layers;
    std::lock_guard<std::mutex> l(cache.mu);
    cache.built = false;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true);
    jw.EndObject();
  });
}

// The task "ha.call" on the node that owns the entity.
base::Result<std::string> runCall(Server& s, const base::Context& ctx, std::string_view payload) {
  federation::CallTask task;
  RETURN_IF_ERROR(base::DecodeJson(payload, task));
  std::optional<std::pair<std::string, std::string>> owner;
  if (s.store) owner = s.store->DeviceOf(task.Entity);
  std::optional<std::pair<model::Device, model::Binding>> dev;
  if (owner) dev = s.store->Device(owner->first);
  // The entity must belong to a device of this node's store; otherwise the task answers not_found.
  if (!dev) return taskError("not_found", "not an entity of this node's devices");
  // The service domain must equal the entity's domain, so no service of one domain is run on
  // another domain's entity.
  if (task.Domain != domainOf(task.Entity)) return taskError("forbidden", "a service of another domain");
  // The sending node vouches for its caller; the caller's access is held to this
  // node's own device as well.
  base::Result<auth::Principal> caller = decodePrincipal(task.Caller);
  // A caller that does not decode is refused, since the access rules need one.
  if (!caller.ok()) return taskError("not_allowed", "no caller for this call");
  if (auto refusal = authorize(s, &*caller, dev->first, serviceAction(task.Domain, task.Service), task.Data))
    return taskError(refusal->Code, refusal->Message);
  // Without a service hook or a client there is nothing to run the service with.
  if (!s.serviceHook && s.ha == nullptr) return taskError("backend_unavailable", "no Home Assistant here");
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kCallLimit);
  // Non-object data is replaced by an empty object before the call.
  base::Status st = s.callService(limited, task.Domain, task.Service, {task.Entity},
                                  task.Data.is_object() ? task.Data : base::Json::Object());
  cancel();
  if (!st.ok()) return taskError("backend_error", st.error().message());
  return std::string(R"({"ok":true})");
}

// Both layer tasks are scheduled in the "REALTIME" class.
sched::Workload realtime(std::string id) {
  sched::Workload w;
  w.ID = std::move(id);
  w.Class = "REALTIME";
  return w;
}

}  // namespace

// Without a cluster the id is never split and returns "not an entity of another node". Otherwise
// the mark must match a member other than this node, or the error is "no node of this home has
// that entity".
base::Result<std::pair<std::string, std::string>> unmarkEntity(Server& s, std::string_view marked) {
  std::optional<federation::MarkedParts> parts;
  if (s.Cluster) parts = federation::splitMarked(marked);
  if (!parts) return base::Error(std::string(kNotRemote));
  const std::string self = selfID(s);
  for (const ClusterMember& m : s.Cluster->Members())
    if (m.ID != self && federation::nodeMark(m.ID) == parts->mark) return std::make_pair(m.ID, parts->entity);
  return base::Error(std::string(kNoNode));
}

// Every device of this node's store is listed with its room name as Area, and only entities that
// have a state are kept. A device left with no entities is dropped, and a store error gives an
// empty layer.
std::vector<LayerDevice> ownLayer(Server& s) {
  std::vector<LayerDevice> out;
  if (!s.store) return out;
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok()) return out;
  std::map<std::string, std::string> roomNames;
  if (base::Result<std::vector<model::Room>> rooms = s.store->Rooms(); rooms.ok())
    for (const model::Room& r : *rooms) roomNames[r.id] = r.name;
  for (const model::Device& d : *devices) {
    LayerDevice ld;
    ld.ID = d.ID;
    ld.Name = d.Name;
    if (auto it = roomNames.find(d.Room); it != roomNames.end()) ld.Area = it->second;
    ld.Manufacturer = d.Manufacturer;
    ld.Model = d.Model;
    for (const std::string& entity : d.BackingEntities)
      if (std::optional<ha::State> st = s.store->StateOf(entity))
        ld.Entities.push_back(LayerEntity{st->entity_id, st->state, st->attributes, st->last_changed});
    if (!ld.Entities.empty()) out.push_back(std::move(ld));
  }
  return out;
}

// The cache mutex is held for the whole build, so concurrent callers wait and then reuse the
// result. A list built under 1 s ago is returned as is. Without a cluster, an empty list is
// cached.
std::shared_ptr<const std::vector<DeviceLayer>> homeLayers(Server& s, const base::Context& ctx) {
  federation::LayerCache& cache = deviceFederation(s).layers;
  std::lock_guard<std::mutex> l(cache.mu);
  const base::Clock::TimePoint now = s.clock ? s.clock->Now() : std::chrono::system_clock::now();
  if (cache.built && cache.list && now - cache.at < kLayersFresh) return cache.list;
  auto list = std::make_shared<std::vector<DeviceLayer>>();
  if (clustered(s)) {
    std::vector<std::pair<std::string, std::string>> nodes;
    for (const std::string& node : deviceFederation(s).state.followed()) nodes.emplace_back(node, memberName(s, node));
    std::mutex mu;
    std::vector<std::thread> asks;
    for (const auto& [node, name] : nodes)
      asks.emplace_back([&, node = node, name = name] {
        DeviceLayer layer = nodeLayer(s, ctx, node, name);
        std::lock_guard<std::mutex> g(mu);
        list->push_back(std::move(layer));
      });
    for (std::thread& t : asks) t.join();
    // Sorted by node name; stable, so layers whose names are equal keep their finishing order.
    std::stable_sort(list->begin(), list->end(),
                     [](const DeviceLayer& a, const DeviceLayer& b) { return a.Name < b.Name; });
  }
  cache.list = list;
  cache.at = now;
  cache.built = true;
  return cache.list;
}

// The same paths as groupPaths, without the group device.
std::map<std::string, std::vector<EntityPath>> entityPaths(Server& s) {
  std::map<std::string, std::vector<EntityPath>> out;
  for (auto& [entity, g] : groupPaths(s)) out[entity] = std::move(g.paths);
  return out;
}

// Scans every group's members and returns the first whose entity matches. A local entity matches
// unmarked, a remote one matches as marked by its node, and the result is "" when none matches or
// there is no cluster.
std::string pathMemberOf(Server& s, const std::string& entity) {
  if (!s.Cluster) return "";
  base::Result<std::vector<model::Device>> raw = rawHomeDevices(s, "", "");
  if (!raw.ok()) return "";
  const std::string self = selfID(s);
  federation::Grouping g = groupDevices(s, *raw);
  for (const auto& [id, members] : g.members)
    for (const model::Device& m : members) {
      const std::string node = m.Node.empty() ? self : m.Node;
      for (const std::string& e : m.BackingEntities)
        if ((node == self && e == entity) || (node != self && federation::markEntity(node, e) == entity)) return m.ID;
    }
  return "";
}

// The first federation device on that node whose backing entities include the entity.
std::optional<model::Device> fedDeviceByEntity(Server& s, const std::string& node, const std::string& entity) {
  for (model::Device& d : fedDevices(s, "", ""))
    if (d.Node == node && std::find(d.BackingEntities.begin(), d.BackingEntities.end(), entity) !=
                              d.BackingEntities.end())
      return std::move(d);
  return std::nullopt;
}

// This node answers "ha.layer" with its own layer and "ha.call" through runCall.
void layerTaskDefs(Server& s, TaskDefs& defs) {
  defs["ha.layer"] = TaskDef{[](std::string_view) { return realtime("task:ha.layer"); },
                             [&s](const base::Context&, std::string_view) -> base::Result<std::string> {
                               return base::ToJson(federation::LayerResult{ownLayer(s)});
                             }};
  defs["ha.call"] = TaskDef{[](std::string_view) { return realtime("task:ha.call"); },
                            [&s](const base::Context& ctx, std::string_view payload) { return runCall(s, ctx, payload); }};
}

void routeLayers(Router& r, Server& s) {
  // Reading layers needs the read scope, and calling a service needs the control scope.
  r.Handle("GET /api/v1/layers", guardedRoute(s, auth::kScopeRead, layersGet));
  r.Handle("POST /api/v1/layers/services", guardedRoute(s, auth::kScopeControl, layersCall));
}

}  // namespace tarvel::api
