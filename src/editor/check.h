// The static checks of an automation before it is saved: each automation is reduced to
// its shape (when it fires, what it watches, what it does to which entity and which
// entities it names) and the draft's shape is compared with the shapes of the home's
// other automations. Nothing is run and nothing is asked of Home Assistant here; the
// route (api/routes_check.cc) brings the stored configurations.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace tarvel::editor {

struct AutoShape {
  std::string name;
  // "time@HH:MM" of time triggers and "sun@<event>" of sun triggers. The habit
  // suggestions rely on these exact forms.
  std::set<std::string> times;
  std::set<std::string> watches;                // entities of state and numeric_state triggers
  std::map<std::string, std::string> effects;   // entity id to verb (verbOf)
  std::set<std::string> mentions;               // every entity id named anywhere
};

// One finding: kind is "chain", "conflict", "loop" or "missing".
struct Warning {
  std::string kind;
  std::string entity;
  std::string other;  // the other automation's name, for conflict and chain
};
void jsonFields(base::JsonRecord& r, Warning& w);

// Adds the entity ids under every "entity_id" member of v (a list's texts holding a dot,
// or a text split at commas and trimmed, each piece holding a dot) to out.
void refs(const base::Json& v, std::set<std::string>& out);

// The verb of an action name ("light.turn_on" gives "on"): on, off, lock, unlock, toggle
// or set.
std::string verbOf(std::string_view action);

// Walks actions, nested steps included, and sets each targeted entity to the verb of the
// step that names it (the last one met wins). Notifications add nothing.
void effects(const base::Json& v, std::map<std::string, std::string>& out);

// The shape of one automation configuration under that name.
AutoShape shapeOf(std::string name, const base::Json& config);

// The warnings of own against others, sorted stably by kind; exists tells whether an
// entity id is known to the home.
std::vector<Warning> checkShapes(const AutoShape& own, const std::vector<AutoShape>& others,
                                 const std::function<bool(const std::string&)>& exists);

}  // namespace tarvel::editor
