// The child side of a process plugin's launch. The hub does not start a plugin's
// executable directly: it starts this program again as
//
//   tarvel-plugin __plugin-exec MEMORY_MB CPU_SECONDS [OPEN_FILES] EXECUTABLE
//
// in a process group of its own and with the plugin's small environment. MaybeLaunch,
// called first thing in main, recognises that mode, applies the resource limits to the
// process and replaces the process image with the plugin executable, so the limits hold
// for the plugin and its process id is the one the hub started.
//
// Exit statuses of the child mode, seen by the hub as the plugin's exit: 2 for a wrong
// number of arguments (with the usage line), 3 when the CPU limit cannot be set
// ("plugin limits: ..."), 4 when the executable cannot replace the process
// ("plugin exec: ...").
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
  long long memory_mb = 0;    // accepted, not enforced
  long long cpu_seconds = 0;  // 0 or less: no CPU limit
  long long open_files = kDefaultOpenFiles;
  std::string executable;
};

// Reads the words after "__plugin-exec". Numbers are decimal; a word that is not one
// counts as 0. Fails (with the usage line as its text) unless there are 3 or 4 words.
base::Result<ChildArgs> ParseChildArgs(const std::vector<std::string>& words);

// Sets the CPU-time limit (soft and hard) when cpu_seconds is above 0, and the
// open-files limit (soft and hard), whose failure is ignored. The memory figure is
// accepted and not applied.
base::Status applyLimits(long long memory_mb, long long cpu_seconds, long long open_files);

// Replaces the process image with executable, its path as the only argument and the
// current environment unchanged. Returns only on failure.
base::Status becomePlugin(const std::string& executable);

// Returns at once unless argv[1] is exactly "__plugin-exec"; otherwise never returns:
// the plugin replaces the process, or the process exits with status 2, 3 or 4.
void MaybeLaunch(int argc, char** argv);

}  // namespace tarvel::plugins
