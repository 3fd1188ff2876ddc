// GET /api/v1/cluster/endpoints (read): every address at which the Home answers, for an
// app to pick one that works from where it is. Any node answers it, also a hub without
// a cluster, whose list is its own address followed by the outside addresses.
#include <algorithm>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/remote_access.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

// The outside endpoints without the one this request came in on.
std::vector<Endpoint> remoteEndpointsExcept(Server& s, const base::Request& req, const std::string& here) {
  std::vector<Endpoint> out = remoteEndpoints(s, req.ctx);
  std::erase_if(out, [&](const Endpoint& e) { return e.URL == here; });
  return out;
}

void endpointsGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::vector<Endpoint> list = homeEndpoints(s, req);
  const std::string id = s.homeID();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("homeId", id).Field("endpoints", list);
    jw.EndObject();
  });
}

}  // namespace

std::vector<Endpoint> homeEndpoints(Server& s, const base::Request& req) {
  const std::string here = publicURL(req);
  std::vector<Endpoint> out;
  if (!s.Cluster || s.Cluster->Standalone()) {
    out.push_back(Endpoint{.URL = here, .Status = "ACTIVE", .Self = true, .DataNode = true});
  } else {
    const std::string self = s.Cluster->Self(), data = s.Cluster->DataNode();
    std::vector<Endpoint> active, rest;
    for (const ClusterMember& m : s.Cluster->Members()) {
      const bool isSelf = m.ID == self;
      Endpoint e{.Node = m.ID,
                 .Name = m.Name,
                 .URL = isSelf ? here : m.URL,
                 .Status = s.Cluster->Status(m.ID),
                 .Self = isSelf,
                 .DataNode = m.ID == data};
      if (e.URL.empty()) continue;
      if (isSelf) out.push_back(std::move(e));
      else if (e.Status == "ACTIVE") active.push_back(std::move(e));
      else rest.push_back(std::move(e));
    }
    out.insert(out.end(), active.begin(), active.end());
    out.insert(out.end(), rest.begin(), rest.end());
  }
  std::vector<Endpoint> outside = remoteEndpointsExcept(s, req, here);
  out.insert(out.end(), outside.begin(), outside.end());
  return out;
}

void routeEndpoints(Router& r, Server& s) {
  r.Handle("GET /api/v1/cluster/endpoints", guardedRoute(s, auth::kScopeRead, endpointsGet));
}

}  // namespace tarvel::api
