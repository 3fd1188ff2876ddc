// Learning from recorded history on hubdev against the fake Home Assistant
// (tests/fakeha/fakeha.py with its "history" rows and automation configs): an automation
// played over 14 days, why one did nothing in the last 24 hours, and anticipation rules
// mined from seeded day files of the event log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Builds one state object in the shape Home Assistant sends, with attrs spliced in as raw JSON, so
// the caller must pass a valid JSON object; the change times and context are fixed and are the
// same for every entity.
std::string state(const std::string& id, const std::string& st, const std::string& attrs) {
  return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
         R"(,"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
         R"("context":{"id":"c","parent_id":null,"user_id":null}})";
}

// Returns midnight UTC of the day that lies daysBack days before t's UTC day. The subtraction
// happens in the day field, so for the 5th and daysBack 13 FromCivil receives day -8.
base::Time dayStart(base::Time t, int daysBack) {
  base::Time::Civil c = t.UTC().ToCivil();
  return base::Time::FromCivil(c.year, c.month, c.day - daysBack, 0, 0, 0, 0, 0);
}

// Offsets a midnight from dayStart by a time of day; for example, at(day, 23, 5) is day plus 23 h
// 5 min.
base::Time at(base::Time day, int hour, int minute, int second = 0) {
  return day.Add(std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second));
}

// A state trigger on hall motion turning on and holding for five minutes, gated by a time
// condition that wraps past midnight, with no actions. It is seeded as the night1 config and also
// sent verbatim as the rehearse body.
constexpr char kNightHall[] = R"({"alias":"Night hall","triggers":[{"trigger":"state",)"
                              R"("entity_id":"binary_sensor.hall_motion","to":"on","for":"00:05:00"}],)"
                              R"("conditions":[{"condition":"time","after":"22:00","before":"06:00"}],"actions":[]})";

