// The energy report's arithmetic: the window of a day, week, month or year in the home's
// time zone, the changes of the recorder's statistics summed into buckets, their totals,
// and grid import priced by time-of-use band. Computes only; the statistics come from
// Home Assistant through the hub's route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "energy/tou.h"

namespace tarvel::energy {

// One row of a statistics answer: its start (unread when it could not be read) and its
// change (none when null).
struct StatChange {
  std::optional<base::Time> start;
  std::optional<double> change;
};
using StatChanges = std::map<std::string, std::vector<StatChange>>;  // statistic id to its rows

// The sums of one statistics period. Amounts are in each statistic's own unit.
struct EnergyBucket {
  base::Time start;  // in UTC
  double grid = 0;
  double returned = 0;
  double solar = 0;
  double gas = 0;
  double water = 0;
  std::map<std::string, double> devices;  // device statistic id to its change
};
void jsonFields(base::JsonRecord& r, EnergyBucket& v);

struct EnergyWindow {
  base::Time start;
  base::Time end;
  std::string step;  // "hour", "day" or "month"
};

// "day", "week", "month" or "year"; anything else is "day".
std::string reportPeriod(const std::string& period);
// The offset as a whole number within lo..0; any other text or value is 0.
int periodOffset(const std::string& text, int lo);

// The window offset periods back from the one holding now, in zone: a day from 00:00
// (23 or 25 hours across a clock change), a week from Monday 00:00, a month from the
// first, a year from 1 January.
EnergyWindow energyWindow(const std::string& period, int offset, const base::Time& now, const base::TimeZone& zone);

// The buckets of the statistics of the six lists (grid import, grid export, solar, gas,
// water, devices), keyed by the millisecond of their start and sorted by it. Rows with
// an unread start or a null change are skipped; negative changes count.
std::vector<EnergyBucket> energyBuckets(const StatChanges& answer, const std::vector<std::string>& grid,
                                        const std::vector<std::string>& exported,
                                        const std::vector<std::string>& solar, const std::vector<std::string>& gas,
                                        const std::vector<std::string>& water,
                                        const std::vector<std::string>& devices);

// grid, returned, solar, gas, water and used = grid + max(0, solar - returned); exactly
// {"used": 0} without buckets.
std::map<std::string, double> energyTotals(const std::vector<EnergyBucket>& buckets);

struct TouBandCost {
  std::string name;
  double price = 0;
  double kWh = 0;
  double cost = 0;
};
void jsonFields(base::JsonRecord& r, TouBandCost& v);

struct TouCost {
  std::vector<TouBandCost> bands;  // one per tariff period, in their order
  double total = 0;
};
// The grid import of the buckets priced by the band of each bucket's start minute in
// zone; a bucket in no band counts nowhere. Unrounded.
TouCost touCost(const TouSettings& t, const std::vector<EnergyBucket>& buckets, const base::TimeZone& zone);

}  // namespace tarvel::energy
