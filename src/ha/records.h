// Home Assistant's own records as the hub passes them around: one entity's state, the
// three registries (entities, devices, areas), the core configuration and the events of
// the WebSocket API. The JSON keys are Home Assistant's; members it sends beyond those
// listed here are ignored when reading. A nullable text is std::optional: JSON null and
// absence both read as no value, and no value is written back as null.
//
// These are plain values; copy them freely. The device model (model/) builds the hub's
// devices and rooms from them, the store keeps them, and the client (ha/client.h) reads
// them off the wire.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ha/values.h"

namespace tarvel::ha {

// The origin of a state change.
struct Context {
  std::string id;
  std::optional<std::string> parent_id;
  std::optional<std::string> user_id;
};

// One entity's state. received_at is the hub's own arrival time and never travels as JSON.
struct State {
  std::string entity_id;
  std::string state;  // "on", "off", "unavailable", "unknown", or a number as text
  Json attributes = Json::Object();  // text keys to any value
  Time last_changed;
  Time last_updated;
  Time last_reported;  // may be absent on input; always written (the zero time when absent)
  std::optional<Context> context;

  Time received_at;
};

// One entry of the entity registry.
struct Entity {
  std::string entity_id;
  std::optional<std::string> device_id;
  std::optional<std::string> area_id;
  std::string platform;
  std::string unique_id;
  std::optional<std::string> name;
  std::optional<std::string> original_name;
  std::optional<std::string> disabled_by;
  std::optional<std::string> hidden_by;
  std::optional<std::string> entity_category;
  bool has_entity_name = false;
  std::optional<std::string> icon;
  std::vector<std::string> labels;
};

// One entry of the device registry.
struct Device {
  std::string id;
  std::string name;
  std::optional<std::string> name_by_user;
  std::optional<std::string> area_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> sw_version;
  std::optional<std::string> entry_type;
  std::vector<std::string> config_entries;
  std::optional<std::string> disabled_by;
  std::optional<std::string> via_device_id;
  std::vector<std::string> labels;
  // Pairs such as ["mac", "aa:bb:..."]; written only when not empty.
  std::vector<std::vector<std::string>> connections;
  // Pairs of integration domain and identifier; written only when not empty.
  std::vector<std::vector<std::string>> identifiers;
};

// One entry of the area registry.
struct Area {
  std::string area_id;
  std::string name;
  std::optional<std::string> floor_id;
  std::optional<std::string> icon;
};

struct UnitSystem {
  std::string temperature;  // such as "°C"
};

// Home Assistant's core configuration ("get_config").
struct Config {
  std::string location_name;
  std::string version;
  std::string time_zone;  // an IANA zone name
  std::string language;
  std::optional<std::string> country;
  double latitude = 0;
  double longitude = 0;
  std::string state;
  UnitSystem unit_system;
};

// One event of the WebSocket API. data stays undecoded; received_at is the arrival time.
struct Event {
  std::string event_type;
  Json data;

  Time received_at;
};

// The data of a "state_changed" event. new_state is absent when the entity was removed,
// old_state when it is new.
struct StateChanged {
  std::string entity_id;
  std::optional<State> new_state;
  std::optional<State> old_state;
};

// JSON forms, with Home Assistant's keys. Reading is lenient (use a lenient JsonDecoder):
// unknown members are ignored and null reads as no value. A State's attributes keep
// every member; they are written as a generic object (keys in byte order).
void jsonFields(base::JsonRecord& r, Context& v);
void jsonFields(base::JsonRecord& r, State& v);
void jsonFields(base::JsonRecord& r, Entity& v);
void jsonFields(base::JsonRecord& r, Device& v);
void jsonFields(base::JsonRecord& r, Area& v);
void jsonFields(base::JsonRecord& r, UnitSystem& v);
void jsonFields(base::JsonRecord& r, Config& v);
void jsonFields(base::JsonRecord& r, Event& v);
void jsonFields(base::JsonRecord& r, StateChanged& v);

// Binds a value leniently, as every Home Assistant reply is read.
template <typename T>
base::Result<T> Decode(const Json& j) {
  base::JsonDecoder d;
  T out{};
  RETURN_IF_ERROR(d.Bind(j, out));
  return out;
}

}  // namespace tarvel::ha
