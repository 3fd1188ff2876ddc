/*
 * Drives the episode tracker through the intelligence, using a test harness whose fake live engine
 * takes room states, beliefs, home mode and clock, and whose Emit sends home events with their own
 * times. Each test then reads finished episodes back and checks kind, state, strength, reasons,
 * attributes and id. The cases cover the brief-pass threshold, suspect-sensor invalidation,
 * shower, cooking, quiet-night, TV and away inference, day-file naming, loading damaged day files,
 * 90-day pruning, query order and limits, and resuming occupied rooms. The loading test writes its
 * day files before h_.Start, so they are what the tracker reads at construction.
 */
#include "intel/episodes.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Belief;
using testing::Room;

const base::Time T0 = base::Time::Unix(1717149600);  // 2024-05-31T10:00:00Z

// Splits a file into its newline-terminated lines. A missing or unreadable file gives no lines,
// and text after the last newline is dropped, so a record without its final newline would go
// uncounted.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return out;
  std::string_view rest = *text;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    out.emplace_back(rest.substr(0, nl));
  return out;
}

class EpisodesTest : public ::testing::Test {
 protected:
  // Room kinds are read from these display names, so the shower, cooking, quiet-night and
  // front-door tests depend on the names given here.
  void SetUp() override {
    h_.live.names = {{"bath", "卫生间"}, {"kitchen", "Kitchen"}, {"bed", "Master Bedroom"},
                     {"living", "客厅"},  {"hall", "玄关"}};
  }
  // One visit of a room from start for d.
  void visit(const std::string& room, base::Time start, base::Duration d) {
    // Only the event times matter to the tracker, so a whole visit of any length can be emitted at
    // once without moving the clock.
    h_.Emit(live::kRoomBecameOccupied, room, start);
    h_.Emit(live::kRoomBecameEmpty, room, start.Add(d));
  }
  // One tick at t, with humidity h in the bathroom.
  void humidity(base::Time t, double h) {
    h_.live.rooms["bath"] = Room("bath", 0, h);
    h_.live.now = t;
    // Intel::Tick runs its minute block, which takes the humidity samples, only when the live
    // clock is at least 60 s past the last block, so callers step t by whole minutes.
    h_.in->Tick();
  }
  testing::Harness h_;
};

TEST_F(EpisodesTest, FortyFourSecondsIsABriefPassFortyFiveAVisit) {
  h_.Start();
  struct Case {
    int secs;
    const char* kind;
    double strength;
    std::vector<std::string> reasons;
  } cases[] = {
      {44, "brief_pass", 0.5, {"room_occupied", "short_stay"}},
      {45, "room_visit", 0.8, {"room_occupied"}},
  };
  base::Time start = T0;
  for (const Case& c : cases) {
    visit("bath", start, seconds(c.secs));
    // Finished episodes come back newest first, so front() is the visit just emitted.
    std::vector<Episode> got = h_.Done();
    ASSERT_FALSE(got.empty());
    const Episode& e = got.front();
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.State, "completed");
    EXPECT_DOUBLE_EQ(e.Strength, c.strength);
    EXPECT_EQ(e.Reasons, c.reasons);
    EXPECT_EQ(e.Attrs.at("durationSec"), base::Json(c.secs));
    // The kind is part of the id, so a brief pass and a visit with the same room and start would
    // get different ids.
    EXPECT_EQ(e.ID, episodeID(c.kind, {"bath"}, start));
    // The two events are the occupied and the empty event of this visit.
    EXPECT_EQ(e.Events.size(), 2u);
    EXPECT_EQ(e.SchemaVersion, 1);
    // Each case starts an hour later so its start, and therefore its id, differs from the previous
    // one.
    start = start.Add(hours(1));
  }
  // Both the brief pass and the visit go through the finished hook, which counts every accepted
  // episode.
  EXPECT_EQ(h_.in->metrics().EpisodesCompleted, 2);
}

