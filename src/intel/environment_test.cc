/*
 * Tests the environment history through a fake live engine and through the full intelligence
 * harness. They cover how samples fall into one bucket per room and hour, the 72-mean threshold
 * and the age window of a baseline, the indexes that give the median and 90th percentile, and the
 * bounds of normalReading. The harness tests follow readings, with their baselines, through the
 * intelligence, the history through the daily save and a reload, and the setting aside of files
 * that cannot be used.
 */
#include "intel/environment.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// T0 lies 30 seconds into an hour, so its bucket starts at 1717149600 and a sample one minute
// later joins the same bucket.
const base::Time T0 = base::Time::Unix(1717149630);  // 2024-05-31T10:00:30Z

// Builds the room with the given humidity through testing::Room, then sets the temperature on top.
live::RoomLiveState climate(std::string room, std::optional<double> t, std::optional<double> h = std::nullopt) {
  live::RoomLiveState s = testing::Room(std::move(room), 0, h);
  s.Environment.Temperature = t;
  return s;
}

TEST(EnvHistoryTest, SamplesGoToOneBucketPerRoomAndHour) {
  testing::FakeLive live;
  live.rooms["bath"] = climate("bath", 22, 60);
  live.rooms["hall"] = climate("hall", 19);
  // The cellar reports no metric and the attic is offline, so neither gets an entry; only bath and
  // hall remain, hence the size of 2 below.
  live.rooms["cellar"] = climate("cellar", std::nullopt);  // reports nothing
  live.rooms["attic"] = climate("attic", 30);
  live.rooms["attic"].Freshness = "offline";
  EnvHistory env("", base::Logger(base::DiscardSink()));
  env.sample(live, T0);
  live.rooms["bath"] = climate("bath", 24, 70);
  env.sample(live, T0.Add(minutes(1)));
  // 3600 seconds later lands in the next bucket, which starts at 1717153200.
  env.sample(live, T0.Add(hours(1)));  // the next hour

  ASSERT_EQ(env.doc().Rooms.size(), 2u);
  const std::vector<EnvBucket>& bath = env.doc().Rooms.at("bath");
  ASSERT_EQ(bath.size(), 2u);
  EXPECT_EQ(bath[0].Hour, base::Time::Unix(1717149600));
  EXPECT_EQ(bath[0].N, 2);
  EXPECT_EQ(bath[0].T.N, 2);
  // The two temperature samples, 22 and 24, sum to 46 and set Min 22 and Max 24.
  EXPECT_DOUBLE_EQ(bath[0].T.Sum, 46);
  EXPECT_DOUBLE_EQ(bath[0].T.Min, 22);
  EXPECT_DOUBLE_EQ(bath[0].T.Max, 24);
  EXPECT_DOUBLE_EQ(bath[0].H.Max, 70);
  EXPECT_EQ(bath[1].Hour, base::Time::Unix(1717153200));
  EXPECT_EQ(bath[1].N, 1);
  const EnvBucket& hall = env.doc().Rooms.at("hall")[0];
  // The hall was sampled twice in the first hour with temperature only, so its humidity statistics
  // keep N 0 and their zero defaults.
  EXPECT_EQ(hall.T.N, 2);
  EXPECT_EQ(hall.H.N, 0);
  EXPECT_EQ(hall.L.N, 0);
  EXPECT_DOUBLE_EQ(hall.H.Max, 0);

  EXPECT_EQ(env.history("bath", T0).size(), 1u);  // the first hour started before T0
  EXPECT_EQ(env.history("bath", base::Time()).size(), 2u);
  // The first bath bucket started 30 seconds before T0, so pruning at T0 removes it and keeps the
  // next hour's bucket.
  env.prune(T0);
  ASSERT_EQ(env.doc().Rooms.at("bath").size(), 1u);
  EXPECT_EQ(env.doc().Rooms.at("bath")[0].Hour, base::Time::Unix(1717153200));
  env.prune(T0.Add(hours(2)));
  EXPECT_TRUE(env.doc().Rooms.at("hall").empty());  // the room stays, emptied
}

