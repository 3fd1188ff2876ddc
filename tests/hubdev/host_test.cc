// The home computer's side on hubdev: maintenance and off-site backup routes asking the
// host agent (the python agent of testdata/hostagent.py, which takes DATA/apply/request
// and reports in status.json) for host actions, the newest hub release read from a
// release directory over HTTP, and the newer Home Assistant Core read from the version
// feed against the fake Home Assistant's version.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The testdata directory, set at build time.
const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;
// A backup name of the form the hub accepts; the test lists it in backups.json and restores it by
// name.
constexpr const char kArchive[] = "tarvel-20250308-140500.tar.gz";

// status stays 0 when no HTTP code could be read from curl's output.
struct Reply {
  std::string body;
  int status = 0;
};

// curl's -w ' %{http_code}' appends a space and the status after the body; -d is only passed when
// there is a body.
Reply send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string out = hub.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                             (body.empty() ? std::string() : "-d " + shellQuote(body) + " ") +
                             shellQuote(hub.url + path));
  // The status is everything after the last space, so spaces inside the body are kept. For
  // example, {"ok":true} plus a newline and " 200" splits into that body and 200; output with no
  // space keeps everything as the body, with status 0.
  const std::size_t sp = out.rfind(' ');
  Reply r;
  r.body = out.substr(0, sp);
  r.status = sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1);
  return r;
}

// Shortens an error reply to "<status> <code> <message>", such as "409 busy another change is
// still running"; a body that is not JSON is given raw after the status.
std::string errorOf(const Reply& r) {
  base::Result<base::Json> j = base::ParseJson(r.body);
  if (!j.ok()) return std::to_string(r.status) + " " + r.body;
  return std::to_string(r.status) + " " + (*j)["error"]["code"].string_value() + " " +
         (*j)["error"]["message"].string_value();
}

