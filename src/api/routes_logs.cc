// Placeholder of the logs family.
#include "api/server.h"

namespace tarvel::api {

void routeLogs(Router&, Server&) {}

}  // namespace tarvel::api
