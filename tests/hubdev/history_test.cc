// Device history, history windows, the activity feed, scenes to run and the home context
// document on hubdev against the fake Home Assistant (tests/fakeha, home
// testdata/history_ha.json), with canned history, logbook and statistics answers. What
// the hub asked of the fake is read from its log and checked with Debian's python, with
// urllib.parse as the escaping oracle.
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Starts the fake Home Assistant with the history home, then a hub on its WebSocket with its
// token. If the fake fails to start, hub stays null and ready() is false.
struct HistoryHub {
  HistoryHub() {
    fakeha::FakeOptions fo;
    fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/history_ha.json";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    // Without a fake there is no address or token to give a hub.
    if (!started.ok()) return;
    fake = std::move(*started);
    // The token reaches the hub only through its environment.
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port())},
                                   std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // The short-circuit keeps hub from being used when the fake did not start. It also waits until
  // the hub has loaded the home under its name.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "History Home") == "History Home"; }
  // Canned answers of the fake, by request or command (see tests/fakeha/fakeha.py).
  void replies(const std::string& json) {
    // The fake answers {} when it takes the replies. Later replies replace earlier ones for the
    // same key.
    EXPECT_EQ(output("curl -s -X POST --data-binary " + shellQuote(json) + " " +
                     shellQuote(fake->BaseURL() + "/fake/replies")),
              "{}");
  }
  // body, a blank and the status, as the administrator or with extra curl arguments.
  std::string send(const std::string& method, const std::string& path, const std::string& as = "") {
    // Adds the status after a blank, as in "<body>\n 404", which check splits again.
    const std::string args = "-X " + method + " -w ' %{http_code}' " + shellQuote(hub->url + path);
    // Another caller's requests stay away from the administrator's cookie jar.
    return as.empty() ? hub->Curl(args) : output("curl -s --max-time 30 " + as + " " + args);
  }
  // Python checks over the reply d (its body) and the fake's log `log`.
  std::string check(const std::string& reply, const std::string& checks) {
    // The last blank separates the status. A body that does not parse becomes null, so check(" 0",
    // ...) looks at the log alone. The log is fetched now, so it includes the request just sent.
    // The Python prelude names the REST entries rest and the WebSocket commands ws.
    const std::size_t space = reply.rfind(' ');
    const std::string log = output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log"));
    base::Json both = base::Json::Object();
    // d is the reply body, log is the fake's full log.
    both.Set("d", base::ParseJson(reply.substr(0, space)).value_or(base::Json()));
    both.Set("log", base::ParseJson(log).value_or(base::Json()));
    // The tests expect the answer to be ok followed by a newline.
    return pyCheck(base::ToJson(both).value_or("null"),
                   "import datetime, urllib.parse\nlog = d['log']\nd = d['d']\n"
                   "rest = [e for e in log if 'rest' in e]\nws = [e['ws'] for e in log if 'ws' in e]\n" +
                   checks);
  }
  // Finds the id of the first device with this name, or "" when there is none.
  std::string deviceID(const std::string& name) {
    const base::Json devices = hub->GetJSON("/api/v1/devices");
    for (const base::Json& d : devices["devices"].items())
      if (d["name"].string_value() == name) return d["id"].string_value();
    return "";
  }
  // Signs a member in and gives curl's arguments to act as them.
  std::string member(const std::string& body, const std::string& name) {
    // The administrator adds the member and must get 201. The member then logs in with a cookie
    // jar of its own.
    std::string added = hub->Post("/api/v1/members", body);
    EXPECT_TRUE(added.ends_with(" 201")) << added;
    // The jar sits next to the data directory, one file per member name.
    const std::string jar = shellQuote(hub->data + "/../" + name + "-jar");
    output("curl -s -c " + jar + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
           shellQuote(hub->url + "/api/v1/auth/login"));
    // Extra curl arguments for send, which then leaves the administrator's jar alone.
    return "-b " + jar;
  }
  // hub is declared after fake, so it is destroyed first, while its Home Assistant is still up.
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// Rows of Home Assistant's minimal history answer for one entity, a minute apart from
// 2024-05-01T00:00:00Z.
std::string historyList(const std::string& entity, const std::vector<std::string>& states) {
  // Only the first row carries entity_id, as in the minimal answer. Row i is at minute i with a
  // .250 fraction. For example, i = 61 gives T01:01:00.250 on the first day.
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Counts over 1440 rows would roll over to the next day.
    const int minutes = static_cast<int>(i);
    char at[64];
    std::snprintf(at, sizeof at, "2024-05-%02dT%02d:%02d:00.250+00:00", 1 + minutes / 1440, minutes / 60 % 24,
                  minutes % 60);
    // Each row is glued into JSON by hand, so states must hold no quotes.
    out += std::string(i ? "," : "") + "{" + (i == 0 ? R"("entity_id":")" + entity + R"(",)" : "") + R"("state":")" +
           states[i] + R"(","last_changed":")" + at + R"("})";
  }
  return out + "]";
}

