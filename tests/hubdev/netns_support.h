// Support for hubdev tests that run inside a private network and mount namespace
// (`unshare -nm`, root only): the test program runs itself again there with one test
// selected, and that run starts python fakes on addresses of its own loopback interface.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

// Runs a shell command quietly; true when it succeeded.
inline bool sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// One python fake (its arguments after the interpreter), stopped with the test. ready holds
// what it printed until its first line ended.
class PyFake {
 public:
  PyFake(const base::TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    const std::string out = dir.Join(name + ".out");
    o.out = base::Stdio::WriteTo(out);
    o.err = base::Stdio::WriteTo(dir.Join(name + ".err"));
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc_ = std::move(*p);
    EXPECT_TRUE(eventually([&] {
      ready = base::ReadFile(out).value_or("");
      return ready.starts_with("ready") && ready.find('\n') != std::string::npos;
    })) << name;
  }
  ~PyFake() { Stop(); }
  void Stop() {
    if (proc_) proc_->Terminate(milliseconds(2000));
    proc_.reset();
  }
  std::string ready;

 private:
  base::ProcessPtr proc_;
};

// Runs python checks on a reply "BODY STATUS" whose status must be 200.
inline std::string ok200(const std::string& reply, const std::string& checks) {
  if (!reply.ends_with(" 200")) return "status: " + reply;
  return pyCheck(reply.substr(0, reply.size() - 4), checks);
}

// Why test cannot run in a namespace here ("" when it can).
inline std::string netnsUnavailable() {
  if (geteuid() != 0) return "a private network namespace needs root";
  if (output("unshare -nm true 2>&1; echo $?") != "0\n") return "unshare -nm is not permitted here";
  return "";
}

// Runs the test named filter ("Suite.Name") of this program again inside a new network
// and mount namespace with child set in its environment; expects it to pass.
inline void runInNetns(const char* child, const std::string& filter) {
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string out =
      output(std::string(child) + "=1 unshare -nm " + shellQuote(self) + " --gtest_filter=" + filter + " 2>&1");
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

}  // namespace tarvel::hubdevtest
