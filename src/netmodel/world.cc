/*
 * Maps the network model's structs to their JSON field names, turns MAC text into stable client
 * ids, and implements World. World loads the document once at construction, rewrites it whole
 * after every change, and keeps undo snapshots of only the owner's decisions. Ingest takes one
 * provider's observation under the lock and proceeds in stages: provider reachability, WAN change,
 * access points up or down, merging each listed client, marking unlisted ones offline, then
 * per-client or storm events. It finishes by pruning, storing the observation without its clients,
 * and saving. Every event is built from the previous stored observation compared with the new one.
 */
#include "netmodel/world.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tarvel::netmodel {

using base::kJsonNullIfEmpty;
using base::kJsonOmitEmpty;

void jsonFields(base::JsonRecord& r, NetWAN& x) {
  r.Name("netmodel.NetWAN")
      .Field("up", x.Up, kJsonOmitEmpty)
      .Field("ipv4", x.IPv4)
      .Field("ipv6", x.IPv6)
      .Field("dns", x.DNS, kJsonOmitEmpty)
      .Field("uptimeSec", x.UptimeSec, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, NetNodeEvidence& x) {
  r.Name("netmodel.NetNodeEvidence")
      .Field("hasWan", x.HasWan)
      .Field("wanUp", x.WanUp)
      .Field("wanPrivate", x.WanPrivate, kJsonOmitEmpty)
      .Field("wanSubnet", x.WanSubnet, kJsonOmitEmpty)
      .Field("lanAddress", x.LanAddress, kJsonOmitEmpty)
      .Field("lanPrefix", x.LanPrefix, kJsonOmitEmpty)
      .Field("lanProto", x.LanProto, kJsonOmitEmpty)
      .Field("defaultGateway", x.DefaultGateway, kJsonOmitEmpty)
      .Field("defaultVia", x.DefaultVia, kJsonOmitEmpty)
      .Field("dhcpServer", x.DhcpServer, kJsonOmitEmpty)
      .Field("nat", x.Nat, kJsonOmitEmpty)
      .Field("natZone", x.NatZone, kJsonOmitEmpty)
      .Field("wifi", x.Wifi);
}

void jsonFields(base::JsonRecord& r, NetNode& x) {
  r.Name("netmodel.NetNode")
      .Field("id", x.ID)
      .Field("name", x.Name)
      .Field("role", x.Role)
      .Field("model", x.Model, kJsonOmitEmpty)
      .Field("firmware", x.Firmware, kJsonOmitEmpty)
      .Field("reachable", x.Reachable)
      .Field("uptimeSec", x.UptimeSec, kJsonOmitEmpty)
      .Field("load1", x.Load1, kJsonOmitEmpty)
      .Field("memUsedPct", x.MemUsedPct, kJsonOmitEmpty)
      .Field("tempC", x.TempC, kJsonOmitEmpty)
      .Field("room", x.Room, kJsonOmitEmpty)
      .Field("deployment", x.Deployment, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, NetAP& x) {
  r.Name("netmodel.NetAP")
      .Field("id", x.ID)
      .Field("name", x.Name)
      .Field("node", x.Node)
      .Field("up", x.Up)
      .Field("band", x.Band, kJsonOmitEmpty)
      .Field("channel", x.Channel, kJsonOmitEmpty)
      .Field("ssids", x.SSIDs, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, NetClientObs& x) {
  r.Name("netmodel.NetClientObs")
      .Field("mac", x.MAC)
      .Field("hostname", x.Hostname, kJsonOmitEmpty)
      .Field("ip", x.IP, kJsonOmitEmpty)
      .Field("clientId", x.ClientID, kJsonOmitEmpty)
      .Field("connection", x.Connection)
      .Field("ap", x.AP, kJsonOmitEmpty)
      .Field("ssid", x.SSID, kJsonOmitEmpty)
      .Field("rssi", x.RSSI, kJsonOmitEmpty)
      .Field("rxBytes", x.RxBytes, kJsonOmitEmpty)
      .Field("txBytes", x.TxBytes, kJsonOmitEmpty)
      .Field("online", x.Online);
}

// Ingest clears Clients before storing an observation, so a stored copy writes its clients in the
// null-if-empty form.
void jsonFields(base::JsonRecord& r, NetObservation& x) {
  r.Name("netmodel.NetObservation")
      .Field("provider", x.Provider)
      .Field("site", x.Site, kJsonOmitEmpty)
      .Field("at", x.At)
      .Field("reachable", x.Reachable)
      .Field("partial", x.Partial, kJsonOmitEmpty)
      .Field("wan", x.WAN, kJsonOmitEmpty)
      .Field("nodes", x.Nodes)
      .Field("aps", x.APs)
      .Field("clients", x.Clients, kJsonNullIfEmpty);
}

void jsonFields(base::JsonRecord& r, NetClient& x) {
  r.Name("netmodel.NetClient")
      .Field("id", x.ID)
      .Field("mac", x.MAC)
      .Field("randomizedMac", x.RandomizedMAC)
      .Field("hostnames", x.Hostnames, kJsonOmitEmpty)
      .Field("ip", x.IP, kJsonOmitEmpty)
      .Field("connection", x.Connection)
      .Field("ap", x.AP, kJsonOmitEmpty)
      .Field("ssid", x.SSID, kJsonOmitEmpty)
      .Field("rssi", x.RSSI, kJsonOmitEmpty)
      .Field("online", x.Online)
      .Field("firstSeen", x.FirstSeen)
      .Field("lastSeen", x.LastSeen)
      .Field("provider", x.Provider)
      .Field("reconnects", x.Reconnects)
      .Field("device", x.Device, kJsonOmitEmpty)
      .Field("bindStatus", x.BindStatus)
      .Field("suggestion", x.Suggestion, kJsonOmitEmpty)
      .Field("guest", x.Guest, kJsonOmitEmpty)
      .Field("new", x.New, kJsonOmitEmpty)
      .Field("ignored", x.Ignored, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ProviderState& x) {
  r.Name("netmodel.ProviderState").Field("obs", x.Obs).Field("lastOk", x.LastOk).Field("reachable", x.Reachable);
}

void jsonFields(base::JsonRecord& r, ClientDecisions& x) {
  r.Name("netmodel.ClientDecisions")
      .Field("device", x.Device, kJsonOmitEmpty)
      .Field("bindStatus", x.BindStatus)
      .Field("suggestion", x.Suggestion, kJsonOmitEmpty)
      .Field("guest", x.Guest, kJsonOmitEmpty)
      .Field("ignored", x.Ignored, kJsonOmitEmpty)
      .Field("new", x.New, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, NetDecisions& x) {
  r.Name("netmodel.NetDecisions")
      .Field("at", x.At)
      .Field("label", x.Label)
      .Field("nodeModes", x.NodeModes)
      .Field("nodeRooms", x.NodeRooms)
      .Field("managed", x.Managed)
      .Field("clients", x.Clients);
}

// nodeRooms is always written, while nodeModes, managed and undo are marked to be omitted when
// empty.
void jsonFields(base::JsonRecord& r, NetDoc& x) {
  r.Name("netmodel.NetDoc")
      .Field("schemaVersion", x.SchemaVersion)
      .Field("providers", x.Providers)
      .Field("clients", x.Clients)
      .Field("nodeRooms", x.NodeRooms)
      .Field("nodeModes", x.NodeModes, kJsonOmitEmpty)
      .Field("managed", x.Managed, kJsonOmitEmpty)
      .Field("undo", x.Undo, kJsonOmitEmpty);
}

namespace {

// The octets of a hardware address written as hex pairs joined by ':' (6, 8 or 20 of
// them); none when the text is not one.
std::optional<std::vector<int>> parseHardware(std::string_view s) {
  std::vector<int> octets;
  std::size_t i = 0;
  // Each pass reads exactly two hex digits, then needs either the end of the text or a ':'. An
  // empty text, a single digit, or a trailing ':' like "aa:" fails the length check on the next
  // pass and gives none. "aa:bb" parses into 2 octets and is then refused by the count.
  while (i <= s.size()) {
    if (i + 2 > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = i; k < i + 2; k++) {
      const char c = s[k];
      // Both letter cases are accepted here. Anything else maps to -1 and rejects the whole text.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    octets.push_back(v);
    i += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    i++;
  }
  if (octets.size() != 6 && octets.size() != 8 && octets.size() != 20) return std::nullopt;
  return octets;
}

// Only dots, dashes and case are touched, and every other character is kept for the parser to
// accept or refuse. For example, "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff".
std::string cleanMAC(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (c == '.') continue;
    if (c == '-') c = ':';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

bool contains(const std::set<std::string>& set, const std::string& key) { return set.count(key) != 0; }

}  // namespace

// Text that does not parse is returned cleaned but otherwise unchanged, so a client id can still
// be derived from it.
std::string normMAC(std::string_view mac) {
  const std::string clean = cleanMAC(mac);
  std::optional<std::vector<int>> octets = parseHardware(clean);
  if (!octets) return clean;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int o : *octets) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[o >> 4]);
    out.push_back(kHex[o & 15]);
  }
  return out;
}

// Hashing after normMAC gives every spelling of one address the same id. Six bytes make 12 hex
// digits after "nc_".
std::string clientID(std::string_view mac) {
  return "nc_" + base::HexEncode(base::Sha256(normMAC(mac)).substr(0, 6));
}

// Bit 0x02 of the first octet is the locally administered bit. "da:…" has 0xda & 2 = 2 and counts
// as randomized, while "00:…" does not. Text that does not parse never counts.
bool randomizedMAC(std::string_view mac) {
  std::optional<std::vector<int>> octets = parseHardware(normMAC(mac));
  return octets && ((*octets)[0] & 0x02) != 0;
}

// Every failure leaves the default empty NetDoc, which the next save replaces. Decoding goes into
// a separate NetDoc, so a failed bind leaves doc_ untouched.
World::World(std::string path, std::function<base::Time()> now) : path_(std::move(path)), now_(std::move(now)) {
  if (path_.empty()) return;
  base::Result<std::string> bytes = base::ReadFile(path_);
  if (!bytes.ok()) return;
  base::Result<base::Json> parsed = base::ParseJson(*bytes);
  if (!parsed.ok() || !parsed->is_object()) return;
  const base::Json* clients = parsed->Find("clients");
  if (clients == nullptr || clients->is_null()) return;
  NetDoc loaded;
  base::JsonDecoder d;
  if (!d.Bind(*parsed, loaded).ok()) return;
  doc_ = std::move(loaded);
}

// TRY returns a serialisation error before anything is written.
base::Status World::SaveLocked() {
  if (path_.empty()) return base::Ok();
  TRY(std::string text, base::ToJson(doc_, base::JsonWriteOptions{}));
  return base::WriteFileDurable(path_, text);
}

// Only decision fields are copied. Clients still at UNKNOWN with no mark are skipped, and Undo
// restores absent clients as exactly that default. Past kUndoDepth the oldest states are dropped:
// a 21st entry erases the first.
void World::RememberLocked(std::string label) {
  NetDecisions d;
  d.At = now_();
  d.Label = std::move(label);
  d.NodeModes = doc_.NodeModes;
  d.NodeRooms = doc_.NodeRooms;
  d.Managed = doc_.Managed;
  for (const auto& [id, c] : doc_.Clients) {
    if (c.BindStatus == "UNKNOWN" && !c.Guest && !c.Ignored && !c.New) continue;
    d.Clients[id] = {c.Device, c.BindStatus, c.Suggestion, c.Guest, c.Ignored, c.New};
  }
  doc_.Undo.push_back(std::move(d));
  if (doc_.Undo.size() > kUndoDepth) doc_.Undo.erase(doc_.Undo.begin(), doc_.Undo.end() - kUndoDepth);
}

// The maps are replaced wholesale. Every current client, including one first seen after the
// snapshot, takes its remembered decisions or the defaults ("" device, UNKNOWN, no marks). The
// label is returned whatever the save reports.
std::string World::Undo() {
  std::lock_guard<std::mutex> g(mu_);
  if (doc_.Undo.empty()) return "";
  NetDecisions d = std::move(doc_.Undo.back());
  doc_.Undo.pop_back();
  doc_.NodeModes = d.NodeModes;
  doc_.NodeRooms = d.NodeRooms;
  doc_.Managed = d.Managed;
  for (auto& [id, c] : doc_.Clients) {
    auto it = d.Clients.find(id);
    const ClientDecisions cd = it == d.Clients.end() ? ClientDecisions{"", "UNKNOWN", "", false, false, false} : it->second;
    c.Device = cd.Device;
    c.BindStatus = cd.BindStatus;
    c.Suggestion = cd.Suggestion;
    c.Guest = cd.Guest;
    c.Ignored = cd.Ignored;
    c.New = cd.New;
  }
  (void)SaveLocked();
  return d.Label;
}

base::Status World::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  doc_ = NetDoc{};
  return SaveLocked();
}

World::Ingested World::Ingest(NetObservation obs) {
  Ingested out;
  std::vector<NetEvent>& events = out.events;
  // The reference points into events and holds only until the next push. Each caller fills its
  // event before raising another.
  auto event = [&events](std::string_view type) -> NetEvent& {
    events.push_back(NetEvent{std::string(type), "", {}, {}});
    return events.back();
  };
  std::lock_guard<std::mutex> g(mu_);
  if (obs.At.IsZero()) obs.At = now_();
  const std::string& provider = obs.Provider;
  auto prevIt = doc_.Providers.find(provider);
  const bool hadPrev = prevIt != doc_.Providers.end();

  // An unreachable report raises the event only on a change: the first report ever, or one after a
  // reachable state. The stored observation and LastOk are kept, and only the flag drops.
  if (!obs.Reachable) {
    if (!hadPrev || prevIt->second.Reachable) event(kProviderUnavailable).Payload["provider"] = base::Json(provider);
    ProviderState& st = doc_.Providers[provider];
    st.Reachable = false;
    out.saved = SaveLocked();
    return out;
  }
  const ProviderState prev = hadPrev ? prevIt->second : ProviderState{};

  // A recovery needs an earlier good report. A provider that has been unreachable from its very
  // first report raises nothing when it first succeeds.
  if (hadPrev && !prev.Reachable && !prev.LastOk.IsZero())
    event(kProviderRecovered).Payload["provider"] = base::Json(provider);
  // Both reports must know whether the WAN is up. An unknown on either side raises no WAN event.
  if (hadPrev && obs.WAN && obs.WAN->Up && prev.Obs.WAN && prev.Obs.WAN->Up && *obs.WAN->Up != *prev.Obs.WAN->Up)
    event(*obs.WAN->Up ? kWanRecovered : kWanDown).Payload["provider"] = base::Json(provider);

  // Access points, against the flags the previous report gave.
  std::map<std::string, const NetAP*> prevAPs;
  // The pointers refer to the local copy prev, which outlives this loop.
  for (const NetAP& ap : prev.Obs.APs) prevAPs[ap.ID] = &ap;
  std::map<std::string, bool> nodeUp;
  for (const NetNode& n : obs.Nodes) nodeUp[n.ID] = n.Reachable;
  std::set<std::string> downAPs;
  for (const NetAP& ap : obs.APs) {
    auto n = nodeUp.find(ap.Node);
    // An AP counts as up only when it says so and its node is listed as reachable. With no nodes
    // listed the node check is skipped, but an AP whose node is missing from a non-empty list
    // counts as down.
    const bool up = ap.Up && (obs.Nodes.empty() || (n != nodeUp.end() && n->second));
    if (!up) downAPs.insert(ap.ID);
    auto before = prevAPs.find(ap.ID);
    // APs absent from the previous report raise nothing, and neither do those whose state did not
    // change.
    if (before == prevAPs.end() || before->second->Up == up) continue;
    NetEvent& e = event(up ? kAPRecovered : kAPDown);
    auto room = doc_.NodeRooms.find(ap.Node);
    if (room != doc_.NodeRooms.end()) e.Room = room->second;
    e.Payload["ap"] = base::Json(ap.ID);
    e.Payload["name"] = base::Json(ap.Name);
    e.Payload["provider"] = base::Json(provider);
  }

  auto boundDevice = [this](const std::string& id) -> std::vector<std::string> {
    auto it = doc_.Clients.find(id);
    if (it == doc_.Clients.end() || it->second.BindStatus != "CONFIRMED" || it->second.Device.empty()) return {};
    return {it->second.Device};
  };

  std::set<std::string> seen;
  std::vector<std::string> fellOff, cameBack;
  const base::Time dayAgo = obs.At.Add(-std::chrono::hours(24));
  // Taken by copy because the down-AP rule below rewrites it.
  for (NetClientObs rc : obs.Clients) {
    if (rc.MAC.empty()) continue;
    const std::string id = clientID(rc.MAC);
    seen.insert(id);
    auto it = doc_.Clients.find(id);
    if (it == doc_.Clients.end()) {
      NetClient c;
      c.ID = id;
      c.MAC = normMAC(rc.MAC);
      c.RandomizedMAC = randomizedMAC(rc.MAC);
      c.FirstSeen = obs.At;
      c.BindStatus = "UNKNOWN";
      // CLIENT_NEW and the New mark need an earlier report from this provider, so a provider's
      // first listing adds clients silently.
      if (hadPrev) {
        c.New = true;
        NetEvent& e = event(kClientNew);
        e.Payload["client"] = base::Json(id);
        e.Payload["hostname"] = base::Json(rc.Hostname);
        e.Payload["randomizedMac"] = base::Json(c.RandomizedMAC);
      }
      it = doc_.Clients.emplace(id, std::move(c)).first;
    }
    NetClient& c = it->second;
    const bool wasOnline = c.Online;
    const std::string wasAP = c.AP;
    // A client that lost its AP while that AP is down stays on it as offline Wi-Fi. Its drop then
    // belongs to the AP_DOWN event and is filtered out of the disconnects below.
    if (rc.AP.empty() && !wasAP.empty() && contains(downAPs, wasAP)) {
      rc.AP = wasAP;
      rc.Connection = "wifi";
      rc.Online = false;
      rc.RSSI.reset();
    }
    c.IP = rc.IP;
    c.Connection = rc.Connection;
    c.AP = rc.AP;
    c.SSID = rc.SSID;
    c.RSSI = rc.RSSI;
    c.Online = rc.Online;
    c.Provider = provider;
    if (rc.Online) c.LastSeen = obs.At;
    // Distinct hostnames are kept newest last. A sixth one pushes out the oldest.
    if (!rc.Hostname.empty() && std::find(c.Hostnames.begin(), c.Hostnames.end(), rc.Hostname) == c.Hostnames.end()) {
      c.Hostnames.push_back(rc.Hostname);
      if (c.Hostnames.size() > kMaxHostnames)
        c.Hostnames.erase(c.Hostnames.begin(), c.Hostnames.end() - kMaxHostnames);
    }
    if (wasOnline && !c.Online) fellOff.push_back(id);
    // A roam needs the client online in both reports with two different, non-empty APs.
    if (wasOnline && c.Online && !wasAP.empty() && !c.AP.empty() && wasAP != c.AP) {
      NetEvent& e = event(kClientRoamed);
      e.Devices = boundDevice(id);
      e.Payload["client"] = base::Json(id);
      e.Payload["from"] = base::Json(wasAP);
      e.Payload["to"] = base::Json(c.AP);
    }
    // A comeback counts only after an earlier report from this provider.
    if (!wasOnline && c.Online && hadPrev) {
      cameBack.push_back(id);
      c.ReconnectAt.push_back(obs.At);
    }
    // Only comebacks strictly after obs.At minus 24 hours remain. One exactly 24 hours old is
    // dropped.
    std::erase_if(c.ReconnectAt, [&](const base::Time& t) { return !(t > dayAgo); });
    c.Reconnects = static_cast<int>(c.ReconnectAt.size());
  }
  // Clients of this provider that were online but are absent from this listing go offline and
  // count as dropping off. Clients of other providers are not touched.
  for (auto& [id, c] : doc_.Clients) {
    if (c.Provider != provider || contains(seen, id) || !c.Online) continue;
    c.Online = false;
    fellOff.push_back(id);
  }

  std::vector<std::string> dropped;
  // Drops on a down AP are left to its AP_DOWN event.
  for (const std::string& id : fellOff)
    if (!contains(downAPs, doc_.Clients[id].AP)) dropped.push_back(id);
  // More than kStormAbove (11 or more) becomes one NETWORK_DEGRADED event with the count. Fewer
  // become one CLIENT_DISCONNECTED each. Comebacks follow the same rule below.
  if (dropped.size() > kStormAbove) {
    NetEvent& e = event(kNetworkDegraded);
    e.Payload["disconnected"] = base::Json(static_cast<std::int64_t>(dropped.size()));
    e.Payload["provider"] = base::Json(provider);
  } else {
    for (const std::string& id : dropped) {
      NetEvent& e = event(kClientDisconnected);
      e.Devices = boundDevice(id);
      e.Payload["client"] = base::Json(id);
      e.Payload["ap"] = base::Json(doc_.Clients[id].AP);
    }
  }
  if (cameBack.size() > kStormAbove) {
    NetEvent& e = event(kReconnectStorm);
    e.Payload["reconnected"] = base::Json(static_cast<std::int64_t>(cameBack.size()));
    e.Payload["provider"] = base::Json(provider);
  } else {
    for (const std::string& id : cameBack) {
      NetEvent& e = event(kClientConnected);
      e.Devices = boundDevice(id);
      e.Payload["client"] = base::Json(id);
      e.Payload["ap"] = base::Json(doc_.Clients[id].AP);
    }
  }

  // Above kPruneAbove clients, those not CONFIRMED and last seen over 30 days before the clock are
  // dropped. The cutoff uses now_(), not obs.At.
  if (doc_.Clients.size() > kPruneAbove) {
    const base::Time monthAgo = now_().Add(-std::chrono::hours(24 * 30));
    std::erase_if(doc_.Clients, [&](const auto& kv) {
      return kv.second.BindStatus != "CONFIRMED" && kv.second.LastSeen < monthAgo;
    });
  }

  // The observation is stored without its clients, which live in doc_.Clients. LastOk takes the
  // observation's time.
  ProviderState& st = doc_.Providers[provider];
  st.Obs = std::move(obs);
  st.Obs.Clients.clear();
  st.LastOk = st.Obs.At;
  st.Reachable = true;
  out.saved = SaveLocked();
  return out;
}

// The ids come in std::map order, which is byte order.
std::vector<std::string> World::ProviderNames() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : doc_.Providers) out.push_back(name);
  return out;
}

}  // namespace tarvel::netmodel
