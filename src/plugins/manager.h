// The plugin manager: the one object of the plugin runtime. It holds the records of the
// installed plugins and keeps them in "state.json" of the plugin directory, moves them
// only along the lifecycle table (state.h), holds the plugin switches, one log ring and
// one set of counters per plugin, a cache of opened packages and the live Session of
// every running plugin. The hub builds one manager at start and gives it to its store
// routes, its Plugin API and the lab; every lifecycle operation is a method here.
//
// The plugin directory holds:
//   state.json                  the records (StateDoc), one space of indent per level
//   packages/ID/VERSION.tvx     the stored package of every kept version
//   unpacked/ID/VERSION/        the package's runtime/ files
//   data/ID/store.json          the plugin's private storage (storage.h)
//   work/ID                     the working directory of the plugin's process
//   snapshots/ID@VERSION.json   data snapshots taken for updates
//   run/ID@PGID                 one empty file per process group of running code
//
// Concurrency: one lock guards the document, the records, the switches and every map of
// the manager; each public reader takes it for its whole work and returns copies. The
// document is written while the lock is held. Hooks, log entries and the other blocks'
// own locks (rings, buckets, inboxes, storages) are never used under it; they are
// innermost locks below it. Sessions read their plugin's record under it. Above it, each
// plugin has a lifecycle lock that install, start, stop, restart, enable and disable hold
// for their whole run (lock order: the lifecycle lock, then the manager's lock); the
// start hooks and the launch run under the lifecycle lock only.
//
// Update, rollback and uninstall (update.cc, rollback.cc) hold the plugin's lifecycle lock
// for their whole run as well, the health gate of an update included, and journal their
// work in state.json so that Recover (recover.cc) undoes, rolls back or finishes what a
// hub that stopped in the middle left; StartAll then starts the enabled plugins in
// dependency order and counts the boot for safe mode.
//
// Code plugins are supervised on the plugin loop's thread (supervise.cc, loop.h), and
// start-all has two background threads; the destructor ends them all and waits for them.
//
// Lifetime: the manager must outlive every Session it hands out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "plugins/flags.h"
#include "plugins/lifecycle.h"
#include "plugins/observe.h"
#include "plugins/package.h"
#include "plugins/registry.h"
#include "plugins/report.h"
#include "plugins/state.h"
#include "plugins/storage.h"

namespace tarvel::base {
class FileOps;
}

namespace tarvel::plugins {

class Manager;

inline constexpr const char kStateFile[] = "state.json";

// One plugin's counters with the lock that guards them, so that counting a call waits
// for no other plugin.
struct MetricsCell {
  std::mutex mu;
  Metrics counters;  // guarded by mu
};

// A running plugin as the hub knows it: the identity the Plugin API authenticates with
// its token, with the plugin's permissions, settings, call budgets, inbox and private
// storage. Made by Manager::Start; valid until the session is stopped, and usable
// (answering as a stopped plugin would) as long as the manager lives. Thread-safe.
class Session {
 public:
  Session(Manager* m, std::shared_ptr<const Package> pkg, const Installed& rec, std::string token);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Version() const { return version_; }
  const std::string& Tier() const { return tier_; }
  const plugins::Manifest& Manifest() const { return pkg_->Manifest; }
  // The package's files, for the views and assets the hub serves.
  const FileMap& Files() const { return pkg_->Files; }
  // The record's granted permissions when the session was made.
  const std::set<std::string>& Granted() const { return granted_; }
  // "tvxt_" and 32 characters.
  const std::string& Token() const { return token_; }
  // Plugin API calls a minute.
  std::int64_t CallLimit() const { return static_cast<std::int64_t>(calls_.Capacity()); }

