/*
 * Drives the outage-recovery guardian through simulated homes and checks what it reports, what it
 * switches and what it keeps on disk, then checks the report and insight texts. Each fixture test
 * builds a fake home of lights and starts a Recovery on a directory with a recording executor. It
 * then alternates state changes with tick(), which advances the fake clock before asking Recovery
 * to look, so a drop or return is only seen at the next tick. Table-driven tests clear the home's
 * states and take a fresh directory per case, so no saved baseline carries over between cases.
 */
#include "guardian/recovery.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/files.h"
#include "guardian/test_support.h"

namespace tarvel::guardian {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// An executor that records its calls and answers from a table (success_verified by
// default; an entry with an empty outcome is an error).
struct FakeExec {
  // Every (entity, action) pair the executor was asked to run, in call order; tests compare it to
  // prove which lights were switched and that nothing else was.
  std::vector<std::pair<std::string, std::string>> calls;
  // Per-entity scripted results: an entity missing here verifies successfully, and an entry with
  // an empty Outcome makes the call return an error and no outcome.
  std::map<std::string, ActionOutcome> answers;

  Executor fn() {
    // The lambda captures this, so it is valid only while the fixture lives; rec is declared after
    // exec and is therefore destroyed before it.
    return [this](const base::Context&, const std::string& entity, const std::string& action) {
      calls.emplace_back(entity, action);
      auto it = answers.find(entity);
      if (it == answers.end()) return ExecResult{ActionOutcome{"success_verified", ""}, base::Ok()};
      if (it->second.Outcome.empty()) return ExecResult{std::nullopt, base::Error("device said no")};
      return ExecResult{it->second, base::Ok()};
    };
  }
};

class RecoveryTest : public ::testing::Test {
 protected:
  testing::FakeHome home;
  FakeExec exec;
  // The default directory used by start(); cases that need isolation, or a restart into the same
  // directory, use fresh() instead.
  base::TempDir dir = base::TempDir::Make().value();
  std::unique_ptr<Recovery> rec;

