/*
 * Builds the network incidents from one locked read of the network document plus the home facts.
 * incidentsLocked walks the providers in id order, turning each into an unavailable, WAN-down or
 * router-pressure finding and recording its access points with the provider's WAN state. It then
 * groups offline confirmed devices by access point for shared-path findings, adds the topology
 * findings over every provider's nodes, and gathers weak, unstable and new clients into at most
 * one finding each. Each finding starts from a builder that sets key, kind, severity, score and
 * since, then gets its paired ZH/EN texts.
 */
#include "netmodel/incidents.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tarvel::netmodel {

namespace {

using intel::Text;

// Formats into a 256-byte buffer, and snprintf cuts longer output to 255 characters, so no
// formatted piece is longer than that.
template <typename... A>
std::string format(const char* f, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// If the leading parts are empty, out is still empty when the next part arrives, so no separator
// precedes it; for example {"", "a"} joins to "a".
std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

NetIncident incident(std::string key, std::string kind, std::string severity, double score, base::Time since) {
  NetIncident i;
  i.Key = std::move(key);
  i.Kind = std::move(kind);
  i.Severity = std::move(severity);
  i.Score = score;
  i.Since = since;
  return i;
}

// Since is the last successful read, and the evidence prints that time as HH:MM in the home's
// zone.
NetIncident providerUnavailable(const std::string& id, const ProviderState& p, const base::TimeZone& zone) {
  NetIncident i = incident("net:provider:" + id, "provider_unavailable", "info", 1.5, p.LastOk);
  i.Title = {"网络信息不可用", "Network information unavailable"};
  i.What = {"无法连接网络设备（" + id + "）：网络信息暂时不可用，智能家居功能不受影响。",
            "Cannot reach the network device (" + id +
                "): network information is unavailable for now; the smart home keeps working."};
  const std::string at = clockText(p.LastOk, zone);
  i.Evidence = {{"最后一次成功读取：" + at, "Last successful read: " + at}};
  i.Healthy = {{"设备控制不依赖网络信息", "Device control does not depend on network information"}};
  i.LikelyCause = {"路由器重启中、地址或密码变了，或 Tarvel 与路由器之间的连接断了",
                   "The router is restarting, its address or password changed, or Tarvel cannot reach it"};
  i.SafeCheck = {"在插件设置里点「测试连接」", "Use “Test connection” in the plugin's settings"};
  return i;
}

// online is the count of home devices the hub sees online, shown as proof that the local network
// still works.
NetIncident wanDown(const std::string& id, const ProviderState& p, int online) {
  NetIncident i = incident("net:wan:" + id, "wan_down", "notice", 4.0, p.LastOk);
  i.Title = {"互联网断开", "Internet down"};
  i.What = {"互联网连接断开了；家里的局域网和本地设备仍在工作。",
            "The Internet connection is down; the home network and local devices keep working."};
  i.Evidence = {{"路由器报告外网（WAN）断开", "The router reports its Internet (WAN) link down"}};
  i.Healthy = {{format("局域网正常，%d 个设备在线", online), format("The local network is up; %d devices online", online)}};
  i.LikelyCause = {"宽带或光猫这一侧的问题，不是家里的局域网", "The broadband line or modem side, not the home network"};
  i.SafeCheck = {"看光猫的指示灯；需要时联系宽带运营商", "Check the modem's lights; contact the broadband provider if needed"};
  return i;
}

std::optional<NetIncident> routerPressure(const NetNode& n, const ProviderState& p) {
  std::vector<Text> evidence;
  if (n.MemUsedPct && *n.MemUsedPct >= kPressureMemPct)
    evidence.push_back({format("内存使用 %.0f%%", *n.MemUsedPct), format("Memory use %.0f%%", *n.MemUsedPct)});
  if (n.TempC && *n.TempC >= kPressureTempC)
    evidence.push_back({format("温度 %.0f°C", *n.TempC), format("Temperature %.0f°C", *n.TempC)});
  // There is no finding without evidence, and none for an unreachable node even when it is past
  // both limits. Both limits are inclusive, so 90% memory already counts.
  if (evidence.empty() || !n.Reachable) return std::nullopt;
  NetIncident i = incident("net:node:" + n.ID, "router_pressure", "info", 2.0, p.LastOk);
  i.Title = {"路由器负载高：" + n.Name, "Router under pressure: " + n.Name};
  i.What = {"「" + n.Name + "」资源紧张，可能让网络变慢或不稳定。",
            "“" + n.Name + "” is short of resources, which can make the network slow or unstable."};
  i.Evidence = std::move(evidence);
  i.Healthy = {{"它仍可访问", "It is still reachable"}};
  i.LikelyCause = {"连接或负载太多，或者散热不好", "Too many connections or too much load, or poor ventilation"};
  i.SafeCheck = {"确认路由器通风良好；在路由器自己的管理页查看负载",
                 "Make sure it is well ventilated; look at the load on the router's own admin page"};
  return i;
}

// An access point as the examined providers report it.
struct SeenAP {
  NetAP ap;
  std::string provider;
  // The owning provider's WAN state; when it is empty (unknown), sharedPath reports the Internet
  // as unknown.
  std::optional<bool> wanUp;
};

NetIncident sharedPath(const std::string& apID, const SeenAP& seen, const std::vector<std::string>& devices,
                       const std::map<std::string, SeenAP>& aps, const NetDoc& doc, const HomeFacts& home,
                       const base::Time& now) {
  // Since is the time of computation, not a provider time; 7.0 is the highest score among the
  // findings built in this file.
  NetIncident i = incident("net:ap:" + apID, "shared_path", "important", 7.0, now);
  i.Action = "open_network";
  i.Ref = apID;
  // The room comes from the access point's node. The room suffix is added to the texts only when
  // home.Rooms holds a non-empty name for that room.
  auto room = doc.NodeRooms.find(seen.ap.Node);
  if (room != doc.NodeRooms.end()) i.Room = room->second;
  std::vector<std::string> names;
  for (const std::string& d : devices) {
    auto name = home.Names.find(d);
    // Devices missing from home.Names keep an empty name, both in Affected and in the joined list.
    const std::string n = name == home.Names.end() ? "" : name->second;
    i.Affected.push_back({d, "", n});
    names.push_back(n);
  }
  std::string roomZH, roomEN;
  if (auto r = home.Rooms.find(i.Room); !i.Room.empty() && r != home.Rooms.end() && !r->second.empty()) {
    roomZH = "（" + r->second + "）";
    roomEN = " (" + r->second + ")";
  }
  // Only a WAN known to be up counts as healthy; an unknown WAN and a down WAN both read as
  // unknown.
  const bool healthy = seen.wanUp == true;
  const Text internet = healthy ? Text{"正常", "healthy"} : Text{"未知", "unknown"};
  const int n = static_cast<int>(devices.size());
  const std::string& ap = seen.ap.Name;
  i.Title = {"一个接入点下的设备离线", "Devices behind one access point offline"};
  i.What = {format("%d 个设备离线：", n) + joined(names, "、") + "。它们都连在接入点「" + ap + "」" + roomZH +
                "上，这个接入点也不可用；互联网：" + internet.ZH +
                "。证据表明共同的网络路径很可能是原因。可以先检查这个接入点的电源和网线。",
            format("%d devices are offline: ", n) + joined(names, ", ") + ". All are connected through access point “" +
                ap + "”" + roomEN + ", which is also unavailable; Internet: " + internet.EN +
                ". Evidence suggests the shared network path is the likely common cause. Check that access point's "
                "power and cable first."};
  i.Evidence = {{"接入点「" + ap + "」不可用", "Access point “" + ap + "” is unavailable"},
                {format("这 %d 个设备都经它上网（你确认过的关联）", n),
                 format("All %d devices go through it (bindings you confirmed)", n)}};
  if (healthy) i.Healthy.push_back({"互联网正常", "The Internet is up"});
  int others = 0;
  // Counts the up access points other than this one across every provider whose access points were
  // recorded; one such point gives "1 other access points are up".
  for (const auto& [id, a] : aps) others += id != apID && a.ap.Up;
  if (others > 0)
    i.Healthy.push_back({format("另外 %d 个接入点正常", others), format("%d other access points are up", others)});
  i.LikelyCause = {"证据表明共同的网络路径（这个接入点）很可能是原因",
                   "Evidence suggests the shared network path (this access point) is the likely common cause"};
  i.SafeCheck = {"先检查这个接入点的电源和网线", "Check that access point's power and cable first"};
  return i;
}

// f with its "%d" replaced by n.
std::string filled(std::string f, int n) {
  // Only the first "%d" is replaced; text without one is returned unchanged.
  if (std::size_t at = f.find("%d"); at != std::string::npos) f.replace(at, 2, std::to_string(n));
  return f;
}

// One client finding over its affected entries: the count titles, the name list of the
// first entries and "+N" for the rest.
NetIncident clientFinding(std::string key, std::string kind, double score, const base::Time& now,
                          std::vector<NetAffected> affected, const Text& title, const Text& what) {
  NetIncident i = incident(std::move(key), std::move(kind), "info", score, now);
  const int n = static_cast<int>(affected.size());
  std::vector<std::string> names;
  // At most kNamedAtMost names are listed, and the rest are folded into one "+N": with 10 entries
  // and 8 named, the list ends in "+2". Affected still keeps every entry.
  for (std::size_t k = 0; k < affected.size() && k < kNamedAtMost; k++) names.push_back(affected[k].Name);
  if (affected.size() > kNamedAtMost) names.push_back(format("+%d", n - static_cast<int>(kNamedAtMost)));
  const std::string list = joined(names, ", ");
  i.Title = {filled(title.ZH, n), filled(title.EN, n)};
  i.What = {what.ZH + list, what.EN + list};
  i.Affected = std::move(affected);
  return i;
}

}  // namespace

std::string clientLabel(const NetClient& c, const std::map<std::string, std::string>& deviceNames) {
  if (c.BindStatus == "CONFIRMED")
    if (auto n = deviceNames.find(c.Device); n != deviceNames.end() && !n->second.empty()) return n->second;
  if (!c.Hostnames.empty()) return c.Hostnames.back();
  // substr(0, 6) keeps the whole id when it is shorter than six characters.
  return "client " + c.ID.substr(0, 6);
}

base::Json textJson(const intel::Text& t) {
  base::Json j = base::Json::Object();
  j.Set("zh", t.ZH);
  j.Set("en", t.EN);
  return j;
}

std::string clockText(const base::Time& t, const base::TimeZone& zone) {
  // Hours and minutes come from the civil time in zone and are zero-padded to two digits, so 9:05
  // prints as 09:05.
  base::Time::Civil c = zone.In(t).ToCivil();
  return format("%02d:%02d", c.hour, c.minute);
}

std::vector<NetIncident> incidentsLocked(const NetDoc& doc, const HomeFacts& home, const base::Time& now) {
  std::vector<NetIncident> out;
  int online = 0;
  // Counts the home devices marked online, for the WAN-down finding's healthy line.
  for (const auto& [id, on] : home.Online) online += on;

  // Providers, in id order.
  std::map<std::string, SeenAP> aps;
  for (const auto& [id, p] : doc.Providers) {
    // Only a provider that was read successfully before gets the unavailable finding, and it then
    // adds nothing else: no WAN or pressure finding, and no access points for the shared path. A
    // provider never read falls through to the checks below on whatever observation it holds.
    if (!p.Reachable && !p.LastOk.IsZero()) {
      out.push_back(providerUnavailable(id, p, home.Zone));
      continue;
    }
    // The WAN state has three values: no WAN block or an unknown Up both give nullopt, and only a
    // known false adds wan_down.
    const std::optional<bool> wanUp = p.Obs.WAN ? p.Obs.WAN->Up : std::nullopt;
    if (wanUp == false) out.push_back(wanDown(id, p, online));
    for (const NetNode& n : p.Obs.Nodes)
      if (std::optional<NetIncident> i = routerPressure(n, p)) out.push_back(std::move(*i));
    // Access points are keyed by id, so a later provider reporting the same id replaces the
    // earlier entry.
    for (const NetAP& ap : p.Obs.APs) aps[ap.ID] = SeenAP{ap, id, wanUp};
  }

  // Offline bound devices grouped by their access point.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [id, c] : doc.Clients) {
    // Only confirmed bindings with both a device and an access point count.
    if (c.BindStatus != "CONFIRMED" || c.Device.empty() || c.AP.empty()) continue;
    auto on = home.Online.find(c.Device);
    // A device the home does not list is not treated as offline, so an empty HomeFacts yields no
    // shared-path finding.
    if (on == home.Online.end() || on->second) continue;
    groups[c.AP].push_back(c.Device);
  }
  for (auto& [apID, devices] : groups) {
    auto seen = aps.find(apID);
    // A group needs its access point recorded, that access point down, and at least two offline
    // devices; one device alone does not show a shared path.
    if (seen == aps.end() || seen->second.ap.Up || devices.size() < 2) continue;
    // Devices arrive in client-id order, and sorting by device id makes the name list stable:
    // dev-b then dev-a becomes Lamp a, Lamp b.
    std::sort(devices.begin(), devices.end());
    out.push_back(sharedPath(apID, seen->second, devices, aps, doc, home, now));
  }

