/*
 * Tests the setup wizard, hub claiming and app pairing routes by sending requests through a Router
 * wired to a Hub fixture. Hub puts a session key, setup.json and the hashed setup code in a temp
 * dir, and uses a manual clock and an in-memory pairing store. Hub::call builds a request, serves
 * it, waits and parses the JSON reply. Every route test makes its own Hub, so no state is shared
 * between tests. The cases cover the wizard steps, the attempt limiter, address classes, each
 * claim condition, concurrent creation races, and account sign-in with clone.
 */
#include "api/setup_wizard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "api/lab.h"
#include "api/pairing_stub.h"
#include "api/router.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "setup/store.h"

namespace tarvel::api {
namespace {

// Pairs every app it is asked to, in memory.
class MemoryPairing : public StubPairing {
 public:
  // Returns a copy taken under the lock, so the token lookup in Hub can scan clients while racing
  // threads call AddClient.
  std::vector<PairedClient> Clients() const override {
    std::lock_guard<std::mutex> g(mu_);
    return clients_;
  }
  // Guarded by the same mutex as Clients, so concurrent claims each get a distinct ID.
  base::Result<std::pair<PairedClient, std::string>> AddClient(std::string_view name, std::string_view platform,
                                                               std::string_view by, std::string_view member) override {
    std::lock_guard<std::mutex> g(mu_);
    PairedClient c;
    // IDs come from the current count: the first client is "c_0", then "c_1". Its token is
    // "tvc_c_0.secret", the form the Clients hook in Hub matches.
    c.ID = "c_" + std::to_string(clients_.size());
    c.Name = name;
    c.Platform = platform;
    c.PairedBy = by;
    c.Member = member;
    clients_.push_back(c);
    return std::make_pair(c, "tvc_" + c.ID + ".secret");
  }
  bool ReadOnly() const override { return readOnly; }
  // The default false keeps the pairing store writable, which claimable requires.
  bool readOnly = false;

 private:
  mutable std::mutex mu_;
  std::vector<PairedClient> clients_;
};

// The setup_code file holds only this code's SHA-256 hex. The tests expect both "abcd1234" and
// "ABCD-1234" to be accepted.
constexpr char kCode[] = "abcd1234";

struct Hub {
  // Members are initialised in declaration order, so dir exists before the constructor body uses
  // dir.path().
  base::TempDir dir = std::move(base::TempDir::Make("setup-").value());
  base::ManualClock clock{std::chrono::system_clock::now()};
  Server s{LabConfig(), base::Logger(base::DiscardSink())};
  std::shared_ptr<MemoryPairing> pairing = std::make_shared<MemoryPairing>();
  Router r;

