// The kit's side of the oracle test: reads the same case lines as oracle.go and prints
// the same lines from the kit's own code (see oracle.go for the line format).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tb = tarvel::base;

namespace oracle {

using tb::Json;
using tb::JsonDecoder;
using tb::JsonFields;
using tb::JsonWriter;
using tb::Status;

struct Limits {
  std::int64_t memory_mb = 0;
  int cpu_seconds = 0;
};
struct Runtime {
  std::string kind;
  Limits limits;
  std::vector<std::string> platforms;
};
struct Setting {
  std::string key;
  std::optional<double> min;
  Json def;
};
// The document that the jsonstrict and jsonlenient cases decode and write back. Between them, the
// four types cover a nested struct, a vector of structs, a string map, an optional struct, an
// optional double, a generic Json value, and bool, uint8 and double scalars.
struct Doc {
  std::int64_t version = 0;
  std::string id;
  std::map<std::string, std::string> name;
  Runtime runtime;
  std::vector<Setting> settings;
  std::optional<Limits> extra;
  bool flag = false;
  std::uint8_t small = 0;
  double ratio = 0;
};

// Each fromJson overload lists the JSON key of every member, and Bind matches them against the
// object j under the decoder d. Nested members decode through the overloads declared above them,
// so their order matters.
Status fromJson(const Json& j, Limits& l, JsonDecoder& d) {
  return JsonFields(d, "main.Limits").Field("memoryMB", l.memory_mb).Field("cpuSeconds", l.cpu_seconds).Bind(j);
}
Status fromJson(const Json& j, Runtime& r, JsonDecoder& d) {
  return JsonFields(d, "main.Runtime")
      .Field("kind", r.kind)
      .Field("limits", r.limits)
      .Field("platforms", r.platforms)
      .Bind(j);
}
Status fromJson(const Json& j, Setting& s, JsonDecoder& d) {
  return JsonFields(d, "main.Setting").Field("key", s.key).Field("min", s.min).Field("default", s.def).Bind(j);
}
Status fromJson(const Json& j, Doc& m, JsonDecoder& d) {
  return JsonFields(d, "main.Doc")
      .Field("version", m.version)
      .Field("id", m.id)
      .Field("name", m.name)
      .Field("runtime", m.runtime)
      .Field("settings", m.settings)
      .Field("extra", m.extra)
      .Field("flag", m.flag)
      .Field("small", m.small)
      .Field("ratio", m.ratio)
      .Bind(j);
}

// FieldOmitEmpty leaves out zero values, so Limits{0, 0} is written as {}.
void toJson(const Limits& l, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("memoryMB", l.memory_mb).FieldOmitEmpty("cpuSeconds", l.cpu_seconds);
  w.EndObject();
}
void toJson(const Runtime& r, JsonWriter& w) {
  w.BeginObject();
  // kind and limits are always written, even when empty; platforms is written only when it has
  // entries.
  w.Field("kind", r.kind).Field("limits", r.limits).FieldOmitEmpty("platforms", r.platforms);
  w.EndObject();
}
void toJson(const Setting& s, JsonWriter& w) {
  w.BeginObject();
  w.Field("key", s.key).FieldOmitEmpty("min", s.min).FieldOmitEmpty("default", s.def);
  w.EndObject();
}
void toJson(const Doc& m, JsonWriter& w) {
  w.BeginObject();
  w.Field("version", m.version).Field("id", m.id);
  w.Key("name");
  if (m.name.empty())
    w.Null();  // an absent map (these cases never hold an empty one)
  else
    w.Write(m.name);
  // settings, extra, flag, small and ratio are written only when non-empty, present, true or
  // non-zero.
  w.Field("runtime", m.runtime).FieldOmitEmpty("settings", m.settings).FieldOmitEmpty("extra", m.extra);
  w.FieldOmitEmpty("flag", m.flag).FieldOmitEmpty("small", m.small).FieldOmitEmpty("ratio", m.ratio);
  w.EndObject();
}

}  // namespace oracle

