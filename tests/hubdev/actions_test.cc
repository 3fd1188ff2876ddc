// Device actions asked by a plugin on hubdev, and the scene preview and verified run:
// a python3 fixture plugin "Probe" (testdata/pyplugin/plugin.py, packed by the built
// tool with a stand-in go) asks for actions through the Plugin API; the lab's devices
// take the new state about 40 ms after a call; a python3 fake of Home Assistant's REST
// interface serves the scene configurations behind --ha-rest.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The action tests pack the Probe with probePacker, whose manifest probeManifest fills in with
// runtime limits and extra members, install it on a hubdev through ProbeHub, and send the running
// plugin JSON operation steps with Ask; Result and Request wrap one call that must succeed.
// DeviceOf maps an entity to the hub's device id, and loggedEvents and actionResults read the
// hub's event files. The scene tests start RESTFake, point hubdev at it, and drive the preview and
// verified-run routes through get and post, whose replies end in the HTTP status. Every test ends
// hubdev with quit.
constexpr const char kProbe[] = "demo.fixture.probe";

// The Probe's manifest: its runtime limits (a member list beginning with a comma) and
// further members (each ending in a comma).
std::string probeManifest(const std::string& limits, const std::string& extra) {
  // limits is spliced in after startup inside the runtime object and extra just before
  // dataDisclosure, which is why limits must begin with a comma and each extra member end with
  // one.
  return R"({
  "manifestVersion": 1,
  "id": ")" + std::string(kProbe) + R"(",
  "name": {"en": "Probe", "zh": "探针"},
  "description": {"en": "A plugin that asks for device actions."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background")" + limits + R"(},
  "extensions": ["ui"],
  "permissions": {"required": ["device.control", "device.state.read", "debug.read"]},)" + extra + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "history"]}
})";
}

// The Probe packed with these runtime limits.
Packer probePacker(const std::string& limits = "") {
  // The packer's first argument is ignored: every package gets the Probe manifest with these
  // limits.
  return Packer([limits](const std::string&, const std::string& extra) { return probeManifest(limits, extra); });
}

// A hubdev with the Probe installed and running; Ask hands the plugin its requests.
class ProbeHub {
 public:
  // TempDir::Make's result is dereferenced unchecked, and the package is installed only once the
  // hub reports ready, so ready_ is false if either step fails.
  ProbeHub(Packer& p, const std::string& package, std::vector<std::string> args = {})
      : tmp_(*base::TempDir::Make("hubdev-actions-")), api_(p, tmp_.Join("data"), std::move(args)) {
    ready_ = api_.ready() && api_.Install(package);
  }
  bool ready() const { return ready_; }
  Hubdev& hub() { return api_.hub(); }
  std::string data() const { return tmp_.Join("data"); }

  // The answers (status and parsed body) to the plugin's calls, in order.
  std::vector<std::pair<int, base::Json>> Ask(const std::vector<std::string>& calls) {
    std::string steps = "[";
    // Each call is wrapped by call and joined with commas; the size check is true from the second
    // call on, because the string then holds more than its opening bracket.
    for (const std::string& c : calls) steps += (steps.size() > 1 ? "," : "") + call(c);
    steps += "]";
    std::vector<std::pair<int, base::Json>> out;
    // All the steps go to the Probe in one request, with up to 90 seconds for every answer.
    const base::Json got = api_.Steps(kProbe, steps, seconds(90));
    // A missing status reads as 0 and a body that is not JSON as an empty Json, so a bad answer
    // shows up in the expectations.
    for (const base::Json& a : got.items())
      out.emplace_back(static_cast<int>(a["status"].Int64().value_or(0)),
                       base::ParseJson(a["body"].string_value()).value_or(base::Json()));
    return out;
  }
  // The result of one call that must succeed.
  base::Json Result(const std::string& call) {
    auto got = Ask({call});
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return base::Json();
    EXPECT_EQ(got[0].first, 200) << call << " " << *base::ToJson(got[0].second);
    // Only the result member is returned; a call that did not answer 200 is reported but still
    // returns whatever result holds.
    return got[0].second["result"];
  }
  base::Json Request(const std::string& device, const std::string& action, const std::string& extra = "") {
    // extra is spliced in after the action member and must begin with a comma, as the reason and
    // correlation members below do.
    return Result(R"({"op":"actions.request","args":{"device":")" + device + R"(","action":")" + action + "\"" + extra +
                  "}}");
  }
  // The hub's device id of an entity.
  std::string DeviceOf(const std::string& entity) {
    // Devices are matched by their backing entities; an entity with no device gives a readable
    // placeholder that is no device id, so requests on it fail with the entity named.
    const base::Json all = hub().GetJSON("/api/v1/devices");
    for (const base::Json& d : all["devices"].items())
      for (const base::Json& e : d["backingEntities"].items())
        if (e.string_value() == entity) return d["id"].string_value();
    return "(no device for " + entity + ")";
  }

 private:
  base::TempDir tmp_;
  APIHub api_;
  bool ready_ = false;
};

