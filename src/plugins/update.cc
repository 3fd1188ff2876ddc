// Update of an installed plugin: the checks, the journal entry with its four stages, the
// new version staged beside the old one, the data snapshot and migration, the record's
// move to the new version, its start and the health gate. Every failure from the
// migration on goes back through rollback (rollback.cc).
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "plugins/install.h"
#include "plugins/manager.h"
#include "plugins/permissions.h"

namespace tarvel::plugins {

namespace {

// Both the gap between health checks and how long each ctx.WaitFor blocks, so an interruption is
// noticed within about this time.
constexpr std::chrono::milliseconds kGatePoll{200};

base::Status moveOver(const std::string& from, const std::string& to) {
  // On POSIX, rename replaces an existing target; the error names the source path and the errno.
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
  return base::Ok();
}

}  // namespace

// Sets the stage of every journal entry for id and persists it under mu_, then runs the hook after
// the lock is released, so the hook can call back into the manager without blocking on the
// non-recursive mutex.
void Manager::journalStage(const std::string& id, const std::string& stage) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (JournalEntry& e : doc_.Journal)
      if (e.ID == id) e.Stage = stage;
    saveLocked();
  }
  if (AfterJournalStage) AfterJournalStage(id, stage);
}

void Manager::abortUpdate(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removes every journal entry for id and persists, so the record shows no update in progress;
  // staged files are removed by the caller.
  std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
  saveLocked();
}

