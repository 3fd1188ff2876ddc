// The assistant's home organising tools: the rooms with their devices (list_rooms), one
// confirm-first plan of room and device steps (organize_home, checked by checkPlan and
// run by applyPlan), switching or running an automation (automation_switch) and a new
// automation after confirmation (create_automation). The changes go through the hub's
// own room, device and automation routes, in process, as the person who asked.
#include <map>
#include <set>
#include <utility>

#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/config_writes.h"
#include "api/held.h"
#include "api/names.h"
#include "api/organize.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/text.h"
#include "editor/editor.h"
#include "rooms/names.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Error returned both by checkStep and by applyPlan for an op outside the five known ones.
constexpr char kUnknownOp[] =
    "unknown op; use create_room, rename_room, delete_room, move_device or rename_device";
constexpr char kBadRoomName[] = "a room needs a name of 1 to 60 characters";
// Prefix of the keys for rooms a plan creates. A key is "new:" followed by the lower-cased name,
// and such rooms have no id until the plan runs.
constexpr char kNewRoom[] = "new:";

base::Json status1(std::string_view text) {
  base::Json o = base::Json::Object();
  o.Set("status", text);
  return o;
}

// The text in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  // Escapes each quote and backslash with a backslash: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string lower(std::string_view s) { return base::ToLower(s); }

// What checkPlan knows of the home at one step of the plan.
struct PlanState {
  std::map<std::string, std::string> names;    // current room id to name
  // Built once from the current rooms and never pruned. A renamed or deleted room's old name still
  // maps to its id here, so lookups must check deleted.
  std::map<std::string, std::string> byLower;  // current lower-cased room name to id
  // Used both to refuse a second room of the same name and to resolve later steps to the "new:"
  // key.
  std::set<std::string> created;               // lower-cased names of rooms the plan makes
  // Marks only; entries in names and byLower stay.
  std::set<std::string> deleted;               // ids of rooms the plan deletes
  std::map<std::string, std::string> renamed;  // room id to its new name
  // Lower-cased new name to room id, filled by rename_room steps.
  std::map<std::string, std::string> renamedByLower;
  // Lets later step lines show a device under the name an earlier step gave it.
  std::map<std::string, std::string> deviceNames;  // device id to its new name

  // Gives the plan's new name if there is one, else the current name, else the id itself, so a
  // line always has something to show.
  std::string roomName(const std::string& id) const {
    if (auto it = renamed.find(id); it != renamed.end()) return it->second;
    auto it = names.find(id);
    return it != names.end() ? it->second : id;
  }
};

struct ResolvedRoom {
  // "" means no room, and is allowed only for move_device.
  std::string key;   // room id, "" or "new:" key
  std::string name;  // as shown
};

// Resolution order: a room created earlier in the plan, then an exact room id, then a name given
// by an earlier rename, then a current name. Names match case-insensitively; ids match exactly.
// Deleted rooms never match. For example, after create_room "Study", the text "study" resolves to
// the key "new:study".
base::Result<ResolvedRoom> resolveRoom(const PlanState& st, std::string_view given, bool emptyAllowed) {
  const std::string text(base::TrimSpace(given));
  const std::string low = lower(text);
  // An empty room text, where allowed, resolves to no room, shown as "—".
  if (text.empty() && emptyAllowed) return ResolvedRoom{"", "—"};
  if (!text.empty()) {
    if (st.created.count(low)) return ResolvedRoom{kNewRoom + low, text};
    if (st.names.count(text) && !st.deleted.count(text)) return ResolvedRoom{text, st.roomName(text)};
    if (auto it = st.renamedByLower.find(low); it != st.renamedByLower.end() && !st.deleted.count(it->second))
      return ResolvedRoom{it->second, st.roomName(it->second)};
    if (auto it = st.byLower.find(low); it != st.byLower.end() && !st.deleted.count(it->second))
      return ResolvedRoom{it->second, st.roomName(it->second)};
  }
  // An empty text where a room is required ends here too, as `no room ""`.
  return base::Error("no room " + quoted(text) + "; call list_rooms");
}

std::string argText(const base::Json& step, std::string_view key) {
  const base::Json* v = step.Find(key);
  // A missing or non-string value gives ""; strings are trimmed.
  return v != nullptr && v->is_string() ? std::string(base::TrimSpace(v->string_value())) : std::string();
}