  // n lights, all "off" since long ago, each on a platform of its own.
  void lights(int n, const std::string& prefix = "light.l") {
    for (int i = 0; i < n; ++i) {
      std::string id = prefix + std::to_string(i);
      // Backdating the last change by an hour makes each light look settled in "off" before the
      // guardian first looks.
      home.Set(id, "off").last_changed = home.now.Add(-hours(1));
      // Distinct platforms keep a group drop from looking like one integration's outage; the
      // gateway test overrides this for seven lights.
      home.platforms[id] = "p" + std::to_string(i);
    }
  }
  std::string light(int i) { return "light.l" + std::to_string(i); }
  void start() { startIn(dir.path()); }
  void startIn(const std::string& d) {
    // The new Recovery is built before the previous one is released, so a restart test reads
    // whatever the earlier instance saved in d.
    rec = std::make_unique<Recovery>(home, d, exec.fn(), base::Logger(base::DiscardSink()));
  }
  // A new empty guardian directory, kept for the test's life.
  std::string fresh() {
    dirs.push_back(base::TempDir::Make().value());
    return dirs.back().path();
  }
  std::vector<base::TempDir> dirs;
  // The clock moves first and Tick runs second: every change made since the last tick is observed
  // at the new time, 20 seconds later by default.
  void tick(base::Duration after = seconds(20)) {
    home.Advance(after);
    rec->Tick(base::Context::Background());
  }
  void drop(std::initializer_list<int> which, const std::string& state = "unavailable") {
    for (int i : which) home.Set(light(i), state);
  }
  // Back as they were ("off"), or in the given state.
  void back(std::initializer_list<int> which, const std::string& state = "off") {
    for (int i : which) home.Set(light(i), state);
  }
  // Ticks until at least 60 seconds of returning have passed.
  void settle() {
    // The return is first observed here, so the next 61 seconds clear the 60-second wait with a
    // second to spare; settle() advances 81 seconds in all.
    tick();
    tick(seconds(61));
  }
};

// Cases: 3 of 10 offline (30%) opens an outage, 2 of 10 is under the count of three, 3 of 11
// (about 27%) is under 30%, and "unknown" counts as offline just like "unavailable".
TEST_F(RecoveryTest, OutageOpensAtThreeAndThirtyPercent) {
  struct Case {
    int tracked;
    std::vector<int> offline;
    bool unknownFirst;
    bool report;
  } cases[] = {{10, {0, 1, 2}, false, true}, {10, {0, 1}, false, false}, {11, {0, 1, 2}, false, false},
               {10, {0, 1, 2}, true, true}};
  for (const Case& c : cases) {
    // Clearing states drops the previous case's lights, so the tracked count is exactly c.tracked.
    home.states.clear();
    lights(c.tracked);
    startIn(fresh());
    // The first tick records every light as "off" before anything drops.
    tick();
    for (int i : c.offline) home.Set(light(i), c.unknownFirst && i == 0 ? "unknown" : "unavailable");
    tick();
    for (int i : c.offline) home.Set(light(i), "off");
    settle();
    EXPECT_EQ(rec->Reports().size(), c.report ? 1u : 0u) << c.tracked << " tracked, " << c.offline.size() << " offline";
  }
}

// Ten of twelve drop and nine return, which is 90% of those affected; the one missing light makes
// the report partial and is listed as unrecovered.
TEST_F(RecoveryTest, ReportSixtySecondsAfterNinetyPercentAreBack) {
  lights(12);
  start();
  tick();
  drop({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  tick();
  back({0, 1, 2, 3, 4, 5, 6, 7, 8});
  tick();
  // The return was first seen at the previous tick, so 59 seconds later the wait is one second
  // short, and the next one-second tick reaches 60.
  tick(seconds(59));
  EXPECT_TRUE(rec->Reports().empty());
  tick(seconds(1));
  ASSERT_EQ(rec->Reports().size(), 1u);
  RecoveryReport r = rec->Reports()[0];
  EXPECT_EQ(r.Affected, 10);
  EXPECT_EQ(r.Tracked, 12);
  EXPECT_EQ(r.Unrecovered, std::vector<std::string>{light(9)});
  EXPECT_TRUE(r.Partial);
  EXPECT_EQ(r.Type, "network_outage");
  EXPECT_EQ(r.ID, hashID("outage", r.Start));
}

// Eight of ten return (80%, under 90%), and the last two only come back after six hours and a
// minute, by which time the outage has been dropped, so no report follows.
TEST_F(RecoveryTest, OutageWithoutReturnIsDroppedAfterSixHours) {
  lights(12);
  start();
  tick();
  drop({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  tick();
  back({0, 1, 2, 3, 4, 5, 6, 7});
  tick(hours(6) + minutes(1));
  back({8, 9});
  settle();
  EXPECT_TRUE(rec->Reports().empty());
}

// Four of ten drop. Two return "on" after being "off", which makes this a power outage, and only
// those two get items; the two that returned "off" are already as before.
TEST_F(RecoveryTest, LightsThatCameBackOnAreSwitchedOff) {
  lights(10);
  start();
  tick();
  drop({0, 1, 2, 3});
  tick();
  back({0, 1}, "on");
  back({2, 3});
  settle();
  ASSERT_EQ(rec->Reports().size(), 1u);
  RecoveryReport r = rec->Reports()[0];
  EXPECT_EQ(r.Type, "power_outage");
  EXPECT_EQ(r.Evidence, (std::vector<std::string>{"many_devices_dropped_together", "2_lights_came_back_on"}));
  ASSERT_EQ(r.Items.size(), 2u);
  for (const RestoreItem& i : r.Items) {
    EXPECT_EQ(i.Decision, "restored") << i.Entity;
    EXPECT_EQ(i.Outcome, "success_verified");
    EXPECT_EQ(i.Before, "off");
    EXPECT_EQ(i.After, "on");
  }
  EXPECT_EQ(r.Restored, 2);
  EXPECT_FALSE(r.Partial);
  // Only the two lights that came back on are turned off; lights already as before get no call.
  EXPECT_EQ(exec.calls, (std::vector<std::pair<std::string, std::string>>{{light(0), "turnOff"}, {light(1), "turnOff"}}));
  // The duration is truncated to whole minutes, so anything from 60 to 119 seconds reads as "about
  // 1 min".
  EXPECT_EQ(ReportText(r).En,
            "Probably a power cut (many devices dropped together; lights came back on), about 1 min. "
            "2 light(s) that came back on by themselves were switched off again, as before. ");
}

// Six drop, five come back on and one off. Light 0 is restored, light 1 carries a Home Assistant
// user id in its state context, light 2 has a user turn-on event five seconds after the return,
// and lights 3 and 4 fail at the executor.
TEST_F(RecoveryTest, PeopleAndFailuresAreRespected) {
  lights(10);
  exec.answers[light(3)] = {"", ""};  // an error
  exec.answers[light(4)] = {"timed_out", "no change seen"};
  start();
  tick();
  drop({0, 1, 2, 3, 4, 5});
  tick();
  back({0, 1, 2, 3, 4}, "on");
  back({5});
  // light 1 is switched by a person in Home Assistant; light 2 by hand after the return.
  home.states[light(1)].context = ha::Context{"c1", std::nullopt, std::string("user-1")};
  live::HomeEvent hand;
  hand.Type = "LIGHT_TURNED_ON";
  hand.At = home.now.Add(seconds(5));
  hand.EntityIDs = {light(2)};
  hand.Payload["cause"] = base::Json("ha_user");
  home.events.push_back(hand);
  settle();
  ASSERT_EQ(rec->Reports().size(), 1u);
  RecoveryReport r = rec->Reports()[0];
  ASSERT_EQ(r.Items.size(), 5u);
  auto item = [&](int i) { return r.Items[static_cast<std::size_t>(i)]; };
  EXPECT_EQ(item(0).Decision, "restored");
  EXPECT_EQ(item(1).Decision, "skipped_user_changed");
  EXPECT_EQ(item(1).Reason, "switched by a person in Home Assistant");
  EXPECT_EQ(item(2).Decision, "skipped_user_changed");
  EXPECT_EQ(item(2).Reason, "changed by hand after the power came back");
  // The positional fields run entity, name, before, after, decision, outcome, reason: an executor
  // error is recorded with outcome "failed" and its message as reason, while a timeout keeps the
  // device's own outcome and reason.
  EXPECT_EQ(item(3), (RestoreItem{light(3), light(3) + " name", "off", "on", "failed", "failed", "device said no"}));
  EXPECT_EQ(item(4), (RestoreItem{light(4), light(4) + " name", "off", "on", "failed", "timed_out", "no change seen"}));
  EXPECT_EQ(r.Restored, 1);
  EXPECT_EQ(r.Failed, 2);
  EXPECT_TRUE(r.Partial);
  // The restored light and the two failed ones are called; the two skipped lights are not: 1 + 2 =
  // 3.
  EXPECT_EQ(exec.calls.size(), 3u);
}

// Light 0 was "on" before the drop and returns "off"; its item is report-only and the executor is
// never called, because recovery only turns lights off.
TEST_F(RecoveryTest, NothingIsEverSwitchedOn) {
  lights(10);
  home.Set(light(0), "on").last_changed = home.now.Add(-hours(1));
  start();
  tick();
  drop({0, 1, 2});
  tick();
  back({0, 1, 2});
  settle();
  ASSERT_EQ(rec->Reports().size(), 1u);
  RecoveryReport r = rec->Reports()[0];
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Decision, "report_only");
  EXPECT_EQ(r.Items[0].Reason, "was on before; Tarvel never switches things on after an outage");
  EXPECT_TRUE(exec.calls.empty());
}

// Seven lights on one platform drop together. Among 20 lights that is 35%, enough to open an
// outage and under 95%, so the gateway is blamed; with only those 7 tracked, 100% dropped, so it
// reads as a network outage.
TEST_F(RecoveryTest, GatewayOutageNeedsOneIntegrationAndFewerThanNinetyFivePercent) {
  for (int total : {20, 7}) {
    home.states.clear();
    lights(total);
    // Puts the first seven lights on one shared platform, overriding what lights() set.
    for (int i = 0; i < 7; ++i) home.platforms[light(i)] = "zigbee";
    startIn(fresh());
    tick();
    drop({0, 1, 2, 3, 4, 5, 6});
    tick();
    back({0, 1, 2, 3, 4, 5, 6});
    settle();
    ASSERT_EQ(rec->Reports().size(), 1u) << total;
    RecoveryReport r = rec->Reports()[0];
    if (total == 20) {
      EXPECT_EQ(r.Type, "gateway_outage");
      EXPECT_EQ(r.Evidence, std::vector<std::string>{"all_affected_devices_on_one_integration:zigbee"});
    } else {
      EXPECT_EQ(r.Type, "network_outage");
    }
  }
}

// A restart into the same directory with the clock at the last save. A 2-minute gap gives no
// report; a 4-minute gap gives a restart report that starts at the save time, covers all ten
// lights and switches nothing.
TEST_F(RecoveryTest, HubRestartFourMinutesAfterTheLastSave) {
  for (auto [gap, reports] : {std::pair{minutes(2), 0u}, std::pair{minutes(4), 1u}}) {
    std::string d = fresh();
    lights(10);
    startIn(d);
    tick();
    base::Time saved = home.now;
    // The second Recovery reads the state that the first tick saved in d.
    startIn(d);
    home.now = saved;
    tick(gap);
    tick(seconds(61));
    ASSERT_EQ(rec->Reports().size(), reports) << base::FormatDuration(gap);
    if (reports == 0) continue;
    RecoveryReport r = rec->Reports()[0];
    EXPECT_EQ(r.Type, "tarvel_restart");
    EXPECT_EQ(r.Evidence, (std::vector<std::string>{"tarvel_was_not_running", "devices_as_before"}));
    EXPECT_EQ(r.Start, saved);
    EXPECT_EQ(r.Affected, 10);
    EXPECT_TRUE(r.Items.empty());
    EXPECT_TRUE(exec.calls.empty());
  }
}

// The hub itself is down while two lights come back on. After 30 minutes they are switched off as
// a whole-home power cut; after 13 hours they are left as stale; and with three lights still
// offline after 13 hours no report is made at all.
TEST_F(RecoveryTest, HubDownWithLightsBackOn) {
  struct Case {
    base::Duration down;
    int stillOffline;
    const char* type;  // "" for no report
    const char* decision;
  } cases[] = {{minutes(30), 0, "whole_home_power", "restored"},
               {hours(13), 0, "whole_home_power", "skipped_stale"},
               {hours(13), 3, "", ""}};
  for (const Case& c : cases) {
    std::string d = fresh();
    home.states.clear();
    exec.calls.clear();
    lights(10);
    startIn(d);
    tick();
    startIn(d);
    home.Advance(c.down);
    back({0, 1}, "on");
    // Takes lights offline counting down from the last: 9, 8, 7 for three.
    for (int i = 0; i < c.stillOffline; ++i) home.Set(light(9 - i), "unavailable");
    tick();
    tick(seconds(61));
    // An empty type string in the table marks a case that expects no report.
    if (*c.type == '\0') {
      EXPECT_TRUE(rec->Reports().empty());
      continue;
    }
    ASSERT_EQ(rec->Reports().size(), 1u);
    RecoveryReport r = rec->Reports()[0];
    EXPECT_EQ(r.Type, c.type);
    ASSERT_EQ(r.Items.size(), 2u);
    for (const RestoreItem& i : r.Items) EXPECT_EQ(i.Decision, c.decision);
    // Only restored items call the executor, once per light.
    EXPECT_EQ(exec.calls.size(), std::string(c.decision) == "restored" ? 2u : 0u);
  }
}

// Each cycle drops the Home Assistant link, waits 20 seconds, records that time and reconnects.
// Twenty-one distinct drops exceed the cap of twenty, so lost[0]'s report is gone and the newest
// report comes first.
TEST_F(RecoveryTest, LinkReportsAreKeptOnceAndTwentyAtMost) {
  lights(3);
  start();
  tick();
  auto cycle = [&](base::Duration after) {
    home.connected = false;
    tick(after);
    base::Time lost = home.now;
    home.connected = true;
    tick(seconds(0));
    return lost;
  };
  std::vector<base::Time> lost;
  for (int n = 0; n < 21; ++n) {
    lost.push_back(cycle(seconds(20)));
    // cycle(0) advances no time, so its drop time equals lost[1].
    if (n == 1) cycle(seconds(0));  // down and up again within the second: the same report
  }
  std::vector<RecoveryReport> reports = rec->Reports();
  ASSERT_EQ(reports.size(), 20u);
  EXPECT_EQ(reports[0].Type, "ha_restart");
  // A link report is identified by the "ha" kind and the drop time; nothing changed state, so
  // Affected is 0 and Start equals Recovered.
  EXPECT_EQ(reports[0].ID, hashID("ha", lost[20]));
  EXPECT_EQ(reports[0].Evidence, (std::vector<std::string>{"home_assistant_link_dropped", "devices_kept_their_states"}));
  EXPECT_EQ(reports[0].Affected, 0);
  EXPECT_EQ(reports[0].Tracked, 3);
  EXPECT_EQ(reports[0].Start, lost[20]);
  EXPECT_EQ(reports[0].Recovered, lost[20]);
  EXPECT_TRUE(reports[0].Items.empty());
  EXPECT_EQ(reports.back().Start, lost[1]);  // the first report went
}

// After one tick, recovery.json exists, begins with schemaVersion 1 and savedAt, and is readable
// only by its owner (0600); a new Recovery on the same directory reads the policy back.
TEST_F(RecoveryTest, PolicyAndStateSurviveARestart) {
  lights(3);
  start();
  rec->SetPolicy({false, true, true});
  tick();
  std::string file = dir.Join("recovery.json");
  std::string text = base::ReadFile(file).value();
  // rfind from position 0 is a prefix test: it returns 0 only when the text starts with the given
  // bytes.
  EXPECT_EQ(text.rfind("{\n \"schemaVersion\": 1,\n \"savedAt\": ", 0), 0u) << text;
  EXPECT_EQ(base::Stat(file).value().mode, 0600u);
  start();
  EXPECT_EQ(rec->Policy(), (RecoveryPolicy{false, true, true}));
}

// Three bad files: text that is not JSON, a version-1 file without a "stable" section, and schema
// version 2. Each yields the default policy, and the file is no longer at its path.
TEST_F(RecoveryTest, GarbageFileGivesTheDefaultPolicyAndIsSetAside) {
  for (const char* garbage : {"{{{", R"({"schemaVersion":1,"policy":{"autoLights":false}})",
                              R"({"schemaVersion":2,"stable":{},"policy":{"autoLights":false}})"}) {
    std::string d = fresh();
    ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(d, "recovery.json"), garbage).ok());
    startIn(d);
    EXPECT_EQ(rec->Policy(), RecoveryPolicy{}) << garbage;
    EXPECT_FALSE(base::Exists(base::JoinPath(d, "recovery.json"))) << garbage;
  }
}

// The start is any fixed instant; only differences from it matter.
TEST(ReportTextTest, Table) {
  base::Time start = base::Time::Unix(1767225600);
  auto report = [&](std::string type, base::Duration took) {
    RecoveryReport r;
    r.Type = std::move(type);
    r.Start = start;
    r.Recovered = start.Add(took);
    return r;
  };
  // 7 min 59 s prints as 7: minutes are truncated, not rounded.
  RecoveryReport net = report("network_outage", minutes(7) + seconds(59));
  EXPECT_EQ(ReportText(net).En,
            "Probably a network outage (many devices dropped and came back as they were), about 7 min. ");
  EXPECT_EQ(ReportText(net).Zh, "可能断网（很多设备一起断开，又按原样回来了），约 7 分钟。");

  // An unrecognised type falls back to the "unknown" cause. Restored and Failed come from the
  // counters, not the items; among the items only report_only and skipped_stale count as "other",
  // giving 2.
  RecoveryReport mixed = report("no_such_type", minutes(3));
  mixed.Restored = 1;
  mixed.Failed = 2;
  mixed.Items = {{"switch.a", "", "off", "on", "report_only", "", ""},
                 {"cover.b", "", "closed", "open", "skipped_stale", "", ""},
                 {"light.c", "", "off", "on", "restored", "", ""}};
  mixed.Unrecovered = {"light.d"};
  Text t = ReportText(mixed);
  EXPECT_EQ(t.En,
            "Devices dropped and came back; cause unknown, about 3 min. "
            "1 light(s) that came back on by themselves were switched off again, as before. "
            "2 device(s) did not confirm \u2014 please check. "
            "2 other device(s) differ from before; Tarvel left them (sockets, climate and covers are never restored "
            "automatically). "
            "1 device(s) are still offline.");
  EXPECT_EQ(t.Zh,
            "设备断开后恢复，原因不明，约 3 分钟。恢复后自己亮起的 1 盏灯已按停电前的状态关掉。"
            "2 个设备没能确认恢复，请检查。另有 2 个设备和之前不一样，Tarvel 没有动它们（插座、空调、窗帘不会自动处理）。"
            "1 个设备还没有恢复在线。");
  // With no Recovered time the duration reads 0 minutes.
  RecoveryReport open;
  open.Type = "single_device";
  EXPECT_EQ(ReportText(open).En, "One device restarted, about 0 min. ");
}

// Language indexes: 0 Chinese, 1 English, 2 Japanese, 3 Korean. n of "0" selects the wording
// without names; stored zh/en texts override everything, and Korean then gets the English one.
TEST(OutageTextTest, FourLanguages) {
  std::map<std::string, std::string> none = {{"min", "5"}, {"n", "0"}};
  std::map<std::string, std::string> two = {{"min", "12"}, {"n", "2"}, {"names", "Hall, Desk"}};
  EXPECT_EQ(outageText(0, none), "刚才断电或断网约 5 分钟，设备已经恢复，状态和之前一样。");
  EXPECT_EQ(outageText(1, none), "There was a power or network outage of about 5 minutes; the devices are back as they were.");
  EXPECT_EQ(outageText(2, two),
            "約 12 分間の停電またはネットワーク障害がありました。復旧後に 2 台が勝手にオンになったため（Hall, Desk）、"
            "停電前の状態に戻してオフにしました。");
  EXPECT_EQ(outageText(3, two),
            "약 12분 동안 정전이나 네트워크 장애가 있었어요. 복구 후 2개 기기가 저절로 켜져서(Hall, Desk) 정전 전 상태대로 껐어요.");
  EXPECT_EQ(outageText(1, two),
            "There was a power or network outage of about 12 minutes. 2 devices came back on by themselves (Hall, Desk) "
            "and were switched off again, as they were before.");
  std::map<std::string, std::string> stored = {{"zh", "中文"}, {"en", "English"}, {"n", "0"}};
  EXPECT_EQ(outageText(0, stored), "中文");
  EXPECT_EQ(outageText(3, stored), "English");
}

}  // namespace
}  // namespace tarvel::guardian
