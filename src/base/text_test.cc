/*
 * Checks the text helpers against fixed cases: decoding widths for valid, cut, overlong, surrogate
 * and out-of-range sequences; bad-byte replacement; truncation at rune boundaries; ICU-backed rune
 * classes; and case mapping, folding, trimming and counting.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TEST(Text, DecodingNeverStallsOnBadBytes) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // The last case separates an encoded U+FFFD (width 3) from a decoding error (width 1); the
  // replacement and trimming code tells them apart by that width.
  const Case cases[] = {
      {"", kRuneError, 0},          {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},        {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc3", kRuneError, 1},      {"\xe2\x82", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},  {"\xed\xa0\x80", kRuneError, 1},  // overlong, surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},                            // above U+10FFFF
      {"\xef\xbf\xbd", kRuneError, 3},                                // a real U+FFFD
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(ReplaceInvalidUTF8("a\xff\xfe" "b"), "a\uFFFD\uFFFDb");
  // The trailing \xff after 'b' starts a new run and gets its own "?". The \xff\xfe pair before
  // 'b' gets just one.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xff", "?"), "a?b?");
}

TEST(Text, TruncateKeepsWholeCharacters) {
  EXPECT_EQ(TruncateUTF8("héllo", 2), "h");
  EXPECT_EQ(TruncateUTF8("héllo", 3), "hé");
  EXPECT_EQ(TruncateUTF8("ab", 5), "ab");
  // Each \xff is a one-byte rune, so a 2-byte limit keeps "a" plus one bad byte.
  EXPECT_EQ(TruncateUTF8("a\xff\xff", 2), "a\xff");  // bad bytes are one byte each
}

TEST(Text, RuneClasses) {
  EXPECT_TRUE(IsLetter(U'é'));
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_TRUE(IsDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'Ⅻ'));
  EXPECT_TRUE(IsNumber(U'Ⅻ'));
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0x200B));  // zero width space is not white space
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsGraphic(0xA0));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_TRUE(IsUpper(U'Ä'));
  EXPECT_TRUE(IsLower(U'ß'));
  EXPECT_TRUE(IsPunct(U'、'));
}

TEST(Text, CaseAndTrimming) {
  EXPECT_EQ(ToLower("ÄÖÜ ΣΑ"), "äöü σα");
  // ß has no single-rune uppercase form, so the simple mapping leaves it as it is.
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // simple mappings only
  EXPECT_TRUE(EqualFold("manifestVersion", "MANIFESTVERSION"));
  EXPECT_TRUE(EqualFold("kind", "\u212Aind"));
  EXPECT_FALSE(EqualFold("straße", "STRASSE"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(TrimSpace("\u3000 x y \t\u0085"), "x y");
  // A leading bad byte is not white space, so trimming stops before it and the space after it
  // stays.
  EXPECT_EQ(TrimSpace("\xff x"), "\xff x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(RuneCount("a\xffé"), 3u);
}

}  // namespace
}  // namespace tarvel::base
