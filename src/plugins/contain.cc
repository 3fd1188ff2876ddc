/*
 * Contains process plugins on Linux with namespaces, cgroup v2 groups and resource limits.
 * probeCgroup, run once through cgroupPlace, finds and prepares the parent directory.
 * PluginCgroup::Make then creates one group per plugin with its limits and opens its directory, so
 * that spawnContained can start the child straight into it with clone3. spawnContained and its
 * child talk over pipes: a sync pipe holds the child until the user mapping is written, and a
 * close-on-exec status pipe either carries a ChildFailure back or closes empty on a successful
 * exec. enterPluginNamespace acts only in the first process of a PID namespace, and adoptedOf
 * walks /proc for the processes a subreaper took in.
 */
#include "plugins/contain.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <linux/securebits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace tarvel::plugins {

// Binds the three fields to their JSON names; cgroup is left out when empty.
void jsonFields(base::JsonRecord& r, Containment& x) {
  r.Name("plugins.Containment")
      .Field("isolation", x.Isolation)
      .Field("bounds", x.Bounds)
      .Field("cgroup", x.Cgroup, base::kJsonOmitEmpty);
}

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Lower-cases only an ASCII capital first letter, so "No such file or directory" becomes "no
  // such file or directory" inside the composed messages.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Writes text to an existing file (a cgroup or /proc control file); errno on failure.
