// Placeholder of the grants family.
#include "api/server.h"

namespace tarvel::api {

void routeGrants(Router&, Server&) {}

}  // namespace tarvel::api
