#include "live/shower.h"

#include <gtest/gtest.h>

#include "live/test_engine.h"
#include "live/world.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;
using model::testing::Home;

// An hour before the manual clock's start, so that sensors reading clear have been so
// for long enough to call their room empty.
constexpr const char* kEarlier = "2023-11-14T21:13:20Z";

// A room with presence, humidity and door sensors, named as given.
void room(Home& h, const std::string& id, const std::string& name, bool withHumidity = true) {
  h.Area(id, name);
  h.Device("p_" + id, "Presence", "", "", id).Entity("binary_sensor." + id + "_presence", "p_" + id);
  h.State("binary_sensor." + id + "_presence", "off", R"({"device_class":"occupancy"})", kEarlier);
  h.Device("d_" + id, "Door", "", "", id).Entity("binary_sensor." + id + "_door", "d_" + id);
  h.State("binary_sensor." + id + "_door", "off", R"({"device_class":"door"})", kEarlier);
  if (!withHumidity) return;
  h.Device("h_" + id, "Humidity", "", "", id).Entity("sensor." + id + "_humidity", "h_" + id);
  h.State("sensor." + id + "_humidity", "55", R"({"device_class":"humidity","unit_of_measurement":"%"})", kEarlier);
}

class ShowerTest : public testing::EngineFixture {
 protected:
  ShowerTest() {
    room(home, "master", "Master Bath");
    room(home, "study", "Study");
    room(home, "wc_2", "Guest");
    room(home, "spa", "Spa");
    room(home, "dry_bath", "Dry Bath", false);
    room(home, "bath_3", "Bath 3");
    e = make({}, {std::make_shared<ShowerDeriver>()});
    install(*e, home);
  }
  void occupy(const std::string& id) { change(*e, "binary_sensor." + id + "_presence", "on", R"({"device_class":"occupancy"})"); }
  void leave(const std::string& id) { change(*e, "binary_sensor." + id + "_presence", "off", R"({"device_class":"occupancy"})"); }
  void humidity(const std::string& id, const char* value) {
    change(*e, "sensor." + id + "_humidity", value, R"({"device_class":"humidity","unit_of_measurement":"%"})");
  }
  void door(const std::string& id, const char* value) {
    change(*e, "binary_sensor." + id + "_door", value, R"({"device_class":"door"})");
  }
  std::string text(const HomeEvent& ev) { return *base::ToJson(ev.Payload); }

  Home home;
  EnginePtr e;
};

TEST_F(ShowerTest, BathroomsByNameOrWorldEntity) {
  e->world().SetProjection({testing::Entity("w1", "spa", "shower")}, 1);
  struct Case {
    const char* room;
    bool bathroom;
  };
  const Case cases[] = {{"master", true}, {"wc_2", true}, {"spa", true}, {"study", false}, {"attic", false}};
  for (const Case& c : cases) EXPECT_EQ(isBathroom(*e, c.room), c.bathroom) << c.room;
  e->world().SetProjection({testing::Entity("w1", "spa", "bathtub")}, 2);
  EXPECT_TRUE(isBathroom(*e, "spa"));
  e->world().SetProjection({testing::Entity("w1", "spa", "sofa")}, 3);
  EXPECT_FALSE(isBathroom(*e, "spa"));
}

