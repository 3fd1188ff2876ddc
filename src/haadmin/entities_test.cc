/*
 * Table tests of the entity-settings functions. EntityUpdate is checked case by case against the
 * encoded command and SendsSomething. HiddenDevices runs against a mixed set of devices and a
 * hub-device predicate, and RestoreUpdates against entries of two devices. Every registry entry
 * comes from the entity helper, so cases differ only in flags, device and category.
 */
#include "haadmin/entities.h"

#include <gtest/gtest.h>

#include "ha/wire.h"

namespace tarvel::haadmin {
namespace {

ha::Entity entity(std::string id, std::optional<std::string> hidden, std::optional<std::string> disabled,
                  std::optional<std::string> device = std::nullopt, std::optional<std::string> category = std::nullopt) {
  ha::Entity e;
  e.entity_id = std::move(id);
  e.hidden_by = std::move(hidden);
  e.disabled_by = std::move(disabled);
  e.device_id = std::move(device);
  e.entity_category = std::move(category);
  return e;
}

// Some cases and their reasons: a "true" string and an unknown key change nothing, and
// hidden:false on an entity nobody hid sends nothing. The device case fails although its name is
// valid, so a refusal drops the whole change rather than sending the name alone.
TEST(EntityUpdate, FollowsTheCausesOfHiddenAndDisabled) {
  struct Case {
    std::optional<std::string> hiddenBy, disabledBy;
    std::string body;
    // An empty want means a command of only type and entity_id; an error is written as code, a
    // colon and a space, then the message.
    std::string want;  // the members after entity_id, or the error
  } cases[] = {
      {{}, {}, R"({})", ""},
      {{}, {}, R"({"hidden":"true","other":1})", ""},
      {{}, {}, R"({"name":null,"icon":"  mdi:x "})", R"("name":null,"icon":"mdi:x")"},
      {"integration", {}, R"({"hidden":false})", R"("hidden_by":null)"},
      {"user", {}, R"({"hidden":false})", R"("hidden_by":null)"},
      {{}, {}, R"({"hidden":false})", ""},
      {{}, {}, R"({"hidden":true,"disabled":true})", R"("hidden_by":"user","disabled_by":"user")"},
      {{}, "integration", R"({"disabled":false})", R"("disabled_by":null)"},
      {{}, "device", R"({"name":"x","disabled":false})",
       "not_editable: disabled by device: turn it back on in Home Assistant"},
      {{}, {}, R"({"disabled":false})", ""},
      {{}, {}, R"({"icon":")" + std::string(101, 'i') + R"("})", "bad_name: at most 100 characters"},
  };
  std::string hundred;
  // Each "ü" is two bytes in UTF-8, so hundred is 200 bytes but 100 code points, exactly the
  // limit. The 101-character icon above is one over it.
  for (int i = 0; i < 100; i++) hundred += "ü";
  for (const Case& c : cases) {
    std::map<std::string, base::Json> body;
    base::Json parsed = *base::ParseJson(c.body);
    for (const base::JsonMember& m : parsed.members()) body[m.key] = m.value;
    base::Result<base::Json> got = EntityUpdate(entity("light.a", c.hiddenBy, c.disabledBy), body);
    std::string want = R"({"type":"config/entity_registry/update","entity_id":"light.a")" +
                       (c.want.empty() ? "" : "," + c.want) + "}";
    if (!got.ok()) {
      EXPECT_EQ(got.error().code() + ": " + got.error().message(), c.want) << c.body;
      continue;
    }
    EXPECT_EQ(ha::EncodeJson(*got), want) << c.body;
    // Only a non-empty want counts as sending, so the bare type-and-entity_id command must report
    // nothing.
    EXPECT_EQ(SendsSomething(*got), !c.want.empty()) << c.body;
  }
  base::Result<base::Json> wide = EntityUpdate(entity("light.a", {}, {}), {{"name", base::Json(hundred)}});
  EXPECT_TRUE(wide.ok());  // code points, not bytes
}

TEST(HiddenDevices, ListsOnlyWhatTheUserHidOrDisabled) {
  auto device = [](std::string id, std::string name, std::optional<std::string> disabled = std::nullopt,
                   std::optional<std::string> type = std::nullopt) {
    ha::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.disabled_by = std::move(disabled);
    d.entry_type = std::move(type);
    return d;
  };
  std::vector<ha::Device> devices = {
      device("hidden", "B hidden"),       device("partly", "partly"),
      device("diag", "diagnostics only"), device("svc", "service", std::nullopt, "service"),
      device("off", "A off", "user"),     device("in-hub", "still in a hub device"),
      device("off-by-ha", "off by integration", "integration"),
  };
  std::vector<ha::Entity> registry = {
      entity("sensor.h1", "user", {}, "hidden"),
      entity("sensor.h2", {}, "user", "hidden"),
      entity("sensor.h3", {}, "user", "hidden", "config"),
      entity("sensor.p1", "user", {}, "partly"),
      entity("sensor.p2", {}, {}, "partly"),
      entity("sensor.d1", "user", "user", "diag", "diagnostic"),
      entity("sensor.s1", "user", {}, "svc"),
      entity("sensor.i1", "user", {}, "in-hub"),
      entity("sensor.o1", {}, {}, "off"),
  };
  // Trace of the devices. "hidden" qualifies with two entities, because h3 has a category.
  // "partly" has a visible entity, "diag" has only a diagnostic one, "svc" is a service, "in-hub"
  // carries a hub device, and "off-by-ha" was not disabled by the user. "off" is listed although a
  // hub device uses it, and "A off" sorts before "B hidden".
  std::vector<HiddenDevice> got =
      HiddenDevices(devices, registry, [](std::string_view id) { return id == "in-hub" || id == "off"; });
  std::string list;
  for (const HiddenDevice& d : got)
    list += d.ID + (d.Disabled ? "(disabled)" : "") + ":" + std::to_string(d.Entities) + " ";
  EXPECT_EQ(list, "off(disabled):1 hidden:2 ");
}

TEST(Restore, ClearsOnlyTheUsersValues) {
  std::vector<ha::Entity> registry = {
      entity("sensor.a", "user", "user", "dev"),
      entity("sensor.b", "integration", "user", "dev", "diagnostic"),
      entity("sensor.c", {}, "integration", "dev"),
      entity("sensor.d", "user", {}, "other"),
  };
  std::string got;
  // sensor.b is skipped because its hidden_by is the integration's and its user disable has a
  // category. sensor.c is the integration's alone, and sensor.d belongs to another device.
  for (const base::Json& cmd : RestoreUpdates("dev", registry)) got += ha::EncodeJson(cmd) + "\n";
  EXPECT_EQ(got,
            R"({"type":"config/entity_registry/update","entity_id":"sensor.a","hidden_by":null,"disabled_by":null})"
            "\n");
}

}  // namespace
}  // namespace tarvel::haadmin
