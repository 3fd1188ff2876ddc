// The device cabinet on hubdev, from outside: curl for the routes (as the administrator
// and as a family member with the read scope), hubdev's live clock and the
// intelligence's ticks for the consumables' estimates, its attention sources for the
// reminders, and python for the files the cabinet leaves in DIR.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

const std::string kJSON = "-H 'Content-Type: application/json' ";

struct Answer {
  int status = 0;
  std::string body;
};

// curl's body and status code.
Answer answer(const std::string& out) {
  std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

std::string error(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The hub with the family member "kim" (read scope) signed in with a cookie jar of her
// own.
class HubdevCabinet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.Serving());
    std::string added = hub.Curl("-X POST " + kJSON + "-d '{\"name\":\"kim\",\"password\":\"kim-password\"}' " +
                                 shellQuote(hub.url + "/api/v1/members"));
    ASSERT_NE(added.find("kim"), std::string::npos) << added;
    std::string login = kim("-X POST " + kJSON + "-d '{\"username\":\"kim\",\"password\":\"kim-password\"}' " +
                            shellQuote(hub.url + "/api/v1/auth/login"));
    ASSERT_EQ(login, R"({"authenticated":true,"user":"kim"})" "\n");
  }
  void TearDown() override {
    EXPECT_EQ(hub.Command("quit"), "ok");
    EXPECT_EQ(hub.Wait().code, 0);
  }
  // curl as kim.
  std::string kim(const std::string& args) {
    std::string jar = shellQuote(hub.data + "-kim-jar");
    return output("curl -s --max-time 30 -b " + jar + " -c " + jar + " " + args);
  }
  // curl as the administrator, with the status code.
  Answer admin(const std::string& args) { return answer(hub.Curl("-w '\\n%{http_code}' " + args)); }
  std::string url(const std::string& path) { return shellQuote(hub.url + "/api/v1/guardian/" + path); }
  // POSTs a file of these bytes to the device's files.
  Answer upload(const std::string& device, const std::string& query, const std::string& type,
                const std::string& bytes) {
    std::string file = hub.data + "-upload";
    EXPECT_TRUE(base::WriteFileAtomic(file, bytes).ok());
    return admin("-X POST -H " + shellQuote("Content-Type: " + type) + " --data-binary @" + shellQuote(file) + " " +
                 url("cabinet/" + device + "/files" + query));
  }
  // The stable device id that the live engine's identities give the entity.
  std::string stableOf(const std::string& entity) {
    return hub.GetJSON("/api/v1/live/resolve?ref=" + entity)["id"].string_value();
  }

  Hubdev hub{{"--data", "DATA"}};
};

