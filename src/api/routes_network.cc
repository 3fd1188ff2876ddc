// The owner's routes of the home network at admin level: the overview, the incidents,
// one client's record, binding a client to a home device, marking it, placing a network
// node in a room and previews of network write actions (never carried out); and, for
// every member but guests, one home device's network state, with the client's addresses
// and host names only for administrators. Bodies are read up to 64 KiB.
#include <algorithm>

#include "api/ai.h"
#include "api/guard.h"
#include "api/guardian.h"
#include "api/network.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/reply.h"
#include "api/server.h"
#include "live/spatial_auto.h"
#include "netmodel/incidents.h"
#include "netmodel/paths.h"
#include "netmodel/topology.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using intel::Text;
using netmodel::textJson;

// Shared by bindNetworkClient and markNetworkClient as the 404 for a client id absent from the
// document; markPost turns it into a 400.
base::Error noClient() { return base::Error::Http(404, "not_found", "no such network client"); }

// Turns a Status into the reply: 200 with "ok" on success, otherwise the error's own HTTP status,
// or 500 for code "save_failed" and 400 for any other code when the error has none (for example, a
// plain error with code "save_failed" and status 0 gives 500). An empty code is sent as
// "bad_request".
void answer(base::ResponseWriter& w, const base::Status& st) {
  if (st.ok()) {
    writeTrue(w, 200, "ok");
    return;
  }
  const base::Error& e = st.error();
  const int status = e.status() ? e.status() : e.code() == "save_failed" ? 500 : 400;
  writeError(w, status, e.code().empty() ? "bad_request" : e.code(), e.message());
}

struct BindBody {
  std::string Device;
};
void jsonFields(base::JsonRecord& r, BindBody& x) { r.Name("api.BindBody").Field("device", x.Device); }
struct MarkBody {
  std::string As;
};
void jsonFields(base::JsonRecord& r, MarkBody& x) { r.Name("api.MarkBody").Field("as", x.As); }
struct RoomBody {
  std::string Room;
};
void jsonFields(base::JsonRecord& r, RoomBody& x) { r.Name("api.RoomBody").Field("room", x.Room); }
struct PreviewBody {
  std::string Intent;
  std::string Client;
  std::int64_t Minutes = 0;
};
void jsonFields(base::JsonRecord& r, PreviewBody& x) {
  r.Name("api.PreviewBody").Field("intent", x.Intent).Field("client", x.Client).Field("minutes", x.Minutes);
}

// The whole answer is built by networkOverview.
void overviewGet(Server& s, base::ResponseWriter& w, base::Request&) { writeJSON(w, 200, networkOverview(s)); }

void incidentsGet(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<netmodel::NetIncident> incidents = networkIncidents(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("incidents", incidents);
    jw.EndObject();
  });
}

// The client is copied out inside the read callback, so the reply is written from the copy after
// Read returns.
void clientGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  std::optional<netmodel::NetClient> c = s.network().Read([&](const netmodel::NetDoc& doc) {
    auto it = doc.Clients.find(id);
    return it == doc.Clients.end() ? std::nullopt : std::optional<netmodel::NetClient>(it->second);
  });
  if (!c) {
    writeError(w, 404, "not_found", "no such network client");
    return;
  }
  writeJSON(w, 200, *c);
}

void bindPost(Server& s, base::ResponseWriter& w, base::Request& req) {
  BindBody body;
  base::Status decoded;
  // readNetBody returns false once it has written a reply itself; decoding problems come back
  // through decoded and are handled here.
  if (!readNetBody(w, req, body, &decoded)) return;
  // A body that fails to decode is treated like a missing device, so both answer "device is
  // required".
  if (!decoded.ok() || body.Device.empty()) {
    writeError(w, 400, "bad_request", "device is required");
    return;
  }
  answer(w, bindNetworkClient(s, req.PathValue("id"), body.Device));
}

