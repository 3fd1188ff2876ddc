/*
 * Checks the room adjacency built from the spatial model, the distance from a point to an outline,
 * and loading the model from a data directory. The adjacency cases go through pairsOf, which
 * builds a version-1 model text around the three rooms below, decodes it and runs RoomTopology on
 * it. The loading test writes spatial.json into a temporary directory and reads it back through
 * LoadSpatial and RoomTopology(dir).
 */
#include "intel/spatial.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::intel {
namespace {

// Room "b" is the square from (0, 0) to (3, 3); room "a" lies to its left; "c" above it.
constexpr const char* kRooms = R"([
  {"id":"a","outline":[[-3,0],[-0.5,0],[-0.5,3],[-3,3]]},
  {"id":"b","outline":[[0,0],[3,0],[3,3],[0,3]]},
  {"id":"c","outline":[[0,3.2],[3,3.2],[3,6],[0,6]]}
])";

std::vector<RoomPair> pairsOf(const std::string& openings, const std::string& rooms = kRooms) {
  std::string text = R"({"version":1,"units":"m","rooms":)" + rooms + R"(,"openings":)" + openings + "}";
  HomeSpatialModel m = *base::DecodeJsonAs<HomeSpatialModel>(text);
  return RoomTopology(m);
}

// Traced against the rooms above: a door at x = -0.35 has its midpoint 0.35 m from b's edge at x =
// 0, so it links a and b, while at -0.351 it does not. Only the exact kind "window" is excluded,
// so "Window" links. In "two doors", b's door at x = 0 is 0.5 m from a's edge at x = -0.5 and
// links nothing, so the pair comes from a's opening alone. In "between three outlines", the
// midpoint (-0.2, 3.1) is about 0.316 m from a's corner (-0.5, 3) and 0.224 m from c's corner (0,
// 3.2).
TEST(RoomTopology, AnOpeningLinksTheRoomsWithinReachOfItsMidpoint) {
  struct Case {
    const char* name;
    std::string openings;
    std::vector<RoomPair> want;
  } cases[] = {
      {"0.35 m links", R"([{"roomId":"a","kind":"door","start":[-0.35,1],"end":[-0.35,2]}])", {{"a", "b"}}},
      {"0.351 m does not", R"([{"roomId":"a","kind":"door","start":[-0.351,1],"end":[-0.351,2]}])", {}},
      {"a window links nothing", R"([{"roomId":"a","kind":"window","start":[-0.1,1],"end":[-0.1,2]}])", {}},
      {"Window is not window", R"([{"roomId":"a","kind":"Window","start":[-0.1,1],"end":[-0.1,2]}])", {{"a", "b"}}},
      {"two doors, one pair",
       R"([{"roomId":"b","kind":"door","start":[0,1],"end":[0,2]},{"roomId":"a","kind":"opening","start":[-0.2,1],"end":[-0.2,1.5]}])",
       {{"a", "b"}}},
      {"between three outlines", R"([{"roomId":"b","kind":"door","start":[-0.3,3.1],"end":[-0.1,3.1]}])",
       {{"a", "b"}, {"b", "c"}}},
      {"no roomId", R"([{"kind":"door","start":[-0.1,1],"end":[-0.1,2]}])", {}},
      {"not a point",
       R"([{"roomId":"a","kind":"door","start":[-0.1,1e999],"end":[-0.1,2]},{"roomId":"a","kind":"door","start":["x",1],"end":[-0.1,2]},{"roomId":"a","kind":"door","start":[-0.1,1,0],"end":[-0.1,2]},{"roomId":"a","kind":"door","end":[-0.1,2]}])",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairsOf(c.openings), c.want) << c.name;
}

// Room b is left out when it has no outline, no id, a non-finite point or an empty outline, so the
// door of room a finds nothing. The last case shows that the opening's own room "a" needs no
// outline in the model to be paired.
TEST(RoomTopology, RoomsThatCannotBeMeasuredTakeNoPart) {
  std::string door = R"([{"roomId":"a","kind":"door","start":[-0.1,1],"end":[-0.1,2]}])";
  EXPECT_TRUE(pairsOf(door, R"([{"id":"b","outline":[]}])").empty());
  EXPECT_TRUE(pairsOf(door, R"([{"outline":[[0,0],[3,0],[3,3],[0,3]]}])").empty());
  EXPECT_TRUE(pairsOf(door, R"([{"id":"b","outline":[[0,0],[3,0],[3,1e999],[0,3]]}])").empty());
  EXPECT_TRUE(pairsOf(door, R"([{"id":"b"}])").empty());
  // A repeated point is a zero-length edge and measures as a point.
  EXPECT_EQ(pairsOf(door, R"([{"id":"b","outline":[[0,0],[0,0],[3,0],[3,3],[0,3],[0,3]]}])"),
            (std::vector<RoomPair>{{"a", "b"}}));
}

// The outline is a boundary rather than an area: the centre (1, 1) of the 2 m square lies 1 m from
// it, not 0. From (4, 5), the single point (1, 1) is sqrt(9 + 16) = 5 away.
TEST(DistToOutline, MeasuresToTheClosedPolygon) {
  std::vector<SpatialPoint> square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  EXPECT_DOUBLE_EQ(distToOutline(square, -1, 1), 1);  // the closing edge from (0, 2) to (0, 0)
  EXPECT_DOUBLE_EQ(distToOutline(square, 3, 3), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(distToOutline(square, 1, 1), 1);
  EXPECT_DOUBLE_EQ(distToOutline({{1, 1}}, 4, 5), 5);
  EXPECT_TRUE(std::isinf(distToOutline({}, 0, 0)));
}

// A missing file, an empty dir, version 0, a missing version, text that is not JSON and a NaN id
// all give no model. In the stored model, c's door has its midpoint (1.5, 3.1) 0.1 m from b's top
// edge and more than 2 m from a. The unread "walls", "bottom" and "top" members change nothing.
TEST(LoadSpatial, OnlyAStoredModelOfAPositiveVersion) {
  base::TempDir tmp = *base::TempDir::Make("intel-spatial-");
  std::string path = tmp.Join(kSpatialFile);
  EXPECT_FALSE(LoadSpatial(tmp.path()));
  EXPECT_FALSE(LoadSpatial(""));
  for (const char* text : {R"({"version":0,"rooms":[]})", "not json", R"({"version":1,"rooms":[{"id":NaN}]})",
                           R"({"rooms":[]})"}) {
    ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
    EXPECT_FALSE(LoadSpatial(tmp.path())) << text;
    EXPECT_TRUE(RoomTopology(tmp.path()).empty());
  }
  ASSERT_TRUE(base::WriteFileDurable(path, std::string(R"({"version":1,"walls":[],"rooms":)") + kRooms +
                                               R"(,"openings":[{"id":"o1","roomId":"c","kind":"door","start":[1,3.1],"end":[2,3.1],"bottom":0,"top":2.1}]})")
                  .ok());
  EXPECT_EQ(RoomTopology(tmp.path()), (std::vector<RoomPair>{{"b", "c"}}));
}

}  // namespace
}  // namespace tarvel::intel
