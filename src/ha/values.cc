/*
 * Thin wrappers over base/timefmt's RFC 3339 parsing and nanosecond formatting.
 */
#include "ha/values.h"

namespace tarvel::ha {

std::optional<Time> ParseTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string FormatTime(const Time& t) { return base::FormatRFC3339Nano(t); }

}  // namespace tarvel::ha