  // setupJSON seeds the wizard state. Passing withPairing false leaves s.Pairing unset, which the
  // claim route reports as "pairing_off".
  explicit Hub(std::string setupJSON = R"({"completed":false})", bool withPairing = true) {
    auth::Config c = LabAuthConfig(dir.path());
    // The session key file is written before the Authenticator is built from the same config.
    EXPECT_TRUE(base::WriteFileAtomic(c.SessionKeyFile, std::string(64, 'k')).ok());
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("setup.json"), setupJSON).ok());
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("setup_code"), base::Sha256Hex(kCode)).ok());
    s.clock = &clock;
    // The claim window counts from this instant on the manual clock, so advancing it by 31 minutes
    // puts a claim past the 30-minute window.
    s.cfg.StartedAt = clock.Now();
    s.auth = std::make_shared<auth::Authenticator>(c, &clock);
    // A low iteration count makes each password hash cheaper across the many sign-ins and racing
    // threads here.
    s.auth->hash_iterations = 10000;
    s.Setup = std::make_shared<setup::Store>(dir.path());
    if (withPairing) {
      s.Pairing = pairing;
      // The lambda captures its own copy of the pairing pointer. A bearer token matching a paired
      // client's "tvc_<ID>.secret" resolves to an admin-scoped client principal. Any other token
      // resolves to nothing.
      s.auth->Clients = [p = pairing](std::string_view token) -> std::optional<auth::Principal> {
        for (const PairedClient& c : p->Clients())
          if (token == "tvc_" + c.ID + ".secret")
            return auth::Principal{"client", c.ID, c.Name, auth::kScopeAdmin, false, std::nullopt};
        return std::nullopt;
      };
    }
    // Routes are registered only after auth, Setup and Pairing are set on the server.
    routeSetup(r, s);
    routeClaim(r, s);
  }

  struct Reply {
    int code;
    base::Json body;
    std::string cookie;
  };
  Reply call(std::string method, std::string target, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string ip = "10.200.0.2") {
    base::Request req = base::NewRequest(method, target, body);
    req.remote_addr = "127.0.0.1:40000";
    req.headers.Set("X-Real-IP", ip);
    req.host = "hub.local";
    // Content-Type is only set when there is a body, so empty POSTs like /setup/complete go out
    // without it.
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    base::ResponseRecorder w;
    r.ServeHTTP(w, req);
    // The recorder is read only after the handler has finished.
    w.Wait();
    // A body that is not JSON becomes a default Json instead of failing the test here.
    base::Json j = base::ParseJson(w.body()).value_or(base::Json());
    return {w.code(), j, w.sent_header().Get("Set-Cookie")};
  }
  std::string errorCode(const Reply& rep) { return rep.body["error"]["code"].string_value(); }
};

// Collects top-level member names so tests can compare the shape of a reply, not its values.
std::set<std::string> keys(const base::Json& j) {
  std::set<std::string> out;
  for (const base::JsonMember& m : j.members()) out.insert(m.key);
  return out;
}

// This Origin matches the request host "hub.local", so the request passes the cross-origin check.
const std::vector<std::pair<std::string, std::string>> kSameSite = {{"Origin", "http://hub.local"}};

