/*
 * Tests the leave-home check against a fake home and a temporary guardian directory, plus one run
 * over a synthetic home replayed into a real store. The LeaveTest fixture holds the fake home and
 * the anomaly list. start() builds a new Leave on the same directory, so calling it again reloads
 * leave.json as a restart would. The tests cover the rule table, ordering and exclusion, anomaly
 * and unreachable items, what ExecuteAs will and will not carry out, the tick triggers,
 * persistence and bad files, and the synthetic home.
 */
#include "guardian/leave.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "guardian/store_home.h"
#include "guardian/test_support.h"
#include "replay/replay.h"
#include "store/store.h"

namespace tarvel::guardian {
namespace {

// Builds an attribute object from key-value pairs; attrs({}) gives an empty object.
base::Json attrs(std::initializer_list<std::pair<const char*, const char*>> kv) {
  base::Json a = base::Json::Object();
  for (const auto& [k, v] : kv) a.Set(k, v);
  return a;
}

// Each test gets its own fake home and its own temporary directory, so no leave.json carries over
// between tests.
class LeaveTest : public ::testing::Test {
 protected:
  testing::FakeHome home;
  std::vector<AnomalyNote> anomalies;
  base::TempDir dir = base::TempDir::Make().value();
  std::unique_ptr<Leave> leave;

