/*
 * Converts between Gregorian days and lunar dates using one packed code per lunar year from 1900
 * to 2100. Both directions count whole days from the 1900 lunar new year. FromSolar subtracts year
 * lengths, then month lengths, until the remainder falls inside a month, and ToSolar adds them up.
 * A leap month always follows the regular month of the same number. Next uses both to find the
 * next regular-month day for a lunar month and day.
 */
#include "lunar/lunar.h"

#include <array>

namespace tarvel::lunar {

namespace {

constexpr std::array<std::uint32_t, kLastYear - kFirstYear + 1> kYears = {
#include "lunar/table.inc"
};

constexpr std::int64_t kDay = 86400;

base::Error outOfRange() { return base::Error::Code("range", "lunar dates are known from 1900 to 2100"); }

// Keeps the civil date as read in t's own offset and rebuilds it at 00:00 UTC, so a late evening
// west of UTC stays on its local day.
base::Time midnight(const base::Time& t) {
  const base::Time::Civil c = t.ToCivil();
  return base::Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, 0);
}

}  // namespace

base::Time lunarEpoch() {
  static const base::Time epoch = base::Time::FromCivil(1900, 1, 31, 0, 0, 0, 0, 0);
  return epoch;
}

std::uint32_t yearCode(int year) { return kYears[static_cast<std::size_t>(year - kFirstYear)]; }

int leapMonth(int year) { return static_cast<int>(yearCode(year) & 0xf); }

int monthDays(int year, int month, bool leap) {
  const std::uint32_t code = yearCode(year);
  // Regular month m uses bit 16 - m, so month 1 is bit 15 and month 12 is bit 4; the leap month
  // uses bit 16.
  const std::uint32_t bit = leap ? (1u << 16) : (1u << (16 - month));
  return (code & bit) != 0 ? 30 : 29;
}

int yearDays(int year) {
  int n = 0;
  for (int m = 1; m <= 12; ++m) n += monthDays(year, m, false);
  if (leapMonth(year) != 0) n += monthDays(year, leapMonth(year), true);
  return n;
}

base::Result<Date> FromSolar(const base::Time& t) {
  // Whole days since the epoch; a negative count is a day before lunar 1900.
  std::int64_t g = (midnight(t).sec - lunarEpoch().sec) / kDay;
  if (g < 0) return outOfRange();
  for (int y = kFirstYear; y <= kLastYear; ++y) {
    if (g >= yearDays(y)) {
      g -= yearDays(y);
      continue;
    }
    const int leap = leapMonth(y);
    for (int m = 1; m <= 12; ++m) {
      if (g < monthDays(y, m, false)) return Date{y, m, static_cast<int>(g) + 1, false};
      g -= monthDays(y, m, false);
      if (m == leap) {
        if (g < monthDays(y, m, true)) return Date{y, m, static_cast<int>(g) + 1, true};
        g -= monthDays(y, m, true);
      }
    }
    return outOfRange();
  }
  // The remaining days outlast every year in the table.
  return outOfRange();
}

base::Result<base::Time> ToSolar(int year, int month, int day, bool leap) {
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1) return outOfRange();
  if (leap && leapMonth(year) != month) return base::Error::Code("range", "that year has no such leap month");
  if (day > monthDays(year, month, leap)) return base::Error::Code("range", "that month has 29 days");
  std::int64_t offset = 0;
  for (int y = kFirstYear; y < year; ++y) offset += yearDays(y);
  for (int m = 1; m < month; ++m) {
    offset += monthDays(year, m, false);
    if (m == leapMonth(year)) offset += monthDays(year, m, true);
  }
  // A leap month follows the regular month with its number, so that regular month is counted
  // first.
  if (leap) offset += monthDays(year, month, false);
  offset += day - 1;
  return base::Time::Unix(lunarEpoch().sec + offset * kDay);
}

std::optional<base::Time> Next(int month, int day, const base::Time& t) {
  const base::Time today = midnight(t);
  base::Result<Date> now = FromSolar(today);
  if (!now.ok() || month < 1 || month > 12) return std::nullopt;
  for (int y = now->year - 1; y <= now->year + 1; ++y) {
    if (y < kFirstYear || y > kLastYear) continue;
    // A 30th asked of a 29-day month moves to the 29th.
    const int d = day > monthDays(y, month, false) ? monthDays(y, month, false) : day;
    base::Result<base::Time> at = ToSolar(y, month, d, false);
    // The first year whose date is on or after today wins; years outside the table are skipped.
    if (at.ok() && !(*at < today)) return *at;
  }
  return std::nullopt;
}

}  // namespace tarvel::lunar