  // Whether the plugin may use a permission now: the empty one always; one this build
  // never grants, never; otherwise when the record's granted list holds it (grants and
  // revocations apply at once: the list is read again whenever the manager's state
  // changed).
  bool Can(std::string_view permission) const;
  // The record's settings, every secret that has a value as {"secretRef": key, "set":
  // true}; empty once the record is gone.
  std::map<std::string, base::Json> Settings() const;
  // One unit of the call or the action budget, when there is one.
  bool AllowCall();
  bool AllowAction();
  // Queues a message (at the manager's current time when `at` is the zero time) and
  // counts it in the plugin's metrics.
  void Push(std::string id, std::string kind, base::Time at, base::Json payload, std::string correlation = "");
  // Up to max of the oldest messages (max outside 1..100 means 100); when none is queued,
  // waits up to `wait` for one, or until ctx ends, and returns what is queued then.
  std::vector<InboxMessage> Poll(const base::Context& ctx, int max, std::chrono::milliseconds wait);
  // Poll's wait for a caller that holds no thread (Inbox::OnPush), and whether any
  // message is queued now.
  std::uint64_t OnMessage(std::function<void()> fn) { return box_.OnPush(std::move(fn)); }
  void CancelOnMessage(std::uint64_t id) { box_.CancelOnPush(id); }
  bool HasMessages() const { return box_.Len() > 0; }
  // The plugin's private storage.
  plugins::Storage& Storage() { return storage_; }
  // Runs update on the plugin's counters (Manager::Metric) under their own lock; update
  // must not call back.
  void Metric(const std::function<void(Metrics&)>& update);

 private:
  // The record's granted list by catalog position, as the manager's state stood at
  // revision `at` (0: not read yet).
  struct Grants {
    std::uint64_t at = 0;
    std::vector<bool> bits;
  };

  Manager* const m_;
  const std::shared_ptr<const Package> pkg_;
  const std::string id_;
  const std::string version_;
  const std::string tier_;
  const std::set<std::string> granted_;
  const std::string token_;
  Inbox box_;
  Bucket calls_;
  Bucket actions_;
  plugins::Storage storage_;
  const std::shared_ptr<MetricsCell> metrics_;
  mutable std::mutex grantsMu_;
  mutable Grants grants_;  // guarded by grantsMu_
};
using SessionPtr = std::shared_ptr<Session>;

// One running instance of a plugin's code, as the hub's launch hook hands it back: a
// process plugin's child process, or a WebAssembly module. Thread-safe: Kill may come
// from any thread while one waiter is in Wait.
class Process {
 public:
  virtual ~Process() = default;
  // Ends the instance: a process plugin's group gets TERM, then KILL after at most 3 s.
  virtual void Kill() = 0;
  // Blocks until the instance has ended; its exit error ("exit status 1", "signal:
  // killed"), or OK for a clean exit.
  virtual base::Status Wait() = 0;
  // The process group of the instance, or 0 when it has none (a WebAssembly module).
  virtual int ProcessGroup() const { return 0; }
  // Calls done once, with what Wait returns, when the instance has ended. A process
  // plugin calls it on the plugin loop's thread (loop.h); the default waits on a thread
  // of its own. The instance must live until done has been called.
  virtual void OnExit(std::function<void(const base::Status&)> done);
};
using ProcessPtr = std::unique_ptr<Process>;

// The hub's callbacks, each optional. They run without the manager's lock, and a crash
// (exception) inside OnStart or OnStop is caught and reported as "plugin hook panicked:
// %v". OnStart and Launch run while the plugin's lifecycle operation is under way, so
// they must not start or stop that plugin themselves.
struct Hooks {
  std::function<void(const SessionPtr&)> OnStart;  // a start was accepted, before the code runs
  std::function<void(const std::string& id)> OnStop;  // a session ended
  std::function<std::vector<std::string>(const std::string& id)> OnUninstall;
  // Starts the code of a process or WebAssembly plugin: the process context (its end
  // must end the instance at once), the session, the executable or module, the working
  // directory and the manifest's limits as declared. Without it no plugin with code
  // starts.
  std::function<base::Result<ProcessPtr>(const base::Context& ctx, const SessionPtr& session,
                                         const std::string& executable, const std::string& workDir,
                                         const Limits& limits)>
      Launch;
  // The file operations of state.json's writes; base::DefaultFileOps() when null. Tests
  // make a write fail here.
  base::FileOps* Files = nullptr;
};

// What the owner decides when installing a package.
struct InstallOptions {
  std::string Source;                          // STORE_INSTALLED when empty; LOCAL_DEV for developer packages
  bool ApproveRequired = false;                // the required permissions are accepted
  std::vector<std::string> GrantOptional;      // optional permissions chosen, in order
  std::map<std::string, base::Json> Settings;  // the owner's setting values
  bool Enable = false;                         // enable and start at once
};

// The outcome of Install: the record as it stands (a zero record when nothing was
// installed) and the refusal or failure, if any. A record with an id beside a failure
// means the plugin is installed but enabling or starting it failed.
struct InstallResult {
  Installed Record;
  OpStatus Status;
};

// What Check found in package bytes.
struct CheckResult {
  std::shared_ptr<plugins::Package> Package;  // opened and verified, with its tier; null on failure
  std::vector<Incompatibility> Incompatible;  // empty when it runs on this hub
  OpStatus Status;                            // the "package" refusal, if any
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds the manager over the plugin directory dir (created with mode 0700) and reads
  // "state.json". A missing file gives no plugins and nothing is written until the first
  // change. A file that is not a state document is moved to "state.json.corrupt" and
  // logged ("plugin state was unreadable; plugins start uninstalled (file kept)"); the
  // manager starts with no plugins. A file that exists but cannot be read fails with the
  // read error, so that nothing replaces it. clock defaults to the system clock.
  friend base::Result<std::unique_ptr<Manager>> NewManager(std::string dir, Host host, plugins::Flags flags,
                                                           Hooks hooks, base::Logger log,
                                                           const base::Clock* clock);

