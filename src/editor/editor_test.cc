/*
 * Tests the editor rules that need no hub: the order in which automation problems are reported,
 * the script check, script keys made from names, what scene capture keeps by domain and colour
 * mode, and config ids made from a time. Cases are tables of input and expected message or output.
 */
#include "editor/editor.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::editor {
namespace {

base::Json parse(const std::string& text) { return *base::ParseJson(text); }

TEST(Editor, CheckAutomationTakesTheFirstProblem) {
  // "é" is one code point but two bytes, so this name has 100 code points in 200 bytes and passes
  // only because code points are counted.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }();
  const std::string name = "an automation needs a name (1 to 100 characters)";
  const std::string when = "an automation needs at least one \"when\"";
  const std::string then = "an automation needs at least one \"then\"";
  const struct {
    std::string config;
    std::string want;
  } cases[] = {
      {R"({"alias":")" + hundred + R"(","trigger":{},"action":{}})", ""},
      {R"({"alias":")" + hundred + R"(é","trigger":{},"action":{}})", name},
      {R"({"alias":" )" + hundred.substr(2) + R"( ","trigger":{},"action":{}})", name},  // 101 untrimmed
      {R"({"alias":"   ","trigger":{},"action":{}})", name},
      {R"({"alias":7,"trigger":{},"action":{}})", name},
      {R"({"triggers":[],"actions":[]})", name},
      {R"({"alias":"A","use_blueprint":{"path":"x"}})", ""},
      {R"({"alias":"A","use_blueprint":"x"})", when},
      {R"({"alias":"A","triggers":[],"trigger":[{}],"actions":[{}]})", ""},
      {R"({"alias":"A","triggers":{},"actions":"x"})", then},
      {R"({"alias":"A","triggers":"x","trigger":[],"actions":[{}]})", when},
      {R"({"alias":"A","triggers":[{}],"actions":[],"action":{}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAutomation(parse(c.config)), c.want) << c.config;
}

TEST(Editor, CheckScriptNeedsANameAndAStep) {
  EXPECT_EQ(checkScript(parse(R"({"alias":"A","sequence":{"delay":1}})")), "");
  EXPECT_EQ(checkScript(parse(R"({"alias":"A","sequence":[]})")), "a script needs at least one step");
  EXPECT_EQ(checkScript(parse(R"({"sequence":[{}]})")), "a script needs a name (1 to 100 characters)");
}

TEST(Editor, ScriptKeysComeFromTheName) {
  // With no key taken, no random suffix is added, so the expected keys are exact.
  const auto free = [](const std::string&) { return false; };
  const std::string sixty(60, 'A');
  const struct {
    std::string name, want;
  } cases[] = {
      {"Good Night!", "good_night"},
      {"Ünïcode Lights", "n_code_lights"},
      {"2nd floor", "tarvel_2nd_floor"},
      {"!!!", "tarvel"},
      {"", "tarvel"},
      {sixty, std::string(40, 'a')},
      {"a _b", "a__b"},
      {"__x__", "x"},
      {std::string(39, 'a') + " b", std::string(39, 'a')},  // the cut leaves a trailing "_"
      {"\u212Aelvin", "kelvin"},                              // the Kelvin sign lower-cases to "k"
  };
  for (const auto& c : cases) EXPECT_EQ(scriptKey(c.name, free), c.want) << c.name;

  // Once good_night is taken, the key is "good_night_" (11 characters) plus six hexadecimal
  // digits, 17 in all.
  const std::string taken = scriptKey("Good Night!", [](const std::string& k) { return k == "good_night"; });
  ASSERT_EQ(taken.size(), 17u) << taken;
  EXPECT_EQ(taken.rfind("good_night_", 0), 0u);
  // From position 11 onward only lower-case hexadecimal digits may follow.
  EXPECT_EQ(taken.find_first_not_of("0123456789abcdef", 11), std::string::npos) << taken;
}

TEST(Editor, CaptureKeepsTheDomainsAttributes) {
  // Shared by every case: effect is null and so is dropped, friendly_name and color_mode are never
  // copied, and the colour kept depends on color_mode.
  const base::Json attrs = parse(
      R"({"brightness":200,"effect":null,"color_temp_kelvin":2700,"hs_color":[30,50],"friendly_name":"K",)"
      R"("color_mode":"color_temp","percentage":50})");
  const struct {
    std::string entity, state, want;
  } cases[] = {
      {"light.k", "on", R"({"state":"on","brightness":200,"color_temp_kelvin":2700})"},
      {"light.k", "off", R"({"state":"off","brightness":200})"},
      {"fan.f", "on", R"({"state":"on","percentage":50})"},
      {"switch.s", "on", R"({"state":"on"})"},
      {"sensor.t", "21", ""},
      {"light.k", "unavailable", ""},
      {"switch.s", "unknown", ""},
  };
  for (const auto& c : cases) {
    std::optional<base::Json> got = captureEntity(c.entity, c.state, attrs);
    EXPECT_EQ(got ? *base::ToJson(*got) : "", c.want) << c.entity << " " << c.state;
  }
  base::Json xy = attrs;
  xy.Set("color_mode", "xy");
  EXPECT_EQ(*base::ToJson(*captureEntity("light.k", "on", xy)), R"({"state":"on","brightness":200,"hs_color":[30,50]})");
  xy.Set("color_mode", "onoff");
  EXPECT_EQ(*base::ToJson(*captureEntity("light.k", "on", xy)), R"({"state":"on","brightness":200})");
}

TEST(Editor, NewConfigIDsAreUnixMilliseconds) {
  // 123999999 ns is truncated to 123 ms, not rounded up to 124.
  EXPECT_EQ(newConfigID(base::Time::Unix(1718000000, 123999999)), "1718000000123");
}

}  // namespace
}  // namespace tarvel::editor
