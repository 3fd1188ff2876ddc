/*
 * Tests the Home Assistant export. A table test drives haService across actions, domains and
 * parameter forms, and fixture tests drive CompileHA against a fake home. Documents are compared
 * as the text the generic JSON writer produces, so expected keys are in ascending order and
 * numbers are in their shortest form, such as 26 rather than 26.0. The fixture has a living room
 * with three lights, presence, motion and temperature sensors, and a hall with only two door
 * sensors; the world entity "lamp" is bound to the floor light.
 */
#include "live/spatial_ha.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/spatial_test_home.h"

namespace tarvel::live {
namespace {

using testing::FakeHome;
using testing::roomAction;

// The document as the preview route writes it: a generic value.
std::string generic(const base::Json& j) {
  base::JsonWriter w;
  w.Value(j, base::JsonStyle::kGeneric);
  // value() assumes the write succeeds; a writer error here would end the test abnormally instead
  // of failing an expectation.
  return w.Finish().value();
}

TEST(HAService, Table) {
  struct Case {
    std::string entity, action;
    std::map<std::string, base::Json> params;
    // A non-empty error means the call must fail with exactly that message; otherwise service and
    // data must match.
    std::string service, data, error;  // data "" for none
  };
  // Parameters are given as numbers, numeric texts and non-numeric texts to exercise num. There
  // are both zero and non-zero brightness, a non-string mode, a missing parameter and an unmapped
  // action.
  const Case cases[] = {
      {"light.a", "turnOn", {}, "light.turn_on", "", ""},
      {"switch.a", "turnOff", {}, "switch.turn_off", "", ""},
      {"fan.a", "toggle", {}, "fan.toggle", "", ""},
      {"cover.a", "close", {}, "cover.close_cover", "", ""},
      {"valve.a", "open", {}, "valve.open_valve", "", ""},
      {"cover.a", "stop", {}, "cover.stop_cover", "", ""},
      {"lock.a", "lock", {}, "lock.lock", "", ""},
      {"light.a", "setBrightness", {{"brightness", 0}}, "light.turn_off", "", ""},
      {"light.a", "setBrightness", {{"brightness", "40"}}, "light.turn_on", R"({"brightness_pct":40})", ""},
      {"light.a", "setBrightness", {{"brightness", 26.0}}, "light.turn_on", R"({"brightness_pct":26})", ""},
      {"light.a", "setColorTemperature", {{"kelvin", 2700}}, "light.turn_on", R"({"color_temp_kelvin":2700})", ""},
      {"fan.a", "setFanSpeed", {{"speed", 33.5}}, "fan.set_percentage", R"({"percentage":33.5})", ""},
      {"climate.a", "setHvacMode", {{"mode", "heat"}}, "climate.set_hvac_mode", R"({"hvac_mode":"heat"})", ""},
      {"climate.a", "setHvacMode", {{"mode", 3}}, "", "", "setHvacMode is missing its parameter"},
      {"valve.a", "setPosition", {{"position", 30}}, "valve.set_valve_position", R"({"position":30})", ""},
      {"cover.a", "setPosition", {{"position", "1e2"}}, "cover.set_cover_position", R"({"position":100})", ""},
      {"climate.a", "setTargetTemperature", {{"temperature", 21.5}}, "climate.set_temperature", R"({"temperature":21.5})", ""},
      {"water_heater.a", "setTargetTemperature", {}, "", "", "setTargetTemperature is missing its parameter"},
      {"light.a", "setBrightness", {{"brightness", "forty"}}, "", "", "setBrightness is missing its parameter"},
      {"media_player.a", "playMedia", {}, "", "", "playMedia cannot be compiled to Home Assistant yet"},
  };
  for (const Case& c : cases) {
    auto got = haService(c.entity, c.action, c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.action;
      EXPECT_EQ(got.error().message(), c.error);
      // Error cases skip the service and data checks.
      continue;
    }
    // The streamed message is only evaluated when the assertion fails, so calling error() on a
    // success is not reached.
    ASSERT_TRUE(got.ok()) << c.action << ": " << got.error().message();
    EXPECT_EQ(got->Service, c.service) << c.action;
    // An absent Data is compared as the empty text, matching the "" entries in the table.
    EXPECT_EQ(got->Data ? generic(*got->Data) : "", c.data) << c.action;
  }
}

class CompileHATest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.AddRoom("living", "Living");
    home.AddRoom("hall", "Hall");
    home.AddDevice("d1", "Ceiling", "living", "light", "light.living_ceiling");
    home.AddDevice("d2", "Floor", "living", "light", "light.living_floor");
    home.AddDevice("d3", "Reading", "living", "light", "light.living_reading");
    home.AddDevice("p1", "Presence", "living", "sensor", "binary_sensor.living_presence", "off", "presence");
    home.AddDevice("m1", "Motion", "living", "sensor", "binary_sensor.living_motion", "off", "motion");
    home.AddDevice("t1", "Temperature", "living", "sensor", "sensor.living_temperature", "23", "temperature");
    // Door B is added before Door A, so the sorted trigger list shows that sensors sorts by entity
    // id rather than keeping insertion order.
    home.AddDevice("db", "Door B", "hall", "sensor", "binary_sensor.hall_door_b", "off", "door");
    home.AddDevice("da", "Door A", "hall", "sensor", "binary_sensor.hall_door_a", "off", "door");
    // The binding makes every "lamp" object condition, trigger and action resolve to
    // light.living_floor.
    home.Bind("lamp", "d2");
  }
  // Returns a rule that passes Validate for room-based triggers: a fixed id and name, enabled, and
  // one action that turns on the living room's lights. The trigger's remaining fields keep their
  // defaults.
  SpatialRule rule(std::string kind, std::string room) {
    SpatialRule r;
    r.ID = "living-lights";
    r.Name = "Living lights";
    r.Enabled = true;
    r.Trigger.Kind = std::move(kind);
    r.Trigger.RoomID = std::move(room);
    r.Actions = {roomAction("living", "light", "turnOn")};
    return r;
  }
  FakeHome home;
};

