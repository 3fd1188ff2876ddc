/*
 * Table-driven tests of the occupancy estimator. Each case primes a fresh Occupancy into a stored
 * state, replays dated readings through Note and hand operations through NoteInteraction, then
 * runs Evaluate at one fixed instant. It checks the state, strength, transition reason, evidence,
 * contradictions and suspect entities that come out. The helpers date every observation relative
 * to that instant, so each age in a case reads as seconds before it. Further tests cover the
 * offline path, the decay of interactions and sensor reliability, and how PresenceFrom filters and
 * orders raw observations.
 */
#include "live/occupancy.h"

#include <gtest/gtest.h>

namespace tarvel::live {
namespace {

// One fixed instant shared by every test, so ages, Since values and formatted times are
// reproducible.
const base::Time kNow = base::Time::Unix(1746113400);

// Converts a fractional or negative count of seconds to base::Duration. A negative argument yields
// a time after kNow, which the clock-set-back case relies on.
base::Time ago(double seconds) {
  return kNow.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds)));
}

// Builds a hall observation whose Since lies sinceAgo seconds before kNow. A nullopt detected
// gives a reading with no on/off value, as the unavailable-sensor cases use.
PresenceObservation po(std::string source, std::string entity, std::optional<bool> detected, double sinceAgo,
                       std::string quality = "ok") {
  PresenceObservation p;
  p.RoomID = "hall";
  p.EntityID = std::move(entity);
  p.Source = std::move(source);
  p.Detected = detected;
  p.Quality = std::move(quality);
  p.Since = ago(sinceAgo);
  return p;
}

// Flattens evidence into "code:entity" strings so a whole list compares in one EXPECT. Evidence
// without an entity shows as a trailing colon, as in "motion_recent:".
std::vector<std::string> codes(const std::vector<Evidence>& list) {
  std::vector<std::string> out;
  for (const Evidence& e : list) out.push_back(e.Code + ":" + e.EntityID);
  return out;
}

// Brings the room to a stored state first, so that the evaluation under test makes a
// transition whose reason can be read.
void prime(Occupancy& occ, const std::string& prior) {
  // An evaluation with connected false reports unknown, so the room holds unknown before the
  // evaluation under test.
  if (prior == "unknown") {
    occ.Evaluate("hall", {}, false, kNow);
  } else if (prior == "occupied") {
    // A presence sensor on for 5 s gives occupied.
    occ.Evaluate("hall", {po("presence", "binary_sensor.primer", true, 5)}, true, kNow);
  } else if (prior == "empty") {
    // A presence sensor clear for an hour. The coming-in case expects the evaluation after it to
    // report a transition to occupied.
    occ.Evaluate("hall", {po("presence", "binary_sensor.primer", false, 3600)}, true, kNow);
  }
}

