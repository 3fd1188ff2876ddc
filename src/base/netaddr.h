// IP addresses as the hub's outward checks see them, and name resolution.
//
// IPAddr is one IPv4 or IPv6 address. ParseIP reads the plain texts ("192.168.1.20",
// "fe80::1"; no brackets, no zone, no port) and unwraps an IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1") into the IPv4 address it carries, so every check sees the
// address a connection would really reach. The predicates follow the usual address
// classes; Prefix tests membership of a network written as "10.0.0.0/8".
//
// LookupFn is the resolver seam: the outward HTTP clients resolve through it, tests put
// a table of names in its place. SystemLookup asks the system's resolver (getaddrinfo,
// so /etc/hosts counts) and gives up when the context ends.
//
// Thread-safe: no function keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarvel::base {

struct IPAddr {
  // IPv4 addresses use the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // "127.0.0.1", "fe80::1": the shortest standard text.
  std::string String() const;
  bool operator==(const IPAddr&) const = default;

  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsUnspecified() const;         // 0.0.0.0, ::
  bool IsLinkLocalUnicast() const;    // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16
  bool IsMulticast() const;           // 224.0.0.0/4, ff00::/8
  bool IsPrivate() const;             // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
};

// The address of an IP text, or none. IPv4-mapped IPv6 addresses come back as IPv4.
std::optional<IPAddr> ParseIP(std::string_view text);

// A network: an address and the number of leading bits that count.
struct IPPrefix {
  IPAddr base;
  int bits = 0;
  // Whether ip is in the network; an IPv4 address is never in an IPv6 network.
  bool Contains(const IPAddr& ip) const;
};

// "10.0.0.0/8", "64:ff9b::/96"; none for anything else.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

// The addresses of this machine's network interfaces (loopback included), each once;
// the system's error when they cannot be listed.
Result<std::vector<IPAddr>> LocalAddresses();

// Resolves a host name to its addresses; an error when it has none.
using LookupFn = std::function<Result<std::vector<IPAddr>>(const Context& ctx, std::string_view host)>;

// The system's resolver. Errors: "lookup NAME: no such host" and the resolver's other
// texts; the context's error when it ends first.
Result<std::vector<IPAddr>> SystemLookup(const Context& ctx, std::string_view host);

}  // namespace tarvel::base
