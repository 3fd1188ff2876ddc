// The plugin runtime's start-up and shutdown: crash recovery from the journal, start-all
// with the boot count and safe mode, and stop-all.
#include <fmt/format.h>

#include <thread>

#include "base/files.h"
#include "base/recover.h"
#include "plugins/install.h"
#include "plugins/manager.h"

namespace tarvel::plugins {

namespace {

// How long the spawned start task waits before starting the background class, and then the low
// class, when StagedStart is on.
constexpr std::chrono::seconds kBackgroundDelay{5};
constexpr std::chrono::seconds kLowDelay{15};

// States a record can hold only while its process was live or being changed. After a restart no
// process holds them, so Recover's sweep resets such records to stopped.
bool claimsToRun(std::string_view state) {
  return state == kRunning || state == kDegraded || state == kUpdating || state == kStarting || state == kRollingBack;
}

}  // namespace

// Raises tasks_ under mu_ before the thread exists, so a waiter on supervisorsDone_ never misses a
// task that has not started yet. The detached thread runs fn through base::RunRecovered with the
// name and log, ignores its result, then lowers tasks_ and wakes every waiter.
void Manager::spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_++;
  }
  std::thread([this, name = std::move(name), fn = std::move(fn)] {
    (void)base::RunRecovered(log_, name, fn);
    std::lock_guard<std::mutex> lock(mu_);
    tasks_--;
    supervisorsDone_.notify_all();
  }).detach();
}

// Works on a copy of the journal taken under mu_, so file work on one plugin runs under that
// plugin's op lock without holding mu_. Each entry is handled by its op: an install is removed, an
// uninstall is finished with data kept, an update is undone or rolled back; entries of any other
// op stay in the journal. A final sweep under mu_ resets records that claim a run nobody holds and
// marks records whose package file is gone, then saves once. Returns one note per handled install,
// uninstall and update entry that had a previous record.
std::vector<std::string> Manager::Recover(const base::Context& ctx) {
  std::vector<JournalEntry> journal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    journal = doc_.Journal;
  }
  // Drops every entry of the id whatever its op, which is why the loop re-checks the live journal
  // before handling the next entry; the caller holds mu_.
  auto dropJournalLocked = [this](const std::string& id) {
    std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
  };
  std::vector<std::string> notes;
  for (const JournalEntry& e : journal) {
    auto op = opLock(e.ID);
    std::lock_guard<std::recursive_mutex> opGuard(*op);
    {
      // An earlier entry of the same plugin may have ended its journal already.
      std::lock_guard<std::mutex> lock(mu_);
      if (std::none_of(doc_.Journal.begin(), doc_.Journal.end(),
                       [&](const JournalEntry& j) { return j.ID == e.ID && j.Op == e.Op; }))
        continue;
    }
    if (e.Op == "install") {
      removePluginFiles(dir_, e.ID);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The record is removed only when it names the version being installed and never reached
        // kInstalled; a record with another version, or one that did reach kInstalled, stays.
        if (const Installed* rec = recordLocked(e.ID); rec != nullptr && rec->Version == e.To && rec->State != kInstalled) {
          doc_.Plugins.erase(e.ID);
          packages_.erase(e.ID);
        }
        dropJournalLocked(e.ID);
        saveLocked();
      }
      notes.push_back(e.ID + ": an interrupted installation was removed");
    } else if (e.Op == "uninstall") {
      (void)finishUninstall(e.ID, false);
      notes.push_back(e.ID + ": an interrupted uninstall was finished (its data kept)");
    } else if (e.Op == "update") {
      // An update entry without a previous record cannot be restored, so it is handed to
      // abortUpdate and gives no note.
      if (!e.PrevRecord) {
        abortUpdate(e.ID);
        continue;
      }
      const Installed& prev = *e.PrevRecord;
      // Never the files of a version the record before the update names.
      const Staging staged = stagingFor(dir_, e.ID, e.To, prev.Version, prev.PreviousVersion);
      // At the staged stage only staged files exist, so deleting them and putting back the
      // previous record is enough. The cached package is dropped so that StartAll opens it afresh
      // through PackageOf.
      if (e.Stage == "staged") {
        removeStaged(staged);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (Installed* rec = recordLocked(e.ID)) *rec = prev;
          packages_.erase(e.ID);
          dropJournalLocked(e.ID);
          saveLocked();
        }
        notes.push_back(e.ID + ": an interrupted update was undone before it changed anything");
      } else {
        (void)rollback(ctx, e.ID, "Tarvel restarted during the update (" + e.Stage + ")", prev);
        removeStaged(staged);
        notes.push_back(e.ID + ": an interrupted update was rolled back to " + e.From);
      }
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, rec] : doc_.Plugins) {
    // A plugin that a rollback above started again runs on; only records that claim a
    // run nobody holds are reset.
    if (sessions_.count(id) != 0) continue;
    // Skipped for ids that have a session (the continue above), so a plugin a rollback restarted
    // keeps its running state.
    if (claimsToRun(rec.State)) {
      rec.State = std::string(kStopped);
      rec.Health = "stopped";
    }
    // Runs after the reset above: a record whose package file for its version is gone becomes
    // stopped with failed health, whatever its state was.
    if (!base::Exists(packagePath(dir_, id, rec.Version))) {
      rec.Health = "failed";
      rec.HealthMessage = "package missing (restore it from the Store)";
      rec.State = std::string(kStopped);
    }
  }
  saveLocked();
  return notes;
}

