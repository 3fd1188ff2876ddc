// Prints the whole table as conversions, one a line, for a check against another
// calendar: "S day year month day leap" for every day from 1900-01-31 to 2099-12-31,
// and "L year month leap day" for the first day of every lunar month, leap months
// included.
#include <cstdio>

#include "lunar/lunar.h"

int main() {
  using namespace tarvel;
  const base::Time end = base::Time::FromCivil(2099, 12, 31, 0, 0, 0, 0, 0);
  for (base::Time t = lunar::lunarEpoch(); !(end < t); t = base::Time::Unix(t.sec + 86400)) {
    base::Result<lunar::Date> d = lunar::FromSolar(t);
    const base::Time::Civil c = t.ToCivil();
    if (!d.ok()) return std::printf("S %04d-%02d-%02d error\n", c.year, c.month, c.day), 1;
    std::printf("S %04d-%02d-%02d %d %d %d %d\n", c.year, c.month, c.day, d->year, d->month, d->day, d->leap ? 1 : 0);
  }
  for (int y = lunar::kFirstYear; y <= lunar::kLastYear; ++y)
    for (int m = 1; m <= 12; ++m)
      for (int leap = 0; leap <= (m == lunar::leapMonth(y) ? 1 : 0); ++leap) {
        base::Result<base::Time> t = lunar::ToSolar(y, m, 1, leap == 1);
        if (!t.ok()) return std::printf("L %d %d %d error\n", y, m, leap), 1;
        const base::Time::Civil c = t->ToCivil();
        std::printf("L %d %d %d %04d-%02d-%02d\n", y, m, leap, c.year, c.month, c.day);
      }
  return 0;
}
