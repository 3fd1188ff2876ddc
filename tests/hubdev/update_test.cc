// Plugin updates on hubdev with the Go fixture at 1.0.0 and 1.1.0, each storing its
// version with "storage.set": the health gate that rolls back, a hub killed at every
// journal stage of an update and started again, safe mode after three short boots, the
// owner's rollback back and forth, and the uninstall report.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "proc_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;
using std::chrono::steady_clock;

// The exact store.json a 1.0.0 fixture leaves once it has stored its version. Every comparison
// against it is byte for byte, so the hub's JSON formatting of the store has to stay as shown.
constexpr const char kOldData[] = R"({"schemaVersion":1,"kv":{"written":{"version":"1.0.0"}}})";

// The fixture of a mode at a version; its 1.1.0 moves the data to schema 2 and, with
// escalate, needs device.read besides.
Fixture version(const std::string& mode, const std::string& v, bool escalate = false) {
  // Only 1.1.0 gets the schema-2 storage block, the migration file and, with escalate, the added
  // device.read permission. Any other version string gets none of these, and escalate is then
  // ignored.
  Fixture f;
  f.mode = mode;
  f.version = v;
  f.runtime = kInteractiveRuntime;
  if (v == "1.1.0") {
    // A raw manifest fragment that ends in a comma. Its migration adds "migrated": true, which the
    // owner's rollback test later sees in the schema-2 store.
    f.extra = R"("storage": {"schemaVersion": 2}, "migrations": ["migrations/2.json"],)";
    f.files["migrations/2.json"] =
        R"({"from": 1, "to": 2, "ops": [{"op": "set_default", "key": "migrated", "value": true}]})";
    if (escalate) f.permissions = R"({"required": ["storage.private", "device.read"]})";
  }
  return f;
}

// A missing file reads as "(none)", so a comparison against expected content fails with a readable
// message instead of an error.
std::string read(const std::string& path) { return base::ReadFile(path).value_or("(none)"); }

// A missing directory yields an empty list. Sorting lets the results be compared to fixed vectors
// whatever order the directory returns its entries in.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const base::DirEntry& e : base::ReadDir(dir).value_or(std::vector<base::DirEntry>{})) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Installs a mode's 1.0.0 and waits until it has stored its data and reported.
void installOld(ProcHub& h, const std::string& mode) {
  // Install returns the reply body followed by " <status>", so success is judged by the " 200"
  // suffix.
  std::string got = h.Install(version(mode, "1.0.0"));
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  const std::string store = h.data() + "/plugins/data/demo.fixture." + mode + "/store.json";
  // The store must match kOldData and the record must say healthy before returning. Updates in the
  // tests then always start from a settled 1.0.0.
  ASSERT_TRUE(eventually([&] { return read(store) == kOldData; })) << read(store);
  ASSERT_TRUE(eventually([&] { return h.Record(mode)["health"].string_value() == "healthy"; }));
}

// Exactly one process in the work directory, and still one a second later.
bool oneProcess(const std::string& work) {
  // First waits for the count to settle at one. It then rechecks a second later, so a second
  // process that appears shortly after the first count still fails the check.
  if (!eventually([&] { return processesIn(work).size() == 1; })) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return processesIn(work).size() == 1;
}

// The "silent" mode never reports healthy. Install blocks until the hub gives up on the new
// version, which is why the call must take at least 7.5 s.
TEST(HubdevUpdate, ANewVersionThatNeverReportsIsRolledBackAfterTheGrace) {
  ProcHub h;
  ASSERT_TRUE(h.ready());
  installOld(h, "silent");
  const auto start = steady_clock::now();
  std::string got = h.Install(version("silent", "1.1.0"));
  const double took = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_GE(took, 7.5);
  EXPECT_LT(took, 60);
  // The reply ends in "\n 502". Cutting the last four characters removes " 502" and leaves the
  // JSON body with its newline for parsing.
  ASSERT_TRUE(got.ends_with("\n 502")) << got;
  base::Result<base::Json> reply = base::ParseJson(got.substr(0, got.size() - 4));
  ASSERT_TRUE(reply.ok()) << got;
  EXPECT_EQ((*reply)["error"]["code"].string_value(), "health");
  EXPECT_EQ((*reply)["error"]["message"].string_value(),
            "update failed and was rolled back: the new version did not report healthy in time");
  EXPECT_EQ((*reply)["installed"]["version"].string_value(), "1.0.0");
  // 1.1.0 without escalate asks for the same permissions as 1.0.0, so every list of changes is
  // empty.
  EXPECT_EQ(base::ToJson((*reply)["permissionChanges"]).value(), R"({"addedRequired":[],"addedOptional":[],"removed":[]})");

  base::Json rec = h.Record("silent");
  EXPECT_EQ(rec["version"].string_value(), "1.0.0");
  EXPECT_EQ(rec["lastError"].string_value(), "update failed, rolled back: the new version did not report healthy in time");
  const std::string plugins = h.data() + "/plugins";
  // After the rollback the live store equals the snapshot taken of 1.0.0, and both still hold the
  // pre-migration schema-1 data.
  EXPECT_EQ(read(plugins + "/data/demo.fixture.silent/store.json"),
            read(plugins + "/snapshots/demo.fixture.silent@1.0.0.json"));
  EXPECT_EQ(read(plugins + "/data/demo.fixture.silent/store.json"), kOldData);
  EXPECT_TRUE(oneProcess(h.WorkDir("silent")));
  EXPECT_EQ(h.Record("silent")["state"].string_value(), "RUNNING");
}