// One step checked against st (which it brings up to date): the step and its line.
base::Result<std::pair<OrgStep, std::string>> checkStep(Server& s, PlanState& st, const base::Json& raw,
                                                        const std::string& op) {
  // A step that is not an object is treated as an empty one, so it fails on its first missing
  // field.
  const base::Json step = raw.is_object() ? raw : base::Json::Object();
  OrgStep out;
  out.Op = op;
  if (op == "create_room") {
    std::optional<std::string> name = rooms::CleanName(argText(step, "name"));
    if (!name) return base::Error(kBadRoomName);
    const std::string low = lower(*name);
    auto current = st.byLower.find(low);
    // The name clashes with one created earlier in the plan or with an existing room that is not
    // deleted. The name of a room deleted earlier in the plan may be reused.
    if (st.created.count(low) || (current != st.byLower.end() && !st.deleted.count(current->second)))
      return base::Error("there is already a room called " + *name);
    st.created.insert(low);
    out.Name = *name;
    return std::pair{out, "＋" + *name};
  }
  if (op == "rename_room" || op == "delete_room") {
    TRY(ResolvedRoom room, resolveRoom(st, argText(step, "room"), false));
    // A room created in this plan has no id yet, so it cannot be renamed or deleted. The error
    // asks for the final name at creation instead.
    if (room.key.starts_with(kNewRoom)) return base::Error("give the new room its final name when creating it");
    out.Room = room.key;
    if (op == "delete_room") {
      // Deletion only marks the room. Later steps cannot resolve it, and its devices are not moved
      // in the plan state.
      st.deleted.insert(room.key);
      return std::pair{out, "－" + room.name};
    }
    std::optional<std::string> name = rooms::CleanName(argText(step, "name"));
    if (!name) return base::Error(kBadRoomName);
    st.renamed[room.key] = *name;
    // The new name now resolves to the room. The old name still does too, through byLower.
    st.renamedByLower[lower(*name)] = room.key;
    out.Name = *name;
    return std::pair{out, room.name + " ✎ " + *name};
  }
  if (op == "move_device" || op == "rename_device") {
    const std::string id = argText(step, "device_id");
    std::optional<std::pair<model::Device, model::Binding>> found;
    if (s.store != nullptr && !id.empty()) found = s.store->Device(id);
    if (!found) return base::Error("no such device " + quoted(id) + "; call find_devices");
    out.Device = id;
    auto renamed = st.deviceNames.find(id);
    // An earlier rename in the plan is used for this line, so the lines read in order.
    const std::string deviceName = renamed != st.deviceNames.end() ? renamed->second : found->first.Name;
    if (op == "rename_device") {
      std::optional<std::string> name = rooms::CleanName(argText(step, "name"));
      if (!name) return base::Error("a device name has 1 to 60 characters");
      st.deviceNames[id] = *name;
      out.Name = *name;
      return std::pair{out, deviceName + " ✎ " + *name};
    }
    // An empty room is allowed here and means the device leaves its room.
    TRY(ResolvedRoom room, resolveRoom(st, argText(step, "room"), true));
    out.Room = room.key;
    return std::pair{out, deviceName + " → " + room.name};
  }
  return base::Error(kUnknownOp);
}

// One route of a plan step as p: its reply as an object (empty when it is not one).
base::Result<base::Json> planCall(Server& s, const base::Context& ctx, const auth::Principal& p,
                                  std::string_view method, std::string_view path, const std::string& id,
                                  std::optional<base::Json> body) {
  std::map<std::string, std::string> values;
  if (!id.empty()) values["id"] = id;
  InnerReply r = inner(s, ctx, p, method, path, values, body);
  RETURN_IF_ERROR(innerErr(r.status, r.body));
  base::Result<base::Json> v = base::ParseJson(r.body);
  return v.ok() && v->is_object() ? *v : base::Json::Object();
}

base::Json member1(std::string_view key, std::string value) {
  base::Json o = base::Json::Object();
  o.Set(key, std::move(value));
  return o;
}

