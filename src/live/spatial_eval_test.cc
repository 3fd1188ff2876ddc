/*
 * Tests rule evaluation against a FakeHome that has a living room with two lights and a curtain, a
 * kitchen without devices and a lock in the hall; the object "lamp" is bound to the floor light
 * and "door" to the lock. Table cases check condition sentences and trigger crossings.
 * Explanations are compared field by field and as JSON, and hand changes are fed through onEvent
 * to exercise the cooldown. Simulations run over hypotheses built in code or decoded from JSON.
 * Cases within one test share the home, so earlier setup calls stay in force for later cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// Sets only the plugin fields. A non-empty Plugin sends the action down explainWith's plugin
// branch.
RuleAction pluginAction(std::string plugin, std::string action) {
  RuleAction a;
  a.Plugin = std::move(plugin);
  a.PluginAction = std::move(action);
  return a;
}

// Builds a minimal enabled rule with id "r" that fires when the living room becomes occupied.
// Tests replace the trigger when they need another kind.
SpatialRule rule(std::vector<RuleAction> actions, std::vector<RuleCondition> conditions = {}) {
  SpatialRule r;
  r.ID = "r";
  r.Name = "R";
  r.Enabled = true;
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = "living";
  r.Actions = std::move(actions);
  r.Conditions = std::move(conditions);
  return r;
}

// The callback fills only the fields that the given kind reads, leaving the rest at their
// defaults.
RuleCondition cond(std::string kind, std::function<void(RuleCondition&)> set) {
  RuleCondition c;
  c.Kind = std::move(kind);
  set(c);
  return c;
}

// The living room with two lights and a motion sensor, a kitchen without devices.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home->AddRoom("living", "Living");
    home->AddRoom("kitchen", "Kitchen");
    home->AddDevice("d_lc", "Ceiling", "living", "light", "light.living_ceiling");
    home->AddDevice("d_lf", "Floor", "living", "light", "light.living_floor");
    home->AddDevice("d_lock", "Front door", "hall", "lock", "lock.front");
    home->AddDevice("d_cur", "Curtain", "living", "cover", "cover.living");
    home->Bind("lamp", "d_lf");
    home->Bind("door", "d_lock");
    // The zone makes time_between read local clock times, and at() builds moments with the same +8
    // h offset.
    auto tz = base::TimeZone::Load("Asia/Shanghai");
    ASSERT_TRUE(tz.ok());
    a = NewAutomations(home, "", nullptr, *tz, false);
  }
  // kT0 moved to a local time of day in Shanghai (UTC+8) on 2023-11-15.
  static base::Time at(int hour, int minute) { return base::Time::FromCivil(2023, 11, 15, hour, minute, 0, 0, 8 * 3600); }
  // Calls checkWith directly. With no hypothesis, the condition is judged against the live fake
  // home at the given moment.
  Check check(const RuleCondition& c, const Hypothesis* h = nullptr, base::Time when = kT0) {
    return a->checkWith(when, h, c);
  }

  std::shared_ptr<FakeHome> home = std::make_shared<FakeHome>();
  AutomationsPtr a;
};

// Each case pins the sentence, the verdict and the detail a condition produces.
TEST_F(EvalTest, ConditionSentences) {
  auto between = [](std::string from, std::string to) {
    return cond("time_between", [=](RuleCondition& c) {
      c.From = from;
      c.To = to;
    });
  };
  auto modes = [](std::string kind, std::vector<std::string> states) {
    return cond(std::move(kind), [=](RuleCondition& c) { c.States = states; });
  };
  auto dark = [](double v) {
    return cond("illuminance_below", [=](RuleCondition& c) {
      c.RoomID = "living";
      c.Value = v;
    });
  };
  struct Case {
    const char* name;
    RuleCondition c;
    base::Time when;
    std::function<void()> before;
    Check want;
  };
  // The before callbacks are never undone, so the illuminance cases run in order 50, 49.6, then no
  // reading. The 06:00 case fails because the window's end is excluded. "one-digit hour" shows the
  // sentence keeps the text as written while the detail is zero-padded.
  const Case cases[] = {
      {"night window at 23:30", between("22:00", "06:00"), at(23, 30), {}, {"between 22:00 and 06:00", true, "now 23:30"}},
      {"night window at 05:59", between("22:00", "06:00"), at(5, 59), {}, {"between 22:00 and 06:00", true, "now 05:59"}},
      {"night window at 06:00", between("22:00", "06:00"), at(6, 0), {}, {"between 22:00 and 06:00", false, "now 06:00"}},
      {"empty window", between("08:00", "08:00"), at(8, 0), {}, {"between 08:00 and 08:00", false, "now 08:00"}},
      {"one-digit hour", between("7:30", "9:00"), at(7, 30), {}, {"between 7:30 and 9:00", true, "now 07:30"}},
      {"mode_not in home", modes("mode_not", {"away", "vacation"}), kT0, {}, {"home mode is not away/vacation", true, "now home"}},
      {"mode_is ignores case", modes("mode_is", {"home"}), kT0, {}, {"home mode is home", true, "now home"}},
      {"mode_is sleep", modes("mode_is", {"sleep"}), kT0, {}, {"home mode is sleep", false, "now home"}},
      {"illuminance at the threshold", dark(50), kT0, [&] { home->SetIlluminance("living", 50); }, {"Living darker than 50 lx", false, "now 50 lx"}},
      {"illuminance below", dark(50), kT0, [&] { home->SetIlluminance("living", 49.6); }, {"Living darker than 50 lx", true, "now 50 lx"}},
      {"no reading", dark(50), kT0, [&] { home->SetIlluminance("living", std::nullopt); }, {"Living darker than 50 lx", false, "no light sensor reading, so the condition fails"}},
      {"no belief", cond("occupancy_is", [](RuleCondition& c) { c.RoomID = "living"; c.States = {"occupied", "likely_occupied"}; }), kT0, {},
       {"Living is occupied/likely_occupied", false, "no occupancy belief for this room"}},
      {"believed", cond("occupancy_is", [](RuleCondition& c) { c.RoomID = "living"; c.States = {"OCCUPIED"}; }), kT0,
       [&] { home->SetOccupancy("living", "occupied", kT0); }, {"Living is OCCUPIED", true, "believed occupied"}},
      {"object state", cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "lamp"; c.State = "ON"; }), kT0,
       [&] { home->SetRaw("light.living_floor", "on"); }, {"lamp is ON", true, "now on"}},
      {"object unavailable", cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "lamp"; c.State = "on"; }), kT0,
       [&] { home->SetRaw("light.living_floor", "unavailable"); }, {"lamp is on", false, "Floor is unavailable"}},
      {"object unbound", cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "vase"; c.State = "on"; }), kT0, {},
       {"vase is on", false, "vase is not bound to a device"}},
      {"no plugin hook", cond("plugin_condition", [](RuleCondition& c) { c.Plugin = "nas"; c.Condition = "online"; }), kT0, {},
       {"nas \u00b7 online", false, "plugin conditions are not available"}},
      {"unknown kind", cond("raining", [](RuleCondition&) {}), kT0, {}, {"raining", false, "unknown condition"}},
  };
  // The case name is attached to each failing expectation, so a failure in the shared loop
  // identifies its row.
  for (const Case& c : cases) {
    if (c.before) c.before();
    Check got = check(c.c, nullptr, c.when);
    EXPECT_EQ(got.What, c.want.What) << c.name;
    EXPECT_EQ(got.OK, c.want.OK) << c.name;
    EXPECT_EQ(got.Detail, c.want.Detail) << c.name;
  }
}

TEST_F(EvalTest, PluginConditionsAndHypotheses) {
  RuleCondition notOnline = cond("plugin_condition", [](RuleCondition& c) {
    c.Plugin = "nas";
    c.Condition = "online";
    c.State = "false";
  });
  // The hook returns answer by reference, so each reassignment below changes what the next check
  // sees. Here the value is known and true but the condition asks for false, so it fails, and the
  // padding in the detail is trimmed away.
  PluginConditionState answer{true, true, "NAS online", "reachable  "};
  a->PluginCondition = [&](const std::string& p, const std::string& c) {
    EXPECT_EQ(p, "nas");
    EXPECT_EQ(c, "online");
    return answer;
  };
  Check got = check(notOnline);
  EXPECT_EQ(got.What, "not: NAS online");
  EXPECT_FALSE(got.OK);
  EXPECT_EQ(got.Detail, "now true reachable");

  // A known false with no title makes the sentence fall back to the plugin and condition names,
  // and the negated condition passes.
  answer = {true, false, "", ""};
  got = check(notOnline);
  EXPECT_EQ(got.What, "not: nas \u00b7 online");
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Detail, "now false");

  // An unknown value always fails, with either the default text or the hook's own detail.
  answer = {false, false, "NAS online", ""};
  EXPECT_EQ(check(notOnline).Detail, "not reported by the plugin, so the condition fails");
  answer.Detail = "last reported 2023-11-14T22:00:00Z (too old), so the condition fails";
  EXPECT_EQ(check(notOnline).Detail, answer.Detail);

  // The simulated value under "nas/online" takes precedence over the hook, which still reports the
  // value as unknown.
  Hypothesis h;
  h.PluginConditions["nas/online"] = false;
  got = check(notOnline, &h);
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Detail, "simulated false");

  // The hypothesis's mode, occupancy, light reading, objects and moment.
  h.Mode = "Away";
  h.Occupancy["living"] = "empty";
  h.Metrics["living"]["illuminance"] = 12;
  h.Objects["lamp"] = "off";
  h.At = at(23, 0);
  // "Away" matches "away" because mode matching ignores case, and the detail shows the simulated
  // text exactly as given.
  EXPECT_EQ(check(cond("mode_is", [](RuleCondition& c) { c.States = {"away"}; }), &h).Detail, "now Away");
  EXPECT_TRUE(check(cond("mode_is", [](RuleCondition& c) { c.States = {"away"}; }), &h).OK);
  Check occ = check(cond("occupancy_is", [](RuleCondition& c) { c.RoomID = "living"; c.States = {"empty"}; }), &h);
  EXPECT_TRUE(occ.OK);
  EXPECT_EQ(occ.Detail, "simulated empty");
  EXPECT_EQ(check(cond("illuminance_below", [](RuleCondition& c) { c.RoomID = "living"; c.Value = 20; }), &h).Detail,
            "now 12 lx");
  Check obj = check(cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "lamp"; c.State = "off"; }), &h);
  EXPECT_TRUE(obj.OK);
  EXPECT_EQ(obj.Detail, "now off");
  // Marking the lamp's entity offline overrides even the simulated object value.
  h.Offline["light.living_floor"] = true;
  obj = check(cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "lamp"; c.State = "off"; }), &h);
  EXPECT_FALSE(obj.OK);
  EXPECT_EQ(obj.Detail, "Floor is offline (simulated)");

  SpatialRule night = rule({roomAction("living", "light")}, {cond("time_between", [](RuleCondition& c) {
                             c.From = "22:00";
                             c.To = "06:00";
                           })});
  // explainWith judges at h.At, 23:00, which lies inside the night window. Explain without a
  // hypothesis uses the live clock instead.
  Explanation ex = a->explainWith(&h, night);
  EXPECT_EQ(ex.At, *h.At);
  EXPECT_TRUE(ex.Conditions[0].OK);
  EXPECT_FALSE(a->Explain(night).Conditions[0].OK) << "kT0 is 06:13 in Shanghai";
}

TEST_F(EvalTest, ExplanationSummaries) {
  // Two lights, no conditions.
  SpatialRule lights = rule({roomAction("living", "light")});
  Explanation ex = a->Explain(lights);
  EXPECT_TRUE(ex.WouldRun);
  EXPECT_EQ(ex.Summary, "would run 1 action(s) on 2 device(s)");
  // The plan resolves both lights through the room, and a rule without conditions serialises them
  // as an empty array.
  EXPECT_EQ(base::ToJson(ex).value(),
            R"j({"ruleId":"r","at":"2023-11-14T22:13:20Z","conditions":[],"wouldRun":true,"plan":[{"action":"turnOn",)j"
            R"j("targets":[{"deviceId":"d_lc","name":"Ceiling","entity":"light.living_ceiling","via":"room"},)j"
            R"j({"deviceId":"d_lf","name":"Floor","entity":"light.living_floor","via":"room"}]}],)j"
            R"j("summary":"would run 1 action(s) on 2 device(s)"})j");

  // The room's policy forbids automatic lights; the curtain is kept still by preference.
  RoomPolicy p;
  p.RoomID = "living";
  p.NoAutoLights = true;
  ASSERT_TRUE(home->controls().SetPolicy(p).ok());
  // NoAutoLights skips both lights but not the curtain, so one device stays reachable. The same
  // policy leaves the lights-only rule with nothing to act on.
  ex = a->Explain(rule({roomAction("living", "light"), roomAction("living", "cover", "close")}));
  ASSERT_EQ(ex.Plan[0].Skipped.size(), 2u);
  EXPECT_EQ(ex.Plan[0].Skipped[0].Reason, "this room's policy: no automatic lights");
  EXPECT_EQ(ex.Plan[1].Targets.size(), 1u);
  EXPECT_EQ(ex.Summary, "would run 2 action(s) on 1 device(s)");
  EXPECT_EQ(a->Explain(lights).Summary, "nothing to act on now (no device reachable, no plugin action available)");
  // Resetting the policy frees the lights. The never-auto-covers preference naming the room then
  // blocks the curtain.
  home->controls().ResetPolicy("living");
  Preference covers;
  covers.Kind = kNeverAutoCovers;
  covers.Target = "living";
  covers.Provenance = "user_explicit";
  ASSERT_TRUE(home->controls().AddPreference(covers).ok());
  ex = a->Explain(rule({roomAction("living", "cover", "close")}));
  ASSERT_EQ(ex.Plan[0].Skipped.size(), 1u);
  EXPECT_EQ(ex.Plan[0].Skipped[0].Reason, "the owner asked Tarvel never to move these covers automatically");
  EXPECT_EQ(base::ToJson(ex.Plan[0].Skipped[0]).value(),
            R"({"deviceId":"d_cur","name":"Curtain","entity":"cover.living","via":"room",)"
            R"("reason":"the owner asked Tarvel never to move these covers automatically"})");
  Preference never;
  never.Kind = kNeverAutomate;
  never.Target = "d_lc";
  never.Provenance = "user_explicit";
  // This preference stays for the rest of the test, so every later living-room light plan reaches
  // only the floor light.
  ASSERT_TRUE(home->controls().AddPreference(never).ok());
  ex = a->Explain(lights);
  EXPECT_EQ(ex.Plan[0].Skipped[0].Reason, "the owner asked Tarvel never to automate it");
  EXPECT_EQ(ex.Summary, "would run 1 action(s) on 1 device(s)");

  // Nothing to act on even though every condition holds.
  ex = a->Explain(rule({roomAction("kitchen", "light")},
                       {cond("mode_is", [](RuleCondition& c) { c.States = {"home"}; })}));
  // The kitchen has no light, so ResolveTarget's problem is shown. The passing mode condition
  // cannot make the rule run.
  EXPECT_EQ(ex.Plan[0].Problem, "no light in Kitchen");
  EXPECT_FALSE(ex.WouldRun);
  EXPECT_EQ(ex.Summary, "nothing to act on now (no device reachable, no plugin action available)");

  // A failing condition names itself.
  ex = a->Explain(rule({roomAction("living", "light")}, {cond("mode_is", [](RuleCondition& c) { c.States = {"home"}; }),
                                                         cond("mode_is", [](RuleCondition& c) { c.States = {"sleep"}; }),
                                                         cond("mode_is", [](RuleCondition& c) { c.States = {"away"}; })}));
  // Only the first failing condition, sleep, is named, although away fails too.
  EXPECT_EQ(ex.Summary, "would not run: home mode is sleep is not true (now home)");

  // Plugin actions: offered ones count as reachable.
  SpatialRule mixed = rule({roomAction("living", "light"), pluginAction("router", "restore")});
  // Without a hook the plugin action is not counted, so only the floor light is reachable. The
  // action count still comes from rule.Actions, giving 2.
  ex = a->Explain(mixed);
  EXPECT_EQ(ex.Plan[1].Action, "plugin:restore");
  EXPECT_EQ(ex.Plan[1].Problem, "plugin actions are not available");
  EXPECT_EQ(ex.Summary, "would run 2 action(s) on 1 device(s)");
  a->PluginActionState = [](const std::string&, const std::string&) {
    return PluginActionState{true, "Restore the route", ""};
  };
  // Once the hook reports the action OK, it counts as both offered and reachable: reachable 2,
  // offered 1.
  ex = a->Explain(mixed);
  EXPECT_EQ(ex.Plan[1].Title, "Restore the route");
  EXPECT_EQ(ex.Summary, "would run 2 action(s): 1 on device(s), 1 offered by plugins");
}

TEST_F(EvalTest, BlockedTargets) {
  // A modelled object bound to a lock is never acted on.
  RuleAction doorAction;
  doorAction.Target.WorldEntityID = "door";
  doorAction.Action = "lock";
  // The lock's only target is skipped, so nothing is reachable and WouldRun is false although no
  // condition failed.
  Explanation ex = a->Explain(rule({doorAction}));
  ASSERT_EQ(ex.Plan[0].Skipped.size(), 1u);
  EXPECT_EQ(ex.Plan[0].Skipped[0].Reason, "automations do not control locks or alarms");
  EXPECT_FALSE(ex.WouldRun);

  // Changed by hand 65 s ago, the default override cool-down of 10 minutes.
  HomeEvent byHand;
  byHand.Type = std::string(kLightTurnedOn);
  byHand.At = kT0.Add(-65s);
  byHand.EntityIDs = {"light.living_ceiling"};
  byHand.Payload["cause"] = "ha_user";
  // A turn-on with cause ha_user at kT0-65s is recorded as a hand change on the ceiling light, as
  // the assertions below show.
  a->onEvent(byHand);
  ResolvedTarget ceiling{"d_lc", "Ceiling", "light.living_ceiling", "room", "light"};
  EXPECT_EQ(a->blocked(ceiling, kT0), "changed by hand 1m5s ago (left alone for 10m0s)");
  // At 535 s minus 499 ms the age is 599.501 s: it rounds to 10m0s but is still under the 600 s
  // cooldown. At 535 s the age is exactly 600 s, so the light is free.
  EXPECT_EQ(a->blocked(ceiling, kT0.Add(535s - std::chrono::milliseconds(499))),
            "changed by hand 10m0s ago (left alone for 10m0s)");
  EXPECT_EQ(a->blocked(ceiling, kT0.Add(535s)), "");
  RoomPolicy p;
  p.RoomID = "living";
  p.OverrideCooldownSec = 45;
  ASSERT_TRUE(home->controls().SetPolicy(p).ok());
  // With a 45 s cooldown, checking at kT0-30s gives an age of 35 s, which is still under it.
  EXPECT_EQ(a->blocked(ceiling, kT0.Add(-30s)), "changed by hand 35s ago (left alone for 45s)");

  // The hub's own change is not a hand change.
  byHand.EntityIDs = {"light.living_floor"};
  byHand.Payload["cause"] = "tarvel_automation";
  // A change caused by the hub's own automation leaves the floor light free, as the expectation
  // below shows.
  a->onEvent(byHand);
  EXPECT_EQ(a->blocked({"d_lf", "Floor", "light.living_floor", "room", "light"}, kT0), "");
}

TEST_F(EvalTest, EmptyRoomRulesShowTheirPolicy) {
  SpatialRule r = rule({roomAction("kitchen", "light")});
  r.Trigger = {};
  r.Trigger.Kind = "room_empty_for";
  r.Trigger.RoomID = "kitchen";
  // The kitchen reports a default delay, while a room added later reports a recommended one.
  // Setting ForSec removes the policy line entirely.
  EXPECT_EQ(a->Explain(r).Policies, std::vector<std::string>{"Kitchen: empty for 2m0s (default)"});
  home->AddRoom("bath", "Bathroom");
  r.Trigger.RoomID = "bath";
  EXPECT_EQ(a->Explain(r).Policies, std::vector<std::string>{"Bathroom: empty for 5m0s (recommended)"});
  r.Trigger.ForSec = 300;
  EXPECT_TRUE(a->Explain(r).Policies.empty());
}

TEST_F(EvalTest, TriggerMatching) {
  auto env = [](std::string room, base::Json from, base::Json to, std::string kind = "temperature") {
    HomeEvent e;
    e.Type = std::string(kEnvironmentChanged);
    e.RoomID = std::move(room);
    e.Payload = {{"kind", base::Json(kind)}, {"from", from}, {"to", to}};
    return e;
  };
  // Both triggers watch the living-room temperature crossing 25.
  RuleTrigger above{"env_above", "living", "", 0, "temperature", 25, "", 0};
  RuleTrigger below{"env_below", "living", "", 0, "temperature", 25, "", 0};
  struct Case {
    const char* name;
    // Cases hold their triggers by reference, and those triggers are locals that outlive the
    // array.
    const RuleTrigger& t;
    HomeEvent e;
    bool want;
  };
  HomeEvent occupied;
  occupied.Type = std::string(kRoomBecameOccupied);
  occupied.RoomID = "living";
  HomeEvent elsewhere = occupied;
  elsewhere.RoomID = "kitchen";
  HomeEvent lampOn;
  lampOn.Type = std::string(kLightTurnedOn);
  lampOn.EntityIDs = {"light.living_floor"};
  HomeEvent lampSwitch;
  lampSwitch.Type = std::string(kDeviceStateChanged);
  lampSwitch.EntityIDs = {"light.living_floor"};
  lampSwitch.Payload["on"] = false;
  HomeEvent otherOn = lampOn;
  otherOn.EntityIDs = {"light.living_ceiling"};
  HomeEvent textOn = lampSwitch;
  // "on" holds a JSON text here rather than a bool, so the generic state change does not match.
  textOn.Payload["on"] = "false";
  RuleTrigger room{"room_occupied", "living", "", 0, "", 0, "", 0};
  RuleTrigger objOn{"object_state", "", "lamp", 0, "", 0, "on", 0};
  RuleTrigger objOff{"object_state", "", "lamp", 0, "", 0, "off", 0};
  RuleTrigger empty{"room_empty_for", "living", "", 0, "", 0, "", 0};
  const Case cases[] = {
      {"24 to 26", above, env("living", 24, 26), true},
      {"25 to 25.5", above, env("living", 25, 25.5), true},
      {"25.5 to 26", above, env("living", 25.5, 26), false},
      {"26 to 24", above, env("living", 26, 24), false},
      {"numbers as texts", above, env("living", "24", "26"), true},
      {"a number that is not one", above, env("living", "24", "26 C"), false},
      {"another metric", above, env("living", 24, 26, "humidity"), false},
      {"another room", above, env("kitchen", 24, 26), false},
      {"falls from 25 to 24", below, env("living", 25, 24), true},
      {"falls from 26 to 25", below, env("living", 26, 25), false},
      {"occupied", room, occupied, true},
      {"occupied elsewhere", room, elsewhere, false},
      {"the object turned on", objOn, lampOn, true},
      {"the object turned on, wanted off", objOff, lampOn, false},
      {"the object switched off", objOff, lampSwitch, true},
      {"another light", objOn, otherOn, false},
      {"on as a text", objOff, textOn, false},
      {"room_empty_for never matches", empty, occupied, false},
  };
  for (const Case& c : cases) EXPECT_EQ(a->triggered(c.t, c.e), c.want) << c.name;
}

TEST_F(EvalTest, SimulationListsTriggeredRulesByName) {
  auto emptyRule = [](std::string id, std::string name) {
    SpatialRule r = rule({roomAction("living", "light", "turnOff")});
    r.ID = std::move(id);
    r.Name = std::move(name);
    r.Trigger = {};
    r.Trigger.Kind = "room_empty_for";
    r.Trigger.RoomID = "living";
    return r;
  };
  SpatialRule onArrival = rule({roomAction("living", "light")});
  onArrival.ID = "arrive";
  onArrival.Name = "B arrive";
  onArrival.Owner = "com.example.templates";
  SpatialRule off = emptyRule("leave", "A leave");
  SpatialRule disabled = emptyRule("zz", "0 disabled");
  disabled.Enabled = false;
  // "0 disabled" would sort first by name if it were listed, so its absence checks the Enabled
  // filter.
  for (const SpatialRule& r : {onArrival, off, disabled}) ASSERT_TRUE(a->Put(r).ok());

  Hypothesis h;
  h.Occupancy["living"] = "empty";
  HomeEvent occupied;
  occupied.Type = std::string(kRoomBecameOccupied);
  occupied.RoomID = "living";
  h.Events = {occupied};
  h.Offline["light.living_ceiling"] = true;
  // "leave" is started through simulated occupancy and "arrive" through the event. Results sort by
  // name, and the simulated offline ceiling light appears as skipped.
  std::vector<SimResult> got = a->Simulate(h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Rule, "leave");
  EXPECT_EQ(got[0].TriggeredBy, "ROOM_EMPTY (simulated)");
  EXPECT_EQ(got[1].TriggeredBy, "ROOM_BECAME_OCCUPIED");
  EXPECT_EQ(got[1].Owner, "com.example.templates");
  ASSERT_EQ(got[1].Explanation.Plan[0].Skipped.size(), 1u);
  EXPECT_EQ(got[1].Explanation.Plan[0].Skipped[0].Reason, "offline (simulated)");

  // A capitalised "Empty" with no events starts no rule, because Simulate compares occupancy
  // exactly.
  h.Occupancy["living"] = "Empty";
  h.Events.clear();
  EXPECT_TRUE(a->Simulate(h).empty()) << "occupancy states are exact here";

  // The what-if input reads as JSON with every member optional.
  auto parsed = base::DecodeJsonAs<Hypothesis>(
      R"({"at":"2023-11-15T23:00:00+08:00","mode":"away","occupancy":{"living":"likely_empty"},)"
      R"("metrics":{"living":{"illuminance":3}},"offline":{"light.x":true},)"
      R"("events":[{"id":"e1","type":"DOOR_OPENED","at":"2023-11-15T23:00:00Z","roomId":"hall"}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // The +08:00 timestamp decodes to the same moment that at(23, 0) builds.
  EXPECT_EQ(*parsed->At, at(23, 0));
  EXPECT_EQ(parsed->Events.at(0).Type, "DOOR_OPENED");
  EXPECT_EQ(a->Simulate(*parsed).at(0).TriggeredBy, "ROOM_EMPTY (simulated)");
  // A default hypothesis encodes as an empty object, with every member omitted.
  EXPECT_EQ(base::ToJson(Hypothesis{}).value(), "{}");
}

}  // namespace
}  // namespace tarvel::live