// The hall motion history, with the hub's clock at 10:00 today: on at 23:00 for ten
// minutes on the evenings of 13 to 2 days ago (runs at 23:05), at 03:00 for twenty on the
// last two nights (runs at 03:05, at night), at 02:00 for three minutes on the last three
// (too short), and yesterday at noon for half an hour (the condition stops it). Also two
// automations with configs, the night hall one (on) and an evening one (off), and one
// written in YAML.
std::string home(base::Time now, std::vector<base::Time>& runs) {
  // History starts with an off row 20 days back, earlier than any burst, so the sensor has a state
  // before the first on.
  std::vector<std::pair<base::Time, std::string>> rows = {{dayStart(now, 20), "off"}};
  // Each burst adds an on row at from and an off row minutes later.
  auto burst = [&rows](base::Time from, int minutes) {
    rows.push_back({from, "on"});
    rows.push_back({from.Add(std::chrono::minutes(minutes)), "off"});
  };
  for (int d = 13; d >= 1; d--) {
    // Only the last two nights get the 20-minute 03:00 burst. It holds past five minutes inside
    // 22:00-06:00, so a run at 03:05 is expected.
    if (d <= 2) {
      burst(at(dayStart(now, d), 3, 0), 20);
      runs.push_back(at(dayStart(now, d), 3, 5));
    }
    // The 02:00 bursts last three minutes, shorter than the five-minute hold, so no run is
    // recorded for them.
    if (d <= 3) burst(at(dayStart(now, d), 2, 0), 3);
    // Yesterday gets only the noon burst: it holds long enough but fails the time condition, and
    // continue skips yesterday's 23:00 burst.
    if (d == 1) {
      burst(at(dayStart(now, d), 12, 0), 30);
      continue;
    }
    burst(at(dayStart(now, d), 23, 0), 10);
    runs.push_back(at(dayStart(now, d), 23, 5));
  }
  // Rows for one day are pushed out of time order (03:00 before 02:00), so they are sorted before
  // serialising; pairs compare by time first.
  std::sort(rows.begin(), rows.end());
  std::sort(runs.begin(), runs.end());
  // Joins the rows into a JSON array, putting a comma before every entry except the first.
  std::string history;
  for (const auto& [t, st] : rows)
    history += std::string(history.empty() ? "" : ",") + R"({"state":")" + st + R"(","last_changed":")" +
               base::FormatRFC3339(t) + R"("})";
  // The fake's whole home document. It has UTC as time zone, so the hour values above are also
  // local times. The location name is what ready() waits for. The yaml_one state has no id
  // attribute and no config, and history exists only for hall motion.
  return R"({"config":{"location_name":"Replay Home","version":"2024.5.1","time_zone":"UTC","language":"en",)"
         R"("country":null,"latitude":0.0,"longitude":0.0,"state":"RUNNING","unit_system":{"temperature":"°C"}},)"
         R"("areas":[{"area_id":"kitchen","name":"Kitchen","picture":null,"aliases":[],"floor_id":null,"icon":null,"labels":[]},)"
         R"({"area_id":"hall","name":"Hall","picture":null,"aliases":[],"floor_id":null,"icon":null,"labels":[]}],)"
         R"("devices":[{"id":"dev-kl","name":"Kitchen light","name_by_user":null,"area_id":"kitchen",)"
         R"("manufacturer":"Acme","model":"M1","sw_version":"1.0","entry_type":null,"config_entries":["e1"],)"
         R"("disabled_by":null,"via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme","kl"]]}],)"
         R"("entities":[{"entity_id":"light.kitchen","device_id":"dev-kl","area_id":null,"platform":"acme",)"
         R"("unique_id":"k1","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,)"
         R"("entity_category":null,"has_entity_name":false,"icon":null,"labels":[]}],"states":[)" +
         state("light.kitchen", "off", R"({"friendly_name":"Kitchen light","supported_color_modes":["onoff"]})") +
         "," + state("binary_sensor.hall_motion", "off", R"({"friendly_name":"Hall motion","device_class":"motion"})") +
         "," + state("automation.night_hall", "on", R"({"friendly_name":"Night hall","id":"night1"})") + "," +
         state("automation.evening", "off", R"({"friendly_name":"Evening","id":"evening1"})") + "," +
         state("automation.yaml_one", "on", R"({"friendly_name":"YAML one"})") +
         R"(],"configs":{"automation":{"night1":)" + kNightHall +
         R"(,"evening1":{"alias":"Evening","triggers":[{"trigger":"time","at":"00:00"}],"actions":[]}}},)"
         R"("history":{"binary_sensor.hall_motion":[)" +
         history + "]}}";
}

// Fixture that writes the home document, starts the fake Home Assistant on it, then starts hubdev
// against the fake's WebSocket and REST addresses with its clock pinned to now.
struct ReplayHub {
  explicit ReplayHub(base::Time now) : tmp(*base::TempDir::Make("rehearse-")) {
    const std::string path = tmp.Join("home.json");
    // home() fills runs as a side effect; runs is declared after tmp, so it already exists when
    // the constructor body runs.
    EXPECT_TRUE(base::WriteFileDurable(path, home(now, runs)).ok());
    fakeha::FakeOptions fo;
    fo.home = path;
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    // When the fake fails to start, hub stays null; ready() tests fake first, so it short-circuits
    // before touching hub.
    if (!started.ok()) return;
    fake = std::move(*started);
    // --clock-at pins hubdev's notion of now, which is what the rehearsal window and the cache
    // expiry are measured from; the token goes in through the environment.
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port()),
                                                            "--ha-rest", fake->BaseURL(), "--clock-at",
                                                            base::FormatRFC3339(now)},
                                   std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // Ready also means hubdev has loaded the home from the fake, shown by the location name it
  // reports.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Replay Home") == "Replay Home"; }
  // Counts what hubdev asked the fake for: it scans the fake's request log and keeps the target of
  // each REST entry that starts with a history GET. rfind with position 0 is a prefix test.
  std::vector<std::string> history() {
    std::vector<std::string> out;
    const base::Json all =
        base::ParseJson(output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log"))).value_or(base::Json());
    for (const base::Json& e : all.items())
      if (e.Find("rest") && e["rest"].string_value().rfind("GET /api/history/", 0) == 0)
        out.push_back(e["target"].string_value());
    return out;
  }
  // The status and the body's bytes.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string args = "-X " + method + " -w ' %{http_code}' ";
    // The JSON content type is only sent when there is a body.
    if (!body.empty()) args += "-H 'Content-Type: application/json' -d " + shellQuote(body) + " ";
    std::string out = hub->Curl(args + shellQuote(hub->url + path));
    const std::size_t sp = out.rfind(' ');
    return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
  }
  // Accepts the list either as a bare array or under "automations"; an unknown name gives an empty
  // string.
  std::string automationID(const std::string& name) {
    const base::Json all = hub->GetJSON("/api/v1/automations");
    const base::Json& list = all.is_array() ? all : all["automations"];
    for (const base::Json& a : list.items())
      if (a["name"].string_value() == name) return a["id"].string_value();
    return "";
  }
  base::TempDir tmp;
  std::vector<base::Time> runs;
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// 10:00 UTC today: hubdev's clock in these tests.
base::Time tenToday() {
  // Wall-clock today at 10:00 UTC; the same value seeds both the fake's history and hubdev's
  // clock, so they agree.
  return at(dayStart(base::Time::FromSys(std::chrono::system_clock::now()), 0), 10, 0);
}

