// The takeover routes, on the node that receives them (the home proxy never forwards
// paths under "/api/v1/cluster/"):
//   GET  /api/v1/cluster/takeover   the data node, the copy status and the best candidate
//   POST /api/v1/cluster/takeover   makes this node the data node (admin, not on the
//                                   local fallback); without quorum only with
//                                   {"force":true}
#include <string>

#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "api/takeover.h"
#include "base/json.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kBodyMax = 4096;

struct TakeoverAsk {
  bool force = false;
};
void jsonFields(base::JsonRecord& r, TakeoverAsk& v) { r.Name("api.takeoverAsk").Field("force", v.force); }

void clusterTakeoverInfo(Server& s, base::ResponseWriter& w, base::Request&) {
  if (clusterOff(s, w)) return;
  ClusterMembership& c = *s.Cluster;
  const std::string d = c.DataNode();
  takeover::CopyStatus copy;
  {
    Takeover& t = takeoverOf(s);
    std::lock_guard<std::mutex> l(t.copyMu);
    copy = t.copy;
  }
  const std::pair<std::string, bool> best = takeoverCandidate(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("dataNode", d).Field("self", c.Self()).Field("dataNodeStatus", c.Status(d));
    jw.Field("copyFrom", copy.from).Field("copySynced", copy.synced).Field("copyFiles", copy.files);
    if (!copy.downFrom.IsZero()) jw.Field("dataNodeDownSince", copy.downFrom);
    jw.Field("candidate", best.first).Field("quorum", best.second);
    jw.EndObject();
  });
}

void clusterTakeover(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (clusterOff(s, w)) return;
  if (dataNodeURL(s).empty()) {
    writeError(w, 409, "already", "this node already holds the home's data");
    return;
  }
  if (s.Cluster->Status(s.Cluster->DataNode()) == "ACTIVE") {
    writeError(w, 409, "data_node_alive", "the node holding the home's data is online");
    return;
  }
  // A node cut off from the rest could otherwise take over while the data node still
  // serves the others, and the Home would hold two diverging copies of its data.
  TakeoverAsk ask;
  if (base::Result<std::string> body = req.ReadBody(kBodyMax); body.ok() && !body->empty())
    (void)base::DecodeJson(*body, ask);
  if (!ask.force && !takeoverCandidate(s).second) {
    writeError(w, 409, "no_quorum", "too few nodes of the home agree: no quorum for a takeover from this node");
    return;
  }
  if (base::Status st = takeOver(s, "asked by the owner"); !st.ok()) {
    writeError(w, 500, "takeover_failed", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("dataNode", s.Cluster->Self());
    jw.EndObject();
  });
}

}  // namespace

void routeTakeover(Router& r, Server& s) {
  r.Handle("GET /api/v1/cluster/takeover", guardedRoute(s, auth::kScopeAdmin, clusterTakeoverInfo));
  r.Handle("POST /api/v1/cluster/takeover",
           s.need(auth::kScopeAdmin, writable(s, [&s](base::ResponseWriter& w, base::Request& req) {
                    clusterTakeover(s, w, req);
                  })));
}

}  // namespace tarvel::api