// Each case starts a hub that pauses an update at one journal stage via --hold-update. It kills
// that hub with SIGKILL once state.json shows the stage, then boots a plain hub on the same data
// and checks that only 1.0.0 is left.
TEST(HubdevUpdate, AHubKilledAtAnyStageOfAnUpdateComesBackWithOneWholeVersion) {
  struct Case {
    std::string stage;
    bool force;  // a forced reinstall of 1.0.0 rather than 1.1.0
    std::string note;
  } cases[] = {
      {"staged", false, "an interrupted update was undone before it changed anything"},
      {"snapshotted", false, "an interrupted update was rolled back to 1.0.0"},
      {"migrated", false, "an interrupted update was rolled back to 1.0.0"},
      {"activating", false, "an interrupted update was rolled back to 1.0.0"},
      {"migrated", true, "an interrupted update was rolled back to 1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + (c.force ? " (forced)" : ""));
    // A fresh data directory for each case, so recovery in one case never sees files from another.
    base::TempDir tmp = *base::TempDir::Make("hubdev-update-");
    const std::string data = tmp.Join("data");
    const std::string plugins = data + "/plugins";
    {
      // This scope ends the killed hub's ProcHub before the second hub opens the same data
      // directory.
      ProcHub h(data, {"--hold-update", c.stage});
      ASSERT_TRUE(h.ready());
      installOld(h, "keeper");
      std::string reply;
      // Install blocks while the update is held, so it runs on its own thread. reply is written
      // only there and read after the join.
      std::thread updating([&] {
        reply = c.force ? h.Install(version("keeper", "1.0.0"), "?force=1") : h.Install(version("keeper", "1.1.0"));
      });
      // The match needs the exact text "stage": "<stage>", with a space after the colon, as
      // state.json is written.
      ASSERT_TRUE(eventually([&] { return read(plugins + "/state.json").find("\"stage\": \"" + c.stage + "\"") != std::string::npos; }))
          << read(plugins + "/state.json");
      ::kill(h.hub().process().pid(), SIGKILL);
      (void)h.hub().Wait();
      // The join comes after the kill, because Install returns only once the hub's connection is
      // gone.
      updating.join();
      EXPECT_FALSE(reply.ends_with(" 200")) << reply;
    }
    // TARVEL_LAB_LOG=1 makes the hub's stderr carry the recovery messages checked below.
    ProcHub h(data, {}, {"TARVEL_LAB_LOG=1"});
    ASSERT_TRUE(h.ready());
    const std::string state = read(plugins + "/state.json");
    // Once recovery has finished, no "journal" key may remain in state.json.
    EXPECT_EQ(state.find("\"journal\""), std::string::npos) << state;
    base::Json rec = h.Record("keeper");
    EXPECT_EQ(rec["version"].string_value(), "1.0.0");
    // Exactly one package and one unpacked tree, both 1.0.0, means the staged files of the
    // interrupted update were removed. In the forced case they would have had the same name.
    EXPECT_EQ(names(plugins + "/packages/demo.fixture.keeper"), std::vector<std::string>{"1.0.0.tvx"});
    EXPECT_EQ(names(plugins + "/unpacked/demo.fixture.keeper"), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(read(plugins + "/data/demo.fixture.keeper/store.json"), kOldData);
    const std::string log = h.hub().Stderr();
    EXPECT_NE(log.find("msg=\"plugin recovery\""), std::string::npos) << log;
    EXPECT_NE(log.find("demo.fixture.keeper: " + c.note), std::string::npos) << log;
    EXPECT_TRUE(oneProcess(h.WorkDir("keeper")));
    EXPECT_TRUE(eventually([&] { return h.Record("keeper")["state"].string_value() == "RUNNING"; }));
  }
}

// Two boots quit right after becoming ready, and the third counts itself on starting. The count
// read during the third boot is therefore 3.
TEST(HubdevUpdate, ThreeShortBootsTurnSafeModeOn) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-safe-");
  const std::string data = tmp.Join("data");
  for (int boot = 1; boot <= 2; boot++) {
    ProcHub h(data);
    ASSERT_TRUE(h.ready());
    EXPECT_EQ(h.hub().Command("quit"), "ok");
    EXPECT_EQ(h.hub().Wait().code, 0);
  }
  ProcHub h(data, {}, {"TARVEL_LAB_LOG=1"});
  ASSERT_TRUE(h.ready());
  base::Result<base::Json> state = base::ParseJson(read(data + "/plugins/state.json"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["bootFailures"].Int64(), 3);
  EXPECT_TRUE((*state)["safeMode"].bool_value());
  EXPECT_NE(h.hub().Stderr().find("plugin safe mode: Tarvel restarted repeatedly while plugins were starting; "
                                  "local-development plugins stay off"),
            std::string::npos)
      << h.hub().Stderr();
  EXPECT_TRUE(h.hub().GetJSON("/api/v1/store/installed")["safeMode"].bool_value());

  // In safe mode the install still succeeds with a warning, but an explicit start is refused with
  // 409.
  std::string got = h.Install("declarative");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  EXPECT_NE(got.find(R"("warning":"state: safe mode: only official plugins start")"), std::string::npos) << got;
  EXPECT_EQ(h.Post("/api/v1/store/installed/demo.fixture.declarative/start", "{}"),
            R"({"error":{"code":"state","message":"safe mode: only official plugins start","reasons":[],"permissions":[]}})"
            "\n 409");
}

TEST(HubdevUpdate, TheOwnersRollbackGoesBackAndForthAndUninstallReports) {
  ProcHub h;
  ASSERT_TRUE(h.ready());
  installOld(h, "keeper");
  const std::string plugins = h.data() + "/plugins";
  const std::string store = plugins + "/data/demo.fixture.keeper/store.json";

  // The new required permission needs approving.
  EXPECT_EQ(h.Install(version("keeper", "1.1.0", true)),
            R"({"error":{"code":"permission_escalation","message":"the new version asks for more permissions: the owner )"
            R"(must approve them","reasons":[],"permissions":["device.read"]}})" "\n 428");
  std::string got = h.Install(version("keeper", "1.1.0", true), "?approveUpdate=1");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  EXPECT_NE(got.find(R"("updated":true,"permissionChanges":{"addedRequired":["device.read"],"addedOptional":[],"removed":[]})"),
            std::string::npos)
      << got;
  ASSERT_TRUE(eventually([&] {
    // The migrated store is at schema 2, has the key the migration set, and holds the version
    // 1.1.0 wrote.
    return read(store) == R"({"schemaVersion":2,"kv":{"migrated":true,"written":{"version":"1.1.0"}}})";
  })) << read(store);

  // The owner's rollback restores the 1.0.0 store and records 1.1.0 as previousVersion. lastError
  // stays empty because this rollback is not a failure.
  got = h.Post("/api/v1/store/installed/demo.fixture.keeper/rollback", "{}");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  base::Json rec = h.Record("keeper");
  EXPECT_EQ(rec["version"].string_value(), "1.0.0");
  EXPECT_EQ(rec["previousVersion"].string_value(), "1.1.0");
  EXPECT_EQ(rec["lastError"].string_value(), "");
  EXPECT_EQ(read(store), kOldData);
  EXPECT_TRUE(oneProcess(h.WorkDir("keeper")));

  // A second rollback swaps back to 1.1.0, so rollback moves between the current and the previous
  // version.
  got = h.Post("/api/v1/store/installed/demo.fixture.keeper/rollback", "{}");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  EXPECT_EQ(h.Record("keeper")["version"].string_value(), "1.1.0");
  EXPECT_EQ(h.Record("keeper")["previousVersion"].string_value(), "1.0.0");
  EXPECT_TRUE(oneProcess(h.WorkDir("keeper")));

  // Uninstalling with the data kept, then again with it deleted.
  auto uninstall = [&](const std::string& query) {
    // -w appends " <status>" to the body, in the same shape as the other replies here.
    return h.hub().Curl("-X DELETE -w ' %{http_code}' " +
                        shellQuote(h.hub().url + "/api/v1/store/installed/demo.fixture.keeper" + query));
  };
  got = uninstall("?deleteData=0");
  EXPECT_EQ(got, R"({"id":"demo.fixture.keeper","dataKeys":1,"dataBytes":34,"settings":0,"secrets":0,)"
                 R"("automations":[],"dataDeleted":false})" "\n 200");
  EXPECT_TRUE(base::Exists(store));
  for (const char* gone : {"/packages/", "/unpacked/", "/work/"})
    EXPECT_FALSE(base::Exists(plugins + gone + "demo.fixture.keeper")) << gone;
  // Snapshots go even when the data is kept.
  EXPECT_TRUE(names(plugins + "/snapshots").empty());
  // Once the record is gone, a further uninstall is a 404.
  EXPECT_EQ(uninstall(""), R"({"error":{"code":"not_found","message":"not installed","reasons":[],"permissions":[]}})"
                           "\n 404");
  // The reinstalled 1.0.0 finds what 1.1.0 stored.
  installOld(h, "keeper");
  // Because the data was kept, the reinstalled 1.0.0 reads the value 1.1.0 stored and logs it.
  EXPECT_TRUE(eventually([&] {
    const base::Json logs = h.Logs("keeper");
    for (const base::Json& line : logs.items())
      if (line["message"].string_value() == R"(found {"version":"1.1.0"})") return true;
    return false;
  })) << *base::ToJson(h.Logs("keeper"));
  got = uninstall("?deleteData=1");
  EXPECT_NE(got.find(R"("dataDeleted":true})"), std::string::npos) << got;
  EXPECT_FALSE(base::Exists(plugins + "/data/demo.fixture.keeper"));
}

}  // namespace
}  // namespace tarvel
