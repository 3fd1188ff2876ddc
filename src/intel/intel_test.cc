/*
 * Tests the intelligence end to end through testing::Harness, which starts an Intel over a fake
 * live engine and a model directory, then drives it with Tick and emitted events while moving the
 * fake clock. The cases cover the decoding of the switch file and a switched-off Intel. They also
 * cover the sixty-second minute block and how it holds when the clock steps back, daily pruning
 * keyed to the home zone's date, and saving usage at minute zero. The rest cover what
 * ForgetPersonal keeps, running without a directory, event metrics, handler lifetime and changing
 * the zone.
 */
#include "intel/intel.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Directory entry names; a directory that cannot be read gives an empty list instead of aborting
// the test.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (base::Result<std::vector<base::DirEntry>> e = base::ReadDir(dir); e.ok())
    for (const base::DirEntry& d : *e) out.push_back(d.name);
  return out;
}

// Each case writes or removes the flags file and expects the defaults with only the decoded
// switches changed. Unreadable text, a non-object or trailing text gives the defaults. Values of
// the wrong type and unknown keys are ignored. "EPISODES" still sets Episodes. For the repeated
// "suggestions" the later true wins.
TEST(LoadFlags, DecodesOverTheDefaults) {
  base::TempDir tmp = *base::TempDir::Make("intel-flags-");
  std::string path = tmp.Join(kFlagsFile);
  Flags on;
  // Builds a Flags from the defaults with one change applied, so each case names only what
  // differs.
  auto with = [](auto change) {
    Flags f;
    change(f);
    return f;
  };
  struct Case {
    const char* text;  // nullptr: no file
    Flags want;
  } cases[] = {
      {nullptr, on},
      {R"({"enabled":false})", with([](Flags& f) { f.Enabled = false; })},
      {"not json", on},
      {R"([false])", on},
      {R"({"EPISODES":false,"anomalies":"no","routines":null,"other":false})",
       with([](Flags& f) { f.Episodes = false; })},
      {R"({"suggestions":false,"suggestions":true,"transitions":false})",
       with([](Flags& f) { f.Transitions = false; })},
      {R"({"enabled":false} trailing)", on},
  };
  // The file is removed before every case so a previous case's text cannot leak into the no-file
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    (void)base::RemoveAll(path);
    if (c.text) {
      ASSERT_TRUE(base::WriteFileDurable(path, c.text).ok());
    }
    EXPECT_EQ(LoadFlags(path), c.want);
  }
  // An empty path counts as no file and gives the defaults.
  EXPECT_EQ(LoadFlags(""), on);
  // The encoding writes every switch under a lowercase key in this fixed order.
  EXPECT_EQ(*base::ToJson(with([](Flags& f) { f.Routines = false; })),
            R"({"enabled":true,"episodes":true,"transitions":true,"routines":false,"anomalies":true,"suggestions":true})");
}

// usage.json is seeded with 42 minutes for light.a; the off switch must leave no handler
// registered, add no minutes for the lit light.b, create no file and record no tick latency.
TEST(Intel, SwitchedOffItHearsNothingAndWritesNothing) {
  testing::Harness h;
  UsageDoc stored;
  stored.Days["light.a"] = {{"2024-05-31", {42, 0, false}}};
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir, kUsageFile), *base::ToJson(stored)).ok());
  Flags off;
  off.Enabled = false;
  h.Start(off);
  EXPECT_TRUE(h.live.handlers.empty());
  h.live.obs["light.b"] = testing::Device("light.b", live::kKindLight, true);
  for (int i = 0; i < 3; i++) {
    h.in->Tick();
    h.live.Advance(minutes(1));
  }
  EXPECT_EQ(names(h.dir), std::vector<std::string>{kUsageFile});  // nothing new
  EXPECT_EQ(h.in->UsageToday("light.a"), 42);                      // the stored models are read
  EXPECT_EQ(h.in->UsageToday("light.b"), 0);
  EXPECT_EQ(h.in->metrics().TickLatency, 0);
}

// Steps are offsets from t0, not cumulative. A block runs only once 60 s of live clock have passed
// since the previous block, and stepping back to -240 s does not reset that mark. So 119 s (59 s
// after the 60 s block) and 90 s both wait, and 120 s runs the third block. Each block adds one
// minute for the lit light.
TEST(Intel, TheMinuteBlockWaitsForSixtySecondsOfLiveClock) {
  testing::Harness h;
  // An empty directory runs the Intel purely in memory.
  h.dir = "";
  h.Start();
  h.live.obs["light.a"] = testing::Device("light.a", live::kKindLight, true);
  base::Time t0 = h.live.now;
  struct Step {
    base::Duration at;  // from t0
    std::int64_t minutes;
  } steps[] = {
      {seconds(0), 1},    // the first tick runs the block
      {seconds(30), 1},   // 30 s later: not yet
      {seconds(60), 2},   //
      {seconds(-240), 2},  // the clock steps back: held
      {seconds(119), 2},   // 59 s after the last block
      {seconds(90), 2},
      {seconds(120), 3},
      {seconds(150), 3},
  };
  for (const Step& s : steps) {
    h.live.now = t0.Add(s.at);
    h.in->Tick();
    EXPECT_EQ(h.in->UsageToday("light.a"), s.minutes) << base::FormatDuration(s.at);
  }
}