TEST_F(HubdevCabinet, RecordsDocumentsAndReplacements) {
  Answer put = admin("-X PUT " + kJSON + "-d '{\"name\":\"Lamp\",\"serial\":\"SN-7\"}' " +
                     url("cabinet/light.bedroom"));
  ASSERT_EQ(put.status, 200) << put.body;
  std::string stable = stableOf("light.bedroom");
  ASSERT_EQ(stable.rfind("d_", 0), 0u) << stable;
  EXPECT_EQ(base::ParseJson(put.body).value()["device"].string_value(), stable);
  for (const std::string& ref : {std::string("light.bedroom"), stable})
    EXPECT_EQ(admin(url("cabinet/" + ref)).body, put.body) << ref;
  Answer unknown = admin(url("cabinet/x"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error("not_found", R"(no such device \"x\")"));
  unknown = admin("-X PUT " + kJSON + "-d '{\"name\":\"n\"}' " + url("cabinet/x"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, error("invalid", R"(no such device \"x\")"));

  // A receipt for the administrator only; a manual of the same device for kim too.
  Answer a = upload("light.bedroom", "?kind=receipt&name=Bill.PDF", "application/pdf", "%PDF-1.7 the receipt");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string receipt = base::ParseJson(a.body).value()["id"].string_value();
  ASSERT_EQ(receipt.size(), 12u) << a.body;
  Answer part = admin("-r 0-3 " + url("cabinet/" + stable + "/files/" + receipt));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "%PDF");
  EXPECT_EQ(kim(url("cabinet/light.bedroom/files/" + receipt)),
            error("forbidden", "receipts and invoices are the owner's"));
  a = upload("light.bedroom", "?kind=manual&name=guide.txt", "text/plain", "press the button\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(kim(url("cabinet/light.bedroom/files/" + base::ParseJson(a.body).value()["id"].string_value())),
            "press the button\n");

  // What DIR holds, read by python.
  std::string py =
      "import json, os, stat, sys\n"
      "d = sys.argv[1]\n"
      "doc = json.load(open(os.path.join(d, 'guardian', 'cabinet.json')))\n"
      "rec = doc['records'][sys.argv[2]]\n"
      "f = os.path.join(d, 'documents', 'receipts', sys.argv[2], rec['files'][0]['id'] + '.pdf')\n"
      "print(doc['schemaVersion'], rec['serial'], doc['consumables'], oct(stat.S_IMODE(os.stat(f).st_mode)),\n"
      "      oct(stat.S_IMODE(os.stat(os.path.dirname(f)).st_mode)), open(f).read())\n";
  EXPECT_EQ(output("/usr/bin/python3 -c " + shellQuote(py) + " " + shellQuote(hub.data) + " " + stable),
            "1 SN-7 None 0o600 0o700 %PDF-1.7 the receipt\n");

  // The upload limit, and a link only for exactly "application/json".
  std::string max(20 * 1024 * 1024, 'x');
  a = upload("light.bedroom", "?kind=manual&name=big.pdf", "application/octet-stream", max);
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
  a = upload("light.bedroom", "?kind=manual&name=big.pdf", "application/octet-stream", max + "x");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, error("invalid", "a file must be 1 byte to 20 MB"));
  std::string link = R"({"kind":"manual","name":"page","url":"https://example.com/lamp"})";
  a = upload("light.bedroom", "?kind=other&name=sent.txt", "application/json; charset=utf-8", link);
  ASSERT_EQ(a.status, 200) << a.body;
  base::Json raw = base::ParseJson(a.body).value();
  EXPECT_EQ(raw["kind"].string_value(), "other");
  EXPECT_EQ(raw["url"].string_value(), "");
  EXPECT_EQ(raw["bytes"].Int64().value_or(-1), static_cast<std::int64_t>(link.size()));

  // The replacement takes the old device's service log; the old record keeps its own.
  ASSERT_EQ(admin("-X POST " + kJSON + "-d '{\"what\":\"new bulb\",\"by\":\"Shop\"}' " +
                  url("cabinet/light.bedroom/service"))
                .status,
            200);
  Answer r = admin("-X POST " + kJSON + "-d '{\"old\":\"light.bedroom\"}' " + url("cabinet/light.living_floor/replaces"));
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json newer = base::ParseJson(r.body).value();
  EXPECT_EQ(newer["device"].string_value(), stableOf("light.living_floor"));
  EXPECT_EQ(newer["replaces"].string_value(), stable);
  ASSERT_EQ(newer["service"].size(), 2u) << r.body;
  EXPECT_EQ(newer["service"][0]["what"].string_value(), "new bulb");
  EXPECT_EQ(newer["service"][1]["what"].string_value(), "replaced " + stable);
  base::Json old = hub.GetJSON("/api/v1/guardian/cabinet/light.bedroom");
  EXPECT_EQ(old["replacedBy"].string_value(), newer["device"].string_value());
  ASSERT_EQ(old["service"].size(), 1u);
  EXPECT_EQ(old["service"][0]["by"].string_value(), "Shop");
}

// The consumable of this id in the list of the consumables route.
base::Json statusOf(Hubdev& hub, const std::string& id) {
  base::Json list = hub.GetJSON("/api/v1/guardian/consumables");
  for (const base::Json& s : list["consumables"].items())
    if (s["id"].string_value() == id) return s;
  return base::Json();
}

// The item of this key among the intelligence's attention items.
base::Json itemOf(Hubdev& hub, const std::string& key) {
  std::string line = hub.Command("attention");
  EXPECT_EQ(line.rfind("ok [", 0), 0u) << line;
  base::Result<base::Json> items = base::ParseJson(line.substr(std::min<std::size_t>(3, line.size())));
  if (items.ok())
    for (const base::Json& item : items->items())
      if (item["key"].string_value() == key) return item;
  return base::Json();
}

