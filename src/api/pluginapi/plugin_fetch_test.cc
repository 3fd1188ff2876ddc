// net.fetch through the gateway: refusals before anything is sent, the address rules
// over a table of names, and a home-network host on a loopback server that records
// what reached it.
#include "api/pluginapi/plugin_fetch.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "base/http_server.h"
#include "base/json.h"

namespace tarvel::api {
namespace {

using testing::PluginAPITest;

// Plugin ids: kLAN requires network.lan and may be granted network.outbound; kNet is the reverse.
constexpr const char kLAN[] = "demo.plugins.lan";
constexpr const char kNet[] = "demo.plugins.net";

// Both plugins declare api.example.test and home-network access, plus a host-typed setting "lan"
// that lanHost reads; lanHost skips the string-typed label setting.
std::string manifestExtra(const std::string& required, const std::string& optional) {
  return R"("permissions": {"required": )" + required + R"(, "optional": )" + optional + R"(},
  "network": {"domains": ["api.example.test"], "lan": true},
  "settings": [{"key": "label", "type": "string", "label": {"en": "Label"}},
               {"key": "lan", "type": "host", "label": {"en": "Hub"}}],)";
}

class FetchTest : public PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    // Lets the home-network host be this machine's loopback server at 127.0.0.1.
    server_->Plugins->AllowLoopbackLAN = true;
    // Fetches resolve names only through names_; a name that is not listed fails lookup, which
    // pluginFetch reports as unreachable.
    server_->pluginHost->fetchLookup = [this](const base::Context&,
                                              std::string_view host) -> base::Result<std::vector<base::IPAddr>> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = names_.find(std::string(host));
      if (it == names_.end()) return base::Error("lookup " + std::string(host) + ": no such host");
      return std::vector<base::IPAddr>{*base::ParseIP(it->second)};
    };
    // Each holds one network permission and may be granted the other.
    lanToken_ = startPlugin(kLAN, manifestExtra(R"(["network.lan"])", R"(["network.outbound"])"));
    netToken_ = startPlugin(kNet, manifestExtra(R"(["network.outbound"])", R"(["network.lan"])"));

    // A loopback server standing in for the home-network host. It records each request, then
    // answers by path; unknown paths echo the body back.
    auto l = base::HttpServer::Listen({}, [this](base::ResponseWriter& w, base::Request& req) {
      Seen got{req.method, req.path, req.headers, req.ReadBody(1 << 20).value_or("")};
      req.body = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(got);
      }
      const std::string port = std::to_string(receiver_->port());
      if (req.path == "/json") {
        w.header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"hello":"hub"})");
      } else if (req.path == "/missing") {
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(404);
        (void)w.Write(R"({"error":"no"})");
      } else if (req.path == "/empty") {
        w.WriteHeader(200);
      } else if (req.path == "/big") {
        (void)w.Write(std::string(kFetchReplyMax + 1, 'x'));
      } else if (req.path == "/hop") {
        // /hop redirects once to /json on the same host and port, so the redirect is followed.
        w.header().Set("Location", "/json");
        w.WriteHeader(302);
      } else if (req.path.starts_with("/loop")) {
        // Each /loop... answer redirects to the same path plus "x", so the chain never ends by
        // itself and only the redirect cap stops it.
        w.header().Set("Location", req.path + "x");
        w.WriteHeader(307);
      } else if (req.path == "/away") {
        w.header().Set("Location", "http://localhost:" + port + "/json");
        w.WriteHeader(302);
      } else {
        (void)w.Write(got.body);
      }
    });
    ASSERT_TRUE(l.ok());
    receiver_ = std::move(*l);
    // Written as host:port; pluginFetch matches it against the URL's host and port together.
    lanHost_ = "127.0.0.1:" + std::to_string(receiver_->port());
    // Both plugins get the same home-network host, so refusals for kNet come from its permissions
    // rather than from the host check.
    for (const char* id : {kLAN, kNet})
      ASSERT_TRUE(server_->Plugins->SetSettings(id, {{"lan", base::Json(lanHost_)}}).ok());
  }

  // Installs and starts a declarative plugin that discloses optional Internet use; its
  // session token.
  std::string startPlugin(const std::string& id, const std::string& extra) {
    std::string mf = plugins::testing::manifestJSON(id, plugins::testing::kDeclarative, extra);
    const std::string none = R"("internet": "none")";
    // Rewrites the manifest's Internet disclosure from none to optional before signing and
    // installing.
    mf.replace(mf.find(none), none.size(), R"("internet": "optional")");
    install(*server_->Plugins, plugins::testing::signedPackage(mf));
    auto session = server_->Plugins->Session(id);
    EXPECT_NE(session, nullptr);
    return session ? session->Token() : "";
  }
  // The reply of one net.fetch with these arguments, as "STATUS BODY".
  std::string fetch(const std::string& args, const std::string& token) {
    std::string got = Call(R"({"op":"net.fetch","args":)" + args + "}", token);
    // The call's answer ends with the status after its last blank; it is moved to the front so
    // expectations read as STATUS BODY.
    std::size_t sp = got.rfind(' ');
    return got.substr(sp + 1) + " " + got.substr(0, sp);
  }
  // The result object of a fetch that the gateway answered 200.
  base::Json result(const std::string& args, const std::string& token) {
    std::string got = fetch(args, token);
    // Only a 200 from the gateway carries a result object; refusals are checked through fetch
    // instead.
    EXPECT_EQ(got.substr(0, 4), "200 ") << got;
    auto j = base::ParseJson(got.substr(4));
    return j.ok() ? (*j)["result"] : base::Json();
  }
  struct Seen {
    std::string method, path;
    base::Headers headers;
    std::string body;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::map<std::string, std::string> names_;  // guarded by mu_
  std::vector<Seen> seen_;                    // guarded by mu_
  std::unique_ptr<base::HttpServer> receiver_;
  std::string lanHost_, lanToken_, netToken_;
};

