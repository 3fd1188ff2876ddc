// The time-of-use tariff: up to six named bands that together cover the day, each with a
// price per kWh, and the advice drawn from hourly energy statistics: what the grid import
// cost per band and which devices would cost less if their use moved to the cheapest
// band. Everything here computes only; the tariff file and the statistics belong to the
// hub's routes, and the advice cache to energy::Energy.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::energy {

// One band of the tariff: from the minute From ("H:M") up to, not including, To.
struct TouPeriod {
  std::string Name;  // at most 10 characters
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
  // Whether the tariff can be stored: 1 to 6 periods, every half hour of the day in a
  // band, every price within 0 to 20 and every name at most 10 characters. Enabled
  // plays no part.
  bool valid() const;
};
void jsonFields(base::JsonRecord& r, TouSettings& v);

// The tariff when none is stored: off, "峰" 08:00-22:00 at 0.568 and "谷" 22:00-08:00
// at 0.288.
TouSettings defaultTou();

// The minute of the day of "H:M": two decimal parts, hour 0 to 24, minute 0 to 59
// ("8:0" is 480, "24:00" is 1440); none for any other text.
std::optional<int> hm(std::string_view text);

// Rounded to two decimals, halves away from zero.
double round2(double v);

// Whether the use of the device named so can be shifted in time: the lower-cased text
// holds a word such as "washing", "dishwasher", "charger" or "热水器".
bool movable(std::string_view text);

// One hour of use of one statistic.
struct HourUse {
  base::Time start;
  double kWh = 0;
};
using HourUses = std::map<std::string, std::vector<HourUse>>;  // statistic id to its hours

struct TouDevice {
  std::string ID;  // the statistic id of the device's consumption
  std::string Name;
  double KWh = 0;                       // rounded to two decimals
  double Cost = 0;                      // rounded to two decimals
  std::map<std::string, double> ByBand;  // band name to kWh, not rounded
  bool Movable = false;
  double Save = 0;  // what moving its use to the cheapest band saves; 0 unless movable
};
void jsonFields(base::JsonRecord& r, TouDevice& v);

struct TouAdvice {
  int Days = 0;
  double Cost = 0;                       // the grid import's price
  std::map<std::string, double> ByBand;  // band name to kWh of grid import
  double Save = 0;                       // the devices' saves
  std::string Cheapest;                  // the name of the cheapest band
  std::vector<TouDevice> Devices;        // by save, then kWh, largest first
};
void jsonFields(base::JsonRecord& r, TouAdvice& v);

// The advice over days of hourly uses of the grid-import statistics and the device
// statistics, each hour placed by the minute of its start in zone. name gives a device
// statistic's display name. Savings are scaled to 30 days (30 / max(1, days)).
TouAdvice touAdvise(const TouSettings& t, const HourUses& grid, const HourUses& devices, int days,
                    const base::TimeZone& zone, const std::function<std::string(const std::string&)>& name);

}  // namespace tarvel::energy