TEST_F(CompileHATest, TheWholeDocumentWithAscendingKeys) {
  SpatialRule r = rule("env_above", "living");
  r.Trigger.Metric = "temperature";
  r.Trigger.Value = 26;
  // Hysteresis is set, but it does not appear in the expected trigger, which confirms that it is
  // dropped.
  r.Trigger.Hysteresis = 1;
  RuleCondition mode, time;
  // The mode_is condition compiles to nothing, so the expected conditions array holds only the
  // time window.
  mode.Kind = "mode_is";
  mode.States = {"home"};
  time.Kind = "time_between";
  time.From = "22:00";
  time.To = "06:30";
  r.Conditions = {mode, time};
  // The text "40" is read as the number 40, and the room target expands to the three living lights
  // in id order.
  r.Actions = {roomAction("living", "light", "setBrightness", {{"brightness", "40"}})};
  HAExport ex = CompileHA(home, r);
  ASSERT_TRUE(ex.Status.ok()) << ex.Status.error().message();
  EXPECT_EQ(generic(*ex.Document),
            R"j({"actions":[)j"
            R"j({"action":"light.turn_on","data":{"brightness_pct":40},"target":{"entity_id":"light.living_ceiling"}},)j"
            R"j({"action":"light.turn_on","data":{"brightness_pct":40},"target":{"entity_id":"light.living_floor"}},)j"
            R"j({"action":"light.turn_on","data":{"brightness_pct":40},"target":{"entity_id":"light.living_reading"}}],)j"
            R"j("alias":"Living lights","conditions":[{"after":"22:00:00","before":"06:30:00","condition":"time"}],)j"
            R"j("description":"Compiled from Tarvel spatial rule living-lights","id":"tarvel_spatial_living-lights",)j"
            R"j("mode":"single","triggers":[{"above":26,"entity_id":["sensor.living_temperature"],"trigger":"numeric_state"}]})j");
  // Only the first warning is expected, because env_above and time_between add none.
  EXPECT_EQ(ex.Warnings, std::vector<std::string>{kHAFirstWarning});
}

