// The owner's guides: the map probes that try a provider before it is saved and size
// the offline map.
#include "api/guard.h"
#include "api/map.h"
#include "api/server.h"

namespace tarvel::api {

void routeGuides(Router& r, Server& s) {
  r.Handle("POST /api/v1/map/test", guardedRoute(s, auth::kScopeAdmin, mapTest));
  r.Handle("GET /api/v1/map/offline/estimate", guardedRoute(s, auth::kScopeAdmin, mapOfflineEstimate));
}

}  // namespace tarvel::api