// Walks the full dependency order and starts only the ids of class cls, so within a class a
// dependency starts before what needs it. Stops at once when ctx is done. Each id in order has a
// class, since the map is built from the same order. A failed Start adds "id: text" to notes.
void Manager::startClass(const base::Context& ctx, int cls, const std::vector<std::string>& order,
                         const std::map<std::string, int>& classes, std::vector<std::string>* notes) {
  for (const std::string& id : order) {
    if (ctx.Done()) return;
    if (classes.at(id) != cls) continue;
    std::optional<Installed> rec = Get(id);
    // A plugin that runs already (a rollback at recovery started it) is not started twice.
    if (!rec || !rec->Enabled || Session(id) != nullptr) continue;
    if (OpStatus st = Start(ctx, id); !st.ok()) notes->push_back(id + ": " + st.Text());
  }
}

// Counts this boot before anything starts and saves the count, so a crash during start-up still
// counts. The count returns to zero only when the boot task sees GoodBootAfter pass, or on
// LeaveSafeMode. With two earlier unfinished boots the third makes it 3, which is above 2, and
// turns safe mode on and keeps it on across restarts. Critical and interactive plugins start
// before this returns and their failures are the returned notes; background and low plugins start
// in a spawned task whose failures are only logged.
std::vector<std::string> Manager::StartAll(const base::Context& ctx) {
  bool safeModeNow = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    doc_.BootFailures++;
    if (doc_.BootFailures > 2 && !doc_.SafeMode) {
      doc_.SafeMode = true;
      safeModeNow = true;
    }
    saveLocked();
  }
  if (safeModeNow)
    log_.Warn(
        "plugin safe mode: Tarvel restarted repeatedly while plugins were starting; local-development plugins stay off");

  std::map<std::string, Manifest> manifests;
  std::vector<std::string> unopened;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Manifests already opened are taken under mu_; the rest are opened through PackageOf after
    // the lock is released. An id whose package does not open gets no manifest, so it is not in
    // the order and is not started.
    for (const auto& [id, rec] : doc_.Plugins) {
      if (auto it = packages_.find(id); it != packages_.end())
        manifests[id] = it->second->Manifest;
      else
        unopened.push_back(id);
    }
  }
  for (const std::string& id : unopened)
    if (auto pkg = PackageOf(id)) manifests[id] = pkg->Manifest;

  std::vector<std::string> notes;
  std::vector<std::string> order;
  if (auto sorted = DependencyOrder(manifests); sorted.ok()) {
    order = std::move(sorted).value();
  } else {
    notes.push_back(sorted.error().message());
    for (const auto& [id, m] : manifests) order.push_back(id);
  }
  const std::map<std::string, int> classes = startupClasses(order, manifests);
  startClass(ctx, kStartCritical, order, classes, &notes);
  startClass(ctx, kStartInteractive, order, classes, &notes);

  // The later classes and the good-boot mark run on, and end with ctx or the manager.
  auto [later, cancel] = base::Context::WithCancel(ctx);
  (void)life_.first.OnDone(cancel);
  // Read once, before spawning; when it is false, the task starts the background and low classes
  // one after the other without waiting.
  const bool staged = StagedStart.load();
  spawn("plugin start", [this, later = later, order, classes, staged] {
    const std::pair<int, std::chrono::seconds> steps[] = {{kStartBackground, kBackgroundDelay},
                                                           {kStartLow, kLowDelay}};
    for (const auto& [cls, delay] : steps) {
      // WaitFor returns false when later is cancelled; the task then returns and the remaining
      // classes are not started.
      if (staged && !later.WaitFor(delay)) return;
      std::vector<std::string> failed;
      startClass(later, cls, order, classes, &failed);
      for (const std::string& note : failed) log_.Warn("plugin start", {{"note", note}});
    }
  });
  spawn("plugin boot", [this, later = later] {
    // Only a boot that lasts GoodBootAfter without being cancelled resets the count; a manager
    // that goes away sooner leaves the count as it is.
    if (!later.WaitFor(GoodBootAfter.load())) return;
    std::lock_guard<std::mutex> lock(mu_);
    doc_.BootFailures = 0;
    saveLocked();
  });
  return notes;
}

// Clears both fields, so the next StartAll counts from one again.
void Manager::LeaveSafeMode() {
  std::lock_guard<std::mutex> lock(mu_);
  doc_.SafeMode = false;
  doc_.BootFailures = 0;
  saveLocked();
}

// Collects the ids with a session and those with only a process, under mu_. Each is then stopped
// under its op lock without holding mu_, so a stop does not run alongside an operation on the same
// plugin. Record states are left unchanged; the next Recover resets them.
void Manager::StopAll() {
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, s] : sessions_) running.push_back(id);
    for (const auto& [id, run] : procs_)
      if (sessions_.count(id) == 0) running.push_back(id);
  }
  for (const std::string& id : running) {
    auto op = opLock(id);
    std::lock_guard<std::recursive_mutex> opGuard(*op);
    stopSession(id);
  }
}

}  // namespace tarvel::plugins