TEST_F(EpisodesTest, ASeventeenHourVisitIsInvalidOnlyOnASuspectSensor) {
  h_.Start();
  visit("bed", T0, hours(17));
  // With no suspect sensor in the room's belief, even a 17-hour visit stays completed at the usual
  // 0.8.
  EXPECT_EQ(h_.Done().front().State, "completed");
  EXPECT_DOUBLE_EQ(h_.Done().front().Strength, 0.8);

  // A belief that lists a suspect sensor is what turns the next equally long visit into an
  // invalidated one.
  live::RoomOccupancyBelief b = Belief("bed", live::kOccupied, T0);
  b.Suspect = {"binary_sensor.bed_presence"};
  h_.live.beliefs["bed"] = b;
  // Started a day later so its id differs from the first visit's.
  visit("bed", T0.Add(hours(24)), hours(17));
  Episode e = h_.Done().front();
  EXPECT_EQ(e.Kind, "room_visit");
  EXPECT_EQ(e.State, "invalidated");
  EXPECT_DOUBLE_EQ(e.Strength, 0);
  EXPECT_EQ(e.Reasons, (std::vector<std::string>{"room_occupied", "sensor_suspect"}));
  // Only the second visit reached the invalidated hook.
  EXPECT_EQ(h_.in->metrics().EpisodesInvalidated, 1);
}

TEST_F(EpisodesTest, ABathroomVisitWithAHumidityRiseIsAPossibleShower) {
  h_.Start();
  // The sensor named on the occupied event is carried into the shower episode's entities.
  h_.Emit(live::kRoomBecameOccupied, "bath", T0, {"binary_sensor.bath_presence"});
  humidity(T0.Add(minutes(1)), 55);
  humidity(T0.Add(minutes(2)), 55.5);
  humidity(T0.Add(minutes(3)), 64);  // 9 above the minimum: a rise from the 2-minute sample
  humidity(T0.Add(minutes(4)), 68);
  h_.Emit(live::kRoomBecameEmpty, "bath", T0.Add(minutes(5)));

  std::vector<Episode> showers = h_.Done("possible_shower");
  ASSERT_EQ(showers.size(), 1u);
  const Episode& s = showers.front();
  // The rise is still open after the visit ends, so it shows only when open episodes are asked
  // for.
  std::vector<Episode> open = h_.in->Episodes({.Kind = "humidity_rise", .IncludeActive = true});
  ASSERT_EQ(open.size(), 1u);
  // The rise starts at the 2-minute sample, the last one before the jump.
  EXPECT_EQ(open.front().Start, T0.Add(minutes(2)));
  EXPECT_EQ(s.Start, T0);
  EXPECT_EQ(*s.End, T0.Add(minutes(5)));
  EXPECT_DOUBLE_EQ(s.Strength, 0.7);
  EXPECT_EQ(s.Reasons, (std::vector<std::string>{"bathroom_visit", "humidity_rise", "duration"}));
  // 13 is the peak of 68 minus the minimum of 55.
  EXPECT_EQ(s.Attrs.at("humidityRise").Double(), 13);
  EXPECT_EQ(s.Attrs.at("humidityEpisode"), base::Json(open.front().ID));
  EXPECT_EQ(s.Attrs.at("visit"), base::Json(h_.Done("room_visit").front().ID));
  EXPECT_EQ(s.Entities, std::vector<std::string>{"binary_sensor.bath_presence"});

  // Without a rise only the visit.
  visit("bath", T0.Add(hours(5)), minutes(6));
  EXPECT_EQ(h_.Done("possible_shower").size(), 1u);
  EXPECT_EQ(h_.Done("room_visit").size(), 2u);
}

TEST_F(EpisodesTest, AKitchenVisitIsPossibleCookingStrongerWithAKettle) {
  h_.Start();
  visit("kitchen", T0, minutes(12));
  h_.Emit(live::kRoomBecameOccupied, "kitchen", T0.Add(hours(1)));
  // A kitchen device turning on during the visit adds kitchen_appliance_on and raises the strength
  // from 0.4 to 0.7.
  h_.Emit(live::kDeviceStateChanged, "kitchen", T0.Add(hours(1) + minutes(1)), {"switch.Kitchen_Kettle"},
          {{"on", base::Json(true)}});
  h_.Emit(live::kRoomBecameEmpty, "kitchen", T0.Add(hours(1) + minutes(12)));
  // This 9-minute visit yields no possible_cooking while the 12-minute ones do, so the duration
  // needed lies above 9 minutes and at most 12.
  visit("kitchen", T0.Add(hours(2)), minutes(9));

  std::vector<Episode> got = h_.Done("possible_cooking");
  ASSERT_EQ(got.size(), 2u);
  // got[0] is the newer, kettle visit and got[1] the plain one from T0.
  EXPECT_DOUBLE_EQ(got[0].Strength, 0.7);
  EXPECT_EQ(got[0].Reasons, (std::vector<std::string>{"kitchen_visit", "duration", "kitchen_appliance_on"}));
  EXPECT_DOUBLE_EQ(got[1].Strength, 0.4);
  EXPECT_EQ(got[1].Reasons, (std::vector<std::string>{"kitchen_visit", "duration"}));
}

