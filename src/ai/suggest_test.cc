/*
 * Tests the answer cache's 30-minute lifetime, dismissal across cached answers and the file, the
 * 500-key limit and the case without a directory, with all times built by at() from one fixed
 * start.
 */
#include "ai/suggest.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::ai {
namespace {

// Whole minutes after a fixed start, so cache boundaries and dismissal order read straight off the
// arguments.
base::Time at(int minute) { return base::Time::FromCivil(2026, 3, 7, 8, 0, 0, 0, 0).Add(std::chrono::minutes(minute)); }

TEST(Suggestions, AnswersLastHalfAnHourAndADismissalRemovesTheCardEverywhere) {
  base::TempDir dir = *base::TempDir::Make("suggest-");
  Suggestions s(dir.path());
  SuggestAnswer a{{Card{"k1", "One", "", "info", "", std::nullopt}, Card{"k2", "Two", "", "info", "", std::nullopt}},
                  "m"};
  s.store("en|user:ann", at(0), a);
  s.store("zh|user:bob", at(0), a);
  EXPECT_EQ(s.cached("en|user:ann", at(29))->Cards.size(), 2u);
  // Exactly 30 minutes after storing, the answer is no longer served.
  EXPECT_EQ(s.cached("en|user:ann", at(30)), std::nullopt);

  ASSERT_TRUE(s.dismiss("k1", at(5)).ok());
  for (const char* key : {"en|user:ann", "zh|user:bob"}) {
    std::optional<SuggestAnswer> left = s.cached(key, at(6));
    ASSERT_TRUE(left) << key;
    ASSERT_EQ(left->Cards.size(), 1u) << key;
    EXPECT_EQ(left->Cards[0].Key, "k2");
    EXPECT_EQ(left->Model, "m");
  }
  EXPECT_EQ(base::ReadFile(dir.Join("ai_dismissed.json")).value_or(""), R"({"k1":"2026-03-07T08:05:00Z"})");
  // A new dismissal is seen by another store over the same directory.
  EXPECT_EQ(Suggestions(dir.path()).dismissed().count("k1"), 1u);
}

TEST(Suggestions, KeepsTheNewest500Dismissals) {
  base::TempDir dir = *base::TempDir::Make("suggest-");
  std::map<std::string, base::Time> seeded;
  // key0 to key499 are dismissed at minutes 0 to 499, filling the file to the limit.
  for (int i = 0; i < 500; ++i) seeded["key" + std::to_string(i)] = at(i);
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("ai_dismissed.json"), *base::ToJson(seeded)).ok());
  Suggestions s(dir.path());
  // The 501st key pushes out key0, the oldest, while key1 stays.
  ASSERT_TRUE(s.dismiss("fresh", at(600)).ok());
  std::map<std::string, base::Time> all = s.dismissed();
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(all.count("key0"), 0u);
  EXPECT_EQ(all.count("key1"), 1u);
  EXPECT_EQ(all.count("fresh"), 1u);
  // Dismissing a kept key again renews it; the oldest other key goes.
  ASSERT_TRUE(s.dismiss("key1", at(601)).ok());
  ASSERT_TRUE(s.dismiss("fresh2", at(602)).ok());
  all = s.dismissed();
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(all.count("key1"), 1u);
  EXPECT_EQ(all.count("key2"), 0u);
}

TEST(Suggestions, WithoutADirectoryNothingIsKept) {
  Suggestions s("");
  EXPECT_TRUE(s.dismiss("k1", at(0)).ok());
  EXPECT_TRUE(s.dismissed().empty());
}

}  // namespace
}  // namespace tarvel::ai
