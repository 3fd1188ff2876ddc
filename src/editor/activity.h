// The rules of the activity feed: which logbook entries are routine sensor chatter
// (quietActivity) and why something changed (causeOf), read from the context Home
// Assistant's logbook gives each entry. The feed itself (api/routes_extras.cc) names the
// entries after the hub's devices; the habit suggestions and the user administration use
// causeOf too.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::editor {

// One logbook entry; a missing key is the empty text.
struct LogbookRow {
  base::Time when;
  std::string name;
  std::string message;
  std::string entity_id;
  std::string state;
  std::string context_event_type;
  std::string context_domain;
  std::string context_service;
  std::string context_name;
  std::string context_source;
  std::string context_user_id;
  std::string context_entity_id_name;
  std::string context_entity_id;
  std::string context_state;
};
void jsonFields(base::JsonRecord& r, LogbookRow& v);

// Why something changed: kind is "automation", "script", "person", "service", "entity",
// "device" or "report".
struct Cause {
  std::string kind{};
  std::string name{};    // not written when empty
  std::string detail{};  // not written when empty
};
void jsonFields(base::JsonRecord& r, Cause& v);

// One entry of the feed.
struct Activity {
  base::Time time{};  // in the zone Home Assistant gave
  std::string name{};
  std::string message{};
  std::string deviceId{};  // the hub device; not written when empty
  std::string entity{};    // not written when empty
  std::string state{};     // not written when empty
  std::optional<Cause> cause{};
  bool quiet = false;  // not written when false
};
void jsonFields(base::JsonRecord& r, Activity& v);

// The text before the first "."; "" for an id without one or starting with one.
std::string_view entityDomain(std::string_view entityID);

// Whether the domain is one people and automations act on (lights, switches, covers,
// locks, scenes, scripts, ...).
bool actionDomain(std::string_view domain);

// Whether a change is routine: an entity of category "diagnostic" or "config", a state
// that is a timestamp reading, or an entity of a domain that is neither acted on nor
// always shown (binary sensors, people, trackers, events).
bool quietActivity(std::string_view entityID, std::string_view state, std::string_view category);

// The cause of a logbook entry, by the first rule that matches: a plain report of a
// sensor, an automation, a script, a person (by Home Assistant user id in people), a
// service call, another entity, else the device itself.
Cause causeOf(const std::map<std::string, std::string>& people, const LogbookRow& row);

}  // namespace tarvel::editor
