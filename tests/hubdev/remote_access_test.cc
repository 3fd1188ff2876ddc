// Remote access on hubdev: the outside addresses the owner records, HTTPS through the
// host agent's request files, the address check against this hub, another hub and a
// silent port, the endpoint list apps read, the host names plugins get back, and the
// node roles. The host agent and the tunnel connector are the python agent of
// tests/fakenode (their extra answers from a routes file), and every check reads the
// replies with Debian's python.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// TARVEL_FAKENET is a path ending in fakenet/fakenet.py. Cutting that suffix and appending
// fakenode/ gives the sibling directory; for example, …/tests/fakenet/fakenet.py becomes
// …/tests/fakenode/.
const std::string kFakeNode =
    std::string(TARVEL_FAKENET).substr(0, std::string(TARVEL_FAKENET).size() - std::string("fakenet/fakenet.py").size()) +
    "fakenode/";

// A computer of 8 GiB with 4 GiB available and 100 GiB free.
constexpr const char kStatus[] =
    R"({"host":{"architecture":"amd64"},"memory":{"totalBytes":8589934592,"availableBytes":4294967296},)"
    R"("storage":[{"freeBytes":107374182400}],"network":{"interfaces":[{"physical":true}]}})";

// The agent of tests/fakenode with the status above and further answers by path.
class Agent {
 public:
  // Writes the status and routes files to a temp dir and runs agent.py on them. service_ is
  // declared after dir_, so the process is destroyed before the directory is.
  explicit Agent(const std::string& routes) : dir_(*base::TempDir::Make("remote-agent-")) {
    EXPECT_TRUE(base::WriteFileDurable(dir_.Join("status.json"), kStatus).ok());
    EXPECT_TRUE(base::WriteFileDurable(dir_.Join("routes.json"), routes).ok());
    service_ = std::make_unique<PortService>(
        std::vector<std::string>{"/usr/bin/python3", kFakeNode + "agent.py", dir_.Join("status.json"), dir_.Join("routes.json")});
    url = service_->url;
  }
  std::string url;

 private:
  base::TempDir dir_;
  std::unique_ptr<PortService> service_;
};

// A port that takes connections and never answers.
class SilentPort : public PortService {
 public:
  // Binds an ephemeral loopback port, prints it as a PORT line, and then blocks on stdin without
  // ever calling accept. Connections queue in the backlog of 8 and never get a reply.
  SilentPort()
      : PortService({"/usr/bin/python3", "-c",
                     "import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(8)\n"
                     "print('PORT %d' % s.getsockname()[1], flush=True)\nsys.stdin.read()\n"}) {}
};

// Returns curl's raw output, with the body followed by a space and the status. --data-binary sends
// the body bytes unchanged.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  return hub.Curl("-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path));
}

// Drops the trailing " status" that send() appends.
std::string bodyOf(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

// Manifest of a background process plugin whose only required permission is network.read, enough
// to call network.selfEndpoints.
std::string selfHostsManifest(const std::string& id) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Routing"},
  "description": {"en": "A plugin that keeps the home itself direct."},
  "version": "1.0.0",
  "publisher": "com.tarvel",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": ["network.read"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "network"]}
})";
}

// dnsName ends with a dot; the options below report the URL without it.
constexpr const char kTailscale[] =
    R"({"state":"Running","dnsName":"hub.tail.test.","tailnet":"fake","peersOnline":2,"ips":["100.64.0.7"]})";

