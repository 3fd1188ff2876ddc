// The child side of a process plugin's launch. The hub does not start a plugin's
// executable directly: it starts this program again as
//
//   tarvel-plugin __plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE
//
// in a process group of its own and with the plugin's small environment. MaybeLaunch,
// called first thing in main, recognises that mode, finishes the plugin's namespaces
// when it runs in them (contain.h), applies the resource limits to the process and
// replaces the process image with the plugin executable, so the limits hold for the
// plugin and its process id is the one the hub started.
//
// Exit statuses of the child mode, seen by the hub as the plugin's exit: 2 for a wrong
// number of arguments (with the usage line), 3 when a limit word is not a decimal
// integer or a limit cannot be set ("plugin limits: ..."), 4 when the executable cannot
// replace the process ("plugin exec: ...").
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tarvel::plugins {

// The defaults the hub uses for limits a manifest leaves at 0; OPEN_FILES also falls
// back to kDefaultOpenFiles when left out or outside 1 to kMaxOpenFiles.
inline constexpr long long kDefaultMemoryMB = 256;
inline constexpr long long kDefaultCPUSeconds = 3600;
inline constexpr long long kDefaultOpenFiles = 256;
inline constexpr long long kMaxOpenFiles = 4096;

inline constexpr const char* kPluginExecWord = "__plugin-exec";
inline constexpr const char* kPluginExecUsage =
    "usage: __plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE";

struct ChildArgs {
  long long memory_mb = 0;    // 0 or less: no data limit
  long long cpu_seconds = 0;  // 0 or less: no CPU limit
  long long open_files = kDefaultOpenFiles;
  std::string executable;
};

// The error codes of ParseChildArgs.
inline constexpr const char* kChildUsage = "usage";    // the usage line: exit status 2
inline constexpr const char* kChildLimits = "limits";  // a limit word: exit status 3

// Reads the words after "__plugin-exec". Fails with code kChildUsage and the usage line
// unless there are 3 or 4 words, and with code kChildLimits when a limit word is not a
// decimal integer with an optional sign (`CPU_SECONDS "ten" is not a decimal integer`)
// or does not fit (`MEMORY_MB "99999999999999999999" is out of range`). OPEN_FILES
// outside 1 to 4096 becomes 256.
base::Result<ChildArgs> ParseChildArgs(const std::vector<std::string>& words);

// Sets, soft and hard: the data-segment limit to memory_mb MiB when above 0 (an
// address-space limit would stop Go programs at start, which reserve far more address
// space than they use), the CPU-time limit when cpu_seconds is above 0, and the
// open-files limit, whose failure is ignored. Errors: "setrlimit RLIMIT_DATA: ..." and
// "setrlimit RLIMIT_CPU: ..." with the system's reason.
base::Status applyLimits(long long memory_mb, long long cpu_seconds, long long open_files);

// Replaces the process image with executable, its path as the only argument and the
// current environment unchanged; allocates nothing before the exec, so that it runs under
// the limits just applied. Returns only on failure.
base::Status becomePlugin(std::string& executable);

// Returns at once unless argv[1] is exactly "__plugin-exec"; otherwise never returns:
// the plugin replaces the process, or the process exits with status 2, 3 or 4.
void MaybeLaunch(int argc, char** argv);

}  // namespace tarvel::plugins
