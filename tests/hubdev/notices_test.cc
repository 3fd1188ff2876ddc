// The owner's notices on hubdev with every source seeded: the newer hub release and Core
// release from a release directory, the recovery questions, the host agent's crash-loop
// and update-result reports, and the fake Home Assistant's notifications, repair issues
// and update entities; and dismissing them.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The testdata directory is fixed when the test is built, through the TARVEL_HUBDEV_TESTDATA
// macro.
const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;

// Gives an RFC 3339 UTC time the given number of hours before now; the tests use it to place
// reports inside or outside the hub's age windows.
std::string ago(int hours) {
  return base::FormatRFC3339(base::Time::Now().Add(-std::chrono::hours(hours)).UTC());
}

// Ids are joined with single blanks in the order the route returns them, so comparing with a fixed
// string checks the order as well as the set.
std::string ids(Hubdev& hub, const std::string& query = "") {
  std::string out;
  const base::Json reply = hub.GetJSON("/api/v1/notices" + query);
  for (const base::Json& n : reply["notices"].items())
    out += (out.empty() ? "" : " ") + n["id"].string_value();
  return out;
}

// Gives a null Json when no notice has the id; the tests use is_null to show that a notice is
// absent.
base::Json notice(Hubdev& hub, const std::string& query, const std::string& id) {
  const base::Json reply = hub.GetJSON("/api/v1/notices" + query);
  for (const base::Json& n : reply["notices"].items())
    if (n["id"].string_value() == id) return n;
  return base::Json();
}

// A POST with no body; the status is appended after a blank.
std::string dismiss(Hubdev& hub, const std::string& id) {
  return hub.Curl("-X POST -w ' %{http_code}' " + shellQuote(hub.url + "/api/v1/notices/" + id + "/dismiss"));
}

