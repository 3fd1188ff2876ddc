/*
 * Checks the formatting helpers against the exact texts the source language's formatting writes:
 * %q quoting whole and cut, escaping for terminals, shortest and fixed-precision float text, and
 * padding that counts runes. Each test walks a table of inputs and expected outputs through one
 * function. A failing row prints the input size or the expected text so the rows can be told
 * apart.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvel::base {
namespace {

// 200 ASCII bytes fit the limit and are quoted whole, while 201 keep 200 and add the ellipsis
// after the closing quote. With 199 'a' plus é (two bytes), the rune would end at byte 201, so it
// is dropped whole and only the 199 bytes remain.
TEST(QuoteCut, KeepsTheFirst200BytesOfWholeRunes) {
  const std::pair<std::string, std::string> cases[] = {
      {"id", R"("id")"},
      {std::string(200, 'a'), "\"" + std::string(200, 'a') + "\""},
      {std::string(201, 'a'), "\"" + std::string(200, 'a') + "\"\u2026"},
      // A rune that would cross the limit is left out whole.
      {std::string(199, 'a') + "\u00e9tat", "\"" + std::string(199, 'a') + "\"\u2026"},
      {std::string(198, 'a') + "\u4e16\u754c", "\"" + std::string(198, 'a') + "\"\u2026"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteCut(in), want) << in.size();
  // The limit counts the value's bytes, not the escapes written for them.
  std::string newlines;
  for (int i = 0; i < 200; i++) newlines += "\\n";
  // 300 newlines keep 200 even though each is written as two characters, so 400 characters stand
  // between the quotes.
  EXPECT_EQ(QuoteCut(std::string(300, '\n')), "\"" + newlines + "\"\u2026");
}

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"descripton", R"("descripton")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff" "a\xe2\x82", R"("\xffa\xe2\x82")"},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"\u00a0\u00ad\u2028\ufeff", R"("\u00a0\u00ad\u2028\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
  EXPECT_EQ(QuoteASCII("é\n"), R"("\u00e9\n")");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('x'), "'x'");
}

TEST(EscapeControls, EscapesOnlyWhatATerminalWouldObey) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text: \"quoted\" and C:\\path", "plain text: \"quoted\" and C:\\path"},
      {"\x1b[2J\x1b[31mred", R"(\x1b[2J\x1b[31mred)"},
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\xff" "bad\xe2\x82", R"(\xffbad\xe2\x82)"},
      {"héllo 世界 😀", "héllo 世界 😀"},
      {"\u202egnp.exe \u0085", R"(\u202egnp.exe \u0085)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want) << want;
}

TEST(FormatFloat, ShortestAndFixedPrecisionTexts) {
  const std::pair<double, std::string> g[] = {
      {0, "0"},          {-0.0, "-0"},          {1, "1"},          {0.1, "0.1"},
      {1e-4, "0.0001"},  {1e-5, "1e-05"},       {123456, "123456"}, {1e6, "1e+06"},
      {1e21, "1e+21"},   {1.5e-7, "1.5e-07"},   {123456789, "1.23456789e+08"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : g) EXPECT_EQ(FormatG(v), want) << want;
  EXPECT_EQ(FormatFloat(NAN, 'g', -1), "NaN");
  EXPECT_EQ(FormatFloat(-INFINITY, 'g', -1), "-Inf");
  EXPECT_EQ(FormatFloat(1.0, 'g', 3), "1");
  // At precision 3, 1234.5678 has exponent 3, which is not below the precision, so it takes the
  // exponent form.
  EXPECT_EQ(FormatFloat(1234.5678, 'g', 3), "1.23e+03");
  EXPECT_EQ(FormatFloat(0.000012345, 'e', 2), "1.23e-05");
  EXPECT_EQ(FormatFloat(2.5, 'f', 0), "2");
  // 1.25 is exact in binary, so rounding to one decimal is a tie and goes to the even digit,
  // giving 1.2. In the same way 2.5 with no decimals gives 2.
  EXPECT_EQ(FormatFloat(1.25, 'f', 1), "1.2");
  EXPECT_EQ(FormatFloat(1e20, 'f', -1), "100000000000000000000");
  EXPECT_EQ(FormatG32(0.1f), "0.1");
  // 309 integer digits, the point and 2 decimals make 312 characters.
  EXPECT_EQ(FormatFloat(1e308, 'f', 2).size(), 312u);  // long texts fit
  // Sixty digits show the stored binary value's exact expansion, not the shortest "0.1".
  EXPECT_EQ(FormatFloat(0.1, 'e', 60).substr(0, 22), "1.00000000000000005551");
  // The value is first rounded to the nearest float32, whose shortest text is still 0.1.
  EXPECT_EQ(FormatFloat(0.1, 'g', -1, 32), "0.1");
}

TEST(Pad, CountsRunes) {
  // "名前" is two runes but six bytes, so two spaces reach width 4. Counting bytes would add none.
  EXPECT_EQ(PadRight("名前", 4), "名前  ");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(PlusV({{"Name", "demo"}, {"Count", "3"}}), "{Name:demo Count:3}");
}

}  // namespace
}  // namespace tarvel::base
