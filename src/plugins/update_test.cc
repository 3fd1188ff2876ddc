// Updates, the owner's rollback and uninstall through the manager, with a launch hook
// whose instances the test drives and a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "plugins/install.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::plugins {
namespace {

using testing::FakeLauncher;
using testing::manifestJSON;
using testing::RuntimeTest;
using testing::signedPackage;

// Every test installs, updates and removes this one plugin; packages(), store() and the snapshot
// paths are all built from it.
constexpr const char kID[] = "demo.plugins.up";
// A failed update's status reads "health: " followed by this prefix and then the reason; the
// health-gate cases append each reason to it.
constexpr const char kRolledBack[] = "update failed and was rolled back: ";

// A declarative package of kID at a version with `extra` manifest members.
std::string declarative(const std::string& version, const std::string& extra = "", FileMap files = {}) {
  // Any files passed in go into the signed package next to the generated manifest.
  return signedPackage(manifestJSON(kID, testing::kDeclarative, extra, version), std::move(files));
}

// A process package of kID at a version; it starts in the interactive class.
std::string process(const std::string& version, const std::string& extra = "", FileMap files = {}) {
  // The executable sits under runtime/<host platform>/plugin so the package ships code for the
  // machine running the test. Its body echoes the version, so two versions never have the same
  // bytes.
  files.emplace("runtime/" + base::HostPlatform() + "/plugin", "#!/bin/sh\necho " + version + "\n");
  return signedPackage(manifestJSON(kID, testing::processRuntime("interactive"), extra, version), std::move(files));
}

// Raises the storage schema to 2 and names the migration that reaches it; it only works together
// with kMigration, which supplies that file.
constexpr const char kSchema2[] =
    R"("storage": {"schemaVersion": 2}, "migrations": ["migrations/2.json"],)";
// The 1→2 migration sets "migrated" to true. TheHealthGate looks for that key to tell whether the
// migration ran and was kept.
const FileMap kMigration = {
    {"migrations/2.json", R"({"from": 1, "to": 2, "ops": [{"op": "set_default", "key": "migrated", "value": true}]})"}};

class UpdateTest : public RuntimeTest {
 protected:
  // Launches go through the FakeLauncher, so a test can wait for the n-th instance. The uninstall
  // hook answers with two rule ids, which UninstallReportsWhatItRemoved expects to see in its
  // report.
  std::unique_ptr<Manager> openLaunching() {
    Hooks hooks;
    hooks.Launch = launcher.Hook();
    hooks.OnUninstall = [](const std::string&) { return std::vector<std::string>{"rule-1", "rule-2"}; };
    auto m = open(std::move(hooks));
    // A short grace keeps the "never reports" case quick. The cancellation case raises it to 60 s,
    // so only the cancel can end that gate.
    m->HealthGrace = std::chrono::milliseconds(300);
    return m;
  }
  // An unreadable or missing file reads as "(none)", so comparing it with expected content fails
  // visibly instead of matching an empty string.
  std::string file(const std::string& rel) const { return base::ReadFile(dir() + "/" + rel).value_or("(none)"); }
  // The plugin's key-value store. Tests compare its exact JSON text with snapshots and with
  // expected contents.
  std::string store() const { return file(std::string("data/") + kID + "/store.json"); }
  void put(const std::string& key, const std::string& value) {
    // Writes through a separate Storage on the same directory, as the plugin itself would,
    // bypassing the manager. The value is JSON text: R"("old")" stores a string, "1" a number.
    ASSERT_TRUE(Storage(dir(), kID, kDefaultStorageQuota).Set(key, value).ok());
  }
  // Reports a status as the plugin once the n-th instance was launched.
  std::thread reportAfterLaunch(Manager& m, std::size_t n, std::string status, std::string message = "") {
    // Nth counts every launch in the test, old-version restarts included, so the caller picks n
    // from the launches that came before. For example, the second update attempt in TheHealthGate
    // is launch 4.
    return std::thread([this, &m, n, status, message] {
      ASSERT_TRUE(launcher.Nth(n));
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(m.ReportHealth(kID, status, message).ok());
    });
  }
  // The names of the stored package files, sorted. A missing directory gives an empty list.
  std::vector<std::string> packages() const {
    std::vector<std::string> out;
    for (const base::DirEntry& e : base::ReadDir(dir() + "/packages/" + kID).value_or(std::vector<base::DirEntry>{}))
      out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  InstallResult update(Manager& m, const std::string& bytes, std::vector<std::string> approved = {},
                       bool force = false) {
    // Moves the manual clock on one second first, so each update happens at a later clock time
    // than the step before.
    clock_.Advance(std::chrono::seconds(1));
    return m.Update(base::Context::Background(), bytes, approved, force);
  }

  FakeLauncher launcher;
};

TEST_F(UpdateTest, ADeclarativeUpdateCarriesGrantsAndSettingsAndKeepsThreeVersions) {
  auto m = open();
  // 1.0.0 requires device.read, offers two optional permissions and one setting with a default of
  // 2.
  const std::string v1perms =
      R"("permissions": {"required": ["device.read"], "optional": ["presence.read", "network.lan"]},
  "network": {"lan": true},
  "settings": [{"key": "count", "type": "number", "label": {"en": "Count"}, "default": 2}],)";
  // The owner grants both optional permissions and sets count to 7, so the test can check which
  // grants and values survive the update.
  InstallOptions o = approved();
  o.GrantOptional = {"presence.read", "network.lan"};
  o.Enable = true;
  o.Settings = {{"count", base::Json(7)}};
  ASSERT_TRUE(m->Install(base::Context::Background(), declarative("1.0.0", v1perms), o).Status.ok());
  // 1.1.0 drops network.lan, makes presence.read required, adds an optional and a setting.
  const std::string v2perms =
      R"("permissions": {"required": ["device.read", "presence.read"], "optional": ["storage.private"]},
  "settings": [{"key": "count", "type": "number", "label": {"en": "Count"}, "default": 2},
               {"key": "mode", "type": "enum", "label": {"en": "Mode"}, "options": ["a", "b"], "default": "a"}],)";
  // presence.read turned from optional to required, so it must be approved again even though it
  // was granted; RefusalsChangeNothing shows the refusal without this.
  InstallResult r = update(*m, declarative("1.1.0", v2perms), {"presence.read"});
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.Version, "1.1.0");
  EXPECT_EQ(r.Record.PreviousVersion, "1.0.0");
  EXPECT_EQ(r.Record.State, kRunning);
  // network.lan is gone because 1.1.0 no longer declares it; storage.private is new and optional,
  // so nobody granted it.
  EXPECT_EQ(r.Record.Granted, (std::vector<std::string>{"device.read", "presence.read"}));
  // count keeps the owner's 7 over the default 2; the new mode setting gets its default "a".
  EXPECT_EQ(base::ToJson(r.Record.Settings).value(), R"({"count":7,"mode":"a"})");
  EXPECT_EQ(r.Record.PackageHash, m->PackageOf(kID)->Hash);
  EXPECT_EQ(m->PackageOf(kID)->Manifest.Version, "1.1.0");
  // No journal left in the state file: the update finished and cleared its record of progress.
  EXPECT_EQ(file("state.json").find("journal"), std::string::npos);
  EXPECT_EQ(m->Logs(kID).back().Message, "updated from 1.0.0");
  // The old version's store was snapshotted before the update; it is empty because nothing was
  // stored yet.
  EXPECT_EQ(file(std::string("snapshots/") + kID + "@1.0.0.json"), R"({"schemaVersion":1,"kv":{}})");

  // Two more: the fourth-oldest version goes with its tree; new, old and previous stay.
  ASSERT_TRUE(update(*m, declarative("1.2.0", v2perms)).Status.ok());
  // After 1.2.0, only 1.1.0 and 1.2.0 are stored; 1.0.0's package and its unpacked tree are both
  // removed.
  EXPECT_EQ(packages(), (std::vector<std::string>{"1.1.0.tvx", "1.2.0.tvx"}));
  EXPECT_FALSE(base::Exists(dir() + "/unpacked/" + kID + "/1.0.0"));
  // Goes back to 1.1.0, which makes 1.2.0 the previous version for now.
  InstallResult back = m->Rollback(base::Context::Background(), kID);
  ASSERT_TRUE(back.Status.ok()) << back.Status.Text();
  // Updating from 1.1.0 makes 1.1.0 the previous version, so 1.2.0 no longer has a role and is
  // dropped.
  ASSERT_TRUE(update(*m, declarative("1.3.0", v2perms)).Status.ok());
  EXPECT_EQ(m->Get(kID)->PreviousVersion, "1.1.0");
  EXPECT_EQ(packages(), (std::vector<std::string>{"1.1.0.tvx", "1.3.0.tvx"})) << "1.2.0 was neither new, old nor previous";
}