// Unbinding is a bind with an empty device, which bindNetworkClient takes as clearing the client's
// device.
void bindDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  answer(w, bindNetworkClient(s, req.PathValue("id"), ""));
}

void markPost(Server& s, base::ResponseWriter& w, base::Request& req) {
  MarkBody body;
  base::Status decoded;
  if (!readNetBody(w, req, body, &decoded)) return;
  // An unreadable body falls back to an empty "as", which markNetworkClient rejects with 400. An
  // unknown client is checked first, so it is reported even when "as" is also bad.
  if (!decoded.ok()) body = MarkBody{};
  base::Status st = markNetworkClient(s, req.PathValue("id"), body.As);
  // An unknown client is a bad request here, not a missing resource.
  if (!st.ok() && st.error().status() == 404) st = base::Error::Http(400, "bad_request", st.error().message());
  answer(w, st);
}

void roomPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A body that cannot be read changes nothing: clearing takes an explicit empty room.
  RoomBody body;
  base::Status decoded;
  if (!readNetBody(w, req, body, &decoded)) return;
  if (!decoded.ok()) {
    writeError(w, 400, "bad_request", decoded.error().message());
    return;
  }
  // An empty room skips the name check and clears the node's room. The node id itself is not
  // checked here or in setNetworkNodeRoom.
  if (!body.Room.empty() && !roomNames(s).contains(body.Room)) {
    writeError(w, 400, "bad_request", "no such room");
    return;
  }
  answer(w, setNetworkNodeRoom(s, req.PathValue("id"), body.Room));
}

void previewPost(Server& s, base::ResponseWriter& w, base::Request& req) {
  PreviewBody body;
  base::Status decoded;
  // The decode status is not consulted. An empty or unknown intent is rejected by
  // networkActionPreview and answered as 400.
  if (!readNetBody(w, req, body, &decoded)) return;
  base::Result<base::Json> out = networkActionPreview(s, body.Intent, body.Client, body.Minutes);
  if (!out.ok()) {
    writeError(w, 400, "bad_request", out.error().message());
    return;
  }
  writeJSON(w, 200, *out);
}

void deviceGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Only callers with admin scope get detail, which makes deviceNetworkState include the client's
  // addresses and host names.
  const bool detail = auth::Can(principal(req), auth::kScopeAdmin);
  std::optional<base::Json> st = deviceNetworkState(s, req.PathValue("id"), detail);
  if (!st) {
    writeError(w, 404, "not_found", "no such device");
    return;
  }
  writeJSON(w, 200, *st);
}

// The preview's effect texts and risks.
struct IntentRow {
  const char* intent;
  const char* risk;
  Text effect;
};
// Built once on first call. guest_wifi_on and guest_wifi_off share one effect text because it
// describes both switches.
const std::vector<IntentRow>& intents() {
  static const Text guestWifi{"打开或关闭访客 Wi-Fi；家里其他网络不变。",
                              "Switch the guest Wi-Fi on or off; the home's other networks are unchanged."};
  static const std::vector<IntentRow> rows = {
      {"pause_internet", "medium",
       {"这个客户端暂时不能上互联网；它仍在家里局域网内，本地控制不受影响（这不是关掉设备的电源）。",
        "This client cannot reach the Internet for now; it stays on the home network and local control keeps working "
        "(this is not switching the device off)."}},
      {"resume_internet", "low", {"恢复这个客户端的互联网访问。", "Restore this client's Internet access."}},
      {"guest_wifi_on", "low", guestWifi},
      {"guest_wifi_off", "low", guestWifi},
      {"reboot_router", "high",
       {"路由器重启期间整个家里的网络会中断几分钟；设备之后会重新连上，Tarvel 暂时无法确认结果。",
        "The whole home network goes down for a few minutes while the router restarts; devices reconnect afterwards "
        "and Tarvel cannot verify the result meanwhile."}},
  };
  return rows;
}

}  // namespace