TEST(HubdevRemoteAccess, AddressesHTTPSChecksAndEndpoints) {
  Agent agent(std::string(R"({"/api/v1/tailscale/status":)") + kTailscale +
              R"(,"/api/v1/hardware":{"bluetooth":[{"name":"hci0"}],"usb":[{"radio":"zigbee"},{"radio":"bluetooth"},{"radio":""}]}})");
  Agent connector(R"({"/ready":{"readyConnections":2}})");
  Packer packer(nullptr, kOfficialKeyID);
  // The connector's URL is set as host.cloudflared, and the packer's public key is trusted as
  // official so its packages install.
  Hubdev hub({"--data", "DATA", "--cfg", "Deployment=home", "--cfg", "HAMode=bundled", "--cfg", "AgentURL=" + agent.url,
              "--set", "host.cloudflared=" + connector.url, "--official-key", packer.PublicKeyFile(), "--wait-scale",
              "0.2"});
  ASSERT_TRUE(hub.Serving());
  // modules.json marks tailscale and cloudflare installed, which is why wireguard reports
  // installed false.
  ASSERT_TRUE(base::MkdirAll(hub.data + "/apply", 0700).ok());
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/apply/modules.json", R"({"installed":["tailscale","cloudflare"]})").ok());

  // The six ways in; the tunnel is connected but has no address yet.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/remote-access")), R"PY(
o = {x["id"]: x for x in d["options"]}
assert [x["id"] for x in d["options"]] == ["tailscale", "cloudflare", "wireguard", "domain", "cloud", "hacloud"], d
assert o["tailscale"] == {"id": "tailscale", "available": True, "installed": True, "state": "Running",
                          "tailnet": "fake", "peersOnline": 2, "url": "http://hub.tail.test", "on": True}, o["tailscale"]
assert o["cloudflare"] == {"id": "cloudflare", "available": True, "installed": True, "hasToken": False,
                           "service": "http://tarvel:8080", "connected": True, "on": False}, o["cloudflare"]
assert o["wireguard"] == {"id": "wireguard", "available": True, "installed": False, "on": False}, o["wireguard"]
assert o["domain"]["available"] is True and o["domain"]["canApply"] is True and o["domain"]["on"] is False, o["domain"]
assert o["cloud"] == {"id": "cloud", "available": True, "on": False} and o["hacloud"]["available"] is True, d
assert d["addresses"] == [{"via": "tailscale", "url": "http://hub.tail.test", "at": "0001-01-01T00:00:00Z"}], d
assert d["here"].startswith("http://127.0.0.1:"), d["here"]
)PY"),
            "ok\n");

  // Recording: the stored form of the address, one per kind.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "PUT", "/api/v1/remote-access/addresses",
                                R"({"via":"cloudflare","url":"Hub.Fake.Test/"})")),
                    R"PY(
assert [(a["via"], a["url"]) for a in d["addresses"]] == [("cloudflare", "https://Hub.Fake.Test")], d
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(base::ReadFile(hub.data + "/remote_access.json").value_or("{}"), R"PY(
assert d["addresses"][0]["url"] == "https://Hub.Fake.Test" and "domain" not in d, d
)PY"),
            "ok\n");
  // The stored file is indented JSON, unlike the single-line anticipate.json.
  EXPECT_TRUE(base::ReadFile(hub.data + "/remote_access.json").value_or("").starts_with("{\n  \"addresses\": [\n"));
  // Refused cases: tailscale cannot be recorded by hand, and a non-http scheme, a query and user
  // info are all rejected as bad_url. Each reply is the body, a newline, then " 400".
  const struct {
    std::string body, reply;
  } refused[] = {
      {R"({"via":"tailscale","url":"hub.fake.test"})",
       R"({"error":{"code":"bad_request","message":"via must be cloudflare, domain or other"}})" "\n 400"},
      {R"({"via":"other","url":"ftp://x"})",
       R"({"error":{"code":"bad_url","message":"an address like https://home.example.com"}})" "\n 400"},
      {R"({"via":"other","url":"https://a/?q"})",
       R"({"error":{"code":"bad_url","message":"an address like https://home.example.com"}})" "\n 400"},
      {R"({"via":"other","url":"https://u@h"})",
       R"({"error":{"code":"bad_url","message":"an address like https://home.example.com"}})" "\n 400"},
  };
  for (const auto& c : refused) EXPECT_EQ(send(hub, "PUT", "/api/v1/remote-access/addresses", c.body), c.reply) << c.body;

  // Plugins get the outside host names back, lower case.
  const std::string id = "com.tarvel.routing";
  const std::string installed = hub.InstallPackage(packer.PackManifest(id, selfHostsManifest(id)));
  ASSERT_TRUE(installed.ends_with(" 200")) << installed;
  PySteps steps(hub.data + "/plugins/work/" + id);
  // The plugin's call returns the outside hosts without scheme and in lower case, including the
  // recorded Hub.Fake.Test.
  base::Json got = steps.Run("[" + pyCall(R"({"op":"network.selfEndpoints","args":{}})") + "]", std::chrono::seconds(90));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pyAnswer(got[0]), R"(200 {"result":{"hosts":["hub.fake.test","hub.tail.test"]}})");

  // The endpoint list: this hub as the request reached it, then the outside addresses,
  // but not a second time the address the request came in on.
  ASSERT_TRUE(send(hub, "PUT", "/api/v1/remote-access/addresses", R"({"via":"other","url":")" + hub.url + R"("})")
                  .ends_with(" 200"));
  // The hub comes first, as reached. The "other" address equals it and is not listed again, while
  // cloudflare and tailscale follow as remote.
  EXPECT_EQ(bodyOf(send(hub, "GET", "/api/v1/cluster/endpoints")),
            R"({"homeId":"","endpoints":[{"node":"","url":")" + hub.url +
                R"(","status":"ACTIVE","self":true,"dataNode":true},)"
                R"({"node":"","name":"cloudflare","url":"https://Hub.Fake.Test","status":"ACTIVE","remote":true},)"
                R"({"node":"","name":"tailscale","url":"http://hub.tail.test","status":"ACTIVE","remote":true}]})" "\n");
  // With an address recorded, cloudflare is on; addresses now list all three kinds.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/remote-access")), R"PY(
