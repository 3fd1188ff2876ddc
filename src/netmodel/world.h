// The network world: the hub's model of the home network as network providers (router
// plugins, the lab's synthetic router) report it. Per provider the last good
// observation; every client ever seen under a stable client id (clientID of its MAC);
// the owner's decisions about the network (node rooms and modes, side-router routing,
// client bindings and marks) with an undo list of the last 20 decision states.
//
// Ingest merges one provider's full observation and returns the network events it
// implies (the twelve kEvent* types). The whole document lives in network.json in the
// plugin directory, written whole after every change as compact JSON with sorted map
// keys; a missing, undecodable file or one without a clients map gives an empty world,
// replaced at the next save.
//
// Thread-safe: one lock guards the whole document. Read and Change run a function under
// it; a function ending in Locked expects the caller to hold it (inside Change). The lock
// is never held while anything outside this file is called, but the given functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::netmodel {

struct NetWAN {
  std::optional<bool> Up;  // absent when unknown
  bool IPv4 = false;
  bool IPv6 = false;
  std::optional<bool> DNS;
  std::optional<std::int64_t> UptimeSec;
};
void jsonFields(base::JsonRecord& r, NetWAN& x);

// What a node reports about its own routing (read by the router roles, topology.h).
struct NetNodeEvidence {
  bool HasWan = false;
  bool WanUp = false;
  bool WanPrivate = false;
  std::string WanSubnet;
  std::string LanAddress;
  int LanPrefix = 0;
  std::string LanProto;  // "dhcp": from upstream
  std::string DefaultGateway;
  std::string DefaultVia;
  std::optional<bool> DhcpServer;
  std::optional<bool> Nat;
  std::string NatZone;
  bool Wifi = false;
};
void jsonFields(base::JsonRecord& r, NetNodeEvidence& x);

struct NetNode {
  std::string ID;
  std::string Name;
  std::string Role;  // the provider's word, such as "router"
  std::string Model;
  std::string Firmware;
  bool Reachable = false;
  std::optional<std::int64_t> UptimeSec;
  std::optional<double> Load1;
  std::optional<double> MemUsedPct;
  std::optional<double> TempC;
  std::string Room;  // in snapshots the owner's room
  std::optional<NetNodeEvidence> Deployment;
};
void jsonFields(base::JsonRecord& r, NetNode& x);

struct NetAP {
  std::string ID;
  std::string Name;
  std::string Node;  // the node that carries it
  bool Up = false;
  std::string Band;
  int Channel = 0;  // 0: unknown
  std::vector<std::string> SSIDs;
};
void jsonFields(base::JsonRecord& r, NetAP& x);

// A client as one observation reports it.
struct NetClientObs {
  std::string MAC;  // required for the client to count
  std::string Hostname;
  std::string IP;
  std::string ClientID;  // accepted, not used
  std::string Connection;  // "wifi", "wired" or another word of the provider
  std::string AP;
  std::string SSID;
  std::optional<int> RSSI;  // dBm
  std::optional<std::int64_t> RxBytes;
  std::optional<std::int64_t> TxBytes;
  bool Online = false;
};
void jsonFields(base::JsonRecord& r, NetClientObs& x);

// One provider's full report of the network it manages.
struct NetObservation {
  std::string Provider;  // set by the hub, never taken from the report
  std::string Site;
  base::Time At;  // the time of merging when zero
  bool Reachable = false;
  std::vector<std::string> Partial;  // parts the provider could not read this time
  std::optional<NetWAN> WAN;
  std::vector<NetNode> Nodes;
  std::vector<NetAP> APs;
  std::vector<NetClientObs> Clients;  // null in a stored copy
};
void jsonFields(base::JsonRecord& r, NetObservation& x);

// A client as the world keeps it.
struct NetClient {
  std::string ID;  // "nc_" + 12 hex digits
  std::string MAC;  // normalised
  bool RandomizedMAC = false;
  std::vector<std::string> Hostnames;  // newest last, at most 5
  std::string IP;
  std::string Connection;
  std::string AP;
  std::string SSID;
  std::optional<int> RSSI;
  bool Online = false;
  base::Time FirstSeen;
  base::Time LastSeen;  // zero when never seen online
  std::string Provider;  // the provider that reported it last
  int Reconnects = 0;  // comebacks within the 24 hours before the last listing
  std::string Device;
  std::string BindStatus = "UNKNOWN";  // UNKNOWN, LIKELY, AMBIGUOUS, CONFIRMED
  std::string Suggestion;  // only when LIKELY
  bool Guest = false;
  bool New = false;
  bool Ignored = false;
  std::vector<base::Time> ReconnectAt;  // in memory only
};
void jsonFields(base::JsonRecord& r, NetClient& x);