// Reports whether the network document holds any undo entries; the overview uses it for its
// undoAvailable flag.
bool undoAvailable(Server& s) {
  return s.network().Read([](const netmodel::NetDoc& doc) { return !doc.Undo.empty(); });
}

base::Json networkOverview(Server& s) {
  base::Json snap = networkSnapshot(s);
  std::vector<netmodel::NetIncident> incidents = networkIncidents(s);
  // internet and router start at "unknown" and stay there when no provider gives evidence, for
  // example an empty provider list.
  std::string internet = "unknown", router = "unknown";
  std::int64_t apsUp = 0, aps = 0;
  for (const base::Json& p : snap["providers"].items()) {
    // A provider whose status is not "ok" marks the router unreachable, and its wan, nodes and
    // access points are left out of the counts.
    if (p["status"].string_value() != "ok") {
      router = "unreachable";
      continue;
    }
    // A later healthy provider does not overwrite "unreachable" or "degraded", because only
    // "unknown" becomes "ok".
    if (router == "unknown") router = "ok";
    // Any provider reporting wan up=false makes internet "down" for good. true only lifts it from
    // "unknown" to "ok". For example, providers reporting true then false end at "down", and a
    // non-boolean value changes nothing.
    if (const base::Json* up = p["wan"].Find("up"); up != nullptr && up->is_bool()) {
      if (!up->bool_value())
        internet = "down";
      else if (internet == "unknown")
        internet = "ok";
    }
    // One unreachable node in any healthy provider sets router to "degraded", which overrides "ok"
    // and also an earlier "unreachable".
    for (const base::Json& n : p["nodes"].items())
      if (!n["reachable"].bool_value()) router = "degraded";
    for (const base::Json& ap : p["aps"].items()) {
      aps++;
      apsUp += ap["up"].bool_value();
    }
  }
  std::int64_t clients = 0, online = 0, bound = 0;
  for (const base::Json& c : snap["clients"].items()) {
    // Ignored clients are left out of all three client counts. bound counts only confirmed
    // bindings.
    if (c["ignored"].bool_value()) continue;
    clients++;
    online += c["online"].bool_value();
    bound += c["bindStatus"].string_value() == "CONFIRMED";
  }
  base::Json summary = base::Json::Object();
  summary.Set("providers", static_cast<std::int64_t>(snap["providers"].items().size()));
  summary.Set("internet", internet);
  summary.Set("router", router);
  summary.Set("accessPointsUp", apsUp);
  summary.Set("accessPoints", aps);
  summary.Set("clientsOnline", online);
  summary.Set("clients", clients);
  summary.Set("boundDevices", bound);
  summary.Set("issues", static_cast<std::int64_t>(incidents.size()));
  base::Json out = base::Json::Object();
  out.Set("summary", std::move(summary));
  // The summary is followed by the unchanged provider and client lists from the snapshot, so the
  // summary can be checked against them.
  out.Set("providers", snap["providers"]);
  out.Set("clients", snap["clients"]);
  out.Set("incidents", recordJson(incidents));
  out.Set("topology", recordJson(netmodel::deploymentProfiles(s.network())));
  out.Set("local", true);
  out.Set("undoAvailable", undoAvailable(s));
  out.Set("privacy", textJson({"网络信息只保存在这台 Tarvel 上：不记录浏览历史、DNS 记录或流量内容。",
                           "Network information stays on this Tarvel: no browsing history, DNS log or traffic content "
                           "is recorded."}));
  return out;
}