// Runs undo steps from the last to the first, every one; the first error in that order.
base::Status undoAll(const std::vector<HeldUndo>& undo, const base::Context& ctx) {
  base::Status first;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    base::Status st = (*it)(ctx);
    // Keeps going after a failure, so every undo is tried, and remembers only the first error.
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

std::string roomNameNow(Server& s, const std::string& id) {
  // Gives "" when the room is unknown.
  std::map<std::string, std::string> names = roomNames(s);
  auto it = names.find(id);
  return it != names.end() ? it->second : "";
}

}  // namespace

// Checks the whole plan before anything changes and stops at the first bad step. The error names
// the step, counted from 1, and its op, e.g. `step 2 (rename_room): no room "X"; call list_rooms`.
base::Result<CheckedPlan> checkPlan(Server& s, const std::vector<base::Json>& steps) {
  if (steps.empty()) return base::Error("no steps");
  if (steps.size() > kMaxPlanSteps) return base::Error("at most " + std::to_string(kMaxPlanSteps) + " steps at a time");
  PlanState st;
  st.names = roomNames(s);
  // If two rooms differ only in case, byLower keeps only the one whose id sorts last in the map.
  for (const auto& [id, name] : st.names) st.byLower[lower(name)] = id;
  CheckedPlan out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A step that is not an object gets op "", which checkStep rejects as unknown.
    const std::string op = steps[i].is_object() ? argText(steps[i], "op") : "";
    base::Result<std::pair<OrgStep, std::string>> one = checkStep(s, st, steps[i], op);
    if (!one.ok())
      return base::Error("step " + std::to_string(i + 1) + " (" + op + "): " + one.error().message());
    out.steps.push_back(std::move(one->first));
    out.lines.push_back(std::move(one->second));
  }
  return out;
}