int writeControl(const std::string& path, std::string_view text) {
  // There is no O_CREAT, so only an existing file is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  // A short write counts as a failure and is reported as EIO.
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// Splits on spaces only; newlines stay inside the words, and hasWord and Kill deal with them
// themselves.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// For "cpu memory pids\n", the words are "cpu", "memory" and "pids\n". The first pass finds
// "memory", and "pids" is found only in the second pass, after trailing newlines are trimmed from
// the whole text.
bool hasWord(std::string_view text, std::string_view word) {
  for (const std::string& w : words(text))
    if (w == word || w + "\n" == word) return true;
  std::string trimmed(text);
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  for (const std::string& w : words(trimmed))
    if (w == word) return true;
  return false;
}

// Enables the memory and pids controllers (and cpu where offered) for dir's children.
int handDown(const std::string& dir, bool cpu) {
  // Only this write decides the result.
  int err = writeControl(dir + "/cgroup.subtree_control", "+memory +pids");
  // cpu is asked for separately and its failure is ignored, so a refusal of cpu alone does not
  // stop memory and pids.
  if (err == 0 && cpu) (void)writeControl(dir + "/cgroup.subtree_control", "+cpu");
  return err;
}

// Child-side steps run between clone and exec: only async-signal-safe calls.
enum Stage : int { kStageSync = 1, kStageDup, kStageChdir, kStageLimit, kStageExec };
// Sent by the child on the status pipe just before it exits: the step that failed and its errno.
struct ChildFailure {
  int stage;
  int err;
};

// Uses only write and _exit, both async-signal-safe; the exit status is 127 whatever the stage.
[[noreturn]] void childFail(int fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t n = ::write(fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

}  // namespace

CgroupPlace probeCgroup(std::string_view mountinfo, std::string_view selfCgroup, pid_t self) {
  // The hub's own group in the unified hierarchy.
  std::string path;
  bool found = false;
  // Scans every line, so the last "0::" line wins.
  for (std::size_t start = 0; start < selfCgroup.size();) {
    std::size_t end = selfCgroup.find('\n', start);
    if (end == std::string_view::npos) end = selfCgroup.size();
    std::string_view line = selfCgroup.substr(start, end - start);
    if (line.starts_with("0::")) {
      path = std::string(line.substr(3));
      found = true;
    }
    start = end + 1;
  }
  if (!found) return {"", "no cgroup v2 hierarchy"};
  // Its cgroup2 mount: "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - cgroup2 SOURCE ...".
  std::string dir;
  // The scan ends at the first cgroup2 mount whose root contains the group.
  for (std::size_t start = 0; start < mountinfo.size() && dir.empty();) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string> after = words(line.substr(dash + 3));
    std::vector<std::string> before = words(line.substr(0, dash));
    if (after.empty() || after[0] != "cgroup2" || before.size() < 5) continue;
    // before[3] is the mount's root within the hierarchy, and before[4] is its mount point.
    const std::string& root = before[3];
    std::string rel = path;
    if (root != "/") {
      if (!(rel == root || rel.starts_with(root + "/"))) continue;
      rel = rel.substr(root.size());
    }
    // Root "/" mounted at "/sys/fs/cgroup" with group "/a/b" gives "/sys/fs/cgroup/a/b". Root "/a"
    // with group "/a/b" trims to "/b", and group "/" maps to the mount point itself.
    dir = before[4] + (rel == "/" ? "" : rel);
  }
  if (dir.empty()) return {"", "no cgroup2 mount holds the hub's group"};
  auto controllers = base::ReadFileLimited(dir + "/cgroup.controllers", 4096);
  if (!controllers.ok() || !hasWord(*controllers, "memory") || !hasWord(*controllers, "pids"))
    return {"", fmt::format("the cgroup {} offers no memory and pids controllers", dir)};
  const bool cpu = hasWord(*controllers, "cpu");
  const std::string plugins = dir + "/tarvel-plugins";
  // EEXIST is accepted, so a later start reuses the groups.
  if (::mkdir(plugins.c_str(), 0755) != 0 && errno != EEXIST)
    return {"", fmt::format("mkdir {}: {}", plugins, errnoText(errno))};
  int err = handDown(dir, cpu);
  if (err == EBUSY) {
    // A group with processes of its own cannot hand its controllers down: the hub
    // moves into a leaf of its own first.
    const std::string hub = dir + "/hub";
    if (::mkdir(hub.c_str(), 0755) != 0 && errno != EEXIST)
      return {"", fmt::format("mkdir {}: {}", hub, errnoText(errno))};
    if (int moved = writeControl(hub + "/cgroup.procs", std::to_string(self)); moved != 0)
      return {"", fmt::format("moving the hub into {}: {}", hub, errnoText(moved))};
    err = handDown(dir, cpu);
  }
  if (err != 0) return {"", fmt::format("enabling memory and pids in {}: {}", dir, errnoText(err))};
  // Enabling the controllers in plugins is what gives each plugin group made under it its
  // memory.max and pids.max files.
  if (int down = handDown(plugins, cpu); down != 0)
    return {"", fmt::format("enabling memory and pids in {}: {}", plugins, errnoText(down))};
  return {plugins, ""};
}

const CgroupPlace& cgroupPlace() {
  // A function-local static is initialized once, thread-safely, on the first call; later calls
  // return the same result, failures included.
  static const CgroupPlace place = [] {
    auto mountinfo = base::ReadFileLimited("/proc/self/mountinfo", 1 << 20);
    auto self = base::ReadFileLimited("/proc/self/cgroup", 1 << 16);
    if (!mountinfo.ok() || !self.ok()) return CgroupPlace{"", "/proc cannot be read"};
    return probeCgroup(*mountinfo, *self, ::getpid());
  }();
  return place;
}

base::Result<PluginCgroup> PluginCgroup::Make(const std::string& parent, const std::string& name,
                                              std::uint64_t memoryBytes) {
  PluginCgroup g;
  g.dir_ = parent + "/" + name;
  // An existing group is reused once its processes are killed.
  if (::mkdir(g.dir_.c_str(), 0755) != 0) {
    if (errno != EEXIST) return base::Error::Code("cgroup", fmt::format("mkdir {}: {}", g.dir_, errnoText(errno)));
    g.Kill();  // a group left by an earlier start
  }
  // On a failed write the group is removed again, so no half-bounded group is left.
  auto fail = [&](const std::string& file, int err) {
    (void)::rmdir(g.dir_.c_str());
    return base::Error::Code("cgroup", fmt::format("{}/{}: {}", g.dir_, file, errnoText(err)));
  };
  // A memoryBytes of 0 leaves memory.max at the kernel's default; swap is set to 0 only alongside
  // a memory bound, and only best effort.
  if (memoryBytes > 0) {
    if (int err = writeControl(g.dir_ + "/memory.max", std::to_string(memoryBytes)); err != 0)
      return fail("memory.max", err);
    (void)writeControl(g.dir_ + "/memory.swap.max", "0");
  }
  if (int err = writeControl(g.dir_ + "/pids.max", std::to_string(kPluginPidsMax)); err != 0)
    return fail("pids.max", err);
  // This open directory is what CLONE_INTO_CGROUP takes as ContainedSpawn::cgroupFd.
  int fd = ::open(g.dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("", errno);
  g.fd_.Reset(fd);
  return g;
}

void PluginCgroup::Kill() const {
  // Writing "1" to cgroup.kill kills the whole group at once; otherwise each listed pid is
  // signalled.
  if (writeControl(dir_ + "/cgroup.kill", "1") == 0) return;
  auto procs = base::ReadFileLimited(dir_ + "/cgroup.procs", 1 << 20);
  if (!procs.ok()) return;
  // cgroup.procs has one pid per line and no spaces, so words normally yields a single string,
  // which the inner loop splits at newlines.
  for (const std::string& line : words(*procs)) {
    for (std::size_t start = 0; start < line.size();) {
      std::size_t end = line.find('\n', start);
      if (end == std::string::npos) end = line.size();
      // atol yields 0 for an empty or unparsable piece, which pid > 0 then skips.
      pid_t pid = static_cast<pid_t>(std::atol(line.substr(start, end - start).c_str()));
      if (pid > 0) ::kill(pid, SIGKILL);
      start = end + 1;
    }
  }
}

// rmdir succeeds only on an empty group; ENOENT counts as already gone.
bool PluginCgroup::Remove() const { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; }

base::Result<ContainedChild> spawnContained(const ContainedSpawn& s) {
  // The argument and environment arrays are built before clone3, because the child may not
  // allocate.
  std::vector<char*> args, envp;
  for (const auto& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Every pipe is close-on-exec. The child moves its ends onto 0 to 2 itself, and the status pipe
  // closes on its own at a successful exec.
  int outPipe[2], errPipe[2], status[2], sync[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return base::Error::Code("io", "pipe: " + errnoText(errno));
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Error::Code("io", "pipe: " + errnoText(errno));
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  if (::pipe2(status, O_CLOEXEC) != 0) return base::Error::Code("io", "pipe: " + errnoText(errno));
  base::UniqueFd statusRead(status[0]), statusWrite(status[1]);
  if (::pipe2(sync, O_CLOEXEC) != 0) return base::Error::Code("io", "pipe: " + errnoText(errno));
  base::UniqueFd syncRead(sync[0]), syncWrite(sync[1]);
  const int nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  base::UniqueFd in(nullIn);

  // Maps root in the new user namespace to the hub's effective user and group, one id each.
  const std::string uidMap = fmt::format("0 {} 1\n", ::geteuid());
  const std::string gidMap = fmt::format("0 {} 1\n", ::getegid());

  int pidfd = -1;
  clone_args ca{};
  // CLONE_PIDFD makes the kernel store a pidfd for the child in pidfd.
  ca.flags = CLONE_PIDFD;
  if (s.namespaces) ca.flags |= CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  if (s.cgroupFd >= 0) {
    ca.flags |= CLONE_INTO_CGROUP;
    ca.cgroup = static_cast<std::uint64_t>(s.cgroupFd);
  }
  ca.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  ca.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &ca, sizeof ca);
  if (pid < 0) {
    int err = errno;
    // These errno values are taken as the kernel refusing the namespaces and get the "namespaces"
    // code.
    if (s.namespaces && (err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS || err == ENOSYS))
      return base::Error::Code("namespaces", "new namespaces: " + errnoText(err));
    if (s.cgroupFd >= 0) return base::Error::Code("cgroup", "starting in the cgroup: " + errnoText(err));
    return base::Error::Code("io", fmt::format("fork/exec {}: {}", s.program, errnoText(err)));
  }
  if (pid == 0) {
    // The status write end stays open up to execve, so any failing step can still report.
    const int report = statusWrite.get();
    if (s.namespaces) {
      // Nothing runs before the hub has written the user mapping.
      char go = 0;
      ssize_t n;
      do {
        n = ::read(syncRead.get(), &go, 1);
      } while (n < 0 && errno == EINTR);
      // Zero bytes means the hub closed the sync pipe without sending the go byte, which is
      // reported as EPIPE.
      if (n != 1) childFail(report, kStageSync, n < 0 ? errno : EPIPE);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    // Each source is first copied to a descriptor of 3 or more, so dup2 onto 0, 1 and 2 cannot
    // overwrite a source that already sits there.
    const int sources[3] = {in.get(), outWrite.get(), errWrite.get()};
    int moved[3];
    for (int i = 0; i < 3; i++) {
      moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) childFail(report, kStageDup, errno);
    }
    for (int i = 0; i < 3; i++)
      if (::dup2(moved[i], i) < 0) childFail(report, kStageDup, errno);
    if (!s.dir.empty() && ::chdir(s.dir.c_str()) != 0) childFail(report, kStageChdir, errno);
    if (s.addressSpace > 0) {
      // The soft and hard limits are set alike, so the plugin cannot raise them.
      rlimit rl{static_cast<rlim_t>(s.addressSpace), static_cast<rlim_t>(s.addressSpace)};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) childFail(report, kStageLimit, errno);
    }
    // RLIMIT_NPROC is best effort, and its failure does not stop the start.
    if (s.processes > 0) {
      rlimit rl{static_cast<rlim_t>(s.processes), static_cast<rlim_t>(s.processes)};
      (void)::setrlimit(RLIMIT_NPROC, &rl);
    }
    if (s.nice > 0) (void)::setpriority(PRIO_PROCESS, 0, s.nice);
    // The signal mask and an ignored SIGPIPE are inherited across execve; these steps reset both.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::syscall(SYS_close_range, 3, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
    ::execve(s.program.c_str(), args.data(), envp.data());
    // Reached only when execve fails. Every descriptor above 2 except report was closed just
    // before, and report closes itself on a successful exec.
    childFail(report, kStageExec, errno);
  }

  ContainedChild child;
  // pid is the child's id in the hub's PID namespace.
  child.pid = static_cast<pid_t>(pid);
  child.pidfd.Reset(pidfd);
  ::setpgid(child.pid, child.pid);
  // Closing the parent's copies of the child's ends lets reads on out and err end when the child
  // ends. It also lets the status read below see end of file once execve closes the child's copy.
  statusWrite.Reset();
  outWrite.Reset();
  errWrite.Reset();
  syncRead.Reset();
  // Reaps the child of a failed start, retrying on EINTR.
  auto reap = [&] {
    int raw;
    while (::waitpid(child.pid, &raw, 0) < 0 && errno == EINTR) {
    }
  };
  if (s.namespaces) {
    const std::string proc = fmt::format("/proc/{}/", child.pid);
    // The kernel requires setgroups to be denied before an unprivileged process may write gid_map.
    int err = writeControl(proc + "setgroups", "deny");
    if (err == 0) err = writeControl(proc + "uid_map", uidMap);
    if (err == 0) err = writeControl(proc + "gid_map", gidMap);
    // A child that gets no mapping is killed and reaped instead of being released.
    if (err != 0) {
      ::kill(child.pid, SIGKILL);
      reap();
      return base::Error::Code("namespaces", "user mapping: " + errnoText(err));
    }
    char go = 1;
    ssize_t n = ::write(syncWrite.get(), &go, 1);
    (void)n;
  }
  // Without namespaces the child never reads sync; closing it here in either case lets a child
  // that is still waiting read end of file.
  syncWrite.Reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  // A full record means the child failed before or at exec; zero bytes means execve succeeded and
  // closed the pipe.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    reap();
    switch (failure.stage) {
      case kStageChdir: return base::Error::Code("io", fmt::format("chdir {}: {}", s.dir, errnoText(failure.err)));
      case kStageLimit: return base::Error::Code("io", "setrlimit RLIMIT_AS: " + errnoText(failure.err));
      // Sync, dup and exec failures all read as fork/exec.
      default: return base::Error::Code("io", fmt::format("fork/exec {}: {}", s.program, errnoText(failure.err)));
    }
  }
  child.out = std::move(outRead);
  child.err = std::move(errRead);
  return child;
}

void enterPluginNamespace() {
  // Acts only in the first process of a PID namespace.
  if (::getpid() != 1) return;
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  // A fresh proc shows only this namespace's processes; the pid bound and the read-only /proc/sys
  // both depend on this mount succeeding.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    (void)writeControl("/proc/sys/kernel/pid_max", std::to_string(kNamespacePidMax));
    // /proc/sys is bound onto itself first, because read-only can be set only by remounting a bind
    // mount.
    if (::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) == 0)
      (void)::mount(nullptr, "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr);
  }
  // Root of its namespace, but without a capability, now or after any exec.
  (void)::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                       SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED);
  // The order keeps CAP_SETPCAP, which securebits and bounding-set drops need, held until the
  // capset below clears the effective, permitted and inheritable sets last. Capability numbers
  // past the kernel's last one simply fail.
  for (int cap = 0; cap <= 63; cap++) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  (void)::syscall(SYS_capset, &header, data);
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

