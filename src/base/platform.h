// The platform the program runs on, as the plugin format names it ("linux-amd64",
// "linux-arm64", "darwin-arm64", "darwin-amd64"), fixed when the program is compiled,
// and the few facts about the running user and program that other layers ask for.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::base {

// "linux" or "darwin".
constexpr std::string_view HostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
#error "unsupported operating system"
#endif
}

// "amd64" or "arm64".
constexpr std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor"
#endif
}

// "linux-amd64" and the like.
std::string HostPlatform();

// The user's home directory: $HOME when set and not empty, otherwise the account's
// entry in the user database; fails with "$HOME is not defined" when neither gives one.
Result<std::string> HomeDir();

// The absolute path of the running program's executable; fails with
// "cannot find executable path".
Result<std::string> ExecutablePath();

}  // namespace tarvel::base
