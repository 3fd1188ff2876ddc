// The owner's pages on hubdev, read with curl and Debian's python: the care watch's
// settings, the home handover against a fake Home Assistant over its WebSocket (its
// people deleted and its history purged), and the yearly report. With the live engine,
// the intelligence and the guardian running, the report counts the outage reports the
// guardian keeps and the cabinet's service entries and replaced consumables by the year
// they are dated in, and after a handover the preview lists nothing of the household to
// remove, although the components that kept it run on.
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS".
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body) {
  return hub.Curl("-X " + method + " -w ' %{http_code}' -H 'Content-Type: application/json' --data-binary " +
                  shellQuote(body) + " " + shellQuote(hub.url + path));
}
std::string get(Hubdev& hub, const std::string& path) {
  return hub.Curl("-w ' %{http_code}' " + shellQuote(hub.url + path));
}

TEST(HubdevOwnerPages, CareSettings) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  std::string put = send(hub, "PUT", "/api/v1/care", R"({"enabled":true,"person":"Mum","morningBy":"09:30"})");
  ASSERT_TRUE(put.ends_with(" 200")) << put;
  std::string got = get(hub, "/api/v1/care");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  got.resize(got.size() - 4);
  EXPECT_EQ(pyCheck(got, R"PY(
assert d["settings"] == {"enabled": True, "person": "Mum", "entities": [], "fridge": "", "morningBy": "09:30"}, d["settings"]
assert d["daysLearned"] == 0 and d["learning"] is True, d
ids = [s["id"] for s in d["sensors"]]
assert ids == sorted(ids) and ids, ids
assert all(s["id"].startswith(("light.", "binary_sensor.")) for s in d["sensors"]), ids
assert any(s["class"] == "motion" and s["room"] for s in d["sensors"]), d["sensors"]
)PY"),
            "ok\n");
  EXPECT_EQ(*base::ReadFile(hub.data + "/care.json"),
            R"({"enabled":true,"person":"Mum","entities":[],"fridge":"","morningBy":"09:30"})");

  EXPECT_TRUE(send(hub, "PUT", "/api/v1/care", R"({"morningBy":"ab:cd"})").ends_with(" 200"));
  EXPECT_EQ(send(hub, "PUT", "/api/v1/care", R"({"morningBy":"9:30"})"),
            R"({"error":{"code":"bad_request","message":"morningBy is HH:MM"}})" "\n 400");
  EXPECT_EQ(send(hub, "PUT", "/api/v1/care", R"({"person":"abcdefghijklmnopqrstu"})"),
            R"({"error":{"code":"bad_request","message":"a name of at most 20 characters, at most 60 sensors"}})"
            "\n 400");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevOwnerPages, HandoverRemovesPeopleAndPurgesHistory) {
  fakeha::FakeOptions fo;
  fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/handover_ha.json";
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())}, {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(awaitHomeName(hub, "Handed Home"), "Handed Home");
  ASSERT_TRUE(send(hub, "POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").ends_with(" 201"));
  EXPECT_EQ(hub.GetJSON("/api/v1/handover")["people"].Int64(), 2);

  std::string reply = send(hub, "POST", "/api/v1/handover",
                           R"({"password":"right-password","confirm":"HANDOVER","newPassword":"the-new-owner",)"
                           R"("removePeople":true,"purgeHistory":true})");
  ASSERT_TRUE(reply.ends_with(" 200")) << reply;
  reply.resize(reply.size() - 4);
  EXPECT_EQ(pyCheck(reply, R"PY(
done = d["done"]
assert done["members"] == 1 and done["people"] == 2 and done["history"] is True, done
assert "backup" not in done, done
)PY"),
            "ok\n");
  // The old cookie is over; the new password signs in.
  EXPECT_EQ(hub.Curl("-o /dev/null -w '%{http_code}' " + shellQuote(hub.url + "/api/v1/handover")), "401");
  EXPECT_EQ(send(hub, "POST", "/api/v1/auth/login", R"({"username":"admin","password":"the-new-owner"})"),
            R"({"authenticated":true,"user":"admin"})" "\n 200");

  std::string log = output("curl -s " + shellQuote((*fake)->BaseURL() + "/fake/log"));
  EXPECT_EQ(pyCheck(log, R"PY(
cmds = [e["ws"] for e in d if "ws" in e]
deleted = sorted(c["person_id"] for c in cmds if c.get("type") == "person/delete")
assert deleted == ["dad", "mum"], deleted
purges = [c for c in cmds if c.get("type") == "call_service" and c.get("domain") == "recorder"]
assert len(purges) == 1 and purges[0]["service"] == "purge", purges
assert purges[0]["service_data"] == {"keep_days": 0, "repack": True}, purges[0]
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevOwnerPages, YearlyReport) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  std::string got = get(hub, "/api/v1/guardian/annual?year=2026");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  got.resize(got.size() - 4);
  EXPECT_NE(got.find(R"("card":{"automationRuns":0,"devices":)"), std::string::npos) << got;
  EXPECT_EQ(pyCheck(got, R"PY(
assert d["year"] == "2026", d
keys = list(d["card"].keys())
assert keys == sorted(keys) == ["automationRuns", "devices", "maintenance", "outagesHandled", "year"], keys
assert d["card"]["devices"] == d["devices"] > 0, d
assert d["coverage"] == "0 day(s) of records this year", d
assert d["energy"] == "see the energy page: measured meters only", d
)PY"),
            "ok\n");
  for (const char* year : {"24", "abcd", "20266"})
    EXPECT_EQ(get(hub, std::string("/api/v1/guardian/annual?year=") + year),
              R"({"error":{"code":"bad_year","message":"year is YYYY"}})" "\n 400")
        << year;
  EXPECT_TRUE(get(hub, "/api/v1/guardian/annual").ends_with(" 200"));
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// The body of a reply that must have this status.
std::string bodyOf(const std::string& reply, const std::string& status = "200") {
  EXPECT_TRUE(reply.ends_with(" " + status)) << reply;
  return reply.substr(0, reply.size() - status.size() - 1);
}

// One outage report of the guardian as it keeps them.
std::string report(const std::string& id, const std::string& start, int affected, int restored) {
  return R"({"id":")" + id + R"(","type":"power","evidence":[],"start":")" + start + R"(","recovered":")" + start +
         R"(","affected":)" + std::to_string(affected) + R"(,"tracked":5,"items":[],"restored":)" +
         std::to_string(restored) + R"(,"failed":0,"partial":false})";
}

