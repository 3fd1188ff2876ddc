/*
 * Tests floor ordering, the floor and label commands, and the label list's joins. Each builds
 * registry JSON by hand and stands in for the home state with lambdas.
 */
#include "haadmin/registries.h"

#include <gtest/gtest.h>

#include "ha/wire.h"

namespace tarvel::haadmin {
namespace {

TEST(Floors, SortStablyByTruncatedLevel) {
  base::Json floors = *base::ParseJson(
      R"([{"floor_id":"a","level":2.7},{"floor_id":"b"},{"floor_id":"c","level":2},{"floor_id":"d","level":"9"},)"
      R"({"floor_id":"e","level":-0.5},{"floor_id":"f","level":1}])");
  // A null areas pointer lists every floor with no rooms.
  base::Json list = FloorList(RegistryObjects(floors), nullptr);
  std::string order;
  for (const base::Json& f : list.items()) order += f["id"].string_value();
  // 2.7 counts as 2 and keeps its place before c; "9", none and -0.5 count as 0.
  EXPECT_EQ(order, "bdefac");
  // A floor missing its name gets "". Missing level and icon become null, and rooms is empty since
  // no areas were given.
  EXPECT_EQ(ha::EncodeJson(list[0]), R"({"id":"b","name":"","level":null,"icon":null,"rooms":[]})");
}

TEST(Labels, CommandKeepsOnlyValidOptionalMembers) {
  struct Case {
    LabelBody body;
    std::string id;
    std::string want;  // the command, or the error code
  } cases[] = {
      {{" Work  desk ", "deep-purple", "mdi:x", "  Note  "}, "",
       R"({"type":"config/label_registry/create","name":"Work desk","color":"deep-purple","icon":"mdi:x","description":"Note"})"},
      {{"Work", "Red", "", std::string(299, 'd')}, "l1",
       R"({"type":"config/label_registry/update","label_id":"l1","name":"Work","description":")" + std::string(299, 'd') +
           R"("})"},
      {{"Work", "", "", std::string(300, 'd')}, "", R"({"type":"config/label_registry/create","name":"Work"})"},
      {{"  ", "red", "", ""}, "", "bad_name"},
      {{std::string(61, 'n'), "red", "", ""}, "", "bad_name"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> got = LabelCommand(c.body, c.id);
    // Shows the error code in place of the command. In order: the name's inner spaces are
    // collapsed and the description trimmed; "Red" is dropped; a 300-byte description is dropped;
    // a blank name and a 61-character name are refused.
    EXPECT_EQ(got.ok() ? ha::EncodeJson(*got) : got.error().code(), c.want) << c.body.Name;
  }
}

TEST(Floors, CommandSendsLevelZeroAndNeverClears) {
  base::Result<base::Json> got = FloorCommand({"Ground", 0, ""}, "g");
  ASSERT_TRUE(got.ok());
  // Level 0 is sent and the empty icon left out.
  EXPECT_EQ(ha::EncodeJson(*got), R"({"type":"config/floor_registry/update","floor_id":"g","name":"Ground","level":0})");
  got = FloorCommand({"Ground", std::nullopt, ""}, "");
  ASSERT_TRUE(got.ok());
  // A create with no level carries only the type and the name.
  EXPECT_EQ(ha::EncodeJson(*got), R"({"type":"config/floor_registry/create","name":"Ground"})");
}

TEST(Labels, ListCountsHubDevicesOnceAndOrphanEntities) {
  base::Json labels = *base::ParseJson(R"([{"label_id":"x","name":"b"},{"label_id":"y","name":"A"}])");
  LabelHome home;
  ha::Device d1;
  d1.id = "ha1";
  d1.labels = {"x"};
  ha::Device d2;
  d2.id = "ha-lonely";
  d2.labels = {"x"};
  home.devices = {d1, d2};
  ha::Entity e1;
  e1.entity_id = "light.a";
  e1.labels = {"x", "y"};
  ha::Entity e2;
  e2.entity_id = "sensor.orphan";
  e2.labels = {"y"};
  home.entities = {e1, e2};
  // Only "ha1" maps to a hub device, so "ha-lonely" adds nothing to label x.
  home.deviceOfHA = [](std::string_view id) -> std::optional<std::string> {
    if (id == "ha1") return "d_hub";
    return std::nullopt;
  };
  home.deviceOf = [](std::string_view e) -> std::optional<std::string> {
    if (e == "light.a") return "d_hub";
    return std::nullopt;
  };
  // Label x reaches d_hub through device ha1 and through entity light.a but lists it once.
  // sensor.orphan has no hub device, so it is listed as an entity of y. "A" sorts before "b" by
  // lower-cased name.
  EXPECT_EQ(ha::EncodeJson(LabelList(RegistryObjects(labels), home)),
            R"([{"id":"y","name":"A","color":null,"icon":null,"description":null,"devices":["d_hub"],)"
            R"("entities":["sensor.orphan"]},)"
            R"({"id":"x","name":"b","color":null,"icon":null,"description":null,"devices":["d_hub"],"entities":[]}])");
}

}  // namespace
}  // namespace tarvel::haadmin
