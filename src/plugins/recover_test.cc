// Recovery of what a stopped hub left half done, start-all with the boot count and safe
// mode, and stop-all. A stop in the middle of an update is the plugin directory as it was
// right after the update saved a journal stage, copied aside then and put back for a new
// manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "plugins/install.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::plugins {
namespace {

using testing::FakeLauncher;
using testing::manifestJSON;
using testing::RuntimeTest;
using testing::signedPackage;

constexpr const char kID[] = "demo.plugins.rec";

// The runtime file defaults to "#!/bin/sh\n" plus the version, so each version's package bytes
// differ; code overrides it, which lets two packages share a version and still differ.
std::string process(const std::string& id, const std::string& version, const std::string& extra = "",
                    const std::string& startup = "interactive", const std::string& code = "") {
  return signedPackage(manifestJSON(id, testing::processRuntime(startup), extra, version),
                       {{"runtime/" + base::HostPlatform() + "/plugin", code.empty() ? "#!/bin/sh\n" + version : code}});
}

constexpr const char kSchema2[] = R"("storage": {"schemaVersion": 2}, "migrations": ["migrations/2.json"],)";

class RecoverTest : public RuntimeTest {
 protected:
  // The ten-second health grace covers the one second the fake clock moves before stopDuring
  // reports healthy.
  std::unique_ptr<Manager> openLaunching(FakeLauncher& l) {
    Hooks hooks;
    hooks.Launch = l.Hook();
    auto m = open(std::move(hooks));
    m->HealthGrace = std::chrono::seconds(10);
    return m;
  }
  // "(none)" for a missing file keeps absence visible in a failing comparison.
  std::string file(const std::string& rel) const { return base::ReadFile(dir() + "/" + rel).value_or("(none)"); }
  std::string store() const { return file(std::string("data/") + kID + "/store.json"); }
  // Sorted, and empty when the directory is missing, so results compare directly with a literal
  // list.
  std::vector<std::string> names(const std::string& rel) const {
    std::vector<std::string> out;
    for (const base::DirEntry& e : base::ReadDir(dir() + "/" + rel).value_or(std::vector<base::DirEntry>{}))
      out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs an update of kID to `next` that reports healthy and keeps a copy of the plugin
  // directory as it was right after the stage was saved; then puts that copy in place of
  // the directory, as a hub stopped there would have left it.
  void stopDuring(std::unique_ptr<Manager> m, FakeLauncher& l, const std::string& next, const std::string& stage,
                  bool force = false) {
    // The image lies outside dir(), so the recursive copy does not copy into itself. The hook
    // copies only at the named stage, right after that stage is saved.
    const std::string image = tmp_->path() + "/image";
    m->AfterJournalStage = [&](const std::string&, const std::string& reached) {
      if (reached == stage) std::filesystem::copy(dir(), image, std::filesystem::copy_options::recursive);
    };
    const std::size_t launches = l.Count();
    // Waits for the launch of the new version, moves the clock one second and reports healthy, so
    // that Update can complete.
    std::thread healthy([&] {
      ASSERT_TRUE(l.Nth(launches + 1));
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(m->ReportHealth(kID, "healthy", "").ok());
    });
    clock_.Advance(std::chrono::seconds(1));
    InstallResult r = m->Update(base::Context::Background(), next, {}, force);
    healthy.join();
    ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
    // The manager is destroyed before its directory is swapped, so it cannot write into the
    // restored image.
    m.reset();
    std::filesystem::remove_all(dir());
    std::filesystem::rename(image, dir());
  }
};

TEST_F(RecoverTest, AnUpdateStoppedAtAnyStageComesBackAsTheOldVersionWithOneProcess) {
  const std::string v1 = process(kID, "1.0.0");
  // 1.1.0 migrates the data, so that a store left migrated shows.
  const std::string v2 = signedPackage(
      manifestJSON(kID, testing::processRuntime("interactive"), kSchema2, "1.1.0"),
      {{"runtime/" + base::HostPlatform() + "/plugin", "#!/bin/sh\n"},
       {"migrations/2.json", R"({"from": 1, "to": 2, "ops": [{"op": "set_default", "key": "migrated", "value": true}]})"}});
  // Every journal stage of an update, each from an empty directory.
  for (const std::string stage : {"staged", "snapshotted", "migrated", "activating"}) {
    SCOPED_TRACE(stage);
    std::filesystem::remove_all(dir());
    {
      FakeLauncher first;
      auto m = openLaunching(first);
      install(*m, v1);
      // Stored at schema 1; had the migration to 2 survived, the store compared below would show
      // schemaVersion 2 and the migrated key.
      ASSERT_TRUE(Storage(dir(), kID, kDefaultStorageQuota).Set("k", R"("one")").ok());
      stopDuring(std::move(m), first, v2, stage);
    }
    // Kept only for the failure message, to show what the stopped update had left.
    const std::string before = store();
    FakeLauncher again;
    auto m = openLaunching(again);
    std::vector<std::string> notes = m->Recover(base::Context::Background());
    const std::string note = stage == "staged"
                                 ? std::string(kID) + ": an interrupted update was undone before it changed anything"
                                 : std::string(kID) + ": an interrupted update was rolled back to 1.0.0";
    EXPECT_EQ(notes, std::vector<std::string>{note});
    // No notes from StartAll, and no journal left in state.json: recovery ended every entry.
    EXPECT_EQ(m->StartAll(base::Context::Background()), std::vector<std::string>{});
    EXPECT_EQ(file("state.json").find("\"journal\""), std::string::npos);
    Installed rec = *m->Get(kID);
    EXPECT_EQ(rec.Version, "1.0.0");
    EXPECT_EQ(rec.PreviousVersion, "");
    EXPECT_EQ(rec.State, kRunning);
    // Only the old version's package and unpacked directory remain; the staged 1.1.0 files are
    // gone.
    EXPECT_EQ(names("packages/" + std::string(kID)), std::vector<std::string>{"1.0.0.tvx"});
    EXPECT_EQ(names("unpacked/" + std::string(kID)), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(store(), R"({"schemaVersion":1,"kv":{"k":"one"}})") << "before recovery: " << before;
    // One launch whichever path started it: at staged, StartAll starts 1.0.0; at later stages the
    // rollback does, and StartAll skips a plugin that has a session.
    EXPECT_EQ(again.Count(), 1u) << "one process, the old version's";
    EXPECT_EQ(m->Session(kID)->Version(), "1.0.0");
    // A staged stop is undone without recording an error; every later stage records the rollback
    // reason, which names the stage.
    EXPECT_EQ(rec.LastError, stage == "staged" ? ""
                                               : "update failed, rolled back: Tarvel restarted during the update (" +
                                                     stage + ")");
  }
}

// A forced update to the same version with different bytes. Only when stopped at activating does
// the package file hold the second bytes; at earlier stages it still holds the first.
TEST_F(RecoverTest, AnInterruptedForcedReinstallRestartsAtThatVersionWithItsPackage) {
  const std::string first = process(kID, "1.0.0", "", "interactive", "first");
  const std::string second = process(kID, "1.0.0", "", "interactive", "second");
  for (const std::string stage : {"staged", "migrated", "activating"}) {
    SCOPED_TRACE(stage);
    std::filesystem::remove_all(dir());
    {
      FakeLauncher l;
      auto m = openLaunching(l);
      install(*m, first);
      stopDuring(std::move(m), l, second, stage, true);
    }
    FakeLauncher again;
    auto m = openLaunching(again);
    (void)m->Recover(base::Context::Background());
    (void)m->StartAll(base::Context::Background());
    EXPECT_EQ(m->Get(kID)->Version, "1.0.0");
    EXPECT_EQ(m->Get(kID)->State, kRunning);
    EXPECT_EQ(names("packages/" + std::string(kID)), std::vector<std::string>{"1.0.0.tvx"});
    EXPECT_EQ(names("unpacked/" + std::string(kID)), std::vector<std::string>{"1.0.0"});
    // Until the record took the new bytes they waited beside the installed ones.
    EXPECT_EQ(file(std::string("packages/") + kID + "/1.0.0.tvx"), stage == "activating" ? second : first);
    // The record's hash agrees with the package now on disk, whichever bytes that is.
    EXPECT_EQ(m->Get(kID)->PackageHash, m->PackageOf(kID)->Hash);
    EXPECT_EQ(again.Count(), 1u);
  }
}

TEST_F(RecoverTest, InstallsUninstallsAndTheSweep) {
  const std::string other = "demo.plugins.other";
  const std::string gone = "demo.plugins.gone";
  const std::string stale = "demo.plugins.stale";
  {
    FakeLauncher l;
    auto m = openLaunching(l);
    install(*m, process(other, "1.0.0"));
    install(*m, process(stale, "1.0.0"), false);
    install(*m, process(gone, "2.0.0"), false);
    ASSERT_TRUE(Storage(dir(), other, kDefaultStorageQuota).Set("k", "1").ok());
  }
  // State is decoded loosely, edited and written back, reproducing what a hub stopped at that
  // moment would have left.
  StateDoc doc;
  ASSERT_TRUE(base::DecodeJson(file("state.json"), doc, {.strict = false, .first_value_only = false}).ok());
  // An install of kID stopped after storing its package; an uninstall of `other` stopped
  // before it did anything; an update entry that lost its previous record; a record that
  // still says RUNNING; one whose package went.
  ASSERT_TRUE(base::WriteFileAtomic(packagePath(dir(), kID, "1.0.0"), process(kID, "1.0.0")).ok());
  ASSERT_TRUE(base::MkdirAll(unpackedDir(dir(), kID, "1.0.0"), 0700).ok());
  // Fields in order: op, id, from, to, stage, time and previous record. kID has no record, so only
  // its files go.
  doc.Journal.push_back(JournalEntry{"install", kID, "", "1.0.0", "staged", base::Time::Unix(1), std::nullopt});
  doc.Journal.push_back(JournalEntry{"uninstall", other, "1.0.0", "", "staged", base::Time::Unix(1), std::nullopt});
  // An update entry with no previous record goes to abortUpdate and gives no note; the sweep then
  // resets the RUNNING state of stale.
  doc.Journal.push_back(JournalEntry{"update", stale, "1.0.0", "1.1.0", "migrated", base::Time::Unix(1), std::nullopt});
  // An op that Recover does not handle: no note, and the entry stays in the journal.
  doc.Journal.push_back(JournalEntry{"defrag", "demo.plugins.unknown", "", "", "staged", base::Time::Unix(1), std::nullopt});
  doc.Plugins[stale].State = std::string(kRunning);
  doc.Plugins[stale].Health = "healthy";
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/state.json", EncodeStateDoc(doc)).ok());
  // Deleting the package file of gone is what makes the sweep mark it failed.
  ASSERT_TRUE(base::RemoveAll(packagePath(dir(), gone, "2.0.0")).ok());

  FakeLauncher l;
  auto m = openLaunching(l);
  EXPECT_EQ(m->Recover(base::Context::Background()),
            (std::vector<std::string>{std::string(kID) + ": an interrupted installation was removed",
                                      other + ": an interrupted uninstall was finished (its data kept)"}));
  EXPECT_FALSE(base::Exists(dir() + "/packages/" + kID));
  EXPECT_FALSE(base::Exists(dir() + "/unpacked/" + kID));
  EXPECT_FALSE(m->Get(other).has_value());
  EXPECT_FALSE(base::Exists(dir() + "/packages/" + other));
  EXPECT_TRUE(base::Exists(dir() + "/data/" + other + "/store.json")) << "its data kept";
  Installed s = *m->Get(stale);
  EXPECT_EQ(s.State, kStopped);
  EXPECT_EQ(s.Health, "stopped");
  Installed g = *m->Get(gone);
  EXPECT_EQ(g.State, kStopped);
  EXPECT_EQ(g.Health, "failed");
  EXPECT_EQ(g.HealthMessage, "package missing (restore it from the Store)");
  // Only the entry of an operation recovery does not know is left.
  StateDoc after;
  ASSERT_TRUE(base::DecodeJson(file("state.json"), after, {.strict = false, .first_value_only = false}).ok());
  ASSERT_EQ(after.Journal.size(), 1u);
  EXPECT_EQ(after.Journal[0].Op, "defrag");
}

// Each pass opens a fresh manager on the same directory and destroys it before the good-boot wait
// can end, so every StartAll raises the count. On the third the count reaches 3 and safe mode is
// on, and starting kID gives the note below.
TEST_F(RecoverTest, ThreeBootsInARowTurnSafeModeOnUntilTheOwnerLeavesIt) {
  for (int boot = 1; boot <= 3; boot++) {
    FakeLauncher l;
    auto m = openLaunching(l);
    if (boot == 1) install(*m, process(kID, "1.0.0"), true);
    m->Stop(kID);
    (void)m->Recover(base::Context::Background());
    std::vector<std::string> notes = m->StartAll(base::Context::Background());
    EXPECT_EQ(m->SafeMode(), boot == 3) << boot;
    if (boot < 3) {
      EXPECT_TRUE(notes.empty()) << notes[0];
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{std::string(kID) + ": state: safe mode: only official plugins start"});
    }
  }
  StateDoc doc;
  ASSERT_TRUE(base::DecodeJson(file("state.json"), doc, {.strict = false, .first_value_only = false}).ok());
  // The count and the flag were saved to state.json, not only held in memory.
  EXPECT_EQ(doc.BootFailures, 3);
  EXPECT_TRUE(doc.SafeMode);

  FakeLauncher l;
  auto m = openLaunching(l);
  EXPECT_TRUE(m->SafeMode()) << "it stays on across restarts";
  m->LeaveSafeMode();
  EXPECT_FALSE(m->SafeMode());
  // A boot that lasts counts as good.
  m->GoodBootAfter = std::chrono::milliseconds(50);
  EXPECT_TRUE(m->StartAll(base::Context::Background()).empty());
  EXPECT_EQ(m->Get(kID)->State, kRunning);
  for (int i = 0; i < 500 && file("state.json").find("\"bootFailures\": 0") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(file("state.json").find("\"bootFailures\": 0"), std::string::npos);
  EXPECT_FALSE(m->SafeMode());
}

TEST_F(RecoverTest, StartAllStartsByDependencyAndClassOnlyWhatDoesNotRun) {
  FakeLauncher l;
  auto m = openLaunching(l);
  // top needs base; base is low class, top interactive, later background; off is installed with
  // false.
  const std::string dep = R"("dependencies": [{"id": "demo.plugins.base", "version": "^1.0.0"}],)";
  install(*m, process("demo.plugins.base", "1.0.0", "", "low"));
  install(*m, process("demo.plugins.top", "1.0.0", dep, "interactive"));
  install(*m, process("demo.plugins.later", "1.0.0", "", "background"));
  install(*m, process("demo.plugins.off", "1.0.0"), false);
  for (const char* id : {"demo.plugins.base", "demo.plugins.top", "demo.plugins.later"}) m->Stop(id);
  (void)m->Start(base::Context::Background(), "demo.plugins.later");
  const std::size_t launches = l.Count();

  EXPECT_TRUE(m->StartAll(base::Context::Background()).empty());
  // The low plugin that an interactive one needs starts with it, first; the running one is
  // left alone, the disabled one off.
  EXPECT_EQ(l.Count(), launches + 2);
  EXPECT_NE(l.Nth(launches + 1)->executable.find("demo.plugins.base"), std::string::npos);
  EXPECT_EQ(m->Get("demo.plugins.top")->State, kRunning);
  EXPECT_EQ(m->Session("demo.plugins.off"), nullptr);

  // StopAll ends every session and leaves the states for the next start's recovery.
  m->StopAll();
  EXPECT_TRUE(m->Sessions().empty());
  EXPECT_EQ(m->Get("demo.plugins.top")->State, kRunning);
  // The background class waits; a manager that goes meanwhile starts nothing more.
  (void)m->StartAll(base::Context::Background());
  EXPECT_EQ(m->Session("demo.plugins.later"), nullptr);
  m.reset();
}

TEST_F(RecoverTest, ADependencyCycleIsTheFirstNoteAndEveryPluginStillStarts) {
  FakeLauncher l;
  auto m = openLaunching(l);
  // Optional dependencies in both directions make a cycle that DependencyOrder refuses.
  auto needs = [](const std::string& id) {
    return R"("dependencies": [{"id": ")" + id + R"(", "version": "^1.0.0", "optional": true}],)";
  };
  install(*m, process("demo.plugins.a", "1.0.0", needs("demo.plugins.b")), false);
  install(*m, process("demo.plugins.b", "1.0.0", needs("demo.plugins.a")), false);
  // Both plugins are installed with false and then enabled, so StartAll takes both.
  ASSERT_TRUE(m->Enable(base::Context::Background(), "demo.plugins.a").ok());
  ASSERT_TRUE(m->Enable(base::Context::Background(), "demo.plugins.b").ok());
  m->StopAll();
  std::vector<std::string> notes = m->StartAll(base::Context::Background());
  ASSERT_EQ(notes.size(), 1u);
  // The note names the whole cycle, from a back to a.
  EXPECT_EQ(notes[0], "dependency cycle: demo.plugins.a → demo.plugins.b → demo.plugins.a");
  EXPECT_NE(m->Session("demo.plugins.a"), nullptr);
  EXPECT_NE(m->Session("demo.plugins.b"), nullptr);
}

}  // namespace
}  // namespace tarvel::plugins
