// Placeholder of the app link.
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

void appLink(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }

}  // namespace tarvel::api
