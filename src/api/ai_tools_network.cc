// The assistant's tools on the home network: the eight network tools (the network at a
// glance, routers, access points, client search, one device's network state, findings,
// one device's connectivity, shared outages) and the seven topology tools (router roles,
// paths, gateways, side-router choices and previews, DHCP, routing diagnosis), with the
// two list builders they share. None of them changes anything.
#include <algorithm>

#include "api/network.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "live/engine.h"
#include "netmodel/devstate.h"
#include "netmodel/incidents.h"
#include "netmodel/paths.h"
#include "netmodel/topology.h"

namespace tarvel::api {

namespace {

using RunFn = decltype(AiTool::Run);

// JSON schemas for the tools' parameters; netTool parses them when each tool is built.
constexpr char kNoParams[] = R"({"type":"object","properties":{},"required":[]})";
constexpr char kDeviceParam[] =
    R"({"type":"object","properties":{"device_id":{"type":"string","description":"device id from find_devices"}},"required":["device_id"]})";
constexpr char kClientParam[] =
    R"J({"type":"object","properties":{"client":{"type":"string","description":"network client id or words in its name (get_network_client)"}},"required":["client"]})J";
constexpr char kClientNodeParams[] =
    R"({"type":"object","properties":{"client":{"type":"string","description":"network client id or words in its name"},"node":{"type":"string","description":"side-router node id, optional"}},"required":["client"]})";
constexpr char kQueryParam[] =
    R"({"type":"object","properties":{"query":{"type":"string","description":"words in the hostname or device name"}},"required":["query"]})";
// At most this many clients are returned by get_network_client.
constexpr std::size_t kClientsAtMost = 20;
// Resolving a client looks at no more than three matches, enough to tell one match from several.
constexpr std::size_t kResolveAtMost = 3;
// At most this many recent network events go into the shared-outage reply.
constexpr std::size_t kRecentEvents = 30;
// At most this many home events are read from the live log before they are filtered to network
// sources.
constexpr int kEventsLooked = 2000;

// The schema is parsed and dereferenced without a check, so every parameter constant passed here
// must be valid JSON.
AiTool netTool(std::string name, int scope, const char* params, std::string desc, RunFn run) {
  AiTool t;
  t.Name = std::move(name);
  t.Desc = std::move(desc);
  t.Params = *base::ParseJson(params);
  t.Scope = scope;
  t.Run = std::move(run);
  return t;
}

// Only the English text of each entry is kept.
base::Json englishList(const std::vector<intel::Text>& texts) {
  base::Json out = base::Json::Array();
  for (const intel::Text& t : texts) out.Push(t.EN);
  return out;
}

// Each text field goes into the reply in English only; affected devices go through recordJson.
base::Json aiIncident(const netmodel::NetIncident& i) {
  base::Json j = base::Json::Object();
  j.Set("kind", i.Kind);
  j.Set("title", i.Title.EN);
  j.Set("what", i.What.EN);
  j.Set("likelyCause", i.LikelyCause.EN);
  j.Set("safeCheck", i.SafeCheck.EN);
  j.Set("affected", recordJson(i.Affected));
  j.Set("evidence", englishList(i.Evidence));
  j.Set("healthy", englishList(i.Healthy));
  return j;
}

base::Json aiIncidents(const std::vector<netmodel::NetIncident>& incidents) {
  base::Json out = base::Json::Array();
  for (const netmodel::NetIncident& i : incidents) out.Push(aiIncident(i));
  return out;
}

// Only incidents of kind shared_path, wan_down or provider_unavailable count as a shared cause;
// all other kinds are left out.
base::Json sharedOutage(Server& s) {
  base::Json findings = base::Json::Array();
  for (const netmodel::NetIncident& i : networkIncidents(s))
    if (i.Kind == "shared_path" || i.Kind == "wan_down" || i.Kind == "provider_unavailable")
      findings.Push(aiIncident(i));
  base::Json out = base::Json::Object();
  const bool shared = !findings.items().empty();
  out.Set("sharedCause", shared);
  if (shared)
    out.Set("findings", std::move(findings));
  else
    out.Set("note",
            "No shared network cause is active: the access points and the Internet look fine (or no network provider "
            "is installed). Devices offline now are more likely offline for their own reasons.");
  base::Json recent = base::Json::Array();
  // Events are read only when the live engine exists, from the last six hours by its clock, and
  // only those whose source starts with "network:" are kept.
  if (s.Live) {
    live::EventQuery q;
    q.Since = liveNow(s).Add(-std::chrono::hours(6));
    q.Limit = kEventsLooked;
    for (const live::HomeEvent& e : s.Live->events().Query(q)) {
      if (!e.Source.starts_with("network:")) continue;
      base::Json j = base::Json::Object();
      j.Set("type", e.Type);
      j.Set("at", recordJson(e.At));
      j.Set("room", e.RoomID);
      base::Json devices = base::Json::Array();
      for (const std::string& d : e.DeviceIDs) devices.Push(d);
      j.Set("devices", std::move(devices));
      recent.Push(std::move(j));
    }
  }
  // The log answers newest first; the oldest 30 of the window stay.
  const std::vector<base::Json>& all = recent.items();
  // The cut comes after the filter, so the 30 are network events. With 45 kept, indices 15 to 44
  // stay.
  if (all.size() > kRecentEvents) {
    base::Json cut = base::Json::Array();
    for (std::size_t i = all.size() - kRecentEvents; i < all.size(); ++i) cut.Push(all[i]);
    recent = std::move(cut);
  }
  out.Set("recentNetworkEvents", std::move(recent));
  return out;
}

// Copies five fields of each provider in the network snapshot, one entry per provider.
base::Json routerHealth(Server& s) {
  base::Json out = base::Json::Array();
  base::Json snap = networkSnapshot(s);
  for (const base::Json& p : snap["providers"].items()) {
    base::Json j = base::Json::Object();
    j.Set("provider", p["id"]);
    j.Set("status", p["status"]);
    j.Set("lastOk", p["lastOk"]);
    j.Set("nodes", p["nodes"]);
    j.Set("partial", p["partial"]);
    out.Push(std::move(j));
  }
  return out;
}

// The explanation tool returns only the "explanation" field of the same state the full tool
// returns.
base::Result<base::Json> deviceState(Server& s, const base::Json& args, bool explanationOnly) {
  std::optional<base::Json> st = deviceNetworkState(s, argStr(args, "device_id"), false);
  if (!st) return base::Error("no such device");
  return explanationOnly ? (*st)["explanation"] : *st;
}

// The client that the argument names: an exact client id, else the one client whose
// words match.
base::Result<std::string> resolveClient(Server& s, const base::Json& args) {
  const std::string text = argStr(args, "client");
  // An exact client id is checked first, under the network document's read lock.
  const bool exact = s.network().Read([&text](const netmodel::NetDoc& doc) { return doc.Clients.count(text) > 0; });
  if (exact) return text;
  // No words name no client: an empty search would match every client, and with only
  // one in the home an absent argument would answer about it.
  base::Json found = text.empty() ? base::Json::Array() : findNetworkClients(s, text, kResolveAtMost);
  // Exactly one match is needed. Since the search stops at three, a reply of "3 clients match"
  // means three or more.
  if (found.items().size() == 1) return found.items()[0]["id"].string_value();
  return base::Error(std::to_string(found.items().size()) + " clients match " + base::Quote(text) +
                     "; be more specific");
}

}  // namespace

base::Json accessPointList(Server& s) {
  // Room names are read before the network document is locked; inside, each AP's node is mapped to
  // a room id and then to its name, or "" when either step finds nothing.
  const std::map<std::string, std::string> rooms = roomNames(s);
  base::Json out = base::Json::Array();
  std::vector<std::pair<std::string, base::Json>> entries = s.network().Read([&rooms](const netmodel::NetDoc& doc) {
    // Online clients are counted per AP id; clients with no AP are not counted.
    std::map<std::string, std::int64_t> online;
    for (const auto& [id, c] : doc.Clients)
      if (c.Online && !c.AP.empty()) online[c.AP]++;
    std::vector<std::pair<std::string, base::Json>> list;
    for (const auto& [provider, st] : doc.Providers)
      for (const netmodel::NetAP& ap : st.Obs.APs) {
        std::string room;
        if (auto r = doc.NodeRooms.find(ap.Node); r != doc.NodeRooms.end())
          if (auto n = rooms.find(r->second); n != rooms.end()) room = n->second;
        auto count = online.find(ap.ID);
        base::Json j = base::Json::Object();
        j.Set("id", ap.ID);
        j.Set("name", ap.Name);
        j.Set("up", ap.Up);
        j.Set("band", ap.Band);
        j.Set("channel", static_cast<std::int64_t>(ap.Channel));
        j.Set("room", room);
        j.Set("clientsOnline", count == online.end() ? std::int64_t{0} : count->second);
        list.emplace_back(ap.ID, std::move(j));
      }
    return list;
  });
  // Sorted by AP id; the stable sort keeps APs with the same id from different providers in
  // provider order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& e : entries) out.Push(std::move(e.second));
  return out;
}

base::Json findNetworkClients(Server& s, const std::string& query, std::size_t limit) {
  const std::map<std::string, std::string> names = networkDeviceNames(s);
  // The query is trimmed and lowercased; an empty query matches every client up to the limit.
  const std::string q = base::ToLower(base::TrimSpace(query));
  base::Json out = base::Json::Array();
  s.network().Read([&](const netmodel::NetDoc& doc) {
    for (const auto& [id, c] : doc.Clients) {
      // The limit is checked before each client, so the search stops after `limit` matches in
      // client-id order.
      if (out.items().size() >= limit) break;
      if (!q.empty()) {
        std::string text;
        // The text searched is the hostnames joined by spaces plus the bound device's name,
        // lowercased. Hostnames {"macbook"} with device name "Study Mac" give "macbook study mac",
        // which "study" matches.
        for (const std::string& h : c.Hostnames) text += (text.empty() ? "" : " ") + h;
        auto n = names.find(c.Device);
        text += " " + (c.Device.empty() || n == names.end() ? std::string() : n->second);
        if (base::ToLower(text).find(q) == std::string::npos) continue;
      }
      base::Json j = base::Json::Object();
      j.Set("id", c.ID);
      j.Set("name", netmodel::clientLabel(c, names));
      j.Set("connection", c.Connection);
      j.Set("accessPoint", c.AP);
      j.Set("online", c.Online);
      j.Set("lastSeen", recordJson(c.LastSeen));
      j.Set("reconnects24h", static_cast<std::int64_t>(c.Reconnects));
      j.Set("binding", c.BindStatus);
      j.Set("randomizedMac", c.RandomizedMAC);
      // Signal is reported only when the client has an RSSI.
      if (c.RSSI) {
        j.Set("rssi", static_cast<std::int64_t>(*c.RSSI));
        j.Set("signal", netmodel::signalWord(*c.RSSI));
      }
      // The device id is given only for a CONFIRMED binding.
      if (c.BindStatus == "CONFIRMED") j.Set("device", c.Device);
      out.Push(std::move(j));
    }
  });
  return out;
}

// Registers the eight network tools. The two device tools share deviceState and differ only in
// whether the full state or its explanation comes back.
std::vector<AiTool> networkTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(netTool(
      "get_network_health", 2, kNoParams,
      "The home network at a glance: Internet, router, access points up, clients online, and current network issues. "
      "Use for “家里网络正常吗？”.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        base::Json j = base::Json::Object();
        // Only the "summary" part of the overview is passed on, beside the current incidents in
        // English.
        j.Set("summary", networkOverview(*sp)["summary"]);
        j.Set("issues", aiIncidents(networkIncidents(*sp)));
        return j;
      }));
  out.push_back(netTool(
      "get_router_health", 2, kNoParams,
      "Routers and access-point nodes: reachable, uptime, load, memory, temperature (only what the router reports).",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        return routerHealth(*sp);
      }));
  out.push_back(netTool(
      "get_access_points", 2, kNoParams,
      "Wireless access points: name, up/down, band, room, and how many clients are connected to each.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        return accessPointList(*sp);
      }));
  out.push_back(netTool(
      "get_network_client", 2, kQueryParam,
      "Find network clients by words in their hostname or bound device name: connection, access point, signal, "
      "online, reconnects. At most 20.",
      [sp](const base::Context&, const AiCall&, const base::Json& args) -> base::Result<base::Json> {
        return findNetworkClients(*sp, argStr(args, "query"), kClientsAtMost);
      }));
  out.push_back(netTool(
      "get_device_network_state", 0, kDeviceParam,
      "A Tarvel device's network context (connected via, access point, signal, last seen) kept apart from whether the "
      "device itself works. Use for “电视连的是哪个 AP？”.",
      [sp](const base::Context&, const AiCall&, const base::Json& args) { return deviceState(*sp, args, false); }));
  out.push_back(netTool(
      "get_network_incidents", 2, kNoParams,
      "Current network findings with affected devices, evidence, what stays healthy, the likely shared cause and a "
      "safe check. Use for “哪些设备信号比较差？”.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        return aiIncidents(networkIncidents(*sp));
      }));
  out.push_back(netTool(
      "explain_device_connectivity", 0, kDeviceParam,
      "Why a device is offline or an action failed, from the network's side: combines the device's state, its network "
      "client, its access point and the last action result. Never blames Wi-Fi when the router still sees it "
      "connected.",
      [sp](const base::Context&, const AiCall&, const base::Json& args) { return deviceState(*sp, args, true); }));
  out.push_back(netTool(
      "explain_shared_outage", 2, kNoParams,
      "Whether many devices went offline together because of one shared network path (an access point down, the "
      "Internet down), with the evidence. Use for “为什么卧室设备都离线了？”/“刚才为什么十几个设备同时掉线？”.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        return sharedOutage(*sp);
      }));
  return out;
}

