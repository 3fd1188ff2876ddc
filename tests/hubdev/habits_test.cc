// The hub's habits on hubdev against the fake Home Assistant (tests/fakeha/fakeha.py): the
// suggestions found in its logbook, a habit made into an automation and taken back, and
// the habit model trained on seeded day files of the event log and asked at 07:30 on
// hubdev's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Builds one Home Assistant state object for the fake's home file. The entity id and state are
// quoted here, but attrs is spliced in raw, so it must already be a JSON object. The timestamps
// and context are fixed text that these tests never read.
std::string state(const std::string& id, const std::string& st, const std::string& attrs) {
  return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
         R"(,"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
         R"("context":{"id":"c","parent_id":null,"user_id":null}})";
}

// Returns midnight UTC of the day daysBack days before t. A negative daysBack moves forward, so -1
// is tomorrow's midnight. The civil day minus daysBack goes straight to FromCivil, so crossing a
// month boundary is left to FromCivil.
base::Time dayStart(base::Time t, int daysBack) {
  base::Time::Civil c = t.UTC().ToCivil();
  return base::Time::FromCivil(c.year, c.month, c.day - daysBack, 0, 0, 0, 0, 0);
}

// Formats day plus hour and minute as RFC 3339. The minute may go past 59: home() passes hour 0
// with minutes since midnight, so 448 comes out as 07:28.
std::string at(base::Time day, int hour, int minute) {
  return base::FormatRFC3339(day.Add(std::chrono::hours(hour) + std::chrono::minutes(minute)));
}

// True unless the civil weekday is 0 or 6, the two values these tests treat as the weekend.
bool weekday(base::Time day) {
  int wd = day.ToCivil().weekday;
  return wd != 0 && wd != 6;
}

// The kitchen light (off), Ann at home as user u1, the sun far from 07:35; the logbook
// holds the kitchen light switched on by Ann at 07:28, 07:31, 07:45 and 07:35 on the last
// four weekdays before today.
std::string home(base::Time now) {
  // The logbook rows, joined with commas into the body of a JSON array.
  std::string rows;
  // Minutes since midnight, in the order they are handed out: 7*60+28 = 448 is 07:28. The four
  // values average 454.75 minutes, about the 07:35 in the suggestion id the first test looks for.
  const int minutes[] = {7 * 60 + 28, 7 * 60 + 31, 7 * 60 + 45, 7 * 60 + 35};
  int found = 0;
  // Walks back from yesterday (i=1), skipping weekend days, until four weekdays have a row. The
  // most recent weekday gets minutes[0]. Any six days in a row hold at least four weekdays, so the
  // loop ends.
  for (int i = 1; found < 4; i++) {
    base::Time day = dayStart(now, i);
    if (!weekday(day)) continue;
    if (!rows.empty()) rows += ",";
    rows += R"({"when":")" + at(day, 0, minutes[found]) +
            R"(","name":"Kitchen light","entity_id":"light.kitchen","state":"on","context_user_id":"u1"})";
    found++;
  }
  // The fake's whole home: a UTC config whose location name is what ready() waits for, no areas,
  // one device with its one light entity, the three states and the logbook rows. The sun's next
  // setting and rising are both placed on tomorrow.
  return R"({"config":{"location_name":"Habit Home","version":"2024.5.1","time_zone":"UTC","language":"en",)"
         R"("country":null,"latitude":0.0,"longitude":0.0,"state":"RUNNING","unit_system":{"temperature":"°C"}},)"
         R"("areas":[],"devices":[{"id":"dev-kl","name":"Kitchen light","name_by_user":null,"area_id":null,)"
         R"("manufacturer":"Acme","model":"M1","sw_version":"1.0","entry_type":null,"config_entries":["e1"],)"
         R"("disabled_by":null,"via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme","kl"]]}],)"
         R"("entities":[{"entity_id":"light.kitchen","device_id":"dev-kl","area_id":null,"platform":"acme",)"
         R"("unique_id":"k1","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,)"
         R"("entity_category":null,"has_entity_name":false,"icon":null,"labels":[]}],"states":[)" +
         state("light.kitchen", "off", R"({"friendly_name":"Kitchen light","supported_color_modes":["onoff"]})") +
         "," + state("person.ann", "home", R"({"friendly_name":"Ann","user_id":"u1"})") + "," +
         state("sun.sun", "below_horizon",
               R"({"next_setting":")" + at(dayStart(now, -1), 19, 0) + R"(","next_rising":")" +
                   at(dayStart(now, -1), 5, 0) + R"("})") +
         R"(],"logbook":[)" + rows + "]}";
}

