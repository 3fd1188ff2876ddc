// Helpers shared by the live package's tests.
#pragma once

#include <cstdio>
#include <string>

namespace tarvel::live::testing {

// The standard output of a shell command ("" when it cannot be started).
inline std::string Output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The output of a python script run by Debian's interpreter; args are appended as they
// are (already quoted for the shell).
inline std::string Python(const std::string& script, const std::string& args = "") {
  std::string quoted = "'";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return Output("/usr/bin/python3 -c " + quoted + "' " + args);
}

}  // namespace tarvel::live::testing
