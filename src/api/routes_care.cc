// The care watch's routes, both for the administrator: GET /api/v1/care answers the
// settings, the candidate sensors with their rooms and how many days were learned; PUT
// /api/v1/care replaces the settings and answers as GET does. The watch is
// guardian/care.h, its state on this hub api/care.h.
#include <map>
#include <string>
#include <vector>

#include "api/care.h"
#include "api/guard.h"
#include "api/names.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/lang.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The answer reports "learning" while fewer than 5 days have been learned, e.g. 4 days gives
// learning true.
constexpr int kLearningDays = 5;

// One candidate sensor: JSON "id", "name", "class", "room".
struct CareSensor {
  std::string ID;
  std::string Name;
  std::string Class;
  std::string Room;
};
void jsonFields(base::JsonRecord& r, CareSensor& c) {
  r.Name("api.careSensor").Field("id", c.ID).Field("name", c.Name).Field("class", c.Class).Field("room", c.Room);
}

std::string stringAttr(const ha::State& s, std::string_view key) {
  const base::Json* v = s.attributes.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

// Candidates are filtered with default CareSettings, not the saved ones, so the list does not
// depend on what the administrator has picked. If the rooms cannot be read, every sensor gets an
// empty room.
std::vector<CareSensor> candidateSensors(const Server& s) {
  std::vector<CareSensor> out;
  if (s.store == nullptr) return out;
  std::map<std::string, std::string> roomNames;
  if (base::Result<std::vector<model::Room>> rooms = s.store->Rooms(); rooms.ok())
    for (const model::Room& r : *rooms) roomNames[r.id] = r.name;
  for (const ha::State& st :
       guardian::careSensors(s.store->StatesWithPrefix({"light.", "binary_sensor."}), guardian::CareSettings{})) {
    std::string friendly = stringAttr(st, "friendly_name");
    // A sensor with no room, or whose room id is not among the rooms read, gets "".
    auto room = roomNames.find(entityRoom(*s.store, st.entity_id));
    out.push_back({st.entity_id, base::StateName(st.entity_id, friendly), stringAttr(st, "device_class"),
                   room == roomNames.end() ? std::string() : room->second});
  }
  return out;
}

void writeCare(Server& s, base::ResponseWriter& w) {
  // Settings are read from the setup directory on each call, so after a PUT the answer shows what
  // was actually saved.
  guardian::CareSettings settings = guardian::careSettings(s.setupDir);
  std::vector<CareSensor> sensors = candidateSensors(s);
  int days = s.care.DaysLearned();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    jw.Field("sensors", sensors);
    jw.Field("daysLearned", days);
    jw.Field("learning", days < kLearningDays);
    jw.EndObject();
  });
}

void careGet(Server& s, base::ResponseWriter& w, base::Request&) { writeCare(s, w); }

void carePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  guardian::CareSettings body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // Spaces are trimmed before the length check, and RuneCount counts characters rather than bytes.
  body.Person = std::string(base::TrimSpace(body.Person));
  if (base::RuneCount(body.Person) > 20 || body.Entities.size() > 60) {
    writeError(w, 400, "bad_request", "a name of at most 20 characters, at most 60 sensors");
    return;
  }
  // An empty morningBy is allowed; only a non-empty value must have the HH:MM shape.
  if (!body.MorningBy.empty() && !guardian::careMorningShape(body.MorningBy)) {
    writeError(w, 400, "bad_request", "morningBy is HH:MM");
    return;
  }
  // This check comes after body validation, so a bad body gets 400 even where saving is
  // unavailable.
  if (s.setupDir.empty()) {
    writeError(w, 409, "unavailable", "not available here");
    return;
  }
  if (base::Status st = guardian::saveCareSettings(s.setupDir, body); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  const auth::Principal* p = principal(req);
  // The principal may be absent, and then the log gives an empty name.
  s.log.Info("care settings changed", {{"enabled", body.Enabled}, {"by", p ? p->Name : ""}});
  writeCare(s, w);
}

}  // namespace

void routeCare(Router& r, Server& s) {
  r.Handle("GET /api/v1/care", guardedRoute(s, auth::kScopeAdmin, careGet));
  r.Handle("PUT /api/v1/care", guardedRoute(s, auth::kScopeAdmin, carePut));
}

}  // namespace tarvel::api
