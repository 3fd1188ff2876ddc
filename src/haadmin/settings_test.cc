/*
 * Checks the settings reply, the filtering of a settings change and the reload table through the
 * public functions. It compares exact JSON text where the order of members matters.
 */
#include "haadmin/settings.h"

#include <gtest/gtest.h>

namespace tarvel::haadmin {
namespace {

// Parses the configuration and returns the written object. Both the parse and the writer's Finish
// are dereferenced, so the input must be valid JSON.
std::string settingsOf(std::string_view config) {
  base::JsonWriter jw;
  WriteSettings(*base::ParseJson(config), jw);
  return *jw.Finish();
}

TEST(Settings, ReplyHasTheEighteenKeysInOrderWithUnitsAndEditable) {
  struct Case {
    std::string config;
    std::string units;
    bool editable;
  } cases[] = {
      {R"({"unit_system":{"temperature":"°F","length":"mi"}})", R"("us_customary")", true},
      {R"({"unit_system":{"temperature":"°C"},"config_source":"storage"})", R"("metric")", true},
      {R"({"unit_system":{"temperature":"K"},"config_source":"yaml"})", R"("metric")", false},
      {R"({"unit_system":"imperial"})", R"("imperial")", true},
      {R"({})", "null", true},
  };
  for (const Case& c : cases) {
    std::string got = settingsOf(c.config);
    // The unit value is searched for with a trailing comma, since time_zone always follows
    // unit_system. A configuration without unit_system expects null there.
    EXPECT_NE(got.find(R"("unit_system":)" + c.units + ","), std::string::npos) << c.config << " " << got;
    // `editable` is written last, so the reply must end with it and the closing brace.
    EXPECT_TRUE(got.ends_with(std::string(R"("editable":)") + (c.editable ? "true" : "false") + "}")) << got;
  }
  // The reply keeps only kSettingsKeys in their order, drops "extra", writes 52.30 as 52.3 and
  // gives null for every key the configuration lacks.
  EXPECT_EQ(settingsOf(R"({"location_name":"Home","latitude":52.30,"extra":1,"state":"RUNNING","radius":100})"),
            R"({"location_name":"Home","latitude":52.3,"longitude":null,"elevation":null,"unit_system":null,)"
            R"("time_zone":null,"currency":null,"country":null,"language":null,"external_url":null,)"
            R"("internal_url":null,"radius":100,"config_source":null,"version":null,"config_dir":null,)"
            R"("safe_mode":null,"recovery_mode":null,"state":"RUNNING","editable":true})");
}

// Each case pairs a body with the exact update or error text. The first drops a 100-byte name, a
// latitude given as text and an unknown unit system, and clears a blank address. Later cases cover
// the 99-byte limit, an empty name, an unknown key, non-number values and 1e2 written as 100. They
// also cover trimming and three refused addresses. The last case shows that a valid external_url
// does not save a change whose internal_url is bad.
TEST(Settings, UpdateKeepsOnlyAcceptedValues) {
  struct Case {
    std::string body;
    std::string sent;  // the update's members, or the error "code: message"
  } cases[] = {
      {R"({"location_name":")" + std::string(100, 'x') + R"(","latitude":"1","unit_system":"imperial",)"
       R"("external_url":"  "})",
       R"({"external_url":null})"},
      {R"({"location_name":")" + std::string(99, 'x') + R"("})", R"({"location_name":")" + std::string(99, 'x') + R"("})"},
      {R"({"location_name":"","time_zone":"Europe/Berlin","unit_system":"us_customary","other":"x"})",
       R"({"time_zone":"Europe/Berlin","unit_system":"us_customary"})"},
      {R"({"latitude":52.50,"longitude":-1,"elevation":true,"radius":1e2})",
       R"({"latitude":52.5,"longitude":-1,"radius":100})"},
      {R"({"external_url":5,"internal_url":" http://ha.local:8123 "})",
       R"({"external_url":null,"internal_url":"http://ha.local:8123"})"},
      {R"({"external_url":"ftp://ha.example"})", "bad_url: external_url must be an http(s) address"},
      {R"({"internal_url":"https://"})", "bad_url: internal_url must be an http(s) address"},
      {R"({"external_url":"https://ok.example","internal_url":"ha.local"})",
       "bad_url: internal_url must be an http(s) address"},
  };
  for (const Case& c : cases) {
    std::map<std::string, base::Json> body;
    base::Json parsed = *base::ParseJson(c.body);
    // The body is the parsed object's members keyed by name, which is the form SettingsUpdate
    // takes.
    for (const base::JsonMember& m : parsed.members()) body[m.key] = m.value;
    base::Result<base::Json> got = SettingsUpdate(body);
    // Success and failure are compared as one string, with an error written as "code: message".
    std::string text = got.ok() ? *base::ToJson(*got) : got.error().code() + ": " + got.error().message();
    EXPECT_EQ(text, c.sent) << c.body;
  }
}

TEST(Settings, ReloadTable) {
  std::vector<std::string> helpers;
  std::optional<std::vector<ReloadCall>> calls = ReloadCalls("helpers");
  ASSERT_TRUE(calls);
  for (const ReloadCall& c : *calls) helpers.push_back(std::string(c.domain) + "." + std::string(c.service));
  // The helper reload expands to these eight domains in this order, each with the row's "reload"
  // service.
  EXPECT_EQ(helpers, (std::vector<std::string>{"input_boolean.reload", "input_number.reload", "input_select.reload",
                                               "input_text.reload", "input_datetime.reload", "input_button.reload",
                                               "counter.reload", "timer.reload"}));
  EXPECT_TRUE(ReloadIgnoresFailures("helpers"));
  EXPECT_FALSE(ReloadIgnoresFailures("all"));
  // Every single-call row gives exactly one call with that row's own domain and service.
  for (auto [what, call] : std::vector<std::pair<std::string, std::string>>{
           {"all", "homeassistant.reload_all"},         {"core", "homeassistant.reload_core_config"},
           {"automations", "automation.reload"},        {"themes", "frontend.reload_themes"},
           {"custom_templates", "homeassistant.reload_custom_templates"}, {"persons", "person.reload"}}) {
    auto calls = ReloadCalls(what);
    ASSERT_TRUE(calls && calls->size() == 1) << what;
    EXPECT_EQ(std::string(calls->front().domain) + "." + std::string(calls->front().service), call);
  }
  // Lookup is exact: an empty name, a near miss and a differently cased name all give none.
  for (const char* bad : {"", "all2", "Helpers"}) EXPECT_FALSE(ReloadCalls(bad)) << bad;
}

}  // namespace
}  // namespace tarvel::haadmin
