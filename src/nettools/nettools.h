// The measurements behind the owner's network tools. Each runs at once on the calling
// thread with its own bound and reports a failed measurement as an error value; nothing
// is kept between calls but the ping sequence counter.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tarvel::nettools {

// A host or name the tools accept: not empty, under 254 bytes, and none of blank, '/',
// '?', '#', '@' and '\'.
bool hostOK(std::string_view host);

// host:port, the host in square brackets when it holds a colon.
std::string joinHostPort(std::string_view host, int port);

// text with the query of every occurrence of url cut off, for transport errors of
// requests whose query carries a token or a signature.
std::string withoutQuery(std::string text, const std::string& url);

// Milliseconds with microsecond resolution.
double millis(std::chrono::steady_clock::duration d);

// The record types lookup knows: "", "A", "AAAA", "CNAME", "MX", "TXT", "PTR".
bool knownType(std::string_view type);

struct LookupResult {
  std::vector<std::string> answers;
  std::string error;  // "" on success
};

// Looks name up for type (upper case) within ctx, through the system resolver when
// server is empty and otherwise by sending every query to server (an IP address) on
// port 53. Answers in the resolver's usual forms: names end in ".", MX as "PREF HOST",
// one TXT record's strings joined, CNAME as one answer (empty when it failed).
LookupResult lookup(const base::Context& ctx, const std::string& name, const std::string& type,
                    const std::string& server);

struct PortResult {
  bool open = false;
  std::string address;  // the connection's remote address
  std::string error;
};

// Opens a TCP connection to host:port within limit and closes it at once.
PortResult dialPort(const std::string& host, int port, std::chrono::milliseconds limit);

// The error text of ping4 where the system refuses unprivileged ICMP sockets.
inline constexpr std::string_view kPingNotAllowed =
    "ping is not allowed on this computer (ping sockets are off); use the port check instead";

// One ICMP echo to an IPv4 address; the round trip, or an error (code "not_allowed"
// with kPingNotAllowed when the system has ping sockets off).
base::Result<std::chrono::steady_clock::duration> ping4(const std::string& ipv4, std::chrono::milliseconds limit);

// The IPv4 addresses of host through the system resolver.
base::Result<std::vector<std::string>> resolve4(const std::string& host);

// The home's public address of one family ("tcp4" or "tcp6"), asked of the echo
// services in order; the last service's error when none answered with one.
base::Result<std::string> publicIP(const base::Context& ctx, const std::string& network,
                                   const std::vector<std::string>& services);

}  // namespace tarvel::nettools
