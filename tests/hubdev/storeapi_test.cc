// The store routes on hubdev as the owner reaches them: the built tool's owner commands
// with TARVEL_URL and an admin developer token that the signed-in administrator made
// with curl, and curl itself for the bad input. The plugin is a python3 process plugin
// doing what the scaffolded Room Count does (testdata/roomcount), packed by the tool
// with a stand-in go that copies the script as the plugin's executable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kFixture[] = TARVEL_HUBDEV_TESTDATA "/roomcount";
constexpr const char kID[] = "demo.rooms.count";

// The fixture packed once for the whole test program, with its developer key; the
// directory goes at exit.
class RoomCount {
 public:
  static RoomCount& Get() {
    static RoomCount r;
    return r;
  }
  std::string package, key, publicKey;

 private:
  RoomCount() : tmp_(*base::TempDir::Make("hubdev-roomcount-")) {
    const std::string src = tmp_.Join("src"), bin = tmp_.Join("bin");
    std::filesystem::copy(kFixture, src, std::filesystem::copy_options::recursive);
    // The stand-in go: "go build ... -o OUT ." copies the script to OUT.
    EXPECT_TRUE(base::WriteFileAtomic(bin + "/go",
                                      "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                                      "cp plugin.py \"$out\" && chmod 755 \"$out\"\n")
                    .ok());
    std::filesystem::permissions(bin + "/go", std::filesystem::perms(0755));
    key = tmp_.Join("dev.key");
    package = tmp_.Join("roomcount.tvx");
    const std::string tool = shellQuote(TARVEL_TOOL);
    std::string out = output(tool + " keygen --out " + shellQuote(key) + " --id dev-test 2>&1");
    const std::string mark = "public key: ";
    if (std::size_t at = out.find(mark); at != std::string::npos)
      publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    EXPECT_FALSE(publicKey.empty()) << out;
    out = output("PATH=" + shellQuote(bin) + ":$PATH TARVEL_PACK_CURRENT_ONLY=1 " + tool + " pack " + shellQuote(src) +
                 " --key " + shellQuote(key) + " --key-id dev-test --out " + shellQuote(package) + " 2>&1");
    EXPECT_NE(out.find("packed "), std::string::npos) << out;
  }
  base::TempDir tmp_;
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string pyCheck(const std::string& json, const std::string& checks) {
  const std::string script = "import json, sys\nd = json.load(sys.stdin)\n" + checks + "\nprint('ok')\n";
  return output("printf %s " + shellQuote(json) + " | /usr/bin/python3 -c " + shellQuote(script) + " 2>&1");
}

// hubdev with an admin and a read developer token made by the signed-in administrator.
class StoreHub {
 public:
  explicit StoreHub(std::vector<std::string> args = {"--data", "DATA"}) : hub(std::move(args)) {
    ready = hub.Serving();
    if (!ready) return;
    admin = token("owner cli", "admin");
    reader = token("reader", "read");
  }
  std::string token(const std::string& name, const std::string& scope) {
    base::Json made = *base::ParseJson(Send("POST", "/api/v1/developer/tokens",
                                            R"({"name":")" + name + R"(","scope":")" + scope + R"("})", false));
    EXPECT_FALSE(made["token"].string_value().empty()) << *base::ToJson(made);
    return made["token"].string_value();
  }
  // The tool with TARVEL_URL and a token; its output (both streams) and exit status.
  std::string Tool(const std::string& args, const std::string& tok = "") {
    return output("TARVEL_URL=" + shellQuote(hub.url) + " TARVEL_TOKEN=" + shellQuote(tok.empty() ? admin : tok) + " " +
                  shellQuote(TARVEL_TOOL) + " " + args + " 2>&1; echo \"exit $?\"");
  }
  // curl with the administrator's cookie: the body, and the status after a blank when
  // withStatus.
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "",
                   bool withStatus = true) {
    std::string args = "-X " + method + (withStatus ? " -w ' %{http_code}'" : "");
    if (!body.empty()) args += " -H 'Content-Type: application/json' -d " + shellQuote(body);
    return hub.Curl(args + " " + shellQuote(hub.url + path));
  }
  std::string Installed(const std::string& rest, const std::string& method = "GET", const std::string& body = "") {
    return Send(method, "/api/v1/store/installed/" + std::string(kID) + rest, body);
  }
  std::string Action(const std::string& body) { return Installed("/views/seen/action", "POST", body); }

  Hubdev hub;
  bool ready = false;
  std::string admin, reader;
};

