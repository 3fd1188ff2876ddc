/*
 * Tests for the plugin Manager, run against a fresh temporary plugin directory per test. The
 * helpers write a state.json and signed package files by hand, then open a Manager over them. The
 * tests cover loading and quarantining the state file, the read-only views, and the owner's
 * changes to settings, secrets, permissions and enablement. They also cover session start and
 * stop. The FullDisk hook makes writes fail on demand, so tests can check that a change that
 * cannot be saved leaves both memory and disk as they were.
 */
#include "plugins/manager.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"

namespace tarvel::plugins {
namespace {

constexpr const char kID[] = "demo.plugins.hello";

// A declarative plugin with one setting of each kind the owner meets.
std::string manifestJSON(const std::string& id = kID, const std::string& runtime = R"({"kind": "declarative", "target": "LOCAL_REQUIRED"})",
                         const std::string& deps = "") {
  // The runtime argument is spliced in as raw JSON. The deps argument goes between the settings
  // array's trailing comma and dataDisclosure, so it must be empty or end in a comma. The count
  // setting's min of 1 and max of 10 are what make 11 out of range below.
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Hello"},
  "description": {"en": "Says hello."},
  "version": "1.0.0",
  "publisher": "demo.plugins",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": )" + runtime + R"(,
  "extensions": ["ui"],
  "network": {"lan": true},
  "permissions": {"required": ["device.read", "network.lan"], "optional": ["presence.read", "network.control", "storage.admin"]},
  "settings": [
    {"key": "count", "type": "number", "label": {"en": "Count"}, "min": 1, "max": 10, "default": 5},
    {"key": "router", "type": "host", "label": {"en": "Router"}},
    {"key": "apiKey", "type": "secret", "label": {"en": "API key"}, "required": true}
  ],)" + deps + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["presence", "network"]}
})";
}

std::string packageBytes(const std::string& manifest, FileMap files = {}) {
  // A fresh key for each package, so no test depends on a particular signer.
  auto key = base::Ed25519Generate();
  EXPECT_TRUE(key.ok());
  files["manifest.json"] = manifest;
  auto bytes = Build(files, "dev", key->private_key);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  if (bytes.ok()) {
    // Opening the built bytes here checks the round trip, so a broken manifest fails at the helper
    // rather than later inside the Manager.
    auto opened = Open(*bytes);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
  }
  // An empty string on failure lets the test go on and report every failed expectation.
  return bytes.ok() ? *bytes : "";
}

// A record whose granted permissions match the manifest's required list and which names apiKey as
// a stored secret, so Start finds nothing missing.
Installed record(const std::string& id, std::string_view state) {
  Installed r;
  r.ID = id;
  r.Version = "1.0.0";
  r.Tier = "OFFICIAL";
  r.Source = "STORE_INSTALLED";
  r.State = std::string(state);
  r.Granted = {"device.read", "network.lan"};
  r.Settings = {{"count", base::Json(5)}};
  r.SecretKeys = {"apiKey"};
  r.InstalledAt = r.UpdatedAt = base::Time::Unix(1700000000);
  r.Health = "stopped";
  return r;
}

