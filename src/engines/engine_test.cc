/*
 * Tests discovery, action planning, summaries and value printing against an in-memory Home whose
 * reader looks up states and device names in plain maps. entry() and state() build registry and
 * state records. dehumidifier() builds an engine with all six role entities and a mixed option
 * list. plan() flattens a planned call, or a refusal, into one line to compare, and checks that
 * every refusal is 400 bad_request.
 */
#include "engines/engine.h"

#include <gtest/gtest.h>

namespace tarvel::engines {
namespace {

// Any non-empty disabled_by disables the entry; "user" just fills it.
ha::Entity entry(std::string id, std::string platform, std::string uid, bool disabled = false) {
  ha::Entity e;
  e.entity_id = std::move(id);
  e.platform = std::move(platform);
  e.unique_id = std::move(uid);
  if (disabled) e.disabled_by = "user";
  return e;
}

// attrs must be valid JSON, since the parse result is dereferenced.
ha::State state(const std::string& id, const std::string& st, const std::string& attrs = "{}") {
  ha::State s;
  s.entity_id = id;
  s.state = st;
  s.attributes = *base::ParseJson(attrs);
  return s;
}

struct Home {
  std::map<std::string, ha::State> states;
  std::map<std::string, std::string> devices;
  // The lambdas capture this, so a Home must outlive every use of its reader.
  HomeReader reader() const {
    return {[this](const std::string& id) -> std::optional<ha::State> {
              auto it = states.find(id);
              return it == states.end() ? std::nullopt : std::optional<ha::State>(it->second);
            },
            [this](const std::string& id) {
              auto it = devices.find(id);
              return it == devices.end() ? std::string() : it->second;
            }};
  }
};

constexpr char kDehum[] = "smart_dehumidifier";
constexpr char kLamp[] = "smart_desk_lamp";

// Each entry exercises one rule. anon's empty lamp_name and missing device fall back to the kind.
// gone's engine is disabled, so its target alone is dropped. headless has no engine role. other is
// a foreign platform. lamp_in_dehum uses a lamp suffix under the dehumidifier domain.
TEST(FindEngines, RolesNamesAndOrder) {
  Home home;
  home.states = {
      {"sensor.basement_engine", state("sensor.basement_engine", "learning", R"({"controlled_entity":"humidifier.b"})")},
      {"sensor.basement_details", state("sensor.basement_details", "ok", R"({"runs":3})")},
      {"number.basement_target", state("number.basement_target", "50")},
      {"sensor.attic_engine", state("sensor.attic_engine", "idle")},
      {"sensor.lamp_engine", state("sensor.lamp_engine", "ready", R"({"lamp_name":"Desk"})")},
      {"sensor.anon_engine", state("sensor.anon_engine", "idle", R"({"lamp_name":""})")},
  };
  home.devices = {{"sensor.basement_engine", "Basement dryer"}, {"sensor.attic_engine", "Attic"}};
  const std::vector<ha::Entity> entries = {
      entry("sensor.anon_engine", kDehum, "ZZ_ml_engine"),
      entry("sensor.attic_engine", kDehum, "02AT_ml_engine"),
      entry("sensor.basement_details", kDehum, "01ABC_engine_details"),
      entry("sensor.basement_engine", kDehum, "01ABC_ml_engine"),
      entry("number.basement_target", kDehum, "01ABC_target"),
      entry("switch.basement_control", kDehum, "01ABC_control"),
      entry("sensor.decoy", kDehum, "_ml_engine"),                   // nothing before the suffix
      entry("sensor.gone_engine", kDehum, "03GONE_ml_engine", true),  // disabled
      entry("number.gone_target", kDehum, "03GONE_target"),
      entry("number.headless_target", kDehum, "04HL_target"),  // no engine role
      entry("sensor.lamp_engine", kLamp, "L1_learning_engine"),
      entry("switch.lamp_control", kLamp, "L1_control"),
      entry("sensor.other_engine", "other", "05_ml_engine"),
      entry("sensor.lamp_in_dehum", kDehum, "06_learning_engine"),  // not a suffix of its domain
  };
  // details is false, so the details state is skipped while its entity is still listed.
  std::vector<Engine> found = findEngines(entries, home.reader(), false);
  std::vector<std::string> order;
  // Kind, id and name are joined so a single comparison checks order, grouping and naming.
  for (const Engine& e : found) order.push_back(e.Kind + "/" + e.ID + "/" + e.Name);
  // Kind followed by name in byte order: upper-case names sort before a kind's own name.
  EXPECT_EQ(order, (std::vector<std::string>{"dehumidifier/02AT/Attic", "dehumidifier/01ABC/Basement dryer",
                                             "dehumidifier/ZZ/dehumidifier", "desklamp/L1/Desk"}));
  // Index 1 is the basement engine, going by the sorted order just checked.
  const Engine& b = found[1];
  EXPECT_EQ(b.Domain, kDehum);
  EXPECT_EQ(*base::ToJson(b.Entities),
            R"({"control":"switch.basement_control","details":"sensor.basement_details",)"
            R"("engine":"sensor.basement_engine","target":"number.basement_target"})");
  // The control role has an entity but no state in the home, so it appears under entities only.
  EXPECT_EQ(*base::ToJson(b),
            R"({"id":"01ABC","kind":"dehumidifier","domain":"smart_dehumidifier","name":"Basement dryer",)"
            R"("entities":{"control":"switch.basement_control","details":"sensor.basement_details",)"
            R"("engine":"sensor.basement_engine","target":"number.basement_target"},)"
            R"("states":{"engine":{"state":"learning","attributes":{"controlled_entity":"humidifier.b"}},)"
            R"("target":{"state":"50","attributes":{}}}})");
  // With details true, the details role's state is read as well.
  std::vector<Engine> detailed = findEngines(entries, home.reader(), true);
  EXPECT_EQ(*base::ToJson(detailed[1].States.at("details")), R"({"state":"ok","attributes":{"runs":3}})");
  EXPECT_TRUE(findEngines({}, home.reader(), false).empty());
}

Engine dehumidifier() {
  // Every role's entity id is the role plus ".dryer", so the bracketed entity in each expected
  // plan names the role used.
  Engine e{"01ABC", kDehumidifier, kDehum, "Dryer", {}, {}};
  for (const char* role : {"engine", "control", "target", "tank", "mode", "water"})
    e.Entities[role] = std::string(role) + ".dryer";
  // The number 2 among the options checks that options and values compare in printed form.
  e.States["mode"] = RoleState{"auto", *base::ParseJson(R"({"options":["auto","dry",2]})")};
  // The water state has no options list, so every water choice is refused with an empty list.
  e.States["water"] = RoleState{"full", base::Json::Object()};
  return e;
}

// "DOMAIN.SERVICE ENTITIES DATA DONE" of a planned call, or the refusal's text.
std::string plan(const Engine& e, std::string_view action, const std::string& value) {
  // The value text is parsed as JSON, so "true" is a boolean and R"("true")" is a text.
  base::Result<ServiceCall> c = planAction(e, action, *base::ParseJson(value));
  if (!c.ok()) {
    EXPECT_EQ(c.error().status(), 400);
    EXPECT_EQ(c.error().code(), "bad_request");
    return "refused: " + c.error().message();
  }
  std::string ents;
  for (const std::string& x : c->Entities) ents += x;
  return c->Domain + "." + c->Service + " [" + ents + "] " + *base::ToJson(c->Data) + " " + c->Done;
}

// Ranges: 35 and 80 are the target's bounds and both pass, while 34.9 and 80.1 fail. The tank
// excludes 0 but allows 30. "nan" has no digit and [50] is neither number nor text, so both read
// as 0 and fail.
TEST(PlanAction, EveryActionAndItsRefusals) {
  const Engine d = dehumidifier();
  Engine lamp{"L1", kDeskLamp, kLamp, "Desk", {{"engine", "sensor.lamp"}}, {}};
  Engine bare{"B", kDehumidifier, kDehum, "Bare", {{"engine", "sensor.bare"}}, {}};
  struct Case {
    const Engine* e;
    const char* action;
    const char* value;
    const char* want;
  } cases[] = {
      {&d, "control", "true", "switch.turn_on [control.dryer] {} control turn_on"},
      {&d, "control", R"("on")", "switch.turn_on [control.dryer] {} control turn_on"},
      {&d, "control", R"("true")", "switch.turn_on [control.dryer] {} control turn_on"},
      {&d, "control", "false", "switch.turn_off [control.dryer] {} control turn_off"},
      {&d, "control", R"("off")", "switch.turn_off [control.dryer] {} control turn_off"},
      {&d, "control", "1", "switch.turn_off [control.dryer] {} control turn_off"},
      {&d, "control", "null", "switch.turn_off [control.dryer] {} control turn_off"},
      {&d, "target", "35", R"(number.set_value [target.dryer] {"value":35} target 35)"},
      {&d, "target", "80", R"(number.set_value [target.dryer] {"value":80} target 80)"},
      {&d, "target", R"("45")", R"(number.set_value [target.dryer] {"value":45} target 45)"},
      {&d, "target", R"(" 52.5%")", R"(number.set_value [target.dryer] {"value":52.5} target 52.5)"},
      {&d, "target", "34.9", "refused: the target humidity is 35 to 80%"},
      {&d, "target", "80.1", "refused: the target humidity is 35 to 80%"},
      {&d, "target", R"("abc")", "refused: the target humidity is 35 to 80%"},
      {&d, "target", R"("nan")", "refused: the target humidity is 35 to 80%"},
      {&d, "target", "[50]", "refused: the target humidity is 35 to 80%"},
      {&d, "tank", "30", R"(number.set_value [tank.dryer] {"value":30} tank 30)"},
      {&d, "tank", "0", "refused: the tank holds 0 to 30 L"},
      {&d, "tank", "30.5", "refused: the tank holds 0 to 30 L"},
      {&d, "mode", R"("dry")", R"(select.select_option [mode.dryer] {"option":"dry"} mode dry)"},
      {&d, "mode", "2", R"(select.select_option [mode.dryer] {"option":"2"} mode 2)"},
      {&d, "mode", R"("turbo")", "refused: choose one of auto, dry, 2"},
      {&d, "water", R"("half")", "refused: choose one of "},
      {&d, "apply", "null", "refused: only the desk lamp has a recommendation to apply"},
      {&lamp, "apply", "null", R"(smart_desk_lamp.apply_recommendation [] {"entry_id":"L1"} apply)"},
      {&lamp, "train", "null", R"(smart_desk_lamp.train_model [] {"entry_id":"L1"} train)"},
      {&d, "train", "true", "smart_dehumidifier.train_model [] {} train"},
      {&bare, "target", "50", "refused: this engine has no target"},
      {&lamp, "mode", R"("x")", "refused: this engine has no mode"},
      {&d, "dance", "null", R"(refused: unknown action "dance")"},
      {&d, "say \"hi\"\n", "null", R"(refused: unknown action "say \"hi\"\n")"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(*c.e, c.action, c.value), c.want) << c.action << " " << c.value;
}

TEST(EngineSummary, CopiesTheKindsAttributesThatHoldSomething) {
  Engine d = dehumidifier();
  // The empty mode and null scene are dropped; lamp_name and unlisted are not among the
  // dehumidifier's keys.
  d.States["engine"] = RoleState{
      "learning", *base::ParseJson(R"({"current_humidity":61,"mode":"","scene":null,"water_fill_percent":70,)"
                                   R"("lamp_name":"not a lamp key here","unlisted":1})")};
  d.States["control"] = RoleState{"on", base::Json::Object()};
  // model_status is null because no model state exists; the water options are empty because the
  // water state lists none.
  EXPECT_EQ(*base::ToJson(engineSummary(d)),
            R"({"autonomous_control":"on","current_humidity":61,"id":"01ABC","kind":"dehumidifier",)"
            R"("learning_state":"learning","model_status":null,"modes":["auto","dry","2"],"name":"Dryer",)"
            R"("water_calibration_options":[],"water_fill_percent":70})");
  // current_humidity is not a lamp key, and a lamp gets no option lists.
  Engine lamp{"L1", kDeskLamp, kLamp, "Desk", {{"engine", "sensor.lamp"}}, {}};
  lamp.States["engine"] = RoleState{"ready", *base::ParseJson(R"({"lamp_name":"Desk","current_humidity":1})")};
  EXPECT_EQ(*base::ToJson(engineSummary(lamp)),
            R"({"autonomous_control":null,"id":"L1","kind":"desklamp","lamp_name":"Desk",)"
            R"("learning_state":"ready","model_status":null,"name":"Desk"})");
}

// Each case gives a JSON value's printed form as a list element, and what numAttr makes of it;
// only true JSON numbers give a number.
TEST(EngineValues, OptionTextsAndNumberAttributes) {
  struct Case {
    const char* json;
    const char* text;
    std::optional<double> num;
  } cases[] = {
      {R"("dry")", "dry", std::nullopt}, {"2", "2", 2},          {"70.5", "70.5", 70.5},
      {R"("70")", "70", std::nullopt},   {"true", "true", std::nullopt}, {"null", "<nil>", std::nullopt},
      {R"([1,"a"])", "[1 a]", std::nullopt}, {R"({"b":1,"a":[true]})", "map[a:[true] b:1]", std::nullopt},
      {"1e21", "1e+21", 1e21},
  };
  for (const Case& c : cases) {
    const base::Json v = *base::ParseJson(c.json);
    // Each value is wrapped as the single element of a list under "o".
    EXPECT_EQ(attrStrings(*base::ParseJson(std::string(R"({"o":[)") + c.json + "]}"), "o"),
              std::vector<std::string>{c.text})
        << c.json;
    EXPECT_EQ(numAttr(&v), c.num) << c.json;
  }
  EXPECT_EQ(numAttr(nullptr), std::nullopt);
  EXPECT_EQ(attrStrings(*base::ParseJson(R"({"options":["a",3,false]})"), "options"),
            (std::vector<std::string>{"a", "3", "false"}));
  // A text in place of a list gives no elements rather than one.
  EXPECT_TRUE(attrStrings(*base::ParseJson(R"({"options":"a"})"), "options").empty());
}

}  // namespace
}  // namespace tarvel::engines
