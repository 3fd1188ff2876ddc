// Integrations on hubdev against the fake Home Assistant scripting flows, translations,
// descriptions and HACS answers (testdata/integrations_ha.json), with the fake plugins
// service of testdata/plugins_service.py, driven with curl as the signed-in
// administrator: normalised configuration and options flows, entries and the catalog,
// plugins and the restart of Home Assistant, HACS and panels. What reached the fake is
// read from its log with Debian's python; the events stream is read with aiohttp.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;

// curl's body followed by " STATUS".
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  // An empty body adds no Content-Type and no data, so curl sends no body at all; that is how the
  // empty-string case in the domain checks below reaches hubdev. Any other body is shell-quoted so
  // the quotes and spaces of JSON survive the shell.
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  // --path-as-is keeps curl from removing dot segments, so a path reaches hubdev as written. -w
  // appends a space and the three-digit status after the body. A body ending in a newline
  // therefore reads as "...}\n 200".
  return hub.Curl("--path-as-is -X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path));
}

// The checks run on the JSON body of a reply that must have status.
std::string check(const std::string& reply, const std::string& status, const std::string& checks) {
  // The status is matched as a suffix of the whole reply. A mismatch returns the reply itself
  // behind "status: ", so the failing EXPECT_EQ prints what came back instead of "ok\n".
  if (!reply.ends_with(" " + status)) return "status: " + reply;
  // The suffix is stripped before the checks run. For "{...} 200" and status "200", this drops 4
  // characters: the space and the three digits.
  return pyCheck(reply.substr(0, reply.size() - status.size() - 1), checks);
}

// Reads the fake's record of what it received from its /fake/log route. The callers hand the raw
// text to pyCheck, whose checks treat it as a list of entries, each with a "ws" message or a
// "rest" request line.
std::string fakeLog(fakeha::FakeHomeAssistant& fake) { return output("curl -s " + shellQuote(fake.BaseURL() + "/fake/log")); }

// How many WebSocket commands of type, and REST requests of "METHOD /path", the fake saw.
int seen(fakeha::FakeHomeAssistant& fake, const std::string& what) {
  // One name serves both kinds of entry because the test is an "or". The shell-quoted name also
  // has to read as a Python string literal inside the check, which holds for the plain type and
  // route names passed here.
  const std::string got = pyCheck(fakeLog(fake), "print(sum(1 for e in d if e.get('ws', {}).get('type') == " +
                                                     shellQuote(what) + " or e.get('rest') == " + shellQuote(what) +
                                                     "))");
  // atoi gives 0 when the check printed anything other than a number, so an unreadable log counts
  // as no sightings.
  return std::atoi(got.c_str());
}