  // Ends every running plugin's code and waits until each supervisor has returned.
  ~Manager();

  const std::string& Dir() const { return dir_; }
  // What the hub said about itself when the manager was made.
  const plugins::Host& HostInfo() const { return host_; }

  // A setting of type "host" may name 127.0.0.1 or localhost (the lab sets it).
  std::atomic<bool> AllowLoopbackLAN{false};
  // The official and community keys packages are checked against at install; the
  // built-in ones unless a test trusts its own.
  void SetTrustedKeys(KeyTables keys);
  // How long an update waits at its health gate for the new version's healthy report.
  std::atomic<std::chrono::milliseconds> HealthGrace{std::chrono::seconds(20)};
  // Whether start-all starts the background and low classes 5 s and 20 s after the rest
  // (else all at once).
  std::atomic<bool> StagedStart{true};
  // How long after StartAll a boot counts as good. Tests shorten it.
  std::atomic<std::chrono::milliseconds> GoodBootAfter{std::chrono::seconds(120)};
  // Test support: called with the plugin id and the stage right after an update saved
  // each journal stage, before it goes on; it may block. Set before any update runs.
  std::function<void(const std::string& id, const std::string& stage)> AfterJournalStage;
  // The wait before a crashed plugin's first restart; it doubles after each restart while
  // below 60 s (1, 2, 4 ... 32, 64 s, then 64 s). Tests shorten it.
  std::atomic<std::chrono::milliseconds> RestartBackoff{std::chrono::milliseconds(1000)};

  // The current switches; SetFlags replaces them with openWrtWriteActions off.
  plugins::Flags Flags() const;
  void SetFlags(plugins::Flags flags);
  bool SafeMode() const;

  // Copies of every record in ascending id order; one record, when installed; the
  // installed version of every plugin.
  std::vector<Installed> List() const;
  std::optional<Installed> Get(std::string_view id) const;
  std::map<std::string, std::string> Versions() const;

