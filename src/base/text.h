// Unicode helpers over UTF-8 text, with the rules the hub's texts follow everywhere:
// decoding as the JSON reader and the quoting helpers do (an invalid byte is one
// U+FFFD of width 1), simple case mapping and folding per rune, and the rune classes
// (letter, digit, space, printable) used by validation, quoting and trimming.
//
// A rune is a Unicode code point held in a char32_t. Functions taking text accept any
// bytes; none of them fails or crashes on invalid UTF-8. The character tables are ICU's
// (the Unicode version of the system's ICU). All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::base {

inline constexpr char32_t kRuneError = 0xFFFD;  // the replacement character
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 0;  // bytes consumed: 0 only for empty input
};

// Decodes the first rune of s. Empty input gives {kRuneError, 0}; an invalid or cut
// sequence (overlong forms, surrogates, values above U+10FFFF included) gives
// {kRuneError, 1}, so a loop advancing by size always makes progress.
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view s);
// True for a code point that can be encoded (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);
// The number of runes; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// Each invalid byte replaced by U+FFFD (what decoding into a string does).
std::string ReplaceInvalidUTF8(std::string_view s);
// Each run of invalid bytes replaced by `replacement` once.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Rune classes.
bool IsLetter(char32_t r);   // general category L
bool IsDigit(char32_t r);    // decimal digit, category Nd
bool IsNumber(char32_t r);   // category N
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsPunct(char32_t r);    // category P
// White space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the Unicode
// White_Space runes above Latin-1.
bool IsSpace(char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space (not
// U+00A0 or other spaces). Quote keeps these as they are.
bool IsPrint(char32_t r);
// Graphic: printable plus the other Unicode spaces (category Zs).
bool IsGraphic(char32_t r);

// Simple (one-to-one) case mappings of one rune.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Lower and upper case of a text, rune by rune with the simple mappings; invalid bytes
// become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// True when a and b are equal under simple Unicode case folding ("Go" and "GO", "k"
// and the Kelvin sign U+212A); invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// s without leading and trailing white space (IsSpace); a view into s.
std::string_view TrimSpace(std::string_view s);
// s cut to at most max_bytes bytes; a valid rune that the cut would split is left out
// whole, so the result never ends in half a character.
std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes);

}  // namespace tarvel::base
