/*
 * Tests the router-role helpers against hand-built evidence: subnet matching, the inference rules
 * over a table of cases, profiles with and without an owner's mode, the topology incidents drawn
 * from those profiles, and storing a mode with undo on a memory-only World. Two builders make the
 * evidence. onLan describes a node inside someone else's LAN, and mainRouter describes a node with
 * its own working WAN. Each case changes only the flags it needs.
 */
#include "netmodel/topology.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::netmodel {
namespace {

NetNodeEvidence onLan(std::optional<bool> dhcp, std::optional<bool> nat, bool wifi, std::string proto = "static") {
  NetNodeEvidence e;
  e.LanAddress = "192.168.1.2";
  e.LanPrefix = 24;
  e.DefaultGateway = "192.168.1.1";
  e.DhcpServer = dhcp;
  e.Nat = nat;
  e.Wifi = wifi;
  e.LanProto = std::move(proto);
  return e;
}

NetNodeEvidence mainRouter(std::optional<bool> dhcp, std::string via = "wan") {
  NetNodeEvidence e;
  e.HasWan = true;
  e.WanUp = true;
  e.DefaultVia = std::move(via);
  e.DhcpServer = dhcp;
  e.LanAddress = "192.168.1.1";
  e.LanPrefix = 24;
  e.DefaultGateway = "100.64.0.1";
  return e;
}

// A prefix of 0, an empty address and unparsable text all give false rather than matching
// everything. IPv6 addresses go through the same check.
TEST(Topology, SameSubnet) {
  EXPECT_TRUE(sameSubnet("192.168.1.2", 24, "192.168.1.200"));
  EXPECT_FALSE(sameSubnet("192.168.1.2", 24, "192.168.2.1"));
  EXPECT_FALSE(sameSubnet("192.168.1.2", 0, "192.168.1.1"));
  EXPECT_FALSE(sameSubnet("", 24, "192.168.1.1"));
  EXPECT_FALSE(sameSubnet("not-an-address", 24, "192.168.1.1"));
  EXPECT_TRUE(sameSubnet("fd00::1", 64, "fd00::2"));
}

// Only the last reason is compared per case, since that one names the deciding rule. AMBIGUOUS can
// still carry a best guess (PRIMARY_ROUTER) or UNKNOWN, with the choices listed in Candidates.
TEST(Topology, InferenceRules) {
  struct Case {
    const char* name;
    std::optional<NetNodeEvidence> ev;
    std::string mode, status;
    std::vector<std::string> candidates;
    std::string lastReasonEN;
  };
  const Case cases[] = {
      {"no evidence", std::nullopt, "UNKNOWN", "UNKNOWN", {}, "This network device did not report topology information"},
      {"main router with DHCP", mainRouter(true), "PRIMARY_ROUTER", "LIKELY", {}, "It hands out addresses to the home (DHCP on)"},
      {"main router via wan6", mainRouter(true, "wan6"), "PRIMARY_ROUTER", "LIKELY", {}, "It hands out addresses to the home (DHCP on)"},
      {"main router, DHCP off", mainRouter(false), "PRIMARY_ROUTER", "AMBIGUOUS", {"PRIMARY_ROUTER", "ROUTING_NODE"},
       "Whether it hands out addresses is not visible"},
      {"default via lan", mainRouter(true, "lan"), "UNKNOWN", "UNKNOWN", {}, "Not enough evidence to tell its role"},
      {"on the LAN with DHCP", onLan(true, std::nullopt, true), "UNKNOWN", "AMBIGUOUS", {"BYPASS_ROUTER", "ACCESS_POINT"},
       "Yet it also hands out addresses: there may be two DHCP servers on one network"},
      {"DHCP-assigned Wi-Fi", onLan(std::nullopt, std::nullopt, true, "dhcp"), "ACCESS_POINT", "LIKELY", {},
       "It gets its own address from upstream and serves Wi-Fi"},
      {"side router", onLan(false, true, false), "BYPASS_ROUTER", "LIKELY", {},
       "It forwards and translates addresses (NAT), like a side router"},
      {"no NAT, Wi-Fi", onLan(false, false, true), "ACCESS_POINT", "LIKELY", {}, "It does no address translation and serves Wi-Fi"},
      {"unclear", onLan(false, false, false), "UNKNOWN", "AMBIGUOUS", {"BYPASS_ROUTER", "ACCESS_POINT"},
       "It is not clear whether it is a side router or an access point"},
  };
  // The assert guards back(), which is undefined on an empty vector.
  for (const Case& c : cases) {
    Inference got = inferDeployment(c.ev);
    EXPECT_EQ(got.Mode, c.mode) << c.name;
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Candidates, c.candidates) << c.name;
    ASSERT_FALSE(got.Reasons.empty()) << c.name;
    EXPECT_EQ(got.Reasons.back().EN, c.lastReasonEN) << c.name;
  }
  // A side router yields exactly three reasons in order: its gateway lies in the LAN (the address
  // is quoted in the text), DHCP is off, and NAT is on. Both the Chinese and English texts are
  // filled.
  Inference side = inferDeployment(onLan(false, true, false));
  ASSERT_EQ(side.Reasons.size(), 3u);
  EXPECT_EQ(side.Reasons[0].ZH, "它的默认路由指向局域网里的另一台路由器（192.168.1.1）");
  EXPECT_EQ(side.Reasons[1].EN, "It does not hand out addresses (DHCP off); the upstream router does");
}

