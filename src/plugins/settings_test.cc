/*
 * Table-driven tests pin each setting type's rule and its exact refusal text in checkSettingValue,
 * then checkSettings' merge over defaults and its error messages, then configured's idea of a
 * required setting that lacks a value. Two helpers keep the cases short: one builds a bare Setting
 * from a key and a type, and one turns JSON text into a value. Each case therefore reads as a
 * setting, a JSON value, a loopback flag and the expected message, with an empty message meaning
 * the value is accepted.
 */
#include "plugins/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::plugins {
namespace {

// Only Key and Type are set here; the cases fill in Min, Max, Options, Default or Required
// afterwards, as each one needs.
Setting setting(std::string key, std::string type) {
  Setting s;
  s.Key = std::move(key);
  s.Type = std::move(type);
  return s;
}

// A parse failure is recorded as a test failure that names the text. A default Json is then
// returned so the case still runs and fails on its own check instead of crashing.
base::Json json(const std::string& text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : base::Json();
}

TEST(CheckSettingValue, EveryTypesRuleAndMessage) {
  Setting count = setting("count", "number");
  count.Min = 1;
  count.Max = 10;
  Setting wait = setting("wait", "duration");
  wait.Min = 0;
  Setting mode = setting("mode", "enum");
  mode.Options = {"a", "b"};
  const Setting host = setting("host", "host"), on = setting("on", "boolean"), name = setting("name", "string"),
                room = setting("room", "room"), odd = setting("odd", "colour");

  // The number rule's bounds are inclusive: 1 and 10 pass, 0 and 11 fail. A string "5", true and
  // 1e400, which is past the range of a double, all get the same range message.
  const std::string range = "setting count is out of range";
  const std::string lan = "setting host must be an address on your home network (private IP or .lan/.local name)";
  struct Case {
    // A reference is enough because every Setting above outlives the cases vector.
    const Setting& s;
    std::string value;  // JSON
    bool loopback;
    std::string error;  // "" accepted
  };
  std::vector<Case> cases = {
      {count, "1", false, ""},
      {count, "10", false, ""},
      {count, "5.5", false, ""},
      {count, "0", false, range},
      {count, "11", false, range},
      {count, R"("5")", false, range},
      {count, "true", false, range},
      {count, "1e400", false, range},
      {wait, "-1", false, "setting wait is out of range"},
      {wait, "1e9", false, ""},
      {mode, R"("a")", false, ""},
      {mode, R"("c")", false, "setting mode must be one of a, b"},
      {mode, "1", false, "setting mode must be one of a, b"},
      {host, R"("192.168.1.20")", false, ""},
      {host, R"("10.0.0.1:80")", false, ""},
      {host, R"("172.31.255.255")", false, ""},
      {host, R"("169.254.3.4")", false, ""},
      {host, R"("nas.local")", false, ""},
      {host, R"("NAS.Local")", false, ""},
      {host, R"("printer.home.arpa:631")", false, ""},
      {host, R"("router.lan")", false, ""},
      {host, R"("box.localdomain")", false, ""},
      {host, R"("fe80::1")", false, ""},
      {host, R"("[fd00::5]:8080")", false, ""},
      {host, R"("::ffff:192.168.0.9")", false, ""},
      {host, R"("8.8.8.8")", false, lan},
      {host, R"("172.32.0.1")", false, lan},
      {host, R"("nas")", false, lan},
      {host, R"("router.example")", false, lan},
      {host, R"("192.168.01.1")", false, lan},
      {host, R"("fe80::1%eth0")", false, lan},
      {host, R"("127.0.0.1")", false, lan},
      {host, R"("localhost:8123")", false, lan},
      {host, "42", false, lan},
      {host, R"("localhost:8123")", true, ""},
      {host, R"("localhost")", true, ""},
      {host, R"("127.0.0.1:8080")", true, ""},
      {host, R"("127.0.0.1.example.net")", true, lan},
      {host, R"("localhost.evil.com")", true, lan},
      {host, R"("127.0.0.2")", true, lan},
      {host, R"("nas.local")", true, ""},
      {on, "true", false, ""},
      {on, R"("true")", false, "setting on must be true or false"},
      {name, '"' + std::string(500, 'x') + '"', false, ""},
      {name, '"' + std::string(501, 'x') + '"', false, "setting name must be text"},
      {name, "3", false, "setting name must be text"},
      {room, R"("kitchen")", false, ""},
      {odd, "null", false, "setting odd must be text"},
  };
  for (const Case& c : cases) {
    base::Status st = checkSettingValue(c.s, json(c.value), c.loopback);
    // The value is cut to 40 characters so the 500-byte text cases stay readable in failure
    // output.
    std::string where = c.s.Key + "=" + c.value.substr(0, 40) + (c.loopback ? " (loopback)" : "");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << where << ": " << st.error().message();
    } else {
      // ASSERT stops the iteration here, so error() is never read from a status that succeeded.
      ASSERT_FALSE(st.ok()) << where;
      EXPECT_EQ(st.error().message(), c.error) << where;
    }
  }
}

// level has the default 2 and label is given, so both appear. apiToken is a secret with no
// default, so it is absent from the merged map.
TEST(CheckSettings, MergesOverTheDefaultsAndQuotesTheKey) {
  Manifest m;
  Setting level = setting("level", "number");
  level.Default = base::Json(2);
  Setting token = setting("apiToken", "secret");
  m.Settings = {level, setting("label", "string"), token};

  auto merged = checkSettings({{"label", base::Json("hi")}}, false, m);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, (std::map<std::string, base::Json>{{"label", base::Json("hi")}, {"level", base::Json(2)}}));

  // Unknown keys and secret keys are quoted with escapes, as "we\"ird" shows. A value that breaks
  // its type's rule passes on checkSettingValue's unquoted message.
  struct Case {
    std::map<std::string, base::Json> values;
    std::string error;
  } cases[] = {
      {{{"lable", base::Json("x")}}, R"(setting "lable" does not exist)"},
      {{{"we\"ird", base::Json("x")}}, R"(setting "we\"ird" does not exist)"},
      {{{"apiToken", base::Json("x")}}, R"(setting "apiToken" is a secret: set it with the secret endpoint)"},
      {{{"level", base::Json("x")}}, "setting level is out of range"},
  };
  for (const Case& c : cases) {
    auto r = checkSettings(c.values, false, m);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Configured, RequiredSettingsWithoutAValue) {
  Manifest m;
  Setting a = setting("a", "string"), b = setting("b", "secret"), c = setting("c", "number"),
          d = setting("d", "string");
  a.Required = b.Required = c.Required = true;
  m.Settings = {a, b, c, d};
  Installed rec;
  // With no values at all, every required key is reported in manifest order; d is not required and
  // is never listed.
  EXPECT_EQ(configured(rec, m), (std::vector<std::string>{"a", "b", "c"}));
  // The empty text and null both count as missing. A plain value stored under the secret key b
  // does not satisfy it; only SecretKeys does.
  rec.Settings = {{"a", base::Json("")}, {"b", base::Json("ignored")}, {"c", base::Json()}};
  EXPECT_EQ(configured(rec, m), (std::vector<std::string>{"a", "b", "c"}));
  // 0 is a real value for the number setting c, and listing b in SecretKeys satisfies it, so
  // nothing is missing.
  rec.Settings = {{"a", base::Json("x")}, {"c", base::Json(0)}};
  rec.SecretKeys = {"b"};
  EXPECT_TRUE(configured(rec, m).empty());
}

}  // namespace
}  // namespace tarvel::plugins
