// Where the hub may connect when it reaches outside on someone's behalf: the webhook
// address check CheckURL, the rules for the addresses a connection may use, and the
// guard that applies a rule to an outgoing HTTP client. Webhook deliveries use them now;
// a plugin's outbound fetch shares them.
//
// An address check runs on IP addresses only; a host name is judged by the addresses
// it resolves to, after resolution, and the connection is then pinned to the addresses
// that were judged, so a name cannot resolve one way when checked and another way when
// dialled. The address actually dialled is checked once more, for every address tried
// and on every redirect hop, and no proxy from the environment is ever used (through a
// proxy the address dialled would be the proxy's). IPv4-mapped IPv6 addresses are
// judged as the IPv4 address they carry (base::ParseIP unwraps them).
//
// Thread-safe: no function keeps state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace tarvel::devapi {

// The host names under which the hub's own services reach each other.
inline constexpr std::string_view kServiceHosts[] = {"tarvel-core", "tarvel-web", "tarvel-agent",
                                                     "tarvel-intelligence", "tarvel-edge"};

// Checks a webhook address and returns it in its normal form (trimmed, the scheme in
// lower case, an empty fragment dropped). Refusals wrap invalid input (ErrInvalidInput):
//   "invalid input: the address must look like https://example.com/hook" for a text that
//     does not parse, a scheme other than http or https, no host, user information, a
//     fragment, or more than 500 bytes after trimming;
//   "invalid input: webhooks cannot call Tarvel itself" for localhost, a name ending in
//     ".localhost" and the names of kServiceHosts (in any letter case);
//   "invalid input: webhooks cannot call this machine or link-local addresses" for an
//     IP literal that WebhookAddressAllowed refuses.
// A host name is not resolved here.
base::Result<std::string> CheckURL(std::string_view text);

// False for the addresses a webhook must never reach: loopback, link-local unicast,
// link-local multicast, unspecified and every multicast address. Private networks are
// allowed.
bool WebhookAddressAllowed(const base::IPAddr& ip);

// An address inside a home or operator network, or one no Internet host has: private,
// loopback, link-local unicast, unspecified, and 0.0.0.0/8, 100.64.0.0/10,
// 198.18.0.0/15, 224.0.0.0/4, 240.0.0.0/4, ff00::/8, 64:ff9b::/96, 64:ff9b:1::/48 and
// 2002::/16 (the last three can carry an IPv4 address of any kind).
bool Internal(const base::IPAddr& ip);

// An Internet host's address: anything but Internal.
bool InternetAddressAllowed(const base::IPAddr& ip);

// The home-network host's address: Internal, but loopback (with the unspecified
// address, which reaches this machine too) only when allowLoopback is set.
bool LANAddressAllowed(const base::IPAddr& ip, bool allowLoopback);

// A rule for the addresses of an outward client.
struct OutwardRule {
  std::function<bool(const base::IPAddr&)> allowed;
  // The error text for an address the rule refuses, also for a dialled address that is
  // not an IP address at all.
  std::string refusal;
  // True: every address a name resolves to must be allowed, or the request fails with
  // refusal. False: refused addresses are left out, and the request fails only when
  // none is left.
  bool every = false;
};

// Applies rule to o: names resolve through lookup (base::SystemLookup when empty) and
// the connection is pinned to the allowed addresses; every dialled address is checked
// again; proxies from the environment are off. A name that does not resolve fails with
// "cannot resolve NAME". Refusals carry the code "refused".
void GuardConnections(base::HttpClientOptions& o, OutwardRule rule, base::LookupFn lookup = {});

}  // namespace tarvel::devapi
