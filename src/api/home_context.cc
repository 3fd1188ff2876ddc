/*
 * Builds the home context document afresh on every call from the live engine's readers and the
 * features' ContextSources. It also lists the registry entities that receive pushes, grouped by
 * platform. ContextPush holds the platform list behind its own mutex; contextTargets reads it
 * through Domains. The two GET routes build the whole-home document with every room's document, or
 * the document of one known room.
 */
#include "api/home_context.h"

#include <algorithm>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "live/engine.h"
#include "live/home_controls.h"
#include "store/store.h"

namespace tarvel::api {

std::vector<std::string> ContextPush::Domains() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers iterate without holding the lock.
  return domains_;
}

void ContextPush::SetDomains(std::vector<std::string> domains, const base::Time& found) {
  std::lock_guard<std::mutex> lock(mu_);
  domains_ = std::move(domains);
  found_ = found;
}

base::Json homeContext(Server& s, const std::string& roomID, const base::Time& now) {
  base::Json doc = base::Json::Object();
  doc.Set("schema", kContextSchema);
  // The shared_ptr copy keeps the engine alive while the document is built.
  const std::shared_ptr<live::Engine> engine = s.Live;
  if (engine == nullptr) return doc;
  const ContextSources& src = s.contextSources;
  // home_mode is set only when the engine has home controls.
  if (std::shared_ptr<live::HomeControls> controls = engine->controls()) doc.Set("home_mode", controls->Mode().Mode);
  if (!roomID.empty()) {
    doc.Set("room_id", roomID);
    doc.Set("room", engine->RoomName(roomID));
    const std::vector<live::Observation> obs = engine->Observations(roomID);
    // window_open is written only for rooms with a window observation, so a room without one omits
    // the key rather than showing false.
    const bool hasWindow =
        std::any_of(obs.begin(), obs.end(), [](const live::Observation& o) { return o.Kind == "window"; });
    if (std::optional<live::RoomLiveState> state = engine->RoomState(roomID)) {
      if (hasWindow) doc.Set("window_open", state->Access.OpenWindows > 0);
      if (!state->Climate.HVAC.empty()) doc.Set("hvac", state->Climate.HVAC);
    }
    if (src.dryByRoom)
      if (std::string by = src.dryByRoom(roomID); !by.empty()) doc.Set("dry_by", by);
    // Other belief states leave "occupied" out; a likely state counts the same as a certain one.
    if (std::optional<live::RoomOccupancyBelief> belief = engine->Occupancy(roomID)) {
      const std::string& st = belief->State;
      if (st == "occupied" || st == "likely_occupied") doc.Set("occupied", true);
      if (st == "empty" || st == "likely_empty") doc.Set("occupied", false);
    }
  }
  // The band is read at the store's local time for now; an empty band adds no key.
  if (s.store != nullptr && src.touSettings)
    if (std::string band = touBand(src.touSettings(), s.store->TimeZone().In(now)); !band.empty())
      doc.Set("price_band", band);
  // Adders run in this fixed order, and an unset one is skipped.
  for (const auto* add : {&src.arrivalContext, &src.weatherContext, &src.laundryContext})
    if (*add) (*add)(doc, now);
  return doc;
}

base::Json contextTargets(Server& s) {
  const std::vector<std::string> domains = s.contextPush.Domains();
  base::Json out = base::Json::Object();
  // Without a store or a push list, the answer is an empty object.
  if (s.store == nullptr || domains.empty()) return out;
  std::map<std::string, std::vector<std::string>> byPlatform;
  for (const ha::Entity& e : s.store->RegistryEntities()) {
    // Disabled entities and platforms not on the list are skipped.
    if (e.disabled_by || std::find(domains.begin(), domains.end(), e.platform) == domains.end()) continue;
    std::vector<std::string>& ids = byPlatform[e.platform];
    // Keeps at most kPushTargetsPerPlatform entities per platform, the first ones in
    // RegistryEntities' order.
    if (ids.size() < kPushTargetsPerPlatform) ids.push_back(e.entity_id);
  }
  // Platforms are written in the map's name order.
  for (auto& [platform, ids] : byPlatform) {
    base::Json list = base::Json::Array();
    for (std::string& id : ids) list.Push(std::move(id));
    out.Set(platform, std::move(list));
  }
  return out;
}

namespace {

// The home's rooms; none before the home model is loaded or without a store.
std::vector<model::Room> homeRooms(Server& s) {
  if (s.store == nullptr) return {};
  base::Result<std::vector<model::Room>> rooms = s.store->Rooms();
  // A load error is treated as a home with no rooms.
  if (!rooms.ok()) return {};
  return std::move(*rooms);
}

void contextAll(Server& s, base::ResponseWriter& w, base::Request&) {
  const base::Time now = s.wallNow();
  std::vector<model::Room> rooms = homeRooms(s);
  // Built in the order of their names, written in the order of their ids.
  std::stable_sort(rooms.begin(), rooms.end(), [](const model::Room& a, const model::Room& b) { return a.name < b.name; });
  std::map<std::string, base::Json> docs;
  // Keyed by room id, so the output lists rooms by id; emplace keeps the first document for a
  // repeated id.
  for (const model::Room& r : rooms) docs.emplace(r.id, homeContext(s, r.id, now));
  base::Json byRoom = base::Json::Object();
  for (auto& [id, doc] : docs) byRoom.Set(id, std::move(doc));
  base::Json out = base::Json::Object();
  // The home document is built with an empty room id, so no room keys appear.
  out.Set("home", homeContext(s, "", now));
  out.Set("pushTo", contextTargets(s));
  out.Set("rooms", std::move(byRoom));
  out.Set("schema", kContextSchema);
  writeJSON(w, 200, out);
}

void contextRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("room");
  const std::vector<model::Room> rooms = homeRooms(s);
  // An unknown id, or a home model that is not loaded, gives 404.
  if (std::none_of(rooms.begin(), rooms.end(), [&](const model::Room& r) { return r.id == id; })) {
    writeError(w, 404, "not_found", "no such room");
    return;
  }
  writeJSON(w, 200, homeContext(s, id, s.wallNow()));
}

}  // namespace

void routeHomeContext(Router& r, Server& s) {
  r.Handle("GET /api/v1/context", guardedRoute(s, auth::kScopeRead, contextAll));
  r.Handle("GET /api/v1/context/rooms/{room}", guardedRoute(s, auth::kScopeRead, contextRoom));
}

}  // namespace tarvel::api
