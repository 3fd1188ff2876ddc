/*
 * Exercises RoutineModel on in-memory models in a UTC home. The tests cover how a pattern's
 * center, window, spread, consistency, status and strength come out, including the wrap across
 * midnight. They also check which days are eligible, what events and episodes record, and pruning.
 * A harness then checks the saved file, that a refused file is set aside, and that forgetting
 * removes the file.
 */
#include "intel/routines.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Monday 2024-06-03, 12:00 UTC; the home is in UTC.
const base::Time Monday = base::Time::Unix(1717416000);
const base::Time Midnight = base::Time::Unix(1717372800);  // 2024-06-03T00:00:00Z

class RoutineTest : public ::testing::Test {
 protected:
  // An empty path keeps the model in memory, and log output is discarded.
  RoutineModel m_{"", zone_, base::Logger(base::DiscardSink())};
  HomeZone zone_{base::TimeZone::UTC()};
  // A sample of key at minute of the day, daysAgo days before Monday.
  void at(const std::string& key, int daysAgo, int minute) {
    // A sample at the given minute past local midnight of the date daysAgo days before Monday.
    m_.add(key, Midnight.Add(hours(-24 * daysAgo)).Add(minutes(minute)));
  }
  void days(int first, int last) {  // eligible plain days
    // These days get no sample, so they count as eligible days without a match and lower the
    // consistency.
    for (int d = first; d <= last; d++) m_.day(Midnight.Add(hours(-24 * d)));
  }
};

// Five dates give exactly the five eligible days needed. 07:05 (425) is within 20 minutes of every
// sample, so it wins the tie as the smallest minute. The offsets 5, 15, 0, 10, 20 give a center of
// 07:15 and a spread of 7.1. LastObserved is today's midnight, half a day ago, so no decay
// applies.
TEST_F(RoutineTest, FiveMorningsMakeAPattern) {
  int mins[] = {7 * 60 + 10, 7 * 60 + 20, 7 * 60 + 5, 7 * 60 + 15, 7 * 60 + 25};
  for (int i = 0; i < 5; i++) at("light_on:light.kitchen", 4 - i, mins[i]);
  std::vector<HomeRoutinePattern> p = m_.patterns(Monday);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Group, "all");
  EXPECT_EQ(p[0].Center, "07:15");
  EXPECT_EQ(p[0].From, "07:05");
  EXPECT_EQ(p[0].To, "07:25");
  EXPECT_EQ(p[0].Samples, 5);
  EXPECT_EQ(p[0].Eligible, 5);
  EXPECT_DOUBLE_EQ(p[0].Consistency, 1);
  EXPECT_DOUBLE_EQ(p[0].SpreadMin, 7.1);
  EXPECT_EQ(p[0].Status, "active");
  EXPECT_DOUBLE_EQ(p[0].Strength, 1);  // seen today
  EXPECT_EQ(p[0].Kind, "light_on");
  EXPECT_EQ(p[0].Subject, "light.kitchen");
  EXPECT_EQ(p[0].ID, hashID({"routine", "light_on:light.kitchen", "all"}));
  EXPECT_EQ(p[0].LastObserved, Midnight);
  EXPECT_EQ(p[0].Explanation, "occurred on 5 of the last 5 days between 07:05 and 07:25");

  RoutineModel four("", zone_, base::Logger(base::DiscardSink()));
  // Four dates are one short of the five eligible days needed.
  for (int i = 0; i < 4; i++) four.add("away", Midnight.Add(hours(-24 * i)).Add(minutes(480)));
  EXPECT_TRUE(four.patterns(Monday).empty());
}

// Every candidate matches all five days, so 00:10 wins as the smallest minute. The three 23:50
// samples become offsets of -20, the mean is -12, and the center is hhmm(-2).
TEST_F(RoutineTest, ACenterAcrossMidnight) {
  for (int d : {1, 3, 5}) at("quiet_night:bed", d, 23 * 60 + 50);
  for (int d : {2, 4}) at("quiet_night:bed", d, 10);
  std::vector<HomeRoutinePattern> p = m_.patterns(Monday);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Center, "23:58");
  EXPECT_EQ(p[0].From, "23:50");
  EXPECT_EQ(p[0].To, "00:10");
  // Halves round away from zero and then wrap into the day.
  EXPECT_EQ(hhmm(-0.5), "23:59");
  EXPECT_EQ(hhmm(1439.5), "00:00");
}

