// The guardian on hubdev, from outside: curl for its routes, hubdev's live clock, home
// mode and "tick guardian" for its loop, "calls" for what it switched, and python for
// the files and exports it leaves in DIR.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Holds the reply split by send; status stays 0 when curl's output had no newline to split on.
struct Answer {
  int status = 0;
  std::string body;
};

// curl as the administrator: the method, path under /api/v1 and body (sent as
// type), answered with the body and status code.
Answer send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& type = "application/json") {
  // -w appends a newline and the HTTP code after the body, so the last newline separates them:
  // output "{\"a\":1}\n\n200" gives status 200 and body "{\"a\":1}\n", keeping the server's own
  // trailing newline.
  std::string args = "-X " + method + " -w '\\n%{http_code}' ";
  // Only a non-empty body adds a Content-Type header and --data-binary, so GET routes send
  // neither; both are shell-quoted so JSON quotes and spaces survive the shell.
  if (!body.empty()) args += "-H " + shellQuote("Content-Type: " + type) + " --data-binary " + shellQuote(body) + " ";
  std::string out = hub.Curl(args + shellQuote(hub.url + "/api/v1" + path));
  std::size_t nl = out.rfind('\n');
  // No newline means no status line from -w, so the whole output comes back as the body with
  // status 0.
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// Builds the exact error envelope the server writes, trailing newline included, so replies can be
// compared byte for byte; code and message are pasted in unescaped, so they must not contain
// quotes or backslashes.
std::string error(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The seven routes, each with a body its handler would accept.
struct Route {
  // GET rows carry an empty body, which send turns into a request with no data at all.
  const char* method;
  const char* path;
  const char* body;
};
const Route kRoutes[] = {
    {"GET", "/guardian/recovery", ""},
    {"PUT", "/guardian/recovery/policy", R"({"autoLights":true})"},
    {"GET", "/guardian/leave", ""},
    {"GET", "/guardian/weather", ""},
    {"PUT", "/guardian/weather/policy", R"({"closeWindowCoversOnRain":false})"},
    {"POST", "/guardian/leave/execute", R"({"keys":["light_on:light.bedroom"]})"},
    {"PUT", "/guardian/leave/config", R"({"onAwayMode":true})"},
};

// With liveWorldV1 off, every guardian route answers 503 not_ready with one fixed message,
// whatever the method or body, and the console's tick command reports that no guardian exists.
TEST(HubdevGuardian, WithTheLiveWorldOffEveryRouteSaysSo) {
  Hubdev hub({"--data", "DATA", "--flags", "liveWorldV1=false"});
  ASSERT_TRUE(hub.Serving());
  for (const Route& r : kRoutes) {
    Answer a = send(hub, r.method, r.path, r.body);
    // The path labels each failure so the failing route can be told apart.
    EXPECT_EQ(a.status, 503) << r.path;
    EXPECT_EQ(a.body, error("not_ready", "Guardian is not running (Roda Zadov off)")) << r.path;
  }
  EXPECT_EQ(hub.Command("tick guardian"), "error: no guardian in this hub");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Each write route rejects a wrong content type, non-object JSON, broken JSON and key lists
// outside 1 to 100 entries, while a reader-scoped member may read but not write.
TEST(HubdevGuardian, RefusesBodiesItCannotUse) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // Builds "k0" to "k99"; keys101 then adds "k100" before closing, so the 100 and 101 lists
  // bracket the accepted size.
  std::string keys100 = "{\"keys\":[";
  for (int i = 0; i < 100; ++i) keys100 += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  std::string keys101 = keys100 + ",\"k100\"]}";
  keys100 += "]}";
  const std::string leaveKeys = "body needs the keys of the items to handle (from GET /guardian/leave)";
  struct Case {
    const char* method;
    const char* path;
    // type lets the first case send valid JSON as text/plain, showing the content type is checked
    // and not only the JSON.
    std::string body, type;
    int status;
    std::string reply;  // "" for any 200
  } cases[] = {
      {"PUT", "/guardian/recovery/policy", R"({"autoLights":false})", "text/plain", 400,
       error("bad_request", "body must be a recovery policy")},
      {"PUT", "/guardian/recovery/policy", "[1,2]", "application/json", 400,
       error("bad_request", "body must be a recovery policy")},
      {"POST", "/guardian/leave/execute", R"({"keys":[]})", "application/json", 400, error("bad_request", leaveKeys)},
      {"POST", "/guardian/leave/execute", "{}", "application/json", 400, error("bad_request", leaveKeys)},
      {"POST", "/guardian/leave/execute", keys101, "application/json", 400, error("bad_request", leaveKeys)},
      {"POST", "/guardian/leave/execute", keys100, "application/json", 200, ""},
      {"PUT", "/guardian/leave/config", "{", "application/json", 400,
       error("bad_request", "body must be a leave-home config")},
      {"PUT", "/guardian/weather/policy", "true", "application/json", 400,
       error("bad_request", "body must be a weather policy")},
  };
  for (const Case& c : cases) {
    Answer a = send(hub, c.method, c.path, c.body, c.type);
    // The body is cut to 40 characters in the failure label because the key lists are long.
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 40);
    // An empty reply means only the status is checked, since a 200 body depends on the run.
    if (!c.reply.empty()) {
      EXPECT_EQ(a.body, c.reply) << c.path;
    }
  }
  // The hundred unknown keys ran: each step says its key is not in the check.
  Answer ran = send(hub, "POST", "/guardian/leave/execute", keys100);
  // The script's assertions run against the parsed reply as d, and "ok\n" means they all held: one
  // step per key, and with no key matching a check item the outcome is nothing_to_do.
  EXPECT_EQ(pyCheck(ran.body, "assert len(d['steps']) == 100 and d['outcome'] == 'nothing_to_do', d['outcome']"), "ok\n");

  // A family member with the read scope may read but not change the policies.
  EXPECT_EQ(send(hub, "POST", "/members", R"({"name":"kim","password":"kim-password"})").status, 201);
  // The jar sits beside the data directory so each hub gets its own; passing it to both -b and -c
  // stores the login cookie and sends it on later calls.
  std::string jar = shellQuote(hub.data + "-kim-jar");
  auto kim = [&](const std::string& args) {
    // -w appends a space and the status code, so the checks below only look at the reply's ending.
    return output("curl -s -w ' %{http_code}' -b " + jar + " -c " + jar + " " + args);
  };
  // The login reply is not checked; the 200 and 403 below show whether the session took hold.
  kim(R"(-X POST -H 'Content-Type: application/json' -d '{"username":"kim","password":"kim-password"}' )" +
      shellQuote(hub.url + "/api/v1/auth/login"));
  EXPECT_TRUE(kim(shellQuote(hub.url + "/api/v1/guardian/weather")).ends_with(" 200"));
  // The same session that could read gets 403 on the policy write.
  EXPECT_TRUE(kim("-X PUT -H 'Content-Type: application/json' -d '{}' " +
                  shellQuote(hub.url + "/api/v1/guardian/weather/policy"))
                  .ends_with(" 403"));
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Turning autoLights off is mirrored in light.json, a loop pass reads that file back into the
// policy, and a failed write of it leaves the policy untouched.
TEST(HubdevGuardian, OutageLightsFollowTheInsightRule) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  Answer a = send(hub, "PUT", "/guardian/recovery/policy", R"({"autoLights":false,"autoSwitchOff":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  // restoreClimate was not sent and still comes back, as false, so the reply always holds all
  // three fields.
  EXPECT_EQ(a.body, R"({"autoLights":false,"autoSwitchOff":true,"restoreClimate":false})" "\n");
  std::string light = base::JoinPath(hub.data, "light.json");
  // Switching autoLights off puts "outage" in the off list of light.json in the data directory.
  EXPECT_EQ(base::ReadFile(light).value_or(""), R"({"off":["outage"]})");
  EXPECT_EQ(pyCheck(send(hub, "GET", "/guardian/recovery").body,
                    "assert d == {'reports': [], 'policy': {'autoLights': False, 'autoSwitchOff': True, "
                    "'restoreClimate': False}}, d"),
            "ok\n");
  // The owner switches the insight rule back on by other means: the next loop pass
  // turns the outage lights back on and keeps the rest.
  ASSERT_TRUE(base::WriteFileAtomic(light, R"({"off":[]})").ok());
  // One loop pass, run on command; afterwards autoLights is true because light.json no longer
  // lists "outage", while autoSwitchOff keeps its value.
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  EXPECT_EQ(pyCheck(send(hub, "GET", "/guardian/recovery").body,
                    "assert d['policy'] == {'autoLights': True, 'autoSwitchOff': True, 'restoreClimate': False}, d"),
            "ok\n");
  // The pass also saves the policy to guardian/recovery.json, tagged with schemaVersion 1.
  EXPECT_EQ(pyCheck(base::ReadFile(base::JoinPath(hub.data, "guardian/recovery.json")).value_or(""),
                    "assert d['policy']['autoLights'] is True and d['schemaVersion'] == 1, d"),
            "ok\n");
  // When the light settings cannot be written the policy stays as it was.
  ASSERT_TRUE(base::RemoveAll(light).ok());
  // A non-empty directory now stands where light.json was, so writing the light settings fails.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(light, "x"), 0700).ok());
  Answer failed = send(hub, "PUT", "/guardian/recovery/policy", R"({"autoLights":false})");
  // The failed mirror write turns the whole PUT into a 500 save_failed.
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find(R"("code":"save_failed")"), std::string::npos) << failed.body;
  // The stored policy still says autoLights true, so nothing of the rejected PUT was kept.
  EXPECT_EQ(pyCheck(send(hub, "GET", "/guardian/recovery").body, "assert d['policy']['autoLights'] is True, d"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Executing the leave-home check with both keys switches off the bedroom light and skips the open
// window by policy, and the only service call sent is the light's turn_off.
TEST(HubdevGuardian, LeavingHomeSwitchesOffWhatItMayAndLeavesTheWindow) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // Setting the light on makes the check list a light_on item for it.
  EXPECT_EQ(hub.Command("state light.bedroom on"), "ok");
  base::Json got = hub.GetJSON("/api/v1/guardian/leave");
  // Before any execution there is no lastTriggered and the check's trigger is manual.
  EXPECT_TRUE(got["lastTriggered"].is_null());
  EXPECT_EQ(got["check"]["trigger"].string_value(), "manual");
  std::vector<std::string> keys;
  // Keys have the form kind:entity, and the filter keeps them in the check's order, which the
  // assertion relies on.
  for (const base::Json& i : got["check"]["items"].items())
    if (i["entity"].string_value() == "light.bedroom" || i["entity"].string_value() == "binary_sensor.bedroom_window")
      keys.push_back(i["key"].string_value());
  ASSERT_EQ(keys, (std::vector<std::string>{"light_on:light.bedroom", "window_open:binary_sensor.bedroom_window"}))
      << *base::ToJson(got);
  // The lambda builds the keys array in place so the body is exactly the two collected keys.
  Answer a = send(hub, "POST", "/guardian/leave/execute", *base::ToJson(base::Json::Object().Set("keys", [&] {
    base::Json l = base::Json::Array();
    for (const std::string& k : keys) l.Push(k);
    return l;
  }())));
  ASSERT_EQ(a.status, 200) << a.body;
  // The window's step is skipped_policy, yet the overall outcome is still success.
  EXPECT_EQ(pyCheck(a.body, R"PY(
s = d["steps"]
assert d["outcome"] == "success", d
assert s[0]["entity"] == "light.bedroom" and s[0]["decision"] == "done", s
assert s[1]["entity"] == "binary_sensor.bedroom_window" and s[1]["decision"] == "skipped_policy", s
)PY"),
            "ok\n");
  // The calls reply is "ok " followed by a JSON list of the service calls made; substr(3) drops
  // that prefix.
  std::string calls = hub.Command("calls");
  ASSERT_TRUE(calls.starts_with("ok ")) << calls;
  // Exactly one call went out, so the skipped window produced none.
  EXPECT_EQ(pyCheck(calls.substr(3), "assert [(c['domain'], c['service'], c['entities']) for c in d] == "
                                      "[('light', 'turn_off', ['light.bedroom'])], d"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// A door opening while away opens one incident, a second opening 59 minutes later joins it, the
// file is compact and owner-only, and after the window passes a loop pass seals it with rows, a
// hash and a CSV export.
TEST(HubdevGuardian, ADoorOpenedWhileAwayIsOneIncidentAnHour) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // One on then off is a single opening of the door.
  auto open = [&] {
    EXPECT_EQ(hub.Command("state binary_sensor.entrance_door on"), "ok");
    EXPECT_EQ(hub.Command("state binary_sensor.entrance_door off"), "ok");
  };
  auto count = [&] { return hub.GetJSON("/api/v1/incidents")["incidents"].size(); };
  open();  // at home: nothing
  EXPECT_EQ(count(), 0u);
  // Switches the home mode so the next opening counts as an entry while away.
  EXPECT_EQ(hub.Command("mode away"), "ok");
  open();
  EXPECT_EQ(count(), 1u);
  // Moves hubdev's clock forward by less than an hour, so this opening falls inside the first
  // incident's hour.
  EXPECT_EQ(hub.Command("clock +59m"), "ok");
  open();
  base::Json list = hub.GetJSON("/api/v1/incidents");
  ASSERT_EQ(list["incidents"].size(), 1u) << *base::ToJson(list);
  const base::Json& rec = list["incidents"][0];
  EXPECT_EQ(rec["kind"].string_value(), "entry_signal_away");
  EXPECT_EQ(rec["entity"].string_value(), "binary_sensor.entrance_door");
  EXPECT_EQ(rec["name"].string_value(), "入户门");

  std::string file = base::JoinPath(hub.data, "incidents.json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // incidents.json is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = base::ReadFile(file).value_or("");
  // The file holds compact JSON: no newlines and no ": " separators.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);

  // The loop captures the window's rows once it has passed, then the CSV shows them.
  EXPECT_EQ(hub.Command("clock +2h"), "ok");
  // Two hours later the incident's window is over, so this pass can seal it.
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  std::string id = rec["id"].string_value();
  base::Json sealed = hub.GetJSON("/api/v1/incidents/" + id);
  // Sealed means ready, a non-empty hash and at least two captured rows.
  EXPECT_TRUE(sealed["ready"].bool_value()) << *base::ToJson(sealed);
  EXPECT_FALSE(sealed["hash"].string_value().empty());
  EXPECT_GE(sealed["rows"].size(), 2u);
  // -D - prints the response headers to stdout while -o /dev/null drops the body.
  std::string headers = hub.Curl("-D - -o /dev/null " + shellQuote(hub.url + "/api/v1/incidents/" + id + "/csv"));
  EXPECT_NE(headers.find("Content-Type: text/csv; charset=utf-8"), std::string::npos) << headers;
  std::string csv = hub.Curl(shellQuote(hub.url + "/api/v1/incidents/" + id + "/csv"));
  // The CSV starts with the UTF-8 byte order mark.
  EXPECT_TRUE(csv.starts_with("\xef\xbb\xbf")) << csv.substr(0, 20);
  // The script strips that mark, parses the rows and needs at least three, one with a cell exactly
  // equal to the door's entity id.
  std::string script = "import csv, io, sys\nrows = list(csv.reader(io.StringIO(sys.stdin.read().lstrip('\\ufeff'))))\n"
                       "assert len(rows) >= 3 and any('binary_sensor.entrance_door' in r for r in rows), rows\n"
                       "print('ok')\n";
  // printf %s pipes the CSV through unchanged; 2>&1 puts any Python error into the compared
  // output.
  EXPECT_EQ(output("printf %s " + shellQuote(csv) + " | /usr/bin/python3 -c " + shellQuote(script) + " 2>&1"), "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevGuardian, ARestartLongerThanThreeMinutesIsReported) {
  // A 2-minute gap gives no report and a 4-minute gap gives exactly one; each run gets a fresh
  // temporary directory so neither sees the other's state.
  for (auto [gap, reports] : {std::pair{"2m", 0u}, std::pair{"4m", 1u}}) {
    base::TempDir dir = base::TempDir::Make("guardian-restart-").value();
    std::string data = dir.Join("data");
    {
      Hubdev first({"--data", data});
      ASSERT_TRUE(first.Serving());
      // The scope ends the first hub, which must exit with code 0, before the second starts on the
      // same data.
      EXPECT_EQ(first.Command("tick guardian"), "ok");  // the first pass saves the picture
      EXPECT_EQ(first.Command("quit"), "ok");
      EXPECT_EQ(first.Wait().code, 0);
    }
    Hubdev again({"--data", data});
    ASSERT_TRUE(again.Serving());
    // The gap is added to the second hub's clock before its first loop pass.
    EXPECT_EQ(again.Command(std::string("clock +") + gap), "ok");
    EXPECT_EQ(again.Command("tick guardian"), "ok");
    // A second pass more than a minute later; the report count is checked only after it.
    EXPECT_EQ(again.Command("clock +61s"), "ok");
    EXPECT_EQ(again.Command("tick guardian"), "ok");
    base::Json got = again.GetJSON("/api/v1/guardian/recovery");
    ASSERT_EQ(got["reports"].size(), reports) << gap << " " << *base::ToJson(got);
    if (reports == 1) {
      // A report carries type tarvel_restart and non-empty text in both en and zh.
      EXPECT_EQ(got["reports"][0]["report"]["type"].string_value(), "tarvel_restart");
      EXPECT_FALSE(got["reports"][0]["text"]["en"].string_value().empty());
      EXPECT_FALSE(got["reports"][0]["text"]["zh"].string_value().empty());
    }
    EXPECT_EQ(again.Command("quit"), "ok");
  }
}

// A home of Home Assistant's with a weather entity forecasting rain in an hour and an
// open window cover, as the fake serves it.
std::string rainyHome() {
  // The forecast hours are anchored to the real current time so they lie ahead of hubdev's clock
  // when the guardian reads them.
  base::Time now = base::Time::Now();
  // attrs is pasted in as a raw JSON object; the timestamps and context are fixed.
  auto state = [](const char* id, const char* st, const char* attrs) {
    return std::string(R"({"entity_id":")") + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
           R"(,"last_changed":"2026-01-01T08:00:00+00:00","last_updated":"2026-01-01T08:00:00+00:00",)"
           R"("context":{"id":"c","parent_id":null,"user_id":null}})";
  };
  std::string hours;
  // Four hourly entries starting now; only hour 1 has 90 percent precipitation and the rest 10, so
  // a rainProb of 90 can only come from that hour.
  for (int h = 0; h < 4; ++h)
    hours += std::string(h ? "," : "") + R"({"datetime":")" + base::FormatRFC3339(now.Add(std::chrono::hours(h))) +
             R"(","precipitation_probability":)" + (h == 1 ? "90" : "10") + R"(,"temperature":15,"condition":"rainy"})";
  // One area, one device with one cover entity of device_class window that is open, a weather.home
  // state and forecasts keyed by that entity.
  return R"({"config":{"location_name":"Rainy Home","version":"2024.5.1","time_zone":"UTC","language":"en",)"
         R"("country":"DE","latitude":52.5,"longitude":13.4,"state":"RUNNING","unit_system":{"temperature":"°C"}},)"
         R"("areas":[{"area_id":"living","name":"Living","floor_id":null,"icon":null}],)"
         R"("devices":[{"id":"dev-cover","name":"Living window","name_by_user":null,"area_id":"living",)"
         R"("manufacturer":"Acme","model":"W1","sw_version":"1","entry_type":null,"config_entries":["e1"],)"
         R"("disabled_by":null,"via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme","w1"]]}],)"
         R"("entities":[{"entity_id":"cover.living_window","device_id":"dev-cover","area_id":null,"platform":"acme",)"
         R"("unique_id":"w1","name":null,"original_name":"Living window","disabled_by":null,"hidden_by":null,)"
         R"("entity_category":null,"has_entity_name":true,"icon":null,"labels":[]}],)"
         R"("states":[)" +
         state("cover.living_window", "open", R"({"friendly_name":"Living window","device_class":"window"})") + "," +
         state("weather.home", "rainy", R"({"friendly_name":"Home"})") + R"(],"forecasts":{"weather.home":[)" + hours +
         "]}}";
}

// Rain ahead yields one suggestion for the open cover that is not allowed by default; once the
// policy allows it, the next pass closes the cover and a later pass does not close it again.
TEST(HubdevGuardian, RainComingClosesTheOpenWindowCoverOnceWhenAllowed) {
  base::TempDir dir = base::TempDir::Make("guardian-weather-").value();
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("home.json"), rainyHome()).ok());
  fakeha::FakeOptions fo;
  fo.home = dir.Join("home.json");
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // The hub connects to the fake's WebSocket port, with the fake's token passed in the
  // environment.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())}, {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  // Waits until the hub reports the fake's home name, so the home is loaded before the first pass.
  ASSERT_EQ(awaitHomeName(hub, "Rainy Home"), "Rainy Home");
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  // The suggestion is listed with allowed false because the default policy leaves
  // closeWindowCoversOnRain off.
  EXPECT_EQ(pyCheck(send(hub, "GET", "/guardian/weather").body, R"PY(
assert d["signals"]["rainLikely"] is True and d["signals"]["rainProb"] == 90, d
kinds = [(s["kind"], s.get("entity"), s["allowed"]) for s in d["suggestions"]]
assert kinds == [("rain_open_cover", "cover.living_window", False)], kinds
assert d["policy"] == {"closeWindowCoversOnRain": False}, d
assert d["note"] == "forecasts are not certainties; nothing runs unless the policy allows it", d
)PY"),
            "ok\n");
  Answer a = send(hub, "PUT", "/guardian/weather/policy", R"({"closeWindowCoversOnRain":true})");
  // The PUT answers with the stored policy.
  EXPECT_EQ(a.body, R"({"closeWindowCoversOnRain":true})" "\n");
  // Counts cover.close_cover calls; min keeps substr in range if the reply is shorter than the "ok
  // " prefix.
  auto closes = [&] {
    std::string calls = hub.Command("calls");
    return pyCheck(calls.substr(std::min<std::size_t>(3, calls.size())),
                   "print(len([c for c in d if (c['domain'], c['service']) == ('cover', 'close_cover')]))\nexit()");
  };
  // The clock moves 61 seconds before each pass; the count stays 1 after the second pass, so the
  // cover is closed only once.
  EXPECT_EQ(hub.Command("clock +61s"), "ok");
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  EXPECT_EQ(closes(), "1\n");
  EXPECT_EQ(hub.Command("clock +61s"), "ok");
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  EXPECT_EQ(closes(), "1\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