  // The opened package of an installed plugin: the cached one, else its stored
  // packages/ID/VERSION.tvx opened (not verified again, the tier taken from the record)
  // and cached. Null when not installed, unreadable or not a package.
  std::shared_ptr<const Package> PackageOf(std::string_view id);

  // The plugin's log entries, oldest first (the latest 300).
  std::vector<LogEntry> Logs(std::string_view id) const;
  // A copy of the plugin's counters; zero counters when it has none.
  Metrics MetricsOf(std::string_view id) const;
  // Adds an entry to the plugin's log, stamped with the manager's clock and redacted.
  void Log(std::string_view id, std::string_view version, std::string_view level, std::string_view message,
           std::string_view op = "", std::string_view correlation = "");
  // A "warn" entry under the installed version (empty when not installed).
  void Audit(std::string_view id, std::string_view message, std::string_view op);
  // Runs update on the plugin's counters under the lock; update must not call back.
  void Metric(std::string_view id, const std::function<void(Metrics&)>& update);
  // The package report of bytes with the enrolled developer keys.
  plugins::Report Report(std::string_view bytes) const;

  // Developer keys. EnrollDevKey stores a key under its id (replacing an earlier one);
  // plain errors: "local plugin development is turned off", "key id must be a short
  // name and not an official key id" (an official id, or not ^[a-z][a-zA-Z0-9_]{0,39}$
  // once every "-" reads as "_"), "public key must be a base64 ed25519 key" (not padded
  // standard base64 of 32 bytes). UnenrollDevKey says whether a key was removed.
  base::Status EnrollDevKey(std::string_view keyID, std::string_view publicKey);
  bool UnenrollDevKey(std::string_view keyID);
  std::map<std::string, std::string> DevKeys() const;

  // Opens and verifies package bytes with the enrolled keys and the current switches
  // (a "package" refusal with the reader's or verifier's "<code>: <message>"), then
  // judges the manifest against this hub and the other installed plugins.
  CheckResult Check(std::string_view bytes) const;
  // Installs package bytes: checked, permissions and settings decided, stored as
  // packages/ID/VERSION.tvx (0600), its runtime/ files unpacked, its storage prepared,
  // recorded INSTALLED and, when asked, enabled and started. A journal entry covers the
  // store-and-unpack window; a failure there removes every trace of the plugin.
  InstallResult Install(const base::Context& ctx, std::string_view bytes, InstallOptions options);

  // Settings and permissions. Every check runs before the record changes, so a refused
  // call changes nothing.
  //
  // The owner's values over the record's settings: not_found "not installed";
  // configuration "setting <key> cannot be set here" for an undeclared or secret key, or
  // the value check's message; save_failed "could not save the settings: <reason>" when
  // state.json cannot be written (the record keeps its old values). A running plugin
  // gets a "settings" inbox message.
  OpStatus SetSettings(std::string_view id, const std::map<std::string, base::Json>& values);
  // Records whether a secret setting has a stored value; an unknown plugin is ignored.
  // The error of a failed write of state.json (the record is left as it was).
  base::Status MarkSecret(std::string_view id, std::string_view key, bool set);
  // Grants or revokes an optional permission: not_found "not installed";
  // permission_review "<perm> is required: disable or uninstall the plugin instead" or
  // "<perm> is not an optional permission of this plugin"; flag "<perm> is not
  // available". Logged to the plugin's log as "permission %s %s by the owner".
  OpStatus SetPermission(std::string_view id, std::string_view permission, bool grant);
  // Enabled on (a DISABLED record becomes INSTALLED) and saved, then Start's result.
  OpStatus Enable(const base::Context& ctx, std::string_view id);
  // Stop, then enabled off, DISABLED and health "stopped"; state with the refusal text
  // when the record cannot move to DISABLED (UNINSTALLING).
  OpStatus Disable(std::string_view id);

