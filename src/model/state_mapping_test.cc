/*
 * Tests the state mapping end to end: each test fills a Home snapshot, runs BuildDevice on a list
 * of entity IDs and checks capabilities, state fields, binding and actions. Table-driven tests
 * cover light brightness and colour modes. Others check that the first entity in group order wins
 * each key, how sensors and binary sensors fall back to readings, and the cover, valve, lock,
 * media, fan, vacuum, camera and climate branches. The last test calls the attribute readers and
 * parseDecimal directly.
 */
#include "model/state_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/test_home.h"

namespace tarvel::model {
namespace {

using testing::Home;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a device from the given entities of a home, in the given order.
std::pair<Device, Binding> build(const Home& h, std::vector<std::string> entities) {
  // A failed build is recorded as a test failure and an empty device is returned, so the checks
  // that follow fail instead of crashing.
  auto built = BuildDevice("d_test", "", {}, entities, h.snap);
  EXPECT_TRUE(built.has_value());
  return built.value_or(std::pair<Device, Binding>{});
}

TEST(StateMapping, LightBrightnessAndPower) {
  struct Case {
    const char* state;
    const char* attrs;
    std::optional<bool> power;
    std::optional<double> brightness;
  };
  // Only "on" with a numeric brightness sets a percent and "off" reads as 0; "unavailable" and
  // "unknown" leave power and brightness unset even with a brightness attribute. The text "64"
  // parses to 64/255*100 = 25.1, rounded to 25, while "NaN" and "Inf" are rejected as text.
  const Case cases[] = {
      {"off", R"({"supported_color_modes":["brightness"]})", false, 0},
      {"unavailable", R"({"supported_color_modes":["brightness"]})", std::nullopt, std::nullopt},
      {"unknown", R"({"supported_color_modes":["brightness"],"brightness":10})", std::nullopt,
       std::nullopt},
      {"on", R"({"supported_color_modes":["brightness"],"brightness":128})", true, 50},
      {"on", R"({"supported_color_modes":["brightness"],"brightness":255})", true, 100},
      {"on", R"({"supported_color_modes":["brightness"],"brightness":"64"})", true, 25},
      {"on", R"({"supported_color_modes":["brightness"]})", true, std::nullopt},
      {"on", R"({"supported_color_modes":["brightness"],"brightness":"NaN"})", true, std::nullopt},
      {"on", R"({"supported_color_modes":["brightness"],"brightness":"Inf"})", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.attrs);
    // A fresh Home per case keeps states from earlier cases out of the build.
    Home h;
    h.State("light.lamp", c.state, c.attrs);
    auto [d, b] = build(h, {"light.lamp"});
    EXPECT_TRUE(d.Caps.power);
    EXPECT_TRUE(d.Caps.brightness);
    EXPECT_EQ(d.State.power, c.power);
    EXPECT_EQ(d.State.brightness, c.brightness);
    EXPECT_EQ(b.at("brightness"), "light.lamp");
  }
}

TEST(StateMapping, LightColourModesGiveCapabilitiesAndActions) {
  struct Case {
    const char* modes;
    bool brightness, colorTemperature, color;
    std::vector<std::string> actions;
  };
  // "onoff" grants nothing beyond power, and the bare string "hs" is not a list, so it too yields
  // power only.
  const Case cases[] = {
      {R"(["onoff"])", false, false, false, {"turnOn", "turnOff", "toggle"}},
      {R"(["white"])", true, false, false, {"turnOn", "turnOff", "toggle", "setBrightness"}},
      {R"(["color_temp"])", true, true, false,
       {"turnOn", "turnOff", "toggle", "setBrightness", "setColorTemperature"}},
      {R"(["xy"])", true, false, true, {"turnOn", "turnOff", "toggle", "setBrightness", "setColor"}},
      {R"(["color_temp","hs"])", true, true, true,
       {"turnOn", "turnOff", "toggle", "setBrightness", "setColorTemperature", "setColor"}},
      {R"("hs")", false, false, false, {"turnOn", "turnOff", "toggle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    Home h;
    // The non-number "x" in hs_color is dropped, leaving exactly the two numbers 30 and 50.5.
    h.State("light.l", "on",
            std::string(R"({"supported_color_modes":)") + c.modes +
                R"(,"color_temp_kelvin":2700,"hs_color":[30,"x",50.5]})");
    auto [d, b] = build(h, {"light.l"});
    EXPECT_EQ(d.Caps.brightness, c.brightness);
    EXPECT_EQ(d.Caps.colorTemperature, c.colorTemperature);
    EXPECT_EQ(d.Caps.color, c.color);
    EXPECT_EQ(d.Actions, c.actions);
    if (c.colorTemperature) {
      EXPECT_EQ(d.State.colorTemperature, 2700);
    }
    if (c.color) {
      EXPECT_EQ(d.State.hsColor, (std::array<double, 2>{30, 50.5}));
    }
  }
}

// switch.a comes first, so it claims power and its "on" state wins over switch.b's "off".
TEST(StateMapping, FirstEntityInGroupOrderClaimsEachKey) {
  Home h;
  h.State("switch.a", "on").State("switch.b", "off");
  auto [d, b] = build(h, {"switch.a", "switch.b"});
  EXPECT_EQ(d.State.power, true);
  EXPECT_EQ(b.at("power"), "switch.a");
  EXPECT_THAT(d.Actions, ElementsAre("turnOn", "turnOff", "toggle"));
}

TEST(StateMapping, SensorsByClass) {
  Home h;
  h.State("sensor.p", "1.2", R"({"device_class":"power","unit_of_measurement":"kW"})")
      .State("sensor.e", "1500", R"({"device_class":"energy","unit_of_measurement":"Wh"})")
      .State("sensor.t1", "21.5", R"({"device_class":"temperature"})")
      .State("sensor.t2", "19", R"({"device_class":"temperature","friendly_name":"Second",
                                    "unit_of_measurement":"°C"})")
      .State("sensor.u", "unknown", R"({"device_class":"battery"})")
      .State("sensor.nan", "NaN", R"({"device_class":"illuminance"})")
      .State("sensor.hex", "0x10", R"({})")
      .State("sensor.b", "87", R"({"device_class":"battery"})")
      .State("sensor.h", "40", R"({"device_class":"humidity"})")
      .State("sensor.lx", "300", R"({"device_class":"illuminance"})");
  // Order matters: sensor.t1 claims temperature before sensor.t2, and sensor.u cannot parse
  // "unknown", so sensor.b still claims battery.
  auto [d, b] = build(h, {"sensor.p", "sensor.e", "sensor.t1", "sensor.t2", "sensor.u",
                          "sensor.nan", "sensor.hex", "sensor.b", "sensor.h", "sensor.lx"});
  // 1.2 kW scales to 1200 W and 1500 Wh to 1.5 kWh.
  EXPECT_EQ(d.State.powerW, 1200);
  EXPECT_EQ(d.State.energyKWh, 1.5);
  EXPECT_EQ(d.State.temperature, 21.5);
  EXPECT_EQ(d.State.battery, 87);
  EXPECT_EQ(d.State.humidity, 40);
  EXPECT_EQ(d.State.illuminance, 300);
  EXPECT_TRUE(d.Caps.powerMeter && d.Caps.energyMeter && d.Caps.temperature && d.Caps.battery &&
              d.Caps.humidity && d.Caps.illuminance);
  EXPECT_THAT(d.Actions, IsEmpty());
  // Readings keep entity order: t2 because temperature is taken, u because its state is not a
  // number, nan and hex because they are not decimal text.
  ASSERT_EQ(d.State.readings.size(), 4u);
  const Reading& second = d.State.readings[0];
  EXPECT_EQ(second.key, "sensor.t2");
  EXPECT_EQ(second.name, "Second");
  EXPECT_EQ(second.value, "19");
  EXPECT_EQ(second.unit, "°C");
  EXPECT_EQ(second.numeric, 19);
  EXPECT_EQ(d.State.readings[1].key, "sensor.u");
  // With no friendly_name the name falls back to the entity ID.
  EXPECT_EQ(d.State.readings[1].name, "sensor.u");
  EXPECT_EQ(d.State.readings[1].numeric, std::nullopt);
  EXPECT_EQ(d.State.readings[2].key, "sensor.nan");
  EXPECT_EQ(d.State.readings[2].numeric, std::nullopt);
  EXPECT_EQ(d.State.readings[3].key, "sensor.hex");
  EXPECT_EQ(d.State.readings[3].numeric, std::nullopt);
}

TEST(StateMapping, BinarySensors) {
  Home h;
  h.State("binary_sensor.w", "on", R"({"device_class":"window"})")
      .State("binary_sensor.m", "off", R"({"device_class":"moving"})")
      .State("binary_sensor.o", "on", R"({"device_class":"occupancy"})")
      .State("binary_sensor.smoke", "on", R"({"device_class":"smoke","friendly_name":"Smoke"})")
      .State("binary_sensor.gone", "unavailable", R"({"device_class":"door"})");
  // binary_sensor.gone is listed first but its "unavailable" state is skipped without a claim, so
  // binary_sensor.w still takes contact.
  auto [d, b] = build(h, {"binary_sensor.gone", "binary_sensor.w", "binary_sensor.m",
                          "binary_sensor.o", "binary_sensor.smoke"});
  EXPECT_EQ(d.State.contactOpen, true);
  EXPECT_EQ(b.at("contact"), "binary_sensor.w");
  EXPECT_EQ(d.State.motion, false);
  EXPECT_EQ(d.State.occupancy, true);
  ASSERT_EQ(d.State.readings.size(), 1u);
  // Only the smoke sensor, whose class maps to no capability, becomes a reading.
  EXPECT_EQ(d.State.readings[0].name, "Smoke");
  EXPECT_EQ(d.State.readings[0].value, "on");
  EXPECT_EQ(d.State.readings[0].unit, "");
}

TEST(StateMapping, CoversValvesLocksMedia) {
  Home h;
  // supported_features 15 and 4 both include bit 4, granting position; the valve's position is the
  // text "0", which parses to 0.
  h.State("cover.c", "opening", R"({"supported_features":15,"current_position":40})")
      .State("valve.v", "closed", R"({"supported_features":4,"current_position":"0"})")
      .State("lock.l", "locked")
      .State("lock.m", "unavailable")
      .State("media_player.tv", "standby", R"({"supported_features":4,"volume_level":0.355,
                                               "media_title":7})")
      .State("fan.f", "on", R"({"supported_features":1,"percentage":66})")
      .State("vacuum.v", "docked", R"({"battery_level":90})")
      .State("camera.c", "idle");

  auto [cover, cb] = build(h, {"cover.c"});
  EXPECT_EQ(cover.State.open, true);
  EXPECT_EQ(cover.State.status, "opening");
  EXPECT_EQ(cover.State.position, 40);
  // Only the cover adds "stop"; the valve below does not.
  EXPECT_THAT(cover.Actions, ElementsAre("open", "close", "stop", "setPosition"));

  auto [valve, vb] = build(h, {"valve.v"});
  EXPECT_EQ(valve.State.open, false);
  EXPECT_EQ(valve.State.position, 0);
  EXPECT_THAT(valve.Actions, ElementsAre("open", "close", "setPosition"));

  auto [lock, lb] = build(h, {"lock.m", "lock.l"});
  EXPECT_EQ(lock.State.locked, std::nullopt);  // the first lock claims the key while unavailable
  EXPECT_EQ(lock.State.status, "unavailable");
  EXPECT_THAT(lock.Actions, ElementsAre("lock", "unlock"));

  auto [tv, tb] = build(h, {"media_player.tv"});
  // A standby media player reads as powered off; media_title 7 is not text, so the title is empty,
  // and volume 0.355 rounds to 36.
  EXPECT_EQ(tv.State.power, false);
  EXPECT_EQ(tv.State.mediaState, "standby");
  EXPECT_EQ(tv.State.mediaTitle, "");
  EXPECT_EQ(tv.State.volume, 36);
  EXPECT_THAT(tv.Actions, ElementsAre("turnOn", "turnOff", "toggle", "play", "pause", "setVolume"));

  auto [fan, fb] = build(h, {"fan.f"});
  EXPECT_EQ(fan.State.fanSpeed, 66);
  EXPECT_THAT(fan.Actions, ElementsAre("turnOn", "turnOff", "toggle", "setFanSpeed"));

  auto [vac, vcb] = build(h, {"vacuum.v"});
  EXPECT_EQ(vac.State.status, "docked");
  EXPECT_EQ(vac.State.battery, 90);
  EXPECT_THAT(vac.Actions, ElementsAre("start", "returnToBase"));

  auto [cam, camb] = build(h, {"camera.c"});
  EXPECT_EQ(cam.State.status, "idle");
  EXPECT_EQ(camb.at("status"), "camera.c");
  // The camera binds status but gains no capability, so it offers no actions.
  EXPECT_THAT(cam.Actions, IsEmpty());
}

TEST(StateMapping, Climate) {
  Home h;
  // The full climate lists the number 3 among its modes, printed as "3"; its null temperature
  // still grants targetTemperature without a value, and current_humidity "45" is text parsed to
  // 45.
  h.State("climate.full", "heat", R"({"hvac_modes":["off","heat",3],"temperature":null,
          "current_temperature":20.5,"current_humidity":"45","supported_features":4,"humidity":50})")
      .State("climate.nooff", "cool", R"({"hvac_modes":["cool"],"temperature":22})")
      .State("climate.off", "off", R"({"hvac_modes":["off","heat"]})");