TEST(SetupWizard, RunsFromAdminToDone) {
  Hub h;
  Hub::Reply anon = h.call("GET", "/api/v1/setup");
  EXPECT_EQ(anon.code, 200);
  // Anonymous callers see exactly these five keys. After sign-in the same GET returns twelve.
  EXPECT_EQ(keys(anon.body), (std::set<std::string>{"adminOnly", "deployment", "downloads", "enabled", "step"}));
  EXPECT_EQ(anon.body["step"].string_value(), "admin");

  // A cross-site request is refused before the code is looked at; a wrong code leaves it valid.
  EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/admin", R"({"code":"x","password":"new-password"})",
                               {{"Origin", "http://evil.example"}})),
            "cross_origin");
  // The wrong code is refused with 401, and the setup_code file is kept so a later correct attempt
  // still works.
  Hub::Reply wrong = h.call("POST", "/api/v1/setup/admin", R"({"code":"ABCD-9999","password":"new-password"})", kSameSite);
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(h.errorCode(wrong), "invalid_code");
  EXPECT_TRUE(base::Exists(h.dir.Join("setup_code")));

  // Success consumes the setup_code file, sets a session cookie and moves the step to
  // homeassistant. A repeat attempt then gets already_set_up.
  Hub::Reply made = h.call("POST", "/api/v1/setup/admin", R"({"code":"ABCD-1234","password":"new-password"})", kSameSite);
  ASSERT_EQ(made.code, 200);
  EXPECT_EQ(base::ToJson(made.body).value(), R"({"authenticated":true,"step":"homeassistant"})");
  ASSERT_FALSE(made.cookie.empty());
  EXPECT_FALSE(base::Exists(h.dir.Join("setup_code")));
  EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/admin", R"({"code":"ABCD-1234","password":"new-password"})",
                               kSameSite)),
            "already_set_up");

  // Keeps only the name=value part before the first ';', dropping the cookie attributes.
  const std::string cookie = made.cookie.substr(0, made.cookie.find(';'));
  const std::vector<std::pair<std::string, std::string>> asAdmin = {{"Cookie", cookie}, {"Origin", "http://hub.local"}};
  Hub::Reply full = h.call("GET", "/api/v1/setup", "", asAdmin);
  EXPECT_EQ(keys(full.body).size(), 12u) << base::ToJson(full.body).value();
  EXPECT_TRUE(keys(full.body).contains("apply"));

  // The choice is case-sensitive, so "Server" is rejected. Backup is refused until Home Assistant
  // has been chosen to run on the server.
  EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/homeassistant", R"({"choice":"Server"})", asAdmin)), "bad_choice");
  EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/backup", R"({"enabled":true})", asAdmin)), "not_server_ha");

  // Home Assistant already runs on the server: nothing is asked of the host.
  ASSERT_TRUE(base::MkdirAll(h.dir.Join("apply"), 0700).ok());
  // In bundled mode the choice finishes at once with state "done", and no request file is written
  // under apply.
  h.s.cfg.HAMode = "bundled";
  Hub::Reply chose = h.call("POST", "/api/v1/setup/homeassistant", R"({"choice":"server"})", asAdmin);
  EXPECT_EQ(chose.code, 202);
  EXPECT_EQ(chose.body["apply"]["state"].string_value(), "done");
  EXPECT_FALSE(base::Exists(h.dir.Join("apply/request")));
  // Even an anonymous GET now reports the connect step.
  EXPECT_EQ(h.call("GET", "/api/v1/setup").body["step"].string_value(), "connect");

  // Elsewhere the host agent gets the request.
  h.s.cfg.HAMode = "edge";
  // In edge mode the choice queues the "ha-server" action as the file apply/request for the host
  // agent.
  Hub::Reply queued = h.call("POST", "/api/v1/setup/homeassistant", R"({"choice":"server"})", asAdmin);
  EXPECT_EQ(queued.code, 202);
  EXPECT_EQ(queued.body["apply"]["action"].string_value(), "ha-server");
  EXPECT_TRUE(base::Exists(h.dir.Join("apply/request")));

  EXPECT_EQ(h.call("POST", "/api/v1/setup/backup", R"({"enabled":true})", asAdmin).code, 200);
  EXPECT_EQ(h.call("POST", "/api/v1/setup/complete", "", asAdmin).body["step"].string_value(), "done");
  EXPECT_EQ(h.call("GET", "/api/v1/setup").body["step"].string_value(), "done");
}

TEST(SetupWizard, AdminOnlySetupEndsWithTheAdministrator) {
  // With adminOnly set, creating the administrator ends the wizard and records completed and
  // completedAt in setup.json.
  Hub h(R"({"completed":false,"adminOnly":true})");
  Hub::Reply made = h.call("POST", "/api/v1/setup/admin", R"({"code":"abcd1234","password":"new-password"})", kSameSite);
  EXPECT_EQ(made.body["step"].string_value(), "done");
  base::Json state = base::ParseJson(base::ReadFile(h.dir.Join("setup.json")).value()).value();
  EXPECT_TRUE(state["completed"].bool_value());
  EXPECT_FALSE(state["completedAt"].string_value().empty());
}

TEST(SetupWizard, LimiterRefusesTheEleventhAttempt) {
  Hub h;
  // Ten wrong codes are each refused with 401. The eleventh attempt gets 429 even though its code
  // is correct, so the limit applies before the code is checked.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(h.call("POST", "/api/v1/setup/admin", R"({"code":"wrong","password":"new-password"})", kSameSite).code, 401);
  Hub::Reply refused = h.call("POST", "/api/v1/setup/admin", R"({"code":"abcd1234","password":"new-password"})", kSameSite);
  EXPECT_EQ(refused.code, 429);
  EXPECT_EQ(refused.body["error"]["message"].string_value(), "too many pairing attempts, wait a minute");
}

