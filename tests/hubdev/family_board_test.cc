// The family board on hubdev (TZ=Asia/Shanghai): notes, stars and rewards, chores,
// timers, phones and the guest Wi-Fi, driven with curl as the administrator, the member
// "kid" and a guest; family.json is read back from the data directory.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS"; jar "" is the administrator's.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& jar = "") {
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  std::string args = "-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path);
  if (jar.empty()) return hub.Curl(args);
  return output("curl -s --max-time 30 -b " + shellQuote(jar) + " " + args);
}

std::string bodyOf(const std::string& reply) {
  std::size_t space = reply.rfind(' ');
  return space == std::string::npos ? "" : reply.substr(0, space);
}

std::string err(const std::string& code, const std::string& message, int status) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})" "\n " + std::to_string(status);
}

struct Board {
  Board() : hub({"--data", "DATA"}, {"TZ=Asia/Shanghai"}) {}
  bool ready() { return hub.Serving(); }
  // Signs in a new member and gives its cookie jar.
  std::string member(const std::string& name, const std::string& extra = "") {
    EXPECT_TRUE(hub.Post("/api/v1/members", R"({"name":")" + name + R"(","password":"member-pass")" + extra + "}")
                    .ends_with(" 201"));
    const std::string jar = hub.data + "/../" + name + "-jar";
    output("curl -s -c " + shellQuote(jar) + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
           shellQuote(hub.url + "/api/v1/auth/login"));
    return jar;
  }
  std::string file() { return base::ReadFile(hub.data + "/family.json").value_or(""); }
  Hubdev hub;
};

TEST(HubdevFamilyBoard, NotesWithTheAuthorRuleAndTheFile) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/notes"), R"({"notes":[],"me":"admin"})" "\n 200");
  EXPECT_FALSE(base::Exists(hub.data + "/family.json"));

  const std::string note = send(hub, "POST", "/api/v1/family/notes", R"({"text":"  milk  ","pinned":true,"days":1})");
  ASSERT_TRUE(note.ends_with(" 200")) << note;
  EXPECT_EQ(pyCheck(bodyOf(note), R"PY(
assert d["text"] == "milk" and d["by"] == "admin" and d["pinned"] is True, d
assert len(d["id"]) == 12 and "color" not in d, d
)PY"),
            "ok\n");
  const std::string id = pyCheck(bodyOf(note), "print(d['id'], end='')").substr(0, 12);
  struct stat st {};
  ASSERT_EQ(::stat((hub.data + "/family.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(b.file().starts_with("{\n \"notes\": [\n  {\n   \"id\"")) << b.file();
  EXPECT_EQ(pyCheck(b.file(), "assert list(d)[:3] == ['notes', 'chores', 'dates'], list(d)"), "ok\n");

  // A key written by hand survives the next change.
  std::string text = b.file();
  text.insert(text.rfind('}'), ", \"mine\": {\"k\": [1, 2]}\n");
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/family.json", text).ok());

  const std::string kid = b.member("kid");
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/notes/" + id, R"({"text":"eggs"})", kid),
            err("bad_request", "only who wrote it (or an administrator) changes it", 403));
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/notes/" + id, "", kid),
            err("bad_request", "only who wrote it (or an administrator) removes it", 403));
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/notes", R"({"text":"kid's","color":"blue"})", kid).ends_with(" 200"));
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/family/notes/" + id, R"({"text":"eggs"})").ends_with(" 200"));
  EXPECT_EQ(pyCheck(b.file(), R"PY(
assert d["mine"] == {"k": [1, 2]}, d
n = d["notes"]
assert [x["text"] for x in n] == ["eggs", "kid's"] and n[0]["by"] == "admin" and "expires" not in n[0], n
assert "pinned" not in n[0] and n[1]["color"] == "blue" and n[1]["by"] == "kid", n
)PY"),
            "ok\n");
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/notes/nope", R"({"text":"x"})"), err("bad_request", "no such message", 404));

  const std::string bad = err("bad_request", "a message (up to 500 characters)", 400);
  for (const char* body : {R"({"text":"   "})", R"({"text":"a","color":"red"})", R"({"text":"a","days":366})",
                           R"({"text":"a","days":-1})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/notes", body), bad) << body;
  const std::string longText = send(hub, "POST", "/api/v1/family/notes", R"({"text":")" + std::string(499, 'x') + "éé\"}");
  EXPECT_EQ(pyCheck(bodyOf(longText), "assert d['text'] == 'x' * 499 + 'é', len(d['text'])"), "ok\n");
  EXPECT_EQ(output("curl -s -X POST -H 'Content-Type: text/plain' -d '{}' -w ' %{http_code}' -b x " +
                   shellQuote(hub.url + "/api/v1/family/notes") + " -b " + shellQuote(kid)),
            err("bad_request", "Content-Type must be application/json", 400));

  // Expired notes drop out of the list once the clock passes them.
  EXPECT_EQ(hub.Command("clock +25h").substr(0, 2), "ok");
  const std::string later = send(hub, "POST", "/api/v1/family/notes", R"({"text":"pinned later","pinned":true,"days":2})");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/notes")),
                    "assert [n['text'] for n in d['notes']][:2] == ['pinned later', 'x' * 499 + 'é'] and d['notes'][2]['by'] == 'kid', d"),
            "ok\n");
}

