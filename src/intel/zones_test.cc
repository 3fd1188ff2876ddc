/*
 * Tests the zone operations end to end through the intelligence a test harness starts. It covers
 * derived zones from world objects, footprint geometry, hiding and manual zones, coverage checks,
 * zone occupancy and a zones file that does not decode. Fixture tests share one harness started in
 * SetUp and place entities through h_.live.world. Table tests that need a fresh state per case
 * build their own harness inside the loop. Files are checked on disk in the harness directory, and
 * Restart starts the harness again so a test can see what the stored file brings back.
 */
#include "intel/zones.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using testing::Object;

// Keeps only the ids in list order, so expectations also check sorting.
std::vector<std::string> ids(const std::vector<Zone>& zones) {
  std::vector<std::string> out;
  for (const Zone& z : zones) out.push_back(z.ID);
  return out;
}

class ZonesTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.Start(); }
  // Starts the same harness again; tests call it after a change to check that the saved state
  // comes back.
  void Restart() { h_.Start(); }
  std::string file() const { return base::JoinPath(h_.dir, kZonesFile); }
  // Replaces any entity of the same id in the harness's live world.
  void Put(const live::WorldEntity& e) { h_.live.world[e.ID] = e; }

  testing::Harness h_;
};

TEST_F(ZonesTest, FurnitureGivesZonesOnePerKindAndRoomWithTheShortIdForTheLowestEntity) {
  // sofa2 is added before sofa1, yet sofa1 takes living.sofa: the short id follows the lowest
  // entity id, and the lower-cased match lets Sofa count.
  Put(Object("sofa2", "living", "sofa", {1, 0, 1}));
  Put(Object("sofa1", "living", "Sofa", {4, 0, 1}));
  // oven and stove both map to stove_area. oven has the lower id, so it holds kitchen.stove_area,
  // which zones[0].EntityID confirms below.
  Put(Object("oven", "kitchen", "oven", {0, 0, 0}));
  Put(Object("stove", "kitchen", "stove", {2, 0, 0}));
  // This entity has no room, and the next one has no zone kind, so neither gives a zone.
  Put(Object("loose", "", "sofa", {0, 0, 0}));
  Put(Object("lamp", "living", "lamp", {0, 0, 0}));
  std::vector<Zone> zones = h_.in->Zones();
  EXPECT_EQ(ids(zones), (std::vector<std::string>{"kitchen.stove_area", "kitchen.stove_area.stove", "living.sofa",
                                                  "living.sofa.sofa2"}));
  // sofa1 at x 4, z 1 with no size becomes a 1 m square widened by 0.5 m on each side: x 3 to 5
  // and z 0 to 2. Name is omitted because it is empty.
  EXPECT_EQ(*base::ToJson(zones[2]),
            R"({"id":"living.sofa","roomId":"living","kind":"sofa","source":"entity_geometry","entityId":"sofa1",)"
            R"("polygon":[[3,0],[5,0],[5,2],[3,2]]})");
  EXPECT_EQ(zones[0].EntityID, "oven");
}

TEST_F(ZonesTest, FootprintsWidenTurnAndRoundTowardsZero) {
  struct Case {
    const char* name;
    live::WorldEntity e;
    const char* polygon;
  } cases[] = {
      {"bed", Object("bed", "bed", "bed", {3, 0, 4}, {2, 0.5, 1.6}), "[[1.5,2.7],[4.5,2.7],[4.5,5.3],[1.5,5.3]]"},
      {"no size: 2 m square", Object("d", "r", "desk", {5, 0, 5}), "[[4,4],[6,4],[6,6],[4,6]]"},
      {"negative values move towards zero", Object("d", "r", "desk", {-0.234, 0, 3}),
       "[[-1.22,2],[0.77,2],[0.77,4],[-1.22,4]]"},
      {"yaw 90", Object("d", "r", "desk", {5, 0, 5}, {2, 1, 1}, 90), "[[6,3.5],[6,6.5],[4,6.5],[4,3.5]]"},
  };
  // Compared through the JSON form, so the expected text also fixes how whole numbers print.
  for (const Case& c : cases) EXPECT_EQ(*base::ToJson(footprint(0.5, c.e)), c.polygon) << c.name;
}

