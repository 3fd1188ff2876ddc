// The live routes under /api/v1/live: the engine's status, rooms (one with its context),
// occupancy and events, the device identities, the world bindings with their
// suggestions, the live health check and the latency of recent changes. Every route
// passes the route guard first and then the live gate, which answers 404
// "live_world_off" while the hub has no engine or its live world is off. Only the rooms,
// room, occupancy and events routes filter by the caller's visible rooms.
#include <charconv>

#include "api/guard.h"
#include "api/live.h"
#include "api/live_rules.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/health.h"
#include "live/identity.h"
#include "live/spatial_auto.h"
#include "live/preview.h"
#include "live/trace.h"
#include "live/world.h"

namespace tarvel::api {

namespace {

using RouteFn = void (*)(Server&, base::ResponseWriter&, base::Request&);

// Byte cap handed to readBodyN for the bind and choose bodies; a rejected read gives 400 in bind
// and an empty choice in choose.
constexpr std::size_t kLiveBodyLimit = 65536;
// Fallback limit for the events route when "limit" is missing, malformed or out of range.
constexpr int kDefaultEventLimit = 100;
constexpr int kMaxEventLimit = 1000;
// Number of events the single-room route asks the event store for, filtered only by that room.
constexpr int kRoomEvents = 30;
// How many of the most recent traces the latency route lists beside the summary.
constexpr std::size_t kRecentTraces = 20;

// The body of the bind and choose routes.
struct bindBody {
  // Any reference the identity resolver accepts; bind stores the resolved device's ID, not this
  // text.
  std::string DeviceID;
  // Empty means kUserBound in bind; the choose route reads only DeviceID.
  std::string Source;
};
// Maps the JSON keys deviceId and source onto bindBody when readBodyN decodes a request body.
void jsonFields(base::JsonRecord& r, bindBody& b) {
  r.Name("api.bindBody").Field("deviceId", b.DeviceID).Field("source", b.Source);
}

// "limit": a whole number from 1 to 1000; anything else gives 100.
int eventLimit(std::string_view text) {
  // from_chars rejects a leading plus, so it is dropped first: "+50" gives 50, while a lone "+"
  // becomes empty and gives 100.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  // Example: "50" gives 50; "", "0", "-3", "1001" and "12x" each give 100, because the whole text
  // must parse and land in 1..1000.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxEventLimit)
    return kDefaultEventLimit;
  return n;
}

// Every value comes from the engine at request time; the writer lambda only serializes them.
void liveStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  live::Engine& e = *s.Live;
  auto [spatial, binding] = e.world().Revisions();
  std::map<std::string, std::int64_t> stats = e.events().Stats();
  // The two revisions are captured through init-captures, so the lambda holds plain copies of
  // them.
  writeJSONWith(w, 200, [&, spatial = spatial, binding = binding](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ready", e.Ready()).Field("connected", e.Connected()).Field("flags", e.Flags());
    jw.Key("revisions");
    jw.BeginObject();
    jw.Field("spatial", spatial)
        .Field("binding", binding)
        .Field("live", e.LiveRevision())
        .Field("event", e.events().Revision())
        .Field("identity", e.ids().Revision());
    // The rules entry appears only when the server has a rules store; it is the second member of
    // the pair List() returns.
    if (s.Rules) jw.Field("rules", s.Rules->List().second);
    jw.EndObject();
    jw.Field("metrics", e.Metrics()).Field("events", stats).Field("identityFailures", e.ids().Failures());
    jw.EndObject();
  });
}

// Lists a view for each visible room, in the order RoomStates returns them; hidden rooms are left
// out without notice.
void liveRooms(Server& s, base::ResponseWriter& w, base::Request& req) {
  RoomsVisible visible(s, principal(req));
  std::vector<liveRoomView> rooms;
  for (const live::RoomLiveState& state : s.Live->RoomStates())
    if (visible(state.RoomID)) rooms.push_back(roomView(s, state.RoomID));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // connected and liveRevision are read while writing, after the room views were built.
    jw.Field("rooms", rooms).Field("connected", s.Live->Connected()).Field("liveRevision", s.Live->LiveRevision());
    jw.EndObject();
  });
}

