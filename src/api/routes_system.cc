// Placeholder of the system and intelligence status routes.
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

void system(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }
void agentStatus(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }
void runtimeStats(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }
void intelligenceStatus(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }
void intent(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }

}  // namespace tarvel::api
