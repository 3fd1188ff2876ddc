/*
 * Tests the manifest reader and writer against literal documents and the fixtures under
 * testdata/manifest. They check refusal messages word for word, malformed JSON, the leniencies the
 * reader allows (member names in any letter case, duplicates, trailing text, null, 64-bit
 * extremes), and the full fixture's decoded values. They also check that written text reads back
 * and writes identically, and they pin the size and order of the field-name list, Text::In's
 * fallback and the ManifestError message format.
 */
#include "plugins/manifest.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/closest.h"

namespace tarvel::plugins {
namespace {

// A missing fixture gives an empty string, which DecodeManifest refuses, so the test fails at its
// ASSERT on the decode result rather than here.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/manifest/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Messages must match exactly. A mistyped key keeps its own spelling and case, while the
// suggestion uses the declared name. Because the suggestion list is flat, "kind" inside network is
// refused yet suggested as itself, and a bare string for name is refused because Text is an object
// of language to string.
TEST(DecodeManifest, Refusals) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // List positions do not show in the path: "settings.min" is the min of some setting.
  const std::vector<Case> cases = {
      {R"({"descripton":{"en":"x"}})", R"(unknown field "descripton" (did you mean "description"?))"},
      {R"({"Descripton":{"en":"x"}})", R"(unknown field "Descripton" (did you mean "description"?))"},
      // Two edits from both max and name: max comes first in the sorted key list.
      {R"({"nmae":{"en":"x"}})", R"(unknown field "nmae" (did you mean "max"?))"},
      {R"({"zzzzzzzz":1})", R"(unknown field "zzzzzzzz")"},
      // The key list is flat, so a key of another record is its own suggestion.
      {R"({"network":{"kind":"process"}})", R"(unknown field "kind" (did you mean "kind"?))"},
      {R"({"runtime":{"limits":{"memoryMb":1,"cpuSecs":2}}})",
       R"(unknown field "cpuSecs" (did you mean "cpuSeconds"?))"},
      {R"({"name":"Room Status"})", R"(field "name" should be Text, not a JSON string)"},
      {R"({"name":{"en":1}})", R"(field "name" should be string, not a JSON number)"},
      {R"({"manifestVersion":1.5})", R"(field "manifestVersion" should be int, not a JSON number)"},
      {R"({"manifestVersion":1e30})", R"(field "manifestVersion" should be int, not a JSON number)"},
      {R"({"manifestVersion":"1"})", R"(field "manifestVersion" should be int, not a JSON string)"},
      {R"({"extensions":{"ui":true}})",
       R"(field "extensions" should be list of string, not a JSON object)"},
      {R"({"extensions":["ui",7]})", R"(field "extensions" should be string, not a JSON number)"},
      {R"({"runtime":{"background":"yes"}})",
       R"(field "runtime.background" should be bool, not a JSON string)"},
      {R"({"runtime":[]})", R"(field "runtime" should be Runtime, not a JSON array)"},
      {R"({"settings":[{"key":"a"},{"key":"b","min":"1"}]})",
       R"(field "settings.min" should be number, not a JSON string)"},
      {R"({"skills":[{"name":"s","params":[1]}]})",
       R"(field "skills.params" should be object, not a JSON array)"},
      {R"({"uiExtensions":{"pages":[{"id":"p","search":["rooms"]}]}})",
       R"(field "uiExtensions.pages.search" should be Text, not a JSON string)"},
      {R"({"uiExtensions":{"sidebar":true}})",
       R"(field "uiExtensions.sidebar" should be SidebarExtension, not a JSON bool)"},
      {R"([1,2])", R"(field "" should be Manifest, not a JSON array)"},
      // The first problem in document order is the one reported.
      {R"({"zzz":1,"name":"x"})", R"(unknown field "zzz")"},
      {R"({"name":"x","zzz":1})", R"(field "name" should be Text, not a JSON string)"},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.doc);
    // ASSERT in the loop ends the whole test at the first document that decodes, so later cases go
    // unchecked until it is refused.
    ASSERT_FALSE(m.ok()) << c.doc;
    EXPECT_EQ(m.error().message(), c.want) << c.doc;
  }
}

