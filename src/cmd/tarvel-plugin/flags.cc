/*
 * Implements the flag parser, the path cleaner behind Home and the duration reader and writer.
 * FlagSet keeps a name-ordered map of Flag records that point at FlagValue objects, either built
 * and owned by String, Bool and Duration or supplied by the caller through Var. ParseFront copies
 * the arguments into args_ and calls parseOne until it reports no flag left, each call taking one
 * flag and its value off the front. Parse repeats ParseFront, moving each word it stops at into
 * the positionals. Every usage error goes through fail, which writes the message and the listing
 * to out_ before returning a coded Error.
 */
#include "cmd/tarvel-plugin/flags.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tarvel::cmd {
namespace {

// Text in double quotes with backslash escapes, the form flag messages and the listing
// use for values ("invalid value \"x\" for flag -for"). Valid UTF-8 above ASCII stays as
// it is, except the C1 controls; stray bytes are written as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // i is advanced by hand, by one for an ASCII or stray byte and by the sequence length for valid
  // UTF-8.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The other controls and DEL become two-digit hex escapes, so a byte 0x01 is written as
          // \x01.
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, then continuation bytes.
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The chained condition gives every lead from 0xe0 up a length of 3, including 0xf5 and above,
    // which can never start a sequence; this resets them to 0. Bytes 0x80 to 0xc1 already get 0,
    // and excluding 0xc0 and 0xc1 there is what rules out overlong two-byte forms.
    if (c >= 0xf5) len = 0;
    // The payload bits of the lead byte; when len is 0 the value is never used.
    uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    // A sequence cut off by the end of the text is invalid, so a lone 0xc3 as the last byte is
    // escaped.
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (valid) {
      // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
          (cp >= 0xd800 && cp <= 0xdfff))
        valid = false;
    }
    // Only the lead byte is escaped and i moves by one, so the bytes after it are examined afresh;
    // 0xc3 followed by '(' gives \xc3 and then (.
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f)
      out += fmt::format("\\u{:04x}", cp);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// Error text of a flag value that does not parse; the details stay out of the message.
Error parseError() { return Error("parse error"); }

// Accepts any text, including the empty text. Its ZeroText is empty, so an empty default is left
// out of the listing, and any other default is listed quoted.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  Status Set(std::string_view text) override {
    v_ = std::string(text);
    return base::Ok();
  }
  std::string String() const override { return v_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuotesDefault() const override { return true; }
  // The pointer stays valid after FlagSet moves the unique_ptr into owned_, because the object
  // itself never moves.
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

// Accepts exactly six spellings for each value; anything else, including "yes" or "", is a parse
// error. The empty TypeName lists the flag as "-json" alone, and a false default matches ZeroText
// and is not listed.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  Status Set(std::string_view text) override {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue)
      if (text == t) return v_ = true, base::Ok();
    for (auto f : kFalse)
      if (text == f) return v_ = false, base::Ok();
    return parseError();
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

// Every ParseDuration failure becomes parseError, so the flag message never carries the duration
// reader's own text. String goes through FormatDuration, so a 1500ms default is listed as 1.5s,
// and "0s" matches FormatDuration of zero.
class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds def) : v_(def) {}
  Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d.ok()) return parseError();
    v_ = *d;
    return base::Ok();
  }
  std::string String() const override { return FormatDuration(v_); }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }
  std::chrono::nanoseconds* ptr() { return &v_; }

 private:
  std::chrono::nanoseconds v_;
};

// A lexical clean of a slash-separated path: no empty or "." elements, ".." resolved
// where it can be, no trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    // Empty parts from "//" or a trailing slash, and "." parts, are dropped.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real element. With nothing to remove, a rooted path drops it
      // ("/../a" gives "/a") and a relative one keeps it ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A path that cancels out entirely, such as "a/..", comes back as ".".
  return out.empty() ? "." : out;
}

}  // namespace

Status Multi::Set(std::string_view text) {
  // Never fails; an empty text is kept as an empty element.
  values_.emplace_back(text);
  return base::Ok();
}

// With no values the result is empty, which matches the inherited empty ZeroText, so a Multi flag
// never shows a default.
std::string Multi::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out += ',';
    out += values_[i];
  }
  return out;
}

// out_ is a borrowed pointer; SetOutput can point it at another stream, which must outlive its
// use.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

std::string* FlagSet::String(std::string_view name, std::string_view def,
                             std::string_view usage) {
  auto v = std::make_unique<StringValue>(std::string(def));
  // The pointer is taken before ownership moves into owned_, which keeps the object alive for the
  // FlagSet's lifetime.
  std::string* p = v->ptr();
  Var(v.get(), name, usage);
  owned_.push_back(std::move(v));
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = v->ptr();
  Var(v.get(), name, usage);
  owned_.push_back(std::move(v));
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  auto v = std::make_unique<DurationValue>(def);
  auto* p = v->ptr();
  Var(v.get(), name, usage);
  owned_.push_back(std::move(v));
  return p;
}

void FlagSet::Var(FlagValue* value, std::string_view name, std::string_view usage) {
  // def_text is taken once, at declaration, so later Set calls never change the default shown in
  // the listing.
  Flag f{std::string(name), std::string(usage), value->String(), value};
  // Declaring one name twice is a programming error of the command, not of its user.
  bool inserted = flags_.emplace(f.name, std::move(f)).second;
  if (!inserted) {
    std::cerr << name_ << " flag redefined: " << name << "\n";
    std::abort();
  }
}

