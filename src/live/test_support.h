// Helpers shared by the live package's tests.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tarvel::live::testing {

// Every log record, for assertions.
class LogLines : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    std::lock_guard<std::mutex> g(mu_);
    records_.push_back(r);
  }
  std::vector<base::LogRecord> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<base::LogRecord> records_;
};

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
