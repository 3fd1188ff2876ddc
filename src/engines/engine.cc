/*
 * Discovers the self-learning engines in the registry entries by matching each unique id's suffix
 * against its domain's role table. Entries that share the id before the suffix are grouped into
 * one Engine, which holds a role-to-entity map and a role-to-state map. Those Engine records feed
 * engineName, engineSummary and planAction. engineSummary copies a per-kind list of the engine
 * entity's attributes. planAction checks an action against the engine's entities, a number range
 * or an option list, and returns one Home Assistant service call or a 400 refusal. The tables are
 * built once; the engines are rebuilt on every call.
 */
#include "engines/engine.h"

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"
#include "model/text.h"

namespace tarvel::engines {

namespace {

// One role of a domain: the unique-id suffix that marks an entity as playing that role.
struct Role {
  std::string_view suffix;
  std::string_view role;
};

// An integration domain, the engine kind it yields and its role suffixes.
struct Kind {
  std::string_view domain;
  std::string_view kind;
  std::vector<Role> roles;
};

// Within one domain no suffix is the end of another, so at most one role matches.
const std::vector<Kind>& table() {
  // A function-local static, built on first use and shared by every later call.
  static const std::vector<Kind> kinds = {
      {kDehumidifierDomain,
       kDehumidifier,
       {{"_ml_engine", "engine"},
        {"_engine_details", "details"},
        {"_model_status", "model"},
        {"_humidity", "humidity"},
        {"_control", "control"},
        {"_target", "target"},
        {"_tank_capacity", "tank"},
        {"_mode", "mode"},
        {"_water_calibration", "water"}}},
      {kDeskLampDomain,
       kDeskLamp,
       {{"_learning_engine", "engine"},
        {"_control", "control"},
        {"_brightness_now", "brightness"},
        {"_color_temp_now", "kelvin"},
        {"_confidence_score", "confidence"},
        {"_total_samples", "samples"},
        {"_model_status", "model"}}},
  };
  return kinds;
}

// The desk lamp's engine attributes that engineSummary copies; their order does not matter,
// because the summary map sorts its keys.
const std::vector<std::string_view> kLampKeys = {
    "brightness_pct", "color_temp_kelvin", "confidence", "source", "matched_samples", "total_samples",
    "period", "ambient_bucket", "occupancy", "lamp_on", "lamp_name", "brightness_pct_current",
    "color_temp_kelvin_current", "ambient_lux", "control_action", "last_auto_applied_at",
    "recommendation_summary",
};

// The dehumidifier's engine attributes that engineSummary copies. None of them clashes with the
// summary's own keys (id, kind, name, modes, ...).
const std::vector<std::string_view> kDehumidifierKeys = {
    "current_humidity", "target_humidity", "effective_target", "is_running", "device_is_running", "mode", "scene",
    "predicted_stop_time", "predicted_next_start_time", "stop_gate_status_cn", "start_gate_status_cn",
    "lockout_remaining_minutes", "adaptive_lock_summary", "last_control_reason", "last_control_action_time",
    "control_takeover_summary", "prediction_confidence_cn", "learning_stage_cn", "readiness_summary",
    "next_milestone", "dataset_runs", "dataset_rebounds", "effective_drop_rate", "effective_rebound_rate",
    "short_cycle_rate", "mold_risk_level", "overdry_risk_summary", "dew_point_c", "anomaly_level", "anomaly_title",
    "anomaly_summary", "anomaly_actions", "water_level_text", "water_fill_percent", "water_full_eta_text",
    "water_tank_capacity", "outdoor_humidity", "model_runtime_summary", "tarvel_connected", "tarvel_context",
    "tarvel_effects", "window_inference",
};

// Every refusal of planAction goes through here, so every refusal has status 400 and code
// "bad_request".
base::Error refused(std::string message) { return base::Error::Http(400, "bad_request", std::move(message)); }

// The number a text begins with (leading blanks skipped), as a scan of "%g" reads it;
// none when it does not begin with one.
std::optional<double> scanNumber(std::string_view s) {
  // Worked example: " 52.5%" skips the blank, takes "52.5" and stops at '%', giving 52.5. "nan",
  // "abc" and "." have no digit and give none.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  const std::size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  if (digits == 0) return std::nullopt;
  // An exponent is taken only when a digit follows it, so "5e" and "5e+" read as 5.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      i = j;
    }
  }
  std::string_view text = s.substr(start, i - start);
  // The leading '+' is dropped here because from_chars does not accept one.
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // An exponent too large for a double fails in from_chars and also gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The number of a target or tank value: a JSON number, or a text that begins with one;
// anything else counts as 0.
double numberOf(const base::Json& v) {
  if (v.is_number()) return v.Double().value_or(0);
  if (v.is_string()) return scanNumber(v.string_value()).value_or(0);
  return 0;
}

// An empty list gives "", so a refusal can end in "choose one of " with nothing after it.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// JSON null when the engine has no state for the role, so these summary keys are always present.
base::Json stateOrNull(const Engine& e, std::string_view role) {
  const RoleState* st = e.StateOf(role);
  return st != nullptr ? base::Json(st->State) : base::Json();
}

// An empty array when the role has no state or no "options" list.
base::Json optionList(const Engine& e, std::string_view role) {
  base::Json list = base::Json::Array();
  if (const RoleState* st = e.StateOf(role))
    for (std::string& o : attrStrings(st->Attributes, "options")) list.Push(std::move(o));
  return list;
}

}  // namespace