TEST(HubdevHistory, DeviceHistoryAsksForTwelveEntitiesAndShapesTheAnswer) {
  HistoryHub h;
  ASSERT_TRUE(h.ready());
  // The Big meter device has more than twelve sensor.big_ entities, which the twelve distinct ids
  // asked for show.
  const std::string big = h.deviceID("Big meter");
  ASSERT_FALSE(big.empty());
  std::vector<std::string> thousand;
  // 1000 rows cycling through 0 to 6.
  for (int i = 0; i < 1000; ++i) thousand.push_back(std::to_string(i % 7));
  // One canned answer covers every history request. It also holds light.kitchen and sensor.gone,
  // so the checks show how the hub sorts the entities it gets back.
  h.replies(R"({"GET /api/history/period/*": {"status": 200, "body": [)" + historyList("sensor.big_01", thousand) +
            "," + historyList("sensor.big_02", {"12.5", "13", "unavailable", "14"}) + "," +
            historyList("light.kitchen", {"on", "off", "unavailable", "on"}) + "," +
            historyList("sensor.gone", {"unknown", "unavailable"}) + "]}}");

  // hours=500 is cut to a 168-hour window. The 1000 rows are thinned to 240 points, keeping the
  // first and last. unavailable is dropped from the numeric series. The light becomes a timeline
  // that keeps unavailable. sensor.gone, with no value, appears nowhere.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/devices/" + big + "/history?hours=500"), R"PY(
target = [e["target"] for e in rest if e["rest"].startswith("GET /api/history/period/")][-1]
start = d["since"][:19] + "Z"
query = target.split("?", 1)[1]
end = urllib.parse.parse_qs(query)["end_time"][0]
ids = urllib.parse.parse_qs(query)["filter_entity_id"][0].split(",")
assert len(ids) == 12 and len(set(ids)) == 12 and all(i.startswith("sensor.big_") for i in ids), ids
want = ("/api/history/period/" + urllib.parse.quote(start, safe=":") + "?" +
        urllib.parse.urlencode({"end_time": end, "filter_entity_id": ",".join(ids)}) + "&minimal_response&no_attributes")
assert target == want, (target, want)
t = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))
assert t(end) - t(start) == datetime.timedelta(hours=168), (start, end)
assert list(d) == ["series", "since", "timelines"], d
s1, s2 = d["series"]
assert (s1["entity"], s1["name"], s1["unit"]) == ("sensor.big_01", "Phase 1", "W"), s1
assert len(s1["points"]) == 240, len(s1["points"])
assert s1["points"][0] == [1714521600250, 0] and s1["points"][-1] == [1714521600250 + 999 * 60000, 999 % 7], s1["points"][-1]
assert [p[1] for p in s2["points"]] == [12.5, 13, 14], s2
[tl] = d["timelines"]
assert tl == {"entity": "light.kitchen", "name": "Kitchen light",
              "changes": [[1714521600250, "on"], [1714521660250, "off"], [1714521720250, "unavailable"], [1714521780250, "on"]]}, tl
)PY"),
            "ok\n");

  // A device without entities answers with empty lists, an unknown one 404 before any call.
  h.replies(R"({"GET /api/history/period/*": {"status": 500, "body": "  recorder down \n"}})");
  // The padded body is trimmed to "recorder down", and the 500 is reported as 502 backend_error.
  EXPECT_EQ(h.send("GET", "/api/v1/devices/" + big + "/history"),
            R"({"error":{"code":"backend_error","message":"home assistant answered 500: recorder down"}})" "\n 502");
  // Answered with 404 before Home Assistant is asked.
  EXPECT_EQ(h.send("GET", "/api/v1/devices/nope/history"),
            R"({"error":{"code":"not_found","message":"no such device"}})" "\n 404");
  // Stops the hub through its command channel.
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevHistory, WindowsPickTheirSourceAndCompare) {
  HistoryHub h;
  ASSERT_TRUE(h.ready());
  // One row the day before a one-day window, and one inside it.
  h.replies(R"({"GET /api/history/period/*": {"status": 200, "body": [[
      {"entity_id": "sensor.kitchen_temperature", "state": "20", "last_changed": "2024-05-08T08:00:00+00:00"},
      {"state": "22", "last_changed": "2024-05-09T08:00:00+00:00"}]]},
    "recorder/statistics_during_period": {"result": {
      "sensor.kitchen_temperature": [{"start": 1715212800000.7, "mean": null, "min": null, "max": null, "state": 4.2},
                                     {"start": 1715216400000, "mean": null, "state": null}]}}})");
  // Blanks around the ids are dropped, and light.a.b, with two dots, is left out, so only the
  // kitchen sensor reaches Home Assistant.
  const std::string entities = "entities=" + base::QueryEscape(" sensor.kitchen_temperature , light.a.b ");
  struct Case {
    const char* start;
    const char* source;
    const char* startOut;
  } cases[] = {
      {"2024-05-02T23:59:00Z", "states", "2024-05-02T23:59:00Z"},
      {"2024-05-02T23:58:59Z", "statistics:hour", "2024-05-02T23:58:59Z"},
      {"2024-04-08T00:00:00Z", "statistics:day", "2024-04-08T00:00:00Z"},
      {"2022-05-10T00:00:00Z", "statistics:day", "2023-05-10T00:00:00Z"},
  };
  // The span up to the end picks the source. 7 days and 1 minute still reads states, and one
  // second more reads hourly statistics. 32 days reads daily statistics. A start two years back is
  // moved up to one year before the end.
  for (const Case& c : cases) {
    // Within the statistics answer, the row whose only value is a state of 4.2 becomes a single
    // point with the fraction of its start dropped. The row with nothing in it is left out.
    std::string reply =
        h.send("GET", "/api/v1/history?" + entities + "&end=2024-05-10T00:00:00Z&start=" + base::QueryEscape(c.start));
    // The expected source and start are set as Python variables in front of the shared checks.
    EXPECT_EQ(h.check(reply, std::string("source, start = ") + base::Quote(c.source) + ", " + base::Quote(c.startOut) +
                                 R"PY(
assert list(d) == ["end", "series", "source", "start", "timelines"], d
assert (d["end"], d["source"], d["start"]) == ("2024-05-10T00:00:00Z", source, start), d
if source == "states":
    target = rest[-1]["target"]
    assert target == "/api/history/period/" + urllib.parse.quote(start, safe=":") + "?" + urllib.parse.urlencode(
        {"end_time": "2024-05-10T00:00:00Z", "filter_entity_id": "sensor.kitchen_temperature"}) + "&minimal_response&no_attributes", target
else:
    cmd = [c for c in ws if c["type"] == "recorder/statistics_during_period"][-1]
    del cmd["id"]
    assert cmd == {"type": "recorder/statistics_during_period", "start_time": start, "end_time": "2024-05-10T00:00:00Z",
                   "statistic_ids": ["sensor.kitchen_temperature"], "period": source.split(":")[1],
                   "types": ["mean", "min", "max", "state"]}, cmd
    [s] = d["series"]
    assert s == {"entity": "sensor.kitchen_temperature", "name": "Kitchen temperature", "unit": "°C",
                 "points": [[1715212800000, 4.2]]}, s
)PY"),
              "ok\n")
        << c.start;
  }

  // compare=1: the previous day's 08:00 point lines up with this day's 08:00.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/history?entities=sensor.kitchen_temperature&compare=1"
                                  "&start=2024-05-09T00:00:00Z&end=2024-05-10T00:00:00Z"),
                    R"PY(
assert list(d) == ["end", "previous", "series", "source", "start", "timelines"], d
eight = 1715241600000
assert d["series"][0]["points"] == [[eight - 86400000, 20], [eight, 22]], d["series"]
assert d["previous"][0]["points"] == [[eight, 20], [eight + 86400000, 22]], d["previous"]
)PY"),
            "ok\n");
  // With compare=true and the default window, there is no previous series.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/history?entities=sensor.kitchen_temperature&compare=true"),
                    "assert 'previous' not in d, d"),
            "ok\n");

  // Neither a nor b..c is a usable entity. The answer carries the same message as a list that is
  // too long.
  EXPECT_EQ(h.send("GET", "/api/v1/history?entities=a,b..c"),
            R"({"error":{"code":"bad_request","message":"choose up to 12 entities"}})" "\n 400");
  // A 404 with a message is passed on with its status, its message and the home_assistant code.
  h.replies(R"({"GET /api/history/period/*": {"status": 404, "body": {"message": "no recorder"}}})");
  EXPECT_EQ(h.send("GET", "/api/v1/history?entities=sensor.kitchen_temperature"),
            R"({"error":{"code":"home_assistant","message":"no recorder"}})" "\n 404");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

// The logbook, oldest first: an entity of its own name reports, an automation,
// a person and a bare service call switch lights, the window and the temperature
// report, and a light changes by itself.
constexpr const char kLogbook[] = R"([
  {"when": "2024-05-01T09:59:00+09:00", "name": "Firmware", "message": "changed to 1.2.3",
   "entity_id": "sensor.kitchen_climate_firmware", "state": "1.2.3"},
  {"when": "2024-05-01T10:00:00+09:00", "name": "Kitchen light", "message": "turned on", "entity_id": "light.kitchen",
   "state": "on", "context_event_type": "automation_triggered", "context_name": "Evening", "context_source": "sun set"},
  {"when": "2024-05-01T10:01:00+09:00", "name": "Kitchen light", "message": "turned off", "entity_id": "light.kitchen",
   "state": "off", "context_event_type": "call_service", "context_domain": "light", "context_service": "turn_off",
   "context_user_id": "u-ann"},
  {"when": "2024-05-01T10:02:00+09:00", "name": "Bedroom light", "message": "turned on", "entity_id": "light.bedroom",
   "state": "on", "context_event_type": "call_service", "context_domain": "light", "context_service": "turn_on"},
  {"when": "2024-05-01T10:03:00+09:00", "name": "Kitchen window", "message": "opened",
   "entity_id": "binary_sensor.kitchen_window", "state": "on"},
  {"when": "2024-05-01T10:04:00+09:00", "name": "Kitchen temperature", "message": "changed to 21.7",
   "entity_id": "sensor.kitchen_temperature", "state": "21.7"},
  {"when": "2024-05-01T10:05:00+09:00", "name": "Bedroom light", "message": "turned off", "entity_id": "light.bedroom",
   "state": "off"}])";

// Activity is served newest first. The check expects these causes: an automation from its context
// name and source, a person from the context user, a bare service call, reports for sensors, and
// device for a change with no context.
TEST(HubdevHistory, ActivityNamesItsCausesAndFiltersEntities) {
  HistoryHub h;
  ASSERT_TRUE(h.ready());
  // The same logbook answers every logbook request.
  h.replies(std::string(R"({"GET /api/logbook/*": {"status": 200, "body": )") + kLogbook + "}}");

  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity"), R"PY(
a = d["activity"]
assert list(d) == ["activity", "since"], d
assert [(e["entity"], e["cause"]["kind"]) for e in a] == [
    ("light.bedroom", "device"), ("sensor.kitchen_temperature", "report"), ("binary_sensor.kitchen_window", "report"),
    ("light.bedroom", "service"), ("light.kitchen", "person"), ("light.kitchen", "automation"),
    ("sensor.kitchen_climate_firmware", "report")], a
assert a[6]["name"] == "Kitchen climate \u00b7 Firmware" and a[6]["quiet"] is True, a[6]
assert a[2]["name"] == "Kitchen climate", a[2]
assert a[5]["cause"] == {"kind": "automation", "name": "Evening", "detail": "sun set"}, a[5]
assert a[4]["cause"] == {"kind": "person", "name": "Ann", "detail": "light.turn_off"}, a[4]
assert a[3]["cause"] == {"kind": "service", "detail": "light.turn_on"}, a[3]
assert a[1]["quiet"] is True and "quiet" not in a[2] and "quiet" not in a[0], a
assert a[5]["time"] == "2024-05-01T10:00:00+09:00" and a[5]["deviceId"] and a[5]["name"] == "Kitchen light", a[5]
target = rest[-1]["target"]
assert target.startswith("/api/logbook/" + urllib.parse.quote(d["since"][:19] + "Z", safe=":") + "?end_time="), target
assert "entity=" not in target, target
)PY"),
            "ok\n");
  // A single entity is passed on to Home Assistant as its entity parameter.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity?entity=light.kitchen"), R"PY(
assert [e["state"] for e in d["activity"]] == ["off", "on"], d
q = urllib.parse.parse_qs(rest[-1]["target"].split("?", 1)[1])
assert q["entity"] == ["light.kitchen"] and sorted(q) == ["end_time", "entity"], q
)PY"),
            "ok\n");
  // Several entities, one without a dot, are filtered by the hub itself. Home Assistant is asked
  // with no entity parameter, and nodot matches nothing.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity?entity=" + base::QueryEscape("light.kitchen, light.bedroom,nodot")),
                    R"PY(
assert [e["entity"] for e in d["activity"]] == ["light.bedroom", "light.bedroom", "light.kitchen", "light.kitchen"], d
assert "entity=" not in rest[-1]["target"], rest[-1]
)PY"),
            "ok\n");
  // An unknown device answers at once, without asking Home Assistant.
  const std::string before = output("curl -s " + shellQuote(h.fake->BaseURL() + "/fake/log"));
  // The log must be as long as before the request, so no call went out.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity?device=nope"),
                    "assert d['activity'] == [] and d['since'], d\nassert len(log) == " +
                        std::to_string(base::ParseJson(before).value_or(base::Json::Array()).size()) + ", log[-1]"),
            "ok\n");

  // A long logbook: any limit outside 1 to 300 gives 300 entries.
  std::string many = "[";
  // States 0 to 349 at one time, so the newest first order puts 349 at the top.
  for (int i = 0; i < 350; ++i)
    many += std::string(i ? "," : "") + R"({"when": "2024-05-01T10:00:00Z", "name": "t", "message": "m", "state": ")" +
            std::to_string(i) + R"(", "entity_id": "sensor.kitchen_temperature"})";
  h.replies(R"({"GET /api/logbook/*": {"status": 200, "body": )" + many + "]}}");
  // 1000 and -3 lie outside the range, and 0 and x are not accepted either. Each one gives 300
  // entries.
  for (const char* limit : {"1000", "-3", "0", "x"})
    EXPECT_EQ(h.check(h.send("GET", std::string("/api/v1/activity?limit=") + limit),
                      "assert len(d['activity']) == 300 and d['activity'][0]['state'] == '349', len(d['activity'])"),
              "ok\n")
        << limit;
  // A limit within range is kept.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity?limit=5"), "assert len(d['activity']) == 5, d"), "ok\n");

  // A failing logbook is reported as 502 backend_error.
  h.replies(R"({"GET /api/logbook/*": {"status": 500, "body": "down"}})");
  EXPECT_EQ(h.send("GET", "/api/v1/activity"),
            R"({"error":{"code":"backend_error","message":"home assistant answered 500: down"}})" "\n 502");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevHistory, GuestsSeeOnlyTheirDevices) {
  HistoryHub h;
  ASSERT_TRUE(h.ready());
  h.replies(std::string(R"({"GET /api/logbook/*": {"status": 200, "body": )") + kLogbook +
            R"(}, "GET /api/history/period/*": {"status": 200, "body": []}})");
  // A guest limited to the bedroom, with an expiry far ahead so the login still works.
  const std::string guest =
      h.member(R"({"name":"visitor","password":"member-pass","guest":true,"rooms":["bedroom"],)"
               R"("expiresAt":"2099-01-01T00:00:00Z"})", "visitor");
  const std::string bedroom = h.deviceID("Bedroom light"), kitchen = h.deviceID("Kitchen light");
  ASSERT_FALSE(bedroom.empty());
  // The guest's own device answers with empty lists, because the canned history is empty.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/devices/" + bedroom + "/history", guest),
                    "assert d['series'] == [] and d['timelines'] == [] and d['since'], d"),
            "ok\n");
  // A device outside the guest's rooms answers exactly as an unknown one.
  EXPECT_EQ(h.send("GET", "/api/v1/devices/" + kitchen + "/history", guest),
            R"({"error":{"code":"not_found","message":"no such device"}})" "\n 404");
  // Activity keeps only the guest's entities.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity", guest),
                    "assert [e['entity'] for e in d['activity']] == ['light.bedroom', 'light.bedroom'], d"),
            "ok\n");
  // Entities the guest may not see are dropped from an explicit list.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/activity?entity=light.kitchen,light.bedroom", guest),
                    "assert {e['entity'] for e in d['activity']} == {'light.bedroom'}, d"),
            "ok\n");
  // With its only entity out of reach, the request has no entity left and gets the same 400 as an
  // empty list.
  EXPECT_EQ(h.send("GET", "/api/v1/history?entities=sensor.kitchen_temperature", guest),
            R"({"error":{"code":"bad_request","message":"choose up to 12 entities"}})" "\n 400");
  // Only the bedroom light is asked of Home Assistant.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/history?entities=sensor.kitchen_temperature,light.bedroom", guest),
                    "assert urllib.parse.parse_qs(rest[-1]['target'].split('?', 1)[1])['filter_entity_id'] == "
                    "['light.bedroom'], rest[-1]"),
            "ok\n");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevHistory, ScenesListAndRun) {
  HistoryHub h;
  ASSERT_TRUE(h.ready());
  // lastRun, icon and running are present only for the scenes and scripts that have them.
  EXPECT_EQ(h.send("GET", "/api/v1/scenes"),
            R"({"scenes":[{"id":"scene.bedtime","name":"Bedtime","kind":"scene"},)"
            R"({"id":"scene.door","name":"Door","kind":"scene"},)"
            R"({"id":"scene.evening","name":"Evening","kind":"scene","lastRun":"2024-05-01T18:00:00.25Z"},)"
            R"({"id":"scene.nothing","name":"Nothing","kind":"scene"},)"
            R"({"id":"script.a","name":"A","kind":"script","lastRun":"2024-05-01T07:00:00Z"},)"
            R"({"id":"script.busy","name":"Busy","kind":"script","icon":"mdi:run","running":true}]})" "\n 200");

  // A run is accepted with 202 and sent as a scene turn_on.
  EXPECT_EQ(h.send("POST", "/api/v1/scenes/scene.evening/run"), R"({"accepted":true})" "\n 202");
  // Call ids differ from run to run, so the prelude removes them before comparing.
  const std::string calls = R"PY(
calls = [c for c in ws if c["type"] == "call_service"]
for c in calls: del c["id"]
)PY";
  // " 0" has no body, so only the fake's log is checked.
  EXPECT_EQ(h.check(" 0", calls + R"PY(
assert calls == [{"type": "call_service", "domain": "scene", "service": "turn_on",
                  "target": {"entity_id": ["scene.evening"]}}], calls
)PY"),
            "ok\n");
  // A light, a malformed scene id and an unknown scene all give the same 404.
  for (const char* id : {"light.kitchen", "scene.a.b", "scene.unknown"})
    EXPECT_EQ(h.send("POST", std::string("/api/v1/scenes/") + id + "/run"),
              R"({"error":{"code":"not_found","message":"no such scene or script"}})" "\n 404")
        << id;

  // A member limited to the kitchen.
  const std::string cook =
      h.member(R"({"name":"cook","password":"member-pass","rooms":["kitchen"]})", "cook");
  // Both scenes are refused to the cook with 403 not_allowed.
  for (const char* id : {"scene.bedtime", "scene.nothing"}) {
    std::string refused = h.send("POST", std::string("/api/v1/scenes/") + id + "/run", cook);
    EXPECT_TRUE(refused.starts_with(R"({"error":{"code":"not_allowed",)") && refused.ends_with(" 403")) << refused;
  }
  // scene.evening is accepted for the cook.
  EXPECT_EQ(h.send("POST", "/api/v1/scenes/scene.evening/run", cook), R"({"accepted":true})" "\n 202");

  // A token with control scope, made by the administrator.
  std::string made = h.hub->Post("/api/v1/developer/tokens", R"({"name":"ci","scope":"control"})");
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  // Drops the trailing " 201" from the reply before parsing.
  const std::string token = base::ParseJson(made.substr(0, made.size() - 4)).value()["token"].string_value();
  // /dev/null as the cookie file sends no cookie, so the bearer token alone identifies the caller.
  // scene.door then asks for confirmation.
  std::string door = h.send("POST", "/api/v1/scenes/scene.door/run",
                            "-b /dev/null -H " + shellQuote("Authorization: Bearer " + token));
  EXPECT_TRUE(door.starts_with(R"({"error":{"code":"confirmation_required",)") && door.ends_with(" 403")) << door;
  // The door run was not sent.
  EXPECT_EQ(h.check(" 0", calls + "assert len(calls) == 2, calls"), "ok\n") << "only the two evening runs were sent";
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevHistory, ContextDocumentsPriceBandAndPushTargets) {
  HistoryHub h;
  ASSERT_TRUE(h.ready());
  // Before any tariff or push setting, the document has no price_band and pushTo is empty.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/context"), R"PY(
assert list(d) == ["home", "pushTo", "rooms", "schema"], d
assert d["schema"] == "tarvel.context/1" and d["pushTo"] == {}, d
assert d["home"]["schema"] == "tarvel.context/1" and "home_mode" in d["home"] and "price_band" not in d["home"], d
assert sorted(d["rooms"]) == ["bedroom", "hall", "kitchen"], d["rooms"]
assert d["rooms"]["kitchen"]["room_id"] == "kitchen" and d["rooms"]["kitchen"]["room"] == "Kitchen", d["rooms"]
)PY"),
            "ok\n");

  // A cheap band around the home's local now (Tokyo) and a dear one for the rest of the
  // day: read in UTC, now would fall in the dear band.
  const std::string tou = output(R"(/usr/bin/python3 -c '
import datetime, json
now = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=9)))
hm = lambda t: t.strftime("%H:%M")
a, b = hm(now - datetime.timedelta(minutes=90)), hm(now + datetime.timedelta(minutes=90))
print(json.dumps({"enabled": True, "periods": [{"name": "cheap", "from": a, "to": b, "price": 0.2},
                                                {"name": "dear", "from": b, "to": a, "price": 0.6}]}), end="")')");
  // The bands are computed in UTC+9 around now, so only a hub reading them in the home's zone
  // lands in the cheap band, reported as valley.
  EXPECT_EQ(h.hub->Command("tou " + tou), "ok");
  // Only pushy appears in pushTo afterwards, with its fifty sensors; absent does not.
  EXPECT_EQ(h.hub->Command("context-push pushy,absent"), "ok");
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/context"), R"PY(
assert d["home"]["price_band"] == "valley", d["home"]
assert d["pushTo"] == {"pushy": ["sensor.push_%02d" % i for i in range(50)]}, d["pushTo"]
)PY"),
            "ok\n");
  // A single room carries the same schema and price band.
  EXPECT_EQ(h.check(h.send("GET", "/api/v1/context/rooms/kitchen"), R"PY(
assert d["schema"] == "tarvel.context/1" and d["room_id"] == "kitchen" and d["price_band"] == "valley", d
)PY"),
            "ok\n");
  // An unknown room gives 404.
  EXPECT_EQ(h.send("GET", "/api/v1/context/rooms/nope"),
            R"({"error":{"code":"not_found","message":"no such room"}})" "\n 404");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
