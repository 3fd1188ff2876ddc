// The hub's model of the home network as network providers (router plugins, the lab's
// synthetic router) report it. This is the model's first layer: per provider the last
// observation, merged by Ingest into the network events of the Internet uplink
// (WAN_DOWN, WAN_RECOVERED), and the incidents read from it as attention items
// (networkAttention: "wan_down" while a reachable provider reports its uplink down).
// Clients, access points and nodes are kept with the observation as reported.
//
// Thread-safe: one lock guards the observations and is never held while the event log
// or the store is called.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/attention.h"

namespace tarvel::api {

class Server;

struct NetWAN {
  std::optional<bool> Up;  // unknown when absent
  bool IPv4 = false;
  bool IPv6 = false;
  std::optional<bool> DNS;
  std::optional<std::int64_t> UptimeSec;
};

struct NetNode {
  std::string ID;
  std::string Name;
  std::string Role;
  bool Reachable = false;
};

struct NetAP {
  std::string ID;
  std::string Name;
  std::string Node;
  bool Up = false;
  std::string Band;
  int Channel = 0;  // 0: unknown
  std::vector<std::string> SSIDs;
};

struct NetClientObs {
  std::string MAC;
  std::string Hostname;
  std::string IP;
  std::string ClientID;
  std::string Conn;  // "wifi" or "wired"
  std::string AP;
  std::string SSID;
  std::optional<int> Signal;  // dBm
  std::optional<std::int64_t> RxBytes;
  std::optional<std::int64_t> TxBytes;
  bool Online = false;
};

// One provider's full report of the network it manages.
struct NetObservation {
  std::string Provider;
  std::string Site;
  base::Time At;
  bool Reachable = false;
  std::vector<std::string> Partial;  // sections the provider could not read
  std::optional<NetWAN> WAN;
  std::vector<NetNode> Nodes;
  std::vector<NetAP> APs;
  std::vector<NetClientObs> Clients;
};

// One network event that an observation implies.
struct NetEvent {
  std::string Type;  // "WAN_DOWN", "WAN_RECOVERED"
  std::string Room;
  std::vector<std::string> Devices;
  std::map<std::string, base::Json> Data;
};

class NetWorld {
 public:
  // The home device bound to a network client id, when the binding is confirmed.
  using DeviceLookup = std::function<std::optional<std::string>(const std::string& clientID)>;

  // Merges the observation into the model and returns the events it implies, in the
  // order raised. The WAN events need a known up flag in this and the provider's
  // previous reachable report.
  std::vector<NetEvent> Ingest(const DeviceLookup& lookup, const NetObservation& obs);

  // The incidents as attention items: per provider in id order, "wan_down" (key
  // "net:wan:" + provider) while its last reachable report has the uplink down.
  std::vector<intel::AttentionItem> Attention() const;
  // The names of the providers that have reported, in name order.
  std::vector<std::string> ProviderNames() const;

 private:
  struct Provider {
    NetObservation last;  // the last reachable report
    base::Time lastOk;
    bool reachable = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Provider> providers_;  // guarded by mu_
};

// The home network's attention items (NetWorld::Attention of the server's model).
std::vector<intel::AttentionItem> networkAttention(Server& s);

// Appends each event to the live engine's event log as a home event ("nev_" + 16 hex
// digits, the event's type, room and devices, now, source "network:" + provider, the
// provider and the event's data as payload); nothing without a live engine.
void recordNetEvents(Server& s, const std::string& provider, const std::vector<NetEvent>& events);

}  // namespace tarvel::api
