// The core home routes: the probes, the home, rooms, devices and automations, and the
// two action routes that send one service call to Home Assistant.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/federation.h"
#include "api/guard.h"
#include "api/home.h"
#include "api/reply.h"
#include "api/server.h"
#include "ha/client.h"
#include "model/action.h"

namespace tarvel::api {

namespace {

// How long one service call may take before the route answers 502.
constexpr auto kServiceCallLimit = std::chrono::seconds(15);
// Cap in bytes (64 KiB) passed to readBodyN for both action routes.
constexpr std::size_t kActionBodyLimit = 65536;

// Wraps a store error so notReady can take it.
base::Status statusOf(const base::Error& e) { return base::Status(e); }

// A service call under the route's limit, from the request's context.
base::Status callService(Server& s, base::Request& req, const std::string& domain, const std::string& service,
                         const std::string& entity, const base::Json& data) {
  // Each call gets its own 15-second deadline from the request's context, so a cancelled request
  // also ends the call.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kServiceCallLimit);
  base::Status st = s.callService(ctx, domain, service, {entity}, data);
  cancel();
  return st;
}

// The automation entry of the automations list. Written as a map, so its keys are in
// byte order.
struct AutomationEntry {
  // Borrowed from the Automations list, which must outlive the writing of the reply.
  const model::Automation* a = nullptr;
  std::optional<std::string> entity;
  std::vector<std::string> labels;
};

// Keys in byte order; "entity" and "lastTriggered" are left out when absent.
void toJson(const AutomationEntry& e, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("enabled", e.a->enabled);
  if (e.entity) w.Field("entity", *e.entity);
  w.Field("id", e.a->id);
  w.Field("labels", e.labels);
  if (e.a->lastTriggered) w.Field("lastTriggered", *e.a->lastTriggered);
  w.Field("mode", e.a->mode);
  w.Field("name", e.a->name);
  w.EndObject();
}

// The automation actions and the services of the domain "automation" they call.
std::optional<std::string> automationService(std::string_view action) {
  // Any other action gives nullopt, which automationAction answers with 400.
  if (action == "enable") return "turn_on";
  if (action == "disable") return "turn_off";
  if (action == "trigger") return "trigger";
  return std::nullopt;
}

}  // namespace

// The store's summary gains one count per federated device from fedDevices, together with that
// device's online and powered-on flags.
base::Result<store::Home> homeSummary(Server& s) {
  if (!s.store) return base::Error(store::Store::kNotLoaded);
  TRY(store::Home h, s.store->Home());
  for (const model::Device& d : fedDevices(s, "", "")) {
    h.DeviceCount++;
    if (d.Online) h.Online++;
    if (d.State.power.value_or(false)) h.PoweredOn++;
  }
  return h;
}

base::Result<std::vector<model::Room>> homeRooms(Server& s) {
  if (!s.store) return base::Error(store::Store::kNotLoaded);
  TRY(std::vector<model::Room> rooms, s.store->Rooms());
  // The rooms from the store are merged with the federation's rooms.
  return deviceFederation(s).state.mergeRooms(std::move(rooms));
}

base::Result<std::vector<model::Device>> homeDevices(Server& s, std::string_view room, std::string_view type) {
  // Raw devices are grouped before being returned, so grouped members appear as their group.
  TRY(std::vector<model::Device> raw, rawHomeDevices(s, room, type));
  return groupDevices(s, raw).devices;
}

// Answers 200 whenever the process serves requests; the two flags report Home Assistant and the
// model without failing the probe.
void health(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("status", "ok")
        .Field("homeAssistant", s.ha != nullptr && s.ha->Connected())
        .Field("modelReady", s.store != nullptr && s.store->Ready());
    jw.EndObject();
  });
}

// Ready only when Home Assistant is connected and the store is ready; otherwise 503 with Home
// Assistant's last error.
void ready(Server& s, base::ResponseWriter& w, base::Request&) {
  bool connected = s.ha != nullptr && s.ha->Connected();
  bool loaded = s.store != nullptr && s.store->Ready();
  if (connected && loaded) {
    writeJSONWith(w, 200, [](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("status", "ready");
      jw.EndObject();
    });
    return;
  }
  std::string lastError = s.ha != nullptr ? s.ha->LastError() : "";
  writeJSONWith(w, 503, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("status", "waiting").Field("homeAssistant", connected).Field("lastError", lastError);
    jw.EndObject();
  });
}

void home(Server& s, base::ResponseWriter& w, base::Request&) {
  auto h = homeSummary(s);
  if (!h.ok()) {
    notReady(w, statusOf(h.error()));
    return;
  }
  writeJSON(w, 200, *h);
}

