// Device tidy-up: the model proposes human names and rooms for the home's devices
// (POST /api/v1/ai/organize), the hub keeps only proposals that change something and fit
// the limits, and the person's accepted changes are applied in one step
// (POST /api/v1/ai/organize/apply) through the room and device routes, answering what
// each changed device was before so that the change can be sent back.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "ai/explain.h"
#include "ai/llm.h"
#include "ai/text.h"
#include "ai/tooltext.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/ai_proposals.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Only the first 200 devices of the store's list reach the model; devices after them get no
// proposals.
constexpr std::size_t kMostDevices = 200;
// Each device shows at most its first four entities, in DeviceEntities order.
constexpr std::size_t kEntitiesPerDevice = 4;
// Counted in characters (RuneCount), not bytes, so a name of 60 Chinese characters still fits;
// longer proposed names are dropped.
constexpr std::size_t kMostNameChars = 60;
// Same character count for room names: a proposed room over 40 characters is dropped.
constexpr std::size_t kMostRoomChars = 40;
// Each failure line carries at most 120 bytes of the failing route's reply.
constexpr std::size_t kFailureBytes = 120;

// An unreadable body falls back to this empty form rather than failing the request.
struct OrganizeBody {
  std::string Lang;
};
void jsonFields(base::JsonRecord& r, OrganizeBody& b) { r.Name("api.organizeBody").Field("lang", b.Lang); }

// One change as the model writes it.
struct ModelChange {
  std::string DeviceID;
  std::string Name;
  std::string Room;
  std::string Why;
};
void jsonFields(base::JsonRecord& r, ModelChange& c) {
  r.Name("api.modelChange").Field("device_id", c.DeviceID).Field("name", c.Name).Field("room", c.Room).Field("why", c.Why);
}
struct ModelChanges {
  std::vector<ModelChange> Changes;
};
void jsonFields(base::JsonRecord& r, ModelChanges& c) { r.Name("api.modelChanges").Field("changes", c.Changes); }

// Old values come from the store and new ones from the model, trimmed; an empty Name or Room means
// that part stays. NewRoom is set when Room matches none of the existing room names, so applying
// it will create the room.
struct Proposal {
  std::string DeviceID;
  std::string OldName;
  std::string OldRoom;
  std::string Name;
  std::string Room;
  std::string Why;
  bool NewRoom = false;
};
void jsonFields(base::JsonRecord& r, Proposal& p) {
  r.Name("api.organizeProposal")
      .Field("deviceId", p.DeviceID)
      .Field("oldName", p.OldName)
      .Field("oldRoom", p.OldRoom)
      .Field("name", p.Name)
      .Field("room", p.Room)
      .Field("why", p.Why)
      .Field("newRoom", p.NewRoom);
}

// One accepted change, and what a changed device was before (the same shape, so the
// list can be sent back).
struct DeviceChange {
  std::string DeviceID;
  std::string Name;
  std::string Room;  // a room name
};
void jsonFields(base::JsonRecord& r, DeviceChange& c) {
  r.Name("api.deviceChange").Field("deviceId", c.DeviceID).Field("name", c.Name).Field("room", c.Room);
}
struct ApplyBody {
  std::vector<DeviceChange> Changes;
};
void jsonFields(base::JsonRecord& r, ApplyBody& b) { r.Name("api.organizeApply").Field("changes", b.Changes); }

// The JSON shape in the instruction matches ModelChanges and ModelChange, which read its reply.
std::string organizeSystem(std::string_view lang) {
  return "You tidy up a smart home's device list. For each device whose name is technical (model numbers, ids, "
         "English entity names in a Chinese home, brand prefixes), propose a short human name in " +
         ai::answerLanguage(lang) +
         ", like people say it (for example 卧室温湿度计, 客厅主灯); do not repeat the room in the name when the "
         "device is in that room. For devices without a room or clearly in the wrong one, propose one of the "
         "existing rooms, or a new room name when none fits. Leave good names and rooms alone.\n"
         R"(Reply with JSON only: {"changes":[{"device_id":"...","name":"new name or empty",)"
         R"("room":"room name or empty","why":"a few words"}]})";
}