// Writes the home file into a fresh temporary directory, starts the fake Home Assistant on it,
// then launches hubdev against the fake's WebSocket and REST endpoints, with the fake's token
// passed in the environment. If the fake fails to start, both fake and hub stay null.
struct HabitHub {
  explicit HabitHub(base::Time now) : tmp(*base::TempDir::Make("habits-")) {
    const std::string path = tmp.Join("home.json");
    EXPECT_TRUE(base::WriteFileDurable(path, home(now)).ok());
    fakeha::FakeOptions fo;
    fo.home = path;
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (!started.ok()) return;
    fake = std::move(*started);
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port()),
                                                            "--ha-rest", fake->BaseURL()},
                                   std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // Checks fake first, so a failed start returns false before hub is dereferenced. It then waits
  // until the hub reports the home file's location name.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Habit Home") == "Habit Home"; }
  // The fake's record of the requests it received. Output that does not parse gives an empty Json,
  // so rest() then counts zero.
  base::Json log() { return base::ParseJson(output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log"))).value_or(base::Json()); }
  // Counts logged requests whose "rest" text starts with prefix; rfind(prefix, 0) == 0 is a
  // starts-with test. For example, "GET /api/logbook/" counts every logbook fetch.
  int rest(const std::string& prefix) {
    int n = 0;
    const base::Json all = log();
    for (const base::Json& e : all.items())
      if (e.Find("rest") && e["rest"].string_value().rfind(prefix, 0) == 0) n++;
    return n;
  }
  // curl's -w writes a space and the status code after the body. Splitting at the last space turns
  // `{"dismissed":true} 200` into 200 and the parsed body. A body that is not JSON comes back as
  // an empty Json.
  std::pair<int, base::Json> post(const std::string& path, const std::string& body,
                                  const std::string& type = "application/json") {
    std::string out = hub->Curl("-X POST -H " + shellQuote("Content-Type: " + type) + " -w ' %{http_code}' -d " +
                                shellQuote(body) + " " + shellQuote(hub->url + path));
    const std::size_t sp = out.rfind(' ');
    return {std::atoi(out.c_str() + sp + 1), base::ParseJson(out.substr(0, sp)).value_or(base::Json())};
  }
  // Looks up the hub's own id for a device by its display name in the hub's device list, or ""
  // when no device has that name.
  std::string deviceID(const std::string& name) {
    const base::Json all = hub->GetJSON("/api/v1/devices");
    for (const base::Json& d : all["devices"].items())
      if (d["name"].string_value() == name) return d["id"].string_value();
    return "";
  }
  // Members are destroyed in reverse order, so hub stops before fake, and the temporary directory
  // with the home file goes last.
  base::TempDir tmp;
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// Joins status, error code and message with spaces, so a whole refusal can be compared as one
// string.
std::string errorOf(const std::pair<int, base::Json>& r) {
  return std::to_string(r.first) + " " + r.second["error"]["code"].string_value() + " " +
         r.second["error"]["message"].string_value();
}

// Returns a pointer into list, valid only while list lives, or nullptr when no entry has that id.
// Callers that pass a temporary list only compare the result with nullptr.
const base::Json* findID(const base::Json& list, const std::string& id) {
  for (const base::Json& s : list.items())
    if (s["id"].string_value() == id) return &s;
  return nullptr;
}

TEST(HubdevHabits, SuggestionBecomesAnAutomationAndComesBack) {
  // The logbook rows are built back from this real time, so they fall on the four weekdays before
  // today.
  HabitHub h(base::Time::FromSys(std::chrono::system_clock::now()));
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  base::Json got = h.hub->GetJSON("/api/v1/suggestions?kinds=all&lang=en");
  const base::Json* s = findID(got["suggestions"], "light.kitchen|on|07:35");
  ASSERT_NE(s, nullptr) << *base::ToJson(got);
  // The light went on, by the same user, on 4 days out of the 10 reported in "of".
  EXPECT_EQ((*s)["days"].Int64(), 4);
  EXPECT_EQ((*s)["of"].Int64(), 10);
  EXPECT_TRUE((*s)["weekdays"].bool_value());
  EXPECT_EQ((*s)["sentence"].string_value(), "On weekdays at 07:35, switch on Kitchen light");
  // The first listing made ten logbook requests to the fake. The two listings below, one of them
  // five hours later on hubdev's clock, must add none, so the results are reused.
  EXPECT_EQ(h.rest("GET /api/logbook/"), 10);
  h.hub->GetJSON("/api/v1/suggestions");
  ASSERT_EQ(h.hub->Command("clock +5h"), "ok");
  h.hub->GetJSON("/api/v1/suggestions");
  EXPECT_EQ(h.rest("GET /api/logbook/"), 10);

  // An automate id may carry a "habit|" prefix: this one has the right shape, but no suggestion
  // exists for the hall light.
  EXPECT_EQ(errorOf(h.post("/api/v1/insights/automate", R"({"id":"habit|light.hall|on|08:00"})")),
            "404 not_found this suggestion is gone; the list has changed");
  // An id of 301 characters is refused as malformed instead of being looked up.
  EXPECT_EQ(errorOf(h.post("/api/v1/suggestions/dismiss", R"({"id":")" + std::string(301, 'x') + R"("})")),
            "400 bad_request which suggestion?");

  // Proposing does not change Home Assistant. It returns a pending change, whose text starts with
  // the gear sign, and that change takes effect only through confirm with the pending id.
  auto proposed = h.post("/api/v1/insights/automate", R"({"id":"habit|light.kitchen|on|07:35","lang":"en"})");
  ASSERT_EQ(proposed.first, 200) << *base::ToJson(proposed.second);
  EXPECT_EQ(proposed.second["pending"]["text"].string_value().rfind("⚙ ", 0), 0u);
  auto done = h.post("/api/v1/ai/confirm", R"({"id":")" + proposed.second["pending"]["id"].string_value() + R"("})");
  ASSERT_EQ(done.first, 200) << *base::ToJson(done.second);
  // Keeps the body of the last automation POST the fake recorded, or an empty Json if there was
  // none.
  base::Json sent;
  const base::Json all = h.log();
  for (const base::Json& e : all.items())
    if (e.Find("rest") && e["rest"].string_value().rfind("POST /api/config/automation/config/", 0) == 0)
      sent = base::ParseJson(e["body"].string_value()).value_or(base::Json());
  // The automation sent: a daily time trigger at 07:35:00, a condition limiting it to Monday
  // through Friday, a turn_on action, and single mode.
  EXPECT_EQ(*base::ToJson(sent["triggers"]), R"([{"trigger":"time","at":"07:35:00"}])");
  EXPECT_EQ(*base::ToJson(sent["conditions"]), R"([{"condition":"time","weekday":["mon","tue","wed","thu","fri"]}])");
  EXPECT_EQ(sent["actions"][0]["action"].string_value(), "homeassistant.turn_on");
  EXPECT_EQ(sent["mode"].string_value(), "single");
  // Taken from the list: a second proposal finds nothing.
  EXPECT_EQ(h.post("/api/v1/insights/automate", R"({"id":"light.kitchen|on|07:35"})").first, 404);

  // Undo takes the undoId from the confirm reply. It must send exactly one DELETE to the fake, and
  // it puts the suggestion back, where it can be proposed again.
  auto undone = h.post("/api/v1/ai/undo", R"({"id":")" + done.second["done"]["undoId"].string_value() + R"("})");
  ASSERT_EQ(undone.first, 200) << *base::ToJson(undone.second);
  EXPECT_EQ(h.rest("DELETE /api/config/automation/config/"), 1);
  EXPECT_NE(findID(h.hub->GetJSON("/api/v1/suggestions")["suggestions"], "light.kitchen|on|07:35"), nullptr);
  EXPECT_EQ(h.post("/api/v1/insights/automate", R"({"id":"light.kitchen|on|07:35"})").first, 200);

  // Dismissed: no longer listed, and remembered in the data directory.
  auto dismissed = h.post("/api/v1/suggestions/dismiss", R"({"id":"light.kitchen|on|07:35"})");
  // The dismiss reply is exactly this object, with no other keys.
  EXPECT_EQ(*base::ToJson(dismissed.second), R"({"dismissed":true})");
  EXPECT_EQ(findID(h.hub->GetJSON("/api/v1/suggestions")["suggestions"], "light.kitchen|on|07:35"), nullptr);
  // The data directory's file holds just the dismissed id in a JSON array.
  EXPECT_EQ(base::ReadFile(h.hub->data + "/suggestions_dismissed.json").value_or(""), R"(["light.kitchen|on|07:35"])");
}

TEST(HubdevHabits, TrainedModelPredictsTheMorningLight) {
  const base::Time now = base::Time::FromSys(std::chrono::system_clock::now());
  HabitHub h(now);
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // The seeded events name devices by the hub's id, not by the entity id, so the id must be read
  // from the hub first.
  const std::string dev = h.deviceID("Kitchen light");
  ASSERT_FALSE(dev.empty()) << *base::ToJson(h.hub->GetJSON("/api/v1/devices"));
  // 30 days: weekdays on at 07:30, every evening off at 22:00.
  ASSERT_TRUE(base::MkdirAll(h.hub->data + "/events", 0700).ok());
  // Counts every seeded event across all days. Each event's id takes the next value, so ids stay
  // unique across the day files.
  int n = 0;
  for (int i = 1; i <= 30; i++) {
    const base::Time day = dayStart(now, i);
    std::string lines;
    // Captures day, lines and n by reference, so each call writes into the current day's file text
    // and moves the shared counter on.
    auto event = [&](int hour, int minute, const std::string& action) {
      lines += R"({"id":"ev_seed_)" + std::to_string(n++) + R"(","type":"ACTION_RESULT","at":")" +
               at(day, hour, minute) + R"(","deviceIds":[")" + dev + R"("],"source":"user","payload":{"action":")" +
               action + R"(","outcome":"success_verified"},"schemaVersion":1})" + "\n";
    };
    // Weekdays get a turnOn at 07:30, and every day gets a turnOff at 22:00.
    if (weekday(day)) event(7, 30, "turnOn");
    event(22, 0, "turnOff");
    base::Time::Civil c = day.ToCivil();
    char name[32];
    // One file per day, named year-month-day with zero padding. For a four-digit year the name is
    // 17 characters, well inside the buffer.
    std::snprintf(name, sizeof name, "/%04d-%02d-%02d.jsonl", c.year, c.month, c.day);
    ASSERT_TRUE(base::WriteFileDurable(h.hub->data + "/events" + name, lines).ok());
  }
  // Training is asked for with an empty body. The reply reports readiness, the sample count and an
  // evaluation.
  auto trained = h.post("/api/v1/predict/train", "");
  ASSERT_EQ(trained.first, 200) << *base::ToJson(trained.second);
  EXPECT_TRUE(trained.second["ready"].bool_value());
  // The seeded actions and the four logbook changes of the same lamp.
  EXPECT_EQ(trained.second["samples"].Int64(), n + 4);
  EXPECT_NE(trained.second.Find("eval"), nullptr);

  // To the next 07:30 on hubdev's clock.
  base::Time next = dayStart(now, 0).Add(std::chrono::hours(7) + std::chrono::minutes(30));
  if (!(now < next)) next = dayStart(now, -1).Add(std::chrono::hours(7) + std::chrono::minutes(30));
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(next.Sub(now)).count() + 60;
  ASSERT_EQ(h.hub->Command("clock +" + std::to_string(ahead) + "s"), "ok");
  // limit=2 leaves room for a second entry, so the size check below shows that only one prediction
  // is offered.
  base::Json p = h.hub->GetJSON("/api/v1/predict?limit=2");
  ASSERT_EQ(p["predictions"].size(), 1u) << *base::ToJson(p);
  EXPECT_EQ(p["predictions"][0]["deviceId"].string_value(), dev);
  EXPECT_EQ(p["predictions"][0]["action"].string_value(), "turnOn");
  EXPECT_EQ(p["predictions"][0]["reason"].string_value(), "time");
  EXPECT_TRUE(p["model"]["ready"].bool_value());
  // A member sees the predictions, not the model or the counters.
  EXPECT_TRUE(h.hub->Post("/api/v1/members", R"({"name":"ann","password":"member-pass"})").ends_with(" 201"));
  // The cookie jar lives in the test's temporary directory. The login below fills it (-c), and the
  // member's request sends it (-b).
  const std::string jar = shellQuote(h.tmp.Join("ann-jar"));
  output("curl -s -c " + jar + " -X POST -H 'Content-Type: application/json' -d " +
         shellQuote(R"({"username":"ann","password":"member-pass"})") + " " + shellQuote(h.hub->url + "/api/v1/auth/login"));
  base::Json seen = base::ParseJson(output("curl -s -b " + jar + " " + shellQuote(h.hub->url + "/api/v1/predict")))
                        .value_or(base::Json());
  // The member's reply has exactly two top-level keys.
  EXPECT_EQ(seen.size(), 2u) << *base::ToJson(seen);
  EXPECT_EQ(seen["predictions"].size(), 1u) << *base::ToJson(seen);

  // Once the lamp is on, switching it on is no longer offered.
  output("curl -s -X POST -d " + shellQuote(R"({"entity_id":"light.kitchen","state":"on"})") + " " +
         shellQuote(h.fake->BaseURL() + "/fake/set_state"));
  EXPECT_TRUE(eventually([&] { return h.hub->GetJSON("/api/v1/predict?limit=9")["predictions"].size() == 0; }));

  // Both reports are accepted and both count as taps. The saved total comes out at 5000, not the
  // raw sum of 11995.
  EXPECT_EQ(h.post("/api/v1/predict/feedback", R"({"savedMs":12000})").first, 200);
  EXPECT_EQ(h.post("/api/v1/predict/feedback", R"({"savedMs":-5})").first, 200);
  base::Json stats = h.hub->GetJSON("/api/v1/predict")["stats"];
  EXPECT_EQ(stats["taps"].Int64(), 2);
  EXPECT_EQ(stats["savedMs"].Int64(), 5000);
  // Settings are refused as plain text even when the body is valid JSON. With the JSON content
  // type, the new settings are echoed back.
  std::string put = h.hub->Curl("-X PUT -H 'Content-Type: text/plain' -w ' %{http_code}' -d '{}' " +
                                shellQuote(h.hub->url + "/api/v1/predict/settings"));
  EXPECT_TRUE(put.ends_with(" 400")) << put;
  put = h.hub->Curl("-X PUT -H 'Content-Type: application/json' -w ' %{http_code}' -d '{\"enabled\":false}' " +
                    shellQuote(h.hub->url + "/api/v1/predict/settings"));
  EXPECT_EQ(put, "{\"enabled\":false}\n 200");
  // When disabled, the listing holds only the flag and an empty list.
  EXPECT_EQ(*base::ToJson(h.hub->GetJSON("/api/v1/predict")), R"({"enabled":false,"predictions":[]})");
}

}  // namespace
}  // namespace tarvel