  // Sessions. Start checks the plugin, makes its session and runs its code; a plugin
  // already RUNNING or DEGRADED with a session is left as it is. Stop ends the session;
  // RUNNING, DEGRADED, STARTING, FAILED and INSTALLED become STOPPED, health "stopped".
  //
  // One lifecycle operation runs at a time per plugin: a second start waits for the
  // first (and then finds the plugin running), and a stop during a start waits for it
  // and then also ends the code that start launched. Stop returns once the code has
  // ended.
  OpStatus Start(const base::Context& ctx, std::string_view id);
  void Stop(std::string_view id);
  // Stop, then Start, counting one restart on the record and in the counters.
  OpStatus Restart(const base::Context& ctx, std::string_view id);
  // The session of a Plugin API token, or null: the token must begin with "tvxt_" and
  // equal a live session's token (compared in constant time).
  SessionPtr Authenticate(std::string_view token) const;
  // The live session of a plugin, or null; all live sessions in ascending id order.
  SessionPtr Session(std::string_view id) const;
  std::vector<SessionPtr> Sessions() const;

  // Health reports. ReportHealth records a plugin's own report ("healthy", "degraded",
  // "failed" or "configuration_required", else "status must be healthy, degraded,
  // failed or configuration_required"; "not installed"): health and message (redacted)
  // on the record, the report's time in memory; "failed" also sets lastError and counts
  // an error. RUNNING and DEGRADED switch by the report; other states stay. A report
  // equal to the recorded health and message only notes its time: nothing is counted
  // or written.
  base::Status ReportHealth(std::string_view id, std::string_view status, std::string_view message);
  // Whether a RUNNING or DEGRADED plugin reported "healthy" or "degraded" at `since` or
  // later (a declarative plugin: whether it is RUNNING).
  bool HealthyWithin(std::string_view id, const base::Time& since) const;
  // The health message when the plugin reported "failed" at `since` or later.
  std::optional<std::string> FailedSince(std::string_view id, const base::Time& since) const;
  // Update, rollback and uninstall. Each holds the plugin's lifecycle lock for its whole
  // run.
  //
  // Replaces an installed plugin by a newer version of it from package bytes: checked,
  // staged beside the running version, its data snapshotted to
  // snapshots/ID@OLD.json, the old version stopped, the data migrated, the record
  // moved to the new version (granted permissions and setting defaults carried over) and
  // the new version started; a code plugin must then report healthy within HealthGrace.
  // Refusals before anything changed ("not_found", "compatibility", "state" when the
  // version is not newer (force lets a development package replace its own version),
  // "package" for another tier, "permission_escalation" for new required permissions
  // not in approved, ...) return a zero record. Every failure from the migration on rolls
  // back to the old version and its data and returns the record as it then stands with
  // "health" "update failed and was rolled back: <reason>". On success the record, with
  // at most three package versions kept.
  InstallResult Update(const base::Context& ctx, std::string_view bytes, const std::vector<std::string>& approved,
                       bool force);
  // The owner's step back to the previous version, with the data as it was when the
  // update from it began; a second Rollback goes forward again while that package is
  // kept. "state" "no previous version to go back to" or "the previous package is no
  // longer stored"; the rollback's "health" failure when the version could not be
  // brought back.
  InstallResult Rollback(const base::Context& ctx, std::string_view id);
  // Removes a plugin with its packages, unpacked trees, work directory and snapshots, and
  // its private data when deleteData; journaled, so that a hub stopped in the middle
  // finishes it at the next start. "not_found" "not installed".
  struct UninstallResult {
    UninstallReport Report;
    OpStatus Status;
  };
  UninstallResult Uninstall(std::string_view id, bool deleteData);