// Starts the fake from integrations_ha.json and then a hubdev pointed at the fake's WebSocket,
// with the fake's token in its environment. If the fake fails to start, both pointers stay null
// and ready() returns false.
struct IntegrationsHub {
  // args are appended after the --data and --ha-ws pair, so a test can add --cfg settings such as
  // the plugins URL or HAMode.
  explicit IntegrationsHub(std::vector<std::string> args = {}) {
    fakeha::FakeOptions fo;
    fo.home = kTestdata + "/integrations_ha.json";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    // The failure is recorded without leaving the constructor. The return below then skips the
    // hubdev, whose --ha-ws needs the fake's port.
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (!started.ok()) return;
    fake = std::move(*started);
    std::vector<std::string> argv = {"--data", "DATA", "--ha-ws", haWebSocket(fake->port())};
    argv.insert(argv.end(), args.begin(), args.end());
    // The token reaches hubdev only through HUBDEV_HA_TOKEN in its environment, not on the command
    // line.
    hub = std::make_unique<Hubdev>(argv, std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // fake is tested first, so hub is never dereferenced when start-up failed and hub was never
  // made. Reading the home name back shows that hubdev has connected to the fake and read its
  // configuration.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Integrations Home") == "Integrations Home"; }
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// Flows are started, read, submitted and aborted through hubdev's routes. The fake's log then
// shows what Home Assistant was actually sent, and invalid ids and domains are shown never to
// reach it.
TEST(HubdevIntegrations, FlowsInTheHubsOwnForm) {
  IntegrationsHub a;
  ASSERT_TRUE(a.ready());
  Hubdev& hub = *a.hub;

  // The expected reply shows how labels resolve in Japanese: the ja translation where there is one
  // (host), then the English text (api_token, advanced), then the bare field name (level). The
  // {port} placeholder stays unfilled because placeholders holds only host.
  EXPECT_EQ(check(send(hub, "POST", "/api/v1/integrations/flows?lang=ja", R"({"domain":"hue"})"), "200", R"PY(
assert d["flowId"] == "flow1" and d["domain"] == "hue" and d["kind"] == "config" and d["type"] == "form", d
assert d["title"] == "10.0.0.2 に接続", d["title"]
assert d["description"] == "The bridge at 10.0.0.2:{port}", d["description"]
f = {x["name"]: x for x in d["fields"]}
assert f["host"] == {"name": "host", "label": "ホスト", "type": "text", "required": True}, f["host"]
assert f["api_token"]["type"] == "password" and f["api_token"]["label"] == "API token", f["api_token"]
assert f["level"] == {"name": "level", "label": "level", "type": "number", "required": False,
                      "min": 1, "max": 10, "step": 0.5}, f["level"]
assert f["poll"]["default"] == 5 and f["poll"]["type"] == "number", f["poll"]
sec = f["advanced"]
assert sec["type"] == "section" and sec["label"] == "Advanced settings", sec
assert [(x["name"], x["label"]) for x in sec["fields"]] == [("timeout", "Time-out"), ("interval", "Interval")], sec
assert d["errors"] == {} and d["lastStep"] is False and d["placeholders"] == {"host": "10.0.0.2"}, d
)PY"),
            "ok\n");
  // An unknown step type gives only the keys of every step.
  EXPECT_EQ(send(hub, "GET", "/api/v1/integrations/flows/flow1?lang=en"),
            R"({"flowId":"flow1","domain":"hue","type":"show_progress_done","stepId":"user","kind":"config"})" "\n 200");
  // A submit without data sends {}; the created entry names its result's title.
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/flows/flow1", "{}"),
            R"({"flowId":"flow1","domain":"hue","type":"create_entry","stepId":"","kind":"config",)"
            R"("title":"Hue Bridge","description":"","entryId":"e_new"})" "\n 200");
  // Deleting the flow aborts it, and the reply says so.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/integrations/flows/flow1"), R"({"aborted":true})" "\n 200");
  // Exactly one flow start reached Home Assistant, for handler hue with show_advanced_options
  // false, plus one step with the empty body. The first two translation requests were ja and then
  // en for the config category, which is where the English fallback labels come from.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
rest = [e for e in d if "rest" in e]
start = [e for e in rest if e["rest"] == "POST /api/config/config_entries/flow"]
assert len(start) == 1 and json.loads(start[0]["body"]) == {"handler": "hue", "show_advanced_options": False}, start
step = [e for e in rest if e["rest"] == "POST /api/config/config_entries/flow/flow1"]
assert len(step) == 1 and json.loads(step[0]["body"]) == {}, step
ja = [e["ws"] for e in d if e.get("ws", {}).get("type") == "frontend/get_translations"]
assert [(c["language"], c["category"], c["integration"], c["config_flow"]) for c in ja[:2]] == [
    ("ja", "config", ["hue"], True), ("en", "config", ["hue"], True)], ja
)PY"),
            "ok\n");