// A disk that is full while `full` is set.
class FullDisk : public base::FileOps {
 public:
  base::Status Write(int fd, std::string_view data, const std::string& path) override {
    if (full) return base::Error::Code("ENOSPC", "write " + path + ": no space left on device");
    // When not full, writes go to the base implementation unchanged.
    return base::FileOps::Write(fd, data, path);
  }
  bool full = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("tarvel-manager-");
    ASSERT_TRUE(d.ok());
    // TempDir::Make can fail and gtest's ASSERT only works in a void function, so the directory is
    // built here into an optional rather than in a constructor.
    tmp_.emplace(std::move(d).value());
  }
  std::string dir() const { return tmp_->path() + "/plugins"; }
  std::string statePath() const { return dir() + "/state.json"; }

  // A record in state.json and its stored package.
  void prepare(const std::vector<Installed>& recs, const std::string& manifest = manifestJSON(),
               const FileMap& files = {}) {
    StateDoc doc;
    for (const Installed& r : recs) {
      // Packages live at packages/<id>/<version>.tvx. Records other than kID get a manifest
      // carrying their own ID so that package and record agree.
      doc.Plugins[r.ID] = r;
      std::string m = manifest;
      if (r.ID != kID) m = manifestJSON(r.ID);
      ASSERT_TRUE(base::WriteFileAtomic(dir() + "/packages/" + r.ID + "/" + r.Version + ".tvx", packageBytes(m, files)).ok());
    }
    ASSERT_TRUE(base::WriteFileAtomic(statePath(), EncodeStateDoc(doc)).ok());
  }

  // The manager over one record writing through disk.
  std::unique_ptr<Manager> openOn(FullDisk& disk) {
    prepare({record(kID, kStopped)});
    Hooks hooks;
    // The manager keeps a pointer to disk. Callers declare disk before the manager so that the
    // manager is destroyed first.
    hooks.Files = &disk;
    return open(std::move(hooks));
  }

  std::unique_ptr<Manager> open(Hooks hooks = {}) {
    // Passing clock_ makes log timestamps equal to clock_.Now(), which the log test compares
    // exactly.
    auto m = NewManager(dir(), Host{}, Flags{}, std::move(hooks), base::Logger(base::DiscardSink()), &clock_);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(m).value() : nullptr;
  }

  std::optional<base::TempDir> tmp_;
  base::ManualClock clock_;
};

TEST_F(ManagerTest, AMissingStateFileGivesAnEmptyManagerAndNoFile) {
  auto m = open();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->List().empty());
  // Opening with no state file must not create one; only the directory is made, with mode 0700.
  EXPECT_FALSE(base::Exists(statePath()));
  auto info = base::Stat(dir());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0700);
  EXPECT_EQ(m->Flags(), Flags{});
}

TEST_F(ManagerTest, AStateFileThatIsNotJSONIsKeptAsCorrupt) {
  ASSERT_TRUE(base::MkdirAll(dir(), 0700).ok());
  // The second case is valid JSON whose plugins member is an array, so a wrong shape is treated as
  // corrupt just like unparsable text.
  for (std::string bad : {std::string("{not json"), std::string(R"({"plugins": []})")}) {
    ASSERT_TRUE(base::WriteFileAtomic(statePath(), bad).ok());
    auto m = open();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->List().empty());
    EXPECT_FALSE(base::Exists(statePath()));
    // Each loop overwrites the .corrupt copy, so it is checked against the text written in the
    // same iteration.
    EXPECT_EQ(*base::ReadFile(statePath() + ".corrupt"), bad);
  }
}

TEST_F(ManagerTest, AStateFileOverTheLimitIsKeptAsCorrupt) {
  ASSERT_TRUE(base::MkdirAll(dir(), 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(statePath(), "{").ok());
  // Sparse: its size is over the limit, its blocks are not.
  ASSERT_EQ(::truncate(statePath().c_str(), static_cast<off_t>(base::kStateFileMax) + 1), 0);
  auto m = open();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->List().empty());
  EXPECT_FALSE(base::Exists(statePath()));
  EXPECT_EQ(base::Stat(statePath() + ".corrupt")->size, static_cast<std::int64_t>(base::kStateFileMax) + 1);
}

TEST_F(ManagerTest, RecordsAndJournalEntriesThatNameNoPluginPathAreDropped) {
  // Beside the plugin directory: what a removal through "../" would reach.
  const std::string outside = tmp_->path() + "/outside/packages/keep";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "kept").ok());
  // The journal entries point an install and an update at paths outside the plugin directory.
  // Recovering them must not delete the file written above.
  ASSERT_TRUE(base::WriteFileAtomic(statePath(), R"({"schemaVersion": 1, "plugins": {
    "../outside": {"id": "../outside", "version": "1.0.0", "state": "INSTALLED"},
    "demo.plugins.bad": {"id": "demo.plugins.bad", "version": "../../outside", "state": "INSTALLED"},
    "demo.plugins.ok": {"id": "demo.plugins.ok", "version": "1.0.0", "state": "STOPPED"}},
   "journal": [
    {"op": "install", "id": "../../outside", "to": "1.0.0", "stage": "staged", "at": "2024-05-01T08:00:00Z"},
    {"op": "update", "id": "demo.plugins.ok", "from": "1.0.0", "to": "../../../outside", "stage": "unpacked",
     "at": "2024-05-01T08:00:00Z", "prevRecord": {"id": "demo.plugins.ok", "version": "1.0.0"}}]})").ok());
  auto m = open();
  ASSERT_NE(m, nullptr);
  (void)m->Recover(base::Context::Background());
  std::vector<std::string> ids;
  for (const Installed& r : m->List()) ids.push_back(r.ID);
  EXPECT_EQ(ids, std::vector<std::string>{"demo.plugins.ok"});
  EXPECT_EQ(base::ReadFile(outside).value_or(""), "kept");
}

