// The setup store: the hub's handle on its data directory for what it shares with the
// installer and the host agent of the home computer. The installer creates "setup.json"
// (the first-run setup state: while it is absent the hub has no first-run setup) and
// "setup_code" (the digest of the one-time setup code; the plain code is never stored);
// the hub rewrites the state with Update, deletes the code once it is used and keeps the
// Home Assistant token handed over during setup in "ha_token". The agent meets the hub in the directory "apply"
// under the data directory: the hub writes one request file there ("apply/request",
// key=value lines), the agent takes it away when it starts, carries the action out and
// reports in JSON files beside it ("status.json", "offsite-status.json", "backups.json",
// "system-info.json"). The directory exists only where the agent is installed, so its
// presence says whether host actions are possible at all. One action runs at a time.
//
// The off-site backup settings lie in "offsite.json" in the data directory; this store
// reads them (the owner's settings routes write them).
//
// The store keeps nothing in memory but its directory and one lock: every operation
// reads or writes files, so what the agent writes is seen at once. Files the hub shares
// with the agent are replaced whole through a ".tmp" file and a rename, mode 0600.
//
// Every other feature of the hub finds the data directory through Dir and keeps its own
// files there. A hub without a store uses the throw-away store over kNoSetupDir
// (StoreOr), on which every read finds nothing and every write fails.
//
// Thread-safe. State and Update hold the store's lock for their whole file access, and
// every request from its busy check to its write, so two updates never lose each other's
// change and two requests of this hub never both pass the check; the agent's own files
// are read without a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::setup {

// The directory of the throw-away store of a hub without a setup store: every read
// there finds nothing and every write fails.
inline constexpr const char kNoSetupDir[] = "/nonexistent";

inline constexpr const char kOffsiteFile[] = "offsite.json";
inline constexpr const char kApplyDir[] = "apply";

// The text of the refusal while an earlier host action is queued or running; its error
// code is kBusy.
inline constexpr const char kBusyText[] = "another change is still running";
inline constexpr const char kBusy[] = "busy";

// The off-site backup settings of "offsite.json".
struct Offsite {
  bool Enabled = false;
  std::string Kind;  // "webdav", "s3" or "tarvel-storage"
  std::string URL;
  std::string Username;
  std::string Region;       // omitted when empty
  std::int64_t Keep = 0;    // how many off-site copies to keep; 7 when unset
  std::string Schedule;     // "daily" or "weekly"; "daily" when unset
  std::string Secret;       // omitted when empty; never shown
  std::string Passphrase;   // omitted when empty; never shown
};
void jsonFields(base::JsonRecord& r, Offsite& o);

// The agent's report on its last off-site run ("apply/offsite-status.json").
struct OffsiteStatus {
  std::string Mode;
  std::string Result;  // "error" marks a failed run
  std::string Message;
  std::string File;
  std::int64_t Bytes = 0;
  base::Time At;
  std::vector<std::string> Remote;  // archive names found at the target
};
void jsonFields(base::JsonRecord& r, OffsiteStatus& s);

// The first-run setup state of "setup.json".
struct State {
  bool Completed = false;
  std::string HomeAssistant;        // "home" or "server"; omitted when empty
  bool BackupHomeAssistant = false;  // omitted when false
  bool AdminOnly = false;            // omitted when false
  base::Time CompletedAt;            // in UTC; omitted when zero
};
void jsonFields(base::JsonRecord& r, State& s);

// The refusal of SaveHAToken.
inline constexpr const char kBadToken[] = "that does not look like a Home Assistant token";

// The code as the person typed it, reduced to what the digest is taken over: A to Z in
// lower case, a to z and 0 to 9 as they are, everything else dropped.
std::string NormalizeCode(std::string_view code);

// One host action as the hub and the agent see it.
struct Apply {
  std::string ID;       // 12 lower-case hex digits chosen by the hub
  std::string Action;
  std::string State;    // "queued", "running", "done", "failed"; "" when idle
  std::string Step;     // omitted when empty
  std::string Message;  // omitted when empty
  base::Time UpdatedAt;  // omitted when zero
};
void jsonFields(base::JsonRecord& r, Apply& a);

