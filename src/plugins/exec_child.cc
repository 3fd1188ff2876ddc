/*
 * Implements the plugin child mode. MaybeLaunch spots the exec word in argv, and ParseChildArgs
 * turns the remaining words into limits and an executable path. Then enterPluginNamespace runs,
 * applyLimits sets the rlimits, and becomePlugin execs the plugin with the inherited environment.
 * Each failure is printed to stderr and ends the process with status 2, 3 or 4, which the hub sees
 * as the plugin's own exit.
 */
#include "plugins/exec_child.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "plugins/contain.h"

// Passed unchanged to execve, so the plugin gets exactly the environment this process was started
// with.
extern char** environ;

namespace tarvel::plugins {
namespace {

// A decimal integer with an optional sign, as the limit words must be.
base::Result<long long> limitWord(const char* name, const std::string& s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars does not accept '+', so one leading '+' is skipped before parsing. It is kept when
  // it stands alone or comes before '-', so "+" and "+-5" fail as not decimal.
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  long long v = 0;
  // from_chars accepts a leading '-', so negative words parse; "-5" gives -5.
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // Out of range is reported only for an all-digit word too big for long long. For
  // "99999999999999999999" the parse consumes the whole word and sets result_out_of_range.
  if (ec == std::errc::result_out_of_range && ptr == end)
    return base::Error::Code(kChildLimits, fmt::format("{} {} is out of range", name, base::Quote(s)));
  // Empty words, words with no digits and words with trailing text such as " 5" or "5s" all land
  // here.
  if (begin == end || ec != std::errc() || ptr != end)
    return base::Error::Code(kChildLimits, fmt::format("{} {} is not a decimal integer", name, base::Quote(s)));
  return v;
}

// The system's text for an errno, starting in lower case ("no such file or directory").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

base::Result<ChildArgs> ParseChildArgs(const std::vector<std::string>& words) {
  if (words.size() != 3 && words.size() != 4) return base::Error::Code(kChildUsage, kPluginExecUsage);
  ChildArgs a;
  TRY(a.memory_mb, limitWord("MEMORY_MB", words[0]));
  TRY(a.cpu_seconds, limitWord("CPU_SECONDS", words[1]));
  // With four words the third is OPEN_FILES. With three, the third is the executable and open
  // files take the default.
  if (words.size() == 4) {
    TRY(a.open_files, limitWord("OPEN_FILES", words[2]));
    a.executable = words[3];
  } else {
    a.open_files = kDefaultOpenFiles;
    a.executable = words[2];
  }
  // Out-of-range OPEN_FILES falls back to the default instead of failing: 0, -1 and 4097 become
  // 256, while 4096 and 1 stay as they are.
  if (a.open_files < 1 || a.open_files > kMaxOpenFiles) a.open_files = kDefaultOpenFiles;
  // applyLimits shifts memory_mb left by 20 bits, so values above the type maximum shifted right
  // by 20 are refused to keep that shift in range. With a 64-bit long long the bound is about
  // 8.8e12, so 99999999999999 is refused; negative values pass.
  if (a.memory_mb > static_cast<long long>(std::numeric_limits<rlim_t>::max() >> 20) ||
      a.memory_mb > std::numeric_limits<long long>::max() >> 20)
    return base::Error::Code(kChildLimits, fmt::format("MEMORY_MB {} is out of range", base::Quote(words[0])));
  return a;
}

base::Status applyLimits(long long memory_mb, long long cpu_seconds, long long open_files) {
  if (memory_mb > 0) {
    // MiB to bytes: 256 << 20 = 268435456.
    rlim_t bytes = static_cast<rlim_t>(memory_mb) << 20;
    rlimit data{bytes, bytes};
    if (setrlimit(RLIMIT_DATA, &data) != 0) return base::Error("setrlimit RLIMIT_DATA: " + errnoText(errno));
  }
  if (cpu_seconds > 0) {
    rlimit cpu{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds)};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) return base::Error("setrlimit RLIMIT_CPU: " + errnoText(errno));
  }
  // After ParseChildArgs, open_files is always between 1 and kMaxOpenFiles.
  rlimit files{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
  (void)setrlimit(RLIMIT_NOFILE, &files);
  return base::Ok();
}

base::Status becomePlugin(std::string& executable) {
  char* argv[] = {executable.data(), nullptr};
  // execve returns only on failure, and errno then holds the reason.
  execve(executable.c_str(), argv, environ);
  return base::Error(errnoText(errno));
}

void MaybeLaunch(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kPluginExecWord) != 0) return;
  auto args = ParseChildArgs(std::vector<std::string>(argv + 2, argv + argc));
  if (!args.ok()) {
    if (args.error().code() == kChildUsage) {
      std::fprintf(stderr, "%s\n", args.error().message().c_str());
      std::exit(2);
    }
    std::fprintf(stderr, "plugin limits: %s\n", args.error().message().c_str());
    std::exit(3);
  }
  // In the plugin's own namespaces (the hub's launcher made them), its /proc and bounds
  // first, while this process still has the namespace's capabilities.
  enterPluginNamespace();
  // Limits are set after entering the namespace and before the exec, so the plugin inherits them
  // across execve.
  if (auto st = applyLimits(args->memory_mb, args->cpu_seconds, args->open_files); !st.ok()) {
    std::fprintf(stderr, "plugin limits: %s\n", st.error().message().c_str());
    std::exit(3);
  }
  // becomePlugin returns only when the exec failed, so st always holds an error here.
  auto st = becomePlugin(args->executable);
  std::fprintf(stderr, "plugin exec: %s\n", st.error().message().c_str());
  std::exit(4);
}

}  // namespace tarvel::plugins
