/*
 * Checks both ways of building a room's drawing state. The model way runs over hand-built devices
 * and is compared as exact JSON text, including the glow blend of coloured lights. The live way
 * takes presence from an occupancy belief or else from the sensors. All times are fixed against
 * kNow, so detection ages are exact.
 */
#include "api/room_state.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/json.h"

namespace tarvel::api {
namespace {

using namespace std::chrono_literals;

// A fixed instant, so sensor ages and the 6-hour freshness cut are reproducible.
const base::Time kNow = base::Time::Unix(1700000000);

// An online device of a type whose state the test sets.
model::Device dev(std::string type, std::function<void(model::DeviceState&)> set = nullptr, bool online = true) {
  model::Device d;
  // All devices share the id "d" and the room "r", since roomSpatialState is handed a room's
  // devices directly.
  d.ID = "d";
  d.Room = "r";
  d.Type = std::move(type);
  d.Online = online;
  if (set) set(d.State);
  return d;
}

// An online light; a brightness left unset counts as full in the model way.
model::Device light(std::optional<bool> power, std::optional<double> brightness = std::nullopt) {
  return dev("light", [&](model::DeviceState& s) {
    s.power = power;
    s.brightness = brightness;
  });
}

// A sensor whose motion or occupancy reading last changed age before kNow.
model::Device sensor(const char* kind, bool reading, base::Duration age) {
  return dev("sensor", [&](model::DeviceState& s) {
    (std::string_view(kind) == "motion" ? s.motion : s.occupancy) = reading;
    s.lastChanged = kNow.Add(-age);
  });
}

std::string json(const RoomSpatialState& s) { return *base::ToJson(s); }

TEST(RoomStatesModel, FromTheDevicesOfARoom) {
  model::Room room;
  room.id = "r";
  model::Room warm = room;
  warm.temperature = 19.5;
  // Builds a climate device with a mode, a target and a current temperature; nullopt leaves a
  // field unset.
  auto climate = [](const char* mode, std::optional<double> target, std::optional<double> current) {
    return dev("climate", [=](model::DeviceState& s) {
      s.hvacMode = mode;
      s.targetTemperature = target;
      s.temperature = current;
    });
  };
  auto curtain = [](std::optional<double> position, std::optional<bool> open) {
    return dev("curtain", [=](model::DeviceState& s) {
      s.position = position;
      s.open = open;
    });
  };
  // The default warm glow as serialized; every row without lit coloured lights expects it.
  const std::string warmGlow = R"("glow":{"r":1,"g":0.706,"b":0.353})";
  struct Case {
    const char* name;
    model::Room room;
    std::vector<model::Device> devices;
    bool connected;
    std::string want;
  };
  // Rows show the omitted fields: presence, temperature, target, hvac and cover position appear
  // only when some device supplies them.
  const std::vector<Case> cases = {
      {"nothing", room, {}, true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"unavailable":0,"freshness":"live"})"},
      {"a light at 50 % and one without brightness", room, {light(true, 50), light(true), light(false, 80)}, true,
       R"({"id":"r","lightsOn":2,"lightsTotal":3,"brightness":0.75,"visualLight":0.8901408311032395,)" + warmGlow +
           R"(,"unavailable":0,"freshness":"live"})"},
      {"offline devices count as unavailable and nothing else", room,
       {dev("light", [](model::DeviceState& s) { s.power = true; }, false), sensor("motion", true, 1min)}, true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"presence":"occupied","unavailable":1,"freshness":"live"})"},
      {"the later of two climate devices", room, {climate("cool", 22, 26), climate("heat", 21, 18)}, true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"temperature":18,"targetTemperature":21,"hvac":"heating","unavailable":0,"freshness":"live"})"},
      {"a climate device that is off gives no target; the room's own temperature wins", warm,
       {climate("off", 22, 26)}, true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"temperature":19.5,"hvac":"off","unavailable":0,"freshness":"live"})"},
      {"other climate modes", room, {climate("heat_cool", 22, std::nullopt), climate("fan_only", std::nullopt, std::nullopt)},
       true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"targetTemperature":22,"hvac":"fan","unavailable":0,"freshness":"live"})"},
      {"covers: a position, an open curtain without one, a closed one, and one with neither", room,
       {curtain(40, std::nullopt), curtain(std::nullopt, true), curtain(std::nullopt, false),
        curtain(std::nullopt, std::nullopt)},
       true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"coverPosition":46.666666666666664,"unavailable":0,"freshness":"live"})"},
      {"a clear reading", room, {sensor("occupancy", false, 1min)}, true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"presence":"clear","unavailable":0,"freshness":"live"})"},
      {"a stale detection beside a clear reading", room, {sensor("motion", true, 7h), sensor("occupancy", false, 1min)},
       true,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"presence":"unknown","unavailable":0,"freshness":"live"})"},
      {"Home Assistant disconnected", room, {sensor("occupancy", true, 1min)}, false,
       R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,)" + warmGlow +
           R"(,"presence":"unknown","unavailable":0,"freshness":"offline"})"},
  };
  // Traces: lights at 50 and unset average (0.5 + 1) / 2 = 0.75, and the one that is off counts
  // only in lightsTotal. Cool then heat leaves heating with 21 and 18. The curtains give (40 + 100
  // + 0) / 3. Stale motion beside a clear reading is unknown, and a disconnection turns a fresh
  // detection into unknown.
  for (const Case& c : cases) EXPECT_EQ(json(roomSpatialState(c.room, c.devices, c.connected, kNow)), c.want) << c.name;
}

