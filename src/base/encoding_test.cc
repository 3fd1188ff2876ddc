/*
 * Checks the encoding helpers against fixed expected texts: encoders by exact output, decoders
 * through tables of DecodeCase run by checkDecode, which compares either the decoded bytes or the
 * exact error message and code. Round trips over many lengths check that each encoder and its
 * decoder agree. The URL tests run each input through both escapes and both unescapes and check
 * query building from a UrlValues map.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

// Expected texts come from the plugin tools' reference library.
TEST(Base64, EncodesAllFourForms) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64RawEncode("\xfb\xff"), "+/8");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"), "-_8");
}

// One decoder case: when want is null the decode must fail and error holds the exact message
// expected; otherwise error is unused.
struct DecodeCase {
  const char* input;
  const char* want;  // nullptr when an error is expected
  const char* error;
};

// Takes any decoder by function pointer so the base64, base32 and hex tables share one checker.
// SCOPED_TRACE names the input of a failing case. Every expected failure must also carry the code
// "bad_encoding", hex errors included.
void checkDecode(Result<std::string> (*decode)(std::string_view), const DecodeCase& c) {
  SCOPED_TRACE(c.input);
  auto got = decode(c.input);
  if (c.want != nullptr) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    // When a decode unexpectedly succeeds, the decoded text is printed to show what came out.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().code(), "bad_encoding");
  }
}

// Positions point at the first byte the decoder cannot accept. For "Zg==x" the padded quantum
// decodes and the 'x' after it is byte 4. For "Zg=" the padding is incomplete and the error falls
// at byte 3, the end of input.
TEST(Base64, StandardDecodingIsStrict) {
  const DecodeCase cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v\nYmFy", "foobar", nullptr},
      {"Zg==\r\n", "f", nullptr},
      {"Zg", nullptr, "illegal base64 data at input byte 0"},
      {"Z", nullptr, "illegal base64 data at input byte 0"},
      {"Zh==", nullptr, "illegal base64 data at input byte 2"},  // left-over bits
      {"Zm9=", nullptr, "illegal base64 data at input byte 3"},
      {"Z===", nullptr, "illegal base64 data at input byte 1"},
      {"Zg=", nullptr, "illegal base64 data at input byte 3"},
      {"Zg==x", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9v!", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9vY", nullptr, "illegal base64 data at input byte 4"},
      {"Zm-v", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) checkDecode(Base64Decode, c);
}

// Raw decoders reject '=' where it appears, so "Zg==" fails at byte 2. The URL decoder rejects '+'
// from the standard alphabet at byte 0.
TEST(Base64, RawAndURLDecoding) {
  const DecodeCase raw[] = {
      {"Zg", "f", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zg==", nullptr, "illegal base64 data at input byte 2"},
      {"Zg=", nullptr, "illegal base64 data at input byte 2"},
      {"Z", nullptr, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : raw) checkDecode(Base64RawDecode, c);
  checkDecode(Base64URLDecode, {"-_8=", "\xfb\xff", nullptr});
  checkDecode(Base64URLDecode, {"+/8=", nullptr, "illegal base64 data at input byte 0"});
  checkDecode(Base64RawURLDecode, {"-_8", "\xfb\xff", nullptr});
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  // The data grows one byte per pass, so lengths 1 to 40 cover every remainder of the 3-byte
  // base64 groups and the 5-byte base32 groups. The byte formula spreads values over the whole
  // byte range.
  for (int n = 0; n < 40; n++) {
    data += static_cast<char>(n * 37 + 11);
    EXPECT_EQ(*Base64Decode(Base64Encode(data)), data);
    EXPECT_EQ(*Base64RawURLDecode(Base64RawURLEncode(data)), data);
    EXPECT_EQ(*Base32Decode(Base32Encode(data)), data);
    EXPECT_EQ(*Base32RawDecode(Base32RawEncode(data)), data);
    EXPECT_EQ(*HexDecode(HexEncode(data)), data);
  }
}

// "MY=====" has seven characters and fails at byte 7, the end of input. The raw decoder rejects
// lower-case letters, so callers that lower-case base32 must upper-case it again before decoding.
TEST(Base32, EncodesAndDecodesStrictly) {
  EXPECT_EQ(Base32Encode("f"), "MY======");
  EXPECT_EQ(Base32Encode("fooba"), "MZXW6YTB");
  EXPECT_EQ(Base32RawEncode("foob"), "MZXW6YQ");
  const DecodeCase padded[] = {
      {"MY======", "f", nullptr},
      {"MZXW6===", "foo", nullptr},
      {"MZXW6YQ=", "foob", nullptr},
      {"MY", nullptr, "illegal base32 data at input byte 0"},
      {"MY=====", nullptr, "illegal base32 data at input byte 7"},
      {"M=======", nullptr, "illegal base32 data at input byte 1"},
      {"MZX=====", nullptr, "illegal base32 data at input byte 3"},
      {"MZ======", nullptr, "illegal base32 data at input byte 1"},  // left-over bits
      {"MY!A====", nullptr, "illegal base32 data at input byte 2"},
  };
  for (const auto& c : padded) checkDecode(Base32Decode, c);
  const DecodeCase raw[] = {
      {"MY", "f", nullptr},
      {"MZXW6", "foo", nullptr},
      {"MY======", nullptr, "illegal base32 data at input byte 2"},
      {"MZX", nullptr, "illegal base32 data at input byte 3"},
      {"my", nullptr, "illegal base32 data at input byte 0"},
  };
  for (const auto& c : raw) checkDecode(Base32RawDecode, c);
}

TEST(Hex, LowerCaseAndDecodeErrors) {
  EXPECT_EQ(HexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(*HexDecode("01ABff"), "\x01\xab\xff");
  // The message names the first bad byte as a code point and quotes the character only when it is
  // printable; "a\n" shows no quoted character.
  const DecodeCase cases[] = {
      {"zz", nullptr, "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", nullptr, "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", nullptr, "encoding/hex: odd length hex string"},
      {"\xc3\xa9", nullptr, "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"a\n", nullptr, "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) checkDecode(HexDecode, c);
}

TEST(UrlEscape, PathSegmentAndQuery) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  // Each input must survive both escapes and both unescapes. The path escape keeps "$&+:=@", while
  // the query escape turns them into %XX.
  const Case cases[] = {
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"$&+,/:;=?@", "$&+%2C%2F:%3B=%3F@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {"-_.~!*'()", "-_.~%21%2A%27%28%29", "-_.~%21%2A%27%28%29"},
      {"\xc3\xa9%#[]", "%C3%A9%25%23%5B%5D", "%C3%A9%25%23%5B%5D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
  // The std::string length constructor is needed so that the leading NUL byte is not cut off.
  EXPECT_EQ(PathEscape(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(UrlEscape, Unescape) {
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*QueryUnescape("%e9%E9"), "\xe9\xe9");
  // The message quotes the '%' and at most two bytes after it, with a '"' escaped by a backslash;
  // a trailing "%" alone is quoted as "%".
  const std::pair<const char*, const char*> bad[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"%4", "invalid URL escape \"%4\""},
      {"abc%", "invalid URL escape \"%\""},
      {"%\"x", "invalid URL escape \"%\\\"x\""},
  };
  for (const auto& [in, msg] : bad) {
    EXPECT_EQ(PathUnescape(in).error().message(), msg);
    EXPECT_EQ(QueryUnescape(in).error().message(), msg);
  }
}

TEST(UrlEscape, EncodeQuerySortsKeys) {
  // The std::map orders keys by byte value, so "A b" comes before "a" and "a" before "b". Each
  // key's values keep their order, and an empty value still writes "key=".
  UrlValues v{{"b", {"x y", "&"}}, {"a", {"1"}}, {"A b", {""}}};
  EXPECT_EQ(EncodeQuery(v), "A+b=&a=1&b=x+y&b=%26");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace tarvel::base