  // Bad ids and domains are refused before Home Assistant hears of them.
  const std::string restCount = "print(sum(1 for e in d if 'rest' in e))";
  // Snapshot of how many REST requests the fake has logged so far, to compare against after the
  // refused ids.
  const std::string before = pyCheck(fakeLog(*a.fake), restCount);
  // An id with a dot and an id of 65 characters are both refused with the same message.
  for (const std::string& id : {std::string("a.b"), std::string(65, 'f')})
    EXPECT_EQ(send(hub, "GET", "/api/v1/integrations/flows/" + id),
              R"({"error":{"code":"bad_request","message":"bad flow id"}})" "\n 400");
  // An unchanged count shows the refused ids never produced a request to Home Assistant.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), restCount), before);
  // A domain with upper case and punctuation, truncated JSON, and no body at all each get "domain
  // is required".
  for (const std::string& body : {std::string(R"({"domain":"Hue!"})"), std::string("{"), std::string("")})
    EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/flows", body),
              R"({"error":{"code":"bad_request","message":"domain is required"}})" "\n 400")
        << body;
  // Still the one start from the first request: none of the three refused bodies reached Home
  // Assistant.
  EXPECT_EQ(seen(*a.fake, "POST /api/config/config_entries/flow"), 1);

  // Options: the domain is remembered for the flow, so its steps are translated; an
  // abort forgets it.
  EXPECT_EQ(check(send(hub, "POST", "/api/v1/integrations/entries/e_zeta/options?lang=en"), "200", R"PY(
assert d["flowId"] == "opt1" and d["domain"] == "hue" and d["kind"] == "options" and d["title"] == "Hue options", d
assert d["fields"] == [{"name": "allow_groups", "label": "Allow groups", "type": "boolean", "required": False,
                        "default": True}], d["fields"]
)PY"),
            "ok\n");
  // Reading the options flow back keeps the hue domain and the translated title, because the
  // domain learned when the flow started is still held for opt1.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations/options/opt1?lang=en"), "200",
                  R"(assert d["title"] == "Hue options" and d["domain"] == "hue", d)"),
            "ok\n");
  // Any submitted data ends this flow in an abort with reason "cancelled". The reason doubles as
  // the description.
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/options/opt1?lang=en", R"({"data":{"allow_groups":false}})"),
            R"({"flowId":"opt1","domain":"hue","type":"abort","stepId":"","kind":"options","reason":"cancelled",)"
            R"("description":"cancelled"})" "\n 200");
  // After the abort the remembered domain is gone. The reply falls back to the handler, the entry
  // id e_zeta, and no title is found for it.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations/options/opt1?lang=en"), "200",
                  R"(assert d["title"] == "" and d["domain"] == "e_zeta", d)"),
            "ok\n");
  // An entry unknown to Home Assistant is a 404 of hubdev's own, not a relayed error.
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/entries/e_nope/options"),
            R"({"error":{"code":"not_found","message":"no such integration"}})" "\n 404");
  // A malformed entry id is refused before any lookup.
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/entries/a.b/options"),
            R"({"error":{"code":"bad_request","message":"bad entry id"}})" "\n 400");
  // The options flow is started with the entry id as handler and with show_advanced_options true,
  // unlike the config flow above. The 404 and 400 requests added no second start.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
