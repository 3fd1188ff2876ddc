// The security checkup through the hub's routes: the findings in severity order with
// their counts, the hub's own certificate read from `openssl s_server` (a test
// authority trusted through SSL_CERT_FILE), the three fixes with their refusals, and
// the attention source's hourly cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "api/pairing_stub.h"
#include "api/security.h"
#include "auth/auth.h"
#include "base/json.h"
#include "base/tls_test_support.h"
#include "devapi/devapi.h"
#include "guardian/security.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

using std::chrono::hours;
// A count of days as hours, for example days(40) is 960 hours.
constexpr hours days(int n) { return hours(24 * n); }

// Unwraps with value(): unlike a checked parse, it has no empty fallback for a body that is not
// JSON.
base::Json parse(const Reply& r) { return base::ParseJson(r.body).value(); }

// The findings of a reply as "severity id", in order.
std::vector<std::string> order(const Reply& r) {
  std::vector<std::string> out;
  base::Json j = parse(r);
  // Each finding becomes "severity id", for example "important backup", so a single vector
  // comparison checks both content and order.
  for (const base::Json& f : j["findings"].items())
    out.push_back(f["severity"].string_value() + " " + f["id"].string_value());
  return out;
}

// Returns a pointer into reply, valid only while reply lives; nullptr when no finding has that id.
const base::Json* finding(const base::Json& reply, const std::string& id) {
  for (const base::Json& f : reply["findings"].items())
    if (f["id"].string_value() == id) return &f;
  return nullptr;
}

// An in-memory pairing store.
// Pairing itself is not what these tests look at.
class FakePairing : public api::StubPairing {
 public:
  std::vector<api::PairedClient> Clients() const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so callers can iterate without holding it.
    return clients_;
  }
  // Removes the first client with the id and returns at once, so erasing during the loop does no
  // harm; an unknown id gives "unknown client", which the fix route passes on as its fix_failed
  // message.
  base::Status Revoke(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (it->ID == id) {
        clients_.erase(it);
        return base::Ok();
      }
    return base::Error("unknown client");
  }
  void Add(api::PairedClient c) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.push_back(std::move(c));
  }

 private:
  // mutable so that the const Clients() can still lock it.
  mutable std::mutex mu_;
  std::vector<api::PairedClient> clients_;  // guarded by mu_
};

// The hub's fake clock as a base::Time; tests move it with hub.clock.Advance.
base::Time now(Hub& hub) { return base::Time::FromSys(hub.clock.Now()); }

// A lastSeen of std::nullopt stands for a device that was never seen after pairing.
api::PairedClient client(std::string id, std::string name, base::Time pairedAt, std::optional<base::Time> lastSeen) {
  api::PairedClient c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.PairedAt = pairedAt;
  c.LastSeen = lastSeen;
  return c;
}