TEST(DecodeManifest, MalformedJSONIsAnError) {
  // The inputs are empty or blank text, an unclosed object, a member with no value, a truncated
  // literal, a trailing comma, and three bytes placed before an empty object. Unlike "null" in
  // Accepts, an empty document is an error.
  for (std::string doc : {"", "   ", "{", R"({"a":)", "nul", "{\"id\":\"x\",}", "\xef\xbb\xbf{}"}) {
    auto m = DecodeManifest(doc);
    EXPECT_FALSE(m.ok()) << doc;
    if (!m.ok()) {
      // Only a non-empty message is required, because the parser's wording for malformed JSON is
      // not pinned here.
      EXPECT_FALSE(m.error().message().empty()) << doc;
    }
  }
}

TEST(DecodeManifest, Accepts) {
  // Member names match regardless of letter case.
  for (std::string key : {"id", "ID", "Id", "iD"}) {
    // The key is spliced into the document, so each letter-case variant is tried on the same
    // value.
    auto m = DecodeManifest("{\"" + key + "\":\"demo.plugins.a\"}");
    ASSERT_TRUE(m.ok()) << key << ": " << m.error().message();
    EXPECT_EQ(m->ID, "demo.plugins.a") << key;
  }
  // Case-insensitive matching holds at every depth, and "DataDisclosure" reaches the member
  // Disclosure through its JSON name dataDisclosure.
  auto nested = DecodeManifest(R"({"RUNTIME":{"Limits":{"MEMORYMB":64}},"DataDisclosure":{"runslocally":true}})");
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_EQ(nested->Runtime.Limits.MemoryMB, 64);
  EXPECT_TRUE(nested->Disclosure.RunsLocally);

  // The last of duplicate members wins, whatever their letter case.
  auto dup = DecodeManifest(R"({"version":"1.0.0","version":"2.0.0","ID":"a.b.c","id":"d.e.f"})");
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  // Both version strings are valid, so the later one is kept rather than reported as a duplicate.
  EXPECT_EQ(dup->Version, "2.0.0");
  // "ID" and "id" count as the same member, and the later "d.e.f" replaces "a.b.c".
  EXPECT_EQ(dup->ID, "d.e.f");

  // Only the first JSON value is read.
  auto trailing = DecodeManifest(R"({"manifestVersion":1} and then {"broken")");
  ASSERT_TRUE(trailing.ok()) << trailing.error().message();
  // The text after the first object is never parsed, so its broken JSON causes no error.
  EXPECT_EQ(trailing->ManifestVersion, 1);

  // null leaves a member empty.
  auto nulls = DecodeManifest(R"({"id":null,"name":null,"extensions":null,"uiExtensions":null,"settings":[{"key":"k","default":null,"min":null}]})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(nulls->ID, "");
  EXPECT_TRUE(nulls->Name.empty());
  // A null optional record stays absent rather than becoming an empty UIExtensions.
  EXPECT_FALSE(nulls->UIX.has_value());
  ASSERT_EQ(nulls->Settings.size(), 1u);
  EXPECT_FALSE(nulls->Settings[0].HasDefault());
  EXPECT_FALSE(nulls->Settings[0].Min.has_value());
  // A top-level null is a valid first value and decodes to a default Manifest, which the
  // round-trip test shows writing with all its always-written members.
  auto top = DecodeManifest("null");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, Manifest{});

  // Integers of 64 bits, numbers with fractions where a number is expected.
  auto nums = DecodeManifest(R"({"manifestVersion":9223372036854775807,"storage":{"quotaKB":-9223372036854775808},"settings":[{"key":"k","min":-1.5,"max":1e3}]})");
  ASSERT_TRUE(nums.ok()) << nums.error().message();
  // INT64_MAX and INT64_MIN come through exactly, so integer fields are read as 64-bit integers
  // and never through a double.
  EXPECT_EQ(nums->ManifestVersion, INT64_MAX);
  EXPECT_EQ(nums->Storage.QuotaKB, INT64_MIN);
  EXPECT_EQ(nums->Settings[0].Min, -1.5);
  // 1e3 is accepted where a number is expected and equals 1000; for the integer manifestVersion,
  // 1.5 and 1e30 are refused.
  EXPECT_EQ(nums->Settings[0].Max, 1000);
}

