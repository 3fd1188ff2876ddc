/*
 * Tests for rule validation, clockMin, the key list, and reading and writing rules as JSON. Each
 * validation case starts from a fresh validRule, changes one thing, and compares the first refusal
 * word for word, or expects OK. The ordering cases fix how Validate walks a rule: id, then
 * trigger, then conditions, then actions, and each list from the front. The JSON cases cover
 * strict reading (letter case ignored, unknown members refused, text after the first value
 * ignored), the explainer hook, RFC 3339 times, and writing that keeps member order, omits empty
 * members and reads back to the same text.
 */
#include "live/spatial_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvel::live {
namespace {

// A valid rule that each case changes in one place.
SpatialRule validRule() {
  // The smallest rule that passes: an id, a room_occupied trigger with its room, and one
  // room-and-type device action. Because every case breaks a single part of it, the expected
  // message is the one for that part.
  SpatialRule r;
  r.ID = "hall-light";
  r.Name = "Hall light";
  r.Enabled = true;
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = "hall";
  RuleAction a;
  a.Target.RoomID = "hall";
  a.Target.DeviceType = "light";
  a.Action = "turnOn";
  r.Actions.push_back(a);
  return r;
}

// The target is brace-initialised in declaration order {RoomID, DeviceType, WorldEntityID}, so
// {"", "", "lamp"} targets a modelled object and {"k", "light", ""} targets the lights of room k.
RuleAction deviceAction(std::string action, RuleTarget target) {
  RuleAction a;
  a.Action = std::move(action);
  a.Target = std::move(target);
  return a;
}

// With no setter, only Kind is filled in. The "without states" and "without room" cases depend on
// that.
RuleCondition cond(std::string kind, std::function<void(RuleCondition&)> set = {}) {
  RuleCondition c;
  c.Kind = std::move(kind);
  if (set) set(c);
  return c;
}

// One validation case: a change applied to a fresh copy of validRule and the exact message
// expected, so cases never see each other's edits.
struct Case {
  std::string name;
  std::function<void(SpatialRule&)> change;
  std::string message;  // empty: valid
};

// SCOPED_TRACE labels any failure with the case name. An ASSERT failure returns from runCases, so
// the remaining cases in that list are skipped, and error() is never read from an OK status.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialRule r = validRule();
    c.change(r);
    base::Status s = r.Validate();
    if (c.message.empty()) {
      // An unexpected refusal prints its message so the failing check is visible.
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

// All id refusals share this one message, whatever the cause.
const char kIdMsg[] = "id must be a short name without spaces or slashes";

// IDs may be up to 80 bytes inclusive. An empty id, an id made only of white space (including a
// non-ASCII space), either slash, or any space is refused. The last case also shows the id is
// checked before the trigger.
TEST(SpatialRuleValidate, Id) {
  runCases({
      {"80 bytes", [](SpatialRule& r) { r.ID = std::string(80, 'a'); }, ""},
      {"81 bytes", [](SpatialRule& r) { r.ID = std::string(81, 'a'); }, kIdMsg},
      {"empty", [](SpatialRule& r) { r.ID = ""; }, kIdMsg},
      {"only spaces", [](SpatialRule& r) { r.ID = "   "; }, kIdMsg},
      {"only white space", [](SpatialRule& r) { r.ID = "\t\n\u3000"; }, kIdMsg},
      {"slash", [](SpatialRule& r) { r.ID = "a/b"; }, kIdMsg},
      {"backslash", [](SpatialRule& r) { r.ID = "a\\b"; }, kIdMsg},
      {"space", [](SpatialRule& r) { r.ID = "a b"; }, kIdMsg},
      {"id checked before the trigger", [](SpatialRule& r) { r.ID = ""; r.Trigger.Kind = "x"; },
       kIdMsg},
  });
}

TEST(SpatialRuleValidate, Trigger) {
  // Resets the whole trigger before the case sets its fields, so validRule's room "hall" cannot
  // satisfy a "no room" case by accident.
  auto trig = [](std::string kind, std::function<void(RuleTrigger&)> set) {
    return [kind, set](SpatialRule& r) {
      r.Trigger = RuleTrigger{};
      r.Trigger.Kind = kind;
      set(r.Trigger);
    };
  };
  // Put after the kind name, so the message names whichever env kind was used.
  const std::string envMsg = " needs roomId and metric temperature|humidity|illuminance";
  const std::string emptyMsg =
      "room_empty_for needs roomId and forSec 0 (the room's policy) or between 10 and 86400";
  const std::string objMsg = "object_state needs worldEntityId and state on|off";
  // The env kinds accept any threshold, even a negative one such as -3, but the metric name is
  // case-sensitive. For room_empty_for, 0 means the room policy's delay; 10 and 86400 are the
  // inclusive ends, so 9, 86401 and -1 fail. Trigger kinds are case-sensitive, and an unknown kind
  // is quoted with its quote, backslash and newline escaped.
  runCases({
      {"env_above", trig("env_above", [](RuleTrigger& t) { t.RoomID = "k"; t.Metric = "humidity"; }), ""},
      {"env_below illuminance", trig("env_below", [](RuleTrigger& t) { t.RoomID = "k"; t.Metric = "illuminance"; t.Value = -3; }), ""},
      {"env_above no room", trig("env_above", [](RuleTrigger& t) { t.Metric = "temperature"; }), "env_above" + envMsg},
      {"env_below bad metric", trig("env_below", [](RuleTrigger& t) { t.RoomID = "k"; t.Metric = "Temperature"; }), "env_below" + envMsg},
      {"door_opened", trig("door_opened", [](RuleTrigger& t) { t.RoomID = "k"; }), ""},
      {"door_opened no room", trig("door_opened", [](RuleTrigger&) {}), "door_opened needs roomId"},
      {"room_occupied no room", trig("room_occupied", [](RuleTrigger&) {}), "room_occupied needs roomId"},
      {"object_state on", trig("object_state", [](RuleTrigger& t) { t.WorldEntityID = "lamp"; t.State = "on"; }), ""},
      {"object_state off", trig("object_state", [](RuleTrigger& t) { t.WorldEntityID = "lamp"; t.State = "off"; }), ""},
      {"object_state On", trig("object_state", [](RuleTrigger& t) { t.WorldEntityID = "lamp"; t.State = "On"; }), objMsg},
      {"object_state no object", trig("object_state", [](RuleTrigger& t) { t.State = "on"; }), objMsg},
      {"room_empty_for 0", trig("room_empty_for", [](RuleTrigger& t) { t.RoomID = "k"; }), ""},
      {"room_empty_for 10", trig("room_empty_for", [](RuleTrigger& t) { t.RoomID = "k"; t.ForSec = 10; }), ""},
      {"room_empty_for 86400", trig("room_empty_for", [](RuleTrigger& t) { t.RoomID = "k"; t.ForSec = 86400; }), ""},
      {"room_empty_for 9", trig("room_empty_for", [](RuleTrigger& t) { t.RoomID = "k"; t.ForSec = 9; }), emptyMsg},
      {"room_empty_for 86401", trig("room_empty_for", [](RuleTrigger& t) { t.RoomID = "k"; t.ForSec = 86401; }), emptyMsg},
      {"room_empty_for -1", trig("room_empty_for", [](RuleTrigger& t) { t.RoomID = "k"; t.ForSec = -1; }), emptyMsg},
      {"room_empty_for no room", trig("room_empty_for", [](RuleTrigger& t) { t.ForSec = 60; }), emptyMsg},
      {"unknown kind", trig("room_Occupied", [](RuleTrigger& t) { t.RoomID = "k"; }), "unknown trigger \"room_Occupied\""},
      {"empty kind", trig("", [](RuleTrigger&) {}), "unknown trigger \"\""},
      {"kind quoted with escapes", trig("a\"b\\c\n", [](RuleTrigger&) {}), "unknown trigger \"a\\\"b\\\\c\\n\""},
  });
}

TEST(SpatialRuleValidate, Conditions) {
  // Replaces the whole condition list of the rule being checked.
  auto with = [](std::vector<RuleCondition> cs) {
    return [cs](SpatialRule& r) { r.Conditions = cs; };
  };
  const std::string pcMsg = "plugin_condition needs plugin, condition and state true|false";
  // A plugin condition with a fixed plugin and condition id, so only its state changes between
  // cases.
  auto pc = [](std::string state) {
    return cond("plugin_condition", [state](RuleCondition& c) {
      c.Plugin = "com.example.nas";
      c.Condition = "online";
      c.State = state;
    });
  };
  auto between = [](std::string from, std::string to) {
    return cond("time_between", [from, to](RuleCondition& c) { c.From = from; c.To = to; });
  };
  // All six mode names pass, but mode names are case-sensitive, and only the first unknown mode is
  // reported ("party" before "x"). occupancy_is only needs some states; their values are not
  // checked. Times go through clockMin, From before To. A plugin_condition state may be true,
  // false or empty. Conditions are checked in list order, and trigger problems are reported before
  // any condition problem.
  runCases({
      {"every mode", with({cond("mode_is", [](RuleCondition& c) { c.States = {"home", "away", "sleep", "guest", "vacation", "custom"}; })}), ""},
      {"mode_not", with({cond("mode_not", [](RuleCondition& c) { c.States = {"away"}; })}), ""},
      {"mode_is without states", with({cond("mode_is")}), "mode_is needs states"},
      {"mode_not without states", with({cond("mode_not")}), "mode_not needs states"},
      {"mode Home", with({cond("mode_is", [](RuleCondition& c) { c.States = {"Home"}; })}), "unknown mode \"Home\""},
      {"first bad mode", with({cond("mode_not", [](RuleCondition& c) { c.States = {"home", "party", "x"}; })}), "unknown mode \"party\""},
      {"object_is", with({cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "tv"; c.State = "off"; })}), ""},
      {"object_is without state", with({cond("object_is", [](RuleCondition& c) { c.WorldEntityID = "tv"; })}), "object_is needs worldEntityId and state"},
      {"occupancy_is, states unchecked", with({cond("occupancy_is", [](RuleCondition& c) { c.RoomID = "k"; c.States = {"whatever"}; })}), ""},
      {"occupancy_is without states", with({cond("occupancy_is", [](RuleCondition& c) { c.RoomID = "k"; })}), "occupancy_is needs roomId and states"},
      {"time 7:30 to 23:59", with({between("7:30", "23:59")}), ""},
      {"time 24:00", with({between("24:00", "06:00")}), "time \"24:00\" must be HH:MM"},
      {"time to 07:60", with({between("06:00", "07:60")}), "time \"07:60\" must be HH:MM"},
      {"time 7.30", with({between("7.30", "8:00")}), "time \"7.30\" must be HH:MM"},
      {"from checked first", with({between("", "x")}), "time \"\" must be HH:MM"},
      {"plugin_condition true", with({pc("true")}), ""},
      {"plugin_condition false", with({pc("false")}), ""},
      {"plugin_condition empty state", with({pc("")}), ""},
      {"plugin_condition True", with({pc("True")}), pcMsg},
      {"plugin_condition without condition", with({cond("plugin_condition", [](RuleCondition& c) { c.Plugin = "p"; })}), pcMsg},
      {"illuminance_below", with({cond("illuminance_below", [](RuleCondition& c) { c.RoomID = "k"; })}), ""},
      {"illuminance_below without room", with({cond("illuminance_below")}), "illuminance_below needs roomId"},
      {"unknown kind", with({cond("raining")}), "unknown condition \"raining\""},
      {"in list order", with({cond("mode_is", [](RuleCondition& c) { c.States = {"home"}; }), cond("raining"), cond("mode_is")}), "unknown condition \"raining\""},
      {"conditions after trigger", [](SpatialRule& r) { r.Trigger.RoomID = ""; r.Conditions = {cond("raining")}; }, "room_occupied needs roomId"},
  });
}