// Each case is refused before sending. The receiver sees nothing, and NetRequests stays 0 because
// the metric is bumped only just before sending.
TEST_F(FetchTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string args;
    const std::string* token;
    std::string want;
  } cases[] = {
      {R"({"url":"/relative"})", &netToken_,
       R"(400 {"error":{"code":"bad_request","message":"url must be an absolute URL without credentials"}})"},
      {R"({"url":"https://user:pw@api.example.test/"})", &netToken_,
       R"(400 {"error":{"code":"bad_request","message":"url must be an absolute URL without credentials"}})"},
      {R"({"url":"https://api.example.test/","method":" put "})", &netToken_,
       R"(400 {"error":{"code":"bad_request","message":"only GET and POST"}})"},
      {R"({"url":"https://sub.api.example.test/"})", &netToken_,
       R"x(403 {"error":{"code":"not_permitted","message":"sub.api.example.test is not a host this plugin may reach (declare it in network.domains, or configure its home-network host)"}})x"},
      {R"({"url":"http://api.example.test/"})", &netToken_,
       R"(400 {"error":{"code":"bad_request","message":"Internet requests must use https"}})"},
      {R"({"url":"https://api.example.test/#part"})", &netToken_,
       R"(409 {"error":{"code":"refused","message":"invalid input: the address must look like https://example.com/hook"}})"},
      {R"({"url":"https://api.example.test/"})", &lanToken_,
       R"(403 {"error":{"code":"not_permitted","message":"Internet access needs network.outbound"}})"},
      {R"({"url":"http://)" + lanHost_ + R"(/"})", &netToken_,
       R"(403 {"error":{"code":"not_permitted","message":"home-network access needs network.lan"}})"},
      {R"({"url":"ftp://)" + lanHost_ + R"(/"})", &lanToken_,
       R"(400 {"error":{"code":"bad_request","message":"http or https only"}})"},
      {R"({"url":"http://)" + lanHost_ + R"(/","body":")" + std::string(65535, 'b') + R"("})", &lanToken_,
       R"(400 {"error":{"code":"bad_request","message":"request body over 64 KB"}})"},
      {R"({"url":"http://)" + lanHost_ + R"(/","secretHeader":{"name":"Authorization","secret":"nope"}})", &lanToken_,
       R"(400 {"error":{"code":"bad_request","message":"secret \"nope\" is not set"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    // The gateway's reply ends with a newline.
    EXPECT_EQ(fetch(c.args, *c.token), c.want + "\n");
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(server_->Plugins->MetricsOf(kLAN).NetRequests, 0);
}

// Each address given here for a declared Internet domain is refused when the connection is
// guarded, after the request was counted, and comes back as unreachable.
TEST_F(FetchTest, AddressesAreJudgedAfterResolution) {
  const std::string internet = "Internet hosts must not resolve to private addresses";
  for (const char* address : {"192.168.1.20", "127.0.0.1", "100.64.1.1", "::ffff:10.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    {
      std::lock_guard<std::mutex> lock(mu_);
      names_["api.example.test"] = address;
    }
    base::Json r = result(R"({"url":"https://api.example.test/"})", netToken_);
    EXPECT_FALSE(r["ok"].bool_value());
    EXPECT_EQ(r["error"].string_value(), "unreachable");
    EXPECT_NE(r["detail"].string_value().find(internet), std::string::npos) << r["detail"].string_value();
  }
  base::Json unknown = result(R"({"url":"https://api.example.test/"})", netToken_);
  EXPECT_NE(unknown["detail"].string_value().find(internet), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mu_);
    names_.clear();
  }
  // With the table empty, lookup fails and the detail names the resolution failure instead.
  unknown = result(R"({"url":"https://api.example.test/"})", netToken_);
  EXPECT_EQ(unknown["detail"].string_value(), R"(Get "https://api.example.test/": cannot resolve api.example.test)");

  // The unspecified address reaches this machine: a home-network host may resolve to it
  // only while loopback is allowed.
  server_->Plugins->AllowLoopbackLAN = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    names_["any.lan"] = "0.0.0.0";
  }
  // Pointing kLAN's host setting at any.lan lets the URL pass the host check, so the address rule
  // alone decides.
  ASSERT_TRUE(server_->Plugins->SetSettings(kLAN, {{"lan", base::Json("any.lan")}}).ok());
  EXPECT_EQ(result(R"({"url":"http://any.lan/"})", lanToken_)["detail"].string_value(),
            R"(Get "http://any.lan/": the home-network host must resolve to a private address)");
  // Restored for the rest of the test.
  server_->Plugins->AllowLoopbackLAN = true;

  // A home-network host named by a name that resolves to a public address.
  {
    std::lock_guard<std::mutex> lock(mu_);
    names_["hub.lan"] = "203.0.113.10";
  }
  ASSERT_TRUE(server_->Plugins->SetSettings(kLAN, {{"lan", base::Json("hub.lan")}}).ok());
  // A public address is refused for a home-network host, just as a private one is for an Internet
  // domain.
  base::Json pub = result(R"({"url":"http://hub.lan/"})", lanToken_);
  EXPECT_EQ(pub["error"].string_value(), "unreachable");
  EXPECT_EQ(pub["detail"].string_value(), R"(Get "http://hub.lan/": the home-network host must resolve to a private address)");
  EXPECT_TRUE(seen().empty());
  // Seven fetches by kNet were counted: five in the loop and the two unknown-name ones. kLAN's
  // fetches are counted separately.
  EXPECT_EQ(server_->Plugins->MetricsOf(kNet).NetRequests, 7);
}

TEST_F(FetchTest, TheHomeNetworkHostGetsTheRequestAsBuilt) {
  ASSERT_TRUE(setPluginSecret(*server_, kLAN, "token", "s3cret").ok());
  // The body's {{secret:key}} is filled from "rt:key", and {{secret:gone}}, which has no secret,
  // becomes "".
  ASSERT_TRUE(setPluginSecret(*server_, kLAN, "rt:key", "runtime").ok());
  const std::string url = "http://" + lanHost_;
  // The plugin's own Authorization is dropped, as are the reserved, oversized, non-text,
  // CR/LF-bearing and badly named headers. The secret header supplies Authorization as prefix plus
  // secret.
  base::Json echoed = result(R"({"url":")" + url + R"(/echo","method":"post",)"
                             R"("body":{"a":"{{secret:token}}","b":"{{secret:key}}","c":"{{secret:gone}}"},)"
                             R"("headers":{"x-api-key":"k1","authorization":"Bearer mine","x-evil":"a\r\nX-Evil: 1",)"
                             R"("content-length":"3","transfer-encoding":"chunked","connection":"upgrade",)"
                             R"("upgrade":"h2c","te":"trailers","trailer":"x","cookie":"c=1","host":"elsewhere",)"
                             R"("X-Forwarded-For":"10.0.0.9","x-long":")" +
                                 std::string(512, 'l') + R"(","x-num":5,"bad name":"v"},)"
                             R"("secretHeader":{"name":" authorization ","secret":"token","prefix":"Bearer "}})",
                             lanToken_);
  EXPECT_TRUE(echoed["ok"].bool_value());
  EXPECT_EQ(echoed["status"].Int64(), 200);
  EXPECT_EQ(base::ToJson(echoed["json"]).value_or(""), R"({"a":"s3cret","b":"runtime","c":""})");
  std::vector<Seen> got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].headers.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(got[0].headers.Get("X-Api-Key"), "k1");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");
  // Host is the one the client writes from the URL, not the plugin's "elsewhere".
  EXPECT_EQ(got[0].headers.Get("Host"), lanHost_);
  EXPECT_EQ(got[0].body, R"({"a":"s3cret","b":"runtime","c":""})");
  for (const char* dropped : {"X-Evil", "X-Forwarded-For", "X-Long", "X-Num", "bad name", "Transfer-Encoding",
                              "Connection", "Upgrade", "Te", "Trailer", "Cookie"})
    EXPECT_FALSE(got[0].headers.Has(dropped)) << dropped;

  // A secret that would break the header apart is not sent.
  ASSERT_TRUE(setPluginSecret(*server_, kLAN, "rt:broken", "x\r\nX-Evil: 1").ok());
  // rt:broken holds CR LF, so the secret header is left off while the request itself still goes
  // out.
  result(R"({"url":")" + url + R"(/echo","secretHeader":{"name":"X-Key","secret":"broken"}})", lanToken_);
  got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].headers.Has("X-Key"));
  EXPECT_FALSE(got[1].headers.Has("X-Evil"));

  base::Json json = result(R"({"url":")" + url + R"(/json"})", lanToken_);
  EXPECT_EQ(base::ToJson(json).value_or(""),
            R"({"ok":true,"status":200,"contentType":"application/json","json":{"hello":"hub"}})");
  base::Json missing = result(R"({"url":")" + url + R"(/missing"})", lanToken_);
  EXPECT_EQ(base::ToJson(missing).value_or(""),
            R"({"ok":false,"status":404,"contentType":"application/json","json":{"error":"no"}})");
  base::Json empty = result(R"({"url":")" + url + R"(/empty"})", lanToken_);
  EXPECT_EQ(base::ToJson(empty).value_or(""), R"({"ok":true,"status":200,"contentType":"","text":""})");
  // 1,048,577 bytes is one byte over kFetchReplyMax.
  EXPECT_EQ(base::ToJson(result(R"({"url":")" + url + R"(/big"})", lanToken_)).value_or(""),
            R"({"ok":false,"error":"too_large"})");

  // Redirects: on the same host and port, at most three; never to another host.
  base::Json hop = result(R"({"url":")" + url + R"(/hop"})", lanToken_);
  EXPECT_EQ(hop["json"]["hello"].string_value(), "hub");
  // /loop is followed to /loopx, /loopxx and /loopxxx. The fourth redirect is over the cap, and
  // the detail names /loopxxx, the URL that asked for it.
  base::Json loop = result(R"({"url":")" + url + R"(/loop"})", lanToken_);
  EXPECT_EQ(loop["error"].string_value(), "unreachable");
  EXPECT_EQ(loop["detail"].string_value(),
            "Get \"" + url + "/loopxxx\": redirects to other hosts are not followed");
  const std::size_t before = seen().size();
  // Only the /away request reaches the receiver; the cross-host target is never asked.
  base::Json away = result(R"({"url":")" + url + R"(/away"})", lanToken_);
  EXPECT_EQ(away["detail"].string_value(), "Get \"" + url + "/away\": redirects to other hosts are not followed");
  EXPECT_EQ(seen().size(), before + 1);
  // Nine fetches by kLAN: each counts once however many hops it took, and the too-large and
  // refused-redirect fetches count too.
  EXPECT_EQ(server_->Plugins->MetricsOf(kLAN).NetRequests, 9);
}

TEST_F(FetchTest, AnHourHoldsThirtySixHundredFetches) {
  // Taking all 3600 units directly empties the bucket, so the next fetch is refused with 429
  // before anything is sent.
  for (int i = 0; i < kFetchesAnHour; ++i) ASSERT_TRUE(takeHourBucket(*server_, kLAN, kFetchesAnHour));
  EXPECT_EQ(fetch(R"({"url":"http://)" + lanHost_ + R"(/json"})", lanToken_),
            R"(429 {"error":{"code":"rate_limited","message":"too many network requests this hour"}})" "\n");
}

TEST(CanonicalHeaderName, CapitalsAfterHyphens) {
  EXPECT_EQ(canonicalHeaderName("x-API-key"), "X-Api-Key");
  EXPECT_EQ(canonicalHeaderName("te"), "Te");
  // A leading hyphen re-arms the capital for the letter after it.
  EXPECT_EQ(canonicalHeaderName("-a"), "-A");
}

}  // namespace
}  // namespace tarvel::api
