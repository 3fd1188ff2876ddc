// Rooms and device placement over Home Assistant's area and device registries: create,
// rename and delete a room, and rename a device or move it to another room (or out of
// every room). Every change is made in Home Assistant and the home state store is
// reloaded before the answer, so the next read shows it.
#include <chrono>
#include <functional>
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
#include "rooms/registry.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Time limit for each area registry command that the room routes send to Home Assistant.
constexpr auto kAreaLimit = std::chrono::seconds(15);
// Time limit for each registry command of a device edit. It also bounds the whole edit: the two
// list commands, every edit command and any undo commands share one context with this timeout.
constexpr auto kDeviceLimit = std::chrono::seconds(30);
// Largest device edit body that readBodyN accepts, in bytes.
constexpr std::size_t kEditLimit = 64 * 1024;
constexpr char kBadRoomName[] = "a room needs a name of 1 to 60 characters";

// A registry command object that holds only its "type". Callers add the command's own fields
// before sending it.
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

// False when there is no store or the id is empty, so a missing store answers 404 rather than
// calling through a null pointer.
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
  // Every failure path has already written its answer, so callers just return on none. A missing
  // or non-text "name" becomes "" before cleaning, so it gets bad_name rather than bad_request.
  base::Json body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return std::nullopt;
  }
  std::optional<std::string> name = rooms::CleanName(textMember(body, "name").value_or(""));
  if (!name) writeError(w, 400, "bad_name", kBadRoomName);
  return name;
}

// The answer is written only after registryDone reloads the store, so a read right after the 201
// already lists the room.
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
  // The id comes from the "area_id" of Home Assistant's reply. When that member is missing or not
  // text, the answer carries an empty id.
  answerRoom(w, 201, id != nullptr && id->is_string() ? id->string_value() : "", *name);
}

void renameRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  // The room is checked before the body is read, so an unknown room answers 404 even when the body
  // is malformed.
  if (!roomKnown(s, id)) return writeError(w, 404, "not_found", "no such room");
  std::optional<std::string> name = roomName(w, req);
  if (!name) return;
  std::string oldName = roomNames(s)[id];
  // With no known name, the journal's Before and the undo command use the room id as the old name.
  if (oldName.empty()) oldName = id;
  // One builder makes the command that is sent and the journal's undo and redo commands, so all
  // three have the same shape and differ only in the name.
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

// Unlike a rename, a deletion records no journal entry, so there is nothing to undo from here.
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

// The body's member as an edit value: none when absent or null (left unchanged).
rooms::EditValue editMember(const base::Json& body, std::string_view key) {
  const base::Json* v = body.Find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Any present value that is neither null nor text becomes empty text, which editDevice then
  // treats as a clear. For example, "room": 5 becomes "", and the device is moved out of every
  // room.
  if (!v->is_string()) return base::Json(std::string());
  return *v;
}

// Sends the undo commands in order, stopping at the first that fails; false then.
bool undoAll(Server& s, const base::Context& ctx, const std::vector<base::Json>& undo) {
  // Runs under the edit's own context, so time spent before the failure is taken from the same
  // budget. The failing command's type is logged to show where the undo stopped.
  for (const base::Json& cmd : undo) {
    base::Result<base::Json> got = haCommand(s, ctx, cmd, kDeviceLimit);
    if (!got.ok()) {
      const base::Json* type = cmd.Find("type");
      s.log.Error("undo after a failed device change",
                  {{"err", got.error().message()}, {"cmd", type != nullptr && type->is_string() ? type->string_value() : ""}});
      return false;
    }
  }
  return true;
}