TEST_F(UpdateTest, RefusalsChangeNothing) {
  auto m = open();
  const std::string perms = R"("permissions": {"required": ["device.read"], "optional": ["presence.read"]},)";
  InstallOptions o = approved();
  o.GrantOptional = {"presence.read"};
  o.Enable = true;
  ASSERT_TRUE(m->Install(base::Context::Background(), declarative("1.1.0", perms), o).Status.ok());
  // The exact state file text from before any refusal; after each case it must still match byte
  // for byte.
  const std::string state = file("state.json");
  // perms lists the permissions a refusal names in its InstallError; it is only checked when the
  // status carries a refusal. A pre-release of 1.1.0 ranks below 1.1.0, so it is refused as "not
  // newer".
  struct Case {
    std::string name, bytes;
    std::vector<std::string> approved;
    bool force;
    std::string want;
    std::vector<std::string> perms;
  } cases[] = {
      {"not installed", signedPackage(manifestJSON("demo.plugins.other", testing::kDeclarative, "", "2.0.0")), {}, false,
       "not_found: demo.plugins.other is not installed", {}},
      {"older", declarative("1.0.9", perms), {}, false, "state: the package is not newer than 1.1.0", {}},
      {"pre-release of the same", declarative("1.1.0-rc.1", perms), {}, false,
       "state: the package is not newer than 1.1.0", {}},
      {"same version", declarative("1.1.0", perms), {}, false,
       "state: the package is not newer than 1.1.0 (raise the version, or reinstall the same version with "
       "install-local --force)", {}},
      {"optional turned required needs approval though granted",
       declarative("1.2.0", R"("permissions": {"required": ["device.read", "presence.read"]},)"), {}, false,
       "permission_escalation: the new version asks for more permissions: the owner must approve them",
       {"presence.read"}},
      {"approval of another one", declarative("1.2.0", R"("permissions": {"required": ["device.read", "presence.read"]},)"),
       {"device.read"}, false,
       "permission_escalation: the new version asks for more permissions: the owner must approve them",
       {"presence.read"}},
      {"incompatible", declarative("1.2.0", perms + std::string(R"("dependencies": [{"id": "demo.plugins.missing", "version": "^1.0.0"}],)")),
       {}, false, "compatibility: the new version is not compatible", {}},
  };
  for (const Case& c : cases) {
    InstallResult r = update(*m, c.bytes, c.approved, c.force);
    EXPECT_EQ(r.Status.Text(), c.want) << c.name;
    // A refused update returns an empty record, not the installed one.
    EXPECT_TRUE(r.Record.ID.empty()) << c.name;
    if (const InstallError* e = r.Status.refusal()) {
      EXPECT_EQ(e->Perms, c.perms) << c.name;
    }
    EXPECT_EQ(file("state.json"), state) << c.name;
  }
  // No refused package was stored.
  EXPECT_EQ(packages(), std::vector<std::string>{"1.1.0.tvx"});

  // Another tier in the record; then the stored package gone.
  m.reset();
  StateDoc sd;
  ASSERT_TRUE(base::DecodeJson(state, sd, {.strict = false, .first_value_only = false}).ok());
  // The record now claims OFFICIAL, which does not match the tier of the test package, so the
  // update is refused before any version checks.
  sd.Plugins[kID].Tier = "OFFICIAL";
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/state.json", EncodeStateDoc(sd)).ok());
  m = open();
  EXPECT_EQ(update(*m, declarative("1.2.0", perms)).Status.Text(),
            "package: an update must come from the same trust tier (OFFICIAL)");
  // The tier is set back so the next refusal is reached: removing the stored 1.1.0 package leaves
  // nothing to update from.
  sd.Plugins[kID].Tier = "LOCAL_DEVELOPMENT";
  m.reset();
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/state.json", EncodeStateDoc(sd)).ok());
  ASSERT_TRUE(base::RemoveAll(packagePath(dir(), kID, "1.1.0")).ok());
  m = open();
  EXPECT_EQ(update(*m, declarative("1.2.0", perms)).Status.Text(), "state: the installed package is missing");
}

