// The hub's side of device federation and device paths (federation/): the devices
// stream this node serves to the other nodes of its Home, the followers of theirs, the
// Home's merged and grouped device and room lists, and actions on a grouped device or
// on a device another node owns.
//
// Without a cluster store nothing is followed or served: rawHomeDevices is the store's
// list, grouping leaves it as it is, homeRooms is the store's rooms, every lookup of a
// federated device finds nothing and mergedEvents passes every event unchanged (through
// a queue and a task of its own).
//
// Followers: one task per followed node, started for every other member with an
// address when the cluster store is attached (attachFederation) and when gossip
// changes the membership (fedSyncMembers), and stopped when the member leaves; a
// takeover's seeding (fedSeed) starts one as well. They end with the node links
// (closeNodeLinks). The stream server is serveDeviceStream (node_channel.h).
//
// Thread-safe; the lock order is the group index, then the store, the federation
// state, the path statistics, the peer set and the cluster store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/dispatch.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "federation/federation.h"
#include "federation/layers.h"
#include "federation/merged.h"
#include "federation/paths.h"
#include "model/device.h"
#include "store/store.h"
#include "tnp/session.h"

namespace tarvel::api {

class Server;

// The state the node layer keeps for federation and paths.
struct DeviceFederation {
  explicit DeviceFederation(Server& s);
  federation::State state;
  federation::PathStats paths;
  federation::GroupIndex index;
  federation::LayerCache layers;
};

// The server's federation state, made on first use; kept by the node layer, which
// stops its followers with the node links (node_channel.cc).
DeviceFederation& deviceFederation(Server& s);
// Called when the cluster store is attached, before the hub serves: gives the shared
// action executor its hooks for grouped and federated devices (unless some are set)
// and starts following the other members.
void attachFederation(Server& s);

// Whether this node offers its devices: a cluster store exists, this node is a member
// and its policy does not keep its devices to itself.
bool sharesDevices(Server& s);
// Starts following node when it is not followed yet, with devices as its offline ones
// (nothing at all when devices is empty).
void fedSeed(Server& s, const std::string& node, std::vector<model::Device> devices);
// Follows every other member with an address that is not followed yet, and stops
// following nodes that are no longer members.
void fedSyncMembers(Server& s);

// The federated devices of the room and of the type (each when not empty).
std::vector<model::Device> fedDevices(Server& s, std::string_view room, std::string_view type);
// The federated device with that id and its node.
std::optional<std::pair<std::string, model::Device>> fedDevice(Server& s, std::string_view id);
// This node's store devices (stamped with this node's id in a Home of several nodes)
// plus the federated ones, sorted by room, name and id when any was added.
base::Result<std::vector<model::Device>> rawHomeDevices(Server& s, std::string_view room, std::string_view type);

// Runs the action on the owning node as the task "device.action" under 15 seconds: the
// device as that node now holds it (stamped with its id), or none when its answer holds
// none. Errors: "that node is not in this home any more", the task's error.
base::Result<std::optional<model::Device>> fedAction(Server& s, const base::Context& ctx, const std::string& node,
                                                     const std::string& deviceID, const std::string& action,
                                                     const base::Json& params, const std::string& via,
                                                     const std::string& by);
// The device action route's part for a device only node holds.
void fedDeviceAction(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& node,
                     const model::Device& dev);
// Appends the home event of an action run on another node (only with a live engine).
void recordFedAction(Server& s, const std::string& action, const std::string& via, const base::Status& err,
                     const model::Device& dev);
// Adds the task "device.action".
void fedTaskDefs(Server& s, TaskDefs& defs);

// The Home's devices grouped, and the members of each group.
federation::Grouping groupDevices(Server& s, const std::vector<model::Device>& list);
// The members of the group with that id; empty for any other id or when the list
// cannot be read.
std::vector<model::Device> deviceMembers(Server& s, const std::string& id);
// The group the device belongs to, or "".
std::string grouped(Server& s, const std::string& id, bool force);
// The expected latency of a path and whether it is an estimate.
std::pair<double, bool> pathLatency(Server& s, const std::string& deviceID, const std::string& node);
// The round trip of the live peer session to node in milliseconds; 0 when unknown.
double sessionRTT(Server& s, std::string_view node);
// Runs the action over the members' paths; the member used, or the error.
federation::PathResult actOnPaths(Server& s, const base::Context& ctx, const std::vector<model::Device>& members,
                                  const std::string& action, const base::Json& params, const std::string& via,
                                  const std::string& by);
// The device action route's part for a grouped device.
void deviceActionPaths(Server& s, base::ResponseWriter& w, base::Request& req,
                       const std::vector<model::Device>& members, const model::Device& group);

// The event as the Home's grouped list shows it.
store::Event mergedEvent(Server& s, store::Event e);
// A store subscription relayed through mergedEvent (see federation/merged.h).
std::pair<federation::MergedQueuePtr, std::function<void()>> mergedEvents(Server& s, store::EventQueuePtr in,
                                                                    std::function<void()> unsubscribe);

}  // namespace tarvel::api
