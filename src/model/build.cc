/*
 * Turns a Home Assistant snapshot into devices, rooms and automations. Build walks every state:
 * automation entities become Automation records, and other modelled entities are grouped under
 * their registry device or, for controllable entities without a usable device, under a key of
 * their own. Each group's entities are ranked, groups that do not represent a device are dropped,
 * groups sharing a manufacturer and device name are merged, and BuildDevice folds each group's
 * states into a Device and its Binding through applyEntity. Rooms come last, from snapshot areas
 * and the built devices' readings.
 */
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "model/device.h"
#include "model/state_mapping.h"
#include "model/text.h"

namespace tarvel::model {
namespace {

// Any domain outside this list is rejected by modelled before the registry is consulted.
constexpr std::array<std::string_view, 18> kModelledDomains = {
    "climate", "humidifier", "water_heater", "light", "fan", "cover",
    "valve", "lock", "vacuum", "media_player", "alarm_control_panel", "siren",
    "switch", "input_boolean", "camera", "button", "sensor", "binary_sensor"};

// An entity in one of these domains makes its group a device outright, and only these domains may
// form a group of their own when there is no usable registry device.
constexpr std::array<std::string_view, 14> kControllableDomains = {
    "light", "switch", "fan", "climate", "cover", "lock", "humidifier",
    "media_player", "vacuum", "water_heater", "valve", "camera", "alarm_control_panel", "siren"};

struct Weight {
  std::string_view domain;
  int weight;
};
// Base scores for choosing a group's primary entity; a domain not listed, such as input_boolean or
// button, starts at 0.
constexpr std::array<Weight, 16> kWeights = {{
    {"humidifier", 120}, {"climate", 118}, {"light", 116}, {"fan", 114},
    {"vacuum", 112}, {"media_player", 110}, {"cover", 108}, {"lock", 106},
    {"alarm_control_panel", 104}, {"water_heater", 102}, {"valve", 100}, {"camera", 98},
    {"siren", 96}, {"switch", 90}, {"binary_sensor", 60}, {"sensor", 50},
}};

// Parts of a name that mark a secondary control of a device (power, sterilise, buzzer,
// ioniser, child lock, indicator light, status).
constexpr std::array<std::string_view, 7> kSecondaryWords = {
    "电源", "消毒", "蜂鸣器", "负离子", "童锁", "指示灯", "状态"};

constexpr std::array<std::string_view, 7> kNameSuffixes = {
    " 电源", " 开关", " 状态", " 除湿器", " 消毒", " 蜂鸣器", " 负离子"};

// Matched as substrings of the lowercased model, name and manufacturer, so a short word such as
// "plug" also matches inside longer words.
constexpr std::array<std::string_view, 40> kApplianceWords = {
    "kettle", "cooker", "oven", "fryer", "microwave", "fridge", "refrigerator", "freezer",
    "dishwasher", "washer", "dryer", "waterheater", "water_heater", "boiler", "plug",
    "strip", "outlet", "socket", "toaster", "coffee", "steamer", "水壶", "电磁炉", "电饭",
    "烤箱", "炸锅", "微波", "冰箱", "冰柜", "洗碗", "洗衣", "烘干", "热水器", "插座",
    "排插", "插线板", "蒸", "咖啡", "炖", "锅"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isControllable(std::string_view domain) { return oneOf(domain, kControllableDomains); }

// Both lookups return null when the snapshot lacks the id, and otherwise point into the snapshot,
// so the pointers are valid only while it lives.
const ha::Entity* entryOf(const Snapshot& snap, const std::string& entityID) {
  auto it = snap.Entities.find(entityID);
  return it == snap.Entities.end() ? nullptr : &it->second;
}

const ha::State* stateOf(const Snapshot& snap, const std::string& entityID) {
  auto it = snap.States.find(entityID);
  return it == snap.States.end() ? nullptr : &it->second;
}

bool emptyOpt(const std::optional<std::string>& s) { return !s || s->empty(); }

std::string deviceClass(const ha::State* st) {
  if (st == nullptr) return "";
  return attrText(st->attributes, "device_class").value_or("");
}

std::string friendlyName(const ha::State* st, std::string_view entityID) {
  if (st != nullptr) {
    auto name = attrText(st->attributes, "friendly_name");
    if (name && !name->empty()) return *name;
  }
  return std::string(entityID);
}

// Only entities without an entity category count. Any controllable one makes the group a device;
// failing that, a registry model naming a controller, assistant or backup rules it out, and
// otherwise a sensor or binary_sensor with a device_class is enough.
bool representsDevice(const Group& g, const Snapshot& snap) {
  std::vector<const std::string*> plain;
  for (const std::string& id : g.Entities) {
    const ha::Entity* e = entryOf(snap, id);
    if (e == nullptr || emptyOpt(e->entity_category)) plain.push_back(&id);
  }
  for (const std::string* id : plain)
    if (isControllable(Domain(*id))) return true;
  if (!g.HADeviceID.empty()) {
    auto it = snap.Devices.find(g.HADeviceID);
    if (it != snap.Devices.end()) {
      std::string model = lower(it->second.model.value_or(""));
      for (std::string_view word : {"controller", "控制器", "assistant", "backup"})
        if (contains(model, word)) return false;
    }
  }
  for (const std::string* id : plain) {
    std::string domain = Domain(*id);
    if ((domain == "sensor" || domain == "binary_sensor") &&
        !deviceClass(stateOf(snap, *id)).empty())
      return true;
  }
  return false;
}

std::string normalised(std::string_view s) { return withoutSpace(lower(s)); }

// Groups with no registry device or no manufacturer never merge. Ids d_a and d_b sharing a key
// become one group keyed by StableID of "merged:d_a+d_b", with their entities joined without
// repeats and re-ranked; the merged group is not rechecked by representsDevice.
void mergeDuplicates(std::map<std::string, Group>& groups, const Snapshot& snap) {
  // Merge key to the group ids that share it, in ascending id order (the map's order).
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& [id, g] : groups) {
    if (g.HADeviceID.empty()) continue;
    ha::Device dev;
    if (auto it = snap.Devices.find(g.HADeviceID); it != snap.Devices.end()) dev = it->second;
    std::string manufacturer = normalised(dev.manufacturer.value_or(""));
    if (manufacturer.empty()) continue;
    std::string name = emptyOpt(dev.name_by_user) ? dev.name : *dev.name_by_user;
    byKey[manufacturer + "|" + normalised(name)].push_back(id);
  }
  for (auto& [key, members] : byKey) {
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end());
    Group merged;
    std::set<std::string> seen;
    std::string mergedKey = "merged:";
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Group& m = groups.at(members[i]);
      merged.HADeviceIDs.push_back(m.HADeviceID);
      for (const std::string& e : m.Entities)
        if (seen.insert(e).second) merged.Entities.push_back(e);
      if (i > 0) mergedKey += "+";
      mergedKey += members[i];
    }
    for (const std::string& id : members) groups.erase(id);
    sortEntities(merged.Entities, snap);
    // The merged group is led by the registry device of its top-ranked entity, or by the first
    // member's device when that entity has no entry or device.
    const ha::Entity* primary = merged.Entities.empty() ? nullptr : entryOf(snap, merged.Entities[0]);
    if (primary != nullptr && primary->device_id)
      merged.HADeviceID = *primary->device_id;
    else
      merged.HADeviceID = merged.HADeviceIDs.front();
    groups[StableID("d_", mergedKey)] = std::move(merged);
  }
}

}  // namespace

