/*
 * Tests two outward rules of the lab runner: which settings SampleSettings fills for a run, and
 * how a step result and compactJSON are written as JSON. Both compare whole values, so any member
 * added or dropped fails them.
 */
#include "pluginkit/lab.h"

#include <gtest/gtest.h>

namespace tarvel::pluginkit {
namespace {

// Builds a manifest setting with only key, type and required set; the tests add Min, Default or
// Options where a case needs them.
plugins::Setting setting(std::string key, std::string type, bool required = true) {
  plugins::Setting s;
  s.Key = std::move(key);
  s.Type = std::move(type);
  s.Required = required;
  return s;
}

TEST(SampleSettings, OneValuePerRequiredSettingWithoutDefault) {
  plugins::Manifest m;
  plugins::Setting withMin = setting("threshold", "number");
  withMin.Min = 5;
  plugins::Setting withDefault = setting("mode", "enum");
  withDefault.Default = base::Json("fast");
  plugins::Setting choice = setting("speed", "enum");
  choice.Options = {"slow", "fast"};
  m.Settings = {setting("enabled", "boolean"), withMin, setting("count", "number"), setting("wait", "duration"),
                setting("name", "string"), setting("token", "secret"), choice, setting("empty", "enum"),
                setting("router", "host"), setting("where", "room"), setting("motionSensor", "entity"),
                setting("backupTarget", "entity"), setting("target", "entity"), setting("HumidSensor", "entity"),
                setting("fanDevice", "device"), setting("colour", "color"), withDefault,
                setting("optional", "string", false)};
  // No lab is passed, so no store can be asked for the device setting. Because the whole map is
  // compared, the absent settings are checked too: the one with a default, the optional one, the
  // enum without options and the colour get no value.
  std::map<std::string, base::Json> got = SampleSettings(m, nullptr);
  // The entity samples follow the setting's key, not its type: four entity settings get four
  // different ids. A number with Min 5 gets 5.0; a plain number or a duration gets 0.
  const std::map<std::string, base::Json> want = {
      {"enabled", base::Json(false)},
      {"threshold", base::Json(5.0)},
      {"count", base::Json(0)},
      {"wait", base::Json(0)},
      {"name", base::Json("lab")},
      {"token", base::Json("lab")},
      {"speed", base::Json("slow")},
      {"router", base::Json("127.0.0.1")},
      {"where", base::Json("bathroom")},
      {"motionSensor", base::Json("binary_sensor.entrance_presence")},
      {"backupTarget", base::Json("climate.bedroom_ac")},
      {"target", base::Json("light.living_ceiling")},
      {"HumidSensor", base::Json("sensor.bathroom_humidity")},
      {"fanDevice", base::Json("")},  // no store to ask
  };
  EXPECT_EQ(got, want);
}

TEST(LabStepJSON, KeysInOrderAndEmptyOnesLeftOut) {
  LabStepResult r;
  // Status 201 and the empty object appear below, while the false confirm is left out; the step's
  // members keep their declaration order.
  r.Step = {"template", "occupied-light", {{"room", base::Json("living")}}, true, false};
  r.Status = 201;
  r.Result = base::Json::Object();
  EXPECT_EQ(*base::ToJson(r),
            R"({"step":{"kind":"template","name":"occupied-light","args":{"room":"living"},"enable":true},)"
            R"("status":201,"result":{}})");
  LabStepResult bare;
  bare.Step = {"x", "y", {}, false, false};
  bare.Error = "unknown step kind x (command, skill, template, view)";
  EXPECT_EQ(*base::ToJson(bare),
            R"j({"step":{"kind":"x","name":"y"},"error":"unknown step kind x (command, skill, template, view)"})j");
  EXPECT_EQ(compactJSON(*base::ParseJson(R"({"message":"a<b","code":"not_found"})")),
            R"({"code":"not_found","message":"a\u003cb"})");
}

}  // namespace
}  // namespace tarvel::pluginkit
