/*
 * Holds the time-of-use tariff logic: it reads "H:M" times, maps a minute of the day to a tariff
 * band, checks whether a tariff can be stored, and builds cost and saving advice from hourly
 * statistics. touAdvise picks the cheapest band, then places each grid hour and device hour by its
 * local start minute through band(). Grid hours add up into band totals and cost. For devices
 * whose names match movable() it also totals what moving their energy to the cheapest price would
 * save.
 */
#include "energy/tou.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "base/json_record.h"

namespace tarvel::energy {

namespace {

constexpr std::size_t kMaxPeriods = 6;
constexpr double kMaxPrice = 20;
constexpr std::size_t kMaxName = 10;

// from_chars would accept a leading '-' for int, so signs are rejected explicitly, and any
// trailing text fails the end check.
std::optional<int> decimal(std::string_view part) {
  int v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || part[0] == '-' || part[0] == '+' || ec != std::errc() || end != part.data() + part.size())
    return std::nullopt;
  return v;
}

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t codePoints(std::string_view s) {
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx; counting only the other bytes gives
  // one count per code point.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void jsonFields(base::JsonRecord& r, TouPeriod& v) {
  r.Name("energy.TouPeriod").Field("name", v.Name).Field("from", v.From).Field("to", v.To).Field("price", v.Price);
}

void jsonFields(base::JsonRecord& r, TouSettings& v) {
  r.Name("energy.TouSettings").Field("enabled", v.Enabled).Field("periods", v.Periods);
}

void jsonFields(base::JsonRecord& r, TouDevice& v) {
  r.Name("energy.TouDevice")
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("kWh", v.KWh)
      .Field("cost", v.Cost)
      .Field("byBand", v.ByBand)
      .Field("movable", v.Movable)
      .Field("save", v.Save);
}

void jsonFields(base::JsonRecord& r, TouAdvice& v) {
  r.Name("energy.TouAdvice")
      .Field("days", v.Days)
      .Field("cost", v.Cost)
      .Field("byBand", v.ByBand)
      .Field("save", v.Save)
      .Field("cheapest", v.Cheapest)
      .Field("devices", v.Devices);
}

TouSettings defaultTou() {
  return TouSettings{false, {{"峰", "08:00", "22:00", 0.568}, {"谷", "22:00", "08:00", 0.288}}};
}

std::optional<int> hm(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon splits the text, so "1:2:3" leaves "2:3" as the minute, which fails the
  // full-length check in decimal.
  std::optional<int> h = decimal(text.substr(0, colon)), m = decimal(text.substr(colon + 1));
  // Hour 24 is allowed so that "24:00" can end a band at minute 1440.
  if (!h || !m || *h < 0 || *h > 24 || *m < 0 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

double round2(double v) { return std::round(v * 100) / 100; }

bool movable(std::string_view text) {
  static const char* const kWords[] = {"washer", "washing", "dishwasher", "dryer", "water heater",
                                       "boiler", "charger", "ev ",        "洗衣",  "洗碗",
                                       "烘干",   "干衣",    "热水器",     "充电",  "储水"};
  // The search is on lower-cased text, so "EV" matches "ev "; the trailing space keeps words such
  // as "eve" from matching.
  const std::string t = lower(text);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](const char* w) { return t.find(w) != std::string::npos; });
}

// The loop never breaks, so a later period overrides an earlier one. In the default tariff, minute
// 0 falls in "谷" (22:00 to 08:00) because 0 < 480 satisfies the wrapping test.
int TouSettings::band(int minute) const {
  int found = -1;
  for (std::size_t i = 0; i < Periods.size(); ++i) {
    std::optional<int> from = hm(Periods[i].From), to = hm(Periods[i].To);
    if (!from || !to) continue;
    const bool holds =
        *from == *to || (*from < *to ? minute >= *from && minute < *to : minute >= *from || minute < *to);
    if (holds) found = static_cast<int>(i);
  }
  return found;
}

bool TouSettings::valid() const {
  if (Periods.empty() || Periods.size() > kMaxPeriods) return false;
  // Only every 30th minute is sampled, so a gap that holds no half-hour mark, such as 12:10 to
  // 12:20, is not caught.
  for (int m = 0; m < 24 * 60; m += 30)
    if (band(m) < 0) return false;
  return std::all_of(Periods.begin(), Periods.end(), [](const TouPeriod& p) {
    return p.Price >= 0 && p.Price <= kMaxPrice && codePoints(p.Name) <= kMaxName;
  });
}

TouAdvice touAdvise(const TouSettings& t, const HourUses& grid, const HourUses& devices, int days,
                    const base::TimeZone& zone, const std::function<std::string(const std::string&)>& name) {
  TouAdvice a;
  a.Days = days;
  if (t.Periods.empty()) return a;
  // Strict < keeps the first period on a price tie.
  std::size_t cheapest = 0;
  for (std::size_t i = 1; i < t.Periods.size(); ++i)
    if (t.Periods[i].Price < t.Periods[cheapest].Price) cheapest = i;
  a.Cheapest = t.Periods[cheapest].Name;
  const double low = t.Periods[cheapest].Price;
  // days of 0 or below count as 1; 7 days scales by 30/7.
  const double scale = 30.0 / std::max(1, days);
  auto bandOf = [&](const HourUse& h) {
    // The band comes from the hour's start minute in zone, so the whole hour's energy goes to the
    // band holding its start.
    const base::Time::Civil c = zone.In(h.start).ToCivil();
    return t.band(c.hour * 60 + c.minute);
  };

  for (const auto& [id, hours] : grid) {
    for (const HourUse& h : hours) {
      const int b = bandOf(h);
      // Hours that fall in no band count in neither cost nor kWh.
      if (b < 0) continue;
      const TouPeriod& p = t.Periods[static_cast<std::size_t>(b)];
      // Totals are keyed by band name, so two periods with the same name add into one entry.
      a.ByBand[p.Name] += h.kWh;
      a.Cost += h.kWh * p.Price;
    }
  }
  for (const auto& [id, hours] : devices) {
    TouDevice d;
    d.ID = id;
    d.Name = name ? name(id) : id;
    // Name and id are joined so that a word in either one marks the device as movable.
    d.Movable = movable(d.Name + " " + id);
    double extra = 0;
    for (const HourUse& h : hours) {
      const int b = bandOf(h);
      if (b < 0) continue;
      const TouPeriod& p = t.Periods[static_cast<std::size_t>(b)];
      d.KWh += h.kWh;
      d.ByBand[p.Name] += h.kWh;
      d.Cost += h.kWh * p.Price;
      // The excess over the cheapest price: 10 kWh at 0.568 against 0.288 gives 10 × 0.28 = 2.8.
      extra += h.kWh * (p.Price - low);
    }
    // A device that is not movable keeps Save 0 and adds nothing to the advice's total.
    if (d.Movable) {
      d.Save = round2(extra * scale);
      a.Save += d.Save;
    }
    d.KWh = round2(d.KWh);
    d.Cost = round2(d.Cost);
    // Devices whose rounded kWh is 0, such as 0.004 kWh, are dropped after any saving has already
    // been added.
    if (d.KWh <= 0) continue;
    a.Devices.push_back(std::move(d));
  }
  // A stable sort keeps ties on both keys in the map's ascending id order.
  std::stable_sort(a.Devices.begin(), a.Devices.end(), [](const TouDevice& x, const TouDevice& y) {
    if (x.Save != y.Save) return x.Save > y.Save;
    return x.KWh > y.KWh;
  });
  a.Cost = round2(a.Cost);
  a.Save = round2(a.Save);
  // Only the advice's band totals are rounded; each device's ByBand stays unrounded.
  for (auto& [band, kWh] : a.ByBand) kWh = round2(kWh);
  return a;
}

}  // namespace tarvel::energy
