/*
 * Drives UsageModel through the harness with a fake live engine. The fixture writes observations
 * and raw media states into the engine and advances its clock one minute per Tick. The tests cover
 * a light's powered time, a media player's playing minutes, the 10-minute drop-out grace, a
 * session across local midnight, summaries and pruning over a preloaded file, and files that fail
 * to load being set aside at the next save.
 */
#include "intel/usage.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const base::Time T0 = base::Time::Unix(1717149630);  // 2024-05-31T10:00:30Z

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.live.names = {{"living", "客厅"}};
    h_.live.now = T0;
  }
  void set(const std::string& entity, std::string_view kind, std::optional<bool> on,
           std::string_view quality = live::kQualityOK, base::Time changed = base::Time()) {
    live::Observation& o = h_.live.obs[entity];
    o.EntityID = entity;
    // Giving switches no room makes them reachable only through the roomless observation list.
    o.RoomID = entity.starts_with("switch.") ? "" : "living";  // switches here have no room
    o.Kind = std::string(kind);
    o.On = on;
    o.Quality = std::string(quality);
    o.Changed = changed;
  }
  // Only media players read this raw state, and only "playing" counts as active.
  void playing(const std::string& entity, bool yes) { h_.live.raw[entity].state = yes ? "playing" : "idle"; }
  // n ticks a minute apart, the first at the current time.
  void minutesOf(int n) {
    for (int i = 0; i < n; i++) {
      // Ticking before advancing counts the current minute first, so n calls cover n minutes
      // starting at now.
      h_.in->Tick();
      h_.live.Advance(minutes(1));
    }
  }
  testing::Harness h_;
};

TEST_F(UsageTest, ALightOnFor90MinutesIsPoweredTimeOnly) {
  h_.Start();
  set("light.living", live::kKindLight, true);
  // Ninety ticks on give 90 minutes. The next tick sees the light off and closes the session at T0
  // + 90 min, the time of that tick.
  minutesOf(90);
  set("light.living", live::kKindLight, false);
  minutesOf(1);
  EXPECT_EQ(h_.in->UsageToday("light.living"), 90);
  EXPECT_EQ(h_.in->UsageToday("light.never"), 0);
  std::vector<UsageSummary> sum = h_.in->Usage(1);
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0].PoweredMinutes, 90);
  EXPECT_EQ(sum[0].ActiveMinutes, 0);
  EXPECT_FALSE(sum[0].ActiveKnown);
  EXPECT_EQ(sum[0].Room, "living");
  EXPECT_EQ(sum[0].Note, "powered time only: Tarvel cannot tell whether it was actually in use");
  std::vector<UsageSession> s = h_.in->Sessions("light.living", 0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Start, T0);
  EXPECT_EQ(*s[0].End, T0.Add(minutes(90)));
  EXPECT_EQ(s[0].Room, "living");
}

TEST_F(UsageTest, AMediaPlayerCountsItsPlayingMinutes) {
  h_.Start();
  set("media_player.tv", live::kKindMedia, true);
  playing("media_player.tv", false);
  // Ten idle minutes then twenty playing minutes give 30 powered and 20 active minutes.
  minutesOf(10);
  playing("media_player.tv", true);
  minutesOf(20);
  std::vector<UsageSession> open = h_.in->Sessions("media_player.tv", 5);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_FALSE(open[0].End);  // on right now: the open session first
  EXPECT_EQ(open[0].ActiveMinutes, 20);
  set("media_player.tv", live::kKindMedia, false);
  minutesOf(1);
  UsageSummary sum = h_.in->Usage(7).at(0);
  EXPECT_EQ(sum.PoweredMinutes, 30);
  EXPECT_EQ(sum.ActiveMinutes, 20);
  EXPECT_TRUE(sum.ActiveKnown);
  EXPECT_EQ(sum.Note, "powered = on; active = playing");
  EXPECT_TRUE(h_.in->Sessions("media_player.tv", 5).at(0).ActiveKnown);
}

TEST_F(UsageTest, ADropOutKeepsTheSessionForTenMinutes) {
  h_.Start();
  // Each pass starts on a new switch with the clock running on. Three minutes are counted, then
  // the switch drops out. At 5 minutes the grace holds the session, and one more minute gives 4.
  // At 15 minutes, the tick that comes 10 minutes after the drop-out closes the session at the
  // drop-out time. The return then opens a second session, which also adds one minute for a total
  // of 4.
  for (int gone : {5, 15}) {
    SCOPED_TRACE(gone);
    std::string id = "switch.s" + std::to_string(gone);
    set(id, live::kKindSwitch, true);
    base::Time start = h_.live.now;
    minutesOf(3);
    base::Time dropped = h_.live.now;
    set(id, live::kKindSwitch, std::nullopt, live::kQualityUnavailable, dropped);
    minutesOf(gone);
    set(id, live::kKindSwitch, true, live::kQualityOK, h_.live.now);
    minutesOf(1);
    set(id, live::kKindSwitch, false);
    minutesOf(1);
    std::vector<UsageSession> s = h_.in->Sessions(id, 0);
    if (gone == 5) {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].Start, start);
    } else {
      // Sessions come newest first, so s[1] is the session that ended with the drop-out.
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(*s[1].End, dropped);  // ended when it went unavailable
    }
    EXPECT_EQ(h_.in->UsageToday(id), 4);
  }
}

