// Finding OpenWrt routers on the home network: the default gateway from the kernel's
// routing table, the test for private (or loopback) addresses, and the list of
// candidates to probe. The probing itself is the hub's (api/network.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::netmodel {

// The probe request: a ubus JSON-RPC "list" of every object with the anonymous session.
inline constexpr std::string_view kUbusListBody =
    R"({"jsonrpc":"2.0","id":1,"method":"list","params":["00000000000000000000000000000000","*"]})";

// The IPv4 default gateway in a routing table of /proc/net/route's form, dotted; "" when
// none.
std::string defaultGatewayIn(std::string_view table);
// The same of the system's /proc/net/route; "" when it cannot be read.
std::string defaultGateway();

// Whether the host part of address (with or without a port) is a private or loopback IP
// address.
bool privateHost(std::string_view address);

// At most 10 addresses to probe, each once and only private ones: the caller's, the
// gateway, the gateway's .1, .2, .3 and .254 neighbours, then the common router
// addresses.
std::vector<std::string> discoveryCandidates(const std::vector<std::string>& given, const std::string& gateway);

}  // namespace tarvel::netmodel
