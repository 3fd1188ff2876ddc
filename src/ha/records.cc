#include "ha/records.h"

namespace tarvel::ha {

using base::JsonDecoder;
using base::JsonFields;
using base::JsonWriter;
using base::Status;

void toJson(const Context& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", v.id).Field("parent_id", v.parent_id).Field("user_id", v.user_id);
  w.EndObject();
}

Status fromJson(const Json& j, Context& v, JsonDecoder& d) {
  return JsonFields(d, "ha.Context")
      .Field("id", v.id)
      .Field("parent_id", v.parent_id)
      .Field("user_id", v.user_id)
      .Bind(j);
}

void toJson(const State& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("entity_id", v.entity_id).Field("state", v.state);
  w.Key("attributes");
  w.Value(v.attributes, base::JsonStyle::kGeneric);
  w.Field("last_changed", v.last_changed)
      .Field("last_updated", v.last_updated)
      .Field("last_reported", v.last_reported)
      .FieldOmitEmpty("context", v.context);
  w.EndObject();
}

Status fromJson(const Json& j, State& v, JsonDecoder& d) {
  return JsonFields(d, "ha.State")
      .Field("entity_id", v.entity_id)
      .Field("state", v.state)
      .Field("attributes", v.attributes)
      .Field("last_changed", v.last_changed)
      .Field("last_updated", v.last_updated)
      .Field("last_reported", v.last_reported)
      .Field("context", v.context)
      .Bind(j);
}

void toJson(const Entity& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("entity_id", v.entity_id)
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
  w.EndObject();
}

Status fromJson(const Json& j, Entity& v, JsonDecoder& d) {
  return JsonFields(d, "ha.Entity")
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
      .Field("labels", v.labels)
      .Bind(j);
}

void toJson(const Device& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", v.id)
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
      .FieldOmitEmpty("connections", v.connections)
      .FieldOmitEmpty("identifiers", v.identifiers);
  w.EndObject();
}

Status fromJson(const Json& j, Device& v, JsonDecoder& d) {
  return JsonFields(d, "ha.Device")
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
      .Field("connections", v.connections)
      .Field("identifiers", v.identifiers)
      .Bind(j);
}

void toJson(const Area& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("area_id", v.area_id)
      .Field("name", v.name)
      .Field("floor_id", v.floor_id)
      .Field("icon", v.icon);
  w.EndObject();
}

Status fromJson(const Json& j, Area& v, JsonDecoder& d) {
  return JsonFields(d, "ha.Area")
      .Field("area_id", v.area_id)
      .Field("name", v.name)
      .Field("floor_id", v.floor_id)
      .Field("icon", v.icon)
      .Bind(j);
}

void toJson(const UnitSystem& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("temperature", v.temperature);
  w.EndObject();
}

Status fromJson(const Json& j, UnitSystem& v, JsonDecoder& d) {
  return JsonFields(d, "ha.UnitSystem").Field("temperature", v.temperature).Bind(j);
}

void toJson(const Config& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("location_name", v.location_name)
      .Field("version", v.version)
      .Field("time_zone", v.time_zone)
      .Field("language", v.language)
      .Field("country", v.country)
      .Field("latitude", v.latitude)
      .Field("longitude", v.longitude)
      .Field("state", v.state)
      .Field("unit_system", v.unit_system);
  w.EndObject();
}

Status fromJson(const Json& j, Config& v, JsonDecoder& d) {
  return JsonFields(d, "ha.Config")
      .Field("location_name", v.location_name)
      .Field("version", v.version)
      .Field("time_zone", v.time_zone)
      .Field("language", v.language)
      .Field("country", v.country)
      .Field("latitude", v.latitude)
      .Field("longitude", v.longitude)
      .Field("state", v.state)
      .Field("unit_system", v.unit_system)
      .Bind(j);
}

void toJson(const Event& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("event_type", v.event_type).Field("data", v.data);
  w.EndObject();
}

Status fromJson(const Json& j, Event& v, JsonDecoder& d) {
  return JsonFields(d, "ha.Event").Field("event_type", v.event_type).Field("data", v.data).Bind(j);
}

void toJson(const StateChanged& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("entity_id", v.entity_id).Field("new_state", v.new_state).Field("old_state", v.old_state);
  w.EndObject();
}

Status fromJson(const Json& j, StateChanged& v, JsonDecoder& d) {
  return JsonFields(d, "ha.StateChanged")
      .Field("entity_id", v.entity_id)
      .Field("new_state", v.new_state)
      .Field("old_state", v.old_state)
      .Bind(j);
}

}  // namespace tarvel::ha
