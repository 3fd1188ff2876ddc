// Web pages of add-ons and local components, opened through the hub under its sign-in
// but on a separate origin: the apps origin, a second listener of the hub (its own port,
// or a host name where configured, Config::AppsOrigin). Those pages run their own
// scripts, so they never share an origin with the hub's API: the hub's origin answers
// both families 307 to the same path and query on the apps origin (after the admin
// check), and the apps origin serves nothing else.
//
//   /api/v1/apps/{slug}/ingress/{path...}   an add-on's page, through the add-on
//                                           ingress service (app_ops.cc)
//   /api/v1/components/{id}/web/{path...}   a component's own web server
//
// Neither the hub's bearer token nor its session cookie reaches a page; an answer that
// tries to set the hub's session cookie loses that header. Requests stream both ways and
// WebSocket upgrades pass through. Stateless apart from the ingress key file; safe from
// any number of requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/relay.h"
#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

class Router;
class Server;

// The decoded rest of the path (the route's {path...}); none when it holds a ".." segment or the
// path as sent escaped a "/" there.
std::optional<std::string> proxiedRest(const base::Request& req);
// The request's headers for a page: hop-by-hop fields, Authorization, forwarding fields,
// Host, Content-Length and Accept-Encoding removed, the hub's session cookie taken out.
base::Headers proxiedHeaders(const base::Request& req);
// Sends the request to target with path (decoded; sent escaped) and the target's query
// joined with the request's, over HTTP or as a WebSocket, and streams the answer back.
void forwardPage(Server& s, base::ResponseWriter& w, base::Request& req, const RelayAddress& target,
                 const std::string& path, const std::string& targetQuery, base::Headers headers,
                 std::function<void(base::ResponseWriter&, const base::Error&)> unreachable);

// The component web proxy (apps origin).
void componentWeb(Server& s, base::ResponseWriter& w, base::Request& req);

// The hub origin's side of both families: 307 to the apps origin.
void appsOriginRedirect(Server& s, base::ResponseWriter& w, base::Request& req);
// Registers the component family on the hub's origin (the redirect).
void routeComponentWeb(Router& r, Server& s);
// The apps origin's whole handler: the two families and 404 for everything else.
base::Handler appsOriginHandler(Server& s);

}  // namespace tarvel::api