opts = [e for e in d if e.get("rest") == "POST /api/config/config_entries/options/flow"]
assert len(opts) == 1 and json.loads(opts[0]["body"]) == {"handler": "e_zeta", "show_advanced_options": True}, opts
)PY"),
            "ok\n");
  // Ends the hubdev process through its command channel.
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Runs in supervisor mode with the plugins service. Covers the entry list and catalog, the
// restart-required flag set by removals and plugin installs, and what happens once Home Assistant
// goes away.
TEST(HubdevIntegrations, EntriesCatalogPluginsAndRestart) {
  // Runs the plugins service under the system python3 on a port of its own.
  PortService plugins({"/usr/bin/python3", kTestdata + "/plugins_service.py"});
  // An empty URL means the service never started, and nothing below could talk to it.
  ASSERT_FALSE(plugins.url.empty());
  // The extra settings give hubdev the service's URL and supervisor mode, which the plugins
  // listing reports back as its "mode".
  IntegrationsHub a({"--cfg", "HAMode=supervisor", "--cfg", "PluginsURL=" + plugins.url});
  ASSERT_TRUE(a.ready());
  Hubdev& hub = *a.hub;

  // Entries come sorted by title in byte order, so the capitalised "Beta", "HACS" and "Zeta" all
  // precede "alpha". An entry without an integration name carries an empty name and its failure
  // reason. Discovered flows are listed separately, and no restart is pending yet.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations"), "200", R"PY(
assert [e["title"] for e in d["entries"]] == ["Beta", "HACS", "Zeta", "alpha"], d["entries"]
e = {x["entryId"]: x for x in d["entries"]}
assert e["e_zeta"] == {"entryId": "e_zeta", "domain": "hue", "title": "Zeta", "name": "Philips Hue",
                       "state": "loaded", "devices": 2, "disabled": False, "options": True}, e["e_zeta"]
assert e["e_beta"]["devices"] == 1 and e["e_beta"]["disabled"] is True, e["e_beta"]
assert e["e_alpha"]["name"] == "" and e["e_alpha"]["reason"] == "Timed out", e["e_alpha"]
assert d["discovered"] == [{"flowId": "disc1", "domain": "hue", "name": "Philips Hue", "title": "Hue Bridge 2",
                            "source": "zeroconf"}], d["discovered"]
assert d["restartRequired"] is False, d
)PY"),
            "ok\n");
  // Sixteen featured rows; the plugin keys appear only on rows tied to a plugin. xiaomi_home
  // reports pluginInstalled false while sonoff reports true, xiaomi_miot has no pluginInstalled
  // key, and hue carries no plugin keys. The "all" list holds four domains sorted by name, with
  // the custom one flagged.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations/catalog"), "200", R"PY(
assert len(d["featured"]) == 16 and "error" not in d, d
f = {x["domain"]: x for x in d["featured"]}
assert f["xiaomi_home"] == {"domain": "xiaomi_home", "name": "小米官方 Xiaomi Home", "note": "米家 App 里的设备，登录小米账号",
                            "ready": True, "plugin": "xiaomi_home", "pluginInstalled": False}, f["xiaomi_home"]
assert f["sonoff"]["pluginInstalled"] is True and "pluginInstalled" not in f["xiaomi_miot"], f
assert f["hue"] == {"domain": "hue", "name": "飞利浦 Hue", "note": "Hue 桥接器", "ready": True}, f["hue"]
assert f["tuya"]["ready"] is True and f["gree"]["ready"] is False, f
assert [x["domain"] for x in d["all"]] == ["hue", "sun", "tuya", "xiaomi_home"], d["all"]
assert d["all"][3] == {"domain": "xiaomi_home", "name": "Xiaomi Home", "configFlow": True, "custom": True}, d["all"]
)PY"),
            "ok\n");
  // With lang=ko, row 12 carries the English name "Philips Hue", where the request without lang
  // gave the localised names seen above.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations/catalog?lang=ko"), "200",
                  R"(assert d["featured"][12]["name"] == "Philips Hue", d["featured"][12])"),
            "ok\n");
  // Three reads within the hour asked for the descriptions once.
  EXPECT_EQ(seen(*a.fake, "integration/descriptions"), 1);

  // Reloading an entry reports success without touching the restart flag.
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/entries/e_zeta/reload"), R"({"reloaded":true})" "\n 200");
  // Removing an entry asks for a restart, and the flag is kept by hubdev, as the next listing
  // shows.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/integrations/entries/e_beta"),
            R"({"removed":true,"restartRequired":true})" "\n 200");
  // Home Assistant's own 404 for an unknown entry is relayed with its status and text under the
  // code home_assistant.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/integrations/entries/e_gone"),
            R"({"error":{"code":"home_assistant","message":"404: Not Found"}})" "\n 404");
  // The flag set by the removal now shows in the entry list.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations"), "200", R"(assert d["restartRequired"] is True, d)"), "ok\n");
  // The restart is answered 202 Accepted and clears the flag.
  EXPECT_EQ(send(hub, "POST", "/api/v1/homeassistant/restart"), R"({"restarting":true})" "\n 202");
  // Cleared only because the restart was sent, as the log check below confirms.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations"), "200", R"(assert d["restartRequired"] is False, d)"),
            "ok\n");
  // The restart is a single call_service of homeassistant.restart, with no service data and no
  // target.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
