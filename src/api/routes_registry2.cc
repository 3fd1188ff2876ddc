// Home Assistant's floor and label registries, for the owner: floors with their rooms,
// labels with the devices and entities that carry them, and the labels of one device or
// entity. Home Assistant keeps everything; the shaping and the checks are
// haadmin/registries.h, and a refused change sends nothing.
#include <chrono>
#include <string>
#include <vector>

#include "api/config_writes.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "haadmin/registries.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Deadline for one Home Assistant registry command and for the list reads.
constexpr auto kRegistryLimit = std::chrono::seconds(15);
// A device label change may send one command per Home Assistant device or entity, so the whole
// batch shares this longer deadline.
constexpr auto kDeviceLabelsLimit = std::chrono::seconds(20);

// An empty Floor is sent as a cleared floor_id (see roomFloor).
struct RoomFloorBody {
  std::string Floor;
};
void jsonFields(base::JsonRecord& r, RoomFloorBody& b) { r.Name("api.roomFloorBody").Field("floor", b.Floor); }
// The full label list for a device or entity; every update sends this whole list as its labels
// field.
struct LabelsBody {
  std::vector<std::string> Labels;
};
void jsonFields(base::JsonRecord& r, LabelsBody& b) { r.Name("api.labelsBody").Field("labels", b.Labels); }

// E.g. command("config/floor_registry/delete") gives {"type":"config/floor_registry/delete"}, to
// which callers add the ids.
base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

// "config/<kind>_registry/list" as a list of objects.
base::Result<std::vector<base::Json>> regList(Server& s, const base::Context& ctx, std::string_view kind) {
  // kind "floor" builds "config/floor_registry/list". A failed command returns its error through
  // TRY before RegistryObjects shapes the reply.
  TRY(base::Json got, haCommand(s, ctx, command("config/" + std::string(kind) + "_registry/list"), kRegistryLimit));
  return haadmin::RegistryObjects(got);
}

// Writes {key: value} with the given status, e.g. key "floor" holding Home Assistant's result.
void answer(base::ResponseWriter& w, int status, std::string_view key, const base::Json& value) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key(key);
    jw.Value(value);
    jw.EndObject();
  });
}
// E.g. answerTrue(w, "deleted") writes {"deleted":true} with status 200.
void answerTrue(base::ResponseWriter& w, std::string_view key) { answer(w, 200, key, base::Json(true)); }

// Sends cmd and answers {key: Home Assistant's result}, or through backendErr.
void sendAndAnswer(Server& s, base::ResponseWriter& w, base::Request& req, base::Json cmd, std::string_view key) {
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kRegistryLimit);
  if (!got.ok()) return backendErr(w, got.error());
  s.log.Info("home assistant registry changed", {{"what", key}, {"by", callerName(req)}});
  answer(w, 200, key, *got);
}

// Both reads share one deadline. A failed floor read is an error, but a failed area read is not:
// FloorList then gets nullptr in place of the areas.
void floorList(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kRegistryLimit);
  base::Result<std::vector<base::Json>> floors = regList(s, ctx, "floor");
  if (!floors.ok()) {
    // cancel runs on each path before answering, releasing the shared deadline.
    cancel();
    return backendErr(w, floors.error());
  }
  base::Result<base::Json> areas = haCommand(s, ctx, command("config/area_registry/list"), kRegistryLimit);
  cancel();
  answer(w, 200, "floors", haadmin::FloorList(*floors, areas.ok() ? &*areas : nullptr));
}

// Shared by POST and PATCH. FloorCommand turns the body and path id into a command or a refusal,
// and a refusal answers 400 with its own code before anything goes to Home Assistant.
void floorSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  haadmin::FloorBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  base::Result<base::Json> cmd = haadmin::FloorCommand(body, req.PathValue("id"));
  if (!cmd.ok()) return writeError(w, 400, cmd.error().code(), cmd.error().message());
  sendAndAnswer(s, w, req, std::move(*cmd), "floor");
}

void floorDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  // No body is read; the path id goes unchanged as floor_id.
  base::Json cmd = command("config/floor_registry/delete");
  cmd.Set("floor_id", req.PathValue("id"));
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kRegistryLimit); !got.ok())
    return backendErr(w, got.error());
  s.log.Info("floor deleted", {{"floor", req.PathValue("id")}, {"by", callerName(req)}});
  answerTrue(w, "deleted");
}

// A room's floor is set through an area registry update, using the path id as area_id.
void roomFloor(Server& s, base::ResponseWriter& w, base::Request& req) {
  RoomFloorBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  base::Json cmd = command("config/area_registry/update");
  cmd.Set("area_id", req.PathValue("id"));
  // An empty floor string is sent as a default base::Json rather than as "".
  cmd.Set("floor_id", body.Floor.empty() ? base::Json() : base::Json(body.Floor));
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kRegistryLimit); !got.ok())
    return backendErr(w, got.error());
  s.log.Info("room floor set", {{"room", req.PathValue("id")}, {"floor", body.Floor}, {"by", callerName(req)}});
  // Called only after Home Assistant accepted the update; a failure returns before it.
  registryDone(s, req.ctx);
  answerTrue(w, "saved");
}

// Labels come from Home Assistant, but which devices and entities carry them comes from the local
// store. The deadline is therefore released right after the one remote read.
void labelList(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kRegistryLimit);
  base::Result<std::vector<base::Json>> labels = regList(s, ctx, "label");
  cancel();
  if (!labels.ok()) return backendErr(w, labels.error());
  haadmin::LabelHome home;
  // Without a store, devices and entities stay empty.
  if (s.store != nullptr) {
    home.devices = s.store->HADevices();
    home.entities = s.store->RegistryEntities();
  }
  home.deviceOfHA = [&s](std::string_view id) { return s.store->DeviceOfHA(id); };
  // DeviceOf yields a pair; only its first member is kept.
  home.deviceOf = [&s](std::string_view entity) -> std::optional<std::string> {
    if (auto d = s.store->DeviceOf(entity)) return d->first;
    return std::nullopt;
  };
  answer(w, 200, "labels", haadmin::LabelList(*labels, home));
}

// Same shape as floorSave, with LabelCommand building the label command.
void labelSave(Server& s, base::ResponseWriter& w, base::Request& req) {
  haadmin::LabelBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  base::Result<base::Json> cmd = haadmin::LabelCommand(body, req.PathValue("id"));
  if (!cmd.ok()) return writeError(w, 400, cmd.error().code(), cmd.error().message());
  sendAndAnswer(s, w, req, std::move(*cmd), "label");
}

// Same shape as floorDelete; the path id is sent as label_id.
void labelDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Json cmd = command("config/label_registry/delete");
  cmd.Set("label_id", req.PathValue("id"));
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kRegistryLimit); !got.ok())
    return backendErr(w, got.error());
  s.log.Info("label deleted", {{"label", req.PathValue("id")}, {"by", callerName(req)}});
  answerTrue(w, "deleted");
}

// The labels body; none when it is unreadable or holds more than 50 labels.
std::optional<base::Json> readLabels(base::Request& req) {
  // An unreadable body and a list longer than kMaxLabels both give nullopt, so callers answer both
  // with the same 400.
  LabelsBody body;
  if (!readBody(req, body).ok() || body.Labels.size() > haadmin::kMaxLabels) return std::nullopt;
  base::Json list = base::Json::Array();
  // The strings are moved into the Json array, which empties body.Labels.
  for (std::string& l : body.Labels) list.Push(std::move(l));
  return list;
}

constexpr std::string_view kLabelsBodyText = "send {labels: [...]}";