// Unparseable text falls back to an empty Json.
base::Json parse(const std::string& s) { return base::ParseJson(s).value_or(base::Json()); }
// Flattens a reply to "status code message" so an error can be compared in one string.
std::string errorOf(const std::pair<int, std::string>& r) {
  base::Json j = parse(r.second);
  return std::to_string(r.first) + " " + j["error"]["code"].string_value() + " " + j["error"]["message"].string_value();
}

TEST(HubdevRehearse, PlaysTheAutomationOverFourteenDays) {
  const base::Time now = tenToday();
  ReplayHub h(now);
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  const std::string body = std::string(R"({"lang":"en","config":)") + kNightHall + "}";
  auto first = h.call("POST", "/api/v1/automations/rehearse", body);
  ASSERT_EQ(first.first, 200) << first.second;
  base::Json r = parse(first.second);
  // From the seeded history: the 23:05 runs come from the days 13 to 2 back, which is 12 runs,
  // plus the 03:05 runs on 2 and 1 back, giving 14. That covers 13 distinct days, with two runs on
  // the day 2 back. Only the two 03:05 runs fall in 0-6 am.
  EXPECT_EQ(r["count"].Int64(), 14);
  EXPECT_EQ(r["days"].Int64(), 13);
  EXPECT_EQ(r["night"].Int64(), 2);
  EXPECT_EQ(r["maxPerDay"].Int64(), 2);
  // The reported run times must equal the expected ones, in order.
  ASSERT_EQ(r["times"].size(), h.runs.size());
  for (std::size_t i = 0; i < h.runs.size(); i++)
    EXPECT_EQ(base::ParseRFC3339(r["times"][i].string_value()).value_or(base::Time{}), h.runs[i]) << i;
  EXPECT_EQ(r.Find("unsupported"), nullptr);
  EXPECT_EQ(*base::ToJson(r["warnings"]), R"(["night"])");
  EXPECT_EQ(r["summary"].string_value(),
            "Played against the last 14 days, it would have run 14 times (on 13 days, at most 2 in a day), 2 of them "
            "at night (0–6 am).");
  // One rehearsal needs exactly one history request, filtered to the single trigger entity.
  std::vector<std::string> asked = h.history();
  ASSERT_EQ(asked.size(), 1u);
  const std::string& path = asked[0];
  EXPECT_EQ(path.rfind("/api/history/period/", 0), 0u) << path;
  EXPECT_NE(path.find("Z?end_time="), std::string::npos) << path;
  EXPECT_NE(path.find("%3A"), std::string::npos) << path;
  EXPECT_TRUE(path.ends_with("&filter_entity_id=binary_sensor.hall_motion&minimal_response&no_attributes")) << path;
  // "/api/history/period/" is 20 characters, so the start sits between it and '?'. Unescaped, 20
  // characters is a whole-second RFC 3339 time ending in Z.
  const std::string startText = base::PathUnescape(path.substr(20, path.find('?') - 20)).value_or("");
  EXPECT_TRUE(startText.size() == 20 && startText.ends_with("Z")) << startText;  // whole seconds in UTC
  const base::Time start = base::ParseRFC3339(startText).value_or(base::Time{});
  // The window starts 14 days before hubdev's clock, within five minutes.
  EXPECT_LT(std::chrono::abs(start.Sub(now.Add(-std::chrono::hours(24 * 14)))), std::chrono::minutes(5)) << path;

  // A repeat within ten minutes asks nothing and answers the same bytes; another language
  // computes anew.
  auto again = h.call("POST", "/api/v1/automations/rehearse", body);
  // Identical status and body, and no new history request, show the repeat was served from the
  // cache.
  EXPECT_EQ(again, first);
  EXPECT_EQ(h.history().size(), 1u);
  // The language is part of the cache key: Japanese triggers a second fetch, with the same count
  // but a different summary.
  auto ja = h.call("POST", "/api/v1/automations/rehearse", std::string(R"({"lang":"ja","config":)") + kNightHall + "}");
  ASSERT_EQ(ja.first, 200);
  EXPECT_EQ(h.history().size(), 2u);
  EXPECT_EQ(parse(ja.second)["count"].Int64(), 14);
  EXPECT_NE(parse(ja.second)["summary"].string_value(), r["summary"].string_value());
  // After ten minutes on hubdev's clock the answer is computed again.
  ASSERT_EQ(h.hub->Command("clock +11m"), "ok");
  EXPECT_EQ(h.call("POST", "/api/v1/automations/rehearse", body).first, 200);
  EXPECT_EQ(h.history().size(), 3u);
}

