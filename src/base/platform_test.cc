/*
 * Checks the platform functions against what the running system reports through shell commands,
 * HomeDir's order of preference, and that ExecutablePath names this test binary.
 */
#include "base/platform.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

// Runs cmd and returns its whole standard output with trailing newlines removed; a failed popen
// gives an empty string.
std::string shell(const char* cmd) {
  std::string out;
  FILE* f = ::popen(cmd, "r");
  char buf[256];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  if (f != nullptr) ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Platform, MatchesUname) {
  std::string os = shell("uname -s") == "Darwin" ? "darwin" : "linux";
  std::string machine = shell("uname -m");
  // Any machine other than x86_64 is taken as arm64, the only other architecture the header
  // accepts.
  std::string arch = machine == "x86_64" ? "amd64" : "arm64";
  EXPECT_EQ(HostPlatform(), os + "-" + arch);
  EXPECT_EQ(HostOS(), os);
}

TEST(Platform, HomeDirPrefersHomeThenAccount) {
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(*HomeDir(), "/some/home");
  ::setenv("HOME", "", 1);
  auto fallback = HomeDir();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback, shell("getent passwd $(id -u) | cut -d: -f6"));
}

TEST(Platform, ExecutablePathIsThisTest) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->front(), '/');
  EXPECT_EQ(path->substr(path->rfind('/') + 1), "base_test");
}

}  // namespace
}  // namespace tarvel::base