TEST(EvaluateTest, StatesStrengthsAndReasons) {
  struct Noted {
    // Seconds before kNow at which the reading is passed to Note.
    double ago;
    PresenceObservation p;
  };
  struct Case {
    const char* what;
    // "unknown", "occupied" or "empty", as prime understands them; any other string primes
    // nothing.
    std::string prior;
    // Readings fed to Note in listed order, oldest first, before evaluating. They build the
    // history of motion starts and door open and close times that Evaluate consults.
    std::vector<Noted> notes;
    // Seconds before kNow of a hand operation; empty means none is noted.
    std::optional<double> interactionAgo;
    std::vector<PresenceObservation> obs;
    std::string state;
    // Compared with EXPECT_EQ, so the computed double must equal the listed value exactly.
    double strength;
    std::string reason;
    std::vector<std::string> evidence;
    std::vector<std::string> contradictions = {};
    std::vector<std::string> suspects = {};
  };
  const std::string door = "binary_sensor.door", motion = "binary_sensor.motion", pa = "binary_sensor.a",
                    pb = "binary_sensor.b";
  auto motionOn = [&](double at) { return Noted{at, po("motion", motion, true, at)}; };
  auto motionOff = [&](double at) { return Noted{at, po("motion", motion, false, at)}; };
  auto doorSet = [&](double at, bool open) { return Noted{at, po("door", door, open, at)}; };
  // Strengths 0.804 and 0.857 agree with motion's reliability (0.9, full for 120 s, fading to 0 at
  // 1800 s) decayed linearly and rounded to three places: 0.9 × 1500 / 1680 ≈ 0.804 at 300 s and
  // 0.9 × 1600 / 1680 ≈ 0.857 at 200 s. The two door-after-motion cases differ only in age; only
  // the 40-minute one yields door_closed_after_motion. A closed reading with no earlier open sets
  // no close time, so that case falls back to motion_fading. A second open reading at 10 s keeps
  // the first open time of 100 s, so entry_after_door, given at 20 s, is not chosen.
  const Case cases[] = {
      {"only a door sensor", "occupied", {}, {}, {po("door", door, false, 100)}, "unknown", 0, "no_sensors",
       {"door_closed:" + door}},
      {"motion 90 s ago", "unknown", {motionOn(90)}, {}, {po("motion", motion, true, 90)}, "occupied", 0.9,
       "motion_recent", {"motion_recent:"}},
      {"motion 300 s ago", "unknown", {motionOn(300)}, {}, {po("motion", motion, false, 250)}, "likely_occupied",
       0.804, "motion_fading", {"motion_recent:"}},
      {"motion 2 h ago, then the door opened and closed", "unknown",
       {motionOn(7200), doorSet(7000, true), doorSet(6900, false)}, {},
       {po("door", door, false, 6900), po("motion", motion, false, 7100)}, "likely_empty", 0.6, "no_motion_30m",
       {"door_closed:" + door}},
      {"motion 40 min ago, then the door opened and closed", "unknown",
       {motionOn(2400), doorSet(2300, true), doorSet(2200, false)}, {},
       {po("door", door, false, 2200), po("motion", motion, false, 2350)}, "likely_occupied", 0.6,
       "door_closed_after_motion", {"door_closed:" + door}},
      {"a first closed reading sets no close time", "unknown", {motionOn(200), doorSet(100, false)}, {},
       {po("door", door, false, 100), po("motion", motion, false, 150)}, "likely_occupied", 0.857, "motion_fading",
       {"door_closed:" + door, "motion_recent:"}},
      {"motion over 30 min ago without a door", "unknown", {motionOn(2000)}, {},
       {po("motion", motion, false, 1900)}, "likely_empty", 0.6, "no_motion_30m", {}},
      {"motion quiet for 20 min, never seen on", "unknown", {}, {}, {po("motion", motion, false, 1200)},
       "uncertain", 0.3, "motion_old", {}},
      {"a motion sensor that is unavailable", "unknown", {}, {}, {po("motion", motion, {}, 10, "unavailable")},
       "uncertain", 0.3, "no_motion_seen", {}, {"sensor_unavailable:" + motion}},
      {"the clock set back behind the last motion", "unknown", {motionOn(-60)}, {},
       {po("motion", motion, true, -60)}, "uncertain", 0.3, "no_motion_seen", {"motion_recent:"}},
      {"presence detected for 13 hours, no motion sensor", "occupied", {}, {}, {po("presence", pa, true, 13 * 3600)},
       "unknown", 0, "presence_sensors_unusable", {}, {"presence_stuck_on:" + pa}, {pa}},
      {"a presence sensor that is unavailable", "occupied", {}, {}, {po("presence", pa, {}, 10, "unavailable")},
       "unknown", 0, "presence_sensors_unusable", {}, {"sensor_unavailable:" + pa}},
      {"two presence sensors disagree", "unknown", {}, {},
       {po("presence", pa, true, 60), po("presence", pb, false, 60)}, "occupied", 0.95, "presence_detected",
       {"presence_clear:" + pb, "presence_detected:" + pa}, {"presence_sensors_disagree:"}},
      {"presence with fresh motion", "unknown", {motionOn(30)}, {},
       {po("motion", motion, true, 30), po("presence", pa, true, 20 * 3600)}, "occupied", 1, "presence_detected",
       {"motion_recent:", "presence_detected:" + pa}},
      {"clear for 10 s after occupied", "occupied", {}, {}, {po("presence", pa, false, 10)}, "likely_occupied", 0.5,
       "presence_clearing", {"presence_clear:" + pa}},
      {"clear for 10 s otherwise", "unknown", {}, {}, {po("presence", pa, false, 10)}, "likely_empty", 0.68,
       "presence_clearing", {"presence_clear:" + pa}},
      {"clear for 30 s", "occupied", {}, {}, {po("presence", pa, false, 30)}, "empty", 0.85, "presence_clear_held",
       {"presence_clear:" + pa}},
      {"motion while presence is clear", "unknown", {motionOn(10)}, {},
       {po("motion", motion, true, 10), po("presence", pa, false, 300)}, "uncertain", 0.45, "motion_unconfirmed",
       {"motion_recent:", "presence_clear:" + pa}, {"motion_while_presence_clear:"}},
      {"leaving through the door", "occupied", {doorSet(60, true)}, {},
       {po("door", door, true, 60), po("presence", pa, false, 20)}, "empty", 0.85, "exit_after_door",
       {"door_open:" + door, "presence_clear:" + pa}},
      {"clear although motion started three times since", "unknown",
       {motionOn(300), motionOff(250), motionOn(200), motionOff(150), motionOn(100)}, {},
       {po("motion", motion, true, 100), po("presence", pa, false, 400)}, "occupied", 0.9, "motion_recent",
       {"motion_recent:"}, {"presence_clear_despite_motion:" + pa}, {pa}},
      {"coming in through the door", "empty", {doorSet(20, true)}, {},
       {po("door", door, true, 20), po("presence", pa, true, 5)}, "occupied", 0.95, "entry_after_door",
       {"door_open:" + door, "entry_after_door:", "presence_detected:" + pa}},
      {"a repeated open reading keeps the first time", "empty", {doorSet(100, true), doorSet(10, true)}, {},
       {po("door", door, true, 10), po("presence", pa, true, 5)}, "occupied", 0.95, "presence_detected",
       {"door_open:" + door, "presence_detected:" + pa}},
      {"a hand operation 5 min ago", "unknown", {}, 300, {}, "likely_occupied", 0.6, "recent_interaction",
       {"manual_interaction:"}},
      {"a hand operation 15 min ago", "unknown", {}, 900, {}, "uncertain", 0.3, "interaction_old",
       {"manual_interaction:"}},
      {"a hand operation 40 min ago", "occupied", {}, 2400, {}, "unknown", 0, "no_sensors", {}},
  };
  // A fresh Occupancy per case keeps stored states, notes and interactions from leaking between
  // cases.
  for (const Case& c : cases) {
    Occupancy occ;
    prime(occ, c.prior);
    // Notes go in before the interaction and the evaluation, matching the order the estimator's
    // history is read.
    for (const Noted& n : c.notes) occ.Note(ago(n.ago), n.p);
    if (c.interactionAgo) occ.NoteInteraction("hall", ago(*c.interactionAgo));
    RoomOccupancyBelief b = occ.Evaluate("hall", c.obs, true, kNow);
    EXPECT_EQ(b.State, c.state) << c.what;
    EXPECT_EQ(b.Strength, c.strength) << c.what;
    // Priming made a stored state, so this evaluation must report a transition; an unprimed first
    // evaluation reports none, as the offline test shows.
    ASSERT_TRUE(b.LastTransition) << c.what;
    EXPECT_EQ(b.LastTransition->Reason, c.reason) << c.what;
    EXPECT_EQ(b.LastTransition->To, c.state) << c.what;
    // Every case changes state at kNow, so Since moves to the evaluation time.
    EXPECT_EQ(b.Since, kNow) << c.what;
    EXPECT_EQ(codes(b.Evidence), c.evidence) << c.what;
    EXPECT_EQ(codes(b.Contradictions), c.contradictions) << c.what;
    EXPECT_EQ(b.Suspect, c.suspects) << c.what;
    EXPECT_TRUE(b.Heuristic);
    EXPECT_EQ(b.Freshness, "live");
  }
}