TEST_F(EpisodesTest, ALongDarkBedroomNightIsAQuietNight) {
  base::TimeZone zone = *base::TimeZone::Load("Asia/Shanghai");
  h_.Start({}, zone);
  auto night = [&](int hour, int minute) {
    base::Time start = zone.FromLocal(2024, 5, 31, hour, minute, 0);
    // The room reads lit when the visit opens and unlit once the light-off event comes, so lights
    // count on for 30 of the 480 minutes from 23:00 to 07:00: 30/480 = 0.0625, stored as 0.06.
    h_.live.rooms["bed"] = Room("bed", 1);
    h_.Emit(live::kRoomBecameOccupied, "bed", start);
    h_.live.rooms["bed"] = Room("bed", 0);
    h_.Emit(live::kLightTurnedOff, "bed", start.Add(minutes(30)));
    h_.Emit(live::kRoomBecameEmpty, "bed", zone.FromLocal(2024, 6, 1, 7, 0, 0));
  };
  night(23, 0);
  std::vector<Episode> got = h_.Done("quiet_night");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Attrs.at("litFraction").Double(), 0.06);
  EXPECT_DOUBLE_EQ(got[0].Strength, 0.6);
  EXPECT_EQ(got[0].Reasons, (std::vector<std::string>{"bedroom_long_stay", "night_hours", "lights_mostly_off"}));
  // The same night pattern starting at 19:30 gives no second quiet_night.
  night(19, 30);
  EXPECT_EQ(h_.Done("quiet_night").size(), 1u);
}

TEST_F(EpisodesTest, ATVOnWhileTheRoomIsOccupied) {
  h_.Start();
  const std::vector<std::string> tv = {"media_player.living_tv"};
  auto session = [&](base::Time on, base::Duration d) {
    h_.Emit(live::kDeviceStateChanged, "living", on, tv, {{"on", base::Json(true)}});
    h_.Emit(live::kDeviceStateChanged, "living", on.Add(d), tv, {{"on", base::Json(false)}});
  };
  h_.Emit(live::kRoomBecameOccupied, "living", T0);
  session(T0.Add(minutes(1)), minutes(30));
  // A 9-minute session wholly inside the visit yields no episode, so a session that short does not
  // count.
  session(T0.Add(hours(1)), minutes(9));
  h_.Emit(live::kRoomBecameEmpty, "living", T0.Add(hours(2)));
  // After the visit ended: the overlap comes from the finished visit.
  session(T0.Add(hours(1) + minutes(45)), minutes(30));

  std::vector<Episode> got = h_.Done("tv_on_while_occupied");
  ASSERT_EQ(got.size(), 2u);
  // The first 30-minute session lies wholly inside the occupied visit: 1800 s of overlap.
  EXPECT_EQ(got[1].Attrs.at("occupiedOverlapSec"), base::Json(1800));
  EXPECT_EQ(got[1].Attrs.at("note"), base::Json(std::string(kTVNote)));
  EXPECT_EQ(got[1].Entities, tv);
  EXPECT_EQ(got[1].Rooms, std::vector<std::string>{"living"});
  EXPECT_DOUBLE_EQ(got[1].Strength, 0.6);
  EXPECT_EQ(got[1].Reasons, (std::vector<std::string>{"tv_on", "room_likely_occupied"}));
  // The last session runs 1:45 to 2:15 and the visit ended at 2:00, so the overlap is 15 minutes,
  // 900 s.
  EXPECT_EQ(got[0].Attrs.at("occupiedOverlapSec"), base::Json(900));
}

TEST_F(EpisodesTest, AwayNeedsTheFrontDoorOrAnAwayMode) {
  h_.Start();
  // Both sensed rooms have read empty since T0; the tick at 25 minutes finds neither a door
  // opening nor an away mode, so no away opens.
  h_.live.beliefs = {{"bed", Belief("bed", live::kEmpty, T0)}, {"living", Belief("living", live::kLikelyEmpty, T0)}};
  h_.live.now = T0.Add(minutes(25));
  h_.in->Tick();
  EXPECT_TRUE(h_.in->Episodes({.Kind = "away", .IncludeActive = true}).empty());

  h_.live.mode = "away";
  // With the mode set to away, the next tick opens away dated from T0, when the rooms became
  // empty, not from the tick.
  h_.live.Advance(seconds(30));
  h_.in->Tick();
  std::vector<Episode> open = h_.in->Episodes({.Kind = "away", .IncludeActive = true});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Start, T0);
  EXPECT_EQ(open[0].State, "active");
  // An away mode gives 0.9; the front door alone gives 0.7 in the next test.
  EXPECT_DOUBLE_EQ(open[0].Strength, 0.9);
  EXPECT_EQ(open[0].Reasons, (std::vector<std::string>{"all_sensed_rooms_empty", "mode_away"}));
  EXPECT_EQ(open[0].Attrs.at("sensedRooms"), base::Json(2));
  EXPECT_TRUE(open[0].Rooms.empty());

  // An occupied event ends away at the event's own time and names the room in the last reason.
  h_.Emit(live::kRoomBecameOccupied, "living", T0.Add(hours(1)));
  std::vector<Episode> done = h_.Done("away");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Reasons.back(), "ended_by_room_occupied:living");
  EXPECT_EQ(*done[0].End, T0.Add(hours(1)));
}