// The device as the model sees it, with the capitalised keys of the device list.
base::Json modelLine(Server& s, const model::Device& d, const std::map<std::string, std::string>& rooms) {
  base::Json entities = base::Json::Array();
  std::vector<std::string> ids = s.store->DeviceEntities(d.ID);
  if (ids.size() > kEntitiesPerDevice) ids.resize(kEntitiesPerDevice);
  for (const std::string& id : ids) {
    std::optional<ha::State> st = s.store->StateOf(id);
    if (!st) continue;
    const base::Json& name = st->attributes["friendly_name"];
    entities.Push(id + " " + (name.is_string() ? name.string_value() : ""));
  }
  auto room = rooms.find(d.Room);
  base::Json line = base::Json::Object();
  line.Set("ID", d.ID);
  line.Set("Name", d.Name);
  line.Set("Room", room != rooms.end() ? room->second : "");
  line.Set("Type", d.Type);
  line.Set("Maker", d.Manufacturer);
  line.Set("Model", d.Model);
  line.Set("Entities", std::move(entities));
  return line;
}

// "" for an unknown or empty room id.
std::string roomNameOf(const std::map<std::string, std::string>& rooms, const std::string& id) {
  auto it = rooms.find(id);
  return it != rooms.end() ? it->second : "";
}

}  // namespace

// Reads every device, sends up to 200 of them with the sorted room names to the model, then
// filters its proposals against the store. The answer lists only proposals that still change
// something; nothing is written here.
void aiOrganize(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "organize");
  if (!gate.first) return;
  const ai::AISettings& a = gate.second;
  OrganizeBody body;
  if (!readBodyN(req, body, kBodyLimit).ok()) body = OrganizeBody{};
  // Both the device list and the filter below need the store, so without one the request ends as
  // not ready.
  if (s.store == nullptr) return (void)notReady(w, base::Status(base::Error("no home state store")));
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok()) return (void)notReady(w, base::Status(devices.error()));
  const std::map<std::string, std::string> rooms = roomNames(s);

  base::Json lines = base::Json::Array();
  for (const model::Device& d : *devices) {
    // Checked before each push, so the list stops at exactly 200 lines.
    if (lines.size() == kMostDevices) break;
    lines.Push(modelLine(s, d, rooms));
  }
  // Sorted names feed the prompt and the NewRoom test below; two rooms with one name appear twice.
  std::vector<std::string> names;
  for (const auto& [id, name] : rooms) names.push_back(name);
  std::sort(names.begin(), names.end());
  base::Json roomList = base::Json::Array();
  for (const std::string& n : names) roomList.Push(n);

  const auth::Principal& p = *principal(req);
  base::Result<std::string> reply =
      oneShot(s, req.ctx, p, "organize", organizeSystem(body.Lang),
              "Rooms: " + ai::modelJSON(roomList) + "\nDevices: " + ai::modelJSON(lines), 4000, true, a);
  if (!reply.ok()) return aiFail(w, reply.error());
  base::Result<base::Json> object = ai::jsonObject(*reply);
  if (!object.ok()) return writeError(w, 502, "model_error", object.error().message());
  ModelChanges changes;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  // A reply that is a JSON object but does not bind answers 502 without the decoder's detail.
  if (!d.Bind(*object, changes).ok()) return writeError(w, 502, "model_error", "the model's JSON is not valid");

  std::vector<Proposal> out;
  for (const ModelChange& c : changes.Changes) {
    // Device ids the model made up, or ones gone since, are dropped.
    auto found = s.store->Device(c.DeviceID);
    if (!found) continue;
    const model::Device& dev = found->first;
    Proposal pr;
    pr.DeviceID = dev.ID;
    pr.OldName = dev.Name;
    pr.OldRoom = roomNameOf(rooms, dev.Room);
    pr.Name = std::string(base::TrimSpace(c.Name));
    pr.Room = std::string(base::TrimSpace(c.Room));
    pr.Why = c.Why;
    // A name equal to the current one or over 60 characters is cleared, while a room proposal for
    // the same device can still stand.
    if (pr.Name == dev.Name || base::RuneCount(pr.Name) > kMostNameChars) pr.Name.clear();
    // The room is compared by name with the device's current room name, so proposing the room it
    // is already in is no change.
    if (pr.Room == pr.OldRoom || base::RuneCount(pr.Room) > kMostRoomChars) pr.Room.clear();
    // A proposal with nothing left after the filters is left out of the answer.
    if (pr.Name.empty() && pr.Room.empty()) continue;
    // For example, with rooms Kitchen and Bedroom, a proposed room "Attic" sets NewRoom and
    // "Kitchen" does not.
    pr.NewRoom = !pr.Room.empty() && std::find(names.begin(), names.end(), pr.Room) == names.end();
    out.push_back(std::move(pr));
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("changes", out);
    jw.Field("model", a.Model);
    jw.EndObject();
  });
}

