// Helpers shared by the live package's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// A directory in which nothing can be renamed or created until the guard goes: mode 0500
// for an ordinary user, the immutable attribute for root (who ignores the mode). ok()
// is false where neither works, and a test should then skip.
class LockedDir {
 public:
  explicit LockedDir(std::string dir) : dir_(std::move(dir)) {
    root_ = ::geteuid() == 0;
    ok_ = root_ ? std::system(("chattr +i '" + dir_ + "' 2>/dev/null").c_str()) == 0
                : ::chmod(dir_.c_str(), 0500) == 0;
  }
  ~LockedDir() {
    if (!ok_) return;
    if (root_)
      (void)std::system(("chattr -i '" + dir_ + "' 2>/dev/null").c_str());
    else
      ::chmod(dir_.c_str(), 0700);
  }
  LockedDir(const LockedDir&) = delete;
  LockedDir& operator=(const LockedDir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool root_ = false;
  bool ok_ = false;
};

}  // namespace tarvel::live::testing
