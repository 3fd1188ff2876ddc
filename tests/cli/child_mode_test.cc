// The hidden child mode, "__plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE":
// the limits the plugin runs under, its arguments and environment, and the exit
// statuses when the launch cannot go on.
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "run_tool.h"

namespace tarvel::testing {
namespace {

using ::testing::ContainsRegex;

constexpr const char* kUsageLine =
    "usage: __plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE\n";

// Under a sanitizer the tool's own runtime needs more memory than the data limit it sets
// before it starts the plugin: such a run says so on its error output and proves nothing
// about the limits.
bool sanitizerOutOfMemory(const Outcome& o) {
  for (const char* tool : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer"})
    if (o.err.find(tool) != std::string::npos) return true;
  return false;
}
#define SKIP_IF_SANITIZER_OUT_OF_MEMORY(o)                                                          \
  if (sanitizerOutOfMemory(o))                                                                      \
  GTEST_SKIP() << "the sanitizer's runtime cannot allocate under the data limit the tool sets"

// A plugin that shows its limits, its argument list and one variable of its environment.
std::string writeProbe(const TempDir& dir) {
  auto path = dir.path() / "probe.sh";
  WriteFile(path,
            "#!/bin/sh\n"
            "echo \"args: $# $0\"\n"
            "echo \"probe: $TARVEL_PROBE\"\n"
            "cat /proc/self/limits\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(ChildMode, RunsThePluginUnderTheLimits) {
  TempDir dir;
  std::string probe = writeProbe(dir);
  struct Case {
    std::vector<std::string> args;
    std::string cpu, files, data;
  };
  const Case cases[] = {
      {{"__plugin-exec", "64", "7", "99", probe}, "7", "99", "67108864"},
      {{"__plugin-exec", "256", "3600", "256", probe}, "3600", "256", "268435456"},
      {{"__plugin-exec", "256", "3600", probe}, "3600", "256", "268435456"},
      {{"__plugin-exec", "100", "5", "4097", probe}, "5", "256", "104857600"},
      {{"__plugin-exec", "100", "5", "4096", probe}, "5", "4096", "104857600"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(c.args, {{"TARVEL_PROBE", "kept"}});
    SKIP_IF_SANITIZER_OUT_OF_MEMORY(o);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, ::testing::StartsWith("args: 0 " + probe + "\nprobe: kept\n"));
    EXPECT_THAT(o.out, ContainsRegex("\nMax cpu time +" + c.cpu + " +" + c.cpu + " +seconds"))
        << c.args[2];
    EXPECT_THAT(o.out,
                ContainsRegex("\nMax open files +" + c.files + " +" + c.files + " +files"))
        << c.args[3];
    // The memory figure is a data-segment limit, not an address-space one.
    EXPECT_THAT(o.out, ContainsRegex("\nMax data size +" + c.data + " +" + c.data + " +bytes")) << c.args[2];
    EXPECT_THAT(o.out, ContainsRegex("\nMax address space +unlimited +unlimited +bytes"));
  }
}

TEST(ChildMode, ZeroSetsNoCPUOrDataLimit) {
  TempDir dir;
  std::string probe = writeProbe(dir);
  Outcome o = RunTool({"__plugin-exec", "0", "0", "12", probe});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ContainsRegex("\nMax cpu time +unlimited +unlimited +seconds"));
  EXPECT_THAT(o.out, ContainsRegex("\nMax data size +unlimited +unlimited +bytes"));
  EXPECT_THAT(o.out, ContainsRegex("\nMax open files +12 +12 +files"));
}

TEST(ChildMode, ALimitWordThatIsNoNumberEndsWithStatus3) {
  TempDir dir;
  std::string probe = writeProbe(dir);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"__plugin-exec", "1", "ten", "12", probe}, "plugin limits: CPU_SECONDS \"ten\" is not a decimal integer\n"},
      {{"__plugin-exec", "lots", "5", probe}, "plugin limits: MEMORY_MB \"lots\" is not a decimal integer\n"},
      {{"__plugin-exec", "1", "5", "many", probe}, "plugin limits: OPEN_FILES \"many\" is not a decimal integer\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(c.args);
    EXPECT_EQ(o.status, 3) << c.err;
    EXPECT_EQ(o.out, "") << "the plugin does not start";
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ChildMode, WrongArgumentCountPrintsTheUsageLineWithStatus2) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"__plugin-exec"},
           {"__plugin-exec", "256", "/bin/true"},
           {"__plugin-exec", "256", "3600", "256", "/bin/true", "extra"},
       }) {
    Outcome o = RunTool(args);
    EXPECT_EQ(o.status, 2) << args.size();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kUsageLine);
  }
}

TEST(ChildMode, AnExecutableThatCannotStartEndsWithStatus4) {
  TempDir dir;
  auto not_executable = dir.path() / "plain.txt";
  WriteFile(not_executable, "just text\n");
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), "plugin exec: no such file or directory\n"},
      {not_executable.string(), "plugin exec: permission denied\n"},
      {dir.path().string(), "plugin exec: permission denied\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool({"__plugin-exec", "256", "3600", "256", c.path});
    SKIP_IF_SANITIZER_OUT_OF_MEMORY(o);
    EXPECT_EQ(o.status, 4) << c.path;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err) << c.path;
  }
}

TEST(ChildMode, ACPULimitAboveTheHardLimitEndsWithStatus3) {
  // Only an unprivileged process is refused a higher hard limit: as root, the child
  // gives up its rights first.
  const bool root = ::geteuid() == 0;
  Outcome o = RunTool({"__plugin-exec", "256", "60", "256", "/bin/true"}, {}, [root] {
    rlimit lim{5, 5};
    ::setrlimit(RLIMIT_CPU, &lim);
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
  });
  if (root && (o.status == 126 || o.status == 127))
    GTEST_SKIP() << "cannot run the tool as an unprivileged user here";
  SKIP_IF_SANITIZER_OUT_OF_MEMORY(o);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "plugin limits: setrlimit RLIMIT_CPU: operation not permitted\n");
}

}  // namespace
}  // namespace tarvel::testing
