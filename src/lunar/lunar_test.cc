/*
 * Tests the lunar table and conversions against known rows: year codes, leap months, year lengths
 * and new year days, conversions both ways at both ends of the table and in leap months, and the
 * search for the next occurrence. Days are built at 00:00 UTC and compared as YYYY-MM-DD text.
 */
#include "lunar/lunar.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvel::lunar {
namespace {

base::Time day(int y, int m, int d) { return base::Time::FromCivil(y, m, d, 0, 0, 0, 0, 0); }

std::string text(const base::Time& t) {
  const base::Time::Civil c = t.ToCivil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

TEST(Lunar, TableRows) {
  struct Row {
    int year;
    std::uint32_t code;
    int leap, days;
    const char* newYear;
  };
  // 384-day years have a leap month, and 354-day years twelve regular months; rows with an empty
  // new year text skip the ToSolar check.
  for (const Row& r : {Row{1900, 0x04bd8, 8, 384, "1900-01-31"}, Row{1906, 0x16554, 4, 384, ""},
                       Row{2000, 0x0c960, 0, 354, "2000-02-05"}, Row{2020, 0x07954, 4, 384, "2020-01-25"},
                       Row{2023, 0x05b52, 2, 384, ""}, Row{2024, 0x04b60, 0, 354, "2024-02-10"},
                       Row{2025, 0x0a6e6, 6, 384, "2025-01-29"}, Row{2026, 0x0a4e0, 0, 354, "2026-02-17"},
                       Row{2100, 0x0d520, 0, 354, "2100-02-09"}}) {
    SCOPED_TRACE(r.year);
    EXPECT_EQ(yearCode(r.year), r.code);
    EXPECT_EQ(leapMonth(r.year), r.leap);
    EXPECT_EQ(yearDays(r.year), r.days);
    if (*r.newYear != 0) {
      EXPECT_EQ(text(*ToSolar(r.year, 1, 1, false)), r.newYear);
    }
  }
  // 1906 has a 30-day leap fourth month, 2020 a 29-day one.
  EXPECT_EQ(monthDays(1906, 4, true), 30);
  EXPECT_EQ(monthDays(2020, 4, true), 29);
  // The last day of the table.
  EXPECT_EQ(text(*ToSolar(2100, 12, 29, false)), "2101-01-28");
}

TEST(Lunar, FromSolar) {
  struct Row {
    base::Time t;
    int y, m, d;
    bool leap, ok;
  };
  // 1900-01-30 is a day before the epoch and 2101-01-29 a day after the last table day, so both
  // fail; 2023-03-22 opens the leap second month.
  for (const Row& r : {Row{day(1900, 1, 30), 0, 0, 0, false, false}, Row{day(1900, 1, 31), 1900, 1, 1, false, true},
                       Row{day(2101, 1, 28), 2100, 12, 29, false, true}, Row{day(2101, 1, 29), 0, 0, 0, false, false},
                       Row{day(2023, 3, 22), 2023, 2, 1, true, true}, Row{day(2026, 2, 17), 2026, 1, 1, false, true}}) {
    SCOPED_TRACE(text(r.t));
    base::Result<Date> got = FromSolar(r.t);
    ASSERT_EQ(got.ok(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(got.error().message(), "lunar dates are known from 1900 to 2100");
      continue;
    }
    EXPECT_EQ(got->year, r.y);
    EXPECT_EQ(got->month, r.m);
    EXPECT_EQ(got->day, r.d);
    EXPECT_EQ(got->leap, r.leap);
  }
  // The day is read in the time's own offset: 2026-02-16 23:30 at UTC-1 is still the 16th.
  const base::Time late = base::Time::FromCivil(2026, 2, 16, 23, 30, 0, 0, -3600);
  EXPECT_EQ(FromSolar(late)->day, 29);
}

TEST(Lunar, ToSolar) {
  struct Row {
    int y, m, d;
    bool leap;
    const char* want;  // a day text or the error's message
  };
  // Error messages are compared in place of a day text: 2024 has no leap month, lunar 2026 month 2
  // has 29 days, and month 13, day 0 and years outside the table give the range message.
  for (const Row& r : {Row{2023, 2, 1, true, "2023-03-22"}, Row{2020, 4, 1, true, "2020-05-23"},
                       Row{2024, 1, 1, false, "2024-02-10"},
                       Row{2024, 3, 1, true, "that year has no such leap month"},
                       Row{2026, 2, 30, false, "that month has 29 days"},
                       Row{1899, 1, 1, false, "lunar dates are known from 1900 to 2100"},
                       Row{2101, 1, 1, false, "lunar dates are known from 1900 to 2100"},
                       Row{2024, 13, 1, false, "lunar dates are known from 1900 to 2100"},
                       Row{2024, 1, 0, false, "lunar dates are known from 1900 to 2100"}}) {
    SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.m) + "-" + std::to_string(r.d));
    base::Result<base::Time> got = ToSolar(r.y, r.m, r.d, r.leap);
    EXPECT_EQ(got.ok() ? text(*got) : got.error().message(), r.want);
  }
}

TEST(Lunar, Next) {
  struct Row {
    int m, d;
    base::Time from;
    const char* want;  // "" when there is none
  };
  // The day itself counts when it matches; a 30th in lunar 2024's 29-day first month, which starts
  // 2024-02-10, lands on 2024-03-09; and 2023's regular second month began before 2023-03-01, so
  // its next start is in 2024.
  for (const Row& r : {Row{1, 1, day(2026, 1, 1), "2026-02-17"}, Row{1, 1, day(2026, 2, 17), "2026-02-17"},
                       Row{8, 15, day(2026, 12, 13), "2027-09-15"}, Row{1, 30, day(2024, 1, 1), "2024-03-09"},
                       // lunar 2023 has a leap second month: only the regular one counts
                       Row{2, 1, day(2023, 3, 1), "2024-03-10"},
                       // a day already past in lunar 2100, asked in lunar 2100
                       Row{1, 1, day(2100, 6, 1), ""}, Row{1, 1, day(1899, 6, 1), ""}}) {
    SCOPED_TRACE(text(r.from));
    // Next gives nothing before the table, or once lunar 2100's date has passed.
    std::optional<base::Time> got = Next(r.m, r.d, r.from);
    EXPECT_EQ(got ? text(*got) : "", r.want);
  }
}

}  // namespace
}  // namespace tarvel::lunar
