// The guardian inside the hub, through its own seams: the insights' safety incidents and
// the door hook's handling of replayed events.
#include <gtest/gtest.h>

#include "api/guardian.h"
#include "api/server.h"
#include "guardian/guardian.h"
#include "guardian/incidents.h"
#include "hubkit.h"
#include "live/engine.h"
#include "live/home_controls.h"

namespace tarvel::hubkit {
namespace {

// Adds a smoke sensor that is already on to the synthetic home before it loads; it is passed as
// the hub's home hook.
void addSmoke(replay::Registry& reg) {
  ha::State st;
  st.entity_id = "binary_sensor.kitchen_smoke";
  st.state = "on";
  st.attributes = base::Json::Object();
  st.attributes.Set("friendly_name", "Kitchen smoke");
  st.attributes.Set("device_class", "smoke");
  reg.States->push_back(st);
}

// Reads the incidents file from the server's setup directory on every call, so each check sees
// what the guardian has written so far.
std::vector<guardian::Incident> incidents(Hub& hub) {
  return guardian::loadIncidents(guardian::incidentsFile(hub.server->setupDir));
}

TEST(HubGuardian, ASmokeAlarmFirstSeenOnIsOneIncident) {
  Hub hub({.home = addSmoke});
  ASSERT_NE(hub.server->guardian, nullptr);
  // Two passes of the loop with the alarm still on leave a single incident: a continuing alarm is
  // not recorded again.
  api::guardianLoopOnce(*hub.server, base::Context::Background());
  api::guardianLoopOnce(*hub.server, base::Context::Background());
  std::vector<guardian::Incident> got = incidents(hub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "smoke");
  EXPECT_EQ(got[0].Entity, "binary_sensor.kitchen_smoke");
  EXPECT_EQ(got[0].Name, "Kitchen smoke");
}

TEST(HubGuardian, AReplayedDoorEventCountsOnlyWhileFresh) {
  Hub hub;
  ASSERT_NE(hub.server->guardian, nullptr);
  // Away mode is set first, so that an opened door yields the entry_signal_away incident checked
  // below.
  ASSERT_TRUE(hub.server->Live->controls()->SetMode("away", "", "user_explicit", "test", std::nullopt).ok());
  base::Time now = hub.server->guardian->home().Now();
  live::HomeEvent ev;
  ev.Type = "DOOR_OPENED";
  ev.EntityIDs = {"binary_sensor.entrance_door"};
  // The resync flag marks the event as replayed; 11 seconds old it records nothing, 5 seconds old
  // it records one incident.
  ev.Payload["resync"] = base::Json(true);
  ev.At = now.Add(-std::chrono::seconds(11));
  api::guardianDoorEvent(*hub.server, ev);
  EXPECT_TRUE(incidents(hub).empty());
  ev.At = now.Add(-std::chrono::seconds(5));
  api::guardianDoorEvent(*hub.server, ev);
  ASSERT_EQ(incidents(hub).size(), 1u);
  EXPECT_EQ(incidents(hub)[0].Kind, "entry_signal_away");
  // With the incident triggers off nothing more is recorded.
  guardian::Flags off;
  off.IncidentTriggers = false;
  hub.server->guardian->SetFlags(off);
  // A different door is used, so the unchanged count points at the switched-off triggers rather
  // than at the same door being seen again.
  ev.EntityIDs = {"binary_sensor.bathroom_door"};
  api::guardianDoorEvent(*hub.server, ev);
  EXPECT_EQ(incidents(hub).size(), 1u);
}

}  // namespace
}  // namespace tarvel::hubkit
