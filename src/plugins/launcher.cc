#include "plugins/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "plugins/exec_child.h"

namespace tarvel::plugins {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRateWindow{60};
constexpr std::chrono::seconds kKillGrace{3};

// Every plugin is started from this one thread, which lives as long as the program: a
// child's parent-death signal fires when the thread that started it ends, not only
// when the program does. The object is never destroyed, so the thread may wait on it
// while the program exits.
class LaunchThread {
 public:
  static LaunchThread& Get() {
    static LaunchThread* const thread = new LaunchThread();
    return *thread;
  }

  base::Result<base::ProcessPtr> Spawn(const base::SpawnOptions& options) {
    std::promise<base::Result<base::ProcessPtr>> done;
    std::future<base::Result<base::ProcessPtr>> result = done.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(Job{&options, &done});
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  struct Job {
    const base::SpawnOptions* options;
    std::promise<base::Result<base::ProcessPtr>>* done;
  };

  LaunchThread() { std::thread([this] { run(); }).detach(); }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      try {
        job.done->set_value(base::Process::Spawn(*job.options));
      } catch (...) {
        job.done->set_exception(std::current_exception());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
};

// The handle of one launched child.
class ExecProcess : public Process {
 public:
  ExecProcess(base::ProcessPtr p, base::Context ctx, const LineSink& output)
      : proc_(std::move(p)), pid_(proc_->pid()), ctx_(std::move(ctx)) {
    int stop[2] = {-1, -1};
    if (::pipe2(stop, O_CLOEXEC) == 0) {
      stopRead_.Reset(stop[0]);
      stopWrite_.Reset(stop[1]);
    }
    for (base::UniqueFd* pipe : {&proc_->stdout_pipe(), &proc_->stderr_pipe()}) {
      if (!pipe->valid()) continue;
      readers_.emplace_back([fd = std::move(*pipe), stop = stopRead_.get(), output] {
        drainPluginOutput(fd.get(), output, {.stop_fd = stop, .now = nullptr});
      });
    }
    // The end of the launch context kills the group at once (at once here, too, when it
    // has already ended).
    onDone_ = ctx_.OnDone([p = proc_] { p->Kill(); });
  }

  ~ExecProcess() override {
    ctx_.RemoveCallback(onDone_);
    stopWrite_.Reset();  // the readers take what the pipes still hold and return
    for (std::thread& t : readers_) t.join();
  }

  void Kill() override {
    proc_->SignalGroup(SIGTERM);
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kKillGrace, [this] { return exited_; });
    }
    proc_->Kill();
  }

  base::Status Wait() override {
    base::ExitStatus status = proc_->Wait();
    {
      std::lock_guard<std::mutex> lock(mu_);
      exited_ = true;
    }
    cv_.notify_all();
    // Nothing the plugin started in its group outlives it.
    proc_->Kill();
    ctx_.RemoveCallback(onDone_);
    return base::ExitError(status);
  }

  int ProcessGroup() const override { return pid_; }

 private:
  const std::shared_ptr<base::Process> proc_;
  const int pid_;
  const base::Context ctx_;
  base::Context::CallbackId onDone_ = 0;
  base::UniqueFd stopRead_, stopWrite_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;  // guarded by mu_; set once, when the child has been waited for
};

}  // namespace

void drainPluginOutput(int fd, const LineSink& sink, const DrainOptions& options) {
  const auto clock = options.now ? options.now : [] { return SteadyClock::now(); };
  SteadyClock::time_point windowStart = clock();
  int count = 0;
  auto emit = [&](std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    SteadyClock::time_point t = clock();
    if (t - windowStart > kRateWindow) {
      windowStart = t;
      count = 0;
    }
    if (++count <= kOutputLinesPerMinute) sink(line);
    line.clear();
  };

  std::string line;
  bool dropping = false;  // inside the rest of a line that was cut
  auto feed = [&](const char* p, std::size_t n) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      std::size_t segment = nl != nullptr ? static_cast<std::size_t>(nl - p) : n;
      if (!dropping) line.append(p, std::min(segment, kOutputLineMax - line.size()));
      if (nl != nullptr) {
        if (!dropping) emit(line);
        dropping = false;
        segment++;
      } else if (!dropping && line.size() == kOutputLineMax) {
        emit(line);
        dropping = true;
      }
      p += segment;
      n -= segment;
    }
  };

  char buf[kOutputLineMax];
  bool stopping = false;
  for (;;) {
    if (options.stop_fd >= 0 && !stopping) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (fds[0].revents == 0 && fds[1].revents != 0) {
        // Asked to stop: read what is there now, without waiting for more.
        stopping = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feed(buf, static_cast<std::size_t>(n));
  }
  if (!line.empty() && !dropping) emit(line);
}

LineSink pluginLogSink(Manager& m, const Session& session) {
  return [&m, id = session.ID(), version = session.Version()](std::string_view line) {
    m.Log(id, version, "info", line, "stdout");
  };
}

std::vector<std::string> pluginEnvironment(std::string_view apiURL, std::string_view token, std::string_view id,
                                           std::string_view version, std::string_view workDir) {
  const char* tz = std::getenv("TZ");
  auto var = [](std::string_view name, std::string_view value) { return std::string(name) + "=" + std::string(value); };
  return {var("TARVEL_PLUGIN_API", apiURL), var("TARVEL_PLUGIN_TOKEN", token), var("TARVEL_PLUGIN_ID", id),
          var("TARVEL_PLUGIN_VERSION", version), var("HOME", workDir), var("TMPDIR", workDir),
          var("PATH", "/usr/bin:/bin"), var("TZ", tz != nullptr ? tz : "")};
}

int startupNice(std::string_view startup) {
  if (startup == "background") return 10;
  if (startup == "low") return 15;
  return 0;
}

base::Result<ProcessPtr> launchProcess(const base::Context& ctx, ProcessLaunch launch) {
  auto orDefault = [](std::int64_t v, long long fallback) { return std::to_string(v == 0 ? fallback : v); };
  base::SpawnOptions o;
  o.program = launch.program;
  o.argv = {launch.program,
            kPluginExecWord,
            orDefault(launch.limits.MemoryMB, kDefaultMemoryMB),
            orDefault(launch.limits.CPUSeconds, kDefaultCPUSeconds),
            orDefault(launch.limits.OpenFiles, kDefaultOpenFiles),
            launch.executable};
  o.env = std::move(launch.env);
  o.dir = launch.workDir;
  o.new_process_group = true;
  o.out = base::Stdio::Pipe();
  o.err = base::Stdio::Pipe();
  if (int nice = startupNice(launch.startup); nice > 0) {
    o.nice = nice;
    o.nice_best_effort = true;
  }
  o.parent_death_signal = SIGKILL;
  TRY(base::ProcessPtr p, LaunchThread::Get().Spawn(o));
  return ProcessPtr(std::make_unique<ExecProcess>(std::move(p), ctx, launch.output));
}

}  // namespace tarvel::plugins