TEST(DecodeManifest, FullFixture) {
  auto m = DecodeManifest(readFixture("full.json"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->ID, "demo.plugins.room-status");
  EXPECT_EQ(m->Name.In("zh"), "房间状态");
  EXPECT_EQ(m->Runtime.Limits.CallsPerMin, 600);
  EXPECT_EQ(m->Runtime.Platforms, (std::vector<std::string>{"linux-amd64", "darwin-arm64"}));
  EXPECT_TRUE(m->Runtime.RunsCode());
  // The expected count of 9 is tied to full.json, so editing that fixture's permissions changes
  // this number.
  EXPECT_EQ(m->Permissions.All().size(), 9u);
  ASSERT_EQ(m->Settings.size(), 3u);
  // The fractional 3600.5 survives, so setting limits are not rounded to integers.
  EXPECT_EQ(m->Settings[2].Max, 3600.5);
  EXPECT_TRUE(m->Settings[0].Required);
  EXPECT_TRUE(m->Skills[0].ParamsAreObjectSchema());
  EXPECT_EQ(m->Conditions[0].MaxAge(), 300);
  ASSERT_TRUE(m->UIX.has_value());
  ASSERT_TRUE(m->UIX->Sidebar.has_value());
  EXPECT_TRUE(m->UIX->Sidebar->DefaultVisible);
  ASSERT_TRUE(m->UIX->ContextActions[0].Applies.has_value());
  EXPECT_EQ(m->UIX->ContextActions[0].Applies->DeviceTypes, std::vector<std::string>{"router"});
  EXPECT_EQ(m->Dependencies[0].Version, "^1.0.0");
  EXPECT_TRUE(m->Dependencies[0].Optional);
  EXPECT_EQ(m->Disclosure.Retention.In("en"), "Kept for 7 days.");
  EXPECT_EQ(m->Localization.Languages, (std::vector<std::string>{"en", "zh"}));
}

TEST(ManifestJSON, RoundTrip) {
  // Fixtures already in the written form come back byte for byte.
  for (const char* name : {"full.json", "minimal.json"}) {
    std::string want = readFixture(name);
    // ManifestJSON writes no final newline, so exactly one trailing newline is dropped before the
    // byte-for-byte comparison.
    if (!want.empty() && want.back() == '\n') want.pop_back();
    auto m = DecodeManifest(want);
    ASSERT_TRUE(m.ok()) << name << ": " << m.error().message();
    EXPECT_EQ(ManifestJSON(*m), want) << name;
  }

  struct Case {
    std::string doc;
    std::string want;
  };
  // The second case shows several rules at once. The empty icon, events, op, false acts and
  // releaseNotes all vanish. The name's zh and en come back as en then zh, and the params keys
  // come back as a, b, type. 1.25e2 becomes 125, <&> is escaped, and "ID" is written as "id".
  const std::vector<Case> cases = {
      {"{}",
       R"({
  "manifestVersion": 0,
  "id": "",
  "name": {},
  "description": {},
  "version": "",
  "publisher": "",
  "category": "",
  "tarvel": {
    "minimumVersion": "",
    "pluginApi": ""
  },
  "runtime": {
    "kind": "",
    "target": "",
    "limits": {}
  },
  "extensions": [],
  "permissions": {
    "required": []
  },
  "network": {},
  "requires": {},
  "storage": {},
  "dataDisclosure": {
    "runsLocally": false,
    "cloud": false,
    "internet": "",
    "categories": []
  },
  "localization": {
    "default": "",
    "languages": []
  }
})"},
      // Members come back in declaration order, Text and params keys in byte order,
      // empty optional members left out, the written case of member names normalised.
      {R"({"localization":{"languages":["zh"]},"ID":"a.b.c","name":{"zh":"房","en":"Room <&>"},"icon":"","events":[],
          "skills":[{"params":{"type":"object","b":[1,{"z":null,"a":true}],"a":1.25e2},"name":"s","op":"","acts":false}],
          "uiExtensions":{"settings":{}},"releaseNotes":{}})",
       R"({
  "manifestVersion": 0,
  "id": "a.b.c",
  "name": {
    "en": "Room \u003c\u0026\u003e",
    "zh": "房"
  },
  "description": {},
  "version": "",
  "publisher": "",
  "category": "",
  "tarvel": {
    "minimumVersion": "",
    "pluginApi": ""
  },
  "runtime": {
    "kind": "",
    "target": "",
    "limits": {}
  },
  "extensions": [],
  "permissions": {
    "required": []
  },
  "network": {},
  "requires": {},
  "skills": [
    {
      "name": "s",
      "description": {},
      "params": {
        "a": 125,
        "b": [
          1,
          {
            "a": true,
            "z": null
          }
        ],
        "type": "object"
      }
    }
  ],
  "uiExtensions": {
    "settings": {}
  },
  "storage": {},
  "dataDisclosure": {
    "runsLocally": false,
    "cloud": false,
    "internet": "",
    "categories": []
  },
  "localization": {
    "default": "",
    "languages": [
      "zh"
    ]
  }
})"},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.doc);
    ASSERT_TRUE(m.ok()) << c.doc << ": " << m.error().message();
    const std::string text = ManifestJSON(*m);
    // The written text is compared in full, so any change to member order, omit flags or
    // indentation must update these expectations.
    EXPECT_EQ(text, c.want) << c.doc;
    // What is written reads back and writes the same again.
    auto again = DecodeManifest(text);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(ManifestJSON(*again), text);
  }
}