TEST(EvaluateTest, OfflineKeepsTheLastKnownState) {
  Occupancy occ;
  std::vector<PresenceObservation> obs = {po("presence", "binary_sensor.a", true, 60)};
  RoomOccupancyBelief first = occ.Evaluate("hall", obs, true, kNow);
  EXPECT_EQ(first.State, "occupied");
  EXPECT_FALSE(first.LastTransition);  // the first evaluation makes none

  // Two offline evaluations one second apart. The second leaves the state unchanged, so Since
  // stays at the first offline instant, kNow + 1 s.
  for (int i = 1; i <= 2; ++i) {
    RoomOccupancyBelief off = occ.Evaluate("hall", obs, false, kNow.Add(std::chrono::seconds(i)));
    EXPECT_EQ(off.State, "unknown") << i;
    EXPECT_EQ(off.Strength, 0) << i;
    EXPECT_EQ(off.Freshness, "offline") << i;
    EXPECT_EQ(off.LastKnown, "occupied") << i;
    ASSERT_TRUE(off.LastTransition);
    EXPECT_EQ(off.LastTransition->Reason, "offline");
    EXPECT_EQ(off.Since, kNow.Add(std::chrono::seconds(1))) << "the offline spell began at the first";
  }

  // Coming back online makes a transition from unknown and clears LastKnown.
  RoomOccupancyBelief back = occ.Evaluate("hall", obs, true, kNow.Add(std::chrono::seconds(3)));
  EXPECT_EQ(back.State, "occupied");
  EXPECT_EQ(back.LastKnown, "");
  EXPECT_EQ(back.Freshness, "live");
  ASSERT_TRUE(back.LastTransition);
  EXPECT_EQ(back.LastTransition->From, "unknown");
  EXPECT_EQ(back.LastTransition->Reason, "presence_detected");
  // ageSec is 63 because the observation began 60 s before kNow and this evaluation runs 3 s after
  // kNow.
  EXPECT_EQ(*base::ToJson(back),
            R"({"roomId":"hall","state":"occupied","strength":0.95,"heuristic":true,)"
            R"("evidence":[{"code":"presence_detected","entityId":"binary_sensor.a","source":"presence","ageSec":63}],)"
            R"("contradictions":[],"since":"2025-05-01T15:30:03Z","lastTransition":{"from":"unknown","to":"occupied",)"
            R"("at":"2025-05-01T15:30:03Z","reason":"presence_detected"},"freshness":"live"})");
}

