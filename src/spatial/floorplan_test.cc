/*
 * Tests for the floor plan. A helper decodes JSON into a FloorPlan, a table of plans is checked
 * against PlanFits, and one two-room plan is run through SpatialFromFloorPlan and its output
 * checked field by field. A last test maps hub device types to spatial categories.
 */
#include "spatial/floorplan.h"

#include <gtest/gtest.h>

namespace tarvel::spatial {
namespace {

// EXPECT_TRUE is non-fatal, so a plan that fails to decode is still returned and the case runs on.
// The decode error's message is printed with the failure.
FloorPlan plan(const char* json) {
  FloorPlan p;
  base::Status st = base::DecodeJson(json, p);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return p;
}

TEST(FloorPlan, Fits) {
  struct Case {
    const char* json;
    bool fits;
  };
  // Near-edge pairs bracket the limits. A room from x 10 with w 10.005 ends at 20.005 on a
  // 20-column grid and still fits, but w 10.02 does not. A device at exactly (cols, rows) fits,
  // and one at x 20.5 does not. A zero-width room, a scale of 5.5, an item 11 m high and a
  // 3-column grid each fail.
  const Case cases[] = {
      {R"({"cols":3,"rows":10,"rooms":[]})", false},
      {R"({"cols":60,"rows":60,"rooms":[]})", true},
      {R"({"cols":20,"rows":10,"rooms":[{"id":"a","x":10,"y":0,"w":10.005,"h":2}]})", true},
      {R"({"cols":20,"rows":10,"rooms":[{"id":"a","x":10,"y":0,"w":10.02,"h":2}]})", false},
      {R"({"cols":20,"rows":10,"rooms":[{"id":"a","x":0,"y":0,"w":0,"h":2}]})", false},
      {R"({"cols":20,"rows":10,"devices":[{"id":"d","x":20,"y":10}]})", true},
      {R"({"cols":20,"rows":10,"devices":[{"id":"d","x":20.5,"y":10}]})", false},
      {R"({"cols":20,"rows":10,"scale":5.5})", false},
      {R"({"cols":20,"rows":10,"rooms":[{"id":"a","x":0,"y":0,"w":2,"h":2,"items":[{"kind":"bed","height":11}]}]})",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanFits(plan(c.json)), c.fits) << c.json;
}

TEST(FloorPlan, DerivesTheModel) {
  // Two rooms sharing the edge x = 4; a light on it, a device outside every room.
  FloorPlan p = plan(R"({"cols":20,"rows":10,"rooms":[
      {"id":"hall","x":0,"y":0,"w":4,"h":4,"source":"hand","doors":[{"x1":4,"y1":1,"x2":4,"y2":2}],
       "items":[{"kind":"sofa","x":1,"y":1,"w":2,"h":1,"rot":90},{"kind":"spaceship","x":0,"y":0,"w":1,"h":1,"elev":1}]},
      {"id":"den","x":4,"y":0,"w":4,"h":4,"source":"robot","wallHeight":3,"windows":[{"x1":1,"y1":0,"x2":2,"y2":0}]}],
      "devices":[{"id":"light.a","x":4,"y":2},{"id":"x","x":19,"y":9}]})");
  const base::Time now = base::Time::Unix(1700000000);
  // The device "x" has no entry in the type map. The hall's "hand" source maps to "manual", which
  // is confirmed with confidence 1, and its wall height of 0 becomes 2.7. The den's "robot" source
  // stays as it is, unconfirmed with confidence 0.
  HomeSpatialModel m = SpatialFromFloorPlan(p, {{"light.a", "Light"}}, now);
  EXPECT_EQ(m.Version, 1);
  EXPECT_EQ(m.Revision, 0);
  ASSERT_EQ(m.Rooms.size(), 2u);
  EXPECT_EQ(m.Rooms[0].Source, "manual");
  EXPECT_TRUE(m.Rooms[0].Confirmed);
  EXPECT_EQ(m.Rooms[0].Confidence, 1);
  EXPECT_EQ(m.Rooms[0].WallHeight, 2.7);
  EXPECT_EQ(m.Rooms[1].Source, "robot");
  EXPECT_FALSE(m.Rooms[1].Confirmed);
  EXPECT_EQ(m.Rooms[1].Confidence, 0);
  EXPECT_EQ(m.Rooms[1].WallHeight, 3);
  EXPECT_EQ(m.Rooms[1].Outline[2].X, 4);  // 8 cells of 0.5 m
  ASSERT_EQ(m.Openings.size(), 2u);
  EXPECT_EQ(m.Openings[0].Kind, "door");
  EXPECT_EQ(m.Openings[0].Source, "manual");
  EXPECT_EQ(m.Openings[0].Top, 2.05);
  // The door at cell x 4 of the hall (corner 0) is 4 × 0.5 = 2 m. The window at cell 1 of the den
  // (corner 4) is 5 cells, so 2.5 m.
  EXPECT_EQ(m.Openings[0].Start.X, 2);
  EXPECT_EQ(m.Openings[1].Kind, "window");
  EXPECT_EQ(m.Openings[1].Bottom, 0.9);
  EXPECT_EQ(m.Openings[1].Start.X, 2.5);
  ASSERT_EQ(m.Objects.size(), 4u);
  const SpatialObject& sofa = m.Objects[0];
  EXPECT_EQ(sofa.Category, "sofa");
  // The sofa spans cells 1..3 by 1..2, so its centre (2, 1.5) cells is (1, 0.75) m. The plan's y
  // becomes the model's Z, and the spaceship's elev becomes Y.
  EXPECT_EQ(sofa.Position.X, 1);
  EXPECT_EQ(sofa.Position.Z, 0.75);
  EXPECT_EQ(sofa.Dimensions.Y, 0.5);
  EXPECT_EQ(sofa.Rot.Yaw, 90);
  EXPECT_FALSE(sofa.Confirmed);
  EXPECT_EQ(m.Objects[1].Category, "other");
  EXPECT_EQ(m.Objects[1].Position.Y, 1);
  const SpatialObject& light = m.Objects[2];
  // Cell (4, 2) lies on the shared edge of both rooms, and the den wins as the later room. It
  // becomes X 2 m.
  EXPECT_EQ(light.RoomID, "den") << "the last room holding the point";
  EXPECT_EQ(light.Category, "ceiling_light");
  EXPECT_EQ(light.DeviceID, "light.a");
  EXPECT_EQ(light.Position.X, 2);
  EXPECT_EQ(m.Objects[3].RoomID, "");
  EXPECT_EQ(m.Objects[3].Category, "device");
  for (const SpatialObject& o : m.Objects) {
    EXPECT_EQ(o.ID.substr(0, 4), "obj_");
    // "obj_" plus twelve more characters.
    EXPECT_EQ(o.ID.size(), 16u);
    EXPECT_EQ(o.UpdatedAt, now);
  }
  // Ids are drawn afresh on each call, so the same plan never yields stable object ids.
  EXPECT_NE(SpatialFromFloorPlan(p, {}, now).Objects[0].ID, sofa.ID) << "new ids at every read";
}

TEST(Categories, OfDeviceTypes) {
  struct Case {
    const char* type;
    const char* category;
  };
  // "Light" and "humidifier" show the mapping accepts either case, and a humidifier lands on
  // "dehumidifier". An unknown type falls back to "device".
  for (const Case& c : {Case{"Light", "ceiling_light"}, Case{"humidifier", "dehumidifier"},
                        Case{"motionSensor", "sensor"}, Case{"MediaPlayer", "tv"}, Case{"kettle", "device"}})
    EXPECT_EQ(CategoryOfType(c.type), c.category) << c.type;
  EXPECT_EQ(SpatialCategories().size(), 59u);
}

}  // namespace
}  // namespace tarvel::spatial