TEST(HubdevFamilyBoard, StarsRewardsAndChores) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/stars"), R"({"stars":{},"rewards":[],"log":[],"me":"admin"})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":" Ann ","delta":3,"why":"tidy"})"),
            R"({"stars":{"Ann":3}})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":"Ann","delta":-5})"),
            err("bad_request", "not that many stars", 409));
  for (const char* body : {R"({"who":"Ann","delta":0})", R"({"who":"Ann","delta":101})", R"({"who":" ","delta":1})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", body),
              err("bad_request", "who, and how many stars (−100 to 100)", 400));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/rewards", R"({"name":"ice","cost":1001})"),
            err("bad_request", "a reward and its price in stars (1–1000)", 400));
  const std::string reward = bodyOf(send(hub, "POST", "/api/v1/family/rewards", R"({"id":"x","name":"Ice cream","cost":30})"));
  const std::string rid = pyCheck(reward, "assert d['id'] != 'x'\nprint(d['id'], end='')").substr(0, 12);
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":"Ann","delta":9})"), R"({"stars":{"Ann":12}})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/redeem", R"({"who":"Ann","reward":")" + rid + "\"}"),
            err("bad_request", "needs 30 stars, has 12", 409));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/redeem", R"({"who":"Bo","reward":"nope"})"),
            err("bad_request", "no such reward", 404));

  // Chores: the turn, who did it and the stars it earns.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/chores", R"({"name":"Bins","people":["Ann"],"every":0})"),
            err("bad_request", "a chore, who takes turns, how often (days) and the first day", 400));
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  for (const std::string& body : {std::string(R"({"name":"Bins","people":["Ann"],"every":367})"),
                                  std::string(R"({"name":"Bins","people":["Ann"],"every":1,"stars":21})"),
                                  R"({"name":"Bins","people":)" + many + R"(],"every":1})",
                                  std::string(R"({"name":"Bins","people":["Ann"],"every":1,"next":"2026-02-30"})")})
    EXPECT_TRUE(send(hub, "POST", "/api/v1/family/chores", body).ends_with(" 400")) << body;
  const std::string chore =
      bodyOf(send(hub, "POST", "/api/v1/family/chores", R"({"name":"Bins","people":["Ann","  ","Bo","Cy"],"every":366,"stars":18})"));
  EXPECT_EQ(pyCheck(chore, "assert d['people'] == ['Ann', 'Bo', 'Cy'] and d['turn'] == 0 and d['stars'] == 18, d"), "ok\n");
  const std::string cid = pyCheck(chore, "print(d['id'], end='')").substr(0, 12);
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/chores")), R"PY(
c = d["chores"][0]
assert c["whose"] == "Ann" and c["nextWho"] == "Bo" and c["days"] == 0 and d["me"] == "admin", d
)PY"),
            "ok\n");
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/chores/" + cid + "/later"), err("not_found", "done or skip", 404));
  const std::string done = send(hub, "POST", "/api/v1/family/chores/" + cid + "/done", R"({"who":"Cy"})");
  EXPECT_EQ(pyCheck(bodyOf(done), R"PY(
import datetime
c = d["chores"][0]
h = c["history"][0]
assert h["who"] == "Cy" and h["person"] == "Ann" and h["by"] == "admin" and "skip" not in h, h
assert c["turn"] == 1 and c["whose"] == "Bo" and c["days"] == 366, c
today = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=8))).date()
assert c["next"] == (today + datetime.timedelta(days=366)).isoformat(), c
)PY"),
            "ok\n");
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":"Cy","delta":12})"),
            R"({"stars":{"Ann":12,"Cy":30}})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/redeem", R"({"who":"Cy","reward":")" + rid + "\"}"),
            R"({"stars":{"Ann":12,"Cy":0}})" "\n 200");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/stars")), R"PY(
l = d["log"]
assert [(e["who"], e["delta"], e["why"]) for e in l] == [("Cy", -30, "🎁 Ice cream"), ("Cy", 12, ""), ("Cy", 18, "Bins"),
    ("Ann", 9, ""), ("Ann", 3, "tidy")], l
)PY"),
            "ok\n");
  // A change keeps the turn with its person; a skip earns nothing.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "PUT", "/api/v1/family/chores/" + cid, R"({"name":"Bins","people":["Cy","Bo"],"every":7})")),
                    "assert d['turn'] == 1 and len(d['history']) == 1, d"),
            "ok\n");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/family/chores/" + cid + "/skip")),
                    "c = d['chores'][0]\nassert c['whose'] == 'Cy' and c['history'][0]['skip'] is True and c['history'][0]['who'] == 'Bo', c"),
            "ok\n");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/chores/" + cid), R"({"deleted":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/rewards/" + rid), R"({"deleted":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/rewards/" + rid), err("bad_request", "no such reward", 404));
}

TEST(HubdevFamilyBoard, TimersOnTheHubsClock) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  for (const char* body : {R"({"seconds":4})", R"({"seconds":86401})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers", body), err("bad_request", "5 seconds to 24 hours", 400));
  const std::string first = bodyOf(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":90})"));
  EXPECT_EQ(pyCheck(first, "t = d['timers'][0]\nassert t['name'] == '1m30s' and t['left'] == 90 and t['rang'] == '0001-01-01T00:00:00Z', t"),
            "ok\n");
  const std::string id = pyCheck(first, "print(d['timers'][0]['id'], end='')").substr(0, 12);
  for (int i = 1; i < 30; ++i) EXPECT_TRUE(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":86400})").ends_with(" 200"));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":5})"), err("too_many", "30 timers at most", 409));

  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers/" + id + "/snooze"),
            err("not_found", "pause, resume, add, restart or cancel", 404));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers/nope/pause"), err("not_found", "no such timer", 404));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers/" + id + "/add", R"({"seconds":3601})"),
            err("bad_request", "1 second to 1 hour", 400));
  // Run out ten minutes ago, then 60 s more from now.
  EXPECT_EQ(hub.Command("clock +690s").substr(0, 2), "ok");
  auto left = [&](const std::string& reply) {
    return pyCheck(bodyOf(reply), "print([t for t in d['timers'] if t['id'] == '" + id + "'][0].get('left', 0), end='')");
  };
  EXPECT_EQ(left(send(hub, "GET", "/api/v1/family/timers")), "0ok\n");
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/add", R"({"seconds":60})")), "60ok\n");
  EXPECT_EQ(hub.Command("clock +57400ms").substr(0, 2), "ok");
  EXPECT_EQ(left(send(hub, "GET", "/api/v1/family/timers")), "3ok\n");
  EXPECT_EQ(hub.Command("clock +2100ms").substr(0, 2), "ok");
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/pause")), "1ok\n");
  EXPECT_EQ(hub.Command("clock +1h").substr(0, 2), "ok");
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/add", R"({"seconds":9})")), "10ok\n");
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/resume")), "10ok\n");
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/timers/" + id + "/cancel").ends_with(" 200"));
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":5,"name":" tea "})").ends_with(" 200"));
}

