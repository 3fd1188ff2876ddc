// The network family of the Plugin API: a network plugin publishes full observations of
// the network it manages into the hub's network world (network.publish), and plugins read
// it back: the whole local model (network.topology), counts without addresses or names
// (network.summary), how one home device is connected (network.client) and the host
// names the hub itself is reached under (network.selfEndpoints). After every publish the
// binding suggestion matches unconfirmed clients' host names against the home devices.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "api/ddns.h"
#include "api/network.h"
#include "api/remote_access.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/text.h"
#include "netmodel/world.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kMaxClients = 2000;
constexpr std::size_t kMaxAPs = 200;
constexpr std::size_t kMaxNodes = 50;

// The host part of "host:port" or "[v6]:port"; text itself when it holds no port.
std::string hostPart(const std::string& text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    return close == std::string::npos ? text : text.substr(1, close - 1);
  }
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && text.find(':', colon + 1) == std::string::npos ? text.substr(0, colon) : text;
}

// The names the hub is reached under from outside: trimmed, lower case, without ports or
// repeats: the hosts of the outside addresses, the own domain of remote access, then the
// dynamic DNS name, which counts whether or not dynamic DNS is switched on.
base::Json selfEndpoints(Server& s, const base::Context& ctx) {
  std::vector<std::string> hosts;
  auto add = [&](std::string_view candidate) {
    std::string host(base::TrimSpace(candidate));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    host = hostPart(host);
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  };
  for (const remote::Address& a : remoteURLs(s, ctx)) {
    const std::size_t scheme = a.URL.find("://");
    const std::size_t end = a.URL.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    add(scheme == std::string::npos ? a.URL : a.URL.substr(scheme + 3, end - (scheme + 3)));
  }
  add(remoteAccessLoad(s).Domain);
  add(ddnsConf(s).fqdn());
  base::Json list = base::Json::Array();
  for (std::string& h : hosts) list.Push(base::Json(std::move(h)));
  base::Json out = base::Json::Object();
  out.Set("hosts", std::move(list));
  return out;
}

base::Result<base::Json> networkPublish(Server& s, plugins::Session& session, const base::Json& args) {
  netmodel::NetObservation obs;
  if (const base::Json* given = args.Find("observation"); given != nullptr) {
    base::JsonDecoder d;
    if (base::Status st = d.Bind(*given, obs); !st.ok()) return opErr("bad_request", "observation: " + st.error().message());
  }
  if (obs.Clients.size() > kMaxClients || obs.APs.size() > kMaxAPs || obs.Nodes.size() > kMaxNodes)
    return opErr("bad_request", "observation too large");
  // The whole plugin id: two publishers whose ids end alike keep their own providers.
  std::string name = textArg(args, "provider");
  obs.Provider = session.ID() + ":" + (name.empty() ? std::string("default") : name);
  const std::string provider = obs.Provider;
  netmodel::World::Ingested in = s.network().Ingest(std::move(obs));
  recordNetEvents(s, provider, in.events);
  s.startTask("network binding suggestion", [&s] { suggestNetworkBindings(s); });
  if (!in.saved.ok()) {
    s.log.Error("network.json not saved", {{"provider", provider}, {"error", in.saved.error().message()}});
    return opErr("unavailable", "the network model could not be saved: " + in.saved.error().message());
  }
  base::Json types = base::Json::Array();
  for (const NetEvent& e : in.events) types.Push(e.Type);
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  out.Set("events", std::move(types));
  return out;
}

// The client confirmed as the device and its access point, copies; either may be absent.
struct NetPath {
  std::optional<netmodel::NetClient> client;
  std::optional<netmodel::NetAP> ap;
};

NetPath networkPathOf(Server& s, const std::string& device) {
  return s.network().Read([&device](const netmodel::NetDoc& doc) {
    NetPath p;
    if (device.empty()) return p;
    for (const auto& [id, c] : doc.Clients)
      if (c.BindStatus == "CONFIRMED" && c.Device == device) {
        p.client = c;
        break;
      }
    if (!p.client || p.client->AP.empty()) return p;
    for (const auto& [id, st] : doc.Providers)
      for (const netmodel::NetAP& ap : st.Obs.APs)
        if (ap.ID == p.client->AP && !p.ap) p.ap = ap;
    return p;
  });
}

