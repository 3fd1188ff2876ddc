/*
 * Turns each observed network node's evidence into a deployment profile. A profile holds an
 * inferred mode and confidence, replaced by the owner's mode when one is set, plus the node's
 * addresses, its services and its mode's capabilities. profilesLocked does this for every node of
 * every provider in a NetDoc, and deploymentProfiles does the same under the world's read lock.
 * topologyIncidents and dhcpTopology read the profiles to flag DHCP, NAT and subnet problems and
 * to list DHCP servers. setNodeMode stores or clears the owner's mode, which deploymentProfile
 * puts first.
 */
#include "netmodel/topology.h"

#include <algorithm>

#include "base/netaddr.h"

namespace tarvel::netmodel {

using base::kJsonOmitEmpty;

// Fields marked kJsonOmitEmpty are left out when empty; providesRouting and the fields after it
// are always written.
void jsonFields(base::JsonRecord& r, NetDeploymentProfile& x) {
  r.Name("netmodel.NetDeploymentProfile")
      .Field("node", x.Node)
      .Field("name", x.Name)
      .Field("provider", x.Provider)
      .Field("mode", x.Mode)
      .Field("status", x.Status)
      .Field("candidates", x.Candidates, kJsonOmitEmpty)
      .Field("detected", x.Detected, kJsonOmitEmpty)
      .Field("reasons", x.Reasons)
      .Field("managementAddress", x.ManagementAddress, kJsonOmitEmpty)
      .Field("upstreamGateway", x.UpstreamGateway, kJsonOmitEmpty)
      .Field("providesDhcp", x.ProvidesDhcp, kJsonOmitEmpty)
      .Field("providesNat", x.ProvidesNat, kJsonOmitEmpty)
      .Field("providesRouting", x.ProvidesRouting)
      .Field("providesWifi", x.ProvidesWifi)
      .Field("defaultGatewayForClients", x.DefaultGatewayForClients)
      .Field("policyRoutingOnly", x.PolicyRoutingOnly)
      .Field("natState", x.NatState)
      .Field("capabilities", x.Capabilities)
      .Field("readOnly", x.ReadOnly);
}

void jsonFields(base::JsonRecord& r, NetAffected& x) {
  r.Name("netmodel.NetAffected")
      .Field("device", x.Device, kJsonOmitEmpty)
      .Field("client", x.Client, kJsonOmitEmpty)
      .Field("name", x.Name);
}

void jsonFields(base::JsonRecord& r, NetIncident& x) {
  r.Name("netmodel.NetIncident")
      .Field("key", x.Key)
      .Field("kind", x.Kind)
      .Field("severity", x.Severity)
      .Field("title", x.Title)
      .Field("what", x.What)
      .Field("affected", x.Affected, kJsonOmitEmpty)
      .Field("evidence", x.Evidence)
      .Field("healthy", x.Healthy, kJsonOmitEmpty)
      .Field("likelyCause", x.LikelyCause)
      .Field("safeCheck", x.SafeCheck)
      .Field("room", x.Room, kJsonOmitEmpty)
      .Field("since", x.Since);
}

// The modes an owner may set; setNodeMode rejects any other non-empty value, including UNKNOWN.
const std::vector<std::string>& deploymentModes() {
  static const std::vector<std::string> modes = {"PRIMARY_ROUTER", "BYPASS_ROUTER", "TRANSPARENT_GATEWAY",
                                                 "ACCESS_POINT",   "ROUTING_NODE",  "MONITOR_ONLY"};
  return modes;
}

bool sameSubnet(std::string_view address, int prefix, std::string_view other) {
  if (address.empty() || other.empty() || prefix <= 0) return false;
  std::optional<base::IPPrefix> net = base::ParsePrefix(std::string(address) + "/" + std::to_string(prefix));
  std::optional<base::IPAddr> ip = base::ParseIP(other);
  return net && ip && net->Contains(*ip);
}

namespace {

using intel::Text;

// Bilingual reasons attached to an inference, each naming the evidence behind the mode.
const Text kR1{"它有自己的外网（WAN）连接，默认路由走 WAN", "It has its own Internet (WAN) link and its default route uses it"};
const Text kR2{"它在给家里分配地址（DHCP 开启）", "It hands out addresses to the home (DHCP on)"};
const Text kR3{"看不到它是否在分配地址", "Whether it hands out addresses is not visible"};
const Text kR5{"但它也在分配地址：同一个网络里可能有两个 DHCP 服务器",
               "Yet it also hands out addresses: there may be two DHCP servers on one network"};
const Text kR6{"它不分配地址（DHCP 关闭），地址由上游路由器分配",
               "It does not hand out addresses (DHCP off); the upstream router does"};
const Text kR7{"它自己的地址也来自上游，并且提供 Wi-Fi", "It gets its own address from upstream and serves Wi-Fi"};
const Text kR8{"它在转发并做地址转换（NAT），像一台旁路由", "It forwards and translates addresses (NAT), like a side router"};
const Text kR9{"它不做地址转换，只提供 Wi-Fi", "It does no address translation and serves Wi-Fi"};
const Text kR10{"看不出它是旁路由还是接入点", "It is not clear whether it is a side router or an access point"};
const Text kR11{"证据不足以判断它的角色", "Not enough evidence to tell its role"};
const Text kR12{"这个网络设备没有提供拓扑信息", "This network device did not report topology information"};

// The one reason that includes a value, the gateway address, so it is built per call.
Text r4(const std::string& gw) {
  return {"它的默认路由指向局域网里的另一台路由器（" + gw + "）",
          "Its default route points to another router on the home LAN (" + gw + ")"};
}

// The node's default gateway lies on its own LAN, which marks a node sitting behind another
// router.
bool gatewayOnLan(const NetNodeEvidence& e) { return sameSubnet(e.LanAddress, e.LanPrefix, e.DefaultGateway); }

// One mode's fixed traits: routing fills ProvidesRouting, gateway fills DefaultGatewayForClients,
// policy fills PolicyRoutingOnly, and caps is the starting capability list.
struct ModeRow {
  const char* mode;
  bool routing, gateway, policy;
  std::vector<std::string> caps;
};

const ModeRow& modeRow(const std::string& mode) {
  static const std::vector<ModeRow> rows = {
      {"PRIMARY_ROUTER", true, true, false, {"wan", "dhcp", "dns", "firewall", "wifi", "routing", "clients"}},
      {"BYPASS_ROUTER", true, false, true, {"upstream", "managed_clients", "routing", "dns", "health"}},
      {"TRANSPARENT_GATEWAY", true, false, false, {"upstream", "routing", "dns", "health"}},
      {"ROUTING_NODE", true, false, true, {"upstream", "routing", "health"}},
      {"ACCESS_POINT", false, false, false, {"wifi", "clients", "signal", "radio_health"}},
      {"MONITOR_ONLY", false, false, false, {"health", "clients", "topology"}},
  };
  // Used for UNKNOWN and any other unlisted mode: no routing, and only the health and clients
  // capabilities.
  static const ModeRow other{"", false, false, false, {"health", "clients"}};
  for (const ModeRow& r : rows)
    if (mode == r.mode) return r;
  return other;
}

}  // namespace

// The checks run in order, and the first match returns. An up WAN whose default route is on a wan
// interface, or is not reported, means a primary router. That is LIKELY only when DhcpServer is
// known true; otherwise it is AMBIGUOUS between primary router and routing node.
Inference inferDeployment(const std::optional<NetNodeEvidence>& ev) {
  if (!ev) return {"UNKNOWN", "UNKNOWN", {}, {kR12}};
  const NetNodeEvidence& e = *ev;
  if (e.HasWan && e.WanUp && (e.DefaultVia.empty() || e.DefaultVia.starts_with("wan"))) {
    if (e.DhcpServer == true) return {"PRIMARY_ROUTER", "LIKELY", {}, {kR1, kR2}};
    return {"PRIMARY_ROUTER", "AMBIGUOUS", {"PRIMARY_ROUTER", "ROUTING_NODE"}, {kR1, kR3}};
  }
  // Behind another router: DHCP on gives AMBIGUOUS. A DHCP-addressed Wi-Fi node not known to NAT
  // is an access point, and NAT on makes a bypass router. NAT known off with Wi-Fi is an access
  // point, and anything else stays AMBIGUOUS.
  if (gatewayOnLan(e)) {
    std::vector<Text> reasons = {r4(e.DefaultGateway)};
    if (e.DhcpServer == true) {
      reasons.push_back(kR5);
      return {"UNKNOWN", "AMBIGUOUS", {"BYPASS_ROUTER", "ACCESS_POINT"}, reasons};
    }
    // Only a known false adds the DHCP-off reason; an unknown DhcpServer adds nothing.
    if (e.DhcpServer == false) reasons.push_back(kR6);
    if (e.LanProto == "dhcp" && e.Wifi && e.Nat != true) {
      reasons.push_back(kR7);
      return {"ACCESS_POINT", "LIKELY", {}, reasons};
    }
    if (e.Nat == true) {
      reasons.push_back(kR8);
      return {"BYPASS_ROUTER", "LIKELY", {}, reasons};
    }
    if (e.Nat == false && e.Wifi) {
      reasons.push_back(kR9);
      return {"ACCESS_POINT", "LIKELY", {}, reasons};
    }
    reasons.push_back(kR10);
    return {"UNKNOWN", "AMBIGUOUS", {"BYPASS_ROUTER", "ACCESS_POINT"}, reasons};
  }
  // No WAN in use and no gateway on the LAN means too little evidence.
  return {"UNKNOWN", "UNKNOWN", {}, {kR11}};
}

// Detected keeps the inferred mode even when the owner's mode replaces Mode, so both can be shown.
// An owner mode sets status CONFIRMED and drops the candidates, but keeps the inferred reasons.
NetDeploymentProfile deploymentProfile(const std::string& provider, const NetNode& node, const std::string& ownerMode) {
  Inference inf = inferDeployment(node.Deployment);
  NetDeploymentProfile p;
  p.Node = node.ID;
  p.Name = node.Name;
  p.Provider = provider;
  p.Mode = inf.Mode;
  p.Status = inf.Status;
  p.Candidates = std::move(inf.Candidates);
  p.Reasons = std::move(inf.Reasons);
  if (inf.Mode != "UNKNOWN") p.Detected = inf.Mode;
  if (!ownerMode.empty()) {
    p.Mode = ownerMode;
    p.Status = "CONFIRMED";
    p.Candidates.clear();
  }
  // Without evidence, the addresses stay empty, DHCP and NAT stay unset, and Wi-Fi counts as
  // absent.
  bool wifi = false;
  if (node.Deployment) {
    const NetNodeEvidence& e = *node.Deployment;
    p.ManagementAddress = e.LanAddress;
    p.ProvidesDhcp = e.DhcpServer;
    p.ProvidesNat = e.Nat;
    p.ProvidesWifi = wifi = e.Wifi;
    // A gateway on the LAN becomes the upstream gateway, unless the node has a WAN and ends up a
    // primary router.
    if (gatewayOnLan(e) && !(e.HasWan && p.Mode == "PRIMARY_ROUTER")) p.UpstreamGateway = e.DefaultGateway;
    // NatState stays empty when NAT is unknown. NAT off gives NO_NAT, NAT on with a private WAN
    // gives DOUBLE_NAT_DETECTED, and any other NAT-on case gives NAT_PRESENT.
    if (e.Nat) p.NatState = !*e.Nat ? "NO_NAT" : e.HasWan && e.WanPrivate ? "DOUBLE_NAT_DETECTED" : "NAT_PRESENT";
  }
  // The row is looked up after the owner's override, so the routing traits follow the owner's
  // mode.
  const ModeRow& row = modeRow(p.Mode);
  p.ProvidesRouting = row.routing;
  p.DefaultGatewayForClients = row.gateway;
  p.PolicyRoutingOnly = row.policy;
  p.Capabilities = row.caps;
  // Without Wi-Fi the radio capabilities are dropped: a primary router keeps wan, dhcp, dns,
  // firewall, routing and clients.
  if (!wifi)
    std::erase_if(p.Capabilities, [](const std::string& c) { return c == "wifi" || c == "radio_health" || c == "signal"; });
  return p;
}

// One profile per observed node, in provider order and then node order, with the owner's mode
// matched by node id. The callers shown call it inside World::Read or Change.
std::vector<NetDeploymentProfile> profilesLocked(const NetDoc& doc) {
  std::vector<NetDeploymentProfile> out;
  for (const auto& [id, st] : doc.Providers) {
    for (const NetNode& n : st.Obs.Nodes) {
      auto mode = doc.NodeModes.find(n.ID);
      out.push_back(deploymentProfile(id, n, mode == doc.NodeModes.end() ? "" : mode->second));
    }
  }
  return out;
}

std::vector<NetDeploymentProfile> deploymentProfiles(const World& w) {
  return w.Read([](const NetDoc& doc) { return profilesLocked(doc); });
}

// Profiles whose node is missing from nodes, or has no evidence, give no incidents. One node can
// give up to three incidents, each keyed by kind and node id.
std::vector<NetIncident> topologyIncidents(const std::vector<NetDeploymentProfile>& profiles,
                                           const std::map<std::string, NetNode>& nodes) {
  std::vector<NetIncident> out;
  for (const NetDeploymentProfile& p : profiles) {
    auto it = nodes.find(p.Node);
    if (it == nodes.end() || !it->second.Deployment) continue;
    const NetNodeEvidence& e = *it->second.Deployment;
    const std::string& name = p.Name;
    const std::string& gw = p.UpstreamGateway;
    // Shared start of each incident. The score sets its weight: 6 for a subnet clash, 4 for a DHCP
    // conflict and 1 for double NAT.
    auto base = [&](std::string key, std::string kind, std::string severity, double score) {
      NetIncident i;
      i.Key = std::move(key);
      i.Kind = std::move(kind);
      i.Severity = std::move(severity);
      i.Score = score;
      return i;
    };
    // A DHCP server on a node that has an upstream gateway and is not a primary router suggests
    // two servers on one LAN.
    if (e.DhcpServer == true && !gw.empty() && p.Mode != "PRIMARY_ROUTER") {
      NetIncident i = base("net:dhcp:" + p.Node, "dhcp_conflict", "notice", 4);
      i.Title = {"同一网络里可能有两个 DHCP 服务器", "Two DHCP servers may be active on the same network"};
      i.What = {"「" + name + "」在分配地址，而它的上游路由器（" + gw + "）通常也在分配。设备可能拿到错误的网关，时好时坏。",
                "“" + name + "” hands out addresses while its upstream router (" + gw +
                    ") usually does too. Devices may get the wrong gateway and work intermittently."};
      i.Evidence = {{"它的 DHCP 服务器是开启的", "Its DHCP server is on"},
                    {"它的默认路由指向局域网里的 " + gw, "Its default route points to " + gw + " on the LAN"}};
      i.LikelyCause = {"旁路由或接入点上的 DHCP 没有关闭", "DHCP was left on on a side router or access point"};
      i.SafeCheck = {"确认哪台设备应该分配地址；Tarvel 不会自动关闭任何 DHCP 服务",
                     "Decide which device should hand out addresses; Tarvel never switches a DHCP server off by itself"};
      out.push_back(std::move(i));
    }
    if (p.NatState == "DOUBLE_NAT_DETECTED") {
      NetIncident i = base("net:dnat:" + p.Node, "double_nat", "info", 1);
      i.Title = {"检测到双重 NAT", "Double NAT detected"};
      i.What = {"「" + name +
                    "」的外网地址是私有地址，前面还有一台路由器（例如光猫）。很多家庭本来就这样，一般不影响上网；端口转发和部分游戏/通话可能受影响。",
                "“" + name +
                    "” has a private WAN address: another router (such as the ISP gateway) sits in front of it. Many homes "
                    "run like this on purpose and browsing is fine; port forwarding and some games or calls may be "
                    "affected."};
      i.Evidence = {{"WAN 地址属于私有网段", "The WAN address is in a private range"}};
      i.LikelyCause = {"光猫/运营商路由器也在做路由", "The ISP gateway also routes"};
      i.SafeCheck = {"如果一切正常就不用处理；Tarvel 不会自动「修复」双重 NAT",
                     "If everything works, leave it; Tarvel never “fixes” double NAT by itself"};
      out.push_back(std::move(i));
    }
    if (e.HasWan && !e.WanSubnet.empty() &&
        sameSubnet(e.LanAddress, e.LanPrefix, e.WanSubnet.substr(0, e.WanSubnet.find('/')))) {
      NetIncident i = base("net:subnet:" + p.Node, "subnet_conflict", "important", 6);
      const std::string lan = e.LanAddress + "/" + std::to_string(e.LanPrefix);
      i.Title = {"局域网和上游网络用了同一个网段", "The LAN and the upstream network use the same subnet"};
      i.What = {"「" + name + "」的局域网网段和它外网所在的网段相同，路由会混乱。",
                "“" + name + "”'s LAN uses the same subnet as its upstream network, which confuses routing."};
      i.Evidence = {{"LAN " + lan + " 与 WAN " + e.WanSubnet + " 重叠", "LAN " + lan + " overlaps WAN " + e.WanSubnet}};
      i.LikelyCause = {"两台路由器的默认网段相同", "Both routers use the same default subnet"};
      i.SafeCheck = {"在其中一台路由器上换一个网段（需要你自己在路由器上操作）",
                     "Change the subnet on one of the routers (done on the router itself)"};
      out.push_back(std::move(i));
    }
  }
  return out;
}

// The mode is validated before any lock is taken. An empty mode clears the owner's setting, so
// inference decides again.
base::Status setNodeMode(World& w, const std::string& node, const std::string& mode) {
  const std::vector<std::string>& modes = deploymentModes();
  if (!mode.empty() && std::find(modes.begin(), modes.end(), mode) == modes.end()) return base::Error("unknown mode");
  return w.Change([&](NetDoc& doc) {
    // Every accepted call records one undo state labelled "mode", whether it sets, clears or
    // repeats a mode.
    w.RememberLocked("mode");
    if (mode.empty())
      doc.NodeModes.erase(node);
    else
      doc.NodeModes[node] = mode;
    // A failed write keeps the change in memory; the next save writes it again.
    (void)w.SaveLocked();
    // Ok whether or not the save succeeded.
    return base::Ok();
  });
}

// The profiles are read under the lock, and the JSON is then built outside it.
base::Json dhcpTopology(const World& w) {
  const std::vector<NetDeploymentProfile> profiles = deploymentProfiles(w);
  base::Json servers = base::Json::Array();
  std::string upstream;
  for (const NetDeploymentProfile& p : profiles) {
    if (p.ProvidesDhcp == true) {
      base::Json s = base::Json::Object();
      s.Set("node", p.Node);
      s.Set("name", p.Name);
      s.Set("mode", p.Mode);
      s.Set("address", p.ManagementAddress);
      servers.Push(std::move(s));
    }
    // Keeps the last non-empty upstream gateway in profile order. When there is one, the output
    // also marks that upstream as likely serving DHCP, since its own server is not listed.
    if (!p.UpstreamGateway.empty()) upstream = p.UpstreamGateway;
  }
  base::Json out = base::Json::Object();
  out.Set("dhcpServersSeen", std::move(servers));
  out.Set("note",
          "Only DHCP servers on nodes Tarvel can read are listed; the main router's own DHCP is not observable from here.");
  if (!upstream.empty()) {
    out.Set("upstreamGateway", upstream);
    out.Set("upstreamLikelyServesDhcp", true);
  }
  return out;
}

}  // namespace tarvel::netmodel
