// The daily window of a family member's access and whether an access restricts anything.
#include "auth/principal.h"

namespace tarvel::auth {

// Accepts exactly HH:MM with two-digit fields and gives minutes since midnight: "08:30" is 510,
// while "8:30" and "24:00" give none.
std::optional<int> hhmm(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

bool Valid(const Hours& h) {
  auto from = hhmm(h.From);
  auto to = hhmm(h.To);
  return from && to && *from != *to && h.Days.size() <= 7;
}

// A missing window, or one whose times do not parse, never closes access.
bool Open(const Hours* h, const base::Time& at) {
  if (h == nullptr) return true;
  auto from = hhmm(h->From);
  auto to = hhmm(h->To);
  if (!from || !to) return true;
  base::Time::Civil c = at.ToCivil();
  int minute = c.hour * 60 + c.minute;
  int weekday = c.weekday;
  // For an overnight window of 22:00 to 06:00, 05:30 on Saturday is minute 330, below 360, so it
  // is checked against Friday's night.
  if (*to < *from && minute < *to) weekday = (weekday + 6) % 7;  // still the night before
  if (!h->Days.empty()) {
    static const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    bool named = false;
    for (const std::string& d : h->Days) named = named || d == kDays[weekday];
    if (!named) return false;
  }
  if (*from < *to) return *from <= minute && minute < *to;
  // An overnight window is open from From until midnight and from midnight until To.
  return minute >= *from || minute < *to;
}

bool Restricted(const Access& a) {
  return a.Guest || !a.Rooms.empty() || !a.Devices.empty() || a.Hours.has_value() || !a.Limits.empty();
}

}  // namespace tarvel::auth