o = {x["id"]: x for x in d["options"]}
assert o["cloudflare"]["url"] == "https://Hub.Fake.Test" and o["cloudflare"]["on"] is True, o["cloudflare"]
assert [a["via"] for a in d["addresses"]] == ["cloudflare", "other", "tailscale"], d["addresses"]
)PY"),
            "ok\n");

  // HTTPS on an own domain goes to the host agent as a request file.
  EXPECT_EQ(send(hub, "POST", "/api/v1/remote-access/https", R"({"domain":"Example"})"),
            R"({"error":{"code":"bad_domain","message":"a domain like home.example.com"}})" "\n 400");
  // The domain is trimmed and lower-cased before queuing; the task id has 12 characters.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/remote-access/https", R"({"domain":" Home.Fake.Test "})")), R"PY(
assert d["action"] == "https" and d["state"] == "queued" and len(d["id"]) == 12, d
)PY"),
            "ok\n");
  // The queued change is a key=value file in data/apply.
  const std::string request = base::ReadFile(hub.data + "/apply/request").value_or("");
  EXPECT_NE(request.find("action=https\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("tls=acme\ndomain=home.fake.test\n")) << request;
  // A pending request file blocks a second change with 409.
  EXPECT_EQ(send(hub, "POST", "/api/v1/remote-access/https", R"({"off":true})"),
            R"({"error":{"code":"apply_failed","message":"another change is still running"}})" "\n 409");
  // Without the apply directory, the hub takes itself for a manual install; the domain stays
  // remembered but can no longer be applied.
  ASSERT_TRUE(base::RemoveAll(hub.data + "/apply").ok());
  EXPECT_EQ(send(hub, "POST", "/api/v1/remote-access/https", R"({"off":true})"),
            R"({"error":{"code":"apply_failed","message":"this server was installed manually: change Home Assistant )"
            R"(with scripts/install.sh"}})" "\n 409");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/remote-access")), R"PY(
o = {x["id"]: x for x in d["options"]}
assert o["domain"]["domain"] == "home.fake.test" and o["domain"]["canApply"] is False, o["domain"]
)PY"),
            "ok\n");

  // The check: this hub answers for itself; another hub with a Home id of its own, and a
  // port that never answers, do not.
  Hubdev other({"--data", "DATA", "--pairing"});
  ASSERT_TRUE(other.Serving());
  SilentPort silent;
  // The trailing slash is dropped in the echoed URL.
  EXPECT_EQ(bodyOf(send(hub, "POST", "/api/v1/remote-access/check", R"({"url":")" + hub.url + R"(/"})")),
            R"({"url":")" + hub.url + R"(","ok":true})" "\n");
  EXPECT_EQ(bodyOf(send(hub, "POST", "/api/v1/remote-access/check", R"({"url":")" + other.url + R"("})")),
            R"({"url":")" + other.url + R"(","ok":false,"error":"another Tarvel answers at this address"})" "\n");
  EXPECT_EQ(bodyOf(send(hub, "POST", "/api/v1/remote-access/check", R"({"url":")" + silent.url + R"("})")),
            R"({"url":")" + silent.url + R"(","ok":false,"error":"no answer within 10 s"})" "\n");
  // The agent has no route for "/", and its 404 status line becomes the error.
  EXPECT_EQ(bodyOf(send(hub, "POST", "/api/v1/remote-access/check", R"({"url":")" + agent.url + R"("})")),
            R"({"url":")" + agent.url + R"(","ok":false,"error":"404 Not Found"})" "\n");
}

