// The HTTP client against a python http.server on loopback.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/http_client.h"
#include "peer.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Fixture that starts a fresh Python peer for each test and keeps its loopback base URL, so no
// state carries over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer is given the interpreter and the fixture script; a port of zero or less means it
    // did not come up, and the ASSERT then ends SetUp as a fatal failure.
    peer_ = std::make_unique<testing::Peer>(
        std::vector<std::string>{testing::kPython, TARVEL_FIXTURES "/http_peer.py"});
    ASSERT_GT(peer_->port(), 0);
    // The port is kept on its own because some tests build URLs with other host names (localhost,
    // hub.localhost, pinned.test) on this same port.
    port_ = std::to_string(peer_->port());
    base_ = "http://127.0.0.1:" + port_;
  }

  base::Result<base::HttpResponse> Get(base::HttpClient& c, const std::string& url,
                                       const base::Context& ctx = base::Context::Background()) {
    // Only the URL is set, so method, headers and body keep the HttpRequest defaults; the timeout
    // test expects an error message beginning with Get for such a request.
    base::HttpRequest req;
    req.url = url;
    return c.Do(ctx, req);
  }

  static boost::json::object Echo(const base::HttpResponse& r) {
    // parse throws on a body that is not JSON and as_object throws on one that is not an object,
    // so a wrong reply fails the test with an exception.
    return boost::json::parse(r.body).as_object();
  }

  std::unique_ptr<testing::Peer> peer_;
  std::string port_;
  std::string base_;
};

TEST_F(ClientTest, StatusTextAndBody) {
  auto c = base::NewHttpClient();
  // A 503 still comes back as a successful Result: HTTP error statuses are reported in the
  // response and are not turned into errors.
  auto r = Get(*c, base_ + "/status/503");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->status_text, "503 Service Unavailable");
  base::HttpRequest post;
  post.method = "POST";
  post.url = base_ + "/echo";
  post.body = "{\"a\":1}";
  post.headers.Set("Content-Type", "application/json");
  // The same client is reused for a second request after the 503 reply.
  auto e = c->Do(base::Context::Background(), post);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(Echo(*e).at("body").as_string(), "{\"a\":1}");
  EXPECT_EQ(Echo(*e).at("contentType").as_string(), "application/json");
}

// Uses a 200 ms client timeout against a peer path that takes 2000 ms, and a 1000-byte cap on
// reply bodies.
TEST_F(ClientTest, TimeoutsCancellationAndCaps) {
  base::HttpClientOptions o;
  o.timeout = 200ms;
  o.max_body = 1000;
  auto c = base::NewHttpClient(o);
  auto slow = Get(*c, base_ + "/slow/2000");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code(), "timeout");
  // rfind with start position 0 can only match at the beginning, so comparing its result to 0
  // asserts that the message starts with the method and the quoted URL.
  EXPECT_EQ(slow.error().message().rfind("Get \"" + base_ + "/slow/2000\": ", 0), 0u) << slow.error().message();

  // A client with default options, so that only the context cancel can end the 3000 ms request and
  // not the 200 ms timeout of the first client.
  auto plain = base::NewHttpClient();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture copies cancel into the lambda because a structured binding cannot be captured
  // directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto cancelled = Get(*plain, base_ + "/slow/3000", ctx);
  // Joined before any ASSERT can return from the test, since destroying a joinable std::thread
  // calls std::terminate.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is("canceled")) << cancelled.error().message();
  // The 1500 ms bound is far below the 3000 ms the peer would take, so the call must have returned
  // because of the cancel at about 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // With max_body at 1000, a 1000-byte body passes and a 1001-byte body fails with too_large, so
  // the limit is inclusive.
  EXPECT_TRUE(Get(*c, base_ + "/big/1000").ok());
  auto big = Get(*c, base_ + "/big/1001");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code(), "too_large");
}

// The table expects 301 and 302 to turn POST into GET, 303 to turn any method (PUT here) into GET,
// HEAD to stay HEAD, and 307 and 308 to keep both method and body.
TEST_F(ClientTest, RedirectRules) {
  auto c = base::NewHttpClient();
  struct Case {
    int code;
    std::string method;
    std::string want_method;
    bool keeps_body;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.code) + " " + k.method);
    base::HttpRequest req;
    req.method = k.method;
    // Going by the expectations below, the peer answers /redirect/<code> with that status and
    // sends the client on to the to parameter.
    req.url = base_ + "/redirect/" + std::to_string(k.code) + "?to=/echo";
    // HEAD carries no body, so it gets neither payload nor Content-Type.
    if (k.method != "HEAD") {
      req.body = "payload";
      req.headers.Set("Content-Type", "text/plain");
    }
    req.headers.Set("Authorization", "Bearer secret");
    auto r = c->Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // r->url is the URL of the final hop, not the one first requested.
    EXPECT_EQ(r->url, base_ + "/echo");
    // A HEAD reply has no body to parse, so only the status and the final URL are checked.
    if (k.method == "HEAD") continue;
    auto e = Echo(*r);
    EXPECT_EQ(e.at("method").as_string(), k.want_method);
    EXPECT_EQ(e.at("body").as_string(), k.keeps_body ? "payload" : "");
    EXPECT_EQ(e.at("authorization").as_string(), "Bearer secret");  // same host
  }
}

