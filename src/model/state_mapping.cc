/*
 * Turns one entity's state record into a device's capabilities, state fields and readings.
 * applyEntity picks a branch by the entity ID's domain and hands light, climate, sensor and binary
 * sensor work to helpers. Every branch goes through a claim function that records key to entity in
 * the binding and answers true only for the first claimant, so an earlier entity keeps a key and
 * later ones leave its fields untouched. The attribute readers turn missing or mistyped attributes
 * into absent values instead of errors. actionsFor works from the finished capabilities and
 * binding to name the device's actions.
 */
#include "model/state_mapping.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "model/text.h"

namespace tarvel::model {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only the exact text "on" counts, so "unavailable" and "unknown" also read as not on; callers
// check known() before writing a power value.
bool on(const ha::State& st) { return st.state == "on"; }
bool known(const ha::State& st) { return st.state != "unavailable" && st.state != "unknown"; }

std::optional<double> numberOf(const ha::Json& v) {
  // A JSON number is taken as is and a text goes through parseDecimal, so "21.5" gives 21.5 while
  // " 7" or "NaN" give none.
  if (v.is_number()) return v.Double();
  if (v.is_string()) return parseDecimal(v.string_value());
  return std::nullopt;
}

// supported_features as an integer; 0 when absent or not representable.
std::int64_t features(const ha::Json& attrs) {
  auto f = attrFloat(attrs, "supported_features");
  // The range check keeps the cast to int64 defined; a value such as 1e19 would not fit, so it
  // counts as no features.
  if (!f || !(*f > -9.2e18 && *f < 9.2e18)) return 0;
  return static_cast<std::int64_t>(*f);
}

// Bits are tested against the integer from features(), so an absent or out-of-range mask makes
// every bit test false.
bool hasBit(const ha::Json& attrs, std::int64_t bit) { return (features(attrs) & bit) != 0; }

// Falls back to the entity ID when friendly_name is absent, not text, or empty.
std::string friendlyOr(const ha::State& st, std::string_view entityID) {
  auto name = attrText(st.attributes, "friendly_name");
  if (name && !name->empty()) return *name;
  return std::string(entityID);
}

// Leaves the field as it was when v is NaN or infinite, so a bad attribute does not replace a
// value with a non-number.
void setIfFinite(std::optional<double>& field, double v) {
  if (std::isfinite(v)) field = v;
}

void applyLight(Device& d, const ClaimFn& claim, const ha::State& st) {
  if (claim("power")) {
    d.Caps.power = true;
    if (known(st)) d.State.power = on(st);
  }
  bool giveBrightness = false, giveTemp = false, giveColor = false;
  // The listed colour modes decide which of brightness, colour temperature and colour the light
  // may claim; any colour mode implies brightness too, and an unrecognised mode such as "onoff" or
  // a non-list attribute leaves only power.
  for (const std::string& mode : attrStrings(st.attributes, "supported_color_modes")) {
    if (mode == "hs" || mode == "xy" || mode == "rgb" || mode == "rgbw" || mode == "rgbww") {
      giveColor = giveBrightness = true;
    } else if (mode == "color_temp") {
      giveTemp = giveBrightness = true;
    } else if (mode == "white" || mode == "brightness") {
      giveBrightness = true;
    }
  }
  // Each condition is tested before claim() so the entity claims a key only when it can serve it;
  // swapping the order would bind the key to an entity that sets nothing.
  if (giveBrightness && claim("brightness")) {
    d.Caps.brightness = true;
    auto b = attrFloat(st.attributes, "brightness");
    // Brightness scales 0-255 to a percent: 128 gives 128/255*100 = 50.2, rounded to 50. An off
    // light reads as 0, while an on light with no usable brightness, or an unavailable or unknown
    // light, leaves the field unset.
    if (b && on(st)) {
      setIfFinite(d.State.brightness, roundHalfAway(*b / 255 * 100));
    } else if (known(st) && !on(st)) {
      d.State.brightness = 0;
    }
  }
  if (giveTemp && claim("colorTemperature")) {
    d.Caps.colorTemperature = true;
    // The capability is granted even when color_temp_kelvin is missing; the state then stays
    // unset.
    if (auto k = attrFloat(st.attributes, "color_temp_kelvin")) d.State.colorTemperature = *k;
  }
  if (giveColor && claim("color")) {
    d.Caps.color = true;
    const ha::Json* hs = st.attributes.Find("hs_color");
    // Non-number elements are dropped and the colour is kept only when exactly two numbers remain,
    // so [30,"x",50.5] gives {30, 50.5}.
    if (hs != nullptr && hs->is_array()) {
      std::vector<double> nums;
      for (const ha::Json& e : hs->items())
        if (auto n = e.is_number() ? e.Double() : std::nullopt) nums.push_back(*n);
      if (nums.size() == 2) d.State.hsColor = std::array<double, 2>{nums[0], nums[1]};
    }
  }
}

void applyClimate(Device& d, const ClaimFn& claim, const ha::State& st) {
  std::vector<std::string> modes = attrStrings(st.attributes, "hvac_modes");
  bool hasOff = false;
  // Power is offered only when hvac_modes lists "off", and then any known state other than "off"
  // counts as on.
  for (const std::string& m : modes) hasOff = hasOff || m == "off";
  if (hasOff && claim("power")) {
    d.Caps.power = true;
    if (known(st)) d.State.power = st.state != "off";
  }
  if (!modes.empty() && claim("hvacMode")) {
    d.Caps.hvacMode = true;
    // The mode is copied from the raw state even when it is "unavailable" or "unknown".
    d.State.hvacMode = st.state;
    d.State.hvacModes = modes;
  }
  // The capability follows the presence of the key, so a null temperature still grants it while
  // leaving targetTemperature unset.
  if (st.attributes.Find("temperature") != nullptr && claim("targetTemperature")) {
    d.Caps.targetTemperature = true;
    if (auto t = attrFloat(st.attributes, "temperature")) d.State.targetTemperature = *t;
  }
  // These claim their key only when a number is read, so an entity without the attribute leaves
  // the key free for a later entity.
  if (auto t = attrFloat(st.attributes, "current_temperature"); t && claim("temperature")) {
    d.Caps.temperature = true;
    d.State.temperature = *t;
  }
  if (auto h = attrFloat(st.attributes, "current_humidity"); h && claim("humidity")) {
    d.Caps.humidity = true;
    d.State.humidity = *h;
  }
  // Target humidity needs bit 4 of supported_features; the capability is granted even when the
  // humidity attribute is absent.
  if (hasBit(st.attributes, 4) && claim("targetHumidity")) {
    d.Caps.targetHumidity = true;
    if (auto h = attrFloat(st.attributes, "humidity")) d.State.targetHumidity = *h;
  }
}

}  // namespace

