// Add-on operations, options and ports, and the add-on and component web pages on the
// apps origin. One aiohttp fake on loopback is the archive host of a test repository,
// the add-on ingress service and every component's web server: it echoes each request
// (path, query, headers) as JSON and each WebSocket message back. A small runner takes
// DATA/apply/request as the host agent would and reports the action done.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Runs in a subprocess started by Fake. It serves the repository archive: repository.yaml, four
// add-on configs and a's icon, all under repo-HEAD/. Every other request is echoed as JSON with
// two Set-Cookie headers, one of them named tarvel_session, and WebSocket texts come back prefixed
// "echo ". Its runner thread waits for the data file, then polls DATA/apply/request every 50 ms.
// For each request it logs the fields, writes status.json through a rename and deletes the
// request. The port file is also written through a rename, so a reader never sees part of it.
constexpr const char kFake[] = R"py(
import asyncio, io, json, os, sys, tarfile, threading, time
from aiohttp import web, WSMsgType

port_file, data_file = sys.argv[1], sys.argv[2]

ADDONS = {
    "a": "name: A\nversion: '1.1'\nslug: a\narch: [aarch64]\nimage: owner/{arch}-a\ningress: true\n"
         "ingress_port: 0\nports: {8080/tcp: 8080, 53/udp: null}\noptions: {port: 8080}\n"
         "schema: {port: port, name: 'str?'}\n",
    "amd": "name: Amd\nversion: '1'\nslug: amd\narch: [amd64]\nimage: x/amd\n",
    "src": "name: Src\nversion: '1'\nslug: src\narch: [aarch64]\n",
    "wide": "name: Wide\nversion: '2'\nslug: wide\narch: [aarch64]\nimage: x/wide:3\nfull_access: true\n"
            "host_network: true\n",
}

def archive():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        def add(name, data):
            info = tarfile.TarInfo("repo-HEAD/" + name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        add("repository.yaml", b"name: Pages\n")
        for slug, config in ADDONS.items():
            add(slug + "/config.yaml", config.encode())
        add("a/icon.png", b"\x89PNG icon of a")
    return out.getvalue()

async def echo(request):
    if request.headers.get("Upgrade", "").lower() == "websocket":
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                await ws.send_str("echo " + msg.data)
        return ws
    if request.path == "/owner/repo/tar.gz/HEAD":
        return web.Response(body=archive())
    body = {"path": request.path, "query": request.query_string, "method": request.method,
            "headers": {k: v for k, v in request.headers.items()}}
    resp = web.json_response(body)
    resp.headers.add("Set-Cookie", "tarvel_session=stolen; Path=/")
    resp.headers.add("Set-Cookie", "own=1; Path=/")
    return resp

def runner():
    while not os.path.exists(data_file):
        time.sleep(0.05)
    with open(data_file) as f:
        data = f.read()
    request = os.path.join(data, "apply", "request")
    while True:
        if os.path.exists(request):
            with open(request) as f:
                fields = dict(line.split("=", 1) for line in f.read().splitlines())
            with open(os.path.join(data, "apply", "requests.log"), "a") as f:
                f.write(json.dumps(fields) + "\n")
            status = os.path.join(data, "apply", "status.json")
            with open(status + ".tmp", "w") as f:
                json.dump({"id": fields["id"], "action": fields["action"], "state": "done"}, f)
            os.rename(status + ".tmp", status)
            os.remove(request)
        time.sleep(0.05)

threading.Thread(target=runner, daemon=True).start()

async def main():
    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", echo)
    r = web.AppRunner(app)
    await r.setup()
    site = web.TCPSite(r, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    await asyncio.Event().wait()

asyncio.run(main())
)py";

// A WebSocket client: sends one text, prints the answer (or the refusal).
constexpr const char kWsClient[] = R"py(
import asyncio, sys, websockets
async def main(url, cookie, origin):
    try:
        async with websockets.connect(url, extra_headers={"Cookie": cookie}, origin=origin) as ws:
            await ws.send("hi")
            print(await ws.recv())
    except Exception as e:
        print("refused", getattr(e, "status_code", e))
asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
)py";