  auto [full, fb] = build(h, {"climate.full"});
  EXPECT_EQ(full.State.power, true);
  EXPECT_EQ(full.State.hvacMode, "heat");
  EXPECT_THAT(full.State.hvacModes, ElementsAre("off", "heat", "3"));
  EXPECT_TRUE(full.Caps.targetTemperature);
  EXPECT_EQ(full.State.targetTemperature, std::nullopt);
  EXPECT_EQ(full.State.temperature, 20.5);
  EXPECT_EQ(full.State.humidity, 45);
  EXPECT_EQ(full.State.targetHumidity, 50);
  EXPECT_THAT(full.Actions, ElementsAre("turnOn", "turnOff", "toggle", "setTargetTemperature",
                                        "setHvacMode", "setTargetHumidity"));

  auto [nooff, nb] = build(h, {"climate.nooff"});
  // Without "off" among its modes the climate gets no power capability.
  EXPECT_FALSE(nooff.Caps.power);
  EXPECT_EQ(nooff.State.targetTemperature, 22);
  EXPECT_THAT(nooff.Actions, ElementsAre("setTargetTemperature", "setHvacMode"));

  auto [off, ob] = build(h, {"climate.off"});
  EXPECT_EQ(off.State.power, false);
  // No temperature key at all means no targetTemperature capability.
  EXPECT_FALSE(off.Caps.targetTemperature);
}

TEST(StateMapping, AttributeReaders) {
  // " 7" fails on its leading space, "nan" and "+Inf" have no digits, "0x1p3" stops after the 0,
  // while ".5" and "5." are accepted.
  ha::Json attrs = *base::ParseJson(R"({"i":3,"d":2.5,"t":" 7","s":"-1.5e2","n":null,
      "nan":"nan","inf":"+Inf","hex":"0x1p3","dot":".5","trail":"5.","list":[1,1000000,0.25,
      true,null,"x",[1,2],{"b":1,"a":"z"}]})");
  EXPECT_EQ(attrFloat(attrs, "i"), 3);
  EXPECT_EQ(attrFloat(attrs, "d"), 2.5);
  EXPECT_EQ(attrFloat(attrs, "t"), std::nullopt);
  EXPECT_EQ(attrFloat(attrs, "s"), -150);
  EXPECT_EQ(attrFloat(attrs, "n"), std::nullopt);
  EXPECT_EQ(attrFloat(attrs, "nan"), std::nullopt);
  EXPECT_EQ(attrFloat(attrs, "inf"), std::nullopt);
  EXPECT_EQ(attrFloat(attrs, "hex"), std::nullopt);
  EXPECT_EQ(attrFloat(attrs, "dot"), 0.5);
  EXPECT_EQ(attrFloat(attrs, "trail"), 5);
  EXPECT_EQ(attrFloat(attrs, "missing"), std::nullopt);
  // 1e400 overflows a double and is rejected.
  EXPECT_EQ(parseDecimal("1e400"), std::nullopt);
  // Numbers print through FormatG, so 1000000 becomes "1e+06"; null prints as "<nil>", a nested
  // list as "[1 2]" and an object with its keys sorted.
  EXPECT_THAT(attrStrings(attrs, "list"),
              ElementsAre("1", "1e+06", "0.25", "true", "<nil>", "x", "[1 2]", "map[a:z b:1]"));
  // A number attribute is not a list and gives an empty result.
  EXPECT_THAT(attrStrings(attrs, "d"), IsEmpty());
}

}  // namespace
}  // namespace tarvel::model
