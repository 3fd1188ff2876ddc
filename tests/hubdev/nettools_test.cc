// The owner's network tools on hubdev. The bad requests and the loopback rule run
// anywhere; the measurements run inside a private network and mount namespace
// (`unshare -nm`, root only) where 10.203.0.2 and fd00:203::2 sit on the loopback
// interface with the fakes of tests/fakenet (a DNS responder, web servers with a test CA
// and a self-signed one), and /etc/hosts and the CA bundle are bind-mounted so that the
// default address-echo names reach the fakes. Without root those tests skip.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"
#include "netns_support.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kChild[] = "TARVEL_NETTOOLS_CHILD";

TEST(HubdevNetTools, RefusesBadRequestsAndLoopbackWithoutLocal) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  struct Case {
    std::string path, body, want;
  };
  const Case cases[] = {
      {"dns", R"({"name":"a b"})", "a name to look up (and optionally a DNS server's IP address)"},
      {"dns", R"({"name":"x.test","server":"not-an-ip"})", "a name to look up (and optionally a DNS server's IP address)"},
      {"dns", R"({"name":"x.test","type":"SRV"})", "type: A, AAAA, CNAME, MX, TXT or PTR"},
      {"port", R"({"host":"127.0.0.1","port":0})", "a host and a port (1–65535)"},
      {"port", R"({"host":"127.0.0.1","port":65536})", "a host and a port (1–65535)"},
      {"http", R"({"url":"HTTP://x"})", "an http:// or https:// address"},
      {"ping", R"({"host":"a/b"})", "a host name or address"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hub.Post("/api/v1/tools/" + c.path, c.body),
              R"({"error":{"code":"bad_request","message":")" + c.want + "\"}}\n 400")
        << c.path << " " << c.body;

  // The hub's own port: refused without "local", open with it.
  const std::string port = hub.url.substr(hub.url.rfind(':') + 1);
  EXPECT_EQ(ok200(hub.Post("/api/v1/tools/port", R"({"host":"127.0.0.1","port":)" + port + "}"), R"PY(
assert d["open"] is False and "local" in d["error"], d
)PY"), "ok\n");
  EXPECT_EQ(ok200(hub.Post("/api/v1/tools/port", R"({"host":"127.0.0.1","local":true,"port":)" + port + "}"), R"PY(
assert d["open"] is True and d["address"] == "127.0.0.1:)PY" + port + R"PY(", d
assert d["ms"] >= 0, d
)PY"), "ok\n");
  EXPECT_EQ(ok200(hub.Post("/api/v1/tools/http", R"({"url":"http://localhost:)" + port + R"(/api/v1/health?k=secret"})"),
                  R"PY(
assert "local" in d["error"] and "secret" not in d["error"], d
)PY"), "ok\n");

  // A developer token, even at admin scope, runs no tool.
  const std::string made = hub.Post("/api/v1/developer/tokens", R"({"name":"ci","scope":"admin"})");
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  const std::string token = base::ParseJson(made.substr(0, made.size() - 4)).value()["token"].string_value();
  const std::string bearer = "-b /dev/null -H " + shellQuote("Authorization: Bearer " + token);
  EXPECT_EQ(hub.Curl(bearer + " -w ' %{http_code}' " + shellQuote(hub.url + "/api/v1/tools/ip")),
            R"({"error":{"code":"forbidden","message":"the network tools are for the home's people"}})" "\n 403");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

void measurements() {
  base::TempDir dir = *base::TempDir::Make("nettools-netns-");
  const std::string d = shellQuote(dir.path());
  ASSERT_TRUE(sh("ip link set lo up && ip addr add 10.203.0.2/32 dev lo && ip -6 addr add fd00:203::2/128 dev lo"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("hosts"),
                                    "127.0.0.1 localhost\n10.203.0.2 api4.ipify.org\n"
                                    "fd00:203::2 api6.ipify.org\n")
                  .ok());
  ASSERT_TRUE(sh("cd " + d +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
                 " && openssl req -newkey rsa:2048 -nodes -keyout echo.key -out echo.csr -subj /CN=echo"
                 " && printf 'subjectAltName=DNS:api4.ipify.org,DNS:api6.ipify.org\\n' > ext"
                 " && openssl x509 -req -in echo.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out echo.pem -days 2"
                 " -extfile ext"
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 30"
                 " -subj /CN=self.fake.test"));
  ASSERT_TRUE(sh("mount --bind " + d + "/hosts /etc/hosts && mount --bind " + d +
                 "/ca.pem /etc/ssl/certs/ca-certificates.crt"));
  ASSERT_TRUE(sh("sysctl -w net.ipv4.ping_group_range='1 0'"));
  const std::string log = dir.Join("web.log");
  PyFake dns4(dir, "dns4", {TARVEL_FAKENET, "dns", "10.203.0.2"});
  PyFake dns6(dir, "dns6", {TARVEL_FAKENET, "dns", "fd00:203::2"});
  PyFake echo4(dir, "echo4", {TARVEL_FAKENET, "web", "10.203.0.2", "443", dir.Join("echo4.log"),
                              dir.Join("echo.pem"), dir.Join("echo.key"), "203.0.113.7\n"});
  PyFake echo6(dir, "echo6", {TARVEL_FAKENET, "web", "fd00:203::2", "443", dir.Join("echo6.log"),
                              dir.Join("echo.pem"), dir.Join("echo.key"), " 2001:db8::7 "});
  PyFake self(dir, "self",
              {TARVEL_FAKENET, "web", "10.203.0.2", "8443", log, dir.Join("self.pem"), dir.Join("self.key")});
  PyFake plain(dir, "plain", {TARVEL_FAKENET, "web", "10.203.0.2", "8080", log});

  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  auto post = [&](const std::string& tool, const std::string& body) { return hub.Post("/api/v1/tools/" + tool, body); };

  // DNS at a chosen server, IPv4 and IPv6.
  for (const std::string server : {"10.203.0.2", "fd00:203::2"})
    EXPECT_EQ(ok200(post("dns", R"({"name":" m.fake.test. ","type":"mx","server":")" + server + "\"}"), R"PY(
assert d["answers"] == ["10 mx1.fake.test.", "20 mx2.fake.test."], d
assert d["server"] == ")PY" + server + R"PY(" and "error" not in d and d["ms"] >= 0, d
)PY"), "ok\n") << server;
  EXPECT_EQ(ok200(post("dns", R"({"name":"t.fake.test","type":"TXT","server":"10.203.0.2"})"), R"PY(
assert d["answers"] == ["v=spf1 -all"], d
)PY"), "ok\n");
  EXPECT_EQ(ok200(post("dns", R"({"name":"nothing.fake.test","type":"cname","server":"10.203.0.2"})"), R"PY(
assert d["answers"] == [""] and d["error"], d
)PY"), "ok\n");

  // Port: open and closed.
  EXPECT_EQ(ok200(post("port", R"({"host":"10.203.0.2","port":443})"), R"PY(
assert d["open"] is True and d["address"] == "10.203.0.2:443", d
)PY"), "ok\n");
  EXPECT_EQ(ok200(post("port", R"({"host":"10.203.0.2","port":9})"), R"PY(
assert d["open"] is False and d["error"] and "address" not in d, d
)PY"), "ok\n");

  // Web: a self-signed server, a redirect not followed, a body counted up to 4 MiB.
  EXPECT_EQ(ok200(post("http", R"({"url":"https://10.203.0.2:8443/"})"), R"PY(
assert d["untrusted"] and d["status"] == 200 and d["bytes"] == 5, d
c = d["certificate"]
assert c["subject"] == "self.fake.test" and c["issuer"] == "self.fake.test" and c["tls"] == "TLS 1.3", c
assert c["daysLeft"] in (29, 30) and c["expires"].endswith("Z"), c
)PY"), "ok\n");
  EXPECT_EQ(ok200(post("http", R"({"url":"http://10.203.0.2:8080/redirect"})"), R"PY(
assert d["status"] == 302 and d["location"] == "/elsewhere" and "untrusted" not in d and "certificate" not in d, d
)PY"), "ok\n");
  EXPECT_EQ(ok200(post("http", R"({"url":"http://10.203.0.2:8080/big"})"), R"PY(
assert d["status"] == 200 and d["bytes"] == 4194304, d
)PY"), "ok\n");
  // The refused handshake never reached the server: one request each.
  EXPECT_EQ(base::ReadFile(log).value_or(""), "/\n/redirect\n/big\n");

  // Ping: refused by the default range, then answered.
  EXPECT_EQ(ok200(post("ping", R"({"host":"10.203.0.2"})"), R"PY(
assert d == {"error": "ping is not allowed on this computer (ping sockets are off); use the port check instead",
             "address": "10.203.0.2"}, d
)PY"), "ok\n");
  ASSERT_TRUE(sh("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
  EXPECT_EQ(ok200(post("ping", R"({"host":"10.203.0.2","count":11})"), R"PY(
assert d["sent"] == 4 and d["lost"] == 0 and len(d["times"]) == 4 and d["address"] == "10.203.0.2", d
assert all(t >= 0 for t in d["times"]) and d["min"] <= d["avg"] <= d["max"], d
)PY"), "ok\n");

  // The public addresses from the first echo service of each family.
  EXPECT_EQ(hub.Curl(shellQuote(hub.url + "/api/v1/tools/ip")), "{\"ipv4\":\"203.0.113.7\",\"ipv6\":\"2001:db8::7\"}\n");
  EXPECT_EQ(hub.Command("quit"), "ok");

  // An IPv6 echo that answers an IPv4 address gives no ipv6.
  PyFake wrong6(dir, "wrong6", {TARVEL_FAKENET, "web", "fd00:203::2", "8444", dir.Join("wrong6.log"),
                                dir.Join("echo.pem"), dir.Join("echo.key"), "203.0.113.7"});
  Hubdev other({"--data", "DATA", "--set", "host.ipecho6=https://api6.ipify.org:8444/",
                 "--set", "host.speedtest=http://10.203.0.2:8080"});
  ASSERT_TRUE(other.Serving());
  EXPECT_EQ(other.Curl(shellQuote(other.url + "/api/v1/tools/ip")), "{\"ipv4\":\"203.0.113.7\"}\n");
  EXPECT_EQ(base::ReadFile(dir.Join("wrong6.log")).value_or(""), "/\n");

  // The speed test against the plain fake: five latencies, a download and an upload.
  const std::string before = base::ReadFile(log).value_or("");
  EXPECT_EQ(ok200(other.Post("/api/v1/tools/speedtest", "{}"), R"PY(
assert d["server"] == "http://10.203.0.2:8080" and d["latencyMs"] >= 0, d
assert d["downloadMbps"] > 0 and d["uploadMbps"] > 0 and "error" not in d, d
)PY"), "ok\n");
  EXPECT_EQ(base::ReadFile(log).value_or("").substr(before.size()),
            "/__down?bytes=0\n/__down?bytes=0\n/__down?bytes=0\n/__down?bytes=0\n/__down?bytes=0\n"
            "/__down?bytes=50000000\nPOST /__up 10000000\n");
  EXPECT_EQ(other.Command("quit"), "ok");
}

TEST(HubdevNetToolsNetns, MeasuresAgainstTheFakes) {
  if (getenv(kChild) != nullptr) {
    measurements();
    return;
  }
  if (std::string why = netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  runInNetns(kChild, "HubdevNetToolsNetns.MeasuresAgainstTheFakes");
}

}  // namespace
}  // namespace tarvel
