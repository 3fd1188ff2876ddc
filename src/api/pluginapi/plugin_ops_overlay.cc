// The world overlay operation of the Plugin API: world.overlay.publish replaces every
// overlay the calling plugin has on the floor plan (world_overlay.h).
#include "api/ai.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "api/world_overlay.h"

namespace tarvel::api {

void overlayOps(Server& s, OpTable& t) {
  t["world.overlay.publish"] = [&s](const base::Context&, plugins::Session& session,
                                    const base::Json& args) -> base::Result<base::Json> {
    TRY(std::vector<WorldOverlay> overlays, readOverlays(args, session.ID(), roomNames(s), s.wallNow()));
    const std::size_t stored = worldOverlays().Replace(session.ID(), std::move(overlays));
    base::Json out = base::Json::Object();
    out.Set("ok", true);
    out.Set("overlays", static_cast<std::int64_t>(stored));
    return out;
  };
}

}  // namespace tarvel::api