TEST_F(ManagerTest, AStateFileThatCannotBeReadStopsTheManager) {
  // A directory in the file's place cannot be read, whoever runs the test.
  ASSERT_TRUE(base::MkdirAll(statePath() + "/inside", 0700).ok());
  // NewManager is called directly because open() would EXPECT success.
  auto m = NewManager(dir(), Host{}, Flags{}, Hooks{}, base::Logger(base::DiscardSink()), &clock_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "read " + statePath() + ": is a directory");
  EXPECT_TRUE(base::Exists(statePath() + "/inside"));
  // A read error is not corruption: the path is left where it is and nothing is renamed.
  EXPECT_FALSE(base::Exists(statePath() + ".corrupt"));
}

TEST_F(ManagerTest, LoadFlagsKeepsOpenWrtWritesOff) {
  const std::string path = tmp_->path() + "/plugin_flags.json";
  EXPECT_EQ(LoadFlags(path), Flags{});
  EXPECT_EQ(LoadFlags(""), Flags{});
  // The file turns openWrtWriteActions on, but LoadFlags still returns it off. pluginPlatform,
  // absent from the file, keeps its default of true.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"openWrtWriteActions": true, "communityPlugins": true, "pluginStore": false})").ok());
  Flags f = LoadFlags(path);
  EXPECT_FALSE(f.OpenWrtWriteActions);
  EXPECT_TRUE(f.CommunityPlugins);
  EXPECT_FALSE(f.PluginStore);
  EXPECT_TRUE(f.PluginPlatform);
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"communityPlugins": true)").ok());
  // A file that does not parse gives the full defaults, not a partial merge.
  EXPECT_EQ(LoadFlags(path), Flags{});

  auto m = open();
  Flags on;
  on.OpenWrtWriteActions = true;
  on.ExperimentalPluginActions = true;
  // SetFlags clears OpenWrtWriteActions in the same way while keeping the other flags it was
  // given.
  m->SetFlags(on);
  EXPECT_FALSE(m->Flags().OpenWrtWriteActions);
  EXPECT_TRUE(m->Flags().ExperimentalPluginActions);
  EXPECT_EQ(*base::ToJson(Flags{}),
            R"({"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":false,)"
            R"("experimentalPluginActions":false,"openWrtWriteActions":false,"communityPlugins":false})");
}