  // Start-up and shutdown (recover.cc).
  //
  // Replays the journal: an interrupted install is removed, an uninstall finished (its
  // data kept), an update undone (stage "staged") or rolled back; then every record that
  // claims to run without a live session is set STOPPED, and one whose package file is
  // gone gets health "failed" "package missing (restore it from the Store)". Returns one
  // note per repaired operation, each beginning with the plugin id. Call before serving.
  std::vector<std::string> Recover(const base::Context& ctx);
  // Counts the boot (safe mode at the third in a row that did not last GoodBootAfter),
  // then starts every enabled plugin that does not run, in dependency order: the classes
  // critical and interactive at once, background and low later (see StagedStart) on a
  // thread of the manager that ends with ctx. Returns the notes of the plugins that did
  // not start at once (a dependency cycle first).
  std::vector<std::string> StartAll(const base::Context& ctx);
  // Safe mode off and the boot count reset; starts nothing.
  void LeaveSafeMode();
  // Ends the session and code of every running plugin; records keep their states.
  void StopAll();

  // Withdraws the community plugins the list names (once each): marks the record,
  // then disables the plugin and logs "withdrawn by the community store". Returns the
  // ids withdrawn now.
  std::vector<std::string> ApplyRevocations(const std::vector<Revocation>& revoked);

 private:
  friend class plugins::Session;

  Manager(std::string dir, Host host, plugins::Flags flags, Hooks hooks, base::Logger log,
          const base::Clock* clock);

  struct Running;  // the code of one start (supervise.cc)

  base::Time now() const { return base::Time::FromSys(clock_->Now()); }
  // Writes the document to state.json; a failure is logged, not returned.
  void saveLocked();
  // Writes the document for a change the owner asked of plugin id's record (of the
  // developer keys when id is empty). On failure the record (the keys) goes back to
  // what state.json holds, in place, and the write's error is returned.
  base::Status commitLocked(std::string_view id);
  // Puts next in place of rec and writes the document; on failure rec is what it was
  // (its runtime fields included, which state.json may not hold yet) and the error is returned.
  base::Status commitRecordLocked(Installed& rec, Installed next);
  base::Status writeStateLocked();
  Installed* recordLocked(std::string_view id);
  // The plugin's counters, made when it has none.
  std::shared_ptr<MetricsCell> metricsCell(std::string_view id);
  // Records a failure: ends the session, FAILED with the redacted message, saved, logged.
  // waitForCode: see stopSession.
  void fail(std::string_view id, std::string_view message, bool waitForCode = true);
  // Takes the session and the running code out under the lock, ends the code's process
  // context and, when waitForCode, waits until its supervisor has returned; then calls
  // OnStop. The supervisor itself passes false.
  void stopSession(std::string_view id, bool waitForCode = true);
  // Runs a hook, turning a crash into an error.
  static base::Status safeCall(const std::function<void()>& hook);
  // The lock that keeps one lifecycle operation at a time for a plugin (recursive, so
  // that install may enable and enable may start). Taken before mu_, never under it.
  std::shared_ptr<std::recursive_mutex> opLock(std::string_view id);
  OpStatus startLocked(const base::Context& ctx, std::string_view id);
  void stopLocked(std::string_view id);

  // Update, rollback and uninstall steps; the caller holds the plugin's lifecycle lock.
  //
  // Sets the stage of the plugin's journal entries, saves, then calls AfterJournalStage.
  void journalStage(const std::string& id, const std::string& stage);
  // Drops the plugin's journal entries and saves; touches no record or file.
  void abortUpdate(std::string_view id);
  // Brings back prev (stopped, data snapshot restored, its package reopened, started
  // when enabled) and answers "health" "update failed and was rolled back: <reason>"
  // with the record as it then stands, or a zero record with "update failed and the
  // previous version could not be restored: <reason>".
  InstallResult rollback(const base::Context& ctx, const std::string& id, const std::string& reason,
                         Installed prev);
  // Removes every stored package version of the plugin not in keep, with its tree.
  void prunePackages(const std::string& id, const std::vector<std::string>& keep);
  UninstallReport finishUninstall(const std::string& id, bool deleteData);
  // Starts the enabled plugins of one startup class that run no session, in order.
  void startClass(const base::Context& ctx, int cls, const std::vector<std::string>& order,
                  const std::map<std::string, int>& classes, std::vector<std::string>* notes);
  // Runs fn on a thread the destructor waits for.
  void spawn(std::string name, std::function<void()> fn);