void jsonFields(base::JsonRecord& r, RoleState& s) {
  r.Name("engines.RoleState").Field("state", s.State).Field("attributes", s.Attributes, base::kJsonGeneric);
}

const RoleState* Engine::StateOf(std::string_view role) const {
  // States uses the default std::string comparator, so the view is turned into a string for the
  // lookup.
  auto it = States.find(std::string(role));
  return it == States.end() ? nullptr : &it->second;
}

const base::Json* Engine::Attr(std::string_view role, std::string_view key) const {
  const RoleState* st = StateOf(role);
  return st == nullptr ? nullptr : st->Attributes.Find(key);
}

void engineMembers(base::JsonRecord& r, Engine& e) {
  r.Field("id", e.ID)
      .Field("kind", e.Kind)
      .Field("domain", e.Domain)
      .Field("name", e.Name)
      .Field("entities", e.Entities)
      .Field("states", e.States);
}

void jsonFields(base::JsonRecord& r, Engine& e) {
  r.Name("engines.Engine");
  engineMembers(r, e);
}

// found keeps engines in the order their first entry appears, and byID maps each id prefix to its
// index in found. Only after every entry is grouped are headless engines dropped and names
// resolved, because an engine's role entities can come in any order.
std::vector<Engine> findEngines(const std::vector<ha::Entity>& entries, const HomeReader& home, bool details) {
  std::vector<Engine> found;
  std::map<std::string, std::size_t> byID;
  for (const ha::Entity& entry : entries) {
    if (entry.disabled_by) continue;
    auto kind = std::find_if(table().begin(), table().end(), [&](const Kind& k) { return k.domain == entry.platform; });
    if (kind == table().end()) continue;
    const std::string& uid = entry.unique_id;
    auto role = std::find_if(kind->roles.begin(), kind->roles.end(), [&](const Role& r) {
      // The strict size check leaves at least one character of id, so a bare "_ml_engine" is not
      // taken.
      return uid.size() > r.suffix.size() && std::string_view(uid).ends_with(r.suffix);
    });
    if (role == kind->roles.end()) continue;
    // For example "01ABC_target" minus "_target" gives the id "01ABC".
    const std::string id = uid.substr(0, uid.size() - role->suffix.size());
    // An index is stored rather than a reference, because push_back can reallocate found; on a
    // repeated id, emplace returns the existing index.
    auto [at, made] = byID.emplace(id, found.size());
    if (made) found.push_back(Engine{id, std::string(kind->kind), entry.platform, "", {}, {}});
    Engine& e = found[at->second];
    const std::string name(role->role);
    // The entity id is recorded before the details check, so "details" is listed even when its
    // state is skipped. A second entry with the same role replaces the first.
    e.Entities[name] = entry.entity_id;
    if (name == "details" && !details) continue;
    // Without a state reader, engines carry entities but no states.
    if (!home.stateOf) continue;
    if (std::optional<ha::State> st = home.stateOf(entry.entity_id)) e.States[name] = RoleState{st->state, st->attributes};
  }
  std::vector<Engine> out;
  for (Engine& e : found) {
    // An engine found only through other roles, such as a lone target, is dropped here.
    if (!e.Entities.count("engine")) continue;
    e.Name = engineName(e, home.deviceName);
    out.push_back(std::move(e));
  }
  // The key is kind and name run together, so upper-case names sort before lower-case ones and
  // before the kind's own fallback name. stable_sort keeps discovery order among equal keys.
  std::stable_sort(out.begin(), out.end(),
                   [](const Engine& a, const Engine& b) { return a.Kind + a.Name < b.Kind + b.Name; });
  return out;
}

std::string engineName(const Engine& e, const std::function<std::string(const std::string&)>& deviceName) {
  if (const base::Json* n = e.Attr("engine", "lamp_name"); n != nullptr && n->is_string() && !n->string_value().empty())
    return n->string_value();
  // deviceName may be an empty function; it is then skipped and the name falls back to the kind.
  if (auto it = e.Entities.find("engine"); it != e.Entities.end() && deviceName)
    if (std::string name = deviceName(it->second); !name.empty()) return name;
  return e.Kind;
}

std::vector<std::string> attrStrings(const base::Json& attrs, std::string_view key) {
  std::vector<std::string> out;
  const base::Json* list = attrs.Find(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const base::Json& x : list->items()) out.push_back(model::printedForm(x));
  return out;
}