TEST_F(ZonesTest, HidingADerivedZoneAManualOneOverItAndBringingItBack) {
  Put(Object("sofa", "living", "sofa", {1, 0, 1}));
  // Deleting a derived zone with no manual zone behind it hides the zone and writes the file with
  // one space of indent.
  h_.in->DeleteZone("living.sofa");
  EXPECT_TRUE(h_.in->Zones().empty());
  EXPECT_EQ(*base::ReadFile(file()),
            "{\n \"schemaVersion\": 1,\n \"manual\": {},\n \"coverage\": {},\n \"hidden\": {\n  \"living.sofa\": true\n }\n}");

  // The kind and source sent here are not kept; put turns them into custom and manual.
  Zone manual{"living.sofa", "living", "", "Reading corner", "entity_geometry", "", {{0, 0}, {1, 0}, {1, 1}}};
  base::Result<Zone> stored = h_.in->PutZone(manual);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Kind, "custom");
  EXPECT_EQ(stored->Source, "manual");
  std::vector<Zone> zones = h_.in->Zones();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].Name, "Reading corner");

  // Deleting the manual zone only erases it. Because put cleared the hidden mark, the derived sofa
  // zone returns.
  h_.in->DeleteZone("living.sofa");
  zones = h_.in->Zones();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].Source, "entity_geometry");

  // Any id is accepted and marked.
  h_.in->DeleteZone("nowhere.at_all");
  // After the restart only living.sofa is listed, since nowhere.at_all has no derived zone.
  // Putting a manual zone under that id then lists it.
  Restart();
  EXPECT_EQ(ids(h_.in->Zones()), (std::vector<std::string>{"living.sofa"}));
  EXPECT_TRUE(h_.in->PutZone(testing::ManualZone("nowhere.at_all", "nowhere")).ok());
  EXPECT_EQ(ids(h_.in->Zones()), (std::vector<std::string>{"living.sofa", "nowhere.at_all"}));
}

// "kitchen." fails the length rule (8 characters, not more than 7 + 1), while "kitchenette.x" and
// "hall.x" fail the prefix rule. An empty polygon passes, but one or two points do not.
TEST_F(ZonesTest, WhatAManualZoneMustBe) {
  struct Case {
    const char* id;
    const char* room;
    std::vector<ZonePoint> polygon;
    const char* error;  // "" when stored
  } cases[] = {
      {"kitchen.island", "kitchen", {}, ""},
      {"kitchen.island", "kitchen", {{0, 0}, {1, 0}, {1, 1}}, ""},
      {"kitchen", "kitchen", {}, kBadZoneID},
      {"kitchen.", "kitchen", {}, kBadZoneID},
      {"hall.x", "kitchen", {}, kBadZoneID},
      {"kitchen.x", "", {}, kBadZoneID},
      {"", "kitchen", {}, kBadZoneID},
      {"kitchenette.x", "kitchen", {}, kBadZoneID},
      {"kitchen.island", "kitchen", {{0, 0}}, kShortPolygon},
      {"kitchen.island", "kitchen", {{0, 0}, {1, 1}}, kShortPolygon},
  };
  // Both valid cases store the same id, the second replacing the first, so the listing ends with
  // only kitchen.island; refused cases store nothing.
  for (const Case& c : cases) {
    base::Result<Zone> r = h_.in->PutZone(Zone{c.id, c.room, "", "", "", "", c.polygon});
    // A stored zone compares as "" against the expected error.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.id << " in " << c.room << " " << c.polygon.size();
  }
  EXPECT_EQ(ids(h_.in->Zones()), (std::vector<std::string>{"kitchen.island"}));
}

TEST_F(ZonesTest, CoverageNamesOnlyCurrentZones) {
  Put(Object("sofa", "living", "sofa", {1, 0, 1}));
  // Both refusals happen before anything is saved, so no file exists afterwards.
  EXPECT_EQ(h_.in->SetCoverage("", {"living.sofa"}, false, "").error().message(), "entity is required");
  EXPECT_EQ(h_.in->SetCoverage("binary_sensor.m", {"living.sofa", "nope"}, false, "").error().message(),
            "unknown zone nope");
  EXPECT_TRUE(h_.in->Coverages().empty());
  EXPECT_FALSE(base::Exists(file()));

  base::Result<Coverage> c = h_.in->SetCoverage("binary_sensor.m", {"living.sofa"}, true, "above the sofa");
  ASSERT_TRUE(c.ok());
  // An empty zone list is valid.
  ASSERT_TRUE(h_.in->SetCoverage("binary_sensor.a", {}, false, "").ok());
  Restart();
  std::vector<Coverage> all = h_.in->Coverages();
  ASSERT_EQ(all.size(), 2u);
  // Entries come back sorted by entity id, and the empty note is omitted.
  EXPECT_EQ(*base::ToJson(all), R"([{"entity":"binary_sensor.a","zones":[],"calibrated":false},)"
                                R"({"entity":"binary_sensor.m","zones":["living.sofa"],"calibrated":true,)"
                                R"("note":"above the sofa"}])");
}

