/*
 * Tests how a change between two observations becomes home events, how event ids are hashed, which
 * occupancy transitions yield an event, and that a HomeEvent reads back from its own JSON. Small
 * builders make Observations stamped at kNow and a bath occupancy belief. brief flattens events
 * into "TYPE {payload}" strings, so each table case compares a whole event list. The id test runs
 * the same texts through Python's hashlib, so both sides must agree on the text and on the "ev_"
 * prefix plus 20 hex digits.
 */
#include "live/event.h"

#include <gtest/gtest.h>

#include "live/occupancy.h"
#include "live/test_support.h"

namespace tarvel::live {
namespace {

const base::Time kNow = base::Time::Unix(1746113400);  // 2025-05-01T15:30:00Z

// The base observation. EntityID comes from the kind, so "door" gives "x.door", and Changed is
// kNow, so derived events are stamped kNow unless a case overrides it.
Observation ob(std::string kind, std::string quality = "ok") {
  Observation o;
  // Must come before the next line, which moves kind away; swapping the two would build the id
  // from a moved-from string.
  o.EntityID = "x." + kind;
  o.Kind = std::move(kind);
  o.Quality = std::move(quality);
  o.Changed = kNow;
  return o;
}
Observation onOff(std::string kind, bool on, std::string quality = "ok") {
  Observation o = ob(std::move(kind), std::move(quality));
  o.On = on;
  return o;
}
Observation valued(std::string kind, double v, std::string quality = "ok") {
  Observation o = ob(std::move(kind), std::move(quality));
  o.Value = v;
  return o;
}
Observation cover(double position, std::string quality = "ok") {
  Observation o = ob("cover", std::move(quality));
  o.Position = position;
  return o;
}
// Brightness is optional, so light(false, {}) has no brightness reading at all.
Observation light(bool on, std::optional<double> brightness) {
  Observation o = onOff("light", on);
  o.Brightness = brightness;
  return o;
}
Observation climate(std::string hvac) {
  Observation o = ob("climate");
  o.HVAC = std::move(hvac);
  return o;
}

// "TYPE" or "TYPE {payload}" per event.
std::vector<std::string> brief(const std::vector<HomeEvent>& events) {
  std::vector<std::string> out;
  // Payload keys print sorted (from, kind, to, value), as base::ToJson writes the map in key
  // order, so the expected strings must list keys alphabetically.
  for (const HomeEvent& e : events)
    out.push_back(e.Payload.empty() ? e.Type : e.Type + " " + *base::ToJson(e.Payload));
  return out;
}

// Every case derives events for room "living" at kNow; c.what names the failing case.
TEST(DeriveObservationEventsTest, StepsAndThresholds) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::optional<Observation> prev;
    Observation next;
    V want;
  };
  // ob leaves On unset, so this door has no previous reading and its first open/closed value
  // yields no event.
  Observation doorWithoutReading = ob("door");
  // Unavailable with position 45; when it returns at 0, DEVICE_AVAILABLE comes first, then the
  // position change.
  Observation coverGone = cover(45, "unavailable");
  // The thresholds, traced by the table: temperature 21.0 to 21.4 stays quiet but 21.5 fires;
  // humidity needs 3 (52.9 no, 53 yes); illuminance 5 to 7 fires, 100 to 115 does not, 100 to 120
  // does, and 120 down to 100 does not; cover 45 to 60 is quiet, 45 to 65 fires, and 95 to 100
  // fires. A stale or unknown previous quality suppresses the change event.
  const Case cases[] = {
      {"first observation", std::nullopt, onOff("light", true), {}},
      {"ok to unavailable, also when on changed", onOff("switch", true), ob("switch", "unavailable"),
       {"DEVICE_UNAVAILABLE"}},
      {"unknown to unavailable", ob("door", "unknown"), ob("door", "unavailable"), {"DEVICE_UNAVAILABLE"}},
      {"unavailable to unavailable", ob("door", "unavailable"), ob("door", "unavailable"), {}},
      {"unavailable light back on", ob("light", "unavailable"), light(true, 1), {"DEVICE_AVAILABLE"}},
      {"unavailable to unknown", ob("light", "unavailable"), ob("light", "unknown"), {}},
      {"door without a previous reading", doorWithoutReading, onOff("door", true), {}},
      {"door from unknown quality", onOff("door", false, "unknown"), onOff("door", true), {}},
      {"door opens", onOff("door", false), onOff("door", true), {"DOOR_OPENED"}},
      {"door closes", onOff("door", true), onOff("door", false), {"DOOR_CLOSED"}},
      {"window opens", onOff("window", false), onOff("window", true), {"WINDOW_OPENED"}},
      {"window closes", onOff("window", true), onOff("window", false), {"WINDOW_CLOSED"}},
      {"presence detected", onOff("presence", false), onOff("presence", true), {"PRESENCE_DETECTED"}},
      {"presence cleared", onOff("presence", true), onOff("presence", false), {"PRESENCE_CLEARED"}},
      {"motion starts", onOff("motion", false), onOff("motion", true), {"MOTION_DETECTED"}},
      {"motion goes quiet", onOff("motion", true), onOff("motion", false), {}},
      {"light on, three decimals", light(false, {}), light(true, 128.0 / 255),
       {R"(LIGHT_TURNED_ON {"brightness":0.502})"}},
      {"light off", light(true, 0.5), light(false, {}), {"LIGHT_TURNED_OFF"}},
      {"light brightness only", light(true, 0.5), light(true, 0.7), {}},
      {"switch on", onOff("switch", false), onOff("switch", true), {R"(DEVICE_STATE_CHANGED {"on":true})"}},
      {"media off", onOff("media", true), onOff("media", false), {R"(DEVICE_STATE_CHANGED {"on":false})"}},
      {"temperature 21.0 to 21.4", valued("temperature", 21.0), valued("temperature", 21.4), {}},
      {"temperature 21.0 to 21.5", valued("temperature", 21.0), valued("temperature", 21.5),
       {R"(ENVIRONMENT_CHANGED {"from":21,"kind":"temperature","to":21.5,"value":21.5})"}},
      {"temperature from stale", valued("temperature", 21.0, "stale"), valued("temperature", 25), {}},
      {"humidity 50 to 52.9", valued("humidity", 50), valued("humidity", 52.9), {}},
      {"humidity 50 to 53", valued("humidity", 50), valued("humidity", 53),
       {R"(ENVIRONMENT_CHANGED {"from":50,"kind":"humidity","to":53,"value":53})"}},
      {"illuminance 5 to 7", valued("illuminance", 5), valued("illuminance", 7),
       {R"(ENVIRONMENT_CHANGED {"from":5,"kind":"illuminance","to":7,"value":7})"}},
      {"illuminance 100 to 115", valued("illuminance", 100), valued("illuminance", 115), {}},
      {"illuminance 100 to 120", valued("illuminance", 100), valued("illuminance", 120),
       {R"(ENVIRONMENT_CHANGED {"from":100,"kind":"illuminance","to":120,"value":120})"}},
      {"illuminance 120 down to 100", valued("illuminance", 120), valued("illuminance", 100), {}},
      {"cover 45 to 50", cover(45), cover(50), {}},
      {"cover 45 to 60", cover(45), cover(60), {}},
      {"cover 45 to 65", cover(45), cover(65), {R"(DEVICE_STATE_CHANGED {"position":65,"value":65})"}},
      {"cover 95 to 100", cover(95), cover(100), {R"(DEVICE_STATE_CHANGED {"position":100,"value":100})"}},
      {"cover back from unavailable elsewhere", coverGone, cover(0),
       {"DEVICE_AVAILABLE", R"(DEVICE_STATE_CHANGED {"position":0,"value":0})"}},
      {"climate mode", climate("off"), climate("cooling"),
       {R"(DEVICE_STATE_CHANGED {"hvac":"cooling","value":"cooling"})"}},
      {"climate same mode", climate("heating"), climate("heating"), {}},
  };
  for (const Case& c : cases) {
    // DeriveObservationEvents takes the previous observation as a pointer, so nullopt becomes
    // nullptr, which is the first-observation case.
    const Observation* prev = c.prev ? &*c.prev : nullptr;
    EXPECT_EQ(brief(DeriveObservationEvents(prev, "living", kNow, c.next)), c.want) << c.what;
  }
}

