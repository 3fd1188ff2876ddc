/*
 * Implements the shared helpers: a hashed identifier, room kinds looked up by words in the name,
 * rounding for display, civil-date texts and duration rounding. None of them keeps state apart
 * from the constant word table.
 */
#include "intel/shared.h"

#include <cmath>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace tarvel::intel {

void jsonFields(base::JsonRecord& r, Text& t) { r.Name("intel.Text").Field("zh", t.ZH).Field("en", t.EN); }

// The parts are joined with "|" before hashing, so an empty list hashes the empty string. The
// first 8 digest bytes become 16 hex digits.
std::string hashID(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) joined += '|';
    joined += parts[i];
  }
  return base::HexEncode(base::Sha256(joined).substr(0, 8));
}

namespace {

struct KindWords {
  std::string_view kind;
  std::vector<std::string_view> words;
};

// Order matters: a name is tested against the kinds from the top, so "Bath hall" is a bathroom,
// not a hall.
const std::vector<KindWords>& kindWords() {
  static const std::vector<KindWords> table = {
      {kBathroom, {"卫生间", "浴室", "洗手间", "厕所", "bath", "toilet", "wc", "shower"}},
      {kKitchen, {"厨房", "kitchen"}},
      {kBedroom, {"卧室", "主卧", "次卧", "儿童房", "bedroom"}},
      {kLiving, {"客厅", "起居", "living", "lounge"}},
      {kEntrance, {"玄关", "门厅", "入户", "entrance", "entry", "foyer"}},
      {kHall, {"走廊", "过道", "hall", "corridor"}},
  };
  return table;
}

}  // namespace

// Matching is by substring of the lowered name, so "Hallway" matches "hall".
std::string RoomKind(std::string_view name) {
  std::string lower = base::ToLower(name);
  for (const KindWords& k : kindWords())
    for (std::string_view w : k.words)
      if (lower.find(w) != std::string::npos) return std::string(k.kind);
  return std::string(kOther);
}

double round2(double v) { return std::trunc(v * 100 + 0.5) / 100; }

std::string dateText(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string dateTextPlusDays(const base::Time& t, int days) {
  base::Time::Civil c = t.ToCivil();
  // Calendar arithmetic on a UTC noon, which no zone's rules can move to another date.
  return dateText(base::Time::FromCivil(c.year, c.month, c.day + days, 12, 0, 0, 0, 0));
}

bool sameDay(const base::Time& a, const base::Time& b) {
  base::Time::Civil x = a.ToCivil(), y = b.ToCivil();
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

std::string_view domainOf(std::string_view entity) {
  std::size_t dot = entity.find('.');
  return dot == std::string_view::npos ? std::string_view() : entity.substr(0, dot);
}

// Rounds the magnitude and restores the sign. For n = 7 and u = 2: r = 1 and down = 6; 2 × 1 is
// not below 2, so the half goes away from zero to 8. For n = −7 the result is −8. A unit of zero
// or less returns d unchanged.
base::Duration roundDuration(base::Duration d, base::Duration unit) {
  if (unit.count() <= 0) return d;
  std::int64_t n = d.count(), u = unit.count();
  std::int64_t r = n % u;
  if (r < 0) r = -r;
  std::int64_t down = n - (n < 0 ? -r : r);
  if (2 * r < u) return base::Duration(down);
  return base::Duration(n < 0 ? down - u : down + u);
}

std::string durationText(base::Duration d, base::Duration unit) { return base::FormatDuration(roundDuration(d, unit)); }

}  // namespace tarvel::intel