void rooms(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto list = homeRooms(s);
  if (!list.ok()) {
    notReady(w, statusOf(list.error()));
    return;
  }
  std::vector<model::Room> out = std::move(*list);
  const auth::Principal* p = principal(req);
  // Only a guest needs the device list, which visibleRooms uses to remove rooms it sees nothing
  // in.
  if (auth::SeesOnly(p)) {
    auto devs = homeDevices(s, "", "");
    if (!devs.ok()) {
      notReady(w, statusOf(devs.error()));
      return;
    }
    out = visibleRooms(p, std::move(out), *devs);
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("rooms", out);
    jw.EndObject();
  });
}

void room(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto list = homeRooms(s);
  if (!list.ok()) {
    notReady(w, statusOf(list.error()));
    return;
  }
  std::string id = req.PathValue("id");
  const model::Room* found = nullptr;
  // Linear search by id over the merged rooms, so federated rooms can be found too.
  for (const model::Room& r : *list) {
    if (r.id == id) {
      found = &r;
      break;
    }
  }
  if (!found) {
    writeError(w, 404, "not_found", "no such room");
    return;
  }
  // Devices of this room only, grouped as in the device list.
  auto devs = homeDevices(s, id, "");
  if (!devs.ok()) {
    notReady(w, statusOf(devs.error()));
    return;
  }
  writeRoom(w, principal(req), *found, std::move(*devs));
}

void writeRoom(base::ResponseWriter& w, const auth::Principal* p, const model::Room& room,
               std::vector<model::Device> devices) {
  // Filters with the caller's visibility rules; for a caller that is not a guest, an empty room
  // still answers 200.
  std::vector<model::Device> visible = visibleDevices(p, std::move(devices));
  // A guest never learns of a room in which it may see nothing.
  if (auth::SeesOnly(p) && visible.empty()) {
    writeError(w, 404, "not_found", "no such room");
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("room", room).Field("devices", visible);
    jw.EndObject();
  });
}

namespace {

// The last whole-home devices document of a network thread: callers who see the whole
// home get the same bytes while the store's revision (unique in the process) stays.
// Only without a cluster: other nodes' devices change without moving that revision.
struct DevicesDocument {
  // Store revision the text was built at, together with the room and type filters it answers.
  std::uint64_t revision = 0;
  std::string room, type;
  std::string text;
};

}  // namespace

void devices(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string room = req.Query("room"), type = req.Query("type");
  const auth::Principal* p = principal(req);
  // Only callers who see the whole home, on a node without a cluster, read or fill the cache.
  const bool whole = s.store != nullptr && !s.Cluster && seesWholeHome(p);
  const std::uint64_t revision = s.store ? s.store->ModelRevision() : 0;
  // thread_local: each network thread keeps its own copy, so no lock is needed and threads never
  // share cached text.
  thread_local DevicesDocument last;
  // A hit needs the same revision and the same room and type filters; an empty text never counts
  // as a hit.
  if (whole && last.revision == revision && !last.text.empty() && last.room == room && last.type == type) {
    writeJSONText(w, 200, last.text);
    return;
  }
  auto devs = homeDevices(s, room, type);
  if (!devs.ok()) {
    notReady(w, statusOf(devs.error()));
    return;
  }
  std::vector<model::Device> visible = visibleDevices(p, std::move(*devs));
  base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
  jw.BeginObject();
  jw.Field("devices", visible);
  jw.EndObject();
  base::Result<std::string> doc = jw.Finish();
  if (!doc.ok()) {
    writeError(w, 500, "internal", "internal error");
    return;
  }
  writeJSONText(w, 200, *doc);
  // The cache is filled only after a successful write, and only for a whole-home caller.
  if (whole) last = DevicesDocument{revision, room, type, std::move(*doc)};
}

void device(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  // A group's id shows the grouped device; another member's id shows that member.
  std::optional<model::Device> shown;
  // An id with grouped members is looked up in the grouped list first; the store is tried next and
  // the federation last.
  if (!grouped(s, id, false).empty()) {
    if (auto all = homeDevices(s, "", ""); all.ok())
      for (model::Device& d : *all)
        if (d.ID == id) {
          shown = std::move(d);
          break;
        }
  }
  if (!shown && s.store)
    if (auto found = s.store->Device(id)) shown = std::move(found->first);
  if (!shown)
    if (auto fed = fedDevice(s, id)) shown = std::move(fed->second);
  if (!shown) {
    writeError(w, 404, "not_found", "no such device");
    return;
  }
  // The guest rule lives in visibleDevices: a device it filters out does not exist for
  // this caller.
  std::vector<model::Device> visible = visibleDevices(principal(req), {*shown});
  if (visible.empty()) {
    writeError(w, 404, "not_found", "no such device");
    return;
  }
  writeJSON(w, 200, visible.front());
}