// stderr goes to errFile only when one is named; a failed spawn records a test failure and returns
// nullptr.
base::ProcessPtr spawn(std::vector<std::string> argv, const std::string& errFile = "") {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  if (!errFile.empty()) o.err = base::Stdio::WriteTo(errFile);
  auto p = base::Process::Spawn(o);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

// testdata/releases.py over dir, with its request log.
class Releases {
 public:
  // The script is given the directory to serve, a file to write its port to, and a request log;
  // the constructor waits for the port file before building url.
  explicit Releases(const std::string& dir) : dir_(dir) {
    proc_ = spawn({"/usr/bin/python3", kTestdata + "/releases.py", dir, dir + "/.port", dir + "/.log"});
    EXPECT_TRUE(eventually([&] { return base::Exists(dir + "/.port"); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir + "/.port").value_or("0");
  }
  // Stopped with a 2-second limit; a failed spawn leaves proc_ null.
  ~Releases() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  // Counts log entries equal to path followed by a newline, so "/stable" does not also count
  // "/stable.json". The search goes on past each match.
  int hits(const std::string& path) {
    const std::string log = base::ReadFile(dir_ + "/.log").value_or("");
    int n = 0;
    for (std::size_t at = 0; (at = log.find(path + "\n", at)) != std::string::npos; at += path.size()) n++;
    return n;
  }
  std::string url;

 private:
  std::string dir_;
  base::ProcessPtr proc_;
};

// The hub only hands actions to the host through DATA/apply, one pending request at a time.
TEST(HubdevHost, MaintenanceAsksTheHostAgentOneActionAtATime) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // Whether this directory exists is what the first checks below and canApply turn on.
  const std::string apply = hub.data + "/apply";

  // Without the agent's directory nothing can be asked of the host.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/backup")),
            "409 no_host_actions this server cannot run it from the web page: run sudo tarvel backup on the server");
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/update")),
            "409 no_host_actions this server cannot run it from the web page: run sudo tarvel update on the server");
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/restart", R"({"target":"tarvel"})")),
            "409 no_host_actions this server cannot do it from the web page: on the server run sudo tarvel restart "
            "(or reboot it)");
  // With no backup list, a restore is refused as an unknown backup, not as lacking host actions.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/restore", std::string(R"({"name":")") + kArchive + "\"}")),
            "404 not_found no such backup");
  // Without DATA/apply the maintenance view reports canApply false.
  EXPECT_FALSE(hub.GetJSON("/api/v1/maintenance")["canApply"].bool_value());

  // Creating DATA/apply with a backups.json turns host actions on.
  ASSERT_TRUE(base::MkdirAll(apply, 0700).ok());
  // The second entry is listed but is not of the backup form; the restore checks below refuse it.
  ASSERT_TRUE(base::WriteFileAtomic(apply + "/backups.json",
                                    std::string(R"([{"name":")") + kArchive +
                                        R"(","bytes":1024,"time":"2025-03-08T14:05:00Z"},)"
                                        R"({"name":"../etc/passwd","bytes":1,"time":"2025-03-08T14:05:00Z"}])")
                  .ok());

  // A backup is filed as the request file, and a second one waits for it.
  Reply first = send(hub, "POST", "/api/v1/maintenance/backup");
  // Accepted as 202 with a queued task.
  ASSERT_EQ(first.status, 202) << first.body;
  base::Json task = (*base::ParseJson(first.body))["task"];
  const std::string id = task["id"].string_value();
  // Task ids are 12 lowercase hexadecimal characters.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(task["state"].string_value(), "queued");
  // The request file holds one key=value per line, with the id first and then the action.
  EXPECT_EQ(base::ReadFile(apply + "/request").value_or(""), "id=" + id + "\naction=backup\n");
  // A queued task counts as busy even before any agent has taken it.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/backup")), "409 busy another change is still running");

  // The agent takes it and works on it: still busy; once done, the next is accepted.
  base::ProcessPtr agent = spawn({"/usr/bin/python3", kTestdata + "/hostagent.py", hub.data});
  // The agent's status.json is reported through the maintenance view's task.
  ASSERT_TRUE(eventually([&] { return hub.GetJSON("/api/v1/maintenance")["task"]["state"].string_value() == "running"; }));
  EXPECT_EQ(hub.GetJSON("/api/v1/maintenance")["task"]["id"].string_value(), id);
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/update")), "409 busy another change is still running");
  // The agent holds the task at running until this go file appears, which lets the test check the
  // busy state first.
  ASSERT_TRUE(base::WriteFileAtomic(apply + "/go", "").ok());
  ASSERT_TRUE(eventually([&] { return hub.GetJSON("/api/v1/maintenance")["task"]["state"].string_value() == "done"; }));
  // The agent exits after one task.
  agent->Wait();
  ASSERT_TRUE(base::RemoveAll(apply + "/go").ok());

  // A restore of a listed archive names it after the action; a listed name of another
  // form and a name not listed are no backup.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/restore", R"({"name":"../etc/passwd"})")),
            "404 not_found no such backup");
  // A name of the right form that backups.json does not list is refused too.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/restore", R"({"name":"tarvel-20250309-140500.tar.gz"})")),
            "404 not_found no such backup");
  // A listed archive is accepted, and its name goes into the request as a file line after the
  // action.
  Reply restore = send(hub, "POST", "/api/v1/maintenance/restore", std::string(R"({"name":")") + kArchive + "\"}");
  ASSERT_EQ(restore.status, 202) << restore.body;
  const std::string rid = (*base::ParseJson(restore.body))["task"]["id"].string_value();
  EXPECT_EQ(base::ReadFile(apply + "/request").value_or(""),
            "id=" + rid + "\naction=restore\nfile=" + std::string(kArchive) + "\n");
  // An unknown target is refused with 400 even while a change is pending; a known one gets busy.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/restart", R"({"target":"router"})")),
            "400 bad_target restart what: ha, tarvel or host");
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/maintenance/restart", R"({"target":"host"})")),
            "409 busy another change is still running");

  // Home Assistant not beside the hub restarts through its own service.
  Reply ha = send(hub, "POST", "/api/v1/maintenance/restart", R"({"target":"ha"})");
  // The ha restart is accepted while the restore is still queued, so it is not filed as a host
  // request.
  EXPECT_EQ(ha.status, 202) << ha.body;
  EXPECT_EQ(ha.body, R"({"restarting":true})" "\n");

  // The backups come in backups.json's order, unfiltered, and the pending restore is reported as
  // queued.
  EXPECT_EQ(pyCheck(send(hub, "GET", "/api/v1/maintenance").body, R"PY(
assert d["canApply"] is True and d["haOnServer"] is False, d
assert [b["name"] for b in d["backups"]] == ["tarvel-20250308-140500.tar.gz", "../etc/passwd"], d
assert d["task"]["action"] == "restore" and d["task"]["state"] == "queued", d
assert "lastUpdate" not in d, d
)PY"),
            "ok\n");
}

// Each line of offsite.env is KEY=base64; this decodes the value, so for example KEEP=Nw== becomes
// KEEP=7, and a value that is not valid base64 reads as (bad). A last line without a newline is
// not read.
std::vector<std::string> envValues(const std::string& env) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = env.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = env.substr(at, nl - at);
    out.push_back(line.substr(0, line.find('=')) + "=" +
                  base::Base64Decode(line.substr(line.find('=') + 1)).value_or("(bad)"));
  }
  return out;
}

