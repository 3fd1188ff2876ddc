// The cameras of the home for the apps: the list of Home Assistant's camera entities, a
// still picture through Home Assistant's camera proxy and the live picture stream (MJPEG)
// through its stream proxy, both passed through as they arrive (ha_picture.h). A family
// member sees the pictures of the cameras it may view.
#include <chrono>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/guard.h"
#include "api/ha_picture.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr auto kSnapshotLimit = std::chrono::seconds(20);
constexpr auto kStreamLimit = std::chrono::hours(1);

struct Camera {
  std::string ID;
  std::string Name;
  std::string State;
  std::string DeviceID;  // left out when empty
  std::string Room;      // left out when empty
};
void jsonFields(base::JsonRecord& r, Camera& c) {
  r.Name("api.Camera")
      .Field("id", c.ID)
      .Field("name", c.Name)
      .Field("state", c.State)
      .Field("deviceId", c.DeviceID, base::kJsonOmitEmpty)
      .Field("room", c.Room, base::kJsonOmitEmpty);
}

std::string friendlyName(const ha::State& st) {
  const base::Json* v = st.attributes.Find("friendly_name");
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

void cameras(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<Camera> out;
  if (s.store != nullptr) {
    for (const ha::State& st : s.store->StatesWithPrefix({"camera."})) {
      Camera c{st.entity_id, friendlyName(st), st.state, "", ""};
      const bool named = !c.Name.empty();
      if (!named) c.Name = st.entity_id;
      if (auto dev = s.store->DeviceOf(st.entity_id)) {
        c.DeviceID = dev->first;
        if (auto d = s.store->Device(dev->first)) {
          c.Room = d->first.Room;
          if (!named && !d->first.Name.empty()) c.Name = d->first.Name;
        }
      }
      out.push_back(std::move(c));
    }
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("cameras", out);
    jw.EndObject();
  });
}

// The camera's entity when the home holds it and the caller may view it; otherwise the
// refusal is answered and "" returned. Nothing reaches Home Assistant before this.
std::string cameraOf(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string entity = req.PathValue("entity");
  const bool wellFormed = entity.starts_with("camera.") && entity.find('.', 7) == std::string::npos;
  if (!wellFormed || s.store == nullptr || !s.store->StateOf(entity)) {
    writeError(w, 404, "not_found", "no such camera");
    return "";
  }
  if (std::optional<AuthzError> e = authorizeEntities(s, principal(req), {entity}, "view")) {
    writeAuthz(w, *e);
    return "";
  }
  return entity;
}

void cameraProxy(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view prefix,
                 std::chrono::milliseconds limit) {
  const std::string entity = cameraOf(s, w, req);
  if (entity.empty()) return;
  PicturePass p;
  p.path = std::string(prefix) + base::PathEscape(entity);
  p.limit = limit;
  p.noToken = "no Home Assistant token";
  p.accepts = [](std::string_view type) {
    return type.starts_with("image/") || type.starts_with("multipart/x-mixed-replace");
  };
  p.refuse = [](base::ResponseWriter& out, const base::HttpResponse& head) {
    writeError(out, 502, "camera_unavailable", "the camera did not send a picture (" + statusLine(head) + ")");
  };
  p.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"X-Accel-Buffering", "no"}};
  passHAPicture(s, w, req, p);
}

void cameraSnapshot(Server& s, base::ResponseWriter& w, base::Request& req) {
  cameraProxy(s, w, req, "/api/camera_proxy/", kSnapshotLimit);
}

void cameraStream(Server& s, base::ResponseWriter& w, base::Request& req) {
  cameraProxy(s, w, req, "/api/camera_proxy_stream/", kStreamLimit);
}

}  // namespace

void routeCameras(Router& r, Server& s) {
  r.Handle("GET /api/v1/cameras", guardedRoute(s, auth::kScopeRead, cameras));
  r.Handle("GET /api/v1/cameras/{entity}/snapshot", guardedRoute(s, auth::kScopeRead, cameraSnapshot));
  r.Handle("GET /api/v1/cameras/{entity}/stream", guardedRoute(s, auth::kScopeRead, cameraStream));
}

}  // namespace tarvel::api
