/*
 * Tests the output drain, the plugin environment and nice values, and process launch. Output tests
 * push bytes through a pipe into drainPluginOutput and compare the lines it hands on. Launch tests
 * run a script that prints its child-mode arguments and then executes the plugin script. They find
 * the plugin's background children through /proc and check how Wait, Kill and the end of the
 * context end the plugin and what it left behind. A launch's lines are collected under a mutex,
 * since they arrive from the loop's thread.
 */
#include "plugins/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace tarvel::plugins {
namespace {

using namespace std::chrono_literals;

// The lines a drain hands on for the bytes written to its stream.
std::vector<std::string> drained(const std::string& bytes, const DrainOptions& options = {}) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // The bytes are written from a thread of their own, so a stream larger than the pipe's buffer
  // cannot block before the drain reads it; closing the write end gives the drain its end of
  // stream.
  std::thread writer([&] {
    EXPECT_TRUE(base::WriteAll(p[1], bytes).ok());
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  drainPluginOutput(p[0], [&](std::string_view l) { lines.emplace_back(l); }, options);
  writer.join();
  ::close(p[0]);
  return lines;
}

TEST(DrainPluginOutput, CutsLongLinesAndStripsLineEnds) {
  // The carriage return is stripped, the empty line between two line feeds is kept, and "last"
  // goes out at the end of the stream without a line feed.
  EXPECT_EQ(drained("a\r\nb\n\nlast"), (std::vector<std::string>{"a", "b", "", "last"}));
  // Of the 20000 x's the first 16384 are kept and the other 3616 dropped up to the line feed; a
  // line of exactly 16384 bytes comes out whole.
  std::vector<std::string> lines = drained(std::string(20000, 'x') + "\nnext\n" + std::string(16384, 'y') + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(16384, 'x')) << "the rest of the line is dropped";
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], std::string(16384, 'y'));
  EXPECT_EQ(drained(std::string(16385, 'z')), std::vector<std::string>{std::string(16384, 'z')});
}

TEST(DrainPluginOutput, LogsAtMost600LinesAMinute) {
  std::string bytes;
  for (int i = 1; i <= 1000; i++) bytes += "line " + std::to_string(i) + "\n";
  std::vector<std::string> lines = drained(bytes);
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.back(), "line 600");

  // A clock that moves past the minute at the 700th line starts a new window there.
  int calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  DrainOptions o;
  o.now = [&] { return calls++ < 700 ? t0 : t0 + 61s; };
  lines = drained(bytes, o);
  ASSERT_EQ(lines.size(), 600u + 301u);
  EXPECT_EQ(lines[600], "line 700");
  EXPECT_EQ(lines.back(), "line 1000");
}

TEST(DrainPluginOutput, AStopTakesWhatIsThereAndReturns) {
  int p[2], stop[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(stop), 0);
  // "two" has no line feed and the write end stays open, so only the stop can make the drain
  // return, and the partial line must still be handed on.
  ASSERT_TRUE(base::WriteAll(p[1], "one\ntwo").ok());
  std::vector<std::string> lines;
  std::thread reader([&] {
    drainPluginOutput(p[0], [&](std::string_view l) { lines.emplace_back(l); }, {.stop_fd = stop[0], .now = nullptr});
  });
  ::close(stop[1]);  // the write end of the stream stays open: only the stop ends it
  reader.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  for (int fd : {p[0], p[1], stop[0]}) ::close(fd);
}

TEST(PluginEnvironment, EightVariablesInTheirOrder) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  EXPECT_EQ(pluginEnvironment("http://127.0.0.1:9/plugin-api/v1", "tvxt_t", "a.b", "1.2.3", "/w"),
            (std::vector<std::string>{"TARVEL_PLUGIN_API=http://127.0.0.1:9/plugin-api/v1", "TARVEL_PLUGIN_TOKEN=tvxt_t",
                                      "TARVEL_PLUGIN_ID=a.b", "TARVEL_PLUGIN_VERSION=1.2.3", "HOME=/w", "TMPDIR=/w",
                                      "PATH=/usr/bin:/bin", "TZ=Asia/Shanghai"}));
  ::unsetenv("TZ");
  EXPECT_EQ(pluginEnvironment("u", "t", "i", "v", "/w").back(), "TZ=");
  EXPECT_EQ(startupNice("background"), 10);
  EXPECT_EQ(startupNice("low"), 15);
  EXPECT_EQ(startupNice("critical"), 0);
  EXPECT_EQ(startupNice(""), 0);
}