TEST(HomeNetwork, AddressClasses) {
  struct Case {
    const char* ip;
    bool home;
  } cases[] = {{"127.0.0.1", true},  {"::1", true},          {"10.200.0.2", true},   {"172.16.5.1", true},
               {"172.32.0.1", false}, {"192.168.1.20", true}, {"fd00::1", true},     {"169.254.3.4", true},
               {"fe80::1", true},     {"203.0.113.5", false}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
               {"2001:db8::1", false}, {"not an ip", false},  {"", false}};
  for (const Case& c : cases) EXPECT_EQ(homeNetworkAddress(c.ip), c.home) << c.ip;
}

TEST(SetupClaim, ClaimsOnceFromTheHomeNetworkWithinTheWindow) {
  const std::string body = R"({"password":"claimed-password","name":"Phone","platform":"ios"})";
  {
    Hub h;
    // A name of only spaces gets 400, and a 7-character password gets bad_password. Neither pairs
    // a client.
    EXPECT_EQ(h.call("POST", "/api/v1/setup/claim", R"({"password":"claimed-password","name":"   "})").code, 400);
    Hub::Reply shortPw = h.call("POST", "/api/v1/setup/claim", R"({"password":"1234567","name":"Phone"})");
    EXPECT_EQ(h.errorCode(shortPw), "bad_password");
    EXPECT_EQ(shortPw.body["error"]["message"].string_value(), "password must be 8 to 256 characters");
    EXPECT_TRUE(h.pairing->Clients().empty());
    EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/claim", body, {}, "203.0.113.5")), "not_home_network");

    Hub::Reply ok = h.call("POST", "/api/v1/setup/claim", body);
    ASSERT_EQ(ok.code, 200) << base::ToJson(ok.body).value();
    EXPECT_TRUE(ok.body["token"].string_value().starts_with("tvc_"));
    EXPECT_EQ(ok.body["step"].string_value(), "homeassistant");
    EXPECT_EQ(ok.body["user"].string_value(), "admin");
    EXPECT_EQ(ok.body["client"]["pairedBy"].string_value(), "setup");
    EXPECT_FALSE(base::Exists(h.dir.Join("setup_code")));
    EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/claim", body)), "already_set_up");
  }
  {
    Hub h;
    // 31 minutes is one past kClaimWindow, so the claim gets 410 claim_window_closed.
    h.clock.Advance(std::chrono::minutes(31));
    Hub::Reply late = h.call("POST", "/api/v1/setup/claim", body);
    EXPECT_EQ(late.code, 410);
    EXPECT_EQ(h.errorCode(late), "claim_window_closed");
  }
  {
    Hub h;
    h.s.cfg.Deployment = "cloud";
    EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/claim", body)), "not_local");
  }
  {
    // Without a pairing store a claim is refused, but the wizard itself still starts at the admin
    // step.
    Hub h(R"({"completed":false})", false);
    EXPECT_EQ(h.errorCode(h.call("POST", "/api/v1/setup/claim", body)), "pairing_off");
    EXPECT_EQ(h.call("GET", "/api/v1/setup").body["step"].string_value(), "admin");
  }
}

