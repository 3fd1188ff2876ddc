// Test helpers: a small fluent builder of Home Assistant snapshots for the model's tests.
#pragma once

#include "base/json.h"

#include <optional>
#include <string>
#include <vector>

#include "model/device.h"

namespace tarvel::model::testing {

// Dereferences the parse result, so the text must be a valid time.
inline ha::Time At(const char* text) { return *ha::ParseTime(text); }

inline ha::State MakeState(const std::string& entityID, const std::string& state,
                           const std::string& attrsJson = "{}",
                           const char* changed = "2024-05-01T08:00:00Z") {
  // The attributes text must be valid JSON because its parse result is dereferenced; last_updated
  // is set equal to last_changed.
  ha::State s;
  s.entity_id = entityID;
  s.state = state;
  s.attributes = *base::ParseJson(attrsJson);
  s.last_changed = At(changed);
  s.last_updated = s.last_changed;
  return s;
}

// Each builder writes into snap under its id, replacing any earlier entry with that id, and
// returns *this so calls chain.
class Home {
 public:
  Home& State(const std::string& id, const std::string& state, const std::string& attrs = "{}",
              const char* changed = "2024-05-01T08:00:00Z") {
    snap.States[id] = MakeState(id, state, attrs, changed);
    return *this;
  }
  // A registry entry; category and device may be empty.
  Home& Entity(const std::string& id, const std::string& device, const std::string& category = "",
               const std::string& uniqueID = "") {
    // An empty device or category leaves that optional field unset; platform is always "demo".
    ha::Entity e;
    e.entity_id = id;
    if (!device.empty()) e.device_id = device;
    if (!category.empty()) e.entity_category = category;
    e.platform = "demo";
    e.unique_id = uniqueID;
    snap.Entities[id] = e;
    return *this;
  }
  Home& Device(const std::string& id, const std::string& name, const std::string& manufacturer = "",
               const std::string& model = "", const std::string& area = "") {
    // An empty manufacturer, model or area leaves that field unset.
    ha::Device d;
    d.id = id;
    d.name = name;
    if (!manufacturer.empty()) d.manufacturer = manufacturer;
    if (!model.empty()) d.model = model;
    if (!area.empty()) d.area_id = area;
    snap.Devices[id] = d;
    return *this;
  }
  Home& Area(const std::string& id, const std::string& name, const std::string& icon = "") {
    ha::Area a;
    a.area_id = id;
    a.name = name;
    if (!icon.empty()) a.icon = icon;
    snap.Areas[id] = a;
    return *this;
  }

  // The snapshot the builders fill; tests pass it to BuildDevice.
  Snapshot snap;
};


}  // namespace tarvel::model::testing
