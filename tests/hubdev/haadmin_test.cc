// Home Assistant administration on hubdev against the fake Home Assistant (its
// WebSocket commands, service calls and REST on one port, tests/fakeha) and the fake
// configuration-file service (tests/fakefiles), driven with curl as the signed-in
// administrator: core settings, the configuration check and reloads, the OAuth callback
// relay, blueprints and configuration files. What reached the fakes is read from their
// logs with Debian's python.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS".
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& extra = "") {
  // A non-empty body is sent as JSON; extra goes just before the URL and carries options such as a
  // bearer header.
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  // -w ' %{http_code}' follows the body, so replies compare as body plus " 200", e.g.
  // "{\"saved\":true}\n 200".
  return hub.Curl("-X " + method + " -w ' %{http_code}'" + data + " " + extra + " " + shellQuote(hub.url + path));
}

// Drops " STATUS" from the end: "x\n 200" with "200" gives "x\n"; a wrong ending is recorded as a
// failure but the cut still happens.
std::string bodyOf(const std::string& reply, const std::string& status) {
  EXPECT_TRUE(reply.ends_with(" " + status)) << reply;
  return reply.substr(0, reply.size() - status.size() - 1);
}

// A POST to one of the fake Home Assistant's control routes.
void control(fakeha::FakeHomeAssistant& fake, const std::string& route, const std::string& body) {
  // The fake answers "{}" when it accepts a control request, which is what the check expects.
  EXPECT_EQ(output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(fake.BaseURL() + route)), "{}");
}
// Fetches the fake's JSON log of everything it received, read by the pyCheck scripts as d.
std::string fakeLog(fakeha::FakeHomeAssistant& fake) { return output("curl -s " + shellQuote(fake.BaseURL() + "/fake/log")); }

