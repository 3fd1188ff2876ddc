/*
 * Decides how the activity feed reads a logbook entry: the JSON shapes of entries, causes and feed
 * items, whether a change is routine and what caused it. quietActivity and causeOf both rest on
 * entityDomain and actionDomain, while the domain tables and the timestamp check stay private
 * here.
 */
#include "editor/activity.h"

#include <algorithm>
#include <cctype>

#include "base/json_record.h"

namespace tarvel::editor {

namespace {

constexpr std::string_view kActionDomains[] = {
    "light",   "switch", "fan",          "cover",        "climate",   "lock",       "media_player",
    "humidifier", "vacuum", "valve",     "water_heater", "siren",     "alarm_control_panel",
    "input_boolean", "scene", "script",  "automation",   "lawn_mower"};
// Domains whose changes are never quiet although nothing acts on them.
constexpr std::string_view kShownDomains[] = {"binary_sensor", "person", "device_tracker", "event"};

// Takes the table's length N from its array type, so it works for either fixed table.
template <std::size_t N>
bool among(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// "dddd-dd-ddTdd:dd" at the start of the text.
bool timestampReading(std::string_view s) {
  // Each 'd' stands for one decimal digit and every other character must match exactly.
  // "2024-05-01T10:00:00+00:00" passes on its first 16 characters, "2024-05-01 10:00" fails at the
  // space, and anything after the shape is ignored.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd";
  if (s.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

void jsonFields(base::JsonRecord& r, LogbookRow& v) {
  r.Name("editor.LogbookRow")
      .Field("when", v.when)
      .Field("name", v.name)
      .Field("message", v.message)
      .Field("entity_id", v.entity_id)
      .Field("state", v.state)
      .Field("context_event_type", v.context_event_type)
      .Field("context_domain", v.context_domain)
      .Field("context_service", v.context_service)
      .Field("context_name", v.context_name)
      .Field("context_source", v.context_source)
      .Field("context_user_id", v.context_user_id)
      .Field("context_entity_id_name", v.context_entity_id_name)
      .Field("context_entity_id", v.context_entity_id)
      .Field("context_state", v.context_state);
}

void jsonFields(base::JsonRecord& r, Cause& v) {
  r.Name("editor.Cause")
      .Field("kind", v.kind)
      .Field("name", v.name, base::kJsonOmitEmpty)
      .Field("detail", v.detail, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Activity& v) {
  r.Name("editor.Activity")
      .Field("time", v.time)
      .Field("name", v.name)
      .Field("message", v.message)
      .Field("deviceId", v.deviceId, base::kJsonOmitEmpty)
      .Field("entity", v.entity, base::kJsonOmitEmpty)
      .Field("state", v.state, base::kJsonOmitEmpty)
      .Field("cause", v.cause, base::kJsonOmitEmpty)
      .Field("quiet", v.quiet, base::kJsonOmitEmpty);
}

std::string_view entityDomain(std::string_view entityID) {
  // Only the first dot counts: "sensor.a.b" gives "sensor", and ".light" gives "" because the dot
  // is at position 0.
  const std::size_t dot = entityID.find('.');
  if (dot == std::string_view::npos) return {};
  return entityID.substr(0, dot);
}

bool actionDomain(std::string_view domain) { return among(kActionDomains, domain); }

bool quietActivity(std::string_view entityID, std::string_view state, std::string_view category) {
  // The category and timestamp checks come before the domain check, so a diagnostic switch, or a
  // light whose state is a timestamp, is quiet even though those domains are otherwise shown.
  if (category == "diagnostic" || category == "config") return true;
  if (timestampReading(state)) return true;
  const std::string_view domain = entityDomain(entityID);
  if (actionDomain(domain) || among(kShownDomains, domain)) return false;
  // Every other domain is quiet, including "sensor" and the empty domain of an id with no dot or a
  // leading one.
  return true;
}

Cause causeOf(const std::map<std::string, std::string>& people, const LogbookRow& row) {
  const std::string& type = row.context_event_type;
  const bool acting = type == "automation_triggered" || type == "script_started" || type == "call_service";
  const bool byUserInDomain = !row.context_user_id.empty() && !row.context_domain.empty();
  // A plain report needs all five conditions: an entity, a non-action domain, no acting event
  // type, no user paired with a context domain, and no causing entity. A user id with no context
  // domain does not count, so "sensor.t" with only a user is still a report.
  if (!row.entity_id.empty() && !actionDomain(entityDomain(row.entity_id)) && !acting && !byUserInDomain &&
      row.context_entity_id.empty())
    return Cause{.kind = "report"};
  if (type == "automation_triggered")
    return Cause{.kind = "automation", .name = row.context_name, .detail = row.context_source};
  if (type == "script_started") return Cause{.kind = "script", .name = row.context_name};
  if (!row.context_user_id.empty()) {
    Cause c{.kind = "person"};
    // A user id missing from people leaves the name empty, so no name is written.
    if (auto it = people.find(row.context_user_id); it != people.end()) c.name = it->second;
    if (!row.context_domain.empty()) c.detail = row.context_domain + "." + row.context_service;
    return c;
  }
  // Reached only without a user id, since any user id returns at the person rule above.
  if (type == "call_service")
    return Cause{.kind = "service", .detail = row.context_domain + "." + row.context_service};
  if (!row.context_entity_id.empty())
    return Cause{.kind = "entity",
                 .name = row.context_entity_id_name.empty() ? row.context_entity_id : row.context_entity_id_name,
                 .detail = row.context_state};
  return Cause{.kind = "device"};
}

}  // namespace tarvel::editor