InstallResult Manager::Update(const base::Context& ctx, std::string_view bytes,
                              const std::vector<std::string>& approved, bool force) {
  // Every refusal returns an empty Installed with the status.
  auto refuse = [](OpStatus st) { return InstallResult{Installed{}, std::move(st)}; };
  // The package is checked before taking the per-plugin lock, so parsing holds no lock.
  CheckResult checked = Check(bytes);
  if (!checked.Status.ok()) return refuse(std::move(checked.Status));
  const std::shared_ptr<const Package> pkg = checked.Package;
  const Manifest& mf = pkg->Manifest;
  const std::string id = mf.ID;
  const std::string to = mf.Version;

  // No other lifecycle operation of this plugin runs until the update has ended, rolled
  // back or been refused.
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  // Read under the lifecycle lock so the version compared is the one this update will replace.
  std::optional<Installed> current = Get(id);
  if (!current) return refuse(OpStatus(kErrNotFound, id + " is not installed"));
  const std::string from = current->Version;
  // Comes after the installed check, so a plugin that is not installed reports not found even when
  // incompatible.
  if (!checked.Incompatible.empty())
    return refuse(InstallError{std::string(kErrCompatibility), "the new version is not compatible",
                               checked.Incompatible, {}});
  const auto order = compareVersions(to, from);
  const bool equal = order && *order == std::strong_ordering::equal;
  const bool reinstall =
      equal && force && pkg->Tier == kTierLocalDevelopment && current->Tier == kTierLocalDevelopment;
  // 1.3.0 over 1.2.0 compares greater and proceeds; equal versions proceed only as a forced
  // reinstall where both package and installed copy are local-development tier; a pair with no
  // ordering is refused.
  if (!(order && *order == std::strong_ordering::greater) && !reinstall) {
    std::string message = "the package is not newer than " + from;
    if (equal && pkg->Tier == kTierLocalDevelopment)
      message += " (raise the version, or reinstall the same version with install-local --force)";
    return refuse(OpStatus(kErrState, std::move(message)));
  }
  // A tier change is refused even when the new tier would be allowed, and only then is the
  // manifest checked against the tier.
  if (pkg->Tier != current->Tier)
    return refuse(OpStatus(kErrPackage, "an update must come from the same trust tier (" + current->Tier + ")"));
  if (base::Status st = tierAllows(mf, pkg->Tier); !st.ok())
    return refuse(OpStatus(st.error().code(), st.error().message()));
  std::shared_ptr<const Package> oldPkg = PackageOf(id);
  if (oldPkg == nullptr) return refuse(OpStatus(kErrState, "the installed package is missing"));
  // The installed package's manifest is needed for the permission diff, so its absence is refused
  // before any journal entry exists.
  const PermissionDiff diff = DiffPermissions(oldPkg->Manifest, mf);
  std::vector<std::string> unapproved;
  // Only newly required permissions need approval: old requires A, new requires A and B, approved
  // empty gives unapproved [B].
  for (const std::string& p : diff.AddedRequired)
    if (std::find(approved.begin(), approved.end(), p) == approved.end()) unapproved.push_back(p);
  if (!unapproved.empty())
    return refuse(InstallError{std::string(kErrPermissionEscalation),
                               "the new version asks for more permissions: the owner must approve them", {},
                               std::move(unapproved)});

  Installed prev;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up again under mu_, since Get ran without it and the record may have gone.
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return refuse(OpStatus(kErrNotFound, id + " is not installed"));
    prev = *rec;
    // The copy of the record goes into the journal entry and is what rollback restores.
    doc_.Journal.push_back(JournalEntry{"update", id, from, to, "staged", now(), prev});
    saveLocked();
  }
  if (AfterJournalStage) AfterJournalStage(id, "staged");

  // Up to the snapshot the old version keeps running and a failure leaves it as it was.
  const Staging staged = stagingFor(dir_, id, to, prev.Version, prev.PreviousVersion);
  // Only for failures before the plugin is stopped: the staged files and journal entry go, the old
  // version keeps running.
  auto abort = [&](std::string message) {
    removeStaged(staged);
    abortUpdate(id);
    return refuse(OpStatus(kErrPackage, std::move(message)));
  };
  // Owner-only modes for the staged package file and any directory created for it.
  if (base::Status st = base::WriteFileAtomic(staged.package, bytes, {.mode = 0600, .dir_mode = 0700}); !st.ok())
    return abort("could not stage the package: " + st.error().message());
  if (base::Status st = unpackTo(*pkg, staged.tree); !st.ok()) return abort(st.error().message());
  plugins::Storage store(dir_, id, storageQuota(mf.Storage.QuotaKB));
  // Snapshot of the data under the old version's name, taken before migration can change it.
  if (base::Status st = store.Snapshot(snapshotPath(dir_, id, from)); !st.ok())
    return abort("could not snapshot the plugin's data: " + st.error().message());
  journalStage(id, "snapshotted");

  // The old version is stopped before its data is migrated, and the record is marked updating.
  stopLocked(id);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Installed* rec = recordLocked(id)) {
      (void)moveState(*rec, kUpdating, now());
      saveLocked();
    }
  }
  // From here every failure restores prev through rollback instead of abort.
  auto back = [&](const std::string& reason) { return rollback(ctx, id, reason, prev); };
  // The target schema is at least 1: a manifest with SchemaVersion 0 migrates to 1.
  if (auto migrated = store.Migrate(migrations(*pkg), std::max<std::int64_t>(mf.Storage.SchemaVersion, 1));
      !migrated.ok())
    return back("migration failed: " + migrated.error().message());
  journalStage(id, "migrated");

  if (staged.beside) {
    // The plugin is stopped: the staged files take the places of the ones the record
    // named. The tree goes first; a start unpacks the package again when it is missing,
    // so a failed move of the tree leaves package and code in step.
    const std::string tree = unpackedDir(dir_, id, to);
    (void)base::RemoveAll(tree);
    // A failed package move removes the staging and rolls back; nothing has yet touched the
    // record.
    if (base::Status st = moveOver(staged.package, packagePath(dir_, id, to)); !st.ok()) {
      removeStaged(staged);
      return back("could not stage the package: " + st.error().message());
    }
    if (!moveOver(staged.tree, tree).ok()) (void)base::RemoveAll(staged.tree);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    // The record vanished while the plugin was stopped: only the journal is cleared, and no
    // rollback runs.
    if (rec == nullptr) {
      std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
      saveLocked();
      return refuse(OpStatus(kErrNotFound, id + " is not installed"));
    }
    // On a reinstall of the same version PreviousVersion is kept instead of becoming the version
    // itself.
    if (from != to) rec->PreviousVersion = from;
    rec->Version = to;
    rec->PackageHash = pkg->Hash;
    rec->Tier = pkg->Tier;
    rec->Revoked.clear();
    rec->RevokedReason = Text{};
    // Revocations are cleared; grants are carried over by carriedGrants, given the newly required
    // permissions and the new manifest.
    rec->Granted = carriedGrants(rec->Granted, diff.AddedRequired, mf);
    for (const Setting& s : mf.Settings)
      if (s.HasDefault() && s.Type != "secret" && rec->Settings.count(s.Key) == 0) rec->Settings[s.Key] = s.Default;
    rec->UpdatedAt = now();
    // From here the manager serves the new package for this plugin.
    packages_[id] = pkg;
    saveLocked();
  }
  journalStage(id, "activating");

  // Taken before the start, so only reports made since this start count for the gate.
  const base::Time gateStart = now();
  if (OpStatus st = startLocked(ctx, id); !st.ok()) return back("the new version did not start: " + st.Text());
  // Only code runtimes report health; a declarative plugin passes once it starts.
  if (mf.Runtime.RunsCode()) {
    const auto deadline = std::chrono::system_clock::now() + HealthGrace.load();
    for (;;) {
      // Healthy is checked before failed and before the deadline, so a healthy report found in the
      // same round wins.
      if (HealthyWithin(id, gateStart)) break;
      if (auto failed = FailedSince(id, gateStart)) return back("the new version reported failed: " + *failed);
      if (std::chrono::system_clock::now() > deadline) return back("the new version did not report healthy in time");
      if (!ctx.WaitFor(kGatePoll)) return back("update interrupted");
    }
  }

  std::string previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The journal entry goes only after the gate passes; until then it records the update as in
    // progress.
    std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
    saveLocked();
    if (const Installed* rec = recordLocked(id)) previous = rec->PreviousVersion;
  }
  // Keeps the new, old and previous versions' packages, so a later rollback still has the one
  // before.
  prunePackages(id, {to, from, previous});
  Log(id, to, "info", "updated from " + from, "update");
  return InstallResult{Get(id).value_or(Installed{}), OpStatus()};
}

}  // namespace tarvel::plugins
