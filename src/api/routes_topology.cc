// The router roles of the home network (netmodel/topology.h) at admin level: GET
// /api/v1/network/topology lists every reported node's deployment profile, the DHCP
// servers seen and the six modes the owner may set; PUT /api/v1/network/nodes/{id}/mode
// records the owner's mode of a node ("" clears it), which undo takes back.
#include "api/guard.h"
#include "api/network.h"
#include "api/reply.h"
#include "api/server.h"
#include "netmodel/topology.h"

namespace tarvel::api {

namespace {

struct ModeBody {
  std::string Mode;
};
void jsonFields(base::JsonRecord& r, ModeBody& x) { r.Name("api.ModeBody").Field("mode", x.Mode); }

void topologyGet(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<netmodel::NetDeploymentProfile> nodes = netmodel::deploymentProfiles(s.network());
  base::Json dhcp = netmodel::dhcpTopology(s.network());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("nodes", nodes);
    jw.Field("dhcp", dhcp);
    jw.Field("modes", netmodel::deploymentModes());
    jw.EndObject();
  });
}

void nodeModePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A body that cannot be read changes nothing: clearing the owner's mode takes an
  // explicit empty mode.
  ModeBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (base::Status st = netmodel::setNodeMode(s.network(), req.PathValue("id"), body.Mode); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::Json ok = base::Json::Object();
  ok.Set("ok", true);
  writeJSON(w, 200, ok);
}

}  // namespace

void routeTopology(Router& r, Server& s) {
  r.Handle("GET /api/v1/network/topology", guardedRoute(s, auth::kScopeAdmin, topologyGet));
  r.Handle("PUT /api/v1/network/nodes/{id}/mode", guardedRoute(s, auth::kScopeAdmin, nodeModePut));
}

}  // namespace tarvel::api
