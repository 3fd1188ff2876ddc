// The plugin runtime's records: one `Installed` record per plugin, the journal of
// unfinished lifecycle operations and the document of "state.json" that holds them; the
// twelve lifecycle states with the one table of allowed moves; a plugin's counters
// (`Metrics`); and `InstallError`, the refusal of every lifecycle operation.
//
// The records are plain values. The manager (manager.h) keeps them under its lock and
// hands out copies; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "plugins/registry.h"
#include "plugins/text.h"

namespace tarvel::plugins {

// Lifecycle states.
inline constexpr std::string_view kDiscovered = "DISCOVERED";
inline constexpr std::string_view kValidated = "VALIDATED";
inline constexpr std::string_view kInstalled = "INSTALLED";
inline constexpr std::string_view kStarting = "STARTING";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kDegraded = "DEGRADED";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kDisabled = "DISABLED";
inline constexpr std::string_view kUpdating = "UPDATING";
inline constexpr std::string_view kRollingBack = "ROLLING_BACK";
inline constexpr std::string_view kUninstalling = "UNINSTALLING";

// How a plugin came to the hub.
inline constexpr std::string_view kSourceStore = "STORE_INSTALLED";
inline constexpr std::string_view kSourceLocalDev = "LOCAL_DEV";
inline constexpr std::string_view kSourceBundled = "BUNDLED";

// One installed plugin. The JSON members are written in this order; those marked
// "omitted" are left out when empty. Times never set are the zero time.
struct Installed {
  std::string ID;
  std::string Version;
  std::string PreviousVersion;  // omitted; the version before the last update
  std::string Tier;             // OFFICIAL, COMMUNITY or LOCAL_DEVELOPMENT
  std::string Source;           // STORE_INSTALLED, LOCAL_DEV or BUNDLED
  std::string State;            // a lifecycle state
  bool Enabled = false;         // the owner wants it to run
  std::vector<std::string> Granted;          // required and granted optional permissions
  std::map<std::string, base::Json> Settings;  // owner values over the defaults; never a secret
  std::vector<std::string> SecretKeys;       // omitted; sorted keys of secrets that have a value
  base::Time InstalledAt;
  base::Time UpdatedAt;  // last change of state, install or update
  base::Time LastStart;  // start of the last successful start
  std::string LastError;  // omitted; redacted
  std::string Revoked;    // omitted; not empty: withdrawn by the community store
  Text RevokedReason;     // omitted
  std::int64_t ErrorCount = 0;
  std::int64_t RestartCount = 0;
  std::string Health;         // stopped, starting, healthy, degraded, failed, ...
  std::string HealthMessage;  // omitted
  std::string PackageHash;    // hex SHA-256 of the package bytes

  friend bool operator==(const Installed&, const Installed&) = default;
};
void jsonFields(base::JsonRecord& r, Installed& x);

// An unfinished lifecycle operation.
struct JournalEntry {
  std::string Op;  // install, update or uninstall
  std::string ID;
  std::string From;   // omitted; the version before
  std::string To;     // omitted; the version being installed
  std::string Stage;  // staged, snapshotted, migrated, activating
  base::Time At;
  std::optional<Installed> PrevRecord;  // omitted when absent; the record before an update

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};
void jsonFields(base::JsonRecord& r, JournalEntry& x);

// The content of "state.json".
struct StateDoc {
  std::int64_t SchemaVersion = 1;  // 1 in a new document; a loaded value stays as read
  std::map<std::string, Installed> Plugins;
  std::vector<JournalEntry> Journal;  // omitted when empty
  std::int64_t BootFailures = 0;
  bool SafeMode = false;
  std::map<std::string, std::string> DevKeys;  // omitted when empty; key id to base64 key

  friend bool operator==(const StateDoc&, const StateDoc&) = default;
};
void jsonFields(base::JsonRecord& r, StateDoc& x);

// The bytes of "state.json": one space of indent per level, plugins in ascending id order.
std::string EncodeStateDoc(const StateDoc& doc);

// Whether the lifecycle table allows a move from one state to another (a move to the
// same state is not in the table; see moveState).
bool lifecycleAllows(std::string_view from, std::string_view to);

// Moves rec to state `to` along the lifecycle table at `now`: a move to the state it has
// is accepted and changes nothing (not even UpdatedAt); an allowed move sets State and
// UpdatedAt; any other move fails with "plugin %s cannot go from %s to %s" and changes
// nothing.
base::Status moveState(Installed& rec, std::string_view to, const base::Time& now);

// The counters of one plugin. All members are always written; "byOp" is {} when empty.
struct Metrics {
  std::int64_t StartupMs = 0;
  std::int64_t APICalls = 0;
  std::int64_t APIErrors = 0;
  std::int64_t Denied = 0;
  std::int64_t RateLimited = 0;
  std::int64_t ActionRequests = 0;
  std::int64_t ActionFailures = 0;
  std::int64_t EventsQueued = 0;
  std::int64_t EventsDropped = 0;
  std::int64_t NetRequests = 0;
  std::int64_t Restarts = 0;
  base::Time LastCall;
  std::map<std::string, std::int64_t> ByOp;

  friend bool operator==(const Metrics&, const Metrics&) = default;
};
void jsonFields(base::JsonRecord& r, Metrics& x);

// Error codes of lifecycle operations.
inline constexpr std::string_view kErrPackage = "package";
inline constexpr std::string_view kErrCompatibility = "compatibility";
inline constexpr std::string_view kErrPermissionReview = "permission_review";
inline constexpr std::string_view kErrPermissionEscalation = "permission_escalation";
inline constexpr std::string_view kErrConfiguration = "configuration";
inline constexpr std::string_view kErrExists = "exists";
inline constexpr std::string_view kErrNotFound = "not_found";
inline constexpr std::string_view kErrState = "state";
inline constexpr std::string_view kErrHealth = "health";
inline constexpr std::string_view kErrFlag = "flag";
inline constexpr std::string_view kErrRevoked = "revoked";
// state.json could not be written: the change was not kept.
inline constexpr std::string_view kErrSave = "save_failed";

// The refusal of a lifecycle operation: a lower snake case code and one English sentence,
// with the incompatibilities or permissions it is about.
struct InstallError {
  std::string Code;
  std::string Message;
  std::vector<Incompatibility> Reasons;
  std::vector<std::string> Perms;

  // "<code>: <message>".
  std::string Text() const { return Code + ": " + Message; }

  friend bool operator==(const InstallError&, const InstallError&) = default;
};
// "code", "message", then "reasons" and "permissions", each left out when empty.
void jsonFields(base::JsonRecord& r, InstallError& x);

// The outcome of a lifecycle operation: OK, the InstallError that refused it, or a plain
// error for a failure that is no refusal (a crashing hook).
class [[nodiscard]] OpStatus {
 public:
  OpStatus() = default;
  OpStatus(InstallError e) : refusal_(std::move(e)) {}  // NOLINT: implicit by design
  OpStatus(std::string_view code, std::string message)
      : refusal_(InstallError{std::string(code), std::move(message), {}, {}}) {}
  static OpStatus Plain(base::Error e) {
    OpStatus s;
    s.plain_ = std::move(e);
    return s;
  }

  bool ok() const { return !refusal_ && !plain_; }
  // The refusal, or nullptr (OK or a plain error).
  const InstallError* refusal() const { return refusal_ ? &*refusal_ : nullptr; }
  // The plain error, or nullptr.
  const base::Error* plain() const { return plain_ ? &*plain_ : nullptr; }
  // "<code>: <message>" of a refusal, the plain error's text, or "".
  std::string Text() const { return refusal_ ? refusal_->Text() : plain_ ? plain_->message() : std::string(); }

 private:
  std::optional<InstallError> refusal_;
  std::optional<base::Error> plain_;
};

}  // namespace tarvel::plugins
