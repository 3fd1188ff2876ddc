// The way back to a previous version (rollback, used by a failed update, by recovery and
// by the owner's Rollback), pruning of the kept package versions, and uninstall.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "plugins/install.h"
#include "plugins/manager.h"

namespace tarvel::plugins {

namespace {

// The reason of the owner's own rollback; its rollback records no error text.
constexpr std::string_view kOwnerRequest = "requested by the owner";

}  // namespace

// Puts prev back as the plugin's record. It stops the session, marks the record ROLLING_BACK and
// saves it, restores the data snapshot and loads prev's stored package. Then prev either starts,
// if it is enabled, or moves to STOPPED. Every return carries a kErrHealth status whose text ends
// with reason. Only the last return also carries a record, and Rollback uses that to tell a
// completed rollback apart.
InstallResult Manager::rollback(const base::Context& ctx, const std::string& id, const std::string& reason,
                                Installed prev) {
  Log(id, prev.Version, "warn", "rolling back: " + reason, "rollback");
  // Called before mu_ is taken, because stopSession locks mu_ itself and the mutex is not
  // recursive.
  stopSession(id);
  const std::string notRestored = "update failed and the previous version could not be restored: " + reason;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    // The refusal carries an empty record, so Rollback leaves its status as it is.
    if (rec == nullptr) {
      // Nothing is left to bring back; the journal of the plugin goes with it.
      std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
      saveLocked();
      return InstallResult{Installed{}, OpStatus(kErrHealth, notRestored)};
    }
    // A state that the lifecycle table does not let move to ROLLING_BACK is first overwritten with
    // FAILED, so the move that follows can succeed; the result of that move is not checked.
    if (rec->State != kRollingBack) {
      // The table allows ROLLING_BACK only from FAILED and UPDATING.
      if (!lifecycleAllows(rec->State, kRollingBack)) rec->State = std::string(kFailed);
      (void)moveState(*rec, kRollingBack, now());
    }
    // Saved before any file is touched, so the ROLLING_BACK state is on disk while storage is
    // being restored.
    saveLocked();
  }

  plugins::Storage store(dir_, id, kDefaultStorageQuota);
  // The snapshot of prev's version is tried before the plain one. Only the first one that exists
  // is restored, and a failed restore does not fall through to the other.
  for (const std::string& snapshot : {snapshotPath(dir_, id, prev.Version), plainSnapshotPath(dir_, id)}) {
    if (!base::Exists(snapshot)) continue;
    (void)store.Restore(snapshot);
    break;
  }
  std::shared_ptr<const Package> pkg;
  // The package is read from disk, so its tier is set from prev. On failure pkg stays null and
  // opened keeps the error for the message below.
  auto opened = openStored(dir_, id, prev.Version);
  if (opened.ok()) {
    opened->Tier = prev.Tier;
    pkg = std::make_shared<const Package>(std::move(opened).value());
  }

  bool enabled = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Installed* rec = recordLocked(id);
    Installed next = std::move(prev);
    // One more error than the current record has, or than prev has when the record is gone: a
    // current count of 2 gives 3.
    next.ErrorCount = (rec != nullptr ? rec->ErrorCount : next.ErrorCount) + 1;
    next.State = std::string(kRollingBack);
    next.UpdatedAt = now();
    // The owner's own rollback leaves no error text; any other reason is stored redacted.
    next.LastError = reason == kOwnerRequest ? std::string() : Redact("update failed, rolled back: " + reason);
    if (pkg != nullptr) {
      // The file a forced reinstall of the same version moved over holds other bytes.
      next.PackageHash = pkg->Hash;
      packages_[id] = pkg;
    } else {
      packages_.erase(id);
    }
    // Read under the lock, so the start decision below uses the restored record's flag.
    enabled = next.Enabled;
    doc_.Plugins[id] = std::move(next);
    std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
    saveLocked();
  }
  // Outside the lock, because fail stops the session and takes mu_ itself.
  if (pkg == nullptr) {
    fail(id, "rollback could not load the previous version: " + opened.error().message());
    return InstallResult{Installed{}, OpStatus(kErrHealth, notRestored)};
  }
  if (enabled) {
    // startLocked sees ROLLING_BACK here and so keeps the LastError written above.
    if (OpStatus st = startLocked(ctx, id); !st.ok())
      fail(id, "the previous version did not start after rollback: " + st.Text());
  } else {
    // A disabled plugin ends in STOPPED with stopped health instead of staying ROLLING_BACK.
    std::lock_guard<std::mutex> lock(mu_);
    if (Installed* rec = recordLocked(id)) {
      (void)moveState(*rec, kStopped, now());
      rec->Health = "stopped";
      saveLocked();
    }
  }
  return InstallResult{Get(id).value_or(Installed{}), OpStatus(kErrHealth, "update failed and was rolled back: " + reason)};
}

