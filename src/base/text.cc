/*
 * Implements the UTF-8 decoding, encoding and rune classes declared in text.h. DecodeRune is the
 * single decoder. ForEachRune walks text with it, so validation, counting, replacement and case
 * mapping all treat an invalid byte as one U+FFFD of width 1 and always advance. Rune classes take
 * an ASCII path first and otherwise ask ICU for the general category or a property. Case helpers
 * map each rune with ICU's simple mappings. TrimSpace and TruncateUTF8 return views into their
 * input.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace tarvel::base {

// Decodes by lead byte range: 00..7F takes one byte, C2..DF two, E0..EF three and F0..F4 four. C0,
// C1 and F5..FF can only start overlong forms or values above U+10FFFF, so they fall through to
// the error. Each failure returns width 1 so the caller resumes at the next byte; for example
// "\xe2\x82", a cut euro sign, gives {U+FFFD, 1}.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // cont checks the bound before reading, so a sequence cut off by the end of s is reported as
  // invalid instead of being read past.
  auto cont = [&](std::size_t i) { return i < s.size() && (p[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // E0 needs A0..BF (no overlong forms); ED needs 80..9F (no surrogates).
    if (c0 == 0xE0 && p[1] < 0xA0) return {kRuneError, 1};
    if (c0 == 0xED && p[1] > 0x9F) return {kRuneError, 1};
    return {char32_t((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    // F0 needs 90..BF to rule out overlong four-byte forms. F4 needs 80..8F to stay at most
    // U+10FFFF; F4 90 80 80 would be U+110000.
    if (c0 == 0xF0 && p[1] < 0x90) return {kRuneError, 1};
    if (c0 == 0xF4 && p[1] > 0x8F) return {kRuneError, 1};
    return {char32_t((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

// Surrogates D800..DFFF are excluded because UTF-8 cannot encode them.
bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Picks the length from the value: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
// four. Replacing invalid runes first keeps r >> 18 within the four-byte lead; for example U+1F600
// gives F0 9F 98 80.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

namespace {

// A decoded rune that was really an invalid byte (as opposed to an encoded U+FFFD).
bool IsBadByte(const DecodedRune& d) { return d.rune == kRuneError && d.size == 1; }

// Passes fn each decoded rune with the bytes it came from, then drops exactly those bytes.
// DecodeRune gives size 0 only for empty input, so the loop always ends.
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    fn(d, s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
}

}  // namespace

// An encoded U+FFFD has width 3 and so does not count as invalid; only width-1 errors do.
bool ValidUTF8(std::string_view s) {
  bool ok = true;
  ForEachRune(s, [&](const DecodedRune& d, std::string_view) {
    if (IsBadByte(d)) ok = false;
  });
  return ok;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  ForEachRune(s, [&](const DecodedRune&, std::string_view) { n++; });
  return n;
}

// Valid sequences are copied byte for byte, so an already encoded U+FFFD passes through. Each lone
// bad byte becomes its own 3-byte U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](const DecodedRune& d, std::string_view bytes) {
    if (IsBadByte(d))
      AppendRune(out, kRuneError);
    else
      out.append(bytes);
  });
  return out;
}

// in_bad remembers whether the previous rune was a bad byte, so "\xff\xfe" yields one replacement.
// Any valid rune ends the run, including an encoded U+FFFD.
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  bool in_bad = false;
  ForEachRune(s, [&](const DecodedRune& d, std::string_view bytes) {
    if (IsBadByte(d)) {
      if (!in_bad) out.append(replacement);
      in_bad = true;
      return;
    }
    in_bad = false;
    out.append(bytes);
  });
  return out;
}

namespace {

int8_t Category(char32_t r) { return int8_t(u_charType(UChar32(r))); }

bool IsCategoryL(int8_t c) {
  return c == U_UPPERCASE_LETTER || c == U_LOWERCASE_LETTER || c == U_TITLECASE_LETTER ||
         c == U_MODIFIER_LETTER || c == U_OTHER_LETTER;
}
bool IsCategoryM(int8_t c) {
  return c == U_NON_SPACING_MARK || c == U_ENCLOSING_MARK || c == U_COMBINING_SPACING_MARK;
}
bool IsCategoryN(int8_t c) {
  return c == U_DECIMAL_DIGIT_NUMBER || c == U_LETTER_NUMBER || c == U_OTHER_NUMBER;
}
bool IsCategoryP(int8_t c) {
  return c == U_DASH_PUNCTUATION || c == U_START_PUNCTUATION || c == U_END_PUNCTUATION ||
         c == U_CONNECTOR_PUNCTUATION || c == U_OTHER_PUNCTUATION ||
         c == U_INITIAL_PUNCTUATION || c == U_FINAL_PUNCTUATION;
}
bool IsCategoryS(int8_t c) {
  return c == U_MATH_SYMBOL || c == U_CURRENCY_SYMBOL || c == U_MODIFIER_SYMBOL ||
         c == U_OTHER_SYMBOL;
}

}  // namespace

// OR-ing with 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both ASCII cases.
bool IsLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return r <= kMaxRune && IsCategoryL(Category(r));
}
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return r <= kMaxRune && Category(r) == U_DECIMAL_DIGIT_NUMBER;
}
bool IsNumber(char32_t r) { return r <= kMaxRune && IsCategoryN(Category(r)); }
bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return r <= kMaxRune && u_isUUppercase(UChar32(r));
}
bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return r <= kMaxRune && u_isULowercase(UChar32(r));
}
bool IsPunct(char32_t r) { return r <= kMaxRune && IsCategoryP(Category(r)); }

// Latin-1 is decided by the fixed list, which includes U+0085 and U+00A0. Above that ICU's
// White_Space property decides, so U+3000 is space and U+200B is not.
bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' ||
           r == 0x85 || r == 0xA0;
  }
  return r <= kMaxRune && u_isUWhiteSpace(UChar32(r));
}

// None of the separator categories is accepted, so U+00A0 and U+3000 are not printable. Of the
// spaces, only ASCII ' ' passes, through the ASCII branch.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  int8_t c = Category(r);
  return IsCategoryL(c) || IsCategoryM(c) || IsCategoryN(c) || IsCategoryP(c) || IsCategoryS(c);
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  return ValidRune(r) && Category(r) == U_SPACE_SEPARATOR;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (!ValidRune(r)) return r;
  return char32_t(u_tolower(UChar32(r)));
}
char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (!ValidRune(r)) return r;
  return char32_t(u_toupper(UChar32(r)));
}

namespace {

// Decodes, maps and re-encodes each rune, so bad bytes come out as the 3-byte U+FFFD.
template <char32_t (*Map)(char32_t)>
std::string MapRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](const DecodedRune& d, std::string_view) { AppendRune(out, Map(d.rune)); });
  return out;
}

// Simple default folding maps the Kelvin sign U+212A to 'k' but leaves 'ß' as one rune, so
// "straße" never matches "STRASSE".
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return char32_t(u_foldCase(UChar32(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes<ToLowerRune>(s); }
std::string ToUpper(std::string_view s) { return MapRunes<ToUpperRune>(s); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    if (Fold(ra.rune) != Fold(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune: at most 4 bytes, never into a bad byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    DecodedRune d = DecodeRune(s.substr(start));
    // If the rune found by stepping back does not end exactly at the end of s, the last byte is a
    // stray continuation byte or a cut sequence, and it is treated as one bad byte. For example,
    // "x\x80" steps back to 'x', which ends at 1 rather than 2, so trimming stops.
    if (start + d.size != s.size()) {
      d = {kRuneError, 1};
      start = s.size() - 1;
    }
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Walks runes from the front and stops before the first one that would cross max_bytes, so the
// result can be up to 3 bytes shorter than the limit. For "héllo" with 2, 'h' takes 1 byte and 'é'
// needs 2 more, giving "h".
std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < max_bytes) {
    DecodedRune d = DecodeRune(s.substr(end));
    if (end + d.size > max_bytes) break;
    end += d.size;
  }
  return s.substr(0, end);
}

}  // namespace tarvel::base