// Registers the seven topology tools. Four of them take a client and go through onClient, and the
// three others read the network document directly.
std::vector<AiTool> topologyTools(Server& s) {
  Server* sp = &s;
  // A tool over one resolved client.
  auto onClient = [sp](auto fn) -> RunFn {
    return [sp, fn](const base::Context&, const AiCall&, const base::Json& args) -> base::Result<base::Json> {
      // A failed resolution is returned as is, before the wrapped function runs.
      base::Result<std::string> client = resolveClient(*sp, args);
      if (!client.ok()) return client.error();
      return fn(*client, args);
    };
  };
  std::vector<AiTool> out;
  out.push_back(netTool(
      "get_openwrt_deployment_mode", 2, kNoParams,
      "How each network node takes part in the home network: main router, bypass/side router, access point, "
      "transparent gateway, routing node or monitor only — with the evidence and whether the owner confirmed it. Use "
      "for “OpenWrt 现在是主路由还是旁路由？”/“FTTR 还在当主路由吗？”.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        return recordJson(netmodel::deploymentProfiles(sp->network()));
      }));
  out.push_back(netTool(
      "get_network_path", 2, kClientParam,
      "The path one device's traffic takes (device → access point → router or side router → gateway → Internet), and "
      "whether a side-router route is only declared or in effect.",
      onClient([sp](const std::string& client, const base::Json&) {
        return netmodel::networkPath(sp->network(), networkDeviceNames(*sp), client);
      })));
  out.push_back(netTool(
      "get_client_gateway", 2, kClientParam,
      "Which gateway a device uses (main router or side router), as far as the network shows.",
      onClient([sp](const std::string& client, const base::Json&) -> base::Result<base::Json> {
        TRY(base::Json path, netmodel::networkPath(sp->network(), networkDeviceNames(*sp), client));
        base::Json j = base::Json::Object();
        // Only three keys of the full path reply are copied: gateway, status and note.
        for (const char* k : {"gateway", "status", "note"}) j.Set(k, path[k]);
        return j;
      })));
  out.push_back(netTool(
      "get_managed_bypass_clients", 2, kNoParams,
      "Devices the owner chose to route through a side router (declared policy; not in effect while network write "
      "actions are off). Use for “哪些设备走旁路由？”.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        base::Json managed = sp->network().Read([](const netmodel::NetDoc& doc) {
          base::Json list = base::Json::Array();
          for (const auto& [client, node] : doc.Managed) {
            base::Json e = base::Json::Object();
            e.Set("client", client);
            e.Set("node", node);
            list.Push(std::move(e));
          }
          return list;
        });
        base::Json j = base::Json::Object();
        j.Set("managed", std::move(managed));
        // applied is always false here; the list is the declared choice, not what is in effect.
        j.Set("applied", false);
        return j;
      }));
  out.push_back(netTool(
      "preview_use_bypass_router", 2, kClientNodeParams,
      "Preview routing one device through the side router: path, DNS, method, fallback and rollback. Never executes. "
      "Use for “让我的 Mac 走旁路由”, then show the preview.",
      onClient([sp](const std::string& client, const base::Json& args) {
        // node is "" when the argument is absent, and is passed to previewBypass as it is.
        return netmodel::previewBypass(sp->network(), client, argStr(args, "node"));
      })));
  out.push_back(netTool(
      "get_dhcp_topology", 2, kNoParams,
      "Which network nodes hand out addresses (DHCP) and whether two DHCP servers may be active on one network.",
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        return netmodel::dhcpTopology(sp->network());
      }));
  out.push_back(netTool(
      "diagnose_routing_path", 2, kClientParam,
      "Why a device does or does not go through the side router or a routing profile, step by step from facts. Use "
      "for “为什么我的 Mac 没走 OpenWrt？”/“为什么电视没有走代理？”.",
      onClient([sp](const std::string& client, const base::Json&) {
        return netmodel::diagnoseRoutingPath(sp->network(), networkDeviceNames(*sp), client);
      })));
  return out;
}

}  // namespace tarvel::api