TEST(HubdevNotices, EverySourceInOrderAndDismissing) {
  // A release directory: stable names hub release 1.4.0, and stable.json names 2025.2.0 as the
  // default Core.
  base::TempDir releases = *base::TempDir::Make("hubdev-notice-releases-");
  ASSERT_TRUE(base::WriteFileAtomic(releases.Join("stable"), "1.4.0\n").ok());
  ASSERT_TRUE(base::WriteFileAtomic(releases.Join("stable.json"), R"({"homeassistant":{"default":"2025.2.0"}})").ok());
  base::SpawnOptions so;
  // releases.py serves the directory and writes its port to .port, so the test waits for that file
  // before building the URL; value_or("0") turns an unreadable port into an unusable URL rather
  // than a crash.
  so.argv = {"/usr/bin/python3", kTestdata + "/releases.py", releases.path(), releases.Join(".port"),
             releases.Join(".log")};
  base::ProcessPtr server = *base::Process::Spawn(so);
  ASSERT_TRUE(eventually([&] { return base::Exists(releases.Join(".port")); }));
  const std::string url = "http://127.0.0.1:" + base::ReadFile(releases.Join(".port")).value_or("0");

  fakeha::FakeOptions fo;
  fo.home = kTestdata + "/notices_ha.json";
  // The fake reports Core 2025.1.0, behind the 2025.2.0 of stable.json, which gives the ha-core
  // update notice.
  fo.version = "2025.1.0";
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // Version 1.3.0 against stable 1.4.0 gives the tarvel update notice; both host feeds point at
  // the release server.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port()), "--cfg", "Version=1.3.0", "--set",
              "host.downloads=" + url + "/", "--set", "host.haFeed=" + url},
             {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  const std::string apply = hub.data + "/apply";
  ASSERT_TRUE(base::MkdirAll(apply, 0700).ok());
  // Writes the host agent's update report, from 1.2.0 to 1.3.0, with the given result and age and
  // an optional dismissed flag; each call replaces the file before.
  auto result = [&](const std::string& kind, int hoursAgo, bool dismissed = false) {
    ASSERT_TRUE(base::WriteFileAtomic(apply + "/update-result.json",
                                      R"({"from":"1.2.0","to":"1.3.0","result":")" + kind +
                                          R"(","reason":"health check failed","at":")" + ago(hoursAgo) + "\"" +
                                          (dismissed ? R"(,"dismissed":true)" : "") + "}")
                    .ok());
  };
  // A rollback one day old is recent enough to show.
  result("rolled_back", 24);
  // tarvel-web was stopped after 5 restarts; mosquitto has restarted 7 times and still runs.
  ASSERT_TRUE(base::WriteFileAtomic(apply + "/crashloop.json",
                                    R"({"services":[{"service":"tarvel-web","restarts":5,"stopped":true,"at":")" +
                                        ago(1) + R"("},{"service":"mosquitto","restarts":7,"stopped":false,"at":")" +
                                        ago(2) + "\"}]}")
                  .ok());
  // The recovery questions were last used hoursAgo before now: 6 days ago gives a notice, 8 days
  // ago none.
  auto questions = [&](int hoursAgo) {
    ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/security_questions.json",
                                      R"({"questions":["a","b","c"],"answers":["x","y","z"],"used":[")" +
                                          ago(hoursAgo) + "\"]}")
                    .ok());
  };
  questions(6 * 24);

  // The expected order: hub update, security, crash loops, the update result, Core update,
  // notifications, repair issues, then update entities.
  const std::string all =
      "tarvel security:questions-used crashloop:tarvel-web crashloop:mosquitto notification:tarvel-update-result "
      "ha-core notification:n2 notification:n1 repair:hue:bridge_gone repair:sonos:no_tr update.a update.b update.d";
  std::string got;
  (void)eventually([&] { return (got = ids(hub, "?lang=en")) == all; });
  ASSERT_EQ(got, all) << hub.Curl(shellQuote(hub.url + "/api/v1/notices?lang=en"));
  // With lang=fr, the titles and messages checked are the English ones.
  EXPECT_EQ(pyCheck(*base::ToJson(hub.GetJSON("/api/v1/notices?lang=fr")), R"PY(
n = {x["id"]: x for x in d["notices"]}
assert n["tarvel"] == {"id": "tarvel", "kind": "update", "title": "Tarvel OS", "version": "1.3.0",
                       "latestVersion": "1.4.0", "installable": True}, n["tarvel"]
q = n["security:questions-used"]
assert q["kind"] == "repair" and q["severity"] == "warning", q
assert q["title"] == "The administrator password was reset with the security questions", q
c = n["crashloop:tarvel-web"]
assert c["title"] == "Tarvel Web keeps crashing" and c["severity"] == "error", c
assert c["message"].startswith("It restarted 5 times in 10 minutes, so automatic restarts were stopped"), c
assert n["crashloop:mosquitto"]["title"] == "MQTT keeps crashing", n["crashloop:mosquitto"]
assert n["crashloop:mosquitto"]["message"].endswith("run sudo tarvel status on the server."), n
u = n["notification:tarvel-update-result"]
assert u["severity"] == "warning" and u["title"] == "The update did not work: rolled back", u
assert u["message"] == ("Tarvel 1.3.0 did not run properly after installing, so it went back to 1.2.0 by itself; "
                        "your data and settings are kept. Try again later, or tell us about it. (health check failed)"), u
assert n["ha-core"]["latestVersion"] == "2025.2.0" and n["ha-core"]["installable"] is True, n["ha-core"]
assert n["notification:n2"]["title"] == "Newer" and n["notification:n1"]["time"] == "2025-01-01T10:00:00.5Z", n
h = n["repair:hue:bridge_gone"]
assert h == {"id": "repair:hue:bridge_gone", "kind": "repair", "title": "Philips Hue",
             "message": "The Hue bridge is gone", "severity": "error", "link": "https://hue.example/help"}, h
s = n["repair:sonos:no_tr"]
assert s["title"] == "sonos" and s["message"] == "needs new firmware" and s["severity"] == "warning", s
assert n["update.a"] == {"id": "update.a", "kind": "update", "title": "Alpha", "version": "1.0",
                         "latestVersion": "1.1", "link": "https://example.org/a", "installable": True}, n["update.a"]
assert n["update.b"]["title"] == "Update B" and n["update.b"]["installable"] is True, n["update.b"]
assert n["update.b"]["inProgress"] is True and "latestVersion" not in n["update.b"], n["update.b"]
assert "installable" not in n["update.d"] and "inProgress" not in n["update.d"], n["update.d"]
)PY"),
            "ok\n");

  // Korean: the crash-loop title and the update result's message settle their particles.
  EXPECT_EQ(notice(hub, "?lang=ko", "crashloop:tarvel-web")["title"].string_value(), "Tarvel Web이(가) 계속 멈춰요");
  // The Korean strings are given as expected; the checks compare them exactly.
  EXPECT_EQ(notice(hub, "?lang=ko", "security:questions-used")["title"].string_value(),
            "관리자 비밀번호가 보안 질문으로 재설정됐어요");

  // Results that are old, fine or dismissed give no notice; questions used 8 days ago none.
  for (auto [kind, hours, dismissed] : {std::tuple{"rolled_back", 15 * 24, false}, std::tuple{"ok", 1, false},
                                        std::tuple{"failed", 1, true}}) {
    result(kind, hours, dismissed);
    EXPECT_TRUE(notice(hub, "?lang=en", "notification:tarvel-update-result").is_null()) << kind;
  }
  // A recent failure, not dismissed, gives the restore instructions with the reason in
  // parentheses.
  result("failed", 1);
  EXPECT_EQ(notice(hub, "?lang=en", "notification:tarvel-update-result")["message"].string_value(),
            "Updating to 1.3.0 failed and going back to 1.2.0 did not work either. On the server, run sudo tarvel "
            "restore and pick the backup made before the update. (health check failed)");
  questions(8 * 24);
  EXPECT_TRUE(notice(hub, "?lang=en", "security:questions-used").is_null());

  // Dismissing the update result, with or without the prefix; only notifications else.
  EXPECT_EQ(dismiss(hub, "tarvel-update-result"), "{\"dismissed\":true}\n 200");
  // Dismissing rewrites the report with mode 0640, keeping its result and setting dismissed.
  EXPECT_EQ(base::Stat(apply + "/update-result.json")->mode, 0640u);
  EXPECT_EQ(pyCheck(base::ReadFile(apply + "/update-result.json").value_or(""),
                    "assert d['dismissed'] is True and d['result'] == 'failed', d"),
            "ok\n");
  EXPECT_TRUE(notice(hub, "?lang=en", "notification:tarvel-update-result").is_null());
  // Dismissing again with the prefix still answers 200 after the notice is gone.
  EXPECT_EQ(dismiss(hub, "notification:tarvel-update-result"), "{\"dismissed\":true}\n 200");
  // Any other kind, a notification: with no id, a crash loop, an update entity or the hub update,
  // is refused with 400 unsupported.
  for (const char* id : {"repair:x:y", "notification:", "crashloop:tarvel-web", "update.a", "tarvel"})
    EXPECT_EQ(dismiss(hub, id),
              R"({"error":{"code":"unsupported","message":"only Home Assistant notifications can be dismissed here"}})"
              "\n 400")
        << id;
  // Dismissing a Home Assistant notification is sent on as a persistent_notification dismiss call,
  // which the hub's calls command records.
  EXPECT_EQ(dismiss(hub, "notification:n1"), "{\"dismissed\":true}\n 200");
  EXPECT_NE(hub.Command("calls").find(
                R"({"domain":"persistent_notification","service":"dismiss","entities":[],"data":{"notification_id":"n1"}})"),
            std::string::npos)
      << hub.Command("calls");
  // Stops the release server with two seconds of grace.
  server->Terminate(std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace tarvel
