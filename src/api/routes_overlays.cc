// The world overlays clients draw over the floor plan: GET /api/v1/world/overlays lists
// the overlays of every running plugin (world_overlay.h).
#include "api/reply.h"
#include "api/server.h"
#include "api/world_overlay.h"

namespace tarvel::api {

void routeOverlays(Router& r, Server& s) {
  r.Handle("GET /api/v1/world/overlays", s.need(auth::kScopeRead, [&s](base::ResponseWriter& w, base::Request&) {
    std::vector<WorldOverlay> overlays = liveOverlays(s);
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("overlays", overlays);
      jw.EndObject();
    });
  }));
}

}  // namespace tarvel::api