TEST(SpatialRuleValidate, Actions) {
  // Allows 1 to 20 actions inclusive; the message uses an en dash between the numbers.
  const std::string count = "a rule needs 1\u201320 actions";
  const std::string target = "a target is either {roomId, deviceType} or {worldEntityId}";
  const std::string locks = "automations do not control locks or alarms";
  const std::string pluginNeeds = "a plugin action needs plugin and pluginAction";
  const std::string pluginHas = "a plugin action has no device target or device action";
  // Replaces all of the rule's actions with the single action a.
  auto only = [](RuleAction a) { return [a](SpatialRule& r) { r.Actions = {a}; }; };
  auto plugin = [](std::string id, std::string action) {
    RuleAction a;
    a.Plugin = std::move(id);
    a.PluginAction = std::move(action);
    return a;
  };
  // Three plugin-style actions, each broken in exactly one way: a plugin action carrying a room, a
  // plugin action carrying a device action name, and a device action that also sets pluginAction.
  RuleAction pluginWithRoom = plugin("p", "restore");
  pluginWithRoom.Target.RoomID = "k";
  RuleAction pluginWithAction = plugin("p", "restore");
  pluginWithAction.Action = "turnOn";
  RuleAction actionWithPluginAction = deviceAction("turnOn", {"", "", "lamp"});
  actionWithPluginAction.PluginAction = "restore";

  // The forbidden action names unlock, disarm and open_garage are refused before the target is
  // looked at; "unlock before target" passes an empty target and still gets the unlock message.
  // After that come the action name, the target's shape, and then the lock/alarm type check. That
  // check ignores letter case, matches the Kelvin-sign spelling of lock, and matches whole names
  // only, so "locks" passes. Setting pluginAction makes an action need a plugin. The first bad
  // action in list order is the one reported.
  runCases({
      {"no actions", [](SpatialRule& r) { r.Actions.clear(); }, count},
      {"21 actions", [](SpatialRule& r) { r.Actions.assign(21, r.Actions[0]); }, count},
      {"20 actions", [](SpatialRule& r) { r.Actions.assign(20, r.Actions[0]); }, ""},
      {"world entity target", only(deviceAction("toggle", {"", "", "lamp"})), ""},
      {"plugin action", only(plugin("com.example.router", "restore")), ""},
      {"plugin without pluginAction", only(plugin("p", "")), pluginNeeds},
      {"plugin action with room target", only(pluginWithRoom), pluginHas},
      {"plugin action with device action", only(pluginWithAction), pluginHas},
      {"pluginAction without plugin", only(actionWithPluginAction), pluginNeeds},
      {"unlock before target", only(deviceAction("unlock", {})), "automations never unlock; the person does it in the app"},
      {"disarm", only(deviceAction("disarm", {"", "", "panel"})), "automations never disarm; the person does it in the app"},
      {"open_garage", only(deviceAction("open_garage", {"", "", "door"})), "automations never open_garage; the person does it in the app"},
      {"no action name", only(deviceAction("", {"k", "light", ""})), "every action needs an action name"},
      {"both room and object", only(deviceAction("turnOn", {"k", "light", "lamp"})), target},
      {"neither", only(deviceAction("turnOn", {"", "light", ""})), target},
      {"room without type", only(deviceAction("turnOn", {"k", "", ""})), target},
      {"room lock", only(deviceAction("lock", {"k", "lock", ""})), locks},
      {"object with alarm type", only(deviceAction("turnOff", {"", "alarm", "panel"})), locks},
      {"type Lock in other case", only(deviceAction("turnOn", {"k", "Lock", ""})), locks},
      {"type ALARM", only(deviceAction("turnOff", {"k", "ALARM", ""})), locks},
      {"type lock with Kelvin sign", only(deviceAction("turnOff", {"k", "loc\u212a", ""})), locks},
      {"type locks is another type", only(deviceAction("turnOn", {"k", "locks", ""})), ""},
      {"type securitySystem", only(deviceAction("turnOff", {"k", "securitySystem", ""})), locks},
      {"type SECURITYSYSTEM on an object", only(deviceAction("turnOff", {"", "SECURITYSYSTEM", "panel"})), locks},
      {"type garageDoor", only(deviceAction("close", {"k", "garagedoor", ""})), locks},
      {"actions in order", [](SpatialRule& r) { r.Actions.push_back(deviceAction("disarm", {})); r.Actions.push_back(deviceAction("", {})); }, "automations never disarm; the person does it in the app"},
      {"actions after conditions", [](SpatialRule& r) { r.Actions.clear(); r.Conditions = {cond("raining")}; }, "unknown condition \"raining\""},
  });
}

