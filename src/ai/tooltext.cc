/*
 * Reduces tool replies and raw data to compact text. summarizeHistory shrinks a history reply's
 * numeric series to min, max, average and a spread of samples and its state timelines to their
 * last twenty changes, formatting times in the given zone through when. modelJSON writes any value
 * with object keys sorted, so equal values give equal text. The other helpers format one number,
 * sniff a media type from leading bytes, keep the tail of a text on a character boundary and name
 * a reply language.
 */
#include "ai/tooltext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::ai {

// One decimal, then a trailing zero and a bare point removed: 21.5 gives "21.5", 21.0 gives "21",
// no value gives "".
std::string f1(std::optional<double> v) {
  if (!v) return "";
  std::string s = base::FormatFloat(*v, 'f', 1);
  if (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {

double round1(double v) { return std::round(v * 10) / 10; }

std::string when(const base::Json& ms, const base::TimeZone& zone) {
  std::int64_t millis = 0;
  // A missing or non-numeric time reads as 0 milliseconds, the Unix epoch.
  if (std::optional<double> d = ms.Double()) millis = static_cast<std::int64_t>(*d);
  base::Time::Civil c = zone.In(base::Time::UnixMilli(millis)).ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", c.month, c.day, c.hour, c.minute);
  return buf;
}

std::string printed(const base::Json& v) { return v.is_string() ? v.string_value() : base::FormatV(v); }

// Sorts members recursively, through arrays too; stable_sort keeps repeated keys in their original
// order.
base::Json sortedKeys(const base::Json& v) {
  if (v.is_array()) {
    base::Json out = base::Json::Array();
    for (const base::Json& e : v.items()) out.Push(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const base::JsonMember*> ms;
  for (const base::JsonMember& m : v.members()) ms.push_back(&m);
  std::stable_sort(ms.begin(), ms.end(), [](const base::JsonMember* a, const base::JsonMember* b) { return a->key < b->key; });
  base::Json out = base::Json::Object();
  for (const base::JsonMember* m : ms) out.Set(m->key, sortedKeys(m->value));
  return out;
}

bool pair(const base::Json& p) { return p.is_array() && p.size() == 2; }

}  // namespace

base::Json summarizeHistory(const base::Json& reply, const base::TimeZone& zone) {
  if (!reply.is_object()) return reply;
  base::Json out = base::Json::Object();
  if (const base::Json* series = reply.Find("series"); series != nullptr && series->is_array()) {
    base::Json numbers = base::Json::Array();
    for (const base::Json& s : series->items()) {
      const base::Json& points = s["points"];
      if (!points.is_array() || points.empty()) continue;
      std::size_t n = points.size();
      // Samples every stride-th point plus the last: 30 points give stride 2, so points 0, 2, …,
      // 28 and 29, 16 samples.
      std::size_t stride = std::max<std::size_t>(1, n / 12);
      double lo = 0, hi = 0, sum = 0;
      bool first = true;
      base::Json samples = base::Json::Array();
      for (std::size_t k = 0; k < n; ++k) {
        const base::Json& p = points[k];
        // A point that is not a two-element array adds nothing to min, max or sum; a non-numeric
        // value counts as 0.
        if (!pair(p)) continue;
        double v = p[1].is_number() ? p[1].Double().value_or(0) : 0;
        lo = first ? v : std::min(lo, v);
        hi = first ? v : std::max(hi, v);
        first = false;
        sum += v;
        if (k % stride == 0 || k == n - 1) samples.Push(when(p[0], zone) + "=" + base::FormatFloat(v, 'f', 1));
      }
      base::Json e = base::Json::Object();
      e.Set("entity", s["entity"]);
      e.Set("name", s["name"]);
      e.Set("unit", s["unit"]);
      e.Set("min", round1(lo));
      e.Set("max", round1(hi));
      e.Set("avg", round1(sum / static_cast<double>(n)));
      e.Set("samples", std::move(samples));
      numbers.Push(std::move(e));
    }
    out.Set("numbers", std::move(numbers));
  }
  if (const base::Json* timelines = reply.Find("timelines"); timelines != nullptr && timelines->is_array()) {
    base::Json states = base::Json::Array();
    for (const base::Json& t : timelines->items()) {
      const base::Json& changes = t["changes"];
      std::vector<std::string> kept;
      if (changes.is_array())
        for (std::size_t i = changes.size(); i-- > 0 && kept.size() < 20;)
          if (pair(changes[i])) kept.push_back(when(changes[i][0], zone) + " " + printed(changes[i][1]));
      std::reverse(kept.begin(), kept.end());
      base::Json e = base::Json::Object();
      e.Set("entity", t["entity"]);
      e.Set("name", t["name"]);
      if (kept.empty()) {
        // A timeline with no usable change gets null rather than an empty list.
        e.Set("changes", base::Json());
      } else {
        base::Json list = base::Json::Array();
        for (std::string& k : kept) list.Push(std::move(k));
        e.Set("changes", std::move(list));
      }
      // total counts every change, so the reader sees how many the kept ones stand for.
      e.Set("total", static_cast<std::int64_t>(changes.is_array() ? changes.size() : 0));
      states.Push(std::move(e));
    }
    out.Set("states", std::move(states));
  }
  // When the reply has neither series nor timelines as arrays, it is returned unchanged.
  return out.empty() ? reply : out;
}

std::string sniffMediaType(std::string_view data) {
  auto starts = [&data](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  // Fixed signatures are tried first, in this order; the WebP test needs 14 bytes so all six bytes
  // at offset 8 exist.
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  // Otherwise the first 512 bytes decide: any control byte other than tab, line feed, form feed,
  // carriage return and escape marks binary data; empty input counts as text.
  std::string_view head = data.substr(0, 512);
  for (unsigned char c : head)
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string_view tailText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // Starts max bytes from the end and moves forward past UTF-8 continuation bytes, so the result
  // may be shorter than max: 10 bytes with max 4 start at byte 6 or later.
  std::size_t at = s.size() - max;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return s.substr(at);
}

std::string languageName(std::string_view lang) {
  if (lang == "en") return "English";
  if (lang == "ja") return "Japanese (日本語)";
  if (lang == "ko") return "Korean (한국어)";
  // Any code other than en, ja and ko, an empty one included, gets Chinese.
  return "Chinese (简体中文)";
}

std::string modelJSON(const base::Json& v) {
  base::Result<std::string> t = base::ToJson(sortedKeys(v), base::JsonWriteOptions{0, true, false});
  // If writing fails the text is "null".
  return t.ok() ? *t : std::string("null");
}

}  // namespace tarvel::ai