TEST(HubdevRehearse, BadInput) {
  const base::Time now = tenToday();
  ReplayHub h(now);
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // A missing config and a null config are refused alike.
  EXPECT_EQ(errorOf(h.call("POST", "/api/v1/automations/rehearse", R"({"lang":"en"})")),
            "400 bad_request send the automation as config");
  EXPECT_EQ(errorOf(h.call("POST", "/api/v1/automations/rehearse", R"({"config":null})")),
            "400 bad_request send the automation as config");
  // A time trigger on an input entity cannot be replayed; no entity, no request.
  auto input = h.call("POST", "/api/v1/automations/rehearse",
                      R"({"lang":"en","config":{"triggers":[{"trigger":"time","at":"input_datetime.x"}]}})");
  ASSERT_EQ(input.first, 200) << input.second;
  EXPECT_EQ(*base::ToJson(parse(input.second)["unsupported"]), R"(["time@input_datetime.x"])");
  EXPECT_EQ(*base::ToJson(parse(input.second)["warnings"]), R"(["never","unsupported"])");
  EXPECT_TRUE(h.history().empty());
  // A failing history answers 502 and caches nothing.
  output("curl -s -X POST -d " + shellQuote(R"({"GET /api/history/*":{"status":500,"body":"recorder down"}})") + " " +
         shellQuote(h.fake->BaseURL() + "/fake/replies"));
  const std::string body = std::string(R"({"lang":"en","config":)") + kNightHall + "}";
  auto failed = h.call("POST", "/api/v1/automations/rehearse", body);
  EXPECT_EQ(failed.first, 502);
  EXPECT_EQ(parse(failed.second)["error"]["code"].string_value(), "backend_error");
  EXPECT_EQ(parse(failed.second)["error"]["message"].string_value().rfind("could not read the history: ", 0), 0u)
      << failed.second;
  // The second failing call also reaches the fake, giving two history requests in total, so the
  // failure was not cached.
  EXPECT_EQ(h.call("POST", "/api/v1/automations/rehearse", body).first, 502);
  EXPECT_EQ(h.history().size(), 2u);
}

TEST(HubdevWhyNot, BlockedOffAndYAML) {
  ReplayHub h(tenToday());
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  const std::string night = h.automationID("Night hall");
  ASSERT_FALSE(night.empty()) << *base::ToJson(h.hub->GetJSON("/api/v1/automations"));
  // Since 10:00 yesterday only the noon motion held five minutes, outside 22:00-06:00.
  auto why = h.call("GET", "/api/v1/automations/" + night + "/why?lang=en");
  ASSERT_EQ(why.first, 200) << why.second;
  base::Json w = parse(why.second);
  EXPECT_EQ(w["verdict"].string_value(), "blocked") << why.second;
  EXPECT_EQ(w["triggers"].Int64(), 1);
  EXPECT_EQ(w["ran"].Int64(), 0);
  // Noon plus the five-minute hold.
  EXPECT_EQ(w["last"].string_value(), "12:05");
  EXPECT_EQ(*base::ToJson(w["blocked"]), R"(["only after 22:00 before 06:00, it was 12:05"])");
  EXPECT_EQ(w["text"].string_value(),
            "In the last 24 hours it was triggered 1 times, but a condition stopped it each time: only after 22:00 "
            "before 06:00, it was 12:05 (last at 12:05).");
  // The evening automation is off: its midnight run is counted all the same.
  auto off = parse(h.call("GET", "/api/v1/automations/" + h.automationID("Evening") + "/why?lang=en").second);
  EXPECT_EQ(off["verdict"].string_value(), "off");
  EXPECT_EQ(off["triggers"].Int64(), 1);
  EXPECT_EQ(off["ran"].Int64(), 1);
  EXPECT_EQ(off.Find("last"), nullptr);
  EXPECT_EQ(off["text"].string_value(), "This automation is turned off, so it does not run. Turn it on.");
  // yaml_one has no id attribute and no stored config, and it is refused with 409 rather than
  // analysed.
  EXPECT_EQ(errorOf(h.call("GET", "/api/v1/automations/" + h.automationID("YAML one") + "/why")),
            "409 not_editable this automation is written in YAML: see its traces in Home Assistant");
  // An id that matches no automation gives 404.
  EXPECT_EQ(errorOf(h.call("GET", "/api/v1/automations/a_nothing/why")), "404 not_found no such automation");
}

TEST(HubdevAnticipate, LearnsDeclinesAndKeepsDeclined) {
  const base::Time now = tenToday();
  ReplayHub h(now);
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // Before any learning, the book is empty and learnedAt is the zero time.
  base::Json empty = h.hub->GetJSON("/api/v1/anticipate");
  EXPECT_EQ(*base::ToJson(empty), R"({"learnedAt":"0001-01-01T00:00:00Z","learning":false,"rules":[]})");
  std::string dev;
  // Events carry the hub's own device id, so it is looked up by name first.
  const base::Json devices = h.hub->GetJSON("/api/v1/devices");
  for (const base::Json& d : devices["devices"].items())
    if (d["name"].string_value() == "Kitchen light") dev = d["id"].string_value();
  ASSERT_FALSE(dev.empty()) << *base::ToJson(devices);
  // 30 evenings: the light off at 18:00, hall motion at 19:00:00, the kitchen occupied at
  // 19:00:01 and the light on at 19:00:02.
  ASSERT_TRUE(base::MkdirAll(h.hub->data + "/events", 0700).ok());
  // n runs across all 30 days, so every seeded event id is unique.
  int n = 0;
  for (int i = 1; i <= 30; i++) {
    const base::Time day = dayStart(now, i);
    std::string lines;
    // Writes one JSONL event. extra is spliced before "source" and must therefore end with a
    // comma, or be empty.
    auto event = [&](base::Time t, const std::string& type, const std::string& room, const std::string& extra) {
      lines += R"({"id":"ev_seed_)" + std::to_string(n++) + R"(","type":")" + type + R"(","at":")" +
               base::FormatRFC3339(t) + R"(","roomId":")" + room + R"(",)" + extra +
               R"("source":"ha","schemaVersion":1})" + "\n";
    };
    // Each evening: light off at 18:00, then motion, occupancy and light on one second apart from
    // 19:00:00.
    event(at(day, 18, 0), "LIGHT_TURNED_OFF", "kitchen", R"("entityIds":["light.kitchen"],"deviceIds":[")" + dev + R"("],)");
    event(at(day, 19, 0), "MOTION_DETECTED", "hall", R"("entityIds":["binary_sensor.hall_motion"],)");
    event(at(day, 19, 0, 1), "ROOM_BECAME_OCCUPIED", "kitchen", "");
    event(at(day, 19, 0, 2), "LIGHT_TURNED_ON", "kitchen", R"("entityIds":["light.kitchen"],"deviceIds":[")" + dev + R"("],)");
    base::Time::Civil c = day.ToCivil();
    char name[32];
    // One file per day, named by that day's year, month and day, in data/events.
    std::snprintf(name, sizeof name, "/%04d-%02d-%02d.jsonl", c.year, c.month, c.day);
    ASSERT_TRUE(base::WriteFileDurable(h.hub->data + "/events" + name, lines).ok());
  }
  // Learning answers with the number of rules it found, followed by a newline.
  auto learned = h.call("POST", "/api/v1/anticipate/learn");
  ASSERT_EQ(learned, std::make_pair(200, std::string(R"({"rules":1})") + "\n"));
  base::Json book = h.hub->GetJSON("/api/v1/anticipate");
  ASSERT_EQ(book["rules"].size(), 1u) << *base::ToJson(book);
  const base::Json& rule = book["rules"][0];
  // The rule id is lead kind:entity→device.
  const std::string id = "MOTION_DETECTED:binary_sensor.hall_motion→" + dev;
  EXPECT_EQ(rule["id"].string_value(), id);
  EXPECT_EQ(rule["status"].string_value(), "suggested");
  // Motion at 19:00:00 leads the light at 19:00:02 by 2000 ms; occupancy at 19:00:01 confirms 1000
  // ms after the motion.
  EXPECT_EQ(rule["leadMs"].Int64(), 2000);
  EXPECT_EQ(rule["confirmMs"].Int64(), 1000);
  EXPECT_EQ(rule["confirmWithinMs"].Int64(), 8000);
  EXPECT_EQ(*base::ToJson(rule["hours"]), "[19]");
  EXPECT_EQ(rule["lead"]["name"].string_value(), "Hall motion");
  EXPECT_EQ(rule["confirm"]["key"].string_value(), "ROOM_BECAME_OCCUPIED:kitchen");
  EXPECT_EQ(rule["confirm"]["kind"].string_value(), "ROOM_BECAME_OCCUPIED");
  EXPECT_EQ(rule["device"]["name"].string_value(), "Kitchen light");
  // In all 30 evenings, the motion was followed by the light.
  EXPECT_EQ(rule["precision"].Double(), 1.0);
  EXPECT_FALSE(book["learnedAt"].string_value().starts_with("0001"));

  // The id contains ':' and '→', so it is path-escaped.
  const std::string ruleURL = "/api/v1/anticipate/rules/" + base::PathEscape(id);
  // Only on, declined and suggested are accepted.
  EXPECT_EQ(errorOf(h.call("PUT", ruleURL, R"({"status":"paused"})")),
            "400 bad_status status must be on, declined or suggested");
  EXPECT_EQ(errorOf(h.call("PUT", "/api/v1/anticipate/rules/nope", R"({"status":"on"})")), "404 not_found no such rule");
  // A declined rule drops out of the listed rules but stays in anticipate.json, written on one
  // line without newlines.
  auto declined = h.call("PUT", ruleURL, R"({"status":"declined"})");
  ASSERT_EQ(declined.first, 200) << declined.second;
  EXPECT_EQ(parse(declined.second)["status"].string_value(), "declined");
  EXPECT_EQ(h.hub->GetJSON("/api/v1/anticipate")["rules"].size(), 0u);
  const std::string file = base::ReadFile(h.hub->data + "/anticipate.json").value_or("");
  EXPECT_NE(file.find(R"("status":"declined")"), std::string::npos) << file;
  EXPECT_EQ(file.find('\n'), std::string::npos);
  // Learning again from the same events does not bring a declined rule back.
  ASSERT_EQ(h.call("POST", "/api/v1/anticipate/learn").first, 200);
  EXPECT_EQ(h.hub->GetJSON("/api/v1/anticipate")["rules"].size(), 0u);
  EXPECT_NE(base::ReadFile(h.hub->data + "/anticipate.json").value_or("").find(R"("status":"declined")"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel
