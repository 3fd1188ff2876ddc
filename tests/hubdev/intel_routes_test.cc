// The intelligence routes on hubdev over HTTP: the status line and its header, the
// switched-off gate on every route, intent plans run through the lab's devices with
// their undo, the snapshot download and its difference, why a rule's light went off,
// the daily rollup across midnight and a restart, and what the routes refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The raw headers run up to and including the last CRLF before the blank line. The body is the
// parsed JSON, left null when the text is not JSON, and text holds the body as received.
struct Answer {
  int status = 0;
  std::string headers;
  base::Json body;
  std::string text;
};

// One request with the administrator's cookies, headers kept; body "" sends none.
Answer Call(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& contentType = "application/json") {
  // -D - writes the response headers to standard output ahead of the body, so a single capture
  // holds both.
  std::string args = "-X " + method + " -D - ";
  if (!body.empty()) args += "-H " + shellQuote("Content-Type: " + contentType) + " --data-binary " + shellQuote(body) + " ";
  std::string out = hub.Curl(args + shellQuote(hub.url + path));
  Answer a;
  // The first blank line splits the headers from the body. Without one, the Answer keeps status 0
  // and empty fields.
  std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // The kept headers end in "\r\n", so every header line, the last included, can be matched with
  // its line end.
  a.headers = out.substr(0, end + 2);
  a.text = out.substr(end + 4);
  // The status is the number after the first space of the status line, e.g. "HTTP/1.1 404 Not
  // Found" gives 404.
  a.status = std::atoi(a.headers.c_str() + a.headers.find(' ') + 1);
  // A body that does not parse leaves body as a default Json, and text still holds what came.
  if (auto j = base::ParseJson(a.text); j.ok()) a.body = *j;
  return a;
}

// Renders a failure as "status code message", for example "404 intel_off Home intelligence is not
// enabled on this Tarvel OS".
std::string errorOf(const Answer& a) {
  return std::to_string(a.status) + " " + a.body["error"]["code"].string_value() + " " +
         a.body["error"]["message"].string_value();
}

// The header must match exactly, its value 1 and its CRLF included.
bool versioned(const Answer& a) { return a.headers.find("X-Tarvel-Intel-Version: 1\r\n") != std::string::npos; }

// The status route carries the version header and the apiVersion. Its English line changes with
// the devices and with the connection to Home Assistant.
TEST(HubdevIntelRoutes, StatusLine) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  Answer st = Call(hub, "GET", "/api/v1/intel/status");
  ASSERT_EQ(st.status, 200) << st.text;
  EXPECT_TRUE(versioned(st)) << st.headers;
  EXPECT_EQ(st.body["apiVersion"].string_value(), "1");
  EXPECT_TRUE(st.body["flags"]["enabled"].bool_value());
  std::string en = st.body["status"]["text"]["en"].string_value();
  // Only the part from the first " · " on is compared, because the text before it is not fixed
  // here.
  EXPECT_EQ(en.substr(en.find(" · ")),
            " · 0 room(s) active · 0 light(s) on · 0 device(s) unavailable · no important issues")
      << en;

  // One light switched on shows in the next status line.
  ASSERT_EQ(hub.Command("state light.bedroom on"), "ok");
  en = Call(hub, "GET", "/api/v1/intel/status").body["status"]["text"]["en"].string_value();
  EXPECT_NE(en.find(" · 1 light(s) on · "), std::string::npos) << en;
  // After "ha down" the line ends with the note that the counts are the last known state.
  ASSERT_EQ(hub.Command("ha down"), "ok");
  en = Call(hub, "GET", "/api/v1/intel/status").body["status"]["text"]["en"].string_value();
  EXPECT_TRUE(en.ends_with(" · (not connected: last known state)")) << en;
}

