/*
 * Parses and compares plugin versions of the form major.minor.patch with an optional pre-release
 * tag, parses version ranges into optional lower and upper bounds, and checks plugin API versions
 * against PluginAPIVersion. ParseRange builds on ParseVersion, and Range::Allows relies on the
 * ordering defined here. A change to either parser or to operator<=> therefore changes which
 * versions a range admits. The helpers in the anonymous namespace do the field splitting, digit
 * checks and 64-bit integer reading.
 */
#include "plugins/version.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::plugins {
namespace {

using base::Error;
using base::Result;

// Splits s at runs of white space, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // Advances by each decoded rune's byte size, so a multi-byte character is never split and
  // multi-byte spaces can act as separators.
  size_t start = 0, i = 0;
  bool in = false;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (base::IsSpace(r.rune)) {
      if (in) out.push_back(s.substr(start, i - start));
      in = false;
    } else if (!in) {
      start = i;
      in = true;
    }
    i += r.size;
  }
  // Closes a field that runs to the end of the string.
  if (in) out.push_back(s.substr(start));
  return out;
}

// A version part: 0..99999, decimal digits only, no leading zero except "0" itself.
bool parsePart(std::string_view s, int& out) {
  // At most five digits keeps the value within 99999, so the from_chars call below cannot overflow
  // an int. "01" is rejected while "0" is accepted.
  if (s.empty() || s.size() > 5) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

bool validPre(std::string_view s) {
  // One to twenty ASCII letters, digits or dots: "rc.1" passes, while "rc-1" and "beta_2" fail.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Reads a decimal integer the way the source system's Atoi does: an optional sign, then
// digits, within 64 bits.
bool atoi64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint64_t v = 0;
  // from_chars reports a value above the uint64 range as an error, so only the int64 limit is left
  // to check.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  // A negative value may be one larger in magnitude: "-9223372036854775808" passes, while the same
  // digits without a sign fail.
  if (v > kMax + (neg ? 1 : 0)) return false;
  // 0 - v wraps in unsigned arithmetic, and the conversion brings it back to the negative value:
  // "-5" gives v = 5 and out = -5.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Pre.empty()) s += "-" + Pre;
  return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.Major <=> b.Major; c != 0) return c;
  if (auto c = a.Minor <=> b.Minor; c != 0) return c;
  if (auto c = a.Patch <=> b.Patch; c != 0) return c;
  // A release sorts above any pre-release with the same numbers, so 1.2.3-rc < 1.2.3. Two tags
  // compare bytewise, so "rc.10" sorts before "rc.2".
  if (a.Pre == b.Pre) return std::strong_ordering::equal;
  if (a.Pre.empty()) return std::strong_ordering::greater;
  if (b.Pre.empty()) return std::strong_ordering::less;
  return a.Pre.compare(b.Pre) < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

bool Range::Allows(const Version& v) const {
  // A missing bound leaves that side open.
  if (Lower) {
    if (v < *Lower) return false;
    if (v == *Lower && !IncludeLower) return false;
  }
  if (!Upper) return true;
  if (v > *Upper) return false;
  if (v == *Upper) return IncludeUpper;
  return true;
}

Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::string_view release = s, pre;
  // Only the first dash splits, so in "1.2.3-rc-1" the tag "rc-1" is then rejected by validPre.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    release = s.substr(0, dash);
    pre = s.substr(dash + 1);
  }
  Version v;
  int* parts[] = {&v.Major, &v.Minor, &v.Patch};
  size_t n = 0, start = 0;
  bool ok = true;
  while (true) {
    size_t dot = release.find('.', start);
    std::string_view part = release.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (n >= 3 || !parsePart(part, *parts[n])) {
      ok = false;
      break;
    }
    n++;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok || n != 3) return Error(fmt::format("{} is not major.minor.patch", base::QuoteCut(text)));
  if (!pre.empty() && !validPre(pre))
    return Error(fmt::format("{} has an invalid pre-release", base::QuoteCut(text)));
  v.Pre = std::string(pre);
  return v;
}

Result<Range> ParseRange(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return Error("empty version range");
  Range r;
  // Caret raises the major unless it is 0, while tilde always raises the minor. Both include the
  // lower version and exclude the upper. ^1.2.3 allows up to but not including major 2, and both
  // ^0.4.1 and ~0.4.1 stop below minor 5.
  if (s[0] == '^' || s[0] == '~') {
    TRY(Version v, ParseVersion(s.substr(1)));
    Version upper;
    if (s[0] == '^' && v.Major != 0) {
      upper.Major = v.Major + 1;
    } else {
      upper.Major = v.Major;
      upper.Minor = v.Minor + 1;
    }
    r.Lower = std::move(v);
    r.IncludeLower = true;
    r.Upper = upper;
    r.IncludeUpper = false;
    return r;
  }
  // Terms apply left to right. A later term replaces an earlier bound on the same side, and a bare
  // or "=" term sets both bounds.
  for (std::string_view term : fields(s)) {
    std::string_view op;
    // ">=" and "<=" are tried before ">" and "<", so ">=1.0.0" is not read as ">" applied to
    // "=1.0.0".
    for (std::string_view candidate : {">=", "<=", ">", "<", "="}) {
      if (term.substr(0, candidate.size()) == candidate) {
        op = candidate;
        break;
      }
    }
    TRY(Version v, ParseVersion(term.substr(op.size())));
    if (op.empty() || op == "=") {
      r.Lower = v;
      r.Upper = v;
      r.IncludeLower = r.IncludeUpper = true;
    } else if (op[0] == '>') {
      r.Lower = v;
      r.IncludeLower = op == ">=";
    } else {
      r.Upper = v;
      r.IncludeUpper = op == "<=";
    }
  }
  return r;
}

Result<std::pair<std::int64_t, std::int64_t>> parseAPI(std::string_view text) {
  auto fail = [&] {
    return Error(fmt::format("{} must be major.minor (this Tarvel serves {})", base::QuoteCut(text),
                             PluginAPIVersion));
  };
  // Splits at the first dot, so "1.2.3" leaves "2.3" as the minor and fails. A leading "+" is
  // accepted by atoi64, but a negative part is rejected.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return fail();
  std::int64_t major = 0, minor = 0;
  if (!atoi64(text.substr(0, dot), major) || !atoi64(text.substr(dot + 1), minor) ||
      major < 0 || minor < 0)
    return fail();
  return std::pair{major, minor};
}

bool APICompatible(std::string_view text) {
  auto plugin = parseAPI(text);
  auto served = parseAPI(PluginAPIVersion);
  if (!plugin.ok() || !served.ok()) return false;
  // Requires the same major and a plugin minor no higher than the served one. If 2.3 is served,
  // 2.0 and 2.3 pass while 2.4 and 3.0 fail. A malformed version on either side gives false.
  return plugin->first == served->first && plugin->second <= served->second;
}

}  // namespace tarvel::plugins