TEST_F(UpdateTest, TheHealthGate) {
  auto m = openLaunching();
  install(*m, process("1.0.0"));
  // Launch 1 is the install's start; the update launches come after it.
  ASSERT_TRUE(launcher.Nth(1));
  put("k", R"("old")");
  // The error count before the updates, so the rollback's single added error can be checked.
  const std::int64_t errors = m->Get(kID)->ErrorCount;

  // Never reports: back to 1.0.0 and its data, started again, one error more.
  InstallResult r = update(*m, process("1.1.0", kSchema2, kMigration));
  EXPECT_EQ(r.Status.Text(), std::string("health: ") + kRolledBack + "the new version did not report healthy in time");
  EXPECT_EQ(r.Record.Version, "1.0.0");
  EXPECT_EQ(r.Record.State, kRunning);
  EXPECT_EQ(r.Record.LastError, "update failed, rolled back: the new version did not report healthy in time");
  EXPECT_EQ(r.Record.ErrorCount, errors + 1);
  // A rolled-back update leaves no previous version behind.
  EXPECT_EQ(r.Record.PreviousVersion, "");
  // Launch 1 was the install, 2 the new version, 3 the old version restarted.
  ASSERT_TRUE(launcher.Nth(3));
  EXPECT_EQ(launcher.Count(), 3u) << "the old, the new and the old again";
  // The restart runs the same executable path as the first launch, that is, the old tree.
  EXPECT_EQ(launcher.Nth(3)->executable, launcher.Nth(1)->executable);
  // The store is restored from the 1.0.0 snapshot, undoing the migration: schema 1 and no
  // "migrated" key.
  EXPECT_EQ(store(), file(std::string("snapshots/") + kID + "@1.0.0.json"));
  EXPECT_EQ(store(), R"({"schemaVersion":1,"kv":{"k":"old"}})");
  EXPECT_EQ(m->PackageOf(kID)->Manifest.Version, "1.0.0");
  EXPECT_EQ(m->Session(kID)->Version(), "1.0.0");
  EXPECT_EQ(file("state.json").find("journal"), std::string::npos);

  // Reports failed: the reason carries its message.
  std::thread failed = reportAfterLaunch(*m, 4, "failed", "no bridge");
  r = update(*m, process("1.1.0", kSchema2, kMigration));
  failed.join();
  EXPECT_EQ(r.Status.Text(), std::string("health: ") + kRolledBack + "the new version reported failed: no bridge");
  EXPECT_EQ(r.Record.LastError, "update failed, rolled back: the new version reported failed: no bridge");

  // The caller gives up during the gate.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Launch 6 is the third attempt's new version; cancelling the context then ends the gate early.
  std::thread giveUp([&, cancel = cancel] {
    ASSERT_TRUE(launcher.Nth(6));
    cancel();
  });
  // With a 60 s grace, a timeout cannot end the gate before the cancel does. Update is called
  // directly here so that it gets the cancellable context.
  m->HealthGrace = std::chrono::seconds(60);
  r = m->Update(ctx, process("1.1.0", kSchema2, kMigration), {}, false);
  giveUp.join();
  EXPECT_EQ(r.Status.Text(), std::string("health: ") + kRolledBack + "update interrupted");

  // Degraded is healthy enough; the data is migrated.
  std::thread degraded = reportAfterLaunch(*m, 8, "degraded", "slow");
  r = update(*m, process("1.1.0", kSchema2, kMigration));
  degraded.join();
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.Version, "1.1.0");
  // A degraded report passes the gate, and the record keeps the degraded state instead of running.
  EXPECT_EQ(r.Record.State, kDegraded);
  // The migration kept the existing key and added "migrated" at schema 2.
  EXPECT_EQ(store(), R"({"schemaVersion":2,"kv":{"k":"old","migrated":true}})");
  EXPECT_EQ(m->Session(kID)->Version(), "1.1.0");
}