calls = [e["ws"] for e in d if e.get("ws", {}).get("type") == "call_service"]
assert [(c["domain"], c["service"]) for c in calls] == [("homeassistant", "restart")], calls
assert "service_data" not in calls[0] and "target" not in calls[0], calls
)PY"),
            "ok\n");
  // The restart forgot the descriptions.
  EXPECT_EQ(seen(*a.fake, "integration/descriptions"), 2);

  // Plugins: the service's list with the flag and the mode; a failed install is relayed
  // as it came and changes nothing; a good one sets the flag, forgets the descriptions
  // and tells the events stream.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/plugins"), "200", R"PY(
assert d["canInstall"] is True and d["restartRequired"] is False and d["mode"] == "supervisor", d
assert {p["id"] for p in d["plugins"]} == {"xiaomi_home", "hacs", "sonoff"}, d
)PY"),
            "ok\n");
  // Logs in as the administrator and opens the events socket, then waits for "hello" so the
  // subscription is live before either install. The failed install prints without a line break, so
  // both replies share one line of output. The loop skips other events until plugins.changed, then
  // prints its id and whether it carries data or device keys.
  const std::string stream = R"PY(
import asyncio, json, sys, aiohttp
url, = sys.argv[1:]
async def main():
    async with aiohttp.ClientSession(cookie_jar=aiohttp.CookieJar(unsafe=True)) as s:
        r = await s.post(url + "/api/v1/auth/login", json={"username": "admin", "password": "right-password"})
        assert r.status == 200, r.status
        async with s.ws_connect(url.replace("http://", "ws://") + "/api/v1/events") as ws:
            hello = await ws.receive_json(timeout=30)
            assert hello["type"] == "hello", hello
            bad = await s.post(url + "/api/v1/plugins/broken/install", headers={"Origin": url})
            print(bad.status, await bad.text(), end="")
            good = await s.post(url + "/api/v1/plugins/xiaomi_home/install", headers={"Origin": url})
            print(good.status, await good.text())
            while True:
                msg = await ws.receive_json(timeout=60)
                if msg.get("type") == "plugins.changed":
                    print(msg["id"], "data" in msg, "device" in msg)
                    return
asyncio.run(main())
)PY";
  // 2>&1 puts any Python error into the compared string. The expected text shows the service's 500
  // and body relayed as sent, the good install's 200, and an event holding only the plugin id.
  EXPECT_EQ(output("/usr/bin/python3 -c " + shellQuote(stream) + " " + shellQuote(hub.url) + " 2>&1"),
            "500 {\"error\": \"disk full\"}200 {\"installed\": \"xiaomi_home\"}\nxiaomi_home False False\n");
  // The successful install set the restart flag and marks xiaomi_home installed in the service's
  // list.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/plugins"), "200", R"PY(
