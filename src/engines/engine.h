// The self-learning engines: device engines that run inside Home Assistant as
// integrations (a smart dehumidifier, "smart_dehumidifier", and a smart desk lamp,
// "smart_desk_lamp"). An installed engine is a group of registry entities whose unique
// ids all begin with the integration's configuration-entry id and end in a suffix that
// names the entity's role ("_ml_engine", "_target", ...).
//
// findEngines rebuilds the engines from the registry entries and the states on every call
// (nothing is cached); planAction turns one action of the hub's engine page or of the
// assistant into the one Home Assistant service call it stands for, or refuses it;
// engineSummary is what the assistant reads of an engine. Everything here is pure: the
// hub's glue (api/engines.h) supplies the home and runs the calls.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "ha/records.h"

namespace tarvel::engines {

inline constexpr const char kDehumidifier[] = "dehumidifier";
inline constexpr const char kDeskLamp[] = "desklamp";
inline constexpr const char kDehumidifierDomain[] = "smart_dehumidifier";
inline constexpr const char kDeskLampDomain[] = "smart_desk_lamp";

// One role's entity state as Home Assistant gives it.
struct RoleState {
  std::string State;
  base::Json Attributes = base::Json::Object();
};
void jsonFields(base::JsonRecord& r, RoleState& s);

struct Engine {
  std::string ID;      // the configuration-entry id shared by the engine's unique ids
  std::string Kind;    // kDehumidifier or kDeskLamp
  std::string Domain;  // the integration domain, also the domain of "apply" and "train"
  std::string Name;
  std::map<std::string, std::string> Entities;  // role to entity id
  std::map<std::string, RoleState> States;      // role to state, for roles the home holds

  // The role's state, nullptr when there is none.
  const RoleState* StateOf(std::string_view role) const;
  // The role's attribute, nullptr when the role has no state or the state no such key.
  const base::Json* Attr(std::string_view role, std::string_view key) const;
};
// The engine's members without the record's name, for records that extend it.
void engineMembers(base::JsonRecord& r, Engine& e);
void jsonFields(base::JsonRecord& r, Engine& e);

// What discovery reads of the home besides the registry.
struct HomeReader {
  std::function<std::optional<ha::State>(const std::string& entityID)> stateOf;
  // The name of the hub device that owns the entity; "" when none.
  std::function<std::string(const std::string& entityID)> deviceName;
};

// The engines among the registry entries: entries of an engine domain that are not
// disabled and whose unique id ends in one of the domain's role suffixes with at least one
// character before it. An engine counts only with an "engine" role. The "details" role's
// state is read only when details is true (its entity id is always listed). Sorted by kind
// followed directly by name, in byte order.
std::vector<Engine> findEngines(const std::vector<ha::Entity>& entries, const HomeReader& home, bool details);

// The display name: the engine entity's "lamp_name" when a non-empty text, else the name
// of the hub device of the engine entity, else the kind.
std::string engineName(const Engine& e, const std::function<std::string(const std::string&)>& deviceName);

// The elements of a list-valued attribute, each in its default printed form
// (model::printedForm); empty when the attribute is missing or not a list.
std::vector<std::string> attrStrings(const base::Json& attrs, std::string_view key);

// A number attribute: a JSON number gives its value; anything else, a number written as
// a text included, gives none.
std::optional<double> numAttr(const base::Json* v);

// The assistant's summary of one engine (see the kinds' attribute lists in engine.cc).
base::Json engineSummary(const Engine& e);

// One Home Assistant service call. Without entities the call has no target.
struct ServiceCall {
  std::string Domain;
  std::string Service;
  std::vector<std::string> Entities;
  base::Json Data = base::Json::Object();
  std::string Done;  // what was done, for the reply and the trail
};

// The call of one action on the engine: control, target, tank, mode, water, apply or
// train. A refusal is an error with status 400 and code "bad_request" ("this engine has
// no ACTION", "the target humidity is 35 to 80%", "the tank holds 0 to 30 L", "choose one
// of OPTIONS", "only the desk lamp has a recommendation to apply", "unknown action
// \"ACTION\"").
base::Result<ServiceCall> planAction(const Engine& e, std::string_view action, const base::Json& value);

}  // namespace tarvel::engines
