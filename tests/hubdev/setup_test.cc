// First-run setup on hubdev --no-admin --pairing: the setup wizard in the browser with the
// installer's setup code, and claiming the new hub from an app (each caller's address
// through X-Real-IP, which the hub believes from loopback, and, as root, from addresses
// of its own in a private network namespace), its window on hubdev's clock.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "netns_support.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

struct Reply {
  int status = 0;
  base::Json json;
  std::string code() const { return json["error"]["code"].string_value(); }
};

// One JSON request through curl; extra holds further curl arguments.
Reply send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body,
           const std::string& extra = "") {
  const std::string out = hub.Curl("-X " + method + " -H 'Content-Type: application/json' " + extra +
                                   " -w '\n%{http_code}' " +
                                   (body.empty() ? std::string() : "--data-binary " + shellQuote(body) + " ") +
                                   shellQuote(hub.url + path));
  const std::size_t nl = out.rfind('\n');
  Reply r;
  r.status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  r.json = base::ParseJson(out.substr(0, nl == std::string::npos ? 0 : nl)).value_or(base::Json());
  return r;
}

std::string from(const std::string& ip) { return "-H 'X-Real-IP: " + ip + "'"; }

// A fresh installation: setup open, the setup code "ABCD-1234".
void install(Hubdev& hub, const std::string& state = R"({"completed":false})") {
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(hub.data, "setup.json"), state).ok());
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(hub.data, "setup_code"), base::Sha256Hex("abcd1234")).ok());
}

std::set<std::string> keys(const base::Json& j) {
  std::set<std::string> out;
  for (const base::JsonMember& m : j.members()) out.insert(m.key);
  return out;
}

TEST(FirstRunSetup, TheWizardCreatesTheAdministratorAndCompletes) {
  Hubdev hub({"--data", "DATA", "--pairing", "--no-admin", "--cfg", "Deployment=home", "--cfg", "HAMode=bundled"});
  ASSERT_TRUE(hub.Serving(""));
  install(hub);
  Reply anon = send(hub, "GET", "/api/v1/setup", "");
  EXPECT_EQ(keys(anon.json), (std::set<std::string>{"adminOnly", "deployment", "downloads", "enabled", "step"}));
  EXPECT_EQ(anon.json["step"].string_value(), "admin");

  const std::string body = R"({"code":"ABCD-1234","password":"owner-password"})";
  Reply cross = send(hub, "POST", "/api/v1/setup/admin", body, "-H 'Origin: http://evil.example'");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.code(), "cross_origin");
  Reply made = send(hub, "POST", "/api/v1/setup/admin", body, "-H " + shellQuote("Origin: " + hub.url));
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(base::ToJson(made.json).value(), R"({"authenticated":true,"step":"homeassistant"})");
  EXPECT_FALSE(base::Exists(base::JoinPath(hub.data, "setup_code")));

  // The cookie jar now holds the administrator's session.
  EXPECT_EQ(keys(send(hub, "GET", "/api/v1/setup", "").json).size(), 12u);
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(hub.data, "apply"), 0700).ok());
  Reply chose = send(hub, "POST", "/api/v1/setup/homeassistant", R"({"choice":"server"})");
  EXPECT_EQ(chose.status, 202);
  EXPECT_EQ(chose.json["apply"]["state"].string_value(), "done");
  EXPECT_FALSE(base::Exists(base::JoinPath(hub.data, "apply/request")));
  EXPECT_EQ(send(hub, "POST", "/api/v1/setup/backup", R"({"enabled":true})").status, 200);
  EXPECT_EQ(send(hub, "POST", "/api/v1/setup/complete", "").json["step"].string_value(), "done");
}