// Resolves the device from the local store by the path id, then labels it in Home Assistant.
void deviceLabels(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<base::Json> labels = readLabels(req);
  if (!labels) return writeError(w, 400, "bad_request", kLabelsBodyText);
  std::optional<store::Registration> reg;
  // With no store, or no registration for the id, the route answers 404.
  if (s.store != nullptr) reg = s.store->Registration(req.PathValue("id"));
  if (!reg) return writeError(w, 404, "not_found", "no such device");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDeviceLabelsLimit);
  std::vector<base::Json> cmds;
  // Labels go on the Home Assistant devices when the registration has any; only when it has none
  // do they go on each entity. E.g. 2 HA devices and 3 entities send 2 device updates, while 0
  // devices and 3 entities send 3 entity updates.
  if (reg->HADeviceIDs.empty()) {
    for (const std::string& e : reg->Entities) {
      base::Json cmd = command("config/entity_registry/update");
      cmd.Set("entity_id", e);
      cmd.Set("labels", *labels);
      cmds.push_back(std::move(cmd));
    }
  }
  for (const std::string& d : reg->HADeviceIDs) {
    base::Json cmd = command("config/device_registry/update");
    cmd.Set("device_id", d);
    cmd.Set("labels", *labels);
    cmds.push_back(std::move(cmd));
  }
  // Commands go one at a time in order and stop at the first failure; those already sent are not
  // undone here. A registration with neither devices nor entities sends nothing and still answers
  // saved.
  for (base::Json& cmd : cmds) {
    if (base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kDeviceLabelsLimit); !got.ok()) {
      cancel();
      return backendErr(w, got.error());
    }
  }
  cancel();
  s.log.Info("device labels set", {{"device", req.PathValue("id")}, {"by", callerName(req)}});
  answerTrue(w, "saved");
}

// Only an entity with a registry entry in the store can take labels; any other gets 404 without a
// call.
void entityLabels(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<base::Json> labels = readLabels(req);
  if (!labels) return writeError(w, 400, "bad_request", kLabelsBodyText);
  const std::string entity = req.PathValue("entity");
  if (s.store == nullptr || !s.store->EntityReg(entity))
    return writeError(w, 404, "not_found", "this entity has no settings (written in YAML without an id)");
  base::Json cmd = command("config/entity_registry/update");
  cmd.Set("entity_id", entity);
  // labels can be moved here, since this route sends a single command.
  cmd.Set("labels", std::move(*labels));
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kRegistryLimit); !got.ok())
    return backendErr(w, got.error());
  s.log.Info("entity labels set", {{"entity", entity}, {"by", callerName(req)}});
  answerTrue(w, "saved");
}

}  // namespace

// Reads need read scope and every change needs admin scope; POST and PATCH both reach the same
// save handlers.
void routeRegistry2(Router& r, Server& s) {
  r.Handle("GET /api/v1/floors", guardedRoute(s, auth::kScopeRead, floorList));
  r.Handle("POST /api/v1/floors", guardedRoute(s, auth::kScopeAdmin, floorSave));
  r.Handle("PATCH /api/v1/floors/{id}", guardedRoute(s, auth::kScopeAdmin, floorSave));
  r.Handle("DELETE /api/v1/floors/{id}", guardedRoute(s, auth::kScopeAdmin, floorDelete));
  r.Handle("PUT /api/v1/rooms/{id}/floor", guardedRoute(s, auth::kScopeAdmin, roomFloor));
  r.Handle("GET /api/v1/labels", guardedRoute(s, auth::kScopeRead, labelList));
  r.Handle("POST /api/v1/labels", guardedRoute(s, auth::kScopeAdmin, labelSave));
  r.Handle("PATCH /api/v1/labels/{id}", guardedRoute(s, auth::kScopeAdmin, labelSave));
  r.Handle("DELETE /api/v1/labels/{id}", guardedRoute(s, auth::kScopeAdmin, labelDelete));
  r.Handle("PUT /api/v1/devices/{id}/labels", guardedRoute(s, auth::kScopeAdmin, deviceLabels));
  r.Handle("PUT /api/v1/entities/{entity}/labels", guardedRoute(s, auth::kScopeAdmin, entityLabels));
}

}  // namespace tarvel::api