TEST_F(ManagerTest, ReadersCopiesPackagesLogsAndMetrics) {
  prepare({record("demo.plugins.b", kStopped), record(kID, kInstalled)});
  auto m = open();
  std::vector<Installed> list = m->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "demo.plugins.b");
  EXPECT_EQ(list[1].ID, kID);
  EXPECT_EQ(m->Versions(), (std::map<std::string, std::string>{{"demo.plugins.b", "1.0.0"}, {kID, "1.0.0"}}));
  EXPECT_FALSE(m->Get("demo.plugins.none").has_value());

  auto pkg = m->PackageOf(kID);
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->Tier, "OFFICIAL") << "the tier comes from the record";
  // A second call returns the same shared pointer, which shows the package was parsed once and
  // cached.
  EXPECT_EQ(m->PackageOf(kID), pkg) << "cached";

  // Without the cache (a restart), a deleted package is not found; the record stays.
  ASSERT_TRUE(base::RemoveAll(dir() + "/packages/demo.plugins.b").ok());
  auto again = open();
  EXPECT_EQ(again->PackageOf("demo.plugins.b"), nullptr);
  EXPECT_TRUE(again->Get("demo.plugins.b").has_value());
  // An ID with no record also gives nullptr rather than an error.
  EXPECT_EQ(again->PackageOf("demo.plugins.none"), nullptr);

  Metrics zero = m->MetricsOf(kID);
  EXPECT_EQ(zero, Metrics{});
  // An empty ByOp map still serializes as an empty object, not as null or an absent key.
  EXPECT_NE(base::ToJson(zero)->find(R"("byOp":{})"), std::string::npos);
  // Metric takes a mutator over the plugin's Metrics, so callers change counters in place.
  m->Metric(kID, [](Metrics& x) { x.ByOp["home.get"]++; });
  EXPECT_EQ(m->MetricsOf(kID).ByOp.at("home.get"), 1);

  EXPECT_TRUE(m->Logs(kID).empty());
  for (int i = 0; i < 305; i++) m->Log(kID, "1.0.0", "info", "line " + std::to_string(i));
  m->Audit(kID, "command x confirmed by admin", "command");
  std::vector<LogEntry> logs = m->Logs(kID);
  ASSERT_EQ(logs.size(), 300u);
  EXPECT_EQ(logs.front().Message, "line 6");
  // An audit entry is stored at level warn with the op given, stamped with the manual clock's
  // time.
  EXPECT_EQ(logs.back(), (LogEntry{base::Time::FromSys(clock_.Now()), kID, "1.0.0", "warn",
                                   "command x confirmed by admin", "command", ""}));
}

TEST_F(ManagerTest, SetSettingsChecksEverythingFirstAndRewritesState) {
  prepare({record(kID, kStopped)});
  auto m = open();
  struct Case {
    std::map<std::string, base::Json> values;
    std::string code, message;
  } cases[] = {
      {{{"count", base::Json(3)}, {"nope", base::Json(1)}}, "configuration", "setting nope cannot be set here"},
      {{{"apiKey", base::Json("x")}}, "configuration", "setting apiKey cannot be set here"},
      {{{"count", base::Json(11)}}, "configuration", "setting count is out of range"},
      {{{"router", base::Json("localhost:8123")}}, "configuration",
       "setting router must be an address on your home network (private IP or .lan/.local name)"},
  };
  const std::string before = *base::ReadFile(statePath());
  for (const Case& c : cases) {
    // Every case mixes or holds an invalid value. One refusal must stop the whole map, as the
    // first case shows: count 3 would be valid but is not applied.
    OpStatus st = m->SetSettings(kID, c.values);
    ASSERT_NE(st.refusal(), nullptr) << c.message;
    EXPECT_EQ(st.refusal()->Code, c.code);
    EXPECT_EQ(st.refusal()->Message, c.message);
  }
  EXPECT_EQ(*base::ReadFile(statePath()), before) << "a refused call changes nothing";
  EXPECT_EQ(m->Get(kID)->Settings.at("count"), base::Json(5));

  OpStatus gone = m->SetSettings("demo.plugins.none", {});
  ASSERT_NE(gone.refusal(), nullptr);
  EXPECT_EQ(gone.refusal()->Text(), "not_found: not installed");

  // Settings merge into the record: router is added and count keeps its earlier 5.
  ASSERT_TRUE(m->SetSettings(kID, {{"router", base::Json("nas.local")}}).ok());
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.Settings, (std::map<std::string, base::Json>{{"count", base::Json(5)}, {"router", base::Json("nas.local")}}));
  StateDoc saved;
  ASSERT_TRUE(base::DecodeJson(*base::ReadFile(statePath()), saved).ok());
  // The saved record must equal the one in memory, and the file is written with mode 0600.
  EXPECT_EQ(saved.Plugins.at(kID), rec);
  auto info = base::Stat(statePath());
  EXPECT_EQ(info->mode, 0600);

  m->AllowLoopbackLAN = true;
  // With loopback allowed, the address refused in the table above is accepted.
  EXPECT_TRUE(m->SetSettings(kID, {{"router", base::Json("localhost:8123")}}).ok());
}

