/*
 * Bridges the server and the network model: it builds the world on the live clock, gathers home
 * facts from the store, turns incidents into attention items, logs network events into the live
 * event store, and renders the world as a snapshot or a count summary. networkHome feeds
 * networkDeviceNames and networkIncidents, and networkAttention builds on networkIncidents. The
 * snapshot and the summary do their world work inside one World::Read call and query the event
 * store only after it returns.
 */
#include "api/network.h"

#include <algorithm>

#include "api/ai.h"
#include "api/home.h"

#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "live/engine.h"
#include "live/event.h"
#include "live/event_store.h"
#include "live/verify.h"
#include "store/store.h"

namespace tarvel::api {

std::shared_ptr<netmodel::World> makeNetWorld(Server& s) {
  const std::string dir = s.pluginDir();
  // An empty path is passed when no plugin directory is set. The clock lambda keeps a reference to
  // s, so the server must outlive the world.
  return std::make_shared<netmodel::World>(dir.empty() ? std::string() : base::JoinPath(dir, "network.json"),
                                           [&s] { return liveNow(s); });
}

std::optional<netmodel::HomeFacts> networkHome(Server& s) {
  // Any failure to list devices gives no facts at all, so callers return empty names or incidents
  // rather than a partial view.
  base::Result<std::vector<model::Device>> devices = homeDevices(s, "", "");
  if (!devices.ok()) return std::nullopt;
  netmodel::HomeFacts home;
  for (const model::Device& d : *devices) {
    home.Names[d.ID] = d.Name;
    home.Online[d.ID] = d.Online;
  }
  home.Rooms = roomNames(s);
  if (s.store != nullptr) home.Zone = s.store->TimeZone();
  return home;
}

std::map<std::string, std::string> networkDeviceNames(Server& s) {
  std::optional<netmodel::HomeFacts> home = networkHome(s);
  return home ? std::move(home->Names) : std::map<std::string, std::string>{};
}

std::vector<netmodel::NetIncident> networkIncidents(Server& s) {
  std::optional<netmodel::HomeFacts> home = networkHome(s);
  if (!home) return {};
  return netmodel::networkIncidents(s.network(), *home);
}

std::vector<intel::AttentionItem> networkAttention(Server& s) {
  std::vector<intel::AttentionItem> out;
  for (netmodel::NetIncident& i : networkIncidents(s)) {
    intel::AttentionItem a;
    a.Key = std::move(i.Key);
    a.Kind = "network";
    a.Severity = i.Severity;
    a.Title = std::move(i.Title);
    // Detail gets only the English text; DetailText keeps both languages.
    a.Detail = i.What.EN;
    a.DetailText = std::move(i.What);
    a.Room = std::move(i.Room);
    a.Since = i.Since;
    a.Score = i.Score;
    a.Action = std::move(i.Action);
    a.Ref = std::move(i.Ref);
    // Only a severity of exactly "important" notifies.
    a.Notify = i.Severity == "important";
    out.push_back(std::move(a));
  }
  return out;
}

netmodel::LastAction lastActionOutcome(Server& s, const std::string& device) {
  netmodel::LastAction out;
  if (!s.Live) return out;
  live::EventQuery q;
  // Only ACTION_RESULT events from the past hour on the live clock are looked at, at most 500 of
  // them; an older result leaves out empty.
  q.Since = liveNow(s).Add(-std::chrono::hours(1));
  q.Type = std::string(live::kActionResult);
  q.Limit = 500;
  // Newest first.
  for (const live::HomeEvent& e : s.Live->events().Query(q)) {
    // Events that do not name the device are skipped; the first match is the newest, so the loop
    // stops there.
    if (std::find(e.DeviceIDs.begin(), e.DeviceIDs.end(), device) == e.DeviceIDs.end()) continue;
    auto outcome = e.Payload.find("outcome");
    // A missing or non-text outcome still records the event's time.
    if (outcome != e.Payload.end() && outcome->second.is_string()) out.Outcome = outcome->second.string_value();
    out.At = e.At;
    break;
  }
  return out;
}

std::optional<base::Json> deviceNetworkState(Server& s, const std::string& device, bool detail) {
  if (s.store == nullptr) return std::nullopt;
  auto found = s.store->Device(device);
  if (!found) return std::nullopt;
  const model::Device& d = found->first;
  return netmodel::deviceNetworkState(s.network(), {d.ID, d.Name, d.Online}, detail, lastActionOutcome(s, device),
                                      s.store->TimeZone());
}

void recordNetEvents(Server& s, const std::string& provider, const std::vector<NetEvent>& events) {
  if (!s.Live || events.empty()) return;
  live::EventStore& store = s.Live->events();
  for (const NetEvent& e : events) {
    // An event whose random id cannot be drawn is dropped; the remaining events are still
    // appended.
    base::Result<std::string> random = base::RandomBytes(8);
    if (!random.ok()) continue;
    live::HomeEvent h;
    h.ID = "nev_" + base::HexEncode(*random);
    h.Type = e.Type;
    h.At = liveNow(s);
    h.RoomID = e.Room;
    h.DeviceIDs = e.Devices;
    h.Source = "network:" + provider;
    h.Payload = e.Payload;
    // This is set after the payload is copied, so it replaces any "provider" key in the event's
    // own payload.
    h.Payload["provider"] = base::Json(provider);
    h.SchemaVersion = 1;
    (void)store.Append(std::move(h));
  }
}

base::Json networkSnapshot(Server& s) {
  struct Copy {
    std::map<std::string, netmodel::ProviderState> providers;
    std::map<std::string, std::string> rooms;
    std::vector<netmodel::NetClient> clients;
  };
  // Providers, node rooms and clients are copied under the world's read lock, so the JSON below is
  // built without holding it.
  Copy c = s.network().Read([](const netmodel::NetDoc& doc) {
    Copy c{doc.Providers, doc.NodeRooms, {}};
    for (const auto& [id, client] : doc.Clients) c.clients.push_back(client);
    return c;
  });
  base::Json providers = base::Json::Array();
  for (auto& [id, st] : c.providers) {
    base::Json p = base::Json::Object();
    p.Set("id", id);
    p.Set("status", st.Reachable ? "ok" : "unreachable");
    p.Set("lastOk", recordJson(st.LastOk));
    p.Set("wan", st.Obs.WAN ? recordJson(*st.Obs.WAN) : base::Json());
    // Each node takes the owner's room for its id, or "" when there is none; this edits the copy,
    // never the world.
    for (netmodel::NetNode& n : st.Obs.Nodes) {
      auto room = c.rooms.find(n.ID);
      n.Room = room == c.rooms.end() ? "" : room->second;
    }
    p.Set("nodes", recordJson(st.Obs.Nodes));
    p.Set("aps", recordJson(st.Obs.APs));
    p.Set("partial", recordJson(st.Obs.Partial));
    providers.Push(std::move(p));
  }
  base::Json out = base::Json::Object();
  out.Set("providers", std::move(providers));
  out.Set("clients", recordJson(c.clients));
  out.Set("local", true);
  out.Set("note", "kept on this Tarvel only");
  return out;
}

namespace {

bool issueType(const std::string& t) {
  return t == netmodel::kWanDown || t == netmodel::kNetworkDegraded || t == netmodel::kProviderUnavailable ||
         t == netmodel::kReconnectStorm || t == netmodel::kAPDown;
}

}  // namespace

base::Json networkSummary(Server& s) {
  base::Json out = base::Json::Object();
  s.network().Read([&out](const netmodel::NetDoc& doc) {
    std::int64_t reachable = 0, aps = 0;
    base::Json wan = base::Json::Object();
    // known becomes true at the first provider whose WAN reports an up flag; up is then the AND of
    // all such flags, e.g. true and false give false.
    bool known = false, up = true;
    for (const auto& [id, st] : doc.Providers) {
      if (st.Reachable) reachable++;
      aps += static_cast<std::int64_t>(st.Obs.APs.size());
      const auto& w = st.Obs.WAN;
      if (!w || !w->Up) continue;
      up = known ? up && *w->Up : *w->Up;
      known = true;
      // Each flagged provider overwrites ipv4 and ipv6, so the last one iterated wins; dns is set
      // only when reported, so an earlier provider's dns can remain.
      wan.Set("ipv4", w->IPv4);
      wan.Set("ipv6", w->IPv6);
      if (w->DNS) wan.Set("dns", *w->DNS);
    }
    base::Json flags = base::Json::Object();
    flags.Set("known", known);
    if (known) {
      flags.Set("up", up);
      for (const char* k : {"ipv4", "ipv6", "dns"})
        if (const base::Json* v = wan.Find(k)) flags.Set(k, *v);
    }
    std::int64_t total = 0, online = 0, guests = 0, fresh = 0;
    for (const auto& [id, c] : doc.Clients) {
      // Ignored clients are left out of every count; Online, Guest and New are added as numbers.
      if (c.Ignored) continue;
      total++;
      online += c.Online;
      guests += c.Guest;
      fresh += c.New;
    }
    base::Json clients = base::Json::Object();
    clients.Set("total", total);
    clients.Set("online", online);
    clients.Set("guests", guests);
    clients.Set("new", fresh);
    out.Set("providers", static_cast<std::int64_t>(doc.Providers.size()));
    out.Set("reachable", reachable);
    out.Set("accessPoints", aps);
    out.Set("wan", std::move(flags));
    out.Set("clients", std::move(clients));
  });
  base::Json last;
  if (s.Live) {
    live::EventQuery q;
    // The past 24 hours on the live clock are scanned; with no live engine or no issue event,
    // lastIssue stays null.
    q.Since = liveNow(s).Add(-std::chrono::hours(24));
    const live::HomeEvent* newest = nullptr;
    std::vector<live::HomeEvent> events = s.Live->events().Query(q);
    for (const live::HomeEvent& e : events)
      if (issueType(e.Type) && (newest == nullptr || !(e.At < newest->At))) newest = &e;
    if (newest != nullptr) {
      last = base::Json::Object();
      last.Set("type", newest->Type);
      last.Set("at", recordJson(newest->At));
    }
  }
  out.Set("lastIssue", std::move(last));
  return out;
}


}  // namespace tarvel::api