// One hub backup in the agent's list ("apply/backups.json").
struct Backup {
  std::string Name;
  std::int64_t Bytes = 0;
  base::Time Time;
  base::Json Manifest;  // as the agent wrote it; omitted when absent
};
void jsonFields(base::JsonRecord& r, Backup& b);

// The agent's report on the last self-update of the hub ("apply/update-result.json").
struct UpdateResult {
  std::string From;
  std::string To;
  std::string Result;  // "ok", "rolled_back", or anything else when going back failed too
  std::string Reason;  // omitted when empty
  base::Time At;
  bool Dismissed = false;  // omitted when false
};
void jsonFields(base::JsonRecord& r, UpdateResult& u);

// One service the agent saw restarting in a loop ("apply/crashloop.json").
struct Crashloop {
  std::string Service;
  std::int64_t Restarts = 0;
  bool Stopped = false;
  base::Time At;
};
void jsonFields(base::JsonRecord& r, Crashloop& c);

// The one refusal of SetOffsite for settings that do not pass its checks; its code is
// kBadOffsiteCode.
inline constexpr const char kBadOffsite[] = "off-site backup settings are not valid";
inline constexpr const char kBadOffsiteCode[] = "bad_settings";

// Whether name has the form of a hub backup archive: "tarvel-" eight digits "-" six
// digits ".tar.gz".
bool BackupName(std::string_view name);

// Whether s has the form of an add-on slug: 1 to 16 lower-case letters or digits, "_",
// then 1 to 64 of them or "_".
bool AppSlug(std::string_view s);

class Store {
 public:
  // A store over dir, which it never creates.
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // Whether "setup.json" exists: the hub has a first-run setup.
  bool Enabled() const;
  // The setup state, read under the lock; the zero state when the file is missing,
  // unreadable or undecodable.
  setup::State State() const;
  // Enabled and not completed: first-run setup is waiting.
  bool Open() const;
  // Reads "setup.json", applies change and rewrites it (two-space indent, a final
  // newline), all under the lock. The read's error unchanged when the file cannot be
  // read: Update never creates it. An undecodable file counts as the zero state.
  base::Status Update(const std::function<void(setup::State&)>& change);

  // Whether the typed code matches the digest in "setup_code" (white space around it and
  // upper-case digits accepted); false when the file is missing or its trimmed text is
  // not 64 characters. The comparison takes the same time wherever the texts differ.
  bool CheckCode(std::string_view code) const;
  // Deletes "setup_code"; a failure is ignored.
  void ConsumeCode() const;

  // Stores the token, trimmed, with one newline in "ha_token" (mode 0600); kBadToken for
  // one shorter than 20 or longer than 4096 bytes or holding a blank, tab or line break.
  base::Status SaveHAToken(std::string_view token) const;
  std::string HATokenPath() const;

  // The stored settings with their defaults (keep 7, schedule "daily"); a missing or
  // undecodable file gives the defaults alone.
  setup::Offsite Offsite() const;
  // The agent's last off-site run; none when the file is missing or undecodable.
  std::optional<setup::OffsiteStatus> OffsiteStatus() const;

