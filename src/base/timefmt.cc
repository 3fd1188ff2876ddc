/*
 * Implements durations, instants and time zones with fixed text forms. ParseDuration and
 * FormatDuration convert between nanosecond counts and strings like "1h2m3.5s". Time holds Unix
 * seconds, nanoseconds and a display offset, and its civil conversions use day-count arithmetic on
 * the proleptic Gregorian calendar. RFC 3339 text is written by FormatWith and read by
 * ParseLayout, which walks a list of literal prefixes and fields so one routine serves both the
 * bare and the JSON-quoted form. TimeZone wraps a date::time_zone and supplies offsets to In and
 * FromLocal; toJson and fromJson tie Time to the JSON writer and decoder.
 */
#include "base/timefmt.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>
#include <limits>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::base {

// Durations

namespace {

// The magnitude may reach 2^63 while parsing only so that a negative result can be INT64_MIN; a
// positive total must end at most 2^63 - 1.
constexpr std::uint64_t kMaxMag = std::uint64_t(1) << 63;

// The time package's own quoting of values in its messages: non-ASCII and control bytes
// as \xHH, quotes and backslashes escaped.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Control bytes and non-ASCII runes are written byte by byte as \xHH, a whole valid sequence
    // at a time, so "µs" becomes "\xc2\xb5s".
    if (c >= 0x80 || c < ' ') {
      DecodedRune d = DecodeRune(s.substr(i));
      std::size_t width = d.size == 0 ? 1 : d.size;
      for (std::size_t j = 0; j < width; j++) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(char(c));
    i++;
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error::Code("invalid_duration", "time: invalid duration " + TimeQuote(orig));
}

}  // namespace

