// The update job on hubdev against the fake Home Assistant (backups, update.install
// turning entities off, a restart closing the WebSocket) with the python host agent for
// the Core update: a backup first, the updates in order, the restart only when pending,
// and the check afterwards with its push. Waits are shrunk with --wait-scale.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The directory holding the python helpers and the fake's home file.
const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;

struct Reply {
  std::string body;
  int status = 0;
};

// The status is parsed after the last space. A reply with no space gets status 0 and keeps the
// whole output as body.
Reply send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string out = hub.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                             (body.empty() ? std::string() : "-d " + shellQuote(body) + " ") +
                             shellQuote(hub.url + path));
  const std::size_t sp = out.rfind(' ');
  Reply r;
  r.body = out.substr(0, sp);
  r.status = sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1);
  return r;
}

// For a JSON body, gives "<status> <code> <message>", the form the tests compare. Any other body
// is given raw after the status.
std::string errorOf(const Reply& r) {
  base::Result<base::Json> j = base::ParseJson(r.body);
  if (!j.ok()) return std::to_string(r.status) + " " + r.body;
  return std::to_string(r.status) + " " + (*j)["error"]["code"].string_value() + " " +
         (*j)["error"]["message"].string_value();
}

// A failed spawn records a non-fatal failure and returns nullptr.
base::ProcessPtr spawn(std::vector<std::string> argv) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  auto p = base::Process::Spawn(o);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

// testdata/releases.py over a directory holding the Core version feed.
class Feed {
 public:
  // Writes the Core version feed as homeassistant.default, then starts releases.py. The url is
  // read only after the server has written its port to .port; if the file never appears, the url
  // ends in ":0".
  explicit Feed(const std::string& latest) : dir_(*base::TempDir::Make("hubdev-feed-")) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join("stable.json"),
                                      R"({"homeassistant":{"default":")" + latest + R"("}})")
                    .ok());
    proc_ = spawn({"/usr/bin/python3", kTestdata + "/releases.py", dir_.path(), dir_.Join(".port"), dir_.Join(".log")});
    EXPECT_TRUE(eventually([&] { return base::Exists(dir_.Join(".port")); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir_.Join(".port")).value_or("0");
  }
  // The feed server gets two seconds to stop.
  ~Feed() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  std::string url;

 private:
  base::TempDir dir_;
  base::ProcessPtr proc_;
};