TEST_F(ManagerTest, AChangeThatCannotBeSavedIsNotKept) {
  FullDisk disk;
  auto m = openOn(disk);
  const Installed before = *m->Get(kID);
  disk.full = true;
  OpStatus st = m->SetSettings(kID, {{"count", base::Json(7)}});
  ASSERT_NE(st.refusal(), nullptr);
  EXPECT_EQ(st.refusal()->Code, "save_failed");
  EXPECT_TRUE(st.refusal()->Message.starts_with("could not save the settings: write ")) << st.refusal()->Message;
  EXPECT_TRUE(st.refusal()->Message.ends_with("no space left on device")) << st.refusal()->Message;
  // Every saving call fails on the full disk, not just SetSettings.
  EXPECT_FALSE(m->MarkSecret(kID, "token", true).ok());
  EXPECT_FALSE(m->EnrollDevKey("dev-a", std::string(43, 'A') + "=").ok());
  EXPECT_EQ(*m->Get(kID), before) << "the record in memory is what state.json holds";
  EXPECT_TRUE(m->DevKeys().empty());

  disk.full = false;
  m.reset();
  // The failed write left state.json at count 5, which a new manager reads back.
  EXPECT_EQ(open()->Get(kID)->Settings.at("count"), base::Json(5)) << "after a restart";
}

// The owner's enable and disable reach the caller as save_failed and leave the plugin as it was.
TEST_F(ManagerTest, AnEnableOrDisableThatCannotBeSavedChangesNothing) {
  FullDisk disk;
  auto m = openOn(disk);
  ASSERT_TRUE(m->Enable(base::Context::Background(), kID).ok());
  const Installed running = *m->Get(kID);
  ASSERT_EQ(running.State, kRunning);

  disk.full = true;
  // The failed save reaches the caller as a refusal, and the running session is not torn down.
  OpStatus st = m->Disable(kID);
  ASSERT_NE(st.refusal(), nullptr);
  EXPECT_EQ(st.refusal()->Code, "save_failed");
  EXPECT_TRUE(st.refusal()->Message.starts_with("could not save the plugin state: write ")) << st.refusal()->Message;
  EXPECT_EQ(*m->Get(kID), running);
  EXPECT_NE(m->Session(kID), nullptr) << "still running";

  disk.full = false;
  ASSERT_TRUE(m->Disable(kID).ok());
  const Installed disabled = *m->Get(kID);
  disk.full = true;
  st = m->Enable(base::Context::Background(), kID);
  ASSERT_NE(st.refusal(), nullptr);
  EXPECT_EQ(st.refusal()->Code, "save_failed");
  EXPECT_EQ(*m->Get(kID), disabled);
  EXPECT_EQ(m->Session(kID), nullptr) << "not started";

  disk.full = false;
  m.reset();
  Installed after = *open()->Get(kID);
  // Both the running-to-disabled change and the failed re-enable are checked against what a
  // restart reads from disk.
  EXPECT_FALSE(after.Enabled) << "after a restart";
  EXPECT_EQ(after.State, kDisabled);
}

TEST_F(ManagerTest, ARunningPluginGetsTheNewSettingsInItsInbox) {
  prepare({record(kID, kStopped)});
  auto m = open();
  // gtest evaluates the streamed text only when the assertion fails, so the second Start runs only
  // to report why the first one failed.
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok()) << m->Start(base::Context::Background(), kID).Text();
  SessionPtr s = m->Session(kID);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(m->SetSettings(kID, {{"count", base::Json(7)}}).ok());
  // A zero timeout returns only what is already queued, so the message must have been pushed
  // synchronously by SetSettings.
  std::vector<InboxMessage> got = s->Poll(base::Context::Background(), 10, std::chrono::milliseconds(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "settings");
  EXPECT_TRUE(got[0].ID.starts_with("settings-"));
  // The ID is the 9-character prefix settings- followed by 12 more characters.
  EXPECT_EQ(got[0].ID.size(), 9u + 12u);
  // The secret is sent as a reference with a set flag, never as its value, and count shows the new
  // 7.
  EXPECT_EQ(*base::ToJson(got[0].Payload), R"({"apiKey":{"secretRef":"apiKey","set":true},"count":7})");
  EXPECT_EQ(m->MetricsOf(kID).EventsQueued, 1);
}

