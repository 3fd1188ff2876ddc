/*
 * Tests Outcomes and StaticConflicts directly, plus one end-to-end check through the intelligence
 * harness. Small builders make AUTOMATION_FIRED events carrying an outcomes array and hall light
 * events carrying a cause, all timed from T0. The tests feed these to event, noteChange and
 * expire, then check counters, overrides, oscillation windows and the exact edges of each time
 * limit. Static conflicts resolve targets through FakeLive's targets map, filled here as
 * "hall/light".
 */
#include "intel/outcomes.h"

#include <gtest/gtest.h>

#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const base::Time T0 = base::Time::Unix(1717149600);  // 2024-05-31T10:00:00Z

// Builds one outcomes entry with the three members event reads: entity, action and outcome.
base::Json outcome(std::string_view entity, std::string_view action, std::string_view result) {
  base::Json o = base::Json::Object();
  o.members().push_back({"entity", base::Json(std::string(entity))});
  o.members().push_back({"action", base::Json(std::string(action))});
  o.members().push_back({"outcome", base::Json(std::string(result))});
  return o;
}

// The event has an empty room. Its name is "Rule " plus the id, which the tests compare against
// RuleStats.Name.
live::HomeEvent fired(std::string rule, base::Time at, std::vector<base::Json> outcomes) {
  live::HomeEvent ev = testing::Event(live::kAutomationFired, "", at);
  ev.Payload["ruleId"] = base::Json(rule);
  ev.Payload["name"] = base::Json("Rule " + rule);
  base::Json list = base::Json::Array();
  list.items() = std::move(outcomes);
  ev.Payload["outcomes"] = std::move(list);
  return ev;
}

// Each light event names one entity in room "hall"; the cause decides whether it can override.
live::HomeEvent light(std::string entity, bool on, std::string cause, base::Time at) {
  live::HomeEvent ev =
      testing::Event(on ? live::kLightTurnedOn : live::kLightTurnedOff, "hall", at, {std::move(entity)});
  ev.Payload["cause"] = base::Json(std::move(cause));
  return ev;
}

TEST(OutcomesTest, ARunCountsEachOutcomeAndLeavesPendingRuns) {
  Outcomes o;
  // Five entries: verified, sent (counts as unverified), skipped, an unknown outcome text, and a
  // bare number that is not an object.
  OutcomeCounts n = o.event(fired("r1", T0,
                                  {outcome("light.a", "turnOn", "success_verified"), outcome("light.b", "turnOn", "sent"),
                                   outcome("light.c", "turnOn", "skipped"), outcome("light.d", "turnOn", "timeout"),
                                   base::Json(7)}));
  EXPECT_EQ(n.Runs, 1);
  std::vector<RuleStats> s = o.stats();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Name, "Rule r1");
  EXPECT_EQ(s[0].Runs, 1);
  EXPECT_EQ(s[0].Verified, 1);
  EXPECT_EQ(s[0].Unverified, 1);
  EXPECT_EQ(s[0].Skipped, 1);
  EXPECT_EQ(s[0].Failed, 2);  // "timeout" and an entry that is not an object
  EXPECT_EQ(s[0].LastRun, T0);
  // Pending runs: the skipped light's hand change is no override, the others' are.
  for (const char* e : {"light.a", "light.b", "light.c"}) n = o.event(light(e, false, "ha_user", T0.Add(seconds(30))));
  // light.a and light.b had pending turnOn runs undone by hand within 30 s; light.c was skipped,
  // so it left nothing to override.
  EXPECT_EQ(o.stats()[0].RapidOverrides, 2);
}