// feed is declared before fake, so the feed server is running before the fake starts, and hub()
// can use its url.
struct UpdateHome {
  UpdateHome() {
    fakeha::FakeOptions fo;
    fo.home = kTestdata + "/updates_ha.json";
    fo.version = "2025.1.0";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (started.ok()) fake = std::move(*started);
  }
  std::unique_ptr<Hubdev> hub(std::vector<std::string> extra = {}) {
    // A --wait-scale of 0.05 shrinks the hub's waits, and host.haFeed points the Core version
    // check at the local feed.
    std::vector<std::string> args = {"--data",       "DATA", "--ha-ws", haWebSocket(fake->port()), "--set",
                                     "host.haFeed=" + feed.url, "--wait-scale", "0.05"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto h = std::make_unique<Hubdev>(args, std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
    EXPECT_TRUE(h->Serving());
    // Waiting for the fake's home name makes sure the hub is connected before any update is sent.
    EXPECT_EQ(awaitHomeName(*h, "Update Home"), "Update Home");
    // The Core test writes apply/go and later reads apply/taken in this directory.
    EXPECT_TRUE(base::MkdirAll(h->data + "/apply", 0700).ok());
    return h;
  }
  // Posts one fault to the fake. The fake's reply must be "{}".
  void fault(const std::string& type, const std::string& mode) {
    EXPECT_EQ(output("curl -s -X POST -d " + shellQuote(R"({"type":")" + type + R"(","mode":")" + mode + "\"}") + " " +
                     fake->BaseURL() + "/fake/fault"),
              "{}");
  }
  Feed feed{"2025.2.0"};
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
};

// The job once it is final (and, with check, once its check has an outcome).
base::Json finalJob(Hubdev& hub, bool check) {
  // A job counts as final in state done or failed. With check set, it must also have an ok or
  // problems outcome, within 90 s.
  base::Json job;
  EXPECT_TRUE(eventually(
      [&] {
        job = hub.GetJSON("/api/v1/updates/job")["job"];
        const std::string state = job["state"].string_value();
        if (state != "done" && state != "failed") return false;
        const std::string c = job["check"]["state"].string_value();
        return !check || (c == "ok" || c == "problems");
      },
      std::chrono::seconds(90)))
      << *base::ToJson(job);
  return job;
}

TEST(HubdevUpdates, CoreLastNoFinalRestartAndTheCheckAfter) {
  UpdateHome home;
  auto hub = home.hub({"--cfg", "HAMode=bundled"});
  EXPECT_EQ(send(*hub, "GET", "/api/v1/updates/job").body, "{\"job\":null}\n");

  std::string ids = "[";
  // 51 ids make a list that, like the empty list after it, gets the same 400.
  for (int i = 0; i < 51; ++i) ids += std::string(i ? "," : "") + "\"update.a\"";
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {
      {R"({"entities":)" + ids + "]}", "400 bad_request which updates?"},
      {R"({"entities":[]})", "400 bad_request which updates?"},
      {R"({"entities":["light.x"]})", "404 not_found no such update: light.x"},
      {R"({"entities":["update.a","tarvel"]})", "404 not_found no such update: tarvel"},
      {R"({"entities":["update.c"]})",
       "409 not_installable Firmware C cannot be installed from here (Home Assistant does not offer it)"},
  };
  for (const Bad& b : bad) EXPECT_EQ(errorOf(send(*hub, "POST", "/api/v1/updates/install", b.body)), b.error) << b.body;

  // The Core update: the agent takes update-ha and the fake comes back on the new version.
  ASSERT_TRUE(eventually([&] { return hub->Command("ha-core") != "ok null"; }));
  // apply/go is written before the agent starts. The agent is given the fake's version endpoint
  // and the body that moves the fake to the feed's 2025.2.0.
  ASSERT_TRUE(base::WriteFileAtomic(hub->data + "/apply/go", "").ok());
  base::ProcessPtr agent = spawn({"/usr/bin/python3", kTestdata + "/hostagent.py", hub->data,
                                  home.fake->BaseURL() + "/fake/version", R"({"version":"2025.2.0"})"});
  Reply started = send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["ha-core","update.a","update.b"]})");
  ASSERT_EQ(started.status, 202) << started.body;
  // A started job answers 202 and is first in state backup, with nothing done or failed yet.
  EXPECT_EQ(pyCheck(started.body, R"PY(
j = d["job"]
assert list(d) == ["job"] and j["state"] == "backup", d
assert j["entities"] == ["ha-core", "update.a", "update.b"] and j["done"] == [] and j["failed"] == [], j
assert j["id"].isdigit() and "current" not in j and "check" not in j, j
)PY"),
            "ok\n");
  // A second install while the job runs is refused, and its body still carries the running job.
  Reply busy = send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["update.a"]})");
  EXPECT_EQ(errorOf(busy), "409 busy an update is still running");
  EXPECT_EQ(pyCheck(busy.body, "assert d['job']['entities'] == ['ha-core', 'update.a', 'update.b'], d"), "ok\n");

  base::Json job = finalJob(*hub, true);
  agent->Wait();
  // ha-core was sent first but finishes last. The backup name must carry today's date as it is in
  // Asia/Shanghai.
  EXPECT_EQ(pyCheck(*base::ToJson(job), R"PY(
import datetime, re, zoneinfo
assert d["state"] == "done" and d["done"] == ["update.a", "update.b", "ha-core"] and d["failed"] == [], d
assert d["restarted"] is True and "current" not in d and "message" not in d, d
m = re.fullmatch(r"Tarvel · before updating (\d{4}-\d\d-\d\d) \d\d:\d\d", d["backup"])
assert m, d["backup"]
today = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Shanghai")).strftime("%Y-%m-%d")
assert m.group(1) == today, (m.group(1), today)
assert d["check"] == {"state": "ok"}, d
)PY"),
            "ok\n");
  // The agent must have taken the update-ha action.
  EXPECT_NE(base::ReadFile(hub->data + "/apply/taken").value_or("").find("action=update-ha"), std::string::npos);
  // Core restarted Home Assistant: no restart of its own although a repair asks for one.
  EXPECT_EQ(pyCheck(hub->Command("calls").substr(3), R"PY(
assert not [c for c in d if c["domain"] == "homeassistant" and c["service"] == "restart"], d
installs = [c["entities"] for c in d if c["domain"] == "update"]
assert installs == [["update.a"], ["update.b"]], installs
)PY"),
            "ok\n");
}