namespace {

// Reverses Escape. "\\\\" becomes one backslash, and "\\x" followed by two hex digits becomes that
// byte; any other backslash is kept. For example, a\x0ab becomes a, a newline, then b.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      i++;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      unsigned v = 0;
      std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16);
      out.push_back(char(v));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Backslashes are doubled, and bytes below 0x20 or from 0x7f up become \x plus two lowercase hex
// digits, so every result stays on one output line. For example, the UTF-8 bytes 0xc3 0xa9 print
// as \xc3\xa9.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Splits on runs of whitespace, so repeated spaces give no empty fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::string ErrText(const tb::Status& s) { return s.ok() ? "ok" : "error: " + s.error().message(); }

// Failures become "error: " plus the message, the same shape ErrText gives, so error cases compare
// as plain lines.
template <typename T>
std::string Marshal(const T& v, tb::JsonWriteOptions o) {
  tb::Result<std::string> r = tb::ToJson(v, o);
  return r.ok() ? *r : "error: " + r.error().message();
}

// from_chars leaves v alone when it cannot parse, so bad input yields 0.
double ParseDouble(const std::string& s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Picks the case by kind. Each branch prints its results on one line, separated by spaces; any
// other kind gives "unknown kind".
std::string Run(std::string_view kind, const std::string& in) {
  const tb::JsonWriteOptions encoder{0, false, true};
  if (kind == "jsonstr") return Marshal(in, encoder);
  // jsonhtml differs from the encoder above only in the second option.
  if (kind == "jsonhtml") return Marshal(in, {0, true, true});
  if (kind == "jsonfloat") return Marshal(ParseDouble(in), encoder);
  if (kind == "jsonfloat32") {
    float f = 0;
    std::from_chars(in.data(), in.data() + in.size(), f);
    return Marshal(f, encoder);
  }
  if (kind == "gfloat") return tb::FormatG(ParseDouble(in));
  if (kind == "fmtfloat") {
    auto p = Fields(in);
    // The input is four fields: the first character of the first field, two integers passed in
    // order, then the value. "nan" and "-inf" are mapped by hand before ParseDouble.
    double f = p[3] == "nan" ? NAN : p[3] == "-inf" ? -INFINITY : ParseDouble(p[3]);
    return tb::FormatFloat(f, p[0][0], std::stoi(p[1]), std::stoi(p[2]));
  }
  if (kind == "quote") return tb::Quote(in);
  if (kind == "quoteascii") return tb::QuoteASCII(in);
  if (kind == "durparse") {
    auto d = tb::ParseDuration(in);
    if (!d.ok()) return "error: " + d.error().message();
    // Prints the parsed count, then the same duration written back by FormatDuration, so one line
    // checks both directions.
    return std::to_string(d->count()) + " " + tb::FormatDuration(*d);
  }
  if (kind == "durfmt") return tb::FormatDuration(tb::Duration(std::stoll(in)));
  if (kind == "rfc3339") {
    auto t = tb::ParseRFC3339(in);
    if (!t.ok()) return "error: " + t.error().message();
    return std::to_string(t->sec) + " " + std::to_string(t->nsec) + " " + std::to_string(t->offset) + " " +
           tb::FormatRFC3339Nano(*t) + " " + tb::FormatRFC3339(*t);
  }
  if (kind == "timefmt") {
    auto p = Fields(in);
    // The input is seconds, nanoseconds and offset. When the writer fails, json stays empty and
    // the last field carries the error, so the line keeps the same number of fields.
    tb::Time t = tb::Time::Unix(std::stoll(p[0]), std::stoll(p[1])).WithOffset(std::stoi(p[2]));
    tb::JsonWriter w;
    toJson(t, w);
    auto r = w.Finish();
    std::string json = r.ok() ? *r : "";
    return tb::FormatRFC3339Nano(t) + " " + tb::FormatRFC3339(t) + " " + json + " " +
           (r.ok() ? "ok" : "error: " + r.error().message());
  }
  if (kind == "timefixed") {
    auto p = Fields(in);
    tb::Time t = tb::Time::Unix(std::stoll(p[0]), std::stoll(p[1])).WithOffset(std::stoi(p[2]));
    return tb::FormatRFC3339Fixed(t, std::stoi(p[3]));
  }
  if (kind == "zerotime") return tb::FormatRFC3339Nano(tb::Time{});
  if (kind == "zone") {
    auto p = Fields(in);
    auto z = tb::TimeZone::Load(p[0]);
    if (!z.ok()) return "error: " + z.error().message();
    tb::Time t = tb::Time::Unix(std::stoll(p[1]));
    tb::TimeZone::Info info = z->Lookup(t.sec);
    return tb::FormatRFC3339Nano(z->In(t)) + " " + info.abbrev + " " + std::to_string(info.offset);
  }
  if (kind == "jsonsyntax" || kind == "jsonstream") {
    // The only option passed is whether the text is read as a stream.
    auto r = tb::ParseJson(in, {kind == "jsonstream"});
    return r.ok() ? "ok" : "error: " + r.error().message();
  }
  if (kind == "jsonstrict" || kind == "jsonlenient") {
    oracle::Doc d;
    tb::Status s = tb::DecodeJson(in, d, {.strict = kind == "jsonstrict"});
    if (!s.ok()) return ErrText(s);
    return Marshal(d, encoder);
  }
  if (kind == "jsongeneric") {
    auto r = tb::ParseJson(in);
    if (!r.ok()) return "error: " + r.error().message();
    // The same value is written twice, indented and compact, and the two are joined by " | ".
    tb::JsonWriter indented({2, true, false});
    indented.Value(*r, tb::JsonStyle::kGeneric);
    tb::JsonWriter compact({0, true, true});
    compact.Value(*r, tb::JsonStyle::kGeneric);
    return indented.text() + " | " + *compact.Finish();
  }
  if (kind == "jsondeep") {
    auto p = Fields(in);
    int n = std::stoi(p[0]);
    std::string doc;
    // Builds a nesting depth of n. "3 [" gives [[[]]], and "3 {" gives {"a":{"a":{"a":1}}}. Only
    // acceptance or the error is printed.
    if (p[1] == "[") {
      doc = std::string(n, '[') + std::string(n, ']');
    } else {
      for (int i = 0; i < n; i++) doc += "{\"a\":";
      doc += "1" + std::string(n, '}');
    }
    auto r = tb::ParseJson(doc);
    return r.ok() ? "ok" : "error: " + r.error().message();
  }
  if (kind == "lower") return tb::ToLower(in);
  if (kind == "upper") return tb::ToUpper(in);
  if (kind == "trim") return "[" + std::string(tb::TrimSpace(in)) + "]";
  if (kind == "runes") return std::to_string(tb::RuneCount(in)) + " " + (tb::ValidUTF8(in) ? "true" : "false");
  if (kind == "fold") {
    std::size_t sp = in.find(' ');
    // With no space, sp is npos, and sp + 1 wraps to 0, so both halves are the whole input.
    return tb::EqualFold(in.substr(0, sp), in.substr(sp + 1)) ? "true" : "false";
  }
  // Both paddings use width 8, and the brackets make the added spaces visible.
  if (kind == "pad") return "[" + tb::PadRight(in, 8) + "|" + tb::PadLeft(in, 8) + "]";
  return "unknown kind";
}

}  // namespace

// Each line that is neither blank nor starting with # reads "kind input". The input is unescaped
// before Run and the result escaped after it. The output echoes the input in its escaped form:
// "kind input => result".
int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t sp = line.find(' ');
    std::string kind = line.substr(0, sp);
    std::string in = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::cout << kind << " " << in << " => " << Escape(Run(kind, Unescape(in))) << "\n";
  }
  return 0;
}
