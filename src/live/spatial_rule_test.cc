#include "live/spatial_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvel::live {
namespace {

// A valid rule that each case changes in one place.
SpatialRule validRule() {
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

RuleAction deviceAction(std::string action, RuleTarget target) {
  RuleAction a;
  a.Action = std::move(action);
  a.Target = std::move(target);
  return a;
}

RuleCondition cond(std::string kind, std::function<void(RuleCondition&)> set = {}) {
  RuleCondition c;
  c.Kind = std::move(kind);
  if (set) set(c);
  return c;
}

struct Case {
  std::string name;
  std::function<void(SpatialRule&)> change;
  std::string message;  // empty: valid
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialRule r = validRule();
    c.change(r);
    base::Status s = r.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

const char kIdMsg[] = "id must be a short name without spaces or slashes";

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
  auto trig = [](std::string kind, std::function<void(RuleTrigger&)> set) {
    return [kind, set](SpatialRule& r) {
      r.Trigger = RuleTrigger{};
      r.Trigger.Kind = kind;
      set(r.Trigger);
    };
  };
  const std::string envMsg = " needs roomId and metric temperature|humidity|illuminance";
  const std::string emptyMsg =
      "room_empty_for needs roomId and forSec 0 (the room's policy) or between 10 and 86400";
  const std::string objMsg = "object_state needs worldEntityId and state on|off";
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
  auto with = [](std::vector<RuleCondition> cs) {
    return [cs](SpatialRule& r) { r.Conditions = cs; };
  };
  const std::string pcMsg = "plugin_condition needs plugin, condition and state true|false";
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
  const std::string count = "a rule needs 1\u201320 actions";
  const std::string target = "a target is either {roomId, deviceType} or {worldEntityId}";
  const std::string locks = "automations do not control locks or alarms";
  const std::string pluginNeeds = "a plugin action needs plugin and pluginAction";
  const std::string pluginHas = "a plugin action has no device target or device action";
  auto only = [](RuleAction a) { return [a](SpatialRule& r) { r.Actions = {a}; }; };
  auto plugin = [](std::string id, std::string action) {
    RuleAction a;
    a.Plugin = std::move(id);
    a.PluginAction = std::move(action);
    return a;
  };
  RuleAction pluginWithRoom = plugin("p", "restore");
  pluginWithRoom.Target.RoomID = "k";
  RuleAction pluginWithAction = plugin("p", "restore");
  pluginWithAction.Action = "turnOn";
  RuleAction actionWithPluginAction = deviceAction("turnOn", {"", "", "lamp"});
  actionWithPluginAction.PluginAction = "restore";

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
      {"actions in order", [](SpatialRule& r) { r.Actions.push_back(deviceAction("disarm", {})); r.Actions.push_back(deviceAction("", {})); }, "automations never disarm; the person does it in the app"},
      {"actions after conditions", [](SpatialRule& r) { r.Actions.clear(); r.Conditions = {cond("raining")}; }, "unknown condition \"raining\""},
  });
}

TEST(ClockMin, Table) {
  const std::pair<std::string, int> good[] = {
      {"0:00", 0}, {"00:00", 0}, {"7:30", 450}, {"07:30", 450}, {"23:59", 1439}, {"9:05", 545}};
  for (const auto& [text, minutes] : good) {
    auto r = clockMin(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, minutes) << text;
  }
  for (const char* text : {"", "24:00", "07:60", "7.30", "7:5", "007:30", "07:300", " 7:30",
                           "7:30 ", ":30", "7:", "-1:30", "+7:30", "7:3a", "١:٣٠"}) {
    auto r = clockMin(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "time \"" + std::string(text) + "\" must be HH:MM");
  }
}

TEST(SpatialRuleFieldNames, SortedKeysOfEveryNestedRecord) {
  const std::vector<std::string> want = {
      "action",  "actions", "condition", "conditions", "cooldownSec",  "deviceType", "enabled",
      "forSec",  "from",    "hysteresis", "id",        "kind",         "metric",     "name",
      "owner",   "params",  "plugin",    "pluginAction", "revision",   "roomId",     "state",
      "states",  "target",  "to",        "trigger",    "updatedAt",    "value",      "worldEntityId"};
  EXPECT_EQ(spatialRuleFieldNames(), want);
}

}  // namespace
}  // namespace tarvel::live
