/*
 * Tests automationDiff's section lines, languages, cutting and extra-members line, and
 * compactJSON's and sectionOf's handling of null and escapes.
 */
#include "editor/diff.h"

#include <gtest/gtest.h>

namespace tarvel::editor {
namespace {

base::Json parse(const char* text) { return base::ParseJson(text).value(); }

TEST(AutomationDiff, SectionsBeforeAndAfter) {
  const base::Json old = parse(R"({"id":"1","alias":"Morning","mode":"queued","trigger":[{"trigger":"sun"}],
                                   "actions":[{"action":"light.turn_on"}]})");
  // Only the alias changes; the plural trigger key holding the same list and the missing
  // mode (which the save keeps) give no line.
  base::Json renamed = parse(R"({"alias":"Wake up","triggers":[{"trigger":"sun"}],
                                 "actions":[{"action":"light.turn_on"}]})");
  // Index 1 gives the English labels and index 2 the Japanese ones.
  EXPECT_EQ(automationDiff(old, renamed, 1), (std::vector<std::string>{"name: Morning → Wake up"}));
  EXPECT_EQ(automationDiff(old, renamed, 2), (std::vector<std::string>{"名前: Morning → Wake up"}));
  // Identical configurations give no lines.
  EXPECT_EQ(automationDiff(old, old, 1), std::vector<std::string>{});

  // A mode that is given and differs, a description that goes away and a member outside
  // the sections.
  base::Json changed = parse(R"({"alias":"Morning","description":"","mode":"single","trigger":[{"trigger":"sun"}],
                                 "actions":[{"action":"light.turn_on"}],"variables":{"a":1}})");
  base::Json withDescription = old;
  withDescription.Set("description", "wake up");
  // The empty description prints as nothing after the arrow; the id present only in the old side
  // is excluded, while variables, present only in changed, is named.
  EXPECT_EQ(automationDiff(withDescription, changed, 1),
            (std::vector<std::string>{"description: wake up → ", "mode: queued → single", "also changed: variables"}));
}

TEST(AutomationDiff, LongSectionsAreCutOnACharacterBoundary) {
  std::string many = "[";
  // Twenty entries far exceed the 120-byte limit, forcing a cut inside the multibyte text.
  for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + R"({"entity_id":"light.灯"})";
  many += "]";
  base::Json old = parse(R"({"alias":"a","triggers":[]})");
  base::Json now = old;
  now.Set("triggers", base::ParseJson(many).value());
  std::vector<std::string> lines = automationDiff(old, now, 0);
  ASSERT_EQ(lines.size(), 1u);
  const std::string after = lines[0].substr(lines[0].find(" → ") + std::string(" → ").size());
  EXPECT_TRUE(after.ends_with("…")) << after;
  // The after side is at most 120 bytes plus the ellipsis.
  EXPECT_LE(after.size(), 120u + std::string("…").size());
  EXPECT_TRUE(lines[0].starts_with("触发: [] → [{\"entity_id\":\"light.灯\"}")) << lines[0];
}

TEST(CompactJSON, TextsNullsAndEscapes) {
  EXPECT_EQ(compactJSON(nullptr), "—");
  const base::Json null;
  EXPECT_EQ(compactJSON(&null), "—");
  const base::Json text("a <b>");
  EXPECT_EQ(compactJSON(&text), "a <b>");
  const base::Json obj = parse(R"({"z": 1, "a": "<&>"})");
  EXPECT_EQ(compactJSON(&obj), R"({"a":"\u003c\u0026\u003e","z":1})");
  const base::Json config = parse(R"({"condition": null})");
  // A present member holding null still counts, found through the singular fallback.
  EXPECT_NE(sectionOf(config, "conditions"), nullptr);
  EXPECT_EQ(sectionOf(config, "mode"), nullptr);
}

}  // namespace
}  // namespace tarvel::editor
