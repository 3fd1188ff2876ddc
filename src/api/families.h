// The route families of the hub, in the one fixed order in which the route table
// registers them: after the hub's own routes and before the "/api/" fallback. Each
// family has a registrar that puts its routes on the table, most of them behind the
// route guard (Server::need) at the least scope each route requires; the few routes a
// family registers without the guard check their callers on their own and are listed
// here, so a test can hold every built family to its list. Two single routes (the node
// tunnel and the app link) sit between the families, also without the guard.
//
// A family that is not built yet keeps its row, with no registrar and so no routes;
// building it means writing `void routeFoo(Router&, Server&)` in its own routes_foo.cc
// and naming it in its row of families.cc.
#pragma once

#include <string_view>
#include <vector>

#include "api/router.h"

namespace tarvel::api {

class Server;

using Registrar = void (*)(Router&, Server&);

struct Family {
  int order = 0;                            // 1 to 114; 0 for the two single routes
  std::string_view name;                    // the registrar's name, or the single route's handler
  std::vector<std::string_view> paths;      // the path prefixes of the family's routes
  std::vector<std::string_view> unguarded;  // the routes registered without the route guard
  Registrar registrar = nullptr;            // nullptr while the family is not built
};

// Every family and single route, in registration order. The table is fixed data; read
// it from any thread.
const std::vector<Family>& routeFamilies();

// Registers the app link's single route ("GET /api/v1/app/link"), without the guard.
void appLinkRoute(Router& r, Server& s);

// The reads other parts of the hub (the assistant's tools among them) call in process,
// as stand-ins answering 503 "unavailable" for each that no family serves yet. Registered
// after the families, so a built family's own route always wins.
const std::vector<std::string_view>& standInRoutes();
void routeStandIns(Router& r, Server& s);

// A request that a pattern matches: wildcards filled in, a bare pattern asked with GET,
// a subtree pattern asked one segment below.
base::Request sampleRequest(std::string_view pattern);

}  // namespace tarvel::api
