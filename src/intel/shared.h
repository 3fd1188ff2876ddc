// Types and helpers shared by every model of the intelligence and the views built on it:
// the two-language Text, learned-record identifiers (hashID), the room kind read from a
// room's display name, the two-decimal rounding of figures shown to people and the
// date texts of local days.
//
// Every function here is pure and thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::intel {

// A text in Chinese and English; both members are always written.
struct Text {
  std::string ZH;
  std::string EN;
  friend bool operator==(const Text&, const Text&) = default;
};
void jsonFields(base::JsonRecord& r, Text& t);

// The identifier of a learned record: the first 8 bytes of the SHA-256 of the parts
// joined with "|", as 16 lower-case hex digits.
std::string hashID(const std::vector<std::string>& parts);

// Room kinds.
inline constexpr std::string_view kBathroom = "bathroom";
inline constexpr std::string_view kKitchen = "kitchen";
inline constexpr std::string_view kBedroom = "bedroom";
inline constexpr std::string_view kLiving = "living";
inline constexpr std::string_view kEntrance = "entrance";
inline constexpr std::string_view kHall = "hall";
inline constexpr std::string_view kOther = "other";

// The kind of a room from its display name: the lower-cased name is tested against the
// words of each kind in the order above (bathroom first), the first kind with a word
// contained in it wins; "other" when none does.
std::string RoomKind(std::string_view name);

// A figure for people: trunc(v × 100 + 0.5) / 100.
double round2(double v);

// "YYYY-MM-DD" of the time in its own offset.
std::string dateText(const base::Time& t);
// "YYYY-MM-DD" of the calendar date days after (before, when negative) the time's date
// in its own offset.
std::string dateTextPlusDays(const base::Time& t, int days);
// The home's time zone: set when the intelligence is built and again whenever the home's
// configuration names another zone; every model reads it through one shared HomeZone.
// Thread-safe.
class HomeZone {
 public:
  explicit HomeZone(base::TimeZone zone) : zone_(std::move(zone)) {}
  base::TimeZone get() const {
    std::lock_guard lock(mu_);
    return zone_;
  }
  void set(base::TimeZone zone) {
    std::lock_guard lock(mu_);
    zone_ = std::move(zone);
  }
  // t shown in the zone.
  base::Time In(const base::Time& t) const { return get().In(t); }

 private:
  mutable std::mutex mu_;
  base::TimeZone zone_;  // guarded by mu_
};

// Whether two times fall on the same civil date, each read in its own offset.
bool sameDay(const base::Time& a, const base::Time& b);

// d rounded to a multiple of unit, halves away from zero.
base::Duration roundDuration(base::Duration d, base::Duration unit);
// d rounded to a multiple of unit, as "2h5m0s", "48s", "1m0s".
std::string durationText(base::Duration d, base::Duration unit);

// The text before the first "." of an entity id; "" when there is none.
std::string_view domainOf(std::string_view entity);

}  // namespace tarvel::intel
