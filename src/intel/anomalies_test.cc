/*
 * Checks the anomaly model end to end through a test harness. Each test fills the harness's fake
 * live world with raw entity states, rooms, occupancy beliefs or events, then starts the
 * intelligence. It then drives the intelligence one tick at a time while the fake clock moves on.
 * The assertions read the active list (`Anomalies(false)`), the combined list (`Anomalies(true)`:
 * active entries followed by resolved ones, newest first) and the anomalies file written under the
 * harness directory. Every test that ticks `h_` calls `h_.Start()` before its first tick.
 */
#include "intel/anomalies.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const base::Time T0 = base::Time::Unix(1717149600);  // 2024-05-31T10:00:00Z

class AnomalyTest : public ::testing::Test {
 protected:
  // Pins the fake clock at T0, so every Since, ResolvedAt and duration in these tests is measured
  // from one fixed instant.
  void SetUp() override { h_.live.now = T0; }
  // Creates or overwrites an entity's raw state. `last_changed` defaults to T0, not to the current
  // clock, so a later call without `changed` still dates the state at T0.
  void state(const std::string& entity, std::string value, std::string_view cls = "",
             base::Time changed = T0) {
    ha::State& s = h_.live.raw[entity];
    s.entity_id = entity;
    s.state = std::move(value);
    // The attributes are rebuilt on every call, so a device_class from an earlier call for the
    // same entity is dropped unless `cls` is passed again.
    s.attributes = base::Json::Object();
    if (!cls.empty()) s.attributes.members().push_back({"device_class", base::Json(std::string(cls))});
    s.last_changed = changed;
  }
  // One minute block at the current time; then the clock moves on by step.
  void tick(base::Duration step = minutes(1)) {
    // The tick runs before the clock moves, so anomalies raised or resolved here carry the time
    // from before the step. `tick(seconds(0))` evaluates without moving the clock at all.
    h_.in->Tick();
    h_.live.Advance(step);
  }
  // The active anomaly of a kind; fails the test when there is none.
  HomeAnomaly active(std::string_view kind) {
    for (const HomeAnomaly& a : h_.in->Anomalies(false))
      if (a.Kind == kind) return a;
    // Records a non-fatal failure and returns an empty anomaly, so the rest of the test still runs
    // and reports its own mismatches.
    ADD_FAILURE() << "no active " << kind;
    return {};
  }
  // Like `active` but silent when the kind is missing, for checks that expect absence.
  bool has(std::string_view kind) {
    for (const HomeAnomaly& a : h_.in->Anomalies(false))
      if (a.Kind == kind) return true;
    return false;
  }
  testing::Harness h_;
};

TEST_F(AnomalyTest, ALowBatteryIsANoticeUntilItIsBackAtTheLimit) {
  h_.Start();
  // A value exactly at the 20% limit, and values that are not numbers, raise nothing.
  for (const char* v : {"20", "unknown", "unavailable"}) {
    state("sensor.hall_battery", v, "battery");
    tick();
    EXPECT_FALSE(has("battery_low")) << v;
  }
  state("sensor.hall_battery", "19.6", "battery");
  // The anomaly takes its Room from the observation entry for the entity.
  h_.live.obs["sensor.hall_battery"].RoomID = "hall";
  tick();
  HomeAnomaly a = active("battery_low");
  // The ID is a hash of a fixed tag and the entity, so the same battery keeps one ID across ticks.
  EXPECT_EQ(a.ID, hashID({"battery", "sensor.hall_battery"}));
  EXPECT_EQ(a.Severity, "notice");
  EXPECT_EQ(a.Room, "hall");
  EXPECT_EQ(a.Expected, "above 20%");
  // Observed shows 19.6 as a whole percent, while Params keeps the exact value.
  EXPECT_EQ(a.Observed, "20%");
  EXPECT_EQ(a.Params, (std::map<std::string, double>{{"limit", 20}, {"value", 19.6}}));
  EXPECT_EQ(h_.in->metrics().AnomaliesRaised, 1);
  base::Result<std::string> file = base::ReadFile(base::JoinPath(h_.dir, kAnomaliesFile));
  ASSERT_TRUE(file.ok());
  // Matches the exact pretty-printed layout of the params object in the written file.
  EXPECT_NE(file->find("\"params\": {\n    \"limit\": 20,\n    \"value\": 19.6\n   }"), std::string::npos) << *file;
  state("sensor.hall_battery", "20", "battery");
  // Captured before the tick, because `tick` evaluates at the current time and only then advances;
  // ResolvedAt must equal this value.
  base::Time at = h_.live.now;
  tick();
  EXPECT_FALSE(has("battery_low"));
  std::vector<HomeAnomaly> all = h_.in->Anomalies(true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].State, "resolved");
  EXPECT_EQ(all[0].ResolvedAt, at);
}