// Minutes are hours*60+minutes, so 7:30 gives 450, 9:05 gives 545 and 23:59 gives 1439. Hours may
// have one or two digits; minutes need exactly two.
TEST(ClockMin, Table) {
  const std::pair<std::string, int> good[] = {
      {"0:00", 0}, {"00:00", 0}, {"7:30", 450}, {"07:30", 450}, {"23:59", 1439}, {"9:05", 545}};
  for (const auto& [text, minutes] : good) {
    auto r = clockMin(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, minutes) << text;
  }
  // Refused: hour 24, minute 60, a dot separator, a one-digit minute, three-digit fields,
  // surrounding spaces, a missing part, a sign, a letter, and digits outside ASCII. Every refusal
  // quotes the input unchanged.
  for (const char* text : {"", "24:00", "07:60", "7.30", "7:5", "007:30", "07:300", " 7:30",
                           "7:30 ", ":30", "7:", "-1:30", "+7:30", "7:3a", "١:٣٠"}) {
    auto r = clockMin(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "time \"" + std::string(text) + "\" must be HH:MM");
  }
}

TEST(SpatialRuleFieldNames, SortedKeysOfEveryNestedRecord) {
  // The union of the keys of all five records, each key listed once ("condition" comes from
  // RuleCondition, "conditions" from SpatialRule), in byte order: 28 names.
  const std::vector<std::string> want = {
      "action",  "actions", "condition", "conditions", "cooldownSec",  "deviceType", "enabled",
      "forSec",  "from",    "hysteresis", "id",        "kind",         "metric",     "name",
      "owner",   "params",  "plugin",    "pluginAction", "revision",   "roomId",     "state",
      "states",  "target",  "to",        "trigger",    "updatedAt",    "value",      "worldEntityId"};
  EXPECT_EQ(spatialRuleFieldNames(), want);
}

