#include "plugins/exec_child.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarvel::plugins {
namespace {

// A decimal integer with an optional sign; anything else, overflow included, is 0.
long long atoiOrZero(const std::string& s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  bool plus = begin != end && *begin == '+';
  if (plus) ++begin;
  if (begin == end || (plus && *begin == '-')) return 0;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end) return 0;
  return v;
}

// The system's text for an errno, starting in lower case ("no such file or directory").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

base::Result<ChildArgs> ParseChildArgs(const std::vector<std::string>& words) {
  if (words.size() != 3 && words.size() != 4) return base::Error(kPluginExecUsage);
  ChildArgs a;
  a.memory_mb = atoiOrZero(words[0]);
  a.cpu_seconds = atoiOrZero(words[1]);
  if (words.size() == 4) {
    a.open_files = atoiOrZero(words[2]);
    a.executable = words[3];
  } else {
    a.open_files = kDefaultOpenFiles;
    a.executable = words[2];
  }
  if (a.open_files < 1 || a.open_files > kMaxOpenFiles) a.open_files = kDefaultOpenFiles;
  return a;
}

base::Status applyLimits(long long memory_mb, long long cpu_seconds, long long open_files) {
  (void)memory_mb;
  if (cpu_seconds > 0) {
    rlimit cpu{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds)};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) return base::Error(errnoText(errno));
  }
  rlimit files{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
  (void)setrlimit(RLIMIT_NOFILE, &files);
  return base::Ok();
}

base::Status becomePlugin(const std::string& executable) {
  std::string arg0 = executable;
  char* argv[] = {arg0.data(), nullptr};
  execve(executable.c_str(), argv, environ);
  return base::Error(errnoText(errno));
}

void MaybeLaunch(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kPluginExecWord) != 0) return;
  auto args = ParseChildArgs(std::vector<std::string>(argv + 2, argv + argc));
  if (!args.ok()) {
    std::fprintf(stderr, "%s\n", args.error().message().c_str());
    std::exit(2);
  }
  if (auto st = applyLimits(args->memory_mb, args->cpu_seconds, args->open_files); !st.ok()) {
    std::fprintf(stderr, "plugin limits: %s\n", st.error().message().c_str());
    std::exit(3);
  }
  auto st = becomePlugin(args->executable);
  std::fprintf(stderr, "plugin exec: %s\n", st.error().message().c_str());
  std::exit(4);
}

}  // namespace tarvel::plugins