TEST(FirstRunSetup, ANewHubIsClaimedOnceFromTheHomeNetwork) {
  Hubdev hub({"--data", "DATA", "--pairing", "--no-admin", "--cfg", "Deployment=home"});
  ASSERT_TRUE(hub.Serving(""));
  install(hub);
  const std::string body = R"({"password":"claimed-password","name":"Phone","platform":"ios"})";
  EXPECT_TRUE(hub.GetJSON("/api/v1/discovery")["claimable"].bool_value());
  EXPECT_EQ(send(hub, "POST", "/api/v1/setup/claim", body, from("203.0.113.5")).code(), "not_home_network");
  Reply claimed = send(hub, "POST", "/api/v1/setup/claim", body, from("10.200.0.2"));
  ASSERT_EQ(claimed.status, 200);
  EXPECT_EQ(claimed.json["token"].string_value().substr(0, 4), "tvc_");
  EXPECT_EQ(claimed.json["step"].string_value(), "homeassistant");
  EXPECT_EQ(claimed.json["user"].string_value(), "admin");
  Reply again = send(hub, "POST", "/api/v1/setup/claim", body, from("10.200.0.3"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "already_set_up");
  // The claimed password signs the owner's next app in.
  Reply login = send(hub, "POST", "/api/v1/pairing/login",
                     R"({"user":"admin","password":"claimed-password","name":"Tablet"})", from("10.200.0.4"));
  EXPECT_EQ(login.status, 200);
  EXPECT_FALSE(login.json["client"].Find("member"));
}

TEST(FirstRunSetup, TheClaimWindowClosesThirtyMinutesAfterTheStart) {
  Hubdev hub({"--data", "DATA", "--pairing", "--no-admin", "--cfg", "Deployment=home"});
  ASSERT_TRUE(hub.Serving(""));
  install(hub);
  EXPECT_EQ(hub.Command("clock +31m"), "ok");
  Reply late = send(hub, "POST", "/api/v1/setup/claim", R"({"password":"claimed-password","name":"Phone"})",
                    from("10.200.0.2"));
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.code(), "claim_window_closed");
}

// Inside `unshare -nm` (run by the test below): callers connect from 10.200.0.2 and
// 203.0.113.5 on the namespace's loopback, so the hub sees their real addresses and no
// forwarded header is involved.
constexpr const char* kClaimChild = "TARVEL_CLAIM_NETNS_CHILD";

void claimsFromRealAddresses() {
  ASSERT_TRUE(sh("ip link set lo up && ip addr add 10.200.0.2/32 dev lo && ip addr add 203.0.113.5/32 dev lo"));
  Hubdev hub({"--data", "DATA", "--pairing", "--no-admin", "--cfg", "Deployment=home"});
  ASSERT_TRUE(hub.Serving(""));
  install(hub);
  const std::string body = R"({"password":"claimed-password","name":"Phone","platform":"ios"})";
  // A forwarded header from a caller that is not the hub's own loopback is not believed.
  Reply outside = send(hub, "POST", "/api/v1/setup/claim", body, "--interface 203.0.113.5 " + from("10.200.0.2"));
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.code(), "not_home_network");
  Reply claimed = send(hub, "POST", "/api/v1/setup/claim", body, "--interface 10.200.0.2");
  ASSERT_EQ(claimed.status, 200);
  EXPECT_EQ(claimed.json["token"].string_value().substr(0, 4), "tvc_");
  EXPECT_EQ(claimed.json["step"].string_value(), "homeassistant");
  EXPECT_EQ(claimed.json["user"].string_value(), "admin");
  Reply again = send(hub, "POST", "/api/v1/setup/claim", body, "--interface 10.200.0.2");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "already_set_up");
}

TEST(FirstRunSetupNetns, ClaimsComeFromTheCallersOwnAddress) {
  if (std::getenv(kClaimChild) != nullptr) {
    claimsFromRealAddresses();
    return;
  }
  if (std::string why = netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  runInNetns(kClaimChild, "FirstRunSetupNetns.ClaimsComeFromTheCallersOwnAddress");
}

}  // namespace
}  // namespace tarvel
