/*
 * Supports drafting Home Assistant automations, scripts and scenes with a language model.
 * draftSystemPrompt and draftUserMessage build the request, parseDraft pulls the JSON object out
 * of the answer, and checkSceneDraft and unsafeDraft screen the result. unsafeDraft checks a
 * scene's entity states, then unsafeWalk visits every object in the draft and unsafeStep tests
 * each one as a service call. The functions keep no state.
 */
#include "editor/draft.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "editor/check.h"
#include "editor/editor.h"

namespace tarvel::editor {

// room, states and now are omitted when empty; id and name are always written.
void jsonFields(base::JsonRecord& r, DraftEntity& e) {
  r.Name("editor.DraftEntity")
      .Field("id", e.id)
      .Field("name", e.name)
      .Field("room", e.room, base::kJsonOmitEmpty)
      .Field("states", e.states, base::kJsonOmitEmpty)
      .Field("now", e.now, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, DraftContext& c) {
  r.Name("editor.DraftContext")
      .Field("entities", c.entities)
      .Field("people", c.people)
      .Field("scenes", c.scenes)
      .Field("scripts", c.scripts)
      .Field("notify", c.notify)
      .Field("helpers", c.helpers)
      .Field("timezone", c.timezone);
}

namespace {

// kUnlock is returned for locks and alarms alike, including generic homeassistant calls on a lock
// entity.
constexpr const char kUnlock[] = "for safety, AI drafts never unlock doors or disarm alarms";
constexpr const char kGarage[] = "for safety, AI drafts never open garage doors";

// The text form of a value: a text as it is, anything else as compact JSON.
std::string textForm(const base::Json& v) {
  if (v.is_string()) return v.string_value();
  // A value that ToJson cannot write becomes the empty text.
  return base::ToJson(v).value_or("");
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool garageDoor(const std::string& entity, const DeviceClassFn& deviceClass) {
  if (!startsWith(entity, "cover.")) return false;
  const std::string cls = deviceClass(entity);
  // Only cover entities qualify; a garage or gate device class, or "garage" anywhere in the id in
  // any case, marks a garage door, e.g. cover.Garage_left.
  return cls == "garage" || cls == "gate" || base::ToLower(entity).find("garage") != std::string::npos;
}

std::string unsafeStep(const base::Json& step, const DeviceClassFn& deviceClass) {
  // Both the action and service keys are checked, and each must be text.
  for (std::string_view key : {"action", "service"}) {
    const base::Json* name = step.Find(key);
    if (name == nullptr || !name->is_string()) continue;
    const std::string& action = name->string_value();
    if (action == "lock.unlock" || action == "lock.open" || action == "alarm_control_panel.alarm_disarm")
      return kUnlock;
    // homeassistant.turn_off and toggle are flagged on locks just like turn_on, since only the
    // target's domain is looked at.
    const bool generic =
        action == "homeassistant.turn_on" || action == "homeassistant.turn_off" || action == "homeassistant.toggle";
    const bool opensCover =
        action == "cover.open_cover" || action == "cover.toggle" || action == "cover.set_cover_position";
    if (!generic && !opensCover) continue;
    // The step's targets, wherever the step names them.
    base::Json targets = base::Json::Object();
    for (std::string_view where : {"target", "data"})
      if (const base::Json* t = step.Find(where); t != nullptr && t->is_object()) targets.Set(where, *t);
    if (const base::Json* id = step.Find("entity_id")) targets.Set("entity_id", *id);
    std::set<std::string> entities;
    // refs keeps only ids holding a dot, so bare words are never checked.
    refs(targets, entities);
    for (const std::string& e : entities) {
      if (generic && startsWith(e, "lock.")) return kUnlock;
      if (opensCover && garageDoor(e, deviceClass)) return kGarage;
    }
  }
  return "";
}

std::string unsafeWalk(const base::Json& v, const DeviceClassFn& deviceClass) {
  if (v.is_object()) {
    // Every object is tested as a step before its members, so nested sequences and choices are
    // screened too; the first reason found is returned.
    if (std::string why = unsafeStep(v, deviceClass); !why.empty()) return why;
    for (const base::JsonMember& m : v.members())
      if (std::string why = unsafeWalk(m.value, deviceClass); !why.empty()) return why;
  } else if (v.is_array()) {
    for (const base::Json& e : v.items())
      if (std::string why = unsafeWalk(e, deviceClass); !why.empty()) return why;
  }
  return "";
}

}  // namespace

std::string namedEntity(const std::string& entityID, const base::Json& attributes) {
  const base::Json* name = attributes.Find("friendly_name");
  // A missing or non-text friendly_name leaves empty parentheses, e.g. "light.a ()".
  return entityID + " (" + (name != nullptr && name->is_string() ? name->string_value() : "") + ")";
}

std::string draftSystemPrompt(std::string_view kind, bool editing) {
  // The doubled braces are fmt escapes that print as single braces; {0} receives kind.
  std::string p = fmt::format(
      "You write Home Assistant {0} configurations. Reply with one JSON object only, without any prose.\n\n"
      "Formats:\n"
      "- automation: {{\"alias\": ..., \"description\": ..., \"mode\": \"single\", \"triggers\": [...], "
      "\"conditions\": [...], \"actions\": [...]}}\n"
      "- script: {{\"alias\": ..., \"mode\": \"single\", \"sequence\": [...]}}\n"
      "- scene: {{\"name\": ..., \"entities\": {{entity_id: {{\"state\": \"on\", \"brightness\": 128}} or a plain "
      "state such as \"off\"}}}}\n\n"
      "Triggers, each keyed by \"trigger\":\n"
      "- {{\"trigger\": \"time\", \"at\": \"HH:MM:SS\"}}\n"
      "- {{\"trigger\": \"sun\", \"event\": \"sunset\", \"offset\": \"-00:30:00\"}} (offset a signed HH:MM:SS)\n"
      "- {{\"trigger\": \"state\", \"entity_id\": ..., \"to\": ..., \"for\": \"HH:MM:SS\"}}\n"
      "- {{\"trigger\": \"numeric_state\", \"entity_id\": ..., \"above\": ..., \"below\": ...}}\n\n"
      "Conditions, each keyed by \"condition\":\n"
      "- {{\"condition\": \"time\", \"after\": \"HH:MM:SS\", \"before\": \"HH:MM:SS\", \"weekday\": [\"mon\", "
      "\"tue\"]}}\n"
      "- {{\"condition\": \"state\", \"entity_id\": ..., \"state\": ...}}\n"
      "- {{\"condition\": \"numeric_state\", \"entity_id\": ..., \"above\": ..., \"below\": ...}}\n"
      "- darkness is {{\"condition\": \"state\", \"entity_id\": \"sun.sun\", \"state\": \"below_horizon\"}}\n\n"
      "Actions:\n"
      "- a service call: {{\"action\": \"domain.service\", \"target\": {{\"entity_id\": ...}}, \"data\": {{...}}}}\n"
      "- a delay: {{\"delay\": \"00:05:00\"}}\n"
      "- a scene: {{\"action\": \"scene.turn_on\", \"target\": {{\"entity_id\": \"scene.x\"}}}}\n"
      "- a notification: {{\"action\": \"notify.<target>\", \"data\": {{\"message\": ..., \"title\": ...}}}}\n\n"
      "Use only entity ids and notification targets from the lists of the home. Write aliases and messages in the "
      "language of the request.\n"
      "Never unlock locks, open garage doors or disarm alarms.\n"
      "When the request cannot be done with these entities, answer {{\"error\": \"<a short reason in the language "
      "of the request>\"}} and nothing else.",
      kind);
  if (editing)
    p +=
        "\n\nThe user is editing the configuration below. Apply the request to it and return the whole "
        "configuration, changed. Keep everything the request does not mention as it is: names, entity ids, modes "
        "and extra keys. When the current configuration is broken YAML, repair it.";
  return p;
}

std::string draftUserMessage(std::string_view home, std::string_view current, std::string_view text) {
  std::string m = "Home: " + std::string(home) + "\n\n";
  // The current configuration block is left out when current is empty.
  if (!current.empty()) m += "Current configuration:\n" + std::string(current) + "\n\n";
  return m + "Request: " + std::string(text);
}

base::Result<base::Json> parseDraft(std::string_view answer) {
  answer = base::TrimSpace(answer);
  // Taking the first { and the last } drops prose around the object, so in "Here: {...} done" only
  // the span between the braces is parsed.
  const std::size_t open = answer.find('{');
  const std::size_t close = answer.rfind('}');
  // No braces, or a } before the first {, means there is no configuration.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
    return base::Error("the model did not answer with a configuration");
  base::Result<base::Json> parsed = base::ParseJson(answer.substr(open, close - open + 1));
  if (!parsed.ok() || !parsed->is_object()) return base::Error("the model's configuration is not valid JSON");
  base::Json draft = std::move(*parsed);
  // A non-empty error text from the model becomes the returned error, as the system prompt asks
  // for.
  if (const base::Json* why = draft.Find("error"); why != nullptr && why->is_string() && !why->string_value().empty())
    return base::Error(why->string_value());
  // Any id the model wrote is removed from the draft.
  draft.Erase("id");
  return draft;
}

std::string checkSceneDraft(const base::Json& config) {
  if (!goodName(config.Find("name")))
    return "a scene needs a name (1 to 100 characters)";
  const base::Json* entities = config.Find("entities");
  if (entities == nullptr || !entities->is_object() || entities->empty())
    return "a scene needs entities: {entity_id: state}";
  return "";
}

std::string unsafeDraft(const base::Json& draft, const DeviceClassFn& deviceClass) {
  if (const base::Json* entities = draft.Find("entities"); entities != nullptr && entities->is_object()) {
    for (const base::JsonMember& m : entities->members()) {
      // An object entry is judged by its state member, and a plain entry by its own text form.
      const std::string state = textForm(m.value.is_object() ? m.value["state"] : m.value);
      // Any lock state other than locked is refused, while an alarm is refused only when disarmed.
      if (startsWith(m.key, "lock.") && state != "locked") return kUnlock;
      if (startsWith(m.key, "alarm_control_panel.") && state == "disarmed") return kUnlock;
    }
  }
  // Scenes pass the entity check first; every draft is then walked for unsafe service calls.
  return unsafeWalk(draft, deviceClass);
}

}  // namespace tarvel::editor
