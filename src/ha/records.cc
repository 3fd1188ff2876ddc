/*
 * Maps each Home Assistant record to its JSON keys through base::JsonRecord; the same field lists
 * serve reading with ha::Decode and writing with base::ToJson. Each overload names its record and
 * lists its members. Nested records, such as a State's Context, a Config's UnitSystem and a
 * StateChanged's two states, are reached through their own overloads, so a change to one record's
 * keys applies wherever it is nested.
 */
#include "ha/records.h"

namespace tarvel::ha {


void jsonFields(base::JsonRecord& r, Context& v) {
  r.Name("ha.Context").Field("id", v.id).Field("parent_id", v.parent_id).Field("user_id", v.user_id);
}

// received_at is not listed, so it is never read or written. kJsonGeneric keeps every attribute
// member whatever its type. kJsonOmitEmpty leaves out an absent context when writing.
// last_reported has no option, so it is always written, as the zero time when it was absent on
// input.
void jsonFields(base::JsonRecord& r, State& v) {
  r.Name("ha.State")
      .Field("entity_id", v.entity_id)
      .Field("state", v.state)
      .Field("attributes", v.attributes, base::kJsonGeneric)
      .Field("last_changed", v.last_changed)
      .Field("last_updated", v.last_updated)
      .Field("last_reported", v.last_reported)
      .Field("context", v.context, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Entity& v) {
  r.Name("ha.Entity")
      .Field("entity_id", v.entity_id)
      .Field("device_id", v.device_id)
      .Field("area_id", v.area_id)
      .Field("platform", v.platform)
      .Field("unique_id", v.unique_id)
      .Field("name", v.name)
      .Field("original_name", v.original_name)
      .Field("disabled_by", v.disabled_by)
      .Field("hidden_by", v.hidden_by)
      .Field("entity_category", v.entity_category)
      .Field("has_entity_name", v.has_entity_name)
      .Field("icon", v.icon)
      .Field("labels", v.labels);
}

// connections and identifiers are lists of string pairs and are written only when not empty. An
// optional member that is absent or null reads as no value.
void jsonFields(base::JsonRecord& r, Device& v) {
  r.Name("ha.Device")
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("name_by_user", v.name_by_user)
      .Field("area_id", v.area_id)
      .Field("manufacturer", v.manufacturer)
      .Field("model", v.model)
      .Field("sw_version", v.sw_version)
      .Field("entry_type", v.entry_type)
      .Field("config_entries", v.config_entries)
      .Field("disabled_by", v.disabled_by)
      .Field("via_device_id", v.via_device_id)
      .Field("labels", v.labels)
      .Field("connections", v.connections, base::kJsonOmitEmpty)
      .Field("identifiers", v.identifiers, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Area& v) {
  r.Name("ha.Area")
      .Field("area_id", v.area_id)
      .Field("name", v.name)
      .Field("floor_id", v.floor_id)
      .Field("icon", v.icon);
}

void jsonFields(base::JsonRecord& r, UnitSystem& v) {
  r.Name("ha.UnitSystem").Field("temperature", v.temperature);
}

void jsonFields(base::JsonRecord& r, Config& v) {
  r.Name("ha.Config")
      .Field("location_name", v.location_name)
      .Field("version", v.version)
      .Field("time_zone", v.time_zone)
      .Field("language", v.language)
      .Field("country", v.country)
      .Field("latitude", v.latitude)
      .Field("longitude", v.longitude)
      .Field("state", v.state)
      .Field("unit_system", v.unit_system);
}

// data is bound as raw Json and decoded later by the caller. received_at is not listed, so it
// never travels.
void jsonFields(base::JsonRecord& r, Event& v) {
  r.Name("ha.Event").Field("event_type", v.event_type).Field("data", v.data);
}

// Each state may be null or missing: no new_state when the entity was removed, no old_state when
// it is new.
void jsonFields(base::JsonRecord& r, StateChanged& v) {
  r.Name("ha.StateChanged")
      .Field("entity_id", v.entity_id)
      .Field("new_state", v.new_state)
      .Field("old_state", v.old_state);
}

}  // namespace tarvel::ha