TEST_F(ZonesTest, ZoneOccupancyFromTheRoomAndTheCoveringSensors) {
  struct Sensor {
    const char* entity;
    bool calibrated;
    const char* reading;  // "on", "off", "unavailable" or "none"
  };
  // In "one calibrated and on, one not and off", the uncalibrated entry makes the zone's
  // calibration false, so detection gives likely_occupied. In "unavailable and off", the unusable
  // sensor stops allClear while nothing detects, so the state stays unknown.
  struct Case {
    const char* name;
    const char* belief;  // "" for none
    std::vector<Sensor> sensors;
    const char* state;
    const char* reason;
  } cases[] = {
      {"room empty wins", "empty", {{"binary_sensor.a", true, "on"}}, "likely_empty", "room_empty"},
      {"room likely empty", "likely_empty", {}, "likely_empty", "room_empty"},
      {"no sensor", "occupied", {}, "unknown", "no_sensor_covers_this_zone"},
      {"one calibrated and on, one not and off",
       "",
       {{"binary_sensor.a", true, "on"}, {"binary_sensor.b", false, "off"}},
       "likely_occupied",
       "covering_sensor_detects"},
      {"both calibrated", "", {{"binary_sensor.a", true, "on"}, {"binary_sensor.b", true, "off"}}, "occupied",
       "calibrated_sensor_detects"},
      {"all clear", "", {{"binary_sensor.a", false, "off"}, {"binary_sensor.b", true, "off"}}, "likely_empty",
       "covering_sensors_clear"},
      {"unavailable and off",
       "",
       {{"binary_sensor.a", true, "unavailable"}, {"binary_sensor.b", true, "off"}},
       "unknown",
       "covering_sensor_unavailable"},
      {"no observation", "", {{"binary_sensor.a", true, "none"}}, "unknown", "covering_sensor_unavailable"},
  };
  // Each case gets its own harness, so coverage and observations from earlier cases do not carry
  // over.
  for (const Case& c : cases) {
    testing::Harness h;
    h.Start();
    h.live.world["sofa"] = Object("sofa", "living", "sofa", {1, 0, 1});
    // Without a belief the room decides nothing, and the sensors are judged.
    if (*c.belief) h.live.beliefs["living"] = testing::Belief("living", c.belief, h.live.now);
    for (const Sensor& s : c.sensors) {
      ASSERT_TRUE(h.in->SetCoverage(s.entity, {"living.sofa"}, s.calibrated, "").ok());
      std::string r = s.reading;
      // "none" sets coverage but no observation, which judgeZones treats as unusable.
      if (r == "none") continue;
      live::Observation o = testing::Device(s.entity, "motion", r == "on");
      // Unavailable also clears the on value, so the reading fails both usability checks.
      if (r == "unavailable") {
        o.Quality = "unavailable";
        o.On.reset();
      }
      h.live.obs[s.entity] = o;
    }
    std::vector<ZoneOccupancy> occ = h.in->ZoneOccupancies();
    ASSERT_EQ(occ.size(), 1u) << c.name;
    EXPECT_EQ(occ[0].State + " " + occ[0].Reason, std::string(c.state) + " " + c.reason) << c.name;
    EXPECT_EQ(occ[0].ZoneID, "living.sofa");
    EXPECT_EQ(occ[0].Room, "living");
    EXPECT_EQ(occ[0].At, h.live.now);
    // When the room decides, no sensors are listed, so their count is checked only for the other
    // reasons.
    if (std::string(c.reason) != "room_empty") {
      EXPECT_EQ(occ[0].Sensors.size(), c.sensors.size()) << c.name;
    }
  }
}

TEST_F(ZonesTest, AFileThatIsNotOursIsSetAsideBeforeTheNextChange) {
  // Text that is not JSON, another schema version and a manual table of the wrong shape are each
  // refused.
  for (const char* text : {"not json", R"({"schemaVersion":2,"manual":{}})", R"({"schemaVersion":1,"manual":[]})"}) {
    testing::Harness h;
    ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir, kZonesFile), text).ok());
    h.Start();
    EXPECT_TRUE(h.in->Zones().empty()) << text;
    // A refusal alone moves nothing. The file is set aside only when the first change is saved,
    // and the set-aside copy keeps the original text.
    EXPECT_TRUE(testing::SetAside(h.dir, kZonesFile).empty());
    ASSERT_TRUE(h.in->PutZone(testing::ManualZone("a.b", "a")).ok());
    std::vector<std::string> aside = testing::SetAside(h.dir, kZonesFile);
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(*base::ReadFile(base::JoinPath(h.dir, aside[0])), text);
  }
  // Absent tables are empty ones.
  testing::Harness h;
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir, kZonesFile),
                                     R"({"schemaVersion":1,"hidden":{"living.sofa":true}})")
                  .ok());
  h.Start();
  h.live.world["sofa"] = Object("sofa", "living", "sofa", {1, 0, 1});
  EXPECT_TRUE(h.in->Zones().empty());
  ASSERT_TRUE(h.in->PutZone(testing::ManualZone("a.b", "a")).ok());
  EXPECT_TRUE(testing::SetAside(h.dir, kZonesFile).empty());
}

}  // namespace
}  // namespace tarvel::intel
