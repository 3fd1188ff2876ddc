// Whatever the arguments, every command word ends with one of the tool's own statuses
// and says why on standard error; nothing crashes.
#include <gtest/gtest.h>

#include "run_tool.h"

namespace tarvel::testing {
namespace {

// dev watches its directory until it is interrupted, whatever the directory is; the lab
// tests (tests/lab) try it.
TEST(BadInput, EveryCommandAnswersOddArgumentsWithAStatus) {
  const std::vector<std::string> words = {
      "create", "validate", "test", "lab", "keygen", "pack", "inspect",
      "devmode", "enroll", "unenroll", "install-local", "list", "status", "view", "skill",
      "command", "perf", "latency", "settings", "enable", "disable", "start", "stop",
      "restart", "rollback", "uninstall", "login", "publish", "submissions", "registry",
      "version"};
  const std::vector<std::vector<std::string>> odd = {
      {"-", "--", "-=", "="},
      {"---"},
      {"--=x"},
      {"", "\xff\xfe", "-\xff"},
      {"x", "--url=", "--store", "--for=9999999999999999999h"},
      {"--setting", "a", "--setting"},
  };
  for (const std::string& word : words) {
    for (const auto& args : odd) {
      std::vector<std::string> all = {word};
      all.insert(all.end(), args.begin(), args.end());
      Outcome o = RunTool(all, {{"TARVEL_URL", std::nullopt}, {"HOME", "/nonexistent"}});
      EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 2)
          << ::testing::PrintToString(all) << " ended with " << o.status << "\n" << o.err;
      if (o.status != 0) {
        EXPECT_FALSE(o.err.empty()) << ::testing::PrintToString(all);
      }
    }
  }
}

}  // namespace
}  // namespace tarvel::testing