assert d["restartRequired"] is True, d
assert [p["installed"] for p in d["plugins"] if p["id"] == "xiaomi_home"] == [True], d
)PY"),
            "ok\n");
  // The catalog's first featured row now reports its plugin as installed.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/integrations/catalog?lang=en"), "200",
                  R"(assert d["featured"][0]["pluginInstalled"] is True, d["featured"][0])"),
            "ok\n");
  // A third descriptions request: the install made hubdev forget the cached descriptions, as the
  // restart did.
  EXPECT_EQ(seen(*a.fake, "integration/descriptions"), 3);
  // The service's reply is relayed byte for byte, with its spaced JSON and no trailing newline,
  // hence " 200" with no "\n".
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/plugins/sonoff"), R"({"removed": "sonoff"})" " 200");
  // The service's 404 is relayed as it came, without hubdev's error shape.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/plugins/nothing"), R"({"error": "no such plugin"})" " 404");
  // A percent-encoded "../" and an id with a dot are refused by hubdev on both the install and the
  // delete route.
  for (const std::string& path : {std::string("/api/v1/plugins/..%2Fx/install"), std::string("/api/v1/plugins/a.b")})
    EXPECT_EQ(send(hub, path.ends_with("install") ? "POST" : "DELETE", path),
              R"({"error":{"code":"bad_request","message":"bad plugin id"}})" "\n 400")
        << path;
  // The service's own log has no entry for the refused ids. It lists five reads of /plugins, three
  // of them before the installs.
  EXPECT_EQ(output("curl -s " + shellQuote(plugins.url + "/log")),
            R"(["GET /plugins", "GET /plugins", "GET /plugins", "POST /plugins/broken/install", )"
            R"("POST /plugins/xiaomi_home/install", "GET /plugins", "GET /plugins", "DELETE /plugins/sonoff", )"
            R"("DELETE /plugins/nothing"])");

  // A longer answer is relayed up to its first 4 MiB.
  EXPECT_EQ(hub.Curl("-o /dev/null -w '%{size_download} %{http_code}' -X POST " +
                     shellQuote(hub.url + "/api/v1/plugins/huge/install")),
            "4194304 200");

  // Home Assistant gone: the catalog still lists the featured rows, none ready.
  a.fake.reset();
  // Holds the last catalog reply so a timeout can print it.
  std::string down;
  // Losing the connection is noticed asynchronously, so the catalog is polled until its reply
  // carries the "error" key.
  ASSERT_TRUE(eventually([&] {
    down = send(hub, "GET", "/api/v1/integrations/catalog");
    return down.find("\"error\"") != std::string::npos;
  })) << down;
  // With Home Assistant gone, the 16 featured rows stay but none is ready, the "all" list is
  // empty, and the reason comes in "error" with status 200.
  EXPECT_EQ(check(down, "200", R"PY(
assert len(d["featured"]) == 16 and not any(f["ready"] for f in d["featured"]), d
assert d["all"] == [] and d["error"] == "home assistant is not connected", d
)PY"),
            "ok\n");
  // Not connected, the restart is not sent and the flag stays.
  EXPECT_EQ(send(hub, "POST", "/api/v1/homeassistant/restart"),
            R"({"error":{"code":"backend_error","message":"home assistant is not connected"}})" "\n 502");
  // The flag set by the install is still true, because no restart could be sent.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/plugins"), "200", R"(assert d["restartRequired"] is True, d)"), "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Without a plugins URL, the plugins routes stay usable but refuse installs. In edge mode and in
// supervisor mode each, the refusal carries its own reason.
TEST(HubdevIntegrations, PluginsWithoutAService) {
  struct Case {
    std::string mode;
    std::string reason;
  } cases[] = {
      {"edge", "edge mode without a hub"},
      {"supervisor",
       "plugins are installed where Home Assistant runs; this server does not manage its files (HA_MODE=supervisor)"},
  };
  // Each case starts and quits a hubdev of its own, with no Home Assistant and no plugins service.
  for (const Case& c : cases) {
    Hubdev hub({"--data", "DATA", "--cfg", "HAMode=" + c.mode});
    ASSERT_TRUE(hub.Serving());
    // The whole reply is compared. It has an empty list, canInstall false, the mode's reason and
    // no pending restart. The reason is shell-quoted so it reads as a Python string inside the
    // check.
    EXPECT_EQ(check(send(hub, "GET", "/api/v1/plugins"), "200",
                  "assert d == {'plugins': [], 'canInstall': False, 'reason': " + shellQuote(c.reason) +
                      ", 'restartRequired': False}, d"),
              "ok\n");
    // An install fails with 502 and code plugins_unavailable, carrying the same reason text as the
    // listing.
    EXPECT_EQ(check(send(hub, "POST", "/api/v1/plugins/xiaomi_home/install"), "502",
                  "assert d == {'error': {'code': 'plugins_unavailable', 'message': " + shellQuote(c.reason) +
                      "}}, d"),
              "ok\n");
    // Quits this case's hubdev before the next case starts another.
    EXPECT_EQ(hub.Command("quit"), "ok");
  }
}

