// The hub's side of a process plugin's launch. The hub never starts a plugin's
// executable itself: it starts its own program again in the hidden child mode
// (exec_child.h),
//
//   PROGRAM __plugin-exec MEMORY_MB CPU_SECONDS OPEN_FILES EXECUTABLE
//
// in the plugin's work directory, in a process group whose id is the child's pid, with
// exactly the plugin's eight environment variables, the nice value of its startup
// class, and both output streams read line by line into the plugin's log. The child is
// contained as contain.h says (its own namespaces, its cgroup or its bounds), has the
// parent-death signal KILL, and is started from the plugin loop's thread (loop.h),
// which lives as long as the program, so a plugin never outlives the hub that started
// it, even one that is killed.
//
// The returned Process is bound to the launch context: when it ends, the plugin and
// everything it started get KILL at once. Its end is seen by the loop through the
// child's process descriptor; then whatever is left of the plugin (its group, its
// cgroup, what the hub adopted from it) is killed and the rest of its output read.
// Kill sends TERM to the group, waits up to 3 s for the child, then KILL.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "plugins/contain.h"
#include "plugins/manager.h"

namespace tarvel::plugins {

// The longest output line kept (the rest of a longer line is read and dropped), and how
// many lines a minute each stream may log.
inline constexpr std::size_t kOutputLineMax = 16384;
inline constexpr int kOutputLinesPerMinute = 600;

using LineSink = std::function<void(std::string_view line)>;

// The lines of one output stream as it comes in, in pieces: each line without its
// trailing carriage returns and line feeds, cut to its first 16384 bytes, and only while
// at most 600 lines have come in the current 60-second window (the window restarts
// with the first line after it has passed). Lines above 600 are dropped.
class OutputLines {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // now: the clock of the rate window; the steady clock when empty.
  explicit OutputLines(LineSink sink, Now now = nullptr);
  void Feed(const char* p, std::size_t n);
  // The end of the stream: a last line without a line feed goes out.
  void Finish();

 private:
  void emit();

  LineSink sink_;
  Now now_;
  std::chrono::steady_clock::time_point windowStart_;
  int count_ = 0;
  std::string line_;
  bool dropping_ = false;  // inside the rest of a line that was cut
};

struct DrainOptions {
  // When this descriptor becomes readable (or hangs up), what the stream holds at that
  // moment is read and the drain returns; -1 reads to the end only.
  int stop_fd = -1;
  // The clock of the rate window; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Reads one output stream to its end (or a read error) and hands each line to sink as
// OutputLines does.
void drainPluginOutput(int fd, const LineSink& sink, const DrainOptions& options = {});

// The sink of a plugin's output: every line into its log (Manager::Log) under the
// session's id and version, level "info", op "stdout". m must outlive the sink.
LineSink pluginLogSink(Manager& m, const Session& session);

// The whole environment of a process plugin, in this order: TARVEL_PLUGIN_API,
// TARVEL_PLUGIN_TOKEN, TARVEL_PLUGIN_ID, TARVEL_PLUGIN_VERSION, HOME and TMPDIR (both the
// work directory), PATH "/usr/bin:/bin" and TZ (the hub's own, empty without one).
std::vector<std::string> pluginEnvironment(std::string_view apiURL, std::string_view token, std::string_view id,
                                           std::string_view version, std::string_view workDir);

// The nice value of a startup class: 10 for "background", 15 for "low", else 0 (the
// hub's own priority).
int startupNice(std::string_view startup);

struct ProcessLaunch {
  std::string id;          // the plugin's, naming its cgroup
  std::string program;     // the running program's own executable
  std::string executable;  // the plugin's, under its unpacked runtime/
  std::string workDir;
  Limits limits;           // as the manifest declares them: 0 is 256 MB, 3600 s, 256 files
  std::string startup;     // the manifest's startup class
  std::vector<std::string> env;
  LineSink output;  // every line of both streams; called from the loop's thread
  base::Logger log;  // where the fallbacks are told, once each
};

// Starts the child as above; the spawn error is returned as it is. Where the kernel
// refuses the namespaces or the cgroup, the child starts without them and the fallback
// is logged once.
base::Result<ProcessPtr> launchProcess(const base::Context& ctx, ProcessLaunch launch);

// The containment of a plugin's running process, if it has one.
std::optional<Containment> runningContainment(std::string_view id);
// The containment the next process plugin gets, as far as the hub knows before it
// starts it: the namespaces until the kernel has refused them, the cgroup when one can
// be made.
Containment hostContainment();

}  // namespace tarvel::plugins