TEST(SetupClaim, OfRacingClaimsExactlyOneSucceeds) {
  Hub h;
  std::atomic<int> won{0};
  std::string winner;
  std::mutex mu;
  std::vector<std::thread> threads;
  // Twenty claims with different passwords, each from a different home-network address. Every
  // loser must get already_set_up.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      const std::string pw = "password-" + std::to_string(i);
      Hub::Reply rep = h.call("POST", "/api/v1/setup/claim", R"({"password":")" + pw + R"(","name":"Phone"})", {},
                              "192.168.1." + std::to_string(i + 1));
      if (rep.code == 200) {
        won++;
        std::lock_guard<std::mutex> g(mu);
        // winner is a plain string, so it is written under mu while the count itself is atomic.
        winner = pw;
      } else {
        EXPECT_EQ(h.errorCode(rep), "already_set_up");
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(h.pairing->Clients().size(), 1u);
  // Signing in with the winner's password proves the administrator kept the password from the
  // winning claim.
  EXPECT_EQ(h.call("POST", "/api/v1/pairing/login", R"({"user":"admin","password":")" + winner + R"(","name":"Tablet"})")
                .code,
            200);
}

TEST(SetupWizard, OfRacingAdministratorsExactlyOneIsCreated) {
  Hub h;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // All eight requests carry the valid code, so only the setup lock can stop a second
      // administrator from being created.
      Hub::Reply rep = h.call("POST", "/api/v1/setup/admin",
                              R"({"code":"abcd1234","password":"password-)" + std::to_string(i) + R"("})", kSameSite,
                              "192.168.2." + std::to_string(i + 1));
      if (rep.code == 200)
        won++;
      else
        EXPECT_EQ(h.errorCode(rep), "already_set_up");
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST(PairLogin, PairsTheSignedInPersonAndClonesFromTheirApp) {
  // Setup is already complete, and the administrator and member Mia are created directly through
  // auth.
  Hub h(R"({"completed":true})");
  ASSERT_TRUE(h.s.auth->SetAdminPassword("admin-password").ok());
  ASSERT_TRUE(h.s.auth->AddMemberWith("Mia", "mia-password", auth::MemberAccess{}).ok());

  // The user field is missing here, which gets the "required" message.
  EXPECT_EQ(h.call("POST", "/api/v1/pairing/login", R"({"password":"mia-password","name":"Phone"})")
                .body["error"]["message"].string_value(),
            "user, password and name are required");
  Hub::Reply wrong = h.call("POST", "/api/v1/pairing/login", R"({"user":"Mia","password":"nope-nope","name":"Phone"})");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(wrong.body["error"]["message"].string_value(), "wrong user name or password");

  Hub::Reply mia = h.call("POST", "/api/v1/pairing/login", R"({"user":"Mia","password":"mia-password","name":"Phone"})");
  ASSERT_EQ(mia.code, 200) << base::ToJson(mia.body).value();
  EXPECT_EQ(mia.body["client"]["member"].string_value(), "Mia");
  EXPECT_EQ(mia.body["client"]["pairedBy"].string_value(), "account");
  Hub::Reply owner =
      h.call("POST", "/api/v1/pairing/login", R"({"user":"admin","password":"admin-password","name":"Laptop"})");
  ASSERT_EQ(owner.code, 200);
  // A client paired by the administrator has a null member.
  EXPECT_TRUE(owner.body["client"]["member"].is_null());

  const std::string bearer = "Bearer " + mia.body["token"].string_value();
  // Cloning with Mia's client token pairs a new client that is still tied to Mia.
  Hub::Reply clone = h.call("POST", "/api/v1/pairing/clone", R"({"name":"Watch"})", {{"Authorization", bearer}});
  ASSERT_EQ(clone.code, 200) << base::ToJson(clone.body).value();
  EXPECT_EQ(clone.body["client"]["member"].string_value(), "Mia");

  // A client paired with platform "tarvel-edge" may not clone and gets 403 not_an_app.
  Hub::Reply edge = h.call("POST", "/api/v1/pairing/login",
                           R"({"user":"admin","password":"admin-password","name":"Edge","platform":"tarvel-edge"})");
  Hub::Reply fromEdge = h.call("POST", "/api/v1/pairing/clone", R"({"name":"Other"})",
                               {{"Authorization", "Bearer " + edge.body["token"].string_value()}});
  EXPECT_EQ(fromEdge.code, 403);
  EXPECT_EQ(h.errorCode(fromEdge), "not_an_app");
}

}  // namespace
}  // namespace tarvel::api
