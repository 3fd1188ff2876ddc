// Process supervision: the code of a process or WebAssembly plugin runs under a process
// context of its own (not the caller's, so it outlives the call that started it) with one
// supervisor thread that waits for each instance, counts every end it did not ask for as
// a crash, restarts it under the same session after 1, 2, 4 ... 64 s, and fails the
// plugin at the fifth crash within 10 minutes.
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

// The result of one Wait, handed from the waiter thread to the supervisor.
struct Exit {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;  // guarded by mu
};

}  // namespace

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
  recordGroup(mf.ID, (*proc)->ProcessGroup());
  {
    std::lock_guard<std::mutex> lock(mu_);
    supervisors_++;
  }
  std::thread([this, run, session, exe, work, p = std::move(proc).value()]() mutable {
    (void)base::RunRecovered(log_, "plugin supervisor",
                             [&] { supervise(run, session, exe, work, std::move(p)); });
    run->Finish();
    std::lock_guard<std::mutex> lock(mu_);
    supervisors_--;
    supervisorsDone_.notify_all();
  }).detach();
  return base::Ok();
}

void Manager::supervise(std::shared_ptr<Running> run, SessionPtr session, std::string exe, std::string workDir,
                        ProcessPtr proc) {
  const base::Context& ctx = run->ctx;
  const std::string& id = session->ID();
  const Limits limits = session->Manifest().Runtime.Limits;
  std::chrono::milliseconds backoff = RestartBackoff.load();
  std::vector<base::Time> crashes;
  // Forgets the current instance: its readers done, its group no longer recorded.
  auto drop = [&] {
    int pgid = proc->ProcessGroup();
    proc.reset();
    forgetGroup(id, pgid);
  };
  for (;;) {
    auto exit = std::make_shared<Exit>();
    std::thread waiter([p = proc.get(), exit] {
      base::Status st = p->Wait();
      std::lock_guard<std::mutex> lock(exit->mu);
      exit->result = std::move(st);
      exit->cv.notify_all();
    });
    base::Context::CallbackId wake = ctx.OnDone([exit] {
      std::lock_guard<std::mutex> lock(exit->mu);
      exit->cv.notify_all();
    });
    bool exited;
    {
      std::unique_lock<std::mutex> lock(exit->mu);
      exit->cv.wait(lock, [&] { return exit->result.has_value() || ctx.Done(); });
      exited = exit->result.has_value();
    }
    ctx.RemoveCallback(wake);
    if (!exited) {
      // Stopped: the group already had KILL from the context's end; make sure it is gone.
      proc->Kill();
      waiter.join();
      drop();
      return;
    }
    waiter.join();
    if (ctx.Done()) {
      drop();
      return;
    }
    const base::Status& result = *exit->result;
    const std::string crash = result.ok() ? std::string("exited") : "exited: " + result.error().message();
    Log(id, session->Version(), "error", "process " + crash, "runtime");
    const base::Time at = now();
    crashes.push_back(at);
    std::erase_if(crashes, [&](const base::Time& t) { return at.Sub(t) >= kCrashWindow; });
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (Installed* rec = recordLocked(id)) {
        rec->RestartCount++;
        rec->ErrorCount++;
        rec->LastError = Redact(crash);
        if (rec->State == kRunning) (void)moveState(*rec, kDegraded, at);
        rec->Health = "degraded";
        rec->HealthMessage = "restarting after a crash";
        saveLocked();
      }
    }
    Metric(id, [](Metrics& x) { x.Restarts++; });
    drop();
    if (crashes.size() >= kCrashLimit) {
      fail(id, "crashed 5 times in 10 minutes: stopped (restart it from the Store when fixed)", false);
      return;
    }
    if (!ctx.WaitFor(backoff)) return;
    if (backoff < std::chrono::seconds(60)) backoff *= 2;
    base::Result<ProcessPtr> next = base::Error("the launcher returned nothing");
    base::Status crashed = safeCall([&] { next = hooks_.Launch(ctx, session, exe, workDir, limits); });
    if (crashed.ok() && !next.ok()) crashed = next.error();
    if (!crashed.ok()) {
      fail(id, "could not restart: " + crashed.error().message(), false);
      return;
    }
    proc = std::move(next).value();
    recordGroup(id, proc->ProcessGroup());
  }
}

}  // namespace tarvel::plugins
