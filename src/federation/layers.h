// Home layers: another node's Home Assistant devices and entity states as that node
// reports them, with every entity id marked by the node it belongs to so that it never
// collides with one of this node's own.
//
// The mark of a node id is "n" and the last 6 characters (all when fewer) of the id
// without a leading "n_", lower-cased: n_5be07d1f93 has the mark n7d1f93. An entity id
// domain.object (lower-case letters and "_" before the dot, lower-case letters, digits
// and "_" after it) is marked by putting the mark and "_" in front of the object:
// light.kitchen from that node is light.n7d1f93_kitchen. Other ids have no marked form.
//
// Stateless; everything here may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::federation {

// One entity of a layer device: the first four fields of a Home Assistant state.
struct LayerEntity {
  std::string EntityID;
  std::string State;
  base::Json Attributes = base::Json::Object();
  base::Time LastChanged;
};
void jsonFields(base::JsonRecord& r, LayerEntity& v);

struct LayerDevice {
  std::string ID;
  std::string Name;
  std::string Area;  // the name of the device's room; left out when empty
  std::string Manufacturer;
  std::string Model;
  std::vector<LayerEntity> Entities;
};
void jsonFields(base::JsonRecord& r, LayerDevice& v);

// The layer of one other node.
struct DeviceLayer {
  std::string Node;
  std::string Name;
  bool Online = false;  // the node answered the layer request this time
  std::vector<LayerDevice> Devices;
};
void jsonFields(base::JsonRecord& r, DeviceLayer& v);

// What the task "ha.layer" answers.
struct LayerResult {
  std::vector<LayerDevice> Devices;
};
void jsonFields(base::JsonRecord& r, LayerResult& v);

// What the task "ha.call" asks: a service on one plain entity id of the owning node, for
// the caller in its wire form (api/homeproxy.h encodePrincipal; empty: none vouched).
struct CallTask {
  std::string Entity;
  std::string Domain;
  std::string Service;
  base::Json Data;  // left out when empty
  std::string Caller;
};
void jsonFields(base::JsonRecord& r, CallTask& v);

// One way to address an entity of a grouped device.
struct EntityPath {
  std::string Entity;  // plain for this node's entities, marked for other nodes'
  std::string Node;
  double LatencyMs = 0;  // cut towards zero to one decimal
  bool Online = false;
};
void jsonFields(base::JsonRecord& r, EntityPath& v);

std::string nodeMark(std::string_view node);
// The marked id, or "" when the id has no marked form.
std::string markEntity(std::string_view node, std::string_view entity);
// Whether the id has the domain.object form.
bool entityForm(std::string_view entity);

// A marked id cut at the first "_" of its object: the mark and the plain entity id.
struct MarkedParts {
  std::string mark;
  std::string entity;
};
// None when the id has not the entity form or its object holds no "_".
std::optional<MarkedParts> splitMarked(std::string_view entity);

// The latency as a path shows it: times 10, cut towards zero, divided by 10.
double tenths(double ms);

// The last gathered layers and when they were gathered. The lock is held for a whole
// gathering; a stored list is never changed.
struct LayerCache {
  std::mutex mu;
  bool built = false;            // guarded by mu
  base::Clock::TimePoint at;     // guarded by mu
  std::shared_ptr<const std::vector<DeviceLayer>> list;  // guarded by mu
};

}  // namespace tarvel::federation