TEST_F(RoutineTest, WeakeningAndFading) {
  // 15 eligible days (14 .. 0 days ago): the first 8 match, then 2 of the last 7.
  days(0, 14);
  // The eight matches (dates 14 to 7) and the matches on dates 3 and 0 give 10 of 15 days. Only 3
  // and 0 fall in the last seven days (6 to 0), and 2/7 is below 0.35.
  for (int d = 14; d >= 7; d--) at("occupied:bath", d, 420);
  for (int d : {3, 0}) at("occupied:bath", d, 420);
  std::optional<HomeRoutinePattern> p = m_.pattern("occupied:bath", "all", Monday);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->Consistency, 0.67);
  EXPECT_EQ(p->Status, "weakening");
  // A third recent match gives 3/7 = 0.43, enough to be active.
  at("occupied:bath", 1, 420);
  EXPECT_EQ(m_.pattern("occupied:bath", "all", Monday)->Status, "active");

  // Last seen 8 days ago: the consistency × e^-1.
  RoutineModel old("", zone_, base::Logger(base::DiscardSink()));
  // Six dates, 8 to 13 days before the query time, make six eligible days, all of them matching.
  // That is too few for the seven-day check, and the last one is exactly 8 days old.
  for (int d = 8; d <= 13; d++) old.add("away", Midnight.Add(hours(-24 * d)).Add(minutes(480)));
  std::optional<HomeRoutinePattern> o = old.pattern("away", "all", Midnight);
  ASSERT_TRUE(o);
  EXPECT_DOUBLE_EQ(o->Strength, round2(std::exp(-1.0)));
}

// Dates 0 to 9 back from Monday include two Saturdays and two Sundays. Over all days 5 of 10 is
// 0.5, below 0.6, so "all" yields nothing and "weekdays" yields 5 of 6. All five samples fall at
// 390, so From equals To.
TEST_F(RoutineTest, WeekdayOnlyKeysAndEligibleDays) {
  // Ten days, four of them at a weekend: the light on at 06:30 on five of the six
  // weekdays, never at weekends (5 of 10 days over all).
  days(0, 9);
  for (int d : {0, 3, 4, 5, 6}) at("light_on:light.hall", d, 390);
  std::vector<HomeRoutinePattern> p = m_.patterns(Monday);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Group, "weekdays");
  EXPECT_EQ(p[0].Explanation, "occurred on 5 of the last 6 weekdays between 06:30 and 06:30");

  RoutineModel m("", zone_, base::Logger(base::DiscardSink()));
  // The guest event excludes 2024-06-02. 2024-06-01 is away 12 hours with no occupancy, so it is
  // skipped. 2024-05-31 is occupied as well, so it stays eligible.
  live::HomeEvent guest = testing::Event(live::kLightTurnedOn, "", Midnight.Add(hours(-24)), {"light.a"});
  m.event(guest, "guest");
  m.day(Midnight.Add(hours(-48))).AwayHours = 12;
  m.day(Midnight.Add(hours(-72))).AwayHours = 12;
  m.day(Midnight.Add(hours(-72))).Occupied = true;
  EXPECT_EQ(m.eligibleDays(Monday, "all"), std::vector<std::string>{"2024-05-31"});
}

TEST_F(RoutineTest, WhatTheEventsRecord) {
  auto ev = [](std::string_view type, std::string cause) {
    live::HomeEvent e = testing::Event(type, "hall", Monday, {"light.hall"});
    if (!cause.empty()) e.Payload["cause"] = base::Json(cause);
    return e;
  };
  // An automation cause records no sample, although the day itself is still created.
  EXPECT_FALSE(m_.event(ev(live::kLightTurnedOn, "tarvel_automation"), "home"));
  EXPECT_TRUE(m_.doc().Keys.empty());
  EXPECT_TRUE(m_.event(ev(live::kLightTurnedOn, "device"), "home"));
  // With no cause there is still a sample, but the method returns false.
  EXPECT_FALSE(m_.event(ev(live::kLightTurnedOn, ""), "home"));      // a sample, no note
  EXPECT_FALSE(m_.event(ev(live::kLightTurnedOff, "ha_user"), "home"));
  EXPECT_EQ(m_.doc().Keys.at("light_on:light.hall").at("2024-06-03").size(), 2u);
  EXPECT_EQ(m_.doc().Keys.at("light_off:light.hall").at("2024-06-03").size(), 1u);
  // The two samples already there plus twelve more are capped at 12.
  for (int i = 0; i < 12; i++) m_.event(ev(live::kLightTurnedOn, "ha_user"), "home");
  EXPECT_EQ(m_.doc().Keys.at("light_on:light.hall").at("2024-06-03").size(), 12u);
  // The vacation mode marks the day excluded, and the occupancy event marks it occupied.
  m_.event(testing::Event(live::kRoomBecameOccupied, "hall", Monday), "vacation");
  EXPECT_TRUE(m_.doc().Days.at("2024-06-03").Occupied);
  EXPECT_TRUE(m_.doc().Days.at("2024-06-03").Excluded);
  EXPECT_TRUE(m_.doc().Days.at("2024-06-03").Weekend == false);
}

