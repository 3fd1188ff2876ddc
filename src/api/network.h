// The hub's glue of the home network model (netmodel/world.h): the server's one network
// world over network.json in the plugin directory on the live clock, the logging of its
// events into the event log, its snapshot and summary for replies, the incidents computed
// from it and the home's devices (netmodel/incidents.h), also as attention items, and one
// device's network state; the owner's network check, the restore of normal Internet,
// OpenWrt discovery and the assistant's network tools (network_consumer.cc,
// ai_tools_network.cc).
//
// Thread-safe: the world's lock is never held while the event log or the store is called,
// but by the restore, which holds it while it lists the plugins, appends its events and
// pushes them to inboxes (the world's lock first, theirs inside).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ai.h"
#include "api/reply.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "intel/attention.h"
#include "netmodel/check.h"
#include "netmodel/devstate.h"
#include "netmodel/incidents.h"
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

// What the network findings read of the home: device names and online states, room
// names and the home's zone; none when the store cannot list its devices.
std::optional<netmodel::HomeFacts> networkHome(Server& s);

// Device id to name of the home's devices; empty when the store cannot list them.
std::map<std::string, std::string> networkDeviceNames(Server& s);

// The network incidents of the world and the home; empty when the store cannot list its
// devices.
std::vector<netmodel::NetIncident> networkIncidents(Server& s);

// The home network's attention items: one per incident, in the same order, kind
// "network", notifying exactly the important ones.
std::vector<intel::AttentionItem> networkAttention(Server& s);

// The outcome and time of the device's newest ACTION_RESULT event of the past hour (the
// 500 newest looked at); empty without a live engine or such an event.
netmodel::LastAction lastActionOutcome(Server& s, const std::string& device);

// The device's network state (netmodel/devstate.h); none when the store has no such
// device. detail adds the client's addresses and host names.
std::optional<base::Json> deviceNetworkState(Server& s, const std::string& device, bool detail);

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

// The owner's overview of the network: the nine-member summary, providers, clients,
// incidents, router roles, local, undoAvailable and the privacy text.
base::Json networkOverview(Server& s);
// Whether the world holds a remembered decision state.
bool undoAvailable(Server& s);

// The owner's decisions. Errors carry the reply's status and code; a failed save of
// network.json is 500 "save_failed", the change kept in memory.
// Binds the client to the device ("" unbinds); another client CONFIRMED for the device
// becomes UNKNOWN without a device.
base::Status bindNetworkClient(Server& s, const std::string& client, const std::string& device);
// Marks the client as guest, ignore or known.
base::Status markNetworkClient(Server& s, const std::string& client, const std::string& mark);
// Places the node in the room ("" clears); the room is not checked here.
base::Status setNetworkNodeRoom(Server& s, const std::string& node, const std::string& room);

// The preview of a network write action, which this hub never carries out.
base::Result<base::Json> networkActionPreview(Server& s, const std::string& intent, const std::string& client,
                                              std::int64_t minutes);
// The names of the spatial rules whose JSON holds the device id in double quotes, in the
// rules' order; empty without a live engine.
std::vector<std::string> automationsUsing(Server& s, const std::string& device);

// Reads a network route's JSON body into target, at most 64 KiB: a longer body is answered
// 413 "too_large" and false returned; otherwise *decoded is the decoding's outcome (the
// content type checked), and the members that could not be read stay as they were.
template <typename T>
bool readNetBody(base::ResponseWriter& w, base::Request& req, T& target, base::Status* decoded) {
  base::Result<std::string> body = readJSONBytes(req, kBodyLimit + 1);
  if (body.ok() && body->size() > kBodyLimit) {
    writeError(w, 413, "too_large", "request body too large");
    return false;
  }
  if (!body.ok()) {
    *decoded = body.error();
    return true;
  }
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = true});
  *decoded = d.Decode(*body, target);
  return true;
}

}  // namespace tarvel::api

namespace tarvel::api {

// The hub's own probe of the Internet, replaceable (tests put a fake in before the hub
// serves); the built-in one below.
using InternetProbe = std::function<netmodel::ProbeResult(const base::Context& ctx)>;
extern InternetProbe internetProbe;
// Within one 4-second budget: TCP to 1.1.1.1, 223.5.5.5 and 8.8.8.8 on 443 until one
// connects, then three public names through the system resolver until one resolves.
netmodel::ProbeResult builtinInternetProbe(const base::Context& ctx);

// The owner's network check (netmodel/check.h) with the probe run under ctx.
base::Json networkCheck(Server& s, const base::Context& ctx);
// The diagnosis of the probe flags from the current findings.
base::Json diagnoseInternet(Server& s, const netmodel::ProbeResult& probe);
// The names of the home devices bound to network clients that the home sees offline.
std::vector<std::string> offlineLinked(Server& s);
// What restoring normal Internet does (preview: would do, changing nothing): the owner's
// side-router choices dropped with an undo point, and one NETWORK_RESTORE_REQUESTED event
// for every routing plugin.
base::Json restoreNormalInternet(Server& s, bool preview);

// Whether the address answers the ubus list call like OpenWrt (a JSON object with
// "jsonrpc" "2.0"), within 1.5 s.
bool probeOpenWrt(const base::Context& ctx, const std::string& address);
// The candidates that answered, as {address, kind "openwrt"}, in order of completion.
base::Json discoverOpenWrt(const base::Context& ctx, const std::vector<std::string>& addresses);

// The access points of every provider with their node's room and online clients, by id.
base::Json accessPointList(Server& s);
// The clients whose host names or bound device name hold the words, by id, at most limit.
base::Json findNetworkClients(Server& s, const std::string& query, std::size_t limit);

// The assistant's tool sets of the home network: the eight network tools, the seven
// topology tools (admin) and the check and restore preview.
std::vector<AiTool> networkTools(Server& s);
std::vector<AiTool> topologyTools(Server& s);
std::vector<AiTool> consumerNetworkTools(Server& s);

}  // namespace tarvel::api
