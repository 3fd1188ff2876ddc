// Entity settings of Home Assistant's entity registry as a device's settings page shows
// and changes them, and the list of devices the owner hid. Hidden and disabled are
// Home Assistant's own registry flags (`hidden_by`, `disabled_by` set to "user"); these
// functions read the store's copy of the registries and build the registry commands,
// so that a refused change sends nothing.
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

namespace tarvel::haadmin {

// One entity as a device's entity list shows it.
struct EntitySetting {
  std::string ID;
  std::string Domain;
  std::string Name;  // friendly name, else the custom, the original name, the entity id
  std::string CustomName;
  std::string OriginalName;
  std::string Icon;
  bool Hidden = false;
  bool Disabled = false;
  std::string HiddenBy;
  std::string DisabledBy;
  std::string Category;
  std::string State;
  std::string Unit;
};
void jsonFields(base::JsonRecord& r, EntitySetting& e);

EntitySetting MakeEntitySetting(const ha::Entity& entry, const std::optional<ha::State>& state);

// The entities of a hub device: registry entries (in entity id order) that are one of
// entities or belong to one of haDevices, those without a category first, each group by
// name.
std::vector<EntitySetting> DeviceEntitySettings(const std::vector<ha::Entity>& registry,
                                                const std::vector<std::string>& entities,
                                                const std::vector<std::string>& haDevices,
                                                const std::function<std::optional<ha::State>(std::string_view)>& stateOf);

// "config/entity_registry/update" for an entity settings change: `name` and `icon`
// trimmed (blank or not a text: null, which clears), at most 100 code points (code
// "bad_name"); `hidden` and `disabled` as booleans by the rules of Home Assistant's
// causes. Enabling an entity disabled by something other than the user or an
// integration fails with code "not_editable". Nothing to send gives a command of only
// `type` and `entity_id`.
base::Result<base::Json> EntityUpdate(const ha::Entity& current, const std::map<std::string, base::Json>& body);
// Whether an update built by EntityUpdate sends anything.
bool SendsSomething(const base::Json& update);

// One Home Assistant device that the owner hid or disabled.
struct HiddenDevice {
  std::string ID;
  std::string Name;
  bool Disabled = false;
  int Entities = 0;  // entities without a category
};
void jsonFields(base::JsonRecord& r, HiddenDevice& d);

// The hidden list: devices (entry type "service" left out) disabled by the user, or all
// of whose entities without a category are hidden or disabled by the user and on which
// no hub device is built (hubDeviceOf none), by name.
std::vector<HiddenDevice> HiddenDevices(const std::vector<ha::Device>& devices,
                                        const std::vector<ha::Entity>& registry,
                                        const std::function<bool(std::string_view haDevice)>& inHubDevice);

// The entity updates of a restore: for each entry of the device (entity id order)
// `hidden_by` null when it is "user", `disabled_by` null when it is "user" and the
// entity has no category; entries with neither send nothing.
std::vector<base::Json> RestoreUpdates(std::string_view haDevice, const std::vector<ha::Entity>& registry);

}  // namespace tarvel::haadmin
