// The hub's side of a process plugin's launch. The hub never starts a plugin's
// executable itself: it starts its own program again in the hidden child mode
// (exec_child.h),
//
//   PROGRAM __plugin-exec MEMORY_MB CPU_SECONDS OPEN_FILES EXECUTABLE
//
// in the plugin's work directory, in a new process group whose id is the child's pid,
// with exactly the plugin's eight environment variables, the nice value of its startup
// class, and both output streams read line by line into the plugin's log. The child has
// the parent-death signal KILL, and every launch is made from one thread that lives as
// long as the program, so a plugin never outlives the hub that started it, even one
// that is killed.
//
// The returned Process is bound to the launch context: when it ends, the whole group
// gets KILL at once. Wait reaps the child and then kills whatever the plugin left in its
// group; Kill sends TERM to the group, waits up to 3 s for the child, then KILL.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "plugins/manager.h"

namespace tarvel::plugins {

// The longest output line kept (the rest of a longer line is read and dropped), and how
// many lines a minute each stream may log.
inline constexpr std::size_t kOutputLineMax = 16384;
inline constexpr int kOutputLinesPerMinute = 600;

using LineSink = std::function<void(std::string_view line)>;

struct DrainOptions {
  // When this descriptor becomes readable (or hangs up), what the stream holds at that
  // moment is read and the drain returns; -1 reads to the end only.
  int stop_fd = -1;
  // The clock of the rate window; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Reads one output stream to its end (or a read error) and hands each line to sink:
// without its trailing carriage returns and line feeds, cut to its first 16384 bytes, and
// only while at most 600 lines have come in the current 60-second window (the window
// restarts with the first line after it has passed). Lines above 600 are dropped.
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
  std::string program;     // the running program's own executable
  std::string executable;  // the plugin's, under its unpacked runtime/
  std::string workDir;
  Limits limits;           // as the manifest declares them: 0 is 256 MB, 3600 s, 256 files
  std::string startup;     // the manifest's startup class
  std::vector<std::string> env;
  LineSink output;  // every line of both streams; called from the two reader threads
};

// Starts the child as above; the spawn error is returned as it is.
base::Result<ProcessPtr> launchProcess(const base::Context& ctx, ProcessLaunch launch);

}  // namespace tarvel::plugins
