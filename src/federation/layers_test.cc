/*
 * Checks node marks, marked and split entity ids and the tenths rounding against fixed cases, and
 * the JSON wire form of a layer and a call task. The cases trace the edges: short node ids, a bare
 * "n_", upper-case or extra-dot ids and ids without "_".
 */
#include "federation/layers.h"

#include <gtest/gtest.h>

namespace tarvel::federation {
namespace {

TEST(Layers, MarksAndCuts) {
  struct Case {
    const char* node;
    const char* mark;
  } marks[] = {{"n_5be07d1f93", "n7d1f93"}, {"AB12", "nab12"}, {"n_ab", "nab"}, {"n_", "n"}};
  for (const Case& c : marks) EXPECT_EQ(nodeMark(c.node), c.mark) << c.node;

  struct Marked {
    const char* entity;
    const char* marked;
  } entities[] = {
      {"light.kitchen", "light.n7d1f93_kitchen"},
      {"sensor.living_room_temp", "sensor.n7d1f93_living_room_temp"},
      {"Light.Kitchen", ""},
      {"light.kitchen.extra", ""},
      {"light.", ""},
      {"light", ""},
      {"binary_sensor.door2", "binary_sensor.n7d1f93_door2"},
      {"light2.kitchen", ""},
  };
  // Upper-case letters, a second dot, an empty object, no dot, or a digit in the domain each leave
  // the id without a marked form.
  for (const Marked& c : entities) EXPECT_EQ(markEntity("n_5be07d1f93", c.entity), c.marked) << c.entity;

  // Cut at the first underscore only; no underscore or no entity form: nothing.
  std::optional<MarkedParts> p = splitMarked("sensor.n7d1f93_living_room_temp");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mark, "n7d1f93");
  EXPECT_EQ(p->entity, "sensor.living_room_temp");
  EXPECT_FALSE(splitMarked("light.kitchen").has_value());
  // An upper-case domain fails the entity form before any cut is tried.
  EXPECT_FALSE(splitMarked("Light.n7d1f93_kitchen").has_value());

  EXPECT_EQ(tenths(12.96), 12.9);
  EXPECT_EQ(tenths(0.05), 0);
  // 0.05 times 10 is 0.5, which truncates to 0; whole numbers pass unchanged.
  EXPECT_EQ(tenths(5000), 5000);
}

TEST(Layers, RecordsKeepTheirWireForm) {
  DeviceLayer l{"n_1", "Attic", true, {LayerDevice{"d1", "Lamp", "", "", "", {LayerEntity{"light.n1_lamp", "on", {}, {}}}}}};
  l.Devices[0].Entities[0].Attributes = base::Json::Object();
  // The empty area, manufacturer and model vanish from the wire form, and a default LastChanged is
  // written as year 1.
  EXPECT_EQ(*base::ToJson(l),
            R"({"node":"n_1","name":"Attic","online":true,"devices":[{"id":"d1","name":"Lamp","entities":)"
            R"([{"entity_id":"light.n1_lamp","state":"on","attributes":{},"last_changed":"0001-01-01T00:00:00Z"}]}]})");
  CallTask t{"light.lamp", "light", "turn_on", base::Json(), ""};
  // A null Data and an empty caller are both left out.
  EXPECT_EQ(*base::ToJson(t), R"({"entity":"light.lamp","domain":"light","service":"turn_on"})");
}

}  // namespace
}  // namespace tarvel::federation