// Runs the checked steps in order through the hub's routes as p. Each step that succeeds pushes
// its inverse. On the first failure, the earlier steps are undone in reverse order and an error is
// returned. On success, one HeldUndo reverses the whole plan.
base::Result<HeldUndo> applyPlan(Server& s, const base::Context& ctx, const auth::Principal& p,
                                 const std::vector<OrgStep>& steps) {
  Server* sp = &s;
  std::vector<HeldUndo> undo;
  // The keys match checkStep's "new:" keys, so a later move_device step can find the real id.
  std::map<std::string, std::string> made;  // "new:" key to the room id this run created
  // The closure copies the principal and keeps a server pointer, so undo closures stay usable
  // after applyPlan returns.
  auto callAs = [sp, p](const base::Context& c, std::string_view method, std::string_view path,
                        const std::string& id, std::optional<base::Json> body) {
    return planCall(*sp, c, p, method, path, id, std::move(body));
  };
  // The same builder serves both to move a device now and to move it back on undo.
  auto moveTo = [callAs](const std::string& device, const std::string& room) -> HeldUndo {
    return [callAs, device, room](const base::Context& c) -> base::Status {
      RETURN_IF_ERROR(callAs(c, "PATCH", "/api/v1/devices/{id}", device, member1("room", room)));
      return base::Ok();
    };
  };
  for (const OrgStep& step : steps) {
    base::Status failed;
    if (step.Op == "create_room") {
      base::Result<base::Json> got = callAs(ctx, "POST", "/api/v1/rooms", "", member1("name", step.Name));
      if (got.ok()) {
        const base::Json* id = got->Find("id");
        const std::string roomID = id != nullptr && id->is_string() ? id->string_value() : "";
        // If the reply has no string id, the key maps to "". A later move into this room then
        // moves the device to no room.
        made[kNewRoom + lower(step.Name)] = roomID;
        undo.push_back([callAs, roomID](const base::Context& c) -> base::Status {
          RETURN_IF_ERROR(callAs(c, "DELETE", "/api/v1/rooms/{id}", roomID, std::nullopt));
          return base::Ok();
        });
      } else {
        failed = got.error();
      }
    } else if (step.Op == "rename_room") {
      // The old name is read before the PATCH so that the undo can restore it.
      const std::string old = roomNameNow(s, step.Room);
      base::Result<base::Json> got = callAs(ctx, "PATCH", "/api/v1/rooms/{id}", step.Room, member1("name", step.Name));
      if (got.ok()) {
        const std::string room = step.Room;
        undo.push_back([callAs, room, old](const base::Context& c) -> base::Status {
          RETURN_IF_ERROR(callAs(c, "PATCH", "/api/v1/rooms/{id}", room, member1("name", old)));
          return base::Ok();
        });
      } else {
        failed = got.error();
      }
    } else if (step.Op == "delete_room") {
      const std::string old = roomNameNow(s, step.Room);
      std::vector<std::string> devices;
      // The room's devices are captured before the delete. A store error leaves the list empty,
      // and the undo then moves no device back.
      if (s.store != nullptr)
        if (base::Result<std::vector<model::Device>> in = s.store->Devices(step.Room, ""); in.ok())
          for (const model::Device& d : *in) devices.push_back(d.ID);
      base::Result<base::Json> got = callAs(ctx, "DELETE", "/api/v1/rooms/{id}", step.Room, std::nullopt);
      if (got.ok()) {
        // The undo recreates the room under its old name, which gives it a new id, then moves the
        // captured devices into it. It stops at the first failing move.
        undo.push_back([callAs, moveTo, old, devices](const base::Context& c) -> base::Status {
          TRY(base::Json room, callAs(c, "POST", "/api/v1/rooms", "", member1("name", old)));
          const base::Json* id = room.Find("id");
          const std::string roomID = id != nullptr && id->is_string() ? id->string_value() : "";
          for (const std::string& d : devices) RETURN_IF_ERROR(moveTo(d, roomID)(c));
          return base::Ok();
        });
      } else {
        failed = got.error();
      }
    } else if (step.Op == "move_device" || step.Op == "rename_device") {
      std::optional<std::pair<model::Device, model::Binding>> found;
      if (s.store != nullptr) found = s.store->Device(step.Device);
      if (!found) {
        failed = base::Error("the device " + step.Device + " is gone");
      } else if (step.Op == "move_device") {
        std::string room = step.Room;
        // A "new:" key becomes the id this run created for that room. If it is missing, the device
        // goes to no room.
        if (room.starts_with(kNewRoom)) {
          auto it = made.find(room);
          room = it != made.end() ? it->second : "";
        }
        // The device's current room is read before the move, for the undo.
        const std::string oldRoom = found->first.Room;
        base::Status st = moveTo(step.Device, room)(ctx);
        if (st.ok()) undo.push_back(moveTo(step.Device, oldRoom));
        // The status is stored whether it failed or not; an ok status lets the loop go on.
        failed = st;
      } else {
        const std::string device = step.Device, oldName = found->first.Name;
        base::Result<base::Json> got =
            callAs(ctx, "PATCH", "/api/v1/devices/{id}", device, member1("name", step.Name));
        if (got.ok()) {
          undo.push_back([callAs, device, oldName](const base::Context& c) -> base::Status {
            RETURN_IF_ERROR(callAs(c, "PATCH", "/api/v1/devices/{id}", device, member1("name", oldName)));
            return base::Ok();
          });
        } else {
          failed = got.error();
        }
      }
    } else {
      failed = base::Error(kUnknownOp);
    }
    if (!failed.ok()) {
      base::Status back = undoAll(undo, ctx);
      // "(nothing was changed)" is claimed only when every earlier undo succeeded.
      if (back.ok()) return base::Error(failed.error().message() + " (nothing was changed)");
      return base::Error(failed.error().message() + " (undoing the earlier steps failed too: " +
                         back.error().message() + ")");
    }
  }
  s.log.Info("home organised by AI", {{"steps", std::to_string(steps.size())}, {"by", p.Name}});
  // The returned undo owns a copy of the list and runs it in reverse, the same way as a failed
  // run.
  return HeldUndo([undo](const base::Context& c) { return undoAll(undo, c); });
}

