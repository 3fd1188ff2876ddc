// GET /api/v1/devices/latency at read level: the learned command latency of each device
// (api/notify.h deviceLatency) and the threshold of a slow one.
#include "api/guard.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

void latencyGet(Server& s, base::ResponseWriter& w, base::Request&) {
  std::shared_ptr<const notify::LatencyMap> stats = deviceLatency(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("devices", *stats);
    jw.Field("slowMs", notify::kSlowMs);
    jw.EndObject();
  });
}

}  // namespace

void routeDeviceLatency(Router& r, Server& s) {
  r.Handle("GET /api/v1/devices/latency", guardedRoute(s, auth::kScopeRead, latencyGet));
}

}  // namespace tarvel::api
