/*
 * Table-driven tests of the version reader, version order, range matching, range errors and the
 * Plugin API rule. Each table pairs an input with either the expected String() form or the exact
 * error message, so any change to a message, to trimming or to quoting shows up here. The order
 * test parses every pair from one sorted list and checks both < and ==, which pins that a release
 * sorts above its pre-releases and that pre-releases compare as byte strings, so "beta.10" sorts
 * before "beta.9".
 */
#include "plugins/version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::plugins {
namespace {

TEST(ParseVersion, Cases) {
  struct Case {
    std::string text;
    // When ok is false, want holds the full error message with the input quoted as given,
    // untrimmed: " 1.2 " keeps its spaces.
    std::string want;  // String() of the version, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3", true},
      {" \t1.2.3\n", "1.2.3", true},
      {"0.0.0", "0.0.0", true},
      {"99999.0.1", "99999.0.1", true},
      {"1.2.3-", "1.2.3", true},  // a lone hyphen leaves no pre-release
      {"1.2.3-beta.1", "1.2.3-beta.1", true},
      {"1.2.3-abcdefghij0123456789", "1.2.3-abcdefghij0123456789", true},
      {"1.2", "\"1.2\" is not major.minor.patch", false},
      {" 1.2 ", "\" 1.2 \" is not major.minor.patch", false},
      {"1.2.3.4", "\"1.2.3.4\" is not major.minor.patch", false},
      {"v1.2.3", "\"v1.2.3\" is not major.minor.patch", false},
      {"01.2.3", "\"01.2.3\" is not major.minor.patch", false},
      {"1.2.07", "\"1.2.07\" is not major.minor.patch", false},
      {"100000.0.0", "\"100000.0.0\" is not major.minor.patch", false},
      {"1..3", "\"1..3\" is not major.minor.patch", false},
      {"+1.2.3", "\"+1.2.3\" is not major.minor.patch", false},
      {"", "\"\" is not major.minor.patch", false},
      {"1.2.3+build", "\"1.2.3+build\" is not major.minor.patch", false},
      {"1.2.3-beta-1", "\"1.2.3-beta-1\" has an invalid pre-release", false},
      {"1.2.3-abcdefghij0123456789x", "\"1.2.3-abcdefghij0123456789x\" has an invalid pre-release",
       false},
      {"1.2.3-rc_1", "\"1.2.3-rc_1\" has an invalid pre-release", false},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    // ASSERT rather than EXPECT, so a case with the wrong outcome stops before v is dereferenced
    // or error() is read from a success.
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? v->String() : v.error().message(), c.want) << c.text;
  }
}

