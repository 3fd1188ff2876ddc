/*
 * Launches plugin programs as contained child processes and watches them from the event loop.
 * spawnChild runs on the loop's thread and tries a PID namespace and a per-plugin cgroup. When the
 * kernel refuses one of them, it retries without it and falls back to limits, and a namespace
 * refusal is remembered for the whole process. A Child owns the pidfd and the output pipes, turns
 * output into rate-limited lines through OutputLines, and on exit kills whatever the plugin left,
 * drains its output and wakes anyone waiting. ExecProcess is the handle given to callers: it posts
 * signals to the loop and blocks on the Child's condition variable. The containments map records
 * each running plugin's isolation for runningContainment.
 */
#include "plugins/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "plugins/exec_child.h"
#include "plugins/loop.h"

namespace tarvel::plugins {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Lines are counted in fixed windows. A window restarts when a line arrives more than 60 seconds
// after it began, so this is not a sliding window.
constexpr std::chrono::seconds kRateWindow{60};
// How long Kill waits after SIGTERM before it sends KILL.
constexpr std::chrono::seconds kKillGrace{3};

std::mutex containmentMu;
// An entry is written when a child starts and erased in that child's onExit.
std::map<std::string, Containment, std::less<>> containments;  // guarded by containmentMu; by plugin id

// What the kernel refused once, so that later launches go straight to the fallback.
std::atomic<bool> namespacesRefused{false};
// The no-cgroup notice is logged only on the first launch.
std::atomic<bool> cgroupToldOnce{false};

// A status that is neither an exit nor a signal is returned with default fields.
base::ExitStatus decode(int raw) {
  base::ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
    s.core_dumped = WCOREDUMP(raw);
  }
  return s;
}

// Reaps a process this hub adopted and killed, once it has ended.
void reapAdopted(pid_t pid) {
  // The pidfd becomes readable when the process ends, and the reap is done then. Without a pidfd,
  // only one non-blocking waitpid is tried.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    (void)::waitpid(pid, nullptr, WNOHANG);
    return;
  }
  EventLoop::Get().Watch(fd, EPOLLIN, [pid, fd](std::uint32_t) {
    (void)::waitpid(pid, nullptr, WNOHANG);
    EventLoop::Get().Unwatch(fd);
    ::close(fd);
  });
}

// One launched child, as the loop sees it. Loop thread only, except mu and what it
// guards.
struct Child {
  // Both line assemblers feed the same sink, so stdout and stderr lines arrive at one place.
  Child(ContainedChild c, std::string pluginID, std::optional<PluginCgroup> group, bool ns, const LineSink& sink)
      : pid(c.pid),
        pidfd(std::move(c.pidfd)),
        out(std::move(c.out)),
        err(std::move(c.err)),
        outLines(sink),
        errLines(sink),
        cgroup(std::move(group)),
        namespaced(ns),
        id(std::move(pluginID)) {}

  const pid_t pid;
  base::UniqueFd pidfd, out, err;
  OutputLines outLines, errLines;
  std::optional<PluginCgroup> cgroup;
  const bool namespaced;
  const std::string id;
  bool ended = false;
  base::Status result = base::Ok();
  // Callbacks added through OnExit before the end. onExit runs each one once with the result.
  std::vector<std::function<void(const base::Status&)>> waiters;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // guarded by mu; set once, when the child has been reaped

  // Each output fd is made non-blocking, so that read gets EAGAIN instead of stalling the loop
  // thread.
  static void Start(const std::shared_ptr<Child>& c) {
    EventLoop& loop = EventLoop::Get();
    loop.Watch(c->pidfd.get(), EPOLLIN, [c](std::uint32_t) { c->onExit(); });
    for (const auto& stream : {std::pair{&c->out, &c->outLines}, std::pair{&c->err, &c->errLines}}) {
      base::UniqueFd* fd = stream.first;
      OutputLines* lines = stream.second;
      if (!fd->valid()) continue;
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
      loop.Watch(fd->get(), EPOLLIN, [c, fd, lines](std::uint32_t) { c->read(*fd, *lines, false); });
    }
  }