struct ProviderState {
  NetObservation Obs;  // the last reachable observation, without its clients
  base::Time LastOk;   // zero when never reachable
  bool Reachable = false;
};
void jsonFields(base::JsonRecord& r, ProviderState& x);

struct ClientDecisions {
  std::string Device;
  std::string BindStatus;
  std::string Suggestion;
  bool Guest = false;
  bool Ignored = false;
  bool New = false;
};
void jsonFields(base::JsonRecord& r, ClientDecisions& x);

// One remembered decision state.
struct NetDecisions {
  base::Time At;
  std::string Label;  // what was about to change
  std::map<std::string, std::string> NodeModes;
  std::map<std::string, std::string> NodeRooms;
  std::map<std::string, std::string> Managed;
  std::map<std::string, ClientDecisions> Clients;
};
void jsonFields(base::JsonRecord& r, NetDecisions& x);

// The document of network.json.
struct NetDoc {
  int SchemaVersion = 1;
  std::map<std::string, ProviderState> Providers;
  std::map<std::string, NetClient> Clients;
  std::map<std::string, std::string> NodeRooms;
  std::map<std::string, std::string> NodeModes;  // node id to the owner's mode
  std::map<std::string, std::string> Managed;    // client id to side-router node id
  std::vector<NetDecisions> Undo;                // oldest first, at most kUndoDepth
};
void jsonFields(base::JsonRecord& r, NetDoc& x);

// The network event types.
inline constexpr std::string_view kProviderUnavailable = "NETWORK_PROVIDER_UNAVAILABLE";
inline constexpr std::string_view kProviderRecovered = "NETWORK_PROVIDER_RECOVERED";
inline constexpr std::string_view kWanDown = "WAN_DOWN";
inline constexpr std::string_view kWanRecovered = "WAN_RECOVERED";
inline constexpr std::string_view kAPDown = "AP_DOWN";
inline constexpr std::string_view kAPRecovered = "AP_RECOVERED";
inline constexpr std::string_view kClientNew = "CLIENT_NEW";
inline constexpr std::string_view kClientRoamed = "CLIENT_ROAMED";
inline constexpr std::string_view kClientDisconnected = "CLIENT_DISCONNECTED";
inline constexpr std::string_view kNetworkDegraded = "NETWORK_DEGRADED";
inline constexpr std::string_view kClientConnected = "CLIENT_CONNECTED";
inline constexpr std::string_view kReconnectStorm = "NETWORK_RECONNECT_STORM";

// One network event an observation implies (in memory only).
struct NetEvent {
  std::string Type;
  std::string Room;
  std::vector<std::string> Devices;
  std::map<std::string, base::Json> Payload;
};

inline constexpr std::size_t kUndoDepth = 20;
inline constexpr std::size_t kMaxHostnames = 5;
inline constexpr std::size_t kPruneAbove = 2000;
// More clients than this falling off (coming back) in one report are one event.
inline constexpr std::size_t kStormAbove = 10;

// The MAC text normalised: "-" as ":", "." removed, lower case, parsed as 6, 8 or 20
// octets; the cleaned text itself when it does not parse.
std::string normMAC(std::string_view mac);
// "nc_" and the first 6 bytes of the SHA-256 of normMAC(mac), as hex.
std::string clientID(std::string_view mac);
// Whether the normalised MAC parses and its locally administered bit is set.
bool randomizedMAC(std::string_view mac);

class World {
 public:
  // Loads the document of path ("": memory only, nothing is ever written). now gives
  // the current time for merges and pruning.
  World(std::string path, std::function<base::Time()> now);

  struct Ingested {
    std::vector<NetEvent> events;  // in the order raised
    base::Status saved;            // the save of the merged document
  };
  // Merges one provider's observation (obs.Provider is its id) under the lock and saves.
  // A client's bound device is its device while it is CONFIRMED.
  Ingested Ingest(NetObservation obs);

  // Runs f(const NetDoc&) under the lock and returns what it returns.
  template <typename F>
  auto Read(F&& f) const {
    std::lock_guard<std::mutex> g(mu_);
    return f(static_cast<const NetDoc&>(doc_));
  }
  // Runs f(NetDoc&) under the lock; the function calls SaveLocked and RememberLocked.
  template <typename F>
  auto Change(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(doc_);
  }

  // Writes the whole document (nothing without a path). Caller holds the lock.
  base::Status SaveLocked();
  // Appends the current decision state to the undo list; does not save.
  void RememberLocked(std::string label);
  // Restores the newest remembered state and saves; "" when there was none.
  std::string Undo();
  // Empties the whole document and saves it (the privacy page's forget).
  base::Status Reset();

  const std::string& path() const { return path_; }
  base::Time now() const { return now_(); }
  // The ids of the providers that have reported, in byte order.
  std::vector<std::string> ProviderNames() const;

 private:
  const std::string path_;
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;
  NetDoc doc_;  // guarded by mu_
};

}  // namespace tarvel::netmodel
