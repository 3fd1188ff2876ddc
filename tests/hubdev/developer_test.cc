// The developer operations, the developer tools and net.fetch on hubdev, from a real
// plugin process: the python3 fixture of testdata/pyplugin (see pluginapi_test.cc for how
// it is driven) packed with a stand-in `go`, as a developer plugin or, signed for the
// official key id that hubdev --official-key trusts, as an OFFICIAL one. net.fetch's
// destinations are python web servers at 10.200.0.2 and 203.0.113.10 inside a private
// network and mount namespace (`unshare -nm`, root only), with /etc/hosts and the CA
// bundle bind-mounted; without root those tests skip (the address rules run as gtest
// tables in src/api/plugin_fetch_test.cc).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

extern char** environ;

namespace tarvel {
namespace {

using namespace hubdevtest;

// The probe's id carries the com.tarvel publisher, so its package is signed with the official
// packer; the fetcher's id carries demo.fixture and is signed with an enrolled developer key.
constexpr const char kProbe[] = "com.tarvel.devprobe";
constexpr const char kFetcher[] = "demo.fixture.fetcher";

// Builds the manifest by pasting strings, so permissions must already be JSON array text. Extra
// must be empty or a run of members that ends with a comma, because it sits between the
// permissions object and "dataDisclosure". With extra "" the result reads `"permissions":
// {"required": [...]},` and then the "dataDisclosure" line.
std::string manifest(const std::string& id, const std::string& publisher, const std::string& permissions,
                     const std::string& extra = "") {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Developer probe"},
  "description": {"en": "A plugin the developer API's tests run."},
  "version": "1.0.0",
  "publisher": ")" + publisher + R"(",
  "category": "developer-tools",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": )" + permissions + R"(},)" + extra + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "optional", "categories": ["household_state"]}
})";
}

// The official probe: it inspects the hub and injects events.
std::string probeManifest() {
  // developer.inject answers with permission developer.synthetic, as the ops listing below
  // asserts. The flags, plugins and ops calls run under developer.inspect.
  return manifest(kProbe, "com.tarvel", R"(["developer.inspect", "developer.synthetic"])");
}

// The fetcher: a declared Internet domain (and names that resolve where they must not),
// and its home-network host.
std::string fetcherManifest() {
  // The extra text ends with a comma, as manifest needs. Inside the namespace, fetchChecks' hosts
  // file maps private, loop and cgn to a private, a loopback and a 100.64 address. Only
  // api.example.test reaches a receiver. The "hub" host setting is later set to the LAN receiver,
  // and apiKey to owner-secret.
  return manifest(kFetcher, "demo.fixture", R"(["network.outbound", "network.lan"])",
                  R"(
  "network": {"domains": ["api.example.test", "private.example.test", "loop.example.test", "cgn.example.test"],
              "lan": true},
  "settings": [{"key": "hub", "type": "host", "label": {"en": "Hub"}},
               {"key": "apiKey", "type": "secret", "label": {"en": "API key"}}],)");
}

// The fixture signed with the official test key (for com.tarvel packages) and with a
// developer's key.
struct Packers {
  // official signs for kOfficialKeyID, and its PublicKeyFile is what a test passes to
  // --official-key. dev's publicKey has to be enrolled through /api/v1/store/dev/keys before its
  // packages install.
  Packer official{nullptr, kOfficialKeyID};
  Packer dev;
};

