// One home device's network state: the network client bound to it, its access point and
// signal, whether the router sees it, next to whether the device works in the hub, with a
// one-sentence explanation of which side most likely causes trouble. It never blames
// Wi-Fi while the router still sees the device connected.
//
// Thread-safe: deviceNetworkState holds the world's lock only while it copies.
#pragma once

#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "netmodel/world.h"

namespace tarvel::netmodel {

// The device as the hub knows it.
struct DeviceFacts {
  std::string ID;
  std::string Name;
  bool Online = false;
};

// The device's most recent action result of the past hour; Outcome "" when none.
struct LastAction {
  std::string Outcome;
  base::Time At;
};

// The signal word of a strength in dBm: good, fair, weak or poor.
std::string signalWord(int rssi);

// The explanation object {kind, text, evidence}; client and ap may be null.
base::Json explainConnectivity(bool functionalOnline, const NetClient* client, const NetAP* ap, bool providerReachable,
                               const LastAction& last, const base::TimeZone& zone);

// The state object of the device; detail adds the client's mac, ip and host names.
base::Json deviceNetworkState(const World& w, const DeviceFacts& device, bool detail, const LastAction& last,
                              const base::TimeZone& zone);

}  // namespace tarvel::netmodel
