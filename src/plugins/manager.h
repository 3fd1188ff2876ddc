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
//
// Concurrency: one lock guards the document, the records, the switches and every map of
// the manager; each public reader takes it for its whole work and returns copies. The
// document is written while the lock is held. Hooks, log entries and the other blocks'
// own locks (rings, buckets, inboxes, storages) are never used under it; they are
// innermost locks below it. Sessions read their plugin's record under it.
//
// Lifetime: the manager must outlive every Session it hands out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "plugins/observe.h"
#include "plugins/package.h"
#include "plugins/registry.h"
#include "plugins/report.h"
#include "plugins/state.h"
#include "plugins/storage.h"

namespace tarvel::plugins {

class Manager;

inline constexpr const char kStateFile[] = "state.json";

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
  // never grants, never; otherwise when the record's granted list holds it (read at each
  // call, so grants and revocations apply at once).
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
  // The plugin's private storage.
  plugins::Storage& Storage() { return storage_; }

 private:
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
};
using SessionPtr = std::shared_ptr<Session>;

// The hub's callbacks, each optional. They run without the manager's lock, and a crash
// (exception) inside one is caught and reported as "plugin hook panicked: %v".
struct Hooks {
  std::function<void(const SessionPtr&)> OnStart;  // a start was accepted, before the code runs
  std::function<void(const std::string& id)> OnStop;  // a session ended
  std::function<std::vector<std::string>(const std::string& id)> OnUninstall;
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

  const std::string& Dir() const { return dir_; }

  // A setting of type "host" may name 127.0.0.1 or localhost (the lab sets it).
  std::atomic<bool> AllowLoopbackLAN{false};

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

  // Settings and permissions. Every check runs before the record changes, so a refused
  // call changes nothing.
  //
  // The owner's values over the record's settings: not_found "not installed";
  // configuration "setting <key> cannot be set here" for an undeclared or secret key, or
  // the value check's message. A running plugin gets a "settings" inbox message.
  OpStatus SetSettings(std::string_view id, const std::map<std::string, base::Json>& values);
  // Records whether a secret setting has a stored value; an unknown plugin is ignored.
  void MarkSecret(std::string_view id, std::string_view key, bool set);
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
  OpStatus Start(const base::Context& ctx, std::string_view id);
  void Stop(std::string_view id);
  // The live session of a plugin, or null; all live sessions in ascending id order.
  SessionPtr Session(std::string_view id) const;
  std::vector<SessionPtr> Sessions() const;

 private:
  friend class plugins::Session;

  Manager(std::string dir, Host host, plugins::Flags flags, Hooks hooks, base::Logger log,
          const base::Clock* clock);

  base::Time now() const { return base::Time::FromSys(clock_->Now()); }
  // Writes the document to state.json; a failure is logged, not returned.
  void saveLocked();
  Installed* recordLocked(std::string_view id);
  // Records a failure: ends the session, FAILED with the redacted message, saved, logged.
  void fail(std::string_view id, std::string_view message);
  // Takes the session out under the lock, then calls OnStop for it.
  void stopSession(std::string_view id);
  // Runs a hook, turning a crash into an error.
  static base::Status safeCall(const std::function<void()>& hook);

  const std::string dir_;
  const Host host_;  // for compatibility checks; holds the switches given at construction
  const Hooks hooks_;
  const base::Logger log_;
  const base::Clock* const clock_;

  mutable std::mutex mu_;
  StateDoc doc_;                                                   // guarded by mu_
  plugins::Flags flags_;                                           // guarded by mu_
  std::map<std::string, SessionPtr, std::less<>> sessions_;        // guarded by mu_; by plugin id
  std::map<std::string, SessionPtr, std::less<>> byToken_;         // guarded by mu_; by token
  std::map<std::string, std::shared_ptr<LogRing>, std::less<>> logs_;  // guarded by mu_
  std::map<std::string, Metrics, std::less<>> metrics_;            // guarded by mu_
  std::map<std::string, std::shared_ptr<const Package>, std::less<>> packages_;  // guarded by mu_
};

base::Result<std::unique_ptr<Manager>> NewManager(std::string dir, Host host, Flags flags, Hooks hooks,
                                                  base::Logger log, const base::Clock* clock = nullptr);

// A short random id: 9 random bytes in unpadded base64url (12 characters).
base::Result<std::string> randID();

}  // namespace tarvel::plugins