std::vector<pid_t> adoptedOf(std::string_view id) {
  // Parent of each live process.
  std::map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> roots;
  const pid_t self = ::getpid();
  const std::string mark = "TARVEL_PLUGIN_ID=" + std::string(id);
  // Each numeric entry of /proc is a process.
  auto entries = base::ReadDir("/proc");
  if (!entries.ok()) return {};
  for (const base::DirEntry& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFileLimited("/proc/" + e.name + "/stat", 4096);
    if (!stat.ok()) continue;
    // The state and parent follow the last ')', because the command name in the parentheses may
    // hold spaces or ')'. In "<pid> (<comm>) S <ppid> ...", the state is at close+2 and the parent
    // begins at close+4.
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e.name.c_str()));
    const pid_t ppid = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
    children[ppid].push_back(pid);
    // Every process goes into children, but only live, non-zombie children of this process are
    // checked for the mark.
    if (ppid != self || (*stat)[close + 2] == 'Z') continue;
    auto env = base::ReadFileLimited("/proc/" + e.name + "/environ", 1 << 16);
    if (!env.ok()) continue;
    // environ is NUL-separated, and the mark must equal a whole entry.
    for (std::size_t start = 0; start < env->size();) {
      std::size_t end = env->find('\0', start);
      if (end == std::string::npos) end = env->size();
      if (std::string_view(*env).substr(start, end - start) == mark) roots.push_back(pid);
      start = end + 1;
    }
  }
  std::vector<pid_t> out;
  std::set<pid_t> seen;
  // Depth-first from the roots through the children map; seen keeps any pid from being listed
  // twice, and descendants need not carry the mark.
  while (!roots.empty()) {
    pid_t p = roots.back();
    roots.pop_back();
    if (!seen.insert(p).second) continue;
    out.push_back(p);
    for (pid_t c : children[p]) roots.push_back(c);
  }
  return out;
}

}  // namespace tarvel::plugins
