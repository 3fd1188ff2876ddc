/*
 * Turns statistic change rows into the report's windows, buckets, totals and time-of-use costs.
 * reportPeriod and periodOffset clean the request text before energyWindow uses it. energyBuckets
 * sums the rows, and energyTotals and touCost both read the resulting buckets. Every function
 * computes only and keeps no state.
 */
#include "energy/report.h"

#include <algorithm>
#include <charconv>

#include "base/json_record.h"

namespace tarvel::energy {

void jsonFields(base::JsonRecord& r, EnergyBucket& v) {
  r.Name("energy.EnergyBucket")
      .Field("start", v.start)
      .Field("grid", v.grid)
      .Field("returned", v.returned)
      .Field("solar", v.solar)
      .Field("gas", v.gas)
      .Field("water", v.water)
      .Field("devices", v.devices, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, TouBandCost& v) {
  r.Name("energy.TouBandCost").Field("name", v.name).Field("price", v.price).Field("kWh", v.kWh).Field("cost", v.cost);
}

std::string reportPeriod(const std::string& period) {
  if (period == "week" || period == "month" || period == "year") return period;
  return "day";
}

int periodOffset(const std::string& text, int lo) {
  std::string_view v = text;
  // A "+" is dropped only when something follows it, since from_chars does not accept one; "+"
  // alone fails and gives 0.
  if (v.size() > 1 && v[0] == '+') v.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must parse: "-1.5" stops at the dot and gives 0, as do overflow and empty text.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  // The range check comes before the narrowing cast, so the cast cannot overflow.
  return n >= lo && n <= 0 ? static_cast<int>(n) : 0;
}

EnergyWindow energyWindow(const std::string& period, int offset, const base::Time& now, const base::TimeZone& zone) {
  const base::Time::Civil c = zone.In(now).ToCivil();
  // Day and month may fall outside their ranges here. The tests show FromLocal carrying them over,
  // so month 1 - 3 lands in October of the year before.
  auto at = [&](int y, int m, int d) { return zone.FromLocal(y, m, d, 0, 0, 0).UTC(); };
  if (period == "week") {
    // Weekday 0 is Sunday here: on Sunday the 14th, (0 + 6) % 7 = 6, which gives Monday the 8th.
    const int monday = c.day - (c.weekday + 6) % 7 + 7 * offset;
    return {at(c.year, c.month, monday), at(c.year, c.month, monday + 7), "day"};
  }
  if (period == "month") return {at(c.year, c.month + offset, 1), at(c.year, c.month + offset + 1, 1), "day"};
  if (period == "year") return {at(c.year + offset, 1, 1), at(c.year + offset + 1, 1, 1), "month"};
  return {at(c.year, c.month, c.day + offset), at(c.year, c.month, c.day + offset + 1), "hour"};
}

std::vector<EnergyBucket> energyBuckets(const StatChanges& answer, const std::vector<std::string>& grid,
                                        const std::vector<std::string>& exported,
                                        const std::vector<std::string>& solar, const std::vector<std::string>& gas,
                                        const std::vector<std::string>& water,
                                        const std::vector<std::string>& devices) {
  // Keying by the instant merges rows for the same moment written with different offsets, and the
  // map's order sorts the buckets by start.
  std::map<std::int64_t, EnergyBucket> byKey;
  const std::vector<std::string>* lists[] = {&grid, &exported, &solar, &gas, &water, &devices};
  for (std::size_t kind = 0; kind < std::size(lists); ++kind) {
    // An id in two lists counts in both, such as a grid meter that is also listed as a device.
    for (const std::string& id : *lists[kind]) {
      auto rows = answer.find(id);
      if (rows == answer.end()) continue;
      for (const StatChange& row : rows->second) {
        if (!row.start || !row.change) continue;
        EnergyBucket& b = byKey[row.start->UnixMilliseconds()];
        if (b.start.IsZero()) b.start = row.start->UTC();
        const double c = *row.change;
        switch (kind) {
          case 0: b.grid += c; break;
          case 1: b.returned += c; break;
          case 2: b.solar += c; break;
          case 3: b.gas += c; break;
          case 4: b.water += c; break;
          default: b.devices[id] += c; break;
        }
      }
    }
  }
  std::vector<EnergyBucket> out;
  out.reserve(byKey.size());
  for (auto& entry : byKey) out.push_back(std::move(entry.second));
  return out;
}

std::map<std::string, double> energyTotals(const std::vector<EnergyBucket>& buckets) {
  if (buckets.empty()) return {{"used", 0}};
  double grid = 0, returned = 0, solar = 0, gas = 0, water = 0;
  for (const EnergyBucket& b : buckets) {
    grid += b.grid;
    returned += b.returned;
    solar += b.solar;
    gas += b.gas;
    water += b.water;
  }
  return {{"grid", grid},   {"returned", returned}, {"solar", solar},
          {"gas", gas},     {"water", water},       {"used", grid + std::max(0.0, solar - returned)}};
}

TouCost touCost(const TouSettings& t, const std::vector<EnergyBucket>& buckets, const base::TimeZone& zone) {
  TouCost out;
  // Every period gets a zero band first, so unused bands still appear, in order.
  for (const TouPeriod& p : t.Periods) out.bands.push_back({p.Name, p.Price, 0, 0});
  for (const EnergyBucket& b : buckets) {
    const base::Time::Civil c = zone.In(b.start).ToCivil();
    const int i = t.band(c.hour * 60 + c.minute);
    // An index outside the bands, as for a minute no period covers, skips the bucket.
    if (i < 0 || i >= static_cast<int>(out.bands.size())) continue;
    TouBandCost& band = out.bands[i];
    band.kWh += b.grid;
    // Only grid import is priced; returned energy is not subtracted.
    band.cost += b.grid * band.price;
    out.total += b.grid * band.price;
  }
  return out;
}

}  // namespace tarvel::energy
