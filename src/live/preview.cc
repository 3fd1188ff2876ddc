/*
 * Builds read-only room summaries from the engine. RoomContext joins the stored occupancy belief
 * with the room's events from the last kContextWindow, read newest first. It keeps only the newest
 * door, light and temperature event plus a humidity trend, then orders the facts by time.
 * Engine::PreviewRooms holds the engine's read lock, swaps hypothetical states in for some
 * entities, and re-derives observations for every room those entities belong to. It then runs
 * ComputeRoom on each of those rooms and writes nothing back.
 */
#include "live/preview.h"

#include <algorithm>
#include <set>

#include "base/json_record.h"
#include "live/engine.h"
#include "live/event_store.h"

namespace tarvel::live {
namespace {

// A payload member as a number; 0 when it is missing or not a number.
double payloadNumber(const HomeEvent& e, const char* key) {
  auto it = e.Payload.find(key);
  if (it == e.Payload.end()) return 0;
  return it->second.Double().value_or(0);
}

// Counts as rising only when "to" exceeds "from". An equal pair, or members missing and read as 0,
// counts as falling.
bool rising(const HomeEvent& e) { return payloadNumber(e, "to") - payloadNumber(e, "from") > 0; }

// Returns the member with whatever JSON type it has; nullopt makes the fact's value omitted.
std::optional<base::Json> payloadValue(const HomeEvent& e, const char* key) {
  auto it = e.Payload.find(key);
  if (it == e.Payload.end()) return std::nullopt;
  return it->second;
}

// True only when "kind" is a string equal to the given kind; a non-string kind matches nothing.
bool environmentKind(const HomeEvent& e, std::string_view kind) {
  auto it = e.Payload.find("kind");
  return it != e.Payload.end() && it->second.is_string() && it->second.string_value() == kind;
}

}  // namespace

void jsonFields(base::JsonRecord& r, ContextFact& f) {
  r.Name("live.ContextFact").Field("code", f.Code).Field("at", f.At).Field("value", f.Value, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Context& c) {
  r.Name("live.Context")
      .Field("roomId", c.RoomID)
      .Field("name", c.Name)
      .Field("occupancy", c.Occupancy, base::kJsonOmitEmpty)
      .Field("facts", c.Facts)
      .Field("historyFrom", c.HistoryFrom, base::kJsonOmitEmpty);
}

Context RoomContext(const Engine& engine, std::string_view roomID) {
  const base::Time now = engine.Now();
  Context c;
  c.RoomID = std::string(roomID);
  c.Name = engine.RoomName(roomID);
  // A state accepted by neither OccupiedLike nor EmptyLike still fills Occupancy but adds no
  // since-fact.
  if (std::optional<RoomOccupancyBelief> b = engine.Occupancy(roomID)) {
    c.Occupancy = b->State;
    if (OccupiedLike(b->State)) c.Facts.push_back({"occupied_since", b->Since, std::nullopt});
    if (EmptyLike(b->State)) c.Facts.push_back({"empty_since", b->Since, std::nullopt});
  }

  EventQuery q;
  q.Since = now.Add(-kContextWindow);
  q.RoomID = std::string(roomID);
  const std::vector<HomeEvent> events = engine.events().Query(q);  // newest first
  // Events come newest first, so back() is the oldest one inside the window.
  if (!events.empty()) c.HistoryFrom = events.back().At;

  // These flags let only the first event seen of each kind, the newest, become a fact.
  bool door = false, light = false, temperature = false;
  std::vector<const HomeEvent*> humidity;  // newest first
  for (const HomeEvent& e : events) {
    if (e.Type == kDoorOpened || e.Type == kDoorClosed) {
      // The door fact is whichever of opened or closed happened last.
      if (!door) c.Facts.push_back({e.Type == kDoorOpened ? "door_opened_at" : "door_closed_at", e.At, std::nullopt});
      door = true;
    } else if (e.Type == kLightTurnedOn || e.Type == kLightTurnedOff) {
      if (!light) c.Facts.push_back({e.Type == kLightTurnedOn ? "light_on_since" : "light_off_at", e.At, std::nullopt});
      light = true;
    } else if (e.Type == kEnvironmentChanged) {
      if (environmentKind(e, kKindHumidity)) {
        // All humidity events are kept, because the trend start needs the run of same-direction
        // changes.
        humidity.push_back(&e);
      } else if (environmentKind(e, kKindTemperature) && !temperature) {
        c.Facts.push_back({"temperature_changed_at", e.At, payloadValue(e, "to")});
        temperature = true;
      }
    }
  }

  // Walks back from the newest change while the direction matches, so start becomes the oldest
  // change of that run. For example, 58→55, 55→60, 60→66 (oldest first) gives rising since the
  // 55→60 change, with value 66.
  if (!humidity.empty()) {
    const bool up = rising(*humidity.front());
    base::Time start = humidity.front()->At;
    for (std::size_t i = 1; i < humidity.size() && rising(*humidity[i]) == up; ++i) start = humidity[i]->At;
    c.Facts.push_back(
        {up ? "humidity_rising_since" : "humidity_falling_since", start, payloadValue(*humidity.front(), "to")});
  }

  // A stable sort keeps insertion order among facts with equal times.
  std::stable_sort(c.Facts.begin(), c.Facts.end(),
                   [](const ContextFact& a, const ContextFact& b) { return a.At < b.At; });
  return c;
}

std::vector<RoomLiveState> Engine::PreviewRooms(const std::map<std::string, ha::State>& hypothetical) const {
  std::vector<RoomLiveState> out;
  {
    // A shared lock only: the preview reads engine state and never writes it.
    std::shared_lock<std::shared_mutex> g(mu_);
    const base::Time now = Now();
    std::set<std::string> touched;
    for (const auto& [entity, _] : hypothetical)
      if (auto it = roomOf_.find(entity); it != roomOf_.end() && !it->second.empty()) touched.insert(it->second);
    if (touched.empty()) return out;

    std::map<std::string, std::vector<live::Observation>> byRoom;
    // Every entity of a touched room is observed, not only the hypothetical ones, so each preview
    // shows the whole room.
    for (const auto& [entity, room] : roomOf_) {
      if (!touched.contains(room)) continue;
      auto stored = raw_.find(entity);
      // An entity without a stored raw state adds no observation, whether or not it is
      // hypothetical.
      if (stored == raw_.end()) continue;
      std::optional<live::Observation> o;
      if (auto h = hypothetical.find(entity); h != hypothetical.end()) {
        ha::State s = h->second;
        // The map key wins over the state's own entity_id.
        s.entity_id = entity;
        // A state made without attributes (null, or the record's empty default) keeps
        // the entity's current ones.
        if (s.attributes.empty()) s.attributes = stored->second.attributes;
        o = Observe(now, s);
      } else {
        o = Observe(now, stored->second);
      }
      // Observe may yield nothing for an entity; such entities are left out.
      if (!o) continue;
      o->RoomID = room;
      byRoom[room].push_back(std::move(*o));
    }
    for (const std::string& room : touched) {
      // operator[] gives an empty list for a touched room with no observations, and ComputeRoom
      // still runs on it.
      std::vector<live::Observation>& obs = byRoom[room];
      std::sort(obs.begin(), obs.end(),
                [](const live::Observation& a, const live::Observation& b) { return a.EntityID < b.EntityID; });
      // Uses the engine's current connection flag and the one now, so the previewed At equals the
      // engine clock.
      out.push_back(ComputeRoom(room, obs, connected_, now));
    }
  }
  std::sort(out.begin(), out.end(), [](const RoomLiveState& a, const RoomLiveState& b) { return a.RoomID < b.RoomID; });
  return out;
}

}  // namespace tarvel::live