// The edit builds every command first, then snapshots both registries, then sends the commands in
// order. If one fails, it undoes those already sent, using the snapshot.
void editDevice(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  std::optional<store::Registration> reg;
  // Without a store, reg stays empty and the device answers 404.
  if (s.store != nullptr) reg = s.store->Registration(id);
  if (!reg) return writeError(w, 404, "not_found", "no such device");
  base::Json body;
  if (base::Status st = readBodyN(req, body, kEditLimit); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  rooms::EditValue name = editMember(body, "name");
  rooms::EditValue room = editMember(body, "room");
  // An absent member and a null member both mean "leave unchanged". A body with neither name nor
  // room has nothing to do.
  if (!name && !room) return writeError(w, 400, "bad_request", "nothing to change: send name and/or room");
  if (name) {
    // A blank or whitespace-only name becomes JSON null instead of cleaned text. Any other name
    // must pass CleanName.
    if (base::TrimSpace(name->string_value()).empty()) {
      name = base::Json();
    } else {
      std::optional<std::string> clean = rooms::CleanName(name->string_value());
      if (!clean) return writeError(w, 400, "bad_name", "a device name has at most 60 characters");
      name = base::Json(*clean);
    }
  }
  if (room) {
    const std::string to = room->string_value();
    if (!to.empty() && !roomKnown(s, to)) return writeError(w, 400, "bad_room", "no such room");
    // An empty room becomes JSON null: the device is taken out of every room. Any other room must
    // already be in the store.
    if (to.empty()) room = base::Json();
  }
  std::vector<base::Json> cmds = rooms::DeviceEditCommands(reg->HADeviceIDs, reg->Entities, name, room);
  // The Cancel guard runs cancel on every return below, so the timeout is released on each error
  // path as well as on success.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDeviceLimit);
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } done{cancel};
  // Both registry lists are read before any change is sent. UndoCommands builds its restoring
  // commands from this earlier state; lists read after the change would only restore the new
  // state.
  base::Result<base::Json> devices = haCommand(s, ctx, command("config/device_registry/list"), kDeviceLimit);
  if (!devices.ok()) return writeError(w, 502, "backend_error", devices.error().message());
  base::Result<base::Json> entities = haCommand(s, ctx, command("config/entity_registry/list"), kDeviceLimit);
  if (!entities.ok()) return writeError(w, 502, "backend_error", entities.error().message());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    base::Result<base::Json> got = haCommand(s, ctx, cmds[i], kDeviceLimit);
    if (got.ok()) continue;
    // Only the commands before the failing one are undone, since the failing one was refused. For
    // example, with three commands where the third fails at i = 2, sent holds the first two.
    std::vector<base::Json> sent(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(i));
    const bool undone = undoAll(s, ctx, rooms::UndoCommands(sent, *devices, *entities));
    // The store is reloaded even after a failure, so it reflects whatever the undo left in Home
    // Assistant.
    registryDone(s, req.ctx);
    return writeError(w, 502, "backend_error",
                      (undone ? "Home Assistant refused the change (nothing was changed): "
                              : "Home Assistant refused the change, and undoing it failed too; check the device in "
                                "Home Assistant: ") +
                          got.error().message());
  }
  registryDone(s, req.ctx);
  // Read after the reload, so the answer shows the device as edited.
  std::optional<std::pair<model::Device, model::Binding>> now = s.store->Device(id);
  editor::Version v;
  v.Kind = "device";
  v.Target = id;
  v.Name = now ? now->first.Name : id;
  // Any edit that includes a room is journaled as a move, even when it renames the device too.
  v.Action = room ? "move" : "rename";
  // The journal's undo is built from the same pre-change lists used for rollback. Redo is the
  // exact list of commands that was sent.
  v.Undo = rooms::UndoCommands(cmds, *devices, *entities);
  v.Redo = cmds;
  v.By = callerName(req);
  (void)recordVersion(s, std::move(v));
  s.log.Info("device edited", {{"device", id}, {"by", callerName(req)}});
  // When the store no longer finds the device, a plain true answer replaces the device body.
  if (!now) return writeTrue(w, 200, "updated");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("device");
    base::toJson(now->first, jw);
    jw.EndObject();
  });
}

}  // namespace

// Every room and device route needs the administrator scope.
void routeRooms(Router& r, Server& s) {
  r.Handle("POST /api/v1/rooms", guardedRoute(s, auth::kScopeAdmin, createRoom));
  r.Handle("PATCH /api/v1/rooms/{id}", guardedRoute(s, auth::kScopeAdmin, renameRoom));
  r.Handle("DELETE /api/v1/rooms/{id}", guardedRoute(s, auth::kScopeAdmin, deleteRoom));
  r.Handle("PATCH /api/v1/devices/{id}", guardedRoute(s, auth::kScopeAdmin, editDevice));
}

}  // namespace tarvel::api
