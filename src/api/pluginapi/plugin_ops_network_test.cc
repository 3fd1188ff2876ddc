// The network family in process: how a home device is connected (network.client), and
// which of the family's operations a community plugin may be given at all.
#include <gtest/gtest.h>

#include "api/network.h"
#include "api/pluginapi/pluginapi.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "api/server.h"
#include "base/files.h"
#include "plugins/ops.h"
#include "plugins/permissions.h"

namespace tarvel::api {
namespace {

// Each test runs against one plugin, kNet, started with the permissions network.read and
// network.status.read.
class NetworkOpsTest : public testing::PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    Start(R"("permissions": {"required": ["network.read", "network.status.read"]},)", plugins::testing::kDeclarative,
          kNet);
  }
  // Calls the op's handler straight from the server's table, with a background context and kNet's
  // session, and returns either the error message or the compact JSON text. That way both outcomes
  // compare as plain strings; an op missing from the table makes at() throw.
  std::string Run(const std::string& op, const std::string& args) {
    auto parsed = base::ParseJson(args);
    EXPECT_TRUE(parsed.ok()) << args;
    base::Result<base::Json> got = handlers(*server_).at(op)(base::Context::Background(), *session(kNet), *parsed);
    if (!got.ok()) return got.error().message();
    base::JsonWriter w;
    w.Value(*got);
    return w.text();
  }
  static constexpr const char kNet[] = "demo.plugins.net";
};

TEST_F(NetworkOpsTest, AConfirmedClientTellsHowItsDeviceIsConnected) {
  NetObservation o;
  o.Provider = "lab:router";
  o.Reachable = true;
  NetAP ap;
  ap.ID = "ap1";
  ap.Name = "Hall";
  ap.Band = "5g";
  ap.Up = true;
  o.APs = {ap};
  for (int i = 0; i < 2; i++) {
    NetClientObs c;
    c.MAC = "ac:de:48:00:00:0" + std::to_string(i);
    c.Connection = "wifi";
    c.AP = "ap1";
    c.Online = true;
    c.IP = "192.168.1.5" + std::to_string(i);
    o.Clients.push_back(c);
  }
  ASSERT_TRUE(server_->network().Ingest(o).saved.ok());
  // Edits the stored model in place: the client is looked up by the clientID of its MAC, and at()
  // throws if ingest did not create it.
  auto bind = [this](int i, const std::string& status, int rssi) {
    server_->network().Change([&](netmodel::NetDoc& doc) {
      netmodel::NetClient& c = doc.Clients.at(netmodel::clientID("ac:de:48:00:00:0" + std::to_string(i)));
      c.BindStatus = status;
      c.Device = "tv";
      c.RSSI = rssi;
    });
  };
  bind(1, "LIKELY", -50);
  EXPECT_EQ(Run("network.client", R"({"device":"tv"})"), R"({"found":false})") << "only a confirmed binding counts";
  struct Case {
    int rssi;
    std::string en, zh;
  };
  for (const Case& c : {Case{-70, "good (-70 dBm)", "好（-70 dBm）"}, Case{-80, "weak (-80 dBm)", "弱（-80 dBm）"},
                        Case{-81, "very weak (-81 dBm)", "很差（-81 dBm）"}}) {
    bind(0, "CONFIRMED", c.rssi);
    // The device is given with surrounding spaces and still matches the binding "tv".
    const std::string got = Run("network.client", R"({"device":" tv "})");
    EXPECT_NE(got.find(R"("signal":{"en":")" + c.en + R"(","zh":")" + c.zh + R"("})"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("found":true,"online":true,"connection":{"en":"Wi-Fi","zh":"Wi-Fi"},"ip":"192.168.1.50")"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find(R"("accessPoint":"Hall 5g")"), std::string::npos) << got;
    EXPECT_EQ(got.find("ac:de"), std::string::npos) << "never the MAC: " << got;
  }
}

// Saving fails because a directory stands at the file's path; the publish reports it with the
// "unavailable" prefix, yet the summary already counts the merged provider.
TEST_F(NetworkOpsTest, APublicationThatCannotBeSavedIsAnError) {
  // A directory where the file belongs: every write of it fails.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(server_->pluginDir(), "network.json"), 0700).ok());
  const std::string got = Run("network.publish", R"({"observation":{"reachable":true,"wan":{"up":true}}})");
  EXPECT_TRUE(got.starts_with("unavailable: the network model could not be saved: ")) << got;
  // The merge itself stands in memory; the next save writes it.
  EXPECT_EQ(Run("network.summary", "{}").substr(0, 50), R"({"providers":1,"reachable":1,"accessPoints":0,"wan)");
}

// A blank provider yields NETWORK_PROVIDER_UNAVAILABLE. A null observation with a non-text
// provider yields no events, and field names match in any case. As the topology shows, the
// provider ends up as the plugin id plus ":default", and a WAN given only "up" reports ipv4 and
// ipv6 false.
TEST_F(NetworkOpsTest, APublicationWithoutAnObservationIsAnUnreachableReport) {
  EXPECT_EQ(Run("network.publish", R"({"provider":" "})"), R"({"ok":true,"events":["NETWORK_PROVIDER_UNAVAILABLE"]})");
  EXPECT_EQ(Run("network.publish", R"({"observation":null,"provider":7})"), R"({"ok":true,"events":[]})");
  EXPECT_EQ(Run("network.publish", R"({"observation":{"Reachable":true,"WAN":{"UP":true}}})"),
            R"({"ok":true,"events":[]})")
      << "names match without regard to case";
  const std::string topology = Run("network.topology", "{}");
  EXPECT_NE(topology.find(R"({"providers":[{"id":"demo.plugins.net:default","status":"ok",)"), std::string::npos)
      << topology;
  EXPECT_NE(topology.find(R"("wan":{"up":true,"ipv4":false,"ipv6":false})"), std::string::npos) << topology;
}

// Goes over every public op in the network family; for a COMMUNITY wasm plugin, only
// network.summary's permission passes tierAllows, and every other op must be refused with its
// permission named.
TEST(NetworkOpsTiers, ACommunityPluginMayReadTheSummaryAlone) {
  for (const plugins::OpSpec& op : plugins::publicOps()) {
    if (!op.Name.starts_with("network.")) continue;
    const std::vector<std::string> required = {op.Permission};
    const base::Status st = plugins::tierAllows("COMMUNITY", required, {}, "wasm");
    if (op.Name == "network.summary")
      EXPECT_TRUE(st.ok()) << st.error().message();
    else
      EXPECT_EQ(st.error().message(), op.Permission + " is not available to community plugins") << op.Name;
  }
}

}  // namespace
}  // namespace tarvel::api