  // Reads what the stream holds (everything, when draining); closes it at its end.
  void read(base::UniqueFd& fd, OutputLines& lines, bool drain) {
    char buf[kOutputLineMax];
    // Outside draining, a wakeup reads at most four buffers, so one chatty stream cannot hold the
    // loop. When draining, EAGAIN falls through to the end branch and closes the stream.
    for (int rounds = 0; fd.valid() && (drain || rounds < 4); rounds++) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !drain) return;
      if (n <= 0) {
        lines.Finish();
        EventLoop::Get().Unwatch(fd.get());
        fd.Reset();
        return;
      }
      lines.Feed(buf, static_cast<std::size_t>(n));
    }
  }

  // KILL to the plugin and everything of it that can be named.
  void killAll() {
    // KILL goes three ways: by pidfd to the child, by negative pid to its process group, and
    // through the cgroup. After the reap, ended stops signals to a pid the system may have reused.
    if (ended) return;
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    ::kill(-pid, SIGKILL);
    if (cgroup) cgroup->Kill();
  }

  void signalGroup(int sig) {
    if (ended) return;
    ::kill(-pid, sig);
    // The first process of a PID namespace takes no signal's default action: one it
    // neither catches nor ignores ends it as it would end any other process.
    if (namespaced && defaultAction(sig)) sig = SIGKILL;
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  }

  // Reads the hex SigCgt and SigIgn masks from /proc/PID/status, where signal n is bit n-1.
  // Example: SIGTERM, 15, is 0x4000. If neither mask has that bit, the default action applies. A
  // missing mask line reads as 0, and an unreadable status gives false, so there is no escalation
  // to KILL.
  bool defaultAction(int sig) const {
    auto status = base::ReadFileLimited(fmt::format("/proc/{}/status", pid), 1 << 16);
    if (!status.ok()) return false;
    auto mask = [&](std::string_view name) -> std::uint64_t {
      std::size_t at = status->find(std::string("\n") + std::string(name) + ":");
      if (at == std::string::npos) return 0;
      return std::strtoull(status->c_str() + at + name.size() + 2, nullptr, 16);
    };
    const std::uint64_t bit = 1ULL << (sig - 1);
    return ((mask("SigCgt") | mask("SigIgn")) & bit) == 0;
  }

  void onExit() {
    int raw = 0;
    // A result of 0 means the child has not ended yet, so the watch stays. Any result other than
    // the pid gives an Ok result.
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == 0) return;
    // Shutdown runs in this order: mark the child ended and stop watching it; kill what remains;
    // drain both streams to their end; start removing the cgroup; forget the containment; wake the
    // threads blocked in awaitExit; and run the OnExit callbacks.
    result = r == pid ? base::ExitError(decode(raw)) : base::Ok();
    ended = true;
    EventLoop::Get().Unwatch(pidfd.get());
    // Nothing the plugin started outlives it: its PID namespace went with it; its group,
    // its cgroup and what the hub adopted from it go now.
    ::kill(-pid, SIGKILL);
    if (cgroup) cgroup->Kill();
    if (!namespaced) {
      // Without a PID namespace the hub is the subreaper, so processes the plugin left behind are
      // killed and reaped here one by one.
      for (pid_t p : adoptedOf(id)) {
        ::kill(p, SIGKILL);
        reapAdopted(p);
      }
    }
    read(out, outLines, true);
    read(err, errLines, true);
    if (cgroup) removeGroup(std::move(*cgroup), 0);
    {
      std::lock_guard<std::mutex> lock(containmentMu);
      containments.erase(id);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      exited = true;
    }
    cv.notify_all();
    std::vector<std::function<void(const base::Status&)>> done;
    // The callbacks are moved out of waiters before any of them runs.
    done.swap(waiters);
    for (auto& fn : done) fn(result);
  }

  // A cgroup is removed once the kernel has seen its last process go.
  static void removeGroup(PluginCgroup g, int tries) {
    // Removal is retried every 100 ms, for 51 attempts over about five seconds, and then given up
    // without a report.
    if (g.Remove() || tries >= 50) return;
    auto held = std::make_shared<PluginCgroup>(std::move(g));
    EventLoop::Get().After(std::chrono::milliseconds(100), [held, tries] { removeGroup(std::move(*held), tries + 1); });
  }
};

