/*
 * Table-driven tests of the plugin API's pure helpers: which capabilities a device offers, how
 * rooms match a capability list, the short room summary, event classes, the latency ring and how
 * an error text becomes an HTTP error reply. The JSON cases compare the writer's compact text
 * exactly, so member order and the order of rooms are part of what they check.
 */
#include "api/pluginapi/plugin_ops.h"

#include <gtest/gtest.h>

#include "api/pluginapi/pluginapi.h"
#include "base/http.h"

namespace tarvel::api {
namespace {

std::string text(const base::Json& v) {
  base::JsonWriter w;
  w.Value(v);
  return w.text();
}

// caps may be empty, and the device then keeps default capability flags.
model::Device device(std::string id, std::string room, std::string type, std::function<void(model::Capabilities&)> caps) {
  model::Device d;
  d.ID = std::move(id);
  d.Room = std::move(room);
  d.Type = std::move(type);
  if (caps) caps(d.Caps);
  return d;
}

// The cases show that type and flags combine: a light gives power with no flags, a contact device
// gives door only with the contact flag, and a switch with that flag still gives only power. The
// lists come out sorted by name.
TEST(DeviceCaps, FromFlagsAndType) {
  struct Case {
    model::Device d;
    std::vector<std::string> caps;
  } cases[] = {
      {device("l", "", "light", nullptr), {"power"}},
      {device("c", "", "contact", nullptr), {}},
      {device("c2", "", "contact", [](model::Capabilities& c) { c.contact = true; }), {"door"}},
      {device("m", "", "switch", [](model::Capabilities& c) { c.contact = true; }), {"power"}},
      {device("w", "", "window", nullptr), {"window"}},
      {device("t", "", "climate", [](model::Capabilities& c) { c.targetTemperature = c.temperature = true; }),
       {"climate", "temperature"}},
      {device("x", "", "sensor", [](model::Capabilities& c) { c.occupancy = c.powerMeter = c.energyMeter = c.media = c.press = true; }),
       {"energy", "mediaPlayback", "powerConsumption", "presence"}},
      {device("s", "", "smokeSensor", nullptr), {"smoke"}},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceCaps(c.d), c.caps) << c.d.ID;
}

// A room fits when it has every required capability, and it is partial when it has some of them,
// with the rest listed as missing. A room with none is left out, like bath in the first case, and
// a device with no room never appears. An empty requirement fits every room that has a device, and
// a duplicated requirement is listed as missing twice.
TEST(CapabilityMatch, FitPartialAndLeftOut) {
  const std::vector<model::Device> devices = {
      device("sw", "hall", "switch", nullptr),
      device("temp", "bath", "sensor", [](model::Capabilities& c) { c.temperature = true; }),
      device("dim", "living", "light", [](model::Capabilities& c) { c.brightness = c.power = true; }),
      device("motion", "living", "sensor", [](model::Capabilities& c) { c.motion = true; }),
      device("loose", "", "light", nullptr),
  };
  const std::map<std::string, std::string> names = {{"living", "Living room"}};
  struct Case {
    std::vector<std::string> required, optional;
    std::string want;
  } cases[] = {
      {{"power", "brightness"},
       {"motion", "color"},
       R"({"fit":[{"room":"living","roomName":"Living room","devices":{"power":["dim"],"brightness":["dim"]},)"
       R"("optional":{"motion":["motion"]}}],"partial":[{"room":"hall","roomName":"","devices":{"power":["sw"]},)"
       R"("optional":{},"missing":["brightness"]}]})"},
      {{},
       {},
       R"({"fit":[{"room":"bath","roomName":"","devices":{},"optional":{}},{"room":"hall","roomName":"","devices":{},)"
       R"("optional":{}},{"room":"living","roomName":"Living room","devices":{},"optional":{}}],"partial":[]})"},
      {{"lock"}, {}, R"({"fit":[],"partial":[]})"},
      {{"power", "lock", "lock"},
       {},
       R"({"fit":[],"partial":[{"room":"hall","roomName":"","devices":{"power":["sw"]},"optional":{},"missing":["lock","lock"]},)"
       R"({"room":"living","roomName":"Living room","devices":{"power":["dim"]},"optional":{},"missing":["lock","lock"]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(matchCapabilities(devices, names, c.required, c.optional)), c.want);
}

// Uses one decimal with a trailing ".0" dropped (21.04 gives "21°") and joins the parts with " ·
// "; 20.25 gives "20.3°" and -0.05 gives "-0.1°".
TEST(RoomSummary, LitAndTemperature) {
  struct Case {
    bool lit;
    std::optional<double> t;
    std::string want;
  } cases[] = {{true, 21.5, "lit · 21.5°"}, {false, 21.04, "21°"}, {true, std::nullopt, "lit"},
               {false, std::nullopt, ""},   {false, 20.25, "20.3°"}, {false, -0.05, "-0.1°"}};
  for (const Case& c : cases) EXPECT_EQ(roomSummary(c.lit, c.t), c.want);
}

// Plugin events ending in a door-bell ring are classed as door, while other plugin events are
// classed as plugin; "X_NETWORK" matches no network rule and falls back to device.
TEST(EventClass, FirstRuleWins) {
  struct Case {
    std::string type, cls;
  } cases[] = {{"ROOM_BECAME_OCCUPIED", "occupancy"}, {"PLUGIN_DOOR_BELL_RING", "door"}, {"PLUGIN_X_RING", "plugin"},
               {"WAN_DOWN", "network"},                {"AUTOMATION_FIRED", "automation"}, {"ACTION_RESULT", "action"},
               {"SMOKE_DETECTED", "safety"},           {"LIGHT_ON", "device"},             {"X_NETWORK", "device"}};
  for (const Case& c : cases) EXPECT_EQ(eventClass(c.type), c.cls) << c.type;
}

// 600 samples of i ms + 1 µs leave the last 512 (89..600 ms) in the ring. The percentiles are
// s[n/2], s[⌊0.95n⌋] and s[⌊0.99n⌋], so P95 for 99 samples is s[94] = 0.95 ms. P99 appears only
// once there are 100 samples, rows sort by op name, and JSON leaves out an absent p99Ms.
TEST(PerfRing, KeepsTheLast512AndP99FromAHundred) {
  PerfRing ring;
  for (int i = 1; i <= 600; i++) ring.Record("state.get", std::chrono::microseconds(i * 1000 + 1));
  for (int i = 1; i <= 99; i++) ring.Record("rooms.list", std::chrono::microseconds(i * 10));
  std::vector<LatencyRow> rows = ring.Summary();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Op, "rooms.list");
  EXPECT_EQ(rows[0].Count, 99);
  EXPECT_FALSE(rows[0].P99Ms.has_value());
  EXPECT_DOUBLE_EQ(rows[0].P50Ms, 0.5);  // s[49] of 10..990 µs
  EXPECT_EQ(rows[1].Count, 512);
  // Samples 89..600 ms are held: s[256] = 345.001, s[486] = 575.001, s[506] = 595.001.
  EXPECT_DOUBLE_EQ(rows[1].P50Ms, 345.001);
  EXPECT_DOUBLE_EQ(rows[1].P95Ms, 575.001);
  ASSERT_TRUE(rows[1].P99Ms.has_value());
  EXPECT_DOUBLE_EQ(*rows[1].P99Ms, 595.001);
  auto j = base::ToJson(rows[0]);
  EXPECT_EQ(*j, R"({"op":"rooms.list","count":99,"p50Ms":0.5,"p95Ms":0.95})");
}

// A known code before a colon is peeled off: "refused" and "quota" give 409 and 413, and
// "unavailable: refused:" loses both prefixes. The time-out text becomes timed_out 504 and keeps
// its full message. Anything else, including a bare "refused" with no colon, becomes failed 502
// with the whole text.
TEST(WritePluginAnswerError, PeelsKnownCodes) {
  struct Case {
    std::string text;
    std::string reply;
  } cases[] = {
      {"unavailable: the plugin did not answer in time",
       R"({"error":{"code":"timed_out","message":"unavailable: the plugin did not answer in time"}})" "\n 504"},
      {"unavailable: refused: not now", R"({"error":{"code":"refused","message":"not now"}})" "\n 409"},
      {"quota: disk: full", R"({"error":{"code":"quota","message":"disk: full"}})" "\n 413"},
      {"it broke: badly", R"({"error":{"code":"failed","message":"it broke: badly"}})" "\n 502"},
      {"refused", R"({"error":{"code":"failed","message":"refused"}})" "\n 502"},
  };
  for (const Case& c : cases) {
    base::ResponseRecorder rec;
    writePluginAnswerError(rec, base::Error(c.text));
    EXPECT_EQ(rec.body() + " " + std::to_string(rec.code()), c.reply) << c.text;
  }
}

}  // namespace
}  // namespace tarvel::api
