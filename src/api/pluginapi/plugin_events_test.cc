/*
 * Tests the class table, the reduced event form and the fan-out. FanOutTest installs three process
 * plugins, run through a fake launcher, and one declarative plugin, each with its own permissions
 * and event list. It then drains each inbox with Poll to see exactly what each plugin received.
 */
#include "api/pluginapi/plugin_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "live/event.h"
#include "plugins/manager.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::api {
namespace {

TEST(EventClass, TheFirstMatchingRowWins) {
  struct Case {
    const char* type;
    const char* cls;
  } cases[] = {
      {"ROOM_BECAME_OCCUPIED", "occupancy"},
      {"ROOM_BECAME_EMPTY", "occupancy"},
      {"PRESENCE_DETECTED", "occupancy"},
      {"MOTION_DETECTED", "occupancy"},
      {"PERSON_ARRIVED", "occupancy"},
      {"DOOR_LEFT_OPEN", "occupancy"},  // "LEFT" anywhere, before the door row
      {"DOOR_OPENED", "door"},
      {"WINDOW_CLOSED", "door"},
      {"ENVIRONMENT_CHANGED", "environment"},
      {"POSSIBLE_SHOWER_SESSION_STARTED", "environment"},
      {"AUTOMATION_FIRED", "automation"},  // not "action": the automation row comes first
      {"ACTION_RESULT", "action"},
      {"HOME_MODE_CHANGED", "mode"},
      {"SMOKE_DETECTED", "safety"},
      {"WATER_LEAK", "safety"},
      {"NETWORK_DEGRADED", "network"},
      {"WAN_DOWN", "network"},
      {"AP_DOWN", "network"},
      {"CLIENT_ROAMED", "network"},
      {"DEVICE_NETWORK_LOST", "device"},  // "NETWORK" only after the start
      {"PLUGIN_ANYTHING", "plugin"},
      {"PLUGINX", "plugin"},
      {"LIGHT_TURNED_ON", "device"},
      {"DEVICE_STATE_CHANGED", "device"},
      {"DEVICE_UNAVAILABLE", "device"},
      {"door_opened", "device"},  // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(eventClass(c.type), c.cls) << c.type;
}

// Sets every member, including entity ids, strength and evidence, so the expected outputs show
// that these never reach the plugin form.
live::HomeEvent event(std::string type, std::map<std::string, base::Json> payload = {}) {
  live::HomeEvent ev;
  ev.ID = "ev_1";
  ev.Type = std::move(type);
  // Half a second past the whole second, which shows up as ".5Z" in the formatted time.
  ev.At = base::Time::Unix(1800000000, 500000000);
  ev.RoomID = "hall";
  ev.EntityIDs = {"binary_sensor.entrance_door"};
  ev.DeviceIDs = {"dev_door"};
  ev.Source = "ha";
  ev.Strength = 0.9;
  ev.Evidence = {"contact"};
  ev.Payload = std::move(payload);
  return ev;
}

std::string text(const base::Json& j) { return *base::ToJson(j); }

TEST(PluginEventDTO, OnlyTheShownMembers) {
  struct Case {
    const char* name;
    bool devices;
    std::map<std::string, base::Json> payload;
    std::string want;
  } cases[] = {
      {"only brightness: no data", false, {{"brightness", 80}},
       R"({"id":"ev_1","type":"LIGHT_TURNED_ON","class":"device","at":"2027-01-15T08:00:00.5Z","room":"hall","source":"ha"})"},
      {"from and to of three, devices shown", true, {{"kind", "x"}, {"to", "on"}, {"from", "off"}},
       R"({"id":"ev_1","type":"LIGHT_TURNED_ON","class":"device","at":"2027-01-15T08:00:00.5Z","room":"hall",)"
       R"("source":"ha","devices":["dev_door"],"data":{"from":"off","to":"on"}})"},
      {"null stays null, in the listed order", false, {{"value", base::Json()}, {"cause", "user"}},
       R"({"id":"ev_1","type":"LIGHT_TURNED_ON","class":"device","at":"2027-01-15T08:00:00.5Z","room":"hall",)"
       R"("source":"ha","data":{"cause":"user","value":null}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(pluginEventDTO(c.devices, event("LIGHT_TURNED_ON", c.payload))), c.want) << c.name;

  live::HomeEvent none = event("LIGHT_TURNED_ON");
  none.DeviceIDs.clear();
  // With device.read but an empty device list, no devices member appears.
  EXPECT_EQ(text(pluginEventDTO(true, none)).find("devices"), std::string::npos) << "no devices, no member";
}

// Running plugins with code (a stand-in launcher) and one declarative plugin.
class FanOutTest : public plugins::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    plugins::Hooks hooks;
    hooks.Launch = launcher.Hook();
    m = open(std::move(hooks));
    // doors wants door only. seer wants occupancy and door and may read devices. deaf lists
    // events.subscribe only as optional, and it is not granted. plain subscribes but is
    // declarative.
    add("demo.plugins.doors", R"({"required": ["events.subscribe"]})", R"(["door"])");
    add("demo.plugins.seer", R"({"required": ["events.subscribe", "device.read"]})", R"(["occupancy", "door"])");
    // Asks for the subscription, which the owner did not grant.
    add("demo.plugins.deaf", R"({"required": ["device.read"], "optional": ["events.subscribe"]})", R"(["door"])");
    add("demo.plugins.plain", R"({"required": ["events.subscribe"]})", R"(["door"])", plugins::testing::kDeclarative);
  }
  void add(const std::string& id, const std::string& permissions, const std::string& events,
           const std::string& runtime = plugins::testing::processRuntime("interactive")) {
    const std::string extra = R"("permissions": )" + permissions + R"(, "events": )" + events + ",";
    std::string manifest = plugins::testing::manifestJSON(id, runtime, extra);
    const std::string categories = R"("categories": ["presence", "network"])";
    // Relies on the fixture's manifest containing this exact categories text. If it did not, find
    // would return npos and replace would throw.
    manifest.replace(manifest.find(categories), categories.size(), R"("categories": ["household_state", "home_metadata"])");
    plugins::FileMap files;
    // Only plugins with code get an executable under runtime/PLATFORM/plugin.
    if (runtime != plugins::testing::kDeclarative) files["runtime/" + base::HostPlatform() + "/plugin"] = "#!/bin/sh\n";
    install(*m, plugins::testing::signedPackage(manifest, files));
    ASSERT_NE(m->Session(id), nullptr) << id;
  }
  // The payloads queued for a plugin, emptying its inbox.
  std::vector<std::string> inbox(const std::string& id) {
    std::vector<std::string> out;
    // Takes up to 100 messages with a background context. Every queued message must be of kind
    // event.
    for (const plugins::InboxMessage& msg : m->Session(id)->Poll(base::Context::Background(), 100, {})) {
      EXPECT_EQ(msg.Kind, "event");
      out.push_back(msg.ID + " " + text(msg.Payload));
    }
    return out;
  }

  plugins::testing::FakeLauncher launcher;
  std::unique_ptr<plugins::Manager> m;
};

TEST_F(FanOutTest, EachPluginGetsItsClassesInItsOwnForm) {
  live::HomeEvent door = event("DOOR_OPENED", {{"to", "on"}});
  const base::Time now = door.At.Add(std::chrono::seconds(1));
  fanOutPluginEvent(m.get(), now, door);
  // The same id is pushed twice, but each inbox should hold it once.
  fanOutPluginEvent(m.get(), now, door);  // the same id once
  live::HomeEvent light = event("LIGHT_TURNED_ON");
  light.ID = "ev_2";
  // A device-class event that no plugin subscribes to, so it should appear in no inbox.
  fanOutPluginEvent(m.get(), now, light);

  const std::string base = R"({"id":"ev_1","type":"DOOR_OPENED","class":"door","at":"2027-01-15T08:00:00.5Z",)"
                           R"("room":"hall","source":"ha")";
  EXPECT_EQ(inbox("demo.plugins.doors"), std::vector<std::string>{"ev_1 " + base + R"(,"data":{"to":"on"}})"});
  // seer holds device.read, so its copy alone carries dev_door.
  EXPECT_EQ(inbox("demo.plugins.seer"),
            std::vector<std::string>{"ev_1 " + base + R"(,"devices":["dev_door"],"data":{"to":"on"}})"});
  EXPECT_TRUE(inbox("demo.plugins.deaf").empty()) << "without events.subscribe";
  ASSERT_NE(m->Session("demo.plugins.plain"), nullptr);
  // plain is running, but its metrics show nothing queued.
  EXPECT_EQ(m->MetricsOf("demo.plugins.plain").EventsQueued, 0) << "a plugin without code";
}

TEST_F(FanOutTest, AResyncEventReachesPluginsOnlyWhileFresh) {
  struct Case {
    int age;
    base::Json resync;
    bool delivered;
  } cases[] = {{9, true, true}, {11, true, false}, {11, false, true}, {11, "true", true}};
  int n = 0;
  for (const Case& c : cases) {
    live::HomeEvent ev = event("DOOR_OPENED", {{"resync", c.resync}});
    // Each case gets a new id so that the duplicate rule cannot hide a delivery.
    ev.ID = "ev_r" + std::to_string(++n);
    fanOutPluginEvent(m.get(), ev.At.Add(std::chrono::seconds(c.age)), ev);
    EXPECT_EQ(inbox("demo.plugins.doors").size(), c.delivered ? 1u : 0u) << c.age << " s, " << text(c.resync);
  }
}

}  // namespace
}  // namespace tarvel::api