TEST_F(UpdateTest, AFailedMigrationOrStartRollsBack) {
  auto m = openLaunching();
  install(*m, process("1.0.0"));
  ASSERT_TRUE(launcher.Nth(1));
  put("k", "1");
  // The schema goes up with no migration that gets there.
  InstallResult r = update(*m, process("1.1.0", R"("storage": {"schemaVersion": 3},)"));
  EXPECT_EQ(r.Status.Text(),
            std::string("health: ") + kRolledBack + "migration failed: migrations end at schema 1, not 3");
  EXPECT_EQ(r.Record.Version, "1.0.0");
  EXPECT_EQ(store(), R"({"schemaVersion":1,"kv":{"k":1}})");
  // Only two launches: the install and the restart of 1.0.0 after the rollback.
  EXPECT_EQ(launcher.Count(), 2u) << "the new version never ran";

  // The next launch is planned to fail with "no room"; the update reports that as a failed start
  // and rolls back.
  launcher.Plan({"no room"});
  r = update(*m, process("1.1.0"));
  EXPECT_EQ(r.Status.Text(), std::string("health: ") + kRolledBack + "the new version did not start: health: no room");
  EXPECT_EQ(r.Record.Version, "1.0.0");
  EXPECT_EQ(r.Record.State, kRunning);
}