// The handle of one launched child.
class ExecProcess : public Process {
 public:
  ExecProcess(std::shared_ptr<Child> c, base::Context ctx) : child_(std::move(c)), ctx_(std::move(ctx)) {
    // The end of the launch context kills the plugin at once (at once here, too, when it
    // has already ended).
    onDone_ = ctx_.OnDone([c = child_] { EventLoop::Get().Post([c] { c->killAll(); }); });
  }

  ~ExecProcess() override {
    ctx_.RemoveCallback(onDone_);
    std::shared_ptr<Child> c = child_;
    EventLoop::Get().Post([c] { c->killAll(); });
    // On the loop thread this does not wait, because onExit, which sets exited, runs on that same
    // thread.
    if (!EventLoop::Get().InLoop()) awaitExit(std::nullopt);
  }

  void Kill() override {
    std::shared_ptr<Child> c = child_;
    // The loop thread cannot wait for the exit, so it sends KILL at once.
    if (EventLoop::Get().InLoop()) {
      c->killAll();
      return;
    }
    // SIGTERM first, then up to kKillGrace for the exit, then KILL. The KILL does nothing when the
    // child has already ended.
    EventLoop::Get().Post([c] { c->signalGroup(SIGTERM); });
    awaitExit(kKillGrace);
    EventLoop::Get().Post([c] { c->killAll(); });
  }

  base::Status Wait() override {
    awaitExit(std::nullopt);
    // result is loop-thread state, so it is read through Call on the loop.
    return EventLoop::Get().Call([c = child_] { return c->result; });
  }

  void OnExit(std::function<void(const base::Status&)> done) override {
    EventLoop::Get().Post([c = child_, done = std::move(done)]() mutable {
      // ended and waiters are only touched on the loop. A callback added after the end runs at
      // once there.
      if (c->ended) {
        done(c->result);
      } else {
        c->waiters.push_back(std::move(done));
      }
    });
  }

  // The child leads its own process group, so its pid is the group id that kill(-pid) uses.
  int ProcessGroup() const override { return child_->pid; }

 private:
  void awaitExit(std::optional<SteadyClock::duration> within) {
    std::unique_lock<std::mutex> lock(child_->mu);
    if (within) {
      child_->cv.wait_for(lock, *within, [this] { return child_->exited; });
    } else {
      child_->cv.wait(lock, [this] { return child_->exited; });
    }
  }

  const std::shared_ptr<Child> child_;
  const base::Context ctx_;
  base::Context::CallbackId onDone_ = 0;
};