  // Code plugins (supervise.cc). startProcess finds the executable (unpacking again when
  // it is missing), prepares the work directory and launches the code under a new
  // process context with a supervisor that restarts it after crashes.
  base::Status startProcess(const SessionPtr& session, const std::shared_ptr<const Package>& pkg);
  struct Supervision;  // the supervisor of one start, on the plugin loop (supervise.cc)
  // Ends a start's process context and, when asked, waits until its supervisor is done.
  static void stopCode(Running& run, bool wait);
  // The process groups a plugin's code had, recorded under run/ while it runs, so that
  // a hub that ended without stopping it kills what is left at its next start.
  void recordGroup(std::string_view id, int pgid);
  void forgetGroup(std::string_view id, int pgid);
  void killLeftovers();

  const std::string dir_;
  const Host host_;  // for compatibility checks; holds the switches given at construction
  const Hooks hooks_;
  const base::Logger log_;
  const base::Clock* const clock_;

  mutable std::mutex mu_;
  StateDoc doc_;                                                   // guarded by mu_
  StateDoc saved_;  // guarded by mu_; the document as state.json last took it
  plugins::Flags flags_;                                           // guarded by mu_
  KeyTables trusted_ = BuiltinKeys();                              // guarded by mu_
  std::map<std::string, SessionPtr, std::less<>> sessions_;        // guarded by mu_; by plugin id
  // By token; written under mu_ and tokensMu_, read under either, so that a call's
  // session check waits for no other work of the manager.
  mutable std::shared_mutex tokensMu_;
  std::map<std::string, SessionPtr, std::less<>> byToken_;
  std::map<std::string, std::shared_ptr<LogRing>, std::less<>> logs_;  // guarded by mu_
  // Counted on every call; taken after mu_ when both are held. A cell's own lock is
  // taken after metricsMu_, and a session counts through its cell alone.
  mutable std::mutex metricsMu_;
  std::map<std::string, std::shared_ptr<MetricsCell>, std::less<>> metrics_;  // guarded by metricsMu_
  // Moves (under mu_) with every write of state.json, which follows every change of the
  // records before mu_ is released: a session's copy of its grants is good while it
  // stays.
  std::atomic<std::uint64_t> stateRevision_{1};
  std::map<std::string, std::shared_ptr<const Package>, std::less<>> packages_;  // guarded by mu_
  std::map<std::string, base::Time, std::less<>> health_;          // guarded by mu_; last report
  std::map<std::string, std::shared_ptr<Running>, std::less<>> procs_;  // guarded by mu_; code of a start
  std::map<std::string, std::weak_ptr<std::recursive_mutex>, std::less<>> opLocks_;  // guarded by mu_; held by the operations under way
  int supervisors_ = 0;             // guarded by mu_; supervisors not yet returned
  int tasks_ = 0;                   // guarded by mu_; spawned threads not yet returned
  std::condition_variable supervisorsDone_;  // signalled under mu_ when supervisors_ or tasks_ drops
  // Ends with the manager: the destructor cancels it first, so that spawned work stops.
  std::pair<base::Context, std::function<void()>> life_ = base::Context::WithCancel(base::Context::Background());
};

base::Result<std::unique_ptr<Manager>> NewManager(std::string dir, Host host, Flags flags, Hooks hooks,
                                                  base::Logger log, const base::Clock* clock = nullptr);

// A short random id: 9 random bytes in unpadded base64url (12 characters).
base::Result<std::string> randID();

}  // namespace tarvel::plugins