TEST_F(UpdateTest, AForcedReinstallKeepsTheInstalledPackageUntilTheRecordTakesTheNewOne) {
  auto m = openLaunching();
  const std::string exe = "runtime/" + base::HostPlatform() + "/plugin";
  const std::string first = process("1.0.0", "", {{exe, "first"}});
  const std::string second = process("1.0.0", "", {{exe, "second"}});
  install(*m, first);
  const std::string pkg = packagePath(dir(), kID, "1.0.0");
  const std::string tree = unpackedDir(dir(), kID, "1.0.0");
  // For each journal stage: the bytes of the installed package and the content of the executable
  // in the installed tree.
  std::map<std::string, std::pair<std::string, std::string>> seen;  // stage to (package, tree file)
  // Runs after each journal stage and records what the installed 1.0.0 package and tree hold at
  // that moment.
  m->AfterJournalStage = [&](const std::string&, const std::string& stage) {
    seen[stage] = {base::ReadFile(pkg).value_or(""), base::ReadFile(tree + "/" + exe).value_or("")};
  };
  // Launch 2 is the reinstalled build; reporting healthy lets it through the gate.
  std::thread healthy = reportAfterLaunch(*m, 2, "healthy");
  // force with the same version number replaces the installed 1.0.0 with the second build.
  InstallResult r = update(*m, second, {}, true);
  healthy.join();
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  // Up to the migration, the installed package and tree still hold the first build, so a failure
  // there leaves 1.0.0 as it was.
  for (const char* stage : {"staged", "snapshotted", "migrated"}) {
    EXPECT_EQ(seen[stage].first, first) << stage;
    EXPECT_EQ(seen[stage].second, "first") << stage;
  }
  // By the activating stage both have been swapped for the second build.
  EXPECT_EQ(seen["activating"].first, second);
  EXPECT_EQ(seen["activating"].second, "second");
  EXPECT_EQ(packages(), std::vector<std::string>{"1.0.0.tvx"});
  // The staged tree was moved into place, not left beside it.
  EXPECT_FALSE(base::Exists(tree + ".staged"));
  EXPECT_EQ(r.Record.PreviousVersion, "") << "a forced update keeps the earlier previous version";
  EXPECT_EQ(r.Record.PackageHash, m->PackageOf(kID)->Hash);

  // With no earlier version there is nothing to go back to.
  InstallResult back = m->Rollback(base::Context::Background(), kID);
  EXPECT_EQ(back.Status.Text(), "state: no previous version to go back to");
}

