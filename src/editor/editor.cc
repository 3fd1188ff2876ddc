/*
 * Implements the editor's rules that need no hub: name and list checks for automations and
 * scripts, script keys made from names, config ids from the clock, and what a scene keeps of an
 * entity. someItems feeds the two checks, keyChar and randomHex3 feed scriptKey, and
 * kSceneAttributes with copyPresent feed captureEntity. No call keeps state for the next.
 */
#include "editor/editor.h"

#include <random>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace tarvel::editor {

namespace {

struct SceneDomain {
  std::string_view domain;
  std::initializer_list<std::string_view> attributes;
};

// The domains a scene can hold and the attributes it keeps of each.
const SceneDomain kSceneAttributes[] = {
    {"light", {"brightness", "effect"}},
    {"fan", {"percentage", "preset_mode", "oscillating", "direction"}},
    {"cover", {"current_position", "current_tilt_position"}},
    {"climate",
     {"temperature", "target_temp_high", "target_temp_low", "fan_mode", "preset_mode", "swing_mode", "humidity"}},
    {"humidifier", {"humidity", "mode"}},
    {"water_heater", {"temperature", "operation_mode"}},
    {"media_player", {"volume_level", "is_volume_muted", "source"}},
    {"switch", {}},
    {"input_boolean", {}},
    {"valve", {"current_position"}},
};

// An object (one item) or a non-empty list.
bool someItems(const base::Json* v) {
  // Even an empty object counts as one item, so "trigger": {} passes, while an empty list, a
  // string or a number counts as none.
  return v != nullptr && (v->is_object() || (v->is_array() && !v->items().empty()));
}

// Upper-case letters need no test because scriptKey lower-cases the name before checking each
// character.
bool keyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Three bytes give six hexadecimal digits. If the secure source fails, std::random_device fills
// the bytes instead, each value cut to a char.
std::string randomHex3() {
  if (base::Result<std::string> b = base::RandomBytes(3); b.ok()) return base::HexEncode(*b);
  std::random_device rd;
  std::string b(3, '\0');
  for (char& c : b) c = static_cast<char>(rd());
  return base::HexEncode(b);
}

// Absent and null values are both skipped, so "effect": null never reaches a scene.
void copyPresent(const base::Json& from, base::Json& to, std::string_view key) {
  const base::Json* v = from.Find(key);
  if (v != nullptr && !v->is_null()) to.Set(key, *v);
}

}  // namespace

std::string newConfigID(base::Time now) { return std::to_string(now.UnixMilliseconds()); }

// RuneCount counts code points on the untrimmed text, so surrounding spaces count toward kMaxName,
// while the blank test uses the trimmed text.
bool goodName(const base::Json* v) {
  return v != nullptr && v->is_string() && !base::TrimSpace(v->string_value()).empty() &&
         base::RuneCount(v->string_value()) <= kMaxName;
}

std::string checkAutomation(const base::Json& config) {
  if (!goodName(config.Find("alias"))) return "an automation needs a name (1 to 100 characters)";
  const base::Json* blueprint = config.Find("use_blueprint");
  // An object under use_blueprint skips the trigger and action checks; any other value under that
  // key is ignored.
  if (blueprint != nullptr && blueprint->is_object()) return "";
  // Either the plural key or the singular key is enough: an empty "triggers" with a non-empty
  // "trigger" passes.
  if (!someItems(config.Find("triggers")) && !someItems(config.Find("trigger")))
    return "an automation needs at least one \"when\"";
  if (!someItems(config.Find("actions")) && !someItems(config.Find("action")))
    return "an automation needs at least one \"then\"";
  return "";
}

std::string checkScript(const base::Json& config) {
  if (!goodName(config.Find("alias"))) return "a script needs a name (1 to 100 characters)";
  if (!someItems(config.Find("sequence"))) return "a script needs at least one step";
  return "";
}

std::string scriptKey(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  std::string key;
  bool inRun = false;  // inside a run of other characters (each byte of a non-ASCII one counts)
  // Any byte of a non-ASCII character starts or continues a "_" run. "Ünïcode Lights" gives
  // "_n_code_lights", which becomes "n_code_lights" after trimming.
  for (char c : base::ToLower(name)) {
    if (keyChar(c)) {
      key += c;
      inRun = false;
    } else if (!inRun) {
      key += '_';
      inRun = true;
    }
  }
  // A key made only of "_" has no non-"_" position, so it becomes empty.
  std::size_t b = key.find_first_not_of('_');
  key = b == std::string::npos ? "" : key.substr(b, key.find_last_not_of('_') - b + 1);
  if (key.size() > kMaxKey) key.resize(kMaxKey);
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) key = "tarvel_" + key;
  if (key.back() == '_') key.pop_back();
  // An empty taken function means nothing is in use, so no suffix is added.
  if (!taken || !taken(key)) return key;
  return key + "_" + randomHex3();
}

std::optional<base::Json> captureEntity(std::string_view entityID, std::string_view state,
                                        const base::Json& attributes) {
  // The domain is the text before the first "."; an id without a dot is its own domain.
  const std::string_view domain = entityID.substr(0, entityID.find('.'));
  const SceneDomain* row = nullptr;
  for (const SceneDomain& d : kSceneAttributes)
    if (d.domain == domain) row = &d;
  if (row == nullptr || state == "unavailable" || state == "unknown") return std::nullopt;
  base::Json out = base::Json::Object();
  out.Set("state", std::string(state));
  for (std::string_view key : row->attributes) copyPresent(attributes, out, key);
  // Colour is kept only for a light that is on. An off light keeps only the plain attributes from
  // its row, such as brightness when present.
  if (domain == "light" && state == "on") {
    const base::Json* m = attributes.Find("color_mode");
    const std::string mode = m != nullptr && m->is_string() ? m->string_value() : "";
    // All five hs-family modes store hs_color, color_temp stores kelvin, and any other mode
    // (onoff) stores no colour.
    if (mode == "hs" || mode == "xy" || mode == "rgb" || mode == "rgbw" || mode == "rgbww")
      copyPresent(attributes, out, "hs_color");
    else if (mode == "color_temp")
      copyPresent(attributes, out, "color_temp_kelvin");
  }
  return out;
}

}  // namespace tarvel::editor
