// The entry of tarvel-plugin: command words, help requests, the version line, flag
// errors and the exit statuses, seen from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_tool.h"

namespace tarvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The expected usage text comes from the test data file, which ends without a newline. The tool
// adds exactly one newline when it prints it, so every comparison below appends "\n".
std::string usageText() { return ReadFile(TARVEL_CLI_TESTDATA "/usage.txt"); }
// Maps a command word to its entry file, so "pack" reads TARVEL_CLI_TESTDATA/help/pack.txt.
std::string helpEntry(const std::string& word) {
  return ReadFile(std::string(TARVEL_CLI_TESTDATA "/help/") + word + ".txt");
}

// A bare call is treated like an unknown word. The usage goes to standard error with status 2,
// unlike an explicit help request, which prints on standard output with status 0.
TEST(Entry, NoArgumentPrintsTheUsageOnStandardError) {
  Outcome o = RunTool({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, usageText() + "\n");
}

// Matching of the first word is exact and case-sensitive. "Pack" and "-version" fail even though
// "pack", "-v" and "--version" are accepted.
TEST(Entry, WordsNotInTheTablePrintTheUsageWithStatus2) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"nosuch"},
           {"-version"},
           {"Pack", "."},
           // Only the exact child-mode word starts the child mode.
           {"__plugin-execx", "1", "2", "/bin/true"},
           {"__PLUGIN-EXEC", "1", "2", "/bin/true"},
       }) {
    Outcome o = RunTool(args);
    // Only the first word differs between the cases, so args[0] is enough to tell a failing case
    // apart.
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err, usageText() + "\n") << args[0];
  }
}

// Help can be asked for before the word ("help", "-h", "--help") or after it, even after other
// arguments such as ".". An unknown word, or no word, falls back to the general usage, still with
// status 0. "stop" and "rollback" print enable's entry.
TEST(Entry, HelpRequestsPrintOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string entry;  // empty: the general usage text
  };
  const Case cases[] = {
      {{"help", "pack"}, "pack"},
      {{"pack", "--help"}, "pack"},
      {{"pack", ".", "help"}, "pack"},
      {{"-h", "lab"}, "lab"},
      {{"--help", "inspect"}, "inspect"},
      {{"help", "stop"}, "enable"},
      {{"rollback", "x", "-h"}, "enable"},
      {{"help"}, ""},
      {{"-h"}, ""},
      {{"help", "nosuch"}, ""},
      {{"nosuch", "-h"}, ""},
      {{"nosuch", "a", "help"}, ""},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(c.args);
    // An empty entry selects the general usage text instead of an entry file.
    std::string want = c.entry.empty() ? usageText() : helpEntry(c.entry);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, want + "\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, "") << ::testing::PrintToString(c.args);
  }
}

