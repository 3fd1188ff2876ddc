// The hub's glue of the home network model (netmodel/world.h): the server's one network
// world over network.json in the plugin directory on the live clock, the logging of its
// events into the event log, its snapshot and summary for replies, and the incidents read
// from it as attention items (networkAttention: "wan_down" while a provider's last good
// report has the uplink down).
//
// Thread-safe: the world's lock is never held while the event log or the store is called.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "intel/attention.h"
#include "netmodel/world.h"

namespace tarvel::api {

class Server;

using netmodel::NetAP;
using netmodel::NetClientObs;
using netmodel::NetEvent;
using netmodel::NetNode;
using netmodel::NetObservation;
using netmodel::NetWAN;

// The server's world (Server::network makes it once): over network.json in pluginDir(),
// in memory only without a plugin directory, on the live clock.
std::shared_ptr<netmodel::World> makeNetWorld(Server& s);

// The home network's attention items.
std::vector<intel::AttentionItem> networkAttention(Server& s);

// Appends each event straight to the live engine's event store as a home event ("nev_" +
// 16 hex digits, the event's type, room and devices, now on the live clock, source
// "network:" + provider, the provider and the event's payload), past the engine's
// derivers and handlers; nothing without a live engine.
void recordNetEvents(Server& s, const std::string& provider, const std::vector<NetEvent>& events);

// The world for display: providers by id with status, last good time, WAN, nodes with
// the owner's rooms, access points and partial parts; every client by id; local and note.
base::Json networkSnapshot(Server& s);

// Counts and flags of the network without any address or name (network.summary).
base::Json networkSummary(Server& s);

}  // namespace tarvel::api
