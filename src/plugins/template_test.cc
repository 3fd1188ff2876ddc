/*
 * Tests fill, Template::Fill, Template::Validate and checkTemplateFiles on a dusk template whose
 * rule puts the room slot in the trigger and the room and level slots in an action. Validate cases
 * go through problem, which turns an OK status into an empty string so that expected messages
 * compare directly.
 */
#include "plugins/template.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tarvel::plugins {
namespace {

// A dusk template: a room slot and a brightness slot with a default.
Template dusk(std::string rule = R"({"name":"","trigger":{"kind":"room_occupied","roomId":"{{room}}"},
  "actions":[{"target":{"roomId":"{{room}}","deviceType":"light"},"action":"setBrightness",
              "params":{"brightness":"{{level}}","note":"lights in {{room}} at {{level}}%"}}]})") {
  Template t;
  base::JsonDecoder d;
  // The rule text is spliced in as the template's rule member; the level slot has a default of 25
  // and a max of 100, which the tooHigh case breaks.
  std::string text = R"({"id":"dusk","name":{"en":"Dusk lights"},"slots":[
    {"key":"room","type":"room"},{"key":"level","type":"number","default":25,"max":100}],
    "rule":)" + rule + "}";
  EXPECT_TRUE(d.Decode(text, t).ok());
  return t;
}

std::string problem(const Template& t, std::string_view plugin = "com.acme.lights") {
  base::Status s = t.Validate(plugin);
  return s.ok() ? "" : s.error().message();
}

TEST(Template, FillKeepsTheKindOfAWholePlaceholder) {
  Template t = dusk();
  auto rule = t.Fill({{"room", base::Json("kitchen")}, {"level", base::Json(25)}}, "sample",
                     "com.acme.lights");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  EXPECT_EQ(rule->Trigger.RoomID, "kitchen");
  // brightness held exactly "{{level}}", so it becomes the number 25; the note has text around its
  // placeholders and becomes a string.
  EXPECT_EQ(rule->Actions[0].Params.at("brightness"), base::Json(25));
  EXPECT_EQ(rule->Actions[0].Params.at("note"), base::Json("lights in kitchen at 25%"));
  // com.acme.lights is not under com.tarvel., so six hex digits of its hash sit between the plugin
  // part and the template id.
  EXPECT_EQ(rule->ID, "plugin-lights-" + base::Sha256Hex("com.acme.lights").substr(0, 6) +
                          "-dusk-sample");
  EXPECT_EQ(rule->Owner, "com.acme.lights");
  // The rule's name is "", so Fill takes the template's English name.
  EXPECT_EQ(rule->Name, "Dusk lights");
  // A placeholder without a value stays as written.
  EXPECT_EQ(fill(base::Json("{{room}} {{x}}"), {{"room", base::Json(true)}}),
            base::Json("true {{x}}"));
}

TEST(Template, RuleIDs) {
  Template t = dusk();
  // No values are given, so the placeholders stay as written; Fill does not validate, so this
  // still succeeds.
  auto official = t.Fill({}, "s1", "com.tarvel.lights");
  ASSERT_TRUE(official.ok());
  EXPECT_EQ(official->ID, "plugin-lights-dusk-s1");
  // A long id is shortened before the suffix, so every filling keeps its own id.
  t.ID = std::string(70, 'a');
  auto a = t.Fill({}, "first", "com.acme.lights");
  auto b = t.Fill({}, "second", "com.acme.lights");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->ID.size(), 80u);
  EXPECT_TRUE(a->ID.ends_with("-first"));
  EXPECT_TRUE(b->ID.ends_with("-second"));
}

TEST(Template, Validate) {
  struct Case {
    const char* name;
    Template t;
    std::string want;
  };
  Template ok = dusk();
  Template dashed = dusk();
  dashed.ID = "room-light";
  Template upper = dusk();
  upper.ID = "Room-light";
  Template noName = dusk();
  // Only a zh entry remains, so Name.Has("en") is false.
  noName.Name.entries = {{"zh", "黄昏"}};
  Template secret = dusk();
  secret.Slots[0].Type = "secret";
  Template tooHigh = dusk();
  tooHigh.Slots[1].Default = base::Json(150);
  Template twice = dusk();
  // Adds a second slot keyed level; Validate keeps the later one in its map and reports nothing.
  twice.Slots.push_back(twice.Slots[1]);
  // dashed passes because dashes are checked as underscores; the last case fills and decodes, but
  // SpatialRule::Validate rejects a rule without actions.
  const Case cases[] = {
      {"valid", ok, ""},
      {"dashed id", dashed, ""},
      {"upper-case id", upper, R"(id "Room-light" must be a short name)"},
      {"name without en", noName, "name.en is required"},
      {"secret slot", secret, R"(slot room: type "secret" cannot be used in a template)"},
      {"default above max", tooHigh, "slot level: default: setting level is out of range"},
      {"same key twice", twice, ""},
      {"placeholder without slot", dusk(R"({"trigger":{"kind":"room_occupied","roomId":"{{area}}"}})"),
       "placeholder {{area}} has no slot"},
      {"wrong letter case", dusk(R"({"cooldownsec":5})"),
       R"(the filled template is not a rule: field "cooldownsec" should be spelt "cooldownSec")"},
      {"unknown member", dusk(R"({"colour":"red"})"),
       R"(the filled template is not a rule: unknown field "colour")"},
      {"filled but not a valid rule", dusk(R"({"trigger":{"kind":"room_occupied","roomId":"{{room}}"}})"),
       "a rule needs 1\u201320 actions"},
  };
  for (const Case& c : cases) EXPECT_EQ(problem(c.t), c.want) << c.name;
}

TEST(Template, PackageFiles) {
  Manifest m;
  m.ID = "com.acme.lights";
  m.Templates = {"automations/dusk.json"};
  // An empty file map means the listed path is missing.
  EXPECT_EQ(checkTemplateFiles(m, {}).error().message(),
            "template automations/dusk.json is missing (templates live under automations/)");
  // The file decodes but has no name, so Validate's first problem comes back with the path and the
  // bad_manifest code.
  base::Status s = checkTemplateFiles(m, {{"automations/dusk.json", R"({"id":"dusk"})"}});
  EXPECT_EQ(s.error().code(), "bad_manifest");
  EXPECT_EQ(s.error().message(), "template automations/dusk.json: name.en is required");
}

}  // namespace
}  // namespace tarvel::plugins