// An empty device means unbind. A non-empty device must exist in the store, and with no store
// every bind fails with 404 before the network document is touched.
base::Status bindNetworkClient(Server& s, const std::string& client, const std::string& device) {
  if (!device.empty() && (s.store == nullptr || !s.store->Device(device)))
    return base::Error::Http(404, "not_found", "no such device");
  netmodel::World& world = s.network();
  return world.Change([&](netmodel::NetDoc& doc) -> base::Status {
    auto c = doc.Clients.find(client);
    if (c == doc.Clients.end()) return noClient();
    // Reached only after the client is found, so a missing client returns 404 without this call.
    world.RememberLocked(device.empty() ? "unlink" : "link");
    netmodel::NetClient& me = c->second;
    if (!device.empty()) {
      // Clients other than this one that were confirmed to the same device lose it and go back to
      // UNKNOWN. After a bind, this client is therefore the only confirmed one for that device in
      // the document.
      for (auto& [id, other] : doc.Clients) {
        if (id == client || other.BindStatus != "CONFIRMED" || other.Device != device) continue;
        other.Device.clear();
        other.BindStatus = "UNKNOWN";
      }
      me.Device = device;
      me.BindStatus = "CONFIRMED";
      // A confirmed binding clears the guest, new and ignored marks.
      me.Guest = me.New = me.Ignored = false;
    } else {
      me.Device.clear();
      me.BindStatus = "UNKNOWN";
    }
    // Any pending suggestion is dropped both on bind and on unbind.
    me.Suggestion.clear();
    return netmodel::savedDecision(world);
  });
}

base::Status markNetworkClient(Server& s, const std::string& client, const std::string& mark) {
  netmodel::World& world = s.network();
  return world.Change([&](netmodel::NetDoc& doc) -> base::Status {
    auto c = doc.Clients.find(client);
    if (c == doc.Clients.end()) return noClient();
    // The client is looked up before the mark is checked, so an unknown client wins over a bad
    // mark.
    if (mark != "guest" && mark != "ignore" && mark != "known")
      return base::Error::Http(400, "bad_request", "as must be guest, ignore or known");
    world.RememberLocked("mark " + mark);
    netmodel::NetClient& me = c->second;
    if (mark == "guest") {
      me.Guest = true;
      me.New = me.Ignored = false;
    } else if (mark == "known") {
      me.Guest = me.New = me.Ignored = false;
    } else {
      me.Ignored = true;
      me.New = false;
    }
    return netmodel::savedDecision(world);
  });
}

base::Status setNetworkNodeRoom(Server& s, const std::string& node, const std::string& room) {
  netmodel::World& world = s.network();
  return world.Change([&](netmodel::NetDoc& doc) {
    // Runs for every call, including erasing a room the node never had.
    world.RememberLocked("room");
    if (room.empty())
      doc.NodeRooms.erase(node);
    else
      doc.NodeRooms[node] = room;
    return netmodel::savedDecision(world);
  });
}

// Gives the names of spatial rules whose JSON form contains the device id as a whole quoted
// string, so device "lamp" matches "\"lamp\"" but not "\"lamp2\"", wherever the string appears in
// the rule. It is empty when live or rules are not set, and rules that fail to serialise are
// skipped.
std::vector<std::string> automationsUsing(Server& s, const std::string& device) {
  std::vector<std::string> out;
  if (!s.Live || !s.Rules) return out;
  const std::string quoted = "\"" + device + "\"";
  for (const live::SpatialRule& rule : s.Rules->List().first) {
    base::Result<std::string> json = base::ToJson(rule);
    if (json.ok() && json->find(quoted) != std::string::npos) out.push_back(rule.Name);
  }
  return out;
}