// Secrets are written to offsite.env for the agent, but the hub's replies only say whether they
// are set.
TEST(HubdevHost, OffsiteSettingsKeepTheirSecretsForTheAgentOnly) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string settings =
      R"({"enabled":true,"kind":"webdav","url":"https://dav.example.org/b","username":"u","secret":"s",)"
      R"("passphrase":"correct horse","keep":7,"schedule":"daily"})";
  // The same 400 message is given for every invalid setting.
  const std::string bad = "400 bad_settings check the address (http/https), keep 1\u201360, and a passphrase of at "
                          "least 8 characters";
  // Refused although enabled is false: nothing is stored yet and the body has no passphrase.
  EXPECT_EQ(errorOf(send(hub, "PUT", "/api/v1/backup/offsite",
                         R"({"enabled":false,"kind":"webdav","url":"https://dav.example.org/b","keep":7,)"
                         R"("schedule":"daily"})")),
            bad);
  // The reply gives back the settings without secret or passphrase and reports them only as
  // hasSecret and hasPassphrase.
  Reply saved = send(hub, "PUT", "/api/v1/backup/offsite", settings);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("correct horse"), std::string::npos);
  EXPECT_EQ(pyCheck(saved.body, R"PY(
assert d["hasSecret"] is True and d["hasPassphrase"] is True and d["canApply"] is False, d
assert d["settings"] == {"enabled": True, "kind": "webdav", "url": "https://dav.example.org/b", "username": "u",
                         "keep": 7, "schedule": "daily"}, d
assert "status" not in d and "target" not in d, d
)PY"),
            "ok\n");
  // Every key is written in this order, REGION empty when not given, with yes for enabled.
  EXPECT_EQ(envValues(base::ReadFile(hub.data + "/offsite.env").value_or("")),
            (std::vector<std::string>{"ENABLED=yes", "KIND=webdav", "URL=https://dav.example.org/b", "USERNAME=u",
                                      "SECRET=s", "REGION=", "PASSPHRASE=correct horse", "KEEP=7",
                                      "SCHEDULE=daily"}));
  // Both files holding the settings are readable by their owner only.
  EXPECT_EQ(base::Stat(hub.data + "/offsite.env")->mode, 0600u);
  EXPECT_EQ(base::Stat(hub.data + "/offsite.json")->mode, 0600u);

  // Each body repeats one key after its valid value; since the rest is valid and a passphrase is
  // already stored, the refusal shows the later value is the one checked.
  for (const char* change : {R"("keep":0)", R"("url":"https://a b")", R"("url":"ftp://dav.example.org")"}) {
    std::string body = R"({"enabled":true,"kind":"webdav","url":"https://dav.example.org/b","username":"u",)"
                       R"("keep":7,"schedule":"daily",)" + std::string(change) + "}";
    EXPECT_EQ(errorOf(send(hub, "PUT", "/api/v1/backup/offsite", body)), bad) << change;
  }
  // A save without a secret keeps the stored one while the URL is unchanged.
  const std::string noSecret =
      R"({"enabled":true,"kind":"webdav","url":"https://dav.example.org/b","username":"u","keep":5,"schedule":"weekly"})";
  EXPECT_TRUE((*base::ParseJson(send(hub, "PUT", "/api/v1/backup/offsite", noSecret).body))["hasSecret"].bool_value());
  // Moving to another URL drops the stored secret but keeps the passphrase.
  const std::string moved =
      R"({"enabled":true,"kind":"webdav","url":"https://nas.example.org/b","username":"u","keep":5,"schedule":"weekly"})";
  base::Json after = *base::ParseJson(send(hub, "PUT", "/api/v1/backup/offsite", moved).body);
  EXPECT_FALSE(after["hasSecret"].bool_value());
  EXPECT_TRUE(after["hasPassphrase"].bool_value());

  // The runs need the agent; a fetch needs an archive name of the backup form.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/backup/offsite/now")),
            "409 no_host_actions on the server run: sudo tarvel offsite");
  // From here host actions can be asked, so the refusals below come from the checks themselves.
  ASSERT_TRUE(base::MkdirAll(hub.data + "/apply", 0700).ok());
  // A fetch name that is not of the backup form is refused with the busy code.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/backup/offsite/fetch", R"({"name":"../x"})")),
            "409 busy a restore needs a backup's file name");
  // The reply names the action it filed.
  Reply now = send(hub, "POST", "/api/v1/backup/offsite/now");
  ASSERT_EQ(now.status, 202) << now.body;
  EXPECT_EQ((*base::ParseJson(now.body))["action"].string_value(), "offsite-now");
  // The filed offsite run makes any further host action busy.
  EXPECT_EQ(errorOf(send(hub, "POST", "/api/v1/backup/offsite/test")), "409 busy another change is still running");
}

