/*
 * Tests of the shared helpers; the expected values are worked out by hand or, for hashID, taken
 * from Python's hashlib.
 */
#include "intel/shared.h"

#include <gtest/gtest.h>

#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

TEST(RoomKind, ReadsTheKindFromTheName) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"Master Bedroom", "bedroom"}, {"主卧", "bedroom"},      {"Hallway", "hall"},
      {"WC", "bathroom"},            {"Bath hall", "bathroom"}, {"Study", "other"},
      {"卫生间", "bathroom"},        {"Open Kitchen", "kitchen"}, {"LOUNGE", "living"},
      {"玄关", "entrance"},          {"Foyer", "entrance"},     {"", "other"},
  };
  // The cases cover the order of kinds ("Bath hall"), substring matches, case folding and the
  // empty name.
  for (const Case& c : cases) EXPECT_EQ(RoomKind(c.name), c.kind) << c.name;
}

TEST(HashID, MatchesSha256OfThePartsJoinedByBars) {
  std::string want = testing::Output(
      "/usr/bin/python3 -c \"import hashlib;print(hashlib.sha256(b'room_visit|bathroom|2024-05-31T10:00:00Z')"
      ".hexdigest()[:16])\"");
  // The printed digest ends in a newline, hence 17 characters for 16 hex digits.
  ASSERT_EQ(want.size(), 17u) << want;
  EXPECT_EQ(hashID({"room_visit", "bathroom", "2024-05-31T10:00:00Z"}), want.substr(0, 16));
  EXPECT_EQ(hashID({}), "e3b0c44298fc1c14");  // the digest of nothing
}

TEST(Round2, CutsAfterAddingHalf) {
  EXPECT_DOUBLE_EQ(round2(0.0625), 0.06);
  EXPECT_DOUBLE_EQ(round2(1.005), 1.0);  // 100.49999... in binary
  EXPECT_DOUBLE_EQ(round2(12.345678), 12.35);
  EXPECT_DOUBLE_EQ(round2(-1.234), -1.22);  // cut towards zero after adding the half
}

TEST(Dates, CalendarDaysInTheTimesOwnOffset) {
  base::Time t = base::Time::Unix(1717113600).WithOffset(8 * 3600);  // 2024-05-31T08:00+08:00
  EXPECT_EQ(dateText(t), "2024-05-31");
  // Going 35 days back crosses the month boundary, from 31 May to 26 April.
  EXPECT_EQ(dateTextPlusDays(t, -35), "2024-04-26");
  EXPECT_EQ(dateTextPlusDays(t, 1), "2024-06-01");
  // t is 08:00 at +08:00. Fifteen hours later is 23:00 on the same day; sixteen hours later is
  // midnight of the next day.
  EXPECT_TRUE(sameDay(t, t.Add(std::chrono::hours(15))));
  EXPECT_FALSE(sameDay(t, t.Add(std::chrono::hours(16))));
  EXPECT_EQ(domainOf("media_player.tv"), "media_player");
  EXPECT_EQ(domainOf("nodot"), "");
}

}  // namespace
}  // namespace tarvel::intel