std::optional<double> numAttr(const base::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->Double();
}

base::Json engineSummary(const Engine& e) {
  // Keys in byte order, as a map of them is written.
  std::map<std::string, base::Json> m;
  m["id"] = e.ID;
  m["kind"] = e.Kind;
  m["name"] = e.Name;
  // These three keys come from the role states, not from the attribute list.
  m["learning_state"] = stateOrNull(e, "engine");
  m["autonomous_control"] = stateOrNull(e, "control");
  m["model_status"] = stateOrNull(e, "model");
  const bool dehumidifier = e.Kind == kDehumidifier;
  // Any kind other than the dehumidifier uses the lamp's list, and nothing is copied when the
  // engine role has no state.
  if (const RoleState* engine = e.StateOf("engine"))
    for (std::string_view key : dehumidifier ? kDehumidifierKeys : kLampKeys) {
      const base::Json* v = engine->Attributes.Find(key);
      // Null and empty-text attributes are left out; false and 0 are kept.
      if (v == nullptr || v->is_null() || (v->is_string() && v->string_value().empty())) continue;
      m[std::string(key)] = *v;
    }
  if (dehumidifier) {
    // A dehumidifier always gets both option lists, even when they are empty.
    m["modes"] = optionList(e, "mode");
    m["water_calibration_options"] = optionList(e, "water");
  }
  base::Json out = base::Json::Object();
  for (auto& [k, v] : m) out.Set(k, std::move(v));
  return out;
}

base::Result<ServiceCall> planAction(const Engine& e, std::string_view action, const base::Json& value) {
  // Only these actions target the entity of the role with the same name; apply and train target no
  // entity.
  static const std::vector<std::string_view> kRoleActions = {"control", "target", "tank", "mode", "water"};
  const std::string word(action);
  std::string entity;
  if (std::find(kRoleActions.begin(), kRoleActions.end(), action) != kRoleActions.end()) {
    auto it = e.Entities.find(word);
    // A missing role is refused before the value is looked at, so a lamp's "mode" fails here and
    // not on its options.
    if (it == e.Entities.end()) return refused("this engine has no " + word);
    entity = it->second;
  }
  ServiceCall call;
  if (!entity.empty()) call.Entities = {entity};
  if (action == "control") {
    // Only true, "on" and "true" turn the switch on; anything else turns it off, including 1 and
    // null.
    const bool on = (value.is_bool() && value.bool_value()) ||
                    (value.is_string() && (value.string_value() == "on" || value.string_value() == "true"));
    call.Domain = "switch";
    call.Service = on ? "turn_on" : "turn_off";
    call.Done = "control " + call.Service;
    return call;
  }
  if (action == "target" || action == "tank") {
    // The JSON value is read through numberOf, so a number sent as text is accepted here, e.g. "
    // 52.5%" becomes 52.5.
    const double v = numberOf(value);
    // Written so that a value that is not a number is refused too.
    if (action == "target" && !(v >= 35 && v <= 80)) return refused("the target humidity is 35 to 80%");
    if (action == "tank" && !(v > 0 && v <= 30)) return refused("the tank holds 0 to 30 L");
    call.Domain = "number";
    call.Service = "set_value";
    call.Data.Set("value", v);
    // FormatG prints 35 as "35" and 52.5 as "52.5" in the Done text.
    call.Done = word + " " + base::FormatG(v);
    return call;
  }
  if (action == "mode" || action == "water") {
    const RoleState* st = e.StateOf(word);
    // Without a state for the role the list is empty, and every choice is refused.
    const std::vector<std::string> options =
        st != nullptr ? attrStrings(st->Attributes, "options") : std::vector<std::string>{};
    // The value is compared in printed form, so a JSON 2 matches the option 2 and is sent as the
    // text "2".
    const std::string option = model::printedForm(value);
    if (std::find(options.begin(), options.end(), option) == options.end())
      return refused("choose one of " + joined(options, ", "));
    call.Domain = "select";
    call.Service = "select_option";
    call.Data.Set("option", option);
    call.Done = word + " " + option;
    return call;
  }
  if (action == "apply") {
    if (e.Domain != kDeskLampDomain) return refused("only the desk lamp has a recommendation to apply");
    call.Domain = e.Domain;
    call.Service = "apply_recommendation";
    call.Data.Set("entry_id", e.ID);
    call.Done = "apply";
    return call;
  }
  if (action == "train") {
    call.Domain = e.Domain;
    call.Service = "train_model";
    // A dehumidifier's train call carries no data; only the lamp's carries entry_id.
    if (e.Domain == kDeskLampDomain) call.Data.Set("entry_id", e.ID);
    call.Done = "train";
    return call;
  }
  // Quote escapes the action, so quotes and newlines in it show as \" and \n.
  return refused("unknown action " + base::Quote(action));
}

}  // namespace tarvel::engines