// With the intelligence switched off through --intel-flags, every route listed answers the same
// 404.
TEST(HubdevIntelRoutes, SwitchedOffEveryRouteAnswersIntelOff) {
  Hubdev hub({"--data", "DATA", "--intel-flags", "enabled=false"});
  ASSERT_TRUE(hub.Serving());
  const char* routes[][2] = {
      {"GET", "status"},          {"GET", "context"},          {"GET", "knowledge"},
      {"GET", "episodes"},        {"GET", "transitions"},      {"GET", "routines"},
      {"GET", "suggestions"},     {"POST", "suggestions/x/accept"}, {"POST", "suggestions/x/dismiss"},
      {"GET", "anomalies"},       {"GET", "attention"},        {"GET", "automation-stats"},
      {"GET", "conflicts"},       {"GET", "timeline"},         {"GET", "why?entity=light.bedroom"},
      {"GET", "daily"},           {"GET", "environment"},      {"GET", "usage"},
      {"GET", "mode"},            {"PUT", "mode"},             {"GET", "policies"},
      {"PUT", "policies/living"}, {"DELETE", "policies/living"}, {"GET", "preferences"},
      {"POST", "preferences"},    {"DELETE", "preferences/x"}, {"POST", "plans/dry-run"},
      {"POST", "plans/execute"},  {"POST", "what-if"},         {"GET", "snapshot"},
      {"POST", "snapshot/diff"},
  };
  for (const auto& [method, path] : routes) {
    // GET and DELETE go without a body, and the others send "{}", so the off switch answers before
    // any body would be checked.
    Answer a = Call(hub, method, std::string("/api/v1/intel/") + path, method[0] == 'G' || method[0] == 'D' ? "" : "{}");
    // Each route gives the same code and message, whatever its method.
    EXPECT_EQ(errorOf(a), "404 intel_off Home intelligence is not enabled on this Tarvel OS") << method << " " << path;
    // A refused route also carries no version header.
    EXPECT_FALSE(versioned(a)) << path;
  }
}

TEST(HubdevIntelRoutes, PlansRunThroughTheLabAndComeWithTheirUndo) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // Only the ceiling light is on, at brightness 128.
  ASSERT_EQ(hub.Command(R"(state light.living_ceiling on {"brightness":128})"), "ok");
  const std::string darken = R"({"kind":"darken","room":"living"})";
  // A dry run plans a step for each of the room's two lights.
  Answer dry = Call(hub, "POST", "/api/v1/intel/plans/dry-run", darken);
  ASSERT_EQ(dry.status, 200) << dry.text;
  ASSERT_EQ(dry.body["steps"].items().size(), 2u) << dry.text;
  std::map<std::string, std::string> steps;
  for (const base::Json& st : dry.body["steps"].items())
    steps[st["entity"].string_value()] = st["status"].string_value() + " " + st["skipReason"].string_value();
  // The ceiling is planned. The floor is skipped with "already off", since no state turned it on.
  EXPECT_EQ(steps, (std::map<std::string, std::string>{{"light.living_ceiling", "planned "},
                                                        {"light.living_floor", "skipped already off"}}));
  EXPECT_EQ(dry.body["intent"]["source"].string_value(), "user");
  // The dry run made no service call.
  EXPECT_EQ(hub.Command("calls"), "ok []");

  // The same intent run for real.
  Answer run = Call(hub, "POST", "/api/v1/intel/plans/execute", darken);
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(run.body["outcome"].string_value(), "success") << run.text;
  EXPECT_EQ(run.body["rollback"]["steps"][0]["action"].string_value(), "setBrightness");
  // The rollback restores the ceiling with setBrightness at 50, from the state that held
  // brightness 128 before.
  EXPECT_EQ(run.body["rollback"]["steps"][0]["params"]["brightness"].number_text(), "50");
  // substr(3) removes the "ok " in front of the JSON list, as in the "ok []" above.
  base::Json calls = *base::ParseJson(hub.Command("calls").substr(3));
  // One call only: the skipped floor light was not touched.
  ASSERT_EQ(calls.items().size(), 1u);
  EXPECT_EQ(calls[0]["domain"].string_value(), "light");
  EXPECT_EQ(calls[0]["service"].string_value(), "turn_off");

  // A body without kind and room is not an intent.
  EXPECT_EQ(errorOf(Call(hub, "POST", "/api/v1/intel/plans/dry-run", "{}")),
            "400 bad_request body must be an intent {kind, room, value}");
  // An unknown room is refused with its name.
  EXPECT_EQ(errorOf(Call(hub, "POST", "/api/v1/intel/plans/dry-run", R"({"kind":"darken","room":"attic"})")),
            "400 invalid_intent no room \"attic\"");
}

