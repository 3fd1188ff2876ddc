// The add-on app store on hubdev: repositories downloaded from an archive host faked by a
// small python server on loopback (its archives built by python's tarfile on each request,
// their kind chosen by a file the test rewrites), and the Supervisor backend against a
// python fake of the Supervisor's envelope API.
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

// The fake archive host and Supervisor, a python program that FakeHost writes to disk and runs. It
// reads the mode file on every request, so a test changes its behaviour by rewriting that file
// without restarting it. "corrupt" serves a gzip header followed by garbage. "big" serves 51 files
// of 4 MiB of zeros, 204 MiB unpacked, though the gzip is small. "sv-error" makes /store answer
// 400. Each GET appends its Authorization header to the auth file, and each POST appends its
// method, path and body. Other repository archives answer 404 after half a second.
constexpr const char kFake[] = R"py(
import http.server, io, json, os, sys, tarfile, time

port_file, mode_file, auth_file = sys.argv[1], sys.argv[2], sys.argv[3]

def mode():
    try:
        with open(mode_file) as f:
            return f.read().strip()
    except OSError:
        return ""

class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n
    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n

def archive(kind):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as t:
        def add(name, data=b"", type=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo("repo-HEAD/" + name if not name.startswith("..") else name)
            info.type = type
            info.linkname = link
            if type == tarfile.REGTYPE:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
        if kind == "big":
            for i in range(51):
                info = tarfile.TarInfo("repo-HEAD/a%d/README.md" % i)
                info.size = 4 << 20
                t.addfile(info, Zeros(info.size))
            return out
        add("repository.yaml", b"name: Test Repo\nmaintainer: me\n")
        add("alpha/config.yaml", b"name: Alpha\nversion: 1.10\nslug: alpha\narch: [amd64]\n")
        add("alpha/translations/en.yaml", b"configuration: {}\n")
        add("alpha/run.sh", b"#!/bin/sh\n")
        add("alpha/DOCS.md", bytes(5 << 20))
        add("alpha/README.md", type=tarfile.SYMTYPE, link="/etc/passwd")
        add("beta/config.yaml", b"name: beta\nversion: '2'\nslug: beta\narch: [aarch64]\n")
        add("gamma/config.json", b'{"name":"gamma","version":"1","slug":"gamma","arch":["aarch64"],"image":"x/{arch}"}')
        add("capital/config.yaml", b"name: Cap\nversion: '1'\nslug: Capital\n")
        add("nover/config.yaml", b"name: NoVersion\nslug: nover\n")
        add("badyaml/config.yaml", b"slug: [\n")
        add("badyaml/config.json", b'{"name":"BadYaml","version":"1","slug":"badyaml"}')
        add(".github/config.yaml", b"name: Hidden\nversion: '1'\nslug: hidden\n")
        add("../../outside/config.yaml", b"name: Out\nversion: '1'\nslug: out\n")
    return out

def envelope(data):
    return json.dumps({"result": "ok", "data": data}).encode()

class Fake(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, status, body, type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open(auth_file, "a") as f:
            f.write(self.headers.get("Authorization", "") + "\n")
        p, m = self.path, mode()
        if p == "/owner/repo/tar.gz/HEAD":
            if m == "corrupt":
                return self.reply(200, b"\x1f\x8b\x08\x00not really gzip")
            return self.reply(200, archive("big" if m == "big" else "good").getvalue())
        if p.endswith("/tar.gz/HEAD"):
            time.sleep(0.5)
            return self.reply(404, b"Not Found")
        if p == "/store":
            if m == "sv-error":
                return self.reply(400, json.dumps({"result": "error", "message": "store is locked"}).encode())
            return self.reply(200, envelope({
                "repositories": [{"slug": "core", "name": "Official", "source": "https://github.com/home-assistant/addons", "maintainer": "HA"}],
                "addons": [
                    {"slug": "core_a", "name": "A", "repository": "core", "available": True, "installed": True,
                     "version": "1.0", "version_latest": "1.1", "icon": True, "stage": "stable"},
                    {"slug": "core_b", "name": "B", "repository": "core", "available": False, "version_latest": "2"},
                    {"slug": "x_c", "name": "C", "repository": "x"}]}))
        if p == "/addons/core_a/info":
            return self.reply(200, envelope({"name": "A", "version": "1.0", "version_latest": "", "state": "started",
                                             "options": {"level": "info"}, "ingress": True, "available": True}))
        if p == "/store/addons/core_a/documentation":
            return self.reply(200, b"# A's documentation", "text/markdown")
        if p in ("/addons/core_z/info", "/store/addons/core_z"):
            return self.reply(400, json.dumps({"result": "error", "message": "core_z is unknown"}).encode())
        if p == "/addons/core_a/icon":
            return self.reply(200, json.dumps({"result": "error", "message": "no icon"}).encode())
        if p == "/store/addons/core_a/icon":
            return self.reply(200, b"\x89PNG store picture", "image/png")
        return self.reply(404, b"{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(auth_file, "a") as f:
            f.write("POST " + self.path + " " + body.decode() + "\n")
        self.reply(400, json.dumps({"result": "error", "message": "level must be one of debug, info"}).encode())

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)py";

// One fake python server per instance, with its files in a temporary directory of its own. The
// constructor waits until the server is listening, and the destructor stops it.
class FakeHost {
 public:
  // The constructor returns only once the port file exists. The script writes the port under a
  // temporary name and renames it, so a port file that exists already holds the whole number.
  FakeHost() : dir_(*base::TempDir::Make("fakeapps-")) {
    EXPECT_TRUE(base::WriteFileDurable(dir_.Join("fake.py"), kFake).ok());
    base::SpawnOptions o;
    // The three paths must stay in this order, because the script reads them as sys.argv[1], [2]
    // and [3]: port, mode, auth.
    o.argv = {"/usr/bin/python3", dir_.Join("fake.py"), dir_.Join("port"), dir_.Join("mode"), dir_.Join("auth")};
    // Python's stderr goes to a file in the directory, so a crash of the script leaves its
    // traceback there.
    o.err = base::Stdio::WriteTo(dir_.Join("stderr"));
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    // proc_ is set only when the spawn succeeded, and the destructor checks it before stopping
    // anything.
    if (p.ok()) proc_ = std::move(*p);
    // Polls until the server has bound its port, because the OS picks the port (port 0 in the
    // script).
    EXPECT_TRUE(eventually([&] { return base::Exists(dir_.Join("port")); }));
    // If the port file cannot be read, the URL ends in port 0, so later requests fail instead of
    // the test crashing here.
    url = "http://127.0.0.1:" + base::ReadFile(dir_.Join("port")).value_or("0");
  }
  ~FakeHost() {
    // Stops the server only when it was started.
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  // The next request the fake handles sees the new mode. An empty or absent mode means the default
  // replies.
  void Mode(const std::string& m) { EXPECT_TRUE(base::WriteFileDurable(dir_.Join("mode"), m).ok()); }
  // The whole log since the server started, appended to and never cleared, which is why tests
  // search it with find rather than compare it.
  std::string Auth() { return base::ReadFile(dir_.Join("auth")).value_or(""); }
  // The base address that tests give hubdev as host.githubArchive or host.supervisor.
  std::string url;

 private:
  // Holds fake.py, port, mode, auth and stderr.
  base::TempDir dir_;
  base::ProcessPtr proc_;
};

// A status of 0 means curl's output had no space before a trailing code.
struct Reply {
  base::Json body;
  int status = 0;
};

// Sends one request through hubdev's curl. -w appends a space and the HTTP code, and the split is
// on the last space. For example, the output `{"added":"Test Repo","apps":3} 200` gives status 200
// and that JSON. A body that is not JSON becomes an empty Json.
Reply call(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string args = "-X " + method + " -w ' %{http_code}' ";
  // The JSON content type is sent only when there is a body, so GET and DELETE go without one.
  if (!body.empty()) args += "-H 'Content-Type: application/json' -d " + shellQuote(body) + " ";
  const std::string out = hub.Curl(args + shellQuote(hub.url + path));
  // rfind, because the body may itself contain spaces while the code always comes last.
  const std::size_t sp = out.rfind(' ');
  Reply r;
  r.status = sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1);
  r.body = base::ParseJson(out.substr(0, sp)).value_or(base::Json());
  return r;
}

// Lists the regular files and links below root, sorted, as relative paths like
// "alpha/config.yaml", for comparing with a fixed list.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  EXPECT_TRUE(base::Walk(root, [&](const base::WalkEntry& e) -> base::Result<base::WalkAction> {
                // The entry with an empty path is root itself. Directories are left out, so only
                // their files appear.
                if (!e.path.empty() && e.info.kind != base::FileKind::kDir) out.push_back(e.path);
                return base::WalkAction::kContinue;
              }).ok());
  std::sort(out.begin(), out.end());
  return out;
}

