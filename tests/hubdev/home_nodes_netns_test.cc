// Two hubdev processes of one Home, each in a network namespace of its own joined by a
// veth link: A holds the Home's data and adopts B. Each shares its devices with the
// other (one device of each carries the same hardware key, so the Home lists it once
// with two paths), A acts on B's devices and calls its entities through B's layer.
// Needs root and `ip netns` (skipped otherwise).
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "netns_nodes.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

TEST(HubdevHomeNodes, DevicesAndLayersAcrossNodes) {
  if (std::string why = netnsNodesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsNode a("a", "10.77.0.1"), b("b", "10.77.0.2");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(joinNodes(a, b));

  // The bedroom light of each home names the same hardware; B's devices have ids of
  // their own.
  const std::string mac = "light.bedroom=mac:AA:BB:CC:DD:EE:01";
  ASSERT_TRUE(adoptPair(a, b,
                        {.aArgs = {"--ha-connection", mac, "--client", "tablet-token:control"},
                         .bArgs = {"--ha-device-suffix", "_b", "--ha-connection", mac}}));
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
  EXPECT_NE(base::ToJson(roles).value_or("").find(bID), std::string::npos) << *base::ToJson(roles);
}

}  // namespace
}  // namespace tarvel
