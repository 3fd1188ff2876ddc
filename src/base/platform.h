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

// "address" or "thread" when the program was built with AddressSanitizer or
// ThreadSanitizer, "" otherwise. Their runtimes reserve terabytes of address space for
// shadow memory at start, so a program of such a build cannot start under an
// address-space limit, and runs several times slower.
constexpr std::string_view SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return "address";
#elif defined(__SANITIZE_THREAD__)
  return "thread";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return "address";
#elif __has_feature(thread_sanitizer)
  return "thread";
#else
  return "";
#endif
#else
  return "";
#endif
}

// The user's home directory: $HOME when set and not empty, otherwise the account's
// entry in the user database; fails with "$HOME is not defined" when neither gives one.
Result<std::string> HomeDir();

// The absolute path of the running program's executable; fails with
// "cannot find executable path".
Result<std::string> ExecutablePath();

}  // namespace tarvel::base
