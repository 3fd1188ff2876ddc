/*
 * Tests RoomContext and Engine::PreviewRooms against a small fixture home: a kitchen with two
 * lights and a thermometer, a bedroom whose presence sensor reads on, and an attic whose lamp
 * never reported. Events are appended straight to the engine's log at chosen minutes before the
 * fixture clock's now. That lets each test control exactly which happenings fall inside the
 * three-hour window. The preview tests first snapshot metrics, revisions, the kitchen state, the
 * bedroom belief and the fixture's seen list. They call PreviewRooms and then require every
 * snapshot unchanged.
 */
#include "live/preview.h"

#include <gtest/gtest.h>

#include "live/event_store.h"
#include "live/test_engine.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;
using model::testing::Home;

// A kitchen with two lights and a temperature sensor, and a bedroom with a presence
// sensor that reads occupied.
Home home() {
  Home h;
  h.Area("kitchen", "Kitchen").Area("bedroom", "Bedroom").Area("attic", "Attic");
  h.Device("k1", "Ceiling", "", "", "kitchen").Entity("light.kitchen_ceiling", "k1");
  h.State("light.kitchen_ceiling", "off", R"({"friendly_name":"Ceiling"})", "2023-11-14T22:13:20Z");
  h.Device("k2", "Counter", "", "", "kitchen").Entity("light.kitchen_counter", "k2");
  h.State("light.kitchen_counter", "on", R"({"brightness":255})", "2023-11-14T22:13:20Z");
  h.Device("k3", "Thermometer", "", "", "kitchen").Entity("sensor.kitchen_temperature", "k3");
  h.State("sensor.kitchen_temperature", "21", R"({"device_class":"temperature"})", "2023-11-14T22:13:20Z");
  h.Device("b1", "Presence", "", "", "bedroom").Entity("binary_sensor.bedroom_presence", "b1");
  h.State("binary_sensor.bedroom_presence", "on", R"({"device_class":"occupancy"})", "2023-11-14T22:13:20Z");
  h.Device("a1", "Attic lamp", "", "", "attic").Entity("light.attic", "a1");  // never reported
  return h;
}

class PreviewTest : public testing::EngineFixture {
 protected:
  // Each test starts from a fresh engine with the home installed.
  PreviewTest() {
    e = make();
    install(*e, home());
  }
  // An event of the room, minutes before now, appended straight to the log.
  void event(std::string_view type, int minutesAgo, std::map<std::string, base::Json> payload = {},
             const std::string& room = "kitchen") {
    HomeEvent ev;
    ev.At = now().Add(-std::chrono::minutes(minutesAgo));
    ev.Type = std::string(type);
    ev.RoomID = room;
    ev.Source = "ha";
    ev.Payload = std::move(payload);
    // The counter n makes each ID distinct even when type, room and time repeat.
    ev.ID = eventID(type, room, {}, ev.At, std::to_string(++n));
    ASSERT_TRUE(e->events().Append(ev));
  }
  // The payload shape RoomContext reads: a string "kind" and numeric "from" and "to".
  static std::map<std::string, base::Json> env(const char* kind, double from, double to) {
    return {{"kind", base::Json(kind)}, {"from", base::Json(from)}, {"to", base::Json(to)}};
  }
  std::string facts(std::string_view room) { return *base::ToJson(RoomContext(*e, room).Facts); }
  // Formats an instant the way facts serialise it, so expected JSON can be assembled by
  // concatenation.
  std::string at(int minutesAgo) { return base::FormatRFC3339Nano(now().Add(-std::chrono::minutes(minutesAgo))); }

  EnginePtr e;
  int n = 0;
};

TEST_F(PreviewTest, AQuietRoomHasNoStory) {
  Context c = RoomContext(*e, "attic");
  EXPECT_EQ(*base::ToJson(c), R"({"roomId":"attic","name":"Attic","facts":[]})");
}

TEST_F(PreviewTest, TheLatestHappeningsOfTheLastThreeHours) {
  clock.Advance(4h);
  event(kDoorOpened, 20);
  event(kDoorClosed, 5);
  event(kLightTurnedOn, 200);  // outside the window
  event(kLightTurnedOff, 30);
  event(kLightTurnedOn, 10);
  event(kEnvironmentChanged, 50, env("temperature", 20, 22));
  event(kEnvironmentChanged, 25, env("temperature", 22, 23.5));
  // Motion is inside the window but is not a kind RoomContext reports, so it adds no fact.
  event(kMotionDetected, 1);
  Context c = RoomContext(*e, "kitchen");
  // Only the newest door, light and temperature events survive, ordered oldest first: temperature
  // at 25, light on at 10, door closed at 5 minutes ago.
  EXPECT_EQ(*base::ToJson(c.Facts), R"([{"code":"temperature_changed_at","at":")" + at(25) +
                                        R"(","value":23.5},{"code":"light_on_since","at":")" + at(10) +
                                        R"("},{"code":"door_closed_at","at":")" + at(5) + R"("}])");
  ASSERT_TRUE(c.HistoryFrom);
  // The 200-minute event lies outside the window, so the 50-minute temperature change is the
  // oldest one read.
  EXPECT_EQ(*c.HistoryFrom, now().Add(-50min)) << "the oldest event in the window";
  // The kitchen has no belief, so Occupancy stays empty and no since-fact is added.
  EXPECT_EQ(c.Occupancy, "");
}