TEST(RoomStatesModel, TheGlowOfTheLights) {
  model::Room room;
  room.id = "r";
  auto lamp = [](std::optional<double> kelvin, std::optional<std::array<double, 2>> hs) {
    return dev("light", [=](model::DeviceState& s) {
      s.power = true;
      s.colorTemperature = kelvin;
      s.hsColor = hs;
    });
  };
  // A colour temperature beats the light's HS colour.
  RoomSpatialState tinted = roomSpatialState(room, {lamp(4000, std::array<double, 2>{0, 100})}, true, kNow);
  // The single light's kelvin is the mean, and the glow equals GlowTint at that temperature.
  EXPECT_EQ(tinted.ColorTempKelvin, 4000);
  EXPECT_EQ(*base::ToJson(tinted.Glow), *base::ToJson(live::GlowTint(4000)));
  // Without one, the glow moves 28 % of the way to the mean HS colour.
  RoomSpatialState red = roomSpatialState(room, {lamp(std::nullopt, std::array<double, 2>{0, 100})}, true, kNow);
  EXPECT_FALSE(red.ColorTempKelvin);
  // The HS colour here has red 1 and green and blue 0, so red stays 1 while green and blue keep 1
  // − 0.28 = 0.72 of their warm values.
  EXPECT_DOUBLE_EQ(red.Glow.R, 1);
  EXPECT_DOUBLE_EQ(red.Glow.G, 0.706 * 0.72);
  EXPECT_DOUBLE_EQ(red.Glow.B, 0.353 * 0.72);
}

TEST(RoomStatesLive, PresenceFromTheBeliefOrTheSensors) {
  auto motion = [](bool on) {
    live::Observation o;
    o.EntityID = "binary_sensor.m";
    o.Kind = std::string(live::kKindMotion);
    o.Quality = std::string(live::kQualityOK);
    o.On = on;
    o.Changed = kNow.Add(-1min);
    return o;
  };
  // withMotion holds one motion reading that is off and a minute old; bare has no observations.
  live::RoomLiveState withMotion = live::ComputeRoom("r", {motion(false)}, true, kNow);
  live::RoomLiveState bare = live::ComputeRoom("r", {}, true, kNow);
  struct Case {
    const char* name;
    live::RoomLiveState state;
    std::optional<live::RoomOccupancyBelief> belief;
    std::string presence;
  };
  // A belief with only its state set, the one field fromLive reads.
  auto with = [&](const char* state) {
    live::RoomOccupancyBelief b;
    b.State = state;
    return b;
  };
  // A belief decides whatever the sensors show; without one, the off motion reading gives "clear"
  // and no sensor leaves presence empty.
  const std::vector<Case> cases = {
      {"likely empty", withMotion, with("likely_empty"), "clear"},
      {"likely occupied", bare, with("likely_occupied"), "occupied"},
      {"uncertain", withMotion, with("uncertain"), "unknown"},
      {"no belief, a motion sensor reading off", withMotion, std::nullopt, "clear"},
      {"no belief, no sensor", bare, std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fromLive(kNow, c.state, c.belief).Presence, c.presence) << c.name;
  // With no belief and no sensors the presence field is omitted entirely, like the other empty
  // optionals.
  EXPECT_EQ(json(fromLive(kNow, bare, std::nullopt)),
            R"({"id":"r","lightsOn":0,"lightsTotal":0,"brightness":0,"visualLight":0,"glow":{"r":1,"g":0.706,"b":0.353},)"
            R"("unavailable":0,"freshness":"live"})");
}

}  // namespace
}  // namespace tarvel::api
