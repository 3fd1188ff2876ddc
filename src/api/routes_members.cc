// Placeholder of the members family.
#include "api/server.h"

namespace tarvel::api {

void routeMembers(Router&, Server&) {}

}  // namespace tarvel::api
