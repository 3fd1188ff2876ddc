// The router roles of the home network (netmodel/topology.h) at admin level: GET
// /api/v1/network/topology lists every reported node's deployment profile, the DHCP
// servers seen and the six modes the owner may set; PUT /api/v1/network/nodes/{id}/mode
// records the owner's mode of a node ("" clears it), which undo takes back. A client's
// routing path (GET .../clients/{id}/path), the preview of routing it through a side
// router (POST .../route/preview) and the owner's choice of side router (PUT .../route),
// kept as intent only.
#include "api/guard.h"
#include "api/network.h"
#include "api/reply.h"
#include "api/server.h"
#include "netmodel/paths.h"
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

void pathGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Result<base::Json> out = netmodel::diagnoseRoutingPath(s.network(), networkDeviceNames(s), req.PathValue("id"));
  if (!out.ok()) {
    writeError(w, 404, "not_found", out.error().message());
    return;
  }
  writeJSON(w, 200, *out);
}

struct NodeBody {
  std::string Node;
};
void jsonFields(base::JsonRecord& r, NodeBody& x) { r.Name("api.NodeBody").Field("node", x.Node); }

// A route body that cannot be decoded counts as the main router.
bool nodeBody(base::ResponseWriter& w, base::Request& req, NodeBody& body) {
  base::Status decoded;
  if (!readNetBody(w, req, body, &decoded)) return false;
  if (!decoded.ok()) body = NodeBody{};
  return true;
}

void routePreviewPost(Server& s, base::ResponseWriter& w, base::Request& req) {
  NodeBody body;
  if (!nodeBody(w, req, body)) return;
  base::Result<base::Json> out = netmodel::previewBypass(s.network(), req.PathValue("id"), body.Node);
  if (!out.ok()) {
    writeError(w, 404, "not_found", out.error().message());
    return;
  }
  writeJSON(w, 200, *out);
}

void routePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  NodeBody body;
  if (!nodeBody(w, req, body)) return;
  base::Status st = netmodel::setManaged(s.network(), req.PathValue("id"), body.Node);
  if (!st.ok()) {
    if (st.error().code() == "save_failed")
      writeError(w, 500, "save_failed", st.error().message());
    else
      writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::Json ok = base::Json::Object();
  ok.Set("ok", true);
  ok.Set("applied", false);
  ok.Set("note", "recorded as your intent; network write actions are off, so nothing changed on the network");
  writeJSON(w, 200, ok);
}

}  // namespace

void routeTopology(Router& r, Server& s) {
  r.Handle("GET /api/v1/network/topology", guardedRoute(s, auth::kScopeAdmin, topologyGet));
  r.Handle("PUT /api/v1/network/nodes/{id}/mode", guardedRoute(s, auth::kScopeAdmin, nodeModePut));
  r.Handle("GET /api/v1/network/clients/{id}/path", guardedRoute(s, auth::kScopeAdmin, pathGet));
  r.Handle("POST /api/v1/network/clients/{id}/route/preview", guardedRoute(s, auth::kScopeAdmin, routePreviewPost));
  r.Handle("PUT /api/v1/network/clients/{id}/route", guardedRoute(s, auth::kScopeAdmin, routePut));
}

}  // namespace tarvel::api
