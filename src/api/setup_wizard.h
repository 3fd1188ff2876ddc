// First-run setup as the hub's routes see it: the wizard's step, whether a request comes
// from the home network, and whether this hub can be claimed from an app now.
//
// The wizard (routeSetup in routes_setup.cc) creates the administrator with the
// installer's one-time setup code, records where Home Assistant runs (queueing the host
// action for it) and completes setup; its state is the setup store's "setup.json". A
// new hub at home can instead be claimed from the companion app on the home network
// within 30 minutes of its start, and apps pair by signing in with an account or from
// another device of the same person (routeClaim, same file).
//
// Creating the administrator, by the wizard or a claim, holds Server::setupMu from the
// test for an existing administrator through consuming the code, so that of two racing
// requests exactly one succeeds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/http.h"

namespace tarvel::api {

class Server;
class Router;

// How long after the hub's start a claim is accepted.
inline constexpr auto kClaimWindow = std::chrono::minutes(30);

// The wizard's step: "admin", "homeassistant", "connect" or "done".
std::string setupStep(const Server& s);

// Whether ip is a loopback, private or link-local unicast address (IPv4 written in IPv6
// form counts as IPv4); false for text that is not an address.
bool homeNetworkAddress(std::string_view ip);
// homeNetworkAddress of the caller's address (ClientIP of the sign-in component).
bool homeNetwork(const Server& s, const base::Request& req);

// Whether the caller could claim this hub now: at home, setup open, no administrator,
// within the claim window, from the home network, with a writable pairing store and
// not part of a multi-node home.
bool claimable(const Server& s, const base::Request& req);

void routeSetup(Router& r, Server& s);  // the setup wizard under /api/v1/setup
void routeClaim(Router& r, Server& s);  // claiming a new hub, account sign-in and clone

}  // namespace tarvel::api