// Hourly samples of one value, the newest hour 1 hour before now.
EnvHistory hoursOf(testing::FakeLive& live, int n, base::Time now, double value = 21) {
  // Samples lie 1 to n hours before now, one per hour, so their buckets' ages run from 1 hour up
  // to n hours.
  EnvHistory env("", base::Logger(base::DiscardSink()));
  live.rooms["bath"] = climate("bath", value);
  for (int i = n; i >= 1; i--) env.sample(live, now.Add(-hours(i)));
  return env;
}

TEST(EnvHistoryTest, ABaselineNeeds72HourlyMeansOfTheLastWeek) {
  testing::FakeLive live;
  const base::Time now = base::Time::Unix(1717149600);
  // 71 means is one short of the 72 needed.
  EXPECT_FALSE(hoursOf(live, 71, now).baseline("bath", kTemperature, now));
  std::optional<Baseline> b = hoursOf(live, 72, now).baseline("bath", kTemperature, now);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Hours, 72);
  EXPECT_DOUBLE_EQ(b->Median, 21);
  EXPECT_FALSE(hoursOf(live, 72, now).baseline("bath", kHumidity, now));  // no humidity means
  EXPECT_FALSE(hoursOf(live, 72, now).baseline("bath", "pressure", now));
  EXPECT_FALSE(hoursOf(live, 72, now).baseline("kitchen", kTemperature, now));

  // 72 hours of which one is still under way, and 169 of which the oldest is 7 days
  // and 1 hour old: 71 and 168 count.
  EnvHistory under = hoursOf(live, 71, now);
  // Opens a bucket at now; at now plus 30 minutes it is younger than an hour and is left out, so
  // 71 means remain and there is no baseline.
  under.sample(live, now);
  EXPECT_FALSE(under.baseline("bath", kTemperature, now.Add(minutes(30))));
  std::optional<Baseline> week = hoursOf(live, 169, now).baseline("bath", kTemperature, now);
  ASSERT_TRUE(week);
  EXPECT_EQ(week->Hours, 168);
}

TEST(EnvHistoryTest, MedianAndP90AreTheMeansAtTheirIndexes) {
  testing::FakeLive live;
  const base::Time now = base::Time::Unix(1717149600);
  EnvHistory env("", base::Logger(base::DiscardSink()));
  for (int i = 100; i >= 1; i--) {  // means 0.005 .. 0.995 over 100 hours, newest smallest
    live.rooms["bath"] = climate("bath", i / 100.0 - 0.005);
    env.sample(live, now.Add(-hours(i)));
  }
  // Sorted ascending, the 100 means run from 0.005 to 0.995, so index 50 holds 0.505 and index 90
  // holds 0.905.
  std::optional<Baseline> b = env.baseline("bath", kTemperature, now);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->Median, 0.51);  // 0.505 at index 50, two decimals
  EXPECT_DOUBLE_EQ(b->P90, 0.91);     // 0.905 at index 90
}

TEST(EnvHistoryTest, NormalIsWithinToleranceOfTheBaseline) {
  // Temperature tolerance 1.5: usual readings run from 21 - 3 = 18 to 23 + 1.5 = 24.5, and the
  // cases sit on and just past each end.
  const Baseline b{"bath", "temperature", 21, 23, 72};
  struct Case {
    double value;
    bool normal;
  } cases[] = {{24.5, true}, {24.6, false}, {18, true}, {17.9, false}, {21, true}};
  for (const Case& c : cases) EXPECT_EQ(normalReading(kTemperature, c.value, b), c.normal) << c.value;
  const Baseline h{"bath", "humidity", 50, 60, 72};
  // Humidity tolerance 5 gives the range 50 - 10 = 40 up to 60 + 5 = 65.
  EXPECT_TRUE(normalReading(kHumidity, 65, h));
  EXPECT_FALSE(normalReading(kHumidity, 65.1, h));
  EXPECT_FALSE(normalReading(kHumidity, 39.9, h));
}