// Checks the full serialized record of one ENVIRONMENT_CHANGED event, including the id computed
// from the same inputs.
TEST(DeriveObservationEventsTest, TheEventRecord) {
  Observation prev = valued("temperature", 21);
  Observation next = valued("temperature", 22);
  next.EntityID = "sensor.t";
  next.DeviceID = "d_t";
  // 250000000 ns shows as ".25" in "at", and the +8h offset shifts the printed wall time while the
  // instant stays kNow plus a quarter second.
  next.Changed = base::Time::Unix(1746113400, 250000000).WithOffset(8 * 3600);
  std::vector<HomeEvent> got = DeriveObservationEvents(&prev, "living", kNow, next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*base::ToJson(got[0]),
            R"({"id":")" + eventID("ENVIRONMENT_CHANGED", "living", {"sensor.t"}, next.Changed, "22") +
                R"(","type":"ENVIRONMENT_CHANGED","at":"2025-05-01T23:30:00.25+08:00","roomId":"living",)"
                R"("entityIds":["sensor.t"],"deviceIds":["d_t"],"source":"ha",)"
                R"("payload":{"from":21,"kind":"temperature","to":22,"value":22},"schemaVersion":1})");

  // Without a change time the event is stamped now; without a room or device those
  // members are left out.
  next.Changed = base::Time();
  // With DeviceID empty, deviceIds is dropped from the JSON; the empty room on the next call drops
  // roomId.
  next.DeviceID.clear();
  got = DeriveObservationEvents(&prev, "", kNow, next);
  ASSERT_EQ(got.size(), 1u);
  // With Changed zero, At falls back to the now passed in.
  EXPECT_EQ(got[0].At, kNow);
  std::string json = *base::ToJson(got[0]);
  EXPECT_EQ(json.find("roomId"), std::string::npos) << json;
  EXPECT_EQ(json.find("deviceIds"), std::string::npos) << json;

  // Derived twice, the same change has the same id.
  EXPECT_EQ(DeriveObservationEvents(&prev, "", kNow, next)[0].ID, got[0].ID);
}