// std::round gives exactly this rule: 35.5 gives 36 and -2.5 gives -3.
double roundHalfAway(double v) { return std::round(v); }

// The grammar is checked by hand first because from_chars on its own would also accept forms such
// as "inf" and "nan"; requiring digits rejects them.
std::optional<double> parseDecimal(std::string_view s) {
  // sign? (digits [. digits?] | . digits) ([eE] sign? digits)?
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(s[i])) ++i, ++intDigits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++fracDigits;
  }
  // A lone sign or "." has no digits and is rejected; "5." and ".5" pass with one digit each.
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < n && isDigit(s[i])) ++i, ++expDigits;
    // An exponent marker needs digits after it, so "1e" or "1e+" is rejected.
    if (expDigits == 0) return std::nullopt;
  }
  // Trailing text stops the scan early, as the "x" in "0x1p3" does after the leading 0, and fails
  // here.
  if (i != n) return std::nullopt;
  // from_chars takes no leading '+'.
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars reports out-of-range input such as "1e400" as an error, and the whole body must be
  // consumed.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<double> attrFloat(const ha::Json& attrs, std::string_view key) {
  const ha::Json* v = attrs.Find(key);
  if (v == nullptr) return std::nullopt;
  return numberOf(*v);
}

std::vector<std::string> attrStrings(const ha::Json& attrs, std::string_view key) {
  std::vector<std::string> out;
  const ha::Json* v = attrs.Find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const ha::Json& e : v->items()) out.push_back(printedForm(e));
  return out;
}

std::optional<std::string> attrText(const ha::Json& attrs, std::string_view key) {
  const ha::Json* v = attrs.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string_value();
}

