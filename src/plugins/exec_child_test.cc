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
  const Case cases[] = {
      {{"256", "3600", "256", "/p"}, 256, 3600, 256, "/p"},
      {{"256", "3600", "/p"}, 256, 3600, 256, "/p"},
      {{"64", "7", "99", "/p"}, 64, 7, 99, "/p"},
      {{"1", "2", "0", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "-1", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "4097", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "many", "/p"}, 1, 2, 256, "/p"},
      {{"1", "2", "4096", "/p"}, 1, 2, 4096, "/p"},
      {{"1", "2", "1", "/p"}, 1, 2, 1, "/p"},
      {{"1", "+5", "+7", "/p"}, 1, 5, 7, "/p"},
      // Words that are not decimal integers count as 0: no CPU limit.
      {{"x", "ten", "/p"}, 0, 0, 256, "/p"},
      {{"1", "0", "/p"}, 1, 0, 256, "/p"},
      {{"1", "+-5", "/p"}, 1, 0, 256, "/p"},
      {{"1", " 5", "/p"}, 1, 0, 256, "/p"},
      {{"1", "5s", "/p"}, 1, 0, 256, "/p"},
      {{"1", "99999999999999999999", "/p"}, 1, 0, 256, "/p"},
  };
  for (const Case& c : cases) {
    auto got = ParseChildArgs(c.words);
    ASSERT_TRUE(got.ok()) << c.words[1];
    EXPECT_EQ(got->memory_mb, c.memory) << c.words[0];
    EXPECT_EQ(got->cpu_seconds, c.cpu) << c.words[1];
    EXPECT_EQ(got->open_files, c.files) << c.words[2];
    EXPECT_EQ(got->executable, c.exe);
  }
}

TEST(ParseChildArgs, WrongCountIsTheUsageLine) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"1", "2"}, {"1", "2", "3", "4", "5"}}) {
    auto got = ParseChildArgs(words);
    ASSERT_FALSE(got.ok()) << words.size();
    EXPECT_EQ(got.error().message(),
              "usage: __plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE");
  }
}

}  // namespace
}  // namespace tarvel::plugins
