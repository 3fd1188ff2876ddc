/*
 * Tests the drafting helpers through their visible results: reading the model's answer into a
 * configuration or a reason, refusing drafts by what they target, the scene draft check, the
 * layout of the user message, the editing paragraph of the system prompt and named entities. Most
 * tests are tables of inputs and expected text; unsafeDraft is given classOf as its device class
 * lookup.
 */
#include "editor/draft.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::editor {
namespace {

// Every case's JSON is literal text meant to parse, so the parsed value is taken directly.
base::Json parse(const std::string& text) { return *base::ParseJson(text); }

// The two refusal reasons unsafeDraft returns; cases compare them exactly, so any change to the
// wording must be made here too.
constexpr const char kUnlock[] = "for safety, AI drafts never unlock doors or disarm alarms";
constexpr const char kGarage[] = "for safety, AI drafts never open garage doors";

// Stands in for the hub's device_class lookup: two garage-like covers, one window, and "" for
// everything else. With "" the id alone decides, so cover.Garage_2 is refused because its id says
// garage, even with a capital G.
std::string classOf(const std::string& entity) {
  if (entity == "cover.big_door") return "garage";
  if (entity == "cover.drive") return "gate";
  if (entity == "cover.window") return "window";
  return "";
}

// The first case shows that text around a fenced block is ignored and that both "id" keys are
// dropped. The third has a closing brace before the opening one, so no object is found. A
// non-empty "error" becomes the reason, while an empty one is kept as an ordinary field.
TEST(Draft, TheModelsAnswerRead) {
  const struct {
    std::string answer;
    std::string want;  // the draft as JSON, or the reason
  } cases[] = {
      {"Here it is:\n```json\n{\"id\": \"x\", \"alias\": \"A\", \"id\": \"y\"}\n```\nEnjoy.", R"({"alias":"A"})"},
      {"no braces at all", "the model did not answer with a configuration"},
      {"} backwards {", "the model did not answer with a configuration"},
      {"{\"alias\": }", "the model's configuration is not valid JSON"},
      {"{\"error\": \"no such room\"}", "no such room"},
      {"{\"error\": \"\", \"alias\": \"B\"}", R"({"error":"","alias":"B"})"},
  };
  for (const auto& c : cases) {
    base::Result<base::Json> got = parseDraft(c.answer);
    EXPECT_EQ(got.ok() ? *base::ToJson(*got) : got.error().message(), c.want) << c.answer;
  }
}

// Covers scene states given as text or as {"state"}, actions nested in choose and sequence, the
// "service" key, a turn_off whose entity list holds a lock, and covers by class. Closing a garage
// passes, and so does opening a window.
TEST(Draft, UnsafeDraftsByTheirTargets) {
  const struct {
    std::string draft;
    std::string want;
  } cases[] = {
      {R"({"entities": {"lock.front": "unlocked"}})", kUnlock},
      {R"({"entities": {"lock.front": {"state": "open"}}})", kUnlock},
      {R"({"entities": {"lock.front": {"state": "locked"}, "light.a": "on"}})", ""},
      {R"({"entities": {"alarm_control_panel.home": "disarmed"}})", kUnlock},
      {R"({"actions": [{"choose": [{"sequence": [{"action": "lock.unlock", "target": {"entity_id": "lock.x"}}]}]}]})",
       kUnlock},
      {R"({"sequence": [{"service": "lock.open"}]})", kUnlock},
      {R"({"actions": [{"action": "homeassistant.turn_off", "target": {"entity_id": ["light.a", "lock.front"]}}]})",
       kUnlock},
      {R"({"actions": [{"action": "homeassistant.turn_on", "entity_id": "light.a"}]})", ""},
      {R"({"actions": [{"action": "alarm_control_panel.alarm_disarm", "data": {"code": "1"}}]})", kUnlock},
      {R"({"actions": [{"action": "cover.open_cover", "target": {"entity_id": "cover.big_door"}}]})", kGarage},
      {R"({"actions": [{"action": "cover.toggle", "target": {"entity_id": "cover.drive"}}]})", kGarage},
      {R"({"actions": [{"action": "cover.set_cover_position", "data": {"entity_id": "cover.Garage_2"}}]})", kGarage},
      {R"({"actions": [{"action": "cover.open_cover", "target": {"entity_id": "cover.window"}}]})", ""},
      {R"({"actions": [{"action": "cover.close_cover", "target": {"entity_id": "cover.big_door"}}]})", ""},
      // Words alone refuse nothing: the target decides.
      {R"({"alias": "open the garage", "actions": [{"action": "cover.open_cover", "target": {"area_id": "garage"},)"
       R"("entity_id": "cover.window"}]})",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafeDraft(parse(c.draft), classOf), c.want) << c.draft;
}

// A blank name such as " " fails, and so does an empty entities object. An empty current
// configuration leaves its section out of the user message. The editing paragraph appears only
// when editing is true. An entity with no friendly_name gives empty parentheses.
TEST(Draft, SceneDraftsAndTheMessages) {
  EXPECT_EQ(checkSceneDraft(parse(R"({"name": "Evening", "entities": {"light.a": "on"}})")), "");
  EXPECT_EQ(checkSceneDraft(parse(R"({"name": " ", "entities": {"light.a": "on"}})")),
            "a scene needs a name (1 to 100 characters)");
  EXPECT_EQ(checkSceneDraft(parse(R"({"name": "Evening", "entities": {}})")),
            "a scene needs entities: {entity_id: state}");

  EXPECT_EQ(draftUserMessage(R"({"entities":[]})", "", "hall light at sunset"),
            "Home: {\"entities\":[]}\n\nRequest: hall light at sunset");
  EXPECT_EQ(draftUserMessage("{}", "{\"alias\":\"A\"}", "rename it"),
            "Home: {}\n\nCurrent configuration:\n{\"alias\":\"A\"}\n\nRequest: rename it");
  const std::string editing = draftSystemPrompt("scene", true);
  // rfind at position 0 returns 0 only when the prompt starts with this sentence, so it tests for
  // a prefix.
  EXPECT_EQ(editing.rfind("You write Home Assistant scene configurations.", 0), 0u);
  EXPECT_NE(editing.find("editing the configuration below"), std::string::npos);
  EXPECT_EQ(draftSystemPrompt("script", false).find("editing the configuration below"), std::string::npos);
  EXPECT_EQ(namedEntity("person.owner", parse(R"({"friendly_name": "Owner"})")), "person.owner (Owner)");
  EXPECT_EQ(namedEntity("person.x", parse("{}")), "person.x ()");
}

}  // namespace
}  // namespace tarvel::editor
