/*
 * Turns a Home Assistant entity state into an Observation. KindOf picks a kind from the entity
 * id's domain and, for binary sensors and sensors, from the device_class attribute. Observe fills
 * the common fields and settles empty, unknown and unavailable states, then hands the rest to a
 * per-kind helper that reads the state text and attributes. Numbers are taken either as JSON
 * numbers or as decimal text through parseNumber, which both num and the sensor path use. An
 * entity of any other kind yields no observation.
 */
#include "live/observation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ha/records.h"

namespace tarvel::live {
namespace {

// More than this long since a sensor's last report makes its reading stale.
constexpr auto kStaleAfter = std::chrono::seconds(10800);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number that is the whole text: sign? (digits [. digits?] | . digits)
// ([eE] sign? digits)?, within the double range.
std::optional<double> parseNumber(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < n && isDigit(s[i])) ++i, ++exp;
    // An exponent marker needs digits, so "1e" and "1e+" are no number.
    if (exp == 0) return std::nullopt;
  }
  // Trailing text such as "12 °C" makes the whole string fail.
  if (i != n) return std::nullopt;
  // from_chars does not accept a leading '+', so it is cut off here; s cannot be empty at this
  // point because digits were found.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest tiny value or zero, as it does for a JSON number;
    // overflow is no number. (The text is plain ASCII, so the C locale reads it.)
    v = std::strtod(std::string(body).c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> attrNum(const base::Json& attrs, std::string_view key) {
  const base::Json* v = attrs.Find(key);
  return v ? num(*v) : std::nullopt;
}

std::string attrText(const base::Json& attrs, std::string_view key) {
  const base::Json* v = attrs.Find(key);
  return v && v->is_string() ? v->string_value() : std::string();
}

// The part of the entity id before the first "."; "" when there is none or it is empty.
std::string_view domainOf(std::string_view entityID) {
  std::size_t dot = entityID.find('.');
  // A leading dot gives no domain, so ".x" behaves like an id without one.
  if (dot == std::string_view::npos || dot == 0) return {};
  return entityID.substr(0, dot);
}

void observeLight(const ha::State& s, Observation& o) {
  o.On = s.state == "on";
  // A light that is off gets no brightness, colour temperature or hue.
  if (!*o.On) return;
  const base::Json& a = s.attributes;
  std::optional<double> b = attrNum(a, "brightness");
  // Brightness scales from 0..255 to 0..1, e.g. 128 gives about 0.502. A light that is on without
  // the attribute reads as full.
  o.Brightness = b ? std::clamp(*b / 255, 0.0, 1.0) : 1.0;
  // Kelvin wins over mireds, which convert by 1e6/m (250 mireds give 4000 K). The positive checks
  // keep zero out of the division.
  if (std::optional<double> k = attrNum(a, "color_temp_kelvin"); k && *k > 0) {
    o.ColorTempK = *k;
  } else if (std::optional<double> mireds = attrNum(a, "color_temp"); mireds && *mireds > 0) {
    o.ColorTempK = 1e6 / *mireds;
  }
  std::string mode = attrText(a, "color_mode");
  const base::Json* hs = a.Find("hs_color");
  // Hue and saturation are taken only in modes that carry colour and only from an array of at
  // least two items; an item that is no number reads as 0.
  if ((mode == "hs" || mode == "rgb" || mode == "rgbw" || mode == "rgbww" || mode == "xy") && hs &&
      hs->is_array() && hs->items().size() >= 2) {
    o.HS = {num(hs->items()[0]).value_or(0), num(hs->items()[1]).value_or(0)};
  }
}

void observeCover(const ha::State& s, Observation& o) {
  // A reported position wins. Any state other than open, opening, closed or closing that has no
  // position leaves Position empty.
  if (std::optional<double> p = attrNum(s.attributes, "current_position")) {
    o.Position = *p;
  } else if (s.state == "open" || s.state == "opening") {
    o.Position = 100;
  } else if (s.state == "closed" || s.state == "closing") {
    o.Position = 0;
  }
}

std::string hvacOf(std::string_view state) {
  if (state == "off") return "off";
  if (state == "dry") return "drying";
  if (state == "cool") return "cooling";
  if (state == "heat") return "heating";
  if (state == "fan_only") return "fan";
  // Every other state, such as "heat_cool", maps to "auto".
  return "auto";
}

void observeClimate(const ha::State& s, Observation& o) {
  o.HVAC = hvacOf(s.state);
  // Target stays empty while the unit is off.
  if (o.HVAC != "off") o.Target = attrNum(s.attributes, "temperature");
  o.Current = attrNum(s.attributes, "current_temperature");
  o.CurrentHum = attrNum(s.attributes, "current_humidity");
}

void observeSensor(base::Time now, const ha::State& s, Observation& o) {
  std::optional<double> v = parseNumber(s.state);
  // A state that is no number gives unknown quality and leaves value and unit empty.
  if (!v) {
    o.Quality = kQualityUnknown;
    return;
  }
  o.Value = *v;
  o.Unit = attrText(s.attributes, "unit_of_measurement");
  // A zero last_reported never makes a reading stale.
  if (!s.last_reported.IsZero() && now.Sub(s.last_reported) > kStaleAfter) o.Quality = kQualityStale;
}

}  // namespace

void jsonFields(base::JsonRecord& r, Observation& o) {
  r.Name("live.Observation")
      .Field("entityId", o.EntityID)
      .Field("deviceId", o.DeviceID, base::kJsonOmitEmpty)
      .Field("roomId", o.RoomID, base::kJsonOmitEmpty)
      .Field("kind", o.Kind)
      .Field("quality", o.Quality)
      .Field("changed", o.Changed)
      .Field("updated", o.Updated)
      .Field("on", o.On, base::kJsonOmitEmpty)
      .Field("brightness", o.Brightness, base::kJsonOmitEmpty)
      .Field("colorTempK", o.ColorTempK, base::kJsonOmitEmpty)
      .Field("hs", o.HS, base::kJsonOmitEmpty)
      .Field("hvac", o.HVAC, base::kJsonOmitEmpty)
      .Field("target", o.Target, base::kJsonOmitEmpty)
      .Field("current", o.Current, base::kJsonOmitEmpty)
      .Field("currentHumidity", o.CurrentHum, base::kJsonOmitEmpty)
      .Field("position", o.Position, base::kJsonOmitEmpty)
      .Field("value", o.Value, base::kJsonOmitEmpty)
      .Field("unit", o.Unit, base::kJsonOmitEmpty);
}

std::optional<double> num(const base::Json& v) {
  if (v.is_number()) return v.Double();
  if (v.is_string()) return parseNumber(v.string_value());
  return std::nullopt;
}

std::optional<std::string> KindOf(const ha::State& s) {
  std::string_view domain = domainOf(s.entity_id);
  if (domain == "light") return std::string(kKindLight);
  if (domain == "switch" || domain == "input_boolean" || domain == "fan") return std::string(kKindSwitch);
  if (domain == "cover") return std::string(kKindCover);
  if (domain == "climate") return std::string(kKindClimate);
  if (domain == "media_player") return std::string(kKindMedia);
  // Only binary_sensor and sensor consult device_class; an unmatched class in those domains, or
  // any other domain, has no kind.
  std::string cls = attrText(s.attributes, "device_class");
  if (domain == "binary_sensor") {
    if (cls == "motion") return std::string(kKindMotion);
    if (cls == "presence" || cls == "occupancy") return std::string(kKindPresence);
    if (cls == "door" || cls == "opening" || cls == "garage_door") return std::string(kKindDoor);
    if (cls == "window") return std::string(kKindWindow);
  } else if (domain == "sensor") {
    if (cls == "temperature") return std::string(kKindTemperature);
    if (cls == "humidity") return std::string(kKindHumidity);
    if (cls == "illuminance") return std::string(kKindIlluminance);
  }
  return std::nullopt;
}

std::optional<Observation> Observe(base::Time now, const ha::State& s) {
  std::optional<std::string> kind = KindOf(s);
  if (!kind) return std::nullopt;
  Observation o;
  o.EntityID = s.entity_id;
  o.Kind = std::move(*kind);
  o.Quality = kQualityOK;
  o.Changed = s.last_changed;
  o.Updated = s.last_updated;
  // These states are settled before the per-kind helpers, so an unknown or unavailable entity
  // never gets On or a value.
  if (s.state.empty() || s.state == "unknown") {
    o.Quality = kQualityUnknown;
    return o;
  }
  if (s.state == "unavailable") {
    o.Quality = kQualityUnavailable;
    return o;
  }
  const std::string& k = o.Kind;
  if (k == kKindDoor || k == kKindWindow || k == kKindMotion || k == kKindPresence) {
    // Door, window, motion and presence accept only "on" and "off"; any other text makes the
    // quality unknown.
    if (s.state == "on" || s.state == "off")
      o.On = s.state == "on";
    else
      o.Quality = kQualityUnknown;
  } else if (k == kKindSwitch) {
    // Any switch state other than "on" reads as off.
    o.On = s.state == "on";
  } else if (k == kKindMedia) {
    // A media player counts as on in every state but "off" and "standby", e.g. "idle" or
    // "playing".
    o.On = s.state != "off" && s.state != "standby";
  } else if (k == kKindLight) {
    observeLight(s, o);
  } else if (k == kKindCover) {
    observeCover(s, o);
  } else if (k == kKindClimate) {
    observeClimate(s, o);
  } else {
    // The remaining kinds, temperature, humidity and illuminance, are read as numeric sensors.
    observeSensor(now, s, o);
  }
  return o;
}

}  // namespace tarvel::live