// Swaps the current and previous versions and hands the result to rollback, so a second call goes
// forward again. The per-plugin operation lock is held throughout, so other operations that take
// the same id's lock wait.
InstallResult Manager::Rollback(const base::Context& ctx, std::string_view idv) {
  const std::string id(idv);
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  std::optional<Installed> rec = Get(id);
  if (!rec || rec->PreviousVersion.empty())
    return InstallResult{Installed{}, OpStatus(kErrState, "no previous version to go back to")};
  Installed target = *rec;
  target.Version = rec->PreviousVersion;
  target.PreviousVersion = rec->Version;
  if (!base::Exists(packagePath(dir_, id, target.Version)))
    return InstallResult{Installed{}, OpStatus(kErrState, "the previous package is no longer stored")};
  // When the old package opens, the grants are cut down to what it declares and its required
  // permissions are added: granted {a, b} against required {a} and optional {} leaves {a}. When it
  // does not open, the hash and grants stay as they were.
  if (auto old = openStored(dir_, id, target.Version); old.ok()) {
    target.PackageHash = old->Hash;
    const PermissionSet& declared = old->Manifest.Permissions;
    std::erase_if(target.Granted, [&](const std::string& p) {
      return std::find(declared.Required.begin(), declared.Required.end(), p) == declared.Required.end() &&
             std::find(declared.Optional.begin(), declared.Optional.end(), p) == declared.Optional.end();
    });
    // That version ran with its required permissions, which the owner approved for it;
    // without them a rollback forward again could never start.
    for (const std::string& p : declared.Required)
      if (std::find(target.Granted.begin(), target.Granted.end(), p) == target.Granted.end()) target.Granted.push_back(p);
  }
  InstallResult r = rollback(ctx, id, std::string(kOwnerRequest), std::move(target));
  // The success text ends with the owner's reason and carries a record. The failure texts also end
  // with it but carry an empty record, so only a completed rollback is reported as ok.
  if (const InstallError* e = r.Status.refusal(); e != nullptr && e->Message.ends_with(kOwnerRequest) && !r.Record.ID.empty())
    r.Status = OpStatus();
  return r;
}

// Deletes each entry of the plugin's package folder whose version (the name without a trailing
// .tvx) is not in keep, together with its unpacked folder: 1.2.0.tvx is kept when keep holds
// 1.2.0. An unreadable folder removes nothing, and removal errors are ignored.
void Manager::prunePackages(const std::string& id, const std::vector<std::string>& keep) {
  const std::string folder = base::JoinPath(base::JoinPath(dir_, "packages"), id);
  auto entries = base::ReadDir(folder);
  if (!entries.ok()) return;
  for (const base::DirEntry& e : *entries) {
    std::string version = e.name;
    if (version.ends_with(".tvx")) version.resize(version.size() - 4);
    if (std::find(keep.begin(), keep.end(), version) != keep.end()) continue;
    (void)base::RemoveAll(base::JoinPath(folder, e.name));
    (void)base::RemoveAll(unpackedDir(dir_, id, version));
  }
}

// The journal entry is saved before any file is removed; finishUninstall erases it once the record
// is gone.
Manager::UninstallResult Manager::Uninstall(std::string_view idv, bool deleteData) {
  const std::string id(idv);
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Installed* rec = recordLocked(id);
    if (rec == nullptr) return UninstallResult{UninstallReport{}, OpStatus(kErrNotFound, "not installed")};
    doc_.Journal.push_back(JournalEntry{"uninstall", id, rec->Version, "", "staged", now(), std::nullopt});
    saveLocked();
  }
  return UninstallResult{finishUninstall(id, deleteData), OpStatus()};
}

// Runs with or without a record; without one the report has no settings or secret counts. Storage
// is measured before the optional wipe, so the report counts the data that was there.
UninstallReport Manager::finishUninstall(const std::string& id, bool deleteData) {
  stopSession(id);
  std::optional<Installed> rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Installed* r = recordLocked(id)) {
      r->State = std::string(kUninstalling);
      r->UpdatedAt = now();
      saveLocked();
      rec = *r;
    }
  }
  UninstallReport report;
  report.ID = id;
  plugins::Storage store(dir_, id, kDefaultStorageQuota);
  const StorageHealth health = store.Health();
  report.DataKeys = health.Keys;
  report.DataBytes = health.Bytes;
  if (rec) {
    report.Settings = static_cast<std::int64_t>(rec->Settings.size());
    report.Secrets = static_cast<std::int64_t>(rec->SecretKeys.size());
  }
  if (hooks_.OnUninstall) {
    std::vector<std::string> automations;
    // Automations are reported only when the hook returns without throwing.
    if (safeCall([&] { automations = hooks_.OnUninstall(id); }).ok()) report.Automations = std::move(automations);
  }
  removePluginFiles(dir_, id);
  (void)base::RemoveAll(base::JoinPath(base::JoinPath(dir_, "work"), id));
  const std::string snapshots = base::JoinPath(dir_, "snapshots");
  // The @ after the id stops this from removing the snapshots of another plugin whose id merely
  // starts with this one.
  if (auto entries = base::ReadDir(snapshots); entries.ok())
    for (const base::DirEntry& e : *entries)
      if (e.name.starts_with(id + "@") && e.name.ends_with(".json")) (void)base::RemoveAll(base::JoinPath(snapshots, e.name));
  // Only data that is gone is reported deleted.
  if (deleteData) report.DataDeleted = store.Wipe().ok();
  {
    std::lock_guard<std::mutex> lock(mu_);
    doc_.Plugins.erase(id);
    packages_.erase(id);
    {
      std::lock_guard<std::mutex> m(metricsMu_);
      metrics_.erase(id);
    }
    std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
    saveLocked();
  }
  log_.Info("plugin uninstalled", {{"plugin", id}, {"dataDeleted", report.DataDeleted}});
  return report;
}

}  // namespace tarvel::plugins