// Each case's text is type|room|entity ids joined by commas|UTC time|value, with "<nil>" when
// there is no value.
TEST(EventIDTest, MatchesSha256OfTheText) {
  struct Case {
    std::string type, room;
    std::vector<std::string> entities;
    base::Time at;
    std::optional<double> value;  // the payload's "value"; none for no payload
    std::string text;             // what python hashes
  };
  // The +08:00 and -05:00 offsets show that the hashed text always writes the instant in UTC with
  // "Z". The .5 s fraction appears as "00.5Z".
  base::Time at = base::Time::Unix(1746113400).WithOffset(8 * 3600);
  base::Time half = base::Time::Unix(1746113400, 500000000).WithOffset(-5 * 3600);
  // The numbers show the value formatting: 1e6 gives "1e+06", 1e-05 stays exponent form, 123456
  // and 0.0001 print plainly.
  std::vector<Case> cases = {
      {"DEVICE_UNAVAILABLE", "living", {"light.a"}, at, {}, "DEVICE_UNAVAILABLE|living|light.a|2025-05-01T15:30:00Z|<nil>"},
      {"ENVIRONMENT_CHANGED", "bath", {"sensor.t"}, half, 21.5,
       "ENVIRONMENT_CHANGED|bath|sensor.t|2025-05-01T15:30:00.5Z|21.5"},
      {"ENVIRONMENT_CHANGED", "", {"sensor.a", "sensor.b"}, at, 1e6,
       "ENVIRONMENT_CHANGED||sensor.a,sensor.b|2025-05-01T15:30:00Z|1e+06"},
      {"ENVIRONMENT_CHANGED", "r", {"sensor.lux"}, at, 1e-05, "ENVIRONMENT_CHANGED|r|sensor.lux|2025-05-01T15:30:00Z|1e-05"},
      {"ENVIRONMENT_CHANGED", "r", {"sensor.lux"}, at, 123456, "ENVIRONMENT_CHANGED|r|sensor.lux|2025-05-01T15:30:00Z|123456"},
      {"ENVIRONMENT_CHANGED", "r", {"sensor.lux"}, at, 0.0001, "ENVIRONMENT_CHANGED|r|sensor.lux|2025-05-01T15:30:00Z|0.0001"},
  };
  // Each text is embedded in double quotes in a Python list, so no text may hold a quote or
  // backslash. The script prints one id per line.
  std::string script = "import hashlib\nfor t in [";
  for (const Case& c : cases) script += "\"" + c.text + "\",";
  script += "]: print(\"ev_\" + hashlib.sha256(t.encode()).hexdigest()[:20])";
  std::string want = testing::Python(script);
  std::string got;
  for (const Case& c : cases) {
    std::map<std::string, base::Json> payload;
    // With no value the payload stays empty, and valueDiscriminator's result is what the text
    // shows as "<nil>".
    if (c.value) payload["value"] = base::Json(*c.value);
    std::string id = eventID(c.type, c.room, c.entities, c.at, valueDiscriminator(payload));
    // 23 is "ev_" (3) plus 20 hex digits of the digest.
    EXPECT_EQ(id.size(), 23u);
    // One id per line, matching Python's print output so the two strings compare whole.
    got += id + "\n";
  }
  EXPECT_EQ(got, want);
}

