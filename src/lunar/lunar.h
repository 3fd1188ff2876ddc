// The Chinese lunisolar calendar (农历) for the lunar years 1900 to 2100: conversions
// between Gregorian days and lunar dates, and the next Gregorian day of a lunar month
// and day. A table and pure functions; days are whole days at 00:00 UTC.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::lunar {

inline constexpr int kFirstYear = 1900;
inline constexpr int kLastYear = 2100;

// The Gregorian day of lunar 1900, month 1, day 1: 1900-01-31 at 00:00 UTC.
base::Time lunarEpoch();

// The code of a lunar year (kFirstYear..kLastYear): bits 0-3 the leap month (0 for
// none), bit 16-m set when regular month m has 30 days, bit 16 set when the leap month
// has 30 days.
std::uint32_t yearCode(int year);
int leapMonth(int year);
int monthDays(int year, int month, bool leap);
int yearDays(int year);

struct Date {
  int year = 0, month = 0, day = 0;
  bool leap = false;
};

// The lunar date of the time's calendar day, read in the time's own offset.
base::Result<Date> FromSolar(const base::Time& t);
// The Gregorian day of a lunar date; leap asks for the leap month of that number.
base::Result<base::Time> ToSolar(int year, int month, int day, bool leap);
// The first day, not before t's calendar day, on which the lunar month and day fall in a
// regular month (a 30th falls on the 29th of a 29-day month); none past the table.
std::optional<base::Time> Next(int month, int day, const base::Time& t);

}  // namespace tarvel::lunar