// For each accepted change: look up the device, build a patch of the non-blank name and room,
// create an unknown room first, then PATCH the device through its route as the caller. Answers how
// many devices were patched, one text per failure, and the before-values of each patched device.
void aiOrganizeApply(Server& s, base::ResponseWriter& w, base::Request& req) {
  ApplyBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  if (s.store == nullptr) return (void)notReady(w, base::Status(base::Error("no home state store")));
  const auth::Principal& p = *principal(req);
  // Room name to id; of two rooms with one name, the first in id order.
  std::map<std::string, std::string> roomIDs;
  for (const auto& [id, name] : roomNames(s)) roomIDs.emplace(name, id);

  std::int64_t applied = 0;
  std::vector<std::string> failed;
  std::vector<DeviceChange> previous;
  // Failure lines read "device name: reply text", the trimmed reply cut to 120 bytes.
  auto failure = [&](const model::Device& d, const InnerReply& r) {
    failed.push_back(d.Name + ": " + ai::cutText(base::TrimSpace(r.body), kFailureBytes));
  };
  for (const DeviceChange& c : body.Changes) {
    auto found = s.store->Device(c.DeviceID);
    // Unknown device ids are skipped without counting as failed.
    if (!found) continue;
    const model::Device& dev = found->first;
    base::Json patch = base::Json::Object();
    // A blank name leaves the device's name out of the patch.
    if (std::string name(base::TrimSpace(c.Name)); !name.empty()) patch.Set("name", name);
    if (std::string room(base::TrimSpace(c.Room)); !room.empty()) {
      auto known = roomIDs.find(room);
      // A room name not known yet is created through the rooms route as p; its id is read from
      // room.id, else from a top-level id.
      if (known == roomIDs.end()) {
        base::Json create = base::Json::Object();
        create.Set("name", room);
        InnerReply r = inner(s, req.ctx, p, "POST", "/api/v1/rooms", {}, create);
        base::Json made = base::ParseJson(r.body).value_or(base::Json());
        const base::Json& nested = made["room"]["id"];
        const base::Json& id = nested.is_string() && !nested.string_value().empty() ? nested : made["id"];
        // When the room cannot be made, the whole change for this device is skipped, its name
        // change included.
        if (r.status >= 400 || !id.is_string() || id.string_value().empty()) {
          failure(dev, r);
          continue;
        }
        // Remembering the new room lets later changes naming the same room reuse it instead of
        // creating a second one.
        known = roomIDs.emplace(room, id.string_value()).first;
      }
      patch.Set("room", known->second);
    }
    // A change with blank name and room patches nothing and counts neither way.
    if (patch.empty()) continue;
    // Taken before the PATCH; room names are read again here so the device's current room resolves
    // even when a room was created earlier in this request.
    DeviceChange before{dev.ID, dev.Name, roomNameOf(roomNames(s), dev.Room)};
    InnerReply r = inner(s, req.ctx, p, "PATCH", "/api/v1/devices/{id}", {{"id", dev.ID}}, patch);
    if (r.status >= 400) {
      failure(dev, r);
      continue;
    }
    // Only devices whose PATCH succeeded are counted and get a before-value.
    applied++;
    previous.push_back(std::move(before));
  }
  s.log.Info("devices tidied up with AI", {{"applied", applied},
                                            {"failed", static_cast<std::int64_t>(failed.size())},
                                            {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("applied", applied);
    jw.Field("failed", failed);
    jw.Field("previous", previous);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
