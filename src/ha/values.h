// The value types Home Assistant's records are made of: raw JSON values (attributes,
// results and event data stay undecoded; see base/json.h) and time stamps.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::ha {

using Json = base::Json;

// A point in time as Home Assistant wrote it: the instant and the offset it was written
// with. The default value is the zero time, which no real state carries.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  std::int32_t offset_seconds = 0;
  bool set = false;

  bool IsZero() const { return !set; }
  friend bool operator==(const Time& a, const Time& b) {
    return a.set == b.set && (!a.set || a.instant == b.instant);
  }
  friend bool Before(const Time& a, const Time& b) {
    if (!a.set) return b.set;
    return b.set && a.instant < b.instant;
  }
};

// Parses an RFC 3339 time stamp with up to nine fractional digits ("2024-05-01T08:00:00Z",
// "2024-05-01T08:00:00.123456+08:00"); none when the text is not one.
std::optional<Time> ParseTime(std::string_view text);
// The RFC 3339 text with as many fractional digits as needed (none for whole seconds),
// in the offset the time was written with; the zero time is "0001-01-01T00:00:00Z".
std::string FormatTime(const Time& t);

// Time stamps in JSON: an RFC 3339 text; a text that is not one is an error.
void toJson(const Time& t, base::JsonWriter& w);
base::Status fromJson(const Json& j, Time& t, base::JsonDecoder& d);

}  // namespace tarvel::ha