TEST(HubSecurity, FindingsInSeverityOrderWithCounts) {
  // The setup callback fills the security sources before the hub serves: a single backup 40 days
  // old, and versions newer than the ones running, so the update findings appear.
  Hub hub({.load = false, .setup = [](Hub& h) {
             api::SecuritySources& src = h.server->securitySources;
             base::Time t = base::Time::FromSys(h.clock.Now());
             src.CanApply = [] { return true; };
             src.Backups = [t] { return std::vector<base::Time>{t.Add(-days(40))}; };
             src.CachedLatest = [] { return std::string("0.2.51"); };
             src.HALatest = [] { return std::string("2024.10.0"); };
           }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Get("/api/v1/guardian/security");
  ASSERT_EQ(r.status, 200) << r.body;
  // The findings are grouped by severity, from important through recommended and unknown to ok.
  EXPECT_EQ(order(r), (std::vector<std::string>{"important backup", "recommended offsite", "recommended tarvel_update",
                                                "recommended ha_update", "recommended recovery", "unknown tls",
                                                "ok access"}));
  base::Json j = parse(r);
  // The counts are keyed alphabetically, and their total of 1+4+1+1 = 7 matches the seven findings
  // above.
  EXPECT_EQ(base::ToJson(j["counts"]).value(), R"({"important":1,"ok":1,"recommended":4,"unknown":1})");
  EXPECT_EQ(j["note"].string_value(),
            "findings from this Tarvel's own settings and versions; no network scan and no vulnerability database");
  // The detail is given in both languages and names the running version next to the latest one.
  EXPECT_EQ(base::ToJson(*finding(j, "ha_update")).value(),
            R"({"id":"ha_update","area":"updates","severity":"recommended","title":{"zh":"Home Assistant 有可用更新",)"
            R"("en":"A Home Assistant update is available"},"detail":{"zh":"当前 2024.5.1，最新 2024.10.0。",)"
            R"("en":"Running 2024.5.1; 2024.10.0 is available."}})");

  // Administrators only.
  EXPECT_EQ(hub.Get("/api/v1/guardian/security", "").status, 401);
}

// The tls finding of a request that came through an HTTPS proxy with this Host.
class HubCertificate : public ::testing::Test {
 protected:
  // The fixture's hub is built with load off, because these checks need only the security route.
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the test points the running hub at one certificate server after another (ownCertPort), "
                    "which the thread sanitizer rightly reports as a write beside the handlers' reads";
#endif
    // OpenSSL reads SSL_CERT_FILE, so the hub trusts the test authority while checking its
    // certificate; TearDown removes the variable again.
    setenv("SSL_CERT_FILE", pki.root().c_str(), 1);
    ASSERT_EQ(hub.LoginAdmin().status, 200);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  // Points the hub at a chosen TLS server, then asks through curl with forwarded proto and Host
  // headers as a proxy would; returns the tls finding, or an empty Json when there is none.
  base::Json tls(int port, const std::string& host, const std::string& proto = "https") {
    // Written while the hub's handlers may read it, which is why SetUp skips the fixture under the
    // thread sanitizer.
    hub.server->ownCertPort = port;
    // The cookie by hand: the jar keeps it for the hub's own address only.
    Reply r = hub.Curl("-H " + ShellQuote("X-Forwarded-Proto: " + proto) + " -H " + ShellQuote("Host: " + host) +
                           " -H " + ShellQuote("Cookie: " + hub.CookieHeader()) + " " +
                           ShellQuote(hub.url + "/api/v1/guardian/security"),
                       "");
    EXPECT_EQ(r.status, 200) << r.body;
    base::Json j = parse(r);
    const base::Json* f = finding(j, "tls");
    return f ? *f : base::Json();
  }
  // Declared before hub, so the authority is built first and destroyed after the hub.
  base::testing::TestPKI pki;
  Hub hub{{.load = false}};
};

TEST_F(HubCertificate, TwoDaysLeftTrustedOrNot) {
  base::testing::TlsServer trusted(pki.leaf("hub", "DNS:localhost,IP:127.0.0.1", 2), pki.intermediate());
  base::testing::TlsServer self(pki.leaf("self", "DNS:localhost", 2, /*selfSigned=*/true));
  base::testing::TlsServer named(pki.leaf("named", "DNS:localhost", 2), pki.intermediate());

  // The port in the Host header is not the one dialled: ownCertPort decides that, and the hostname
  // is what the certificate is checked against.
  base::Json f = tls(trusted.port(), "localhost:8443");
  EXPECT_EQ(f["severity"].string_value(), "important");
  EXPECT_EQ(f["title"]["en"].string_value(), "The HTTPS certificate expires soon");
  ASSERT_EQ(f["evidence"].size(), 1u);
  // The single evidence entry holds the expiry as RFC 3339 text.
  base::Time expiry = base::ParseRFC3339(f["evidence"][0].string_value()).value();
  // The certificate expires in under two days plus an hour of slack, which puts it in the
  // important band.
  EXPECT_LT(expiry.Sub(base::Time::Now()), days(2) + hours(1));

  f = tls(self.port(), "localhost");
  EXPECT_EQ(f["severity"].string_value(), "recommended");
  EXPECT_EQ(f["title"]["en"].string_value(), "The HTTPS certificate is not trusted");
  EXPECT_EQ(f["evidence"][0].string_value(), "self-signed certificate");

  // Trusted, but not for this address.
  f = tls(named.port(), "127.0.0.1:443");
  EXPECT_EQ(f["severity"].string_value(), "recommended");
  EXPECT_EQ(f["evidence"][0].string_value(), "IP address mismatch");

  // The header is compared without case; without it nothing is dialled.
  EXPECT_EQ(tls(trusted.port(), "localhost", "HTTPS")["severity"].string_value(), "important");
  EXPECT_EQ(tls(trusted.port(), "localhost", "http")["severity"].string_value(), "unknown");
}

TEST_F(HubCertificate, OnlyThisMachineIsDialled) {
  base::testing::TlsServer trusted(pki.leaf("hub", "DNS:localhost", 30), pki.intermediate());
  EXPECT_EQ(tls(trusted.port(), "localhost")["detail"]["en"].string_value(), "Valid.");
  // An address of another machine, and a name that does not resolve: not read.
  for (const char* host : {"192.0.2.10", "[2001:db8::1]:443", "no-such-host.invalid"}) {
    base::Json f = tls(trusted.port(), host);
    EXPECT_EQ(f["severity"].string_value(), "unknown") << host;
    EXPECT_EQ(f["detail"]["en"].string_value(),
              "This request did not come over HTTPS, so the certificate could not be read.")
        << host;
  }
}

TEST(HubSecurity, FixesAndTheirRefusals) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  auto fix = [&](const std::string& body) { return hub.Send("POST", "/api/v1/guardian/security/fix", body); };
  const std::string badBody =
      "{\"error\":{\"code\":\"bad_request\",\"message\":\"body needs action, ref and confirm=true\"}}\n";
  // Five bodies that all get the same bad_request: confirm false, confirm missing, an empty ref,
  // confirm given as a string, and a JSON array.
  for (const char* body : {R"({"action":"revoke_token","ref":"tk_1","confirm":false})",
                           R"({"action":"revoke_token","ref":"tk_1"})", R"({"action":"revoke_token","ref":"","confirm":true})",
                           R"({"action":"revoke_token","ref":"tk_1","confirm":"true"})", "[]"}) {
    Reply r = fix(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, badBody) << body;
  }
  struct {
    const char* body;
    const char* message;
  } refusals[] = {
      {R"({"action":"revoke_token","ref":"tk_1","confirm":true})", "no developer tokens here"},
      {R"({"ACTION":"revoke_client","Ref":"c1","Confirm":true})", "no paired devices here"},
      {R"({"action":"remove_guest","ref":"nobody","confirm":true})", "only expired guests are removed here"},
      {R"({"action":"reboot","ref":"x","confirm":true})", "unknown fix"},
  };
  for (const auto& c : refusals) {
    Reply r = fix(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, std::string("{\"error\":{\"code\":\"fix_failed\",\"message\":\"") + c.message + "\"}}\n");
  }

}

TEST(HubSecurity, FixesOfAStalePhoneAnUnusedTokenAndAnExpiredGuest) {
  // The paired devices and the developer store are the hub's before it serves.
  auto pairing = std::make_shared<FakePairing>();
  std::shared_ptr<devapi::Store> dev;
  Hub hub({.load = false, .setup = [&](Hub& h) {
             h.server->Pairing = pairing;
             devapi::StoreOptions so;
             // The developer store shares the hub's clock, so advancing the clock also ages the
             // token.
             so.clock = &h.clock;
             dev = devapi::Store::Open(h.dir.Join("developer.json"), so);
             h.server->Dev = dev;
           }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  auto fix = [&](const std::string& body) { return hub.Send("POST", "/api/v1/guardian/security/fix", body); };
  // c1 was paired 200 days ago and last seen 120 days ago.
  pairing->Add(client("c1", "Old phone", now(hub).Add(-days(200)), now(hub).Add(-days(120))));
  std::string tokenID = dev->CreateToken("Backup script", "admin", false, 0, "admin").value().Token.ID;
  auth::MemberAccess guest;
  guest.Guest = true;
  // The guest expires one hour from now, so removing it right away is refused as not yet expired.
  guest.ExpiresAt = now(hub).Add(hours(1));
  ASSERT_TRUE(hub.server->auth->AddMemberWith("Kim", "kims-password", guest).ok());
  EXPECT_EQ(fix(R"({"action":"remove_guest","ref":"Kim","confirm":true})").body,
            "{\"error\":{\"code\":\"fix_failed\",\"message\":\"only expired guests are removed here\"}}\n");
  // After 91 days the guest has expired, c1 was last seen 211 days ago, and the token has gone 91
  // days unused.
  hub.clock.Advance(days(91));
  // c2 was paired only two days before the new now and is never seen, and it must not count as
  // stale.
  pairing->Add(client("c2", "New phone", now(hub).Add(-days(2)), std::nullopt));
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  base::Json j = parse(hub.Get("/api/v1/guardian/security"));
  ASSERT_NE(finding(j, "client_stale:c1"), nullptr);
  EXPECT_EQ(finding(j, "client_stale:c2"), nullptr);
  ASSERT_NE(finding(j, "token_unused:" + tokenID), nullptr);
  EXPECT_EQ((*finding(j, "token_unused:" + tokenID))["severity"].string_value(), "important");
  ASSERT_NE(finding(j, "guest_expired:Kim"), nullptr);
  // The access finding is absent while these three findings are open, and it is present again once
  // they are fixed.
  EXPECT_EQ(finding(j, "access"), nullptr);

  for (const std::string& body : {std::string(R"({"action":"revoke_client","ref":"c1","confirm":true})"),
                                  R"({"action":"revoke_token","ref":")" + tokenID + R"(","confirm":true})",
                                  std::string(R"({"action":"remove_guest","ref":"Kim","confirm":true})")}) {
    Reply r = fix(body);
    EXPECT_EQ(r.status, 200) << body << r.body;
    EXPECT_EQ(r.body, "{\"done\":true}\n");
  }
  j = parse(hub.Get("/api/v1/guardian/security"));
  EXPECT_EQ(finding(j, "client_stale:c1"), nullptr);
  EXPECT_EQ(finding(j, "token_unused:" + tokenID), nullptr);
  EXPECT_EQ(finding(j, "guest_expired:Kim"), nullptr);
  EXPECT_NE(finding(j, "access"), nullptr);
  // The fixes act on the stores themselves, not just on the findings list.
  EXPECT_TRUE(dev->Tokens().empty());
  EXPECT_TRUE(hub.server->auth->Members().empty());

  // The stores' own refusals.
  EXPECT_EQ(fix(R"({"action":"revoke_client","ref":"c1","confirm":true})").body,
            "{\"error\":{\"code\":\"fix_failed\",\"message\":\"unknown client\"}}\n");
  EXPECT_EQ(fix(R"({"action":"revoke_token","ref":"tk_gone","confirm":true})").body,
            "{\"error\":{\"code\":\"fix_failed\",\"message\":\"not found\"}}\n");
}

TEST(HubSecurity, AttentionComesFromAnHourlyCache) {
  Hub hub({.load = false});
  // Important: no backup; recommended: no recovery set up.
  hub.server->securitySources.CanApply = [] { return true; };
  std::vector<guardian::AttentionEntry> items = api::securityAttention(*hub.server);
  // The same checks give an important backup finding and a recommended recovery one, yet only one
  // item comes back.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Key, "security:backup");
  EXPECT_EQ(items[0].Kind, "security");
  EXPECT_EQ(items[0].Severity, "important");
  EXPECT_EQ(items[0].Score, 6);
  EXPECT_EQ(items[0].Action, "open_security");
  EXPECT_EQ(items[0].Ref, "backup");
  EXPECT_EQ(items[0].Title.En, "No backup yet");
  EXPECT_EQ(items[0].Detail, "There is no backup. A failure or a mistake could not be undone.");
  // Since is the hub clock's time when the cache was filled.
  EXPECT_EQ(items[0].Since, now(hub));

  // A backup now shows only after the hour is up.
  base::Time t = now(hub);
  hub.server->securitySources.Backups = [t] { return std::vector<base::Time>{t}; };
  hub.clock.Advance(hours(1));
  // At exactly one hour the cached answer is still served, and the new backup is not yet seen.
  EXPECT_EQ(api::securityAttention(*hub.server).size(), 1u);
  hub.clock.Advance(std::chrono::seconds(1));
  // One second past the hour, the cache is rebuilt and the backup finding is gone.
  EXPECT_TRUE(api::securityAttention(*hub.server).empty());
}

}  // namespace
}  // namespace tarvel::hubkit