// One Fake per fixture. It owns a temp directory holding both scripts, the port file, the data
// file and the server's stderr.
class Fake {
 public:
  // Waits until the port file exists before building url. If it never appears, url ends in ":0".
  Fake() : dir_(*base::TempDir::Make("apppages-")) {
    EXPECT_TRUE(base::WriteFileDurable(dir_.Join("fake.py"), kFake).ok());
    EXPECT_TRUE(base::WriteFileDurable(dir_.Join("ws.py"), kWsClient).ok());
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", dir_.Join("fake.py"), dir_.Join("port"), dir_.Join("data")};
    o.err = base::Stdio::WriteTo(dir_.Join("stderr"));
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    // If the spawn fails, proc_ stays empty, and the destructor skips Terminate.
    if (p.ok()) proc_ = std::move(*p);
    EXPECT_TRUE(eventually([&] { return base::Exists(dir_.Join("port")); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir_.Join("port")).value_or("0");
  }
  ~Fake() {
    // Gives the server 2 s to exit.
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  // Where the runner finds the hub's data directory.
  void Data(const std::string& dir) { EXPECT_TRUE(base::WriteFileDurable(dir_.Join("data"), dir).ok()); }
  // stderr is merged, so the result is either "echo hi\n" or "refused" followed by the status or
  // the error.
  std::string WebSocket(const std::string& url, const std::string& cookie, const std::string& origin) {
    return output("/usr/bin/python3 " + shellQuote(dir_.Join("ws.py")) + " " + shellQuote(url) + " " +
                  shellQuote(cookie) + " " + shellQuote(origin) + " 2>&1");
  }
  // Set only in the constructor body, once the port is known.
  std::string url;

 private:
  base::TempDir dir_;
  base::ProcessPtr proc_;
};

// body is an empty Json whenever text is not JSON, as with icon bytes or HTML pages. status is 0
// when no space is found.
struct Reply {
  base::Json body;
  int status = 0;
  std::string text;
};

// curl's body followed by " " and the status.
Reply parsed(const std::string& out) {
  // Only the last space counts, since the body may contain spaces.
  const std::size_t sp = out.rfind(' ');
  Reply r;
  r.status = sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1);
  // With no space, substr(0, npos) keeps the whole output.
  r.text = out.substr(0, sp);
  r.body = base::ParseJson(r.text).value_or(base::Json());
  return r;
}

// extra (usually headers) goes before the URL. Content-Type is sent only when there is a body.
Reply call(Hubdev& hub, const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& extra = "") {
  std::string args = "-X " + method + " -w ' %{http_code}' " + extra + " ";
  if (!body.empty()) args += "-H 'Content-Type: application/json' -d " + shellQuote(body) + " ";
  return parsed(hub.Curl(args + shellQuote(url)));
}

// A request with only a bearer token, no session.
Reply callAs(const std::string& token, const std::string& url) {
  // Uses plain curl rather than hub.Curl.
  return parsed(
      output("curl -s -w ' %{http_code}' -H " + shellQuote("Authorization: Bearer " + token) + " " + shellQuote(url)));
}

// Both helpers return "" for replies that are not errors.
std::string code(const Reply& r) { return r.body["error"]["code"].string_value(); }
std::string message(const Reply& r) { return r.body["error"]["message"].string_value(); }

// A missing file or invalid JSON gives an empty Json rather than failing.
base::Json readJSON(const std::string& path) {
  return base::ParseJson(base::ReadFile(path).value_or("")).value_or(base::Json());
}

// The session cookie curl keeps for the administrator.
std::string sessionCookie(Hubdev& hub) {
  // The jar sits next to the data directory. In it, a cookie's name is followed by whitespace and
  // its value on the same line.
  const std::string jar = base::ReadFile(hub.data + "/../jar").value_or("");
  const std::size_t at = jar.find("tarvel_session");
  if (at == std::string::npos) return "";
  std::string value = jar.substr(at + std::string("tarvel_session").size());
  // Skips the whitespace between name and value. For example, "tarvel_session\tabc\n" becomes
  // "tarvel_session=abc".
  value = value.substr(value.find_first_not_of(" \t"));
  return "tarvel_session=" + value.substr(0, value.find_first_of("\r\n"));
}

// Each test gets a fresh server and hub. fake is declared before hub, so it exists when SetUp
// reads fake.url and is destroyed after the hub.
class AppPages : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = std::make_unique<Hubdev>(
        std::vector<std::string>{"--data", "DATA", "--cfg", "Deployment=home", "--apps-port", "0", "--set",
                                 "host.githubArchive=" + fake.url, "--set", "host.web.grafana=" + fake.url, "--set",
                                 "host.web.zwave=" + fake.url, "--set", "host.web.nodered=http://127.0.0.1:9", "--set",
                                 "host.web.zigbee2mqtt=http://127.0.0.1:9"},
        std::vector<std::string>{"TARVEL_SUPERVISOR_URL=" + fake.url});
    ASSERT_TRUE(hub->Serving());
    std::optional<std::string> second = hub->Line();
    ASSERT_TRUE(second && second->rfind("apps on http://127.0.0.1:", 0) == 0) << second.value_or("(none)");
    apps = second->substr(std::string("apps on ").size());
    // The apply directory must exist for add-on operations to be queued. RefusedOperations removes
    // it and gets no_host_actions.
    ASSERT_TRUE(base::MkdirAll(hub->data + "/apply", 0700).ok());
    // Only after this does the runner start polling the hub's apply/request.
    fake.Data(hub->data);
    // Adding the repository makes the hub fetch the archive from the fake.
    Reply added = call(*hub, "POST", hub->url + "/api/v1/apps/repositories", R"({"url":"https://github.com/owner/repo"})");
    ASSERT_EQ(added.status, 200) << added.text;
    // The new repository's slug is read from entry index 3 of the store's repository list.
    slug = hub->GetJSON("/api/v1/apps/store")["repositories"][3]["slug"].string_value();
  }
  std::string app(const std::string& name) { return slug + "_" + name; }
  std::string appsPath(const std::string& rest) { return hub->url + "/api/v1/apps/" + rest; }
  // The add-on operation's answer once the runner has taken the previous one.
  Reply op(const std::string& name, const std::string& what, const std::string& query = "") {
    // Waits until the runner has removed the previous request file, so every operation starts with
    // none pending.
    EXPECT_TRUE(eventually([&] { return !base::Exists(hub->data + "/apply/request"); }));
    return call(*hub, "POST", appsPath(app(name) + "/" + what + query));
  }
  std::string dir(const std::string& name) { return hub->data + "/apps/" + app(name); }

  Fake fake;
  std::unique_ptr<Hubdev> hub;
  std::string apps, slug;
};


// A developer token of that scope.
std::string devToken(Hubdev& hub, const std::string& scope = "read") {
  // Made through the administrator's session; the token is returned for use with callAs.
  Reply made = call(hub, "POST", hub.url + "/api/v1/developer/tokens", R"({"name":"t","scope":")" + scope + R"("})");
  EXPECT_FALSE(made.body["token"].string_value().empty()) << made.text;
  return made.body["token"].string_value();
}

TEST_F(AppPages, InstallOptionsPortsAndPurge) {
  const std::string a = app("a");
  // The install is queued as a task, not run at once.
  Reply installed = op("a", "install");
  ASSERT_EQ(installed.status, 202) << installed.text;
  EXPECT_EQ(installed.body["task"]["action"].string_value(), "app");
  EXPECT_EQ(installed.body["task"]["state"].string_value(), "queued");
  // The runner logs each request's fields; the test waits until the install request shows up.
  EXPECT_TRUE(eventually([&] {
    return base::ReadFile(hub->data + "/apply/requests.log").value_or("").find(
               R"("action": "app", "app": ")" + a + R"(", "op": "install"})") != std::string::npos;
  })) << base::ReadFile(hub->data + "/apply/requests.log").value_or("");
  const base::Json spec = readJSON(dir("a") + "/spec.json");
  // The {arch} placeholder becomes aarch64, and the config's version 1.1 is appended as the tag.
  EXPECT_EQ(spec["image"].string_value(), "owner/aarch64-a:1.1");
  // The expected ingress port is crc32 of the add-on id, mod 3000, plus 62000, which lies between
  // 62000 and 64999.
  EXPECT_EQ(std::to_string(*spec["ingressPort"].Int64()) + "\n",
            output("/usr/bin/python3 -c " + shellQuote("import zlib; print(zlib.crc32(b'" + a + "') % 3000 + 62000)")));
  const std::string token = spec["token"].string_value();
  // The per-add-on token is 64 lowercase hex characters.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // 53/udp, mapped to null in the config, is left out; only 8080/tcp is kept.
  EXPECT_EQ(*base::ToJson(spec["ports"]), R"({"8080/tcp":8080})");
  // The hostname joins slug and name with "-", where the id uses "_".
  EXPECT_EQ(spec["hostname"].string_value(), slug + "-a");
  // The options start from the config's defaults.
  EXPECT_EQ(*base::ToJson(readJSON(dir("a") + "/options.json")), R"({"port":8080})");
  struct stat st {};
  ASSERT_EQ(::stat((dir("a") + "/spec.json").c_str(), &st), 0);
  // The mask keeps the special bits too, so the mode must be exactly 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((hub->data + "/apps/.ingress_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Options are checked against the schema; ports against the declared names.
  Reply bad = call(*hub, "PUT", appsPath(a + "/options"), R"({"options":{"port":0}})");
  // A port value of 0 fails the schema's port type.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(code(bad), "invalid_options");
  EXPECT_EQ(message(bad), "port is out of range");
  // "8081" passes the port check as a string and is stored as given. name is optional.
  Reply saved = call(*hub, "PUT", appsPath(a + "/options"), R"({"options":{"port":"8081","name":"n"}})");
  EXPECT_EQ(saved.status, 200) << saved.text;
  EXPECT_TRUE(saved.body["saved"].bool_value());
  EXPECT_EQ(*base::ToJson(readJSON(dir("a") + "/options.json")), R"({"port":"8081","name":"n"})");
  // A body without an options object is refused.
  EXPECT_EQ(call(*hub, "PUT", appsPath(a + "/options"), R"({"restart":true})").status, 400);
  // A negative port, one above 65535 and an undeclared port name are all refused as bad_port.
  for (const char* ports : {R"({"ports":{"8080/tcp":-1}})", R"({"ports":{"8080/tcp":70000}})", R"({"ports":{"nope":1}})"}) {
    Reply refused = call(*hub, "PUT", appsPath(a + "/network"), ports);
    EXPECT_EQ(refused.status, 400) << ports;
    EXPECT_EQ(code(refused), "bad_port") << ports;
  }
  EXPECT_EQ(message(call(*hub, "PUT", appsPath(a + "/network"), R"({"ports":{"nope":1}})")), "unknown port nope");
  // A port change queues a host action, so the previous request must be consumed first.
  EXPECT_TRUE(eventually([&] { return !base::Exists(hub->data + "/apply/request"); }));
  // Mapping a port to 0 removes it, which leaves the spec's ports empty.
  Reply unmapped = call(*hub, "PUT", appsPath(a + "/network"), R"({"ports":{"8080/tcp":0}})");
  EXPECT_EQ(unmapped.status, 202) << unmapped.text;
  EXPECT_EQ(*base::ToJson(readJSON(dir("a") + "/spec.json")["ports"]), "{}");

  // A second install keeps the token and the owner's port mapping, and the options.
  EXPECT_EQ(op("a", "install").status, 202);
  const base::Json again = readJSON(dir("a") + "/spec.json");
  EXPECT_EQ(again["token"].string_value(), token);
  EXPECT_EQ(*base::ToJson(again["ports"]), "{}");
  EXPECT_EQ(readJSON(dir("a") + "/options.json")["port"].string_value(), "8081");

  // The details report an installed, supported add-on that is stopped, with no limits and no
  // update.
  base::Json details = hub->GetJSON("/api/v1/apps/" + a);
  EXPECT_TRUE(details["installed"].bool_value()) << *base::ToJson(details);
  EXPECT_TRUE(details["supported"].bool_value());
  EXPECT_EQ(details["state"]["state"].string_value(), "stopped");
  EXPECT_EQ(*base::ToJson(details["limits"]), "[]");
  EXPECT_FALSE(details["updateAvailable"].bool_value());

  // The icon for a reader; the log for administrators only.
  const std::string reader = devToken(*hub);
  // A read-scope token may fetch the icon, returned as the archive's bytes.
  Reply icon = callAs(reader, appsPath(a + "/icon"));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.text, "\x89PNG icon of a");
  // The same token is refused the logs.
  Reply logs = callAs(reader, appsPath(a + "/logs"));
  EXPECT_EQ(logs.status, 403);
  EXPECT_EQ(message(logs), "administrators only");

