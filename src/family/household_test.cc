/*
 * Tests makeDateView against a table of solar and lunar dates on given days, checking the next
 * date, days, years and since for each. It also tests lunarText on month and day pairs that
 * exercise each of its branches.
 */
#include "family/household.h"

#include <gtest/gtest.h>

namespace tarvel::family {
namespace {

TEST(FamilyDates, ViewsOnTheirDay) {
  struct Case {
    const char* kind;
    const char* date;
    bool lunar;
    const char* today;
    const char* next;
    std::int64_t days, years, since;
  };
  for (const Case& c : {
           // The 2026-01-10 case gives 21 days to January's end plus 28 = 49; in 2028, February 29
           // exists and the count is 50.
           Case{"birthday", "1990-05-01", false, "2026-05-01", "2026-05-01", 0, 36, 0},
           Case{"birthday", "1990-05-01", false, "2026-05-02", "2027-05-01", 364, 37, 0},
           Case{"birthday", "2000-02-29", false, "2026-01-10", "2026-02-28", 49, 26, 0},
           Case{"birthday", "2000-02-29", false, "2028-01-10", "2028-02-29", 50, 28, 0},
           Case{"countdown", "2026-12-20", false, "2026-12-13", "2026-12-20", 7, 0, 0},
           // lunar month 1 of 2024 has 29 days: a 30th falls on the 29th
           Case{"birthday", "2000-01-30", true, "2024-01-01", "2024-03-09", 68, 24, 0},
           Case{"memorial", "2020-08-15", true, "2026-01-01", "2026-09-25", 267, 6, 1918},
       }) {
    // The trace names the date and day of a failing case.
    SCOPED_TRACE(std::string(c.date) + " on " + c.today);
    familyDate d{"id", "n", c.kind, c.date, c.lunar, 0, "", ""};
    // parseDay of a day text yields the UTC midnight that makeDateView expects.
    const dateView v = makeDateView(d, *parseDay(c.today));
    EXPECT_EQ(v.nextDate, c.next);
    EXPECT_EQ(v.days, c.days);
    EXPECT_EQ(v.years, c.years);
    EXPECT_EQ(v.since, c.since);
  }
}

// These cases cover the special 10th, 20th and 30th, a 廿 day, and the month words 冬 and 腊.
TEST(FamilyDates, LunarTexts) {
  EXPECT_EQ(lunarText(1, 1), "正月初一");
  EXPECT_EQ(lunarText(8, 15), "八月十五");
  EXPECT_EQ(lunarText(11, 10), "冬月初十");
  EXPECT_EQ(lunarText(12, 20), "腊月二十");
  EXPECT_EQ(lunarText(3, 23), "三月廿三");
  EXPECT_EQ(lunarText(2, 30), "二月三十");
}

}  // namespace
}  // namespace tarvel::family
