// The cluster routes: the node-task route, on which other nodes of the Home send tasks
// to this one. It has no route guard: the signature of the sealed body authenticates
// the sender.
#include "api/dispatch.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

bool clusterOff(const Server& s, base::ResponseWriter& w) {
  if (s.Cluster) return false;
  writeError(w, 404, "cluster_off", "the distributed runtime is not running on this node");
  return true;
}

void routeCluster(Router& r, Server& s) {
  r.Handle("POST /api/v1/node/task", [&s](base::ResponseWriter& w, base::Request& req) { nodeTask(s, w, req); });
}

}  // namespace tarvel::api
