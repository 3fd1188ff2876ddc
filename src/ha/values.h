// The value types Home Assistant's records are made of: raw JSON values (attributes,
// results and event data stay undecoded; see base/json.h) and time stamps (base/timefmt.h:
// an instant with the offset it was written in; the default value is the zero time).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::ha {

using Json = base::Json;
using Time = base::Time;

// Parses an RFC 3339 time stamp ("2024-05-01T08:00:00Z", "2024-05-01T08:00:00.123456+08:00");
// none when the text is not one.
std::optional<Time> ParseTime(std::string_view text);
// The RFC 3339 text with as many fractional digits as needed, in the offset the time was
// written with; the zero time is "0001-01-01T00:00:00Z".
std::string FormatTime(const Time& t);

}  // namespace tarvel::ha
