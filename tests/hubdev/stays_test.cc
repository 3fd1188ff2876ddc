// Guest stays on a whole hub against the fake Home Assistant (testdata/stays_ha.json: a
// kitchen with a lamp and a temperature sensor, a hall lamp, and a grid meter whose hourly
// changes are 0.5, 0.734 and -0.1 kWh at a price of 2): the administrator creates stays,
// the guest signs in with the link, and check-out switches the kitchen off and records
// the energy.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/timefmt.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;
using std::chrono::hours;
using std::chrono::seconds;

// curl's body followed by " STATUS"; jar "" is the administrator's.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& jar = "", const std::string& headers = "") {
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  std::string args = "-X " + method + " -w ' %{http_code}'" + data + headers + " " + shellQuote(hub.url + path);
  if (jar.empty()) return hub.Curl(args);
  return output("curl -s --max-time 30 -b " + shellQuote(jar) + " -c " + shellQuote(jar) + " " + args);
}

std::string bodyOf(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

std::string err(const std::string& code, const std::string& message, int status) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})" "\n " + std::to_string(status);
}

std::string at(base::Duration fromNow) { return base::FormatRFC3339(base::Time::Now().Add(fromNow).UTC()); }

std::string stayBody(const std::string& guest, base::Duration from, base::Duration to,
                     const std::string& rooms = R"(["kitchen"])") {
  return R"({"guest":")" + guest + R"(","from":")" + at(from) + R"(","to":")" + at(to) + R"(","rooms":)" + rooms + "}";
}

std::string field(const std::string& json, const std::string& expr) {
  return pyCheck(json, "print(" + expr + ", end='')\nsys.exit(0)");
}

// The commands the fake received, as a JSON list.
std::string fakeLog(fakeha::FakeHomeAssistant& fake) {
  return output("curl -s --max-time 10 " + shellQuote(fake.BaseURL() + "/fake/log"));
}