TEST_F(AnomalyTest, ASafetyAlarmIsCriticalAndResolvesWhenClear) {
  h_.Start();
  // The sensor's own `last_changed`, three minutes before T0, becomes Since, rather than the tick
  // that first saw the alarm.
  state("binary_sensor.kitchen_smoke", "on", "smoke", T0.Add(-minutes(3)));
  tick();
  HomeAnomaly a = active("safety_alarm");
  EXPECT_EQ(a.Severity, "critical");
  EXPECT_EQ(a.Expected, "the smoke sensor clear");
  EXPECT_EQ(a.Observed, "alarming");
  EXPECT_EQ(a.Since, T0.Add(-minutes(3)));
  EXPECT_EQ(a.Evidence, std::vector<std::string>{"binary_sensor.kitchen_smoke"});
  state("binary_sensor.kitchen_smoke", "off", "smoke");
  tick();
  EXPECT_FALSE(has("safety_alarm"));
  EXPECT_TRUE(h_.in->Anomalies(true).at(0).ResolvedAt);
}

TEST_F(AnomalyTest, UnavailableDevicesAfterThirtyMinutes) {
  h_.Start();
  // 29 minutes is under the 30-minute threshold. The template-platform entity is never reported,
  // even after five hours.
  state("light.bedroom", "unavailable", "", T0.Add(-minutes(29)));
  state("sensor.tpl", "unavailable", "", T0.Add(-hours(5)));
  h_.live.platforms["sensor.tpl"] = "template";
  tick(seconds(0));
  EXPECT_TRUE(h_.in->Anomalies(false).empty());
  // Moving 2 minutes without ticking puts the next evaluation at 31 minutes, so Observed reads
  // 31m0s.
  h_.live.Advance(minutes(2));  // 31 minutes
  tick();
  HomeAnomaly a = active("device_unavailable");
  EXPECT_EQ(a.Subject, "light.bedroom");
  EXPECT_EQ(a.Severity, "notice");
  EXPECT_EQ(a.Observed, "unavailable for 31m0s");
  EXPECT_EQ(a.Params.at("entities"), 1);
  EXPECT_DOUBLE_EQ(a.Params.at("minutes"), 31);

  // Two entities of one smoke detector: one anomaly, the earlier since, important.
  testing::Harness h;
  // A second harness has no SetUp, so its clock is set by hand. It calls Tick directly, so its
  // clock never advances.
  h.live.now = T0;
  h.live.raw["sensor.det_b"] = h_.live.raw["light.bedroom"];
  h.live.raw["sensor.det_a"] = h_.live.raw["light.bedroom"];
  h.live.raw["sensor.det_a"].last_changed = T0.Add(-minutes(40));
  h.live.raw["sensor.det_b"].last_changed = T0.Add(-hours(2));
  h.live.raw["sensor.det_b"].attributes = base::Json::Object();
  h.live.raw["sensor.det_b"].attributes.members().push_back({"device_class", base::Json("smoke")});
  // Both entities belong to dev1, so they merge into one anomaly keyed by the device. Since is the
  // earlier change (2h), and the smoke class of det_b raises the severity to important, even
  // though the Subject is det_a.
  h.live.devices = {{"sensor.det_a", "dev1"}, {"sensor.det_b", "dev1"}};
  h.Start();
  h.in->Tick();
  std::vector<HomeAnomaly> got = h.in->Anomalies(false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, hashID({"unavailable", "dev1"}));
  EXPECT_EQ(got[0].Subject, "sensor.det_a");
  EXPECT_EQ(got[0].Severity, "important");
  EXPECT_EQ(got[0].Since, T0.Add(-hours(2)));
  EXPECT_EQ(got[0].Params.at("entities"), 2);
  EXPECT_EQ(got[0].Observed, "unavailable for 2h0m0s");
}