TEST(OutcomesTest, AHandChangeWithinTwoMinutesOverridesTheRun) {
  struct Case {
    const char* name;
    base::Duration after;
    bool on;
    const char* cause;
    int overrides;
    bool pendingStays;  // a second hand change at 100 s still overrides
  } cases[] = {
      {"from the wall after 90 s", seconds(90), false, "device", 1, false},
      {"after 150 s", seconds(150), false, "device", 0, false},
      {"by another automation", seconds(30), false, "tarvel_automation", 0, true},
      {"turned on again by hand", seconds(30), true, "ha_user", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes o;
    o.event(fired("r1", T0, {outcome("light.hall", "turnOn", "success_verified")}));
    OutcomeCounts n = o.event(light("light.hall", c.on, c.cause, T0.Add(c.after)));
    EXPECT_EQ(n.Overrides, c.overrides);
    EXPECT_EQ(o.stats()[0].RapidOverrides, c.overrides);
    EXPECT_EQ(o.stats()[0].LastOverride, c.overrides > 0 ? T0.Add(c.after) : base::Time());
    // In the 150 s case this second change comes earlier in time, but the pending run was already
    // erased by the first hand change.
    n = o.event(light("light.hall", false, "ha_user", T0.Add(seconds(100))));
    EXPECT_EQ(n.Overrides, c.pendingStays ? 1 : 0);
  }
}

TEST(OutcomesTest, PendingRunsExpireAfterTwoMinutes) {
  Outcomes o;
  o.event(fired("r1", T0, {outcome("light.hall", "turnOff", "sent")}));
  // The expired run is gone even though the change below, at 110 s, would still fall inside the
  // two-minute window.
  o.expire(T0.Add(seconds(121)));
  EXPECT_EQ(o.event(light("light.hall", true, "ha_user", T0.Add(seconds(110)))).Overrides, 0);
}

TEST(OutcomesTest, AlternatingChangesWithinAMinuteAreAnOscillation) {
  Outcomes o;
  o.noteChange("light.hall", "hall", T0, true, "tarvel_automation");
  o.noteChange("light.hall", "hall", T0.Add(seconds(20)), false, "tarvel_automation");
  o.noteChange("light.hall", "hall", T0.Add(seconds(35)), true, "tarvel_automation");
  // Changes at 0, 20 and 35 s: three changes and two flips, below both thresholds.
  EXPECT_TRUE(o.conflicts().empty());  // three changes
  o.noteChange("light.hall", "hall", T0.Add(seconds(48)), false, "tarvel_automation");
  std::vector<Conflict> c = o.conflicts();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].ID, hashID({"conflict", "light.hall"}));
  EXPECT_EQ(c[0].Kind, "oscillation");
  EXPECT_EQ(c[0].Room, "hall");
  EXPECT_EQ(c[0].Changes, 4);
  EXPECT_EQ(c[0].First, T0);
  EXPECT_EQ(c[0].Explain,
            "light.hall changed 4 times in 48s (on/off alternating), by: tarvel_automation");
  EXPECT_TRUE(c[0].Mitigation.starts_with("one automation keeps re-triggering"));

  // A fifth change 70 s after the first drops it from the window; a person joins in.
  o.noteChange("light.hall", "kitchen", T0.Add(seconds(70)), true, "ha_user");
  c = o.conflicts();
  // The change at T0 is 70 s old and leaves the window, leaving 20, 35, 48 and 70 s: 4 changes
  // spanning 50 s.
  EXPECT_EQ(c[0].Changes, 4);
  // Room and First were set at creation and are not refreshed, although the change at T0 is gone
  // and "kitchen" was passed.
  EXPECT_EQ(c[0].Room, "hall");
  EXPECT_EQ(c[0].First, T0);
  EXPECT_EQ(c[0].Actors, (std::vector<std::string>{"ha_user", "tarvel_automation"}));
  EXPECT_EQ(c[0].Explain,
            "light.hall changed 4 times in 50s (on/off alternating), by: ha_user, tarvel_automation");
  EXPECT_TRUE(c[0].Mitigation.starts_with("two or more automations"));

  // Last is T0+70 s, so exactly 30 minutes later the conflict is kept and one second later it is
  // dropped.
  o.expire(T0.Add(seconds(70)).Add(minutes(30)));
  EXPECT_EQ(o.conflicts().size(), 1u);
  o.expire(T0.Add(seconds(71)).Add(minutes(30)));
  EXPECT_TRUE(o.conflicts().empty());
}

TEST(OutcomesTest, OneFlipIsNoOscillationAndTheSpanIsWritten) {
  Outcomes o;
  int i = 0;
  // Changes at 0, 10, 20 and 30 s with only one flip.
  for (bool on : {true, true, false, false}) o.noteChange("light.a", "", T0.Add(seconds(10 * i++)), on, "");
  EXPECT_TRUE(o.conflicts().empty());
  Outcomes full;
  // Changes at 0, 20, 40 and 60 s: the first is exactly one minute old, so it stays and the span
  // reads "1m0s".
  for (int k = 0; k < 4; k++) full.noteChange("light.b", "", T0.Add(seconds(20 * k)), k % 2 == 0, "");
  ASSERT_EQ(full.conflicts().size(), 1u);
  EXPECT_EQ(full.conflicts()[0].Explain, "light.b changed 4 times in 1m0s (on/off alternating), by: ");
  // An empty cause still counts as one actor, so the one-automation mitigation applies.
  EXPECT_EQ(full.conflicts()[0].Actors, std::vector<std::string>{""});
}