void deviceAction(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string id = req.PathValue("id");
  // A device hidden from a guest does not exist for it, whichever way it is reached.
  auto hidden = [&](const model::Device& d) { return visibleDevices(principal(req), {d}).empty(); };
  // More than one member means a group, handled by deviceActionPaths; if the group is not in the
  // device list, the lookup falls through to a single device.
  if (std::vector<model::Device> members = deviceMembers(s, id); members.size() > 1) {
    if (auto all = homeDevices(s, "", ""); all.ok())
      for (const model::Device& g : *all) {
        if (g.ID != id) continue;
        if (hidden(g)) {
          writeError(w, 404, "not_found", "no such device");
        } else {
          deviceActionPaths(s, w, req, members, g);
        }
        return;
      }
  }
  std::optional<std::pair<model::Device, model::Binding>> found;
  if (s.store) found = s.store->Device(id);
  // A device not in the store is tried in the federation and handed to fedDeviceAction.
  if (!found) {
    std::optional<std::pair<std::string, model::Device>> fed = fedDevice(s, id);
    if (!fed || hidden(fed->second)) {
      writeError(w, 404, "not_found", "no such device");
      return;
    }
    fedDeviceAction(s, w, req, fed->first, fed->second);
    return;
  }
  const model::Device& dev = found->first;
  // A device hidden from a guest does not exist for it here either, so a refusal never
  // names a device the guest may not see.
  if (hidden(dev)) {
    writeError(w, 404, "not_found", "no such device");
    return;
  }

  model::ActionRequest body;
  // The body is read only after the device is known to exist for this caller.
  if (base::Status st = readBodyN(req, body, kActionBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const auth::Principal* p = principal(req);
  // Authorization sees the action and its parameters before they are resolved.
  if (auto refusal = authorize(s, p, dev, body.action, body.params)) {
    writeAuthz(w, *refusal);
    return;
  }
  // Resolve maps the action to one service call from the device and its binding. A failure with an
  // error is the caller's 400; one without an error gives 500.
  model::Resolution res = model::Resolve(dev, found->second, body.action, body.params);
  if (!res.ok()) {
    if (res.error) {
      writeError(w, 400, res.error->Code, res.error->Message);
    } else {
      writeError(w, 500, "internal", "the action resolved to no service call");
    }
    return;
  }
  const model::ServiceCall& call = *res.call;
  std::string by = p ? p->Name : "";
  base::Status st = callService(s, req, call.domain, call.service, call.entityID,
                                call.data ? *call.data : base::Json::Object());
  if (!st.ok()) {
    s.log.Warn("action failed", {{"device", id}, {"action", body.action}, {"by", by}, {"err", st.error()}});
    writeError(w, 502, "backend_error", st.error().message());
    return;
  }
  s.log.Info("action", {{"device", id},
                        {"action", body.action},
                        {"by", by},
                        {"service", call.domain + "." + call.service},
                        {"entity", call.entityID}});
  // The reply shows the device as the store holds it now; its new state arrives later
  // through the events stream.
  std::optional<std::pair<model::Device, model::Binding>> now = s.store->Device(id);
  // s.store is non-null here, because found came from it.
  const model::Device& shown = now ? now->first : dev;
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("accepted", true).Field("action", body.action).Field("device", shown);
    jw.EndObject();
  });
}

void automations(Server& s, base::ResponseWriter& w, base::Request&) {
  if (!s.store) {
    notReady(w, base::Error(store::Store::kNotLoaded));
    return;
  }
  auto list = s.store->Automations();
  if (!list.ok()) {
    notReady(w, statusOf(list.error()));
    return;
  }
  std::vector<AutomationEntry> entries;
  entries.reserve(list->size());
  for (const model::Automation& a : *list) {
    AutomationEntry e;
    // Points into *list, which lives until the reply is written.
    e.a = &a;
    e.entity = s.store->AutomationEntity(a.id);
    if (e.entity) {
      // Labels come from the automation entity's registry entry; without one they stay empty.
      if (auto reg = s.store->EntityReg(*e.entity)) e.labels = reg->labels;
    }
    entries.push_back(std::move(e));
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("automations", entries);
    jw.EndObject();
  });
}

void automationAction(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> entity;
  // An unknown automation id gives 404 before the body is read.
  if (s.store) entity = s.store->AutomationEntity(req.PathValue("id"));
  if (!entity) {
    writeError(w, 404, "not_found", "no such automation");
    return;
  }
  model::ActionRequest body;
  if (base::Status st = readBodyN(req, body, kActionBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::optional<std::string> service = automationService(body.action);
  if (!service) {
    writeError(w, 400, "unsupported_action", "action must be enable, disable or trigger");
    return;
  }
  // Sends automation.turn_on, turn_off or trigger for the automation's entity, with empty data.
  base::Status st = callService(s, req, "automation", *service, *entity, base::Json::Object());
  if (!st.ok()) {
    writeError(w, 502, "backend_error", st.error().message());
    return;
  }
  writeJSONWith(w, 202, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("accepted", true);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
