#include "api/spatial_store.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/files.h"
#include "live/engine.h"
#include "live/world.h"
#include "spatial/floorplan.h"

namespace tarvel::api {
namespace {

// Two rooms sharing the edge x = 2 m with a door on it, and a lamp pinned in the second.
const char kPlan[] = R"({"cols":20,"rows":10,"rooms":[
  {"id":"hall","x":0,"y":0,"w":4,"h":4,"doors":[{"x1":4,"y1":1,"x2":4,"y2":2}]},
  {"id":"den","x":4,"y":0,"w":4,"h":4}],"devices":[{"id":"lamp.den","x":5,"y":1}]})";

TEST(SpatialStore, FloorPlanAloneGivesTopologyAndWorld) {
  base::TempDir dir = *base::TempDir::Make("spatial-store-");
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.setupDir = dir.path();
  EXPECT_TRUE(s.roomTopology().empty());
  ASSERT_TRUE(base::WriteFileDurable(dir.Join(spatial::kFloorPlanFile), kPlan).ok());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.roomTopology(), (Pairs{{"den", "hall"}}));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  s.StartLive(ctx);
  ASSERT_TRUE(s.Live);
  EXPECT_EQ(s.Live->world().Entities("den").size(), 1u) << "the derived pin is projected";

  // A merge saves revision 1 and projects it.
  spatial::SpatialDetection det;
  det.RoomID = "den";
  det.Source = "lidar";
  det.Width = 2;
  det.Length = 2;
  base::Result<MergeReply> merged = mergeAndSave(s, det);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(merged->Model.Revision, 1);
  EXPECT_EQ(s.Live->world().Revisions().first, 1);
  EXPECT_EQ(s.roomTopology(), (Pairs{{"den", "hall"}})) << "from the saved model now";
  cancel();
}

TEST(SpatialStore, SaveRefusesNumbersThatAreNotFinite) {
  base::TempDir dir = *base::TempDir::Make("spatial-store-");
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.setupDir = dir.path();
  spatial::HomeSpatialModel m;
  m.Rooms.push_back({});
  m.Rooms[0].ID = "a";
  m.Rooms[0].Outline = {{1e308, 0}, {1.5e308, 0}, {1e308, 1}};
  ASSERT_TRUE(saveSpatial(s, m).ok());
  const std::string before = *base::ReadFile(dir.Join(spatial::kSpatialFile));
  // A detection of a huge room overflows the outline to infinity: the merge answers an error.
  spatial::SpatialDetection det;
  det.RoomID = "a";
  det.Source = "lidar";
  det.Width = 1e308;
  det.Length = 1;
  EXPECT_FALSE(mergeAndSave(s, det).ok());
  EXPECT_EQ(*base::ReadFile(dir.Join(spatial::kSpatialFile)), before);
}

}  // namespace
}  // namespace tarvel::api