// A write failure is recorded as a test failure and gives "", so the comparison that follows fails
// instead of dereferencing an error.
std::string write(const SpatialRule& r) {
  auto text = base::ToJson(r);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(SpatialRuleJson, DecodesEveryMember) {
  // Every member gets a distinct value, including members the trigger or condition kind does not
  // use, since decoding does not validate. The words after the closing brace show that only the
  // first JSON value is read.
  auto rule = DecodeSpatialRule(R"({
    "id": "night", "name": "Night path", "enabled": true,
    "trigger": {"kind": "env_below", "roomId": "hall", "worldEntityId": "w1", "forSec": 30,
                "metric": "illuminance", "value": 12.5, "state": "on", "hysteresis": 2},
    "conditions": [{"kind": "time_between", "roomId": "r", "worldEntityId": "w", "value": 3,
                    "from": "22:00", "to": "6:30", "states": ["sleep"], "state": "true",
                    "plugin": "p", "condition": "c"}],
    "actions": [{"target": {"roomId": "hall", "deviceType": "light", "worldEntityId": "w"},
                 "action": "setBrightness", "params": {"brightness": 30, "fade": {"s": 1.0}},
                 "plugin": "p", "pluginAction": "pa"}],
    "cooldownSec": 120, "owner": "com.example.paths", "revision": 7,
    "updatedAt": "2026-03-01T07:30:00.25+08:00"} trailing text is not read)");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  const SpatialRule& r = *rule;
  EXPECT_EQ(r.ID, "night");
  EXPECT_EQ(r.Name, "Night path");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Trigger.Kind, "env_below");
  EXPECT_EQ(r.Trigger.RoomID, "hall");
  EXPECT_EQ(r.Trigger.WorldEntityID, "w1");
  EXPECT_EQ(r.Trigger.ForSec, 30);
  EXPECT_EQ(r.Trigger.Metric, "illuminance");
  EXPECT_EQ(r.Trigger.Value, 12.5);
  EXPECT_EQ(r.Trigger.State, "on");
  EXPECT_EQ(r.Trigger.Hysteresis, 2);
  ASSERT_EQ(r.Conditions.size(), 1u);
  const RuleCondition& c = r.Conditions[0];
  EXPECT_EQ(c.Kind, "time_between");
  EXPECT_EQ(c.RoomID, "r");
  EXPECT_EQ(c.WorldEntityID, "w");
  EXPECT_EQ(c.Value, 3);
  EXPECT_EQ(c.From, "22:00");
  EXPECT_EQ(c.To, "6:30");
  EXPECT_EQ(c.States, std::vector<std::string>{"sleep"});
  EXPECT_EQ(c.State, "true");
  EXPECT_EQ(c.Plugin, "p");
  EXPECT_EQ(c.Condition, "c");
  ASSERT_EQ(r.Actions.size(), 1u);
  const RuleAction& a = r.Actions[0];
  EXPECT_EQ(a.Target.RoomID, "hall");
  EXPECT_EQ(a.Target.DeviceType, "light");
  EXPECT_EQ(a.Target.WorldEntityID, "w");
  EXPECT_EQ(a.Action, "setBrightness");
  // Both params are kept: brightness as a number and fade as a nested object, passed through
  // without being interpreted.
  ASSERT_EQ(a.Params.size(), 2u);
  EXPECT_EQ(a.Params.at("brightness").Int64(), 30);
  EXPECT_EQ(a.Plugin, "p");
  EXPECT_EQ(a.PluginAction, "pa");
  EXPECT_EQ(r.CooldownSec, 120);
  EXPECT_EQ(r.Owner, "com.example.paths");
  EXPECT_EQ(r.Revision, 7);
  EXPECT_EQ(r.UpdatedAt.Text, "2026-03-01T07:30:00.25+08:00");
}