// The list must stay sorted because lookups use binary_search, and suggestion ties are broken by
// this order, which is why "nmae" gets "max" before "name". Adding or renaming any JSON key in any
// record changes the count of 99.
TEST(ManifestFieldNames, NinetyNineSortedKeys) {
  const auto& names = manifestFieldNames();
  EXPECT_EQ(names.size(), 99u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The keys come from records at several depths, showing that the list covers nested records and
  // not just Manifest.
  for (const char* key : {"tarvel", "minimumVersion", "pluginApi", "uiExtensions", "deviceTypes",
                          "callsPerMinute", "languages", "retention", "command", "domain"})
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), key)) << key;
}

// The cases show In returning the requested language when its text is non-empty and otherwise
// falling back. ja and an empty zh both fall back to en, while en absent falls back to zh. When
// every text is empty, or the Text is empty, the result is "".
TEST(Text, In) {
  struct Case {
    Text text;
    std::string lang;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Text{{{"en", "Hi"}, {"zh", "你好"}}}, "zh", "你好"},
      {Text{{{"en", "Hi"}, {"zh", "你好"}}}, "ja", "Hi"},
      {Text{{{"en", "Hi"}, {"zh", ""}}}, "zh", "Hi"},
      {Text{{{"zh", "你好"}}}, "en", "你好"},
      {Text{{{"en", ""}}}, "zh", ""},
      {Text{{{"en", ""}, {"zh", ""}}}, "en", ""},
      {Text{}, "en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.In(c.lang), c.want) << c.lang;
}

TEST(ManifestError, Text) {
  // The problems are joined with "; " after the prefix "invalid manifest: ", and a problem's own
  // spaces are kept.
  EXPECT_EQ((ManifestError{{"a b", "c"}}).Error(), "invalid manifest: a b; c");
  EXPECT_EQ((ManifestError{{"only"}}).ToError().message(), "invalid manifest: only");
}

}  // namespace
}  // namespace tarvel::plugins
