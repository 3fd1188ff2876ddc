// Network incidents: the hub's findings about the home network, computed afresh from
// the network world and what the home state store says of the home's devices and rooms
// each time they are asked for, never stored. Provider findings (a provider that cannot
// be read, an Internet uplink down, a router short of resources), several offline devices
// behind one access point that is down, the topology findings of topology.h, then the
// clients with a weak signal, with an unstable connection and new on the network.
//
// Thread-safe: the functions keep no state; networkIncidents takes the world's lock once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "netmodel/topology.h"
#include "netmodel/world.h"

namespace tarvel::netmodel {

// What the incidents read of the home: device names and online states, room names and
// the home's zone.
struct HomeFacts {
  std::map<std::string, std::string> Names;  // device id to name
  std::map<std::string, bool> Online;        // device id to the hub's own online state
  std::map<std::string, std::string> Rooms;  // room id to name
  base::TimeZone Zone;
};

// Thresholds of the client and router findings.
inline constexpr double kPressureMemPct = 90;
inline constexpr double kPressureTempC = 85;
inline constexpr int kWeakSignalDbm = -78;
inline constexpr int kUnstableReconnects = 6;
inline constexpr std::size_t kNamedAtMost = 8;

// The display name of a client: its bound device's name while CONFIRMED and known by a
// non-empty name, else its newest host name, else "client " and the first 6 characters
// of its id.
std::string clientLabel(const NetClient& c, const std::map<std::string, std::string>& deviceNames);

// {"zh", "en"} of a text.
base::Json textJson(const intel::Text& t);

// t as "HH:MM" in zone.
std::string clockText(const base::Time& t, const base::TimeZone& zone);

// The incidents of doc (the caller holds the world's lock); now is the time of
// computation.
std::vector<NetIncident> incidentsLocked(const NetDoc& doc, const HomeFacts& home, const base::Time& now);
std::vector<NetIncident> networkIncidents(const World& w, const HomeFacts& home);

}  // namespace tarvel::netmodel
