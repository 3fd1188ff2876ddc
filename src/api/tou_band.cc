/*
 * Maps a time to the price band of the tariff period that holds it, by comparing that period's
 * price with the lowest and highest prices among all the periods.
 */
#include "api/tou_band.h"

#include <algorithm>

namespace tarvel::api {

std::string touBand(const TouSettings& t, const base::Time& at) {
  if (!t.Enabled || t.Periods.size() < 2) return "";
  const base::Time::Civil c = at.ToCivil();
  // Minutes since midnight in the time's own offset; for example, 19:00 gives 1140. A negative
  // index means no period holds that minute.
  const int i = t.band(c.hour * 60 + c.minute);
  if (i < 0) return "";
  auto [low, high] = std::minmax_element(t.Periods.begin(), t.Periods.end(),
                                         [](const TouPeriod& a, const TouPeriod& b) { return a.Price < b.Price; });
  const double price = t.Periods[static_cast<std::size_t>(i)].Price;
  if (price <= low->Price) return "valley";
  if (price >= high->Price && t.Periods.size() >= 3) return "peak";
  return "flat";
}

}  // namespace tarvel::api
