// Meter readings turned into use: the energy since a start time and per hour of the last
// 24, counting a meter that restarted from zero and dropping jumps no home can use.
#pragma once

#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::energy {

// One reading of an energy meter, in kWh.
struct EnergyPoint {
  base::Time at;
  double kWh = 0;
};

// One hourly slot: its start and the energy counted in it.
struct EnergyHour {
  base::Time start;
  double kWh = 0;
};
// {"t": the start in whole milliseconds since the epoch, "kWh": ...}.
void toJson(const EnergyHour& h, base::JsonWriter& w);

inline constexpr int kHourSlots = 24;

// The 24 hourly slots up to now, oldest first, the last holding now; hours are counted
// in UTC.
std::vector<EnergyHour> lastHours(const base::Time& now);

// The use of one meter's readings (in time order) from start on, also added into the
// slots of the hours the readings fall in. A reading at least the one before uses the
// difference; one below 90 % of it is a restart and uses itself; a smaller drop uses
// nothing. A use of 0 or less, or above 1000 kWh, counts nowhere.
double energyUsage(const std::vector<EnergyPoint>& points, const base::Time& start, std::vector<EnergyHour>& hours);

}  // namespace tarvel::energy