TEST_F(CompileHATest, TriggersConditionsAndTheirWarnings) {
  SpatialRule door = rule("door_opened", "hall");
  HAExport ex = CompileHA(home, door);
  ASSERT_TRUE(ex.Status.ok());
  // The two door entity ids come out sorted, A before B, even though B was added first.
  EXPECT_EQ(generic((*ex.Document)["triggers"]),
            R"([{"entity_id":["binary_sensor.hall_door_a","binary_sensor.hall_door_b"],"from":"off","to":"on","trigger":"state"}])");

  SpatialRule empty = rule("room_empty_for", "living");
  // An empty name makes the alias fall back to the rule id.
  empty.Name = "";
  RuleCondition occ;
  occ.Kind = "occupancy_is";
  occ.RoomID = "living";
  // likely_occupied counts as occupied, so the expected condition state is "on".
  occ.States = {"likely_occupied"};
  RuleCondition lamp;
  lamp.Kind = "object_is";
  lamp.WorldEntityID = "lamp";
  lamp.State = "off";
  empty.Conditions = {occ, lamp};
  ex = CompileHA(home, empty);
  ASSERT_TRUE(ex.Status.ok()) << ex.Status.error().message();
  EXPECT_EQ((*ex.Document)["alias"].string_value(), "living-lights");
  EXPECT_EQ(generic((*ex.Document)["triggers"]),
            R"([{"entity_id":["binary_sensor.living_motion","binary_sensor.living_presence"],"for":{"seconds":0},"to":"off","trigger":"state"}])");
  EXPECT_EQ(generic((*ex.Document)["conditions"]),
            R"([{"condition":"state","entity_id":["binary_sensor.living_motion","binary_sensor.living_presence"],"state":"on"},)"
            R"({"condition":"state","entity_id":"light.living_floor","state":"off"}])");
  // The trigger's warning comes before the condition's warning, following compile order.
  EXPECT_EQ(ex.Warnings,
            (std::vector<std::string>{
                kHAFirstWarning,
                "empty = the sensors off for the time given (closed-door hold and suspect-sensor handling are Tarvel-only)",
                "occupancy condition approximated by the raw sensors"}));

  SpatialRule occupied = rule("room_occupied", "living");
  RuleAction object;
  object.Target.WorldEntityID = "lamp";
  object.Action = "setBrightness";
  // Brightness 0 turns into light.turn_off with no data key, on the entity bound to lamp.
  object.Params["brightness"] = 0;
  occupied.Actions = {object};
  ex = CompileHA(home, occupied);
  ASSERT_TRUE(ex.Status.ok());
  // Index 0 always holds kHAFirstWarning, so the trigger's warning is at index 1.
  EXPECT_EQ(ex.Warnings.at(1), "occupied = any presence/motion sensor on (no door-entry logic or hysteresis)");
  EXPECT_EQ(generic((*ex.Document)["actions"]), R"([{"action":"light.turn_off","target":{"entity_id":"light.living_floor"}}])");
}

TEST_F(CompileHATest, WhatCannotBeExported) {
  // Each case starts from a valid room_occupied rule for the living room and changes one thing.
  auto with = [&](std::function<void(SpatialRule&)> change) {
    SpatialRule r = rule("room_occupied", "living");
    change(r);
    return CompileHA(home, r);
  };
  RuleCondition dark;
  dark.Kind = "illuminance_below";
  dark.RoomID = "living";
  dark.Value = 20;
  RuleCondition nas;
  nas.Kind = "plugin_condition";
  nas.Plugin = "nas";
  nas.Condition = "online";
  RuleAction restore;
  restore.Plugin = "router";
  restore.PluginAction = "restore";
  struct Case {
    const char* name;
    std::function<void(SpatialRule&)> change;
    std::string error;
    // The expected warning count shows how far compilation got. It is 0 when validation fails, 1
    // when the trigger fails, and 2 once the room_occupied trigger has added its warning.
    std::size_t warnings;
  };
  // The cases come in compile order: validation, then trigger, then condition, then action. A
  // plugin action placed after a good action still fails the whole export.
  const Case cases[] = {
      {"invalid", [](SpatialRule& r) { r.Actions.clear(); }, "a rule needs 1\u201320 actions", 0},
      {"no door sensor", [](SpatialRule& r) { r.Trigger.Kind = "door_opened"; }, "Living has no door sensor", 1},
      {"no metric sensor", [](SpatialRule& r) { r.Trigger = {"env_below", "hall", "", 0, "humidity", 40, "", 0}; },
       "Hall has no humidity sensor", 1},
      {"no presence sensor", [](SpatialRule& r) { r.Trigger.RoomID = "hall"; }, "Hall has no presence or motion sensor", 1},
      {"an unbound object", [](SpatialRule& r) { r.Trigger = {"object_state", "", "vase", 0, "", 0, "on", 0}; },
       "vase is not bound to a device", 1},
      {"no light sensor", [&](SpatialRule& r) { r.Conditions = {dark}; }, "Living has no light sensor", 2},
      {"a plugin condition", [&](SpatialRule& r) { r.Conditions = {nas}; }, "the plugin condition nas \u00b7 online is checked by Tarvel only", 2},
      {"a plugin action after good ones", [&](SpatialRule& r) { r.Actions.push_back(restore); },
       "the plugin action router \u00b7 restore is run by Tarvel only", 2},
      {"no device", [](SpatialRule& r) { r.Actions = {roomAction("hall", "light", "turnOn")}; }, "no light in Hall", 2},
      {"no mapping", [](SpatialRule& r) { r.Actions = {roomAction("living", "light", "blink")}; },
       "blink cannot be compiled to Home Assistant yet", 2},
  };
  // Every failure must leave the document absent while keeping the warnings gathered so far.
  for (const Case& c : cases) {
    HAExport ex = with(c.change);
    ASSERT_FALSE(ex.Status.ok()) << c.name;
    EXPECT_EQ(ex.Status.error().message(), c.error) << c.name;
    EXPECT_FALSE(ex.Document.has_value()) << c.name;
    EXPECT_EQ(ex.Warnings.size(), c.warnings) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::live