// Starts the child on the loop's thread with the containment the kernel allows.
base::Result<std::shared_ptr<Child>> spawnChild(const ProcessLaunch& launch, ContainedSpawn spawn,
                                                std::uint64_t memoryBytes) {
  std::optional<PluginCgroup> group;
  const CgroupPlace& place = cgroupPlace();
  // An empty parent means no cgroup is available. The reason is logged once for the whole process,
  // and a failed Make is warned about on every launch.
  if (place.parent.empty()) {
    if (!cgroupToldOnce.exchange(true))
      launch.log.Info("plugins without a cgroup: memory and processes bounded by limits", {{"reason", place.reason}});
  } else {
    auto made = PluginCgroup::Make(place.parent, launch.id, memoryBytes);
    if (made.ok()) {
      group = std::move(made).value();
    } else {
      launch.log.Warn("plugin cgroup not made: memory and processes bounded by limits",
                      {{"plugin", launch.id}, {"err", made.error()}});
    }
  }
  // Each retry first drops one feature, namespaces or the cgroup, so the loop runs at most three
  // times. Any other error removes the group and returns.
  for (;;) {
    spawn.namespaces = !namespacesRefused.load();
    spawn.cgroupFd = group ? group->fd() : -1;
    // A sanitizer build's helper could not start under the bound (its runtime's shadow memory).
    spawn.addressSpace = group || !base::SanitizerBuild().empty() ? 0 : memoryBytes + kAddressSpaceHeadroom;
    // Only a user namespace of its own counts the plugin's processes apart from the hub's.
    spawn.processes = group || !spawn.namespaces ? 0 : kPluginProcessLimit;
    base::Result<ContainedChild> child = spawnContained(spawn);
    if (!child.ok() && child.error().code() == "namespaces" && spawn.namespaces) {
      if (!namespacesRefused.exchange(true)) {
        launch.log.Warn("plugins run without namespaces: the hub reaps what they leave as their subreaper",
                        {{"err", child.error()}});
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
      }
      continue;
    }
    if (!child.ok() && child.error().code() == "cgroup" && group) {
      launch.log.Warn("plugin cgroup refused: memory and processes bounded by limits",
                      {{"plugin", launch.id}, {"err", child.error()}});
      (void)group->Remove();
      group.reset();
      continue;
    }
    if (!child.ok()) {
      if (group) (void)group->Remove();
      return child.error();
    }
    // This records what the launch actually got, which may be less than hostContainment reports
    // for later launches.
    Containment c{spawn.namespaces ? kIsolationNamespaces : kIsolationSubreaper, group ? kBoundsCgroup : kBoundsRlimit,
                  group ? group->dir() : ""};
    {
      std::lock_guard<std::mutex> lock(containmentMu);
      containments[launch.id] = c;
    }
    auto started = std::make_shared<Child>(std::move(child).value(), launch.id, std::move(group), spawn.namespaces,
                                           launch.output);
    Child::Start(started);
    return started;
  }
}

}  // namespace

// Without a given clock, steady_clock is used. The rate window starts at construction.
OutputLines::OutputLines(LineSink sink, Now now)
    : sink_(std::move(sink)), now_(now ? std::move(now) : Now([] { return SteadyClock::now(); })), windowStart_(now_()) {}

void OutputLines::emit() {
  while (!line_.empty() && (line_.back() == '\r' || line_.back() == '\n')) line_.pop_back();
  SteadyClock::time_point t = now_();
  if (t - windowStart_ > kRateWindow) {
    windowStart_ = t;
    count_ = 0;
  }
  if (++count_ <= kOutputLinesPerMinute) sink_(line_);
  line_.clear();
}

// Lines are split at '\n' and capped at kOutputLineMax. Example with a cap of 4: the chunk
// "abcdefg" emits "abcd" and starts dropping. The next chunk, "h\nxy", drops "h", ends the drop at
// the newline, and buffers "xy".
void OutputLines::Feed(const char* p, std::size_t n) {
  while (n > 0) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    std::size_t segment = nl != nullptr ? static_cast<std::size_t>(nl - p) : n;
    if (!dropping_) line_.append(p, std::min(segment, kOutputLineMax - line_.size()));
    if (nl != nullptr) {
      if (!dropping_) emit();
      dropping_ = false;
      segment++;
    } else if (!dropping_ && line_.size() == kOutputLineMax) {
      emit();
      dropping_ = true;
    }
    p += segment;
    n -= segment;
  }
}

void OutputLines::Finish() {
  // A partial last line is emitted unless it was already cut off at the cap.
  if (!line_.empty() && !dropping_) emit();
  line_.clear();
  dropping_ = false;
}

