/*
 * Builds the host platform name from the OS and architecture fixed at compile time. It also finds
 * two facts at run time: the user's home directory, from $HOME or else the password database, and
 * the absolute path of the running executable, from the dyld API on macOS or /proc/self/exe on
 * Linux.
 */
#include "base/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tarvel::base {

std::string HostPlatform() { return std::string(HostOS()) + "-" + std::string(HostArch()); }

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  // sysconf answers -1 when the system sets no bound, so 16384 bytes are then used as the buffer
  // that holds the entry's strings.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A nonzero return, a null result (no entry for this uid) or an empty pw_dir all fall through to
  // the error.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::string(found->pw_dir);
  return Error::Code("not_exist", "$HOME is not defined");
}

Result<std::string> ExecutablePath() {
  const Error unknown = Error::Code("not_exist", "cannot find executable path");
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call passes no buffer and only stores the size needed into size.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return unknown;
  // Drops the terminating NUL and anything after it; realpath then resolves symlinks and relative
  // parts into an absolute path.
  raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return unknown;
  return std::string(resolved);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return unknown;
  // readlink does not NUL-terminate, so the length n bounds the string.
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

}  // namespace tarvel::base