TEST_F(PreviewTest, TheHumidityTrendStartsWhereItsDirectionBegan) {
  struct Case {
    std::vector<std::pair<double, double>> changes;  // oldest first, one a minute
    std::string fact;
  };
  // ATi stands for i minutes ago. In the third case, 60→60 counts as falling, so the falling run
  // starts at the 66→60 change.
  const std::vector<Case> cases = {
      {{{58, 55}, {55, 60}, {60, 66}}, R"({"code":"humidity_rising_since","at":"AT2","value":66})"},
      {{{50, 55}, {55, 60}, {60, 66}}, R"({"code":"humidity_rising_since","at":"AT3","value":66})"},
      {{{60, 66}, {66, 60}, {60, 60}}, R"({"code":"humidity_falling_since","at":"AT2","value":60})"},
  };
  for (const Case& c : cases) {
    // A fresh engine per case keeps earlier cases' humidity events out of the log.
    e = make();
    install(*e, home());
    // The oldest change gets the largest minute count, and each later change is one minute newer.
    int ago = static_cast<int>(c.changes.size());
    for (auto [from, to] : c.changes) event(kEnvironmentChanged, ago--, env("humidity", from, to));
    std::string want = c.fact;
    for (int i = 1; i <= 3; ++i)
      if (auto p = want.find("AT" + std::to_string(i)); p != std::string::npos) want.replace(p, 3, at(i));
    EXPECT_EQ(facts("kitchen"), "[" + want + "]");
  }
}

TEST_F(PreviewTest, AnOccupiedRoomSaysSinceWhen) {
  // The belief's Since is the install time, 10 minutes back. The presence event appended 9 minutes
  // ago changes neither it nor the facts.
  clock.Advance(10min);
  event(kPresenceDetected, 9, {}, "bedroom");
  Context c = RoomContext(*e, "bedroom");
  EXPECT_EQ(c.Occupancy, "occupied");
  EXPECT_EQ(*base::ToJson(c.Facts), R"([{"code":"occupied_since","at":")" + at(10) + R"("}])");
}

TEST_F(PreviewTest, PreviewRoomsChangesNothing) {
  const Metrics before = e->Metrics();
  const std::uint64_t rev = e->LiveRevision(), events = e->events().Revision();
  const std::string kitchen = *base::ToJson(*e->RoomState("kitchen"));
  const std::string belief = *base::ToJson(*e->Occupancy("bedroom"));
  std::size_t seenBefore = seen.size();

  clock.Advance(1min);
  std::map<std::string, ha::State> what;
  // The state's entity_id "ignored" is replaced by the key. Its empty attributes fall back to the
  // stored ones.
  what["light.kitchen_ceiling"] = model::testing::MakeState("ignored", "on", "{}");
  // This entity has no room, so it touches nothing.
  what["light.nowhere"] = model::testing::MakeState("light.nowhere", "on");
  std::vector<RoomLiveState> rooms = e->PreviewRooms(what);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].RoomID, "kitchen");
  EXPECT_EQ(rooms[0].Lighting.On, 2) << "the hypothetical light and the counter light";
  EXPECT_EQ(rooms[0].Lighting.Total, 2);
  // The temperature comes from the stored sensor state, since only the light is hypothetical.
  EXPECT_EQ(rooms[0].Environment.Temperature, 21);
  EXPECT_EQ(rooms[0].At, now());

  EXPECT_EQ(*base::ToJson(e->Metrics()), *base::ToJson(before));
  EXPECT_EQ(e->LiveRevision(), rev);
  EXPECT_EQ(e->events().Revision(), events);
  EXPECT_EQ(*base::ToJson(*e->RoomState("kitchen")), kitchen);
  EXPECT_EQ(*base::ToJson(*e->Occupancy("bedroom")), belief);
  // The stored observation of the ceiling light still reads off.
  EXPECT_EQ(e->Observation("light.kitchen_ceiling")->On, false);
  EXPECT_EQ(seen.size(), seenBefore);

  // An entity the engine never had a state of previews nothing, even with a room.
  EXPECT_TRUE(e->PreviewRooms({{"light.attic", model::testing::MakeState("light.attic", "on")}}).empty());
}

TEST_F(PreviewTest, AHypotheticalStateWithoutAttributesKeepsTheStoredOnes) {
  ha::State dim = model::testing::MakeState("light.kitchen_counter", "on");
  // Null attributes keep the stored brightness of 255, which gives Lighting.Brightness 1.
  dim.attributes = base::Json();  // none
  std::vector<RoomLiveState> rooms = e->PreviewRooms({{"light.kitchen_counter", dim}});
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].Lighting.Brightness, 1) << "brightness 255 from the stored attributes";
  // Brightness 51 of 255 gives 0.2.
  dim.attributes = *base::ParseJson(R"({"brightness":51})");
  EXPECT_NEAR(e->PreviewRooms({{"light.kitchen_counter", dim}})[0].Lighting.Brightness, 0.2, 1e-9);
}

}  // namespace
}  // namespace tarvel::live