TEST_F(AnomalyTest, OscillationLingersThirtyMinutesAfterItWasLastSeen) {
  h_.Start();
  // Eight alternating events, 30 s apart (0 to 210 s), all fall within one 10-minute window.
  for (int i = 0; i < 8; i++)
    h_.Emit(i % 2 == 0 ? live::kLightTurnedOn : live::kLightTurnedOff, "hall", T0.Add(seconds(30 * i)),
            {"light.hall"});
  tick();
  HomeAnomaly a = active("state_oscillating");
  EXPECT_EQ(a.Observed, "8 changes in 10 minutes");
  base::Time last = a.LastSeen;
  // The clock is set relative to LastSeen: the anomaly is still present at 29 minutes and gone at
  // exactly 30.
  h_.live.now = last.Add(minutes(29));
  tick();
  EXPECT_TRUE(has("state_oscillating"));
  h_.live.now = last.Add(minutes(30));
  tick();
  EXPECT_FALSE(has("state_oscillating"));
}

TEST_F(AnomalyTest, HeldConditionsCountFromTheFirstTickThatSawThem) {
  live::RoomLiveState bath = testing::Room("bath", 0, 80);
  h_.live.rooms["bath"] = bath;
  h_.live.rooms["den"] = testing::Room("den", 2);
  h_.live.beliefs["den"] = testing::Belief("den", live::kLikelyEmpty, T0);
  live::RoomLiveState attic = testing::Room("attic", 3, 95);
  attic.Freshness = "offline";
  h_.live.rooms["attic"] = attic;
  h_.live.beliefs["attic"] = testing::Belief("attic", live::kEmpty, T0);
  h_.Start();
  // The first tick is at T0 and the 120th at T0+119m, so humidity has been held for only 1h59m.
  // The next tick, at 2h, raises it.
  for (int i = 0; i < 120; i++) tick();
  EXPECT_FALSE(has("humidity_high"));  // the last tick was 1h59m after the first
  tick();
  HomeAnomaly hum = active("humidity_high");
  EXPECT_EQ(hum.Expected, "below 75% (this room's usual range)");
  EXPECT_EQ(hum.Observed, "80% for 2h0m0s");
  // One tick at the limit clears the mark; the count starts again.
  h_.live.rooms["bath"].Environment.Humidity = 75;
  tick();
  EXPECT_FALSE(has("humidity_high"));
  h_.live.rooms["bath"].Environment.Humidity = 80;
  // After the reset, 59 more ticks keep humidity held for under an hour. The den's lights, held
  // since T0, reach 3h at tick 181 (T0+180m).
  for (int i = 0; i < 59; i++) tick();
  EXPECT_FALSE(has("humidity_high"));
  EXPECT_TRUE(has("light_left_on"));  // the last tick was 3 hours after the first
  HomeAnomaly lit = active("light_left_on");
  EXPECT_EQ(lit.Room, "den");
  EXPECT_EQ(lit.Severity, "info");
  EXPECT_EQ(lit.Observed, "2 light(s) on for 3h0m0s while the room is likely empty");
  // The attic is offline, so its 95% humidity and empty state raise nothing at all.
  for (const HomeAnomaly& a : h_.in->Anomalies(true)) EXPECT_NE(a.Room, "attic");
}

TEST_F(AnomalyTest, OccupancyWithoutABreakAndSuspectSensors) {
  live::RoomOccupancyBelief b = testing::Belief("bed", live::kOccupied, T0.Add(-hours(17)).Add(-minutes(20)));
  b.Suspect = {"binary_sensor.bed_presence"};
  h_.live.beliefs["bed"] = b;
  h_.Start();
  tick();
  HomeAnomaly o = active("occupancy_implausible");
  // The belief is 17h20m old, yet Observed reads 17h0m0s, so the duration is shown in whole hours.
  EXPECT_EQ(o.Observed, "occupied for 17h0m0s without a break — check the sensor first");
  EXPECT_EQ(o.Since, b.Since);
  EXPECT_EQ(o.Evidence, std::vector<std::string>{"belief:occupied"});
  // A suspect sensor in the belief raises its own anomaly, with the entity as Subject.
  EXPECT_EQ(active("sensor_suspect").Subject, "binary_sensor.bed_presence");
}