// The local role reads settings but refuses to change them.
TEST(HubdevHost, AnOfflineFallbackNodeChangesNoSettings) {
  Hubdev hub({"--data", "DATA", "--cfg", "Role=local"});
  ASSERT_TRUE(hub.Serving());
  // The substr(0, 20) keeps exactly "409 offline_readonly" (4 + 16 characters) and drops the
  // message.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/backup/offsite", R"({"kind":"webdav"})").status, 409);
  EXPECT_EQ(errorOf(send(hub, "PUT", "/api/v1/backup/offsite", R"({"kind":"webdav"})")).substr(0, 20),
            "409 offline_readonly");
  // Even with DATA/apply in place, both views report canApply false on this node.
  ASSERT_TRUE(base::MkdirAll(hub.data + "/apply", 0700).ok());
  EXPECT_FALSE(hub.GetJSON("/api/v1/backup/offsite")["canApply"].bool_value());
  EXPECT_FALSE(hub.GetJSON("/api/v1/maintenance")["canApply"].bool_value());
}

TEST(HubdevHost, TheNewestHubReleaseIsReadOncePerTenMinutes) {
  base::TempDir dir = *base::TempDir::Make("hubdev-releases-");
  // The spaces and newline are trimmed: the hub reports the plain version.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("stable"), "  1.4.0\n").ok());
  Releases releases(dir.path());
  // The trailing slash makes the hub ask for /stable under the release server.
  Hubdev hub({"--data", "DATA", "--cfg", "Version=1.3.0", "--set", "host.downloads=" + releases.url + "/"});
  ASSERT_TRUE(hub.Serving());
  base::Json first = hub.GetJSON("/api/v1/maintenance");
  EXPECT_EQ(first["version"].string_value(), "1.3.0");
  EXPECT_EQ(first["latestVersion"].string_value(), "1.4.0");
  EXPECT_TRUE(first["updateAvailable"].bool_value());
  EXPECT_TRUE(first["backups"].is_array());
  // A second read straight away comes from the cached answer: the server still saw one request.
  EXPECT_EQ(hub.GetJSON("/api/v1/maintenance")["latestVersion"].string_value(), "1.4.0");
  EXPECT_EQ(releases.hits("/stable"), 1);
  // After the clock moves on ten minutes, the next read asks the server again and gets the new
  // file.
  EXPECT_EQ(hub.Command("clock +10m"), "ok");
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("stable"), "1.5.0").ok());
  EXPECT_EQ(hub.GetJSON("/api/v1/maintenance")["latestVersion"].string_value(), "1.5.0");
  EXPECT_EQ(releases.hits("/stable"), 2);
}

TEST(HubdevHost, ANewerCoreReleaseGivesTheNoticeOncePerFeedRead) {
  base::TempDir dir = *base::TempDir::Make("hubdev-feed-");
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("stable.json"), R"({"homeassistant":{"default":"2025.2.0"}})").ok());
  Releases feed(dir.path());
  fakeha::FakeOptions fo;
  fo.version = "2025.1.0";
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // The fake Home Assistant reports an older Core than the feed's default, so the hub should give
  // an update notice.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port()), "--set", "host.haFeed=" + feed.url},
             {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  std::string notice;
  // The notice appears after the feed is read in the background; until then the command answers
  // "ok null".
  ASSERT_TRUE(eventually([&] {
    notice = hub.Command("ha-core");
    return notice != "ok null";
  })) << notice;
  // The notice has a link but no installable flag.
  EXPECT_EQ(pyCheck(notice.substr(3), R"PY(
assert d["id"] == "ha-core" and d["kind"] == "update" and d["title"] == "Home Assistant Core", d
assert d["version"] == "2025.1.0" and d["latestVersion"] == "2025.2.0", d
assert d["link"].startswith("https://"), d
assert "installable" not in d, d
)PY"),
            "ok\n");
  // Getting the notice, repeatedly, read the feed once.
  EXPECT_EQ(feed.hits("/stable.json"), 1);
  // Five hours on, the feed is not read again; after a sixth hour it is, in the background, so the
  // test waits for the second request.
  EXPECT_EQ(hub.Command("clock +5h"), "ok");
  (void)hub.Command("ha-core");
  EXPECT_EQ(feed.hits("/stable.json"), 1);
  EXPECT_EQ(hub.Command("clock +1h"), "ok");
  (void)hub.Command("ha-core");
  EXPECT_TRUE(eventually([&] { return feed.hits("/stable.json") == 2; }));

  // Home Assistant's own update entity takes over.
  EXPECT_EQ(hub.Command(R"(state update.home_assistant_core_update off)"), "ok");
  // Once Home Assistant has its own update entity for Core, the hub's notice goes away.
  EXPECT_EQ(hub.Command("ha-core"), "ok null");
}

}  // namespace
}  // namespace tarvel
