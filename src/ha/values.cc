#include "ha/values.h"

#include <cstdio>

#include "base/gofmt.h"
#include <string>

namespace tarvel::ha {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t n = i - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t k = start; k < start + 9; ++k)
      nanos = nanos * 10 + (k < i ? s[k] - '0' : 0);
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  Time t;
  t.instant = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos) -
              seconds(offset);
  t.offset_seconds = offset;
  t.set = true;
  return t;
}

std::string FormatTime(const Time& t) {
  using namespace std::chrono;
  if (!t.set) return "0001-01-01T00:00:00Z";
  auto local = t.instant + seconds(t.offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto rest = local - day;
  long long ns = duration_cast<nanoseconds>(rest).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                secs / 60 % 60, secs % 60);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset_seconds == 0) return out + "Z";
  int o = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  return out + buf;
}

}  // namespace tarvel::ha

namespace tarvel::ha {

void toJson(const Time& t, base::JsonWriter& w) { w.String(FormatTime(t)); }

base::Status fromJson(const Json& j, Time& t, base::JsonDecoder& d) {
  if (d.mode() != base::JsonDecoder::Mode::kBind) return d.Name("time.Time");
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return d.WrongKind(base::JsonKindName(j.kind()), "time.Time");
  std::optional<Time> parsed = ParseTime(j.string_value());
  if (!parsed)
    return base::Error::Code(std::string(base::kJsonWrongKind),
                             "parsing time " + base::Quote(j.string_value()) + " as RFC 3339");
  t = *parsed;
  return base::Ok();
}

}  // namespace tarvel::ha