// Starts the fake Home Assistant from haadmin_ha.json, then a hubdev pointed at its WebSocket,
// with the fake's token added to any extra environment.
struct AdminHub {
  explicit AdminHub(std::vector<std::string> env = {}) {
    fakeha::FakeOptions fo;
    fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/haadmin_ha.json";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    // On a failed start hub stays null; ready() checks fake first, so it never dereferences the
    // missing hub.
    if (!started.ok()) return;
    fake = std::move(*started);
    env.push_back("HUBDEV_HA_TOKEN=" + fake->token());
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port())},
                                   env);
  }
  // Ready means the fake started, the hub serves and the hub has seen the fake's home name.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Admin Home") == "Admin Home"; }
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// Reads and updates core settings, checks the configuration and reloads groups, then confirms from
// the fake's log which commands and service calls were sent.
TEST(HubdevHAAdmin, CoreSettingsCheckAndReloads) {
  AdminHub a;
  ASSERT_TRUE(a.ready());
  Hubdev& hub = *a.hub;

  // With the configuration in YAML the settings come back editable false.
  std::string got = bodyOf(send(hub, "GET", "/api/v1/ha/config"), "200");
  EXPECT_EQ(got,
            R"({"location_name":"Admin Home","latitude":52.5,"longitude":13.4,"elevation":34,)"
            R"("unit_system":"us_customary","time_zone":"UTC","currency":"EUR","country":"DE","language":"en",)"
            R"("external_url":null,"internal_url":"http://ha.local:8123","radius":100,"config_source":"yaml",)"
            R"("version":"2024.5.1","config_dir":"/config","safe_mode":false,"recovery_mode":false,"state":"RUNNING",)"
            R"("editable":false})" "\n");
  // Overriding get_config's result shows how fields are derived: a °C temperature gives
  // unit_system metric, source storage gives editable true, and a missing location_name comes back
  // null while the reply keeps all 19 fields.
  control(*a.fake, "/fake/replies",
          R"({"get_config":{"result":{"unit_system":{"temperature":"°C"},"config_source":"storage"}}})");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/ha/config"), "200"), R"PY(
assert d["unit_system"] == "metric" and d["editable"] is True and d["location_name"] is None, d
assert len(d) == 19, d
)PY"),
            "ok\n");

  // The PUT answers saved true, yet the log check below finds only external_url (blank, so null)
  // and radius (250.0 sent as 250) in the update; the long name, string latitude and imperial unit
  // system are not in it.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/ha/config",
                 R"({"location_name":")" + std::string(100, 'n') +
                     R"(","latitude":"1","unit_system":"imperial","external_url":"  ","radius":250.0})"),
            R"({"saved":true})" "\n 200");
  // A bad internal_url rejects the whole body, so "Kept out" never reaches the fake; the log holds
  // one update only.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/ha/config", R"({"internal_url":"https://","location_name":"Kept out"})"),
            R"({"error":{"code":"bad_url","message":"internal_url must be an http(s) address"}})" "\n 400");
  std::string notJSON = send(hub, "PUT", "/api/v1/ha/config", "not json");
  // The parser's own message follows the bad_request code, so only its start is compared.
  EXPECT_TRUE(notJSON.starts_with(R"({"error":{"code":"bad_request","message":"invalid character)")) << notJSON;
  // The WebSocket id changes from run to run, so it is removed before comparing.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
updates = [e["ws"] for e in d if e.get("ws", {}).get("type") == "config/core/update"]
assert len(updates) == 1, updates
u = dict(updates[0]); del u["id"]
assert u == {"type": "config/core/update", "external_url": None, "radius": 250}, u
)PY"),
            "ok\n");

  // The fake's default check passes with null errors and warnings.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/check"), R"({"valid":true,"errors":null,"warnings":null})" "\n 200");
  // Replaces the REST reply to check_config, so the next check is invalid with the fake's errors
  // passed through.
  control(*a.fake, "/fake/replies",
          R"({"POST /api/config/core/check_config":{"body":{"result":"invalid","errors":"Integration error: foo",)"
          R"("warnings":null}}})");
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/check"),
            R"({"valid":false,"errors":"Integration error: foo","warnings":null})" "\n 200");

  // A helper domain that fails does not fail the reload; every other row's failure does.
  control(*a.fake, "/fake/fault", R"({"type":"input_text.reload","mode":"fail"})");
  // Helpers still reload with input_text failing, and themes reload as well.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/reload", R"({"what":"helpers"})"), R"({"reloaded":"helpers"})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/reload", R"({"what":"themes"})"), R"({"reloaded":"themes"})" "\n 200");
  control(*a.fake, "/fake/fault", R"({"type":"automation.reload","mode":"fail"})");
  // The automation fault surfaces as 502 backend_error carrying the fake's message.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/reload", R"({"what":"automations"})"),
            R"({"error":{"code":"backend_error","message":"fake_fault: fault set for automation.reload"}})" "\n 502");
  // An empty body, an unknown target and broken JSON all give the same 400 bad_target.
  for (const std::string& body : {std::string(""), std::string(R"({"what":"all2"})"), std::string("[")})
    EXPECT_EQ(send(hub, "POST", "/api/v1/ha/reload", body),
              R"({"error":{"code":"bad_target","message":"unknown reload"}})" "\n 400")
        << body;
  // Helpers call eight domains in order, the failed input_text included, then themes and
  // automation; none of the calls carries service_data or target, and the rejected bodies sent
  // nothing.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
calls = [e["ws"] for e in d if e.get("ws", {}).get("type") == "call_service"]
names = [c["domain"] + "." + c["service"] for c in calls]
assert names == ["input_boolean.reload", "input_number.reload", "input_select.reload", "input_text.reload",
                 "input_datetime.reload", "input_button.reload", "counter.reload", "timer.reload",
                 "frontend.reload_themes", "automation.reload"], names