TEST(SpatialRuleJson, MemberNamesIgnoreLetterCase) {
  // "ID", "KIND" and "RoomID" match their keys regardless of letter case. "id" appears after "ID",
  // and the later value "b" is the one kept.
  auto rule = DecodeSpatialRule(
      R"({"ID": "a", "Trigger": {"KIND": "door_opened", "RoomID": "hall"}, "id": "b"})");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  EXPECT_EQ(rule->ID, "b");  // the last of a member given twice wins
  EXPECT_EQ(rule->Trigger.Kind, "door_opened");
  EXPECT_EQ(rule->Trigger.RoomID, "hall");
}

TEST(SpatialRuleJson, Refusals) {
  // Without an explainer, refusals come back in the JSON layer's own wording: an unknown member at
  // any depth, a string or a fraction where an integer is wanted, an object where a list is
  // wanted, a number where a time is wanted, a day that does not exist in its month, a top-level
  // array, and empty input.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id": "a", "colour": "red"})", "json: unknown field \"colour\""},
      {R"({"trigger": {"kind": "door_opened", "room": "hall"}})", "json: unknown field \"room\""},
      {R"({"actions": [{"target": {"device": "x"}}]})", "json: unknown field \"device\""},
      {R"({"trigger": {"forSec": "10"}})",
       "json: cannot unmarshal string into Go struct field RuleTrigger.trigger.forSec of type int64"},
      {R"({"trigger": {"forSec": 1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field RuleTrigger.trigger.forSec of type int64"},
      {R"({"conditions": {"kind": "mode_is"}})",
       "json: cannot unmarshal object into Go struct field SpatialRule.conditions of type []live.RuleCondition"},
      {R"({"updatedAt": 5})",
       "json: cannot unmarshal number into Go struct field SpatialRule.updatedAt of type time.Time"},
      {R"({"updatedAt": "2026-02-30T10:00:00Z"})",
       "parsing time \"2026-02-30T10:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"},
      {R"([])", "json: cannot unmarshal array into Go value of type live.SpatialRule"},
      {"", "EOF"},
  };
  for (const auto& [json, message] : cases) {
    auto rule = DecodeSpatialRule(json);
    ASSERT_FALSE(rule.ok()) << json;
    EXPECT_EQ(rule.error().message(), message) << json;
  }
}