void liveRoom(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string id = req.PathValue("id");
  // An invisible room answers exactly like one without live state.
  if (!s.Live->RoomState(id) || !visibleRoom(s, req, id)) {
    writeError(w, 404, "not_found", "no live state for this room");
    return;
  }
  // The view, observations, entities, events and context are gathered before writing, so the
  // writer only serializes them.
  liveRoomView view = roomView(s, id);
  std::vector<live::Observation> observations = s.Live->Observations(id);
  std::vector<live::WorldEntity> entities = s.Live->world().Entities(id);
  live::EventQuery q;
  q.RoomID = id;
  // Capped at kRoomEvents, with no type, entity or time filter.
  q.Limit = kRoomEvents;
  std::vector<live::HomeEvent> events = s.Live->events().Query(q);
  live::Context context = live::RoomContext(*s.Live, id);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("room", view)
        .Field("observations", observations)
        .Field("worldEntities", entities)
        .Field("events", events)
        .Field("context", context);
    jw.EndObject();
  });
}

void liveOccupancy(Server& s, base::ResponseWriter& w, base::Request& req) {
  RoomsVisible visible(s, principal(req));
  std::vector<live::RoomOccupancyBelief> beliefs = s.Live->Occupancies();
  // Beliefs for rooms the caller cannot see are removed before writing.
  std::erase_if(beliefs, [&](const live::RoomOccupancyBelief& b) { return !visible(b.RoomID); });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("occupancy", beliefs);
    jw.EndObject();
  });
}

// The event store applies the limit before the visibility filter, so a caller may get fewer events
// than "limit" even when more exist.
void liveEvents(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::EventQuery q;
  q.RoomID = req.Query("room");
  q.Type = req.Query("type");
  q.Entity = req.Query("entity");
  q.Limit = eventLimit(req.Query("limit"));
  // "since" in any form but RFC 3339 with a zone sets no lower bound.
  if (base::Result<base::Time> since = base::ParseRFC3339(req.Query("since")); since.ok()) q.Since = *since;
  std::vector<live::HomeEvent> events = s.Live->events().Query(q);
  RoomsVisible visible(s, principal(req));
  // Events with no room are kept for every caller; only room-bound events are checked against
  // visibility.
  std::erase_if(events, [&](const live::HomeEvent& e) { return !e.RoomID.empty() && !visible(e.RoomID); });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("events", events);
    jw.EndObject();
  });
}

void liveDevices(Server& s, base::ResponseWriter& w, base::Request&) {
  // Every identity is listed, with no room filtering.
  std::vector<live::DeviceIdentity> devices = s.Live->ids().All();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("devices", devices);
    jw.EndObject();
  });
}

void liveResolve(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The "ref" query goes straight to the resolver; a reference that resolves to nothing answers
  // 404.
  std::shared_ptr<const live::DeviceIdentity> d = s.Live->ids().Resolve(req.Query("ref"));
  if (!d) {
    writeError(w, 404, "not_found", "no device answers to this reference");
    return;
  }
  writeJSON(w, 200, *d);
}

void liveBindings(Server& s, base::ResponseWriter& w, base::Request&) {
  // Every binding is listed, with no room filtering.
  std::vector<live::WorldDeviceBinding> bindings = s.Live->world().Bindings();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("bindings", bindings);
    jw.EndObject();
  });
}

// Steps run in order: read the body, resolve the device, build the binding, then store it; each
// failure answers at once.
void liveBind(Server& s, base::ResponseWriter& w, base::Request& req) {
  bindBody body;
  // A body that cannot be read and one without deviceId both answer the same 400.
  if (!readBodyN(req, body, kLiveBodyLimit).ok() || body.DeviceID.empty()) {
    writeError(w, 400, "bad_request", "deviceId is required");
    return;
  }
  // The binding is built from the resolved identity, so any reference form the resolver accepts
  // stores the same device ID.
  std::shared_ptr<const live::DeviceIdentity> d = s.Live->ids().Resolve(body.DeviceID);
  if (!d) {
    writeError(w, 404, "no_device", "no such device");
    return;
  }
  live::WorldDeviceBinding b;
  b.WorldEntityID = req.PathValue("entity");
  b.DeviceID = d->ID;
  // The hint is the device's primary entity at bind time.
  b.EntityHint = d->PrimaryEntity;
  b.Source = body.Source.empty() ? std::string(live::kUserBound) : body.Source;
  base::Result<live::WorldDeviceBinding> stored = s.Live->world().Bind(std::move(b));
  // When the world store refuses the binding, the reply is 409 with the store's own message.
  if (!stored.ok()) {
    writeError(w, 409, "weaker_binding", stored.error().message());
    return;
  }
  writeJSON(w, 200, *stored);
}

