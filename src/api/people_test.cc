#include "api/people.h"

#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/server.h"

namespace tarvel::api {
namespace {

// A hub without a data directory, a store or Home Assistant: reads find nothing, the
// reminders cannot be stored and every Home Assistant change fails as not connected.
TEST(People, AHubWithoutDataOrHomeAssistant) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.need = [](int, base::Handler h) -> base::Handler {
    return [h](base::ResponseWriter& w, base::Request& req) {
      auth::Principal admin;
      admin.Kind = "user";
      admin.Name = "admin";
      admin.Scope = auth::kScopeAdmin;
      req.SetValue(kPrincipalKey, admin);
      h(w, req);
    };
  };
  auto call = [&](std::string_view method, std::string_view path, std::string body = "") {
    base::Request req = base::NewRequest(method, path, std::move(body));
    req.headers.Set("Content-Type", "application/json");
    return s.serveInProcess(std::move(req));
  };
  const std::string empty =
      R"({"reminders":[],"people":[],"targets":[],"note":"only a Home Assistant person (their phone's location) )"
      R"(can trigger a reminder; room occupancy never does"})" "\n";
  EXPECT_EQ(call("GET", "/api/v1/reminders").body(), empty);
  base::ResponseRecorder r = call("POST", "/api/v1/reminders", R"({"person":"person.a","message":"m","target":"t"})");
  EXPECT_EQ(r.code(), 409);
  EXPECT_EQ(r.body(), R"({"error":{"code":"unavailable","message":"not available here"}})" "\n");
  r = call("POST", "/api/v1/reminders", R"({"person":"a","message":"m","target":"t"})");
  EXPECT_EQ(r.code(), 400);
  r = call("DELETE", "/api/v1/reminders/0000000a");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body(), empty);
  EXPECT_EQ(call("POST", "/api/v1/reminders/0000000a/done").code(), 404);

  EXPECT_EQ(call("GET", "/api/v1/people").body(), R"({"people":[],"zones":[]})" "\n");
  EXPECT_EQ(call("GET", "/api/v1/calendars/events?start=2024-05-01T00:00:00Z").body(),
            R"({"events":[],"start":"2024-05-01T00:00:00Z","end":"2024-05-15T00:00:00Z"})" "\n");
  EXPECT_EQ(call("GET", "/api/v1/todo/todo.x/items").code(), 404);
  r = call("POST", "/api/v1/zones", R"({"name":"Gym","latitude":1,"longitude":2})");
  EXPECT_EQ(r.code(), 502);
  EXPECT_TRUE(r.body().starts_with(R"({"error":{"code":"backend_error",)")) << r.body();
  EXPECT_EQ(call("POST", "/api/v1/notify/test", R"({"service":"notify.x"})").code(), 502);
}

}  // namespace
}  // namespace tarvel::api