// A bath belief whose last transition is from→to with reason "presence_clear_held", stamped kNow,
// or one second earlier when justNow is false. The second evidence item has an empty entity id,
// which serializes as "motion_recent:".
RoomOccupancyBelief transitioned(std::string from, std::string to, bool justNow = true) {
  RoomOccupancyBelief b;
  b.RoomID = "bath";
  b.State = to;
  b.Strength = 0.85;
  b.Since = kNow;
  b.LastTransition = Transition{std::move(from), std::move(to), justNow ? kNow : kNow.Add(-std::chrono::seconds(1)),
                                "presence_clear_held"};
  b.Evidence = {{"presence_clear", "binary_sensor.p", "presence", 40}, {"motion_recent", "", "motion", 3}};
  return b;
}

// By the table, ROOM_BECAME_OCCUPIED comes from likely_empty or uncertain, but not from unknown,
// and ROOM_BECAME_EMPTY comes only from occupied. A transition not stamped at the belief's
// evaluation time, or no transition at all, yields nothing.
TEST(OccupancyEventTest, OnlyRealTransitionsOfThisEvaluation) {
  struct Case {
    RoomOccupancyBelief belief;
    std::string want;  // the type, or "" for none
  };
  RoomOccupancyBelief none = transitioned("occupied", "empty");
  // A belief with no LastTransition must yield no event.
  none.LastTransition.reset();
  const Case cases[] = {
      {transitioned("unknown", "occupied"), ""},
      {transitioned("likely_empty", "likely_occupied"), "ROOM_BECAME_OCCUPIED"},
      {transitioned("uncertain", "occupied"), "ROOM_BECAME_OCCUPIED"},
      {transitioned("occupied", "likely_occupied"), ""},
      {transitioned("occupied", "empty"), "ROOM_BECAME_EMPTY"},
      {transitioned("likely_empty", "empty"), ""},
      {transitioned("unknown", "empty"), ""},
      {transitioned("occupied", "uncertain"), ""},
      {transitioned("uncertain", "empty", false), ""},
      {none, ""},
  };
  for (const Case& c : cases) {
    std::optional<HomeEvent> e = OccupancyEvent(c.belief);
    EXPECT_EQ(e ? e->Type : "", c.want) << c.belief.LastTransition->From << " -> " << c.belief.State;
  }

  std::optional<HomeEvent> e = OccupancyEvent(transitioned("occupied", "empty"));
  ASSERT_TRUE(e);
  // The occupancy id uses no entity ids, and the new state "empty" as its value text. Source is
  // "inference", and strength and evidence are written.
  EXPECT_EQ(*base::ToJson(*e), R"({"id":")" + eventID("ROOM_BECAME_EMPTY", "bath", {}, kNow, "empty") +
                                   R"(","type":"ROOM_BECAME_EMPTY","at":"2025-05-01T15:30:00Z","roomId":"bath",)"
                                   R"("source":"inference","strength":0.85,)"
                                   R"("evidence":["presence_clear:binary_sensor.p","motion_recent:"],)"
                                   R"("payload":{"from":"occupied","reason":"presence_clear_held","to":"empty"},)"
                                   R"("schemaVersion":1})");
}

// A strength of 0 is still written, the nanoseconds keep all nine digits, and the +01:00 offset
// survives. Re-encoding the decoded event must give the same text byte for byte. schemaVersion is
// 0 here because the record never sets it.
TEST(HomeEventTest, ReadsBackWhatItWrites) {
  HomeEvent e;
  e.ID = "nev_1";
  e.Type = "NETWORK_DOWN";
  e.At = base::Time::Unix(1746113400, 123456789).WithOffset(3600);
  e.Source = "network";
  e.Strength = 0;
  e.Payload = {{"link", base::Json("wan")}, {"n", base::Json(3)}};
  std::string text = *base::ToJson(e);
  EXPECT_EQ(text,
            R"({"id":"nev_1","type":"NETWORK_DOWN","at":"2025-05-01T16:30:00.123456789+01:00","source":"network",)"
            R"("strength":0,"payload":{"link":"wan","n":3},"schemaVersion":0})");
  HomeEvent back;
  ASSERT_TRUE(base::DecodeJson(text, back).ok());
  EXPECT_EQ(*base::ToJson(back), text);
}

}  // namespace
}  // namespace tarvel::live
