#include "base/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace tarvel::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Emits exactly digits hex nibbles, most significant first, dropping higher bits: 0x41 with 2
// digits gives "41".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; i--) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (quote != 0 && (r == char32_t(quote) || r == '\\')) {
    out.push_back('\\');
    out.push_back(char(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(char(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// The runes of s with %q's escapes; quote 0 escapes neither quotes nor backslashes.
void AppendEscaped(std::string& out, std::string_view s, char quote, bool ascii_only) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An undecodable byte is shown as \x with the raw byte rather than as the replacement rune.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, '"', ascii_only);
  out.push_back('"');
  return out;
}

// The decimal digits of a float without trailing zeros, and the position of the
// decimal point: value = 0.d1d2d3... * 10^dp. Zero has no digits and dp 0.
struct Digits {
  std::string d;
  int dp = 0;
};

// Parses to_chars' scientific output "d.ddde+XX" (sign already stripped).
Digits FromScientific(std::string_view sci) {
  Digits out;
  std::size_t e = sci.find('e');
  for (std::size_t i = 0; i < e; i++)
    if (sci[i] != '.') out.d.push_back(sci[i]);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Significant digits: shortest when n < 0, else rounded to n digits (n >= 1).
template <typename F>
Digits SignificantDigits(F f, int n) {
  std::string buf(std::size_t(std::max(n, 0)) + 48, '\0');
  char* end = buf.data() + buf.size();
  std::to_chars_result r = n < 0 ? std::to_chars(buf.data(), end, f, std::chars_format::scientific)
                                 : std::to_chars(buf.data(), end, f, std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf.data(), std::size_t(r.ptr - buf.data())));
}

// Missing digits are padded with '0', and the exponent has at least two digits: "125" with dp 3
// and prec 4 gives "1.2500e+02".
void AppendExp(std::string& out, const Digits& g, int prec, char e) {
  out.push_back(g.d.empty() ? '0' : g.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) out.push_back(i < int(g.d.size()) ? g.d[i] : '0');
  }
  out.push_back(e);
  int exp = g.d.empty() ? 0 : g.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// A negative index before the digits gives '0': digits "5" with dp -2 (0.005) and prec 3 read
// indexes -2, -1, 0 and give "0.005".
void AppendFixed(std::string& out, const Digits& g, int prec) {
  if (g.dp > 0) {
    for (int i = 0; i < g.dp; i++) out.push_back(i < int(g.d.size()) ? g.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < int(g.d.size()) ? g.d[j] : '0');
    }
  }
}

template <typename F>
std::string FormatFloatT(F f, char fmt, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(f)) {
    out.push_back('-');
    f = -f;
  }
  bool shortest = prec < 0;
  switch (fmt) {
    case 'f': {
      if (shortest) {
        Digits g = SignificantDigits(f, -1);
        // Shortest fixed keeps exactly the digits after the point: 12.5 has digits "125" and dp 2,
        // so 1 decimal.
        AppendFixed(out, g, std::max(int(g.d.size()) - g.dp, 0));
      } else {
        // Up to 309 integer digits, the point and prec decimals.
        std::string buf(std::size_t(prec) + 400, '\0');
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed, prec);
        out.append(buf.data(), std::size_t(r.ptr - buf.data()));
      }
      return out;
    }
    case 'e':
    case 'E': {
      Digits g = SignificantDigits(f, shortest ? -1 : prec + 1);
      AppendExp(out, g, shortest ? std::max(int(g.d.size()) - 1, 0) : prec, fmt);
      return out;
    }
    case 'g':
    case 'G': {
      // Shortest %g switches to exponent form at exponent 6: 1234567 gives "1.234567e+06", while
      // 100000 (exponent 5) stays "100000".
      if (prec == 0) prec = 1;
      Digits g = SignificantDigits(f, shortest ? -1 : prec);
      int nd = int(g.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      // For %.10g of 123, rounding leaves digits "123", so eprec drops to 3. Exponent 2 keeps
      // fixed form, prec falls to 3 and no decimals print: "123".
      if (eprec > nd && nd >= g.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = g.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Caps the precision at the available digits so exponent form prints no trailing zeros.
        if (prec > nd) prec = nd;
        AppendExp(out, g, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (prec > g.dp) prec = nd;
      AppendFixed(out, g, std::max(prec - g.dp, 0));
      return out;
    }
    default:
      // An unknown verb comes back as "%" plus the verb letter.
      return "%" + std::string(1, fmt);
  }
}

std::string Pad(std::string_view s, std::size_t width, bool right) {
  std::size_t n = RuneCount(s);
  // Strings already at least width runes wide are returned unchanged.
  if (n >= width) return std::string(s);
  std::string fill(width - n, ' ');
  return right ? std::string(s) + fill : fill + std::string(s);
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

// When byte kQuoteCutBytes is a continuation byte, the cut moves back so no rune is split. The
// ellipsis goes after the closing quote.
std::string QuoteCut(std::string_view s) {
  if (s.size() <= kQuoteCutBytes) return Quote(s);
  std::size_t n = kQuoteCutBytes;
  // Back to the start of the rune the cut falls in (at most three continuation bytes).
  for (std::size_t back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return Quote(s.substr(0, n)) + "\u2026";
}

std::string EscapeControls(std::string_view s) {
  // Printable ASCII is returned as it is. Otherwise quote 0 leaves quotes and backslashes
  // unescaped.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c < 0x7F; })) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscaped(out, s, 0, false);
  return out;
}

std::string QuoteRune(char32_t r) {
  // Invalid runes print as the replacement rune; the single quote itself is escaped by
  // AppendEscapedRune.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  // With bits 32 the value is rounded to float first, so shortest output uses float digits: 0.1
  // prints as "0.1", not the double's expansion.
  if (bits == 32) return FormatFloatT(static_cast<float>(f), fmt, prec);
  return FormatFloatT(f, fmt, prec);
}

std::string FormatG(double f) { return FormatFloatT(f, 'g', -1); }
std::string FormatG32(float f) { return FormatFloatT(f, 'g', -1); }
std::string FormatInt(std::int64_t v) { return std::to_string(v); }
std::string FormatUint(std::uint64_t v) { return std::to_string(v); }

std::string PadRight(std::string_view s, std::size_t width) { return Pad(s, width, true); }
std::string PadLeft(std::string_view s, std::size_t width) { return Pad(s, width, false); }

// Values are appended raw, not quoted: {"a","1"},{"b","x"} gives "{a:1 b:x}".
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(name);
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace tarvel::base
