// The registry commands of a device edit: the updates that rename a device or move it to
// another room in Home Assistant's device and entity registries, and the commands that
// take them back from the registries as they were before. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarvel::rooms {

// A value of an edit: not given (nullopt), or given as a text or as null (clears it).
using EditValue = std::optional<base::Json>;

// The updates for one hub device made of the Home Assistant devices haDevices and the
// entities. With devices: one "config/device_registry/update" per device (name_by_user
// when a name is given, area_id when a room is given), then, when a room is given, one
// "config/entity_registry/update" with area_id null per entity, so they follow their
// device. Without devices: one entity update per entity carrying the name (first entity
// only) and the room; an update that would carry nothing is left out.
std::vector<base::Json> DeviceEditCommands(const std::vector<std::string>& haDevices,
                                           const std::vector<std::string>& entities, const EditValue& name,
                                           const EditValue& room);

// The commands that restore what commands changed, last to first, from the device list
// ("config/device_registry/list": id, name_by_user, area_id) and the entity list
// ("config/entity_registry/list": entity_id, name, area_id) read before the change. A
// device or entity missing from its list had neither name nor area; a command of any
// other type has no undo.
std::vector<base::Json> UndoCommands(const std::vector<base::Json>& commands, const base::Json& devices,
                                     const base::Json& entities);

}  // namespace tarvel::rooms