TEST_F(ClientTest, AuthorizationOnlyForTheSameHostOrASubdomain) {
  auto c = base::NewHttpClient();
  struct Case {
    std::string from_host, to_host;
    bool kept;
  } cases[] = {
      {"localhost", "localhost", true},
      {"localhost", "hub.localhost", true},
      {"127.0.0.1", "localhost", false},
      {"hub.localhost", "localhost", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from_host + " -> " + k.to_host);
    base::HttpRequest req;
    // Both hosts use the same port, so the host name is the only thing that differs between the
    // hops.
    req.url = "http://" + k.from_host + ":" + port_ + "/redirect/302?to=http://" + k.to_host + ":" + port_ + "/echo";
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Cookie", "a=b");
    auto r = c->Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto e = Echo(*r);
    // A null field means the peer received no such header.
    EXPECT_EQ(e.at("authorization").is_null(), !k.kept);
    EXPECT_EQ(e.at("cookie").is_null(), !k.kept);
  }
}

TEST_F(ClientTest, AtMostTenRedirects) {
  auto c = base::NewHttpClient();
  auto ten = Get(*c, base_ + "/chain/9");  // ten redirects, then the answer
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  // One more hop than the allowed ten makes Do fail with code redirects instead of returning the
  // last 3xx reply.
  auto eleven = Get(*c, base_ + "/chain/10");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().code(), "redirects");
  EXPECT_NE(eleven.error().message().find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(ClientTest, DialHookRefusesAddresses) {
  base::HttpClientOptions o;
  std::string seen;
  // The hook receives the resolved numeric address and port before the connection is made; the
  // error it returns makes Do fail with code refused, and the hook's own message is carried in the
  // error text.
  o.check_dial = [&](std::string_view ip, int) -> base::Status {
    seen = std::string(ip);
    return base::Error("address refused: loopback");
  };
  auto c = base::NewHttpClient(o);
  auto r = Get(*c, base_ + "/echo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "refused");
  EXPECT_EQ(seen, "127.0.0.1");
  EXPECT_NE(r.error().message().find("address refused: loopback"), std::string::npos);
}

TEST_F(ClientTest, DialHookRefusesOneAddressAndAnotherAnswers) {
  base::HttpClientOptions o;
  std::vector<std::string> hosts, dialled;
  // The name exists only here: the connection is pinned to these two addresses.
  o.resolve = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    hosts.push_back(host);
    return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
  };
  o.check_dial = [&](std::string_view ip, int) -> base::Status {
    dialled.push_back(std::string(ip));
    if (ip != "127.0.0.1") return base::Error("not this one");
    return base::Ok();
  };
  auto c = base::NewHttpClient(o);
  auto r = Get(*c, "http://pinned.test:" + port_ + "/echo");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(hosts, std::vector<std::string>{"pinned.test"});
  EXPECT_EQ(dialled, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));

  // o is reused with a resolver that fails; its error code passes through unchanged.
  o.resolve = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Error::Code("no_host", "cannot resolve pinned.test");
  };
  auto failed = Get(*base::NewHttpClient(o), "http://pinned.test:" + port_ + "/echo");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "no_host");
  // The exact text shows the wrapping: Get, the quoted URL, a colon, then the resolver's own
  // message.
  EXPECT_EQ(failed.error().message(), "Get \"http://pinned.test:" + port_ + "/echo\": cannot resolve pinned.test");
}

// A header value containing CR LF or NUL does not stop the request; only that header is left out
// of what is sent.
TEST_F(ClientTest, HeaderValuesWithLineBreaksOrNulAreNotSent) {
  auto c = base::NewHttpClient();
  // The explicit length keeps the embedded NUL in the std::string; the const char* constructor
  // would stop at it.
  for (std::string value : {std::string("Bearer a\r\nX-Evil: 1"), std::string("Bearer a\0X-Evil: 1", 19)}) {
    base::HttpRequest req;
    req.url = base_ + "/echo";
    req.headers.Set("Authorization", value);
    auto r = c->Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(Echo(*r).at("authorization").is_null()) << r->body;
  }
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// A bearer token must never follow a redirect from https to http, even to the same host.
TEST(ClientTls, AuthorizationDroppedFromHttpsToHttp) {
  // The process id in the directory name keeps concurrent test runs from sharing key files.
  std::string dir = ::testing::TempDir() + "/tls-" + std::to_string(getpid());
  testing::Run("mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
               dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
  // Two peers on separate ports: one speaking TLS with that certificate and one speaking plain
  // HTTP.
  testing::Peer tls({testing::kPython, TARVEL_FIXTURES "/http_peer.py", "--tls", dir + "/cert.pem", dir + "/key.pem"});
  testing::Peer plain({testing::kPython, TARVEL_FIXTURES "/http_peer.py"});
  ASSERT_GT(tls.port(), 0);
  ASSERT_GT(plain.port(), 0);
  base::HttpClientOptions o;
  o.verify_tls = false;  // a self-signed test certificate
  auto c = base::NewHttpClient(o);
  std::string https = "https://127.0.0.1:" + std::to_string(tls.port());
  std::string http = "http://127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string url;
    bool kept;
  } cases[] = {
      {https + "/redirect/307?to=" + https + "/echo", true},
      {https + "/redirect/307?to=" + http + "/echo", false},
      // Once dropped, a later hop back to https does not bring it back.
      {https + "/redirect/302?to=" + http + "/redirect/302%3Fto%3D" + https + "/echo", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    base::HttpRequest req;
    // POST with 307 keeps the method and body across the hop; the 302 case turns the request into
    // GET.
    req.method = "POST";
    req.url = k.url;
    req.body = "{}";
    req.headers.Set("Authorization", "Bearer secret");
    auto r = c->Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto e = boost::json::parse(r->body).as_object();
    EXPECT_EQ(e.at("authorization").is_null(), !k.kept);
  }
  testing::Run("rm -rf " + dir);
}

}  // namespace
}  // namespace tarvel