TEST_F(ManagerTest, PushersLoggersAndAPollerAtOnce) {
  prepare({record(kID, kStopped)});
  auto m = open();
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok());
  SessionPtr s = m->Session(kID);
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<int> received{0};
  std::atomic<bool> done{false};
  std::thread poller([&] {
    for (;;) {
      // The pushers are joined before done is set. So once finished reads true, every push has
      // happened, and an empty poll after that proves the queue is drained.
      bool finished = done;  // read first: an empty poll after it means all was taken
      std::size_t got = s->Poll(base::Context::Background(), 100, std::chrono::milliseconds(20)).size();
      received += static_cast<int>(got);
      if (finished && got == 0) return;
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; t++)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        s->Push("m" + std::to_string(t) + "-" + std::to_string(i), "event", base::Time{}, base::Json(i));
        // Logging and AllowCall run alongside the pushes, so the shared log and rate state are
        // exercised under contention too.
        m->Log(kID, "1.0.0", "info", "line");
        (void)s->AllowCall();
      }
    });
  for (std::thread& t : pushers) t.join();
  done = true;
  poller.join();
  Metrics x = m->MetricsOf(kID);
  EXPECT_EQ(x.EventsQueued, kThreads * kEach);
  // Each queued event is either taken by the poller or counted as dropped; none is lost or counted
  // twice.
  EXPECT_EQ(received + x.EventsDropped, kThreads * kEach);
  // 1200 log lines from the threads leave exactly the 300-entry cap.
  EXPECT_EQ(m->Logs(kID).size(), 300u);
}

TEST_F(ManagerTest, MarkSecretKeepsTheKeysSorted) {
  prepare({record(kID, kStopped)});
  auto m = open();
  EXPECT_TRUE(m->MarkSecret(kID, "zeta", true).ok());
  EXPECT_TRUE(m->MarkSecret(kID, "alpha", true).ok());
  // Marking an existing key again adds no duplicate, and the list stays sorted whatever the
  // insertion order.
  EXPECT_TRUE(m->MarkSecret(kID, "alpha", true).ok());
  EXPECT_EQ(m->Get(kID)->SecretKeys, (std::vector<std::string>{"alpha", "apiKey", "zeta"}));
  EXPECT_TRUE(m->MarkSecret(kID, "apiKey", false).ok());
  EXPECT_EQ(m->Get(kID)->SecretKeys, (std::vector<std::string>{"alpha", "zeta"}));
  // An unknown plugin is reported as success and no record is created for it.
  EXPECT_TRUE(m->MarkSecret("demo.plugins.none", "x", true).ok());
  EXPECT_FALSE(m->Get("demo.plugins.none").has_value());
}

