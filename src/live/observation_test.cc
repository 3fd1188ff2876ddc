/*
 * Checks Observe and num against tables of cases. Each Observe case builds a Home Assistant state
 * with stateOf, observes it at the fixed instant kNow and compares the observation's JSON, reduced
 * by typed to the members that differ between rows, with the expected text. A separate test checks
 * that the entity id and both times are copied into the JSON. The num table covers JSON numbers,
 * numeric texts and values that must give nothing.
 */
#include "live/observation.h"

#include <gtest/gtest.h>

#include "ha/records.h"

namespace tarvel::live {
namespace {

const base::Time kNow = base::Time::Unix(1746086400);  // 2025-05-01T08:00:00Z

// Builds a state whose last change and last update lie five minutes before kNow; a negative
// reportedAgo (the default) leaves last_reported unset.
ha::State stateOf(const std::string& entity, const std::string& text, const std::string& attrs,
                  base::Duration reportedAgo = base::Duration(-1)) {
  ha::State s;
  s.entity_id = entity;
  s.state = text;
  // The parse result is dereferenced unchecked, so every attrs text in the tables must be valid
  // JSON.
  s.attributes = *base::ParseJson(attrs);
  s.last_changed = kNow.Add(-std::chrono::minutes(5));
  s.last_updated = s.last_changed;
  // Only a non-negative age sets last_reported, so rows passing never have no report time at all.
  if (reportedAgo >= base::Duration(0)) s.last_reported = kNow.Add(-reportedAgo);
  return s;
}

// The observation's JSON without the members every row has (entity id and times).
std::string typed(const std::optional<Observation>& o) {
  // "none" matches the want of rows whose entity kind is not observed.
  if (!o) return "none";
  base::Json j = *base::ParseJson(*base::ToJson(*o));
  // Dropping the id and the two times lets rows with different entities share one expected shape.
  for (const char* key : {"entityId", "changed", "updated"}) j.Erase(key);
  return *base::ToJson(j);
}

TEST(ObserveTest, KindsQualitiesAndValues) {
  using std::chrono::hours;
  struct Case {
    const char* entity;
    const char* state;
    const char* attrs;
    base::Duration reportedAgo;
    const char* want;
  };
  // A negative duration, which stateOf reads as "no report time".
  const base::Duration never(-1);
  // Worked values: brightness 128 gives 128/255 ≈ 0.50196 and 300 is clamped to 1; color_temp 250
  // gives 1,000,000/250 = 4000 K unless color_temp_kelvin is present; hs_color is only used in
  // "hs" mode; an off light carries no light values. A reading reported 4 h ago is stale and one
  // reported 3 h ago is still ok.
  const Case cases[] = {
      {"sensor.power", "12", R"({"device_class":"power"})", never, "none"},
      {"vacuum.robot", "on", "{}", never, "none"},
      {".light", "on", "{}", never, "none"},
      {"binary_sensor.hall", "on", R"({"device_class":"occupancy"})", never,
       R"({"kind":"presence","quality":"ok","on":true})"},
      {"binary_sensor.gate", "off", R"({"device_class":"garage_door"})", never,
       R"({"kind":"door","quality":"ok","on":false})"},
      {"binary_sensor.door", "unavailable", R"({"device_class":"door"})", never,
       R"({"kind":"door","quality":"unavailable"})"},
      {"binary_sensor.door", "open", R"({"device_class":"door"})", never, R"({"kind":"door","quality":"unknown"})"},
      {"binary_sensor.window", "", R"({"device_class":"window"})", never,
       R"({"kind":"window","quality":"unknown"})"},
      {"fan.bath", "on", "{}", never, R"({"kind":"switch","quality":"ok","on":true})"},
      {"input_boolean.guest", "off", "{}", never, R"({"kind":"switch","quality":"ok","on":false})"},
      {"switch.plug", "unavailable", "{}", never, R"({"kind":"switch","quality":"unavailable"})"},
      {"switch.plug", "idle", "{}", never, R"({"kind":"switch","quality":"ok","on":false})"},
      {"media_player.tv", "standby", "{}", never, R"({"kind":"media","quality":"ok","on":false})"},
      {"media_player.tv", "playing", "{}", never, R"({"kind":"media","quality":"ok","on":true})"},
      {"light.a", "on", "{}", never, R"({"kind":"light","quality":"ok","on":true,"brightness":1})"},
      {"light.a", "on", R"({"brightness":300})", never, R"({"kind":"light","quality":"ok","on":true,"brightness":1})"},
      {"light.a", "on", R"({"brightness":128})", never,
       R"({"kind":"light","quality":"ok","on":true,"brightness":0.5019607843137255})"},
      {"light.a", "on", R"({"brightness":"64","color_temp":250})", never,
       R"({"kind":"light","quality":"ok","on":true,"brightness":0.25098039215686274,"colorTempK":4000})"},
      {"light.a", "on", R"({"color_temp_kelvin":2700,"color_temp":250})", never,
       R"({"kind":"light","quality":"ok","on":true,"brightness":1,"colorTempK":2700})"},
      {"light.a", "on", R"({"color_mode":"hs","hs_color":[30,"x",9]})", never,
       R"({"kind":"light","quality":"ok","on":true,"brightness":1,"hs":[30,0]})"},
      {"light.a", "on", R"({"color_mode":"color_temp","hs_color":[30,50]})", never,
       R"({"kind":"light","quality":"ok","on":true,"brightness":1})"},
      {"light.a", "off", R"({"brightness":200,"color_temp_kelvin":3000,"color_mode":"hs","hs_color":[1,2]})", never,
       R"({"kind":"light","quality":"ok","on":false})"},
      {"cover.c", "opening", "{}", never, R"({"kind":"cover","quality":"ok","position":100})"},
      {"cover.c", "closing", "{}", never, R"({"kind":"cover","quality":"ok","position":0})"},
      {"cover.c", "stopped", "{}", never, R"({"kind":"cover","quality":"ok"})"},
      {"cover.c", "open", R"({"current_position":"45"})", never, R"({"kind":"cover","quality":"ok","position":45})"},
      {"climate.ac", "off", R"({"temperature":24,"current_temperature":25})", never,
       R"({"kind":"climate","quality":"ok","hvac":"off","current":25})"},
      {"climate.ac", "heat_cool", R"({"temperature":22,"current_humidity":40})", never,
       R"({"kind":"climate","quality":"ok","hvac":"auto","target":22,"currentHumidity":40})"},
      {"climate.ac", "fan_only", "{}", never, R"({"kind":"climate","quality":"ok","hvac":"fan"})"},
      {"climate.ac", "dry", "{}", never, R"({"kind":"climate","quality":"ok","hvac":"drying"})"},
      {"sensor.t", "21.5", R"({"device_class":"temperature","unit_of_measurement":"°C"})", hours(4),
       R"({"kind":"temperature","quality":"stale","value":21.5,"unit":"°C"})"},
      {"sensor.t", "21.5", R"({"device_class":"temperature","unit_of_measurement":"°C"})", hours(3),
       R"({"kind":"temperature","quality":"ok","value":21.5,"unit":"°C"})"},
      {"sensor.t", "21.5", R"({"device_class":"temperature"})", never,
       R"({"kind":"temperature","quality":"ok","value":21.5})"},
      {"sensor.h", "n/a", R"({"device_class":"humidity"})", never, R"({"kind":"humidity","quality":"unknown"})"},
      {"sensor.lux", "unknown", R"({"device_class":"illuminance"})", never,
       R"({"kind":"illuminance","quality":"unknown"})"},
  };
  for (const Case& c : cases) {
    ha::State s = stateOf(c.entity, c.state, c.attrs, c.reportedAgo);
    // The entity, state and attributes are streamed so that a failing row can be identified.
    EXPECT_EQ(typed(Observe(kNow, s)), c.want) << c.entity << " " << c.state << " " << c.attrs;
  }
}

// last_updated is moved to kNow so changed and updated are five minutes apart, showing each is
// copied from its own field.
TEST(ObserveTest, CopiesTheEntityAndItsTimes) {
  ha::State s = stateOf("light.a", "off", "{}");
  s.last_updated = kNow;
  std::optional<Observation> o = Observe(kNow, s);
  ASSERT_TRUE(o);
  EXPECT_EQ(*base::ToJson(*o),
            R"({"entityId":"light.a","kind":"light","quality":"ok","changed":"2025-05-01T07:55:00Z",)"
            R"("updated":"2025-05-01T08:00:00Z","on":false})");
}

// "1e-400" underflows to 0, while 1e400 overflows and gives nothing both as a text and as a JSON
// number. Surrounding spaces, empty text, NaN, inf, hex, a bare exponent and non-numbers also give
// nothing.
TEST(NumTest, NumbersTextsAndEverythingElse) {
  struct Case {
    const char* json;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"3", 3},           {"2.5", 2.5},           {R"("21.5")", 21.5},  {R"("-3")", -3},
      {R"("+2")", 2},     {R"("1e3")", 1000},     {R"(".5")", 0.5},     {R"("5.")", 5},
      {R"("1e-400")", 0}, {R"("1e400")", {}},     {"1e400", {}},        {R"(" 1")", {}},
      {R"("1 ")", {}},    {R"("")", {}},          {R"("NaN")", {}},     {R"("inf")", {}},
      {R"("0x10")", {}},  {R"("1e")", {}},        {"true", {}},         {"null", {}},
      {"[1]", {}},        {R"({"v":1})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(num(*base::ParseJson(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace tarvel::live