TEST(Entry, VersionLineIsTheSameForAllThreeSpellings) {
  // The "-v" output is the reference line. It holds the tool name, one version token with no space
  // or newline, and the Plugin API version, ending in a single newline. The other two spellings
  // must match it byte for byte.
  Outcome v = RunTool({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_THAT(v.out, MatchesRegex("tarvel-plugin [^ \n]+ · Plugin API 0\\.1\n"));
  for (std::string word : {"version", "--version"}) {
    Outcome o = RunTool({word});
    EXPECT_EQ(o.status, 0) << word;
    EXPECT_EQ(o.out, v.out) << word;
    EXPECT_EQ(o.err, "") << word;
  }
}

// The exact listing pack's flag parser writes to standard error, one flag per line followed by an
// indented, tab-led description. The -help test and the flag-error cases below both compare
// against it.
constexpr const char* kPackFlags =
    "Usage of pack:\n"
    "  -key string\n"
    "    \tsigning key file (default \"~/.tarvel/dev-plugin.key\")\n"
    "  -key-id string\n"
    "    \tsigning key id\n"
    "  -out string\n"
    "    \toutput .tvx\n"
    "  -verbose\n"
    "    \tsay on standard error what the build is doing\n";

// Unlike "--help", a single-dash "-help" after the word is not taken as a help request by the
// entry. It reaches pack's own parser, which prints only the flag listing, on standard error, and
// still exits 0.
TEST(Entry, SingleDashHelpReachesTheCommandsFlagParser) {
  Outcome o = RunTool({"pack", "-help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kPackFlags);

  // For lab only parts of the listing are pinned: its first flag, two others, and the "up" default
  // of -network.
  Outcome lab = RunTool({"lab", ".", "-help"});
  EXPECT_EQ(lab.status, 0);
  EXPECT_THAT(lab.err, StartsWith("Usage of lab:\n  -command value\n"));
  EXPECT_THAT(lab.err, HasSubstr("  -for duration\n"));
  EXPECT_THAT(lab.err, HasSubstr("  -network string\n"));
  EXPECT_THAT(lab.err, HasSubstr("(default \"up\")\n"));
}

// Each parse error prints the parser's message, a newline, then the full flag listing, with status
// 2. The cases show that two dashes act like one (reported as "-key-id"), that flags after
// positional arguments are still parsed, and that three dashes are a syntax error.
TEST(Entry, FlagErrorsPrintTheMessageAndTheFlagsWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"pack", ".", "--key-id"}, "flag needs an argument: -key-id"},
      {{"pack", ".", "-x"}, "flag provided but not defined: -x"},
      {{"pack", "--out=a.tvx", ".", "--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"pack", "---key", "k"}, "bad flag syntax: ---key"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(c.args);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message + "\n" + kPackFlags) << ::testing::PrintToString(c.args);
  }

  // Values that do not parse, on other commands.
  Outcome b = RunTool({"validate", ".", "--json=maybe"});
  EXPECT_EQ(b.status, 2);
  EXPECT_THAT(b.err, StartsWith("invalid boolean value \"maybe\" for -json: parse error\n"
                                "Usage of validate:\n"));
  Outcome d = RunTool({"lab", ".", "--for", "soon"});
  EXPECT_EQ(d.status, 2);
  EXPECT_THAT(d.err, StartsWith("invalid value \"soon\" for flag -for: parse error\n"
                                "Usage of lab:\n"));
  // The -url default shown in the listing is taken from TARVEL_URL. A "--url" with no value is
  // what triggers the listing here.
  Outcome u = RunTool({"list", "--url"}, {{"TARVEL_URL", "http://hub.lan:8080"}});
  EXPECT_EQ(u.status, 2);
  EXPECT_THAT(u.err, HasSubstr("  -url string\n    \tyour Tarvel's address (or set TARVEL_URL) "
                               "(default \"http://hub.lan:8080\")\n"));
  Outcome s = RunTool({"publish", "--nosuch"});
  EXPECT_EQ(s.status, 2);
  EXPECT_THAT(s.err, StartsWith("flag provided but not defined: -nosuch\nUsage of publish:\n"));
}

// Errors raised by a command after its flags have parsed exit 1. They print "error: " and a
// one-line usage hint, never the flag listing. "registry list" gets the add form, since add is the
// only registry form the tool describes.
TEST(Entry, HandlerErrorsPrintErrorAndTheTextWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"pack", "."}, "error: pack <dir> --key FILE --key-id ID\n"},
      {{"pack", "--key-id", "dev-me"}, "error: pack <dir> --key FILE --key-id ID\n"},
      {{"validate"}, "error: validate <dir> (tarvel-plugin validate --help)\n"},
      {{"inspect", "--json"}, "error: inspect <file.tvx>\n"},
      {{"registry", "list", "a", "b"},
       "error: registry add <registry-dir> <file.tvx> [--featured] [--distribution policy.json]\n"},
      {{"lab"}, "error: lab <dir> (see tarvel-plugin lab --help)\n"},
      {{"test"}, "error: test <dir>\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(c.args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// test has no flag parser: "-help" is its directory, not a help request.
TEST(Entry, TestTakesSingleDashHelpAsItsDirectory) {
  // Status 1 rather than 2, and no "Usage of" in the output, show that no flag parser saw "-help".
  Outcome o = RunTool({"test", "-help"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("error: "));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Usage of")));
}

}  // namespace
}  // namespace tarvel::testing