TEST(SpatialRuleJson, ExplainerGetsTheRefusalTheKeyListAndTheFacts) {
  std::vector<std::string> seen;
  std::string facts;
  // Records what the explainer is handed and wraps the message, so the test can see both the raw
  // refusal and that the explainer's error is the one returned.
  auto explain = [&](const base::Error& e, const std::vector<std::string>& known,
                     const base::JsonProblem* p) {
    seen = known;
    // The facts give the offending member, its dotted path, and the name of the record it was
    // found in.
    facts = p == nullptr ? "none" : p->member + " at " + p->path + " in " + p->record;
    return base::Error("explained: " + e.message());
  };
  auto rule = DecodeSpatialRule(R"({"trigger": {"romId": "x"}})", explain);
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().message(), "explained: json: unknown field \"romId\"");
  EXPECT_EQ(seen, spatialRuleFieldNames());
  EXPECT_EQ(facts, "romId at trigger.romId in RuleTrigger");

  // A wrong-kind refusal also carries facts. The path skips array positions:
  // actions.target.deviceType, not an indexed form.
  rule = DecodeSpatialRule(R"({"actions": [{"target": {"deviceType": 3}}]})", explain);
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(facts, "deviceType at actions.target.deviceType in RuleTarget");

  EXPECT_TRUE(DecodeSpatialRule(R"({"id": "x"})", explain).ok());
}

