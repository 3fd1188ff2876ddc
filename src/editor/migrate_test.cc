/*
 * Tests the plain-language parser against one fixed home: home() builds and sorts the device
 * targets the way callers must before parsing, and configText reduces a parsed configuration to
 * its conditions, triggers and actions, or to "none" when parseAutomation gives nothing. The table
 * test walks time, weekday, sun and state triggers in both languages, and the later tests pin the
 * fields configText drops, the longest-name rule, verb order and sun offsets.
 */
#include "editor/migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::editor {
namespace {

// The names overlap on purpose: "灯" sits inside "客厅灯" and "走廊灯", "Door" differs from "门" only by
// language, and "开关" holds both verb characters.
std::vector<NameTarget> home() {
  std::vector<NameTarget> t = {
      {"灯", "light.lamp", "light"},          {"客厅灯", "light.living", "light"},
      {"空调", "climate.ac", "climate"},       {"窗帘", "cover.curtain", "cover"},
      {"门", "binary_sensor.door", "binary_sensor"}, {"走廊灯", "light.corridor", "light"},
      {"Porch light", "light.porch", "light"}, {"Hall light", "light.hall", "light"},
      {"Movie", "scene.movie", "scene"},       {"开关", "switch.plug", "switch"},
      {"Door", "binary_sensor.front", "binary_sensor"},
  };
  // Without this sort "灯" is tried first, and "打开客厅灯" would act on light.lamp instead of
  // light.living.
  sortTargets(t);
  return t;
}

// alias, description and mode are erased so that each expected string in the table only has to
// state conditions, triggers and actions; a failed serialization shows as "?".
std::string configText(const std::string& line) {
  std::optional<base::Json> c = parseAutomation(line, home());
  if (!c) return "none";
  base::Json shown = *c;
  shown.Erase("alias");
  shown.Erase("description");
  shown.Erase("mode");
  return base::ToJson(shown).value_or("?");
}

TEST(Migrate, LinesMadeConfigurations) {
  // Worked readings from the table: "下午3点半" becomes 15:30:00, "晚上10点" becomes 22:00:00, "日落前30分钟"
  // becomes a sunset offset of -00:30:00, and a door opening becomes "to":"on" on its
  // binary_sensor.
  const std::pair<std::string, std::string> cases[] = {
      {"每天早上7点打开客厅灯",
       R"({"conditions":[],"triggers":[{"trigger":"time","at":"07:00:00"}],)"
       R"("actions":[{"action":"homeassistant.turn_on","target":{"entity_id":"light.living"}}]})"},
      {"工作日下午3点半关闭空调",
       R"({"conditions":[{"condition":"time","weekday":["mon","tue","wed","thu","fri"]}],)"
       R"("triggers":[{"trigger":"time","at":"15:30:00"}],)"
       R"("actions":[{"action":"homeassistant.turn_off","target":{"entity_id":"climate.ac"}}]})"},
      {"Turn off the porch light on weekends at 9 pm",
       R"({"conditions":[{"condition":"time","weekday":["sat","sun"]}],)"
       R"("triggers":[{"trigger":"time","at":"21:00:00"}],)"
       R"("actions":[{"action":"homeassistant.turn_off","target":{"entity_id":"light.porch"}}]})"},
      {"日落前30分钟打开窗帘",
       R"({"conditions":[],"triggers":[{"trigger":"sun","event":"sunset","offset":"-00:30:00"}],)"
       R"("actions":[{"action":"cover.open_cover","target":{"entity_id":"cover.curtain"}}]})"},
      {"Sunrise after 90 minutes close 窗帘",
       R"({"conditions":[],"triggers":[{"trigger":"sun","event":"sunrise","offset":"+01:30:00"}],)"
       R"("actions":[{"action":"cover.close_cover","target":{"entity_id":"cover.curtain"}}]})"},
      {"门打开时，打开走廊灯",
       R"({"conditions":[],"triggers":[{"trigger":"state","entity_id":"binary_sensor.door","to":"on"}],)"
       R"("actions":[{"action":"homeassistant.turn_on","target":{"entity_id":"light.corridor"}}]})"},
      {"When the door Closes, turn off the hall light",
       R"({"conditions":[],"triggers":[{"trigger":"state","entity_id":"binary_sensor.front","to":"off"}],)"
       R"("actions":[{"action":"homeassistant.turn_off","target":{"entity_id":"light.hall"}}]})"},
      // The second light borrows the verb of the first; a scene is always turned on.
      {"Every day at 7:05 am turn on the hall light and the porch light, then close Movie",
       R"({"conditions":[],"triggers":[{"trigger":"time","at":"07:05:00"}],"actions":[)"
       R"({"action":"homeassistant.turn_on","target":{"entity_id":"light.hall"}},)"
       R"({"action":"homeassistant.turn_on","target":{"entity_id":"light.porch"}},)"
       R"({"action":"scene.turn_on","target":{"entity_id":"scene.movie"}}]})"},
      // A name holding the characters for on and off does not count as a verb.
      {"晚上10点关闭开关",
       R"({"conditions":[],"triggers":[{"trigger":"time","at":"22:00:00"}],)"
       R"("actions":[{"action":"homeassistant.turn_off","target":{"entity_id":"switch.plug"}}]})"},
      // The English clock out of range stops there, though a Chinese clock would match.
      {"at 25 打开客厅灯 每天7点", "none"},
      {"每天25点打开客厅灯", "none"},
      {"每天7点61分打开客厅灯", "none"},
      {"每天7点打开厨房", "none"},
  };
  // The line is streamed after a failed comparison so the output names the case that broke.
  for (const auto& [line, want] : cases) EXPECT_EQ(configText(line), want) << line;
}

// Covers the three fields configText strips: the alias is the input line itself, plus a fixed
// description and single mode.
TEST(Migrate, TheWholeConfiguration) {
  std::optional<base::Json> c = parseAutomation("每天早上7点打开客厅灯", home());
  ASSERT_TRUE(c);
  // The alias is serialized rather than read as a string, so the check covers the quoted Chinese
  // text exactly as it is written out.
  EXPECT_EQ(base::ToJson((*c)["alias"]).value_or(""), "\"每天早上7点打开客厅灯\"");
  EXPECT_EQ((*c)["description"].string_value(), "Moved to Tarvel with the migration assistant");
  EXPECT_EQ((*c)["mode"].string_value(), "single");
}

// These calls pass an unsorted-looking home() result, but home() has already sorted it, so
// findTarget sees "客厅灯" before "灯".
TEST(Migrate, TheLongerNameWinsAndTheVerbPosition) {
  ASSERT_EQ(findTarget("打开客厅灯", home())->Entity, "light.living");
  ASSERT_EQ(findTarget("打开灯", home())->Entity, "light.lamp");
  // With both verb words, 关 after 开 gives on and 关 before 开 gives off.
  std::vector<base::Json> a = actionsOf("打开后关灯", home());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["action"].string_value(), "homeassistant.turn_on");
  a = actionsOf("关了又开灯", home());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["action"].string_value(), "homeassistant.turn_off");
  // The sign is always written and hours and minutes take two digits: -90 minutes is one hour
  // thirty.
  EXPECT_EQ(sunOffset(-90), "-01:30:00");
  EXPECT_EQ(sunOffset(5), "+00:05:00");
}

}  // namespace
}  // namespace tarvel::editor
