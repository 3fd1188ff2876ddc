// Process supervision: the code of a process or WebAssembly plugin runs under a process
// context of its own (not the caller's, so it outlives the call that started it) with a
// supervisor on the plugin loop's thread that hears of each instance's end, counts every
// end it did not ask for as a crash, restarts it under the same session after 1, 2, 4 ...
// 64 s, and fails the plugin at the fifth crash within 10 minutes. No supervisor holds a
// thread of its own.
//
// While an instance runs, its process group is recorded as the empty file run/ID@PGID
// under the plugin directory; a hub that ended without stopping its plugins finds the
// files at its next start and kills those groups whose processes still run in the
// plugin's work directory.
#include <signal.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/recover.h"
#include "plugins/install.h"
#include "plugins/loop.h"
#include "plugins/manager.h"

namespace tarvel::plugins {

namespace {

constexpr std::chrono::seconds kCrashWindow{600};
constexpr std::size_t kCrashLimit = 5;

// The path with its links resolved, or "" when it does not exist.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string runFile(const std::string& dir, std::string_view id, int pgid) {
  return base::JoinPath(base::JoinPath(dir, "run"), fmt::format("{}@{}", id, pgid));
}

}  // namespace

void Process::OnExit(std::function<void(const base::Status&)> done) {
  std::thread([this, done = std::move(done)] { done(Wait()); }).detach();
}

// The code of one start: its process context and the supervisor's end.
struct Manager::Running {
  base::Context ctx = base::Context::Background();
  std::function<void()> cancel;

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
  void AwaitFinish() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return finished; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
};

Manager::~Manager() {
  // Start-all's threads first, so that none starts a plugin after the sweep below.
  life_.second();
  {
    std::unique_lock<std::mutex> lock(mu_);
    supervisorsDone_.wait(lock, [this] { return tasks_ == 0; });
  }
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, run] : procs_) running.push_back(id);
  }
  for (const std::string& id : running) stopSession(id);
  std::unique_lock<std::mutex> lock(mu_);
  supervisorsDone_.wait(lock, [this] { return supervisors_ == 0; });
}

void Manager::stopCode(Running& run, bool wait) {
  run.cancel();
  if (wait) run.AwaitFinish();
}

void Manager::recordGroup(std::string_view id, int pgid) {
  if (pgid <= 0) return;
  if (base::Status st = base::WriteFileAtomic(runFile(dir_, id, pgid), ""); !st.ok())
    log_.Warn("plugin process group not recorded", {{"plugin", std::string(id)}, {"err", st.error()}});
}

void Manager::forgetGroup(std::string_view id, int pgid) {
  if (pgid > 0) (void)base::RemoveAll(runFile(dir_, id, pgid));
}

void Manager::killLeftovers() {
  auto entries = base::ReadDir(base::JoinPath(dir_, "run"));
  if (!entries.ok()) return;
  for (const base::DirEntry& e : *entries) {
    (void)base::RemoveAll(base::JoinPath(base::JoinPath(dir_, "run"), e.name));
    std::size_t at = e.name.rfind('@');
    if (at == std::string::npos || at == 0) continue;
    const std::string id = e.name.substr(0, at);
    int pgid = 0;
    const char* end = e.name.data() + e.name.size();
    auto [ptr, ec] = std::from_chars(e.name.data() + at + 1, end, pgid);
    if (ec != std::errc() || ptr != end || pgid <= 1) continue;
    // Only a group that still runs in the plugin's own work directory is the plugin's: a
    // process id may have been given to something else since.
    const std::string work = realPath(base::JoinPath(base::JoinPath(dir_, "work"), id));
    if (work.empty()) continue;
    bool theirs = false;
    for (pid_t member : base::ProcessGroupMembers(pgid)) {
      auto cwd = base::ProcessWorkingDir(member);
      if (cwd.ok() && (*cwd == work || cwd->starts_with(work + "/"))) theirs = true;
    }
    if (!theirs) continue;
    ::kill(-pgid, SIGKILL);
    log_.Warn("plugin processes of an earlier run stopped", {{"plugin", id}, {"pgid", pgid}});
  }
}

// One start's supervisor. Every step runs on the loop's thread, one at a time.
struct Manager::Supervision : std::enable_shared_from_this<Manager::Supervision> {
  Supervision(Manager& m, std::shared_ptr<Running> r, SessionPtr s, std::string e, std::string w, Limits l)
      : mgr(m), run(std::move(r)), session(std::move(s)), exe(std::move(e)), workDir(std::move(w)), limits(l),
        backoff(m.RestartBackoff.load()) {}

  Manager& mgr;
  const std::shared_ptr<Running> run;
  const SessionPtr session;
  const std::string exe, workDir;
  const Limits limits;
  std::chrono::milliseconds backoff;
  std::vector<base::Time> crashes;
  std::shared_ptr<Process> proc;  // the current instance, until it has ended
  EventLoop::TimerId restartTimer = 0;
  base::Context::CallbackId onDone = 0;
  bool finished = false;
  std::shared_ptr<Supervision> alive;  // itself, until finished

  // Runs one step; a crash inside it ends the supervision rather than the loop.
  template <typename F>
  void step(F&& fn) {
    if (finished) return;
    if (base::RunRecovered(mgr.log_, "plugin supervisor", fn)) finish();
  }

