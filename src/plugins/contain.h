// How a process plugin is held apart from the hub and from other plugins.
//
// Isolation: each plugin starts in new user, PID and mount namespaces, as the first
// process of its PID namespace: when it ends, the kernel ends everything it started,
// whatever session or group that joined, and the plugin sees only its own processes
// under its own /proc. Inside, the plugin is root of its user namespace (mapped to the
// hub's own user) without any capability, so it cannot unmount its /proc, raise its
// bounds or reach outside its namespaces. Where the kernel refuses the namespaces, the
// hub falls back to being the child subreaper of its plugins: a plugin's descendants
// that escape its process group come back to the hub when their parent ends, and the
// hub kills those of the plugin when the plugin ends.
//
// Bounds: under a writable cgroup v2 group of the hub's own, each plugin gets a group
// with memory.max (the memory limit), pids.max (256) and cgroup.kill on its end.
// Without one, the address space is bounded at the memory limit plus the headroom a Go
// runtime needs, and the processes by the plugin's PID namespace (at most 300 tasks)
// and RLIMIT_NPROC. Either way a fork past the bound fails with EAGAIN in the plugin.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::plugins {

inline constexpr const char* kIsolationNamespaces = "namespaces";
inline constexpr const char* kIsolationSubreaper = "subreaper";
inline constexpr const char* kBoundsCgroup = "cgroup2";
inline constexpr const char* kBoundsRlimit = "rlimit";

// Processes and threads of one plugin under its cgroup.
inline constexpr int kPluginPidsMax = 256;
// The highest process id in a plugin's own PID namespace (the kernel's least): it holds
// at most 300 tasks.
inline constexpr int kNamespacePidMax = 301;
// Without a cgroup: the address space above the memory limit that the runtime's own
// reservations take (a Go program reserves about 1.6 GiB it never touches), and the
// processes of the plugin's user.
inline constexpr std::uint64_t kAddressSpaceHeadroom = 2ULL << 30;
inline constexpr std::uint64_t kPluginProcessLimit = 256;

// The containment in force for one running plugin, as its runtime record shows it.
struct Containment {
  std::string Isolation;  // "namespaces" or "subreaper"
  std::string Bounds;     // "cgroup2" or "rlimit"
  std::string Cgroup;     // the plugin's group, when Bounds is "cgroup2"

  friend bool operator==(const Containment&, const Containment&) = default;
};
void jsonFields(base::JsonRecord& r, Containment& x);

// Where plugin groups can go: the directory under which each plugin gets its group, or
// why there is none.
struct CgroupPlace {
  std::string parent;  // empty when there is none
  std::string reason;  // why not, when parent is empty
};

// Finds (and prepares) a cgroup v2 group for plugins below the hub's own group: the
// hub's group of /proc/self/cgroup ("0::/path") on the cgroup2 mount of mountinfo must
// offer the memory and pids controllers; "tarvel-plugins" is made in it with both
// enabled for its children. When the hub's group holds processes (so its controllers
// cannot be handed down), the hub first moves itself into a "hub" group beside it.
CgroupPlace probeCgroup(std::string_view mountinfo, std::string_view selfCgroup, pid_t self);
// The same for this process, probed once; the first call logs nothing, the caller does.
const CgroupPlace& cgroupPlace();

// One plugin's cgroup, made under parent with its bounds; removed by Remove.
class PluginCgroup {
 public:
  static base::Result<PluginCgroup> Make(const std::string& parent, const std::string& name,
                                         std::uint64_t memoryBytes);
  const std::string& dir() const { return dir_; }
  int fd() const { return fd_.get(); }
  // Kills every process in the group (cgroup.kill, else each of cgroup.procs).
  void Kill() const;
  // Removes the group once it is empty; true when it is gone.
  bool Remove() const;

 private:
  std::string dir_;
  base::UniqueFd fd_;
};

// What to start: the program with its arguments, exact environment, directory, nice
// value, and how to contain it.
struct ContainedSpawn {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  int nice = 0;              // above 0: set, best effort
  bool namespaces = true;    // new user, PID and mount namespaces
  int cgroupFd = -1;         // the group to start in, or -1
  std::uint64_t addressSpace = 0;  // RLIMIT_AS when above 0
  std::uint64_t processes = 0;     // RLIMIT_NPROC when above 0
};

struct ContainedChild {
  pid_t pid = -1;
  base::UniqueFd pidfd;
  base::UniqueFd out, err;  // the read ends of its standard output and error
};

// Starts the child with the parent-death signal KILL (bound to the calling thread), in
// a process group of its own, both output streams on pipes. Errors: code "namespaces"
// when the kernel refuses the namespaces (the caller may start it without), "cgroup"
// when it refuses the group, else the start's own error ("chdir /x: ...", "fork/exec
// /x: ...").
base::Result<ContainedChild> spawnContained(const ContainedSpawn& spawn);

// The child side, in the plugin's own namespaces (the first process of its PID
// namespace): a private mount tree, its own /proc, the PID bound, /proc/sys read-only,
// and every capability and the way to regain one dropped. Failures are not fatal: what
// cannot be set is left as it is. Returns at once outside such a namespace.
void enterPluginNamespace();

// The live processes whose parent is this process and whose environment names the
// plugin (TARVEL_PLUGIN_ID=id), with all their descendants: what a subreaper adopted.
std::vector<pid_t> adoptedOf(std::string_view id);

}  // namespace tarvel::plugins
