/*
 * Builds registry update commands as JSON objects, together with the commands that restore the
 * prior values. DeviceEditCommands emits the forward updates. UndoCommands walks them backwards,
 * looks each target up in device and entity lists read beforehand, and writes an update that sets
 * only the keys the forward command set. Every command has the same shape: "type" first, then one
 * id key, then the edited fields.
 */
#include "rooms/registry.h"

#include <string_view>

namespace tarvel::rooms {

namespace {

constexpr std::string_view kDeviceUpdate = "config/device_registry/update";
constexpr std::string_view kEntityUpdate = "config/entity_registry/update";

// With type and id as the first two keys, any later field makes size() exceed 2, which
// DeviceEditCommands uses to drop empty entity updates.
base::Json update(std::string_view type, std::string_view idKey, const std::string& id) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  cmd.Set(idKey, id);
  return cmd;
}

// The entry of list whose idKey is id; nullptr when there is none.
const base::Json* entry(const base::Json& list, std::string_view idKey, std::string_view id) {
  // A list that is not an array counts as empty, so each lookup misses and the undo writes nulls.
  if (!list.is_array()) return nullptr;
  for (const base::Json& e : list.items()) {
    const base::Json* v = e.Find(idKey);
    if (v != nullptr && v->is_string() && v->string_value() == id) return &e;
  }
  return nullptr;
}

// The previous value of key in e: a text, or null when it had none.
base::Json previous(const base::Json* e, std::string_view key) {
  if (e == nullptr) return base::Json();
  const base::Json* v = e->Find(key);
  // A null or non-text value also yields null, so an entity whose name was null is restored to
  // null.
  if (v == nullptr || !v->is_string()) return base::Json();
  return *v;
}

std::string textOf(const base::Json& cmd, std::string_view key) {
  const base::Json* v = cmd.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

}  // namespace

std::vector<base::Json> DeviceEditCommands(const std::vector<std::string>& haDevices,
                                           const std::vector<std::string>& entities, const EditValue& name,
                                           const EditValue& room) {
  std::vector<base::Json> cmds;
  // With devices present, the name and room go onto the device records, and entities are touched
  // only when a room is given.
  if (!haDevices.empty()) {
    for (const std::string& id : haDevices) {
      base::Json cmd = update(kDeviceUpdate, "device_id", id);
      if (name) cmd.Set("name_by_user", *name);
      if (room) cmd.Set("area_id", *room);
      cmds.push_back(std::move(cmd));
    }
    if (room) {
      for (const std::string& id : entities) {
        base::Json cmd = update(kEntityUpdate, "entity_id", id);
        cmd.Set("area_id", base::Json());
        cmds.push_back(std::move(cmd));
      }
    }
    return cmds;
  }
  for (std::size_t i = 0; i < entities.size(); ++i) {
    base::Json cmd = update(kEntityUpdate, "entity_id", entities[i]);
    // Example: entities {"light.a","light.b"}, name "Desk", no room: light.a gets the name, while
    // light.b's update keeps two keys and is dropped.
    if (name && i == 0) cmd.Set("name", *name);
    if (room) cmd.Set("area_id", *room);
    if (cmd.size() > 2) cmds.push_back(std::move(cmd));
  }
  return cmds;
}

std::vector<base::Json> UndoCommands(const std::vector<base::Json>& commands, const base::Json& devices,
                                     const base::Json& entities) {
  std::vector<base::Json> undo;
  // The undo list comes out last command first; every restored value comes from the lists read
  // before the change, not from the other commands.
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
    const std::string type = textOf(*it, "type");
    if (type == kDeviceUpdate) {
      const std::string id = textOf(*it, "device_id");
      const base::Json* was = entry(devices, "id", id);
      base::Json cmd = update(kDeviceUpdate, "device_id", id);
      // Only keys present in the forward command are written, so undoing a rename leaves area_id
      // alone; a device absent from the list gets null.
      if (it->Find("name_by_user") != nullptr) cmd.Set("name_by_user", previous(was, "name_by_user"));
      if (it->Find("area_id") != nullptr) cmd.Set("area_id", previous(was, "area_id"));
      undo.push_back(std::move(cmd));
    } else if (type == kEntityUpdate) {
      const std::string id = textOf(*it, "entity_id");
      const base::Json* was = entry(entities, "entity_id", id);
      base::Json cmd = update(kEntityUpdate, "entity_id", id);
      if (it->Find("name") != nullptr) cmd.Set("name", previous(was, "name"));
      if (it->Find("area_id") != nullptr) cmd.Set("area_id", previous(was, "area_id"));
      // Commands of any other type fall through and get no undo entry.
      undo.push_back(std::move(cmd));
    }
  }
  return undo;
}

}  // namespace tarvel::rooms