// One hubdev with the fixture installed; the plugin gets its steps through todo/N.json.
class DevHub {
 public:
  // withData puts "--data DATA" in front of the caller's arguments before Hubdev starts. Serving()
  // is read once here, so each test asserts ready() before using the hub.
  DevHub(std::vector<std::string> args, std::vector<std::string> env = {}) : hub_(withData(std::move(args)), env) {
    ready_ = hub_.Serving();
  }
  bool ready() const { return ready_; }
  Hubdev& hub() { return hub_; }
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& extra = "") {
    // The -w format writes a space and the status after the body, so Send's answers read "BODY
    // STATUS" (for example `{"ok":true,"response":null}` then a newline and " 200"). This is the
    // reverse of Steps' "STATUS BODY". Extra comes before the body flags and carries bearer
    // headers.
    std::string args = "-X " + method + " -w ' %{http_code}' " + extra;
    // The body passes through a shell, hence the quoting. The JSON content type is sent only when
    // there is a body.
    if (!body.empty()) args += " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
    return hub_.Curl(args + " " + shellQuote(hub_.url + path));
  }
  // The EXPECT records a failed install in the test log. The returned bool lets callers ASSERT and
  // stop there.
  bool Install(const std::string& package) {
    std::string got = hub_.InstallPackage(package);
    EXPECT_TRUE(got.ends_with(" 200")) << got;
    return got.ends_with(" 200");
  }
  // The answers to one list of steps, each as "STATUS BODY".
  std::vector<std::string> Steps(const std::string& id, const std::string& steps) {
    const std::string work = hub_.data + "/plugins/work/" + id;
    const std::string n = std::to_string(++steps_);
    EXPECT_TRUE(base::WriteFileAtomic(work + "/todo/" + n + ".json", steps).ok());
    const std::string done = work + "/done/" + n + ".json";
    // If no answer appears within 60 seconds, or the done file does not parse, out comes back
    // empty and the caller's size assertion fails.
    EXPECT_TRUE(eventually([&] { return base::Exists(done); }, std::chrono::seconds(60))) << steps;
    std::vector<std::string> out;
    auto parsed = base::ParseJson(base::ReadFile(done).value_or("[]"));
    for (const base::Json& a : parsed.ok() ? parsed->items() : std::vector<base::Json>{}) {
      std::string body = a["body"].string_value();
      // One trailing newline of the body is dropped so answers compare to one-line literals. A
      // missing status reads as 0.
      if (!body.empty() && body.back() == '\n') body.pop_back();
      out.push_back(std::to_string(a["status"].Int64().value_or(0)) + " " + body);
    }
    return out;
  }

 private:
  static std::vector<std::string> withData(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", "DATA"});
    return args;
  }
  Hubdev hub_;
  bool ready_ = false;
  int steps_ = 0;
};

// Args must already be JSON text. For example, call("developer.flags") gives
// {"body":{"op":"developer.flags","args":{}}}.
std::string call(const std::string& op, const std::string& args = "{}") {
  return R"({"body":{"op":")" + op + R"(","args":)" + args + "}}";
}

// The python checks on the body of an answer "STATUS BODY" that must be 200.
std::string check200(const std::string& answer, const std::string& checks) {
  // rfind at position 0 is a prefix test. substr(4) removes "200 " and hands the bare JSON to
  // pyCheck, which answers "ok\n" when every assert holds.
  if (answer.rfind("200 ", 0) != 0) return "not 200: " + answer;
  return pyCheck(answer.substr(4), checks);
}

