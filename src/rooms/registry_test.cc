/*
 * Checks the exact JSON text of the commands: device updates before entity updates on a move, a
 * rename alone on a device, entity-only renames, and undo of a mix holding a missing device, a
 * missing entity and a command with no undo.
 */
#include "rooms/registry.h"

#include <gtest/gtest.h>

namespace tarvel::rooms {
namespace {

// A failed decode is recorded as a test failure rather than an abort, and whatever j holds is
// returned.
base::Json parse(std::string_view text) {
  base::Json j;
  EXPECT_TRUE(base::DecodeJson(text, j).ok()) << text;
  return j;
}

// Writes one compact JSON line per command without HTML escaping, so the expectations pin key
// order and nulls exactly.
std::string texts(const std::vector<base::Json>& cmds) {
  std::string out;
  for (const base::Json& c : cmds) {
    base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
    toJson(c, w);
    out += w.text() + "\n";
  }
  return out;
}

TEST(DeviceEditCommands, DevicesThenEntitiesFollowingAMove) {
  // A null room moves both devices out of their area and clears each entity's own area.
  EXPECT_EQ(texts(DeviceEditCommands({"d1", "d2"}, {"light.a", "sensor.b"}, std::nullopt, base::Json())),
            "{\"type\":\"config/device_registry/update\",\"device_id\":\"d1\",\"area_id\":null}\n"
            "{\"type\":\"config/device_registry/update\",\"device_id\":\"d2\",\"area_id\":null}\n"
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"light.a\",\"area_id\":null}\n"
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"sensor.b\",\"area_id\":null}\n");
  // A rename alone leaves the entities alone; a blank name clears it (null).
  EXPECT_EQ(texts(DeviceEditCommands({"d1"}, {"light.a"}, base::Json(), std::nullopt)),
            "{\"type\":\"config/device_registry/update\",\"device_id\":\"d1\",\"name_by_user\":null}\n");
}

TEST(DeviceEditCommands, EntityOnlyDeviceRenamesItsFirstEntity) {
  EXPECT_EQ(texts(DeviceEditCommands({}, {"light.a", "light.b"}, base::Json("Desk"), std::nullopt)),
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"light.a\",\"name\":\"Desk\"}\n");
  EXPECT_EQ(texts(DeviceEditCommands({}, {"light.a", "light.b"}, base::Json("Desk"), base::Json("office"))),
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"light.a\",\"name\":\"Desk\","
            "\"area_id\":\"office\"}\n"
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"light.b\",\"area_id\":\"office\"}\n");
}

TEST(UndoCommands, RestoresPreviousValuesLastFirst) {
  base::Json devices = parse(R"([{"id":"d1","name_by_user":"Old","area_id":"kitchen"}])");
  base::Json entities = parse(R"([{"entity_id":"light.a","name":null,"area_id":"hall"}])");
  // The forward order d1, gone, light.a, light.x reverses to light.x first. gone and light.x are
  // absent from the lists, so they are restored to null. light.a's undo has no name because entity
  // updates carry none when devices exist. The appended area create command yields nothing.
  std::vector<base::Json> cmds = DeviceEditCommands({"d1", "gone"}, {"light.a", "light.x"}, base::Json("New"),
                                                    base::Json("office"));
  cmds.push_back(parse(R"({"type":"config/area_registry/create","name":"x"})"));
  EXPECT_EQ(texts(UndoCommands(cmds, devices, entities)),
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"light.x\",\"area_id\":null}\n"
            "{\"type\":\"config/entity_registry/update\",\"entity_id\":\"light.a\",\"area_id\":\"hall\"}\n"
            "{\"type\":\"config/device_registry/update\",\"device_id\":\"gone\",\"name_by_user\":null,"
            "\"area_id\":null}\n"
            "{\"type\":\"config/device_registry/update\",\"device_id\":\"d1\",\"name_by_user\":\"Old\","
            "\"area_id\":\"kitchen\"}\n");
}

}  // namespace
}  // namespace tarvel::rooms