void drainPluginOutput(int fd, const LineSink& sink, const DrainOptions& options) {
  OutputLines lines(sink, options.now);
  char buf[kOutputLineMax];
  bool stopping = false;
  for (;;) {
    if (options.stop_fd >= 0 && !stopping) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      // The drain stops only when the stop fd is ready and the output fd has nothing. After that
      // it reads without blocking until EAGAIN or EOF ends the loop. Without a stop fd, reads
      // block until EOF or an error.
      if (fds[0].revents == 0 && fds[1].revents != 0) {
        // Asked to stop: read what is there now, without waiting for more.
        stopping = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.Feed(buf, static_cast<std::size_t>(n));
  }
  lines.Finish();
}

LineSink pluginLogSink(Manager& m, const Session& session) {
  // The sink keeps a reference to the manager, so the manager must outlive it. Every line is
  // logged at info level with the source "stdout".
  return [&m, id = session.ID(), version = session.Version()](std::string_view line) {
    m.Log(id, version, "info", line, "stdout");
  };
}

std::vector<std::string> pluginEnvironment(std::string_view apiURL, std::string_view token, std::string_view id,
                                           std::string_view version, std::string_view workDir) {
  const char* tz = std::getenv("TZ");
  auto var = [](std::string_view name, std::string_view value) { return std::string(name) + "=" + std::string(value); };
  // HOME and TMPDIR both point at the work directory. TZ is passed as an empty value when the host
  // has none.
  return {var("TARVEL_PLUGIN_API", apiURL), var("TARVEL_PLUGIN_TOKEN", token), var("TARVEL_PLUGIN_ID", id),
          var("TARVEL_PLUGIN_VERSION", version), var("HOME", workDir), var("TMPDIR", workDir),
          var("PATH", "/usr/bin:/bin"), var("TZ", tz != nullptr ? tz : "")};
}

int startupNice(std::string_view startup) {
  if (startup == "background") return 10;
  if (startup == "low") return 15;
  // Any startup value other than these two gives 0.
  return 0;
}

base::Result<ProcessPtr> launchProcess(const base::Context& ctx, ProcessLaunch launch) {
  // A limit of 0 means the default. Example: MemoryMB 128 gives the argument "128" and 134217728
  // bytes, from 128 << 20. A negative MemoryMB gives 0 bytes.
  auto orDefault = [](std::int64_t v, long long fallback) { return v == 0 ? fallback : static_cast<long long>(v); };
  const long long memoryMB = orDefault(launch.limits.MemoryMB, kDefaultMemoryMB);
  ContainedSpawn spawn;
  spawn.program = launch.program;
  // The order of the arguments is fixed: program, the exec word, memory in MB, CPU seconds, open
  // files, then the plugin executable.
  spawn.argv = {launch.program,
                kPluginExecWord,
                std::to_string(memoryMB),
                std::to_string(orDefault(launch.limits.CPUSeconds, kDefaultCPUSeconds)),
                std::to_string(orDefault(launch.limits.OpenFiles, kDefaultOpenFiles)),
                launch.executable};
  spawn.env = std::move(launch.env);
  spawn.dir = launch.workDir;
  spawn.nice = startupNice(launch.startup);
  const std::uint64_t memoryBytes = memoryMB > 0 ? static_cast<std::uint64_t>(memoryMB) << 20 : 0;
  auto start = [&] { return spawnChild(launch, std::move(spawn), memoryBytes); };
  // Spawning happens on the loop thread, and the caller's thread waits for the result through
  // Call.
  TRY(std::shared_ptr<Child> child, EventLoop::Get().Call(start));
  return ProcessPtr(std::make_unique<ExecProcess>(std::move(child), ctx));
}

Containment hostContainment() {
  // This reports what a launch made now would get, based on the remembered namespace refusal and
  // the cgroup place, not what any running child has.
  const CgroupPlace& place = cgroupPlace();
  return Containment{namespacesRefused.load() ? kIsolationSubreaper : kIsolationNamespaces,
                     place.parent.empty() ? kBoundsRlimit : kBoundsCgroup, place.parent};
}

std::optional<Containment> runningContainment(std::string_view id) {
  std::lock_guard<std::mutex> lock(containmentMu);
  auto it = containments.find(id);
  // Without a running child of that id, the result is nullopt.
  if (it == containments.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvel::plugins