// Launches through a stand-in for the program's child mode that runs the plugin
// script it is given: "PROGRAM __plugin-exec MEMORY CPU FILES EXECUTABLE".
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::Make("tarvel-launch-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    tmp_.emplace(std::move(made).value());
    self_ = tmp_->Join("self");
    // The script echoes its arguments as one "args: ..." line, then replaces itself with its fifth
    // argument, the plugin executable. The plugin therefore keeps the pid and group the launcher
    // gave the child.
    ASSERT_TRUE(base::WriteFileAtomic(self_, "#!/bin/sh\necho \"args: $*\"\nexec \"$5\"\n", {.mode = 0700}).ok());
  }
  // A plugin that runs the shell script.
  std::string plugin(const std::string& script) {
    const std::string path = tmp_->Join("plugin" + std::to_string(++n_));
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + script, {.mode = 0700}).ok());
    return path;
  }
  ProcessPtr launch(const base::Context& ctx, const std::string& script, const Limits& limits = {},
                    const std::string& startup = "") {
    ProcessLaunch l;
    l.program = self_;
    l.executable = plugin(script);
    l.workDir = tmp_->path();
    l.limits = limits;
    l.startup = startup;
    l.id = "demo.launch";
    l.env = {"PATH=/usr/bin:/bin", "TARVEL_PLUGIN_ID=demo.launch"};
    // Called from the loop's thread while the test reads lines() from its own, hence the lock.
    l.output = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    auto p = launchProcess(ctx, std::move(l));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Whether pid still runs (a zombie has ended).
  static bool running(pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name in stat is in parentheses and may itself hold ')', so the state letter is
    // taken two bytes after the last ')'; an unreadable stat counts as ended.
    return stat.ok() && stat->substr(stat->rfind(')') + 2, 1) != "Z";
  }
  static bool ends(pid_t pid) {
    for (int i = 0; i < 300 && running(pid); i++) std::this_thread::sleep_for(10ms);
    return !running(pid);
  }
  // Waits until the plugin script printed its "pid" line (the pid it sees, in its own
  // namespace).
  bool printedPid() {
    for (int i = 0; i < 500; i++) {
      for (const std::string& l : lines())
        if (l.starts_with("pid ")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The pid, as this test sees it, of the first live child of parent.
  static pid_t childOf(pid_t parent) {
    for (int i = 0; i < 500; i++) {
      auto entries = base::ReadDir("/proc");
      for (const base::DirEntry& e : entries.ok() ? *entries : std::vector<base::DirEntry>{}) {
        if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = base::ReadFile("/proc/" + e.name + "/stat");
        if (!stat.ok() || stat->rfind(')') == std::string::npos) continue;
        std::size_t close = stat->rfind(')');
        // The parent pid starts four bytes after the last ')', past a space, the state letter and
        // another space; zombie children are skipped.
        if (std::atol(stat->c_str() + close + 4) == parent && running(std::stoi(e.name))) return std::stoi(e.name);
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  std::optional<base::TempDir> tmp_;
  std::string self_;
  int n_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(LaunchTest, TheChildModeArgumentsGroupNiceAndOutput) {
  const int before = ::getpriority(PRIO_PROCESS, 0);
  ProcessPtr p = launch(base::Context::Background(), "echo \"nice $(nice)\"; echo err >&2; echo \"dir $(pwd)\"", {}, "low");
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->ProcessGroup(), 0);
  EXPECT_TRUE(p->Wait().ok());
  p.reset();  // the readers are done
  std::vector<std::string> got = lines();
  // The four lines are the args line, the nice line, "err" from standard error and the dir line.
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  // Standard output and standard error have readers of their own: only the order within
  // each stream is fixed.
  EXPECT_NE(std::find(got.begin(), got.end(), "args: __plugin-exec 256 3600 256 " + tmp_->Join("plugin1")),
            got.end())
      << "limits of 0 are the defaults";
  EXPECT_EQ(std::count(got.begin(), got.end(), "err"), 1);
  // The nice line is only checked when the test itself runs at nice 15 or less.
  if (before <= 15) {
    EXPECT_NE(std::find(got.begin(), got.end(), "nice 15"), got.end()) << "startup \"low\"";
  }
  char real[4096];
  ASSERT_NE(::realpath(tmp_->path().c_str(), real), nullptr);
  EXPECT_NE(std::find(got.begin(), got.end(), std::string("dir ") + real), got.end());

  ProcessPtr q = launch(base::Context::Background(), "exit 3", {.MemoryMB = 64, .CPUSeconds = 7, .OpenFiles = 99});
  EXPECT_EQ(q->Wait().error().message(), "exit status 3");
  q.reset();
  // "exit 3" prints nothing, so after q.reset() the last collected line is q's args line with the
  // declared limits.
  EXPECT_EQ(lines().back(), "args: __plugin-exec 64 7 99 " + tmp_->Join("plugin2"));
}

TEST_F(LaunchTest, WaitKillsWhatThePluginLeftInItsGroup) {
  ProcessPtr p = launch(base::Context::Background(), "sleep 30 & echo \"pid $!\"\nsleep 1\n");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(printedPid());
  // The group id is the plugin shell's pid, so its live child is the background sleep, found by
  // the pid this test sees, since $! may be a pid in the plugin's own namespace.
  pid_t helper = childOf(p->ProcessGroup());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_TRUE(ends(helper));
}

TEST_F(LaunchTest, AChildInASessionOfItsOwnEndsWithThePlugin) {
  // setsid puts the sleep in a new session and so outside the plugin's process group, where a kill
  // of the group alone would not reach it.
  ProcessPtr p = launch(base::Context::Background(), "setsid sleep 30 &\necho \"pid $!\"\nsleep 1\n");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(printedPid());
  pid_t helper = childOf(p->ProcessGroup());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_TRUE(ends(helper)) << "out of the plugin's group, yet not out of its reach";
  std::optional<Containment> c = runningContainment("demo.launch");
  EXPECT_FALSE(c.has_value()) << "nothing of it runs";
}

TEST_F(LaunchTest, KillGivesTERMThreeSecondsThenKILL) {
  // The shell ignores TERM, so only the KILL after the grace period ends it.
  ProcessPtr p = launch(base::Context::Background(), "trap '' TERM\necho \"pid $$\"\nwhile :; do sleep 1; done\n");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(printedPid());
  base::Status result;
  // Wait runs on its own thread while Kill blocks here until the child is gone, so the time Kill
  // takes is the grace period.
  std::thread waiter([&] { result = p->Wait(); });
  const auto start = std::chrono::steady_clock::now();
  p->Kill();
  const auto took = std::chrono::steady_clock::now() - start;
  waiter.join();
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(result.error().message(), "signal: killed");

  // A plugin that ends on TERM ends Kill as soon as it is gone.
  ProcessPtr q = launch(base::Context::Background(), "exec sleep 30\n");
  std::thread waiterQ([&] { result = q->Wait(); });
  std::this_thread::sleep_for(100ms);
  const auto startQ = std::chrono::steady_clock::now();
  q->Kill();
  waiterQ.join();
  EXPECT_LT(std::chrono::steady_clock::now() - startQ, 3s);
  // The first process of its namespace: the kernel takes no default action for it, the
  // launcher ends it instead.
  EXPECT_EQ(result.error().message(),
            hostContainment().Isolation == kIsolationNamespaces ? "signal: killed" : "signal: terminated");
}

TEST_F(LaunchTest, TheEndOfTheContextKillsTheGroupAtOnce) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ProcessPtr p = launch(ctx, "trap '' TERM\nsleep 30 & echo \"pid $!\"\nwait\n");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(printedPid());
  pid_t helper = childOf(p->ProcessGroup());
  ASSERT_GT(helper, 0);
  const auto start = std::chrono::steady_clock::now();
  // Cancelling must bring KILL at once, with no TERM and no grace period, to the plugin and to its
  // background child.
  cancel();
  EXPECT_EQ(p->Wait().error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no grace period";
  EXPECT_TRUE(ends(helper));
}

}  // namespace
}  // namespace tarvel::plugins