// Covers HACS listings with their filters, paging and caching, downloads and the restart flag, the
// panels list, the checks on custom repositories, and the error when HACS stops answering.
TEST(HubdevIntegrations, HACSAndPanels) {
  // The plugins service is given but HAMode is not set, so canInstallFiles in the status below
  // depends on the default mode.
  PortService plugins({"/usr/bin/python3", kTestdata + "/plugins_service.py"});
  // Only the plugins URL is added to the usual hubdev arguments.
  IntegrationsHub a({"--cfg", "PluginsURL=" + plugins.url});
  ASSERT_TRUE(a.ready());
  Hubdev& hub = *a.hub;

  // The default listing puts repositories in the order 7, 42, 8. Counts are per category, with two
  // installed and one update. The card shows a repository's full shape, including the downloads
  // field of 0.
  const std::string listed = R"PY(
assert [r["id"] for r in d["repositories"]] == ["7", "42", "8"], d
assert d["total"] == 3 and d["offset"] == 0, d
assert d["counts"] == {"plugin": 1, "integration": 1, "theme": 1} and d["installed"] == 2 and d["updates"] == 1, d
card = d["repositories"][1]
assert card == {"id": "42", "name": "Card", "fullName": "o/card", "category": "plugin", "stars": 10, "downloads": 0,
                "installed": True, "topics": ["-card", "lovelace"]}, card
)PY";
  // The default listing, with no query parameters.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/hacs"), "200", listed), "ok\n");
  // show=installed leaves the two installed repositories, and sort=name orders them 42 before 7.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/hacs?refresh=true&show=installed&sort=name"), "200",
                  R"(assert [r["id"] for r in d["repositories"]] == ["42", "7"] and d["total"] == 2, d)"),
            "ok\n");
  // An offset past the single theme gives an empty page, yet keeps the offset and the theme total.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/hacs?category=theme&offset=1"), "200",
                  R"(assert d["repositories"] == [] and d["offset"] == 1 and d["total"] == 1, d)"),
            "ok\n");
  // The three listings above, including the one with refresh=true, cost a single list command to
  // Home Assistant.
  EXPECT_EQ(seen(*a.fake, "hacs/repositories/list"), 1);
  // refresh=1 makes a second list command. The negative offset is read as 0, and the upper-case
  // query still finds repository 8.
  EXPECT_EQ(check(send(hub, "GET", "/api/v1/hacs?refresh=1&offset=-3&q=DARK"), "200",
                  R"(assert [r["id"] for r in d["repositories"]] == ["8"] and d["offset"] == 0, d)"),
            "ok\n");
  // The one extra list command comes from refresh=1 above.
  EXPECT_EQ(seen(*a.fake, "hacs/repositories/list"), 2);

  // %s is filled in per call with Python's True or False.
  const std::string status = R"PY(
assert d == {"ready": True, "files": True, "canInstallFiles": True, "restartRequired": %s, "entry": "loaded"}, d
)PY";
  // Replaces only the first %s, which is the only one in the template.
  auto statusIs = [&](bool restart) {
    std::string checks = status;
    // The replacement is 2 characters wide: it swaps "%s" for "True" or "False".
    checks.replace(checks.find("%s"), 2, restart ? "True" : "False");
    return check(send(hub, "GET", "/api/v1/hacs/status"), "200", checks);
  };
  // A theme leaves the flag; an integration sets it, in the status too.
  EXPECT_EQ(send(hub, "POST", "/api/v1/hacs/repositories/8/download", R"({"version":")" + std::string(60, 'v') + "\"}"),
            R"({"downloaded":true,"restartRequired":false,"category":"theme"})" "\n 200");
  // The theme download above left the restart flag clear in the status as well.
  EXPECT_EQ(statusIs(false), "ok\n");
  // An integration download sets the flag and passes its version through.
  EXPECT_EQ(send(hub, "POST", "/api/v1/hacs/repositories/7/download", R"({"version":"v2.0"})"),
            R"({"downloaded":true,"restartRequired":true,"category":"integration"})" "\n 200");
  // The status now reports the restart.
  EXPECT_EQ(statusIs(true), "ok\n");
  // A body that is not JSON still downloads repository 8, just without a version.
  EXPECT_EQ(send(hub, "POST", "/api/v1/hacs/repositories/8/download", "not json"),
            R"({"downloaded":true,"restartRequired":false,"category":"theme"})" "\n 200");
  // A theme download does not clear a flag already set.
  EXPECT_EQ(statusIs(true), "ok\n");
  // The message ids are dropped before comparing. Both downloads of 8 went out without a version:
  // the 60-character one was not forwarded, and the "not json" body had none to forward. v2.0 was
  // forwarded for 7.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