// flags_ is a std::map, so entries come out in byte order of the names: "for", "json", "key",
// "key-id", "setting".
std::string FlagSet::UsageText() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value ("poll `interval`").
    std::string usage = f.usage;
    std::string type(f.value->TypeName());
    // Only the first back-quoted pair counts. Its word replaces the type name and loses its quotes
    // in the usage, so "poll every `interval`" lists "-every interval" with "poll every interval".
    // A single back quote is left as it is.
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // One-letter booleans keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage continues at the same indentation.
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    // Defaults equal to ZeroText are left out: a false boolean, an empty string, a zero duration.
    if (f.def_text != f.value->ZeroText()) {
      line += f.value->QuotesDefault() ? fmt::format(" (default {})", quote(f.def_text))
                                       : fmt::format(" (default {})", f.def_text);
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::fail(std::string message) {
  *out_ << message << "\n" << UsageText();
  out_->flush();
  return Error::Code(std::string(kFlagUsageCode), std::move(message));
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty list, a word shorter than two characters or one without a leading '-' stops parsing,
  // so a lone "-" is a positional.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---key" leaves the name "-key" and "-=x" leaves "=x", both rejected; the word is not removed
  // on this error.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The value is split off at the first '=', so "--key-id=a=b" sets key-id to "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only for names the command did not declare; a command that declares "h"
    // or "help" gets its own flag parsed instead.
    if (name == "help" || name == "h") {
      *out_ << UsageText();
      out_->flush();
      return Error::Code(std::string(kFlagHelpCode), "flag: help requested");
    }
    return fail("flag provided but not defined: -" + name);
  }
  FlagValue* fv = it->second.value;
  // Without "=", a boolean is set to true and never consumes the next word, so "--json false"
  // leaves "false" as a positional.
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (Status st = fv->Set(value); !st.ok())
        return fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name,
                                st.error().message()));
    } else if (Status st = fv->Set("true"); !st.ok()) {
      return fail(fmt::format("invalid boolean flag {}: {}", name, st.error().message()));
    }
    return true;
  }
  // A non-boolean without "=" takes the next word whatever it looks like, so "--key-id --json"
  // sets key-id to "--json".
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return fail("flag needs an argument: -" + name);
  if (Status st = fv->Set(value); !st.ok())
    return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name,
                            st.error().message()));
  return true;
}

Status FlagSet::ParseFront(const std::vector<std::string>& args) {
  // args_ is a copy that shrinks from the front as flags are consumed; what is left is Args().
  args_ = args;
  for (;;) {
    TRY(bool more, parseOne());
    if (!more) return base::Ok();
  }
}

// Traces {".", "--key-id", "dev-me"}: the first ParseFront stops at "." and it becomes a
// positional; the second consumes the flag and its value and leaves nothing. After a "--",
// ParseFront has already removed it, so the next word becomes a positional even if it starts with
// '-'.
Result<std::vector<std::string>> Parse(FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<std::string> rest = args;
  for (;;) {
    RETURN_IF_ERROR(fs.ParseFront(rest));
    rest = fs.Args();
    if (rest.empty()) return positionals;
    positionals.push_back(rest.front());
    rest.erase(rest.begin());
  }
}

std::string Home(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  std::string_view rest = path.substr(2);
  const char* home = std::getenv("HOME");
  // An unset or empty HOME returns the rest as it is, without cleaning.
  if (home == nullptr || *home == '\0') return std::string(rest);
  // The joined path is cleaned, so "~/a//b/../c/" gives "/home/dev/a/c".
  return cleanPath(std::string(home) + "/" + std::string(rest));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig = quote(text);
  auto invalid = [&] { return Error("time: invalid duration " + orig); };
  // 2^63 is allowed as the magnitude of a negative total, since it equals the magnitude of
  // INT64_MIN; positive totals must stay below it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  // Only one sign is read, so "--1s" fails when the second '-' is taken as the start of a number.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", optionally signed, goes without a unit; "1" fails as a missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The check before multiplying keeps v * 10 + digit from wrapping around uint64.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      // Once f would leave the int64 range, further fraction digits are consumed but ignored, and
      // scale stops growing with them, so f / scale keeps its value.
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1." and ".5" count as numbers, while "." alone does not, so ".s" is invalid.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration " + orig);
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1000;
    else if (unit_text == "ms") unit = 1000'000;
    else if (unit_text == "s") unit = 1000'000'000;
    else if (unit_text == "m") unit = 60 * uint64_t{1000'000'000};
    else if (unit_text == "h") unit = 3600 * uint64_t{1000'000'000};
    else return Error("time: unknown unit " + quote(unit_text) + " in duration " + orig);
    // Overflow is checked before scaling the whole part by the unit.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is added in double: for "1.5s", v = 1, f = 5 and scale = 10, so v = 1e9 + 5 *
      // (1e9 / 10) = 1.5e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // Components add up, so "1h30m" is 3600e9 + 1800e9 ns.
    total += v;
    if (total > kLimit) return invalid();
  }
  // The negation is done in uint64 and then cast, which lets a total of exactly 2^63 become
  // INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec (".25"), without trailing zeros, and returns v / 10^prec.
uint64_t fmtFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The unsigned negation gives the magnitude even for INT64_MIN.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, with up to 3 or 6 fraction digits; 2500 ns gives 2.5
  // with the µs unit.
  if (u < 1000'000'000) {
    std::string tail;
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000'000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    u = fmtFrac(tail, u, prec);
    out = std::to_string(u) + tail + unit;
  } else {
    // From one second up, seconds take up to 9 fraction digits, then minutes and hours are
    // prefixed. Once a larger unit is present the smaller ones stay, so 90 minutes gives
    // "1h30m0s". Hours have no upper unit.
    std::string tail = "s";
    u = fmtFrac(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tarvel::cmd
