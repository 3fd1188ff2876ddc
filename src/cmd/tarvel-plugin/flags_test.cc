/*
 * Tests the flag parser, the listing, Multi, Home and the duration reader and writer, mostly as
 * tables of cases run in a loop. Each parse case builds a fresh PackFlags, so values set by one
 * case never reach the next. Output goes to a string stream, so the messages and listings can be
 * compared with their exact text.
 */
#include "cmd/tarvel-plugin/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tarvel::cmd {
namespace {

using namespace std::chrono_literals;

// The flags of pack plus one of each other kind, on a FlagSet that writes to a string.
struct PackFlags {
  std::ostringstream out;
  // Members are initialised in declaration order; fs must come before the members below, which are
  // filled by calling it.
  FlagSet fs{"pack"};
  // A non-empty default, so the listing shows it, quoted.
  std::string* key = fs.String("key", "~/.tarvel/dev-plugin.key", "signing key file");
  std::string* key_id = fs.String("key-id", "", "signing key id");
  bool* json = fs.Bool("json", false, "machine-readable output");
  // {} is a zero duration, which the listing leaves out.
  std::chrono::nanoseconds* every = fs.Duration("for", {}, "keep running");
  Multi settings;
  PackFlags() {
    fs.SetOutput(&out);
    // fs keeps only a pointer to settings; both are members of the same object.
    fs.Var(&settings, "setting", "key=value (JSON or text), repeatable");
  }
};

TEST(Parse, FlagsMayStandAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positionals;
    std::string key_id;
    bool json;
  };
  // Each case lists the arguments, the positionals expected and the values key-id and json should
  // end with.
  const Case cases[] = {
      {{".", "--key-id", "dev-me"}, {"."}, "dev-me", false},
      {{"--key-id", "dev-me", "."}, {"."}, "dev-me", false},
      {{"-key-id=dev-me", "a", "-json", "b"}, {"a", "b"}, "dev-me", true},
      // The word after a boolean flag is a positional, not its value.
      {{"--json", "false"}, {"false"}, "", true},
      {{"--json=false", "x"}, {"x"}, "", false},
      {{"--key-id=a=b"}, {}, "a=b", false},
      {{"--key-id", "--json"}, {}, "--json", false},
      // "--" makes the one word after it positional; parsing goes on after it.
      {{"--", "--json", "-key-id", "k"}, {"--json"}, "k", false},
      {{"-", "a"}, {"-", "a"}, "", false},
      {{}, {}, "", false},
  };
  for (const Case& c : cases) {
    PackFlags f;
    auto got = Parse(f.fs, c.args);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.args) << ": " << got.error().message();
    EXPECT_EQ(*got, c.positionals) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.key_id, c.key_id) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.json, c.json) << ::testing::PrintToString(c.args);
    // A successful parse writes nothing to the output stream.
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(Parse, ErrorsPrintTheMessageAndTheListing) {
  // Only key shows a default, since every other default equals its kind's zero text.
  const std::string listing =
      "Usage of pack:\n"
      "  -for duration\n"
      "    \tkeep running\n"
      "  -json\n"
      "    \tmachine-readable output\n"
      "  -key string\n"
      "    \tsigning key file (default \"~/.tarvel/dev-plugin.key\")\n"
      "  -key-id string\n"
      "    \tsigning key id\n"
      "  -setting value\n"
      "    \tkey=value (JSON or text), repeatable\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for a help request
  };
  const Case cases[] = {
      {{".", "--key-id"}, "flag needs an argument: -key-id"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{".", "--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"--for", "soon"}, "invalid value \"soon\" for flag -for: parse error"},
      {{"--for=1x"}, "invalid value \"1x\" for flag -for: parse error"},
      {{"---key"}, "bad flag syntax: ---key"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-help"}, ""},
      {{".", "-h"}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) {
    PackFlags f;
    auto got = Parse(f.fs, c.args);
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(c.args);
    if (c.message.empty()) {
      // A help request writes the listing alone, without a message line.
      EXPECT_TRUE(got.error().Is(kFlagHelpCode));
      EXPECT_EQ(f.out.str(), listing);
    } else {
      EXPECT_TRUE(got.error().Is(kFlagUsageCode));
      EXPECT_EQ(got.error().message(), c.message);
      // A usage error writes its message line and then the same listing.
      EXPECT_EQ(f.out.str(), c.message + "\n" + listing);
    }
  }
}

TEST(FlagSet, ListingFollowsTheUsualLayout) {
  std::ostringstream out;
  FlagSet fs("x");
  fs.SetOutput(&out);
  fs.Bool("v", true, "one letter");
  fs.Duration("every", 1500ms, "poll every `interval`");
  // This default exercises quote: a double quote, a tab, a control byte, a valid two-byte sequence
  // kept as it is and a stray byte written as \xff.
  fs.String("q", "a\"b\tc\x01\xc3\xa9\xff", "quoted\nsecond line");
  fs.Bool("off", false, "not listed as default");
  EXPECT_EQ(fs.UsageText(),
            "Usage of x:\n"
            "  -every interval\n"
            "    \tpoll every interval (default 1.5s)\n"
            "  -off\n"
            "    \tnot listed as default\n"
            "  -q string\n"
            "    \tquoted\n"
            "    \tsecond line (default \"a\\\"b\\tc\\x01\xc3\xa9\\xff\")\n"
            "  -v\tone letter (default true)\n");
}

TEST(Multi, KeepsEveryValueInOrder) {
  PackFlags f;
  // Flags are interleaved with a positional, and the empty last value is kept as an element.
  auto got = Parse(f.fs, {"--setting", "maxTemp=10", ".", "-setting=mode=eco", "--setting", ""});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(f.settings.values(), (std::vector<std::string>{"maxTemp=10", "mode=eco", ""}));
  EXPECT_EQ(f.settings.String(), "maxTemp=10,mode=eco,");
}

TEST(Home, ExpandsOnlyALeadingTildeSlash) {
  // HOME is saved and restored because the test changes the process environment.
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/dev", 1);
  EXPECT_EQ(Home("~/.tarvel/dev-plugin.key"), "/home/dev/.tarvel/dev-plugin.key");
  EXPECT_EQ(Home("~/a//b/../c/"), "/home/dev/a/c");
  EXPECT_EQ(Home("~/"), "/home/dev");
  EXPECT_EQ(Home("~"), "~");
  EXPECT_EQ(Home("~dev/key"), "~dev/key");
  EXPECT_EQ(Home("/etc/~/x"), "/etc/~/x");
  EXPECT_EQ(Home("key"), "key");
  ::unsetenv("HOME");
  // Without HOME, the path comes back relative, with the "~/" removed.
  EXPECT_EQ(Home("~/.tarvel/dev-plugin.key"), ".tarvel/dev-plugin.key");
  // A HOME that was unset at the start stays unset.
  if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Duration, ReadsAndWritesDurationTexts) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds value;
    std::string back;
  };
  // The third column is FormatDuration's form, which can differ from the input: ".25s" gives
  // "250ms" and "1h30m" gives "1h30m0s".
  const Case cases[] = {
      {"0", 0ns, "0s"},
      {"10s", 10s, "10s"},
      {"1.5s", 1500ms, "1.5s"},
      {".25s", 250ms, "250ms"},
      {"1h30m", 90min, "1h30m0s"},
      {"2m3.5s", 123500ms, "2m3.5s"},
      {"-2ms", -2ms, "-2ms"},
      {"+3us", 3us, "3\xc2\xb5s"},
      {"7\xc2\xb5s", 7us, "7\xc2\xb5s"},
      {"15ns", 15ns, "15ns"},
      {"1h1m1.000000001s", 3661000000001ns, "1h1m1.000000001s"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.value) << c.text;
    EXPECT_EQ(FormatDuration(*got), c.back) << c.text;
  }
  // These fail for different reasons: no unit ("1"), no number ("s", ".s"), overflow
  // ("9999999999h"), a unit with a trailing space ("1s ") and nothing after the sign ("-").
  for (std::string bad : {"", "1", "s", ".s", "1x", "1.s.", "--1s", "9999999999h", "1s ", "-"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarvel::cmd