TEST_F(RoutineTest, WhatTheEpisodesRecord) {
  Episode visit;
  visit.Kind = std::string(kRoomVisit);
  visit.State = std::string(kCompleted);
  visit.Rooms = {"bath"};
  visit.Start = Monday;
  // The visit's room is reported as suspect, so no sample is taken.
  m_.episode(visit, [](std::string_view room) { return room == "bath"; });  // a suspect sensor
  EXPECT_TRUE(m_.doc().Keys.empty());
  m_.episode(visit, [](std::string_view) { return false; });
  EXPECT_EQ(m_.doc().Keys.count("occupied:bath"), 1u);
  Episode away;
  away.Kind = std::string(kAway);
  away.State = std::string(kCompleted);
  away.Start = Midnight.Add(hours(22));
  // The hours beginning 22:00 and 23:00 fall on 2024-06-03, and those beginning 00:00 and 01:00
  // fall on 2024-06-04.
  away.End = away.Start.Add(hours(3)).Add(minutes(1));  // 22:00, 23:00, 00:00, 01:00 begin
  m_.episode(away, nullptr);
  EXPECT_EQ(m_.doc().Days.at("2024-06-03").AwayHours, 2);
  EXPECT_EQ(m_.doc().Days.at("2024-06-04").AwayHours, 2);
  EXPECT_EQ(m_.doc().Keys.at("away").at("2024-06-03"), std::vector<int>{22 * 60});
  Episode shower = visit;
  shower.Kind = std::string(kPossibleShower);
  m_.episode(shower, nullptr);
  // An invalidated episode records nothing.
  shower.State = std::string(kInvalidated);
  shower.Kind = std::string(kPossibleCooking);
  m_.episode(shower, nullptr);
  EXPECT_EQ(m_.doc().Keys.count("possible_shower:bath"), 1u);
  EXPECT_EQ(m_.doc().Keys.count("possible_cooking:bath"), 0u);

  // The cutoff is 28 days before 2024-07-01, which is 2024-06-03, so both days stay.
  m_.prune(Monday.Add(hours(24 * 28)));  // 2024-07-01: keeps 2024-06-03 and later
  EXPECT_EQ(m_.doc().Days.size(), 2u);
  EXPECT_EQ(m_.doc().Keys.count("away"), 1u);
  // Now the cutoff is 2024-06-04. Every key had its samples only on 2024-06-03, so all keys go,
  // while the day record 2024-06-04 remains from the away hours.
  m_.prune(Monday.Add(hours(24 * 29)));
  EXPECT_EQ(m_.doc().Days.size(), 1u);
  EXPECT_TRUE(m_.doc().Keys.empty());
}

TEST(RoutineFileTest, TheDailySaveWritesAndAForeignFileIsSetAside) {
  // A missing file, then texts that are each refused: null, the wrong schema version, no keys, no
  // days, and a key whose value is not a date map.
  for (const char* text : {"", "null", R"({"schemaVersion":2,"days":{},"keys":{}})", R"({"schemaVersion":1,"days":{}})",
                           R"({"schemaVersion":1,"keys":{}})", R"({"schemaVersion":1,"days":{},"keys":{"a":5}})"}) {
    SCOPED_TRACE(text);
    testing::Harness h;
    h.live.now = Monday;
    std::string path = base::JoinPath(h.dir, kRoutinesFile);
    if (*text != 0) {
      ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
    }
    // The model starts empty in every case. One hand-switched light at noon is recorded as minute
    // 720, and Tick writes the file.
    h.Start();
    h.Emit(live::kLightTurnedOn, "hall", Monday, {"light.hall"}, {{"cause", base::Json("ha_user")}});
    h.in->Tick();
    // Weekend is false because the date is a Monday. The other day fields are false or zero and
    // are omitted.
    EXPECT_EQ(*base::ReadFile(path), R"({
 "schemaVersion": 1,
 "days": {
  "2024-06-03": {
   "weekend": false
  }
 },
 "keys": {
  "light_on:light.hall": {
   "2024-06-03": [
    720
   ]
  }
 }
})");
    // A file that existed beforehand is set aside with its exact text; when there was none,
    // nothing is set aside.
    std::vector<std::string> aside = testing::SetAside(h.dir, kRoutinesFile);
    ASSERT_EQ(aside.size(), *text != 0 ? 1u : 0u);
    for (const std::string& name : aside) EXPECT_EQ(*base::ReadFile(base::JoinPath(h.dir, name)), text);
    h.in->ForgetPersonal();
    EXPECT_FALSE(base::Exists(path));
  }
}

}  // namespace
}  // namespace tarvel::intel
