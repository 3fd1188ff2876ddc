/*
 * Tests the module catalog: the built-in catalog returned by Default(), the JSON form of a module
 * and its hardware needs, the Dependents query, and how Load refuses or accepts hand-written
 * documents. The helper joined flattens id lists so a whole order or result is checked in one
 * expectation. The helper doc wraps module entries in a schema-1 document whose only external
 * provider is "openwrt-router", so cases can refer to "external:openwrt-router".
 */
#include "modules/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::modules {
namespace {

// Joins ids with commas in their given order, with no comma before the first; an empty list gives
// "", which the Dependents checks use to mean no dependents.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

TEST(Catalog, BuiltInHasItsComponentsInDependencyOrder) {
  const Catalog& c = Default();
  EXPECT_EQ(c.Schema, 1);
  // The list starts with tarvel and ends with deconz, so the listing order differs from the order
  // computed below.
  ASSERT_EQ(c.Modules.size(), 33u);
  EXPECT_EQ(c.Modules.front().ID, "tarvel");
  EXPECT_EQ(c.Modules.back().ID, "deconz");
  EXPECT_EQ(In(c.External.at("openwrt-router"), "zh"), "家里已有的 OpenWrt 路由器（用 OpenWrt 插件连接）");
  // The ASSERT on ok() guards the dereference of the result on the next check.
  auto order = c.order();
  ASSERT_TRUE(order.ok()) << order.error().message();
  // Every id is in alphabetical order except homeassistant, which comes ahead of deconz.
  EXPECT_EQ(joined(*order),
            "adguard,cloudflare,homeassistant,deconz,esphome,grafana,homebridge,influxdb,jellyfin,localai,mariadb,"
            "matter,mealie,mqtt,music-assistant,nas,nodered,nvr,openwakeword,openwrt,piper,plex,routing-engine,"
            "routing-gateway,syncthing,tailscale,tarvel,uptime-kuma,vscode,whisper,wireguard,zigbee2mqtt,zwave");
  // Managed leaves out 2 of the 33 modules, tarvel and homeassistant, and returns the rest sorted;
  // openwrt is among them.
  const std::vector<std::string> managed = c.Managed();
  EXPECT_EQ(managed.size(), 31u);
  EXPECT_EQ(std::count(managed.begin(), managed.end(), "tarvel"), 0);
  EXPECT_EQ(std::count(managed.begin(), managed.end(), "homeassistant"), 0);
  EXPECT_EQ(std::count(managed.begin(), managed.end(), "openwrt"), 1);
  EXPECT_TRUE(std::is_sorted(managed.begin(), managed.end()));
}

TEST(Catalog, ModuleJSONWritesHardwareAlwaysAndOmitsEmptyMembers) {
  const Catalog& c = Default();
  auto mqtt = base::ToJson(*c.Find("mqtt"));
  ASSERT_TRUE(mqtt.ok());
  // Empty lists such as conflicts or recommends are absent from the output, while "hardware" is
  // written as {} even when it has no members.
  EXPECT_EQ(*mqtt,
            R"({"id":"mqtt","kind":"container","tier":"optional","profiles":["mqtt"],"name":{"en":"MQTT broker","zh":"MQTT"},)"
            R"("summary":{"en":"For devices that speak MQTT (Zigbee2MQTT, ESPHome, Tasmota).","zh":"给使用 MQTT 的设备用（Zigbee2MQTT、ESPHome、Tasmota）。"},)"
            R"("requires":["homeassistant"],"images":["docker.io/library/eclipse-mosquitto:2"],"downloadMB":10,"ramMB":32,)"
            R"("diskGB":1,"hardware":{},"provides":["mqtt"],"license":"EPL-2.0","ui":"#/integrations"})");
  // A non-empty hardware block writes only its set members: NIC count, virtualization flag and
  // architecture list.
  auto openwrt = base::ToJson(c.Find("openwrt")->Hardware);
  EXPECT_EQ(*openwrt, R"({"minNics":2,"virtualization":true,"arch":["amd64"]})");
}

TEST(Catalog, Dependents) {
  const Catalog& c = Default();
  // Only installed modules that need homeassistant are listed, and they come back sorted.
  EXPECT_EQ(joined(c.Dependents("homeassistant", {{"tarvel", true}, {"homeassistant", true}, {"mqtt", true}}, {})),
            "mqtt,tarvel");
  // The queried module itself is never its own dependent.
  EXPECT_EQ(joined(c.Dependents("homeassistant", {{"homeassistant", true}}, {})), "");
  // A module mapped to false counts as not installed, so mqtt drops out.
  EXPECT_EQ(joined(c.Dependents("homeassistant", {{"mqtt", false}, {"tarvel", true}}, {})), "tarvel");
}

// A catalog document of the given components and the one outside provider.
std::string doc(const std::string& modules) {
  return R"({"schema":1,"external":{"openwrt-router":{"en":"router"}},"modules":[)" + modules + "]}";
}

// Each document must fail to load with exactly the listed message. The one-of check reports before
// the unknown "zz" in requires. An empty external name gives a message ending in a space. A cycle
// is found through a requiresOneOf member. A wrong-typed field passes the decoder's message
// through unchanged.
TEST(Catalog, LoadRefusesBrokenDocuments) {
  const struct {
    std::string modules, error;
  } cases[] = {
      {R"({"id":"a"})", R"(module id "a")"},
      {R"({"id":"Ab"})", R"(module id "Ab")"},
      {R"({"id":")" + std::string(32, 'a') + R"("})", R"(module id ")" + std::string(32, 'a') + R"(")"},
      {R"({"id":"ab"},{"id":"ab"})", "module ab listed twice"},
      {R"({"id":"ab","requiresOneOf":[["cd"]]},{"id":"cd"})", "ab: a one-of group needs at least two choices"},
      {R"({"id":"ab","requires":["zz"],"requiresOneOf":[["cd"]]},{"id":"cd"})",
       "ab: a one-of group needs at least two choices"},
      {R"({"id":"ab","recommends":["external:nope"]})", "ab: unknown external provider nope"},
      {R"({"id":"ab","conflicts":["external:"]})", "ab: unknown external provider "},
      {R"({"id":"ab","requires":["cd"]})", "ab: unknown module cd"},
      {R"({"id":"ab","requires":["cd"]},{"id":"cd","requires":["ab"]})", "dependency cycle: ab → cd → ab"},
      {R"({"id":"ab","requires":["cd"]},{"id":"cd","requiresOneOf":[["ef","ab"]]},{"id":"ef"})",
       "dependency cycle: ab → cd → ab"},
      {R"({"id":"ab","downloadMB":"big"})",
       "json: cannot unmarshal string into Go struct field Module.modules.downloadMB of type int64"},
  };
  for (const auto& tc : cases) {
    auto c = Load(doc(tc.modules));
    ASSERT_FALSE(c.ok()) << tc.modules;
    EXPECT_EQ(c.error().message(), tc.error) << tc.modules;
  }
}

TEST(Catalog, LoadAcceptsGroupsOfTwoAndKnownProviders) {
  // The unknown "extra" field is ignored, and a group of two choices may mix a module with an
  // external provider.
  auto c = Load(doc(R"({"id":"ab","requiresOneOf":[["cd","external:openwrt-router"]],"recommends":["external:openwrt-router"],"extra":1},{"id":"cd"})"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(joined(*c->order()), "cd,ab");
  EXPECT_EQ(In(c->name("external:openwrt-router"), "en"), "router");
  // An unknown id has no name, so name returns an empty value.
  EXPECT_TRUE(c->name("zz").empty());
  // A one-of member counts as needed only while no other member is satisfied.
  EXPECT_EQ(joined(c->Dependents("cd", {{"ab", true}, {"cd", true}}, {})), "ab");
  // Once the external provider is present, ab's one-of group is already satisfied, so cd is no
  // longer needed by ab.
  EXPECT_EQ(joined(c->Dependents("cd", {{"ab", true}, {"cd", true}}, {{"openwrt-router", true}})), "");
}

}  // namespace
}  // namespace tarvel::modules
