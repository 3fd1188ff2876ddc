#include "api/tou_band.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/json_record.h"

namespace tarvel::api {

namespace {

// "H:M" or "HH:MM" as a minute of the day.
std::optional<int> minuteOf(std::string_view hm) {
  const std::size_t colon = hm.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int h = -1, m = -1;
  auto rh = std::from_chars(hm.data(), hm.data() + colon, h);
  auto rm = std::from_chars(hm.data() + colon + 1, hm.data() + hm.size(), m);
  if (rh.ec != std::errc() || rh.ptr != hm.data() + colon || rm.ec != std::errc() ||
      rm.ptr != hm.data() + hm.size() || h < 0 || h > 23 || m < 0 || m > 59)
    return std::nullopt;
  return h * 60 + m;
}

}  // namespace

void jsonFields(base::JsonRecord& r, TouPeriod& v) {
  r.Name("api.TouPeriod").Field("name", v.Name).Field("from", v.From).Field("to", v.To).Field("price", v.Price);
}

void jsonFields(base::JsonRecord& r, TouSettings& v) {
  r.Name("api.TouSettings").Field("enabled", v.Enabled).Field("periods", v.Periods);
}

int TouSettings::band(int minute) const {
  int found = -1;
  for (std::size_t i = 0; i < Periods.size(); ++i) {
    std::optional<int> from = minuteOf(Periods[i].From), to = minuteOf(Periods[i].To);
    if (!from || !to) continue;
    const bool holds = *from == *to || (*from < *to ? minute >= *from && minute < *to : minute >= *from || minute < *to);
    if (holds) found = static_cast<int>(i);
  }
  return found;
}

std::string touBand(const TouSettings& t, const base::Time& at) {
  if (!t.Enabled || t.Periods.size() < 2) return "";
  const base::Time::Civil c = at.ToCivil();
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
