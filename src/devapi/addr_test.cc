/*
 * Tests the address rules through their public functions. CheckURL is run against tables of
 * accepted and refused texts, and the four address predicates against one shared table.
 * GuardConnections is tested through a real HTTP client talking to a loopback server. In the guard
 * tests a map from name to addresses replaces name resolution, and every name asked for is
 * recorded. That lets a test prove which names were resolved and that the connection went only to
 * addresses the rule kept.
 */
#include "devapi/addr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/http_server.h"
#include "devapi/errors.h"

namespace tarvel::devapi {
namespace {

// The full messages, prefix included, that refusals must carry; they are compared exactly.
constexpr const char* kMustLook = "invalid input: the address must look like https://example.com/hook";
constexpr const char* kItself = "invalid input: webhooks cannot call Tarvel itself";
constexpr const char* kMachine = "invalid input: webhooks cannot call this machine or link-local addresses";

// Each accepted input must come back trimmed, with the scheme lower-cased, the host's case and the
// query kept, and an empty fragment removed.
TEST(CheckURL, AcceptsAndNormalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  HTTPS://Example.com/Hook?a=1  ", "https://Example.com/Hook?a=1"},
      {"http://192.168.1.20:8080/hook", "http://192.168.1.20:8080/hook"},
      {"http://10.200.0.2:8080/hook", "http://10.200.0.2:8080/hook"},
      {"http://mylocalhost/", "http://mylocalhost/"},  // ends in "localhost" without the dot
      {"https://example.com/hook#", "https://example.com/hook"},
      {"http://[2001:db8::1]:8443/x", "http://[2001:db8::1]:8443/x"},
      {"http://127.1/", "http://127.1/"},  // a name, not an IP literal: judged at the dial
      {"https://" + std::string(487, 'a') + ".com/", "https://" + std::string(487, 'a') + ".com/"},  // 500 bytes
  };
  // SCOPED_TRACE names the failing input, since every case shares the same assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckURL(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Grouped by message: first the generic shape refusal, then the hub's own names, then IP literals
// that WebhookAddressAllowed rejects.
TEST(CheckURL, Refusals) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"ftp://example.com/hook", kMustLook},
      {"https://user:pw@example.com/hook", kMustLook},
      {"https://@example.com/hook", kMustLook},
      {"https://example.com/hook#frag", kMustLook},
      {"https:///hook", kMustLook},
      {"https:example.com", kMustLook},
      {"example.com/hook", kMustLook},
      {"https://example.com:80a/", kMustLook},
      {"", kMustLook},
      {"https://" + std::string(488, 'a') + ".com/", kMustLook},  // 501 bytes
      {"http://localhost/", kItself},
      {"http://LocalHost:8080/", kItself},
      {"http://a.b.localhost/", kItself},
      {"http://.localhost/", kItself},
      {"http://tarvel-core/", kItself},
      {"http://TARVEL-WEB:8080/", kItself},
      {"http://tarvel-agent/", kItself},
      {"http://tarvel-intelligence/", kItself},
      {"http://tarvel-edge/", kItself},
      {"http://127.0.0.1/", kMachine},
      {"http://[::1]/", kMachine},
      {"http://[::ffff:127.0.0.1]/", kMachine},
      {"http://[::ffff:169.254.1.1]:80/", kMachine},
      {"http://169.254.1.1/", kMachine},
      {"http://0.0.0.0/", kMachine},
      {"http://[::]/", kMachine},
      {"http://224.0.0.1/", kMachine},
      {"http://239.1.2.3/", kMachine},
      {"http://[fe80::1]/", kMachine},
      {"http://[ff02::1]/", kMachine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckURL(c.in);
    // On an unexpected success, the normalised address is streamed to explain the failure.
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), c.want);
    // Besides matching the text, the error must still be recognisable by its invalid-input kind.
    EXPECT_TRUE(r.error().Is(kInvalidInput));
  }
}