// Every event of the hub's event files.
std::vector<base::Json> loggedEvents(const std::string& data) {
  std::vector<base::Json> out;
  // A missing events directory reads as no files.
  for (const base::DirEntry& f : base::ReadDir(data + "/events").value_or(std::vector<base::DirEntry>{})) {
    std::string text = base::ReadFile(data + "/events/" + f.name).value_or("");
    // Each newline-terminated line is one event; lines that do not parse and a last line without
    // its newline are skipped.
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      if (auto e = base::ParseJson(text.substr(start, nl - start)); e.ok()) out.push_back(*e);
  }
  return out;
}

std::vector<base::Json> actionResults(const std::string& data, const std::string& device) {
  std::vector<base::Json> out;
  for (const base::Json& e : loggedEvents(data)) {
    // Only ACTION_RESULT events whose deviceIds include the given device are kept.
    if (e["type"].string_value() != "ACTION_RESULT") continue;
    for (const base::Json& d : e["deviceIds"].items())
      if (d.string_value() == device) out.push_back(e);
  }
  return out;
}

TEST(HubdevActions, APluginActionIsVerifiedExplainedAndTraced) {
  Packer packer = probePacker();
  ProbeHub h(packer, packer.Pack(kProbe));
  ASSERT_TRUE(h.ready());
  Hubdev& hub = h.hub();
  const std::string lc = h.DeviceOf("light.living_ceiling"), lf = h.DeviceOf("light.living_floor");

  // The empty reason leaves the explanation without a because clause; compare the long-reason
  // unlock further down.
  base::Json r = h.Request(lc, "turnOn", R"(,"reason":"","correlation":"c-1")");
  EXPECT_TRUE(r["permitted"].bool_value()) << *base::ToJson(r);
  EXPECT_EQ(r["outcome"].string_value(), "success_verified");
  EXPECT_TRUE(r["verified"].bool_value());
  // The latency bounds bracket the lab's delay before a device takes its new state, and the
  // explanation must quote the same figure.
  const std::int64_t ms = r["latencyMs"].Int64().value_or(0);
  EXPECT_GE(ms, 30);
  EXPECT_LE(ms, 1000);
  EXPECT_EQ(r["explanation"]["en"].string_value(),
            "Probe asked to switch on 客厅吸顶灯. Tarvel permitted the action. The device reported the change " +
                std::to_string(ms) + " ms later. Action verified.");
  EXPECT_EQ(r["explanation"]["zh"].string_value(),
            "Probe 请求打开客厅吸顶灯。Tarvel 允许了这个操作。设备在 " + std::to_string(ms) + " 毫秒后报告了变化，已确认。");
  const std::string trace = r["trace"].string_value();
  // A trace is pa_ and twelve more characters, fifteen in all.
  EXPECT_EQ(trace.size(), 15u);
  EXPECT_TRUE(trace.starts_with("pa_")) << trace;

  // The day's event file holds the verified result, attributed to the plugin.
  std::vector<base::Json> results;
  // The event may reach the file after the call returns, so the file is polled for up to ten
  // seconds; results keeps what the last poll read.
  eventually([&] { return !(results = actionResults(h.data(), lc)).empty(); }, seconds(10));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["payload"]["via"].string_value(), std::string("plugin:") + kProbe + "@1.0.0");
  EXPECT_EQ(results[0]["payload"]["outcome"].string_value(), "success_verified");

  // The preview changes nothing and spends nothing.
  base::Json preview = h.Result(R"({"op":"actions.preview","args":{"device":")" + lc +
                                R"(","action":"setBrightness","params":{"brightness":50}}})");
  // setBrightness at 50 becomes the light.turn_on capability with brightness_pct 50; current shows
  // the light as on from the first request.
  EXPECT_EQ(*base::ToJson(preview["effect"]),
            R"({"capability":"light.turn_on","params":{"brightness_pct":50}})")
      << *base::ToJson(preview);
  EXPECT_TRUE(preview["permitted"].bool_value());
  EXPECT_EQ(preview["current"]["power"].bool_value(), true);

  // A device that never reports the change: the call is sent twice, then given up.
  EXPECT_EQ(hub.Command("fail light.living_floor timeout"), "ok");
  r = h.Request(lf, "turnOn");
  EXPECT_EQ(r["outcome"].string_value(), "timed_out");
  EXPECT_FALSE(r["verified"].bool_value());
  EXPECT_NE(r["explanation"]["en"].string_value().find("The device did not report the change in time: not verified."),
            std::string::npos);
  eventually([&] { return !(results = actionResults(h.data(), lf)).empty(); }, seconds(10));
  ASSERT_EQ(results.size(), 1u);
  // The call was sent twice before giving up, and the reason quotes the 6 second wait.
  EXPECT_EQ(results[0]["payload"]["attempts"].Int64(), 2);
  EXPECT_EQ(results[0]["payload"]["reason"].string_value(), "the device did not report the change within 6s");

  // The debug timeline shows both requests with their traces.
  base::Json timeline = h.Result(R"({"op":"debug.timeline","args":{"device":")" + lc + R"("}})");
  // The timeline is for the ceiling light only, so one plugin action step is expected, its turnOn;
  // the preview leaves none.
  int steps = 0;
  for (const base::Json& s : timeline["steps"].items()) {
    if (s["kind"].string_value() != "plugin_action") continue;
    ++steps;
    EXPECT_EQ(s["type"].string_value(), "PLUGIN_ACTION");
    EXPECT_EQ(s["data"]["trace"].string_value(), trace);
    EXPECT_EQ(s["data"]["outcome"].string_value(), "success_verified");
    EXPECT_EQ(s["kindLabel"]["en"].string_value(), "plugin request");
    EXPECT_TRUE(s["text"].string_value().starts_with("Probe asked to switch on 客厅吸顶灯."));
  }
  EXPECT_EQ(steps, 1);

  base::Json metrics = hub.GetJSON(std::string("/api/v1/store/installed/") + kProbe + "/metrics")["metrics"];
  // Two requests count, ceiling and floor, with one failure, the floor light's timeout; the
  // preview counts as neither.
  EXPECT_EQ(metrics["actionRequests"].Int64(), 2);
  EXPECT_EQ(metrics["actionFailures"].Int64(), 1);
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevActions, TheSafetyGateAndTheHomeModeRefuse) {
  Packer packer = probePacker();
  ProbeHub h(packer, packer.Pack(kProbe));
  ASSERT_TRUE(h.ready());
  Hubdev& hub = h.hub();
  EXPECT_EQ(hub.Command("state lock.front_door locked"), "ok");
  EXPECT_EQ(hub.Command("state alarm_control_panel.home disarmed"), "ok");
  EXPECT_EQ(hub.Command(R"(state cover.garage closed {"device_class":"garage","supported_features":3})"), "ok");
  EXPECT_EQ(hub.Command("state switch.kettle off"), "ok");
  // A reload builds the home model again, the new entities with it.
  EXPECT_EQ(hub.Command("ha down"), "ok");
  EXPECT_EQ(hub.Command("ha up"), "ok");
  const std::string lock = h.DeviceOf("lock.front_door"), alarm = h.DeviceOf("alarm_control_panel.home"),
                    garage = h.DeviceOf("cover.garage"), kettle = h.DeviceOf("switch.kettle"),
                    lc = h.DeviceOf("light.living_ceiling");
  // never follows a refused action's name, while keep is the refusal by kind of device.
  const std::string never = " (locks, alarms and garage doors stay with people)";
  const std::string keep = "safety: plugins cannot control locks, alarm panels or garage doors";
  struct Case {
    std::string device, action, refusal;
  };
  const Case cases[] = {
      {lc, "unlock", "safety: plugins can never unlock" + never},
      {lock, "open", "safety: plugins can never open" + never},
      {garage, "open", "safety: plugins can never open" + never},
      {alarm, "turnOn", "safety: plugins can never turnOn" + never},
      {lock, "turnOn", keep},
  };
  // Unlock on a light and open on a lock or garage are refused by the action alone, as is turnOn
  // on the alarm, while turnOn on the lock gets the refusal by device kind.
  for (const Case& c : cases) {
    base::Json r = h.Request(c.device, c.action);
    EXPECT_FALSE(r["permitted"].bool_value()) << c.device << " " << c.action;
    EXPECT_EQ(r["outcome"].string_value(), "rejected_by_policy") << c.device << " " << c.action;
    EXPECT_EQ(r["refusal"].string_value(), c.refusal) << c.device << " " << c.action;
    // " Tarvel refused: " is 17 characters and the closing period one more, so finding it at the
    // size minus the refusal's length minus 18 shows that the refusal sentence ends the
    // explanation.
    EXPECT_EQ(r["explanation"]["en"].string_value().find(" Tarvel refused: " + c.refusal + "."),
              r["explanation"]["en"].string_value().size() - c.refusal.size() - 18);
  }
  // A long reason is kept as its first 200 bytes.
  base::Json cut = h.Request(lc, "unlock", R"(,"reason":")" + std::string(300, 'x') + "\"");
  EXPECT_EQ(cut["explanation"]["en"].string_value(), "Probe asked to unlock 客厅吸顶灯 because " + std::string(200, 'x') +
                                                        ". Tarvel refused: safety: plugins can never unlock" + never + ".");
  EXPECT_EQ(cut["explanation"]["zh"].string_value(), "Probe 请求unlock客厅吸顶灯，原因：" + std::string(200, 'x') +
                                                        "。Tarvel 拒绝了：safety: plugins can never unlock" + never + "。");

  // The same refusal on an offline device.
  EXPECT_EQ(hub.Command("state lock.front_door unavailable"), "ok");
  // Offline, the outcome reads device_unavailable, yet the safety refusal is still given.
  base::Json offline = h.Request(lock, "unlock");
  EXPECT_EQ(offline["outcome"].string_value(), "device_unavailable");
  EXPECT_EQ(offline["refusal"].string_value(), "safety: plugins can never unlock" + never);

  // Vacation: appliances stay off, lights may still come on.
  EXPECT_EQ(hub.Command("mode vacation"), "ok");
  // In vacation mode the kettle is refused while the ceiling light still turns on and verifies.
  base::Json appliance = h.Request(kettle, "turnOn");
  EXPECT_EQ(appliance["refusal"].string_value(), "vacation mode: plugins do not switch appliances on");
  EXPECT_EQ(appliance["outcome"].string_value(), "rejected_by_policy");
  EXPECT_EQ(h.Request(lc, "turnOn")["outcome"].string_value(), "success_verified");

  // The refusals are in the plugin's own log.
  int warned = 0;
  // Seven safety refusals reach the log: the five cases, the long-reason unlock and the offline
  // unlock; the vacation refusal begins differently and is not counted.
  const base::Json logs = hub.Logs(kProbe);
  for (const base::Json& e : logs.items())
    warned += e["message"].string_value().starts_with("action refused: safety: ");
  EXPECT_EQ(warned, 7);

  // Unknown devices and bad requests are operation errors.
  auto bad = h.Ask({R"({"op":"actions.request","args":{"device":"nope","action":"turnOn"}})",
                    R"({"op":"actions.preview","args":{"device":"nope","action":"turnOn"}})"});
  ASSERT_EQ(bad.size(), 2u);
  for (const auto& [status, body] : bad) {
    EXPECT_EQ(status, 404);
    EXPECT_EQ(*base::ToJson(body), R"({"error":{"code":"not_found","message":"no such device"}})");
  }
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevActions, WithoutVerificationAndWithASpentBudget) {
  // A budget of one action a minute, with verification switched off by flag, makes the first
  // request succeed unverified and the second answer 429.
  Packer packer = probePacker(R"(, "limits": {"actionsPerMinute": 1})");
  ProbeHub h(packer, packer.Pack(kProbe),
             {"--flags", "actionVerification=false"});
  ASSERT_TRUE(h.ready());
  const std::string lc = h.DeviceOf("light.living_ceiling");
  base::Json r = h.Request(lc, "turnOn");
  EXPECT_TRUE(r["permitted"].bool_value());
  EXPECT_EQ(r["outcome"].string_value(), "success_unverified");
  EXPECT_FALSE(r["verified"].bool_value());
  auto spent = h.Ask({R"({"op":"actions.request","args":{"device":")" + lc + R"(","action":"turnOff"}})"});
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].first, 429);
  EXPECT_EQ(*base::ToJson(spent[0].second),
            R"({"error":{"code":"rate_limited","message":"too many device actions: slow down"}})");
  // Only the first request left a trace.
  base::Json timeline = h.Result(R"({"op":"debug.timeline"})");
  // The rate-limited request leaves no plugin_action step, so one trace is counted across the
  // whole timeline.
  int traces = 0;
  for (const base::Json& s : timeline["steps"].items()) traces += s["kind"].string_value() == "plugin_action";
  EXPECT_EQ(traces, 1);
  base::Json metrics = h.hub().GetJSON(std::string("/api/v1/store/installed/") + kProbe + "/metrics")["metrics"];
  EXPECT_EQ(metrics["actionFailures"].Int64(), 1) << "an unverified action counts as a failure";
  // The 429 is counted as rate limited, apart from the failures.
  EXPECT_EQ(metrics["rateLimited"].Int64(), 1);
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

