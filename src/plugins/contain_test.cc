/*
 * Tests the cgroup probe and the lookup of processes a plugin has left behind. CgroupProbeTest
 * builds a fake cgroup2 tree of plain files under a temporary directory. It hands probeCgroup a
 * mountinfo text that mounts cgroup2 there, plus the hub's own cgroup line as text, so the probe
 * reads and writes only those files. Every result is checked to carry a parent path or a reason,
 * never both. Two more tests run against the real machine: one checks the live probe, the other
 * spawns shells tagged with plugin ids and finds them by id.
 */
#include "plugins/contain.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/files.h"
#include "base/process.h"

namespace tarvel::plugins {
namespace {

// A cgroup2 mount at ROOT/cg holding the hub's group /hub.slice, as plain files.
class CgroupProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::Make("contain-test-");
    ASSERT_TRUE(made.ok());
    // The TempDir exists only once Make has succeeded, so it is kept in an optional and filled
    // after the check; it lives as long as the fixture.
    tmp_.emplace(std::move(made).value());
    group_ = tmp_->Join("cg/hub.slice");
  }
  void file(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(group_, rel), text).ok());
  }
  // The /proc line is one the probe must pass over. The second line mounts cgroup2 at ROOT/cg, so
  // the hub's group /hub.slice resolves to group_.
  std::string mountinfo() const {
    return "22 1 0:21 / /proc rw - proc proc rw\n"
           "30 25 0:26 / " + tmp_->Join("cg") + " rw,nosuid - cgroup2 cgroup2 rw\n";
  }
  std::optional<base::TempDir> tmp_;
  std::string group_;
};

TEST_F(CgroupProbeTest, AGroupWithMemoryAndPidsGetsThePluginsGroup) {
  file("cgroup.controllers", "cpuset io memory pids\n");
  // The two subtree_control files exist and start empty, so the probe can write to them; both
  // should then read "+memory +pids", in the hub's group and in the new tarvel-plugins child.
  file("cgroup.subtree_control", "");
  file("tarvel-plugins/cgroup.subtree_control", "");
  CgroupPlace p = probeCgroup(mountinfo(), "0::/hub.slice\n", 1234);
  EXPECT_EQ(p.parent, group_ + "/tarvel-plugins") << p.reason;
  EXPECT_EQ(p.reason, "");
  EXPECT_EQ(base::ReadFile(group_ + "/cgroup.subtree_control").value_or(""), "+memory +pids");
  EXPECT_EQ(base::ReadFile(group_ + "/tarvel-plugins/cgroup.subtree_control").value_or(""), "+memory +pids");
}

TEST_F(CgroupProbeTest, WhatLeavesNoPlaceForPlugins) {
  struct Case {
    std::string mountinfo, self, controllers, reason;
  } cases[] = {
      // A cgroup v1 host: the hub's line names v1 hierarchies only.
      {mountinfo(), "4:memory:/x\n1:cpu:/\n", "", "no cgroup v2 hierarchy"},
      {"22 1 0:21 / /proc rw - proc proc rw\n", "0::/hub.slice\n", "", "no cgroup2 mount holds the hub's group"},
      // A hybrid host: the unified hierarchy is there, its controllers are bound to v1.
      {mountinfo(), "0::/hub.slice\n", "\n", "the cgroup " + tmp_->Join("cg/hub.slice") + " offers no memory and pids controllers"},
      {mountinfo(), "0::/hub.slice\n", "cpu memory\n", "the cgroup " + tmp_->Join("cg/hub.slice") + " offers no memory and pids controllers"},
  };
  // The controllers file is written only for a non-empty entry, so the first two cases run before
  // any such file exists. The file stays in place for later cases.
  for (const Case& c : cases) {
    if (!c.controllers.empty()) file("cgroup.controllers", c.controllers);
    CgroupPlace p = probeCgroup(c.mountinfo, c.self, 1234);
    EXPECT_EQ(p.parent, "") << c.self;
    EXPECT_EQ(p.reason, c.reason) << c.self;
  }
  // A group that cannot hand its controllers down (here: no subtree_control to write).
  file("cgroup.controllers", "memory pids\n");
  // This test never created cgroup.subtree_control, so enabling controllers in group_ fails, and
  // the reason starts with that path followed by the error text.
  CgroupPlace p = probeCgroup(mountinfo(), "0::/hub.slice\n", 1234);
  EXPECT_EQ(p.parent, "");
  EXPECT_TRUE(p.reason.starts_with("enabling memory and pids in " + group_ + ": ")) << p.reason;
}

TEST(Containment, ThisMachinesProbeIsConsistent) {
  // Whatever this machine offers, the probe names a place or a reason, never both.
  const CgroupPlace& p = cgroupPlace();
  // Exactly one of parent and reason must be empty.
  EXPECT_NE(p.parent.empty(), p.reason.empty()) << p.parent << " / " << p.reason;
  const std::string self = base::ReadFile("/proc/self/cgroup").value_or("");
  // A hub whose own cgroup file has no "0::" line is not in a v2 hierarchy, and the probe must say
  // so with exactly this reason.
  if (self.find("0::") == std::string::npos) {
    EXPECT_EQ(p.reason, "no cgroup v2 hierarchy");
  }
}

TEST(Containment, TheAdoptedOfAPluginAreFoundByItsIdWithTheirChildren) {
  base::SpawnOptions o;
  // The shell backgrounds one sleep and then execs into another. The spawned pid therefore stays a
  // single process with one child, and both carry the environment below.
  o.argv = {"/bin/sh", "-c", "sleep 30 & exec sleep 30"};
  o.env = std::vector<std::string>{"TARVEL_PLUGIN_ID=demo.adopted", "PATH=/usr/bin:/bin"};
  auto p = base::Process::Spawn(o);
  ASSERT_TRUE(p.ok());
  // The second id extends the first one, so the test can show that searching for "demo.adopted"
  // does not pick up "demo.adopted.other".
  base::SpawnOptions other = o;
  other.env = std::vector<std::string>{"TARVEL_PLUGIN_ID=demo.adopted.other", "PATH=/usr/bin:/bin"};
  auto q = base::Process::Spawn(other);
  ASSERT_TRUE(q.ok());
  std::vector<pid_t> found;
  // Polls up to 200 times, 10 ms apart (about 2 s), because the backgrounded sleep may not exist
  // yet at the first look.
  for (int i = 0; i < 200 && found.size() < 2; i++) {
    found = adoptedOf("demo.adopted");
    usleep(10000);
  }
  ASSERT_EQ(found.size(), 2u) << "the child and its own child";
  // The spawned process is expected first, before its own child.
  EXPECT_EQ(found[0], (*p)->pid());
  EXPECT_EQ(std::count(found.begin(), found.end(), (*q)->pid()), 0);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tarvel::plugins
