// A Tarvel Edge on hubdev --pairing --with-edge: python fake agents (python3-websockets)
// connect with a token from pair-edge, say hello, answer the hub's requests (ok, legacy,
// error, silent) and open reverse streams (hubdev's edge-dial); the link's state, a newer connection replacing the older, a
// revoked edge, an oversized message; the edge's update routes; the local fallback's
// sync and its settings; the backup snapshot streamed from a python plugins service.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;

struct Answer {
  int status = 0;
  std::string body;
  base::Json json;
  std::string refusal() const {
    return std::to_string(status) + " " + json["error"]["code"].string_value() + " " +
           json["error"]["message"].string_value();
  }
};

Answer answer(const std::string& out) {
  Answer a;
  const std::size_t nl = out.rfind('\n');
  a.body = out.substr(0, nl == std::string::npos ? 0 : nl);
  a.status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  a.json = base::ParseJson(a.body).value_or(base::Json());
  return a;
}

std::string curlArgs(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body) {
  return "-X " + method + " -H 'Content-Type: application/json' -w '\n%{http_code}' " +
         (body.empty() ? std::string() : "--data-binary " + shellQuote(body) + " ") + shellQuote(hub.url + path);
}

// As the administrator (the hub's cookie jar).
Answer ask(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  return answer(hub.Curl(curlArgs(hub, method, path, body)));
}

// As the edge agent, with its bearer token.
Answer asEdge(Hubdev& hub, const std::string& token, const std::string& method, const std::string& path,
              const std::string& body = "") {
  return answer(output("curl -s --max-time 60 -H 'Authorization: Bearer " + token + "' " +
                       curlArgs(hub, method, path, body)));
}

std::string pairEdge(Hubdev& hub, const std::string& name) {
  std::string paired = hub.Command("pair-edge " + name);
  EXPECT_TRUE(paired.starts_with("ok {")) << paired;
  return base::ParseJson(paired.substr(3)).value_or(base::Json())["token"].string_value();
}

// One fake agent process and the messages it logged.
class FakeEdge {
 public:
  FakeEdge(Hubdev& hub, const std::string& token, const std::string& mode, const std::string& hello)
      : dir_(*base::TempDir::Make("fake-edge-")), log_(dir_.Join("log")) {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", kTestdata + "/fake_edge.py", hub.url, token, mode, hello, log_};
    o.err = base::Stdio::WriteTo(dir_.Join("stderr"));
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc_ = std::move(*p);
    EXPECT_TRUE(eventually([&] { return !Messages("ready").empty(); })) << base::ReadFile(dir_.Join("stderr")).value_or("");
  }
  ~FakeEdge() {
    if (proc_ && !proc_->Exited()) proc_->Terminate(milliseconds(2000));
  }
  // The logged messages of that type, oldest first.
  std::vector<base::Json> Messages(const std::string& type) const {
    std::vector<base::Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      base::Json j = base::ParseJson(line).value_or(base::Json());
      if (j["type"].string_value() == type) out.push_back(j);
    }
    return out;
  }
  // The close the hub sent, once the connection ended: "CODE REASON".
  std::string Closed() const {
    std::vector<base::Json> c = Messages("closed");
    if (c.empty()) return "";
    return c[0]["code"].number_text() + " " + c[0]["reason"].string_value();
  }

 private:
  base::TempDir dir_;
  std::string log_;
  base::ProcessPtr proc_;
};

std::string hello(const std::string& version, bool fallback, const std::string& addresses = "[]") {
  return R"({"type":"hello","version":")" + version + R"(","homeAssistantTarget":"http://192.168.1.5:8123",)" +
         R"("localFallback":)" + (fallback ? "true" : "false") + R"(,"backupHA":false,"localAddresses":)" +
         addresses + "}";
}

base::Json edgeStatus(Hubdev& hub) { return ask(hub, "GET", "/api/v1/edge").json["status"]; }

