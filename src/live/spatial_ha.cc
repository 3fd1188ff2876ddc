/*
 * Turns a spatial rule into a Home Assistant automation object. CompileHA validates the rule, then
 * compiles its one trigger, each condition in turn and each action's resolved entities, and stops
 * at the first failure. compileTrigger and compileCondition replace room-level notions with the
 * room's sensor entities, which sensors finds. haService maps a device action on one entity to a
 * service name and optional data. Warnings are appended to the export as each approximation is
 * made, so a failed export still carries the warnings gathered before its error.
 */
#include "live/spatial_ha.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

namespace tarvel::live {
namespace {

// Keeps the items in their given order; an empty vector gives an empty array rather than a null.
base::Json textList(const std::vector<std::string>& items) {
  base::Json a = base::Json::Array();
  for (const std::string& s : items) a.Push(s);
  return a;
}

// The entity ids of the room's observations of the given kinds, ascending.
std::vector<std::string> sensors(const RuleHome& home, const std::string& room,
                                 std::initializer_list<std::string_view> kinds) {
  std::vector<std::string> out;
  for (const Observation& o : home.Observations(room))
    if (std::find(kinds.begin(), kinds.end(), o.Kind) != kinds.end()) out.push_back(o.EntityID);
  // Sorting makes the list independent of the order Observations yields. The hall's door sensors,
  // added B then A, come out A then B.
  std::sort(out.begin(), out.end());
  return out;
}

// Members are added in list order. In the written text the keys come out ascending, because the
// generic writer orders them, not this list.
base::Json object(std::initializer_list<std::pair<std::string_view, base::Json>> members) {
  base::Json o = base::Json::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

// Gives one trigger object, or an error that names the room and the kind of sensor it lacks. Only
// the room_occupied and room_empty_for branches add a warning, one each.
base::Result<base::Json> compileTrigger(const RuleHome& home, const RuleTrigger& t,
                                        std::vector<std::string>& warnings) {
  const std::string& k = t.Kind;
  const std::string room = home.RoomName(t.RoomID);
  if (k == "env_above" || k == "env_below") {
    // The metric is used directly as the observation kind to search for. A room with no sensor of
    // that metric fails, even though it passed Validate.
    std::vector<std::string> s = sensors(home, t.RoomID, {t.Metric});
    if (s.empty()) return base::Error(fmt::format("{} has no {} sensor", room, t.Metric));
    // The threshold key is chosen by kind. For example, env_above with Value 26 in living gives
    // {"above":26,"entity_id":["sensor.living_temperature"],"trigger":"numeric_state"}. The
    // trigger's Hysteresis is not carried into the object.
    return object({{"trigger", "numeric_state"}, {"entity_id", textList(s)}, {k == "env_above" ? "above" : "below", t.Value}});
  }
  if (k == "door_opened") {
    std::vector<std::string> s = sensors(home, t.RoomID, {kKindDoor});
    if (s.empty()) return base::Error(fmt::format("{} has no door sensor", room));
    // With "from": "off", a change to on from any state other than off does not fire the trigger.
    return object({{"trigger", "state"}, {"entity_id", textList(s)}, {"from", "off"}, {"to", "on"}});
  }
  if (k == "object_state") {
    // Passing an empty room and device type makes ResolveTarget resolve by world entity alone.
    // Only the first entity it returns is named, so the trigger watches a single entity.
    auto [targets, problem] = ResolveTarget(home, "", "", t.WorldEntityID);
    if (targets.empty()) return base::Error(problem);
    return object({{"trigger", "state"}, {"entity_id", targets.front().Entity}, {"to", t.State}});
  }
  // room_occupied and room_empty_for; Validate admits no other kind.
  std::vector<std::string> s = sensors(home, t.RoomID, {kKindPresence, kKindMotion});
  if (s.empty()) return base::Error(fmt::format("{} has no presence or motion sensor", room));
  if (k == "room_occupied") {
    warnings.push_back("occupied = any presence/motion sensor on (no door-entry logic or hysteresis)");
    // The same sorted presence and motion list serves both room kinds; only the target state and
    // the hold differ.
    return object({{"trigger", "state"}, {"entity_id", textList(s)}, {"to", "on"}});
  }
  warnings.push_back(
      "empty = the sensors off for the time given (closed-door hold and suspect-sensor handling are Tarvel-only)");
  // ForSec is passed through unchanged. The 0 that Validate accepts as "the room's policy"
  // therefore becomes {"seconds":0}, as the fixture test expects.
  return object({{"trigger", "state"},
                 {"entity_id", textList(s)},
                 {"to", "off"},
                 {"for", object({{"seconds", base::Json(t.ForSec)}})}});
}

// The compiled condition, or none for a condition Home Assistant has no use for.
base::Result<std::optional<base::Json>> compileCondition(const RuleHome& home, const RuleCondition& c,
                                                         std::vector<std::string>& warnings) {
  const std::string& k = c.Kind;
  // Resolves like the object_state trigger and tests only the first resolved entity's state.
  if (k == "object_is") {
    auto [targets, problem] = ResolveTarget(home, "", "", c.WorldEntityID);
    if (targets.empty()) return base::Error(problem);
    return std::optional<base::Json>(
        object({{"condition", "state"}, {"entity_id", targets.front().Entity}, {"state", c.State}}));
  }
  if (k == "occupancy_is") {
    std::vector<std::string> s = sensors(home, c.RoomID, {kKindPresence, kKindMotion});
    if (s.empty()) return base::Error(fmt::format("{} has no presence or motion sensor", home.RoomName(c.RoomID)));
    // One occupied or likely_occupied entry is enough to require the sensors on; any other states
    // require them off. For example, States {"likely_occupied"} gives "state":"on".
    const bool occupied = std::any_of(c.States.begin(), c.States.end(), [](const std::string& st) {
      return st == kOccupied || st == kLikelyOccupied;
    });
    // Each occupancy condition appends its own warning, so a rule with two occupancy conditions
    // reports the warning twice.
    warnings.push_back("occupancy condition approximated by the raw sensors");
    return std::optional<base::Json>(
        object({{"condition", "state"}, {"entity_id", textList(s)}, {"state", occupied ? "on" : "off"}}));
  }
  // Validate has already checked From and To as H:MM or HH:MM, so appending ":00" adds the
  // seconds: "22:00" becomes "22:00:00" and "7:15" becomes "7:15:00". A window that crosses
  // midnight, such as 22:00 to 06:30, is passed through as it is.
  if (k == "time_between")
    return std::optional<base::Json>(
        object({{"condition", "time"}, {"after", c.From + ":00"}, {"before", c.To + ":00"}}));
  if (k == "illuminance_below") {
    std::vector<std::string> s = sensors(home, c.RoomID, {kKindIlluminance});
    if (s.empty()) return base::Error(fmt::format("{} has no light sensor", home.RoomName(c.RoomID)));
    // Only the first light sensor in ascending id order is compared with the threshold.
    return std::optional<base::Json>(
        object({{"condition", "numeric_state"}, {"entity_id", s.front()}, {"below", c.Value}}));
  }
  // This fails the whole export, not just the condition; in contrast, the mode conditions below
  // are dropped silently.
  if (k == "plugin_condition")
    return base::Error(fmt::format("the plugin condition {} \u00b7 {} is checked by Tarvel only", c.Plugin, c.Condition));
  return std::optional<base::Json>();  // mode_is, mode_not: the home mode is Tarvel's own
}

}  // namespace

base::Result<HAService> haService(std::string_view entityID, std::string_view action,
                                  const std::map<std::string, base::Json>& params) {
  // The domain is the entity id up to its first dot. An id with no dot gives npos, so substr takes
  // the whole id as the domain.
  const std::string domain(entityID.substr(0, entityID.find('.')));
  const std::string a(action);
  // An absent key yields no value. A present key is read by num; the table test shows that the
  // text "40" reads as 40, "1e2" as 100, and "forty" reads as missing.
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = params.find(key);
    return it == params.end() ? std::nullopt : num(it->second);
  };
  auto missing = [&] { return base::Error(fmt::format("{} is missing its parameter", action)); };
  // Builds a service whose data holds a single key, for the parameterised actions below.
  auto with = [](std::string service, const char* key, base::Json value) {
    base::Json data = base::Json::Object();
    data.Set(key, std::move(value));
    return HAService{std::move(service), std::move(data)};
  };
  if (a == "turnOn") return HAService{domain + ".turn_on", std::nullopt};
  if (a == "turnOff") return HAService{domain + ".turn_off", std::nullopt};
  if (a == "toggle") return HAService{domain + ".toggle", std::nullopt};
  // The service takes its suffix from the domain: valve.a's open becomes valve.open_valve, and any
  // other domain, cover included, gets "_cover".
  if (a == "open" || a == "close" || a == "stop")
    return HAService{domain + "." + a + (domain == "valve" ? "_valve" : "_cover"), std::nullopt};
  // The service is always lock.lock, whatever the entity's domain.
  if (a == "lock") return HAService{"lock.lock", std::nullopt};
  if (a == "setBrightness") {
    std::optional<double> v = number("brightness");
    if (!v) return missing();
    // A brightness of exactly 0 becomes light.turn_off with no data, instead of turn_on with
    // brightness_pct 0.
    if (*v == 0) return HAService{"light.turn_off", std::nullopt};
    return with("light.turn_on", "brightness_pct", *v);
  }
  if (a == "setColorTemperature") {
    std::optional<double> v = number("kelvin");
    if (!v) return missing();
    return with("light.turn_on", "color_temp_kelvin", *v);
  }
  if (a == "setFanSpeed") {
    std::optional<double> v = number("speed");
    if (!v) return missing();
    return with("fan.set_percentage", "percentage", *v);
  }
  if (a == "setHvacMode") {
    auto it = params.find("mode");
    // The mode has to be a JSON string. A number such as 3 is reported as a missing parameter, as
    // the table test shows.
    if (it == params.end() || !it->second.is_string()) return missing();
    return with("climate.set_hvac_mode", "hvac_mode", it->second.string_value());
  }
  if (a == "setPosition") {
    std::optional<double> v = number("position");
    if (!v) return missing();
    // The service name repeats the domain: valve.a gives valve.set_valve_position and cover.a
    // gives cover.set_cover_position.
    return with(domain + ".set_" + domain + "_position", "position", *v);
  }
  if (a == "setTargetTemperature") {
    std::optional<double> v = number("temperature");
    if (!v) return missing();
    return with(domain + ".set_temperature", "temperature", *v);
  }
  // Any action not matched above, such as playMedia or blink, ends here.
  return base::Error(fmt::format("{} cannot be compiled to Home Assistant yet", action));
}

// A rule that fails validation returns only that status, with no warnings and no document.
// Otherwise kHAFirstWarning always comes first, followed by the trigger's warning and then the
// conditions' warnings, in order.
HAExport CompileHA(const RuleHome& home, const SpatialRule& rule) {
  HAExport out;
  if (base::Status st = rule.Validate(); !st.ok()) {
    out.Status = std::move(st);
    return out;
  }
  out.Warnings.push_back(kHAFirstWarning);
  // Moves the export out with its error status set. Document stays empty, since it is only filled
  // at the end, and the warnings gathered so far are kept.
  auto fail = [&](base::Error e) {
    out.Status = std::move(e);
    return std::move(out);
  };

  base::Result<base::Json> trigger = compileTrigger(home, rule.Trigger, out.Warnings);
  if (!trigger.ok()) return fail(std::move(trigger).error());

  base::Json conditions = base::Json::Array();
  for (const RuleCondition& c : rule.Conditions) {
    base::Result<std::optional<base::Json>> compiled = compileCondition(home, c, out.Warnings);
    if (!compiled.ok()) return fail(std::move(compiled).error());
    // A condition that compiles to nothing (mode_is, mode_not) is skipped, so a rule whose only
    // conditions are modes exports an empty conditions array.
    if (*compiled) conditions.Push(std::move(**compiled));
  }

  base::Json actions = base::Json::Array();
  for (const RuleAction& a : rule.Actions) {
    // A plugin action is refused before any target is resolved. Steps already built for earlier
    // actions are thrown away along with the failure.
    if (!a.Plugin.empty())
      return fail(base::Error(
          fmt::format("the plugin action {} \u00b7 {} is run by Tarvel only", a.Plugin, a.PluginAction)));
    auto [targets, problem] = ResolveTarget(home, a.Target.RoomID, a.Target.DeviceType, a.Target.WorldEntityID);
    if (targets.empty()) return fail(base::Error(problem));
    // A room target expands to one step per resolved entity, each carrying the same service and
    // data. Three living lights give three steps.
    for (const ResolvedTarget& t : targets) {
      base::Result<HAService> svc = haService(t.Entity, a.Action, a.Params);
      if (!svc.ok()) return fail(std::move(svc).error());
      base::Json step = object({{"action", svc->Service}, {"target", object({{"entity_id", t.Entity}})}});
      // The data key is only written for non-empty data, so turnOn steps have only action and
      // target.
      if (svc->Data && !svc->Data->empty()) step.Set("data", std::move(*svc->Data));
      actions.Push(std::move(step));
    }
  }

  base::Json triggers = base::Json::Array();
  triggers.Push(std::move(*trigger));
  // The id is prefixed from the rule's id, the alias falls back to the id when Name is empty, and
  // the mode is always "single".
  out.Document = object({{"id", "tarvel_spatial_" + rule.ID},
                         {"alias", rule.Name.empty() ? rule.ID : rule.Name},
                         {"description", "Compiled from Tarvel spatial rule " + rule.ID},
                         {"triggers", std::move(triggers)},
                         {"conditions", std::move(conditions)},
                         {"actions", std::move(actions)},
                         {"mode", "single"}});
  return out;
}

}  // namespace tarvel::live