dl = [{k: v for k, v in e["ws"].items() if k != "id"} for e in d if e.get("ws", {}).get("type") == "hacs/repository/download"]
assert dl == [{"type": "hacs/repository/download", "repository": "8"},
              {"type": "hacs/repository/download", "repository": "7", "version": "v2.0"},
              {"type": "hacs/repository/download", "repository": "8"}], dl
)PY"),
            "ok\n");

  // Panels are listed in path order. icon and url appear only when the panel has them, as the
  // "local" entry shows, and kind separates iframe panels from custom ones.
  EXPECT_EQ(send(hub, "GET", "/api/v1/panels"),
            R"({"panels":[{"path":"grafana","title":"Grafana","icon":"mdi:chart","kind":"iframe",)"
            R"("url":"https://grafana.local"},{"path":"local","title":"Local page","kind":"iframe"},)"
            R"({"path":"zigbee","title":"zigbee","icon":"mdi:zigbee","kind":"custom"}]})" "\n 200");

  // Bad input, and HACS absent.
  EXPECT_EQ(send(hub, "GET", "/api/v1/hacs/repositories/12a"),
            R"({"error":{"code":"bad_request","message":"bad repository id"}})" "\n 400");
  // A repository needs both an owner and a name.
  EXPECT_EQ(send(hub, "POST", "/api/v1/hacs/custom", R"({"repository":"owner","category":"integration"})"),
            R"({"error":{"code":"bad_repository","message":"write it as owner/name or https://github.com/owner/name"}})"
            "\n 400");
  // Only the four listed categories are accepted.
  EXPECT_EQ(send(hub, "POST", "/api/v1/hacs/custom", R"({"repository":"o/n","category":"python_script"})"),
            R"({"error":{"code":"bad_category","message":"choose integration, plugin (dashboard card), theme or template"}})"
            "\n 400");
  EXPECT_EQ(send(hub, "POST", "/api/v1/hacs/custom",
                 R"({"repository":" https://github.com/o/n/ ","category":"template"})"),
            R"({"error":{"code":"backend_error","message":"unknown_command: Unknown command."}})" "\n 502");
  // The add command reached Home Assistant once, with the repository reduced to "o/n".
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
add = [e["ws"] for e in d if e.get("ws", {}).get("type") == "hacs/repositories/add"]
assert len(add) == 1 and add[0]["repository"] == "o/n" and add[0]["category"] == "template", add
)PY"),
            "ok\n");
  // Tells the fake to answer hacs/repositories/list with an error from now on. The fake
  // acknowledges with "{}".
  EXPECT_EQ(output("curl -s -X POST -d " +
                   shellQuote(R"({"hacs/repositories/list":{"error":{"code":"unknown_command","message":"Unknown command."}}})") +
                   " " + shellQuote(a.fake->BaseURL() + "/fake/replies")),
            "{}");
  // With the list command failing on a forced refresh, hubdev answers 502 hacs_unavailable and
  // appends Home Assistant's code and message.
  EXPECT_EQ(send(hub, "GET", "/api/v1/hacs?refresh=1"),
            R"({"error":{"code":"hacs_unavailable","message":"HACS is not installed or not ready in Home Assistant: )"
            R"(unknown_command: Unknown command."}})" "\n 502");
  // Quits the hubdev process; the fake and the plugins service stop when a and plugins go out of
  // scope.
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