assert all("service_data" not in c and "target" not in c for c in calls), calls
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Relays an OAuth callback to the fake's webhook, rejects addresses that are not callbacks, and
// lists, imports and deletes blueprints, then checks the fake's log for each command.
TEST(HubdevHAAdmin, OAuthRelayAndBlueprints) {
  AdminHub a;
  ASSERT_TRUE(a.ready());
  Hubdev& hub = *a.hub;

  // Only the webhook path and query reach the fake, not the host: the query is sorted and
  // re-encoded, so "s t" arrives as "s+t", and no Authorization header is sent.
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/oauth-callback",
                 R"({"url":"https://elsewhere.example/api/webhook/abc?state=s t&z=1&code=c"})"),
            R"({"ok":true})" "\n 200");
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
hooks = [e for e in d if e.get("rest", "").startswith("GET /api/webhook/")]
assert len(hooks) == 1 and hooks[0]["target"] == "/api/webhook/abc?code=c&state=s+t&z=1", hooks
assert "Authorization" not in hooks[0]["headers"] and hooks[0]["auth"] == "", hooks
)PY"),
            "ok\n");
  // A 404 from the webhook becomes 502 ha_rejected with the status text.
  control(*a.fake, "/fake/replies", R"({"GET /api/webhook/abc":{"status":404,"body":"gone"}})");
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/oauth-callback",
                 R"({"url":"http://x/api/webhook/abc?code=c&state=s"})"),
            R"({"error":{"code":"ha_rejected","message":"404 Not Found"}})" "\n 502");
  // Refused: a non-http scheme, a 129-character webhook id, an extra path segment and an empty
  // code.
  for (const std::string& url :
       {std::string("ftp://x/api/webhook/abc?code=c&state=s"),
        "https://x/api/webhook/" + std::string(129, 'i') + "?code=c&state=s",
        std::string("https://x/api/webhook/a/b?code=c&state=s"), std::string("https://x/api/webhook/abc?code=&state=s")})
    EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/oauth-callback", R"({"url":")" + url + R"("})"),
              R"({"error":{"code":"not_callback","message":"this is not the address the sign-in returned to"}})"
              "\n 400")
        << url;
  EXPECT_EQ(send(hub, "POST", "/api/v1/integrations/oauth-callback", "{"),
            R"({"error":{"code":"bad_request","message":"body must be JSON with url"}})" "\n 400");

  // A blueprint that fails to load is listed with its path as name, empty inputs and the error.
  EXPECT_EQ(bodyOf(send(hub, "GET", "/api/v1/blueprints"), "200"),
            R"({"blueprints":[{"path":"homeassistant/motion_light.yaml","name":"Motion-activated Light",)"
            R"("sourceUrl":"https://example.com/motion_light.yaml","inputs":{"motion_entity":{"name":"Motion Sensor",)"
            R"("selector":{"entity":{}}},"no_motion_wait":{"default":120,"name":"Wait"}}},)"
            R"({"path":"broken.yaml","name":"broken.yaml","inputs":{},"error":"Failed to load blueprint"}]})" "\n");

  // Spaces around the URL are trimmed; the log shows the trimmed address on every import.
  const std::string import = R"({"url":" https://gist.github.com/u/motion "})";
  // exists false gives a save with allow_override false and replaced false, answered with 201.
  control(*a.fake, "/fake/replies",
          R"({"blueprint/import":{"result":{"suggested_filename":"motion.yaml","raw_data":"blueprint: {}\n",)"
          R"("blueprint":{"metadata":{"name":"Motion","domain":"automation"}},"exists":false}}})");
  EXPECT_EQ(send(hub, "POST", "/api/v1/blueprints/import", import),
            R"({"path":"motion.yaml","name":"Motion","replaced":false})" "\n 201");
  // A suggested name without extension is saved as motion.yaml, and exists true gives
  // allow_override true and replaced true.
  control(*a.fake, "/fake/replies",
          R"({"blueprint/import":{"result":{"suggested_filename":"motion","raw_data":"blueprint: {}\n",)"
          R"("blueprint":{"metadata":{"name":"Motion","domain":"automation"}},"exists":true}}})");
  EXPECT_EQ(send(hub, "POST", "/api/v1/blueprints/import", import),
            R"({"path":"motion.yaml","name":"Motion","replaced":true})" "\n 201");
  const std::string badURL =
      R"x({"error":{"code":"bad_url","message":"paste the blueprint's https:// link (community forum, GitHub or gist)"}})x"
      "\n 400";
  // A plain http link gets bad_url.
  EXPECT_EQ(send(hub, "POST", "/api/v1/blueprints/import", R"({"url":"http://gist.github.com/u/motion"})"), badURL);
  EXPECT_EQ(send(hub, "POST", "/api/v1/blueprints/import",
                 R"({"url":"https://gist.github.com/)" + std::string(501 - 24, 'm') + R"("})"),
            badURL);
  // A script-domain blueprint gets not_automation, and the log shows its import with no save after
  // it.
  control(*a.fake, "/fake/replies",
          R"({"blueprint/import":{"result":{"suggested_filename":"s","raw_data":"",)"
          R"("blueprint":{"metadata":{"name":"S","domain":"script"}},"exists":false}}})");
  EXPECT_EQ(send(hub, "POST", "/api/v1/blueprints/import", import),
            R"({"error":{"code":"not_automation","message":"this is not an automation blueprint"}})" "\n 400");

  // Parent paths, a .yml name and a missing path all get bad_path.
  for (const std::string& q : {std::string("?path=../x.yaml"), std::string("?path=a.yml"), std::string("")})
    EXPECT_EQ(send(hub, "DELETE", "/api/v1/blueprints" + q),
              R"({"error":{"code":"bad_path","message":"which blueprint?"}})" "\n 400")
        << q;
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/blueprints?path=motion.yaml"), R"({"deleted":true})" "\n 200");

  // The expected sequence holds no entries for the refused URLs, so they never reached the fake.
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
cmds = [e["ws"] for e in d if "ws" in e and e["ws"].get("type", "").startswith("blueprint/")]
kinds = [c["type"] for c in cmds]
assert kinds == ["blueprint/list", "blueprint/import", "blueprint/save", "blueprint/import", "blueprint/save",
                 "blueprint/import", "blueprint/delete"], kinds
assert all(c["url"] == "https://gist.github.com/u/motion" for c in cmds if c["type"] == "blueprint/import"), cmds
saves = [c for c in cmds if c["type"] == "blueprint/save"]
assert [(s["path"], s["allow_override"]) for s in saves] == [("motion.yaml", False), ("motion.yaml", True)], saves
assert all(s["domain"] == "automation" and s["source_url"] == "https://gist.github.com/u/motion"
           and s["yaml"] == "blueprint: {}\n" for s in saves), saves
assert {k: v for k, v in cmds[-1].items() if k != "id"} == {"type": "blueprint/delete", "domain": "automation",
                                                             "path": "motion.yaml"}, cmds[-1]
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// The fake configuration-file service: its port, its log, stopped when destroyed.
class FakeFiles : public PortService {
 public:
  // Runs the fake file service with python3; url stays empty if it did not start, which the test
  // asserts against.
  FakeFiles() : PortService({"/usr/bin/python3", TARVEL_FAKEFILES}) {}
  std::string Log() { return output("curl -s " + shellQuote(url + "/fake/log")); }
};

// Passes file reads and writes through to the fake file service with its key, validates YAML and
// JSON before writing, restarts only after a passing check, keeps tokens read-only and answers 503
// once the service is gone.
TEST(HubdevHAAdmin, ConfigurationFiles) {
  FakeFiles files;
  ASSERT_FALSE(files.url.empty());
  // TARVEL_FILES_URL points the hub at the fake file service.
  AdminHub a({"TARVEL_FILES_URL=" + files.url});
  ASSERT_TRUE(a.ready());
  Hubdev& hub = *a.hub;

  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/files/status"), "200"),
                    R"(assert d["available"] is True and d["haConnected"] is True and "haMode" in d, d)"),
            "ok\n");
  // Pass-through replies carry the fake's own JSON spacing and no trailing newline, unlike the
  // hub's own replies.
  EXPECT_EQ(send(hub, "GET", "/api/v1/files/list"), R"({"dir": "", "entries": []})" " 200");
  // The unknown other parameter is dropped; the log shows only path and v.
  EXPECT_EQ(send(hub, "GET", "/api/v1/files/version?path=a.yaml&v=3&other=x"),
            R"({"path": "a.yaml", "v": "3", "content": ""})" " 200");
  // An absolute dir, parent path, backslash and NUL are all refused as bad_request; the log shows
  // none of them.
  for (std::string q : {"/list?dir=/etc", "/read?path=../secrets.yaml", "/read?path=a%5Cb", "/read?path=a%00b"})
    EXPECT_TRUE(send(hub, "GET", "/api/v1/files" + q).starts_with(R"({"error":{"code":"bad_request",)")) << q;

  // Line 7 does not parse and line 3 is indented with a tab; python's YAML reader agrees on line 7.
  const std::string broken = "a: 1\nb:\n\t- x\nc: 3\nd: 4\ne: 5\n  f: g: h\n";
  std::string refused = bodyOf(send(hub, "PUT", "/api/v1/files/write?path=packages/x.yaml",
                                    R"({"content":")" + std::string("a: 1\\nb: 2\\nc: 3\\nd: 4\\ne: 5\\nf: 6\\n  g: h: i\\n") + R"("})"),
                               "422");
  EXPECT_EQ(refused,
            R"({"error":{"code":"invalid","message":"illegal map value"},"problems":[{"line":7,"message":"illegal map value"}]})"
            "\n");
  // Python's YAML reader counts lines from zero, so +1 prints 7 as well.
  EXPECT_EQ(output("printf 'a: 1\\nb: 2\\nc: 3\\nd: 4\\ne: 5\\nf: 6\\n  g: h: i\\n' | /usr/bin/python3 -c "
                   "'import sys, yaml\ntry: yaml.safe_load(sys.stdin)\nexcept yaml.YAMLError as e: print(e.problem_mark.line + 1)'"),
            "7\n");
  base::Json body = base::Json::Object();
  body.Set("content", broken);
  // Built with base::Json so the tab and newlines are escaped correctly; the tab problem is listed
  // last and the first problem's message doubles as the error message.
  std::string tabbed = bodyOf(send(hub, "PUT", "/api/v1/files/write?path=packages/x.yaml", *base::ToJson(body)), "422");
  EXPECT_EQ(pyCheck(tabbed, R"PY(
assert d["problems"][-1] == {"line": 3, "message": "a tab in the indentation (YAML wants spaces)"}, d
assert d["error"]["message"] == d["problems"][0]["message"], d
)PY"),
            "ok\n");
  // force saves despite the problems; 38 bytes is the exact length of broken.
  body.Set("force", true);
  EXPECT_EQ(send(hub, "PUT", "/api/v1/files/write?path=packages/x.yaml", *base::ToJson(body)),
            R"({"saved": "packages/x.yaml", "bytes": 38})" " 200");
  // .JSON in capitals is still checked as JSON.
  EXPECT_EQ(bodyOf(send(hub, "PUT", "/api/v1/files/write?path=.storage/Core.JSON", R"({"content":"{oops"})"), "422"),
            R"({"error":{"code":"invalid","message":"not valid JSON"},"problems":[{"message":"not valid JSON"}]})" "\n");
  // A .txt file is not validated, so the 11-byte text with a tab is saved; ifModified is forwarded
  // in the query.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/files/write?path=notes.txt", R"({"content":"\tnot: [yaml","ifModified":"t1"})"),
            R"({"saved": "notes.txt", "bytes": 11})" " 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/mkdir?path=packages"), R"({"made": "packages"})" " 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/files?path=packages/old.yaml"), R"({"deleted": "packages/old.yaml"})" " 200");
  const std::string huge = "/tmp/haadmin-huge-" + std::to_string(::getpid()) + ".json";
  // 3 << 20 gives a 3 MiB body, sent from a file with @ because it is too big for a command line;
  // the hub refuses it with 400 and the log shows no write for it.
  ASSERT_TRUE(base::WriteFileDurable(huge, R"({"content":")" + std::string(3 << 20, 'x') + R"("})").ok());
  std::string tooBig = hub.Curl("-X PUT -w ' %{http_code}' -H 'Content-Type: application/json' --data-binary @" +
                                shellQuote(huge) + " " + shellQuote(hub.url + "/api/v1/files/write?path=big.txt"));
  ::unlink(huge.c_str());
  EXPECT_TRUE(tooBig.ends_with(" 400") && tooBig.find(R"("code":"bad_request")") != std::string::npos) << tooBig;

  // The key: 64 hex characters and a newline, 0600 in a folder of 0750, sent with every call.
  const std::string keyFile = hub.data + "/files/key";
  std::string key = base::ReadFile(keyFile).value_or("");
  // 65 is the 64 hex characters plus the newline.
  ASSERT_EQ(key.size(), 65u) << key;
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((hub.data + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The key, without its newline, is pasted into the script; every logged request carries it in
  // X-Tarvel-Files, queries arrive sorted and encoded with the slash as %2F, force as 1, and write
  // bodies arrive raw without Content-Type.
  EXPECT_EQ(pyCheck(files.Log(), "key = '" + key.substr(0, 64) + "'" + R"PY(
assert all(e["headers"].get("X-Tarvel-Files") == key for e in d), d
ops = [(e["method"], e["path"], e["query"]) for e in d]
assert ops == [("GET", "/list", "dir=."), ("GET", "/list", "dir="), ("GET", "/version", "path=a.yaml&v=3"),
               ("PUT", "/write", "force=1&path=packages%2Fx.yaml"), ("PUT", "/write", "ifModified=t1&path=notes.txt"),
               ("POST", "/mkdir", "path=packages"), ("DELETE", "/delete", "path=packages%2Fold.yaml")], ops
writes = [e for e in d if e["path"] == "/write"]
assert writes[0]["body"] == "a: 1\nb:\n\t- x\nc: 3\nd: 4\ne: 5\n  f: g: h\n" and writes[1]["body"] == "\tnot: [yaml", writes
assert "Content-Type" not in writes[0]["headers"], writes[0]
)PY"),
            "ok\n");

  // Restart only after a passing check.
  control(*a.fake, "/fake/replies",
          R"({"POST /api/config/core/check_config":{"body":{"result":"invalid","errors":"bad: line 3"}}})");
  // The files check passes Home Assistant's result and errors through.
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/check"), R"({"valid":false,"result":"invalid","errors":"bad: line 3"})" "\n 200");
  // The failed check refuses the restart with 409 and the errors, and the log shows no restart
  // call.
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/restart-ha"),
            R"({"error":{"code":"invalid_config","message":"Home Assistant's configuration check failed"},"errors":"bad: line 3"})"
            "\n 409");
  EXPECT_EQ(pyCheck(fakeLog(*a.fake),
                    R"(assert not [e for e in d if e.get("ws", {}).get("service") == "restart"], d)"),
            "ok\n");
  control(*a.fake, "/fake/replies", R"({"POST /api/config/core/check_config":{"body":{"result":"valid","errors":null}}})");
  // Once the check passes, exactly one homeassistant restart call is sent, with no service_data.
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/restart-ha"), R"({"restarting":true})" "\n 200");
  EXPECT_EQ(pyCheck(fakeLog(*a.fake), R"PY(
restarts = [e["ws"] for e in d if e.get("ws", {}).get("service") == "restart"]
assert len(restarts) == 1 and restarts[0]["domain"] == "homeassistant" and "service_data" not in restarts[0], restarts
)PY"),
            "ok\n");

  // A developer token reads, but never writes Home Assistant's files.
  std::string made = send(hub, "POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"admin"})");
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  // The token comes from the 201 reply.
  const std::string token = base::ParseJson(bodyOf(made, "201")).value()["token"].string_value();
  // -b /dev/null sends no cookies, so only the bearer token authenticates.
  const std::string bearer =
      "-b /dev/null -H " + shellQuote("Authorization: Bearer " + token);
  const std::string peopleOnly =
      R"({"error":{"code":"people_only","message":"this can only be done by a person signed in to Tarvel"}})" "\n 403";
  // A read with the token passes through.
  EXPECT_EQ(send(hub, "GET", "/api/v1/files/read?path=a.yaml", "", bearer), R"({"path": "a.yaml", "content": ""})" " 200");
  EXPECT_EQ(send(hub, "PUT", "/api/v1/files/write?path=a.txt", R"({"content":"x"})", bearer), peopleOnly);
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/mkdir?path=p", "", bearer), peopleOnly);
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/files?path=a.txt", "", bearer), peopleOnly);
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/restart-ha", "", bearer), peopleOnly);

  // The service stopped: the status says so, the pass-through and the write answer 503,
  // the checks that need no service still answer.
  files.Stop();
  // With the service stopped, status still answers 200 but reports available false.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/files/status"), "200"), R"(assert d["available"] is False, d)"),
            "ok\n");
  const std::string unavailable =
      R"({"error":{"code":"files_unavailable","message":"Home Assistant's configuration folder is not on this )"
      R"x(computer (or tarvel-files is not running)"}})x" "\n 503";
  EXPECT_EQ(send(hub, "GET", "/api/v1/files/list?dir=."), unavailable);
  EXPECT_EQ(send(hub, "PUT", "/api/v1/files/write?path=a.txt", R"({"content":"x"})"), unavailable);
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/validate", R"({"path":"a.yaml","content":""})"),
            R"({"problems":[],"ok":true})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/files/validate", R"({"path":"a.yaml","content":"a: b: c"})"),
            R"({"problems":[{"line":1,"message":"illegal map value"}],"ok":false})" "\n 200");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
