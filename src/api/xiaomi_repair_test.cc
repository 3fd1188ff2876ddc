/*
 * Tests the Xiaomi Home repair helpers and planner on hand-built registry records, comparing whole
 * plans as JSON text or single actions. ent builds a record in config entry E1, on platform
 * xiaomi_home by default. plan runs the planner with E1 created at kEntry and writes the result.
 */
#include "api/xiaomi_repair.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace tarvel::api {
namespace {

// Creation time of config entry E1; record times are set relative to it.
constexpr double kEntry = 1700000000;

RepairEntity ent(std::string id, std::string uid, std::string disabled = "", double created = 0,
                 std::string platform = "xiaomi_home") {
  RepairEntity e;
  e.EntityID = std::move(id);
  e.UniqueID = std::move(uid);
  e.Platform = std::move(platform);
  e.ConfigEntryID = "E1";
  e.DisabledBy = std::move(disabled);
  e.CreatedAt = created;
  return e;
}

std::string plan(const std::vector<RepairEntity>& es, const References& refs = {}, const Aliases& al = {}) {
  // A plan that cannot be written compares as "?".
  return base::ToJson(planXiaomiRepair(es, {{"E1", kEntry}}, refs, al)).value_or("?");
}

TEST(XiaomiRepair, UniqueKeyAndNum64) {
  // Old and new forms give the same key, which is what pairs a record with its twin.
  EXPECT_EQ(uniqueKey("xiaomi_home.abc_p2_1", "light.lamp"), (std::pair<std::string, std::string>{"old", "abc_p2_1"}));
  EXPECT_EQ(uniqueKey("light.abc_p2_1", "light.lamp"), (std::pair<std::string, std::string>{"new", "abc_p2_1"}));
  EXPECT_EQ(uniqueKey("switch.abc", "light.lamp"), (std::pair<std::string, std::string>{"", "switch.abc"}));
  // A leading dot gives no domain, so the kind stays empty.
  EXPECT_EQ(uniqueKey(".x", ".x"), (std::pair<std::string, std::string>{"", ".x"}));
  struct {
    const char* json;
    double want;
  } cases[] = {{R"("1970-01-01T00:00:01.5Z")", 1.5}, {"1700000000.25", 1700000000.25}, {R"("yesterday")", 0},
               {"true", 0}, {"null", 0}, {R"("1970-01-01T01:00:00+01:00")", 0}};
  // Numbers pass through, and text that is not a time, booleans and null give 0. The offset case
  // is the epoch itself: 01:00 at +01:00 is 00:00 UTC.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(num64(*base::ParseJson(c.json)), c.want) << c.json;
}

TEST(XiaomiRepair, AliasesAreEntityIdsAndAtMost200) {
  Aliases many;
  // 250 valid pairs plus two invalid ones; the invalid keys do not count toward the 200.
  for (int i = 0; i < 250; ++i) many["light.a" + std::to_string(i)] = "light.b" + std::to_string(i);
  many["Light.X"] = "light.y";
  many["light.x"] = "light-y";
  EXPECT_EQ(readAliases(many).size(), 200u);
  // The upper-case domain fails the pattern, so only the lower-case pair remains.
  EXPECT_EQ(readAliases({{"Light.X", "light.y"}, {"light.x", "light.y"}}), (Aliases{{"light.x", "light.y"}}));
  const base::Json args = *base::ParseJson(R"({"aliases":{"light.a":"light.b","light.c":3,"x":"light.d"}})");
  // light.c has a number value and x has no dot, so both are dropped.
  EXPECT_EQ(aliasesArg(args), (Aliases{{"light.a", "light.b"}}));
  EXPECT_TRUE(aliasesArg(*base::ParseJson(R"({"aliases":["light.a"]})")).empty());
}

// The damage the update leaves behind, one record per case.
TEST(XiaomiRepair, PlansEachKindOfRecord) {
  // sensor.other is on zha and gets no action. light.lamp has no time and no twin but a referenced
  // _2 id, so it is enabled and renamed. switch.plug finds switch.plug_new under key plug_p1. t60
  // is exactly 60 s early and stays disabled, while t605 is enabled. fan.f keeps its evidence but,
  // being disabled, neither renames nor reserves fan.f_2. cover.c has an unrecognised unique id
  // yet is renamed because it is enabled.
  const std::vector<RepairEntity> es = {
      ent("sensor.other", "zigbee.1", "", 0, "zha"),
      // old form, disabled by user, its _2 id still used: enable and rename
      ent("light.lamp", "xiaomi_home.lamp_p2", "user"),
      // old form with an enabled twin of the same property
      ent("switch.plug", "xiaomi_home.plug_p1", "user", kEntry - 3600),
      ent("switch.plug_new", "switch.plug_p1"),
      // restored: created more than 60 s before its entry
      ent("sensor.t60", "xiaomi_home.t60", "user", kEntry - 60),
      ent("sensor.t605", "xiaomi_home.t605", "user", kEntry - 60.5),
      // new form disabled by user: skip, evidence kept, target not taken
      ent("fan.f", "fan.f_p1", "user"),
      ent("fan.g", "fan.g", "integration"),
      // enabled, its _2 id used: rename
      ent("cover.c", "weird"),
      ent("cover.d", "cover.d"),
  };
  References refs = {{"light.lamp_2", {"automation a1", "dashboard"}}, {"fan.f_2", {"script s"}},
                     {"cover.c_2", {"scene x"}}};
  // Fixes come first ordered by id, then the skips ordered by id.
  EXPECT_EQ(plan(es, refs),
            R"j([{"entityId":"cover.c","uniqueId":"weird","action":"rename","newEntityId":"cover.c_2",)j"
            R"j("reason":"gives back the entity id automations and dashboards use","evidence":["cover.c_2 is still used by scene x"]},)j"
            R"j({"entityId":"light.lamp","uniqueId":"xiaomi_home.lamp_p2","action":"enable_rename","newEntityId":"light.lamp_2",)j"
            R"j("reason":"wrongly disabled by the update; its old entity id is given back",)j"
            R"j("evidence":["light.lamp_2 is still used by automation a1, dashboard"]},)j"
            R"j({"entityId":"sensor.t605","uniqueId":"xiaomi_home.t605","action":"enable","reason":"wrongly disabled by the update",)j"
            R"j("evidence":["record restored from before the integration was added again (it inherited disabled_by: user)"]},)j"
            R"j({"entityId":"cover.d","uniqueId":"cover.d","action":"skip","reason":"nothing to fix"},)j"
            R"j({"entityId":"fan.f","uniqueId":"fan.f_p1","action":"skip","reason":"nothing to fix",)j"
            R"j("evidence":["fan.f_2 is still used by script s"]},)j"
            R"j({"entityId":"fan.g","uniqueId":"fan.g","action":"skip","reason":"disabled by integration"},)j"
            R"j({"entityId":"sensor.t60","uniqueId":"xiaomi_home.t60","action":"skip",)j"
            R"j("reason":"disabled after the integration was added: kept as the owner left it"},)j"
            R"j({"entityId":"switch.plug","uniqueId":"xiaomi_home.plug_p1","action":"skip",)j"
            R"j("reason":"the same property is already enabled as switch.plug_new (the usual state before the update)"},)j"
            R"j({"entityId":"switch.plug_new","uniqueId":"switch.plug_p1","action":"skip","reason":"nothing to fix"}])j");

  // A disabled device wins over a restored record with a target.
  RepairEntity dev = ent("light.lamp", "xiaomi_home.lamp_p2", "user", kEntry - 3600);
  dev.DeviceDisabled = true;
  // A disabled device is checked before any enable path, even when a referenced _2 id exists.
  EXPECT_EQ(planXiaomiRepair({dev}, {{"E1", kEntry}}, refs, {})[0].Reason, "the device itself is disabled");
  // No creation time on either side: never restored.
  EXPECT_EQ(planXiaomiRepair({ent("sensor.t", "xiaomi_home.t", "user", kEntry - 3600)}, {}, {}, {})[0].Action, "skip");
}

TEST(XiaomiRepair, AliasesAndTakenIds) {
  // light.z_2 is a zha record, yet its id still counts as in use for xiaomi_home targets.
  const std::vector<RepairEntity> es = {
      ent("light.a", "light.a"),          ent("light.b", "light.b"),  ent("light.c", "light.c"),
      ent("light.d", "light.d"),          ent("light.e", "light.e", "user"),
      ent("light.f", "light.f"),          ent("light.z_2", "zha.z", "", 0, "zha"),
  };
  const Aliases al = {{"light.a", "light.old"},  {"light.b", "light.old"}, {"light.c", "sensor.old"},
                      {"light.d", "light.z_2"}, {"light.f", "light.f"}};
  // light.a claims light.old first, so light.b's identical alias is refused as taken. light.c
  // points into another domain, and light.d points to an id a zha entity holds.
  std::vector<RepairAction> p = planXiaomiRepair(es, {}, {{"light.f_2", {"automation x"}}}, al);
  std::map<std::string, RepairAction> by;
  for (const RepairAction& a : p) by[a.EntityID] = a;
  EXPECT_EQ(by["light.a"].NewEntityID, "light.old");
  EXPECT_EQ(by["light.a"].Evidence, (std::vector<std::string>{"mapped by request to light.old"}));
  EXPECT_EQ(by["light.b"].Evidence, (std::vector<std::string>{"mapping light.old ignored: that entity id is already in use"}));
  EXPECT_EQ(by["light.c"].Evidence, (std::vector<std::string>{"mapping sensor.old ignored: not an entity id of the same kind"}));
  EXPECT_EQ(by["light.d"].Evidence, (std::vector<std::string>{"mapping light.z_2 ignored: that entity id is already in use"}));
  // An alias to its own id gives nothing, and the _2 rule applies.
  EXPECT_EQ(by["light.f"].Action, "rename");
  EXPECT_EQ(by["light.f"].NewEntityID, "light.f_2");

  // A first entity that stays skip leaves the id free for the next.
  const Aliases both = {{"light.e", "light.old"}, {"light.f", "light.old"}};
  // light.e is user-disabled with a new-form id, so it stays skip and does not reserve light.old.
  // light.f, later in the input, then gets light.old and sorts first as a fix.
  p = planXiaomiRepair({es[4], es[5]}, {}, {}, both);
  EXPECT_EQ(p[0].EntityID, "light.f");
  EXPECT_EQ(p[0].NewEntityID, "light.old");
  EXPECT_EQ(p[1].Action, "skip");
}

}  // namespace
}  // namespace tarvel::api