TEST_F(UpdateTest, TheOwnersRollbackGoesBackAndForth) {
  auto m = openLaunching();
  install(*m, process("1.0.0", R"("permissions": {"optional": ["presence.read"]},)"));
  ASSERT_TRUE(launcher.Nth(1));
  put("k", R"("one")");
  // A fresh install has no previous version.
  EXPECT_EQ(m->Rollback(base::Context::Background(), kID).Status.Text(), "state: no previous version to go back to");
  std::thread healthy = reportAfterLaunch(*m, 2, "healthy");
  // device.read is newly required, so it is approved with the update.
  InstallResult r = update(*m, process("1.1.0", R"("permissions": {"required": ["device.read"]},)"), {"device.read"});
  healthy.join();
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  // Written under 1.1.0; the rollback must discard it.
  put("k", R"("two")");

  // Goes back to 1.0.0 and restores its snapshot, so "two" is replaced by "one".
  r = m->Rollback(base::Context::Background(), kID);
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.Version, "1.0.0");
  EXPECT_EQ(r.Record.PreviousVersion, "1.1.0");
  EXPECT_EQ(r.Record.LastError, "");
  // presence.read was never granted, and device.read is not declared by 1.0.0, so nothing is
  // granted.
  EXPECT_EQ(r.Record.Granted, std::vector<std::string>{}) << "1.0.0 does not declare device.read";
  EXPECT_EQ(r.Record.State, kRunning);
  EXPECT_EQ(store(), R"({"schemaVersion":1,"kv":{"k":"one"}})");
  EXPECT_EQ(m->Session(kID)->Version(), "1.0.0");
  // The second-to-last log entry, because the rollback logs a later entry after it.
  EXPECT_EQ(m->Logs(kID)[m->Logs(kID).size() - 2].Message, "rolling back: requested by the owner");

  // Forward again, with the permission the owner approved for 1.1.0: there is no
  // snapshot of 1.1.0's own, so the data stays.
  r = m->Rollback(base::Context::Background(), kID);
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.Version, "1.1.0");
  EXPECT_EQ(r.Record.Granted, std::vector<std::string>{"device.read"});
  EXPECT_EQ(r.Record.State, kRunning);
  EXPECT_EQ(r.Record.PreviousVersion, "1.0.0");
  EXPECT_EQ(store(), R"({"schemaVersion":1,"kv":{"k":"one"}})");

  // A disabled plugin comes back stopped; a previous package that is gone cannot.
  ASSERT_TRUE(m->Disable(kID).ok());
  const std::size_t launches = launcher.Count();
  r = m->Rollback(base::Context::Background(), kID);
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.State, kStopped);
  EXPECT_EQ(launcher.Count(), launches);
  ASSERT_TRUE(base::RemoveAll(packagePath(dir(), kID, "1.1.0")).ok());
  EXPECT_EQ(m->Rollback(base::Context::Background(), kID).Status.Text(),
            "state: the previous package is no longer stored");
  // One that no longer opens fails the plugin.
  ASSERT_TRUE(base::WriteFileAtomic(packagePath(dir(), kID, "1.1.0"), "not a package").ok());
  r = m->Rollback(base::Context::Background(), kID);
  EXPECT_EQ(r.Status.Text(), "health: update failed and the previous version could not be restored: requested by the owner");
  EXPECT_TRUE(r.Record.ID.empty());
  EXPECT_EQ(m->Get(kID)->State, kFailed);
  // The plugin is left failed, and its last error names the failed load.
  EXPECT_TRUE(m->Get(kID)->LastError.starts_with("rollback could not load the previous version: ")) << m->Get(kID)->LastError;
}

TEST_F(UpdateTest, AReportMadeWhileTheStartIsFinishingStands) {
  // The code reports before Start has recorded the launch; the gate must still see it.
  Manager* self = nullptr;
  Hooks hooks;
  auto launch = launcher.Hook();
  hooks.Launch = [&](const base::Context& ctx, const SessionPtr& s, const std::string& exe, const std::string& work,
                     const Limits& limits) {
    auto p = launch(ctx, s, exe, work, limits);
    // Only the new version reports, and it does so inside the launch hook, before the launch has
    // returned to Start.
    if (s->Version() == "1.1.0") {
      EXPECT_TRUE(self->ReportHealth(kID, "healthy", "quick").ok());
    }
    return p;
  };
  auto m = open(std::move(hooks));
  self = m.get();
  m->HealthGrace = std::chrono::milliseconds(300);
  install(*m, process("1.0.0"));
  InstallResult r = update(*m, process("1.1.0"));
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.Health, "healthy");
  EXPECT_EQ(r.Record.HealthMessage, "quick");
  EXPECT_EQ(r.Record.State, kRunning);
}

