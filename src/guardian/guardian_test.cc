#include "guardian/guardian.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "guardian/test_support.h"

namespace tarvel::guardian {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(GuardianFlagsTest, DefaultsAndOverrides) {
  base::TempDir dir = base::TempDir::Make().value();
  std::string path = dir.Join(kGuardianFlagsFile);
  EXPECT_EQ(LoadFlags(path), Flags{});
  EXPECT_EQ(LoadFlags(""), Flags{});
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"weatherActions":false})").ok());
  Flags want;
  want.WeatherActions = false;
  EXPECT_EQ(LoadFlags(path), want);
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"attention":false,"weatherActions":"no"})").ok());
  EXPECT_EQ(LoadFlags(path), Flags{});  // a file that does not decode sets nothing
  ASSERT_TRUE(base::WriteFileAtomic(path, "garbage").ok());
  EXPECT_EQ(LoadFlags(path), Flags{});
}

// A guardian over a fake home in a temporary data directory, with a forecast of rain in
// two hours, an executor that records its calls and the attention sources it registers.
class GuardianTest : public ::testing::Test {
 protected:
  base::TempDir dir = base::TempDir::Make().value();
  testing::FakeHome home;
  base::ManualClock system;
  testing::RecordedLog rec;
  std::vector<std::string> calls;
  std::vector<AttentionSource> sources;
  int fetches = 0;
  std::unique_ptr<Guardian> g;

  void start() {
    GuardianParts p;
    p.home = &home;
    p.dataDir = dir.path();
    p.exec = [this](const base::Context&, const std::string& entity, const std::string& action) {
      calls.push_back(action + " " + entity);
      return ExecResult{ActionOutcome{"success_verified", ""}, base::Ok()};
    };
    p.attention = [this](AttentionSource s) { sources.push_back(std::move(s)); };
    p.log = rec.log;
    p.systemClock = &system;
    g = std::make_unique<Guardian>(std::move(p));
    g->SetForecast([this](const base::Context&) -> base::Result<std::vector<ForecastHour>> {
      fetches++;
      ForecastHour h;
      h.At = home.now.Add(hours(2));
      h.RainProb = 90;
      return std::vector<ForecastHour>{h};
    });
  }
  void tick() { g->Tick(base::Context::Background()); }
  // Moves both clocks: the live one by d, the system one past the forecast's throttle.
  void later(base::Duration d) {
    home.Advance(d);
    system.Advance(std::chrono::minutes(31));
  }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(dir.Join(kGuardianDir), 0700).ok());
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(dir.Join(kGuardianDir), name), text).ok());
  }
};

TEST_F(GuardianTest, TickRunsOncePerMinuteOfLiveTime) {
  start();
  tick();  // the first call always runs
  EXPECT_EQ(fetches, 1);
  later(seconds(30));
  tick();
  EXPECT_EQ(fetches, 1);
  later(seconds(30));
  tick();
  EXPECT_EQ(fetches, 2);
  later(seconds(59));
  tick();
  EXPECT_EQ(fetches, 2);
}

TEST_F(GuardianTest, WeatherActionsFollowTheirSwitch) {
  home.Set("cover.awning", "open", [] {
    base::Json a = base::Json::Object();
    a.Set("device_class", "awning");
    return a;
  }());
  start();
  g->weather().SetPolicy(WeatherPolicy{true});
  Flags f;
  f.WeatherActions = false;
  g->SetFlags(f);
  tick();
  EXPECT_EQ(fetches, 1);  // refreshed regardless
  ASSERT_EQ(g->weather().Suggestions().size(), 1u);
  EXPECT_EQ(g->weather().Suggestions()[0].Kind, "rain_open_cover");
  EXPECT_TRUE(calls.empty());
  g->SetFlags(Flags{});
  later(minutes(1));
  tick();
  later(minutes(1));
  tick();  // done once: no second close
  EXPECT_EQ(calls, std::vector<std::string>{"close cover.awning"});
}

TEST_F(GuardianTest, AttentionItemsAndTheirSwitch) {
  base::Time now = home.now;
  auto at = [](base::Time t) { return "\"" + base::FormatRFC3339(t) + "\""; };
  // A check that found two things (one can be handled) an hour and 59 minutes ago.
  write(kLeaveFile, R"({"schemaVersion":1,"config":{},"last":{"at":)" + at(now.Add(-minutes(119))) +
                        R"(,"trigger":"away_mode","allGood":false,"items":[)"
                        R"({"key":"light_on:light.a","kind":"light_on","name":"A","safeAction":"turnOff","risk":"low"},)"
                        R"({"key":"lock:lock.door","kind":"unlocked","name":"Door","risk":"high"}]}})");
  // Outage reports, newest first: a restart of Home Assistant an hour ago, a partial
  // power cut recovered 23 hours ago, and one from 25 hours ago.
  auto report = [&](const char* id, const char* type, base::Duration ago, bool partial) {
    return std::string(R"({"id":")") + id + R"(","type":")" + type + R"(","evidence":[],"start":)" +
           at(now.Add(-ago - minutes(5))) + R"(,"recovered":)" + at(now.Add(-ago)) +
           R"(,"affected":3,"tracked":5,"items":[],"restored":0,"failed":1,"partial":)" + (partial ? "true" : "false") +
           "}";
  };
  write(kRecoveryFile, R"({"schemaVersion":1,"savedAt":)" + at(now) + R"(,"stable":{},"reports":[)" +
                           report("old", "power_outage", hours(25), false) + "," +
                           report("cut", "power_outage", hours(23), true) + "," +
                           report("ha", "ha_restart", hours(1), false) + R"(],"policy":{"autoLights":true}})");
  start();
  ASSERT_EQ(sources.size(), 3u);  // its own, the cabinet's, the weather's
  std::vector<AttentionEntry> items = sources[0]();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Kind, "leave_home");
  EXPECT_EQ(items[0].Key, "leave:" + base::FormatRFC3339(now.Add(-minutes(119))));
  EXPECT_EQ(items[0].Score, 4.0);
  EXPECT_EQ(items[0].Detail, "2 thing(s) still open or on after leaving; 1 can be handled with one tap");
  EXPECT_EQ(items[0].DetailText.Zh, "出门时还有 2 件事：其中 1 件可以一键处理");
  EXPECT_EQ(items[1].Kind, "recovery");
  EXPECT_EQ(items[1].Key, "recovery:cut");
  EXPECT_EQ(items[1].Ref, "cut");
  EXPECT_EQ(items[1].Severity, "notice");
  EXPECT_EQ(items[1].Score, 3.5);
  EXPECT_EQ(items[1].Since, now.Add(-hours(23)));
  EXPECT_EQ(items[1].DetailText, ReportText(g->recovery().Reports()[1]));

  // A minute later the leave item is two hours old and goes; past a day, the report too.
  home.Advance(minutes(1));
  items = sources[0]();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "recovery");
  home.Advance(hours(1));
  EXPECT_TRUE(sources[0]().empty());

  // With "attention" off no source says anything, though the components still answer.
  home.now = now;
  Flags off;
  off.Attention = false;
  g->SetFlags(off);
  for (const AttentionSource& s : sources) EXPECT_TRUE(s().empty());
  EXPECT_EQ(g->Attention().size(), 2u);
}

}  // namespace
}  // namespace tarvel::guardian
