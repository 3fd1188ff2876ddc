/*
 * Turns a device action and its params into one service call on the entity bound for it. Resolve
 * checks that the device offers the action, finds its Rule, checks each numeric param against the
 * rule's range, looks the rule's binding key up in b, and then picks the service and data by
 * action. Any failure returns a Resolution with an ActionError code and message instead of a call.
 */
#include "model/action.h"

#include <cmath>
#include <string>
#include <vector>

#include "model/state_mapping.h"
#include "model/text.h"

namespace tarvel::model {
namespace {

// The bounds are inclusive.
struct Param {
  const char* name;
  double lo;
  double hi;
};

// bindingKey names the Binding entry that supplies the entity id. params are read in the order
// listed.
struct Rule {
  const char* action;
  std::vector<Param> params;
  const char* bindingKey;
};

// The table is built once, on the first call.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = {
      {"turnOn", {}, "power"},
      {"turnOff", {}, "power"},
      {"toggle", {}, "power"},
      {"setBrightness", {{"brightness", 0, 100}}, "brightness"},
      {"setColorTemperature", {{"kelvin", 1000, 12000}}, "colorTemperature"},
      {"setColor", {{"hue", 0, 360}, {"saturation", 0, 100}}, "color"},
      {"setTargetTemperature", {{"temperature", -50, 150}}, "targetTemperature"},
      {"setHvacMode", {}, "hvacMode"},
      {"setTargetHumidity", {{"humidity", 0, 100}}, "targetHumidity"},
      {"open", {}, "openClose"},
      {"close", {}, "openClose"},
      {"stop", {}, "openClose"},
      {"setPosition", {{"position", 0, 100}}, "position"},
      {"lock", {}, "lock"},
      {"unlock", {}, "lock"},
      {"play", {}, "media"},
      {"pause", {}, "media"},
      {"setVolume", {{"volume", 0, 100}}, "volume"},
      {"setFanSpeed", {{"speed", 0, 100}}, "fanSpeed"},
      {"press", {}, "press"},
      {"start", {}, "cleaning"},
      {"returnToBase", {}, "cleaning"},
  };
  return kRules;
}

Resolution refuse(const char* code, std::string message) {
  Resolution r;
  r.error = ActionError{code, std::move(message)};
  return r;
}

// A JSON number; a text holding digits, a boolean or null is not one.
std::optional<double> jsonNumber(const ha::Json& v) {
  // A text such as "50" is refused, even though it holds digits.
  if (!v.is_number()) return std::nullopt;
  return v.Double();
}

}  // namespace