void applySensor(Device& d, std::string_view entityID, const ClaimFn& claim,
                 const ha::State& st) {
  // A numeric state with a recognised device_class fills the matching field if its key is still
  // free; anything else, including a second temperature sensor after the first has claimed
  // "temperature", becomes a Reading.
  std::optional<double> value = parseDecimal(st.state);
  std::string cls = attrText(st.attributes, "device_class").value_or("");
  std::string unit = attrText(st.attributes, "unit_of_measurement").value_or("");
  if (value) {
    double v = *value;
    if (cls == "power" && claim("powerMeter")) {
      d.Caps.powerMeter = true;
      // A kW value is scaled to watts, so 1.2 gives 1200; any other unit is taken as watts.
      setIfFinite(d.State.powerW, unit == "kW" ? v * 1000 : v);
      return;
    }
    if (cls == "energy" && claim("energyMeter")) {
      d.Caps.energyMeter = true;
      // A Wh value is scaled to kWh, so 1500 gives 1.5; any other unit is taken as kWh.
      d.State.energyKWh = unit == "Wh" ? v / 1000 : v;
      return;
    }
    if (cls == "battery" && claim("battery")) {
      d.Caps.battery = true;
      d.State.battery = v;
      return;
    }
    if (cls == "humidity" && claim("humidity")) {
      d.Caps.humidity = true;
      d.State.humidity = v;
      return;
    }
    if (cls == "illuminance" && claim("illuminance")) {
      d.Caps.illuminance = true;
      d.State.illuminance = v;
      return;
    }
    if (cls == "temperature" && claim("temperature")) {
      d.Caps.temperature = true;
      d.State.temperature = v;
      return;
    }
  }
  // The reading keeps the raw state text, the unit and the parsed number, which is none when the
  // state is not decimal text, as for "unknown".
  Reading r;
  r.key = std::string(entityID);
  r.name = friendlyOr(st, entityID);
  r.value = st.state;
  r.unit = unit;
  r.numeric = value;
  d.State.readings.push_back(std::move(r));
}

void applyBinarySensor(Device& d, std::string_view entityID, const ClaimFn& claim,
                       const ha::State& st) {
  // States other than "on" and "off", such as "unavailable", neither claim a key nor add a
  // reading, so a later entity of the same class can still claim it.
  if (st.state != "on" && st.state != "off") return;
  bool value = st.state == "on";
  std::string cls = attrText(st.attributes, "device_class").value_or("");
  if ((cls == "door" || cls == "window" || cls == "opening" || cls == "garage_door") &&
      claim("contact")) {
    d.Caps.contact = true;
    d.State.contactOpen = value;
    return;
  }
  if ((cls == "motion" || cls == "moving") && claim("motion")) {
    d.Caps.motion = true;
    d.State.motion = value;
    return;
  }
  if ((cls == "presence" || cls == "occupancy") && claim("occupancy")) {
    d.Caps.occupancy = true;
    d.State.occupancy = value;
    return;
  }
  // Unmatched classes, and matched ones whose key is already taken, become a reading with no unit
  // or number.
  Reading r;
  r.key = std::string(entityID);
  r.name = friendlyOr(st, entityID);
  r.value = st.state;
  d.State.readings.push_back(std::move(r));
}