base::Result<base::Json> networkActionPreview(Server& s, const std::string& intent, const std::string& client,
                                              std::int64_t minutes) {
  const IntentRow* row = nullptr;
  // The intent names are distinct, so at most one row matches.
  for (const IntentRow& r : intents())
    if (intent == r.intent) row = &r;
  if (row == nullptr)
    return base::Error(
        "intent must be pause_internet, resume_internet, guest_wifi_on, guest_wifi_off or reboot_router");
  base::Json out = base::Json::Object();
  out.Set("intent", intent);
  out.Set("risk", row->risk);
  // Every preview says it neither executes nor is available and needs confirmation, whatever the
  // intent.
  out.Set("executes", false);
  out.Set("available", false);
  out.Set("reason", textJson({"网络写操作在这个版本里是关闭的：这只是预览，什么都不会改。",
                          "Network write actions are off in this version: this is a preview and nothing will change."}));
  out.Set("needsConfirmation", true);
  // Zero or negative minutes leave the duration out.
  if (minutes > 0) out.Set("durationMinutes", minutes);
  out.Set("effect", textJson(row->effect));
  // Only guest_wifi_on carries a rollback (turning it off). guest_wifi_off has none.
  if (intent == "guest_wifi_on") {
    base::Json rb = base::Json::Object();
    rb.Set("intent", "guest_wifi_off");
    out.Set("rollback", std::move(rb));
  }
  if (intent == "reboot_router")
    out.Set("warning", textJson({"这是破坏性操作：只能由你亲自确认，助手不能自行执行。",
                             "This is disruptive: only you can confirm it; the assistant can never run it on its own."}));
  // Only the two internet intents look up the client, so an unknown client fails only for them.
  // For the other intents, client is ignored.
  if (intent == "pause_internet" || intent == "resume_internet") {
    std::optional<netmodel::NetClient> c = s.network().Read([&](const netmodel::NetDoc& doc) {
      auto it = doc.Clients.find(client);
      return it == doc.Clients.end() ? std::nullopt : std::optional<netmodel::NetClient>(it->second);
    });
    if (!c) return base::Error("no such network client");
    const std::map<std::string, std::string> names = networkDeviceNames(s);
    base::Json cl = base::Json::Object();
    cl.Set("id", c->ID);
    cl.Set("name", netmodel::clientLabel(*c, names));
    out.Set("client", std::move(cl));
    // Device and automations appear only for a confirmed binding. A device missing from the name
    // map gets an empty name.
    if (c->BindStatus == "CONFIRMED") {
      base::Json dev = base::Json::Object();
      dev.Set("id", c->Device);
      auto n = names.find(c->Device);
      dev.Set("name", n == names.end() ? "" : n->second);
      out.Set("device", std::move(dev));
      base::Json rules = base::Json::Array();
      for (const std::string& name : automationsUsing(s, c->Device)) rules.Push(name);
      out.Set("automations", std::move(rules));
    }
    // Pausing names its undo as resuming the same client id as given in the request.
    if (intent == "pause_internet") {
      base::Json rb = base::Json::Object();
      rb.Set("intent", "resume_internet");
      rb.Set("client", client);
      out.Set("rollback", std::move(rb));
    }
  }
  return out;
}

void routeNetwork(Router& r, Server& s) {
  r.Handle("GET /api/v1/network", guardedRoute(s, auth::kScopeAdmin, overviewGet));
  r.Handle("GET /api/v1/network/incidents", guardedRoute(s, auth::kScopeAdmin, incidentsGet));
  r.Handle("GET /api/v1/network/clients/{id}", guardedRoute(s, auth::kScopeAdmin, clientGet));
  r.Handle("POST /api/v1/network/clients/{id}/bind", guardedRoute(s, auth::kScopeAdmin, bindPost));
  r.Handle("DELETE /api/v1/network/clients/{id}/bind", guardedRoute(s, auth::kScopeAdmin, bindDelete));
  r.Handle("POST /api/v1/network/clients/{id}/mark", guardedRoute(s, auth::kScopeAdmin, markPost));
  r.Handle("PUT /api/v1/network/nodes/{id}/room", guardedRoute(s, auth::kScopeAdmin, roomPut));
  r.Handle("POST /api/v1/network/actions/preview", guardedRoute(s, auth::kScopeAdmin, previewPost));
  // The device route is the only one not restricted to admins: read scope, with guests turned away
  // by notGuest. The lambda keeps a reference to s, so the Server must outlive the router.
  r.Handle("GET /api/v1/network/devices/{id}",
           s.need(auth::kScopeRead, notGuest(s, [&s](base::ResponseWriter& w, base::Request& req) { deviceGet(s, w, req); })));
}

}  // namespace tarvel::api