TEST(HubdevOwnerPages, YearlyReportCountsOutagesMaintenanceAndConsumablesOfTheYear) {
  const int year = base::Time::Now().ToCivil().year;
  const std::string y = std::to_string(year), before = std::to_string(year - 1);
  base::TempDir tmp = *base::TempDir::Make("hubdev-yearly-");
  const std::string data = tmp.Join("data");
  // The guardian's outage reports, newest first as kept: one that affected no device is
  // no outage handled.
  ASSERT_TRUE(base::WriteFileAtomic(
                  data + "/guardian/recovery.json",
                  R"({"schemaVersion":1,"savedAt":")" + base::FormatRFC3339(base::Time::Now()) +
                      R"(","stable":{},"reports":[)" + report("outage-1", before + "-12-31T23:00:00Z", 2, 1) + "," +
                      report("outage-2", y + "-02-01T08:00:00Z", 0, 5) + "," +
                      report("outage-3", y + "-03-01T08:00:00Z", 3, 2) +
                      R"(],"policy":{"autoLights":true,"autoSwitchOff":false,"restoreClimate":false}})")
                  .ok());
  Hubdev hub({"--data", data});
  ASSERT_TRUE(hub.Serving());

  // Three service entries this year and one the year before.
  for (const std::string& at : {y + "-01-05", y + "-04-01", y + "-09-30", before + "-06-01"})
    bodyOf(send(hub, "POST", "/api/v1/guardian/cabinet/light.bedroom/service",
                R"({"what":"cleaned","at":")" + at + R"(T10:00:00Z"})"));
  // A filter fitted now and replaced twice: the two replacements count, the fitting not.
  base::Json filter =
      base::ParseJson(bodyOf(send(hub, "PUT", "/api/v1/guardian/consumables",
                                  R"({"name":"Filter","kind":"filter","lifetimeDays":90,"source":"manual","onHand":3})")))
          .value_or(base::Json());
  const std::string id = filter["id"].string_value();
  ASSERT_FALSE(id.empty());
  std::string replaced;
  for (int i = 0; i < 2; i++) replaced = bodyOf(send(hub, "POST", "/api/v1/guardian/consumables/" + id + "/replaced", ""));
  // The replacements are dated on the live clock, this year but for a test run at midnight
  // of New Year's Eve.
  const std::string replacedYear = base::ParseJson(replaced).value()["history"][2]["at"].string_value().substr(0, 4);

  std::string got = bodyOf(get(hub, "/api/v1/guardian/annual?year=" + y));
  EXPECT_EQ(pyCheck(got, "replaced = " + std::to_string(replacedYear == y ? 2 : 0) + R"PY(
assert d["year"] == ")PY" + y + R"PY(", d
assert (d["outageRecoveries"], d["lightsRestoredAfterOutages"]) == (1, 2), d
assert (d["maintenanceEntries"], d["consumablesReplaced"]) == (3, replaced), d
assert d["card"]["outagesHandled"] == 1 and d["card"]["maintenance"] == 3 + replaced, d["card"]
keys = list(d["card"].keys())
assert keys == sorted(keys), keys
)PY"),
            "ok\n");
  got = bodyOf(get(hub, "/api/v1/guardian/annual?year=" + before));
  EXPECT_EQ(pyCheck(got, R"PY(
assert (d["outageRecoveries"], d["lightsRestoredAfterOutages"]) == (1, 1), d
assert (d["maintenanceEntries"], d["consumablesReplaced"]) == (1, 0), d
assert d["card"]["maintenance"] == 1, d["card"]
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

// The paths of the preview's plan to remove, then its files, one line each.
std::string toRemove(Hubdev& hub) {
  return pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/handover")),
                 "print('remove:', *(i['path'] for i in d['plan']['remove']))\nprint('files:', *d['files'])");
}

TEST(HubdevOwnerPages, HandoverPreviewListsWhatIsReallyThereToRemove) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // The household's traces: live events, the intelligence's first day, the owner's home
  // mode; and a room policy, which stays with the home.
  ASSERT_EQ(hub.Command("state light.bedroom on"), "ok");
  ASSERT_EQ(hub.Command("tick live"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  bodyOf(send(hub, "PUT", "/api/v1/intel/mode", R"({"mode":"away","reason":"holiday"})"));
  bodyOf(send(hub, "PUT", "/api/v1/intel/policies/bedroom", R"({"emptyDelaySec":600})"));
  const std::string preview = hub.Curl(shellQuote(hub.url + "/api/v1/handover"));
  EXPECT_EQ(pyCheck(preview, R"PY(
paths = [i["path"] for i in d["plan"]["remove"]]
assert "events" in paths and "home_controls.json" in paths, paths
assert "home_controls.json" in d["files"], d["files"]
)PY"),
            "ok\n");

  std::string done = bodyOf(send(hub, "POST", "/api/v1/handover",
                                 R"({"password":"right-password","confirm":"handover","newPassword":"the-new-owner"})"));
  // The handover removed what the preview listed.
  EXPECT_EQ(pyCheck(done, "plan = json.loads(r'''" + preview + "''')" + R"PY(
assert d["done"]["files"] == len(plan["plan"]["remove"]), (d, plan["plan"]["remove"])
)PY"),
            "ok\n");
  ASSERT_EQ(send(hub, "POST", "/api/v1/auth/login", R"({"username":"admin","password":"the-new-owner"})"),
            R"({"authenticated":true,"user":"admin"})" "\n 200");

  // Nothing of the household is left to remove: the event log, the intelligence and the
  // home controls run on with their stores emptied, the room policy stays.
  EXPECT_EQ(toRemove(hub), "remove:\nfiles:\nok\n") << done;
  EXPECT_EQ(pyCheck(base::ReadFile(hub.data + "/home_controls.json").value_or(""),
                    "assert d['mode']['mode'] == 'home' and d['mode']['setBy'] == 'default', d\n"
                    "assert not d.get('preferences'), d\n"
                    "assert [p['roomId'] for p in d['policies'].values()] == ['bedroom'], d"),
            "ok\n");
  // The engines at work again keep nothing of the old household.
  ASSERT_EQ(hub.Command("tick live"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  EXPECT_EQ(toRemove(hub), "remove:\nfiles:\nok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
