/*
 * Tests the model builder, first through its small helpers and then through Build and BuildDevice
 * end to end. The end-to-end tests fill a Snapshot through the chained Home calls and read h.snap.
 * Most expectations pin exact outputs: IDs, entity order, scores, types, room means and
 * timestamps. A change to any grouping or naming rule therefore shows up as a precise mismatch.
 * One test checks StableID against a python3 run through the shell, so that test needs
 * /usr/bin/python3.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/device.h"
#include "model/test_home.h"

namespace tarvel::model {
namespace {

using testing::Home;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs cmd through the shell and returns everything it printed. If popen fails the result is
// empty, which the caller's 16-character check then reports.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Checks StableID against an independent SHA-256 and base32 run in Python, lower-cased and cut to
// 16 characters.
TEST(StableID, MatchesSha256Base32) {
  // A fixed expectation pins one ID even where python3 is unavailable.
  EXPECT_EQ(StableID("d_", "ha-device:abc"), "d_lyfwbwo4qhmndplj");
  // The keys cover plain ASCII, the merged-group form, non-ASCII UTF-8 and the empty key. Python
  // encodes argv as UTF-8, so both sides hash the same bytes.
  for (const char* key : {"ha-device:abc", "merged:d_a+d_b", "ha-entity:switch.水壶", ""}) {
    std::string py = run(
        std::string("/usr/bin/python3 -c 'import base64,hashlib,sys;"
                    "print(base64.b32encode(hashlib.sha256(sys.argv[1].encode()).digest())"
                    ".decode().lower()[:16])' '") +
        key + "'");
    // An ASSERT inside the loop ends the whole test at the first key that Python could not digest.
    ASSERT_EQ(py.size(), 16u) << "python3 gave no digest for " << key;
    // The prefix is prepended verbatim and takes no part in the hash.
    EXPECT_EQ(StableID("a_", key), "a_" + py) << key;
  }
}

// Only the first dot splits the id. With no dot, or a dot at position 0, the result is empty.
TEST(Domain, TextBeforeFirstDot) {
  EXPECT_EQ(Domain("light.kitchen"), "light");
  EXPECT_EQ(Domain("sensor.a.b"), "sensor");
  EXPECT_EQ(Domain("nodot"), "");
  EXPECT_EQ(Domain(".light"), "");
}

// Pins the suffix-stripping rules. A final word after spaces is dropped, and the spaces with it,
// but only when a name is left before it. Only one word goes per call, as "A 状态 电源" shows. A
// trailing space keeps the input unchanged.
TEST(Names, CleanedDeviceName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"除湿机 电源", "除湿机"},      {" 电源", " 电源"},         {"Kettle  开关", "Kettle"},
      {"Lamp", "Lamp"},               {"A 状态 电源", "A 状态"},  {"   电源", "   电源"},
      {"Lamp 开关 ", "Lamp 开关 "},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanedDeviceName(c.in), c.out) << c.in;
}

// The scores are exact, so any change in weighting shows up here. A friendly name alone moves a
// switch from the plain 98 up to 138 or down to 73.
TEST(Scores, PrimaryScore) {
  Home h;
  h.State("light.a", "on")
      .State("humidifier.a", "on")
      .State("switch.a", "on")
      .State("switch.k", "on", R"({"friendly_name":"Smart Kettle Power"})")
      .State("light.ind", "on", R"({"friendly_name":"指示灯"})")
      .State("switch.buzz", "on", R"({"friendly_name":"除湿机 蜂鸣器 状态"})");
  EXPECT_EQ(primaryScore("light.a", &h.snap.States["light.a"]), 124);
  EXPECT_EQ(primaryScore("humidifier.a", &h.snap.States["humidifier.a"]), 128);
  EXPECT_EQ(primaryScore("switch.a", &h.snap.States["switch.a"]), 98);
  EXPECT_EQ(primaryScore("switch.k", &h.snap.States["switch.k"]), 138);
  EXPECT_EQ(primaryScore("light.ind", &h.snap.States["light.ind"]), 99);
  EXPECT_EQ(primaryScore("switch.buzz", &h.snap.States["switch.buzz"]), 73);
  // A null state is allowed; the score then comes from the domain alone, 8 here and 0 for weather.
  EXPECT_EQ(primaryScore("input_boolean.x", nullptr), 8);
  EXPECT_EQ(primaryScore("weather.home", nullptr), 0);
}

// Covers the rules for which entities enter the model: domain, disabled_by, hidden_by,
// entity_category and device_class.
TEST(Modelled, Rules) {
  ha::Entity plain;
  ha::Entity disabled;
  disabled.disabled_by = "user";
  ha::Entity hidden;
  hidden.hidden_by = "integration";
  ha::Entity config;
  config.entity_category = "config";
  ha::Entity diagnostic;
  diagnostic.entity_category = "diagnostic";
  ha::State battery = testing::MakeState("sensor.b", "50", R"({"device_class":"battery"})");
  ha::State signal = testing::MakeState("sensor.s", "-60", R"({"device_class":"signal_strength"})");
  // With no registry entry and no state, only the domain decides.
  EXPECT_TRUE(modelled("light.a", nullptr, nullptr));
  EXPECT_FALSE(modelled("weather.a", nullptr, nullptr));
  EXPECT_FALSE(modelled("automation.a", nullptr, nullptr));
  EXPECT_TRUE(modelled("light.a", &plain, nullptr));
  EXPECT_FALSE(modelled("light.a", &disabled, nullptr));
  EXPECT_FALSE(modelled("light.a", &hidden, nullptr));
  // A config-category entity is never modelled, whatever its domain.
  EXPECT_FALSE(modelled("button.a", &config, nullptr));
  // A diagnostic entity is kept only as a battery-class sensor. A signal-strength class, or the
  // same battery state under binary_sensor, is rejected.
  EXPECT_TRUE(modelled("sensor.b", &diagnostic, &battery));
  EXPECT_FALSE(modelled("sensor.s", &diagnostic, &signal));
  EXPECT_FALSE(modelled("binary_sensor.b", &diagnostic, &battery));
}

// Each case gives a domain and device_class and the expected hub type. An empty or unknown class
// falls back to the domain's own type.
TEST(Types, DeviceType) {
  struct Case {
    const char* domain;
    const char* cls;
    const char* type;
  };
  const Case cases[] = {
      {"cover", "garage", "garageDoor"}, {"cover", "shutter", "curtain"}, {"cover", "", "cover"},
      {"switch", "outlet", "outlet"},    {"switch", "", "switch"},        {"input_boolean", "", "switch"},
      {"humidifier", "dehumidifier", "dehumidifier"}, {"humidifier", "", "humidifier"},
      {"media_player", "tv", "tv"},      {"media_player", "speaker", "speaker"},
      {"media_player", "", "mediaPlayer"}, {"water_heater", "", "waterHeater"},
      {"alarm_control_panel", "", "securitySystem"}, {"binary_sensor", "door", "sensor"},
      {"fan", "x", "fan"}, {"valve", "", "valve"}, {"button", "", "button"},
  };
  for (const Case& c : cases) {
    // An empty cls still yields a present but empty device_class attribute.
    ha::State st = testing::MakeState(std::string(c.domain) + ".x", "on",
                                      std::string(R"({"device_class":")") + c.cls + "\"}");
    EXPECT_EQ(deviceType(c.domain, &st), c.type) << c.domain << " " << c.cls;
  }
}

// One registry device with a config button. The humidifier entity leads the group, and the button
// is left out of both the device and EntityDevice.
TEST(Build, HumidifierWithBuzzerSwitch) {
  Home h;
  h.Device("dev1", "除湿机", "Deerma", "DEM-F600", "living")
      .Area("living", "Living room", "mdi:sofa");
  h.Entity("humidifier.dem", "dev1")
      .Entity("switch.dem_buzzer", "dev1")
      .Entity("sensor.dem_temp", "dev1")
      .Entity("sensor.dem_hum", "dev1")
      .Entity("button.dem_reset", "dev1", "config");
  h.State("humidifier.dem", "on", R"({"humidity":55,"current_humidity":61,"friendly_name":"除湿机"})")
      .State("switch.dem_buzzer", "off", R"({"friendly_name":"除湿机 蜂鸣器"})")
      .State("sensor.dem_temp", "24.5", R"({"device_class":"temperature"})")
      .State("sensor.dem_hum", "60", R"({"device_class":"humidity","unit_of_measurement":"%"})")
      .State("button.dem_reset", "unknown");
  Built b = Build(h.snap);
  // The device id is the StableID of "ha-device:" plus the registry device id.
  ASSERT_EQ(b.Devices.size(), 1u);
  const Device& d = b.Devices.begin()->second;
  EXPECT_EQ(d.ID, StableID("d_", "ha-device:dev1"));
  // The group order puts the primary entity first and the switch second, with sensor.dem_hum ahead
  // of sensor.dem_temp.
  EXPECT_THAT(d.BackingEntities,
              ElementsAre("humidifier.dem", "switch.dem_buzzer", "sensor.dem_hum", "sensor.dem_temp"));
  EXPECT_EQ(d.Type, "humidifier");
  EXPECT_EQ(d.Name, "除湿机");
  EXPECT_EQ(d.State.power, true);
  EXPECT_EQ(d.State.targetHumidity, 55);
  // humidity is 61, from the humidifier's current_humidity, not the sensor's 60. That sensor
  // survives only as the single reading.
  EXPECT_EQ(d.State.humidity, 61);
  EXPECT_EQ(d.State.temperature, 24.5);
  ASSERT_EQ(d.State.readings.size(), 1u);
  EXPECT_EQ(d.State.readings[0].key, "sensor.dem_hum");
  EXPECT_THAT(d.Actions, ElementsAre("turnOn", "turnOff", "toggle", "setTargetHumidity"));
  EXPECT_EQ(b.EntityDevice.count("button.dem_reset"), 0u);
  // The area icon loses its "mdi:" prefix.
  EXPECT_EQ(b.Rooms.at("living").icon, "sofa");
  EXPECT_THAT(b.Rooms.at("living").deviceIds, ElementsAre(d.ID));
  // With a single device in the room, the room means equal that device's values.
  EXPECT_EQ(b.Rooms.at("living").temperature, 24.5);
  EXPECT_EQ(b.Rooms.at("living").humidity, 61);
}

// Two switches on one device. The one whose friendly name is "Kettle Power" sorts first, and power
// follows it (on) although the other switch is off.
TEST(Build, KettleLedByItsPowerSwitch) {
  Home h;
  h.Device("k", "Kettle", "Viomi", "V-SK152");
  h.Entity("switch.k_main", "k").Entity("switch.k_kettle", "k");
  h.State("switch.k_main", "off", R"({"friendly_name":"Kettle 电源"})")
      .State("switch.k_kettle", "on", R"({"friendly_name":"Kettle Power"})");
  Built b = Build(h.snap);
  const Device& d = b.Devices.at(StableID("d_", "ha-device:k"));
  EXPECT_THAT(d.BackingEntities, ElementsAre("switch.k_kettle", "switch.k_main"));
  EXPECT_EQ(d.State.power, true);
}

// A registry device becomes a hub device only if its modelled entities make a real device.
TEST(Build, WhichGroupsAreDevices) {
  Home h;
  // Only a button and an unclassed sensor: no device.
  h.Device("btn", "Remote").Entity("button.r", "btn").Entity("sensor.r", "btn");
  h.State("button.r", "unknown").State("sensor.r", "3");
  // A classed temperature sensor: a sensor device.
  h.Device("th", "Thermo").Entity("sensor.th", "th");
  h.State("sensor.th", "20", R"({"device_class":"temperature"})");
  // A controller with only classed sensors: no device; the same with a switch: a device.
  h.Device("ctl", "Hub", "Acme", "Zigbee Controller").Entity("sensor.ctl", "ctl");
  h.State("sensor.ctl", "30", R"({"device_class":"temperature"})");
  h.Device("ctl2", "Hub 2", "Acme", "Zigbee Controller")
      .Entity("sensor.ctl2", "ctl2")
      .Entity("switch.ctl2", "ctl2");
  h.State("sensor.ctl2", "30", R"({"device_class":"temperature"})").State("switch.ctl2", "on");
  // A light with a diagnostic signal sensor.
  h.Device("lamp", "Lamp").Entity("light.lamp", "lamp").Entity("sensor.lamp_rssi", "lamp", "diagnostic");
  h.State("light.lamp", "on").State("sensor.lamp_rssi", "-60", R"({"device_class":"signal_strength"})");
  // Standalone entities without registry entries.
  h.State("switch.loose", "on").State("sensor.loose", "1", R"({"device_class":"temperature"})");
  Built b = Build(h.snap);

  // A button plus a sensor with no device_class do not make a device.
  EXPECT_EQ(b.Devices.count(StableID("d_", "ha-device:btn")), 0u);
  ASSERT_EQ(b.Devices.count(StableID("d_", "ha-device:th")), 1u);
  EXPECT_EQ(b.Devices.at(StableID("d_", "ha-device:th")).Type, "sensor");
  // The controller model with only a temperature sensor is dropped. Adding a switch (ctl2) keeps
  // it.
  EXPECT_EQ(b.Devices.count(StableID("d_", "ha-device:ctl")), 0u);
  EXPECT_EQ(b.Devices.count(StableID("d_", "ha-device:ctl2")), 1u);
  // The diagnostic signal sensor is not modelled, so the lamp's group and EntityDevice hold the
  // light only.
  EXPECT_THAT(b.Devices.at(StableID("d_", "ha-device:lamp")).BackingEntities, ElementsAre("light.lamp"));
  EXPECT_EQ(b.EntityDevice.count("sensor.lamp_rssi"), 0u);
  // A controllable entity with no registry entry stands alone under the "ha-entity:" key. The
  // loose sensor does not.
  EXPECT_EQ(b.Devices.count(StableID("d_", "ha-entity:switch.loose")), 1u);
  EXPECT_EQ(b.EntityDevice.count("sensor.loose"), 0u);
  // The four devices are th, ctl2, lamp and switch.loose.
  EXPECT_EQ(b.Devices.size(), 4u);
}

// A disabled registry device is dropped, but its switch stands alone. The standalone key comes
// from the registry entry's "u-1" value, not from the entity id, and the power sensor disappears.
TEST(Build, DisabledRegistryDeviceLeavesControllableEntitiesStanding) {
  Home h;
  h.Device("old", "Old plug");
  h.snap.Devices["old"].disabled_by = "user";
  h.Entity("switch.old", "old", "", "u-1").Entity("sensor.old_power", "old");
  h.State("switch.old", "on").State("sensor.old_power", "5", R"({"device_class":"power"})");
  Built b = Build(h.snap);
  ASSERT_EQ(b.Devices.size(), 1u);
  EXPECT_EQ(b.Devices.begin()->first, StableID("d_", "ha-entity:demo:switch:u-1"));
  // A standalone device has no backend device id, and its group has no HA device.
  EXPECT_EQ(b.Devices.begin()->second.BackendDeviceID, "");
  EXPECT_EQ(b.Groups.begin()->second.HADeviceID, "");
}

// Two registry devices with the same model are merged into one. Their names agree once
// name_by_user is used, and the manufacturers differ only in letter case and spacing.
TEST(Build, MergesOneDeviceIntegratedTwice) {
  Home h;
  h.Device("m1", "Bedroom AC", "Gree Electric", "X1", "bed");
  h.Device("m2", "bedroom ac", "gree  electric", "X1");
  h.snap.Devices["m2"].name_by_user = "Bedroom AC";
  h.Area("bed", "Bedroom");
  h.Entity("climate.ac_cloud", "m1").Entity("switch.ac_local", "m2").Entity("sensor.ac_t", "m2");
  h.State("climate.ac_cloud", "cool", R"({"hvac_modes":["off","cool"],"temperature":24,
                                          "current_temperature":26})")
      .State("switch.ac_local", "on")
      .State("sensor.ac_t", "25.9", R"({"device_class":"temperature"})");
  Built b = Build(h.snap);
  // The merged id hashes "merged:" plus the two per-device ids in sorted order, joined by "+". The
  // order is therefore independent of registry order.
  std::string a = StableID("d_", "ha-device:m1"), c = StableID("d_", "ha-device:m2");
  std::string first = std::min(a, c), second = std::max(a, c);
  std::string id = StableID("d_", "merged:" + first + "+" + second);
  ASSERT_EQ(b.Devices.size(), 1u);
  ASSERT_EQ(b.Groups.count(id), 1u);
  const Group& g = b.Groups.at(id);
  EXPECT_EQ(g.HADeviceID, "m1");
  // HADeviceIDs follow that sorted order, while HADeviceID is m1, the device holding the leading
  // climate entity.
  EXPECT_EQ(g.HADeviceIDs, (std::vector<std::string>{first == a ? "m1" : "m2", first == a ? "m2" : "m1"}));
  EXPECT_THAT(g.Entities, ElementsAre("climate.ac_cloud", "switch.ac_local", "sensor.ac_t"));
  const Device& d = b.Devices.at(id);
  EXPECT_EQ(d.Room, "bed");
  EXPECT_EQ(d.Type, "climate");
  // temperature is 26, from the climate entity's current_temperature, not the sensor's 25.9. The
  // room "bed" comes from m1's area.
  EXPECT_EQ(d.State.temperature, 26);
  EXPECT_EQ(b.EntityDevice.at("sensor.ac_t"), id);
}

TEST(BuildDevice, NoStateNoDevice) {
  Home h;
  // No device is built when none of the listed entities has a state.
  EXPECT_FALSE(BuildDevice("d_x", "", {}, {"light.gone", "switch.gone"}, h.snap).has_value());
}

// For a group with no registry device, the name, room, online flag and time are all taken from the
// entities.
TEST(BuildDevice, NamesRoomsAndTimes) {
  Home h;
  h.Entity("switch.plug", "");
  h.snap.Entities["switch.plug"].area_id = "hall";
  h.State("switch.plug", "unavailable", R"({"friendly_name":"Hall plug 电源"})",
          "2024-05-01T09:00:00.5+08:00")
      .State("sensor.plug_w", "3", R"({"device_class":"power"})", "2024-05-01T02:00:00Z");
  auto built = BuildDevice("d_p", "", {}, {"switch.plug", "sensor.plug_w"}, h.snap);
  ASSERT_TRUE(built.has_value());
  const Device& d = built->first;
  // The name comes from the leading entity's friendly name with its suffix word stripped.
  EXPECT_EQ(d.Name, "Hall plug");
  EXPECT_EQ(d.Room, "hall");
  // Online needs only one available entity, here the power sensor.
  EXPECT_TRUE(d.Online);  // the power sensor is available
  // UpdatedAt is the latest entity time. 09:00:00.5+08:00 is 01:00:00.5Z, so 02:00:00Z wins.
  EXPECT_EQ(ha::FormatTime(d.UpdatedAt), "2024-05-01T02:00:00Z");
  // The unavailable switch reports no power at all, rather than false.
  EXPECT_EQ(d.State.power, std::nullopt);
}

// The room-climate filters. Offline devices, appliances (by type, name, or a switch with a target
// temperature) and out-of-range values give none.
TEST(Ambient, TemperatureAndHumidity) {
  auto dev = [](const char* type, const char* name, std::optional<double> t, std::optional<double> hum,
                bool target = false) {
    Device d;
    d.Online = true;
    d.Type = type;
    d.Name = name;
    d.State.temperature = t;
    d.State.humidity = hum;
    d.Caps.targetTemperature = target;
    return d;
  };
  EXPECT_EQ(AmbientTemperature(dev("climate", "Thermostat", 21, {}, true), "°C"), 21);
  EXPECT_EQ(AmbientTemperature(dev("switch", "Oven", 180, {}, true), "°C"), std::nullopt);
  EXPECT_EQ(AmbientTemperature(dev("sensor", "Smart Plug", 22, {}), "°C"), std::nullopt);
  // These cases are consistent with the -20..45 °C range being checked after converting from °F
  // (95 °F is 35 °C, 120 °F is about 48.9 °C), while the value is returned in the home's unit.
  EXPECT_EQ(AmbientTemperature(dev("sensor", "Hall", 95, {}), "°F"), 95);
  EXPECT_EQ(AmbientTemperature(dev("sensor", "Hall", 120, {}), "°F"), std::nullopt);
  EXPECT_EQ(AmbientTemperature(dev("sensor", "Hall", 46, {}), "°C"), std::nullopt);
  // -20 is accepted and 46 rejected, so the lower bound is inclusive.
  EXPECT_EQ(AmbientTemperature(dev("sensor", "Hall", -20, {}), "°C"), -20);
  EXPECT_EQ(AmbientTemperature(dev("waterHeater", "Tank", 30, {}), "°C"), std::nullopt);
  Device offline = dev("sensor", "Hall", 20, 50);
  offline.Online = false;
  EXPECT_EQ(AmbientTemperature(offline, "°C"), std::nullopt);
  EXPECT_EQ(AmbientHumidity(offline), std::nullopt);
  // Humidity 0 is rejected and 100 accepted, matching the (0, 100] range.
  EXPECT_EQ(AmbientHumidity(dev("sensor", "Hall", {}, 0)), std::nullopt);
  EXPECT_EQ(AmbientHumidity(dev("sensor", "Hall", {}, 100)), 100);
  EXPECT_EQ(AmbientHumidity(dev("sensor", "电饭煲", {}, 60)), std::nullopt);
}

// Room means of online devices, rounded to one decimal place. (21.07 + 21.04) / 2 = 21.055, which
// gives 21.1.
TEST(BuildRooms, MeansRoundedToOneDecimal) {
  Home h;
  h.Area("r", "Room").Area("empty", "Empty");
  std::map<std::string, Device> devices;
  for (auto [id, t] : {std::pair{"d_b", 21.07}, std::pair{"d_a", 21.04}}) {
    Device d;
    d.ID = id;
    d.Room = "r";
    d.Online = true;
    d.Type = "sensor";
    d.State.temperature = t;
    devices[id] = d;
  }
  // A default device placed in an unknown area ends up in no room.
  devices["d_c"].Room = "nowhere";
  auto rooms = BuildRooms(devices, h.snap);
  // deviceIds are sorted, not kept in insertion order.
  EXPECT_THAT(rooms.at("r").deviceIds, ElementsAre("d_a", "d_b"));
  EXPECT_EQ(rooms.at("r").temperature, 21.1);
  EXPECT_EQ(rooms.at("r").humidity, std::nullopt);
  // An area with no devices is still a room, with an empty id list.
  EXPECT_THAT(rooms.at("empty").deviceIds, IsEmpty());
}

// Automations come from "automation." states. The id uses the registry value when an entry exists
// and "ha-entity:" plus the entity id otherwise.
TEST(Automations, FromStates) {
  Home h;
  h.Entity("automation.lights", "", "", "1700000000");
  h.State("automation.lights", "on", R"({"friendly_name":"Evening lights","mode":"single",
          "last_triggered":"2024-05-01T18:00:00.123456789+00:00"})")
      .State("automation.bad", "off", R"({"last_triggered":"yesterday","mode":3})");
  Built b = Build(h.snap);
  std::string id = StableID("a_", "ha-automation:1700000000");
  ASSERT_EQ(b.Automations.count(id), 1u);
  const Automation& a = b.Automations.at(id);
  EXPECT_EQ(a.name, "Evening lights");
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.mode, "single");
  ASSERT_TRUE(a.lastTriggered.has_value());
  // Nanoseconds are kept, and the +00:00 offset is written as Z.
  EXPECT_EQ(ha::FormatTime(*a.lastTriggered), "2024-05-01T18:00:00.123456789Z");
  const Automation& bad = b.Automations.at(StableID("a_", "ha-entity:automation.bad"));
  EXPECT_FALSE(bad.enabled);
  // A non-string mode and an unparsable last_triggered are dropped, not treated as errors.
  EXPECT_EQ(bad.mode, "");
  EXPECT_FALSE(bad.lastTriggered.has_value());
  EXPECT_EQ(b.EntityAutomation.at("automation.bad"), bad.id);
  // Automation entities never become devices.
  EXPECT_TRUE(b.Devices.empty());
}

// Connections come before identifiers, and both are lower-cased. Pairs with an empty value, or
// with other than two parts, are skipped.
TEST(HardwareKeys, ConnectionsThenIdentifiers) {
  ha::Device d;
  d.connections = {{"MAC", "AA:BB"}, {"zigbee", ""}, {"x"}};
  d.identifiers = {{"Hue", "ABC-1"}, {"a", "b", "c"}};
  EXPECT_THAT(HardwareKeys(d), ElementsAre("conn:mac:aa:bb", "id:hue:abc-1"));
}

}  // namespace
}  // namespace tarvel::model