  // Purging deletes the spec and the options, and later option saves answer 404.
  Reply purged = op("a", "purge");
  EXPECT_EQ(purged.status, 202) << purged.text;
  EXPECT_FALSE(base::Exists(dir("a") + "/spec.json"));
  EXPECT_FALSE(base::Exists(dir("a") + "/options.json"));
  EXPECT_EQ(call(*hub, "PUT", appsPath(a + "/options"), R"({"options":{}})").status, 404);
}

TEST_F(AppPages, RefusedOperations) {
  // Each case goes through op(), so it waits for no pending request. a is not yet installed. amd
  // supports only amd64, src has no image and gone is in no store.
  struct Case {
    std::string name, what;
    int status;
    std::string code, message;
  } cases[] = {
      {"a", "frob", 400, "bad_request", "unknown add-on operation"},
      {"a", "start", 409, "not_installed", "install it first"},
      {"amd", "install", 409, "unsupported_arch", "this add-on does not run on aarch64"},
      {"src", "install", 409, "needs_build",
       "this add-on is built from source on Home Assistant OS; Tarvel runs published images only"},
      {"gone", "install", 404, "not_found", "no such add-on in the stores"},
  };
  for (const Case& c : cases) {
    Reply r = op(c.name, c.what);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.what << " " << r.text;
    EXPECT_EQ(code(r), c.code) << c.name << " " << c.what;
    EXPECT_EQ(message(r), c.message) << c.name << " " << c.what;
  }
  // An encoded "../" in the add-on id is refused.
  Reply bad = call(*hub, "POST", appsPath("..%2Fx_y/install"));
  EXPECT_EQ(bad.status, 400) << bad.text;

  // Access beyond the container waits for the owner's approval.
  Reply review = op("wide", "install");
  // wide declares full access and host networking, so the install stops at 428 and lists both
  // permissions. No spec is written until ?approve=1.
  EXPECT_EQ(review.status, 428) << review.text;
  EXPECT_EQ(code(review), "permission_review");
  EXPECT_EQ(*base::ToJson(review.body["permissions"]), R"(["fullAccess","hostNetwork"])");
  EXPECT_FALSE(base::Exists(dir("wide") + "/spec.json"));
  EXPECT_EQ(op("wide", "install", "?approve=1").status, 202);
  // An image that already carries a tag keeps it; the version is not appended.
  EXPECT_EQ(readJSON(dir("wide") + "/spec.json")["image"].string_value(), "x/wide:3");

  // No host runner: nothing is queued.
  EXPECT_TRUE(eventually([&] { return !base::Exists(hub->data + "/apply/request"); }));
  // With the apply directory gone, operations answer 409 and nothing is queued.
  ASSERT_TRUE(base::RemoveAll(hub->data + "/apply").ok());
  Reply manual = call(*hub, "POST", appsPath(app("wide") + "/start"));
  EXPECT_EQ(manual.status, 409);
  EXPECT_EQ(code(manual), "no_host_actions");
}