namespace {

base::Result<base::Json> listRooms(Server& s) {
  if (s.store == nullptr) return base::Error("the home is not loaded yet");
  TRY(std::vector<model::Room> rooms, s.store->Rooms());
  TRY(std::vector<model::Device> devices, s.store->Devices("", ""));
  // Sorting by name is stable, so rooms with equal names keep the store's order.
  std::stable_sort(rooms.begin(), rooms.end(), [](const model::Room& a, const model::Room& b) { return a.name < b.name; });
  std::map<std::string, const model::Device*> byID;
  // The pointers refer into devices, which lives until the function returns.
  for (const model::Device& d : devices) byID[d.ID] = &d;
  base::Json list = base::Json::Array();
  for (const model::Room& r : rooms) {
    base::Json in = base::Json::Array();
    for (const std::string& id : r.deviceIds)
      if (auto it = byID.find(id); it != byID.end()) in.Push(id + " " + it->second->Name);
    base::Json room = base::Json::Object();
    room.Set("id", r.id);
    room.Set("name", r.name);
    room.Set("devices", std::move(in));
    list.Push(std::move(room));
  }
  base::Json loose = base::Json::Array();
  for (const model::Device& d : devices)
    if (d.Room.empty()) loose.Push(d.ID + " " + d.Name);
  base::Json out = base::Json::Object();
  out.Set("rooms", std::move(list));
  out.Set("devicesWithoutRoom", std::move(loose));
  return out;
}

// Index 0 gets a full-width semicolon and index 2 a full-width slash; every other language gets ";
// ".
std::string planSeparator(std::string_view lang) {
  switch (langIndex(lang)) {
    case 0: return "；";
    case 2: return "／";
    default: return "; ";
  }
}

// Nothing changes here. The checked plan is held as pending and runs through applyPlan only when
// the person confirms.
base::Result<base::Json> organizeHome(Server& s, const AiCall& call, const base::Json& args) {
  const base::Json* given = args.Find("steps");
  std::vector<base::Json> steps;
  // A missing or non-array "steps" becomes an empty list, which checkPlan refuses with "no steps".
  if (given != nullptr && given->is_array()) steps = given->items();
  TRY(CheckedPlan plan, checkPlan(s, steps));
  std::string text = "🏠 ";
  for (std::size_t i = 0; i < plan.lines.size(); ++i) text += (i ? planSeparator(call.lang) : "") + plan.lines[i];
  // The pending text is cut to 400, so a long plan's summary may be shortened.
  text = ai::cutText(text, 400);
  Server* sp = &s;
  const auth::Principal p = call.principal;
  std::vector<OrgStep> checked = std::move(plan.steps);
  // The run keeps its own copy of the steps and the caller's principal, so confirmation applies
  // the plan as the person who asked.
  HeldRun run = [sp, p, checked](const base::Context& c) { return applyPlan(*sp, c, p, checked); };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(p), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  base::Json out = status1("waiting for the person to confirm (a button is shown); tell them what will change");
  out.Set("steps", static_cast<std::int64_t>(checked.size()));
  return out;
}

// Runs at once, without confirmation. Enable and disable register an undo that sends the opposite
// action; any other action, such as trigger, gets no undo id.
base::Result<base::Json> automationSwitch(Server& s, const base::Context& ctx, const AiCall& call,
                                          const base::Json& args) {
  const std::string id = argStr(args, "automation_id");
  const std::string action = argStr(args, "action");
  // The automation must map to an entity. Its friendly_name, when it is a non-empty string,
  // becomes the shown name; otherwise the id is used.
  std::optional<std::string> entity = s.store != nullptr ? s.store->AutomationEntity(id) : std::nullopt;
  if (!entity) return base::Error("no such automation; call list_automations");
  std::string name = id;
  if (std::optional<ha::State> st = s.store->StateOf(*entity))
    if (const base::Json* f = st->attributes.Find("friendly_name");
        f != nullptr && f->is_string() && !f->string_value().empty())
      name = f->string_value();
  // The action string is passed to the route unchanged, so the route decides whether it is valid.
  TRY(base::Json reply,
      innerJSON(call, ctx, "POST", "/api/v1/automations/{id}/actions", {{"id", id}}, member1("action", action)));
  (void)reply;
  const std::string mark = action == "enable" ? "⏻ " : action == "disable" ? "⏼ " : "▶ ";
  const std::string text = mark + name;
  std::string undoID;
  if (action == "enable" || action == "disable") {
    Server* sp = &s;
    const auth::Principal p = call.principal;
    const std::string back = action == "enable" ? "disable" : "enable";
    HeldUndo undo = [sp, p, id, back](const base::Context& c) -> base::Status {
      // The undo goes through inner as the same principal and reports the route's status through
      // innerErr.
      InnerReply r = inner(*sp, c, p, "POST", "/api/v1/automations/{id}/actions", {{"id", id}}, member1("action", back));
      return innerErr(r.status, r.body);
    };
    undoID = holdPut(s, HeldStore::kUndo, heldOwner(p), "", {}, text, nullptr, std::move(undo));
  }
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, undoID, ""}); });
  return status1("done");
}