TEST_F(HubdevCabinet, ConsumablesOnTheLiveClockWithTheirReminders) {
  Answer put = admin("-X PUT " + kJSON + "-d '{\"name\":\"Filter\",\"kind\":\"filter\",\"lifetimeDays\":90}' " +
                     url("consumables"));
  ASSERT_EQ(put.status, 200) << put.body;
  std::string id = base::ParseJson(put.body).value()["id"].string_value();
  EXPECT_EQ(statusOf(hub, id)["state"].string_value(), "ok");
  EXPECT_TRUE(itemOf(hub, "consumable:" + id).is_null());

  struct Step {
    const char* clock;
    const char* state;
    double remaining;
  } steps[] = {{"clock +1824h", "ok", 1 - 76.0 / 90}, {"clock +24h", "soon", 1 - 77.0 / 90}};
  for (const Step& s : steps) {
    ASSERT_EQ(hub.Command(s.clock), "ok");
    base::Json st = statusOf(hub, id);
    EXPECT_EQ(st["state"].string_value(), s.state) << s.clock;
    EXPECT_NEAR(st["remaining"].Double().value_or(-1), s.remaining, 1e-4) << s.clock;
  }
  EXPECT_NEAR(statusOf(hub, id)["remaining"].Double().value_or(-1), 0.144, 0.001);
  base::Json item = itemOf(hub, "consumable:" + id);
  EXPECT_EQ(item["detail"].string_value(), "Filter due soon (estimate); no spare on hand");
  EXPECT_EQ(item["detailText"]["zh"].string_value(), "Filter 快到更换时间了（估计），家里没有备件");
  EXPECT_EQ(item["action"].string_value(), "open_consumables");
  EXPECT_EQ(item["ref"].string_value(), id);

  ASSERT_EQ(hub.Command("clock +312h"), "ok");
  EXPECT_EQ(statusOf(hub, id)["state"].string_value(), "due");
  EXPECT_EQ(statusOf(hub, id)["remaining"].Double().value_or(-1), 0);
  EXPECT_EQ(itemOf(hub, "consumable:" + id)["detail"].string_value(),
            "Filter due for replacement (estimate); no spare on hand");
}

TEST_F(HubdevCabinet, UseBasedEstimatesFromTheIntelligence) {
  // A bulb with a lifetime of one hour of use, fitted a day ago on the live clock, so
  // that the hour below falls within the two local days asked for, midnight or not.
  Answer put = admin("-X PUT " + kJSON +
                     "-d '{\"name\":\"Bulb\",\"kind\":\"bulb\",\"device\":\"light.bedroom\",\"lifetimeHours\":1,"
                     "\"source\":\"usage\",\"onHand\":2}' " +
                     url("consumables"));
  ASSERT_EQ(put.status, 200) << put.body;
  base::Json c = base::ParseJson(put.body).value();
  EXPECT_EQ(c["device"].string_value(), stableOf("light.bedroom"));
  base::Time fitted = base::ParseRFC3339(c["installedAt"].string_value()).value().Add(-std::chrono::hours(24));
  std::string body = R"({"id":")" + c["id"].string_value() + R"(","name":"Bulb","kind":"bulb","device":")" +
                     c["device"].string_value() + R"(","lifetimeHours":1,"source":"usage","onHand":2,"installedAt":")" +
                     base::FormatRFC3339(fitted) + "\"}";
  ASSERT_EQ(admin("-X PUT " + kJSON + "-d " + shellQuote(body) + " " + url("consumables")).status, 200);
  std::string id = c["id"].string_value();
  base::Json st = statusOf(hub, id);
  EXPECT_EQ(st["usedHours"].Int64().value_or(-1), 0);
  EXPECT_EQ(st["state"].string_value(), "ok");
  EXPECT_EQ(st["estimateNote"].string_value(), "estimated from how long the device was on");

  // An hour on: the intelligence counts one powered minute per minute of its tick.
  ASSERT_EQ(hub.Command("state light.bedroom on"), "ok");
  for (int i = 0; i < 61; i++) {
    ASSERT_EQ(hub.Command("clock +1m"), "ok");
    ASSERT_EQ(hub.Command("tick intel"), "ok");
  }
  st = statusOf(hub, id);
  EXPECT_EQ(st["usedHours"].Int64().value_or(-1), 1) << *base::ToJson(st);
  EXPECT_EQ(st["state"].string_value(), "due");
  EXPECT_EQ(itemOf(hub, "consumable:" + id)["detail"].string_value(), "Bulb due for replacement (estimate)");

  // Replaced: fitted now, one spare fewer.
  Answer r = admin("-X POST " + url("consumables/" + id + "/replaced"));
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json replaced = base::ParseJson(r.body).value();
  EXPECT_EQ(replaced["onHand"].Int64().value_or(-1), 1);
  ASSERT_EQ(replaced["history"].size(), 2u) << r.body;
  EXPECT_EQ(replaced["history"][1]["what"].string_value(), "replaced");
}

}  // namespace
}  // namespace tarvel