// 15 versions give 225 ordered pairs, each version also compared with itself.
TEST(Version, Order) {
  // Each version is below every one after it.
  const std::vector<std::string> ascending = {
      "0.0.1", "0.1.0", "0.9.9", "1.0.0-alpha", "1.0.0-beta", "1.0.0-beta.10", "1.0.0-beta.9",
      "1.0.0-rc", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0", "10.0.0"};
  for (size_t i = 0; i < ascending.size(); i++) {
    for (size_t j = 0; j < ascending.size(); j++) {
      auto a = ParseVersion(ascending[i]).value();
      auto b = ParseVersion(ascending[j]).value();
      // Positions stand in for the order: "1.0.0-rc.1" at 8 must be below "1.0.0" at 9, and
      // "1.10.0" above "1.2.0" because parts compare as numbers.
      EXPECT_EQ(a < b, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(a == b, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(ParseRange, Allows) {
  struct Case {
    std::string range;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  // "^1.2.3" admits "2.0.0-rc.1" because it sorts below the excluded upper bound 2.0.0, and
  // rejects "1.2.3-beta" because that sorts below the lower bound. A bare "1.4.0" excludes
  // "1.4.0-rc". In ">=1.0.0 1.4.0" the later exact term replaces the lower bound, so 1.0.0 falls
  // outside.
  const std::vector<Case> cases = {
      {"^1.2.3", {"1.2.3", "1.9.0", "2.0.0-rc.1"}, {"2.0.0", "1.2.3-beta", "1.2.2"}},
      {"^0.3.1", {"0.3.1", "0.3.5"}, {"0.4.0", "0.3.0", "1.0.0"}},
      {"^0.0.3", {"0.0.3", "0.0.9"}, {"0.1.0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {" ^1.2.3 ", {"1.5.0"}, {"2.0.0"}},
      {">=1.0.0 <2.0.0", {"1.0.0", "1.5.0", "2.0.0-rc.1"}, {"2.0.0", "0.9.9", "1.0.0-rc.1"}},
      {">1.0.0 <=2.0.0", {"1.0.1", "2.0.0"}, {"1.0.0", "2.0.1"}},
      {">=1.0.0  >=3.0.0", {"3.0.0", "7.0.0"}, {"1.0.0", "2.9.9"}},  // the later bound wins
      {"1.4.0", {"1.4.0"}, {"1.4.1", "1.3.9", "1.4.0-rc"}},
      {"=1.4.0", {"1.4.0"}, {"1.4.1", "1.3.9"}},
      {">=1.0.0 1.4.0", {"1.4.0"}, {"1.0.0"}},
      {"<1.0.0", {"0.0.0", "0.9.0"}, {"1.0.0"}},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.range);
    // The error message is printed only to explain a failed case; Allows below needs a successful
    // result.
    ASSERT_TRUE(r.ok()) << c.range << ": " << r.error().message();
    for (const auto& v : c.inside) EXPECT_TRUE(r->Allows(ParseVersion(v).value())) << c.range << " " << v;
    for (const auto& v : c.outside)
      EXPECT_FALSE(r->Allows(ParseVersion(v).value())) << c.range << " " << v;
  }

  // Inspects the bounds directly: the second ">=" replaced the first, no upper bound was set, and
  // so 99999.0.0, the largest major part, is allowed.
  auto two = ParseRange(">=1.0.0 >=3.0.0").value();
  ASSERT_TRUE(two.Lower.has_value());
  EXPECT_EQ(two.Lower->String(), "3.0.0");
  EXPECT_FALSE(two.Upper.has_value());
  EXPECT_TRUE(two.Allows(ParseVersion("99999.0.0").value()));
}

// Messages quote only the version text of the failing term. ">= 1.0.0" splits at white space,
// leaving ">=" with an empty version, and "=>1.0.0" reads "=" as the operator and ">1.0.0" as the
// version.
TEST(ParseRange, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty version range"},
      {"  \t ", "empty version range"},
      {">= 1.0.0", "\"\" is not major.minor.patch"},
      {"^1.2", "\"1.2\" is not major.minor.patch"},
      {"~x", "\"x\" is not major.minor.patch"},
      {">=1.0.0 <2.0", "\"2.0\" is not major.minor.patch"},
      {"=>1.0.0", "\">1.0.0\" is not major.minor.patch"},
      {"^1.0.0-beta_1", "\"1.0.0-beta_1\" has an invalid pre-release"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseRange(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

// Leading zeros parse ("01.02" gives 1 and 2), while any white space, a missing or third part, or
// a sign fails, each with the same message around the text as given.
TEST(PluginAPI, ParseAndCompatibility) {
  EXPECT_EQ(parseAPI("0.1").value(), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(parseAPI("01.02").value(), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  for (std::string bad : {" 0.1", "1", "", "a.b", "0.", ".1", "0.1.0", "-1.0", "0.1 "}) {
    auto r = parseAPI(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "\"" + bad + "\" must be major.minor (this Tarvel serves 0.1)");
  }
  // Served means major 0 and minor at most 1, so "00.01" passes; "0.2" has a newer minor, "1.0"
  // another major, and text that does not parse is never compatible.
  for (std::string yes : {"0.0", "0.1", "00.01"}) EXPECT_TRUE(APICompatible(yes)) << yes;
  for (std::string no : {"0.2", "1.0", "0.1.0", "", "1", " 0.1"}) EXPECT_FALSE(APICompatible(no)) << no;
}

}  // namespace
}  // namespace tarvel::plugins