// Reads an optional sign, then one or more number-unit pairs, summed as an unsigned magnitude. "0"
// alone needs no unit, while an empty or sign-only string fails. For "1.5h": v=1, f=5, scale=10,
// unit=3.6e12, so the total is 3.6e12 + 5*(3.6e12/10) = 5.4e12 ns.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    // Leading integer.
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Testing before multiplying keeps v*10 from wrapping 64 bits; the later test catches the
      // added digit.
      if (v > kMaxMag / 10) return InvalidDuration(orig);
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > kMaxMag) return InvalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
        // Fraction digits beyond what f can hold are still consumed but ignored, so a long
        // fraction loses precision instead of failing.
        if (overflow) continue;
        if (f > (kMaxMag - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + std::uint64_t(s[k] - '0');
        if (y > kMaxMag) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return InvalidDuration(orig);
    // The unit is everything up to the next digit or '.', so "1h30m" splits into "h" and then "m".
    std::size_t u = 0;
    for (; u < s.size(); u++)
      if (s[u] == '.' || (s[u] >= '0' && s[u] <= '9')) break;
    if (u == 0)
      return Error::Code("invalid_duration", "time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60ull * 1000000000;
    else if (unit_text == "h") unit = 3600ull * 1000000000;
    else
      return Error::Code("invalid_duration", "time: unknown unit " + TimeQuote(unit_text) +
                                                 " in duration " + TimeQuote(orig));
    // Scales the integer part with an overflow check, then adds the fraction through a double:
    // ".5s" adds 5 * (1e9/10) = 5e8 ns.
    if (v > kMaxMag / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      v += std::uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxMag) return InvalidDuration(orig);
    }
    d += v;
    if (d > kMaxMag) return InvalidDuration(orig);
  }
  // Negating in unsigned arithmetic lets a magnitude of exactly 2^63 become INT64_MIN, as in
  // "-2562047h47m16.854775808s"; the same text without '-' fails the next check.
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  if (d > kMaxMag - 1) return InvalidDuration(orig);
  return Duration(static_cast<std::int64_t>(d));
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf (without trailing zeros, and
// without the point when the fraction is zero); returns the new start and v/10^prec.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Emits digits right to left and starts printing at the first non-zero one, so trailing zeros
  // drop. With v=1500 and prec=3 it writes ".5" and leaves v=1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Builds the text backwards from the end of a 32-byte buffer, enough for
// "-2562047h47m16.854775808s". Below one second the unit follows the size (ns, µs, ms) with 0, 3
// or 6 fraction digits. From one second up it writes seconds with a 9-digit fraction, then minutes
// and hours only while larger parts remain.
std::string FormatDuration(Duration dur) {
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  // Unsigned negation turns INT64_MIN into 2^63 without overflow.
  if (neg) u = 0 - u;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      buf[--w] = char(0xB5);  // "µ" is C2 B5
      buf[--w] = char(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Civil dates (proleptic Gregorian), after Howard Hinnant's algorithms.

namespace {

// C++ division truncates toward zero, while this rounds toward negative infinity. FloorDiv(-1,
// 86400) is -1, so instants before 1970 land on the previous day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Counts days since 1970-01-01 using years that begin in March, so a leap day falls at the end of
// the year. Each 400-year era has 146097 days, and subtracting 719468 makes the epoch day 0; for
// example, (1970, 1, 1) gives era 4, doe 135080 and 0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = FloorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverts DaysFromCivil: era and year of the era from the day count, then the March-based day and
// month, moving January and February into the next calendar year.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  std::int64_t era = FloorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12; ParseLayout rejects other months before it gets here.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

// Carries whole seconds out of nsec by floor division, so nsec ends in 0..999999999: Unix(5, -1)
// gives sec 4, nsec 999999999. The offset is 0.
Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  if (nsec < 0 || nsec >= 1000000000) {
    std::int64_t n = FloorDiv(nsec, 1000000000);
    sec += n;
    nsec -= n * 1000000000;
  }
  return Time{sec, std::int32_t(nsec), 0};
}

// Floor division keeps the nanosecond part non-negative: -1 ms gives sec -1, nsec 999000000.
Time Time::UnixMilli(std::int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

// offset is in seconds east of UTC and is subtracted to reach the instant. Out-of-range fields are
// carried rather than rejected, so month 13 of 2023 becomes January 2024 and day 32 runs into the
// next month.
Time Time::FromCivil(int year, int month, int day, int hour, int min, int sec, std::int64_t nsec,
                     std::int32_t offset) {
  // Normalise the month into 1..12, then let the day count carry the rest.
  std::int64_t m0 = std::int64_t(month) - 1;
  std::int64_t y = year + FloorDiv(m0, 12);
  int m = int(m0 - FloorDiv(m0, 12) * 12) + 1;
  std::int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  std::int64_t s = days * 86400 + std::int64_t(hour) * 3600 + std::int64_t(min) * 60 + sec - offset;
  Time t = Unix(s, nsec);
  t.offset = offset;
  return t;
}

// Depends on nsec being non-negative: sec -1, nsec 999000000 gives -1 ms.
std::int64_t Time::UnixMilliseconds() const { return sec * 1000 + nsec / 1000000; }

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}

// The remainder has the sign of d, and Unix renormalises, so nsec 900000000 plus 200000000 carries
// one second.
Time Time::Add(Duration d) const {
  std::int64_t n = d.count();
  std::int64_t s = n / 1000000000;
  std::int64_t ns = n % 1000000000;
  Time t = Unix(sec + s, std::int64_t(nsec) + ns);
  t.offset = offset;
  return t;
}

// The 128-bit product cannot overflow; results beyond the Duration range clamp to its ends.
Duration Time::Sub(const Time& u) const {
  // Compute in long double range first to saturate like the source language.
  __int128 diff = (__int128(sec) - u.sec) * 1000000000 + (nsec - u.nsec);
  if (diff > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(std::int64_t(diff));
}

// Shifts by the offset to local seconds, then splits them into whole days and a non-negative
// remainder. weekday is 0 for Sunday, since day 0 maps to 4; yearday counts from 1.
Time::Civil Time::ToCivil() const {
  std::int64_t local = sec + offset;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t rem = local - days * 86400;
  Civil c{};
  std::int64_t y;
  CivilFromDays(days, y, c.month, c.day);
  c.year = int(y);
  c.hour = int(rem / 3600);
  c.minute = int(rem / 60 % 60);
  c.second = int(rem % 60);
  c.weekday = int(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  c.yearday = int(days - DaysFromCivil(y, 1, 1) + 1);
  return c;
}

// RFC 3339

namespace {

// Writes the sign first, then zero-pads the magnitude to width digits; (-5, 4) gives "-0005".
// Going through unsigned handles INT64_MIN.
void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) out.push_back('-');
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; i++) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// Writes t's civil fields in t's own offset. frac_digits takes the leading digits of the 9-digit
// nanosecond field, and trim drops trailing zeros, along with the point if none remain. nsec
// 120000000 gives ".12" when trimmed and ".120" with 3 fixed digits.
std::string FormatWith(const Time& t, int frac_digits, bool trim) {
  Time::Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  if (frac_digits > 0) {
    char frac[9];
    std::int64_t ns = t.nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = frac_digits;
    if (trim)
      while (n > 0 && frac[n - 1] == '0') --n;
    if (n > 0) {
      out.push_back('.');
      out.append(frac, static_cast<std::size_t>(n));
    }
  }
  // A zero offset is written as 'Z'; otherwise as hours and minutes, so -19800 seconds gives
  // "-05:30".
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    int zone = t.offset / 60;  // minutes; seconds of an offset are not written
    if (zone < 0) {
      out.push_back('-');
      zone = -zone;
    } else {
      out.push_back('+');
    }
    AppendInt(out, zone / 60, 2);
    out.push_back(':');
    AppendInt(out, zone % 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(const Time& t) { return FormatWith(t, 9, true); }
std::string FormatRFC3339(const Time& t) { return FormatWith(t, 0, false); }
// Digit counts are clamped to 0..9 and the fraction is never trimmed, so 3 digits always print,
// even as ".000".
std::string FormatRFC3339Fixed(const Time& t, int digits) {
  return FormatWith(t, std::clamp(digits, 0, 9), false);
}

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

enum class Std { kEnd, kYear, kMonth, kDay, kHour, kMinute, kSecond, kZone };
// prefix must match the value exactly; std_text is the layout text that error messages name for
// the field; kEnd means the value must be used up.
struct Chunk {
  std::string_view prefix;
  Std std;
  std::string_view std_text;
};

bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits, or one when !fixed and the second is not a digit.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The general layout parser of the source language, specialised to RFC 3339 (and to
// its quoted form inside JSON), so that its error texts come out the same.
Result<Time> ParseLayout(std::string_view layout_text, const std::vector<Chunk>& chunks,
                         std::string_view value_text) {
  std::string_view value = value_text;
  auto parse_error = [&](std::string_view layout_elem, std::string_view value_elem) {
    return Error::Code("invalid_time", "parsing time " + TimeQuote(value_text) + " as " +
                                           TimeQuote(layout_text) + ": cannot parse " +
                                           TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };
  auto message_error = [&](std::string_view message) {
    return Error::Code("invalid_time", "parsing time " + TimeQuote(value_text) + std::string(message));
  };
  // month and day start at -1 so that they fail the final day check if they were never set.
  int year = 0, month = -1, day = -1, hour = 0, minute = 0, second = 0;
  std::int64_t nsec = 0;
  bool utc = false;
  std::int32_t offset = 0;
  for (const Chunk& c : chunks) {
    // The literal before the element.
    std::string_view p = c.prefix;
    while (!p.empty()) {
      // On a mismatch the error names the whole prefix and the rest of the value; "2023/01"
      // reports "/01" against "-".
      if (value.empty() || value[0] != p[0]) return parse_error(c.prefix, value);
      p.remove_prefix(1);
      value.remove_prefix(1);
    }
    if (c.std == Std::kEnd) {
      if (!value.empty()) return message_error(": extra text: " + TimeQuote(value));
      break;
    }
    bool ok = true;
    std::string range;
    // An element that does not parse is named from where it began.
    const std::string_view hold = value;
    switch (c.std) {
      case Std::kYear:
        // Fewer than four bytes, or a non-digit first byte, fails without consuming anything.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        // The four bytes are taken before they are checked, so an error names the rest.
        for (int i = 0; i < 4; i++) {
          if (!IsDigitAt(value, i)) ok = false;
          year = year * 10 + (value[i] - '0');
        }
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = GetNum(value, true, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Std::kDay:
        ok = GetNum(value, true, day);
        break;
      case Std::kHour:
        ok = GetNum(value, false, hour);
        // The hour may be one digit when the next byte is not a digit, so "T9:" parses as 9.
        if (hour < 0 || hour >= 24) range = "hour";
        break;
      case Std::kMinute:
        ok = GetNum(value, true, minute);
        if (minute < 0 || minute >= 60) range = "minute";
        break;
      case Std::kSecond: {
        ok = GetNum(value, true, second);
        if (!ok) break;
        if (second < 0 || second >= 60) {
          range = "second";
          break;
        }
        // A fraction that the layout does not name is accepted after the seconds.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          std::size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) n++;
          std::size_t nbytes = std::min<std::size_t>(n, 10);
          std::int64_t ns = 0;
          for (std::size_t i = 1; i < nbytes; i++) ns = ns * 10 + (value[i] - '0');
          for (std::size_t i = nbytes; i < 10; i++) ns *= 10;
          nsec = ns;
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kZone: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // A numeric zone must be a sign, two digits, ':' and two digits; "+05:30" gives offset
        // 19800. The six bytes are consumed before checking, so a failure reports the text from
        // hold.
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        char sign = value[0];
        value.remove_prefix(6);
        int hr = 0, mi = 0;
        ok = GetNum(hh, true, hr) && GetNum(mm, true, mi);
        offset = (hr * 60 + mi) * 60;
        if (sign == '-')
          offset = -offset;
        else if (sign != '+')
          ok = false;
        break;
      }
      case Std::kEnd: break;
    }
    // A range error wins over a syntax error in the same field.
    if (!range.empty()) return message_error(": " + range + " out of range");
    if (!ok) return parse_error(c.std_text, hold);
  }
  // The day is checked last, against the month length in the parsed year, so "2023-02-29" fails
  // and "2024-02-29" parses.
  if (day < 1 || day > DaysIn(month, year)) return message_error(": day out of range");
  Time t = Time::FromCivil(year, month, day, hour, minute, second, nsec, utc ? 0 : offset);
  return t;
}

const std::vector<Chunk>& RFC3339Chunks() {
  static const std::vector<Chunk> chunks = {
      {"", Std::kYear, "2006"},   {"-", Std::kMonth, "01"},  {"-", Std::kDay, "02"},
      {"T", Std::kHour, "15"},    {":", Std::kMinute, "04"}, {":", Std::kSecond, "05"},
      {"", Std::kZone, "Z07:00"}, {"", Std::kEnd, ""}};
  return chunks;
}

// The same fields between literal quotes, so JSON text is parsed with its quotes and reported
// against the quoted layout.
const std::vector<Chunk>& QuotedRFC3339Chunks() {
  static const std::vector<Chunk> chunks = {
      {"\"", Std::kYear, "2006"}, {"-", Std::kMonth, "01"},  {"-", Std::kDay, "02"},
      {"T", Std::kHour, "15"},    {":", Std::kMinute, "04"}, {":", Std::kSecond, "05"},
      {"", Std::kZone, "Z07:00"}, {"\"", Std::kEnd, ""}};
  return chunks;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) { return ParseLayout(kRFC3339Layout, RFC3339Chunks(), s); }

// Zones

TimeZone::TimeZone() : name_("UTC") {}
TimeZone TimeZone::UTC() { return TimeZone(); }

// Empty and "UTC" give UTC without tz data. Names starting with '/' or '\\', or containing ".." as
// a path element (as in "a/../b"), are rejected before lookup. "Local" follows TZ, and any other
// name must be known to the date library, or the result is unknown_time_zone.
Result<TimeZone> TimeZone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return TimeZone();
  bool dotdot = false;
  for (std::size_t i = 0; i + 1 < name.size(); i++) {
    if (name[i] == '.' && name[i + 1] == '.' && (i == 0 || name[i - 1] == '/') &&
        (i + 2 == name.size() || name[i + 2] == '/'))
      dotdot = true;
  }
  if (dotdot || name[0] == '/' || name[0] == '\\')
    return Error::Code("unknown_time_zone", "time: invalid location name");
  TimeZone tz;
  if (name == "Local") {
    // As the source language does: TZ names the zone (a leading ':' ignored, "" or an
    // unknown name is UTC); without TZ the system's /etc/localtime.
    tz.name_ = "Local";
    const char* env = std::getenv("TZ");
    // A failed lookup leaves zone_ null, so "Local" keeps its name but acts as UTC rather than
    // failing.
    try {
      if (env == nullptr) {
        tz.zone_ = date::current_zone();
      } else {
        std::string_view want = env;
        if (!want.empty() && want[0] == ':') want.remove_prefix(1);
        if (!want.empty() && want != "UTC") tz.zone_ = date::locate_zone(want);
      }
    } catch (const std::exception&) {
      tz.zone_ = nullptr;
    }
    return tz;
  }
  try {
    tz.zone_ = date::locate_zone(name);
    tz.name_ = std::string(name);
  } catch (const std::exception&) {
    return Error::Code("unknown_time_zone", "unknown time zone " + std::string(name));
  }
  return tz;
}

// A null zone_ and a failed lookup both report offset 0 named "UTC".
TimeZone::Info TimeZone::Lookup(std::int64_t unix_sec) const {
  if (zone_ == nullptr) return {0, "UTC"};
  const auto* z = static_cast<const date::time_zone*>(zone_);
  try {
    date::sys_info info = z->get_info(date::sys_seconds(std::chrono::seconds(unix_sec)));
    return {std::int32_t(info.offset.count()), info.abbrev};
  } catch (const std::exception&) {
    return {0, "UTC"};
  }
}

// Keeps the instant and changes only the offset used for civil fields and formatting.
Time TimeZone::In(const Time& t) const { return t.WithOffset(Lookup(t.sec).offset); }

// Starts from the local time read as UTC, then tries the offsets a day before, a day after and at
// that guess. An offset counts only if the zone really has it at the resulting instant. In an
// overlap the earlier instant wins; in a gap none qualify, and the pre-gap offset gives an instant
// past the gap.
Time TimeZone::FromLocal(int year, int month, int day, int hour, int min, int sec) const {
  Time guess = Time::FromCivil(year, month, day, hour, min, sec, 0, 0);
  if (zone_ == nullptr) return guess;
  // Try the offsets in effect around the local time; take the earliest that maps back to
  // it, else (a gap) the instant reached with the offset from before the gap.
  std::int32_t before = Lookup(guess.sec - 86400).offset;
  std::int32_t after = Lookup(guess.sec + 86400).offset;
  Time best;
  bool found = false;
  for (std::int32_t off : {before, after, Lookup(guess.sec).offset}) {
    Time t = Time::FromCivil(year, month, day, hour, min, sec, 0, off);
    if (Lookup(t.sec).offset == off && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  if (!found) best = Time::FromCivil(year, month, day, hour, min, sec, 0, before);
  return In(best);
}

// JSON

void toJson(const Time& t, JsonWriter& w) {
  // RFC 3339 has four-digit years, so years outside 0..9999 pass an error to the writer and a null
  // is written in their place.
  int year = t.ToCivil().year;
  if (year < 0 || year >= 10000) {
    w.Fail(Error::Code("unsupported_value",
                       "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
                       "year outside of range [0,9999]"));
    w.Null();
    return;
  }
  w.String(FormatRFC3339Nano(t));
}

// Outside bind mode only the type name is reported. A JSON null leaves t unchanged. A string is
// requoted and any other value is re-serialised, so both reach ParseLayout as quoted text; a
// number therefore fails with its own JSON text in the message.
Status fromJson(const Json& j, Time& t, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("time.Time");
  if (j.is_null()) return Ok();
  // The text the value was written as, quotes included, as the parser sees it.
  std::string raw;
  if (j.is_string()) {
    raw = "\"" + j.string_value() + "\"";
  } else {
    JsonWriter w;
    w.Value(j);
    raw = w.text();
  }
  Result<Time> r = ParseLayout("\"2006-01-02T15:04:05Z07:00\"", QuotedRFC3339Chunks(), raw);
  if (!r.ok()) return std::move(r).error();
  t = *r;
  return Ok();
}

}  // namespace tarvel::base