TEST_F(UsageTest, ASessionAcrossMidnightCountsOnBothDates) {
  base::TimeZone zone = *base::TimeZone::Load("Asia/Shanghai");
  // Starting at 23:50 local, the 20 ticks fall ten before local midnight and ten after.
  // UsageToday, asked at 00:11, sees only the new date's 10, while a two-day summary sees all 20.
  h_.live.now = zone.FromLocal(2024, 5, 31, 23, 50, 0);
  h_.Start({}, zone);
  set("light.living", live::kKindLight, true);
  minutesOf(20);
  set("light.living", live::kKindLight, false);
  minutesOf(1);
  EXPECT_EQ(h_.in->UsageToday("light.living"), 10);
  EXPECT_EQ(h_.in->Usage(2).at(0).PoweredMinutes, 20);
  EXPECT_EQ(h_.in->Sessions("", 0).size(), 1u);
  std::string text = *base::ReadFile(base::JoinPath(h_.dir, kUsageFile));
  UsageDoc doc = *base::DecodeJsonAs<UsageDoc>(text);
  EXPECT_EQ(doc.Days.at("light.living").at("2024-05-31").PoweredMinutes, 10);
  // Saved by the midnight block, the new date's first minute counted.
  EXPECT_EQ(doc.Days.at("light.living").at("2024-06-01").PoweredMinutes, 1);
}

TEST_F(UsageTest, SummariesAndPruningCountLocalDates) {
  UsageDoc doc;
  // light.a's 5 minutes fall within the seven-day window and its 100 minutes fall on the day
  // before it. light.b lies outside seven days but inside twelve, and light.old lies outside both.
  doc.Days["light.a"] = {{"2024-05-25", {5, 0, false}}, {"2024-05-24", {100, 0, false}}};
  doc.Days["light.b"] = {{"2024-05-20", {7, 0, false}}};
  doc.Days["light.old"] = {{"2024-04-25", {9, 0, false}}, {"2024-04-26", {3, 0, false}}};
  // 300 sessions fill the cap exactly: the save keeps all of them, while a query with limit 0
  // answers the default 50.
  for (int i = 0; i < 300; i++) doc.Sessions.push_back({"light.a", "", T0.Add(-hours(i)), T0, 0, false});
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h_.dir, kUsageFile), *base::ToJson(doc)).ok());
  h_.Start();
  std::vector<UsageSummary> week = h_.in->Usage(7);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].Entity, "light.a");
  EXPECT_EQ(week[0].PoweredMinutes, 5);
  EXPECT_EQ(week[0].Days, 7);
  // Zero days becomes one, meaning today only, and no record exists for today.
  EXPECT_EQ(h_.in->Usage(0).size(), 0u);
  EXPECT_EQ(h_.in->Usage(12).size(), 2u);

  h_.in->Tick();  // the first minute block prunes to 35 days
  UsageDoc saved = *base::DecodeJsonAs<UsageDoc>(*base::ReadFile(base::JoinPath(h_.dir, kUsageFile)));
  EXPECT_EQ(saved.Days.at("light.old").size(), 1u);  // 2024-04-25 is 36 days old
  EXPECT_EQ(saved.Days.at("light.old").count("2024-04-26"), 1u);
  EXPECT_EQ(saved.Sessions.size(), 300u);
  EXPECT_EQ(h_.in->Sessions("", 0).size(), 50u);
}

TEST_F(UsageTest, AFileThatIsNotOursIsSetAsideAtTheNextSave) {
  // The four texts are not JSON, carry an unknown schema version, lack the days object, or hold a
  // field of the wrong type; each one leaves the model empty.
  for (const char* text : {"not json", R"({"schemaVersion":2,"days":{"light.a":{}}})", R"({"schemaVersion":1})",
                           R"({"schemaVersion":1,"days":{"light.a":{"2024-05-31":{"poweredMinutes":"x"}}}})"}) {
    SCOPED_TRACE(text);
    testing::Harness h;
    std::string path = base::JoinPath(h.dir, kUsageFile);
    ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
    h.Start();
    EXPECT_TRUE(h.in->Usage(30).empty());
    h.in->Tick();
    // The tick's save writes a fresh version-1 document, and the refused file is kept beside it
    // with its bytes unchanged.
    EXPECT_TRUE(base::ReadFile(path)->starts_with("{\n \"schemaVersion\": 1,\n"));
    std::vector<std::string> aside = testing::SetAside(h.dir, kUsageFile);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::ReadFile(base::JoinPath(h.dir, aside[0])), text);
  }
}

}  // namespace
}  // namespace tarvel::intel