TEST(HubdevRoles, ThisNodeAloneAndItsComponentChanges) {
  Agent agent(R"({"/api/v1/hardware":{"bluetooth":[{"name":"hci0"}],"usb":[{"radio":"zigbee"},{"radio":"bluetooth"},)"
              R"({"radio":""}]}})");
  Hubdev hub({"--data", "DATA", "--cfg", "Deployment=home", "--cfg", "HAMode=bundled", "--cfg", "AgentURL=" + agent.url});
  ASSERT_TRUE(hub.Serving());
  ASSERT_TRUE(base::MkdirAll(hub.data + "/apply", 0700).ok());
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/apply/modules.json", R"({"installed":["whisper"]})").ok());

  // Host facts derive from kStatus: 8589934592 bytes is 8192 MB, 4294967296 is 4096 MB free, and
  // 107374182400 is 100 GB. One physical interface and one hci0 adapter are counted. Only the
  // zigbee radio is listed; homeassistant appears as installed because HA is bundled.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/roles")), R"PY(
n = d["nodes"]
assert len(n) == 1, n
assert n[0] == {"id": "self", "name": "", "self": True, "dataNode": True, "status": "active", "reachable": True,
                "supported": True, "installed": ["homeassistant", "whisper"],
                "host": {"known": True, "arch": "amd64", "ramMB": 8192, "freeGB": 100, "dataDisks": 0, "nics": 1,
                         "virtualization": False},
                "bluetooth": 1, "radios": ["zigbee"], "freeRAMMB": 4096, "canApply": True}, n[0]
assert list(d["heavy"]) == sorted(d["heavy"]) and "localai" in d["heavy"], d["heavy"]
for id, h in d["heavy"].items():
    assert h["id"] == id and h["on"] == (["self"] if id == "whisper" else []), h
    assert h.get("best") == ("self" if h["ramMB"] <= 8192 else None), h
assert d["names"]["mqtt"]["en"], d["names"]["mqtt"]
)PY"),
            "ok\n");

  // A change of this node (whatever the path names on a hub of one) is the component
  // apply route's, its answer relayed as it is.
  const std::string applied = send(hub, "POST", "/api/v1/roles/self/components", R"({"add":["mqtt"]})");
  ASSERT_TRUE(applied.ends_with(" 202")) << applied;
  EXPECT_EQ(pyCheck(bodyOf(applied), R"PY(
assert d["task"]["action"] == "modules" and d["task"]["state"] == "queued", d
assert [c["id"] for c in d["plan"]["install"]] == ["mqtt"], d["plan"]
)PY"),
            "ok\n");
  EXPECT_NE(base::ReadFile(hub.data + "/apply/request").value_or("").find("modules=mqtt,whisper"), std::string::npos);
  // With that change pending, any node path is refused as busy.
  EXPECT_EQ(send(hub, "POST", "/api/v1/roles/another/components", R"({"add":["mqtt"]})"),
            R"({"error":{"code":"busy","message":"another change is still running"}})" "\n 409");
  // A 65530-character name is refused as bad_request even while a change is pending; only the
  // prefix of the reply is compared.
  EXPECT_EQ(send(hub, "POST", "/api/v1/roles/self/components", "{\"add\":[\"" + std::string(65530, 'a') + "\"]}")
                .substr(0, 33),
            R"({"error":{"code":"bad_request","m)");
}

}  // namespace
}  // namespace tarvel
