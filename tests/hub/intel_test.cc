// The intelligence routes called in process for a guest (as the assistant's route calls
// are): intents on rooms the guest cannot see and whole-home intents are refused, and
// the attention feed is counted and headed over the guest's own items.
#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/intel_routes.h"
#include "api/server.h"
#include "base/json.h"
#include "hubkit.h"
#include "intel/intel.h"

namespace tarvel::hubkit {
namespace {

// This fixture sets up a guest who sees only the bathroom. Its helper calls an intel route's
// handler directly with that guest as the principal, with no HTTP connection involved.
class HubIntelGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hub_.LoginAdmin().status, 200);
    // The expiry lies far ahead, so the guest stays valid while the tests run.
    Reply add = hub_.Send("POST", "/api/v1/members",
                          R"({"name":"visitor","password":"visitor-pass","guest":true,)"
                          R"("expiresAt":"2999-01-01T00:00:00Z","rooms":["bathroom"]})");
    ASSERT_EQ(add.status, 201) << add.body;
    ASSERT_EQ(hub_.Login("visitor", "visitor-pass").status, 200);
    base::Request req;
    req.headers.Set("Cookie", hub_.CookieHeader("visitor"));
    // The guest's principal is taken from its cookie by the server's own auth. SeesOnly must hold
    // for it before any test runs.
    guest_ = hub_.server->auth->Authenticate(req);
    ASSERT_TRUE(guest_ && auth::SeesOnly(&*guest_));
  }
  // The route's answer for the guest: status and body.
  std::pair<int, base::Json> asGuest(const std::string& pattern, const std::string& path, const std::string& body) {
    base::Request req;
    // The method is the pattern's text up to the first space, for example POST from "POST
    // /api/v1/intel/plans/dry-run".
    req.method = pattern.substr(0, pattern.find(' '));
    req.path = req.target = req.raw_path = path;
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = std::make_shared<base::StringBody>(body);
    }
    // The handler reads the guest principal set here.
    req.SetValue(api::kPrincipalKey, *guest_);
    base::ResponseRecorder w;
    // An empty handler for the pattern fails the test, and the recorder keeps its default status
    // and body.
    base::Handler h = api::intelInner(*hub_.server, pattern);
    EXPECT_TRUE(h) << pattern;
    if (h) h(w, req);
    // A reply that is not JSON becomes a default Json, so later field checks fail rather than
    // throw.
    return {w.code(), base::ParseJson(w.body()).value_or(base::Json())};
  }

  Hub hub_;
  std::optional<auth::Principal> guest_;
};

TEST_F(HubIntelGuest, IntentsStayInTheGuestsRooms) {
  const std::string dry = "POST /api/v1/intel/plans/dry-run";
  auto [status, body] = asGuest(dry, "/api/v1/intel/plans/dry-run", R"({"kind":"darken","room":"living"})");
  // A room outside the guest's rooms is answered as if it did not exist: 404 with "no such room",
  // not 403.
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["error"]["message"].string_value(), "no such room");
  auto [night, nightBody] = asGuest(dry, "/api/v1/intel/plans/dry-run", R"({"kind":"good_night"})");
  EXPECT_EQ(night, 403);
  EXPECT_EQ(nightBody["error"]["message"].string_value(), "whole-home intents are not for guests");
  auto [ok, plan] = asGuest(dry, "/api/v1/intel/plans/dry-run", R"({"kind":"darken","room":"bathroom"})");
  EXPECT_EQ(ok, 200) << *base::ToJson(plan);
  auto [knowledge, kb] = asGuest("GET /api/v1/intel/knowledge", "/api/v1/intel/knowledge", "");
  EXPECT_EQ(knowledge, 403);
}

TEST_F(HubIntelGuest, AttentionIsCountedOverTheGuestsItems) {
  // An item of a room the guest cannot see and one of its own.
  hub_.server->Intel->AddAttentionSource([] {
    auto item = [](std::string key, std::string severity, std::string room, double score) {
      intel::AttentionItem it;
      it.Key = std::move(key);
      it.Kind = "x";
      it.Severity = std::move(severity);
      it.Room = std::move(room);
      it.Score = score;
      return it;
    };
    return std::vector<intel::AttentionItem>{item("x:1", "important", "living", 9), item("x:2", "notice", "bathroom", 3)};
  });
  auto [status, body] = asGuest("GET /api/v1/intel/attention", "/api/v1/intel/attention", "");
  ASSERT_EQ(status, 200);
  // Only the bathroom item remains. The counts and the text are taken after filtering, so
  // important does not appear in them.
  ASSERT_EQ(body["items"].items().size(), 1u) << *base::ToJson(body);
  EXPECT_EQ(body["items"][0]["key"].string_value(), "x:2");
  EXPECT_EQ(*base::ToJson(body["counts"]), R"({"notice":1})");
  EXPECT_EQ(body["text"]["en"].string_value(), "1 thing(s) to look at");
}

}  // namespace
}  // namespace tarvel::hubkit
