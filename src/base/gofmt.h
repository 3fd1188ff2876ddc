// The small texts the system's messages are made of, written exactly as its
// source-language formatting writes them, so that quoted names, numbers and table
// columns match the documented messages byte for byte:
//   - Quote is the %q of a text: double quotes, \" \\ \a \b \f \n \r \t \v, \xHH for
//     invalid bytes and other ASCII controls, \uHHHH / \UHHHHHHHH for non-printable
//     runes (lower-case hex); printable Unicode is kept as it is.
//   - FormatFloat is the source language's float formatting; FormatG is %v (and %g) of
//     a 64-bit float: the shortest text that reads back, with an exponent when it is
//     below -4 or at least the number of digits ("1e-05", "1e+06", "123456", "0.0001").
//   - Rune-based padding for aligned table columns (%-10s counts runes, not bytes).
// Everything else is plain {fmt}; these helpers exist where {fmt} writes differently.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel::base {

// %q of a text.
std::string Quote(std::string_view s);
// The way error texts quote a value from outside: %q of its first kQuoteCutBytes bytes
// (cut before a rune that would cross the limit), followed by "…" when the text was
// longer.
inline constexpr std::size_t kQuoteCutBytes = 200;
std::string QuoteCut(std::string_view s);
// %q of a text with every non-ASCII rune escaped (%+q).
std::string QuoteASCII(std::string_view s);
// The text as a person's terminal may show it: every rune that %q escapes as
// unprintable (controls such as ESC and newline, other non-printable runes such as
// U+202E, invalid bytes) written with %q's escape ("\x1b", "\n", "\u202e", "\xff"), the
// rest, quotes and backslashes included, kept as it is. For texts that the human-readable
// outputs print from packages, manifests and replies; JSON output needs none of it.
std::string EscapeControls(std::string_view s);
// %q of one rune: 'x', '\n', '\'' ...
std::string QuoteRune(char32_t r);

// Float text as the source language's FormatFloat(f, fmt, prec, bits): fmt is 'e', 'E',
// 'f', 'g' or 'G'; prec -1 gives the fewest digits that read back exactly; bits is 64
// or 32 (the value is first rounded to a 32-bit float). NaN is "NaN", infinities are
// "+Inf" and "-Inf".
std::string FormatFloat(double f, char fmt, int prec, int bits = 64);
// %v / %g of a float64: FormatFloat(f, 'g', -1, 64).
std::string FormatG(double f);
// %v of a float32.
std::string FormatG32(float f);
// %d.
std::string FormatInt(std::int64_t v);
std::string FormatUint(std::uint64_t v);
// %v of a bool: "true" / "false".
inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

// %-*s and %*s: s padded with spaces to at least `width` runes, on the right (left
// aligned) or on the left (right aligned). Invalid bytes count as one rune each.
std::string PadRight(std::string_view s, std::size_t width);
std::string PadLeft(std::string_view s, std::size_t width);

// %+v of a record whose fields are already texts: "{Name:demo Count:3}".
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace tarvel::base