void applyEntity(Device& d, Binding& b, std::string_view entityID, const ha::State& st) {
  // The binding maps key to entity ID; emplace leaves an existing entry alone, so only the first
  // entity to ask for a key gets true.
  ClaimFn claim = [&](std::string_view key) {
    auto [it, inserted] = b.emplace(std::string(key), std::string(entityID));
    return inserted;
  };
  const ha::Json& attrs = st.attributes;
  std::string domain = Domain(entityID);

  if (domain == "switch" || domain == "siren" || domain == "input_boolean") {
    if (claim("power")) {
      d.Caps.power = true;
      if (known(st)) d.State.power = on(st);
    }
  } else if (domain == "light") {
    applyLight(d, claim, st);
  } else if (domain == "fan") {
    if (claim("power")) {
      d.Caps.power = true;
      if (known(st)) d.State.power = on(st);
    }
    if (hasBit(attrs, 1) && claim("fanSpeed")) {
      d.Caps.fanSpeed = true;
      if (auto p = attrFloat(attrs, "percentage")) d.State.fanSpeed = *p;
    }
  } else if (domain == "lock") {
    // The lock key is claimed whatever the state, so an unavailable first lock holds it with
    // locked unset and status "unavailable", and a later lock returns here without touching
    // status.
    if (!claim("lock")) return;
    d.Caps.lock = true;
    if (known(st)) d.State.locked = st.state == "locked";
    d.State.status = st.state;
  } else if (domain == "cover" || domain == "valve") {
    if (claim("openClose")) {
      d.Caps.openClose = true;
      // Both "open" and "opening" count as open; every other known state counts as closed.
      if (known(st)) d.State.open = st.state == "open" || st.state == "opening";
      d.State.status = st.state;
    }
    if (hasBit(attrs, 4) && claim("position")) {
      d.Caps.position = true;
      if (auto p = attrFloat(attrs, "current_position")) d.State.position = *p;
    }
  } else if (domain == "climate") {
    applyClimate(d, claim, st);
  } else if (domain == "humidifier") {
    if (claim("power")) {
      d.Caps.power = true;
      if (known(st)) d.State.power = on(st);
    }
    if (claim("targetHumidity")) {
      d.Caps.targetHumidity = true;
      if (auto h = attrFloat(attrs, "humidity")) d.State.targetHumidity = *h;
    }
    if (auto h = attrFloat(attrs, "current_humidity"); h && claim("humidity")) {
      d.Caps.humidity = true;
      d.State.humidity = *h;
    }
  } else if (domain == "media_player") {
    if (claim("power")) {
      d.Caps.power = true;
      // Standby counts as powered off along with "off".
      if (known(st)) d.State.power = st.state != "off" && st.state != "standby";
    }
    if (claim("media")) {
      d.Caps.media = true;
      d.State.mediaState = st.state;
      d.State.mediaTitle = attrText(attrs, "media_title").value_or("");
    }
    if (hasBit(attrs, 4) && claim("volume")) {
      d.Caps.volume = true;
      // volume_level is a fraction turned into a percent: 0.355 gives 35.5, rounded to 36.
      if (auto v = attrFloat(attrs, "volume_level"))
        setIfFinite(d.State.volume, roundHalfAway(*v * 100));
    }
  } else if (domain == "water_heater") {
    if (claim("targetTemperature")) {
      d.Caps.targetTemperature = true;
      if (auto t = attrFloat(attrs, "temperature")) d.State.targetTemperature = *t;
    }
    if (auto t = attrFloat(attrs, "current_temperature"); t && claim("temperature")) {
      d.Caps.temperature = true;
      d.State.temperature = *t;
    }
    d.State.status = st.state;
  } else if (domain == "vacuum") {
    if (claim("cleaning")) {
      d.Caps.cleaning = true;
      d.State.status = st.state;
    }
    if (auto bl = attrFloat(attrs, "battery_level"); bl && claim("battery")) {
      d.Caps.battery = true;
      d.State.battery = *bl;
    }
  } else if (domain == "button") {
    if (claim("press")) d.Caps.press = true;
  } else if (domain == "camera" || domain == "alarm_control_panel") {
    // This claim binds the status key but sets no capability, so it adds no actions.
    if (claim("status")) d.State.status = st.state;
  } else if (domain == "sensor") {
    applySensor(d, entityID, claim, st);
  } else if (domain == "binary_sensor") {
    applyBinarySensor(d, entityID, claim, st);
  }
}

std::vector<std::string> actionsFor(const Binding& b, const Capabilities& c) {
  std::vector<std::string> out;
  auto add = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) out.emplace_back(n);
  };
  // Actions come in a fixed order by capability, whatever the entity order; the binding is
  // consulted only for "stop", which is offered when the openClose key is held by a cover entity,
  // so a valve gets only open and close.
  if (c.power) add({"turnOn", "turnOff", "toggle"});
  if (c.brightness) add({"setBrightness"});
  if (c.colorTemperature) add({"setColorTemperature"});
  if (c.color) add({"setColor"});
  if (c.targetTemperature) add({"setTargetTemperature"});
  if (c.hvacMode) add({"setHvacMode"});
  if (c.targetHumidity) add({"setTargetHumidity"});
  if (c.openClose) {
    add({"open", "close"});
    auto it = b.find("openClose");
    if (it != b.end() && Domain(it->second) == "cover") add({"stop"});
  }
  if (c.position) add({"setPosition"});
  if (c.lock) add({"lock", "unlock"});
  if (c.media) add({"play", "pause"});
  if (c.volume) add({"setVolume"});
  if (c.fanSpeed) add({"setFanSpeed"});
  if (c.press) add({"press"});
  if (c.cleaning) add({"start", "returnToBase"});
  return out;
}

}  // namespace tarvel::model