TEST(HubdevFamilyBoard, PhonesWifiAndTheGuest) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  const std::string phone = err("bad_request", "a phone is a notify target (notify.…)", 400);
  for (const char* v : {"notify.", "notify.a b", "notify.a.b", "mobile_app_x"})
    EXPECT_EQ(send(hub, "PUT", "/api/v1/family/phones", R"({"Ann":")" + std::string(v) + "\"}"), phone) << v;
  const std::string name41(41, 'n');
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/phones",
                 R"({"Ann":"notify.mobile_app_x"," ":"notify.y","Bo":"",")" + name41 + R"(":"notify.z"})"),
            R"({"phones":{"Ann":"notify.mobile_app_x",")" + std::string(40, 'n') + R"(":"notify.z"}})" "\n 200");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/people")),
                    "assert d['me'] == 'admin' and d['withPhone'] == ['Ann', 'n' * 40] and d['phones']['Ann'], d"),
            "ok\n");

  const std::string wifiBad =
      err("bad_request", "a network name (up to 32 bytes) and, for WPA, a password of 8–63 characters", 400);
  for (const std::string& body : {std::string(R"({"ssid":"Home","password":"12345678","security":"wpa"})"),
                                  std::string(R"({"ssid":"Home","password":"short"})"),
                                  R"({"ssid":")" + std::string(11, 'x') + "ééééééééééé" + R"(","security":"nopass"})"})
    EXPECT_EQ(send(hub, "PUT", "/api/v1/family/wifi", body), wifiBad) << body;
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/wifi", R"({"ssid":"Guests","password":"secret-pass"})"),
            R"({"set":true})" "\n 200");

  const std::string guest = b.member("visitor", R"(,"guest":true,"expiresAt":"2999-01-01T00:00:00Z","rooms":["bedroom"])");
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/wifi", "", guest),
            R"({"set":true,"ssid":"Guests","password":"secret-pass","security":"WPA","hidden":false})" "\n 200");
  for (const char* path : {"/api/v1/family/notes", "/api/v1/family/people", "/api/v1/family/stars"})
    EXPECT_TRUE(send(hub, "GET", path, "", guest).ends_with(" 403")) << path;
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/wifi", R"({"ssid":"","password":"x","security":"bad"})"),
            R"({"set":false})" "\n 200");
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/wifi"), R"({"set":false})" "\n 200");

  // A damaged family.json reads as empty and is set aside before the next write.
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/family.json", "not json").ok());
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/notes"), R"({"notes":[],"me":"admin"})" "\n 200");
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/notes", R"({"text":"again"})").ends_with(" 200"));
  EXPECT_EQ(output("cat " + shellQuote(hub.data) + "/family.json.damaged-*"), "not json");
}

// Against the fake Home Assistant (a home in Europe/Berlin with persons Anna and Bo and
// notify services): times carry the home's offset, the people come from its persons.
TEST(HubdevFamilyBoard, TheHomesZoneAndPeople) {
  fakeha::FakeOptions fo;
  fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/people_ha.json";
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())}, {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(awaitHomeName(hub, "People Home"), "People Home");
  const std::string note = send(hub, "POST", "/api/v1/family/notes", R"({"text":"milk","days":1})");
  EXPECT_EQ(pyCheck(bodyOf(note), "assert d['expires'].endswith('+01:00') and d['at'].endswith('+01:00'), d"), "ok\n");
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/family/phones", R"({"Bo":"notify.mobile_app_bo"})").ends_with(" 200"));
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/people")), R"PY(
assert d["people"] == ["Anna * Mum", "Bo"] and d["withPhone"] == ["Bo"], d
assert d["phones"] == {"Bo": "notify.mobile_app_bo"} and len(d["targets"]) > 0, d
assert all(t["id"].startswith("notify.") for t in d["targets"]), d
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
