/*
 * Tests the routing-path views against a World fed one provider observation, with and without
 * router nodes, together with the owner's side-router choice and its undo labels. Each test builds
 * its own Fixture, so no state carries over between tests.
 */
#include "netmodel/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::netmodel {
namespace {

// A fixed clock for the world, so results never depend on the real time.
const base::Time kT0 = base::Time::Unix(1'780'000'000);

// A reachable node carrying the given evidence; the node's mode is inferred from that evidence
// alone.
NetNode routerNode(const std::string& id, const std::string& name, NetNodeEvidence ev) {
  NetNode n;
  n.ID = id;
  n.Name = name;
  n.Reachable = true;
  n.Deployment = ev;
  return n;
}

// A world with one client (a randomised MAC, no host name) and, when nodes, a main
// router, a side router and an access point whose mode the owner set.
struct Fixture {
  World world{"", [] { return kT0; }};
  // Derived from the same MAC the observation reports, so lookups by f.client find the ingested
  // client.
  std::string client = clientID("02:00:00:00:00:09");

  explicit Fixture(bool nodes) {
    NetObservation o;
    o.Provider = "p1";
    o.Reachable = true;
    NetClientObs c;
    c.MAC = "02:00:00:00:00:09";
    c.Online = true;
    o.Clients = {c};
    if (nodes) {
      // WAN up, default route via wan and DHCP on: inferDeployment makes this PRIMARY_ROUTER,
      // LIKELY.
      NetNodeEvidence main;
      main.HasWan = main.WanUp = true;
      main.DefaultVia = "wan";
      main.DhcpServer = main.Nat = true;
      main.LanAddress = "192.168.1.1";
      main.LanPrefix = 24;
      NetNodeEvidence side;
      side.LanAddress = "192.168.1.2";
      side.LanPrefix = 24;
      side.DefaultGateway = "192.168.1.1";
      side.DhcpServer = false;
      side.Nat = true;
      // The access point's evidence is empty, so it is inferred UNKNOWN until the owner's mode
      // below.
      o.Nodes = {routerNode("main", "Main", main), routerNode("side", "OpenWrt", side), routerNode("ap", "Hall AP", {})};
    }
    (void)world.Ingest(o);
    // The owner's mode makes the AP profile ACCESS_POINT and CONFIRMED, and that mode row provides
    // no routing.
    if (nodes) world.Change([](NetDoc& doc) { return doc.NodeModes["ap"] = "ACCESS_POINT"; });
  }
};

// Joins the step kinds with a trailing space after each, so a three-step path compares as "client
// router internet ".
std::string kinds(const base::Json& path) {
  std::string out;
  for (const base::Json& s : path["steps"].items()) out += s["kind"].string_value() + " ";
  return out;
}

TEST(RoutingPaths, WithoutNodesTheGatewayIsUnknown) {
  Fixture f(false);
  base::Result<base::Json> path = networkPath(f.world, {}, f.client);
  ASSERT_TRUE(path.ok());
  // With no nodes there are no profiles, so networkPath takes its last branch: no gateway step,
  // status UNKNOWN, empty gateway.
  EXPECT_EQ(kinds(*path), "client internet ");
  EXPECT_EQ((*path)["name"].string_value(), "client " + f.client.substr(0, 6));
  EXPECT_EQ((*path)["status"].string_value(), "UNKNOWN");
  EXPECT_EQ((*path)["gateway"].string_value(), "");
  base::Result<base::Json> d = diagnoseRoutingPath(f.world, {}, f.client);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)["conclusion"]["en"].string_value(),
            "No network node is in bypass-router or routing-node mode, so there is no side-router path to take.");
  EXPECT_EQ(previewBypass(f.world, f.client, "")->operator[]("blocked")["en"].string_value(),
            "There is no side router or routing node to use.");
  EXPECT_EQ(networkPath(f.world, {}, "nc_000000000000").error().message(), "no such network client");
}

TEST(RoutingPaths, PreviewAndTheOwnersChoice) {
  Fixture f(true);
  // The first side router, not yet confirmed, for a randomised MAC.
  base::Json p = *previewBypass(f.world, f.client, "");
  // An empty node picks the first side-router-mode profile, side. It is LIKELY rather than
  // CONFIRMED, hence confirmFirst.
  EXPECT_EQ(p["node"]["id"].string_value(), "side");
  EXPECT_EQ(p["confirmFirst"]["en"].string_value(), "Confirm first that “OpenWrt” really is a side router.");
  EXPECT_NE(p.Find("warning"), nullptr);
  EXPECT_TRUE(p["method"]["en"].string_value().starts_with("Only this device changes: it is given gateway 192.168.1.2 ("))
      << p["method"]["en"].string_value();
  EXPECT_EQ(p["executes"], base::Json(false));
  EXPECT_EQ(previewBypass(f.world, f.client, "ap")->operator[]("blocked")["en"].string_value(),
            "“Hall AP” is in ACCESS_POINT mode and cannot do policy routing.");
  // An unknown node id finds no profile and gets the same blocked text as having no side router.
  EXPECT_EQ(previewBypass(f.world, f.client, "nowhere")->operator[]("blocked")["en"].string_value(),
            "There is no side router or routing node to use.");

  // Without a choice: the main router, no routing failure.
  base::Json d = *diagnoseRoutingPath(f.world, {}, f.client);
  // With no Managed entry, the main router decides the path even though a side router exists.
  EXPECT_EQ(kinds(d["path"]), "client router internet ");
  EXPECT_EQ(d["path"]["status"].string_value(), "OBSERVED");
  EXPECT_EQ(d["facts"][d["facts"].items().size() - 1]["en"].string_value(), "No policy routes it through the side router");

  EXPECT_EQ(setManaged(f.world, f.client, "ap").error().message(), "Hall AP cannot do policy routing in ACCESS_POINT mode");
  EXPECT_EQ(setManaged(f.world, f.client, "nowhere").error().message(), "no such network node");
  ASSERT_TRUE(setManaged(f.world, f.client, "side").ok());
  base::Json chosen = *networkPath(f.world, {}, f.client);
  // After the choice, the path shows the side router and its upstream gateway, but as
  // DECLARED_NOT_APPLIED, with the side router's own address as gateway.
  EXPECT_EQ(kinds(chosen), "client bypass_router gateway internet ");
  EXPECT_EQ(chosen["status"].string_value(), "DECLARED_NOT_APPLIED");
  EXPECT_EQ(chosen["gateway"].string_value(), "192.168.1.2");
  ASSERT_TRUE(setManaged(f.world, f.client, "").ok());
  std::vector<std::string> labels = f.world.Read([](const NetDoc& doc) {
    std::vector<std::string> out;
    for (const NetDecisions& u : doc.Undo) out.push_back(u.Label);
    return out;
  });
  // The two rejected setManaged calls leave no undo labels; only the two accepted changes do, in
  // call order.
  EXPECT_EQ(labels, (std::vector<std::string>{"route side", "route main"}));
  EXPECT_EQ(kinds(*networkPath(f.world, {}, f.client)), "client router internet ");
}

}  // namespace
}  // namespace tarvel::netmodel
