// Home layers on the hub (federation/layers.h holds the records and the marks): the
// tasks "ha.layer" (this node's own layer) and "ha.call" (a service on one of this
// node's entities), the gathering of the other nodes' layers behind a one-second cache,
// the paths through which a grouped device's entities are reached, and the routes
//   GET  /api/v1/layers           {"layers":[...],"paths":{...}} (read)
//   POST /api/v1/layers/services  {"entity_id","domain","service","data"} (control)
//
// A service call is checked twice: here against the federated device the entity
// belongs to, and by the owning node against its own device, each with the caller's
// access (authorize): unlocking or opening a lock and disarming an alarm need a caller
// trusted with sensitive actions, as the device actions do.
//
// Without a cluster store, or in a Home of one node, there are no layers and no paths,
// and every call is "not an entity of another node". Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/dispatch.h"
#include "base/context.h"
#include "base/result.h"
#include "federation/layers.h"
#include "model/device.h"

namespace tarvel::api {

class Server;
class Router;

// The node and plain entity id of a marked id. Errors "not an entity of another node",
// "no node of this home has that entity".
base::Result<std::pair<std::string, std::string>> unmarkEntity(Server& s, std::string_view marked);
// This node's devices with their current entity states.
std::vector<federation::LayerDevice> ownLayer(Server& s);
// The layers of the other nodes, sorted by node name; gathered at most once a second.
std::shared_ptr<const std::vector<federation::DeviceLayer>> homeLayers(Server& s, const base::Context& ctx);
// The entities of grouped devices to their paths.
std::map<std::string, std::vector<federation::EntityPath>> entityPaths(Server& s);
// The path member device that carries the entity as addressed from this node, or "".
std::string pathMemberOf(Server& s, const std::string& entity);
// The federated device of node that carries the plain entity.
std::optional<model::Device> fedDeviceByEntity(Server& s, const std::string& node, const std::string& entity);

// Adds the tasks "ha.layer" and "ha.call".
void layerTaskDefs(Server& s, TaskDefs& defs);
void routeLayers(Router& r, Server& s);

}  // namespace tarvel::api
