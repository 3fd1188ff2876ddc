// The time-of-use tariff as the home context reads it: the tariff's periods with their
// prices and the price band ("valley", "peak" or "flat") of the period that holds a time.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

// One band of the tariff: from the minute From ("H:M") up to, not including, To.
struct TouPeriod {
  std::string Name;
  std::string From;
  std::string To;
  double Price = 0;  // per kWh, no currency
};
void jsonFields(base::JsonRecord& r, TouPeriod& v);

struct TouSettings {
  bool Enabled = false;
  std::vector<TouPeriod> Periods;

  // The index of the period that holds the minute of the day (0 to 1439), or -1. A
  // period whose From is later than its To wraps past midnight; equal From and To cover
  // the whole day; when several hold the minute, the last one wins. A period whose times
  // do not read holds nothing.
  int band(int minute) const;
};
void jsonFields(base::JsonRecord& r, TouSettings& v);

// The price band at the time, read in the time's own offset: "valley" for a period at
// or below the lowest price, else "peak" for one at or above the highest when there are
// at least 3 periods, else "flat"; "" when the tariff is off, has fewer than 2 periods or
// no period holds the time.
std::string touBand(const TouSettings& t, const base::Time& at);

}  // namespace tarvel::api