// Starts at 23:58:30 in a +05:30 zone. Each step adds a visit ended 100 days earlier and expects
// it pruned only when the block's local date differs from the previous block's. The two UTC steps
// fall at 05:29:30 and 05:30:30 on 1 June local time, the same date as the step before, so nothing
// is pruned.
TEST(Intel, DailyMaintenanceFollowsTheHomeZonesDate) {
  base::TimeZone zone = *base::TimeZone::Load("Asia/Kolkata");  // UTC+05:30
  testing::Harness h;
  h.dir = "";
  h.live.now = zone.FromLocal(2024, 5, 31, 23, 58, 30);
  h.Start({}, zone);
  h.in->Tick();  // the first block: maintenance
  // Emits a five-minute visit starting 100 days back, old enough for daily maintenance to drop;
  // h.Done() then shows whether it survived.
  auto oldVisit = [&] {
    base::Time start = h.live.now.Add(-hours(24 * 100));
    h.live.Emit(testing::Event(live::kRoomBecameOccupied, "r", start));
    h.live.Emit(testing::Event(live::kRoomBecameEmpty, "r", start.Add(minutes(5))));
  };
  struct Step {
    base::Time at;
    bool pruned;
  } steps[] = {
      {zone.FromLocal(2024, 5, 31, 23, 59, 30), false},
      {zone.FromLocal(2024, 6, 1, 0, 0, 30), true},   // the local date changed
      {base::Time::Unix(1717199970), false},          // 2024-05-31T23:59:30Z
      {base::Time::Unix(1717200030), false},          // 2024-06-01T00:00:30Z: not the home's midnight
  };
  for (const Step& s : steps) {
    oldVisit();
    h.live.now = s.at;
    h.in->Tick();
    EXPECT_EQ(h.Done().empty(), s.pruned) << base::FormatRFC3339(zone.In(s.at));
    // Clears the visits between steps so each step judges only its own, while the tick marks stay.
    h.in->ForgetPersonal();
  }
}

// The first tick's maintenance saves one minute at 10:57, and the 10:58 and 10:59 blocks count
// only in memory. The 11:00 block, at minute zero of the local clock, saves all four. The file and
// directory must come out 0644 and 0755.
TEST(Intel, UsageIsSavedAtMinuteZeroOfTheClock) {
  base::TimeZone local = *base::TimeZone::Load("Local");
  testing::Harness h;
  base::Time t = local.FromLocal(2024, 5, 31, 10, 57, 30);
  h.live.now = t;
  h.Start();
  h.live.obs["light.a"] = testing::Device("light.a", live::kKindLight, true);
  std::string path = base::JoinPath(h.dir, kUsageFile);
  // The saved powered minutes of light.a's first day, or 0 while usage.json has no entry for it.
  auto saved = [&] {
    UsageDoc d = *base::DecodeJsonAs<UsageDoc>(*base::ReadFile(path));
    return d.Days.count("light.a") ? d.Days["light.a"].begin()->second.PoweredMinutes : 0;
  };
  h.in->Tick();  // 10:57, the first block's maintenance saves
  EXPECT_EQ(saved(), 1);
  for (int minute : {58, 59}) {
    h.live.Advance(minutes(1));
    h.in->Tick();
    EXPECT_EQ(saved(), 1) << minute;
  }
  h.live.Advance(minutes(1));
  h.in->Tick();  // 11:00
  EXPECT_EQ(saved(), 4);
  EXPECT_EQ(base::Stat(path)->mode, 0644u);
  EXPECT_EQ(base::Stat(h.dir)->mode, 0755u);
}

// Seeds four model files, then gathers usage, one completed visit and event metrics. After
// ForgetPersonal only relations.json and zones.json may remain in the directory, the learned state
// must be empty, and the flags, topology and attention sources must be unchanged.
TEST(Intel, ForgettingKeepsZonesRelationsAndSwitches) {
  testing::Harness h;
  for (const char* name : {"zones.json", "relations.json", "routines.json", "rollups.jsonl"})
    ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir, name), "{}").ok());
  Flags f;
  f.Suggestions = false;
  h.Start(f);
  h.live.obs["light.a"] = testing::Device("light.a", live::kKindLight, true);
  h.in->SetTopology({{"a", "b"}});
  h.in->AddAttentionSource([] { return std::vector<AttentionItem>{}; });
  h.in->Tick();
  h.Emit(live::kRoomBecameOccupied, "bath", h.live.now.Add(-minutes(5)));
  h.Emit(live::kRoomBecameEmpty, "bath", h.live.now.Add(-minutes(3)));
  ASSERT_EQ(h.Done().size(), 1u);
  ASSERT_GT(h.in->metrics().EventsSeen, 0);

  h.in->ForgetPersonal();
  EXPECT_EQ(names(h.dir), (std::vector<std::string>{"relations.json", "zones.json"}));
  EXPECT_TRUE(h.Done().empty());
  EXPECT_TRUE(h.in->Transitions(10).empty());
  EXPECT_EQ(h.in->UsageToday("light.a"), 0);
  EXPECT_EQ(h.in->metrics().EventsSeen, 0);
  EXPECT_EQ(h.in->flags(), f);
  EXPECT_EQ(h.in->topology().Pairs().size(), 1u);
  EXPECT_EQ(h.in->attentionSources().size(), 1u);
  // The tick's marks stay: no new minute block 30 s on.
  h.live.Advance(seconds(30));
  h.in->Tick();
  EXPECT_EQ(h.in->UsageToday("light.a"), 0);
}

