/*
 * Tests that projectSpatial turns a spatial object into the expected world-entity JSON. Also tests
 * that StartLive projects the saved model into the live world, and that a later projectWorld with
 * no saved model leaves it empty at revision 0.
 */
#include "api/live.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "live/engine.h"
#include "live/world.h"

namespace tarvel::api {
namespace {

SpatialObject object(std::string id, std::string category, std::map<std::string, std::string> attributes = {}) {
  SpatialObject o;
  o.ID = std::move(id);
  o.RoomID = "living";
  o.Category = std::move(category);
  o.Label = "Floor lamp";
  o.Position = {1, 2, 3};
  o.Dimensions = {0.5, 0.5, 1.6};
  // Only the first rotation component shows in the JSON, as yaw 90.
  o.Rotation = {90, 5, 0};
  o.Level = 1;
  o.Attributes = std::move(attributes);
  return o;
}

TEST(ProjectSpatial, ObjectsBecomeWorldEntities) {
  struct Case {
    SpatialObject in;
    const char* json;
  };
  // The second case gives kind "pin" from category "device": "a, b ,,a,pin" is trimmed, the empty
  // piece and the own id "pin" are dropped, and the repeated "a" stays. The third case lists
  // consolidatedFrom first, giving y (merged is dropped), then x.
  const Case cases[] = {
      {object("lamp", "lamp"),
       R"({"id":"lamp","kind":"","roomId":"living","category":"lamp","label":"Floor lamp","position":[1,2,3],)"
       R"("size":[0.5,0.5,1.6],"yaw":90,"level":1})"},
      {object("pin", "device", {{"formerIds", "a, b ,,a,pin"}}),
       R"({"id":"pin","kind":"pin","roomId":"living","category":"device","label":"Floor lamp","position":[1,2,3],)"
       R"("size":[0.5,0.5,1.6],"yaw":90,"level":1,"formerIds":["a","b","a"]})"},
      {object("merged", "lamp", {{"formerIds", "x"}, {"consolidatedFrom", " y,merged"}}),
       R"({"id":"merged","kind":"","roomId":"living","category":"lamp","label":"Floor lamp","position":[1,2,3],)"
       R"("size":[0.5,0.5,1.6],"yaw":90,"level":1,"formerIds":["y","x"]})"},
  };
  for (const Case& c : cases) {
    HomeSpatialModel model;
    model.Objects = {c.in};
    std::vector<live::WorldEntity> out = projectSpatial(model);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*base::ToJson(out[0]), c.json) << c.in.ID;
  }
}

TEST(ProjectSpatial, StartLiveProjectsTheSavedModel) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  int loads = 0;
  // Only the first load gives a model, at revision 7. Every later load gives none.
  s.loadSpatial = [&]() -> std::optional<HomeSpatialModel> {
    if (++loads > 1) return std::nullopt;
    HomeSpatialModel m;
    m.Revision = 7;
    m.Objects = {object("lamp", "lamp")};
    m.Objects[0].DeviceID = "d_lamp";
    return m;
  };
  s.projectWorld();  // before StartLive: nothing, not even a load
  EXPECT_EQ(loads, 0);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  s.StartLive(ctx);
  ASSERT_TRUE(s.Live);
  live::World& w = s.Live->world();
  EXPECT_EQ(w.Revisions().first, 7);
  EXPECT_EQ(w.Entities("living").size(), 1u);
  EXPECT_EQ(w.Binding("lamp")->DeviceID, "d_lamp") << "the placed device is bound";
  // No saved model any more: an empty projection at revision 0.
  s.projectWorld();
  EXPECT_EQ(w.Revisions().first, 0);
  EXPECT_TRUE(w.Entities("").empty());
  cancel();
}

}  // namespace
}  // namespace tarvel::api
