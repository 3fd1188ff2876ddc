/*
 * Reduces an automation configuration to an AutoShape and compares one shape with others to find
 * missing entities, loops, conflicts and chains. shapeOf reads the triggers through listOf,
 * gathers state-trigger entities with entityIDs, maps action targets to verbs with effects and
 * collects every entity_id with refs. checkShapes then only compares these sets and maps. No state
 * is kept between calls.
 */
#include "editor/check.h"

#include <algorithm>

#include "base/text.h"

namespace tarvel::editor {

// entity and other are left out of the JSON when empty, so a loop or missing warning carries no
// other.
void jsonFields(base::JsonRecord& r, Warning& w) {
  r.Name("editor.Warning")
      .Field("kind", w.kind)
      .Field("entity", w.entity, base::kJsonOmitEmpty)
      .Field("other", w.other, base::kJsonOmitEmpty);
}

namespace {

bool hasDot(std::string_view s) { return s.find('.') != std::string_view::npos; }

// A list keeps only its text items holding a dot; a text is split at commas and each trimmed piece
// holding a dot is kept, so "binary_sensor.door, sensor.t ,all" gives two ids. Other JSON types
// add nothing.
void entityIDs(const base::Json& v, std::set<std::string>& out) {
  if (v.is_array()) {
    for (const base::Json& e : v.items())
      if (e.is_string() && hasDot(e.string_value())) out.insert(e.string_value());
    return;
  }
  if (!v.is_string()) return;
  std::string_view rest = v.string_value();
  while (true) {
    std::size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole rest, and the loop ends after that
    // piece.
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (hasDot(piece)) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// The first of the two members that holds an object (as a list of one) or a non-empty list.
base::Json listOf(const base::Json& config, std::string_view plural, std::string_view singular) {
  // The plural key is tried first; an empty plural list or a text falls through to the singular,
  // which is how "triggers": [] beside "trigger": {...} still yields the one trigger.
  for (std::string_view key : {plural, singular}) {
    const base::Json* v = config.Find(key);
    if (v == nullptr) continue;
    if (v->is_object()) {
      base::Json one = base::Json::Array();
      one.Push(*v);
      return one;
    }
    if (v->is_array() && !v->empty()) return *v;
  }
  return base::Json::Array();
}

bool nonEmptyText(const base::Json* v) { return v != nullptr && v->is_string() && !v->string_value().empty(); }

// Only on/off and lock/unlock pairs oppose; toggle and set oppose nothing.
bool opposite(const std::string& a, const std::string& b) {
  return (a == "on" && b == "off") || (a == "off" && b == "on") || (a == "lock" && b == "unlock") ||
         (a == "unlock" && b == "lock");
}

template <typename Set>
bool meets(const Set& a, const Set& b) {
  for (const auto& x : a)
    if (b.count(x) != 0) return true;
  return false;
}

}  // namespace

// An entity_id member is handed to entityIDs and not searched further; every other member and item
// is searched recursively.
void refs(const base::Json& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const base::JsonMember& m : v.members()) {
      if (m.key == "entity_id")
        entityIDs(m.value, out);
      else
        refs(m.value, out);
    }
  } else if (v.is_array()) {
    for (const base::Json& e : v.items()) refs(e, out);
  }
}

std::string verbOf(std::string_view action) {
  std::size_t dot = action.find('.');
  // Only the part after the first dot is compared, so "light.turn_on.x" gives "turn_on.x" and
  // falls to set, while a name without a dot is taken whole.
  std::string_view service = dot == std::string_view::npos ? action : action.substr(dot + 1);
  if (service == "turn_on" || service == "open_cover" || service == "open_valve" || service == "media_play")
    return "on";
  if (service == "turn_off" || service == "close_cover" || service == "close_valve" || service == "media_stop" ||
      service == "media_pause")
    return "off";
  if (service == "lock" || service == "unlock" || service == "toggle") return std::string(service);
  return "set";
}

void effects(const base::Json& v, std::map<std::string, std::string>& out) {
  if (v.is_array()) {
    for (const base::Json& e : v.items()) effects(e, out);
    return;
  }
  if (!v.is_object()) return;
  std::string name;
  // A non-empty action text wins over service; service is taken as any text, and an empty name
  // records no effect.
  if (nonEmptyText(v.Find("action")))
    name = v["action"].string_value();
  else if (const base::Json* service = v.Find("service"); service != nullptr && service->is_string())
    name = service->string_value();
  // Notification steps give no effect, but the walk below still visits their other members.
  if (!name.empty() && name.rfind("notify.", 0) != 0 && name.rfind("persistent_notification.", 0) != 0) {
    std::set<std::string> targets;
    if (const base::Json* target = v.Find("target"); target != nullptr && target->is_object())
      if (const base::Json* id = target->Find("entity_id")) entityIDs(*id, targets);
    if (const base::Json* id = v.Find("entity_id")) entityIDs(*id, targets);
    if (const base::Json* data = v.Find("data"); data != nullptr && data->is_object())
      if (const base::Json* id = data->Find("entity_id")) entityIDs(*id, targets);
    const std::string verb = verbOf(name);
    // A later step naming the same entity overwrites the earlier verb.
    for (const std::string& t : targets) out[t] = verb;
  }
  // Recursing into every member except the three target holders reaches nested steps such as
  // choose and sequence without counting a target twice.
  for (const base::JsonMember& m : v.members())
    if (m.key != "target" && m.key != "data" && m.key != "entity_id") effects(m.value, out);
}

AutoShape shapeOf(std::string name, const base::Json& config) {
  AutoShape s;
  s.name = std::move(name);
  const base::Json triggers = listOf(config, "triggers", "trigger");
  for (const base::Json& t : triggers.items()) {
    if (!t.is_object()) continue;
    // The trigger key is used when it is non-empty text, else platform.
    const base::Json* kindV = nonEmptyText(t.Find("trigger")) ? t.Find("trigger") : t.Find("platform");
    const std::string kind = kindV != nullptr ? kindV->string_value() : "";
    if (kind == "sun") {
      if (const base::Json* e = t.Find("event"); e != nullptr && e->is_string())
        s.times.insert("sun@" + e->string_value());
    } else if (kind == "time") {
      // Only the first five characters are kept, so "07:30:00" and "07:30" both give "time@07:30",
      // while "7:30" has four and adds nothing.
      if (const base::Json* at = t.Find("at"); at != nullptr && at->is_string() && at->string_value().size() > 4)
        s.times.insert("time@" + at->string_value().substr(0, 5));
    } else if (kind == "state" || kind == "numeric_state") {
      if (const base::Json* id = t.Find("entity_id")) entityIDs(*id, s.watches);
    }
  }
  effects(listOf(config, "actions", "action"), s.effects);
  // Mentions come from the whole configuration, conditions included.
  refs(config, s.mentions);
  return s;
}

std::vector<Warning> checkShapes(const AutoShape& own, const std::vector<AutoShape>& others,
                                 const std::function<bool(const std::string&)>& exists) {
  std::vector<Warning> out;
  for (const std::string& e : own.mentions)
    if (!exists(e)) out.push_back({"missing", e, ""});
  // A loop is an entity the automation both watches and acts on.
  for (const std::string& e : own.watches)
    if (own.effects.count(e) != 0) out.push_back({"loop", e, ""});
  for (const AutoShape& other : others) {
    // Conflicts are sought only when the two share a time or a watched entity.
    const bool overlap = meets(own.times, other.times) || meets(own.watches, other.watches);
    if (overlap) {
      for (const auto& [entity, verb] : own.effects) {
        auto theirs = other.effects.find(entity);
        if (theirs != other.effects.end() && opposite(verb, theirs->second))
          out.push_back({"conflict", entity, other.name});
      }
    }
    // A chain needs own to act on something other watches and other to act on something own
    // watches; the first such entity in own's map order is reported.
    const std::string* feeds = nullptr;
    for (const auto& [entity, verb] : own.effects)
      if (other.watches.count(entity) != 0) {
        feeds = &entity;
        break;
      }
    bool fedBack = false;
    for (const auto& [entity, verb] : other.effects)
      if (own.watches.count(entity) != 0) fedBack = true;
    if (feeds != nullptr && fedBack) out.push_back({"chain", *feeds, other.name});
  }
  // Stable sorting by kind orders chain, conflict, loop, missing and keeps each kind's warnings in
  // the order found.
  std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) { return a.kind < b.kind; });
  return out;
}

}  // namespace tarvel::editor