void liveUnbind(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Nothing from Unbind is read, so every call answers 200 with unbound true.
  s.Live->world().Unbind(req.PathValue("entity"));
  writeJSONText(w, 200, "{\"unbound\":true}");
}

void liveChoose(Server& s, base::ResponseWriter& w, base::Request& req) {
  bindBody body;
  // A body that cannot be read chooses no device, which is never a choice.
  if (!readBodyN(req, body, kLiveBodyLimit).ok()) body = {};
  // Any refusal from the world store, including the empty device of an unreadable body, answers
  // 400 with its message.
  base::Status st = s.Live->world().ResolveConflict(req.PathValue("entity"), body.DeviceID);
  if (!st.ok()) {
    writeError(w, 400, "bad_choice", st.error().message());
    return;
  }
  writeJSONText(w, 200, "{\"resolved\":true}");
}

void liveSuggest(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Every known identity is offered to the world store as a candidate for this entity.
  std::vector<live::Suggestion> out = s.Live->world().Suggest(req.PathValue("entity"), s.Live->ids().All());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("suggestions", out);
    jw.EndObject();
  });
}

void liveHealth(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSON(w, 200, live::CheckHealth(*s.Live));
}

// The server argument is unused; summary and traces come from Traces(), not from the engine.
void liveLatency(Server&, base::ResponseWriter& w, base::Request&) {
  live::TraceSummary summary = live::Traces().Summary();
  // Both the summary and this list are taken before writing, so the reply does not change while it
  // is written.
  std::vector<live::TracePtr> recent = live::Traces().Recent(kRecentTraces);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("summary", summary);
    jw.Key("recent");
    jw.BeginArray();
    for (const live::TracePtr& t : recent) {
      jw.BeginObject();
      jw.Field("id", t->ID)
          .Field("entity", t->Entity)
          .Field("event", t->Event)
          .Field("rule", t->Rule)
          .Field("target", t->Target)
          .Field("outcome", t->Outcome)
          .Field("hops", t->Hops());
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

// The live gate: 404 "live_world_off" while the hub has no engine or its live world is
// off, else the handler.
base::Handler liveOn(Server& s, RouteFn h) {
  // The server is captured by reference, so it must outlive the router; the flag is read on each
  // request, so turning the live world on or off takes effect without registering routes again.
  return [&s, h](base::ResponseWriter& w, base::Request& req) {
    if (!s.Live || !s.Live->Flags().LiveWorldV1) {
      writeError(w, 404, "live_world_off", "Roda Zadov is not enabled on this Tarvel OS");
      return;
    }
    h(s, w, req);
  };
}

}  // namespace

void routeLive(Router& r, Server& s) {
  // The guard first, so a caller without the level hears that before the live gate.
  auto at = [&s](auth::Scope scope, RouteFn h) { return s.need(scope, liveOn(s, h)); };
  r.Handle("GET /api/v1/live/status", at(auth::kScopeRead, liveStatus));
  r.Handle("GET /api/v1/live/rooms", at(auth::kScopeRead, liveRooms));
  r.Handle("GET /api/v1/live/rooms/{id}", at(auth::kScopeRead, liveRoom));
  r.Handle("GET /api/v1/live/occupancy", at(auth::kScopeRead, liveOccupancy));
  r.Handle("GET /api/v1/live/events", at(auth::kScopeRead, liveEvents));
  r.Handle("GET /api/v1/live/devices", at(auth::kScopeRead, liveDevices));
  r.Handle("GET /api/v1/live/resolve", at(auth::kScopeRead, liveResolve));
  r.Handle("GET /api/v1/live/bindings", at(auth::kScopeRead, liveBindings));
  r.Handle("PUT /api/v1/live/bindings/{entity}", at(auth::kScopeAdmin, liveBind));
  r.Handle("DELETE /api/v1/live/bindings/{entity}", at(auth::kScopeAdmin, liveUnbind));
  r.Handle("POST /api/v1/live/bindings/{entity}/choose", at(auth::kScopeAdmin, liveChoose));
  r.Handle("GET /api/v1/live/suggest/{entity}", at(auth::kScopeRead, liveSuggest));
  r.Handle("GET /api/v1/live/health", at(auth::kScopeRead, liveHealth));
  // Latency traces need the admin level, unlike the other read routes.
  r.Handle("GET /api/v1/live/latency", at(auth::kScopeAdmin, liveLatency));
  // The live rules routes are registered through the same wrapper, so they pass the same guard and
  // live gate.
  routeLiveRules(r, s, at);
}

}  // namespace tarvel::api
