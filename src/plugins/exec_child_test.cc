/*
 * Table tests for ParseChildArgs. They cover accepted words and their values, including OPEN_FILES
 * falling back to 256 when left out or outside 1 to 4096. They also check words refused with code
 * kChildLimits and their exact messages, and word counts other than 3 or 4 giving the usage line.
 */
#include "plugins/exec_child.h"

#include <gtest/gtest.h>

namespace tarvel::plugins {
namespace {

TEST(ParseChildArgs, ReadsNumbersAndDefaultsOpenFiles) {
  struct Case {
    std::vector<std::string> words;
    long long memory, cpu, files;
    std::string exe;
  };
  // Negative memory and CPU words are kept as given; applyLimits sets no limit for values of 0 or
  // less.
  const Case cases[] = {
      {{"256", "3600", "256", "/p"}, 256, 3600, 256, "/p"},
      {{"256", "3600", "/p"}, 256, 3600, 256, "/p"},
      {{"64", "7", "99", "/p"}, 64, 7, 99, "/p"},
      {{"1", "2", "0", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "-1", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "4097", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "4096", "/p"}, 1, 2, 4096, "/p"},
      {{"1", "2", "1", "/p"}, 1, 2, 1, "/p"},
      {{"1", "+5", "+7", "/p"}, 1, 5, 7, "/p"},
      {{"1", "0", "/p"}, 1, 0, 256, "/p"},
      {{"-1", "-5", "/p"}, -1, -5, 256, "/p"},
  };
  // Failures stream a word of the case so the failing row can be found.
  for (const Case& c : cases) {
    auto got = ParseChildArgs(c.words);
    ASSERT_TRUE(got.ok()) << c.words[1];
    EXPECT_EQ(got->memory_mb, c.memory) << c.words[0];
    EXPECT_EQ(got->cpu_seconds, c.cpu) << c.words[1];
    EXPECT_EQ(got->open_files, c.files) << c.words[2];
    EXPECT_EQ(got->executable, c.exe);
  }
}

TEST(ParseChildArgs, ALimitWordThatIsNoDecimalIntegerIsRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // "+-5" fails because the '+' is kept before a '-'. " 5" fails because from_chars skips no
  // spaces. "99999999999999" parses but exceeds the bound that keeps the MiB-to-bytes shift in
  // range.
  const Case cases[] = {
      {{"x", "ten", "/p"}, R"(MEMORY_MB "x" is not a decimal integer)"},
      {{"1", "ten", "/p"}, R"(CPU_SECONDS "ten" is not a decimal integer)"},
      {{"1", "2", "many", "/p"}, R"(OPEN_FILES "many" is not a decimal integer)"},
      {{"1", "+-5", "/p"}, R"(CPU_SECONDS "+-5" is not a decimal integer)"},
      {{"1", " 5", "/p"}, R"(CPU_SECONDS " 5" is not a decimal integer)"},
      {{"1", "5s", "/p"}, R"(CPU_SECONDS "5s" is not a decimal integer)"},
      {{"1", "+", "/p"}, R"(CPU_SECONDS "+" is not a decimal integer)"},
      {{"", "5", "/p"}, R"(MEMORY_MB "" is not a decimal integer)"},
      {{"1", "99999999999999999999", "/p"}, R"(CPU_SECONDS "99999999999999999999" is out of range)"},
      {{"99999999999999", "5", "/p"}, R"(MEMORY_MB "99999999999999" is out of range)"},
  };
  for (const Case& c : cases) {
    auto got = ParseChildArgs(c.words);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().code(), kChildLimits);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(ParseChildArgs, WrongCountIsTheUsageLine) {
  // Zero, two and five words: one too few on each side, and none at all.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"1", "2"}, {"1", "2", "3", "4", "5"}}) {
    auto got = ParseChildArgs(words);
    ASSERT_FALSE(got.ok()) << words.size();
    EXPECT_EQ(got.error().code(), kChildUsage);
    EXPECT_EQ(got.error().message(),
              "usage: __plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE");
  }
}

}  // namespace
}  // namespace tarvel::plugins