TEST(OccupancyTest, InteractionsDecayAndPresenceFrom) {
  Occupancy occ;
  // An empty room id records nothing.
  occ.NoteInteraction("", kNow);
  EXPECT_FALSE(occ.RecentInteraction("", kNow));
  // A hand operation exactly 1800 s old still counts at kNow but not one second later.
  occ.NoteInteraction("hall", ago(1800));
  EXPECT_TRUE(occ.RecentInteraction("hall", kNow));
  EXPECT_FALSE(occ.RecentInteraction("hall", kNow.Add(std::chrono::seconds(1))));
  occ.NoteInteraction("hall", ago(3600));  // an older one does not replace it
  EXPECT_TRUE(occ.RecentInteraction("hall", kNow));
  EXPECT_FALSE(occ.RecentInteraction("kitchen", kNow));

  // Presence reliability stays at 0.95 through 12 h, halves by 18 h and reaches 0 at 24 h.
  const Reliability& presence = sensorReliability("presence");
  EXPECT_EQ(decayed(presence, ago(12 * 3600), kNow), 0.95);
  EXPECT_DOUBLE_EQ(decayed(presence, ago(18 * 3600), kNow), 0.475);
  EXPECT_EQ(decayed(presence, ago(24 * 3600), kNow), 0);
  // A door's reliability is 0 even at age zero.
  EXPECT_EQ(decayed(sensorReliability("door"), kNow, kNow), 0);
  EXPECT_EQ(sensorReliability("manual").Detected, 1.0);
  // Durations serialise as integer nanoseconds, so fullFor is 120 s and fadeTo 1800 s.
  EXPECT_EQ(*base::ToJson(sensorReliability("motion")),
            R"({"detected":0.9,"clear":0,"fullFor":120000000000,"fadeTo":1800000000000})");

  auto obs = [](std::string id, std::string kind, std::optional<bool> on) {
    Observation o;
    o.EntityID = std::move(id);
    o.DeviceID = "d";
    o.Kind = std::move(kind);
    o.Quality = "ok";
    o.On = on;
    o.Changed = kNow;
    return o;
  };
  // PresenceFrom keeps the motion, door and presence kinds and drops the light. It orders its
  // output by entity id, and an observation with no On value omits "detected" in JSON.
  std::vector<PresenceObservation> got = PresenceFrom(
      "hall", {obs("binary_sensor.z", "motion", true), obs("light.a", "light", true),
               obs("binary_sensor.b", "door", false), obs("binary_sensor.a", "presence", std::nullopt)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*base::ToJson(got),
            R"([{"roomId":"hall","entityId":"binary_sensor.a","deviceId":"d","source":"presence","quality":"ok","since":"2025-05-01T15:30:00Z"},)"
            R"({"roomId":"hall","entityId":"binary_sensor.b","deviceId":"d","source":"door","detected":false,"quality":"ok","since":"2025-05-01T15:30:00Z"},)"
            R"({"roomId":"hall","entityId":"binary_sensor.z","deviceId":"d","source":"motion","detected":true,"quality":"ok","since":"2025-05-01T15:30:00Z"}])");
}

}  // namespace
}  // namespace tarvel::live