TEST_F(ShowerTest, ARiseSoonAfterEnteringStartsASessionAndTheFallEndsIt) {
  occupy("master");
  clock.Advance(5min);
  humidity("master", "64");
  std::vector<HomeEvent> started = of(kPossibleShowerStarted);
  ASSERT_EQ(started.size(), 1u);
  const HomeEvent& s = started[0];
  EXPECT_EQ(s.RoomID, "master");
  EXPECT_EQ(s.At, now());
  EXPECT_EQ(s.Source, "inference");
  EXPECT_EQ(s.Strength, 0.7);
  EXPECT_EQ(s.Evidence, (std::vector<std::string>{"room_occupied", "humidity_rise"}));
  EXPECT_EQ(text(s), R"({"baseline":55,"humidity":64})");
  EXPECT_EQ(s.ID, eventID(kPossibleShowerStarted, "master", {}, now(), ""));
  EXPECT_TRUE(s.EntityIDs.empty());
  EXPECT_EQ(s.SchemaVersion, 1);

  // Ticks and further rises while it runs start nothing new; the peak is kept.
  clock.Advance(2min);
  humidity("master", "70");
  e->Tick();
  clock.Advance(4min);
  humidity("master", "61");
  EXPECT_TRUE(of(kPossibleShowerEnded).empty()) << "61 is still more than 3 above the baseline";
  clock.Advance(90s);
  humidity("master", "58");
  EXPECT_EQ(of(kPossibleShowerStarted).size(), 1u);
  std::vector<HomeEvent> ended = of(kPossibleShowerEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Strength, 0.6);
  EXPECT_EQ(text(ended[0]), R"({"minutes":7.5,"peak":70})");
  EXPECT_EQ(ended[0].Evidence, (std::vector<std::string>{"room_occupied", "humidity_rise"}));

  // Still in the same spell, the next check takes a new baseline (58), so a second
  // session needs a new rise of 8 from there within 25 minutes of the spell's start.
  clock.Advance(1min);
  humidity("master", "65");
  EXPECT_EQ(of(kPossibleShowerStarted).size(), 1u);
  humidity("master", "67");  // too small a step for an event of its own: the tick checks
  e->Tick();
  started = of(kPossibleShowerStarted);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(text(started[1]), R"({"baseline":58,"humidity":67})");
}

TEST_F(ShowerTest, ANewSpellTakesANewBaseline) {
  occupy("master");
  leave("master");
  clock.Advance(1min);
  e->Tick();  // empty
  humidity("master", "60");
  occupy("master");
  clock.Advance(2min);
  humidity("master", "66");
  EXPECT_TRUE(of(kPossibleShowerStarted).empty()) << "6 above the new baseline of 60";
  humidity("master", "68");
  e->Tick();
  EXPECT_EQ(of(kPossibleShowerStarted).size(), 1u);
}

TEST_F(ShowerTest, AnOpenDoorWeakensTheStart) {
  occupy("master");
  door("master", "on");
  clock.Advance(5min);
  humidity("master", "64");
  std::vector<HomeEvent> started = of(kPossibleShowerStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Strength, 0.6);
}

TEST_F(ShowerTest, LeavingTheRoomEndsTheSession) {
  occupy("master");
  clock.Advance(5min);
  humidity("master", "66");
  leave("master");
  clock.Advance(1min);
  e->Tick();  // the presence sensor has read clear for a minute: the room is empty
  std::vector<HomeEvent> ended = of(kPossibleShowerEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(text(ended[0]), R"({"minutes":1,"peak":66})");
}

TEST_F(ShowerTest, NoSessionOutsideItsConditions) {
  // A rise half an hour into the occupied spell.
  occupy("master");
  clock.Advance(30min);
  humidity("master", "64");
  // A rise of less than 8 points.
  occupy("wc_2");
  clock.Advance(1min);
  humidity("wc_2", "62");
  // Not a bathroom, no humidity sensor, nobody there.
  occupy("study");
  occupy("dry_bath");
  clock.Advance(1min);
  humidity("study", "70");
  humidity("bath_3", "70");
  e->Tick();
  EXPECT_TRUE(of(kPossibleShowerStarted).empty());
  EXPECT_TRUE(of(kPossibleShowerEnded).empty());
}

TEST_F(ShowerTest, TheBaselineIsTakenAtTheFirstCheckOfTheSpell) {
  // The bathroom is occupied from the snapshot on, so no room event brings a check.
  Home h = home;
  h.State("binary_sensor.master_presence", "on", R"({"device_class":"occupancy"})", "2023-11-14T22:13:20Z");
  const char* wet = R"({"device_class":"humidity"})";
  for (bool tick : {false, true}) {
    EnginePtr other = make({}, {std::make_shared<ShowerDeriver>()});
    install(*other, h);
    clock.Advance(1min);
    if (tick) other->Tick();
    change(*other, "sensor.master_humidity", "63", wet);
    change(*other, "sensor.master_humidity", "55", wet);
  }
  // Without the tick the first check is the rise itself, which becomes the baseline;
  // with it, the humidity before the rise is.
  std::vector<HomeEvent> started = of(kPossibleShowerStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(text(started[0]), R"({"baseline":55,"humidity":63})");
}

}  // namespace
}  // namespace tarvel::live
