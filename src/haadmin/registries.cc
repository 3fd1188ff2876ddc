/*
 * Shapes Home Assistant's floor and label registry lists into what the owner's pages show, and
 * builds the registry create and update commands. Registry results pass through RegistryObjects
 * first. FloorList joins floors with areas by floor_id. LabelList joins labels with registry
 * devices and entities through the LabelHome lookups that map them to hub devices. Each command
 * builder cleans the name first and returns "bad_name" before building anything when the name is
 * refused.
 */
#include "haadmin/registries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/text.h"
#include "rooms/names.h"

namespace tarvel::haadmin {

namespace {

std::string textOf(const base::Json& v) { return v.is_string() ? v.string_value() : ""; }

// A level that is not a finite number counts as 0; others are truncated toward zero, so 2.7 gives
// 2, -0.5 gives 0 and -1.5 gives -1.
std::int64_t levelOf(const base::Json& floor) {
  const base::Json& level = floor["level"];
  if (!level.is_number()) return 0;
  std::optional<double> d = level.Double();
  if (!d || !std::isfinite(*d)) return 0;
  return static_cast<std::int64_t>(std::trunc(*d));
}

base::Json stringList(const std::vector<std::string>& items) {
  base::Json out = base::Json::Array();
  for (const std::string& s : items) out.Push(s);
  return out;
}

base::Result<std::string> nameOf(std::string_view text) {
  std::optional<std::string> name = rooms::CleanName(text);
  // A name CleanName refuses fails with code "bad_name" and the fixed text kBadNameText.
  if (!name) return base::Error::Code("bad_name", std::string(kBadNameText));
  return *name;
}

}  // namespace

void jsonFields(base::JsonRecord& r, FloorBody& b) {
  r.Name("haadmin.FloorBody").Field("name", b.Name).Field("level", b.Level).Field("icon", b.Icon);
}
void jsonFields(base::JsonRecord& r, LabelBody& b) {
  r.Name("haadmin.LabelBody")
      .Field("name", b.Name)
      .Field("color", b.Color)
      .Field("icon", b.Icon)
      .Field("description", b.Description);
}

std::vector<base::Json> RegistryObjects(const base::Json& result) {
  std::vector<base::Json> out;
  // A result that is not an array yields an empty list; non-object items are skipped.
  if (!result.is_array()) return out;
  for (const base::Json& item : result.items())
    if (item.is_object()) out.push_back(item);
  return out;
}

base::Json FloorList(const std::vector<base::Json>& floors, const base::Json* areas) {
  std::map<std::string, std::vector<std::string>> rooms;
  if (areas != nullptr && areas->is_array()) {
    for (const base::Json& area : areas->items()) {
      const base::Json& floor = area["floor_id"];
      // Areas with no floor_id, or one that is not a string or is empty, are on no floor; a room
      // whose area_id is not a string is listed as "".
      if (!floor.is_string() || floor.string_value().empty()) continue;
      rooms[floor.string_value()].push_back(textOf(area["area_id"]));
    }
  }
  std::vector<const base::Json*> order;
  for (const base::Json& f : floors) order.push_back(&f);
  // The stable sort keeps registry order among equal levels, so in the tests 2.7 (counted as 2)
  // stays ahead of a later level 2. Only the pointers move.
  std::stable_sort(order.begin(), order.end(),
                   [](const base::Json* a, const base::Json* b) { return levelOf(*a) < levelOf(*b); });
  base::Json out = base::Json::Array();
  for (const base::Json* f : order) {
    std::string id = textOf((*f)["floor_id"]);
    base::Json floor = base::Json::Object();
    floor.Set("id", id);
    floor.Set("name", textOf((*f)["name"]));
    // level and icon are passed through as received, null when missing.
    floor.Set("level", (*f)["level"]);
    floor.Set("icon", (*f)["icon"]);
    auto it = rooms.find(id);
    floor.Set("rooms", stringList(it == rooms.end() ? std::vector<std::string>{} : it->second));
    out.Push(std::move(floor));
  }
  return out;
}

base::Result<base::Json> FloorCommand(const FloorBody& body, std::string_view id) {
  TRY(std::string name, nameOf(body.Name));
  base::Json cmd = base::Json::Object();
  cmd.Set("type", id.empty() ? "config/floor_registry/create" : "config/floor_registry/update");
  if (!id.empty()) cmd.Set("floor_id", id);
  cmd.Set("name", name);
  // An absent level is omitted, but 0 is sent. An empty icon is also omitted, so these commands
  // never clear a level or an icon.
  if (body.Level) cmd.Set("level", *body.Level);
  if (!body.Icon.empty()) cmd.Set("icon", body.Icon);
  return cmd;
}

base::Result<base::Json> LabelCommand(const LabelBody& body, std::string_view id) {
  TRY(std::string name, nameOf(body.Name));
  base::Json cmd = base::Json::Object();
  cmd.Set("type", id.empty() ? "config/label_registry/create" : "config/label_registry/update");
  if (!id.empty()) cmd.Set("label_id", id);
  cmd.Set("name", name);
  // Only an exact match is kept, so "Red" is dropped without failing the command.
  if (std::find(kLabelColors.begin(), kLabelColors.end(), body.Color) != kLabelColors.end())
    cmd.Set("color", body.Color);
  if (!body.Icon.empty()) cmd.Set("icon", body.Icon);
  std::string_view description = base::TrimSpace(body.Description);
  // The trimmed description must have 1 to 299 bytes; 300 bytes drops it whole rather than cutting
  // it.
  if (!description.empty() && description.size() < 300) cmd.Set("description", description);
  return cmd;
}

base::Json LabelList(const std::vector<base::Json>& labels, const LabelHome& home) {
  std::map<std::string, std::set<std::string>> devices;
  std::map<std::string, std::vector<std::string>> entities;
  for (const ha::Device& d : home.devices) {
    if (d.labels.empty()) continue;
    // A registry device with no hub device behind it adds nothing to any label.
    std::optional<std::string> hub = home.deviceOfHA(d.id);
    if (!hub) continue;
    // The set counts a hub device once per label, whether it is reached through a device, an
    // entity or both, and yields its ids in sorted order.
    for (const std::string& l : d.labels) devices[l].insert(*hub);
  }
  for (const ha::Entity& e : home.entities) {
    if (e.labels.empty()) continue;
    std::optional<std::string> hub = home.deviceOf(e.entity_id);
    for (const std::string& l : e.labels) {
      if (hub) {
        devices[l].insert(*hub);
      } else {
        // Labelled entities with no hub device are listed under each of their labels, in the order
        // of the entity registry.
        entities[l].push_back(e.entity_id);
      }
    }
  }
  std::vector<base::Json> list;
  for (const base::Json& l : labels) {
    std::string id = textOf(l["label_id"]);
    base::Json label = base::Json::Object();
    label.Set("id", id);
    label.Set("name", textOf(l["name"]));
    label.Set("color", l["color"]);
    label.Set("icon", l["icon"]);
    label.Set("description", l["description"]);
    auto d = devices.find(id);
    label.Set("devices", stringList(d == devices.end() ? std::vector<std::string>{}
                                                        : std::vector<std::string>(d->second.begin(), d->second.end())));
    auto e = entities.find(id);
    label.Set("entities", stringList(e == entities.end() ? std::vector<std::string>{} : e->second));
    list.push_back(std::move(label));
  }
  // Compares lower-cased names, so "A" and "a" tie and keep the registry's order; the stable sort
  // keeps it among equal names.
  std::stable_sort(list.begin(), list.end(), [](const base::Json& a, const base::Json& b) {
    return base::ToLower(a["name"].string_value()) < base::ToLower(b["name"].string_value());
  });
  base::Json out = base::Json::Array();
  for (base::Json& l : list) out.Push(std::move(l));
  return out;
}

}  // namespace tarvel::haadmin