base::Json text(const std::string& en, const std::string& zh) {
  base::Json t = base::Json::Object();
  t.Set("en", en);
  t.Set("zh", zh);
  return t;
}

base::Json networkClient(Server& s, const base::Json& args) {
  NetPath p = networkPathOf(s, textArg(args, "device"));
  base::Json out = base::Json::Object();
  if (!p.client) {
    out.Set("found", false);
    return out;
  }
  const netmodel::NetClient& c = *p.client;
  out.Set("found", true);
  out.Set("online", c.Online);
  if (c.Connection == "wifi")
    out.Set("connection", text("Wi-Fi", "Wi-Fi"));
  else if (c.Connection == "wired")
    out.Set("connection", text("Wired", "有线"));
  else
    out.Set("connection", text(c.Connection, c.Connection));
  out.Set("ip", c.IP);
  out.Set("lastSeen", recordJson(c.LastSeen));
  out.Set("reconnects24h", c.Reconnects);
  out.Set("state", c.Online ? text("online", "在线") : text("offline", "离线"));
  if (p.ap) out.Set("accessPoint", std::string(base::TrimSpace(p.ap->Name + " " + p.ap->Band)));
  if (c.RSSI) {
    const int dbm = *c.RSSI;
    const bool veryWeak = dbm < -80, weak = dbm < -70;
    const std::string en = veryWeak ? "very weak" : weak ? "weak" : "good";
    const std::string zh = veryWeak ? "很差" : weak ? "弱" : "好";
    out.Set("signal", text(fmt::format("{} ({} dBm)", en, dbm), fmt::format("{}（{} dBm）", zh, dbm)));
  }
  return out;
}

// The matching key of a name: lower case without '-', '_', ' ' and '.'.
std::string bindKey(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

void suggestNetworkBindings(Server& s) {
  if (s.store == nullptr) return;
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok()) return;
  std::vector<std::pair<std::string, std::string>> keys;  // device key, device id
  for (const model::Device& d : *devices) keys.emplace_back(bindKey(d.Name), d.ID);
  netmodel::World& w = s.network();
  w.Change([&](netmodel::NetDoc& doc) {
    for (auto& [id, c] : doc.Clients) {
      if (c.BindStatus == "CONFIRMED" || c.Hostnames.empty()) continue;
      std::vector<std::string> matched;
      for (const auto& [dkey, device] : keys) {
        if (dkey.size() < 3) continue;
        for (const std::string& host : c.Hostnames) {
          const std::string hkey = bindKey(host);
          if (hkey.size() < 5 || (hkey.find(dkey) == std::string::npos && dkey.find(hkey) == std::string::npos))
            continue;
          if (std::find(matched.begin(), matched.end(), device) == matched.end()) matched.push_back(device);
          break;
        }
      }
      c.BindStatus = matched.empty() ? "UNKNOWN" : matched.size() == 1 ? "LIKELY" : "AMBIGUOUS";
      c.Suggestion = matched.size() == 1 ? matched.front() : "";
    }
    (void)w.SaveLocked();
  });
}

void networkOps(Server& s, OpTable& t) {
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  using Args = const base::Json&;
  t["network.publish"] = [&s](Ctx, Sess session, Args args) { return networkPublish(s, session, args); };
  t["network.topology"] = [&s](Ctx, Sess, Args) -> base::Result<base::Json> { return networkSnapshot(s); };
  t["network.summary"] = [&s](Ctx, Sess, Args) -> base::Result<base::Json> { return networkSummary(s); };
  t["network.client"] = [&s](Ctx, Sess, Args args) -> base::Result<base::Json> { return networkClient(s, args); };
  t["network.selfEndpoints"] = [&s](Ctx ctx, Sess, Args) -> base::Result<base::Json> { return selfEndpoints(s, ctx); };
}

}  // namespace tarvel::api