TEST_F(EpisodesTest, TheFrontDoorCountsAnEntranceStillReadingOccupied) {
  h_.Start();
  base::Time left = T0.Add(minutes(1));
  // The entrance still reads likely occupied from the door opening itself, yet the away opens.
  h_.live.beliefs = {{"bed", Belief("bed", live::kEmpty, T0)},
                     {"hall", Belief("hall", live::kLikelyOccupied, left)}};
  h_.Emit(live::kDoorOpened, "hall", left);
  h_.live.now = left.Add(minutes(21));
  h_.in->Tick();
  std::vector<Episode> open = h_.in->Episodes({.Kind = "away", .IncludeActive = true});
  ASSERT_EQ(open.size(), 1u);
  // The away starts at the door opening.
  EXPECT_EQ(open[0].Start, left);
  EXPECT_DOUBLE_EQ(open[0].Strength, 0.7);
  EXPECT_EQ(open[0].Reasons, (std::vector<std::string>{"all_sensed_rooms_empty", "front_door_opened"}));

  // A tick that finds a room occupied ends it.
  h_.live.beliefs["bed"] = Belief("bed", live::kOccupied, left.Add(minutes(30)));
  h_.live.now = left.Add(minutes(31));
  h_.in->Tick();
  std::vector<Episode> done = h_.Done("away");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Reasons.back(), "ended_by_room_occupied");
  EXPECT_EQ(*done[0].End, left.Add(minutes(31)));
}

TEST_F(EpisodesTest, DayFilesAreNamedByTheUTCDateOfTheStart) {
  base::TimeZone zone = *base::TimeZone::Load("Asia/Shanghai");
  h_.Start({}, zone);
  // The local date is June 1 but the UTC date is May 31, and only the May 31 file is written.
  base::Time start = zone.FromLocal(2024, 6, 1, 0, 30, 0);  // 2024-05-31T16:30:00Z
  visit("bath", start, minutes(2));
  std::vector<std::string> got = lines(h_.DayFile("2024-05-31"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(base::Exists(h_.DayFile("2024-06-01")));
  Episode e = *base::DecodeJsonAs<Episode>(got[0]);
  // The id is the hash of kind, room and the RFC 3339 UTC start.
  EXPECT_EQ(e.ID, hashID({"room_visit", "bath", "2024-05-31T16:30:00Z"}));
  EXPECT_EQ(got[0].find('\n'), std::string::npos);
  // Each record is one line whose fields begin with id, kind and state in that order.
  EXPECT_TRUE(got[0].starts_with("{\"id\":\"" + e.ID + "\",\"kind\":\"room_visit\",\"state\":\"completed\"")) << got[0];
}

TEST_F(EpisodesTest, LoadingSkipsWhatDoesNotReadAndKeepsTheRest) {
  Episode good;
  good.ID = episodeID("room_visit", {"bath"}, T0);
  good.Kind = "room_visit";
  good.Rooms = {"bath"};
  good.Start = T0;
  good.End = T0.Add(minutes(3));
  Episode other = good;
  other.ID = "bbbbbbbbbbbbbbbb";
  other.Start = T0.Add(hours(1));
  Episode noID = good;
  noID.ID = "";
  std::string dayDir = base::JoinPath(h_.dir, kEpisodesDir);
  ASSERT_TRUE(base::MkdirAll(dayDir, 0755).ok());
  std::string a = *base::ToJson(good), b = *base::ToJson(other), n = *base::ToJson(noID);
  // The day file holds, in order, an unreadable line, the good record, a line longer than 1 MiB,
  // the good record again, one without an id, one with a numeric id and the other record; only the
  // two distinct readable records survive.
  ASSERT_TRUE(base::WriteFileDurable(h_.DayFile("2024-05-31"),
                                     "garbage\n" + a + "\n" + std::string((1 << 20) + 10, ' ') + "{}\n" + a + "\n" + n +
                                         "\n{\"id\": 5}\n" + b + "\n")
                  .ok());
  // Files in the directory not named by a date sit beside the day file; the count of two holds
  // with them present.
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(dayDir, "notes.jsonl"), b + "\n").ok());
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(dayDir, "other.txt"), "x\n").ok());
  h_.Start();
  std::vector<Episode> got = h_.Done();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, other.ID);
  EXPECT_EQ(got[1].ID, good.ID);
  // A loaded episode is a duplicate when it happens again.
  visit("bath", T0, minutes(3));
  EXPECT_EQ(h_.in->metrics().EpisodesCompleted, 0);
  EXPECT_EQ(h_.Done().size(), 2u);
}

