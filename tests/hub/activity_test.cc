// The activity feed on the whole hub: entities a self-learning engine controls have
// their bare changes and service calls put down to that engine.
#include <gtest/gtest.h>

#include "api/server.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

// Logbook rows the stubbed REST call hands back, oldest first. The expected causes in the test
// read newest first: the bare fan change stays "device", the automation-triggered change keeps its
// own automation "Night" with source "time", and both the bare change and the service call on the
// humidifier are put down to the engine.
constexpr const char kRows[] = R"([
  {"when": "2024-05-01T10:00:00Z", "name": "Dryer", "message": "on", "entity_id": "humidifier.bedroom", "state": "on",
   "context_event_type": "call_service", "context_domain": "humidifier", "context_service": "turn_on"},
  {"when": "2024-05-01T10:01:00Z", "name": "Dryer", "message": "off", "entity_id": "humidifier.bedroom", "state": "off"},
  {"when": "2024-05-01T10:02:00Z", "name": "Dryer", "message": "on", "entity_id": "humidifier.bedroom", "state": "on",
   "context_event_type": "automation_triggered", "context_name": "Night", "context_source": "time"},
  {"when": "2024-05-01T10:03:00Z", "name": "Fan", "message": "on", "entity_id": "fan.bedroom", "state": "on"}])";

TEST(HubActivity, EngineManagedEntitiesNameTheirEngine) {
  Hub hub({.setup = [](Hub& h) {
    // Only humidifier.bedroom is engine-managed, so the fan row is the control case that must keep
    // the plain device cause.
    h.server->engineManagedEntities = [] {
      return std::map<std::string, std::string>{{"humidifier.bedroom", "Dry keeper"}};
    };
    // Any REST path other than a logbook query returns an error, so an unexpected call from the
    // activity route shows up as a failed request instead of passing silently.
    h.ha.OnREST = [](const base::Context&, std::string_view, std::string_view path, const base::Json*,
                     base::Json* out) -> base::Status {
      if (!path.starts_with("/api/logbook/")) return base::Error("unexpected " + std::string(path));
      *out = base::ParseJson(kRows).value();
      return base::Ok();
    };
  }});
  // The activity route is read with the administrator's signed-in session.
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Get("/api/v1/activity");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json activity = base::ParseJson(r.body).value()["activity"];
  std::vector<std::string> causes;
  // value_or("") turns a cause that fails to render into an empty string, which then fails the
  // comparison below instead of crashing.
  for (const base::Json& a : activity.items()) causes.push_back(base::ToJson(a["cause"]).value_or(""));
  EXPECT_EQ(causes, (std::vector<std::string>{R"({"kind":"device"})",
                                              R"({"kind":"automation","name":"Night","detail":"time"})",
                                              R"({"kind":"automation","name":"Dry keeper"})",
                                              R"({"kind":"automation","name":"Dry keeper"})"}));
}

}  // namespace
}  // namespace tarvel::hubkit