// The config is checked by editor::checkAutomation before it is held. On confirmation it is posted
// to the automations route. The undo deletes it by the configId from that reply.
base::Result<base::Json> createAutomation(Server& s, const AiCall& call, const base::Json& args) {
  const base::Json* config = args.Find("config");
  if (config == nullptr || !config->is_object()) return base::Error("config must be an object");
  if (std::string problem = editor::checkAutomation(*config); !problem.empty()) return base::Error(problem);
  // The shown text is the trimmed alias after a ⚙ mark.
  const std::string text = "⚙ " + std::string(base::TrimSpace((*config)["alias"].string_value()));
  Server* sp = &s;
  const auth::Principal p = call.principal;
  const base::Json body = *config;
  HeldRun run = [sp, p, body](const base::Context& c) -> base::Result<HeldUndo> {
    InnerReply r = inner(*sp, c, p, "POST", "/api/v1/automations", {}, body);
    RETURN_IF_ERROR(innerErr(r.status, r.body));
    std::string configID;
    if (base::Result<base::Json> v = base::ParseJson(r.body); v.ok() && v->is_object())
      if (const base::Json* id = v->Find("configId"); id != nullptr && id->is_string()) configID = id->string_value();
    sp->log.Info("automation created by AI", {{"config", configID}});
    return HeldUndo([sp, configID](const base::Context& c2) -> base::Status {
      // The delete gets its own 30-second limit, derived from the undo's context; cancel releases
      // it afterwards.
      auto [ctx, cancel] = base::Context::WithTimeout(c2, std::chrono::seconds(30));
      base::Status st = haConfig(*sp, ctx, "DELETE", "automation", configID, nullptr, nullptr);
      cancel();
      // The cached automation configs are forgotten after the delete, whether it succeeded or not.
      forgetAutomationConfigs();
      return st;
    });
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(p), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  return status1("waiting for the person to confirm (a button is shown)");
}

}  // namespace

std::vector<AiTool> organizeTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool("list_rooms",
                         "The home's rooms: id, name and the devices in each (id and name). Use it before organising.",
                         R"j({"type":"object","properties":{},"required":[]})j", 0, false, "",
                         [sp](const base::Context&, const AiCall&, const base::Json&) { return listRooms(*sp); }));
  out.push_back(makeTool(
      "organize_home",
      "Organise the home in one plan the person confirms with one button (and can undo): steps in order, each {op, "
      "…}: create_room {name}; rename_room {room, name}; delete_room {room} (its devices stay, without a room); "
      "move_device {device_id, room} (room \"\" = no room); rename_device {device_id, name}. room is a room id or "
      "name from list_rooms, or the name of a room this plan creates. Use it when the person asks to tidy up, move "
      "or rename things.",
      R"j({"type":"object","properties":{"steps":{"type":"array","description":"the steps, in order","items":)j"
      R"j({"type":"object","properties":{"op":{"type":"string","description":"create_room, rename_room, delete_room, move_device or rename_device"},)j"
      R"j("room":{"type":"string","description":"room id or name"},)j"
      R"j("device_id":{"type":"string","description":"device id (find_devices / list_rooms)"},)j"
      R"j("name":{"type":"string","description":"new name"}},"required":["op"]}}},"required":["steps"]})j",
      2, true, "write",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return organizeHome(*sp, call, args); }));
  out.push_back(makeTool(
      "automation_switch",
      "Switch an automation on (enable) or off (disable), or run it now (trigger). Ids from list_automations.",
      R"j({"type":"object","properties":{"automation_id":{"type":"string","description":"automation id"},)j"
      R"j("action":{"type":"string","description":"enable, disable or trigger"}},"required":["automation_id","action"]})j",
      2, true, "",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return automationSwitch(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "create_automation",
      "Create a new automation from a Home Assistant automation config {alias, description, triggers, conditions, "
      "actions, mode}. Use entity ids from find_entities. The person confirms before it is saved and can undo it.",
      R"j({"type":"object","properties":{"config":{"type":"object","description":"the automation's configuration"}},)j"
      R"j("required":["config"]})j",
      2, true, "write",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) {
        return createAutomation(*sp, call, args);
      }));
  return out;
}

}  // namespace tarvel::api