TEST(HubdevStays, TheLinkSignsTheGuestInAndCheckOutResetsTheRoomAndMeasuresEnergy) {
  fakeha::FakeOptions fo;
  fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/stays_ha.json";
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())}, {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(awaitHomeName(hub, "Stay Home"), "Stay Home");

  // Refused stays.
  const std::string bad = err("bad_stay", "a guest name, a check-out in the future (at most 90 days), and at least one room or device", 400);
  EXPECT_EQ(send(hub, "POST", "/api/v1/stays", stayBody("Eve", hours(2), hours(2))), bad);
  EXPECT_EQ(send(hub, "POST", "/api/v1/stays", stayBody("Eve", hours(2), hours(1))), bad);
  EXPECT_EQ(send(hub, "POST", "/api/v1/stays", stayBody("Eve", hours(1), hours(1 + 24 * 90) + seconds(1))), bad);
  EXPECT_EQ(send(hub, "POST", "/api/v1/stays", stayBody("Eve", hours(1), hours(48), "[]")), bad);
  EXPECT_EQ(send(hub, "POST", "/api/v1/stays", stayBody(std::string(41, 'e'), hours(1), hours(48))), bad);
  EXPECT_EQ(hub.GetJSON("/api/v1/members")["members"].size(), 0u);

  // Eve's stay: a token shown once, only its hash kept.
  const std::string eve = send(hub, "POST", "/api/v1/stays", stayBody("Eve", hours(1), hours(48)));
  ASSERT_TRUE(eve.ends_with(" 201")) << eve;
  EXPECT_EQ(pyCheck(bodyOf(eve), R"PY(
import re
assert re.fullmatch("[0-9a-f]{48}", d["token"]), d
s = d["stay"]
assert s["tokenHash"] == "" and s["guest"] == "Eve" and s["account"] == "stay-" + s["id"], s
assert s["rooms"] == ["kitchen"] and s["devices"] is None and s["done"] is False and "kWh" not in s, s
)PY"),
            "ok\n");
  const std::string token = field(bodyOf(eve), "d['token']");
  const std::string id = field(bodyOf(eve), "d['stay']['id']");
  EXPECT_EQ(pyCheck(base::ReadFile(hub.data + "/stays.json").value_or(""),
                    "import hashlib\nassert d[0]['tokenHash'] == hashlib.sha256(b'" + token + "').hexdigest(), d"),
            "ok\n");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/stays")), R"PY(
assert [s["guest"] for s in d["stays"]] == ["Eve"] and d["stays"][0]["tokenHash"] == "", d
)PY"),
            "ok\n");

  // Tom's stay starts in 3 hours: too early for his link.
  const std::string tom = send(hub, "POST", "/api/v1/stays", stayBody("Tom", hours(3), hours(30)));
  ASSERT_TRUE(tom.ends_with(" 201")) << tom;
  const std::string tomLogin = send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + field(bodyOf(tom), "d['token']") + R"("})");
  EXPECT_EQ(tomLogin, err("too_early", "this stay starts at " + field(bodyOf(tom), "d['stay']['from']"), 403));

  // Links that are not.
  EXPECT_EQ(send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + token.substr(1) + R"("})"),
            err("bad_request", "invalid link", 400));
  EXPECT_EQ(send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + token + R"(0"})"),
            err("bad_request", "invalid link", 400));
  EXPECT_EQ(send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + std::string(48, '0') + R"("})"),
            err("invalid_link", "this link is not valid (any more)", 401));
  EXPECT_EQ(send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + token + R"("})", "", " -H 'Origin: http://evil.example'"),
            err("cross_origin", "cross-site request refused", 403));

  // Eve signs in: her session is shown by her name and sees only the kitchen.
  const std::string jar = hub.data + "/../eve-jar";
  const std::string login = send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + token + R"("})", jar);
  ASSERT_TRUE(login.ends_with(" 200")) << login;
  EXPECT_EQ(pyCheck(bodyOf(login), "assert d['authenticated'] is True and d['guest'] == 'Eve' and d['until'], d"), "ok\n");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/auth/session", "", jar)),
                    "assert d['displayName'] == 'Eve' and d['guest'] is True and d['user'].startswith('stay-'), d"),
            "ok\n");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/devices", "", jar)), R"PY(
assert len(d["devices"]) == 1 and d["devices"][0]["room"] == "kitchen", d
)PY"),
            "ok\n");

  // Ending the stay checks it out: the kitchen lamp off (not its sensor), the energy
  // measured from the grid meter; the account is gone.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/stays/" + id), R"({"checkedOut":true})" "\n 200");
  EXPECT_EQ(pyCheck(fakeLog(**fake), R"PY(
ws = [e["ws"] for e in d if "ws" in e]
offs = [c for c in ws if c.get("type") == "call_service" and c.get("domain") == "homeassistant"]
assert len(offs) == 1 and offs[0]["service"] == "turn_off", offs
assert offs[0]["target"]["entity_id"] == ["light.kitchen"], offs
kinds = [c["type"] for c in ws]
i = kinds.index("energy/get_prefs")
assert kinds.index("recorder/statistics_during_period") > i, kinds
q = [c for c in ws if c["type"] == "recorder/statistics_during_period"][0]
assert q["statistic_ids"] == ["sensor.grid_in"] and q["period"] == "hour" and q["types"] == ["change"], q
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/stays")), R"PY(
s = [x for x in d["stays"] if x["guest"] == "Eve"][0]
assert s["done"] is True and s["kWh"] == 1.23 and s["cost"] == 2.46, s
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/members")),
                    "assert 'stay-" + id + "' not in [m['name'] for m in d['members']], d"),
            "ok\n");
  EXPECT_EQ(send(hub, "POST", "/api/v1/auth/stay", R"({"token":")" + token + R"("})"),
            err("invalid_link", "this link is not valid (any more)", 401));
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/stays/" + id), R"({"removed":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/stays/" + id), err("not_found", "no such stay", 404));

  // A stay that runs out is checked out by the minute task, once the hub's minute passes.
  const std::string brief = send(hub, "POST", "/api/v1/stays", stayBody("Ida", -hours(1), seconds(3), R"(["hall"])"));
  ASSERT_TRUE(brief.ends_with(" 201")) << brief;
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(hub.Command("clock +1m"), "ok");
  EXPECT_TRUE(eventually([&] {
    return pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/stays")),
                   "assert [s['done'] for s in d['stays'] if s['guest'] == 'Ida'] == [True]") == "ok\n";
  }));
  EXPECT_EQ(pyCheck(fakeLog(**fake), R"PY(
offs = [e["ws"]["target"]["entity_id"] for e in d if "ws" in e and e["ws"].get("domain") == "homeassistant"]
assert offs == [["light.kitchen"], ["light.hall"]], offs
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
