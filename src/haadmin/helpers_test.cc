/*
 * Table-driven tests of HelperSettings, HelperService and HelperUpdate. Each case's output is
 * encoded into one string, which is either the JSON, the fault message or "none". Key order in the
 * encoded JSON is therefore part of what is checked.
 */
#include "haadmin/helpers.h"

#include <gtest/gtest.h>

#include "ha/wire.h"

namespace tarvel::haadmin {
namespace {

// Turns a JSON object text into the map that HelperSettings takes. The text must parse, since the
// result is dereferenced directly.
std::map<std::string, base::Json> bodyOf(std::string_view json) {
  std::map<std::string, base::Json> body;
  base::Json parsed = *base::ParseJson(json);
  for (const base::JsonMember& m : parsed.members()) body[m.key] = m.value;
  return body;
}

TEST(HelperSettings, ChecksInOrderAndKeepsOnlyTheDomainsFields) {
  // Sixty copies of one three-byte UTF-8 character: 180 bytes but 60 code points, so the name must
  // pass.
  std::string chinese;
  for (int i = 0; i < 60; i++) chinese += "灯";
  // The first case drops the empty step, the null mode, input_text's pattern and the stray domain
  // key, then adds the create defaults. The name 7 on a change is ignored rather than refused.
  struct Case {
    std::string domain;
    std::string body;
    bool creating;
    std::string want;  // the settings, or the fault's message
  } cases[] = {
      {"input_number", R"({"name":" Level ","step":"","mode":null,"pattern":"x","domain":"input_number"})", true,
       R"({"name":"Level","min":0,"max":100})"},
      {"input_number", R"({"name":"L","min":5})", true, R"({"name":"L","min":5,"max":100})"},
      {"input_number", R"({"icon":"mdi:x"})", false, R"({"icon":"mdi:x"})"},
      {"input_number", R"({"name":7,"icon":"mdi:x"})", false, R"({"icon":"mdi:x"})"},
      {"input_boolean", R"({"icon":"mdi:x"})", true, "a name needs 1 to 60 characters"},
      {"input_boolean", R"({"name":")" + std::string(61, 'n') + R"("})", false, "a name needs 1 to 60 characters"},
      {"input_boolean", R"({"name":")" + chinese + R"("})", true, R"({"name":")" + chinese + R"("})"},
      {"timer", R"({"name":"T","duration":"10:00"})", true, "a timer's duration is HH:MM:SS"},
      {"timer", R"({"name":"T","duration":"1:2:3"})", true, R"({"name":"T","duration":"1:2:3"})"},
      {"timer", R"({"name":"T","duration":90})", true, R"({"name":"T","duration":90})"},
      {"input_select", R"({"name":"S","options":[]})", true, "a list needs at least one option"},
      {"input_select", R"({"options":[]})", false, R"({"options":[]})"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> got = HelperSettings(c.domain, bodyOf(c.body), c.creating);
    // A failure is compared by its message only; the error code is not checked.
    EXPECT_EQ(got.ok() ? ha::EncodeJson(*got) : got.error().message(), c.want) << c.domain << " " << c.body;
  }
}

// Covers exact action spelling, absent versus null values, a non-string option, each
// input_datetime key choice, and timer start with an empty value and with a duration.
TEST(HelperService, MapsActionsExactly) {
  struct Case {
    std::string domain, action, value;  // value "" for none
    std::string want;                   // "service data", or "none"
  } cases[] = {
      {"input_boolean", "toggle", "", "toggle {}"},
      {"input_boolean", "Toggle", "", "none"},
      {"input_button", "press", "", "press {}"},
      {"input_number", "set_value", "", "none"},
      {"input_number", "set_value", "null", "none"},
      {"input_text", "set_value", R"("hi")", R"(set_value {"value":"hi"})"},
      {"input_select", "select_option", "3", "none"},
      {"input_select", "select_option", R"("Eco")", R"(select_option {"option":"Eco"})"},
      {"input_datetime", "set_datetime", R"("2026-03-07T08:00")", R"(set_datetime {"datetime":"2026-03-07T08:00"})"},
      {"input_datetime", "set_datetime", R"("2026-03-07 08:00")", R"(set_datetime {"datetime":"2026-03-07 08:00"})"},
      {"input_datetime", "set_datetime", R"("2026-03-07")", R"(set_datetime {"date":"2026-03-07"})"},
      {"input_datetime", "set_datetime", R"("08:00")", R"(set_datetime {"time":"08:00"})"},
      {"input_datetime", "set_datetime", R"("")", "none"},
      {"counter", "reset", "", "reset {}"},
      {"timer", "start", R"("")", "start {}"},
      {"timer", "start", R"("00:05:00")", R"(start {"duration":"00:05:00"})"},
      {"timer", "finish", "", "finish {}"},
      {"timer", "press", "", "none"},
  };
  for (const Case& c : cases) {
    std::optional<base::Json> value;
    // An empty value column passes a null pointer. "null" is parsed and passed as JSON null, which
    // set_value refuses just the same.
    if (!c.value.empty()) value = *base::ParseJson(c.value);
    std::optional<HelperCall> got = HelperService(c.domain, c.action, value ? &*value : nullptr);
    EXPECT_EQ(got ? got->service + " " + ha::EncodeJson(got->data) : "none", c.want) << c.domain << " " << c.action << " " << c.value;
  }
}

// The stored id is dropped, the stored members follow the type and input_number_id keys in order,
// and icon takes the value from settings.
TEST(HelperUpdate, SettingsWinOverTheStoredItem) {
  base::Json stored = *base::ParseJson(R"({"id":"n1","name":"Level","min":0,"max":10,"icon":"mdi:x"})");
  base::Json settings = *base::ParseJson(R"({"icon":"mdi:new"})");
  EXPECT_EQ(ha::EncodeJson(HelperUpdate("input_number", "n1", stored, settings)),
            R"({"type":"input_number/update","input_number_id":"n1","name":"Level","min":0,"max":10,"icon":"mdi:new"})");
}

}  // namespace
}  // namespace tarvel::haadmin