TEST_F(AnomalyTest, OverriddenAutomationsWithinAWeek) {
  h_.Start();
  base::Json run = base::Json::Array();
  base::Json o = base::Json::Object();
  o.members().push_back({"entity", base::Json("light.hall")});
  o.members().push_back({"action", base::Json("turnOn")});
  o.members().push_back({"outcome", base::Json("sent")});
  run.items().push_back(o);
  // Each run sends turnOn to light.hall and a user turns it off 30 s later. Three such runs, 10
  // minutes apart, raise the anomaly for rule r1.
  for (int i = 0; i < 3; i++) {
    base::Time at = T0.Add(minutes(10 * i));
    h_.Emit(std::string(live::kAutomationFired), "", at, {}, {{"ruleId", base::Json("r1")}, {"outcomes", run}});
    h_.Emit(live::kLightTurnedOff, "hall", at.Add(seconds(30)), {"light.hall"}, {{"cause", base::Json("ha_user")}});
  }
  tick();
  HomeAnomaly a = active("automation_overridden");
  EXPECT_EQ(a.Subject, "r1");
  EXPECT_EQ(a.Observed, "undone by hand 3 times within 2 minutes");
  // One hour past a week after the first run, the overrides no longer count and the anomaly is
  // gone.
  h_.live.now = T0.Add(hours(24 * 7 + 1));
  tick();
  EXPECT_FALSE(has("automation_overridden"));
}

TEST_F(AnomalyTest, ActiveByRankThenAgeAndResolvedNewestFirst) {
  state("sensor.a_battery", "5", "battery");
  state("sensor.b_battery", "6", "battery");
  h_.Start();
  tick();
  state("binary_sensor.smoke", "on", "smoke", h_.live.now);
  tick();
  std::vector<HomeAnomaly> l = h_.in->Anomalies(false);
  ASSERT_EQ(l.size(), 3u);
  // The critical alarm ranks first, even though the two batteries are older (their Since is T0).
  EXPECT_EQ(l[0].Kind, "safety_alarm");
  EXPECT_EQ(l[1].Since, T0);
  // b is resolved one tick before a. In the combined list, l[0] is the still-active alarm, then
  // the resolved entries, newest first.
  h_.live.raw.erase("sensor.b_battery");
  tick();
  h_.live.raw.erase("sensor.a_battery");
  tick();
  l = h_.in->Anomalies(true);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].Subject, "sensor.a_battery");
  EXPECT_EQ(l[2].Subject, "sensor.b_battery");

  // A restart keeps both lists.
  testing::Harness again;
  // A fresh model reading only the file sees all three entries, so both lists survive a restart.
  AnomalyModel saved(base::JoinPath(h_.dir, kAnomaliesFile), base::Logger(base::DiscardSink()));
  EXPECT_EQ(saved.list(true).size(), 3u);
}

TEST_F(AnomalyTest, TheResolvedListKeepsTheNewest200) {
  h_.Start();
  // Each battery is raised on its tick and resolved on the next, when `raw` no longer holds it.
  // The tick after the loop resolves the last one.
  for (int i = 0; i < 201; i++) {
    state("sensor.battery_" + std::to_string(1000 + i), "5", "battery");
    tick();
    h_.live.raw.clear();
  }
  tick();
  std::vector<HomeAnomaly> r = h_.in->Anomalies(true);
  // 201 were resolved, and the oldest (1000) is dropped to keep 200.
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r.front().Subject, "sensor.battery_1200");
  EXPECT_EQ(r.back().Subject, "sensor.battery_1001");
}

TEST(AnomalyFileTest, AQuietHomeWritesNothingAndAForeignFileIsSetAside) {
  testing::Harness quiet;
  quiet.Start();
  quiet.in->Tick();
  EXPECT_FALSE(base::Exists(base::JoinPath(quiet.dir, kAnomaliesFile)));
  // Broken JSON, an unknown schema version, a file missing its lists and an active entry with a
  // numeric since are each rejected.
  for (const char* text : {"{", R"({"schemaVersion":2,"active":{},"resolved":[]})", R"({"schemaVersion":1})",
                           R"({"schemaVersion":1,"active":{"x":{"since":5}}})"}) {
    SCOPED_TRACE(text);
    testing::Harness h;
    std::string path = base::JoinPath(h.dir, kAnomaliesFile);
    ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
    h.live.raw["sensor.x_battery"].state = "3";
    h.live.raw["sensor.x_battery"].attributes.members().push_back({"device_class", base::Json("battery")});
    h.Start();
    // A rejected file loads as empty, yet the model still raises new anomalies normally.
    EXPECT_TRUE(h.in->Anomalies(true).empty());
    h.in->Tick();
    EXPECT_EQ(h.in->Anomalies(false).size(), 1u);
    // The rejected file is moved aside exactly once, with its bytes unchanged.
    std::vector<std::string> aside = testing::SetAside(h.dir, kAnomaliesFile);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::ReadFile(base::JoinPath(h.dir, aside[0])), text);
  }
}

}  // namespace
}  // namespace tarvel::intel