std::string err(const std::string& code, const std::string& message, int status) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n " + std::to_string(status);
}

// Enrolls the fixture's key and installs it with the tool.
void installRoomCount(StoreHub& h) {
  RoomCount& rc = RoomCount::Get();
  EXPECT_EQ(h.Tool("enroll --key " + shellQuote(rc.key) + " --key-id dev-test"), "{\"enrolled\":\"dev-test\"}\n\nexit 0\n");
  std::string out = h.Tool("install-local " + shellQuote(rc.package));
  EXPECT_NE(out.find("installed demo.rooms.count 0.1.0: RUNNING"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

TEST(HubdevStoreAPI, TheOwnerCommandsSettingsViewsAndCommands) {
  StoreHub h;
  ASSERT_TRUE(h.ready);
  RoomCount& rc = RoomCount::Get();

  // curl without approve=1 (and approve=true counts as not set): the required
  // permissions must be reviewed first.
  ASSERT_EQ(h.Send("POST", "/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + rc.publicKey + R"("})"),
            "{\"enrolled\":\"dev-test\"}\n 200");
  for (const std::string query : {"", "?approve=true"})
    EXPECT_EQ(h.hub.Curl("-X POST -w ' %{http_code}' --data-binary @" + shellQuote(rc.package) + " " +
                         shellQuote(h.hub.url + "/api/v1/store/dev/install" + query)),
              R"({"error":{"code":"permission_review","message":"the required permissions must be reviewed and accepted",)"
              R"("reasons":[],"permissions":["world.room.read","storage.private","device.control"]}})"
              "\n 428")
        << query;

  installRoomCount(h);
  std::string list = h.Tool("list");
  EXPECT_NE(list.find("demo.rooms.count"), std::string::npos) << list;
  EXPECT_NE(list.find("RUNNING"), std::string::npos) << list;
  EXPECT_NE(list.find("LOCAL_DEVELOPMENT"), std::string::npos) << list;
  std::string status = h.Tool("status " + std::string(kID));
  ASSERT_TRUE(status.ends_with("exit 0\n")) << status;
  EXPECT_EQ(pyCheck(status.substr(0, status.rfind("exit")), R"PY(
p = d["plugin"]
assert (p["id"], p["source"], p["tier"], p["state"]) == ("demo.rooms.count", "LOCAL_DEV", "LOCAL_DEVELOPMENT", "RUNNING"), p
assert p["settings"] == {}, p
assert set(d) == {"plugin", "logs", "metrics"} and "byOp" in d["metrics"]["metrics"], d
)PY"),
            "ok\n");

  // Settings: the plugin gets them in a settings message, which it keeps; the view over
  // its storage reads them back, and the data arguments had their placeholders filled.
  EXPECT_EQ(h.Tool("settings " + std::string(kID) + " label=den lamp=light.hall"),
            "saved; the plugin gets a settings message\nexit 0\n");
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen = h.Installed("/views/seen?path=lastSettings&room=den");
    return seen.find(R"("data":{"value":{)") != std::string::npos;
  })) << seen;
  EXPECT_EQ(pyCheck(seen.substr(0, seen.rfind(' ')), R"PY(
assert (d["plugin"], d["version"]) == ("demo.rooms.count", "0.1.0"), d
assert d["context"] == {"path": "lastSettings", "room": "den"}, d["context"]
assert d["settings"] == {"label": "den", "lamp": "light.hall"}, d["settings"]
assert "den" in json.dumps(d["data"]["value"]) and "light.hall" in json.dumps(d["data"]["value"]), d["data"]
assert d["view"]["data"]["args"]["key"] == "{path}", d["view"]
assert [c["id"] for c in d["view"]["components"]][:3] == ["plain", "dup", "read"], d["view"]
assert "dataError" not in d, d
)PY"),
            "ok\n");

  // A secret is shown only as a reference.
  EXPECT_EQ(h.Installed("/secrets/token", "PUT", R"({"value":")" + std::string(4096, 's') + R"("})"),
            "{\"ok\":true,\"set\":true}\n 200");
  std::string secretFile = base::ReadFile(h.hub.data + "/plugin_secrets/demo.rooms.count.json").value_or("");
  EXPECT_NE(secretFile.find(std::string(4096, 's')), std::string::npos);

  // The page the plugin published: the number of rooms and the time of the count.
  std::string main;
  EXPECT_TRUE(eventually([&] {
    main = h.Tool("view " + std::string(kID) + " main");
    return main.find(R"("rooms")") != std::string::npos;
  })) << main;
  EXPECT_EQ(pyCheck(main.substr(0, main.rfind("exit")), R"PY(
import re
assert sorted(d["data"]) == ["at", "rooms"] and d["data"]["rooms"] == 4, d["data"]
assert re.fullmatch(r"\d\d:\d\d", d["data"]["at"]), d["data"]
assert d["settings"] == {"label": "den", "lamp": "light.hall", "token": {"secretRef": "token", "set": True}}, d["settings"]
assert "s" * 100 not in json.dumps(d), "no secret value"
)PY"),
            "ok\n");
  std::string raw = h.Installed("/views/main");
  EXPECT_NE(raw.find(R"({"type":"button","id":"refresh","label":{"en":"Refresh"},"action":{"type":"command","command":"refresh"}})"),
            std::string::npos)
      << raw;
  EXPECT_EQ(h.Tool("command " + std::string(kID) + " refresh"), "{\n  \"result\": {\n    \"ok\": true\n  }\n}\nexit 0\n");
  // The refresh button of the page takes the same road.
  EXPECT_EQ(h.Installed("/views/main/action", "POST", R"({"component":"refresh"})"), "{\"result\":{\"ok\":true}}\n 200");
  std::string metrics = h.Installed("/metrics");
  EXPECT_EQ(pyCheck(metrics.substr(0, metrics.rfind(' ')), R"PY(
ops = d["metrics"]["byOp"]
assert all(op in ops for op in ("rooms.list", "ui.publish", "inbox.poll", "inbox.reply")), ops
)PY"),
            "ok\n");

  // Refused settings change nothing; a secret is set through its own route only.
  EXPECT_EQ(h.Installed("/settings", "PUT", R"({"label":"attic","token":"x"})"),
            R"({"error":{"code":"configuration","message":"setting token cannot be set here","reasons":[],"permissions":[]}})"
            "\n 422");
  std::string record = h.Installed("");
  EXPECT_EQ(pyCheck(record.substr(0, record.rfind(' ')), R"PY(assert d["settings"] == {"label": "den", "lamp": "light.hall", "token": {"secretRef": "token", "set": True}}, d)PY"),
            "ok\n");
  EXPECT_EQ(h.Installed("/secrets/token", "PUT", R"({"value":")" + std::string(4097, 's') + R"("})"),
            err("bad_request", "body must be {value} (≤4096 characters)", 400));
  EXPECT_EQ(h.Installed("/secrets/label", "PUT", R"({"value":"x"})"),
            err("bad_request", "label is not a secret setting", 400));

  // View actions.
  struct Case {
    std::string body, reply;
  } actions[] = {
      {R"({"component":"nope"})", err("not_found", "no such component", 404)},
      {R"({"component":""})", err("not_found", "no such component", 404)},
      {R"({"component":"plain"})", err("bad_request", "this component has no action", 400)},
      {R"({"component":"open"})", err("bad_request", "this component has no action here", 400)},
      // An operation a view never wires to a component, even nested where the package
      // check does not look.
      {R"({"component":"fetch","args":{"url":"http://127.0.0.1:1/"}})",
       err("bad_request", "this component has no action here", 400)},
      {R"({"component":"wipe"})",
       err("permission_denied", "this command runs only through its reviewed command path", 403)},
      // The child wins over its parent of the same id: the value is stored.
      {R"({"component":"dup","value":{"n":7}})", "{\"result\":{\"ok\":true}}\n 200"},
      {R"({"component":"read","args":{"ignored":1}})", "{\"result\":{\"value\":{\"n\":7}}}\n 200"},
  };
  for (const Case& c : actions) EXPECT_EQ(h.Action(c.body), c.reply) << c.body;

  // The view's context: a value over 200 bytes is dropped, a device the caller cannot see
  // is refused.
  std::string view = h.Installed("/views/seen?path=inner&device=" + std::string(201, 'd'));
  EXPECT_EQ(pyCheck(view.substr(0, view.rfind(' ')), R"PY(
assert d["context"] == {"path": "inner"}, d["context"]
assert d["data"] == {"value": {"n": 7}}, d["data"]
)PY"),
            "ok\n");
  EXPECT_EQ(h.Installed("/views/seen?device=light.nowhere"), err("not_found", "no such device", 404));
  EXPECT_EQ(h.Installed("/views/none"), err("not_found", "no such view", 404));

  // Commands: unknown, lacking its permission, acting with actions off.
  EXPECT_EQ(h.Installed("/commands/nope", "POST", "{}"), err("not_found", "this plugin has no such command", 404));
  EXPECT_EQ(h.Installed("/commands/peek", "POST", "{}"),
            err("permission_denied", "the plugin does not have energy.read", 403));
  for (const std::string body : {"{}", R"({"confirm":true})"})
    EXPECT_EQ(h.Installed("/commands/wipe", "POST", body),
              err("actions_off", "experimental plugin actions are off: this would change something outside Tarvel", 409))
        << body;

  // Routing: update has its own handler, any other word is an operation.
  EXPECT_EQ(h.Installed("/frobnicate", "POST", "{}"), err("not_found", "unknown operation", 404));
  EXPECT_EQ(h.Installed("/update", "POST", "{}").find("unknown operation"), std::string::npos);

  // A simulated event reaches the plugin.
  EXPECT_EQ(h.Installed("/simulate", "POST", R"({"type":"motion"})"), "{\"queued\":true}\n 200");
  EXPECT_TRUE(eventually([&] {
    return h.Installed("/views/seen?path=lastEvent").find(R"("value":{"simulated":true,"type":"motion"})") !=
           std::string::npos;
  })) << h.Installed("/views/seen?path=lastEvent");

  // perf as the tool prints it, and the route's rows and local mark.
  std::string perf = h.Tool("perf");
  EXPECT_TRUE(perf.starts_with("operation ")) << perf;
  EXPECT_NE(perf.find("\nrooms.list "), std::string::npos) << perf;
  EXPECT_TRUE(perf.ends_with("exit 0\n")) << perf;
  std::string perfJSON = h.Send("GET", "/api/v1/store/perf");
  EXPECT_EQ(pyCheck(perfJSON.substr(0, perfJSON.rfind(' ')), R"PY(
assert d["local"] is True, d
rows = {r["op"]: r for r in d["ops"]}
assert rows["rooms.list"]["count"] >= 2 and "p50Ms" in rows["rooms.list"], rows
)PY"),
            "ok\n");

  // Where the plugin shows: its page, and its sidebar destination pinned on the first
  // call and in seen.
  std::string ux = h.Send("GET", "/api/v1/ui/extensions");
  EXPECT_EQ(pyCheck(ux.substr(0, ux.rfind(' ')), R"PY(
assert [p["key"] for p in d["pages"]] == ["demo.rooms.count/main"], d["pages"]
dest = d["destinations"]
assert [(x["key"], x["pinned"], x["order"], x["placement"]) for x in dest] == [("demo.rooms.count/main", True, 0, "life")], dest
assert d["prefs"]["sidebar"] == {"pinned": ["demo.rooms.count/main"], "seen": ["demo.rooms.count/main"]}, d["prefs"]
assert d["plugins"]["demo.rooms.count"]["running"] is True, d["plugins"]
for k in ("widgets", "deviceSections", "roomSections", "automationSections", "contextActions", "infrastructure"):
  assert d[k] == [], (k, d[k])
assert d["settings"] == [{"plugin": "demo.rooms.count", "page": ""}], d["settings"]
)PY"),
            "ok\n");
  EXPECT_NE(h.Send("GET", "/api/v1/ui/extensions?device=light.nowhere").find("no such device"), std::string::npos);

  // Clearing the plugin's data wipes its storage and starts it again; settings stay.
  EXPECT_EQ(h.Installed("/data", "DELETE"), "{\"cleared\":true}\n 200");
  std::string wiped;
  EXPECT_TRUE(eventually([&] {
    wiped = h.Installed("/views/seen?path=inner");
    return wiped.find(R"("data":{"value":null})") != std::string::npos;
  })) << wiped;
  EXPECT_NE(wiped.find(R"("settings":{"label":"den")"), std::string::npos) << wiped;

  EXPECT_EQ(h.hub.Command("quit"), "ok");
}

TEST(HubdevStoreAPI, AnActingCommandNeedsItsConfirmation) {
  StoreHub h({"--data", "DATA", "--plugin-flags", "experimentalPluginActions=true"});
  ASSERT_TRUE(h.ready);
  installRoomCount(h);
  EXPECT_EQ(h.Installed("/commands/wipe", "POST", R"({"args":{}})"),
            err("confirmation_required", "review the plan and confirm", 409));
  // The confirmed command is written into the plugin's log before the plugin is asked.
  (void)h.Installed("/commands/wipe", "POST", R"({"confirm":true})");
  std::string logs = h.Installed("/logs");
  EXPECT_NE(logs.find(R"("level":"warn","message":"command wipe confirmed by admin","op":"command")"),
            std::string::npos)
      << logs;
  EXPECT_EQ(h.hub.Command("quit"), "ok");
}

TEST(HubdevStoreAPI, GuestsTheGuardianAndTokens) {
  StoreHub h;
  ASSERT_TRUE(h.ready);
  installRoomCount(h);

  // A guest member on any store route: stopped by the route guard.
  std::string added = h.Send("POST", "/api/v1/members",
                             R"({"name":"visitor","password":"visitor-pass","guest":true,)"
                             R"("expiresAt":"2999-01-01T00:00:00Z","rooms":["bathroom"]})",
                             false);
  EXPECT_NE(added.find(R"("guest":true)"), std::string::npos) << added;
  std::string jar = shellQuote(h.hub.data + "/../visitor-jar");
  output("curl -s -c " + jar +
         R"( -X POST -H 'Content-Type: application/json' -d '{"username":"visitor","password":"visitor-pass"}' )" +
         shellQuote(h.hub.url + "/api/v1/auth/login"));
  const std::string guest = err("guest", "guests can only see and control their own devices", 403);
  for (const std::string path : {"/api/v1/store/installed", "/api/v1/store/installed/demo.rooms.count/views/main",
                                 "/api/v1/store/status", "/api/v1/store/plugins"})
    EXPECT_EQ(output("curl -s -w ' %{http_code}' -b " + jar + " " + shellQuote(h.hub.url + path)), guest) << path;
  EXPECT_EQ(output("curl -s -w ' %{http_code}' -b " + jar + " " + shellQuote(h.hub.url + "/api/v1/store/perf")),
            err("forbidden", "not allowed for visitor", 403));

  // With the guardian down every no-guests route answers 503; the admin routes work.
  EXPECT_EQ(h.hub.Command("guardian down"), "ok");
  const std::string notReady = err("not_ready", "Guardian is not running (Roda Zadov off)", 503);
  for (const std::string path :
       {"/api/v1/store/installed", "/api/v1/store/installed/demo.rooms.count", "/api/v1/store/status",
        "/api/v1/store/installed/demo.rooms.count/views/main", "/api/v1/store/installed/demo.rooms.count/templates"})
    EXPECT_EQ(h.Send("GET", path), notReady) << path;
  EXPECT_EQ(h.Installed("/views/seen/action", "POST", R"({"component":"dup"})"), notReady);
  EXPECT_NE(h.Send("GET", "/api/v1/store/dev").find(" 200"), std::string::npos);
  EXPECT_NE(h.Installed("/metrics").find(" 200"), std::string::npos);
  EXPECT_EQ(h.hub.Command("guardian up"), "ok");
  EXPECT_NE(h.Send("GET", "/api/v1/store/installed").find(" 200"), std::string::npos);

  // A read token lists, but the admin commands are refused; no token reaches the
  // developer routes.
  std::string list = h.Tool("list", h.reader);
  EXPECT_NE(list.find("demo.rooms.count"), std::string::npos) << list;
  std::string perf = h.Tool("perf", h.reader);
  EXPECT_NE(perf.find("403"), std::string::npos) << perf;
  EXPECT_FALSE(perf.ends_with("exit 0\n")) << perf;
  std::string settings = h.Tool("settings demo.rooms.count label=x", h.reader);
  EXPECT_NE(settings.find("403"), std::string::npos) << settings;
  EXPECT_EQ(output("curl -s -w ' %{http_code}' -X POST -H 'Authorization: Bearer " + h.admin +
                   "' -H 'Content-Type: application/json' -d '{\"name\":\"more\",\"scope\":\"admin\"}' " +
                   shellQuote(h.hub.url + "/api/v1/developer/tokens")),
            err("people_only", "this can only be done by a person signed in to Tarvel", 403));

  // A package over 64 MiB.
  const std::string big = h.hub.data + "/../big.tvx";
  ASSERT_EQ(output("truncate -s 67108865 " + shellQuote(big) + " && echo made"), "made\n");
  EXPECT_EQ(h.hub.Curl("-X POST -w ' %{http_code}' --data-binary @" + shellQuote(big) + " " +
                       shellQuote(h.hub.url + "/api/v1/store/dev/install?approve=1")),
            err("bad_request", "send the .tvx as the body (≤64 MB)", 400));
  (void)base::RemoveAll(big);
  EXPECT_EQ(h.hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