// The store view once its errors name address. While a repository is pending every
// view starts a refresh, so polling the view also retries.
base::Json errorFor(Hubdev& hub, const std::string& address, const std::string& text = "") {
  base::Json view;
  // Each GET of the store view may start a refresh while a repository is pending. Polling
  // therefore both waits and retries, for up to 120 seconds.
  EXPECT_TRUE(eventually([&] {
    view = hub.GetJSON("/api/v1/apps/store");
    // Find gives null while the address has no error yet. When text is given, the error must also
    // match it exactly.
    const base::Json* e = view["errors"].Find(address);
    return e != nullptr && (text.empty() || e->string_value() == text);
  }, seconds(120))) << address << " " << text;
  // Returns the last view fetched, which is the one that matched when eventually succeeded.
  return view;
}

// Covers the downloaded-repository backend: built-in list, adding, normalising, filtering of
// archive contents, failed refreshes and removal.
TEST(Apps, RepositoriesAreDownloadedUnpackedAndListed) {
  FakeHost host;
  Hubdev hub({"--data", "DATA", "--cfg", "Deployment=home", "--set", "host.githubArchive=" + host.url});
  ASSERT_TRUE(hub.Serving());

  // No list yet: the three built-in repositories, pending, and a refresh starts.
  base::Json first = hub.GetJSON("/api/v1/apps/store");
  // The three built-in repositories come first. The repository added below is therefore index 3.
  ASSERT_EQ(first["repositories"].size(), 3u);
  EXPECT_TRUE(first["repositories"][0]["pending"].bool_value());
  EXPECT_EQ(first["repositories"][0]["slug"].string_value(), "core");
  EXPECT_TRUE(first["refreshing"].bool_value());
  EXPECT_TRUE(first["errors"].is_object());
  EXPECT_EQ(first["errors"].size(), 0u);
  // The fake serves only /owner/repo, so the built-in core repository's archive answers 404. Its
  // error text is the repository URL followed by the status line.
  base::Json after = errorFor(hub, "https://github.com/home-assistant/addons");
  EXPECT_EQ(after["errors"]["https://github.com/home-assistant/addons"].string_value(),
            "https://github.com/home-assistant/addons answered 404 Not Found");

  Reply added = call(hub, "POST", "/api/v1/apps/repositories", R"({"url":"https://github.com/owner/repo.git/"})");
  ASSERT_EQ(added.status, 200) << *base::ToJson(added.body);
  EXPECT_EQ(added.body["added"].string_value(), "Test Repo");
  EXPECT_EQ(added.body["apps"].Int64(), 3);
  // The list holds the built-in repositories followed by the added one, as a two-space-indented
  // JSON array ending in a newline.
  const std::string listFile = hub.data + "/apps/repositories.json";
  const std::string listText =
      "[\n  \"https://github.com/home-assistant/addons\",\n  \"https://github.com/hassio-addons/repository\",\n"
      "  \"https://github.com/esphome/home-assistant-addon\",\n  \"https://github.com/owner/repo\"\n]\n";
  EXPECT_EQ(base::ReadFile(listFile).value_or(""), listText);
  struct stat st {};
  ASSERT_EQ(::stat(listFile.c_str(), &st), 0);
  // 07777 keeps the permission and set-id bits and drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  base::Json repoView = hub.GetJSON("/api/v1/apps/store")["repositories"][3];
  const std::string slug = repoView["slug"].string_value();
  // The added repository's slug is 8 characters long, and its copy lives under apps/repos/<slug>.
  ASSERT_EQ(slug.size(), 8u);
  const std::string copy = hub.data + "/apps/repos/" + slug;
  // Only config files, translations, repository.yaml and the written .url are kept. run.sh, the 5
  // MiB DOCS.md, the README.md link to /etc/passwd and the .github directory are absent.
  EXPECT_EQ(filesUnder(copy),
            (std::vector<std::string>{".url", "alpha/config.yaml", "alpha/translations/en.yaml", "badyaml/config.json",
                                      "badyaml/config.yaml", "beta/config.yaml", "capital/config.yaml",
                                      "gamma/config.json", "nover/config.yaml", "repository.yaml"}));
  EXPECT_EQ(base::ReadFile(copy + "/.url").value_or(""), "https://github.com/owner/repo");
  // The archive's "../../outside" entry was not given the repo-HEAD/ prefix. Neither directory
  // above the copy may gain it.
  EXPECT_FALSE(base::Exists(hub.data + "/apps/outside"));
  EXPECT_FALSE(base::Exists(hub.data + "/outside"));
  // Alpha's unquoted YAML version 1.10 is a number, 1.1, and shows as '1.1'. Alpha is amd64 only,
  // so it is unsupported for 'arch'. beta and gamma share aarch64, but only gamma has an image, so
  // beta's reason is 'build'. App slugs are the repository slug, '_' and the app slug.
  EXPECT_EQ(pyCheck(*base::ToJson(repoView),
                    "assert d['name'] == 'Test Repo' and d['maintainer'] == 'me', d\n"
                    "a = d['apps']\n"
                    "assert [x['name'] for x in a] == ['Alpha', 'beta', 'gamma'], a\n"
                    "assert a[0]['version'] == '1.1' and a[0]['why'] == 'arch' and not a[0]['supported'], a[0]\n"
                    "assert a[1]['why'] == 'build', a[1]\n"
                    "assert a[2]['supported'] and 'why' not in a[2], a[2]\n"
                    "assert a[0]['slug'] == d['slug'] + '_alpha', a[0]"),
            "ok\n");

  // Bad input.
  Reply refused = call(hub, "POST", "/api/v1/apps/repositories", R"({"url":"https://github.com/o/r/issues"})");
  // An address that is not a bare GitHub repository is refused before any download, with a message
  // that starts with a fixed prefix.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"]["code"].string_value(), "bad_repository");
  EXPECT_EQ(refused.body["error"]["message"].string_value().rfind("a GitHub repository address: ", 0), 0u);
  // A well-formed repository that the host answers 404 for gives 502, with the same wording as the
  // store view's errors.
  Reply missing = call(hub, "POST", "/api/v1/apps/repositories", R"({"url":"https://github.com/o/r"})");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body["error"]["code"].string_value(), "repository_unreadable");
  EXPECT_EQ(missing.body["error"]["message"].string_value(), "https://github.com/o/r answered 404 Not Found");
  // The same repository in other letter case is taken as already present: 200 without "added", and
  // the list file is unchanged.
  Reply again = call(hub, "POST", "/api/v1/apps/repositories", R"({"url":"https://github.com/Owner/Repo"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.Find("added"), nullptr);
  EXPECT_EQ(base::ReadFile(listFile).value_or(""), listText);

  // A corrupt download, then one of more than 200 MiB of kept files: errors, and the old
  // copy and the list stay.
  for (const char* m : {"corrupt", "big"}) {
    host.Mode(m);
    // A refresh answers 202 at once. Its outcome shows up only as an error in later store views,
    // which is why errorFor polls.
    EXPECT_EQ(call(hub, "POST", "/api/v1/apps/store/refresh").status, 202);
    const bool big = std::string(m) == "big";
    // The error text for each mode: the gzip reader's message for the corrupt archive, and the
    // size limit for the 204 MiB one.
    base::Json view = errorFor(hub, "https://github.com/owner/repo", big ? "repository too large" : "gzip: gzip decompression failed");
    EXPECT_EQ(view["repositories"][3]["apps"].size(), 3u) << m;
    // The earlier copy still holds its apps, and no ".new" directory beside it is left behind.
    EXPECT_TRUE(base::Exists(copy + "/alpha/config.yaml")) << m;
    EXPECT_FALSE(base::Exists(copy + ".new")) << m;
    EXPECT_EQ(base::ReadFile(listFile).value_or(""), listText);
  }

  // Removing keeps the copy; the built-in list does not come back.
  Reply removed = call(hub, "DELETE", "/api/v1/apps/repositories?url=https://github.com/home-assistant/addons");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body["repositories"].size(), 3u);
  EXPECT_TRUE(base::Exists(copy));
}

// Checks the store's refusals outside home deployments and without a Supervisor token, then the
// Supervisor-backed store, app detail, icon, options and errors against the fake's envelope API.
TEST(Apps, NotHereAndTheSupervisorBackend) {
  FakeHost sv;
  const char* notHere = "add-ons run on Tarvel OS at home (on Home Assistant OS, use its own add-on store)";
  {
    // In bundled mode the store answers 409 not_here, even though no Supervisor address is given.
    Hubdev hub({"--data", "DATA", "--cfg", "Deployment=home", "--cfg", "HAMode=bundled", "--cfg", "Role=local"});
    ASSERT_TRUE(hub.Serving());
    Reply r = call(hub, "GET", "/api/v1/apps/store");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"]["code"].string_value(), "not_here");
    EXPECT_EQ(r.body["error"]["message"].string_value(), notHere);
  }
  {
    // An empty SUPERVISOR_TOKEN makes both the app list and adding a repository answer 409.
    Hubdev hub({"--data", "DATA", "--cfg", "Deployment=home", "--cfg", "HAMode=supervisor", "--set",
                "host.supervisor=" + sv.url},
               {"SUPERVISOR_TOKEN="});
    ASSERT_TRUE(hub.Serving());
    EXPECT_EQ(call(hub, "GET", "/api/v1/apps").status, 409);
    EXPECT_EQ(call(hub, "POST", "/api/v1/apps/repositories", R"({"url":"https://github.com/o/r"})").status, 409);
  }
  // With token "t", the store is read from the fake's /store envelope.
  Hubdev hub({"--data", "DATA", "--cfg", "HAMode=supervisor", "--set", "host.supervisor=" + sv.url},
             {"SUPERVISOR_TOKEN=t"});
  ASSERT_TRUE(hub.Serving());
  Reply store = call(hub, "GET", "/api/v1/apps/store");
  ASSERT_EQ(store.status, 200) << *base::ToJson(store.body);
  EXPECT_TRUE(store.body["supervisor"].bool_value());
  // Only repository "core" is listed, so x_c of repository "x" is dropped. core_a shows
  // version_latest as its version and 1.0 as installedVersion. core_b is not available and gets
  // why 'arch' and no installed key.
  EXPECT_EQ(pyCheck(*base::ToJson(store.body),
                    "r = d['repositories']\n"
                    "assert len(r) == 1 and r[0]['url'] == 'https://github.com/home-assistant/addons', r\n"
                    "a = r[0]['apps']\n"
                    "assert [x['slug'] for x in a] == ['core_a', 'core_b'], a\n"
                    "assert a[0]['version'] == '1.1' and a[0]['installed'] and a[0]['installedVersion'] == '1.0', a[0]\n"
                    "assert 'why' not in a[0] and a[1]['why'] == 'arch' and 'installed' not in a[1], a[1]"),
            "ok\n");
  // The token reached the fake as a bearer Authorization header.
  EXPECT_NE(sv.Auth().find("Bearer t\n"), std::string::npos);
  // -D - puts the response headers into the output. The fake's /addons/core_a/icon answers with an
  // error envelope, so the PNG here comes from /store/addons/core_a/icon.
  const std::string icon = hub.Curl("-D - " + shellQuote(hub.url + "/api/v1/apps/core_a/icon"));
  EXPECT_NE(icon.find("Content-Type: image/png"), std::string::npos) << icon;
  EXPECT_NE(icon.find("\x89PNG store picture"), std::string::npos) << icon;
  // The version comes from the info reply's "1.0", because its version_latest is empty. docs comes
  // from the store's documentation text, haIngress is built from the slug, and state is wrapped in
  // an object.
  Reply one = call(hub, "GET", "/api/v1/apps/core_a");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(pyCheck(*base::ToJson(one.body),
                    "assert d['installed'] and d['supported'] and d['supervisor'], d\n"
                    "assert d['app']['version'] == '1.0' and d['app']['slug'] == 'core_a', d['app']\n"
                    "assert d['docs'] == \"# A's documentation\" and d['haIngress'] == '/hassio/ingress/core_a', d\n"
                    "assert d['options'] == {'level': 'info'} and d['state'] == {'state': 'started'}, d"),
            "ok\n");
  // The fake's 400 envelope for core_z becomes 404, and its message is passed through unchanged.
  Reply unknown = call(hub, "GET", "/api/v1/apps/core_z");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"]["message"].string_value(), "core_z is unknown");
  // A body without "options" is answered 400 "options expected".
  Reply noOptions = call(hub, "PUT", "/api/v1/apps/core_a/options", R"({"restart":true})");
  EXPECT_EQ(noOptions.status, 400);
  EXPECT_EQ(noOptions.body["error"]["message"].string_value(), "options expected");
  // The fake answers every POST with a 400 envelope. Hubdev reports it as invalid_options and
  // keeps the fake's message.
  Reply refusedOptions = call(hub, "PUT", "/api/v1/apps/core_a/options", R"({"options":{"level":"loud"}})");
  EXPECT_EQ(refusedOptions.status, 400);
  EXPECT_EQ(refusedOptions.body["error"]["code"].string_value(), "invalid_options");
  EXPECT_EQ(refusedOptions.body["error"]["message"].string_value(), "level must be one of debug, info");
  // The options were forwarded to /addons/core_a/options wrapped in an "options" object.
  EXPECT_NE(sv.Auth().find(R"(POST /addons/core_a/options {"options":{"level":"loud"}})"), std::string::npos);
  // The Supervisor's error envelope becomes 502 with code "supervisor" and the envelope's message.
  sv.Mode("sv-error");
  Reply failed = call(hub, "GET", "/api/v1/apps/store");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"]["code"].string_value(), "supervisor");
  EXPECT_EQ(failed.body["error"]["message"].string_value(), "store is locked");
}

}  // namespace
}  // namespace tarvel