  // Topology, over every provider's nodes.
  std::map<std::string, NetNode> nodes;
  // Unlike the access points, nodes are gathered from every provider, including those reported
  // unavailable above; a repeated node id keeps the later provider's node.
  for (const auto& [id, p] : doc.Providers)
    for (const NetNode& n : p.Obs.Nodes) nodes[n.ID] = n;
  for (NetIncident& i : topologyIncidents(profilesLocked(doc), nodes)) out.push_back(std::move(i));

  // Clients.
  std::vector<NetAffected> weak, unstable, fresh;
  for (const auto& [id, c] : doc.Clients) {
    if (c.Ignored) continue;
    const bool confirmed = c.BindStatus == "CONFIRMED";
    const std::string label = clientLabel(c, home.Names);
    // A weak finding needs a confirmed, online client with a reported RSSI at or below -78 dBm;
    // -77 does not count.
    if (confirmed && c.Online && c.RSSI && *c.RSSI <= kWeakSignalDbm)
      weak.push_back({c.Device, id, format("%s (%d dBm)", label.c_str(), *c.RSSI)});
    if (confirmed && c.Reconnects >= kUnstableReconnects)
      unstable.push_back({c.Device, id, format("%s (%d×)", label.c_str(), c.Reconnects)});
    // A new client needs the New flag, no guest mark, no confirmed binding, and a first sighting
    // strictly less than seven days before now; exactly seven days is already too old.
    if (c.New && !c.Guest && !confirmed && now.Sub(c.FirstSeen) < std::chrono::hours(24 * 7))
      fresh.push_back({"", id, label});
  }
  // Each client kind gives at most one finding listing all of its clients, and the findings are
  // appended in the order weak, unstable, new.
  if (!weak.empty()) {
    NetIncident i = clientFinding("net:weak", "weak_signal", 1.2, now, std::move(weak),
                                  {"%d 个设备 Wi-Fi 信号弱", "%d devices with weak Wi-Fi"},
                                  {"这些设备连接的信号很弱，可能偶尔掉线或反应慢：",
                                   "These devices connect with a weak signal and may drop out or respond slowly: "});
    i.Evidence = {{format("路由器报告的信号强度不高于 %d dBm", kWeakSignalDbm),
                   format("Signal strength reported by the router at or below %d dBm", kWeakSignalDbm)}};
    i.LikelyCause = {"离接入点太远，或中间有墙/金属遮挡", "Too far from the access point, or walls/metal in between"};
    i.SafeCheck = {"把设备或接入点挪近一点，再看信号变化", "Move the device or the access point closer and watch the signal"};
    out.push_back(std::move(i));
  }
  if (!unstable.empty()) {
    NetIncident i = clientFinding("net:unstable", "unstable_client", 1.4, now, std::move(unstable),
                                  {"%d 个设备网络不稳定", "%d devices with an unstable connection"},
                                  {"这些设备在 24 小时内反复断开又连上：",
                                   "These devices disconnected and reconnected repeatedly in 24 hours: "});
    i.Evidence = {{format("24 小时内重连至少 %d 次", kUnstableReconnects),
                   format("At least %d reconnects in 24 hours", kUnstableReconnects)}};
    i.LikelyCause = {"信号边缘、设备供电不稳，或设备自身的问题", "A borderline signal, unstable power, or the device itself"};
    i.SafeCheck = {"看它的信号强度；检查供电", "Look at its signal strength; check its power"};
    out.push_back(std::move(i));
  }
  if (!fresh.empty()) {
    NetIncident i = clientFinding("net:new", "new_clients", 1.0, now, std::move(fresh),
                                  {"%d 个新设备连上了家里网络", "%d new devices joined the home network"},
                                  {"可以把它们关联到 Tarvel 设备、标为访客，或忽略：",
                                   "You can link them to a Tarvel device, mark them as guests, or ignore them: "});
    i.Action = "open_network";
    i.Evidence = {{"路由器第一次看到这些客户端", "The router saw these clients for the first time"}};
    i.LikelyCause = {"新买的设备、访客的手机，或设备使用了随机 MAC 地址",
                     "A new device, a guest's phone, or a device using a randomized MAC address"};
    i.SafeCheck = {"在「家庭网络」页里逐个确认", "Review them one by one on the Home network page"};
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<NetIncident> networkIncidents(const World& w, const HomeFacts& home) {
  const base::Time now = w.now();
  // now is read before Read takes the lock, and the whole computation then runs inside that one
  // locked read.
  return w.Read([&](const NetDoc& doc) { return incidentsLocked(doc, home, now); });
}

}  // namespace tarvel::netmodel