TEST(HubdevUpdates, BrokenSensorsArePushedWithTheBackupToRestore) {
  UpdateHome home;
  auto hub = home.hub();
  // Push targets for the problem notice checked below.
  ASSERT_TRUE(base::WriteFileAtomic(hub->data + "/ai_push.json", R"({"targets":["notify.mobile_app_phone"]})").ok());

  ASSERT_EQ(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["update.f"]})").status, 202);
  base::Json job = finalJob(*hub, true);
  // The check lists the broken entities and the id of the backup to restore.
  EXPECT_EQ(pyCheck(*base::ToJson(job), R"PY(
assert d["state"] == "done" and d["done"] == ["update.f"] and d["restarted"] is True, d
assert d["check"] == {"state": "problems", "broken": ["Sensor One", "Sensor Two", "sensor.three"],
                      "backupId": "fake_backup_1"}, d
)PY"),
            "ok\n");
  // The job's backup name is prepended as a Python string literal, since the expected text
  // contains it.
  EXPECT_EQ(pyCheck(hub->Command("notices").substr(3), "backup = " + *base::ToJson(job["backup"]) + R"PY(
sent = [n for n in d["notifications"] if n["cat"] == "update"]
assert len(sent) == 1, d
text = "After the updates 3 entities and 0 integrations stopped working. A backup from before (%s) can be restored in Tarvel." % backup
assert sent[0]["text"] == text, sent
)PY"),
            "ok\n");
  // The final restart went to Home Assistant, asked for by its repair issue.
  EXPECT_NE(hub->Command("calls").find(R"("domain":"homeassistant","service":"restart")"), std::string::npos);

  // Two more broken sensors are no problem; the second backup is its own, not the first.
  ASSERT_EQ(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["update.a"]})").status, 202);
  // The second job's check is ok, so broken sensors that existed before this job are not counted
  // against it.
  job = finalJob(*hub, true);
  EXPECT_EQ(job["done"], *base::ParseJson(R"(["update.a"])"));
  EXPECT_EQ(pyCheck(*base::ToJson(job["check"]), "assert d == {'state': 'ok'}, d"), "ok\n");
}

TEST(HubdevUpdates, FailuresAndTheHubsOwnUpdate) {
  UpdateHome home;
  auto hub = home.hub();

  // Every update failing: nothing done, no check.
  home.fault("update.install", "fail");
  // The fault is set once for each of the two updates in the job.
  home.fault("update.install", "fail");
  ASSERT_EQ(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["update.a","update.b"]})").status, 202);
  // A job with nothing done has no check, so finalJob waits for the state only.
  base::Json job = finalJob(*hub, false);
  EXPECT_EQ(pyCheck(*base::ToJson(job), R"PY(
assert d["state"] == "failed" and d["message"] == "0 of 2 updated", d
assert d["done"] == [] and d["failed"] == ["update.a", "update.b"] and "check" not in d, d
)PY"),
            "ok\n");

  // Still the old version but in progress after every poll: done. The hub's own update
  // goes to the host agent while the job runs.
  ASSERT_EQ(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["update.e"]})").status, 202);
  // The hub's own update is answered with a host task rather than a job, even while the job runs.
  Reply own = send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["tarvel"]})");
  ASSERT_EQ(own.status, 202) << own.body;
  EXPECT_EQ(pyCheck(own.body, "assert list(d) == ['task'] and d['task']['action'] == 'update', d"), "ok\n");
  // A second request for the hub's own update is refused while the first task runs.
  EXPECT_EQ(errorOf(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["tarvel"]})")),
            "409 busy another change is still running");
  job = finalJob(*hub, false);
  EXPECT_EQ(job["state"].string_value(), "done") << *base::ToJson(job);
  EXPECT_EQ(job["done"], *base::ParseJson(R"(["update.e"])"));

  // A failed backup installs nothing.
  home.fault("backup/generate", "fail");
  ASSERT_EQ(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["update.a"]})").status, 202);
  job = finalJob(*hub, false);
  // With the backup failed, nothing is attempted, so done, failed, check and backup are all absent
  // or empty.
  EXPECT_EQ(pyCheck(*base::ToJson(job), R"PY(
assert d["state"] == "failed", d
assert d["message"].startswith("backup failed, nothing was updated: "), d
assert d["done"] == [] and d["failed"] == [] and "check" not in d and "backup" not in d, d
)PY"),
            "ok\n");
}

TEST(HubdevUpdates, NoCoreUpdateInEdgeMode) {
  UpdateHome home;
  auto hub = home.hub({"--cfg", "HAMode=edge"});
  // With HAMode=edge, ha-core is refused before any job starts.
  EXPECT_EQ(errorOf(send(*hub, "POST", "/api/v1/updates/install", R"({"entities":["ha-core"]})")),
            "409 not_installable Home Assistant Core cannot be updated from here");
}

}  // namespace
}  // namespace tarvel