  void watch(std::shared_ptr<Process> p) {
    proc = std::move(p);
    mgr.recordGroup(session->ID(), proc->ProcessGroup());
    if (onDone == 0) {
      alive = shared_from_this();
      // A stop during a back-off wait ends the supervision without a restart.
      onDone = run->ctx.OnDone([weak = weak_from_this()] {
        EventLoop::Get().Post([weak] {
          if (auto self = weak.lock()) self->step([&] { self->stopped(); });
        });
      });
    }
    proc->OnExit([self = shared_from_this(), instance = proc.get()](const base::Status& result) {
      EventLoop::Get().Post([self, instance, result] {
        if (self->proc.get() == instance) self->step([&] { self->ended(result); });
      });
    });
  }

  // Forgets the current instance: its output read, its group no longer recorded.
  void drop() {
    if (!proc) return;
    int pgid = proc->ProcessGroup();
    std::shared_ptr<Process> gone = std::move(proc);
    mgr.forgetGroup(session->ID(), pgid);
    // Released off the loop: a handle may wait for its own threads when destroyed.
    std::thread([gone = std::move(gone)]() mutable { gone.reset(); }).detach();
  }

  void ended(const base::Status& result) {
    const std::string& id = session->ID();
    if (run->ctx.Done()) {
      drop();
      finish();
      return;
    }
    const std::string crash = result.ok() ? std::string("exited") : "exited: " + result.error().message();
    mgr.Log(id, session->Version(), "error", "process " + crash, "runtime");
    const base::Time at = mgr.now();
    crashes.push_back(at);
    std::erase_if(crashes, [&](const base::Time& t) { return at.Sub(t) >= kCrashWindow; });
    {
      std::lock_guard<std::mutex> lock(mgr.mu_);
      if (Installed* rec = mgr.recordLocked(id)) {
        rec->RestartCount++;
        rec->ErrorCount++;
        rec->LastError = Redact(crash);
        if (rec->State == kRunning) (void)moveState(*rec, kDegraded, at);
        rec->Health = "degraded";
        rec->HealthMessage = "restarting after a crash";
        mgr.saveLocked();
      }
    }
    mgr.Metric(id, [](Metrics& x) { x.Restarts++; });
    drop();
    if (crashes.size() >= kCrashLimit) {
      mgr.fail(id, "crashed 5 times in 10 minutes: stopped (restart it from the Store when fixed)", false);
      finish();
      return;
    }
    restartTimer = EventLoop::Get().After(backoff, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->step([&] { self->restart(); });
    });
    if (backoff < std::chrono::seconds(60)) backoff *= 2;
  }

  void restart() {
    restartTimer = 0;
    if (run->ctx.Done()) {
      finish();
      return;
    }
    base::Result<ProcessPtr> next = base::Error("the launcher returned nothing");
    base::Status crashed =
        safeCall([&] { next = mgr.hooks_.Launch(run->ctx, session, exe, workDir, limits); });
    if (crashed.ok() && !next.ok()) crashed = next.error();
    if (!crashed.ok()) {
      mgr.fail(session->ID(), "could not restart: " + crashed.error().message(), false);
      finish();
      return;
    }
    watch(std::shared_ptr<Process>(std::move(next).value()));
  }

  // The process context ended: an instance gets its end from the launcher and reports
  // it; without one, the supervision is over.
  void stopped() {
    if (proc) {
      proc->Kill();  // from the loop: at once
      return;
    }
    if (restartTimer != 0) EventLoop::Get().Cancel(restartTimer);
    finish();
  }

  void finish() {
    if (finished) return;
    finished = true;
    drop();
    if (restartTimer != 0) EventLoop::Get().Cancel(restartTimer);
    run->ctx.RemoveCallback(onDone);
    run->Finish();
    EventLoop::Get().Post([keep = std::move(alive)] {});  // let go once this step is over
    std::lock_guard<std::mutex> lock(mgr.mu_);
    mgr.supervisors_--;
    mgr.supervisorsDone_.notify_all();
  }
};


base::Status Manager::startProcess(const SessionPtr& session, const std::shared_ptr<const Package>& pkg) {
  if (!hooks_.Launch) return base::Error("this Tarvel cannot run plugins with code");
  const Manifest& mf = pkg->Manifest;
  std::string exe = base::JoinPath(unpackedDir(dir_, mf.ID, mf.Version), "runtime");
  if (mf.Runtime.Kind == "process") exe = base::JoinPath(exe, host_.Platform);
  exe = base::JoinPath(exe, mf.Runtime.Entry);
  if (!base::Exists(exe)) {
    RETURN_IF_ERROR(unpack(dir_, *pkg));
    if (!base::Exists(exe)) return base::Error(fmt::format("no executable for {}", host_.Platform));
  }
  const std::string work = base::JoinPath(base::JoinPath(dir_, "work"), mf.ID);
  (void)base::MkdirAll(work, 0700);

  auto run = std::make_shared<Running>();
  std::tie(run->ctx, run->cancel) = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard<std::mutex> lock(mu_);
    procs_[mf.ID] = run;
  }
  base::Result<ProcessPtr> proc = base::Error("the launcher returned nothing");
  base::Status crashed = safeCall([&] { proc = hooks_.Launch(run->ctx, session, exe, work, mf.Runtime.Limits); });
  if (!crashed.ok() || !proc.ok()) {
    run->cancel();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = procs_.find(mf.ID); it != procs_.end() && it->second == run) procs_.erase(it);
    }
    run->Finish();
    return crashed.ok() ? proc.error() : crashed.error();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    supervisors_++;
  }
  auto sup = std::make_shared<Supervision>(*this, run, session, exe, work, session->Manifest().Runtime.Limits);
  EventLoop::Get().Post([sup, p = std::shared_ptr<Process>(std::move(proc).value())]() mutable {
    sup->step([&] { sup->watch(std::move(p)); });
  });
  return base::Ok();
}

}  // namespace tarvel::plugins
