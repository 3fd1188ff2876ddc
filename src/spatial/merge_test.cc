/*
 * Tests for MergeDetection and MakeSpace on small hand-built models. Helpers build rectangular
 * rooms, objects and a one-room home with a confirmed chair, a lidar chair, a manual sofa and a
 * device pin. Detections are given in room-relative coordinates. A table of object cases checks
 * the returned counts and the resulting model. Separate tests cover outline, wall height, finish
 * and openings, where a new room is placed, how a grown room pushes others down, and the
 * no_outline error.
 */
#include "spatial/merge.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvel::spatial {
namespace {

const base::Time kNow = base::Time::Unix(1700000000);

// Builds an axis-aligned rectangle with wall height 2.5 and source "draft" by default.
SpatialRoom room(std::string id, double x0, double y0, double x1, double y1, bool confirmed = false,
                 std::string source = "draft") {
  SpatialRoom r;
  r.ID = std::move(id);
  r.Outline = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  r.WallHeight = 2.5;
  r.Source = std::move(source);
  r.Confirmed = confirmed;
  return r;
}

// z is the plan's y, the same axis MergeDetection shifts by the room corner.
SpatialObject object(std::string id, std::string room, std::string category, double x, double z,
                     bool confirmed = false, std::string source = "draft") {
  SpatialObject o;
  o.ID = std::move(id);
  o.RoomID = std::move(room);
  o.Category = std::move(category);
  o.Position = {x, 0, z};
  o.Dimensions = {0.5, 0.9, 0.5};
  o.Source = std::move(source);
  o.Confirmed = confirmed;
  return o;
}

// The pointer refers into m.Objects and is valid only until the model changes.
const SpatialObject* find(const HomeSpatialModel& m, std::string_view id) {
  for (const SpatialObject& o : m.Objects)
    if (o.ID == id) return &o;
  return nullptr;
}

// A 4 x 4 m room "r" with its corner at (10, 0): a confirmed chair at (11, 1), an
// unconfirmed lidar chair at (13, 1), an unconfirmed manual sofa and a device pin.
HomeSpatialModel home() {
  HomeSpatialModel m;
  m.Version = 1;
  m.Rooms = {room("r", 10, 0, 14, 4, false, "lidar")};
  m.Objects = {object("mine", "r", "chair", 11, 1, true), object("cand", "r", "chair", 13, 1, false, "lidar"),
               object("sofa", "r", "sofa", 12, 3, false, "manual"), object("pin", "r", "device", 10.5, 3.5)};
  // d_held lets a detected object try to take a device a confirmed object holds. d_pin lets one
  // replace the pin.
  m.Objects[0].DeviceID = "d_held";
  m.Objects[3].DeviceID = "d_pin";
  return m;
}

// Always room "r", 4 × 4 m at confidence 0.7. Object positions are relative to the room's corner
// (10, 0).
SpatialDetection detection(std::vector<SpatialObject> objects, bool addOnly = false, std::string source = "lidar") {
  SpatialDetection d;
  d.RoomID = "r";
  d.Source = std::move(source);
  d.Width = 4;
  d.Length = 4;
  d.Confidence = 0.7;
  d.Objects = std::move(objects);
  d.AddOnly = addOnly;
  return d;
}

TEST(MergeDetection, ObjectsAgainstTheRoomsObjects) {
  struct Case {
    const char* name;
    SpatialDetection det;
    MergeCounts want;
    std::function<void(const HomeSpatialModel&)> check;
  };
  // The first case is a chair at (1.5, 1), which lands at (11.5, 1), 0.5 m from the confirmed
  // chair. Since 0.5 < 0.6, it counts as KeptYours.
  const Case cases[] = {
      {"0.5 m from a confirmed chair: left out", detection({object("", "", "chair", 1.5, 1)}), {0, 1, 0},
       [](const HomeSpatialModel& m) {
         EXPECT_EQ(find(m, "cand"), nullptr) << "an unmatched candidate goes without addOnly";
         EXPECT_EQ(find(m, "mine")->Position.X, 11);
       }},
      {"0.7 m from an unconfirmed chair: takes its id", detection({object("", "", "chair", 3.7, 1)}), {0, 0, 1},
       [](const HomeSpatialModel& m) {
         const SpatialObject* o = find(m, "cand");
         ASSERT_NE(o, nullptr);
         EXPECT_DOUBLE_EQ(o->Position.X, 13.7);
         EXPECT_EQ(o->Confidence, 0.7);
         EXPECT_EQ(o->UpdatedAt, kNow);
       }},
      {"0.9 m from the unconfirmed chair: added", detection({object("", "", "chair", 3, 1.9)}), {1, 0, 0},
       [](const HomeSpatialModel& m) {
         EXPECT_EQ(find(m, "sofa"), nullptr) << "an unseen unconfirmed sofa disappears";
         ASSERT_NE(find(m, "pin"), nullptr) << "an unmatched device pin stays";
         int added = 0;
         for (const SpatialObject& o : m.Objects)
           if (o.ID.rfind("obj_", 0) == 0 && o.ID.size() == 16) added++;
         EXPECT_EQ(added, 1);
       }},
      {"addOnly photo over lidar: the lidar chair is kept", detection({object("", "", "chair", 3.7, 1)}, true, "photo"),
       {0, 1, 0},
       [](const HomeSpatialModel& m) {
         EXPECT_EQ(find(m, "cand")->Position.X, 13) << "stays as it was";
         EXPECT_NE(find(m, "sofa"), nullptr) << "addOnly keeps the unmatched";
         EXPECT_EQ(m.Rooms[0].Source, "lidar") << "the outline is left alone";
       }},
      {"addOnly photo over a manual sofa: takes it over", detection({object("", "", "sofa", 2.2, 3)}, true, "photo"),
       {0, 0, 1},
       [](const HomeSpatialModel& m) { EXPECT_EQ(find(m, "sofa")->Source, "photo"); }},
      {"a device held by a confirmed object is cleared",
       detection({[] {
         SpatialObject o = object("", "", "tv", 2, 2);
         o.DeviceID = "d_held";
         return o;
       }()}),
       {1, 0, 0},
       [](const HomeSpatialModel& m) {
         for (const SpatialObject& o : m.Objects) {
           if (o.Category == "tv") {
             EXPECT_EQ(o.DeviceID, "");
           }
         }
       }},
      {"a detected object carrying the pin's device replaces the pin",
       detection({[] {
         SpatialObject o = object("", "", "lamp", 2, 2);
         o.DeviceID = "d_pin";
         return o;
       }()}),
       {1, 0, 0}, [](const HomeSpatialModel& m) { EXPECT_EQ(find(m, "pin"), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeSpatialModel m = home();
    base::Result<MergeCounts> got = MergeDetection(m, c.det, kNow);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Added, c.want.Added);
    EXPECT_EQ(got->KeptYours, c.want.KeptYours);
    EXPECT_EQ(got->Updated, c.want.Updated);
    c.check(m);
    // MergeDetection must leave objects grouped by room id.
    for (std::size_t i = 1; i < m.Objects.size(); i++) EXPECT_LE(m.Objects[i - 1].RoomID, m.Objects[i].RoomID);
  }
}

TEST(MergeDetection, RoomGeometryAndOpenings) {
  HomeSpatialModel m = home();
  m.Rooms.push_back(room("c", 0, 0, 4, 4, true));
  SpatialOpening kept;
  kept.ID = "op_confirmed";
  kept.RoomID = "c";
  kept.Kind = "door";
  kept.Confirmed = true;
  SpatialOpening old;
  old.ID = "op_old";
  old.RoomID = "r";
  old.Kind = "window";
  m.Openings = {kept, old};

  SpatialDetection det = detection({});
  det.Width = 5;
  det.Length = 3;
  // The detection is 5 × 3 from the corner (10, 0), so Outline[2] is (15, 3).
  det.WallHeight = 7;  // out of range: kept
  SpatialOpening door;
  door.Kind = "door";
  door.Start = {0, 1};
  door.End = {0, 2};
  SpatialOpening twin = door;
  // The midpoints are (0, 1.5) and (0, 1.7), 0.2 m apart, below 0.5.
  twin.End = {0, 2.4};  // midpoint 0.2 m away: a duplicate
  det.Openings = {door, twin};
  // The expectations below show the floor colour is lower-cased with its trailing space gone,
  // "red" leaves the wall colour empty, and Manual is reset to false.
  det.Finish = RoomFinish{"wood", "#ABCDEF ", "red", true};
  ASSERT_TRUE(MergeDetection(m, det, kNow).ok());
  const SpatialRoom& r = m.Rooms[0];
  ASSERT_EQ(r.Outline.size(), 4u);
  EXPECT_EQ(r.Outline[2].X, 15);
  EXPECT_EQ(r.Outline[2].Y, 3);
  EXPECT_EQ(r.WallHeight, 2.5);
  EXPECT_EQ(r.Confidence, 0.7);
  ASSERT_TRUE(r.Finish);
  EXPECT_EQ(r.Finish->FloorColor, "#abcdef");
  EXPECT_EQ(r.Finish->WallColor, "");
  EXPECT_FALSE(r.Finish->Manual);
  // The unconfirmed window "op_old" of r is gone because the detection is not AddOnly. The door's
  // start is 0 + 10 m.
  ASSERT_EQ(m.Openings.size(), 2u) << "the confirmed opening of another room and one new door";
  EXPECT_EQ(m.Openings[0].ID, "op_confirmed");
  EXPECT_EQ(m.Openings[1].RoomID, "r");
  EXPECT_EQ(m.Openings[1].Start.X, 10);
  EXPECT_EQ(m.Openings[1].Confidence, 0.7);

  // A confirmed room keeps its outline and gets no openings, and its unconfirmed ones go.
  m.Rooms[0].Confirmed = true;
  ASSERT_TRUE(MergeDetection(m, det, kNow).ok());
  EXPECT_EQ(m.Rooms[0].Outline[2].X, 15);
  EXPECT_EQ(m.Openings.size(), 1u);
}

TEST(MergeDetection, NewRoomGoesRightOrBelow) {
  struct Case {
    double homeWidth;
    Point corner;
  };
  // A 10 m wide home gives 10 + 4 = 14 ≤ 16, so the room goes right at (10, 0). A 14 m wide home
  // gives 18 > max(16, 14), so it goes below at (0, 4).
  for (const Case& c : {Case{10, {10, 0}}, Case{14, {0, 4}}}) {
    HomeSpatialModel m;
    m.Rooms = {room("a", 0, 0, c.homeWidth, 4)};
    SpatialDetection det = detection({});
    det.RoomID = "new";
    ASSERT_TRUE(MergeDetection(m, det, kNow).ok());
    ASSERT_EQ(m.Rooms.size(), 2u);
    Box b = RoomBox(m.Rooms[1]);
    EXPECT_EQ(b.MinX, c.corner.X) << c.homeWidth;
    EXPECT_EQ(b.MinY, c.corner.Y) << c.homeWidth;
    EXPECT_EQ(b.MaxX - b.MinX, 4);
  }
  HomeSpatialModel empty;
  SpatialDetection det = detection({});
  // With no rooms at all, the new room's corner is the origin.
  ASSERT_TRUE(MergeDetection(empty, det, kNow).ok());
  EXPECT_EQ(RoomBox(empty.Rooms[0]).MinX, 0);
}

TEST(MergeDetection, GrownRoomPushesUnconfirmedRoomsDown) {
  HomeSpatialModel m;
  m.Rooms = {room("a", 0, 0, 4, 4), room("b", 0, 4, 4, 8), room("c", 0, 6, 4, 9, true)};
  m.Objects = {object("inB", "b", "bed", 2, 6)};
  SpatialOpening o;
  o.RoomID = "b";
  o.Start = {0, 5};
  o.End = {0, 6};
  o.Confirmed = true;
  m.Openings = {o};
  SpatialDetection det = detection({});
  det.RoomID = "a";
  det.Width = 8;
  det.Length = 6;  // now covers half of b
  // In a single pass, a (0..8 × 0..6) pushes b from y 4 to 6, then confirmed c (6..9) pushes it to
  // 9, a total of 5. The confirmed opening of b moves from 5 to 10, and the bed from 6 to 11.
  ASSERT_TRUE(MergeDetection(m, det, kNow).ok());
  EXPECT_EQ(RoomBox(m.Rooms[1]).MinY, 9) << "b moves below a, then below c, which was then in its way";
  EXPECT_EQ(RoomBox(m.Rooms[1]).MinX, 0) << "only +y";
  EXPECT_EQ(RoomBox(m.Rooms[2]).MinY, 6) << "a confirmed room is never moved";
  EXPECT_EQ(find(m, "inB")->Position.Z, 11);
  EXPECT_EQ(m.Openings[0].Start.Y, 10);
}

TEST(MergeDetection, StoredRoomWithoutOutlineChangesNothing) {
  HomeSpatialModel m = home();
  m.Rooms[0].Outline.clear();
  // The JSON text snapshot proves the failed merge changed nothing anywhere in the model.
  std::string before = *base::ToJson(m);
  base::Result<MergeCounts> got = MergeDetection(m, detection({object("", "", "chair", 1, 1)}), kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "no_outline");
  EXPECT_EQ(*base::ToJson(m), before);
}

}  // namespace
}  // namespace tarvel::spatial