TEST_F(ManagerTest, SetPermissionRules) {
  prepare({record(kID, kStopped)});
  auto m = open();
  struct Case {
    std::string perm;
    bool grant;
    std::string code, message;
  } refusals[] = {
      {"device.read", false, "permission_review", "device.read is required: disable or uninstall the plugin instead"},
      {"device.read", true, "permission_review", "device.read is not an optional permission of this plugin"},
      {"history.read", true, "permission_review", "history.read is not an optional permission of this plugin"},
      {"storage.admin", true, "flag", "storage.admin is not available"},
      {"network.control", true, "flag", "network.control is not available"},
  };
  for (const Case& c : refusals) {
    OpStatus st = m->SetPermission(kID, c.perm, c.grant);
    ASSERT_NE(st.refusal(), nullptr) << c.perm;
    EXPECT_EQ(st.refusal()->Code, c.code) << c.perm;
    EXPECT_EQ(st.refusal()->Message, c.message) << c.perm;
  }
  ASSERT_TRUE(m->SetPermission(kID, "presence.read", true).ok());
  ASSERT_TRUE(m->SetPermission(kID, "presence.read", true).ok());
  // A repeated grant is not duplicated, and a new grant is appended after the existing ones.
  EXPECT_EQ(m->Get(kID)->Granted, (std::vector<std::string>{"device.read", "network.lan", "presence.read"}));
  Flags f = m->Flags();
  f.ExperimentalPluginActions = true;
  m->SetFlags(f);
  ASSERT_TRUE(m->SetPermission(kID, "network.control", true).ok());
  ASSERT_TRUE(m->SetPermission(kID, "presence.read", false).ok());
  ASSERT_TRUE(m->SetPermission(kID, "presence.read", false).ok()) << "revoking twice is no error";
  // network.control sits after network.lan, so Granted keeps grant order rather than sorting.
  EXPECT_EQ(m->Get(kID)->Granted, (std::vector<std::string>{"device.read", "network.lan", "network.control"}));
  std::vector<LogEntry> logs = m->Logs(kID);
  // Refusals add no log entries. Each of the five successful calls adds one, including the
  // repeated grant and the repeated revoke.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0].Message, "permission presence.read granted by the owner");
  EXPECT_EQ(logs[4].Message, "permission presence.read revoked by the owner");
  EXPECT_EQ(logs[4].Op, "permission");
  EXPECT_EQ(m->SetPermission("demo.plugins.none", "x", true).refusal()->Code, "not_found");
}

// A running session's permissions follow its record at once: a grant, a revocation, and
// a grant that could not be saved and so was not kept.
TEST_F(ManagerTest, ASessionsPermissionsFollowItsRecord) {
  FullDisk disk;
  auto m = openOn(disk);
  ASSERT_TRUE(m->Enable(base::Context::Background(), kID).ok());
  SessionPtr s = m->Session(kID);
  ASSERT_NE(s, nullptr);
  // An empty permission name is allowed for any session.
  EXPECT_TRUE(s->Can(""));
  EXPECT_TRUE(s->Can("device.read"));
  EXPECT_FALSE(s->Can("presence.read"));
  ASSERT_TRUE(m->SetPermission(kID, "presence.read", true).ok());
  EXPECT_TRUE(s->Can("presence.read"));
  ASSERT_TRUE(m->SetPermission(kID, "presence.read", false).ok());
  EXPECT_FALSE(s->Can("presence.read"));
  disk.full = true;
  EXPECT_FALSE(m->SetPermission(kID, "presence.read", true).ok());
  // The grant that could not be saved never reaches the session either.
  EXPECT_FALSE(s->Can("presence.read"));
  EXPECT_TRUE(s->Can("network.lan"));
  EXPECT_FALSE(s->Can("storage.admin")) << "never granted in this build";
}

TEST_F(ManagerTest, DisableAndEnable) {
  prepare({record(kID, kStopped)});
  std::vector<std::string> events;
  Hooks hooks;
  // The hooks record the order of starts and stops, which is compared after the second Enable.
  hooks.OnStart = [&](const SessionPtr& s) { events.push_back("start " + s->ID()); };
  hooks.OnStop = [&](const std::string& id) { events.push_back("stop " + id); };
  auto m = open(hooks);
  ASSERT_TRUE(m->Enable(base::Context::Background(), kID).ok());
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.State, kRunning);
  EXPECT_EQ(rec.Health, "healthy") << "a declarative plugin is healthy at once";
  EXPECT_TRUE(rec.Enabled);
  std::string token = m->Session(kID)->Token();
  // The token is the 5-character prefix tvxt_ plus 32 more characters.
  EXPECT_EQ(token.size(), 37u);
  EXPECT_TRUE(token.starts_with("tvxt_"));
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok());
  EXPECT_EQ(m->Session(kID)->Token(), token) << "starting a running plugin changes nothing";

  ASSERT_TRUE(m->Disable(kID).ok());
  rec = *m->Get(kID);
  EXPECT_EQ(rec.State, kDisabled);
  EXPECT_EQ(rec.Health, "stopped");
  EXPECT_FALSE(rec.Enabled);
  EXPECT_EQ(m->Session(kID), nullptr);
  EXPECT_TRUE(m->Sessions().empty());

  ASSERT_TRUE(m->Enable(base::Context::Background(), kID).ok());
  EXPECT_EQ(m->Get(kID)->State, kRunning);
  EXPECT_EQ(events, (std::vector<std::string>{"start demo.plugins.hello", "stop demo.plugins.hello",
                                              "start demo.plugins.hello"}));

  // An UNINSTALLING record cannot be disabled; nothing changes.
  prepare({record(kID, kUninstalling)});
  auto u = open();
  OpStatus st = u->Disable(kID);
  ASSERT_NE(st.refusal(), nullptr);
  // The refusal's Text joins the code and the message with a colon.
  EXPECT_EQ(st.refusal()->Text(), "state: plugin demo.plugins.hello cannot go from UNINSTALLING to DISABLED");
  EXPECT_EQ(u->Get(kID)->State, kUninstalling);
  EXPECT_EQ(u->Disable("demo.plugins.none").refusal()->Code, "not_found");
  EXPECT_EQ(u->Enable(base::Context::Background(), "demo.plugins.none").refusal()->Code, "not_found");
}