TEST(AddressRules, Tables) {
  // webhook, Internet host, home-network host (loopback off), home-network host (on)
  struct Case {
    const char* ip;
    bool webhook, internet, lan, lanLoop;
  } cases[] = {
      {"203.0.113.10", true, true, false, false},
      {"8.8.8.8", true, true, false, false},
      {"2001:db8::1", true, true, false, false},
      {"10.200.0.2", true, false, true, true},
      {"192.168.1.20", true, false, true, true},
      {"172.20.1.1", true, false, true, true},
      {"fd12::1", true, false, true, true},
      {"100.64.1.1", true, false, true, true},
      {"198.18.0.5", true, false, true, true},
      {"240.0.0.1", true, false, true, true},
      {"255.255.255.255", true, false, true, true},
      {"0.1.2.3", true, false, true, true},
      {"64:ff9b::7f00:1", true, false, true, true},
      {"64:ff9b:1::a", true, false, true, true},
      {"2002:7f00:1::1", true, false, true, true},
      {"127.0.0.1", false, false, false, true},
      {"::ffff:127.0.0.1", false, false, false, true},
      {"::1", false, false, false, true},
      {"0.0.0.0", false, false, false, true},  // reaches this machine: counts as loopback
      {"::", false, false, false, true},
      {"169.254.1.1", false, false, true, true},
      {"fe80::1", false, false, true, true},
      {"224.0.0.1", false, false, true, true},
      {"239.1.1.1", false, false, true, true},
      {"ff05::1", false, false, true, true},
      {"::ffff:10.0.0.1", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    // Every row must parse. The IPv4-mapped rows show that such an address is judged as the IPv4
    // address it carries.
    base::IPAddr ip = *base::ParseIP(c.ip);
    EXPECT_EQ(WebhookAddressAllowed(ip), c.webhook);
    EXPECT_EQ(InternetAddressAllowed(ip), c.internet);
    EXPECT_EQ(LANAddressAllowed(ip, false), c.lan);
    EXPECT_EQ(LANAddressAllowed(ip, true), c.lanLoop);
  }
}

// A client under a rule, against a loopback server, with names resolved from a table.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server answers /away with a 302 to elsewhere.test on the same port, and every other path
    // with the Host header it received.
    auto l = base::HttpServer::Listen({}, [this](base::ResponseWriter& w, base::Request& req) {
      if (req.path == "/away") {
        // The target keeps the server's port, so only the name's resolution decides whether the
        // hop can reach it.
        w.header().Set("Location", "http://elsewhere.test:" + std::to_string(server_->port()) + "/ok");
        w.WriteHeader(302);
        return;
      }
      w.WriteHeader(200);
      (void)w.Write("reached " + req.host);
    });
    // Asserting here keeps a test from running without a server.
    ASSERT_TRUE(l.ok());
    server_ = std::move(*l);
    port_ = std::to_string(server_->port());
  }

  // Each call builds a fresh client with the rule applied. follow turns redirect following on or
  // off.
  base::Result<base::HttpResponse> get(OutwardRule rule, const std::string& url, bool follow = true) {
    base::HttpClientOptions o;
    o.follow_redirects = follow;
    // The name is recorded before the answer, so lookups_ lists every resolution in order,
    // including those that fail.
    GuardConnections(o, std::move(rule), [this](const base::Context&, std::string_view host)
                         -> base::Result<std::vector<base::IPAddr>> {
      lookups_.push_back(std::string(host));
      auto it = names_.find(std::string(host));
      // An unknown name fails the lookup, which the guard turns into "cannot resolve NAME".
      if (it == names_.end()) return base::Error("lookup " + std::string(host) + ": no such host");
      std::vector<base::IPAddr> out;
      // Table entries are expected to be valid IP texts.
      for (const std::string& a : it->second) out.push_back(*base::ParseIP(a));
      return out;
    });
    base::HttpRequest req;
    req.url = url;
    // A background context is never cancelled, so a failed lookup is reported as no_host and not
    // as a context error.
    return base::NewHttpClient(o)->Do(base::Context::Background(), req);
  }

  static OutwardRule loopbackOnly(bool every) {
    // Lets only loopback through, so the test server is the only address that can be reached.
    return OutwardRule{[](const base::IPAddr& ip) { return ip.IsLoopback(); }, "not this one", every};
  }

  std::unique_ptr<base::HttpServer> server_;
  std::string port_;
  // Maps a name to its address texts; each test fills it before calling get.
  std::map<std::string, std::vector<std::string>> names_;
  // Every name passed to the lookup, in order, accumulated across all get calls in one test.
  std::vector<std::string> lookups_;
};