TEST(SpatialRuleJson, RFC3339Times) {
  // Accepted: nine fractional digits, a half-hour offset, a leap day in a leap year, the zero
  // time, and an explicit +00:00.
  for (const char* ok : {"2026-03-01T07:30:00Z", "2024-02-29T23:59:59.123456789-05:30",
                         "0001-01-01T00:00:00Z", "2026-12-31T00:00:00.5+00:00"}) {
    auto rule = DecodeSpatialRule(std::string(R"({"updatedAt": ")") + ok + "\"}");
    EXPECT_TRUE(rule.ok()) << ok;
  }
  // Refused: an empty text, a date alone, a space instead of T, month 13, a leap day in a non-leap
  // year, hour 24, no zone, a dot with no digits, ten fractional digits, an offset without a
  // colon, and text after the zone.
  for (const char* bad : {"", "2026-03-01", "2026-03-01 07:30:00Z", "2026-13-01T07:30:00Z",
                          "2025-02-29T07:30:00Z", "2026-03-01T24:00:00Z", "2026-03-01T07:30:00",
                          "2026-03-01T07:30:00.Z", "2026-03-01T07:30:00.1234567890Z",
                          "2026-03-01T07:30:00+0800", "2026-03-01T07:30:00Zjunk"}) {
    auto rule = DecodeSpatialRule(std::string(R"({"updatedAt": ")") + bad + "\"}");
    EXPECT_FALSE(rule.ok()) << bad;
  }
}

TEST(SpatialRuleJson, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  // In a default rule, empty trigger members other than kind are left out, as are empty
  // conditions, cooldownSec 0 and an empty owner. Actions are written as null; revision and
  // updatedAt are always written, the empty time as the zero time.
  EXPECT_EQ(write(SpatialRule{}),
            R"({"id":"","name":"","enabled":false,"trigger":{"kind":""},"actions":null,)"
            R"("revision":0,"updatedAt":"0001-01-01T00:00:00Z"})");

  SpatialRule r = validRule();
  r.Trigger.Value = 0.5;
  r.Conditions = {cond("mode_is", [](RuleCondition& c) { c.States = {"home"}; })};
  // Written back as 30, not 30.0. Params come out in key order, so "a" goes before "brightness"
  // whatever order they were set in.
  r.Actions[0].Params["brightness"] = base::Json::NumberText("30.0");
  r.Actions[0].Params["a"] = base::Json("x");
  RuleAction p;
  p.Plugin = "com.example.router";
  p.PluginAction = "restore";
  r.Actions.push_back(p);
  r.CooldownSec = 90;
  r.Owner = "com.example.paths";
  r.Revision = 3;
  r.UpdatedAt.Text = "2026-03-01T07:30:00+08:00";
  const std::string text = write(r);
  // The plugin action still writes "target":{} and "action":"", since those two members are never
  // omitted. The trigger writes value 0.5 but leaves out forSec 0.
  EXPECT_EQ(text,
            R"({"id":"hall-light","name":"Hall light","enabled":true,)"
            R"("trigger":{"kind":"room_occupied","roomId":"hall","value":0.5},)"
            R"("conditions":[{"kind":"mode_is","states":["home"]}],)"
            R"("actions":[{"target":{"roomId":"hall","deviceType":"light"},"action":"turnOn",)"
            R"("params":{"a":"x","brightness":30}},)"
            R"({"target":{},"action":"","plugin":"com.example.router","pluginAction":"restore"}],)"
            R"("cooldownSec":90,"owner":"com.example.paths","revision":3,)"
            R"("updatedAt":"2026-03-01T07:30:00+08:00"})");

  // What is written reads back as the same rule.
  auto back = DecodeSpatialRule(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Compared as text because SpatialRule declares no equality; the check also shows that the
  // normalised 30 stays 30 on a second write.
  EXPECT_EQ(write(*back), text);
}

}  // namespace
}  // namespace tarvel::live
