// People and places: Home Assistant's persons and zones, the owner's changes to the zones
// Home Assistant keeps in its zone collection, and the notify targets with a test notice.
//   GET /api/v1/people, POST /api/v1/zones, PATCH and DELETE /api/v1/zones/{entity},
//   GET /api/v1/notify/targets, POST /api/v1/notify/test
#include <chrono>
#include <set>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/names.h"
#include "api/notify.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "family/places.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// kListLimit bounds zone/list in people and get_services, kZoneLimit bounds each zone change, and
// kTestLimit bounds the test notice.
constexpr auto kListLimit = std::chrono::seconds(10);
constexpr auto kZoneLimit = std::chrono::seconds(15);
constexpr auto kTestLimit = std::chrono::seconds(15);
// Largest body readBodyN accepts for zone and test-notice requests.
constexpr std::size_t kBody = 65536;
constexpr std::string_view kHomeZone =
    "this place is Home Assistant's home location or written in YAML: change it in Home Assistant's settings";

base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

family::FriendlyName friendlyFrom(Server& s) {
  // The lambda keeps s by reference, so it must not outlive the Server. With no store, or no state
  // for the id, it yields no name.
  return [&s](const std::string& id) -> std::optional<std::string> {
    if (s.store == nullptr) return std::nullopt;
    std::optional<ha::State> st = s.store->StateOf(id);
    return st ? family::friendlyName(*st) : std::nullopt;
  };
}

// The ids of the zones in zone/list's result.
std::set<std::string> zoneIDs(const base::Json& zones) {
  std::set<std::string> ids;
  // Entries without a string id are skipped, and the set drops duplicates.
  for (const base::Json& z : zones.items())
    if (const base::Json* id = z.Find("id"); id != nullptr && id->is_string()) ids.insert(id->string_value());
  return ids;
}

void people(Server& s, base::ResponseWriter& w, base::Request& req) {
  // If zone/list fails, editable stays empty: the list is still answered with 200, and every zone
  // is then marked as not editable.
  std::set<std::string> editable;
  if (base::Result<base::Json> got = haCommand(s, req.ctx, command("zone/list"), kListLimit); got.ok())
    editable = zoneIDs(*got);
  std::vector<family::Person> persons;
  std::vector<family::Zone> zones;
  if (s.store != nullptr) {
    for (const ha::State& st : s.store->StatesWithPrefix({"person."})) persons.push_back(family::personOf(st));
    for (const ha::State& st : s.store->StatesWithPrefix({"zone."})) {
      std::optional<ha::Entity> reg = s.store->EntityReg(st.entity_id);
      // A zone is editable only when it has a registry entry whose unique_id is among the ids
      // zone/list returned.
      zones.push_back(family::zoneOf(st, reg && editable.count(reg->unique_id) > 0));
    }
  }
  family::sortZones(zones);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("people", persons);
    jw.Field("zones", zones);
    jw.EndObject();
  });
}

// The zone's id in Home Assistant's zone collection (its registry unique_id), or the
// 409 for a zone without one.
std::optional<std::string> zoneTarget(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Writes the 409 itself, so callers just return on nullopt. Each of these ends there: a path
  // entity outside zone., no store, no registry entry, or an empty unique_id.
  const std::string entity = req.PathValue("entity");
  std::optional<ha::Entity> reg;
  if (entity.starts_with("zone.") && s.store != nullptr) reg = s.store->EntityReg(entity);
  if (!reg || reg->unique_id.empty()) {
    writeError(w, 409, "not_editable", kHomeZone);
    return std::nullopt;
  }
  return reg->unique_id;
}

// Reads and checks a zone body; false once the refusal is written.
bool zoneBody(base::ResponseWriter& w, base::Request& req, family::ZoneBody& body, bool creating) {
  // creating is passed on to checkZone, so creation and update can be checked differently. Either
  // failure is answered with 400 and its reason.
  if (base::Status st = readBodyN(req, body, kBody); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  if (std::optional<std::string> bad = family::checkZone(body, creating)) {
    writeError(w, 400, "invalid_zone", *bad);
    return false;
  }
  return true;
}

void zoneCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  family::ZoneBody body;
  if (!zoneBody(w, req, body, true)) return;
  base::Json cmd = command("zone/create");
  // Defaults for a new zone, put into the command before writeZone adds the body's fields.
  cmd.Set("radius", 100);
  cmd.Set("icon", "mdi:map-marker");
  family::writeZone(body, cmd);
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kZoneLimit); !got.ok())
    return backendErr(w, got.error());
  writeTrue(w, 201, "created");
}

