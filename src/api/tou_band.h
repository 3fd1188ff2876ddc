// The time-of-use tariff as the home context reads it: the tariff's periods with their
// prices and the price band ("valley", "peak" or "flat") of the period that holds a time.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "energy/tou.h"

namespace tarvel::api {

using energy::TouPeriod;
using energy::TouSettings;

// The price band at the time, read in the time's own offset: "valley" for a period at
// or below the lowest price, else "peak" for one at or above the highest when there are
// at least 3 periods, else "flat"; "" when the tariff is off, has fewer than 2 periods or
// no period holds the time.
std::string touBand(const TouSettings& t, const base::Time& at);

}  // namespace tarvel::api