TEST_F(EpisodesTest, DailyMaintenanceDeletesDayFilesOlderThan90Days) {
  h_.Start();
  // Ninety-one days back writes the 2024-03-01 day file, ten days back the 2024-05-21 one.
  visit("bath", T0.Add(-hours(24 * 91)), minutes(3));
  visit("bath", T0.Add(-hours(24 * 10)), minutes(3));
  // A name that only begins with a date is left alone by pruning, however old that date.
  std::string odd = base::JoinPath(base::JoinPath(h_.dir, kEpisodesDir), "1999-01-01-old.jsonl");
  ASSERT_TRUE(base::WriteFileDurable(odd, "").ok());
  ASSERT_TRUE(base::Exists(h_.DayFile("2024-03-01")));
  h_.live.now = T0;
  h_.in->Tick();  // the first minute block runs the daily maintenance
  EXPECT_FALSE(base::Exists(h_.DayFile("2024-03-01")));
  EXPECT_TRUE(base::Exists(h_.DayFile("2024-05-21")));
  EXPECT_TRUE(base::Exists(odd));
  // The episode from 91 days back is also forgotten in memory.
  EXPECT_EQ(h_.Done().size(), 1u);
}

TEST_F(EpisodesTest, TheQueryAnswersOpenOnesFirstAndAtMost100) {
  h_.dir = "";  // in memory only
  h_.Start();
  // 120 visits 10 minutes apart, more than the default limit of 100.
  for (int i = 0; i < 120; i++) visit("bath", T0.Add(minutes(10 * i)), minutes(2));
  h_.Emit(live::kRoomBecameOccupied, "living", T0.Add(hours(30)));
  std::vector<Episode> got = h_.in->Episodes({.IncludeActive = true});
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0].Rooms, std::vector<std::string>{"living"});
  // No tick has run since the living-room entry, so its visit is still pending.
  EXPECT_EQ(got[0].State, "pending");
  EXPECT_FALSE(got[0].End);
  EXPECT_EQ(got[1].Start, T0.Add(minutes(10 * 119)));

  // From is inclusive and To exclusive on the start, so starts at 100, 110 and 120 minutes match,
  // newest first.
  std::vector<Episode> some = h_.in->Episodes({.Room = "bath", .From = T0.Add(minutes(100)), .To = T0.Add(minutes(130))});
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].Start, T0.Add(minutes(120)));
}

TEST_F(EpisodesTest, TheFirstTickResumesOccupiedRooms) {
  h_.Start();
  // Bed has read occupied for 2 minutes and bath for 10 seconds; the empty living room gets no
  // visit.
  h_.live.beliefs = {{"bed", Belief("bed", live::kOccupied, T0.Add(-minutes(2)))},
                     {"bath", Belief("bath", live::kLikelyOccupied, T0.Add(-seconds(10)))},
                     {"living", Belief("living", live::kEmpty, T0)}};
  h_.live.now = T0;
  h_.in->Tick();
  std::vector<Episode> open = h_.in->Episodes({.IncludeActive = true});
  ASSERT_EQ(open.size(), 2u);
  // The bath visit has the newer start, so it comes first, and at 10 seconds old it is still
  // pending.
  EXPECT_EQ(open[0].Rooms, std::vector<std::string>{"bath"});
  EXPECT_EQ(open[0].State, "pending");
  EXPECT_EQ(open[1].State, "active");
  EXPECT_EQ(open[1].Reasons, std::vector<std::string>{"resumed_after_restart"});
  // The resumed visit takes its start from the belief, not from the tick.
  EXPECT_EQ(open[1].Start, T0.Add(-minutes(2)));
}

}  // namespace
}  // namespace tarvel::intel
