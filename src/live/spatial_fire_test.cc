/*
 * Tests the firing path through a fake home: events delivered to the engine, the AUTOMATION_FIRED
 * events it emits with their outcome records, the calls reaching the executor, and the limits Fire
 * applies. Exec records every executor call and returns a per-device result. FireTest builds a
 * living room with two lights and opens a synchronous engine over Exec, so each Deliver has
 * finished its firings before it returns. Tests move the fake home's clock by hand to step across
 * cooldown, storm window, hysteresis and empty-delay boundaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "live/spatial_auto.h"
#include "live/spatial_test_home.h"

namespace tarvel::live {
namespace {

using testing::FakeHome;
using testing::roomAction;
using testing::kT0;
using namespace std::chrono_literals;

SpatialRule occupiedRule(std::string id, std::string room = "living") {
  SpatialRule r;
  r.ID = std::move(id);
  r.Name = "Lights on";
  r.Enabled = true;
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = room;
  r.Actions = {roomAction(room, "light")};
  return r;
}

HomeEvent occupied(std::string room = "living") {
  HomeEvent e;
  e.ID = "ev_" + room;
  e.Type = std::string(kRoomBecameOccupied);
  e.RoomID = std::move(room);
  e.At = kT0;
  return e;
}

HomeEvent temperature(double from, double to) {
  HomeEvent e;
  e.Type = std::string(kEnvironmentChanged);
  e.RoomID = "living";
  e.Payload = {{"kind", base::Json("temperature")}, {"from", base::Json(from)}, {"to", base::Json(to)}};
  return e;
}

// The executor's record of calls and the result it gives per entity.
struct Exec {
  std::mutex mu;
  std::vector<std::string> calls;                // "device action"
  std::map<std::string, ExecResult> results;     // by device id; default: success_verified
  // The lambda captures this, so the Exec must outlive any engine holding it. The mutex is needed
  // because targets run on separate threads.
  RuleExecutor fn() {
    return [this](const base::Context&, const TracePtr& trace, const std::string& device, const std::string& action,
                  const base::Json& params) {
      std::lock_guard<std::mutex> g(mu);
      // Params and the trace target are appended so tests can check that both reach the executor.
      calls.push_back(device + " " + action + (params.empty() ? "" : " " + base::ToJson(params).value()) +
                      (trace ? " traced " + trace->Target : ""));
      if (auto it = results.find(device); it != results.end()) return it->second;
      ActionResult r;
      r.Outcome = kOutcomeVerified;
      return ExecResult{r, base::Ok()};
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
};

class FireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home->AddRoom("living", "Living");
    home->AddDevice("d_lc", "Ceiling", "living", "light", "light.living_ceiling");
    home->AddDevice("d_lf", "Floor", "living", "light", "light.living_floor");
    Open(exec.fn());
  }
  void Open(RuleExecutor fn) {
    // Replaces the engine. Synchronous mode makes Deliver run matching firings inline.
    a = NewAutomations(home, "", std::move(fn), base::TimeZone::UTC(), true);
    a->SetSynchronous(true);
  }
  void Put(const SpatialRule& r) { ASSERT_TRUE(a->Put(r).ok()); }
  // Returns only the summary, which carries the "skipped (...)" reason when a limit refuses the
  // rule.
  std::string fire(const SpatialRule& r) { return a->Fire(base::Context::Background(), nullptr, "test", r).second.Summary; }

  std::shared_ptr<FakeHome> home = std::make_shared<FakeHome>();
  Exec exec;
  AutomationsPtr a;
};

TEST_F(FireTest, AnEventFiresTheRuleAndRecordsEveryTarget) {
  SpatialRule r = occupiedRule("living-lights");
  r.Actions[0].Params["brightness"] = 40;
  Put(r);
  HomeEvent ev = occupied();
  ev.Trace = NewTrace("binary_sensor.living_presence", kT0, kT0);
  home->Deliver(ev);
  std::vector<HomeEvent> fired = home->Fired();
  ASSERT_EQ(fired.size(), 1u);
  const HomeEvent& f = fired[0];
  EXPECT_EQ(f.Source, "automation");
  EXPECT_EQ(f.RoomID, "living");
  EXPECT_EQ(f.SchemaVersion, 1);
  EXPECT_EQ(f.At, kT0);
  // The id is derived from the type, room, firing time and rule id, so a test can reproduce it.
  EXPECT_EQ(f.ID, eventID(kAutomationFired, "living", {}, kT0, "living-lights"));
  EXPECT_TRUE(f.EntityIDs.empty());
  EXPECT_EQ(base::ToJson(f.Payload).value(),
            R"j({"name":"Lights on","outcomes":[)j"
            R"j({"device":"Ceiling","entity":"light.living_ceiling","action":"turnOn","outcome":"success_verified"},)j"
            R"j({"device":"Floor","entity":"light.living_floor","action":"turnOn","outcome":"success_verified"}],)j"
            R"j("reason":"event ROOM_BECAME_OCCUPIED","ruleId":"living-lights","summary":"would run 1 action(s) on 2 device(s)"})j");
  std::vector<std::string> calls = exec.Calls();
  // Targets run on separate threads, so the order of calls is not fixed and is sorted first.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{R"(d_lc turnOn {"brightness":40} traced light.living_ceiling)",
                                             R"(d_lf turnOn {"brightness":40} traced light.living_floor)"}));

  // The fired event comes back to the handler, which ignores it; so does an
  // ACTION_RESULT, and neither records a hand change.
  HomeEvent own = f;
  own.Type = std::string(kActionResult);
  own.EntityIDs = {"light.living_ceiling"};
  own.Payload["cause"] = "ha_user";
  home->Deliver(own);
  // blocked returns empty, so the ACTION_RESULT with a user cause did not mark the ceiling light
  // as changed by hand.
  EXPECT_EQ(a->blocked({"d_lc", "Ceiling", "light.living_ceiling", "room", "light"}, kT0), "");
  EXPECT_EQ(home->Fired().size(), 1u);
}

TEST_F(FireTest, OutcomesOfTheExecutorAndOfPluginActions) {
  ActionResult unverified;
  unverified.Outcome = kOutcomeUnavailable;
  // A failing status wins over the result's outcome: the ceiling light is reported failed with the
  // status message.
  exec.results["d_lc"] = {unverified, base::Error("action not verified: device_unavailable")};
  exec.results["d_lf"] = {std::nullopt, base::Ok()};
  SpatialRule r = occupiedRule("r");
  RuleAction offered, missing;
  offered.Plugin = missing.Plugin = "router";
  offered.PluginAction = "restore";
  missing.PluginAction = "gone";
  r.Actions.push_back(offered);
  r.Actions.push_back(missing);
  a->PluginActionState = [](const std::string&, const std::string& action) {
    if (action == "restore") return PluginActionState{true, "Restore", ""};
    return PluginActionState{false, "", "the plugin does not offer this action now"};
  };
  std::vector<std::string> ran;
  a->RunPluginAction = [&](const base::Context&, const std::string& plugin, const std::string& action,
                           const std::string& rule) {
    ran.push_back(plugin + " " + action + " " + rule);
    return base::Status(base::Error("the plugin did not answer in time"));
  };
  // Only the offered action reaches RunPluginAction, and its error becomes the record's error. The
  // unoffered one is skipped with the state's reason.
  ASSERT_TRUE(a->Fire(base::Context::Background(), nullptr, "test", r).first);
  EXPECT_EQ(ran, std::vector<std::string>{"router restore r"});
  EXPECT_EQ(base::ToJson(home->Fired().at(0).Payload.at("outcomes")).value(),
            R"j([{"device":"Ceiling","entity":"light.living_ceiling","action":"turnOn","outcome":"failed",)j"
            R"j("error":"action not verified: device_unavailable"},)j"
            R"j({"device":"Floor","entity":"light.living_floor","action":"turnOn","outcome":"sent"},)j"
            R"j({"plugin":"router","action":"plugin:restore","title":"Restore","outcome":"failed","error":"the plugin did not answer in time"},)j"
            R"j({"plugin":"router","action":"plugin:gone","title":"","outcome":"skipped","reason":"the plugin does not offer this action now"}])j");

  // Without an executor and without the run hook nothing is executed, yet the rule fired.
  Open(nullptr);
  a->PluginActionState = [](const std::string&, const std::string&) { return PluginActionState{true, "Restore", ""}; };
  RuleAction light = r.Actions[0];
  r.Actions = {light, offered};
  r.ID = "r2";
  ASSERT_TRUE(a->Fire(base::Context::Background(), nullptr, "test", r).first);
  EXPECT_EQ(base::ToJson(home->Fired().at(1).Payload.at("outcomes")).value(),
            R"j([{"device":"Ceiling","entity":"light.living_ceiling","action":"turnOn","outcome":"not_executed"},)j"
            R"j({"device":"Floor","entity":"light.living_floor","action":"turnOn","outcome":"not_executed"},)j"
            R"j({"plugin":"router","action":"plugin:restore","title":"Restore","outcome":"not_executed"}])j");
}

TEST_F(FireTest, CooldownSuspensionPauseAndTheirOrder) {
  SpatialRule r = occupiedRule("r");
  home->SetNow(base::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0));
  // With the default cooldown a firing 59 s later is refused and one 60 s later runs.
  EXPECT_EQ(fire(r), "would run 1 action(s) on 2 device(s)");
  home->Advance(59s);
  EXPECT_EQ(fire(r), "skipped (cooldown)");
  home->Advance(1s);
  EXPECT_EQ(fire(r), "would run 1 action(s) on 2 device(s)");
  // A CooldownSec of 300 replaces the default, so 120 s after the last run is still inside it.
  r.CooldownSec = 300;
  home->Advance(120s);
  EXPECT_EQ(fire(r), "skipped (cooldown)");

  a->Suspend("r", base::Time::FromCivil(2024, 5, 1, 13, 5, 0, 0, 0));
  // The suspension's reason overwrites the cooldown's.
  EXPECT_EQ(fire(r), "skipped (paused after fighting with another automation until 13:05)");
  a->SetPausedUntil(base::Time::FromCivil(2024, 5, 1, 18, 30, 0, 0, 0));
  // The global pause overwrites both.
  EXPECT_EQ(fire(r), "skipped (every automatic action is paused until 18:30)");
  a->SetPausedUntil(base::Time());
  // Zero times lift the pause and the suspension. Another 180 s brings the gap to 300 s, exactly
  // the cooldown.
  a->Suspend("r", base::Time());
  home->Advance(180s);
  EXPECT_EQ(fire(r), "would run 1 action(s) on 2 device(s)");
  EXPECT_EQ(home->Fired().size(), 3u);

  // A rule whose conditions fail is refused without a reason of its own.
  RuleCondition sleep;
  sleep.Kind = "mode_is";
  sleep.States = {"sleep"};
  SpatialRule asleep = occupiedRule("asleep");
  asleep.Conditions = {sleep};
  // Failed conditions leave the explanation's summary with no skipped prefix, and no event is
  // emitted.
  EXPECT_EQ(fire(asleep), "would not run: home mode is sleep is not true (now home)");
  EXPECT_EQ(home->Fired().size(), 3u);
}

TEST_F(FireTest, TheStormGuardRefusesTheThirtyFirstFiringInAMinute) {
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(fire(occupiedRule("r" + std::to_string(i))), "would run 1 action(s) on 2 device(s)") << i;
    home->Advance(1s);
  }
  // The loop fired at seconds 0 to 29 and now is 30, so the window is full.
  EXPECT_EQ(fire(occupiedRule("r30")), "skipped (storm guard)");
  EXPECT_EQ(home->Fired().size(), 30u);
  home->Advance(30s);  // the first firing is now 60 s old
  // At second 60 the firing from second 0 is exactly one window old and drops out, freeing one
  // slot.
  EXPECT_EQ(fire(occupiedRule("r30")), "would run 1 action(s) on 2 device(s)");
  EXPECT_EQ(fire(occupiedRule("r31")), "skipped (storm guard)");
  home->Advance(1s);
  // At second 61 the firing from second 1 drops out too.
  EXPECT_EQ(fire(occupiedRule("r31")), "would run 1 action(s) on 2 device(s)");
}

TEST_F(FireTest, EnvironmentRulesDisarmAfterFiringAndReArmByHysteresis) {
  SpatialRule hot = occupiedRule("hot");
  hot.Trigger = {};
  hot.Trigger.Kind = "env_above";
  hot.Trigger.RoomID = "living";
  hot.Trigger.Metric = "temperature";
  hot.Trigger.Value = 26;
  // The short cooldown lets the later crossing be tested within seconds.
  hot.CooldownSec = 10;
  Put(hot);
  struct Step {
    double from, to;
    std::size_t fired;  // AUTOMATION_FIRED events so far
  };
  const Step steps[] = {
      {25.8, 26.2, 1},  // rises across: fires, then disarmed
      {25.9, 26.4, 1},  // disarmed
      {26.4, 25.6, 1},  // not far enough back (26 - 0.5)
      {25.6, 26.3, 1},
      {26.3, 25.5, 1},  // re-armed at exactly 25.5
      {25.5, 26.1, 1},  // still in cool-down: refused, stays armed
  };
  for (const Step& s : steps) {
    home->Deliver(temperature(s.from, s.to));
    EXPECT_EQ(home->Fired().size(), s.fired) << s.from << " to " << s.to;
    home->Advance(1s);
  }
  // The rule stayed armed through the refusal, so once the cooldown is over the next crossing
  // fires.
  home->Advance(10s);
  home->Deliver(temperature(25.7, 26.1));
  EXPECT_EQ(home->Fired().size(), 2u) << "armed after the refused firing";

  // env_below illuminance at 20 without a hysteresis re-arms only at 25 (the default of 5).
  SpatialRule dark = hot;
  dark.ID = "dark";
  dark.Trigger.Kind = "env_below";
  dark.Trigger.Metric = "illuminance";
  dark.Trigger.Value = 20;
  Put(dark);
  auto lux = [](double from, double to) {
    HomeEvent e = temperature(from, to);
    e.Payload["kind"] = "illuminance";
    return e;
  };
  home->Deliver(lux(22, 18));
  EXPECT_EQ(home->Fired().size(), 3u);
  // The clock moves past the 10 s cooldown so that only arming decides the firings below.
  home->Advance(20s);
  // 24.9 is short of 20 + 5, so the rule stays disarmed and the drop to 19 does not fire.
  home->Deliver(lux(18, 24.9));
  home->Deliver(lux(24.9, 19));
  EXPECT_EQ(home->Fired().size(), 3u);
  // 25 re-arms exactly at the threshold plus the hysteresis, so the next drop fires.
  home->Deliver(lux(19, 25));
  home->Deliver(lux(25, 19));
  EXPECT_EQ(home->Fired().size(), 4u);
  EXPECT_DOUBLE_EQ(triggerHysteresis(dark.Trigger), 5);
  dark.Trigger.Value = -400;
  // A negative threshold uses its magnitude: 10% of 400 is 40, above the floor of 5.
  EXPECT_DOUBLE_EQ(triggerHysteresis(dark.Trigger), 40);
  dark.Trigger.Metric = "humidity";
  EXPECT_DOUBLE_EQ(triggerHysteresis(dark.Trigger), 3);
  dark.Trigger.Hysteresis = 1.5;
  EXPECT_DOUBLE_EQ(triggerHysteresis(dark.Trigger), 1.5);
}

TEST_F(FireTest, EventsThatStartNothing) {
  Put(occupiedRule("r"));
  SpatialRule off = occupiedRule("off");
  off.Enabled = false;
  Put(off);
  HomeEvent resync = occupied();
  resync.Payload["resync"] = true;
  // The resync's age is measured against the fake clock, which stands at kT0.
  resync.At = kT0.Add(-11s);
  home->Deliver(resync);
  EXPECT_TRUE(home->Fired().empty()) << "a resync 11 s old";
  resync.At = kT0.Add(-9s);
  home->Deliver(resync);
  ASSERT_EQ(home->Fired().size(), 1u) << "a resync 9 s old";
  // The disabled rule never fires.
  EXPECT_EQ(home->Fired()[0].Payload.at("ruleId").string_value(), "r");

  // A rule that runs on another node is left alone here.
  home->Advance(60s);
  a->Runs = [](const SpatialRule& r) { return r.ID != "r"; };
  home->Deliver(occupied());
  EXPECT_EQ(home->Fired().size(), 1u);
}

TEST_F(FireTest, AHandChangeIsRecordedBeforeRulesAreMatched) {
  SpatialRule r = occupiedRule("lamp-follows");
  r.Trigger = {};
  r.Trigger.Kind = "object_state";
  r.Trigger.WorldEntityID = "lamp";
  r.Trigger.State = "on";
  // The lamp is bound to the floor light, so its turning on satisfies the object_state trigger.
  home->Bind("lamp", "d_lf");
  Put(r);
  HomeEvent on;
  on.Type = std::string(kLightTurnedOn);
  on.At = kT0;
  on.EntityIDs = {"light.living_floor"};
  on.Payload["cause"] = "ha_user";
  // The hand change is stored before matching. The floor light is therefore skipped as changed by
  // hand, and its skipped record comes before the ceiling light's.
  home->Deliver(on);
  ASSERT_EQ(home->Fired().size(), 1u);
  EXPECT_EQ(home->Fired()[0].RoomID, "") << "object rules have no room";
  EXPECT_EQ(base::ToJson(home->Fired()[0].Payload.at("outcomes")).value(),
            R"j([{"device":"Floor","entity":"light.living_floor","action":"turnOn","outcome":"skipped",)j"
            R"j("reason":"changed by hand 0s ago (left alone for 10m0s)"},)j"
            R"j({"device":"Ceiling","entity":"light.living_ceiling","action":"turnOn","outcome":"success_verified"}])j");
}

TEST_F(FireTest, EmptyRoomRulesFireOncePerEmptySpell) {
  SpatialRule r = occupiedRule("lights-off");
  r.Trigger = {};
  r.Trigger.Kind = "room_empty_for";
  r.Trigger.RoomID = "living";
  r.Actions = {roomAction("living", "light", "turnOff")};
  // A 1 s cooldown keeps the cooldown from hiding the once-per-spell rule.
  r.CooldownSec = 1;
  Put(r);
  EXPECT_TRUE(a->Tick().empty()) << "no belief";
  // Empty since 10 s before now, by a transition from occupied.
  home->SetOccupancy("living", "likely_empty", kT0.Add(-30s), Transition{"occupied", "likely_empty", kT0.Add(-10s), ""});
  EXPECT_TRUE(a->Tick().empty());
  // The spell began at -10 s, so at 109 s it has lasted 119 s and the default 120 s delay fires
  // only one second later.
  home->Advance(109s);
  EXPECT_TRUE(a->Tick().empty());
  home->Advance(1s);
  EXPECT_EQ(a->Tick(), std::vector<std::string>{"lights-off"});
  EXPECT_EQ(home->Fired().at(0).Payload.at("reason").string_value(), "room empty");
  home->Advance(300s);
  // emptyFired_ blocks a second firing even though the cooldown has long passed.
  EXPECT_TRUE(a->Tick().empty()) << "once per spell";

  home->SetOccupancy("living", "occupied", home->Now());
  EXPECT_TRUE(a->Tick().empty());
  // A spell whose transition came from another empty-like state starts at the belief's since.
  home->SetOccupancy("living", "empty", home->Now(), Transition{"likely_empty", "empty", home->Now().Add(60s), ""});
  home->Advance(119s);
  EXPECT_TRUE(a->Tick().empty());
  home->Advance(1s);
  EXPECT_EQ(a->Tick().size(), 1u);

  // The room's policy sets the delay; forSec overrides it. A refused firing still uses
  // up its spell.
  RoomPolicy p;
  p.RoomID = "living";
  p.EmptyDelaySec = 30;
  ASSERT_TRUE(home->controls().SetPolicy(p).ok());
  // Clearing the belief ends the spell, so the new policy delay applies to a fresh one.
  home->ClearOccupancy("living");
  EXPECT_TRUE(a->Tick().empty());
  home->SetOccupancy("living", "empty", home->Now());
  a->SetPausedUntil(home->Now().Add(1h));
  home->Advance(30s);
  // The pause refuses the rule at the 30 s policy delay, yet emptyFired_ was already set.
  EXPECT_TRUE(a->Tick().empty()) << "paused";
  a->SetPausedUntil(base::Time());
  home->Advance(1s);
  EXPECT_TRUE(a->Tick().empty()) << "the spell was used";
  EXPECT_EQ(home->Fired().size(), 2u);

  // Not enabled: the tick does nothing.
  auto quiet = NewAutomations(home, "", exec.fn(), base::TimeZone::UTC(), false);
  ASSERT_TRUE(quiet->Put(r).ok());
  home->ClearOccupancy("living");
  quiet->Tick();
  home->SetOccupancy("living", "empty", home->Now().Add(-1h));
  EXPECT_TRUE(quiet->Tick().empty());
}

TEST_F(FireTest, AsynchronousFiringsAndTheirCrashes) {
  a->SetSynchronous(false);
  Put(occupiedRule("a"));
  Put(occupiedRule("b"));
  home->Deliver(occupied());
  // The checks follow Drain, since firings now run on detached threads.
  a->Drain();
  EXPECT_EQ(home->Fired().size(), 2u);
  // Two rules times two lights give four executor calls.
  EXPECT_EQ(exec.Calls().size(), 4u);

  // Evaluation throws inside a firing task: logged, the hub goes on.
  SpatialRule boom = occupiedRule("boom", "kitchen");
  RuleAction p;
  p.Plugin = "x";
  p.PluginAction = "y";
  boom.Actions = {p};
  Put(boom);
  // The state hook throws during evaluation on the firing thread, and fireAsync's catch logs it.
  a->PluginActionState = [](const std::string&, const std::string&) -> PluginActionState {
    throw std::runtime_error("hook broke");
  };
  home->Deliver(occupied("kitchen"));
  a->Drain();
  bool logged = false;
  for (const base::LogRecord& rec : home->lines->records())
    if (rec.message == "recovered from a panic in an automation") {
      logged = true;
      EXPECT_EQ(rec.level, base::LogLevel::kError);
      ASSERT_EQ(rec.fields.size(), 3u);
      // The fields are the rule id, the exception message and the stack, in that order.
      EXPECT_EQ(rec.fields[0].value, "boom");
      EXPECT_EQ(rec.fields[1].value, "hook broke");
      EXPECT_EQ(rec.fields[2].key, "stack");
    }
  EXPECT_TRUE(logged);
  // The rule that threw emits no event.
  EXPECT_EQ(home->Fired().size(), 2u);
}

}  // namespace
}  // namespace tarvel::live
