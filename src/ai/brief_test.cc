/*
 * Tests the slot boundaries, the key's format, and that the first put of a new day empties the
 * store of earlier days. at() builds March 2026 times at UTC+8.
 */
#include "ai/brief.h"

#include <gtest/gtest.h>

namespace tarvel::ai {
namespace {

// 2026-03-07 at hh:mm in UTC+8.
base::Time at(int day, int hour, int minute) { return base::Time::FromCivil(2026, 3, day, hour, minute, 0, 0, 8 * 3600); }

TEST(DaySlot, Boundaries) {
  // Each case sits on one edge of a range, so moving any boundary fails a case.
  struct Case {
    int hour;
    const char* slot;
  } cases[] = {{0, "night"},      {4, "night"},      {5, "morning"},    {10, "morning"}, {11, "noon"},
               {13, "noon"},      {14, "afternoon"}, {17, "afternoon"}, {18, "evening"}, {22, "evening"},
               {23, "night"}};
  for (const Case& c : cases) EXPECT_EQ(daySlot(c.hour), c.slot) << c.hour;
}

TEST(BriefKey, DateSlotLanguageAndRole) {
  EXPECT_EQ(briefKey(at(7, 8, 5), "en", true), "2026-03-07morning|en|admin");
  EXPECT_EQ(briefKey(at(7, 8, 5), "en-US", true), "2026-03-07morning|en|admin");
  // 04:59 belongs to the night of the same date, not to the evening before.
  EXPECT_EQ(briefKey(at(7, 4, 59), "zh-CN", false), "2026-03-07night|zh|family");
  EXPECT_EQ(briefKey(at(7, 23, 0), "EN", false), "2026-03-07night|zh|family");
}

TEST(Briefs, TheFirstBriefOfADayDropsTheDayBefore) {
  Briefs briefs;
  // Briefs of the same day under different slots and roles live side by side.
  briefs.put(briefKey(at(6, 20, 0), "en", true), at(6, 20, 0), Brief{"evening", {}, "evening", at(6, 20, 0), "m"});
  briefs.put(briefKey(at(6, 23, 0), "en", false), at(6, 23, 0), Brief{"night", {}, "night", at(6, 23, 0), "m"});
  EXPECT_EQ(briefs.size(), 2u);
  const std::string today = briefKey(at(7, 0, 10), "en", true);
  // The 00:10 put on the 7th drops both briefs of the 6th, leaving only the new one.
  briefs.put(today, at(7, 0, 10), Brief{"new", {}, "night", at(7, 0, 10), "m"});
  EXPECT_EQ(briefs.size(), 1u);
  EXPECT_EQ(briefs.get(today)->Text, "new");
  EXPECT_EQ(briefs.get(briefKey(at(6, 20, 0), "en", true)), std::nullopt);
}

}  // namespace
}  // namespace tarvel::ai