TEST_F(AppPages, PagesOpenOnTheAppsOrigin) {
  const std::string a = app("a");
  ASSERT_EQ(op("a", "install").status, 202);
  const std::string key = base::ReadFile(hub->data + "/apps/.ingress_key").value_or("");
  // The ingress key is 64 characters.
  ASSERT_EQ(key.size(), 64u);

  // The hub's origin sends pages to the apps origin.
  const std::string page = "/api/v1/apps/" + a + "/ingress/?q=1";
  // A page path on the hub's origin gets a 307 to the same path and query on the apps origin.
  EXPECT_EQ(hub->Curl("-o /dev/null -w '%{http_code} %{redirect_url}' " + shellQuote(hub->url + page)),
            "307 " + apps + page);

  const std::string admin = devToken(*hub, "admin");
  // Sends an admin bearer token plus a forged X-Forwarded-For.
  Reply echoed = call(*hub, "GET", apps + page, "",
                      "-H " + shellQuote("Authorization: Bearer " + admin) + " -H 'X-Forwarded-For: 10.0.0.9'");
  ASSERT_EQ(echoed.status, 200) << echoed.text;
  // The add-on sees /ingress/<id>/ with the query kept. It gets the ingress key in
  // X-Tarvel-Ingress, and receives neither the bearer token, the forged address nor the session
  // cookie.
  EXPECT_EQ(pyCheck(echoed.text, "h = d['headers']\n"
                                 "assert d['path'] == '/ingress/" + a + "/' and d['query'] == 'q=1', d\n"
                                 "assert h['X-Tarvel-Ingress'] == '" + key + "', h\n"
                                 "assert 'Authorization' not in h and 'X-Forwarded-For' not in h, h\n"
                                 "assert 'tarvel_session' not in h.get('Cookie', ''), h"),
            "ok\n");
  // The page's answer could not set the hub's session cookie: the session still works.
  EXPECT_EQ(base::ReadFile(hub->data + "/../jar").value_or("").find("stolen"), std::string::npos);
  // The session still works after the page's Set-Cookie.
  EXPECT_EQ(hub->GetJSON("/api/v1/apps/" + a)["installed"].bool_value(), true);

  const std::string cookie = sessionCookie(*hub);
  ASSERT_FALSE(cookie.empty());
  // Swaps the "http" prefix for "ws".
  const std::string appsWS = "ws" + apps.substr(4);
  // The WebSocket goes through ingress with the apps origin as Origin and comes back echoed.
  EXPECT_EQ(fake.WebSocket(appsWS + "/api/v1/apps/" + a + "/ingress/ws", cookie, apps), "echo hi\n");
  // The apps origin's pages reach nothing of the hub's origin.
  EXPECT_EQ(fake.WebSocket("ws" + hub->url.substr(4) + "/api/v1/events", cookie, apps).rfind("refused", 0), 0u);

  // Components: the full path, the stripped rest with its prefix, the ingress row.
  Reply grafana = call(*hub, "GET", apps + "/api/v1/components/grafana/web/d/x?y=2", "",
                       "-H 'X-Tarvel-Ingress: forged'");
  EXPECT_EQ(pyCheck(grafana.text, "h = d['headers']\n"
                                  "assert d['path'] == '/api/v1/components/grafana/web/d/x' and d['query'] == 'y=2', d\n"
                                  "assert 'X-Tarvel-Ingress' not in h and 'X-External-Path' not in h, h\n"
                                  "assert h['X-Forwarded-For'] == '127.0.0.1' and h['X-Forwarded-Proto'] == 'http', h\n"
                                  "assert h['X-Forwarded-Host'] == '" + apps.substr(7) + "', h"),
            "ok\n");
  Reply zwave = call(*hub, "GET", apps + "/api/v1/components/zwave/web/rest");
  // zwave gets only the rest of the path, with the stripped prefix in X-External-Path.
  EXPECT_EQ(pyCheck(zwave.text, "assert d['path'] == '/rest', d\n"
                                "assert d['headers']['X-External-Path'] == '/api/v1/components/zwave/web', d"),
            "ok\n");
  // esphome has no web URL set, so it goes through the supervisor at /ingress/tarvel-esphome/ with
  // the ingress key, and the POST method is kept.
  Reply esphome = call(*hub, "POST", apps + "/api/v1/components/esphome/web/", "{}");
  EXPECT_EQ(pyCheck(esphome.text, "assert d['path'] == '/ingress/tarvel-esphome/' and d['method'] == 'POST', d\n"
                                  "assert d['headers']['X-Tarvel-Ingress'] == '" + key + "', d"),
            "ok\n");
  EXPECT_EQ(fake.WebSocket(appsWS + "/api/v1/components/grafana/web/live", cookie, apps), "echo hi\n");

  // A component that is not running.
  Reply html = call(*hub, "GET", apps + "/api/v1/components/nodered/web/", "", "-H 'Accept: text/html'");
  // A browser request to a stopped component gets a 502 HTML page, without the USB adapter hint.
  EXPECT_EQ(html.status, 502);
  EXPECT_NE(html.text.find("The component is not running, or is still starting."), std::string::npos) << html.text;
  EXPECT_EQ(html.text.find("adapter"), std::string::npos);
  // zigbee2mqtt's page adds the USB adapter hint.
  Reply hint = call(*hub, "GET", apps + "/api/v1/components/zigbee2mqtt/web/", "", "-H 'Accept: text/html'");
  EXPECT_EQ(hint.status, 502);
  EXPECT_NE(hint.text.find("plug the USB adapter in"), std::string::npos) << hint.text;
  // Without Accept text/html, the same failure comes back as a JSON not_running error.
  Reply script = call(*hub, "GET", apps + "/api/v1/components/nodered/web/");
  EXPECT_EQ(script.status, 502);
  EXPECT_EQ(code(script), "not_running");

  // The apps origin serves nothing but the pages.
  EXPECT_EQ(call(*hub, "GET", apps + "/api/v1/home").status, 404);

  // Refused before anything is forwarded.
  Reply unknown = call(*hub, "GET", apps + "/api/v1/components/foo/web/");
  // An unknown component is refused before any forwarding.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "this component has no web page");
  // An encoded slash in the rest of the path is refused.
  EXPECT_EQ(call(*hub, "GET", apps + "/api/v1/components/grafana/web/a%2Fb").status, 400);
  // An encoded "..", a dot-dot segment in the ingress path, is refused.
  EXPECT_EQ(call(*hub, "GET", apps + "/api/v1/apps/" + a + "/ingress/x/%2e%2e/y").status, 400);
  const std::string reader = devToken(*hub);
  // A read-scope token is refused the component pages, and the refusal body does not name the
  // path.
  Reply denied = callAs(reader, apps + "/api/v1/components/grafana/web/");
  EXPECT_EQ(denied.status, 403) << denied.text;
  EXPECT_EQ(denied.text.find("/api/v1/components"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