TEST(HubdevIntelRoutes, SnapshotDownloadAndItsDifference) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  Answer snap = Call(hub, "GET", "/api/v1/intel/snapshot?download=true");
  ASSERT_EQ(snap.status, 200);
  // The download=true query adds an attachment header with a fixed file name.
  EXPECT_NE(snap.headers.find("Content-Disposition: attachment; filename=\"tarvel-intelligence-snapshot.json\"\r\n"),
            std::string::npos)
      << snap.headers;
  EXPECT_EQ(snap.body["schemaVersion"].number_text(), "1");
  EXPECT_EQ(snap.body["mode"]["mode"].string_value(), "home");
  // The mode is changed after the download, so the snapshot and the live state differ in exactly
  // that.
  ASSERT_EQ(Call(hub, "PUT", "/api/v1/intel/mode", R"({"mode":"away"})").status, 200);

  // Padded beyond the other routes' 65,536 bytes, as a downloaded snapshot often is.
  std::string body = R"({"a":)" + snap.text + R"(,"pad":")" + std::string(70000, 'x') + "\"}";
  // The padded body goes in a file and curl reads it with @, which keeps it off the command line.
  std::string file = hub.data + "/diff.json";
  ASSERT_TRUE(base::WriteFileDurable(file, body).ok());
  // Calls curl directly, without -D, so the output is the body alone.
  std::string out = hub.Curl("-X POST -H 'Content-Type: application/json' --data-binary @" + shellQuote(file) + " " +
                             shellQuote(hub.url + "/api/v1/intel/snapshot/diff"));
  base::Json diff = *base::ParseJson(out);
  ASSERT_EQ(diff["changes"].items().size(), 1u) << out;
  // The diff finds one change, the mode switched after the download, from home to away.
  EXPECT_EQ(*base::ToJson(diff["changes"][0]), R"({"area":"mode","key":"mode","from":"home","to":"away"})");
}

TEST(HubdevIntelRoutes, WhyARulesLightWentOff) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string rule = R"({"name":"Lights off","enabled":true,
    "trigger":{"kind":"room_empty_for","roomId":"living","forSec":60},
    "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOff"}]})";
  // The rule turns off the living room's lights once the room has been empty for 60 seconds.
  ASSERT_EQ(Call(hub, "PUT", "/api/v1/live/automations/lights-off", rule).status, 200);
  // The light on by hand, then left alone past the room's override cooldown.
  for (const char* line : {"state light.living_ceiling on", "clock +11m", "state binary_sensor.living_presence on",
                           "state binary_sensor.living_presence off", "clock +30s", "tick live", "tick automations",
                           "clock +60s", "tick live", "tick automations"})
    ASSERT_EQ(hub.Command(line), "ok") << line;
  // Holds the last answer so a timeout can print it together with the timeline.
  base::Json why;
  std::string whyText;
  // The cause is polled for up to 10 seconds, because the turn-off may be recorded after the ticks
  // return. The presence went off 30 s + 60 s = 90 s before the last tick, past the rule's 60.
  ASSERT_TRUE(eventually([&] {
    Answer a = Call(hub, "GET", "/api/v1/intel/why?entity=light.living_ceiling");
    why = a.body;
    whyText = a.text;
    // The cause alone is not enough: the answer must also name the automation.
    return why["cause"].string_value() == "tarvel_automation" && why.Find("automation") != nullptr;
  }, seconds(10))) << whyText << "\n" << Call(hub, "GET", "/api/v1/intel/timeline?limit=12").text;
  std::string en = why["text"]["en"].string_value();
  // The English text names the rule and its trigger.
  EXPECT_TRUE(en.starts_with("the spatial automation \"Lights off\" did it after room empty (")) << en;
  // The trace holds at least two steps.
  EXPECT_GE(why["trace"].items().size(), 2u);
  // Without the entity query the route refuses.
  EXPECT_EQ(errorOf(Call(hub, "GET", "/api/v1/intel/why")), "400 bad_request entity is required");
}