// Without a directory ForgetPersonal still clears memory: the visit before it is gone, only the
// visit after it counts, and the harness's temporary directory stays empty.
TEST(Intel, WithoutADirectoryEverythingLivesInMemory) {
  testing::Harness h;
  h.dir = "";
  h.Start();
  h.live.obs["light.a"] = testing::Device("light.a", live::kKindLight, true);
  h.in->Tick();
  h.Emit(live::kRoomBecameOccupied, "bath", h.live.now);
  h.Emit(live::kRoomBecameEmpty, "bath", h.live.now.Add(minutes(2)));
  h.in->ForgetPersonal();
  h.Emit(live::kRoomBecameOccupied, "bath", h.live.now.Add(minutes(3)));
  h.Emit(live::kRoomBecameEmpty, "bath", h.live.now.Add(minutes(4)));
  EXPECT_EQ(h.Done().size(), 1u);
  EXPECT_TRUE(names(h.tmp.path()).empty());
}

// With Episodes off, both events still count and are timed, but no episode is kept. The Metrics
// JSON uses camelCase keys, starting with eventsSeen and ending with lastTickLatencyNs.
TEST(Intel, EveryEventCountsWhateverTheSwitches) {
  testing::Harness h;
  h.dir = "";
  Flags f;
  f.Episodes = false;
  h.Start(f);
  h.Emit(live::kRoomBecameOccupied, "bath", h.live.now);
  h.Emit(live::kLightTurnedOn, "bath", h.live.now);
  Metrics m = h.in->metrics();
  EXPECT_EQ(m.EventsSeen, 2);
  EXPECT_GE(m.MaxEventLatency, m.LastEventLatency);
  EXPECT_TRUE(h.in->Episodes({.IncludeActive = true}).empty());
  // With no visits every transition has no prior room.
  EXPECT_EQ(h.in->Transitions(1).at(0).Reasons, std::vector<std::string>{"no_prior_room"});
  std::string json = *base::ToJson(m);
  EXPECT_TRUE(json.starts_with(R"({"eventsSeen":2,"episodesCompleted":0,"episodesInvalidated":0,)")) << json;
  EXPECT_NE(json.find(R"("automationRapidOverrides":0)"), std::string::npos);
  EXPECT_NE(json.find(R"("lastTickLatencyNs":0})"), std::string::npos);
}

// The handler registered on the fake engine must not reach the destroyed Intel; the test passes
// when the emit after reset does not crash.
TEST(Intel, TheHandlerOutlivesNoIntelligence) {
  testing::FakeLive live;
  std::shared_ptr<Intel> in = Intel::New(live, "", base::TimeZone::UTC(), {}, base::Logger(base::DiscardSink()));
  ASSERT_EQ(live.handlers.size(), 1u);
  in.reset();
  live.Emit(testing::Event(live::kRoomBecameOccupied, "bath", live.now));  // nobody is there to hear it
}

// At 23:30 UTC the first block counts a minute on 31 May. Switching to Shanghai makes today 1 June
// there, so UsageToday reads 0 until the next block adds one. The first record of Usage(2) still
// shows both minutes.
TEST(Intel, TheHomeZoneCanChange) {
  testing::Harness h;
  h.dir = "";
  h.live.now = base::Time::Unix(1717198200);  // 2024-05-31T23:30:00Z
  h.Start();
  h.live.obs["light.a"] = testing::Device("light.a", live::kKindLight, true);
  h.in->Tick();
  EXPECT_EQ(h.in->UsageToday("light.a"), 1);
  h.in->SetZone(*base::TimeZone::Load("Asia/Shanghai"));  // 2024-06-01 07:30 there
  EXPECT_EQ(h.in->zone().name(), "Asia/Shanghai");
  EXPECT_EQ(h.in->UsageToday("light.a"), 0);
  h.live.Advance(minutes(1));
  h.in->Tick();
  EXPECT_EQ(h.in->UsageToday("light.a"), 1);
  EXPECT_EQ(h.in->Usage(2).at(0).PoweredMinutes, 2);
}

}  // namespace
}  // namespace tarvel::intel
