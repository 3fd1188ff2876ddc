// The Home Assistant pass-through's own rules: the REST allow-list, who may use it, the
// screen of the app's WebSocket commands, and the refusals the REST side answers before
// anything reaches Home Assistant.
#include "api/haproxy.h"

#include <gtest/gtest.h>

#include "api/homeproxy.h"
#include "api/server.h"
#include "auth/auth.h"

namespace tarvel::api {
namespace {

// The table walks every row of the allow-list from both sides. "/api" and "/api/config/core" fail
// because those rows are exact. "/api/states/" passes because a prefix row includes its bare
// prefix. "get" fails because methods compare exactly. Every escape case fails on the raw-text
// screen before any row is consulted.
TEST(HAProxy, PathAllowList) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  } cases[] = {
      {"GET", "/api/", true},
      {"POST", "/api/", false},
      {"GET", "/api", false},
      {"GET", "/api/config", true},
      {"GET", "/api/config/core", false},
      {"GET", "/api/states", true},
      {"POST", "/api/states", false},
      {"GET", "/api/states/", true},
      {"GET", "/api/states/light.kitchen", true},
      {"POST", "/api/states/light.kitchen", true},
      {"DELETE", "/api/states/light.kitchen", false},
      {"get", "/api/states", false},
      {"POST", "/api/services/light/turn_on", true},
      {"GET", "/api/services/light/turn_on", false},
      {"GET", "/api/history/period", true},
      {"GET", "/api/history/period/2026-01-01T00:00:00Z", true},
      {"GET", "/api/camera_proxy/camera.door", true},
      {"POST", "/api/conversation/process", true},
      {"GET", "/api/conversation/process", false},
      {"POST", "/api/conversation/process/x", false},
      {"GET", "/api/events", false},
      {"GET", "/api/template", false},
      // Anything that could climb out of an allowed prefix, even on an allowed row.
      {"GET", "/api/states/../config", false},
      {"GET", "/api/states/..%2Fconfig", false},
      {"GET", "/api/states/%2E%2E/config", false},
      {"GET", "/api/states/%2e%2e", false},
      {"GET", "/api/states/a%2fb", false},
      {"GET", "/api/states/a%2Fb", false},
      {"GET", "/api/states//x", false},
      {"GET", "/api/camera_proxy/x..y", false},
  };
  // Each failure prints its method and path, so the broken row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(haPathAllowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

// A server whose client lookup knows "A" (admin) and "B" (control), and "D" of kind
// "token" (a developer token) with the admin scope.
struct ClientsServer {
  // Only the authenticator's client lookup is replaced. The tokens it knows differ in kind and
  // scope, so the cases below separate "paired" from "administrator".
  ClientsServer() {
    s.auth = std::make_shared<auth::Authenticator>(auth::Config{});
    s.auth->Clients = [](std::string_view token) -> std::optional<auth::Principal> {
      if (token == "A") return auth::Principal{"client", "c_a", "phone", auth::kScopeAdmin, false, std::nullopt};
      if (token == "B") return auth::Principal{"client", "c_b", "tablet", auth::kScopeControl, false, std::nullopt};
      if (token == "D") return auth::Principal{"token", "t_d", "dev", auth::kScopeAdmin, false, std::nullopt};
      return std::nullopt;
    };
  }
  // A default Config gives a server with no Home Assistant client, which is why the REST test
  // below ends at the token step. The logger discards its output.
  Server s{Config{}, base::Logger(base::DiscardSink())};
};

// Two halves: tokens in the Authorization header, then principals vouched for by another node. The
// scheme must be "Bearer " exactly, so "bearer A" and "BEARER A" fail. "Bearer " has the seven
// required characters but leaves no token. "Bearer B" is paired but has only the control scope.
TEST(HAProxy, OnlyPairedAdminAppsGetIn) {
  ClientsServer c;
  struct Case {
    const char* authorization;
    bool allowed;
  } cases[] = {
      {"Bearer A", true},  {"Bearer  A ", true},  // the token is trimmed
      {"bearer A", false}, {"BEARER A", false}, {"A", false},          {"Bearer ", false},
      {"Bearer B", false}, {"Bearer D", false}, {"Bearer X", false}, {"", false},
  };
  for (const Case& k : cases) {
    base::Request req = base::NewRequest("GET", "/api/v1/ha/api/states");
    // An empty case leaves the header unset rather than set to "", so that row covers a request
    // with no Authorization at all.
    if (*k.authorization) req.headers.Set("Authorization", k.authorization);
    EXPECT_EQ(haAppAllowed(c.s, req), k.allowed) << k.authorization;
  }

  // A request another node forwarded counts by the principal that node vouched for.
  struct Vouched {
    auth::Principal p;
    bool allowed;
  } vouched[] = {
      {{"client", "c_a", "phone", auth::kScopeAdmin, false, std::nullopt}, true},
      {{"client", "c_b", "tablet", auth::kScopeControl, false, std::nullopt}, false},
      {{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt}, false},
  };
  // Each principal is tried twice. The header alone must not count, because haAppAllowed looks at
  // the principal only once forwarded(req) holds. The "user" principal fails even with the
  // administrator scope because its kind must be "client".
  for (const Vouched& v : vouched) {
    base::Request req = base::NewRequest("GET", "/api/v1/ha/api/states");
    req.headers.Set(kPrincipalHeader, encodePrincipal(v.p));
    EXPECT_FALSE(haAppAllowed(c.s, req)) << "not forwarded: " << v.p.Kind;
    forwardedRequest(req, "node-b");
    EXPECT_EQ(haAppAllowed(c.s, req), v.allowed) << v.p.Kind << " " << v.p.Scope;
  }
}

// Goes through the whole handler, so routing as sent is tested along with haREST. The cases fix
// its order: caller, then path, then Home Assistant token. "nothing" with a control token gets
// 401, not 404. POST of exact "/api/states" gets 404, since that row allows GET only.
TEST(HAProxy, RESTRefusalsBeforeHomeAssistant) {
  ClientsServer c;
  auto h = c.s.Handler();
  // The handler must build before any request can be served in process; the error message shows
  // why it did not.
  ASSERT_TRUE(h.ok()) << h.error().message();
  struct Case {
    const char* method;
    const char* target;
    const char* authorization;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/ha/api/states", "", 401, R"({"message":"401: Unauthorized"})"},
      {"GET", "/api/v1/ha/api/states", "Bearer B", 401, R"({"message":"401: Unauthorized"})"},
      // The caller is checked before the path (a developer token is refused by the table
      // above; this server has no developer store, which refuses such tokens earlier).
      {"GET", "/api/v1/ha/api/nothing", "Bearer B", 401, R"({"message":"401: Unauthorized"})"},
      {"POST", "/api/v1/ha/api/states", "Bearer A", 404,
       R"({"error":{"code":"not_found","message":"not available through Tarvel"}})" "\n"},
      {"GET", "/api/v1/ha/api/states//x", "Bearer A", 404,
       R"({"error":{"code":"not_found","message":"not available through Tarvel"}})" "\n"},
      // No Home Assistant client here, so no token.
      {"GET", "/api/v1/ha/api/states", "Bearer A", 502,
       R"({"error":{"code":"backend_unavailable","message":"Home Assistant token unavailable"}})" "\n"},
  };
  for (const Case& k : cases) {
    // Tags every failed expectation of this pass with the request that caused it.
    SCOPED_TRACE(std::string(k.method) + " " + k.target + " " + k.authorization);
    base::Request req = base::NewRequest(k.method, k.target);
    if (*k.authorization) req.headers.Set("Authorization", k.authorization);
    base::ResponseRecorder rec = c.s.serveInProcess(req);
    EXPECT_EQ(rec.code(), k.status);
    // The hub's error objects end with a newline, but Home Assistant's own 401 body does not. The
    // bodies are compared byte for byte, so that difference is part of the contract.
    EXPECT_EQ(rec.body(), k.body);
    // Only the 401 checks Content-Type, because that body must look like Home Assistant's own
    // reply to the app.
    if (k.status == 401) {
      EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
    }
  }
}

// Each expected refusal is "{" plus the command's id plus the shared tail.
// "Config/Auth_provider/..." is refused because the type is lowercased first. "x_auth" passes
// because the match is on the prefix only. A non-string type, a bare number and binary data all
// pass. Truncated JSON ends the session with no reply. A list holding one refused command is
// answered member by member, the ping included.
TEST(HAProxy, AppCommandScreen) {
  const std::string refused =
      R"("type":"result","success":false,"error":{"code":"unauthorized","message":"not available through Tarvel"}})";
  struct Case {
    base::WsMessageType type;
    std::string data;
    AppMessageVerdict::Kind kind;
    std::string reply;
  } cases[] = {
      {base::WsMessageType::kText, R"({"id":7,"type":"get_states"})", AppMessageVerdict::kPass, ""},
      {base::WsMessageType::kText,
       R"({"id":8,"type":"auth/long_lived_access_token","client_name":"x","lifespan":3650})",
       AppMessageVerdict::kRefuse, R"({"id":8,)" + refused},
      {base::WsMessageType::kText, R"({"id":9,"type":"auth/current_user"})", AppMessageVerdict::kRefuse,
       R"({"id":9,)" + refused},
      {base::WsMessageType::kText, R"({"id":10,"type":"Config/Auth_provider/homeassistant/create"})",
       AppMessageVerdict::kRefuse, R"({"id":10,)" + refused},
      // The last of duplicate members counts, as Home Assistant reads it.
      {base::WsMessageType::kText, R"({"id":11,"type":"get_states","type":"auth/refresh_tokens"})",
       AppMessageVerdict::kRefuse, R"({"id":11,)" + refused},
      {base::WsMessageType::kText, R"({"type":"auth/delete_refresh_token"})", AppMessageVerdict::kRefuse,
       R"({"id":null,)" + refused},
      {base::WsMessageType::kText, R"([{"id":1,"type":"ping"},{"id":2,"type":"get_config"}])", AppMessageVerdict::kPass,
       ""},
      {base::WsMessageType::kText, R"([{"id":1,"type":"ping"},{"id":2,"type":"auth/sign_path"}])",
       AppMessageVerdict::kRefuse, R"([{"id":1,)" + refused + R"(,{"id":2,)" + refused + "]"},
      {base::WsMessageType::kText, R"({"id":12,"type":"x_auth"})", AppMessageVerdict::kPass, ""},
      {base::WsMessageType::kText, R"({"id":13,"type":7})", AppMessageVerdict::kPass, ""},
      {base::WsMessageType::kText, "42", AppMessageVerdict::kPass, ""},
      {base::WsMessageType::kText, R"({"id":14,"type":"auth/x")", AppMessageVerdict::kEnd, ""},
      {base::WsMessageType::kBinary, R"({"id":15,"type":"auth/long_lived_access_token"})", AppMessageVerdict::kPass,
       ""},
  };
  for (const Case& c : cases) {
    // The message is built from its type and text only, so the screen sees exactly the test's
    // bytes.
    AppMessageVerdict v = screenAppMessage(base::WsMessage{c.type, c.data});
    EXPECT_EQ(v.kind, c.kind) << c.data;
    EXPECT_EQ(v.reply, c.reply) << c.data;
  }
}

}  // namespace
}  // namespace tarvel::api