Resolution Resolve(const Device& d, const Binding& b, std::string_view action,
                   const ha::Json& params) {
  bool offered = false;
  // The device's own list is checked first, so an action it does not list is refused even when the
  // table knows it, and the message lists what it does support.
  for (const std::string& a : d.Actions) offered = offered || a == action;
  if (!offered)
    return refuse("unsupported_action", "device " + d.ID + " does not support " +
                                            quoted(action) + " (supported: " +
                                            listText(d.Actions) + ")");
  const Rule* rule = nullptr;
  // An action the device offers that has no table entry gets "unknown action".
  for (const Rule& r : rules())
    if (action == r.action) rule = &r;
  if (rule == nullptr) return refuse("unsupported_action", "unknown action " + quoted(action));

  std::vector<double> values;
  // values follow the rule's order, so for setColor values[0] is hue and values[1] is saturation.
  for (const Param& p : rule->params) {
    const ha::Json* given = params.Find(p.name);
    if (given == nullptr)
      return refuse("missing_param", std::string(action) + " needs params." + p.name);
    std::optional<double> v = jsonNumber(*given);
    if (!v || std::isnan(*v))
      return refuse("invalid_param", std::string("params.") + p.name + " must be a number");
    // Inclusive: a brightness of 100 passes and 100.5 is refused, with bounds printed by formatG
    // as in "between 0 and 100".
    if (*v < p.lo || *v > p.hi)
      return refuse("out_of_range", std::string("params.") + p.name + " must be between " +
                                        formatG(p.lo) + " and " + formatG(p.hi));
    values.push_back(*v);
  }
  std::string mode;
  // The mode must be one of the device's hvacModes; an empty list refuses every mode.
  if (action == "setHvacMode") {
    if (const ha::Json* m = params.Find("mode"); m != nullptr) mode = m->string_value();
    bool known = false;
    for (const std::string& m : d.State.hvacModes) known = known || m == mode;
    if (!known)
      return refuse("invalid_param", "params.mode must be one of " + listText(d.State.hvacModes));
  }

  auto bound = b.find(rule->bindingKey);
  // A missing binding and one with an empty entity id are both refused.
  if (bound == b.end() || bound->second.empty())
    return refuse("unsupported_action", std::string("no backing entity for ") + rule->bindingKey);

  ServiceCall call;
  call.entityID = bound->second;
  // The domain taken from the entity id decides between the cover and valve services.
  call.domain = Domain(call.entityID);
  bool valve = call.domain == "valve";
  // Each use replaces call.data with a one-member object.
  auto data = [&](const char* key, ha::Json value) {
    ha::Json o = ha::Json::Object();
    o.Set(key, std::move(value));
    call.data = std::move(o);
  };

  if (action == "turnOn") {
    call.service = "turn_on";
  } else if (action == "turnOff") {
    call.service = "turn_off";
  } else if (action == "toggle") {
    // Decided from the last known power; unknown power counts as off, so toggle then sends
    // turn_on.
    call.service = d.State.power.value_or(false) ? "turn_off" : "turn_on";
  } else if (action == "setBrightness") {
    // 0 means turn_off with no data. Otherwise the percent is rounded half away from zero, so 42.5
    // gives 43.
    if (values[0] == 0) {
      call.service = "turn_off";
    } else {
      call.service = "turn_on";
      data("brightness_pct", ha::Json(roundHalfAway(values[0])));
    }
  } else if (action == "setColorTemperature") {
    call.service = "turn_on";
    data("color_temp_kelvin", ha::Json(roundHalfAway(values[0])));
  } else if (action == "setColor") {
    call.service = "turn_on";
    ha::Json hs = ha::Json::Array();
    // Hue and saturation are passed unrounded.
    hs.Push(values[0]);
    hs.Push(values[1]);
    data("hs_color", std::move(hs));
  } else if (action == "setTargetTemperature") {
    call.service = "set_temperature";
    // The temperature is passed unrounded.
    data("temperature", ha::Json(values[0]));
  } else if (action == "setHvacMode") {
    call.service = "set_hvac_mode";
    data("hvac_mode", ha::Json(mode));
  } else if (action == "setTargetHumidity") {
    call.service = "set_humidity";
    data("humidity", ha::Json(roundHalfAway(values[0])));
  } else if (action == "open" || action == "close" || action == "stop") {
    // For example, "open" on a valve entity gives "open_valve"; on any other domain it gives
    // "open_cover".
    call.service = std::string(action) + (valve ? "_valve" : "_cover");
  } else if (action == "setPosition") {
    call.service = valve ? "set_valve_position" : "set_cover_position";
    data("position", ha::Json(roundHalfAway(values[0])));
  } else if (action == "lock") {
    call.service = "lock";
  } else if (action == "unlock") {
    call.service = "unlock";
  } else if (action == "play") {
    call.service = "media_play";
  } else if (action == "pause") {
    call.service = "media_pause";
  } else if (action == "setVolume") {
    call.service = "volume_set";
    // Scaled to a fraction and not rounded: 55 becomes 0.55.
    data("volume_level", ha::Json(values[0] / 100));
  } else if (action == "setFanSpeed") {
    call.service = "set_percentage";
    data("percentage", ha::Json(roundHalfAway(values[0])));
  } else if (action == "press") {
    call.service = "press";
  } else if (action == "start") {
    call.service = "start";
  } else if (action == "returnToBase") {
    call.service = "return_to_base";
  }
  // Only call is set, so no error is returned.
  Resolution r;
  r.call = std::move(call);
  return r;
}

}  // namespace tarvel::model
