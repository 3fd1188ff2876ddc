// Rooms and device placement over Home Assistant's area and device registries: create,
// rename and delete a room, and rename a device or move it to another room (or out of
// every room). Every change is made in Home Assistant and the home state store is
// reloaded before the answer, so the next read shows it.
#include <chrono>
#include <optional>
#include <string>

#include "api/ai.h"
#include "api/config_writes.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "rooms/names.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr auto kAreaLimit = std::chrono::seconds(15);
constexpr auto kDeviceLimit = std::chrono::seconds(30);
constexpr char kBadRoomName[] = "a room needs a name of 1 to 60 characters";

base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

// The body's member as a text; none when absent or not a text.
std::optional<std::string> textMember(const base::Json& body, std::string_view key) {
  const base::Json* v = body.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string_value();
}

bool roomKnown(Server& s, const std::string& id) { return s.store != nullptr && !id.empty() && s.store->HasRoom(id); }

void answerRoom(base::ResponseWriter& w, int status, const std::string& id, const std::string& name) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("id", id);
    jw.Field("name", name);
    jw.EndObject();
  });
}

// The cleaned name of the body, or the bad_name answer (and none).
std::optional<std::string> roomName(base::ResponseWriter& w, base::Request& req) {
  base::Json body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return std::nullopt;
  }
  std::optional<std::string> name = rooms::CleanName(textMember(body, "name").value_or(""));
  if (!name) writeError(w, 400, "bad_name", kBadRoomName);
  return name;
}

void createRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> name = roomName(w, req);
  if (!name) return;
  base::Json cmd = command("config/area_registry/create");
  cmd.Set("name", *name);
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kAreaLimit);
  if (!got.ok()) return writeError(w, 502, "backend_error", got.error().message());
  const base::Json* id = got->Find("area_id");
  registryDone(s, req.ctx);
  s.log.Info("room created", {{"room", *name}, {"by", callerName(req)}});
  answerRoom(w, 201, id != nullptr && id->is_string() ? id->string_value() : "", *name);
}

void renameRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!roomKnown(s, id)) return writeError(w, 404, "not_found", "no such room");
  std::optional<std::string> name = roomName(w, req);
  if (!name) return;
  const std::string oldName = roomNames(s)[id];
  auto renameTo = [&id](const std::string& to) {
    base::Json cmd = command("config/area_registry/update");
    cmd.Set("area_id", id);
    cmd.Set("name", to);
    return cmd;
  };
  base::Result<base::Json> got = haCommand(s, req.ctx, renameTo(*name), kAreaLimit);
  if (!got.ok()) return writeError(w, 502, "backend_error", got.error().message());
  registryDone(s, req.ctx);
  // The journal keeps the rename with the commands that take it back and redo it.
  editor::Version v;
  v.Kind = "room";
  v.Target = id;
  v.Name = *name;
  v.Action = "rename";
  v.Before = base::Json::Object();
  v.Before.Set("name", oldName);
  v.After = base::Json::Object();
  v.After.Set("name", *name);
  v.Undo = {renameTo(oldName)};
  v.Redo = {renameTo(*name)};
  v.By = callerName(req);
  (void)recordVersion(s, std::move(v));
  s.log.Info("room renamed", {{"room", id}, {"name", *name}, {"by", callerName(req)}});
  answerRoom(w, 200, id, *name);
}

void deleteRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!roomKnown(s, id)) return writeError(w, 404, "not_found", "no such room");
  base::Json cmd = command("config/area_registry/delete");
  cmd.Set("area_id", id);
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kAreaLimit);
  if (!got.ok()) return writeError(w, 502, "backend_error", got.error().message());
  registryDone(s, req.ctx);
  s.log.Info("room deleted", {{"room", id}, {"by", callerName(req)}});
  writeTrue(w, 200, "deleted");
}

void editDevice(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  std::optional<std::pair<model::Device, model::Binding>> found;
  if (s.store != nullptr) found = s.store->Device(id);
  if (!found) return writeError(w, 404, "not_found", "no such device");
  base::Json body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  std::optional<std::string> name = textMember(body, "name");
  std::optional<std::string> room = textMember(body, "room");
  if (!name && !room) return writeError(w, 400, "bad_request", "nothing to change: send name and/or room");
  base::Json cmd = command("config/device_registry/update");
  cmd.Set("device_id", found->first.BackendDeviceID.empty() ? id : found->first.BackendDeviceID);
  if (name) {
    std::string clean(base::TrimSpace(*name));
    if (base::RuneCount(clean) > rooms::kNameMax)
      return writeError(w, 400, "bad_name", "a device name has at most 60 characters");
    cmd.Set("name_by_user", clean.empty() ? base::Json() : base::Json(clean));
  }
  if (room) {
    if (!room->empty() && !roomKnown(s, *room)) return writeError(w, 400, "bad_room", "no such room");
    cmd.Set("area_id", room->empty() ? base::Json() : base::Json(*room));
  }
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kDeviceLimit);
  if (!got.ok()) return writeError(w, 502, "backend_error", got.error().message());
  registryDone(s, req.ctx);
  s.log.Info("device edited", {{"device", id}, {"by", callerName(req)}});
  std::optional<std::pair<model::Device, model::Binding>> now = s.store->Device(id);
  writeJSON(w, 200, now ? now->first : found->first);
}

}  // namespace

void routeRooms(Router& r, Server& s) {
  r.Handle("POST /api/v1/rooms", guardedRoute(s, auth::kScopeAdmin, createRoom));
  r.Handle("PATCH /api/v1/rooms/{id}", guardedRoute(s, auth::kScopeAdmin, renameRoom));
  r.Handle("DELETE /api/v1/rooms/{id}", guardedRoute(s, auth::kScopeAdmin, deleteRoom));
  r.Handle("PATCH /api/v1/devices/{id}", guardedRoute(s, auth::kScopeAdmin, editDevice));
}

}  // namespace tarvel::api