// "light.l" gives "light", while ".x" and "x" both give "".
std::string Domain(std::string_view entityID) {
  std::size_t dot = entityID.find('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(entityID.substr(0, dot));
}

// An entity with no registry entry is kept on domain alone; disabled, hidden and config entities
// are dropped, and a diagnostic entity survives only as a battery sensor.
bool modelled(std::string_view entityID, const ha::Entity* entry, const ha::State* state) {
  std::string domain = Domain(entityID);
  if (!oneOf(std::string_view(domain), kModelledDomains)) return false;
  if (entry == nullptr) return true;
  if (entry->disabled_by || entry->hidden_by) return false;
  const std::string category = entry->entity_category.value_or("");
  if (category == "config") return false;
  if (category == "diagnostic") return domain == "sensor" && deviceClass(state) == "battery";
  return true;
}

// A light named Lamp scores 116 + 8 = 124; a switch named "Kettle Power" scores 90 + 8 + 40 = 138
// and outranks it; a fan whose name holds a secondary word scores 114 + 8 - 25 = 97, losing 25
// only once however many such words match.
int primaryScore(std::string_view entityID, const ha::State* state) {
  std::string domain = Domain(entityID);
  int score = 0;
  for (const Weight& w : kWeights)
    if (w.domain == domain) score = w.weight;
  if (domain == "fan" || domain == "light" || domain == "switch" || domain == "humidifier" ||
      domain == "input_boolean")
    score += 8;
  std::string name = lower(friendlyName(state, entityID));
  if (domain == "switch" && (contains(name, "水壶 开关") || contains(name, "kettle power")))
    score += 40;
  for (std::string_view word : kSecondaryWords) {
    if (contains(name, word)) {
      score -= 25;
      break;
    }
  }
  return score;
}

// Entities without a category come first, then higher scores, then ascending id, so the order is
// total and the same input always yields the same primary; keys are computed once per id before
// sorting.
void sortEntities(std::vector<std::string>& entities, const Snapshot& snap) {
  struct Key {
    bool eligible;
    int score;
  };
  std::map<std::string, Key> keys;
  for (const std::string& id : entities) {
    const ha::Entity* e = entryOf(snap, id);
    keys[id] = Key{e == nullptr || emptyOpt(e->entity_category), primaryScore(id, stateOf(snap, id))};
  }
  std::stable_sort(entities.begin(), entities.end(), [&](const std::string& a, const std::string& b) {
    const Key& ka = keys.at(a);
    const Key& kb = keys.at(b);
    if (ka.eligible != kb.eligible) return ka.eligible;
    if (ka.score != kb.score) return ka.score > kb.score;
    return a < b;
  });
}

// Strips the first listed suffix that leaves a non-empty trimmed remainder, so "Kettle 开关" becomes
// "Kettle"; a name with no such suffix is returned unchanged.
std::string cleanedDeviceName(std::string_view name) {
  for (std::string_view suffix : kNameSuffixes) {
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
      continue;
    std::string rest = trimSpace(name.substr(0, name.size() - suffix.size()));
    if (!rest.empty()) return rest;
  }
  return std::string(name);
}

// Domain decides the type, with device_class refining covers, switches, humidifiers and media
// players; sensors, binary sensors and any domain without a rule become "sensor".
std::string deviceType(std::string_view domain, const ha::State* state) {
  std::string cls = deviceClass(state);
  if (domain == "fan") return "fan";
  if (domain == "lock") return "lock";
  if (domain == "siren") return "siren";
  if (domain == "valve") return "valve";
  if (domain == "cover") {
    if (cls == "door" || cls == "gate" || cls == "garage") return "garageDoor";
    if (cls == "blind" || cls == "shade" || cls == "awning" || cls == "curtain" ||
        cls == "shutter")
      return "curtain";
    return "cover";
  }
  if (domain == "light") return "light";
  if (domain == "switch") return cls == "outlet" ? "outlet" : "switch";
  if (domain == "input_boolean") return "switch";
  if (domain == "vacuum") return "vacuum";
  if (domain == "button") return "button";
  if (domain == "camera") return "camera";
  if (domain == "climate") return "climate";
  if (domain == "humidifier") return cls == "dehumidifier" ? "dehumidifier" : "humidifier";
  if (domain == "media_player") {
    if (cls == "tv") return "tv";
    if (cls == "speaker") return "speaker";
    return "mediaPlayer";
  }
  if (domain == "water_heater") return "waterHeater";
  if (domain == "alarm_control_panel") return "securitySystem";
  return "sensor";
}

// Connections come before identifiers; pairs of another size or with an empty value are skipped,
// so ["mac","AA:BB"] becomes "conn:mac:aa:bb".
std::vector<std::string> HardwareKeys(const ha::Device& d) {
  std::vector<std::string> keys;
  for (const auto& c : d.connections)
    if (c.size() == 2 && !c[1].empty()) keys.push_back("conn:" + lower(c[0]) + ":" + lower(c[1]));
  for (const auto& c : d.identifiers)
    if (c.size() == 2 && !c[1].empty()) keys.push_back("id:" + lower(c[0]) + ":" + lower(c[1]));
  return keys;
}

std::optional<std::pair<Device, Binding>> BuildDevice(std::string_view id,
                                                      std::string_view haDeviceID,
                                                      const std::vector<std::string>& haDeviceIDs,
                                                      const std::vector<std::string>& entities,
                                                      const Snapshot& snap) {
  (void)haDeviceIDs;  // merged devices are led by haDeviceID; the others only explain the group
  Device d;
  Binding b;
  d.ID = std::string(id);
  d.BackingEntities = entities;

  // The primary is the first entity with a state, so the order from sortEntities decides the type
  // and fallback name; entities without a state stay in BackingEntities but add nothing, and if
  // none has one no device is built.
  const std::string* primary = nullptr;
  const ha::State* primaryState = nullptr;
  bool online = false;
  Time latest;
  for (const std::string& e : entities) {
    const ha::State* st = stateOf(snap, e);
    if (st == nullptr) continue;
    if (primary == nullptr) {
      primary = &e;
      primaryState = st;
    }
    if (st->state != "unavailable") online = true;
    if (latest < st->last_changed) latest = st->last_changed;
    applyEntity(d, b, e, *st);
  }
  if (primary == nullptr) return std::nullopt;

  d.Online = online;
  d.UpdatedAt = latest;
  if (!latest.IsZero()) d.State.lastChanged = latest;
  d.Type = deviceType(Domain(*primary), primaryState);

  // When the snapshot lacks this registry id, the fields come from a default-constructed record,
  // and an empty name or room falls back below.
  if (!haDeviceID.empty()) {
    ha::Device reg;
    if (auto it = snap.Devices.find(std::string(haDeviceID)); it != snap.Devices.end())
      reg = it->second;
    d.BackendDeviceID = std::string(haDeviceID);
    d.Name = emptyOpt(reg.name_by_user) ? reg.name : *reg.name_by_user;
    d.Manufacturer = reg.manufacturer.value_or("");
    d.Model = reg.model.value_or("");
    d.Room = reg.area_id.value_or("");
    d.Hardware = HardwareKeys(reg);
  }
  if (d.Name.empty()) d.Name = cleanedDeviceName(friendlyName(primaryState, *primary));
  // Without a registry area, the room is the first area found on an entity's registry entry, in
  // ranked order.
  if (d.Room.empty()) {
    for (const std::string& e : entities) {
      const ha::Entity* entry = entryOf(snap, e);
      if (entry != nullptr && entry->area_id) {
        d.Room = *entry->area_id;
        break;
      }
    }
  }
  // Actions are derived only after every entity has been applied, as they read the finished
  // binding and capabilities.
  d.Actions = actionsFor(b, d.Caps);
  return std::make_pair(std::move(d), std::move(b));
}

// Ambient readings from appliances are left out of room averages; a device with a target
// temperature that is not a climate device counts, as does any appliance word in its text.
bool isAppliance(const Device& d) {
  if (d.Type == "waterHeater") return true;
  if (d.Caps.targetTemperature && d.Type != "climate") return true;
  std::string text = lower(d.Model + " " + d.Name + " " + d.Manufacturer);
  for (std::string_view word : kApplianceWords)
    if (contains(text, word)) return true;
  return false;
}

std::optional<double> AmbientTemperature(const Device& d, std::string_view unit) {
  if (!d.Online || !d.State.temperature || isAppliance(d)) return std::nullopt;
  double t = *d.State.temperature;
  // The range is checked in Celsius but the value is returned in the snapshot's unit: 77 with a
  // unit containing F converts to 25, passes, and 77 is returned.
  double celsius = contains(unit, "F") ? (t - 32) * 5 / 9 : t;
  if (celsius < -20 || celsius > 45) return std::nullopt;
  return t;
}

std::optional<double> AmbientHumidity(const Device& d) {
  if (!d.Online || !d.State.humidity || isAppliance(d)) return std::nullopt;
  double h = *d.State.humidity;
  // The negated form also refuses NaN, which fails every comparison; 0 is refused and 100
  // accepted.
  if (!(h > 0 && h <= 100)) return std::nullopt;
  return h;
}

// A device whose room is not a snapshot area joins no room. Averages round to one decimal: 20 and
// 21.25 give 20.625, times 10 is 206.25, rounded to 206, so 20.6; a room with no readings gets no
// value.
std::map<std::string, Room> BuildRooms(const std::map<std::string, Device>& devices,
                                       const Snapshot& snap) {
  std::map<std::string, Room> rooms;
  for (const auto& [id, area] : snap.Areas) {
    Room r;
    r.id = id;
    r.name = area.name;
    std::string icon = area.icon.value_or("");
    if (icon.starts_with("mdi:")) icon.erase(0, 4);
    r.icon = icon;
    rooms[id] = std::move(r);
  }
  struct Sums {
    double temp = 0, hum = 0;
    int temps = 0, hums = 0;
  };
  std::map<std::string, Sums> sums;
  const std::string& unit = snap.Config.unit_system.temperature;
  for (const auto& [id, d] : devices) {
    auto it = rooms.find(d.Room);
    if (d.Room.empty() || it == rooms.end()) continue;
    it->second.deviceIds.push_back(id);
    Sums& s = sums[d.Room];
    if (auto t = AmbientTemperature(d, unit)) s.temp += *t, ++s.temps;
    if (auto h = AmbientHumidity(d)) s.hum += *h, ++s.hums;
  }
  for (auto& [id, r] : rooms) {
    std::sort(r.deviceIds.begin(), r.deviceIds.end());
    const Sums& s = sums[id];
    if (s.temps > 0) r.temperature = roundHalfAway(s.temp / s.temps * 10) / 10;
    if (s.hums > 0) r.humidity = roundHalfAway(s.hum / s.hums * 10) / 10;
  }
  return rooms;
}

// The id comes from the registry unique_id when present, else from the entity id; enabled means
// the state is exactly "on", and lastTriggered is set only when the attribute parses.
Automation buildAutomation(std::string_view entityID, const Snapshot& snap) {
  std::string eid(entityID);
  const ha::Entity* entry = entryOf(snap, eid);
  const ha::State* st = stateOf(snap, eid);
  Automation a;
  a.id = (entry != nullptr && !entry->unique_id.empty())
             ? StableID("a_", "ha-automation:" + entry->unique_id)
             : StableID("a_", "ha-entity:" + eid);
  a.name = friendlyName(st, eid);
  if (st != nullptr) {
    a.enabled = st->state == "on";
    a.mode = attrText(st->attributes, "mode").value_or("");
    if (auto text = attrText(st->attributes, "last_triggered")) {
      if (auto t = ha::ParseTime(*text)) a.lastTriggered = *t;
    }
  }
  return a;
}

Built Build(const Snapshot& snap) {
  Built out;
  std::map<std::string, Group> groups;
  for (const auto& [eid, st] : snap.States) {
    std::string domain = Domain(eid);
    if (domain == "automation") {
      Automation a = buildAutomation(eid, snap);
      out.EntityAutomation[eid] = a.id;
      out.Automations[a.id] = std::move(a);
      continue;
    }
    const ha::Entity* entry = entryOf(snap, eid);
    if (!modelled(eid, entry, &st)) continue;
    // An entity on an enabled registry device joins that device's group whatever its domain;
    // otherwise it stands alone only if controllable, keyed by platform, domain and unique_id when
    // registered.
    if (entry != nullptr && entry->device_id) {
      auto dev = snap.Devices.find(*entry->device_id);
      if (dev != snap.Devices.end() && !dev->second.disabled_by) {
        Group& g = groups[StableID("d_", "ha-device:" + *entry->device_id)];
        g.HADeviceID = *entry->device_id;
        g.Entities.push_back(eid);
        continue;
      }
    }
    if (!isControllable(domain)) continue;
    std::string key = (entry != nullptr && !entry->unique_id.empty())
                          ? "ha-entity:" + entry->platform + ":" + domain + ":" + entry->unique_id
                          : "ha-entity:" + eid;
    groups[StableID("d_", key)].Entities.push_back(eid);
  }
  for (auto it = groups.begin(); it != groups.end();) {
    sortEntities(it->second.Entities, snap);
    if (representsDevice(it->second, snap))
      ++it;
    else
      it = groups.erase(it);
  }
  mergeDuplicates(groups, snap);
  for (auto& [id, g] : groups) {
    auto built = BuildDevice(id, g.HADeviceID, g.HADeviceIDs, g.Entities, snap);
    // Every surviving group is recorded even if it builds no device; only built devices claim
    // their entities.
    out.Groups[id] = g;
    if (!built) continue;
    for (const std::string& e : g.Entities) out.EntityDevice[e] = id;
    out.Devices[id] = std::move(built->first);
  }
  out.Rooms = BuildRooms(out.Devices, snap);
  return out;
}

}  // namespace tarvel::model