TEST(OutcomesTest, MistypedPayloadsAreIgnored) {
  Outcomes o;
  live::HomeEvent ev = fired("r1", T0, {});
  // A text value for outcomes yields no items: the run is counted and nothing is marked failed.
  ev.Payload["outcomes"] = base::Json("all fine");
  EXPECT_EQ(o.event(ev).Runs, 1);
  EXPECT_EQ(o.stats()[0].Failed, 0);
  live::HomeEvent odd = testing::Event(live::kAutomationFired, "", T0);
  odd.Payload["ruleId"] = base::Json(5);
  o.event(odd);
  // The numeric ruleId reads as "", which sorts before "r1" in the map, so stats()[0] is the
  // empty-id entry.
  EXPECT_EQ(o.stats()[0].RuleID, "");
  for (int k = 0; k < 6; k++) {
    live::HomeEvent d = testing::Event(live::kDeviceStateChanged, "", T0.Add(seconds(k)), {"switch.a"});
    // Text "on"/"off" instead of a boolean makes each change ignored, so six alternations record
    // nothing.
    d.Payload["on"] = base::Json(k % 2 == 0 ? "on" : "off");
    o.event(d);
  }
  EXPECT_TRUE(o.conflicts().empty());
}

// Every rule built here acts on the hall lights; only the trigger kind, trigger room, verb and
// enabled flag vary.
live::SpatialRule rule(std::string id, std::string kind, std::string room, std::string verb, bool enabled = true) {
  live::SpatialRule r;
  r.ID = std::move(id);
  r.Enabled = enabled;
  r.Trigger.Kind = std::move(kind);
  r.Trigger.RoomID = std::move(room);
  live::RuleAction a;
  a.Target.RoomID = "hall";
  a.Target.DeviceType = "light";
  a.Action = std::move(verb);
  r.Actions.push_back(std::move(a));
  return r;
}

TEST(OutcomesTest, StaticConflictsAreOpposingRulesOnOneEntity) {
  testing::FakeLive live;
  live.targets["hall/light"] = {"light.hall"};
  std::vector<live::SpatialRule> rules = {
      rule("on", "room_occupied", "hall", "turnOn"),
      rule("off", "room_empty_for", "hall", "turnOff"),
      rule("away", "room_occupied", "porch", "turnOff"),
      rule("disabled", "room_occupied", "attic", "turnOff", false),
  };
  // "on"/"off" is the exempt occupied/empty pair on one room, "off"/"away" are both turnOff, and
  // "disabled" is skipped, leaving only "on" against "away".
  std::vector<Conflict> c = StaticConflicts(live, rules);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].ID, hashID({"rules", "light.hall", "on", "away"}));
  EXPECT_EQ(c[0].Kind, "opposing_rules");
  EXPECT_EQ(c[0].Actors, (std::vector<std::string>{"on", "away"}));
  EXPECT_EQ(c[0].Explain, "rules on (turnOn) and away (turnOff) can both act on light.hall");
  // Room is omitted because it is empty, and the times serialize as the zero time.
  EXPECT_EQ(*base::ToJson(c[0]),
            R"({"id":")" + c[0].ID +
                R"(","entity":"light.hall","kind":"opposing_rules","first":"0001-01-01T00:00:00Z",)"
                R"("last":"0001-01-01T00:00:00Z","changes":0,"actors":["on","away"],)"
                R"("explanation":"rules on (turnOn) and away (turnOff) can both act on light.hall",)"
                R"("mitigation":"check whether both triggers can happen together; add a condition (time, mode) so )"
                R"(only one applies"})");
}

TEST(OutcomesTest, TheIntelligenceCountsRunsAndForgetsOnRequest) {
  testing::Harness h;
  h.live.now = T0;
  h.live.targets["hall/light"] = {"light.hall"};
  h.Start();
  h.live.Emit(fired("r1", T0, {outcome("light.hall", "turnOn", "success_verified")}));
  // Turned off from the device 90 s after a verified turnOn, which is within the two-minute
  // window, so it is one override.
  h.live.Emit(light("light.hall", false, "device", T0.Add(seconds(90))));
  EXPECT_EQ(h.in->metrics().AutomationRuns, 1);
  EXPECT_EQ(h.in->metrics().AutomationOverrides, 1);
  ASSERT_EQ(h.in->RuleStats().size(), 1u);
  // Four alternating hand changes of light.desk within 3 s form an oscillation.
  for (int k = 0; k < 4; k++) h.live.Emit(light("light.desk", k % 2 == 0, "ha_user", T0.Add(seconds(100 + k))));
  std::vector<Conflict> all =
      h.in->Conflicts({rule("on", "room_occupied", "hall", "turnOn"), rule("away", "door_opened", "hall", "turnOff")});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].ID, all[1].ID);
  // With an empty rule list, zero afterwards shows the observed conflict was cleared too.
  h.in->ForgetPersonal();
  EXPECT_TRUE(h.in->RuleStats().empty());
  EXPECT_EQ(h.in->Conflicts({}).size(), 0u);
}

}  // namespace
}  // namespace tarvel::intel