TEST_F(ManagerTest, ACrashingStartHookFailsThePlugin) {
  prepare({record(kID, kStopped)});
  Hooks hooks;
  hooks.OnStart = [](const SessionPtr&) { throw std::runtime_error("boom"); };
  hooks.OnStop = [](const std::string&) { throw std::runtime_error("ignored"); };
  auto m = open(hooks);
  OpStatus st = m->Start(base::Context::Background(), kID);
  // A throwing start hook yields a plain error rather than a refusal, and the plugin is marked
  // FAILED with the hook's message.
  ASSERT_NE(st.plain(), nullptr);
  EXPECT_EQ(st.Text(), "plugin hook panicked: boom");
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.State, kFailed);
  EXPECT_EQ(rec.LastError, "start failed: plugin hook panicked: boom");
  EXPECT_EQ(m->Session(kID), nullptr);
  ASSERT_FALSE(m->Logs(kID).empty());
  // The failure is logged under the runtime op as the newest entry.
  EXPECT_EQ(m->Logs(kID).back().Op, "runtime");
}

TEST_F(ManagerTest, StartRefusalsLeaveTheirHealth) {
  Installed noSecret = record(kID, kStopped);
  noSecret.SecretKeys.clear();
  prepare({noSecret});
  auto m = open();
  OpStatus st = m->Start(base::Context::Background(), kID);
  ASSERT_NE(st.refusal(), nullptr);
  EXPECT_EQ(st.refusal()->Text(), "configuration: needs settings: apiKey");
  // A missing required secret is a refusal that sets health to configuration_required and names
  // the key. The state stays STOPPED and is not marked failed.
  EXPECT_EQ(m->Get(kID)->Health, "configuration_required");
  EXPECT_EQ(m->Get(kID)->HealthMessage, "apiKey");
  EXPECT_EQ(m->Get(kID)->State, kStopped);

  // A plugin with code cannot run without the hub's launcher.
  prepare({record(kID, kStopped)},
          manifestJSON(kID, R"({"kind": "wasm", "target": "LOCAL_REQUIRED", "entry": "plugin.wasm"})"),
          {{"runtime/plugin.wasm", std::string("\0asm\1\0\0\0", 8)}});
  auto w = open();
  st = w->Start(base::Context::Background(), kID);
  ASSERT_NE(st.refusal(), nullptr);
  // Unlike the configuration refusal, this one marks the plugin FAILED and counts one error.
  EXPECT_EQ(st.refusal()->Text(), "health: this Tarvel cannot run plugins with code");
  Installed rec = *w->Get(kID);
  EXPECT_EQ(rec.State, kFailed);
  EXPECT_EQ(rec.Health, "failed");
  EXPECT_EQ(rec.LastError, "this Tarvel cannot run plugins with code");
  EXPECT_EQ(rec.ErrorCount, 1);
  EXPECT_EQ(w->Session(kID), nullptr);

  EXPECT_EQ(w->Start(base::Context::Background(), "demo.plugins.none").refusal()->Text(),
            "not_found: not installed or package missing");
}

}  // namespace
}  // namespace tarvel::plugins