TEST_F(GuardTest, NamesArePinnedToTheCheckedAddresses) {
  // hook.test exists only in the table: reaching it proves the connection used it.
  names_["hook.test"] = {"127.0.0.1"};
  // Only the table knows hook.test. A body naming it shows the client dialled the resolved
  // loopback address and still sent the original Host.
  auto r = get(loopbackOnly(false), "http://hook.test:" + port_ + "/x");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "reached hook.test:" + port_);
  // One request, one lookup: the name was resolved once, through the guard.
  EXPECT_EQ(lookups_, std::vector<std::string>{"hook.test"});

  // A refused address among the answers is left out, unless every address must pass.
  names_["mixed.test"] = {"192.0.2.1", "127.0.0.1"};
  auto mixed = get(loopbackOnly(false), "http://mixed.test:" + port_ + "/x");
  ASSERT_TRUE(mixed.ok()) << mixed.error().message();
  // With every true, the same answers fail before any connection. The rule's refusal text appears
  // inside the client's "Get" wrapping.
  auto strict = get(loopbackOnly(true), "http://mixed.test:" + port_ + "/x");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().code(), "refused");
  EXPECT_EQ(strict.error().message(), "Get \"http://mixed.test:" + port_ + "/x\": not this one");

  // nowhere.test is not in the table, so the lookup fails.
  auto unknown = get(loopbackOnly(false), "http://nowhere.test:" + port_ + "/x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Get \"http://nowhere.test:" + port_ + "/x\": cannot resolve nowhere.test");
}

TEST_F(GuardTest, DialledAddressesAndRedirectHopsAreChecked) {
  // Refuses every address, so any dial at all must fail.
  OutwardRule none{[](const base::IPAddr&) { return false; }, "address not allowed for webhooks", false};
  // An IP literal is not resolved, but the dial itself is checked.
  auto literal = get(none, "http://127.0.0.1:" + port_ + "/x");
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error().code(), "refused");
  EXPECT_NE(literal.error().message().find("address not allowed for webhooks"), std::string::npos);
  EXPECT_TRUE(lookups_.empty());

  // The redirect's host resolves to an address the rule refuses: the hop fails.
  names_["first.test"] = {"127.0.0.1"};
  names_["elsewhere.test"] = {"192.0.2.7"};
  auto hop = get(loopbackOnly(false), "http://first.test:" + port_ + "/away");
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error().code(), "refused");
  EXPECT_EQ(lookups_, (std::vector<std::string>{"first.test", "elsewhere.test"}));
  // Without following, the redirect is the answer.
  auto noFollow = get(loopbackOnly(false), "http://first.test:" + port_ + "/away", false);
  ASSERT_TRUE(noFollow.ok());
  EXPECT_EQ(noFollow->status, 302);
}

TEST_F(GuardTest, EnvironmentProxiesAreNeverUsed) {
  // A proxy that does not exist: using it would fail the request.
  setenv("http_proxy", "http://192.0.2.1:9", 1);
  setenv("HTTP_PROXY", "http://192.0.2.1:9", 1);
  setenv("all_proxy", "http://192.0.2.1:9", 1);
  names_["hook.test"] = {"127.0.0.1"};
  auto r = get(loopbackOnly(false), "http://hook.test:" + port_ + "/x");
  // Cleared before the assertions, so a failing ASSERT cannot return early and leave them set.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A 200 means the request went straight to the server and not through the proxy.
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace tarvel::devapi
