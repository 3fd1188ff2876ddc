// The owner's pages on hubdev, read with curl and Debian's python: the care watch's
// settings, the home handover against a fake Home Assistant over its WebSocket (its
// people deleted and its history purged), and the yearly report.
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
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

}  // namespace
}  // namespace tarvel