TEST(HubdevEdge, TheControlChannelRequestsAndUpdates) {
  Hubdev hub({"--data", "DATA", "--pairing", "--with-edge", "--wait-scale", "0.1", "--cfg", "HAMode=edge"});
  ASSERT_TRUE(hub.Serving());
  const std::string token = pairEdge(hub, "Garage");
  const std::string clientID = token.substr(4, token.find('.') - 4);

  // Refusals before any agent is connected.
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/info").refusal(), "401 unauthenticated a Tarvel Edge token is required");
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/update").body, R"({"connected":false})" "\n");
  EXPECT_EQ(asEdge(hub, token, "POST", "/api/v1/edge/ha-token", R"({"token":"0123456789abcdefghi"})").refusal(),
            "400 bad_token that does not look like a Home Assistant token");
  EXPECT_EQ(asEdge(hub, token, "GET", "/api/v1/edge/stream?id=nope").status, 404);
  EXPECT_EQ(asEdge(hub, token, "GET", "/api/v1/edge/stream?id=nope").body, "unknown stream\n");
  EXPECT_EQ(ask(hub, "PUT", "/api/v1/fallback", R"({"backupHA":true})").refusal(),
            "409 unsupported Home Assistant runs at home here (edge mode): it needs no backup");

  // The hello's six addresses keep four: an https one and one without a port go.
  const std::string six =
      R"(["http://192.168.1.20:8099","https://192.168.1.20:8099","http://192.168.1.21","http://10.0.0.5:80",)"
      R"("http://[fd00::5]:8099","HTTP://172.16.4.4:1"])";
  auto first = std::make_unique<FakeEdge>(hub, token, "ok", hello("1.4.0", false, six));
  ASSERT_TRUE(eventually([&] { return edgeStatus(hub)["version"].string_value() == "1.4.0"; }));
  base::Json st = edgeStatus(hub);
  EXPECT_EQ(base::ToJson(st["localAddresses"]).value_or(""),
            R"(["http://192.168.1.20:8099","http://10.0.0.5:80","http://[fd00::5]:8099","http://172.16.4.4:1"])");
  EXPECT_EQ(st["clientId"].string_value(), clientID);
  EXPECT_EQ(st["name"].string_value(), "Garage");
  EXPECT_TRUE(st["connected"].bool_value());

  // A connection through the edge: its reverse stream echoes what is written; a used
  // stream id is unknown afterwards.
  EXPECT_EQ(hub.Command("edge-dial 192.168.1.5:8123 through-the-edge"),
            R"(ok {"read":"through-the-edge","openStreams":1})");
  ASSERT_EQ(first->Messages("open").size(), 1u);
  EXPECT_EQ(first->Messages("open")[0]["address"].string_value(), "192.168.1.5:8123");
  ASSERT_TRUE(eventually([&] { return edgeStatus(hub)["openStreams"].number_text() == "0"; }));
  EXPECT_EQ(asEdge(hub, token, "GET", "/api/v1/edge/stream?id=" + first->Messages("open")[0]["id"].string_value())
                .status,
            404);

  // check=1 asks for a check, check=true does not; the agent's data comes back with
  // connected added.
  Answer checked = ask(hub, "GET", "/api/v1/edge/update?check=1");
  EXPECT_EQ(checked.body, R"({"connected":true,"kind":"edge.update.status","plugin":"check"})" "\n");
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/update?check=true").json["plugin"].string_value(), "");
  std::vector<base::Json> asked = first->Messages("edge.update.status");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(std::regex_match(asked[0]["rid"].string_value(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(asked[0]["plugin"].string_value(), "check");
  EXPECT_EQ(asked[1]["plugin"].string_value(), "");
  EXPECT_EQ(ask(hub, "PUT", "/api/v1/edge/update/auto", R"({"on":true})").json["plugin"].string_value(), "on");
  // A body that cannot be read sends nothing.
  EXPECT_EQ(ask(hub, "PUT", "/api/v1/edge/update/auto", "not json").json["error"]["code"].string_value(),
            "bad_request");
  EXPECT_EQ(first->Messages("edge.update.auto").size(), 1u);
  // No local fallback: nothing to sync.
  EXPECT_EQ(ask(hub, "POST", "/api/v1/sync/now").refusal(),
            "409 no_edge no Tarvel Edge with a local fallback is connected");

  // A newer connection replaces the older one, which is closed with 1008; when the
  // older one's reader ends, the newer stays current.
  auto second = std::make_unique<FakeEdge>(hub, token, "error", hello("1.5.0", false));
  ASSERT_TRUE(eventually([&] { return !first->Closed().empty(); }));
  EXPECT_EQ(first->Closed(), "1008 replaced by a newer Tarvel Edge connection");
  ASSERT_TRUE(eventually([&] { return edgeStatus(hub)["version"].string_value() == "1.5.0"; }));
  EXPECT_TRUE(edgeStatus(hub)["connected"].bool_value());
  EXPECT_EQ(ask(hub, "POST", "/api/v1/edge/update").refusal(), "409 edge_update busy now");

  // An agent without update support, and one that never answers: the legacy reply.
  auto third = std::make_unique<FakeEdge>(hub, token, "legacy", hello("1.2.0", false));
  ASSERT_TRUE(eventually([&] { return edgeStatus(hub)["version"].string_value() == "1.2.0"; }));
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/update").body, R"({"connected":true,"legacy":true,"current":"1.2.0"})" "\n");
  auto silent = std::make_unique<FakeEdge>(hub, token, "silent", hello("1.1.0", false));
  ASSERT_TRUE(eventually([&] { return edgeStatus(hub)["version"].string_value() == "1.1.0"; }));
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/update").body, R"({"connected":true,"legacy":true,"current":"1.1.0"})" "\n");

  // Revoking the edge ends its session.
  EXPECT_EQ(ask(hub, "DELETE", "/api/v1/clients/" + clientID).status, 200);
  ASSERT_TRUE(eventually([&] { return !silent->Closed().empty(); }));
  EXPECT_EQ(silent->Closed(), "1008 this Tarvel Edge was removed");
  ASSERT_TRUE(eventually([&] { return !edgeStatus(hub)["connected"].bool_value(); }));
  EXPECT_EQ(base::ToJson(edgeStatus(hub)).value_or(""),
            R"({"connected":false,"connectedAt":"0001-01-01T00:00:00Z","openStreams":0,)"
            R"("lastError":"edge disconnected","localFallback":false,"backupHA":false})");

  // A control message over 32768 bytes ends the session.
  const std::string other = pairEdge(hub, "Attic");
  FakeEdge big(hub, other, "big", hello("2.0.0", false));
  ASSERT_TRUE(eventually([&] { return !big.Closed().empty(); }));
  EXPECT_EQ(big.Closed().substr(0, 4), "1009");
  ASSERT_TRUE(eventually([&] { return edgeStatus(hub)["lastError"].string_value() == "edge disconnected"; }));
}

// The python plugins service, serving dir.
struct PluginsService {
  base::TempDir dir = *base::TempDir::Make("fake-plugins-");
  base::ProcessPtr proc;
  std::string url;
  PluginsService() {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", kTestdata + "/fake_plugins.py", dir.path(), dir.Join("port")};
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc = std::move(*p);
    EXPECT_TRUE(eventually([&] { return base::ReadFile(dir.Join("port")).ok(); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir.Join("port")).value_or("0");
  }
  ~PluginsService() {
    if (proc && !proc->Exited()) proc->Terminate(milliseconds(2000));
  }
};

std::int64_t peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  return -1;
}

TEST(HubdevEdge, TheLocalFallbackSyncAndTheBackupSnapshot) {
  PluginsService plugins;
  ASSERT_EQ(std::system(("head -c 52428800 /dev/urandom > " + plugins.dir.Join("snapshot")).c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(plugins.dir.Join("digest.json"), R"({"sha256":"x"})").ok());
  Hubdev hub({"--data", "DATA", "--pairing", "--with-edge", "--cfg", "HAMode=external", "--cfg",
              "PluginsURL=" + plugins.url},
             {"HUBDEV_HA_TOKEN=ha-token-of-the-server"});
  ASSERT_TRUE(hub.Serving());
  const std::string token = pairEdge(hub, "Hall");

  // Before any sync, and before an edge connects.
  Answer before = ask(hub, "GET", "/api/v1/sync");
  EXPECT_EQ(before.body, R"({"settings":{"mirrorHA":true},"lastSync":null,"every":"10m",)"
                         R"("edge":{"connected":false,"name":"","localFallback":false,"version":""}})" "\n");
  EXPECT_EQ(asEdge(hub, token, "POST", "/api/v1/edge/ha-token", R"({"token":"abc"})").json["error"]["code"].string_value(),
            "not_edge_mode");

  FakeEdge edge(hub, token, "ok", hello("3.0.0", true, R"(["http://192.168.1.30:8099"])"));
  ASSERT_TRUE(eventually([&] { return ask(hub, "GET", "/api/v1/sync").json["edge"]["localFallback"].bool_value(); }));
  Answer with = ask(hub, "GET", "/api/v1/sync");
  EXPECT_EQ(with.json["edge"]["connected"].bool_value(), true);
  EXPECT_EQ(ask(hub, "GET", "/api/v1/fallback/where").json["local"][0].string_value(), "http://192.168.1.30:8099");

  // The snapshot streams through unchanged, with its header, and the hub holds far
  // less of it than its size.
  const std::int64_t peakBefore = peakKiB(hub.Pid());
  const std::string out = plugins.dir.Join("got");
  std::string head = output("curl -s --max-time 120 -D - -o " + out + " -H 'Authorization: Bearer " + token + "' " +
                            shellQuote(hub.url + "/api/v1/edge/backup/snapshot"));
  EXPECT_NE(head.find("X-Tarvel-Snapshot: snap-1"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/gzip"), std::string::npos) << head;
  EXPECT_EQ(output("sha256sum < " + out), output("sha256sum < " + plugins.dir.Join("snapshot")));
  // A sanitizer build keeps freed memory aside on purpose: the figure means nothing there.
  if (base::SanitizerBuild().empty()) {
    EXPECT_LT(peakKiB(hub.Pid()) - peakBefore, 20 * 1024);
  }
  EXPECT_EQ(asEdge(hub, token, "GET", "/api/v1/edge/backup/digest").body, R"({"sha256":"x"})");
  ASSERT_TRUE(base::WriteFileAtomic(plugins.dir.Join("fail"), "").ok());
  EXPECT_EQ(asEdge(hub, token, "GET", "/api/v1/edge/backup/snapshot").refusal(),
            "502 snapshot_failed 503 Service Unavailable");
  Answer backup = asEdge(hub, token, "GET", "/api/v1/edge/backup");
  EXPECT_EQ(backup.json["token"].string_value(), "ha-token-of-the-server");
  EXPECT_TRUE(ask(hub, "GET", "/api/v1/fallback").json["lastBackupFetch"].is_string());

  // The sync: an unreadable members.json stays out, dashboards.json goes; the token
  // only while the mirror is on.
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/members.json", "{not json").ok());
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/dashboards.json", R"({"cards":[]})").ok());
  Answer put = ask(hub, "PUT", "/api/v1/sync", "{}");
  EXPECT_EQ(put.body, R"({"settings":{"mirrorHA":false}})" "\n");
  EXPECT_EQ(base::ReadFile(hub.data + "/sync.json").value_or(""), "{\n  \"mirrorHA\": false\n}");
  ASSERT_TRUE(eventually([&] { return edge.Messages("sync").size() == 1; }));
  base::Json data = edge.Messages("sync")[0]["data"];
  EXPECT_EQ(data["adminUser"].string_value(), "admin");
  EXPECT_FALSE(data["adminPasswordHash"].string_value().empty());
  EXPECT_EQ(data["serverVersion"].string_value(), ask(hub, "GET", "/api/v1/system").json["core"]["version"].string_value());
  EXPECT_EQ(data["pairing"]["clients"][0]["name"].string_value(), "Hall");
  EXPECT_EQ(base::ToJson(data["dashboards"]).value_or(""), R"({"cards":[]})");
  EXPECT_TRUE(data["members"].is_null());
  EXPECT_TRUE(data["haToken"].is_null());
  EXPECT_EQ(asEdge(hub, token, "GET", "/api/v1/edge/backup").refusal(),
            "409 backup_disabled the home backup Home Assistant is not enabled on this server");

  EXPECT_EQ(ask(hub, "PUT", "/api/v1/sync", R"({"mirrorHA":true})").status, 200);
  ASSERT_TRUE(eventually([&] { return edge.Messages("sync").size() == 2; }));
  EXPECT_EQ(edge.Messages("sync")[1]["data"]["haToken"].string_value(), "ha-token-of-the-server");
  // A new family member is learnt at once.
  EXPECT_EQ(ask(hub, "POST", "/api/v1/members", R"({"name":"Mia","password":"mia-password-1"})").status, 201);
  ASSERT_TRUE(eventually([&] { return edge.Messages("sync").size() == 3; }));
  Answer now = ask(hub, "POST", "/api/v1/sync/now");
  EXPECT_EQ(now.status, 200);
  EXPECT_TRUE(now.json["lastSync"].is_string()) << now.body;
  EXPECT_EQ(ask(hub, "GET", "/api/v1/fallback").json["stage"].string_value(), "fallback");
}

}  // namespace
}  // namespace tarvel