TEST_F(UpdateTest, OneLifecycleOperationAtATime) {
  auto m = openLaunching();
  install(*m, process("1.0.0"));
  std::promise<void> atGate;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // Parks the update at the activating stage until the test releases it, so the uninstall is
  // started while the update is mid-way.
  m->AfterJournalStage = [&](const std::string&, const std::string& stage) {
    if (stage != "activating") return;
    atGate.set_value();
    released.wait();
  };
  std::thread healthy = reportAfterLaunch(*m, 2, "healthy");
  auto updating = std::async(std::launch::async, [&] { return update(*m, process("1.1.0")); });
  // Waits until the update is parked before starting the uninstall.
  atGate.get_future().wait();
  std::atomic<bool> uninstalled{false};
  std::thread remover([&] {
    Manager::UninstallResult u = m->Uninstall(kID, false);
    EXPECT_TRUE(u.Status.ok());
    uninstalled = true;
  });
  // Gives an uninstall that was not blocked time to finish, so that the next check would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(uninstalled) << "the uninstall waits for the update";
  // Releasing the update lets it finish; only then can the uninstall run, so afterwards nothing is
  // left.
  go.set_value();
  EXPECT_TRUE(updating.get().Status.ok());
  healthy.join();
  remover.join();
  EXPECT_FALSE(m->Get(kID).has_value());
  EXPECT_EQ(m->Session(kID), nullptr);
}

TEST_F(UpdateTest, UninstallReportsWhatItRemoved) {
  auto m = openLaunching();
  const std::string extra =
      R"("settings": [{"key": "count", "type": "number", "label": {"en": "Count"}, "default": 2},
                   {"key": "token", "type": "secret", "label": {"en": "Token"}}],)";
  install(*m, process("1.0.0", extra));
  // token is a secret setting; the report counts it apart from the plain settings.
  EXPECT_TRUE(m->MarkSecret(kID, "token", true).ok());
  // Two keys of data, so the report shows two data keys.
  put("a", "1");
  put("bb", R"("x")");
  std::thread healthy = reportAfterLaunch(*m, 2, "healthy");
  ASSERT_TRUE(update(*m, process("1.1.0", extra)).Status.ok());
  healthy.join();

  Manager::UninstallResult u = m->Uninstall(kID, false);
  ASSERT_TRUE(u.Status.ok());
  // The two automation rules come from the OnUninstall hook set in openLaunching; dataDeleted is
  // false because data was not asked to be deleted.
  EXPECT_EQ(base::ToJson(u.Report).value(),
            R"({"id":"demo.plugins.up","dataKeys":2,"dataBytes":23,"settings":1,"secrets":1,)"
            R"("automations":["rule-1","rule-2"],"dataDeleted":false})");
  EXPECT_FALSE(m->Get(kID).has_value());
  EXPECT_EQ(m->Session(kID), nullptr);
  for (const char* gone : {"packages/", "unpacked/", "work/"}) EXPECT_FALSE(base::Exists(dir() + "/" + gone + kID)) << gone;
  // The 1.0.0 snapshot from the update is removed with the rest.
  EXPECT_FALSE(base::Exists(dir() + "/snapshots/" + kID + "@1.0.0.json"));
  EXPECT_EQ(file("state.json").find(kID), std::string::npos);
  // A second uninstall finds nothing.
  EXPECT_EQ(m->Uninstall(kID, false).Status.Text(), "not_found: not installed");

  // The data stayed for a reinstall; deleting it the second time.
  install(*m, process("1.0.0", extra));
  // The reinstall sees the two keys kept from before.
  EXPECT_EQ(Storage(dir(), kID, kDefaultStorageQuota).Health().Keys, 2);
  u = m->Uninstall(kID, true);
  EXPECT_TRUE(u.Report.DataDeleted);
  EXPECT_FALSE(base::Exists(dir() + "/data/" + kID));

  // A plugin that never stored anything.
  install(*m, process("1.0.0"));
  u = m->Uninstall(kID, true);
  EXPECT_EQ(u.Report.DataKeys, 0);
  EXPECT_EQ(u.Report.DataBytes, 0);
}

}  // namespace
}  // namespace tarvel::plugins
