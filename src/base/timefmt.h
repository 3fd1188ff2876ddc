// Durations, instants and time zones with the source language's texts.
//
//   - Duration is nanoseconds in an int64. FormatDuration writes "1h2m3.5s", "250ms",
//     "1.5µs", "0s"; ParseDuration reads a signed sequence of decimal numbers with units
//     "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h" ("1m5s", "-1.5h", "300ms").
//   - Time is an instant (Unix seconds and nanoseconds) together with the UTC offset it
//     is shown in. Its zero value is the zero time, 0001-01-01T00:00:00Z. RFC 3339 texts
//     come in two forms: FormatRFC3339Nano with as many fractional digits as needed and
//     none for a whole second (the form of JSON), FormatRFC3339 without fractions. An
//     offset of zero is written "Z".
//   - TimeZone is an IANA zone from the system's time-zone database, loaded by name;
//     In gives the offset in effect at an instant.
//
// Parse errors are the source language's texts, e.g.
//   time: invalid duration "1x"        time: missing unit in duration "10"
//   time: unknown unit "d" in duration "1d"
//   parsing time "2024-13-01T00:00:00Z": month out of range
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

// Unix seconds of the zero time 0001-01-01T00:00:00Z.
inline constexpr std::int64_t kZeroTimeUnix = -62135596800;

struct Time {
  std::int64_t sec = kZeroTimeUnix;  // Unix seconds
  std::int32_t nsec = 0;             // 0 .. 999999999
  std::int32_t offset = 0;           // seconds east of UTC that the time is shown in

  // Normalises nsec into [0, 1e9).
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixMilli(std::int64_t ms);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time Now();
  // The instant of a civil date and time at the given offset; fields out of their usual
  // ranges are normalised (month 13 is January of the next year), as the source
  // language's Date does.
  static Time FromCivil(int year, int month, int day, int hour, int min, int sec,
                        std::int64_t nsec, std::int32_t offset);

  bool IsZero() const { return sec == kZeroTimeUnix && nsec == 0; }
  std::int64_t UnixNano() const { return sec * 1000000000 + nsec; }
  std::int64_t UnixMilliseconds() const;
  std::chrono::system_clock::time_point ToSys() const;
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time WithOffset(std::int32_t off) const { return Time{sec, nsec, off}; }
  Time Add(Duration d) const;
  // t - u, saturated at the int64 range.
  Duration Sub(const Time& u) const;

  // The civil fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second;
    int weekday;  // 0 = Sunday
    int yearday;  // 1 .. 366
  };
  Civil ToCivil() const;

  // Instants compare without regard to the offset they are shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec != b.sec) return a.sec <=> b.sec;
    return a.nsec <=> b.nsec;
  }
};

// "2006-01-02T15:04:05.999999999Z07:00" with trailing zeros of the fraction removed.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.000Z07:00"-style fixed widths: `digits` fractional digits (0-9)
// always written.
std::string FormatRFC3339Fixed(const Time& t, int digits);
// Reads RFC 3339 ("Z" or "±hh:mm", fractional seconds of any length accepted). The result
// keeps the offset it was written with.
Result<Time> ParseRFC3339(std::string_view s);

class TimeZone {
 public:
  // UTC.
  TimeZone();
  static TimeZone UTC();
  // An IANA name ("Europe/Berlin", "Asia/Shanghai"); "" and "UTC" are UTC, "Local" is
  // the system's zone (TZ, else /etc/localtime). Errors: "unknown time zone X" for a
  // name the database lacks, "time: invalid location name" for names with ".." or a
  // leading "/".
  static Result<TimeZone> Load(std::string_view name);

  const std::string& name() const { return name_; }

  struct Info {
    std::int32_t offset = 0;  // seconds east of UTC
    std::string abbrev;       // "CET", "CEST", "UTC"
  };
  Info Lookup(std::int64_t unix_sec) const;
  // t shown in this zone.
  Time In(const Time& t) const;
  // The instant of a local civil time in this zone. A time in a gap (spring forward) is
  // moved forward by the gap; an ambiguous time (fall back) takes the earlier instant.
  Time FromLocal(int year, int month, int day, int hour, int min, int sec) const;

 private:
  std::string name_;
  const void* zone_ = nullptr;  // the database's zone; nullptr for UTC
};

// JSON: a time is written as its FormatRFC3339Nano text in quotes (an error for years
// outside 0..9999, "Time.MarshalJSON: year outside of range [0,9999]") and read from an
// RFC 3339 string; null leaves it as it is.
void toJson(const Time& t, JsonWriter& w);
Status fromJson(const Json& j, Time& t, JsonDecoder& d);

}  // namespace tarvel::base
