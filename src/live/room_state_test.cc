/*
 * Tests ComputeRoom against hand-built observations, the JSON record of an empty offline room, the
 * colour helpers with worked numbers, and ObservedPresence over a table of rooms. Each case builds
 * observations with ob and with, computes a room at the fixed instant kNow and compares fields.
 * Presence cases go through ComputeRoom first, because ObservedPresence reads a RoomLiveState
 * rather than raw observations.
 */
#include "live/room_state.h"

#include <gtest/gtest.h>

namespace tarvel::live {
namespace {

// A fixed instant, so that the record's "at" and every observation's age are the same on each run.
const base::Time kNow = base::Time::Unix(1746113400);

// An observation of a kind and quality whose last change is one minute before kNow, so presence
// checks see it as fresh; quality defaults to "ok".
Observation ob(std::string id, std::string kind, std::string quality = "ok") {
  Observation o;
  o.EntityID = std::move(id);
  o.Kind = std::move(kind);
  o.Quality = std::move(quality);
  o.Changed = kNow.Add(-std::chrono::minutes(1));
  return o;
}
// Takes a copy, applies the setter and returns it, so a whole list of observations can be written
// as one initializer.
Observation with(Observation o, const std::function<void(Observation&)>& set) {
  set(o);
  return o;
}

// Colour channels are sums and products of doubles, so they are compared within 1e-12 rather than
// exactly.
void expectRGB(RGB got, RGB want, const std::string& what) {
  EXPECT_NEAR(got.R, want.R, 1e-12) << what;
  EXPECT_NEAR(got.G, want.G, 1e-12) << what;
  EXPECT_NEAR(got.B, want.B, 1e-12) << what;
}

TEST(ComputeRoomTest, LightsClimateSensorsAndAccess) {
  std::vector<Observation> obs = {
      with(ob("light.a", "light"), [](Observation& o) {
        o.On = true;
        o.Brightness = 0.25;
        o.ColorTempK = 2700;
      }),
      with(ob("light.b", "light"), [](Observation& o) { o.On = false; }),
      ob("light.gone", "light", "unavailable"),
      with(ob("climate.cool", "climate"), [](Observation& o) {
        o.HVAC = "cooling";
        o.Target = 22;
        o.Current = 26;
      }),
      with(ob("climate.heat", "climate"), [](Observation& o) {
        o.HVAC = "heating";
        o.Target = 20;
        o.Current = 22;
        o.CurrentHum = 40;
      }),
      with(ob("cover.a", "cover"), [](Observation& o) { o.Position = 40; }),
      with(ob("cover.b", "cover"), [](Observation& o) { o.Position = 100; }),
      with(ob("binary_sensor.window", "window"), [](Observation& o) { o.On = true; }),
      with(ob("binary_sensor.door", "door", "unknown"), [](Observation& o) { o.On = true; }),
      with(ob("sensor.lux", "illuminance"), [](Observation& o) { o.Value = 120; }),
      with(ob("sensor.lux2", "illuminance", "stale"), [](Observation& o) { o.Value = 5; }),
      with(ob("binary_sensor.motion", "motion"), [](Observation& o) { o.On = false; }),
  };
  // Worked numbers: only light.a is on, and light.gone is unavailable and left out of Total, so On
  // is 1 of 2; VisualLight is 0.18 + 0.82 × √0.25 = 0.59.
  RoomLiveState s = ComputeRoom("living", obs, true, kNow);
  EXPECT_EQ(s.Lighting.On, 1);
  EXPECT_EQ(s.Lighting.Total, 2);
  EXPECT_EQ(s.Lighting.Brightness, 0.25);
  EXPECT_DOUBLE_EQ(s.Lighting.VisualLight, 0.59);
  EXPECT_EQ(s.Lighting.ColorTempK, 2700);
  // 2700 K lies 500 of the 3300 kelvin between 2200 and 5500, so each channel moves that fraction
  // of the way from warm to cool.
  double t = 500.0 / 3300;
  expectRGB(s.Lighting.Glow,
            {1.0, 0.706 + t * (0.93 - 0.706), 0.353 + t * (0.84 - 0.353)}, "glow between warm and cool");
  // Only the light of quality "unavailable" counts here; the "unknown" door and the "stale" lux
  // sensor do not.
  EXPECT_EQ(s.Unavailable, 1);
  // With the cooling entity listed first, the expected mode and target both come from the heating
  // entity.
  EXPECT_EQ(s.Climate.HVAC, "heating");
  EXPECT_EQ(s.Climate.Target, 20);
  // (26 + 22) / 2 = 24; humidity comes from the one climate entity that reports it.
  EXPECT_EQ(s.Environment.Temperature, 24) << "no temperature sensor: the climate entities' mean";
  EXPECT_EQ(s.Environment.Humidity, 40);
  EXPECT_EQ(s.Environment.Illuminance, 120) << "a stale reading is not usable";
  // (40 + 100) / 2 = 70.
  EXPECT_EQ(s.CoverPosition, 70);
  EXPECT_EQ(s.Access.OpenWindows, 1);
  EXPECT_EQ(s.Access.OpenDoors, 0) << "a door of unknown quality is not counted";
  // The door of unknown quality is still listed; lights, covers and lux sensors are not, and the
  // order is that of obs.
  ASSERT_EQ(s.Presence.size(), 2u);
  EXPECT_EQ(s.Presence[0].EntityID, "binary_sensor.door");
  EXPECT_EQ(s.Presence[1].EntityID, "binary_sensor.motion");
  EXPECT_EQ(s.Freshness, "live");
}

TEST(ComputeRoomTest, EmptyRoomsAndTheRecord) {
  RoomLiveState s = ComputeRoom("hall", {}, false, kNow);
  // With no observations every optional is absent, so "climate" and "environment" are empty
  // objects and the glow is kWarmGlow; not connected gives "offline".
  EXPECT_EQ(*base::ToJson(s),
            R"({"roomId":"hall","at":"2025-05-01T15:30:00Z","lighting":{"on":0,"total":0,"brightness":0,)"
            R"("visualLight":0,"glow":{"r":1,"g":0.706,"b":0.353}},"climate":{},"environment":{},)"
            R"("access":{"openDoors":0,"openWindows":0},"presenceObservations":[],"unavailable":0,"freshness":"offline"})");

  // A light that is on without brightness; temperature sensors win over climate readings.
  s = ComputeRoom("hall",
                  {with(ob("light.a", "light"), [](Observation& o) { o.On = true; }),
                   with(ob("sensor.t", "temperature"), [](Observation& o) { o.Value = 19; }),
                   with(ob("climate.c", "climate"), [](Observation& o) {
                     o.HVAC = "off";
                     o.Current = 30;
                   })},
                  true, kNow);
  // A light that is on without a brightness counts as full: 0.18 + 0.82 × √1 = 1.
  EXPECT_EQ(s.Lighting.Brightness, 1);
  EXPECT_EQ(s.Lighting.VisualLight, 1);
  EXPECT_FALSE(s.Lighting.ColorTempK);
  expectRGB(s.Lighting.Glow, kWarmGlow, "warm without a colour temperature");
  EXPECT_EQ(s.Environment.Temperature, 19);
  EXPECT_EQ(s.Climate.HVAC, "off");
  EXPECT_FALSE(s.Climate.Target);

  // A coloured light pulls the glow 28% of the way to its colour.
  s = ComputeRoom("hall", {with(ob("light.a", "light"), [](Observation& o) {
                    o.On = true;
                    o.ColorTempK = 5500;
                    o.HS = {0, 100};
                  })},
                  true, kNow);
  // 5500 K gives kCoolGlow, and hue 0 at 100% is red (1, 0, 0); each channel is 0.72 × cool + 0.28
  // × red, so red stays 1.
  expectRGB(s.Lighting.Glow, {1.0, 0.93 * 0.72, 0.84 * 0.72}, "cool glow moved towards red");
}

TEST(ColoursTest, VisualLightGlowTintAndHSToRGB) {
  // Zero and negative brightness give 0, brightness above 1 is capped, and √0.0001 = 0.01 shows
  // the square root.
  EXPECT_EQ(VisualLight(0), 0);
  EXPECT_EQ(VisualLight(-1), 0);
  EXPECT_DOUBLE_EQ(VisualLight(0.0001), 0.18 + 0.82 * 0.01);
  EXPECT_EQ(VisualLight(2), 1);
  expectRGB(GlowTint(std::nullopt), kWarmGlow, "none");
  // Temperatures beyond either end are held at the end colours.
  expectRGB(GlowTint(1800), kWarmGlow, "1800 K");
  expectRGB(GlowTint(9000), kCoolGlow, "9000 K");

  struct Case {
    double h, s;
    RGB want;
  };
  // Hue wraps past 360 (420 acts as 60, yellow), saturation is capped at 100 (200 acts as full),
  // and saturation 0 gives white.
  const Case cases[] = {
      {0, 100, {1, 0, 0}},      {120, 50, {0.5, 1, 0.5}}, {240, 0, {1, 1, 1}},     {60, 100, {1, 1, 0}},
      {180, 100, {0, 1, 1}},    {300, 100, {1, 0, 1}},    {360, 100, {1, 0, 0}},   {420, 100, {1, 1, 0}},
      {30, 200, {1, 0.5, 0}},
  };
  for (const Case& c : cases) {
    RGB got = HSToRGB(c.h, c.s);
    expectRGB(got, c.want, "HSToRGB(" + std::to_string(c.h) + ", " + std::to_string(c.s) + ")");
  }
}

TEST(ObservedPresenceTest, FreshDetectionsClearAndUnknown) {
  // connected defaults to true; passing false makes the room offline.
  auto room = [](std::vector<Observation> obs, bool connected = true) {
    return ComputeRoom("r", obs, connected, kNow);
  };
  // A motion observation whose last change was hoursAgo hours before kNow.
  auto motion = [](bool on, int hoursAgo, std::string quality = "ok") {
    Observation o = ob("binary_sensor.m", "motion", std::move(quality));
    o.On = on;
    o.Changed = kNow.Add(-std::chrono::hours(hoursAgo));
    return o;
  };
  Observation door = ob("binary_sensor.d", "door");
  door.On = true;
  struct Case {
    const char* what;
    RoomLiveState state;
    std::string want;
  };
  // A door alone gives "", since only motion and presence observations count; seven hours of
  // detection passes the six-hour limit and reads as unknown; being offline outranks any reading.
  const Case cases[] = {
      {"no sensors", room({}), ""},
      {"only a door", room({door}), ""},
      {"motion off", room({motion(false, 1), door}), "clear"},
      {"motion on for 7 hours", room({motion(true, 7)}), "unknown"},
      {"motion on just now", room({motion(true, 0)}), "occupied"},
      {"a fresh detection wins over an unusable one", room({motion(true, 0), ob("binary_sensor.p", "presence", "unknown")}),
       "occupied"},
      {"an unusable sensor", room({ob("binary_sensor.p", "presence", "unavailable")}), "unknown"},
      {"offline with a fresh detection", room({motion(true, 0)}, false), "unknown"},
      {"offline and clear", room({motion(false, 0)}, false), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(ObservedPresence(kNow, c.state), c.want) << c.what;
}

}  // namespace
}  // namespace tarvel::live
