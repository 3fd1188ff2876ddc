/*
 * Maps Home Assistant's entity and device registries to the owner's settings pages and builds the
 * registry updates they send. MakeEntitySetting and DeviceEntitySettings read entries and live
 * states into display rows. EntityUpdate and RestoreUpdates build "config/entity_registry/update"
 * commands, and SendsSomething tells whether a command changes anything. HiddenDevices lists the
 * devices the owner has taken out of view, so RestoreUpdates can bring their entities back.
 */
#include "haadmin/entities.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace tarvel::haadmin {

namespace {

constexpr std::size_t kEntityTextMax = 100;  // code points

// Absent registry fields read as empty strings, which the rest of the code treats as unset.
std::string orEmpty(const std::optional<std::string>& s) { return s.value_or(""); }
// Only a "user" marker counts, as set by the owner, not one set by an integration.
bool isUser(const std::optional<std::string>& s) { return s && *s == "user"; }

base::Json entityCommand(std::string_view entity) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "config/entity_registry/update");
  cmd.Set("entity_id", entity);
  return cmd;
}

}  // namespace

void jsonFields(base::JsonRecord& r, EntitySetting& e) {
  r.Name("haadmin.EntitySetting")
      .Field("id", e.ID)
      .Field("domain", e.Domain)
      .Field("name", e.Name)
      .Field("customName", e.CustomName, base::kJsonOmitEmpty)
      .Field("originalName", e.OriginalName, base::kJsonOmitEmpty)
      .Field("icon", e.Icon, base::kJsonOmitEmpty)
      .Field("hidden", e.Hidden)
      .Field("disabled", e.Disabled)
      .Field("hiddenBy", e.HiddenBy, base::kJsonOmitEmpty)
      .Field("disabledBy", e.DisabledBy, base::kJsonOmitEmpty)
      .Field("category", e.Category, base::kJsonOmitEmpty)
      .Field("state", e.State, base::kJsonOmitEmpty)
      .Field("unit", e.Unit, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, HiddenDevice& d) {
  r.Name("haadmin.HiddenDevice")
      .Field("id", d.ID)
      .Field("name", d.Name)
      .Field("disabled", d.Disabled)
      .Field("entities", d.Entities);
}

EntitySetting MakeEntitySetting(const ha::Entity& entry, const std::optional<ha::State>& state) {
  EntitySetting e;
  e.ID = entry.entity_id;
  // An id without a dot yields the whole id as the domain.
  e.Domain = entry.entity_id.substr(0, entry.entity_id.find('.'));
  e.CustomName = orEmpty(entry.name);
  e.OriginalName = orEmpty(entry.original_name);
  e.Icon = orEmpty(entry.icon);
  e.HiddenBy = orEmpty(entry.hidden_by);
  e.DisabledBy = orEmpty(entry.disabled_by);
  e.Hidden = !e.HiddenBy.empty();
  e.Disabled = !e.DisabledBy.empty();
  e.Category = orEmpty(entry.entity_category);
  std::string friendly;
  if (state) {
    e.State = state->state;
    if (const base::Json* f = state->attributes.Find("friendly_name"); f != nullptr && f->is_string())
      friendly = f->string_value();
    if (const base::Json* u = state->attributes.Find("unit_of_measurement"); u != nullptr && u->is_string())
      e.Unit = u->string_value();
  }
  // The live friendly name comes first, then the custom name, then the original name, then the id
  // itself.
  e.Name = !friendly.empty()         ? friendly
           : !e.CustomName.empty()   ? e.CustomName
           : !e.OriginalName.empty() ? e.OriginalName
                                     : e.ID;
  return e;
}

std::vector<EntitySetting> DeviceEntitySettings(const std::vector<ha::Entity>& registry,
                                                const std::vector<std::string>& entities,
                                                const std::vector<std::string>& haDevices,
                                                const std::function<std::optional<ha::State>(std::string_view)>& stateOf) {
  // The sets hold views into the callers' vectors, which stay alive for the whole call.
  std::set<std::string_view> ids(entities.begin(), entities.end());
  std::set<std::string_view> devices(haDevices.begin(), haDevices.end());
  std::vector<EntitySetting> out;
  for (const ha::Entity& e : registry) {
    // An entity is shown when it is listed directly or belongs to one of the given Home Assistant
    // devices.
    if (!ids.contains(e.entity_id) && !(e.device_id && devices.contains(*e.device_id))) continue;
    out.push_back(MakeEntitySetting(e, stateOf(e.entity_id)));
  }
  std::stable_sort(out.begin(), out.end(), [](const EntitySetting& a, const EntitySetting& b) {
    // Entities without a category come first, then each group is ordered by name byte by byte.
    if (a.Category.empty() != b.Category.empty()) return a.Category.empty();
    return a.Name < b.Name;
  });
  return out;
}

base::Result<base::Json> EntityUpdate(const ha::Entity& current, const std::map<std::string, base::Json>& body) {
  base::Json cmd = entityCommand(current.entity_id);
  for (std::string_view key : {"name", "icon"}) {
    auto it = body.find(std::string(key));
    if (it == body.end()) continue;
    // A non-string value counts as empty and is sent as null, which clears the name or icon.
    std::string_view text = it->second.is_string() ? base::TrimSpace(it->second.string_value()) : "";
    if (base::RuneCount(text) > kEntityTextMax) return base::Error::Code("bad_name", "at most 100 characters");
    cmd.Set(key, text.empty() ? base::Json() : base::Json(text));
  }
  if (auto it = body.find("hidden"); it != body.end() && it->second.is_bool()) {
    const std::string by = orEmpty(current.hidden_by);
    // Hiding is always allowed. Unhiding clears only a user or integration marker; any other
    // marker is left without an error.
    if (it->second.bool_value()) {
      cmd.Set("hidden_by", "user");
    } else if (by == "user" || by == "integration") {
      cmd.Set("hidden_by", base::Json());
    }
  }
  if (auto it = body.find("disabled"); it != body.end() && it->second.is_bool()) {
    const std::string by = orEmpty(current.disabled_by);
    if (it->second.bool_value()) {
      cmd.Set("disabled_by", "user");
    } else if (by == "user" || by == "integration") {
      cmd.Set("disabled_by", base::Json());
    } else if (!by.empty()) {
      return base::Error::Code("not_editable", "disabled by " + by + ": turn it back on in Home Assistant");
    }
  }
  return cmd;
}

// Every command starts with "type" and "entity_id", so more than two members means at least one
// change.
bool SendsSomething(const base::Json& update) { return update.size() > 2; }

std::vector<HiddenDevice> HiddenDevices(const std::vector<ha::Device>& devices,
                                        const std::vector<ha::Entity>& registry,
                                        const std::function<bool(std::string_view haDevice)>& inHubDevice) {
  struct Count {
    int all = 0;
    int hidden = 0;
  };
  std::map<std::string, Count> counts;
  for (const ha::Entity& e : registry) {
    if (!e.device_id) continue;
    // The entry is created before the category check, so a device with only categorized entities
    // gets all = 0 and never counts as all hidden.
    Count& c = counts[*e.device_id];
    if (e.entity_category && !e.entity_category->empty()) continue;
    c.all++;
    if (isUser(e.hidden_by) || isUser(e.disabled_by)) c.hidden++;
  }
  std::vector<HiddenDevice> out;
  for (const ha::Device& d : devices) {
    // Service devices are never listed, even when disabled.
    if (d.entry_type && *d.entry_type == "service") continue;
    const bool disabled = isUser(d.disabled_by);
    Count c;
    if (auto it = counts.find(d.id); it != counts.end()) c = it->second;
    // With 3 plain entities and 3 hidden or disabled by the user, the device counts as hidden; 3
    // of 4 does not.
    const bool allHidden = c.all > 0 && c.hidden >= c.all;
    if (!disabled && !allHidden) continue;
    // A device hidden only through its entities is skipped when it still backs a hub device; one
    // disabled by the user is listed anyway.
    if (!disabled && inHubDevice(d.id)) continue;
    HiddenDevice h;
    h.ID = d.id;
    h.Name = d.name_by_user && !d.name_by_user->empty() ? *d.name_by_user : d.name;
    h.Disabled = disabled;
    h.Entities = c.all;
    out.push_back(std::move(h));
  }
  std::stable_sort(out.begin(), out.end(), [](const HiddenDevice& a, const HiddenDevice& b) { return a.Name < b.Name; });
  return out;
}

std::vector<base::Json> RestoreUpdates(std::string_view haDevice, const std::vector<ha::Entity>& registry) {
  std::vector<base::Json> out;
  for (const ha::Entity& e : registry) {
    if (!e.device_id || *e.device_id != haDevice) continue;
    base::Json cmd = entityCommand(e.entity_id);
    if (isUser(e.hidden_by)) cmd.Set("hidden_by", base::Json());
    // Categorized entities disabled by the user stay disabled; only their hidden marker is
    // cleared.
    if (isUser(e.disabled_by) && !(e.entity_category && !e.entity_category->empty()))
      cmd.Set("disabled_by", base::Json());
    // Entities with nothing to clear produce no command, so a device with nothing to restore
    // returns an empty list.
    if (SendsSomething(cmd)) out.push_back(std::move(cmd));
  }
  return out;
}

}  // namespace tarvel::haadmin
