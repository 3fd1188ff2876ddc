/*
 * Checks famClean's trimming and code-point limit, duration texts and rounding, day parsing and
 * turn wrapping. It also checks that unknown family.json members and the 200-entry star log
 * survive encoding.
 */
#include "family/board.h"

#include <gtest/gtest.h>

namespace tarvel::family {
namespace {

TEST(Board, CleanCountsCodePoints) {
  EXPECT_EQ(famClean("  milk \t", 500), "milk");
  EXPECT_EQ(famClean("ééé", 2), "éé");
  EXPECT_EQ(famClean(" 🎁x ", 1), "🎁");
  EXPECT_EQ(famClean("   ", 5), "");
}

TEST(Board, DurationNamesAndRounding) {
  for (auto [secs, name] : std::vector<std::pair<std::int64_t, std::string>>{
           {45, "45s"}, {90, "1m30s"}, {300, "5m0s"}, {3600, "1h0m0s"}, {86400, "24h0m0s"}})
    EXPECT_EQ(durationName(secs), name) << secs;
  const base::Time now = base::Time::Unix(1000);
  EXPECT_EQ(secondsLeft(base::Time::Unix(1002, 500000000), now), 3);
  EXPECT_EQ(secondsLeft(base::Time::Unix(1002, 499999999), now), 2);
  EXPECT_EQ(secondsLeft(base::Time::Unix(900), now), 0);
}

TEST(Board, DaysAndTurns) {
  ASSERT_TRUE(parseDay("2028-02-29").has_value());
  EXPECT_EQ(dayText(*parseDay("2028-02-29")), "2028-02-29");
  // 2027 is not a leap year, so its February 29 fails the round trip; the other inputs fail on
  // shape.
  for (const char* bad : {"2027-02-29", "2026-1-01", "2026-01-01T", "", "abcd-ef-gh"}) EXPECT_FALSE(parseDay(bad)) << bad;
  EXPECT_EQ(turnIndex(4, 3), 1u);
  EXPECT_EQ(turnIndex(-1, 3), 2u);
  EXPECT_EQ(turnIndex(-7, 3), 2u);
}

TEST(Board, UnknownMembersSurviveAndTheLogKeeps200) {
  familyData d;
  ASSERT_TRUE(base::DecodeJson(R"({"notes":null,"mine":{"a":[1,2]},"dates":[{"id":"x"}],"stars":{"Ann":1}})", d).ok());
  for (int i = 0; i < 205; ++i) famAddStars(d, "Ann", 1, "", "", base::Time::Unix(i));
  // The decoded count of 1 plus 205 additions of 1 gives 206.
  EXPECT_EQ(d.stars["Ann"], 206);
  ASSERT_EQ(d.starLog.size(), 200u);
  // The log is newest first: the last of 205 additions, at Unix(204), is at index 0.
  EXPECT_EQ(d.starLog[0].at, base::Time::Unix(204));
  base::Result<std::string> text = encodeBoard(d);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("{\n \"notes\": null,\n \"chores\": null,\n \"dates\": [\n  {\n   \"id\": \"x\"")) << *text;
  // The unknown "mine" member is written after every known key, with its nested value laid out in
  // the same file style.
  EXPECT_NE(text->find("\"mine\": {\n  \"a\": [\n   1,\n   2\n  ]\n }\n}\n"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tarvel::family
