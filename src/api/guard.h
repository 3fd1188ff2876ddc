// The route guard. need(scope, handler) wraps a route's handler so that it runs only
// for a caller with at least that scope: it finds the principal (the sign-in component,
// else, for a request issued in process, the principal its caller attached or the lab
// owner), refuses what the principal may not do, stops cross-site writes made with a
// browser cookie, keeps guests to their few routes and hands the principal to the
// handler, which reads it with principal().
//
// Refusals: 401 "unauthenticated" "sign in first"; 403 "forbidden" "not allowed for
// NAME"; 403 "cross_origin" "cross-site request refused" (a cookie principal, a method
// other than GET, another origin); 403 "guest" "guests can only see and control their
// own devices". Nothing of the request runs after a refusal.
//
// A principal of kind "token" (a developer token) takes the token path (tokenAdmitted
// and tokenServe, developer.h): refused there, or its handler run and the call logged.
//
// The guard keeps no state; each request gets its own copy of the principal.
#pragma once

#include <string>
#include <string_view>

#include "auth/principal.h"
#include "base/http.h"

namespace tarvel::api {

class Server;

// The request value that carries the principal behind the guard.
extern const base::RequestKey<auth::Principal> kPrincipalKey;

// The principal the guard put into the request, or nullptr before the guard.
const auth::Principal* principal(const base::Request& req);

// The name of that principal, "" before the guard (the "by" of change logs).
std::string callerName(const base::Request& req);

// The lab's owner: kind "service", id "lab", name "lab owner", scope admin. Accepted
// only for requests issued in process (inProcess), never over the network.
const auth::Principal& labPrincipal();

// The guarded handler of the route guard described above: a base::Guarded handler, so
// that the route table runs the check before the request's body is read.
base::Handler need(Server& s, auth::Scope least, base::Handler next);

// A route family's handler: the server, the reply writer and the request.
using RouteFn = void (*)(Server& s, base::ResponseWriter& w, base::Request& req);
// fn with the server bound, behind the server's route guard (Server::need) at least.
base::Handler guardedRoute(Server& s, auth::Scope least, RouteFn fn);

// Whether the request comes from the hub's own pages: with "Origin", its host and the
// Host header compared without case with their ports made explicit; without it, true
// unless "Sec-Fetch-Site" says anything but "same-origin".
bool sameOrigin(const base::Request& req);

// host with its port made explicit: "443" for the scheme "https", else "80"; IPv6
// addresses in brackets. A host that already has a port is returned unchanged.
std::string withPort(std::string_view host, std::string_view scheme);

// True when the request carries a cookie named "tarvel_session".
bool hasSessionCookie(const base::Request& req);

}  // namespace tarvel::api
