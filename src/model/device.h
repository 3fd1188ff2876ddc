// The hub's own world: devices that people can name and control, rooms and automations,
// built deterministically from one raw copy of Home Assistant (Snapshot).
//
// Build groups the modelled entities by their registry device (or lets a controllable
// entity stand alone), sorts every group so that its leading entity comes first, drops
// groups that are not devices (a bridge, a lone diagnostic sensor), merges one physical
// device integrated twice, and turns every group into a Device with BuildDevice. The
// per-entity mapping of states into capabilities and state fields lives in
// model/state_mapping.h; action requests on a built device are resolved by
// model/action.h. Everything here is a pure function of its arguments.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ha/records.h"

namespace tarvel::model {

using ha::Time;

// The raw copy of Home Assistant that every build reads.
struct Snapshot {
  std::map<std::string, ha::State> States;     // entity id to state
  std::map<std::string, ha::Device> Devices;   // registry device id to entry
  std::map<std::string, ha::Area> Areas;       // area id to area
  std::map<std::string, ha::Entity> Entities;  // entity id to registry entry
  ha::Config Config;
};

// Binding key (a capability word such as "power") to the entity id that serves it.
using Binding = std::map<std::string, std::string>;

// Which capabilities a device has; each is written only when true.
struct Capabilities {
  bool power = false;
  bool brightness = false;
  bool colorTemperature = false;
  bool color = false;
  bool temperature = false;
  bool humidity = false;
  bool targetTemperature = false;
  bool targetHumidity = false;
  bool hvacMode = false;
  bool position = false;
  bool openClose = false;
  bool lock = false;
  bool media = false;
  bool volume = false;
  bool fanSpeed = false;
  bool battery = false;
  bool powerMeter = false;
  bool energyMeter = false;
  bool motion = false;
  bool contact = false;
  bool occupancy = false;
  bool illuminance = false;
  bool press = false;
  bool cleaning = false;
};

// One extra sensor value shown with a device.
struct Reading {
  std::string key;   // entity id
  std::string name;
  std::string value;  // the state text
  std::string unit;   // left out when empty
  std::optional<double> numeric;
};

// What a device's entities report. An absent member means that no entity reports it; a
// present false or 0 is a reported value. Text members are left out when empty.
struct DeviceState {
  std::optional<bool> power;
  std::optional<double> brightness;        // percent
  std::optional<double> colorTemperature;  // kelvin
  std::optional<std::array<double, 2>> hsColor;  // hue, saturation
  std::optional<double> temperature;
  std::optional<double> humidity;
  std::optional<double> targetTemperature;
  std::optional<double> targetHumidity;
  std::string hvacMode;
  std::vector<std::string> hvacModes;  // left out when empty
  std::optional<double> position;
  std::optional<bool> open;
  std::optional<bool> locked;
  std::string mediaState;
  std::string mediaTitle;
  std::optional<double> volume;
  std::optional<double> fanSpeed;
  std::optional<double> battery;
  std::optional<double> powerW;
  std::optional<double> energyKWh;
  std::optional<bool> motion;
  std::optional<bool> contactOpen;
  std::optional<bool> occupancy;
  std::optional<double> illuminance;
  std::string status;
  std::vector<Reading> readings;  // left out when empty
  std::optional<Time> lastChanged;
};

// One way to reach a device through a hub node; filled by the multi-node code.
struct DevicePath {
  std::string node;
  std::string nodeName;  // left out when empty
  std::string deviceId;
  bool online = false;
  double latencyMs = 0;
  bool estimated = false;  // left out when false
  bool active = false;     // left out when false
};

// The hub's device. Optional members are left out of JSON when empty.
struct Device {
  std::string ID;
  std::string Name;
  std::string Room;  // area id
  std::string Type;
  std::string Manufacturer;
  std::string Model;
  bool Online = false;
  Capabilities Caps;
  DeviceState State;
  std::vector<std::string> Actions;          // always written, [] when none
  std::vector<std::string> BackingEntities;  // group order
  std::string BackendDeviceID;
  Time UpdatedAt;
  std::string Node;
  std::string NodeName;
  std::vector<std::string> Hardware;
  std::vector<DevicePath> Paths;
};

struct Room {
  std::string id;  // area id
  std::string name;
  std::string icon;                    // without "mdi:"; left out when empty
  std::vector<std::string> deviceIds;  // sorted, always written
  std::optional<double> temperature;
  std::optional<double> humidity;
};

struct Automation {
  std::string id;
  std::string name;
  bool enabled = false;
  std::optional<Time> lastTriggered;
  std::string mode;  // left out when empty
};

// The Home Assistant parts behind one hub device.
struct Group {
  std::string HADeviceID;                // leading registry device; empty for a standalone entity
  std::vector<std::string> HADeviceIDs;  // only for merged groups
  std::vector<std::string> Entities;     // primary first
};

struct Built {
  std::map<std::string, Device> Devices;
  std::map<std::string, Room> Rooms;
  std::map<std::string, Automation> Automations;
  std::map<std::string, std::string> EntityDevice;      // entity id to device id
  std::map<std::string, std::string> EntityAutomation;  // entity id to automation id
  std::map<std::string, Group> Groups;                  // device id to group
};

// Builds the whole model. Never fails.
Built Build(const Snapshot& snap);

// Builds one device from its group; entities must already be in group order. Gives no
// value when none of the entities has a state.
std::optional<std::pair<Device, Binding>> BuildDevice(std::string_view id,
                                                      std::string_view haDeviceID,
                                                      const std::vector<std::string>& haDeviceIDs,
                                                      const std::vector<std::string>& entities,
                                                      const Snapshot& snap);

// Every area becomes a room holding the devices placed in it, with the mean ambient
// temperature and humidity of those devices.
std::map<std::string, Room> BuildRooms(const std::map<std::string, Device>& devices,
                                       const Snapshot& snap);

// The automation of one "automation." entity.
Automation buildAutomation(std::string_view entityID, const Snapshot& snap);

// prefix + the first 16 characters of the lower-cased, unpadded base32 SHA-256 of key.
std::string StableID(std::string_view prefix, std::string_view key);

// The text before the first "."; empty when there is none or the id begins with one.
std::string Domain(std::string_view entityID);

// "conn:type:address" and "id:domain:identifier" keys of a registry device, lower-cased.
std::vector<std::string> HardwareKeys(const ha::Device& d);

// A device's temperature as a room-climate value, or none (offline, no reading, an
// appliance, or outside -20..45 °C). unit is the home's temperature unit text.
std::optional<double> AmbientTemperature(const Device& d, std::string_view unit);
// A device's humidity as a room-climate value, or none (offline, no reading, an
// appliance, or outside (0, 100]).
std::optional<double> AmbientHumidity(const Device& d);

// JSON forms of the hub's records, with the hub's keys; optional members are left out as
// each record says.
void jsonFields(base::JsonRecord& r, Capabilities& v);
void jsonFields(base::JsonRecord& r, Reading& v);
void jsonFields(base::JsonRecord& r, DeviceState& v);
void jsonFields(base::JsonRecord& r, DevicePath& v);
void jsonFields(base::JsonRecord& r, Device& v);
void jsonFields(base::JsonRecord& r, Room& v);
void jsonFields(base::JsonRecord& r, Automation& v);

// Internal steps, exposed for the tests.
bool modelled(std::string_view entityID, const ha::Entity* entry, const ha::State* state);
int primaryScore(std::string_view entityID, const ha::State* state);
void sortEntities(std::vector<std::string>& entities, const Snapshot& snap);
std::string cleanedDeviceName(std::string_view name);
std::string deviceType(std::string_view domain, const ha::State* state);
bool isAppliance(const Device& d);

}  // namespace tarvel::model
