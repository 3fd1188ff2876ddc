// Two hubdev processes of one Home, each in a network namespace of its own joined by a
// veth link: A holds the Home's data and adopts B. Each shares its devices with the
// other (one device of each carries the same hardware key, so the Home lists it once
// with two paths), A acts on B's devices and calls its entities through B's layer, both
// see each other in the roles view, a chat with a model only B's model service has runs
// on B, and B answers the home's reads from its mirror of A's, marked stale while the
// link is cut. Needs root and `ip netns` (skipped otherwise).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "fake_llm.h"
#include "netns_nodes.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

TEST(HubdevHomeNodes, DevicesAndLayersAcrossNodes) {
  if (std::string why = netnsNodesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsNode a("a", "10.77.0.1"), b("b", "10.77.0.2");
  ASSERT_TRUE(a.ok() && b.ok());
  std::optional<std::pair<std::string, std::string>> veth = joinNodes(a, b);
  ASSERT_TRUE(veth);
  const std::string va = veth->first;
  // B's model service, inside B, lists "qwen2.5"; A has none.
  auto llm = fakellm::FakeLlm::Start({}, b.wrap());
  ASSERT_TRUE(llm.ok()) << llm.error().message();

  // The bedroom light of each home names the same hardware; B's devices have ids of
  // their own.
  const std::string mac = "light.bedroom=mac:AA:BB:CC:DD:EE:01";
  ASSERT_TRUE(a.Start({"--ha-connection", mac, "--client", "tablet-token:control", "--peer-keepalive", "500ms",
                       "--set", "host.localai=http://127.0.0.1:9"}));
  ASSERT_TRUE(a.SignIn());
  ASSERT_TRUE(b.Start({"--pairing", "--no-admin", "--cfg", "Deployment=home", "--ha-device-suffix", "_b",
                       "--ha-connection", mac, "--peer-keepalive", "500ms", "--set",
                       "host.localai=" + (*llm)->URL()}));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(b.hub->data, "setup.json"), R"({"completed":false})").ok());
  std::string adopt = a.Post("/api/v1/cluster/adopt", R"({"url":")" + b.url() + R"("})");
  ASSERT_TRUE(adopt.ends_with(" 200")) << adopt;
  ASSERT_TRUE(b.SignIn());
  const std::string bID = b.self();
  ASSERT_FALSE(bID.empty());

  // A lists B's devices, and the bedroom light once, with A's path first.
  base::Json devices;
  ASSERT_TRUE(eventually([&] {
    devices = a.Get("/api/v1/devices")["devices"];
    for (const base::Json& d : devices.items())
      if (d["node"].string_value() == bID) return true;
    return false;
  })) << *base::ToJson(devices);
  std::string bOnly;
  int grouped = 0;
  for (const base::Json& d : devices.items()) {
    if (d["paths"].size() == 2) {
      grouped++;
      EXPECT_TRUE(d["paths"][0]["active"].bool_value()) << *base::ToJson(d);
    } else if (d["node"].string_value() == bID) {
      EXPECT_TRUE(d["nodeName"].is_string()) << *base::ToJson(d);
      if (bOnly.empty() && d["type"].string_value() == "light") bOnly = d["id"].string_value();
    }
  }
  EXPECT_EQ(grouped, 1) << *base::ToJson(devices);
  ASSERT_FALSE(bOnly.empty()) << *base::ToJson(devices);

  // An action on a device only B has runs on B, and A's event log says so.
  std::string acted = a.Post("/api/v1/devices/" + bOnly + "/actions", R"({"action":"turnOn"})");
  EXPECT_TRUE(acted.ends_with(" 202")) << acted;
  EXPECT_NE(b.hub->Command("calls").find("turn_on"), std::string::npos);
  base::Json events = a.Get("/api/v1/live/events?type=ACTION_RESULT")["events"];
  bool fed = false;
  for (const base::Json& e : events.items())
    fed = fed || (e["id"].string_value().rfind("ev_fed_", 0) == 0 &&
                  e["payload"]["outcome"].string_value() == "success_remote");
  EXPECT_TRUE(fed) << *base::ToJson(events);

  // B's layer on A, with B's entities marked; a service of another domain is refused by
  // B.
  std::string tail = bID.rfind("n_", 0) == 0 ? bID.substr(2) : bID;
  if (tail.size() > 6) tail = tail.substr(tail.size() - 6);
  std::string mark = "n" + tail;
  for (char& c : mark) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  base::Json layers = a.Get("/api/v1/layers")["layers"];
  ASSERT_EQ(layers.size(), 1u) << *base::ToJson(layers);
  EXPECT_EQ(layers[0]["node"].string_value(), bID);
  EXPECT_TRUE(layers[0]["online"].bool_value());
  EXPECT_NE(base::ToJson(layers).value_or("").find("\"light." + mark + "_bathroom\""), std::string::npos)
      << mark << " " << *base::ToJson(layers);
  EXPECT_EQ(a.Post("/api/v1/layers/services",
                   R"({"entity_id":"light.)" + mark + R"(_bathroom","domain":"script","service":"turn_on"})"),
            R"({"error":{"code":"forbidden","message":"a service of another domain"}})" "\n 403");

  // Both nodes are reachable.
  base::Json roles = a.Get("/api/v1/roles");
  std::map<std::string, bool> reachable;
  for (const base::Json& n : roles["nodes"].items()) reachable[n["id"].string_value()] = n["reachable"].bool_value();
  EXPECT_EQ(reachable, (std::map<std::string, bool>{{a.self(), true}, {bID, true}})) << *base::ToJson(roles);

  // A chat with the local model service runs where the model is: once B has told A of
  // its model, A's check-up of its model settings runs on B, and A's task log says so.
  base::Json cluster;
  ASSERT_TRUE(eventually([&] {
    cluster = a.Get("/api/v1/cluster");
    for (const base::Json& n : cluster["nodes"].items())
      if (n["id"].string_value() == bID)
        for (const base::Json& c : n["resources"]["capabilities"].items())
          if (c.string_value() == "model:qwen2.5:latest") return true;
    return false;
  }, seconds(20))) << *base::ToJson(cluster["nodes"]);
  EXPECT_TRUE(a.Send("PUT", "/api/v1/intelligence/ai",
                     R"({"enabled":true,"provider":"local","baseURL":"http://127.0.0.1:9/v1","model":"qwen2.5"})")
                  .ends_with(" 200"));
  std::string checkup = a.Post("/api/v1/intelligence/ai/checkup", "{}");
  EXPECT_TRUE(checkup.ends_with(" 200")) << checkup;
  std::map<std::string, int> chats;
  cluster = a.Get("/api/v1/cluster");
  for (const base::Json& t : cluster["tasks"].items())
    if (t["kind"].string_value() == "ai.chat" && t["ok"].bool_value()) chats[t["node"].string_value()]++;
  EXPECT_EQ(chats.size(), 1u) << checkup;
  EXPECT_GT(chats[bID], 0) << checkup;
  base::Json asked = base::ParseJson(b.Curl(shellQuote((*llm)->URL() + "/fake/log"))).value_or(base::Json());
  EXPECT_GT(asked.size(), 0u);

  // B answers the home's reads from its copy of A's: fresh while the link is up, marked
  // stale with no device online while A is away, fresh again once A is back (B's clock
  // is moved past the reconnect's wait).
  auto staleOnB = [&](const std::string& path) {
    std::string head = b.Head(path);
    EXPECT_NE(head.find(" 200"), std::string::npos) << head;
    return head.find("\nx-tarvel-stale: 1") != std::string::npos;
  };
  auto ids = [](const base::Json& list) {
    std::vector<std::string> out;
    for (const base::Json& d : list["devices"].items()) out.push_back(d["id"].string_value());
    return out;
  };
  EXPECT_FALSE(staleOnB("/api/v1/devices"));
  EXPECT_EQ(ids(b.Get("/api/v1/devices")), ids(a.Get("/api/v1/devices")));
  ASSERT_TRUE(a.Ip("link set " + va + " down"));
  EXPECT_TRUE(eventually([&] { return staleOnB("/api/v1/devices"); }, seconds(10)));
  base::Json home = b.Get("/api/v1/home");
  EXPECT_EQ(home["devicesOnline"].number_text(), "0") << *base::ToJson(home);
  EXPECT_TRUE(home["backend"]["dataNodeDown"].bool_value()) << *base::ToJson(home);
  EXPECT_NE(b.Get("/api/v1/devices")["devices"].size(), 0u);
  ASSERT_TRUE(a.Ip("link set " + va + " up"));
  EXPECT_TRUE(eventually([&] {
    b.hub->Command("clock +5s");
    return !staleOnB("/api/v1/devices");
  }, seconds(20)));
}

}  // namespace
}  // namespace tarvel