TEST(HubdevDeveloper, AnOfficialPluginInspectsTheHubAndInjectsEvents) {
  Packers packer;
  DevHub h({"--official-key", packer.official.PublicKeyFile()});
  ASSERT_TRUE(h.ready());
  ASSERT_TRUE(h.Install(packer.official.PackManifest(kProbe, probeManifest())));
  // All eight calls go in one step file, and the answers come back in the same order. Indices 0 to
  // 7 below follow the order of the calls.
  std::vector<std::string> got = h.Steps(kProbe, "[" +
      call("developer.inject", R"({"type":" door_knock ","room":" living ","device":"dev-1","text":" hello "})") + "," +
      call("developer.inject", R"({"type":"door_knock"})") + "," +
      call("developer.inject", R"({"type":")" + std::string(61, 'a') + R"("})") + "," +
      call("developer.inject", R"({"type":7})") + "," + call("developer.flags") + "," +
      call("developer.plugins") + "," + call("developer.ops") + "," + call("developer.tools") + "]");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(check200(got[0], R"PY(
r = d["result"]
assert r["ok"] is True and r["synthetic"] is True, r
assert r["id"].startswith("syn_") and len(r["id"]) == 16 and all(c in "0123456789abcdef" for c in r["id"][4:]), r
)PY"), "ok\n");
  // The first id is kept to pick its event out of the live log later, where its trimmed room,
  // device and text are checked.
  const std::string first = base::ParseJson(got[0].substr(4)).value()["result"]["id"].string_value();
  const std::string second = base::ParseJson(got[1].substr(4)).value()["result"]["id"].string_value();
  EXPECT_NE(first, second);
  // A type of 61 characters and a numeric type both get the same bad_request answer as a missing
  // type.
  for (int i : {2, 3})
    EXPECT_EQ(got[i], R"(400 {"error":{"code":"bad_request","message":"type is required"}})");
  EXPECT_EQ(check200(got[4], R"PY(
r = d["result"]
assert r["synthetic"] is True and r["edition"] == "home", r
assert list(r["plugins"]) == ["pluginPlatform", "pluginStore", "localPluginDevelopment",
                              "experimentalPluginActions", "openWrtWriteActions", "communityPlugins"], r
assert r["plugins"]["pluginPlatform"] is True and r["plugins"]["openWrtWriteActions"] is False, r
)PY"), "ok\n");
  EXPECT_EQ(check200(got[5], R"PY(
r = d["result"]
assert r["synthetic"] is True, r
[p] = r["plugins"]
assert list(p) == ["id", "version", "tier", "source", "state", "enabled", "health", "healthMessage",
                   "granted", "lastError", "restarts", "errors"], p
assert (p["id"], p["tier"], p["state"], p["restarts"]) == ("com.tarvel.devprobe", "OFFICIAL", "RUNNING", 0), p
assert p["granted"] == ["developer.inspect", "developer.synthetic"], p
)PY"), "ok\n");
  // The op count is pinned exactly, so adding or removing an op changes this test. The last three
  // names are pinned too.
  EXPECT_EQ(check200(got[6], R"PY(
ops = d["result"]["ops"]
assert len(ops) == 74, len(ops)
names = [o["name"] for o in ops]
assert names[-3:] == ["fp.snapshot", "fp.wait", "fp.perf"], names[-3:]
inject = ops[names.index("developer.inject")]
assert inject == {"name": "developer.inject", "permission": "developer.synthetic", "write": True,
                  "stability": "experimental",
                  "doc": inject["doc"]} and inject["doc"].startswith("Inject a synthetic event"), inject
)PY"), "ok\n");
  // An empty tools list is expected on a hub where no plugin declares tools.
  EXPECT_EQ(got[7], R"(200 {"result":{"tools":[]}})");

  // Both events are in the log as injected, the text trimmed and the type upper-cased.
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/live/events?type=DOOR_KNOCK")),
                    "ev = sorted((e for e in d['events']), key=lambda e: e['id'])\n"
                    "assert len(ev) == 2, d\n"
                    "e = [x for x in ev if x['id'] == '" + first + "'][0]\n"
                    "assert e['source'] == 'synthetic:com.tarvel.devprobe', e\n"
                    "assert e['roomId'] == 'living' and e['deviceIds'] == ['dev-1'], e\n"
                    "assert e['payload'] == {'synthetic': True, 'text': 'hello'}, e\n"
                    "assert e['schemaVersion'] == 1 and 'entityIds' not in e, e"),
            "ok\n");
  // quit stops hubdev, and the command answers "ok".
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

// No --official-key and no Home Assistant address, so the hub runs the synthetic lab home.
TEST(HubdevDeveloper, DevToolsOnTheSyntheticHome) {
  DevHub h({});
  ASSERT_TRUE(h.ready());
  // The query " LIVING " is sent with its spaces encoded. The Python check then expects only
  // entities whose id or lower-cased friendly name contains "living".
  std::string states = h.Send("GET", "/api/v1/dev/states?q=%20LIVING%20");
  ASSERT_TRUE(states.ends_with(" 200")) << states;
  // The last four characters, " 200", are cut off before the body is parsed as JSON.
  EXPECT_EQ(pyCheck(states.substr(0, states.size() - 4), R"PY(
assert d["total"] == 19, d["total"]
ids = [s["entity_id"] for s in d["states"]]
assert ids and ids == sorted(ids), ids
for s in d["states"]:
    assert "living" in s["entity_id"] or "living" in s["attributes"].get("friendly_name", "").lower(), s
assert "light.living_ceiling" in ids, ids
)PY"), "ok\n");
  // Without q the same total of 19 comes back, and every state is listed.
  EXPECT_EQ(pyCheck(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/dev/states")),
                    "assert len(d['states']) == d['total'] == 19, d"),
            "ok\n");

  EXPECT_EQ(h.Send("POST", "/api/v1/dev/call", R"({"service":"light.turn_on","target":{"entity_id":"light.living_ceiling"},"data":{"brightness":40}})"),
            R"({"ok":true,"response":null})" "\n 200");
  // The hubdev "calls" command lists what the hub forwarded to Home Assistant. The forwarded call
  // must keep the domain, service, entity and data of the request.
  EXPECT_NE(h.hub().Command("calls").find(
                R"({"domain":"light","service":"turn_on","entities":["light.living_ceiling"],"data":{"brightness":40}})"),
            std::string::npos);
  // Upper case, a missing domain or action, a space, and a third dotted part are all refused with
  // the same bad_service answer.
  for (const char* bad : {"Light.turn_on", "light", "light.", ".turn_on", "light.turn on", "light.turn_on.x"})
    EXPECT_EQ(h.Send("POST", "/api/v1/dev/call", std::string(R"({"service":")") + bad + R"("})"),
              R"({"error":{"code":"bad_service","message":"an action is written domain.action, e.g. light.turn_on"}})"
              "\n 400")
        << bad;
  // Truncated JSON is refused as bad_request before the service name is looked at.
  std::string unread = h.Send("POST", "/api/v1/dev/call", "{\"service\":");
  EXPECT_TRUE(unread.ends_with(" 400") && unread.find(R"("code":"bad_request")") != std::string::npos) << unread;

  // A template of only spaces and one of 20001 characters are both refused. The real-home test
  // below shows that 20000 characters are sent.
  for (const std::string& tpl : {std::string("   "), std::string(20001, 'x')})
    EXPECT_EQ(h.Send("POST", "/api/v1/dev/template", R"({"template":")" + tpl + R"("})"),
              R"x({"error":{"code":"bad_template","message":"write a template (at most 20 000 characters)"}})x" "\n 400");
  // The lab's Home Assistant has no address to render at.
  std::string rendered = h.Send("POST", "/api/v1/dev/template", R"({"template":"{{ 1 + 1 }}"})");
  EXPECT_TRUE(rendered.ends_with(" 502") && rendered.find(R"("code":"backend_error")") != std::string::npos)
      << rendered;

  // A developer token at admin scope, without the sensitive flag: no unlocking.
  std::string made = h.Send("POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"admin"})");
  // Tokens are created with status 201. The " 201" suffix is cut off before the token is read from
  // the body.
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  const std::string token = base::ParseJson(made.substr(0, made.size() - 4)).value()["token"].string_value();
  // -b /dev/null gives curl an empty cookie file, and the Authorization header carries the
  // developer token.
  const std::string bearer = "-b /dev/null -H " + shellQuote("Authorization: Bearer " + token);
  // Even at admin scope, unlock, open and disarm answer 403 confirmation_required. lock.lock goes
  // through.
  for (const char* service : {"lock.unlock", "lock.open", "alarm_control_panel.alarm_disarm"})
    EXPECT_EQ(h.Send("POST", "/api/v1/dev/call", std::string(R"({"service":")") + service + R"("})", bearer),
              std::string(R"({"error":{"code":"confirmation_required","message":")") + service +
                  R"( must be confirmed by a person in the Tarvel app"}})" "\n 403");
  EXPECT_EQ(h.Send("POST", "/api/v1/dev/call", R"({"service":"lock.lock"})", bearer), R"({"ok":true,"response":null})" "\n 200");
  // The lab home lists no services.
  EXPECT_EQ(h.Send("GET", "/api/v1/dev/services", "", bearer), R"({"services":{}})" "\n 200");
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

TEST(HubdevDeveloper, AControlTokenUnlocksNothingThroughAScene) {
  DevHub h({});
  ASSERT_TRUE(h.ready());
  Hubdev& hub = h.hub();
  // The lock starts locked. ha down and ha up make the hub reconnect to its Home Assistant before
  // the scene is added.
  EXPECT_EQ(hub.Command("state lock.front_door locked"), "ok");
  EXPECT_EQ(hub.Command("ha down"), "ok");
  EXPECT_EQ(hub.Command("ha up"), "ok");
  // Home Assistant does not say what the scene sets, so the lock may be unlocked.
  EXPECT_EQ(hub.Command(R"(state scene.door 2024-05-01T18:00:00 {"entity_id":["light.living_ceiling","lock.front_door"]})"),
            "ok");
  // Finds the device whose backingEntities include lock.front_door, because device actions are
  // addressed by device id.
  std::string lock;
  const base::Json devices = hub.GetJSON("/api/v1/devices");
  for (const base::Json& d : devices["devices"].items())
    for (const base::Json& e : d["backingEntities"].items())
      if (e.string_value() == "lock.front_door") lock = d["id"].string_value();
  ASSERT_FALSE(lock.empty()) << base::ToJson(devices).value_or("");

  // This time the token has control scope, not admin.
  std::string made = h.Send("POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"control"})");
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  const std::string token = base::ParseJson(made.substr(0, made.size() - 4)).value()["token"].string_value();
  const std::string bearer = "-b /dev/null -H " + shellQuote("Authorization: Bearer " + token);
  // A direct unlock must be refused with confirmation_required, and the message names the action.
  const std::string direct = h.Send("POST", "/api/v1/devices/" + lock + "/actions", R"({"action":"unlock"})", bearer);
  EXPECT_TRUE(direct.starts_with(R"({"error":{"code":"confirmation_required","message":"unlock on )")) << direct;
  EXPECT_TRUE(direct.ends_with(" 403")) << direct;
  // Running the scene that includes the lock gets exactly the same refusal as the direct unlock.
  EXPECT_EQ(h.Send("POST", "/api/v1/scenes/scene.door/run-verified", "{}", bearer), direct);
  // An empty call list shows that the refusal came before anything was sent.
  EXPECT_EQ(hub.Command("calls"), "ok []") << "nothing was sent to Home Assistant";
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevDeveloper, ARealHomeRefusesInjectionAndAnswersTheTools) {
  fakeha::FakeOptions fo;
  fo.home = TARVEL_FAKEHA_HOME;
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  Packers packer;
  // The fake Home Assistant's WebSocket address goes on the command line, and its token goes in
  // the HUBDEV_HA_TOKEN environment variable.
  DevHub h({"--ha-ws", haWebSocket((*fake)->port()), "--official-key", packer.official.PublicKeyFile()},
           {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(h.ready());
  // awaitHomeName waits until the hub has loaded the fake's home, so later answers come from the
  // real-home path.
  ASSERT_EQ(awaitHomeName(h.hub(), "Small Home"), "Small Home");
  ASSERT_TRUE(h.Install(packer.official.PackManifest(kProbe, probeManifest())));
  // Injection is refused on a real home. flags still answers, reporting synthetic false.
  std::vector<std::string> got =
      h.Steps(kProbe, "[" + call("developer.inject", R"({"type":"door_knock"})") + "," + call("developer.flags") + "]");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"(403 {"error":{"code":"real_home","message":"synthetic events can only be injected into a synthetic home (the lab), never into a real one"}})");
  EXPECT_EQ(check200(got[1], "assert d['result']['synthetic'] is False, d"), "ok\n");

  EXPECT_EQ(h.Send("POST", "/api/v1/dev/call", R"({"service":"light.turn_on","target":{"entity_id":"light.kitchen"}})"),
            R"({"ok":true,"response":null})" "\n 200");
  EXPECT_NE(h.hub().Command("calls").find(R"({"domain":"light","service":"turn_on","entities":["light.kitchen"])"),
            std::string::npos);
  // A service that answers only when asked for its response gets a second try.
  EXPECT_EQ(h.Send("POST", "/api/v1/dev/call", R"({"service":"script.needs_response"})"),
            R"({"ok":true,"response":{}})" "\n 200");
  // Home Assistant rendered nothing: its answer, trimmed. The longest template is sent.
  EXPECT_EQ(h.Send("POST", "/api/v1/dev/template", R"({"template":"{{ states('light.kitchen') }}"})"),
            R"({"ok":false,"error":"404: Not Found"})" "\n 200");
  // Exactly 20000 characters are accepted and sent, one below the 20001 that the lab test saw
  // refused.
  EXPECT_EQ(h.Send("POST", "/api/v1/dev/template", R"({"template":")" + std::string(20000, 'x') + R"("})"),
            R"({"ok":false,"error":"404: Not Found"})" "\n 200");
  // The fake's own log is the proof. needs_response is called twice, first without return_response
  // and then with it set to true. The first template POST carries a non-empty bearer token, a JSON
  // content type and the template unchanged.
  EXPECT_EQ(pyCheck(output("curl -s " + shellQuote((*fake)->BaseURL() + "/fake/log")), R"PY(
calls = [e["ws"] for e in d if e.get("ws", {}).get("type") == "call_service"]
turn_on = [c for c in calls if c["service"] == "turn_on"]
assert {"domain": "light", "service": "turn_on", "target": {"entity_id": "light.kitchen"}}.items() <= turn_on[-1].items(), calls
retried = [c for c in calls if c["service"] == "needs_response"]
assert [c.get("return_response") for c in retried] == [None, True], retried
rest = [e for e in d if e.get("rest") == "POST /api/template"][:1]
assert len(rest) == 1 and rest[0]["auth"] == "Bearer " + rest[0]["auth"][7:] and rest[0]["auth"] != "Bearer ", rest
assert rest[0]["content_type"] == "application/json", rest
assert __import__("json").loads(rest[0]["body"]) == {"template": "{{ states('light.kitchen') }}"}, rest
)PY"),
            "ok\n");
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

// --- net.fetch in a network namespace of its own ---

constexpr const char* kChildEnv = "TARVEL_FETCH_NETNS_CHILD";

// The python receiver, killed when this goes out of scope.
class Receiver {
 public:
  // Runs fetch_receiver.py on host and port and logs each request as one JSON line. TLS is used
  // when a cert and key are given.
  Receiver(const std::string& host, int port, const std::string& log, const std::string& cert = "",
           const std::string& key = "")
      : log_(log) {
    const std::string ready = log + ".ready";
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(TARVEL_HUBDEV_TESTDATA) + "/fetch_receiver.py", host,
              std::to_string(port), log};
    if (!cert.empty()) o.argv.insert(o.argv.end(), {cert, key});
    // The script's stdout goes to log+".ready". The constructor waits until that file starts with
    // "ready". If the spawn fails, proc_ stays empty and that wait fails the test.
    o.out = base::Stdio::WriteTo(ready);
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) proc_ = std::move(*p);
    EXPECT_TRUE(eventually([&] { return base::ReadFile(ready).value_or("").starts_with("ready"); }));
  }
  // Lines that do not parse as JSON are skipped, so a request still being written is not counted.
  std::vector<base::Json> requests() const {
    std::vector<base::Json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);)
      if (auto j = base::ParseJson(line); j.ok()) out.push_back(*j);
    return out;
  }

 private:
  std::string log_;
  base::ProcessPtr proc_;
};

// The command runs in a subshell with stderr merged, and "exit $?" is appended. The exit status is
// read from the end of the output, and on failure both the command and its output are reported.
bool sh(const std::string& cmd) {
  std::string out = output("(" + cmd + ") 2>&1; echo \"exit $?\"");
  EXPECT_TRUE(out.ends_with("exit 0\n")) << cmd << "\n" << out;
  return out.ends_with("exit 0\n");
}

// Runs inside the namespace: 10.200.0.2 and 203.0.113.10 on lo, /etc/hosts naming the
// test hosts, and the CA bundle holding only a test CA that signed api.example.test.
void fetchChecks() {
  base::TempDir dir = *base::TempDir::Make("fetch-netns-");
  const std::string d = shellQuote(dir.path());
  // The /32 addresses on lo let both receivers bind inside the namespace, where no other interface
  // exists.
  ASSERT_TRUE(sh("ip link set lo up && ip addr add 10.200.0.2/32 dev lo && ip addr add 203.0.113.10/32 dev lo"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("hosts"),
                                    "127.0.0.1 localhost loop.example.test\n203.0.113.10 api.example.test\n"
                                    "192.168.1.20 private.example.test\n100.64.1.1 cgn.example.test\n")
                  .ok());
  // Makes a throwaway CA and a leaf certificate whose subjectAltName is api.example.test, signed
  // by that CA.
  ASSERT_TRUE(sh("cd " + d +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
                 " && openssl req -newkey rsa:2048 -nodes -keyout api.key -out api.csr -subj /CN=api.example.test"
                 " && printf 'subjectAltName=DNS:api.example.test\\n' > ext"
                 " && openssl x509 -req -in api.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out api.pem -days 2"
                 " -extfile ext"));
  // These bind mounts are seen only inside the mount namespace from unshare -m. Name lookups then
  // use the test hosts file, and TLS trusts only the test CA.
  ASSERT_TRUE(sh("mount --bind " + d + "/hosts /etc/hosts && mount --bind " + d +
                 "/ca.pem /etc/ssl/certs/ca-certificates.crt"));
  // The LAN receiver speaks plain HTTP on 8080. The Internet one speaks TLS on 443 with the leaf
  // certificate.
  Receiver lan("10.200.0.2", 8080, dir.Join("lan.jsonl"));
  Receiver api("203.0.113.10", 443, dir.Join("api.jsonl"), dir.Join("api.pem"), dir.Join("api.key"));

  Packers packer;
  DevHub h({});
  ASSERT_TRUE(h.ready());
  // Enrolling the developer key under the id dev-test is what lets the dev-signed fetcher install.
  ASSERT_EQ(h.Send("POST", "/api/v1/store/dev/keys",
                   R"({"keyId":"dev-test","publicKey":")" + packer.dev.publicKey + R"("})"),
            "{\"enrolled\":\"dev-test\"}\n 200");
  ASSERT_TRUE(h.Install(packer.dev.PackManifest(kFetcher, fetcherManifest())));
  const std::string installed = std::string("/api/v1/store/installed/") + kFetcher;
  // Points the host setting at the LAN receiver. Only the opening "{" of the answer is checked.
  ASSERT_EQ(h.Send("PUT", installed + "/settings", R"({"hub":"10.200.0.2:8080"})").substr(0, 1), "{");
  ASSERT_TRUE(h.Send("PUT", installed + "/secrets/apiKey", R"({"value":"owner-secret"})").ends_with(" 200"));

  // The answers, in order: the LAN host; a POST whose body is a secret template, with a CRLF
  // header and a secretHeader; an undeclared subdomain; plain http; three names that resolve
  // privately; a redirect.
  std::vector<std::string> got = h.Steps(kFetcher, "[" +
      call("net.fetch", R"({"url":"http://10.200.0.2:8080/json"})") + "," +
      call("net.fetch", R"({"url":"https://api.example.test/echo","method":"POST","body":"{{secret:apiKey}}",)"
                        R"("headers":{"authorization":"Bearer plugin","x-evil":"a\r\nX-Evil: 1","x-trace":"t1"},)"
                        R"("secretHeader":{"name":"Authorization","secret":"apiKey","prefix":"Bearer "}})") + "," +
      call("net.fetch", R"({"url":"https://sub.api.example.test/"})") + "," +
      call("net.fetch", R"({"url":"http://api.example.test/"})") + "," +
      call("net.fetch", R"({"url":"https://private.example.test/"})") + "," +
      call("net.fetch", R"({"url":"https://loop.example.test/"})") + "," +
      call("net.fetch", R"({"url":"https://cgn.example.test/"})") + "," +
      call("net.fetch", R"({"url":"https://api.example.test/away"})") + "]");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], R"(200 {"result":{"ok":true,"status":200,"contentType":"application/json","json":{"hello":"hub"}}})");
  // The body went out as JSON, the secret filled in; the echo of it reads as JSON again.
  EXPECT_EQ(got[1], R"(200 {"result":{"ok":true,"status":200,"contentType":"text/plain","json":"owner-secret"}})");
  // A subdomain of a declared domain is not covered by that declaration.
  EXPECT_EQ(got[2], R"x(403 {"error":{"code":"not_permitted","message":"sub.api.example.test is not a host this plugin may reach (declare it in network.domains, or configure its home-network host)"}})x");
  EXPECT_EQ(got[3], R"(400 {"error":{"code":"bad_request","message":"Internet requests must use https"}})");
  for (int i : {4, 5, 6})
    EXPECT_EQ(check200(got[i], R"PY(
r = d["result"]
assert r["ok"] is False and r["error"] == "unreachable", r
assert "Internet hosts must not resolve to private addresses" in r["detail"], r
)PY"), "ok\n") << got[i];
  EXPECT_EQ(check200(got[7], R"PY(
r = d["result"]
assert r["ok"] is False and r["error"] == "unreachable", r
assert r["detail"] == 'Get "https://api.example.test/away": redirects to other hosts are not followed', r
)PY"), "ok\n");

  // Exactly two requests reached the TLS receiver: the POST and /away. The redirect target was
  // never fetched.
  std::vector<base::Json> reached = api.requests();
  ASSERT_EQ(reached.size(), 2u);
  const base::Json& headers = reached[0]["headers"];
  // The secretHeader replaces the plugin's own "Bearer plugin" authorization with the owner's
  // secret.
  EXPECT_EQ(headers["Authorization"].string_value(), "Bearer owner-secret");
  EXPECT_EQ(headers["X-Trace"].string_value(), "t1");
  // The header with CR and LF in its value is dropped entirely, neither sent nor split into a
  // second header.
  EXPECT_EQ(headers.Find("X-Evil"), nullptr);
  EXPECT_EQ(headers["Content-Type"].string_value(), "application/json");
  // The filled-in secret went out as a JSON string, quotes included.
  EXPECT_EQ(reached[0]["body"].string_value(), "\"owner-secret\"");
  EXPECT_EQ(reached[1]["path"].string_value(), "/away");
  // The first fetch is the only request the LAN receiver got.
  ASSERT_EQ(lan.requests().size(), 1u);
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

TEST(HubdevFetchNetns, APluginReachesItsHostsAndNoOthers) {
  // The test runs twice. The outer run re-executes this binary under unshare -nm with kChildEnv
  // set. The child sees the variable and runs fetchChecks inside the fresh namespaces.
  if (getenv(kChildEnv) != nullptr) {
    fetchChecks();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  if (output("unshare -nm true 2>&1; echo $?") != "0\n") GTEST_SKIP() << "unshare -nm is not permitted here";
  // readlink does not end the path with a NUL. The zeroed buffer and the size minus one keep a
  // terminator in place.
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The gtest filter limits the child to this one test. Its output, with stderr merged, is
  // searched for the pass line, so a skip or failure inside the child fails the outer test.
  const std::string out = output(std::string(kChildEnv) + "=1 unshare -nm " + shellQuote(self) +
                                 " --gtest_filter=HubdevFetchNetns.APluginReachesItsHostsAndNoOthers 2>&1");
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvel
