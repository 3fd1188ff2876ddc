// Dynamic DNS on hubdev. The settings checks, the stored file and a second pass while one
// runs are tested on loopback anywhere; the update passes against the four providers run
// inside a private network and mount namespace (`unshare -nm`, root only) where the
// address echoes (tests/fakenet) and the providers' fakes (tests/fakeddns) sit on the
// loopback interface under the providers' own host names, with /etc/hosts and the CA
// bundle bind-mounted. Without root those tests skip.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"
#include "netns_support.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Name of the environment variable that picks the branch in the test at the bottom: when it is
// set, the process calls passes() directly instead of handing the test to runInNetns.
constexpr const char kChild[] = "TARVEL_DDNS_CHILD";

// The credentials the provider fakes accept.
constexpr const char kCFToken[] = "cf-token-Q1w2E3";
constexpr const char kDuckToken[] = "duck-token-R4t5Y6";
// The DNSPod credential is one string in the form "ID,Token", the form the first test's "the
// DNSPod token as ID,Token" check asks for.
constexpr const char kDNSPodToken[] = "4242,dnspod-token-U7i8O9";
// The key ID contains a space, so the tampered request sent with curl further down carries it
// form-encoded as "ali-key+id-P0a1S2".
constexpr const char kAliKeyID[] = "ali-key id-P0a1S2";
constexpr const char kAliSecret[] = "ali-secret-D3f4G5";

// Because of the write-out format, every reply comes back as "BODY STATUS": the body, then a space
// and the HTTP code, which is how kSaved and the 400 replies are matched.
std::string put(Hubdev& hub, const std::string& body) {
  return hub.Curl("-X PUT -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                  shellQuote(hub.url + "/api/v1/ddns"));
}

// The events with "ok" true in a reply "BODY STATUS".
int okEvents(const std::string& reply) {
  // Cuts the reply at its last space to drop the trailing status. An unparsable body gives -1, so
  // comparing it with a real count fails instead of passing quietly.
  base::Result<base::Json> j = base::ParseJson(reply.substr(0, reply.rfind(' ')));
  if (!j.ok()) return -1;
  int n = 0;
  for (const base::Json& e : (*j)["events"].items()) n += e["ok"].bool_value() ? 1 : 0;
  return n;
}

// The body ends in a newline, and the " 200" comes from put's write-out.
constexpr const char kSaved[] = "{\"saved\":true}\n 200";

// Every provider and echo URL points at port 9 on loopback, so both rejected and accepted settings
// are exercised without any outside traffic.
TEST(HubdevDDNS, ChecksAndStoresTheSettingsWithoutShowingCredentials) {
  // The provider is a closed loopback port, so nothing here leaves the machine.
  Hubdev hub({"--data", "DATA", "--set", "host.cloudflare=http://127.0.0.1:9", "--set",
              "host.ipecho4=http://127.0.0.1:9/", "--set", "host.ipecho6=http://[::1]:9/"});
  ASSERT_TRUE(hub.Serving());
  struct Case {
    std::string body, want;
  };
  // In each case one field is missing or malformed, and the hub must answer 400 with "needs "
  // followed by the text of that field.
  const Case cases[] = {
      {R"({"provider":"dnspod","zone":"fake.test","ipv4":true,"token":"abc"})", "the DNSPod token as ID,Token"},
      {R"({"provider":"cloudflare","zone":"fake.test","token":"t"})", "IPv4, IPv6 or both"},
      {R"({"provider":"route53","zone":"fake.test","ipv4":true,"token":"t"})",
       "a provider: cloudflare, duckdns, dnspod or aliyun"},
      {R"({"provider":"duckdns","name":"@","ipv4":true,"token":"t"})", "the DuckDNS subdomain and token"},
      {R"({"provider":"aliyun","zone":"fake.test","ipv4":true,"keyId":"k"})", "the AccessKey ID and secret"},
      {R"({"provider":"cloudflare","zone":"fake.test","ipv4":true})", "a Cloudflare API token (Zone · DNS · Edit)"},
      {R"({"provider":"cloudflare","zone":"fake_test","ipv4":true,"token":"t"})",
       "the domain (zone), e.g. example.com"},
      {R"({"provider":"cloudflare","zone":"fake.test","name":"a b","ipv4":true,"token":"t"})",
       "a record name, e.g. home (or @)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(put(hub, c.body), R"({"error":{"code":"bad_request","message":"needs )" + c.want + "\"}}\n 400")
        << c.body;
  // Only rejected PUTs have been sent so far, so no settings file may exist yet.
  EXPECT_FALSE(base::ReadFile(base::JoinPath(hub.data, "ddns.json")).ok());

  // No provider yet: an update answers the empty view.
  const std::string empty =
      R"({"enabled":false,"provider":"","zone":"","name":"","ipv4":false,"ipv6":false,"tokenSet":false,)"
      R"("keyIdSet":false,"secretSet":false,"fqdn":"","lastCheck":"0001-01-01T00:00:00Z","addresses":{},)"
      R"("records":{},"error":"","events":[]})" "\n";
  // With no provider saved, an update does no work and answers the full empty view: 15 keys, with
  // lastCheck at the zero time.
  EXPECT_EQ(hub.Post("/api/v1/ddns/update", "{}"), empty + " 200");

  // The zone is lowered and trimmed, an empty name is "@"; the token is kept when omitted.
  EXPECT_EQ(put(hub, R"({"provider":"cloudflare","zone":" Fake.Test. ","name":"","ipv4":true,"token":"tok-Z9"})"),
            kSaved);
  EXPECT_EQ(put(hub, R"({"enabled":true,"provider":"cloudflare","zone":"fake.test","ipv4":true,"ipv6":true})"),
            kSaved);
  const std::string view = hub.Curl(shellQuote(hub.url + "/api/v1/ddns"));
  // The view must never echo the token value, only tokenSet.
  EXPECT_EQ(view.find("tok-Z9"), std::string::npos) << view;
  // The view has the same 15 keys as the empty view above, with fqdn equal to the bare zone
  // because the name defaulted to "@".
  EXPECT_EQ(pyCheck(view, R"PY(
assert d["enabled"] is True and d["zone"] == "fake.test" and d["name"] == "@" and d["fqdn"] == "fake.test", d
assert d["tokenSet"] is True and d["keyIdSet"] is False and d["secretSet"] is False, d
assert "token" not in d and len(d) == 15, d
)PY"), "ok\n");
  const std::string file = base::JoinPath(hub.data, "ddns.json");
  // The file holds only the fields that were set, in this order; keyId and secret are absent
  // because they were never given.
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            "{\n  \"enabled\": true,\n  \"provider\": \"cloudflare\",\n  \"zone\": \"fake.test\",\n"
            "  \"name\": \"@\",\n  \"ipv4\": true,\n  \"ipv6\": true,\n  \"token\": \"tok-Z9\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds credentials, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every failed pass adds an event; the newest 30 are kept, newest first.
  for (int i = 0; i < 31; i++) ASSERT_TRUE(hub.Post("/api/v1/ddns/update", "{}").ends_with(" 200"));
  // The timestamps are split into seconds and a fraction padded to nine digits, so fractions of
  // different lengths sort correctly; for example "…05.5Z" compares as 500000000.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/ddns")), R"PY(
ev = d["events"]
assert len(ev) == 30 and all(e["ok"] is False and e["text"] == d["error"] for e in ev), ev
at = [(e["at"][:19], e["at"][20:-1].ljust(9, "0")) for e in ev]  # fractions of any length
assert at == sorted(at, reverse=True), ev
assert d["error"].startswith("public IPv4 address: ") and "; public IPv6 address: " in d["error"], d
)PY"), "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Here the echo answers slowly with something that is not an address, so the first pass is still
// running when the second one arrives.
TEST(HubdevDDNS, ASecondPassWhileOneRunsReturnsAtOnce) {
  base::TempDir dir = *base::TempDir::Make("ddns-slow-");
  const std::string log = dir.Join("echo.log");
  PyFake echo(dir, "echo", {TARVEL_FAKEDDNS, "slowecho", "127.0.0.1", "0", "not-an-address", "3", log});
  // The port number sits between the sixth character of the echo's ready text and its first
  // newline.
  const std::string port = echo.ready.substr(6, echo.ready.find('\n') - 6);
  Hubdev hub({"--data", "DATA", "--set", "host.cloudflare=http://127.0.0.1:9", "--set",
              "host.ipecho4=http://127.0.0.1:" + port + "/"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(put(hub, R"({"provider":"cloudflare","zone":"fake.test","name":"home","ipv4":true,"token":"t"})"), kSaved);
  // The first pass runs on its own thread so the test can send a second pass while the first waits
  // on the echo.
  std::future<std::string> first =
      std::async(std::launch::async, [&] { return hub.Post("/api/v1/ddns/update", "{}"); });
  // One logged request for "/" shows the first pass is inside its address lookup.
  ASSERT_TRUE(eventually([&] { return base::ReadFile(log).value_or("") == "/\n"; }));
  // The second pass finds the first running: the view of the running state, no lookup.
  EXPECT_EQ(ok200(hub.Post("/api/v1/ddns/update", "{}"), R"PY(
assert d["events"] == [] and d["error"] == "" and d["lastCheck"].startswith("0001-"), d
)PY"), "ok\n");
  // The first pass ends with one failed event and a set lastCheck, because the echo's answer is
  // not an address.
  EXPECT_EQ(ok200(first.get(), R"PY(
assert d["error"].startswith("public IPv4 address: "), d
assert [e["ok"] for e in d["events"]] == [False] and d["events"][0]["text"] == d["error"], d
assert d["addresses"] == {} and d["records"] == {} and not d["lastCheck"].startswith("0001-"), d
)PY"), "ok\n");
  // Still one request, so the second pass did no lookup of its own.
  EXPECT_EQ(base::ReadFile(log).value_or(""), "/\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevDDNS, AnUnreachableProviderIsListedWithoutTheRequestsQuery) {
  base::TempDir dir = *base::TempDir::Make("ddns-down-");
  PyFake echo(dir, "echo", {TARVEL_FAKEDDNS, "slowecho", "127.0.0.1", "0", "203.0.113.7", "0", dir.Join("echo.log")});
  const std::string port = echo.ready.substr(6, echo.ready.find('\n') - 6);
  Hubdev hub({"--data", "DATA", "--set", "host.duckdns=http://127.0.0.1:9", "--set", "host.aliyun=http://127.0.0.1:9",
              "--set", "host.ipecho4=http://127.0.0.1:" + port + "/"});
  ASSERT_TRUE(hub.Serving());
  for (const std::string settings : {R"("provider":"duckdns","name":"home","token":"tok-M1")",
                                     R"("provider":"aliyun","zone":"fake.test","keyId":"key-M2","secret":"sec-M3")"}) {
    // Each fragment lacks braces and the address family, which are added here.
    ASSERT_EQ(put(hub, "{" + settings + R"(,"ipv4":true})"), kSaved);
    // The address lookup succeeded, so the A address is kept even though no record was written.
    EXPECT_EQ(ok200(hub.Post("/api/v1/ddns/update", "{}"), R"PY(
e = d["error"]
assert e.startswith("A: ") and "127.0.0.1:9/" in e and "?" not in e and "=" not in e, e
assert d["addresses"] == {"A": "203.0.113.7"} and d["records"] == {}, d
)PY"), "ok\n") << settings;
  }
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// The provider rows of the namespace test.
struct Provider {
  // settings is a JSON fragment without braces, fqdn is the name the hub must report, and v6 says
  // whether AAAA is enabled as well.
  std::string name, settings, fqdn;
  bool v6;
};

// Runs only in the rerun inside the private network and mount namespace, so the changes to
// addresses, /etc/hosts and the CA bundle stay in there.
void passes() {
  base::TempDir dir = *base::TempDir::Make("ddns-netns-");
  const std::string d = shellQuote(dir.path());
  ASSERT_TRUE(sh("ip link set lo up && ip addr add 10.203.0.2/32 dev lo && ip addr add 10.203.0.3/32 dev lo"
                 " && ip -6 addr add fd00:203::2/128 dev lo"));
  // Maps the public host names to those loopback addresses; it takes effect through the bind mount
  // below.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("hosts"),
                                    "127.0.0.1 localhost\n10.203.0.2 api4.ipify.org\nfd00:203::2 api6.ipify.org\n"
                                    "10.203.0.3 api.cloudflare.com www.duckdns.org dnsapi.cn alidns.aliyuncs.com\n")
                  .ok());
  // A throwaway CA signs one server certificate whose subjectAltName lists every faked host, so
  // TLS checks against the CA bundle succeed for all of them.
  ASSERT_TRUE(sh("cd " + d +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
                 " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=srv"
                 " && printf 'subjectAltName=DNS:api4.ipify.org,DNS:api6.ipify.org,DNS:api.cloudflare.com,"
                 "DNS:www.duckdns.org,DNS:dnsapi.cn,DNS:alidns.aliyuncs.com\\n' > ext"
                 " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
                 " -extfile ext"));
  // Only the test CA is trusted inside the mount namespace, so connections the hub verifies
  // against this bundle can reach only the fakes.
  ASSERT_TRUE(sh("mount --bind " + d + "/hosts /etc/hosts && mount --bind " + d +
                 "/ca.pem /etc/ssl/certs/ca-certificates.crt"));
  // An old proxied Cloudflare record and a DNSPod record without a line id, both to be
  // changed.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("seed.json"), R"({
    "cloudflare": {"A home.fake.test": {"value": "198.51.100.1", "proxied": true}},
    "dnspod": {"A home.fake.test": {"value": "198.51.100.1"}}})")
                  .ok());
  const std::string cert = dir.Join("srv.pem"), key = dir.Join("srv.key");
  // The IPv4 echo answers with a trailing newline and the IPv6 echo without one; the expected
  // addresses below carry no newline either way.
  PyFake echo4(dir, "echo4", {TARVEL_FAKENET, "web", "10.203.0.2", "443", dir.Join("echo4.log"), cert, key,
                            "203.0.113.7\n"});
  PyFake echo6(dir, "echo6", {TARVEL_FAKENET, "web", "fd00:203::2", "443", dir.Join("echo6.log"), cert, key,
                              "2001:db8::7"});
  // The provider fake works in dir, where records.json and requests.log are read back from.
  PyFake providers(dir, "providers", {TARVEL_FAKEDDNS, "providers", "10.203.0.3", "443", cert, key, dir.path()});
  auto records = [&] { return base::ReadFile(dir.Join("records.json")).value_or(""); };
  auto requests = [&] { return base::ReadFile(dir.Join("requests.log")).value_or(""); };

  // No host overrides here: the hub uses the providers' real names, which the mounted hosts file
  // resolves to the fakes.
  Hubdev hub({"--data", "DATA"}, {"TARVEL_LAB_LOG=1"});
  ASSERT_TRUE(hub.Serving());
  // Every reply is kept for the credential scan at the end.
  std::vector<std::string> replies;
  auto update = [&] {
    std::string r = hub.Post("/api/v1/ddns/update", "{}");
    replies.push_back(r);
    return r;
  };
  // Aliyun's "*.Home" must come out lowered as "*.home.fake.test", DuckDNS has no zone, and DNSPod
  // runs with IPv4 only.
  const Provider rows[] = {
      {"cloudflare", R"("zone":"fake.test","name":"home","token":")" + std::string(kCFToken) + "\"", "home.fake.test",
       true},
      {"duckdns", R"("name":"home.duckdns.org","token":")" + std::string(kDuckToken) + "\"", "home.duckdns.org", true},
      {"dnspod", R"("zone":"fake.test","name":"home","token":")" + std::string(kDNSPodToken) + "\"", "home.fake.test",
       false},
      {"aliyun",
       R"("zone":"fake.test","name":"*.Home","keyId":")" + std::string(kAliKeyID) + R"(","secret":")" + kAliSecret +
           "\"",
       "*.home.fake.test", true},
  };
  for (const Provider& p : rows) {
    const std::string v6 = p.v6 ? "true" : "false";
    ASSERT_EQ(put(hub, R"({"enabled":true,"provider":")" + p.name + R"(","ipv4":true,"ipv6":)" + v6 + "," + p.settings +
                           "}"),
              kSaved)
        << p.name;
    // A Python dict literal, spliced into the checks below as want.
    const std::string want = p.v6 ? R"({"A": "203.0.113.7", "AAAA": "2001:db8::7"})" : R"({"A": "203.0.113.7"})";
    // For a v6 row, the sorted reverse order puts "home.fake.test AAAA → 2001:db8::7" before the A
    // event.
    EXPECT_EQ(ok200(update(), "want = " + want + R"PY(
assert d["error"] == "" and d["records"] == want and d["addresses"] == want, d
assert d["fqdn"] == ")PY" + p.fqdn + R"PY(", d
# Newest first: the AAAA record is written after the A record.
texts = [")PY" + p.fqdn + R"PY( %s → %s" % (t, want[t]) for t in sorted(want, reverse=True)]
assert [(e["ok"], e["text"]) for e in d["events"][:len(want)]] == [(True, t) for t in texts], d
)PY"), "ok\n") << p.name;
    // The fake keys its records as "TYPE FQDN" under each provider; only those for this row's fqdn
    // are compared.
    EXPECT_EQ(pyCheck(records(), "want = " + want + "\nrows = d['records']['" + p.name + R"PY('].items()
got = {k.split(" ")[0]: v for k, v in rows if k.split(" ")[1] == ")PY" + p.fqdn + R"PY("}
assert got == want, d
)PY"), "ok\n") << p.name;

    // A second forced pass asks the provider again and reports no change.
    const std::size_t asked = requests().size();
    // The count of ok events after the first pass. An equal count after the second pass means it
    // added no change event.
    const int changes = okEvents(replies.back());
    const std::string again = update();
    EXPECT_EQ(ok200(again, "want = " + want + R"PY(
assert d["error"] == "" and d["records"] == want, d
)PY"), "ok\n") << p.name;
    EXPECT_EQ(okEvents(again), changes) << p.name;
    // The log grew, so the second pass really asked the provider again.
    EXPECT_GT(requests().size(), asked) << p.name;
  }
  // The Cloudflare record stayed proxied; DNSPod's was modified on line "0".
  EXPECT_EQ(pyCheck(records(), R"PY(
x = d["extra"]
assert x["cloudflare A home.fake.test"] == {"value": "203.0.113.7", "proxied": True, "how": "PUT"}, x
aaaa = x["cloudflare AAAA home.fake.test"]
assert aaaa["proxied"] is False and aaaa["how"] == "POST", x
assert x["dnspod A home.fake.test"] == {"value": "203.0.113.7", "how": "modify", "lineSent": "0"}, x
)PY"), "ok\n");

  // Refusals: a 502 page, a wrong DuckDNS token, a wrong Aliyun secret.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("fail502"), "").ok());
  // While fail502 exists, the Cloudflare fake answers with a 502 page that echoes the bearer
  // token.
  ASSERT_EQ(put(hub, R"({"provider":"cloudflare","zone":"fake.test","name":"home","ipv4":true,"token":")" +
                         std::string(kCFToken) + "\"}"),
            kSaved);
  // The error keeps the first 200 characters of the page, with the token replaced by "…".
  EXPECT_EQ(ok200(update(), R"PY(
page = "<html><head><title>502 Bad Gateway</title></head><body>Bearer )PY" + std::string(kCFToken) + R"PY( " + "x" * 400
assert d["error"] == "A: HTTP 502: " + page[:200].replace(")PY" + kCFToken + R"PY(", "…"), d
assert d["records"] == {} and d["addresses"] == {"A": "203.0.113.7"}, d
)PY"), "ok\n");
  // Removed so later passes get normal answers.
  ASSERT_TRUE(base::RemoveAll(dir.Join("fail502")).ok());
  ASSERT_EQ(put(hub, R"({"provider":"duckdns","name":"home","ipv4":true,"token":"duck-wrong-K7"})"), kSaved);
  EXPECT_EQ(ok200(update(), R"PY(
assert d["error"] == "A: DuckDNS refused (check the subdomain and token)", d
assert d["events"][0] == dict(d["events"][0], ok=False, text=d["error"]), d
)PY"), "ok\n");
  // The key ID is right but the secret is wrong, so the fake's own signature check refuses the
  // call.
  ASSERT_EQ(put(hub, R"({"provider":"aliyun","zone":"fake.test","name":"home","ipv4":true,"keyId":")" +
                         std::string(kAliKeyID) + R"(","secret":"ali-wrong-J8"})"),
            kSaved);
  EXPECT_EQ(ok200(update(), R"PY(
assert d["error"] == "A: 阿里云: SignatureDoesNotMatch Specified signature is not matched with our calculation.", d
)PY"), "ok\n");
  // The fake checks the signature itself: a tampered value is refused.
  EXPECT_EQ(output("curl -s --cacert " + dir.Join("ca.pem") + " 'https://alidns.aliyuncs.com/?Action=AddDomainRecord"
                   "&AccessKeyId=ali-key+id-P0a1S2&Format=JSON&SignatureMethod=HMAC-SHA1&SignatureNonce="
                   "0123456789abcdef01234567&SignatureVersion=1.0&Timestamp=2026-01-01T00:00:00Z&Version=2015-01-09"
                   "&Signature=AAAA'"),
            R"({"RequestId": "r", "Code": "SignatureDoesNotMatch", )"
            R"("Message": "Specified signature is not matched with our calculation."})");

  // No credential in any view, error or log line of the hub.
  replies.push_back(hub.Curl(shellQuote(hub.url + "/api/v1/ddns")));
  // The hub quits first, so its stderr is complete before it is scanned.
  EXPECT_EQ(hub.Command("quit"), "ok");
  const std::string log = hub.Stderr();
  // These lines prove the scanned log covers the changes and saves above.
  EXPECT_NE(log.find("ddns record changed"), std::string::npos) << log;
  EXPECT_NE(log.find("ddns settings saved"), std::string::npos) << log;
  // The unique suffixes are searched rather than whole values, so a partly masked credential is
  // caught too; the rejected wrong ones are included.
  for (const std::string secret : {"Q1w2E3", "R4t5Y6", "U7i8O9", "P0a1S2", "D3f4G5", "duck-wrong-K7", "ali-wrong-J8"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    for (const std::string& r : replies) EXPECT_EQ(r.find(secret), std::string::npos) << secret << "\n" << r;
  }

  // The IPv6 echo fails: the A record is still written; a save empties only the records.
  echo6.Stop();
  // A new hub with the IPv6 echo stopped, so only half of a pass can succeed.
  Hubdev other({"--data", "DATA"});
  ASSERT_TRUE(other.Serving());
  const std::string settings = R"({"provider":"cloudflare","zone":"fake.test","name":"other","ipv4":true,"ipv6":true,)"
                               R"("token":")" + std::string(kCFToken) + "\"}";
  ASSERT_EQ(put(other, settings), kSaved);
  const std::string failed = other.Post("/api/v1/ddns/update", "{}");
  // Events are newest first: the IPv6 failure, then the A change written before it.
  EXPECT_EQ(ok200(failed, R"PY(
assert d["addresses"] == {"A": "203.0.113.7"} and d["records"] == {"A": "203.0.113.7"}, d
assert d["error"].startswith("public IPv6 address: "), d
changed = (True, "other.fake.test A → 203.0.113.7")
assert [(e["ok"], e["text"]) for e in d["events"]] == [(False, d["error"]), changed], d
)PY"), "ok\n");
  // Saving with IPv6 dropped must empty the records and change nothing else.
  ASSERT_EQ(put(other, R"({"provider":"cloudflare","zone":"fake.test","name":"other","ipv4":true})"), kSaved);
  const std::string after = other.Curl(shellQuote(other.url + "/api/v1/ddns"));
  // The last four characters, a newline and " 200", are cut off, and the four kept keys must be
  // unchanged in the later view.
  EXPECT_EQ(pyCheck(after, "before = json.loads(r'''" + failed.substr(0, failed.size() - 4) + R"PY(''')
before = {k: v for k, v in before.items() if k in ("addresses", "error", "events", "lastCheck")}
assert d["records"] == {} and d["ipv6"] is False and dict(d, **before) == d, d
)PY"), "ok\n");
  EXPECT_EQ(other.Command("quit"), "ok");
}

TEST(HubdevDDNSNetns, WritesTheRecordsAtTheFourProviders) {
  // In the rerun inside the namespace, passes() does the work.
  if (getenv(kChild) != nullptr) {
    passes();
    return;
  }
  // Without root or namespace support, the reason is reported as a skip.
  if (std::string why = netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Hands this test's full name and kChild to runInNetns, whose rerun with kChild set takes the
  // branch above.
  runInNetns(kChild, "HubdevDDNSNetns.WritesTheRecordsAtTheFourProviders");
}

}  // namespace
}  // namespace tarvel
