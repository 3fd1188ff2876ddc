// The daily window's checks that do not need a clock.
#include "auth/principal.h"

namespace tarvel::auth {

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

}  // namespace tarvel::auth