TEST(HubdevActions, AViewToggleActsForThePersonThroughTheActionRoad) {
  Packer packer = probePacker();
  // A UI entry in the manifest and its view file are packed together; the view's toggle drives the
  // power capability of the device each request names.
  const std::string ui = R"(
  "ui": [{"id": "main", "title": {"en": "Main"}, "file": "ui/main.json", "placement": "plugin"}],)";
  const std::string view = R"({"schema": 1, "title": {"en": "Main"}, "components": [
    {"type": "toggle", "id": "power", "label": {"en": "Light"}, "capability": "power", "device": "{device}"}]})";
  ProbeHub h(packer, packer.Pack(kProbe, ui, {{"ui/main.json", view}}));
  ASSERT_TRUE(h.ready());
  Hubdev& hub = h.hub();
  const std::string lc = h.DeviceOf("light.living_ceiling");
  // value is spliced raw into the JSON body, so true stays a boolean and "true" with quotes
  // becomes a string.
  auto use = [&](const std::string& value) {
    return hub.Post(std::string("/api/v1/store/installed/") + kProbe + "/views/main/action",
                    R"({"component":"power","device":")" + lc + R"(","value":)" + value + "}");
  };
  // The person's use is explained as a request from Probe, giving the person's use as the reason.
  std::string on = use("true");
  EXPECT_TRUE(on.ends_with(" 200")) << on;
  EXPECT_NE(on.find(R"("outcome":"success_verified")"), std::string::npos) << on;
  EXPECT_NE(on.find("Probe asked to switch on 客厅吸顶灯 because the person used Probe."), std::string::npos) << on;
  // The quoted string is not a boolean true, so this use switches the light off, as the device
  // state then shows.
  std::string off = use(R"("true")");
  EXPECT_NE(off.find("Probe asked to switch off 客厅吸顶灯"), std::string::npos) << off;
  EXPECT_EQ(hub.GetJSON("/api/v1/devices/" + lc)["state"]["power"].bool_value(), false) << "a string turns it off";

  // A member limited to the bedroom: the plugin acting for them is refused.
  std::string added = hub.Post("/api/v1/members", R"({"name":"kid","password":"kid-password","rooms":["bedroom"]})");
  // The new member may control only the bedroom, so the plugin acting for them on the living room
  // light must be refused.
  ASSERT_TRUE(added.ends_with(" 201")) << added;
  // The kid's cookie jar sits beside the data directory, apart from the default jar that get uses.
  const std::string jar = shellQuote(h.data() + "/../kid-jar");
  output("curl -s -c " + jar + R"( -X POST -H 'Content-Type: application/json' -d '{"username":"kid","password":"kid-password"}' )" +
         shellQuote(hub.url + "/api/v1/auth/login"));
  std::string refused = output("curl -s -w ' %{http_code}' -b " + jar + " -X POST -H 'Content-Type: application/json' -d " +
                               shellQuote(R"({"component":"power","device":")" + lc + R"(","value":true})") + " " +
                               shellQuote(hub.url + "/api/v1/store/installed/" + kProbe + "/views/main/action"));
  // The last four characters, the space and status code added by curl's -w, are cut off before the
  // python assertions read the body as d.
  EXPECT_EQ(pyCheck(refused.substr(0, refused.size() - 4), R"PY(
r = d["result"]
assert r["permitted"] is False and r["outcome"] == "rejected_by_policy" and r["verified"] is False, r
assert r["refusal"] == "kid may not control 客厅吸顶灯", r
assert r["explanation"]["en"].endswith(" Tarvel refused: kid may not control 客厅吸顶灯."), r
)PY"),
            "ok\n")
      << refused;
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// A fake of Home Assistant's REST interface that serves scene configurations.
constexpr const char kRESTFake[] = R"PY(
import http.server, json, sys
configs = json.loads(sys.argv[1])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        prefix = "/api/config/scene/config/"
        key = self.path[len(prefix):] if self.path.startswith(prefix) else None
        body = json.dumps(configs[key]) if key in configs else '{"message":"Resource not found"}'
        self.send_response(200 if key in configs else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Spawns python3 running the REST fake with the configurations as its argument and takes url from
// the port it prints; if the spawn fails url stays empty, which the scene test checks first.
class RESTFake {
 public:
  explicit RESTFake(const std::string& configs) {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", kRESTFake, configs};
    o.out = base::Stdio::Pipe();
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    // Reading one byte at a time stops exactly at the newline; the server binds port 0, so the
    // port it prints is the one the system picked.
    char c;
    while (::read(proc_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    url = "http://127.0.0.1:" + line;
  }
  ~RESTFake() {
    // The fake gets up to two seconds to exit once terminated.
    if (proc_) proc_->Terminate(milliseconds(2000));
  }
  std::string url;

 private:
  base::ProcessPtr proc_;
};

// Without a jar the one beside the data directory is used; curl adds a space and the status code,
// and each request is cut off after 60 seconds.
std::string get(Hubdev& hub, const std::string& path, const std::string& jar = "") {
  return output("curl -s --max-time 60 -w ' %{http_code}' -b " +
                (jar.empty() ? shellQuote(hub.data + "/../jar") : jar) + " " + shellQuote(hub.url + path));
}
// The POST goes through hub.Curl with the same status suffix and time limit.
std::string post(Hubdev& hub, const std::string& path) {
  return hub.Curl("-X POST --max-time 60 -w ' %{http_code}' " + shellQuote(hub.url + path));
}

TEST(HubdevScenes, PreviewAndVerifiedRun) {
  // evening1 sets both living lights, the ceiling with brightness 255 and the floor by a bare
  // state, while night1 sets the bedroom light, which the living-room member below may not
  // control.
  RESTFake rest(R"({"evening1": {"id": "evening1", "name": "Evening", "entities": {
      "light.living_ceiling": {"state": "on", "brightness": 255, "friendly_name": "x"},
      "light.living_floor": "on"}},
    "night1": {"entities": {"light.bedroom": "on"}}})");
  ASSERT_FALSE(rest.url.empty());
  Hubdev hub({"--data", "DATA", "--ha-rest", rest.url});
  ASSERT_TRUE(hub.Serving());
  // Each scene's id is the key its configuration is fetched by; scene.plain's id, missing, is no
  // key in the configurations, so the fake answers 404 and its targets stay unknown.
  EXPECT_EQ(hub.Command(R"(state scene.evening 2024-05-01T18:00:00 {"friendly_name":"Evening * cosy","id":"evening1","entity_id":["light.living_ceiling","light.living_floor"]})"),
            "ok");
  EXPECT_EQ(hub.Command(R"(state scene.plain 2024-05-01T18:00:00 {"id":"missing","entity_id":["light.living_ceiling","light.living_floor"]})"),
            "ok");
  EXPECT_EQ(hub.Command(R"(state scene.night 2024-05-01T18:00:00 {"id":"night1","entity_id":["light.bedroom","light.living_ceiling"]})"),
            "ok");

  // The preview turns brightness 255 into on 100% and brightness_pct 100, while the floor light's
  // bare on gives a call without data.
  std::string plan = get(hub, "/api/v1/scenes/scene.evening/preview");
  ASSERT_TRUE(plan.ends_with(" 200")) << plan;
  EXPECT_EQ(pyCheck(plan.substr(0, plan.size() - 4), R"PY(
assert d["scene"] == "scene.evening" and d["name"] == "Evening · cosy" and d["knownTargets"] is True, d
steps = d["steps"]
assert [s["entity"] for s in steps] == ["light.living_ceiling", "light.living_floor"], steps
c, f = steps
assert c["status"] == "planned" and c["current"] == "off" and c["preview"] == "on 100%" and c["change"] is True, c
assert c["call"] == {"domain": "light", "service": "turn_on", "entityId": "light.living_ceiling", "data": {"brightness_pct": 100}}, c
assert c["room"] == "living" and c["roomName"] == "客厅" and c["name"] == "客厅吸顶灯", c
assert f["call"] == {"domain": "light", "service": "turn_on", "entityId": "light.living_floor"}, f
assert [r["room"] for r in d["rooms"]] == ["living"], d["rooms"]
assert d["unavailable"] == [] and d["warnings"] == [], d
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("calls"), "ok []") << "a preview sends nothing";

  // The floor light is made never to report, so the verified run ends partial with that step
  // conflicted.
  EXPECT_EQ(hub.Command("fail light.living_floor timeout"), "ok");
  std::string run = post(hub, "/api/v1/scenes/scene.evening/run-verified");
  ASSERT_TRUE(run.ends_with(" 200")) << run;
  EXPECT_EQ(pyCheck(run.substr(0, run.size() - 4), R"PY(
assert d["scene"] == "scene.evening" and d["outcome"] == "partial", d
steps = {s["entity"]: s for s in d["steps"]}
assert steps["light.living_ceiling"]["outcome"] == "success_verified", steps
# A light still off when the 8 s are up is reported with what the wait saw.
f = steps["light.living_floor"]
assert f["outcome"] == "conflicted" and f["expected"] == "on" and f["reason"] == "the device reports off", f
assert d["steps"][-1]["entity"] == "light.living_floor", "the step that waited longest ends last"
assert "warnings" not in d, d
)PY"),
            "ok\n");

  // Without a configuration the scene still runs, watching nothing.
  std::string unknown = get(hub, "/api/v1/scenes/scene.plain/preview");
  EXPECT_EQ(pyCheck(unknown.substr(0, unknown.size() - 4), R"PY(
assert [s["status"] for s in d["steps"]] == ["unknown_target", "unknown_target"], d["steps"]
assert d["knownTargets"] is False, d
assert d["warnings"] == ["Home Assistant did not say what this scene sets: the preview lists its devices only"], d
)PY"),
            "ok\n");
  // With no known target the run has nothing to wait for and ends as nothing_to_do with the same
  // warning.
  std::string nothing = post(hub, "/api/v1/scenes/scene.plain/run-verified");
  EXPECT_EQ(pyCheck(nothing.substr(0, nothing.size() - 4), R"PY(
assert d["outcome"] == "nothing_to_do", d
assert [s["outcome"] for s in d["steps"]] == ["unknown_target", "unknown_target"], d
assert d["warnings"] == ["Home Assistant did not say what this scene sets: the preview lists its devices only"], d
)PY"),
            "ok\n");

  // A non-scene entity gets a different 404 message from the preview than from the run, and an
  // unknown scene gets no such scene from both.
  EXPECT_EQ(get(hub, "/api/v1/scenes/light.x/preview"),
            R"({"error":{"code":"not_found","message":"previews are for scenes"}})" "\n 404");
  EXPECT_EQ(post(hub, "/api/v1/scenes/light.x/run-verified"),
            R"({"error":{"code":"not_found","message":"no such scene"}})" "\n 404");
  EXPECT_EQ(get(hub, "/api/v1/scenes/scene.gone/preview"),
            R"({"error":{"code":"not_found","message":"no such scene"}})" "\n 404");

  // A member limited to the living room may not preview a scene that sets the bedroom.
  std::string added = hub.Post("/api/v1/members", R"({"name":"kid","password":"kid-password","rooms":["living"]})");
  ASSERT_TRUE(added.ends_with(" 201")) << added;
  const std::string jar = shellQuote(hub.data + "/../kid-jar");
  output("curl -s -c " + jar + R"( -X POST -H 'Content-Type: application/json' -d '{"username":"kid","password":"kid-password"}' )" +
         shellQuote(hub.url + "/api/v1/auth/login"));
  // The member limited to living may not preview night, which sets the bedroom light, yet may
  // preview evening, which sets living lights only.
  EXPECT_EQ(get(hub, "/api/v1/scenes/scene.night/preview", jar),
            R"({"error":{"code":"not_allowed","message":"this scene includes devices you cannot control"}})" "\n 403");
  EXPECT_TRUE(get(hub, "/api/v1/scenes/scene.evening/preview", jar).ends_with(" 200"));
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevScenes, WithoutTheIntelligence) {
  Hubdev hub({"--data", "DATA", "--no-intel"});
  ASSERT_TRUE(hub.Serving());
  // With --no-intel both scene routes answer this same 404 with the intel_off code.
  const std::string off = R"({"error":{"code":"intel_off","message":"Home intelligence is not enabled on this Tarvel OS"}})" "\n 404";
  EXPECT_EQ(get(hub, "/api/v1/scenes/scene.evening/preview"), off);
  EXPECT_EQ(post(hub, "/api/v1/scenes/scene.evening/run-verified"), off);
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