  // The lambda captures this and reads anomalies on every check, so later changes to the list show
  // up. With withAnomalies false the source stays empty and no anomaly items appear. No executor
  // is given to the constructor.
  void start(bool withAnomalies = true) {
    AnomalySource src;
    if (withAnomalies) src = [this] { return anomalies; };
    leave = std::make_unique<Leave>(home, src, dir.path(), nullptr, base::Logger(base::DiscardSink()));
  }
  // The item of the entity in a manual check, or none.
  std::optional<CheckItem> itemOf(const std::string& entity) {
    // Returns the first item whose entity matches. Anomaly and unreachable items have an empty
    // entity, so looking up a real entity never finds them.
    for (CheckItem& i : leave->Check("manual").Items)
      if (i.Entity == entity) return i;
    return std::nullopt;
  }
};

TEST_F(LeaveTest, TheTwelveRules) {
  // Each row gives an entity, its state and attributes, and the item that the first matching rule
  // should produce; an empty kind means no item. All rows share one home, so one check holds every
  // item and itemOf picks out each one.
  struct Case {
    const char* entity;
    const char* state;
    base::Json attrs;
    const char* kind;  // "" for no item
    const char* risk;
    const char* action;
    const char* reason;
  } cases[] = {
      {"lock.front", "unavailable", attrs({}), "unverifiable", "high", "", "not reporting: check it yourself"},
      {"cover.garage_door", "unknown", attrs({}), "unverifiable", "high", "", "not reporting: check it yourself"},
      {"binary_sensor.shed", "unavailable", attrs({{"device_class", "garage_door"}}), "unverifiable", "high", "",
       "not reporting: check it yourself"},
      {"binary_sensor.hall_window", "unavailable", attrs({{"device_class", "window"}}), "unverifiable", "low", "",
       "not reporting: check it yourself"},
      {"valve.water", "unknown", attrs({}), "unverifiable", "low", "", "not reporting: check it yourself"},
      {"light.dead", "unavailable", attrs({}), "", "", "", ""},
      {"binary_sensor.back_door", "on", attrs({{"device_class", "door"}}), "door_open", "low", "", "close it by hand"},
      {"binary_sensor.barn", "on", attrs({{"device_class", "garage_door"}}), "garage_open", "high", "",
       "close it by hand"},
      {"binary_sensor.hatch", "on", attrs({{"device_class", "opening"}}), "door_open", "low", "", "close it by hand"},
      {"binary_sensor.window", "on", attrs({{"device_class", "window"}}), "window_open", "low", "", "close it by hand"},
      {"binary_sensor.motion", "on", attrs({{"device_class", "motion"}}), "", "", "", ""},
      {"light.desk", "on", attrs({}), "light_on", "low", "turnOff", ""},
      {"fan.ceiling", "on", attrs({}), "fan_on", "low", "turnOff", ""},
      {"media_player.tv", "paused", attrs({}), "media_on", "low", "turnOff", ""},
      {"media_player.radio", "idle", attrs({}), "", "", "", ""},
      {"switch.kettle", "on", attrs({}), "appliance_on", "low", "turnOff", ""},
      {"switch.fridge", "on", attrs({}), "appliance_on", "low", "",
       "not marked safe to switch off (it may power the fridge or the router)"},
      {"climate.heat", "heat", attrs({}), "climate_on", "low", "", ""},
      {"climate.cool", "cool", attrs({}), "climate_on", "low", "", ""},
      {"climate.off", "off", attrs({}), "", "", "", ""},
      {"climate.unknown", "unknown", attrs({}), "", "", "", ""},
      {"cover.garage_main", "opening", attrs({}), "garage_open", "high", "",
       "garage doors are never moved by Tarvel: close it in the app"},
      {"cover.gate", "open", attrs({{"device_class", "gate"}}), "garage_open", "high", "",
       "garage doors are never moved by Tarvel: close it in the app"},
      {"cover.blind", "open", attrs({}), "cover_open", "low", "close", ""},
      {"valve.garden", "open", attrs({}), "valve_open", "low", "", ""},
      {"lock.back", "unlocked", attrs({}), "lock_unlocked", "high", "",
       "locks are never operated automatically: lock it in the app"},
      {"lock.side", "locked", attrs({}), "", "", "", ""},
  };
  // Only the kettle is marked safe and covers may be closed. So switch.fridge gets no action,
  // cover.blind gets "close", and climate and valve items get none.
  LeaveConfig cfg;
  cfg.SafeAppliances = {"switch.kettle"};
  cfg.CloseCovers = true;
  for (const Case& c : cases) home.Set(c.entity, c.state, c.attrs);
  // The states are set before start so the first manual check sees all of them.
  start();
  ASSERT_TRUE(leave->SetConfig(cfg).ok());
  for (const Case& c : cases) {
    std::optional<CheckItem> item = itemOf(c.entity);
    if (*c.kind == '\0') {
      EXPECT_FALSE(item) << c.entity;
      continue;
    }
    ASSERT_TRUE(item) << c.entity;
    EXPECT_EQ(item->Kind, c.kind) << c.entity;
    // The key is the kind and the entity joined by a colon.
    EXPECT_EQ(item->Key, std::string(c.kind) + ":" + c.entity);
    EXPECT_EQ(item->Risk, c.risk) << c.entity;
    EXPECT_EQ(item->SafeAction, c.action) << c.entity;
    EXPECT_EQ(item->Reason, c.reason) << c.entity;
    EXPECT_EQ(item->State, c.state) << c.entity;
    // The fake home names each entity as its id followed by " name".
    EXPECT_EQ(item->Name, std::string(c.entity) + " name");
  }
  // The switches of the settings.
  cfg.ClimateOff = true;
  cfg.CloseCovers = false;
  cfg.CloseValves = true;
  ASSERT_TRUE(leave->SetConfig(cfg).ok());
  // With ClimateOff now set, the heater gets "turnOff". The blind loses "close" because
  // CloseCovers was cleared, and the garden valve gains it from CloseValves.
  EXPECT_EQ(itemOf("climate.heat")->SafeAction, "turnOff");
  EXPECT_EQ(itemOf("cover.blind")->SafeAction, "");
  EXPECT_EQ(itemOf("valve.garden")->SafeAction, "close");
  // Covers that are garage doors stay high risk whatever the settings say.
  EXPECT_EQ(itemOf("cover.garage_main")->SafeAction, "");
}

TEST_F(LeaveTest, OrderExclusionAnomaliesAndTheUnreachableHome) {
  // light.b is set before light.a, yet the check lists light.a first because the items are sorted
  // by key.
  home.Set("light.b", "on");
  home.Set("light.a", "on");
  home.Set("lock.z", "unlocked");
  home.Set("switch.heater", "on");
  home.rooms["light.a"] = "living";
  home.roomNames["living"] = "Living room";
  // The room "nameless" has no entry in roomNames, which shows how a room without a name is
  // displayed.
  home.rooms["light.b"] = "nameless";
  // Only an1 is active and above "info". an2 is skipped as info, and an3 is skipped as resolved
  // even though it is critical.
  anomalies = {{"an1", "device_unavailable", "switch.heater", "living", "important", false, "offline for 2 hours",
                {"设备离线", "Device offline"}, Text{"细节", "details"}, {}},
               {"an2", "unusual_open", "door", "", "info", false, "x", {}, std::nullopt, {}},
               {"an3", "unusual_open", "door", "", "critical", true, "x", {}, std::nullopt, {}}};
  start();
  LeaveConfig cfg;
  // Excluding switch.heater removes its appliance item, but the anomaly about it stays.
  cfg.Exclude = {"switch.heater"};
  ASSERT_TRUE(leave->SetConfig(cfg).ok());

  LeaveCheck c = leave->Check("manual");
  std::vector<std::string> keys;
  for (const CheckItem& i : c.Items) keys.push_back(i.Key);
  // The high-risk lock comes first, then the keys in order: "anomaly:" sorts before "light_on:".
  EXPECT_EQ(keys, (std::vector<std::string>{"lock_unlocked:lock.z", "anomaly:an1", "light_on:light.a", "light_on:light.b"}));
  EXPECT_FALSE(c.AllGood);
  EXPECT_EQ(c.Trigger, "manual");
  EXPECT_EQ(c.At, home.now);
  // The anomaly item has no entity, state or action. Its room comes from RoomID and its risk is
  // low even though the severity is "important".
  EXPECT_EQ(c.Items[1], (CheckItem{"anomaly:an1", "anomaly", "", "device_unavailable \u00b7 switch.heater", "Living room",
                                  "", "", "low", "offline for 2 hours", Text{"设备离线", "Device offline"},
                                  Text{"细节", "details"}}));
  EXPECT_EQ(c.Items[2].Room, "Living room");
  EXPECT_EQ(c.Items[3].Room, "nameless");  // a room without a name shows its id

  // With the home disconnected, the same four items come back plus the unreachable item at the
  // end, five in all.
  home.connected = false;
  c = leave->Check("manual");
  ASSERT_EQ(c.Items.size(), 5u);
  EXPECT_EQ(c.Items.back(), (CheckItem{"home_unreachable", "home_unreachable", "", "Home Assistant", "", "", "", "high",
                                      "Tarvel cannot reach Home Assistant: nothing could be checked right now",
                                      std::nullopt, std::nullopt}));

  // Without the intelligence there are no anomaly items; an empty home is all good.
  home.connected = true;
  // Clearing the states and restarting without an anomaly source leaves nothing to list, so
  // AllGood is true.
  home.states.clear();
  start(false);
  c = leave->Check("manual");
  EXPECT_TRUE(c.AllGood);
  // The items key is written as an empty array, and each field of the check appears.
  EXPECT_EQ(*base::ToJson(c), R"({"at":"2026-01-01T00:00:00Z","trigger":"manual","items":[],"allGood":true})");
}

// An executor that switches the fake home's devices, failing for the entities listed.
struct HomeExec {
  testing::FakeHome& home;
  std::set<std::string> failing;
  std::vector<std::string> calls;
  Executor fn() {
    return [this](const base::Context&, const std::string& entity, const std::string& action) {
      calls.push_back(action + " " + entity);
      if (failing.contains(entity)) return ExecResult{ActionOutcome{"failed", "no answer"}, base::Error("no answer")};
      home.Set(entity, action == "close" ? "closed" : "off");
      return ExecResult{ActionOutcome{"success_verified", ""}, base::Ok()};
    };
  }
};

TEST_F(LeaveTest, ExecuteHandlesOnlyWhatIsSafe) {
  home.Set("light.a", "on");
  home.Set("light.b", "on");
  home.Set("lock.front", "unlocked");
  home.Set("cover.garage", "open");
  start();
  // Only light.b is set to fail.
  HomeExec exec{home, {"light.b"}, {}};

  // The requests mix a safe light, a lock, a failing light, a repeat of the first light, a sensor
  // the home does not have, and the unreachable key while the home is connected.
  LeaveResult r = leave->ExecuteAs(base::Context::Background(),
                                   {"light_on:light.a", "lock_unlocked:lock.front", "light_on:light.b",
                                    "light_on:light.a", "window_open:binary_sensor.gone", "home_unreachable"},
                                   exec.fn());
  // Two requests were done and one failed, so the outcome is "partial".
  EXPECT_EQ(r.Outcome, "partial");
  ASSERT_EQ(r.Steps.size(), 6u);
  // After stays empty because ExecuteAs records only the state before.
  EXPECT_EQ(r.Steps[0], (RestoreItem{"light.a", "light.a name", "on", "", "done", "success_verified", ""}));
  EXPECT_EQ(r.Steps[1], (RestoreItem{"lock.front", "lock.front name", "unlocked", "", "skipped_policy", "",
                                     "Tarvel does not do this automatically"}));
  // The failure's outcome and reason come from the executor's result.
  EXPECT_EQ(r.Steps[2], (RestoreItem{"light.b", "light.b name", "on", "", "failed", "failed", "no answer"}));
  // The repeated key is handled again, from the same fresh check.
  EXPECT_EQ(r.Steps[3].Decision, "done");
  // The entity comes from the text after the colon. Name and Before stay empty because no item was
  // found.
  EXPECT_EQ(r.Steps[4], (RestoreItem{"binary_sensor.gone", "", "", "", "skipped", "", "already fine now"}));
  // The home is connected, so there is no unreachable item; the key has no colon and is used whole
  // as the entity.
  EXPECT_EQ(r.Steps[5].Entity, "home_unreachable");
  // The lock never reaches the executor; light.a is switched off twice because the repeat is
  // judged against the same fresh check.
  EXPECT_EQ(exec.calls, (std::vector<std::string>{"turnOff light.a", "turnOff light.b", "turnOff light.a"}));

  // light.a is off now: its key is fine already.
  r = leave->ExecuteAs(base::Context::Background(), {"light_on:light.a"}, exec.fn());
  EXPECT_EQ(r.Outcome, "nothing_to_do");
  // light.a is off now, so the fresh check has no item for its key and the step has no name or
  // state before.
  EXPECT_EQ(r.Steps[0], (RestoreItem{"light.a", "", "", "", "skipped", "", "already fine now"}));

  // The lock and the garage cover (the cover through "garage" in its id) are both skipped by
  // policy, so nothing is done.
  r = leave->ExecuteAs(base::Context::Background(), {"lock_unlocked:lock.front", "garage_open:cover.garage"},
                       exec.fn());
  EXPECT_EQ(r.Outcome, "nothing_to_do");
  // light.b still fails and nothing else was done, so the outcome is "failed".
  r = leave->ExecuteAs(base::Context::Background(), {"light_on:light.b"}, exec.fn());
  EXPECT_EQ(r.Outcome, "failed");
  exec.failing.clear();
  r = leave->ExecuteAs(base::Context::Background(), {"light_on:light.b"}, exec.fn());
  EXPECT_EQ(r.Outcome, "success");
  // Without an executor the items are only reported.
  home.Set("light.b", "on");
  // A null executor only reports: the step counts neither as done nor as failed, so the outcome is
  // "nothing_to_do".
  r = leave->ExecuteAs(base::Context::Background(), {"light_on:light.b"}, nullptr);
  EXPECT_EQ(r.Steps[0].Decision, "report_only");
  EXPECT_EQ(r.Outcome, "nothing_to_do");
}

// Person states are set as person.p0, person.p1 and so on. An entity not named in a step keeps its
// state from the last step that set it. At step 5 the one person who is home keeps away false; at
// step 6 nobody is home, so "everyone_left" fires while the mode stays "home".
TEST_F(LeaveTest, TriggersOnAwayModeAndWhenEveryoneLeft) {
  struct Step {
    const char* mode;
    std::vector<const char*> people;  // the person entities' states
    const char* trigger;              // "" when the tick triggers nothing
  } steps[] = {
      {"away", {"not_home"}, ""},                 // the first tick after a start never triggers
      {"home", {"home"}, ""},
      {"away", {"not_home"}, "away_mode"},        // both at once: the mode wins
      {"away", {"not_home"}, ""},                 // staying away
      {"home", {"home", "home"}, ""},
      {"home", {"home", "unavailable"}, ""},
      {"home", {"not_home", "unavailable"}, "everyone_left"},
      {"home", {"not_home", "not_home"}, ""},
  };
  home.Set("light.a", "on");
  start();
  int n = 0;
  for (const Step& s : steps) {
    home.mode = s.mode;
    for (std::size_t i = 0; i < s.people.size(); ++i) home.Set("person.p" + std::to_string(i), s.people[i]);
    // Each tick moves the clock on by one minute, so a new triggered check has a new At. Comparing
    // At before and after the tick shows whether this tick stored a check.
    home.Advance(std::chrono::minutes(1));
    base::Time before = leave->Last() ? leave->Last()->At : base::Time();
    leave->Tick();
    std::optional<LeaveCheck> last = leave->Last();
    bool triggered = last && last->At != before;
    EXPECT_EQ(triggered, *s.trigger != '\0') << "step " << n;
    if (triggered) {
      EXPECT_EQ(last->Trigger, s.trigger) << "step " << n;
    }
    n++;
  }
  // Kept across a restart; forgotten on request.
  start();
  ASSERT_TRUE(leave->Last());
  EXPECT_EQ(leave->Last()->Trigger, "everyone_left");
  EXPECT_EQ(leave->Last()->Items.size(), 1u);
  // ForgetPersonal saves at once, so the next restart finds no last check.
  leave->ForgetPersonal();
  start();
  EXPECT_FALSE(leave->Last());
}

TEST_F(LeaveTest, NoPeopleNeverMeansEveryoneLeft) {
  start();
  // With no person entities, away stays false. The mode never changes across the ticks, so neither
  // trigger can fire.
  for (int i = 0; i < 3; ++i) leave->Tick();
  EXPECT_FALSE(leave->Last());
}

TEST_F(LeaveTest, TheFileAndItsMissingKeys) {
  start();
  // A fresh directory has no file, so the settings are the defaults.
  EXPECT_EQ(leave->Config(), LeaveConfig{});
  LeaveConfig cfg;
  cfg.SafeAppliances = {"switch.kettle"};
  cfg.OnEveryoneLeft = false;
  ASSERT_TRUE(leave->SetConfig(cfg).ok());
  std::string file = dir.Join("leave.json");
  // Every setting is written, and "last" is left out because no triggered check exists.
  EXPECT_EQ(base::ReadFile(file).value(),
            "{\n \"schemaVersion\": 1,\n \"config\": {\n  \"safeAppliances\": [\n   \"switch.kettle\"\n  ],\n"
            "  \"climateOff\": false,\n  \"closeCovers\": false,\n  \"closeValves\": false,\n  \"exclude\": [],\n"
            "  \"onAwayMode\": true,\n  \"onEveryoneLeft\": false\n }\n}");
  EXPECT_EQ(base::Stat(file).value().mode, 0600u);
  start();
  EXPECT_EQ(leave->Config(), cfg);

  // A document of only the version turns both triggers off.
  ASSERT_TRUE(base::WriteFileDurable(file, R"({"schemaVersion":1})").ok());
  start();
  EXPECT_FALSE(leave->Config().OnAwayMode);
  EXPECT_FALSE(leave->Config().OnEveryoneLeft);
  // Anything else gives the defaults, and the file is set aside.
  for (const char* bad : {"[1,2", R"({"schemaVersion":2,"config":{}})", R"({"schemaVersion":1,"config":[]})"}) {
    ASSERT_TRUE(base::WriteFileDurable(file, bad).ok());
    start();
    EXPECT_EQ(leave->Config(), LeaveConfig{}) << bad;
    EXPECT_FALSE(base::Exists(file)) << bad;
  }

  // Settings that cannot be written are not kept: the file's place taken by a directory.
  ASSERT_TRUE(base::RemoveAll(file).ok());
  // A directory at the file's path makes the save fail. SetConfig then keeps the defaults loaded
  // by the last restart.
  ASSERT_TRUE(base::WriteFileAtomic(file + "/in-the-way", "x").ok());
  base::Status st = leave->SetConfig(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "save_failed");
  EXPECT_TRUE(st.error().message().starts_with("could not save the leave-home settings: ")) << st.error().message();
  EXPECT_EQ(leave->Config(), LeaveConfig{});
}

// The check over the lab's synthetic home in a real store.
TEST(LeaveSyntheticHomeTest, LightOnAndTheOpenBedroomWindow) {
  // A store is filled by replaying the synthetic home with the bedroom light switched on, and the
  // check then reads it through a store-backed home view.
  std::unique_ptr<store::Store> st = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  store::ReplaySink sink(st.get());
  replay::Case c;
  c.Name = "plugin-lab";
  c.Start = base::Time::Unix(1700000000);
  c.Initial = replay::SyntheticHome();
  for (ha::State& s : *c.Initial.States)
    if (s.entity_id == "light.bedroom") s.state = "on";
  replay::Player player(c, &sink);
  ASSERT_TRUE(player.Run().ok());
  base::ManualClock clock;
  // Without a client the home counts as unreachable; the view is told it is connected.
  struct LinkUp : StoreHomeView {
    using StoreHomeView::StoreHomeView;
    bool Connected() const override { return true; }
  } home(*st, nullptr, clock);
  // No directory, no anomaly source and no executor are given: the check relies only on the
  // store's states.
  Leave leave(home, nullptr, "", nullptr, base::Logger(base::DiscardSink()));

  LeaveCheck check = leave.Check("manual");
  std::vector<std::string> keys;
  for (const CheckItem& i : check.Items) keys.push_back(i.Key);
  // The two curtains are listed as open covers. The bedroom window is last even though it is an
  // open window, because every item is low risk and is sorted by key.
  EXPECT_EQ(keys, (std::vector<std::string>{"cover_open:cover.bedroom_curtain", "cover_open:cover.living_curtain",
                                           "light_on:light.bedroom", "window_open:binary_sensor.bedroom_window"}));
  const CheckItem& window = check.Items[3];
  // The window's name and room come from the store's synthetic data rather than from the fake
  // home's naming.
  EXPECT_EQ(window.Name, "卧室窗户");
  EXPECT_EQ(window.Room, "卧室");
  EXPECT_EQ(window.Reason, "close it by hand");

  std::vector<std::string> calls;
  // This executor returns success with no outcome, so the done step keeps an empty outcome.
  Executor exec = [&](const base::Context&, const std::string& entity, const std::string& action) {
    calls.push_back(action + " " + entity);
    return ExecResult{std::nullopt, base::Ok()};
  };
  LeaveResult r = leave.ExecuteAs(base::Context::Background(),
                                  {"light_on:light.bedroom", "window_open:binary_sensor.bedroom_window"}, exec);
  // The window has no safe action, so only the light reaches the executor.
  EXPECT_EQ(calls, std::vector<std::string>{"turnOff light.bedroom"});
  EXPECT_EQ(r.Outcome, "success");
  EXPECT_EQ(r.Steps[0].Decision, "done");
  EXPECT_EQ(r.Steps[0].Outcome, "");
  EXPECT_EQ(r.Steps[1].Decision, "skipped_policy");
  // The empty outcome and reason of the done step are left out of the JSON, while "after" is
  // written even though it is empty.
  EXPECT_EQ(*base::ToJson(r),
            R"({"outcome":"success","steps":[{"entity":"light.bedroom","name":"卧室灯","before":"on","after":"",)"
            R"("decision":"done"},{"entity":"binary_sensor.bedroom_window","name":"卧室窗户","before":"on","after":"",)"
            R"("decision":"skipped_policy","reason":"Tarvel does not do this automatically"}]})");
}

}  // namespace
}  // namespace tarvel::guardian