void zoneUpdate(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> id = zoneTarget(s, w, req);
  if (!id) return;
  family::ZoneBody body;
  if (!zoneBody(w, req, body, false)) return;
  // One deadline covers both zone/list and zone/update, so together they take at most kZoneLimit
  // of the request's context.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kZoneLimit);
  base::Result<base::Json> listed = haCommand(s, ctx, command("zone/list"), kZoneLimit);
  const base::Json* stored = nullptr;
  // Looks for the collection entry whose id is the target's unique_id. If none matches, stored
  // stays null.
  if (listed.ok())
    for (const base::Json& z : listed->items())
      if (const base::Json* zid = z.Find("id"); zid != nullptr && zid->is_string() && zid->string_value() == *id)
        stored = &z;
  // Starting from listed means a failed zone/list is reported as the backend error, ahead of the
  // 409 that a missing entry gets.
  base::Result<base::Json> got = listed;
  if (stored != nullptr) {
    base::Json cmd = command("zone/update");
    cmd.Set("zone_id", *id);
    // Every stored field except id is copied in first and writeZone overlays the body afterwards,
    // so fields the body leaves out keep their stored values.
    for (const base::JsonMember& m : stored->members())
      if (m.key != "id") cmd.Set(m.key, m.value);
    family::writeZone(body, cmd);
    got = haCommand(s, ctx, std::move(cmd), kZoneLimit);
  }
  // Releases the deadline once both calls are done, before the reply is written.
  cancel();
  if (!got.ok()) return backendErr(w, got.error());
  if (stored == nullptr)
    return writeError(w, 409, "not_editable", "this place is written in YAML: change it in Home Assistant");
  writeTrue(w, 200, "saved");
}

void zoneDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<std::string> id = zoneTarget(s, w, req);
  if (!id) return;
  // No zone/list lookup here: the target's unique_id goes straight to zone/delete, and a failure
  // comes back through backendErr.
  base::Json cmd = command("zone/delete");
  cmd.Set("zone_id", *id);
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kZoneLimit); !got.ok())
    return backendErr(w, got.error());
  writeTrue(w, 200, "deleted");
}

void notifyTargets(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Result<std::vector<family::CatalogItem>> targets = notifyServices(s, req.ctx);
  if (!targets.ok()) return backendErr(w, targets.error());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("targets", *targets);
    jw.EndObject();
  });
}

// Body of the test notice. jsonFields maps its JSON keys service and message onto these fields.
struct TestBody {
  std::string Service;
  std::string Message;
};
void jsonFields(base::JsonRecord& r, TestBody& b) {
  r.Name("api.notifyTest").Field("service", b.Service).Field("message", b.Message);
}

void notifyTest(Server& s, base::ResponseWriter& w, base::Request& req) {
  TestBody body;
  if (base::Status st = readBodyN(req, body, kBody); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  std::string_view name = body.Service;
  // Only notify.<name> passes: any other service is emptied so it fails the check below, and 7 is
  // the length of the notify. prefix. For example, notify.mobile_app_x becomes mobile_app_x, while
  // notify.a.b or light.x is refused.
  if (!name.starts_with("notify.")) name = "";
  name.remove_prefix(std::min<std::size_t>(name.size(), 7));
  if (name.empty() || name.find_first_of("./ ") != std::string_view::npos)
    return writeError(w, 400, "bad_service", "choose a notification target");
  // The message is trimmed, and an empty one gets the default text. The 300 limit counts runes,
  // not bytes, and applies after the default.
  std::string message(base::TrimSpace(body.Message));
  if (message.empty()) message = "Tarvel ✓";
  if (base::RuneCount(message) > 300) return writeError(w, 400, "too_long", "at most 300 characters");
  base::Json data = base::Json::Object();
  data.Set("message", message);
  data.Set("title", "Tarvel");
  // The service call gets its own kTestLimit deadline, derived from the request's context.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kTestLimit);
  base::Status sent = haServiceData(s, ctx, "notify", name, data);
  cancel();
  if (!sent.ok()) return backendErr(w, sent.error());
  writeTrue(w, 200, "sent");
}

}  // namespace

base::Result<std::vector<family::CatalogItem>> notifyServices(Server& s, const base::Context& ctx) {
  // TRY returns get_services' error at once. Otherwise the targets are built with the home
  // language's index and a friendly-name lookup from the store.
  TRY(base::Json services, haCommand(s, ctx, command("get_services"), kListLimit));
  return family::notifyTargets(services, langIndex(homeLang(s)), friendlyFrom(s));
}

void routePeople(Router& r, Server& s) {
  // Only the people list needs read scope. Every zone change and both notify routes, listing the
  // targets included, need admin scope.
  r.Handle("GET /api/v1/people", guardedRoute(s, auth::kScopeRead, people));
  r.Handle("POST /api/v1/zones", guardedRoute(s, auth::kScopeAdmin, zoneCreate));
  r.Handle("PATCH /api/v1/zones/{entity}", guardedRoute(s, auth::kScopeAdmin, zoneUpdate));
  r.Handle("DELETE /api/v1/zones/{entity}", guardedRoute(s, auth::kScopeAdmin, zoneDelete));
  r.Handle("GET /api/v1/notify/targets", guardedRoute(s, auth::kScopeAdmin, notifyTargets));
  r.Handle("POST /api/v1/notify/test", guardedRoute(s, auth::kScopeAdmin, notifyTest));
}

}  // namespace tarvel::api
