/*
 * Converts cumulative meter readings into energy use. lastHours builds 24 hour-aligned empty slots
 * ending with the current hour. energyUsage then walks consecutive reading pairs, derives each
 * step's use, and adds it both to a total from a start time and to the slot its reading falls in.
 * The caller passes the same slots to every meter so that they add up.
 */
#include "energy/usage.h"

namespace tarvel::energy {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;
constexpr double kRestart = 0.9;
constexpr double kMaxStep = 1000;  // kWh between two readings

}  // namespace

void toJson(const EnergyHour& h, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("t", h.start.UnixMilliseconds()).Field("kWh", h.kWh);
  w.EndObject();
}

std::vector<EnergyHour> lastHours(const base::Time& now) {
  std::int64_t ms = now.UnixMilliseconds();
  // The double modulo floors to the hour for negative milliseconds as well.
  ms -= ((ms % kHourMs) + kHourMs) % kHourMs;
  std::vector<EnergyHour> out;
  // Slot i starts 23 − i hours before the current hour, so the last slot holds now.
  for (int i = 0; i < kHourSlots; ++i) out.push_back({base::Time::UnixMilli(ms + (i - (kHourSlots - 1)) * kHourMs), 0});
  return out;
}

double energyUsage(const std::vector<EnergyPoint>& points, const base::Time& start, std::vector<EnergyHour>& hours) {
  double total = 0;
  const std::int64_t first = hours.empty() ? 0 : hours.front().start.UnixMilliseconds();
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double prev = points[i - 1].kWh, cur = points[i].kWh;
    // 100 to 0.2 is a restart that uses 0.2; 100 to 95 stays above 90 and uses 0.
    const double use = cur >= prev ? cur - prev : cur < kRestart * prev ? cur : 0;
    if (use <= 0 || use > kMaxStep) continue;
    // The total and the slots are independent: a reading before start still fills its slot.
    if (points[i].at >= start) total += use;
    const std::int64_t at = points[i].at.UnixMilliseconds();
    if (hours.empty() || at < first) continue;
    // The slot is counted from the first slot's start; readings past the last slot are dropped.
    const std::int64_t slot = (at - first) / kHourMs;
    if (slot < static_cast<std::int64_t>(hours.size())) hours[static_cast<std::size_t>(slot)].kWh += use;
  }
  return total;
}

}  // namespace tarvel::energy