TEST(EnvHistoryTest, ReadingsCarryTheBaselineAndTheDailySaveKeepsTheHistory) {
  testing::Harness h;
  h.live.now = T0;
  h.live.names = {{"bath", "Bathroom"}, {"hall", "Hall"}};
  h.Start();
  h.live.rooms["bath"] = climate("bath", 26.456);
  h.live.rooms["hall"] = climate("hall", 19);
  // Ticks at T0 and then each hour up to 72 hours later; after the loop the clock stands one hour
  // past the last tick.
  for (int i = 0; i < 73; i++) {  // 73 hourly samples: 72 full hours and the one under way
    h.in->Tick();
    h.live.Advance(hours(1));
  }
  // Stepping back puts now 30 seconds into the last sampled hour; that bucket is younger than an
  // hour, so exactly 72 means count.
  h.live.Advance(-hours(1));
  std::vector<RoomReading> r = h.in->Readings(kTemperature);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Room, "bath");
  EXPECT_EQ(r[0].Name, "Bathroom");
  // The reading 26.456 is reported rounded to two decimals, 26.46.
  EXPECT_DOUBLE_EQ(r[0].Value, 26.46);
  ASSERT_TRUE(r[0].Baseline);
  EXPECT_DOUBLE_EQ(r[0].Baseline->Median, 26.46);
  EXPECT_EQ(r[0].Normal, true);
  EXPECT_EQ(r[1].Room, "hall");
  EXPECT_TRUE(h.in->Readings("pressure").empty());
  EXPECT_EQ(*base::ToJson(r[0]),
            R"({"room":"bath","name":"Bathroom","value":26.46,"baseline":{"room":"bath","metric":"temperature",)"
            R"("median":26.46,"p90":26.46,"hours":72},"normal":true})");

  // The days changed while ticking, so the history was saved; a new hub reads it back.
  EXPECT_EQ(h.in->EnvHistory("bath", base::Time()).size(), 73u);
  h.in->Tick();  // not a new day: the last two samples stay in memory only
  testing::Harness again;
  EnvHistory saved(base::JoinPath(h.dir, kEnvironmentFile), base::Logger(base::DiscardSink()));
  EXPECT_GE(saved.doc().Rooms.at("bath").size(), 60u);
  // The saved file's first bath bucket is the hour of T0.
  EXPECT_EQ(saved.doc().Rooms.at("bath")[0].Hour, base::Time::Unix(1717149600));
  // Forgetting personal data empties the in-memory history and deletes the file.
  h.in->ForgetPersonal();
  EXPECT_TRUE(h.in->EnvHistory("bath", base::Time()).empty());
  EXPECT_FALSE(base::Exists(base::JoinPath(h.dir, kEnvironmentFile)));
}

TEST(EnvHistoryTest, AFileThatIsNotOursIsSetAsideAtTheNextSave) {
  // Four unusable inputs: a non-object, another schema version, rooms given as an array, and an
  // hour that does not decode as a time.
  for (const char* text : {"[1]", R"({"schemaVersion":2,"rooms":{}})", R"({"schemaVersion":1,"rooms":[]})",
                           R"({"schemaVersion":1,"rooms":{"bath":[{"hour":"yesterday"}]}})"}) {
    SCOPED_TRACE(text);
    testing::Harness h;
    std::string path = base::JoinPath(h.dir, kEnvironmentFile);
    ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
    h.live.rooms["bath"] = climate("bath", 21);
    h.Start();
    h.in->Tick();  // the first minute block after a start runs the daily maintenance
    // The refused file contributed nothing, so only the bucket of the new sample exists.
    EXPECT_EQ(h.in->EnvHistory("bath", base::Time()).size(), 1u);
    // The rewritten file holds schema version 1 and the fresh bath bucket.
    EXPECT_TRUE(base::ReadFile(path)->starts_with("{\n \"schemaVersion\": 1,\n \"rooms\": {\n  \"bath\": ["));
    std::vector<std::string> aside = testing::SetAside(h.dir, kEnvironmentFile);
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy keeps the refused file's exact bytes.
    EXPECT_EQ(*base::ReadFile(base::JoinPath(h.dir, aside[0])), text);
  }
}

}  // namespace
}  // namespace tarvel::intel
