// The owner's network tools on the hub (routes_nettools.cc) and the public address that
// dynamic DNS shares with them.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The speed-test service's base address: Config::Hosts "speedtest", by default
// "https://speed.cloudflare.com".
std::string speedTestBase(const Server& s);

// The three address-echo services asked for one family ("tcp4" or "tcp6"): Config::Hosts
// "ipecho4" or "ipecho6" (three addresses separated by blanks), by default
// https://api4.ipify.org/, https://ifconfig.co/ip and https://ipv4.icanhazip.com/ (the
// "api6" and "ipv6" names for IPv6).
std::vector<std::string> echoServices(const Server& s, const std::string& network);

// Only people run the network tools and the outside-address check: a developer token or
// a service is answered 403 "forbidden" and false is returned.
bool toolsCaller(base::ResponseWriter& w, const base::Request& req);

// The home's public address of one family, as text: nettools::publicIP over
// echoServices.
base::Result<std::string> publicIP(const Server& s, const base::Context& ctx, const std::string& network);

}  // namespace tarvel::api