TEST(HubdevIntelRoutes, OneRollupForThePreviousDateAcrossARestart) {
  // A temporary directory keeps the data across the three hubdev processes below.
  base::TempDir tmp = *base::TempDir::Make("hubdev-rollups-");
  const std::string data = tmp.Join("data");
  std::string date;
  {
    Hubdev hub({"--data", data});
    ASSERT_TRUE(hub.Serving());
    // The first 10 characters of localTime are the YYYY-MM-DD date the rollup will be keyed by.
    std::string today = Call(hub, "GET", "/api/v1/intel/context").body["localTime"].string_value().substr(0, 10);
    // Moving on a day crosses midnight, so this tick writes the previous date's rollup.
    ASSERT_EQ(hub.Command("clock +24h"), "ok");
    ASSERT_EQ(hub.Command("tick intel"), "ok");
    date = today;
    EXPECT_EQ(hub.Command("quit"), "ok");
    EXPECT_EQ(hub.Wait().code, 0);
  }
  std::string text = base::ReadFile(data + "/intel/rollups.jsonl").value_or("");
  // rfind with position 0 only matches at the start, so this is a starts-with check on the first
  // line.
  EXPECT_EQ(text.rfind("{\"date\":\"" + date + "\",", 0), 0u) << text;
  // One newline means exactly one rollup line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The same previous date again after each restart: still the one line.
  for (int i = 0; i < 2; i++) {
    // Each restart reads the same data directory and moves on a day again.
    Hubdev again({"--data", data});
    ASSERT_TRUE(again.Serving());
    ASSERT_EQ(again.Command("clock +24h"), "ok");
    ASSERT_EQ(again.Command("tick intel"), "ok");
    EXPECT_EQ(again.Command("quit"), "ok");
  }
  text = base::ReadFile(data + "/intel/rollups.jsonl").value_or("");
  // Two more restarts and ticks appended nothing, so the date's line was not written twice.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The routes read the intelligence's own models: the anomaly the tick raised is listed and
// is an item of the attention feed; the environment answers the live rooms' readings and,
// for a room, its hourly history.
TEST(HubdevIntelRoutes, TheRoutesReadTheLearnedModels) {
  // A low battery gives the tick something to raise.
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(hub.Command(R"(state sensor.hall_battery 19.6 {"device_class":"battery"})"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");

  Answer anomalies = Call(hub, "GET", "/api/v1/intel/anomalies");
  ASSERT_EQ(anomalies.status, 200);
  std::string id;
  for (const base::Json& a : anomalies.body["anomalies"].items())
    if (a["kind"].string_value() == "battery_low" && a["subject"].string_value() == "sensor.hall_battery")
      id = a["id"].string_value();
  ASSERT_FALSE(id.empty()) << anomalies.text;
  Answer attention = Call(hub, "GET", "/api/v1/intel/attention");
  ASSERT_EQ(attention.status, 200);
  std::vector<std::string> keys;
  for (const base::Json& it : attention.body["items"].items()) keys.push_back(it["key"].string_value());
  // The attention feed keys the anomaly as "anomaly:" plus its id.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "anomaly:" + id), keys.end()) << attention.text;
  Answer stats = Call(hub, "GET", "/api/v1/intel/automation-stats");
  EXPECT_EQ(stats.status, 200);
  // The stats route answers an array even though no automation has run.
  EXPECT_TRUE(stats.body["automations"].is_array()) << stats.text;

  Answer env = Call(hub, "GET", "/api/v1/intel/environment");
  ASSERT_EQ(env.status, 200);
  // Without a metric query the route answers temperature.
  EXPECT_EQ(env.body["metric"].string_value(), "temperature");
  ASSERT_FALSE(env.body["rooms"].items().empty()) << env.text;
  // Without a room, no history is included.
  EXPECT_FALSE(env.body.Find("history"));
  std::string room = env.body["rooms"].items()[0]["room"].string_value();
  // With a room and hours=5, the room's history holds the one hourly entry the single tick
  // recorded.
  Answer one = Call(hub, "GET", "/api/v1/intel/environment?hours=5&room=" + room);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["history"].items().size(), 1u) << one.text;
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

// The guardian reads the intelligence's anomalies: the leave-home check lists a low
// battery with its titles.
TEST(HubdevIntelRoutes, TheLeaveHomeCheckListsTheIntelligencesAnomalies) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(hub.Command(R"(state sensor.hall_battery 19.6 {"device_class":"battery"})"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  // The leave-home check reads the anomaly raised by the tick.
  Answer leave = Call(hub, "GET", "/api/v1/guardian/leave");
  ASSERT_EQ(leave.status, 200) << leave.text;
  const base::Json* found = nullptr;
  for (const base::Json& it : leave.body["check"]["items"].items())
    if (it["kind"].string_value() == "anomaly" && it["name"].string_value() == "battery_low \u00b7 sensor.hall_battery")
      found = &it;
  ASSERT_NE(found, nullptr) << leave.text;
  EXPECT_FALSE((*found)["title"]["en"].string_value().empty()) << leave.text;
  // The title must come from the title table's words, not repeat the kind.
  EXPECT_NE((*found)["title"]["en"].string_value(), "battery_low") << "the title table's words, not the kind";
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

TEST(HubdevIntelRoutes, WhatTheRoutesRefuse) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // A text/plain body is not read as JSON, so even a valid mode is missing.
  EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/mode", R"({"mode":"away"})", "text/plain")),
            "400 bad_request body needs mode");
  // Over 70,000 bytes the same body is refused as if mode were missing, unlike the snapshot diff,
  // which accepts it.
  EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/mode", R"({"mode":"away","x":")" + std::string(70000, 'x') + "\"}")),
            "400 bad_request body needs mode");
  // A mode outside the known ones is named in the error.
  EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/mode", R"({"mode":"party"})")),
            "400 invalid_mode unknown mode \"party\"");
  // Month 13 fails the date check, even though the form matches.
  EXPECT_EQ(errorOf(Call(hub, "GET", "/api/v1/intel/daily?date=2024-13-01")), "400 bad_date date must be YYYY-MM-DD");
  // Accepting a suggestion that is not open is a 404.
  EXPECT_EQ(errorOf(Call(hub, "POST", "/api/v1/intel/suggestions/nope/accept", "{}")),
            "404 no_suggestion no such open suggestion");
  Answer daily = Call(hub, "GET", "/api/v1/intel/daily");
  // Without a date the route still answers, for a date in YYYY-MM-DD form.
  EXPECT_EQ(daily.status, 200);
  EXPECT_EQ(daily.body["date"].string_value().size(), 10u);
  // Limits: nonsense and values below 1 give the default, too much the most.
  for (const char* limit : {"abc", "0", "-5", "5000"}) {
    // Each limit is still answered with 200 and an array, with no error for any of them.
    Answer a = Call(hub, "GET", std::string("/api/v1/intel/timeline?since=2024-01-01&limit=") + limit);
    EXPECT_EQ(a.status, 200) << limit;
    EXPECT_TRUE(a.body["timeline"].is_array()) << limit;
  }
}

}  // namespace
}  // namespace tarvel