  // Whether "apply" exists and is a directory: the host agent takes requests.
  bool CanApply() const;
  // Asks the host agent for an action that takes no further lines (such as "backup" or
  // "offsite-now") and answers the queued request. Refusals, in this order: an action
  // with lines of its own ("use RequestModules / RequestApp / RequestHTTPS /
  // RequestWifi"), one that needs an archive name ("a restore needs a backup's file
  // name"), an unknown one ("unknown action %q"), no "apply" directory ("this server
  // was installed manually: ..."), an action queued or running (kBusyText, code kBusy),
  // and the file system's error when the request cannot be written.
  base::Result<Apply> Request(std::string_view action);
  // Request for an action that may name a backup archive: the name is required for
  // "restore" and "offsite-fetch", refused for every other action, and must have the
  // archive form (BackupName); each of these failures is "a restore needs a backup's
  // file name". The lines are "id=", "action=", then "file=" when there is a name.
  base::Result<Apply> RequestFile(std::string_view action, std::string_view file);
  // "modules" with the components joined by commas: at most 16 names of 2 to 31
  // characters (a lower-case letter, then lower-case letters, digits and "-"); the empty
  // list passes. Else "bad component list".
  base::Result<Apply> RequestModules(const std::vector<std::string>& modules);
  // "app": op one of install, update, start, stop, restart, rebuild, uninstall, purge,
  // and an add-on slug; else "bad add-on request".
  base::Result<Apply> RequestApp(std::string_view op, std::string_view slug);
  // "https": "tls=off" when off, whatever the domain; otherwise "tls=acme" and the
  // domain, which must be a dotted lower-case name of at most 253 characters ("bad
  // domain").
  base::Result<Apply> RequestHTTPS(std::string_view domain, bool off);
  // "wifi-connect": a name of 1 to 32 bytes and a password empty or of 8 to 63 bytes
  // ("bad Wi-Fi network"), both in standard Base64 in the request file only.
  base::Result<Apply> RequestWifi(std::string_view ssid, std::string_view password);
  // Records action as done without asking the agent: a new id, state "done", written to
  // "apply/status.json" when the agent's directory exists (a failure ignored). Checks
  // neither the name nor the busy rule.
  Apply Skip(std::string_view action);
  // The pending request (state "queued", from "apply/request") or, when none is
  // pending, the agent's last status ("apply/status.json"); the empty record when there
  // is neither.
  Apply ApplyStatus() const;

  // The agent's report on the last self-update; none when it is missing, undecodable or
  // has no result.
  std::optional<setup::UpdateResult> LastUpdate() const;
  // Marks the last update result dismissed (compact JSON through
  // "apply/.update-result.tmp", mode 0640); nothing and success when there is none.
  base::Status DismissLastUpdate();
  // The services the agent saw restarting in a loop; empty when the report is missing
  // or undecodable.
  std::vector<Crashloop> Crashloops() const;

  // Saves the off-site settings to "offsite.json" (compact, no final newline) and, for
  // the agent, to "offsite.env" (nine KEY=Base64 lines), both mode 0600. An empty
  // passphrase keeps the stored one; an empty secret keeps the stored one only while
  // the kind, address and account stay the same. "tarvel-storage" clears the address,
  // account, secret and region. kBadOffsite for anything that fails the checks; the
  // write's error otherwise (a failed offsite.env leaves the new offsite.json).
  base::Status SetOffsite(setup::Offsite next);

  // The agent's list of the hub's backups; empty when the file is missing or unreadable.
  std::vector<Backup> Backups() const;
  // The agent's object about the host system ("apply/system-info.json"), unchanged; an
  // empty object when it is missing or not an object.
  base::Json SystemInfo() const;

 private:
  std::string applyPath(std::string_view name) const;
  // The one writer of "apply/request": the archive and action checks, the agent's
  // directory, the busy rule (under mu_ up to the write), then the lines.
  base::Result<Apply> request(std::string_view action, std::string_view file, std::string_view extra);
  // Writes path + ".tmp" (mode 0600) and renames it over path; never makes a directory.
  base::Status writeFile(const std::string& path, std::string_view bytes) const;
  // The same through the temporary file tmp, with mode.
  base::Status writeFileVia(const std::string& path, const std::string& tmp, mode_t mode,
                            std::string_view bytes) const;

  const std::string dir_;
  // Held by State and Update over their file access, and by Request from its busy check
  // to its write.
  mutable std::mutex mu_;
};

// A dotted lower-case domain of at most 253 characters:
// ([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}.
bool DomainName(std::string_view s);

// *store when it is set, else the process's one throw-away store over kNoSetupDir.
Store& StoreOr(const std::shared_ptr<Store>& store);

}  // namespace tarvel::setup
