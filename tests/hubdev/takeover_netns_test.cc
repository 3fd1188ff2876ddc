// Takeover in a Home of two hubdev processes, each in a network namespace of its own
// joined by a veth link, with the home router in a third namespace beside B: A holds
// the Home's data and adopts B; A is killed, B serves its settings, asks the router as
// its witness, takes the data over and re-executes itself on the same port.
// Needs root and `ip netns` (skipped otherwise).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "netns_nodes.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kRule[] = R"({"name":"Living lights","enabled":true,
  "trigger":{"kind":"room_occupied","roomId":"living"},
  "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})";

// A TCP listener on the router's port 80, inside its namespace, until stopped.
const char kRouter[] = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.78.0.1", 80))
s.listen(8)
print("PORT 80", flush=True)
sys.stdin.read()
)";

TEST(HubdevTakeover, TwoNodesWithTheRouterAsWitness) {
  if (std::string why = netnsNodesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsNode a("a", "10.77.0.1"), b("b", "10.77.0.2"), r("r", "10.78.0.1");
  ASSERT_TRUE(a.ok() && b.ok() && r.ok());
  ASSERT_TRUE(joinNodes(a, b));
  ASSERT_TRUE(joinNodes(b, r, "r", "10.78.0.2", "10.78.0.1"));
  base::TempDir tmp = *base::TempDir::Make("takeover-agent-");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("status.json"),
                                    R"({"cpu":{"cores":2,"load":[0.1,0.1,0.1]},"memory":{"totalBytes":4294967296,)"
                                    R"("availableBytes":2147483648},"disks":[],"gateway":"10.78.0.1"})")
                  .ok());
  auto inside = [](const NetnsNode& n, std::vector<std::string> argv) {
    std::vector<std::string> all = n.wrap();
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  };
  PortService agent(inside(b, {"/usr/bin/python3", std::string(TARVEL_FAKENODE_AGENT), tmp.Join("status.json")}));
  auto router = std::make_unique<PortService>(inside(r, {"/usr/bin/python3", "-c", kRouter}));

  ASSERT_TRUE(a.Start({"--flags", "spatialAutomation=true"}));
  ASSERT_TRUE(a.SignIn());
  ASSERT_TRUE(b.Start({"--pairing", "--no-admin", "--cfg", "Deployment=home", "--cfg", "AgentURL=" + agent.url,
                       "--flags", "spatialAutomation=true"}));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(b.hub->data, "setup.json"), R"({"completed":false})").ok());
  const std::string adopt = a.Send("POST", "/api/v1/cluster/adopt", R"({"url":")" + b.url() + R"("})");
  ASSERT_TRUE(adopt.ends_with(" 200")) << adopt;
  ASSERT_TRUE(b.SignIn());
  const std::string aID = a.self(), bID = b.self();
  ASSERT_FALSE(aID.empty() || bID.empty());

  // B copies A's files while A answers.
  base::Json info;
  ASSERT_TRUE(eventually([&] {
    info = b.Get("/api/v1/cluster/takeover");
    return info["copyFrom"].string_value() == aID && info["copyFiles"].Int64() > 0;
  })) << *base::ToJson(info);
  EXPECT_EQ(info["dataNode"].string_value(), aID);

  // A is gone; 15 s later B serves a settings write itself.
  ASSERT_EQ(::kill(a.hub->Pid(), SIGKILL), 0);
  EXPECT_EQ(b.hub->Command("clock +16s").rfind("ok", 0), 0u);
  const std::string put = b.Send("PUT", "/api/v1/live/automations/living-lights", kRule);
  EXPECT_TRUE(put.ends_with(" 200")) << put;

  // The router listens: B is the candidate with quorum. Refusing still counts; a router
  // that drops what B sends leaves B without quorum after one probe of all three ports.
  info = b.Get("/api/v1/cluster/takeover");
  EXPECT_EQ(info["candidate"].string_value(), bID) << *base::ToJson(info);
  EXPECT_TRUE(info["quorum"].bool_value()) << *base::ToJson(info);
  router.reset();
  std::this_thread::sleep_for(seconds(5));
  EXPECT_TRUE(b.Get("/api/v1/cluster/takeover")["quorum"].bool_value());
  ASSERT_TRUE(b.Ip("route replace blackhole 10.78.0.1/32"));
  std::this_thread::sleep_for(seconds(5));
  const auto asked = std::chrono::steady_clock::now();
  info = b.Get("/api/v1/cluster/takeover");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, patience(milliseconds(3500)));
  EXPECT_FALSE(info["quorum"].bool_value()) << *base::ToJson(info);
  EXPECT_EQ(info["candidate"].string_value(), "");
  const std::string refused = b.Send("POST", "/api/v1/cluster/takeover", "");
  EXPECT_TRUE(refused.find(R"("code":"no_quorum")") != std::string::npos && refused.ends_with(" 409")) << refused;

  // The owner insists: B takes over and re-executes itself on the same port.
  const pid_t pid = b.hub->Pid();
  const std::string took = b.Send("POST", "/api/v1/cluster/takeover", R"({"force":true})");
  EXPECT_EQ(took, R"({"dataNode":")" + bID + R"("})" "\n 200");
  ASSERT_TRUE(b.Listening());
  EXPECT_EQ(b.hub->Pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_NE(base::ReadFile(base::JoinPath(b.dir(), "cluster_security.jsonl")).value_or("").find(R"("kind":"takeover")"),
            std::string::npos);
  (void)b.SignIn();
  info = b.Get("/api/v1/cluster/takeover");
  EXPECT_EQ(info["dataNode"].string_value(), bID) << *base::ToJson(info);
  EXPECT_EQ(b.Send("POST", "/api/v1/cluster/takeover", ""),
            R"({"error":{"code":"already","message":"this node already holds the home's data"}})" "\n 409");
  const std::string kept = base::ToJson(b.Get("/api/v1/live/automations")).value_or("");
  // A's devices stay listed, offline, as A's.
  base::Json devices = b.Get("/api/v1/devices")["devices"];
  int offline = 0;
  for (const base::Json& d : devices.items())
    if (d["node"].string_value() == aID) {
      EXPECT_FALSE(d["online"].bool_value()) << *base::ToJson(d);
      offline++;
    }
  EXPECT_GT(offline, 0) << *base::ToJson(devices);
  EXPECT_NE(kept.find("living-lights"), std::string::npos) << kept;
}

// A Home of three on one bridge: with A gone the other two are a majority, and the
// candidate (a node whose report lists "ha.devices") takes over; a node cut off from
// the rest has no quorum and is refused.
TEST(HubdevTakeover, ThreeNodesTakeOverByMajority) {
  if (std::string why = netnsNodesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsHome home(3);
  ASSERT_TRUE(home.ok());
  ASSERT_TRUE(home.StartHome());
  NetnsNode &a = home[0], &b = home[1], &c = home[2];
  const std::string aID = a.self(), bID = b.self(), cID = c.self();
  // Each node's report, as B and C know it, lists the devices its Home Assistant has.
  auto listsDevices = [](const base::Json& view, const std::string& id) {
    for (const base::Json& n : view["nodes"].items())
      if (n["id"].string_value() == id)
        for (const base::Json& cap : n["resources"]["capabilities"].items())
          if (cap.string_value() == "ha.devices") return true;
    return false;
  };
  base::Json view;
  ASSERT_TRUE(eventually([&] {
    for (NetnsNode* n : {&b, &c}) {
      view = n->Get("/api/v1/cluster");
      if (!listsDevices(view, bID) || !listsDevices(view, cID)) return false;
    }
    return true;
  })) << *base::ToJson(view);

  ASSERT_EQ(::kill(a.hub->Pid(), SIGKILL), 0);
  for (NetnsNode* n : {&b, &c}) EXPECT_EQ(n->hub->Command("clock +16s").rfind("ok", 0), 0u);
  // B and C keep hearing each other, A stays silent: both see the same candidate.
  base::Json info;
  ASSERT_TRUE(eventually([&] {
    info = b.Get("/api/v1/cluster/takeover");
    return info["quorum"].bool_value() && c.Get("/api/v1/cluster/takeover")["quorum"].bool_value();
  })) << *base::ToJson(info);
  const std::string candidate = info["candidate"].string_value();
  ASSERT_TRUE(candidate == bID || candidate == cID) << *base::ToJson(info);
  EXPECT_EQ(c.Get("/api/v1/cluster/takeover")["candidate"].string_value(), candidate);
  NetnsNode& taker = candidate == bID ? b : c;
  NetnsNode& other = candidate == bID ? c : b;
  const std::size_t otherAt = candidate == bID ? 2 : 1;

  // The other node, cut off, hears no one: no quorum, and its takeover is refused.
  ASSERT_TRUE(home.Link(otherAt, false));
  EXPECT_EQ(other.hub->Command("clock +16s").rfind("ok", 0), 0u);
  EXPECT_TRUE(eventually([&] { return !other.Get("/api/v1/cluster/takeover")["quorum"].bool_value(); }));
  const std::string refused = other.Send("POST", "/api/v1/cluster/takeover", "");
  EXPECT_TRUE(refused.find(R"("code":"no_quorum")") != std::string::npos && refused.ends_with(" 409")) << refused;
  ASSERT_TRUE(home.Link(otherAt, true));

  // The candidate takes over with its majority and re-executes on its port.
  ASSERT_TRUE(eventually([&] { return taker.Get("/api/v1/cluster/takeover")["quorum"].bool_value(); }));
  const pid_t pid = taker.hub->Pid();
  EXPECT_EQ(taker.Send("POST", "/api/v1/cluster/takeover", ""), R"({"dataNode":")" + candidate + R"("})" "\n 200");
  ASSERT_TRUE(taker.Listening());
  EXPECT_EQ(taker.hub->Pid(), pid);
  EXPECT_NE(base::ReadFile(base::JoinPath(taker.dir(), "cluster_security.jsonl")).value_or("").find(R"("kind":"takeover")"),
            std::string::npos);
  EXPECT_NE(aID, candidate);
}

}  // namespace
}  // namespace tarvel