// With no owner mode the inferred BYPASS_ROUTER stands. The upstream gateway is taken from the
// evidence, and the capability list comes in a fixed order.
TEST(Topology, ProfilesAndTheOwnersMode) {
  NetNode side;
  side.ID = "op";
  side.Name = "OpenWrt";
  side.Deployment = onLan(false, true, false);
  NetDeploymentProfile p = deploymentProfile("com.x:default", side, "");
  EXPECT_EQ(p.Mode, "BYPASS_ROUTER");
  EXPECT_EQ(p.UpstreamGateway, "192.168.1.1");
  EXPECT_EQ(p.NatState, "NAT_PRESENT");
  EXPECT_TRUE(p.PolicyRoutingOnly);
  EXPECT_EQ(p.Capabilities, (std::vector<std::string>{"upstream", "managed_clients", "routing", "dns", "health"}));

  NetNode ap = side;
  ap.Deployment = onLan(std::nullopt, std::nullopt, false, "dhcp");
  // An owner's mode makes the status CONFIRMED even without inference. The capabilities still
  // follow the evidence, and since this node has no Wi-Fi, only "clients" remains.
  NetDeploymentProfile owned = deploymentProfile("p", ap, "ACCESS_POINT");
  EXPECT_EQ(owned.Status, "CONFIRMED");
  EXPECT_EQ(owned.Capabilities, std::vector<std::string>{"clients"});  // no Wi-Fi

  NetNode amb = side;
  amb.Deployment = mainRouter(false);
  // Confirming an ambiguous node clears Candidates but keeps the inferred mode in Detected, with
  // two reasons.
  NetDeploymentProfile confirmed = deploymentProfile("p", amb, "ROUTING_NODE");
  EXPECT_TRUE(confirmed.Candidates.empty());
  EXPECT_EQ(confirmed.Detected, "PRIMARY_ROUTER");
  EXPECT_EQ(confirmed.Reasons.size(), 2u);
}

// One node serves DHCP inside a LAN whose gateway exists, giving the dhcp incident. The other has
// NAT behind a private WAN whose subnet equals its own LAN, giving both double NAT and the
// overlap. Incidents come out in profile order, and the Score is checked even though it is not
// written to JSON.
TEST(Topology, Incidents) {
  NetNode dhcp;
  dhcp.ID = "ap";
  dhcp.Name = "Attic AP";
  dhcp.Deployment = onLan(true, std::nullopt, true);
  NetNode dnat;
  dnat.ID = "gw";
  dnat.Name = "Gateway";
  dnat.Deployment = mainRouter(true);
  dnat.Deployment->Nat = true;
  dnat.Deployment->WanPrivate = true;
  dnat.Deployment->WanSubnet = "192.168.1.0/24";
  std::vector<NetDeploymentProfile> profiles = {deploymentProfile("p", dhcp, ""), deploymentProfile("p", dnat, "")};
  std::vector<NetIncident> got = topologyIncidents(profiles, {{"ap", dhcp}, {"gw", dnat}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Key, "net:dhcp:ap");
  EXPECT_EQ(got[0].What.EN,
            "“Attic AP” hands out addresses while its upstream router (192.168.1.1) usually does too. Devices may get "
            "the wrong gateway and work intermittently.");
  EXPECT_EQ(got[0].What.ZH, "「Attic AP」在分配地址，而它的上游路由器（192.168.1.1）通常也在分配。设备可能拿到错误的网关，时好时坏。");
  EXPECT_EQ(got[1].Key, "net:dnat:gw");
  EXPECT_EQ(got[1].Severity, "info");
  EXPECT_EQ(got[2].Key, "net:subnet:gw");
  EXPECT_EQ(got[2].Evidence[0].EN, "LAN 192.168.1.1/24 overlaps WAN 192.168.1.0/24");
  EXPECT_EQ(got[2].Score, 6);

  dnat.Deployment->WanSubnet = "192.168.2.0/24";
  EXPECT_EQ(topologyIncidents({deploymentProfile("p", dnat, "")}, {{"gw", dnat}}).size(), 1u);
}

// A memory-only World with a fixed clock. UNKNOWN is refused as an owner mode, and so is lowercase
// spelling. Clearing a mode with "" still records an undo state, so two calls leave two states.
// Undo returns the label and restores the state from before MONITOR_ONLY, which was empty. An
// empty world still reports an array of DHCP servers and omits upstreamGateway.
TEST(Topology, SetNodeModeRemembersAndRefuses) {
  World w("", [] { return base::Time::Unix(1'780'000'000); });
  for (const char* bad : {"UNKNOWN", "bypass_router"}) EXPECT_EQ(setNodeMode(w, "op", bad).error().message(), "unknown mode");
  ASSERT_TRUE(setNodeMode(w, "op", "").ok());  // still remembered
  ASSERT_TRUE(setNodeMode(w, "op", "MONITOR_ONLY").ok());
  w.Read([](const NetDoc& doc) {
    EXPECT_EQ(doc.Undo.size(), 2u);
    EXPECT_EQ(doc.NodeModes.at("op"), "MONITOR_ONLY");
  });
  EXPECT_EQ(w.Undo(), "mode");
  w.Read([](const NetDoc& doc) { EXPECT_TRUE(doc.NodeModes.empty()); });
  base::Json dhcp = dhcpTopology(w);
  EXPECT_TRUE(dhcp["dhcpServersSeen"].is_array());
  EXPECT_EQ(dhcp.Find("upstreamGateway"), nullptr);
}

}  // namespace
}  // namespace tarvel::netmodel
