// Helpers shared by the intelligence's tests: a live engine whose world a test sets by
// hand, its clock moved by hand, an intelligence over it, and record builders.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "intel/intel.h"
#include "intel/live_engine.h"
#include "live/test_support.h"

namespace tarvel::intel::testing {

// A LiveEngine whose answers come from public fields a test fills by hand; a lookup for an id
// missing from its map returns nothing, an empty string or an empty list.
class FakeLive : public LiveEngine {
 public:
  void OnEvent(EventHandler h) override { handlers.push_back(std::move(h)); }
  base::Time Now() const override {
    // While failNow is set, every call to Now throws, so a test can make the clock fail.
    if (failNow) throw std::runtime_error("the clock broke");
    return now;
  }

  std::optional<live::RoomLiveState> RoomState(std::string_view room) const override {
    auto it = rooms.find(std::string(room));
    if (it == rooms.end()) return std::nullopt;
    return it->second;
  }
  std::vector<live::RoomLiveState> RoomStates() const override {
    std::vector<live::RoomLiveState> out;
    for (const auto& [id, s] : rooms) out.push_back(s);
    return out;
  }
  std::optional<live::RoomOccupancyBelief> Occupancy(std::string_view room) const override {
    auto it = beliefs.find(std::string(room));
    if (it == beliefs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<live::RoomOccupancyBelief> Occupancies() const override {
    std::vector<live::RoomOccupancyBelief> out;
    for (const auto& [id, b] : beliefs) out.push_back(b);
    return out;
  }
  std::vector<live::Observation> Observations(std::string_view room) const override {
    std::vector<live::Observation> out;
    for (const auto& [id, o] : obs)
      if (room.empty() || o.RoomID == room) out.push_back(o);
    return out;
  }
  std::optional<ha::State> RawState(std::string_view entity) const override {
    auto it = raw.find(std::string(entity));
    if (it == raw.end()) return std::nullopt;
    return it->second;
  }
  // The room of an entity comes from its observation in obs, not from a separate map.
  std::string RoomOf(std::string_view entity) const override {
    auto it = obs.find(std::string(entity));
    return it == obs.end() ? "" : it->second.RoomID;
  }
  std::string RoomName(std::string_view room) const override {
    auto it = names.find(std::string(room));
    // A room with no name falls back to its id.
    return it == names.end() ? std::string(room) : it->second;
  }
  std::vector<std::string> RoomIDs() const override {
    std::vector<std::string> out;
    // Room ids come from names, not from rooms or beliefs, so a room needs a name to be listed.
    for (const auto& [id, name] : names) out.push_back(id);
    return out;
  }
  std::vector<ha::State> RawStates() const override {
    std::vector<ha::State> out;
    for (const auto& [id, st] : raw) {
      out.push_back(st);
      // The map key overwrites entity_id, so a test can leave it unset in raw.
      out.back().entity_id = id;
    }
    return out;
  }
  std::string DeviceOf(std::string_view entity) const override {
    auto it = devices.find(std::string(entity));
    return it == devices.end() ? "" : it->second;
  }
  std::string PlatformOf(std::string_view entity) const override {
    auto it = platforms.find(std::string(entity));
    return it == platforms.end() ? "" : it->second;
  }
  // A target resolves to the entities listed under "room/type" or under the world entity.
  std::vector<live::ResolvedTarget> ResolveTarget(std::string_view room, std::string_view type,
                                                  std::string_view world) const override {
    // A non-empty world id takes precedence; otherwise the key is room and type joined by a slash,
    // such as "hall/light".
    std::string key = !world.empty() ? std::string(world) : std::string(room) + "/" + std::string(type);
    std::vector<live::ResolvedTarget> out;
    if (auto it = targets.find(key); it != targets.end())
      for (const std::string& e : it->second) out.push_back(live::ResolvedTarget{e, e, e, "room", std::string(type)});
    return out;
  }
  std::vector<live::Preference> Preferences() const override { return prefs; }
  std::string HomeMode() const override { return mode; }
  live::HomeMode Mode() const override {
    // With controls set, the mode comes from them; otherwise it comes from LiveEngine's own Mode.
    if (controls) return controls->Mode();
    return LiveEngine::Mode();
  }
  // The log's events newest first, filtered as the event store filters them.
  std::vector<live::HomeEvent> Events(const live::EventQuery& q) const override {
    // onEvents runs before the query, so a test can change state or count queries.
    if (onEvents) onEvents();
    std::vector<live::HomeEvent> all = log;
    // stable_sort keeps the log's order among events with the same time.
    std::stable_sort(all.begin(), all.end(), [](const live::HomeEvent& a, const live::HomeEvent& b) { return a.At > b.At; });
    std::vector<live::HomeEvent> out;
    for (const live::HomeEvent& e : all) {
      // Since ends the scan with break because the events are newest first: once one is older, all
      // after it are too.
      if (!q.Since.IsZero() && e.At < q.Since) break;
      // Until only skips, since newer events come first and older ones may still match.
      if (!q.Until.IsZero() && e.At > q.Until) continue;
      if (!q.RoomID.empty() && e.RoomID != q.RoomID) continue;
      if (!q.Type.empty() && e.Type != q.Type) continue;
      // An entity matches either an entity id or a device id of the event.
      if (!q.Entity.empty() && std::find(e.EntityIDs.begin(), e.EntityIDs.end(), q.Entity) == e.EntityIDs.end() &&
          std::find(e.DeviceIDs.begin(), e.DeviceIDs.end(), q.Entity) == e.DeviceIDs.end())
        continue;
      out.push_back(e);
      // A Limit of 0 or less means no limit.
      if (q.Limit > 0 && static_cast<int>(out.size()) >= q.Limit) break;
    }
    return out;
  }
  bool Connected() const override { return connected; }
  std::vector<live::WorldDeviceBinding> Bindings() const override { return bindings; }
  std::vector<live::HealthIssue> HealthIssues() const override { return health; }
  std::string DeviceNameOf(std::string_view entity) const override {
    auto it = deviceNames.find(std::string(entity));
    return it == deviceNames.end() ? "" : it->second;
  }
  std::vector<live::DeviceIdentity> Identities() const override { return identities; }
  std::shared_ptr<live::HomeControls> Controls() const override { return controls; }
  std::optional<live::Observation> Observation(std::string_view entity) const override {
    auto it = obs.find(std::string(entity));
    if (it == obs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<live::WorldEntity> WorldEntities() const override {
    std::vector<live::WorldEntity> out;
    for (const auto& [id, e] : world) out.push_back(e);
    return out;
  }
  std::optional<live::WorldDeviceBinding> WorldBinding(std::string_view id) const override {
    auto it = worldBindings.find(std::string(id));
    if (it == worldBindings.end()) return std::nullopt;
    return it->second;
  }
  std::pair<std::int64_t, std::int64_t> WorldRevisions() const override { return {spatialRevision, bindingRevision}; }
  bool IdentityKnown(std::string_view ref) const override {
    for (const live::DeviceIdentity& id : identities)
      if (id.ID == ref || std::find(id.EntityIDs.begin(), id.EntityIDs.end(), ref) != id.EntityIDs.end()) return true;
    return false;
  }

  // Delivers an event to every handler, as the engine does.
  void Emit(const live::HomeEvent& ev) {
    // Handlers run synchronously, in the order they were registered.
    for (const EventHandler& h : handlers) h(ev);
  }
  void Advance(base::Duration d) { now = now.Add(d); }

  base::Time now = base::Time::Unix(1717149600);  // 2024-05-31T10:00:00Z
  std::vector<EventHandler> handlers;
  std::map<std::string, live::RoomLiveState> rooms;
  std::map<std::string, live::RoomOccupancyBelief> beliefs;
  std::map<std::string, live::Observation> obs;
  std::map<std::string, ha::State> raw;
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> devices;    // entity to device id
  std::map<std::string, std::string> platforms;  // entity to integration
  std::map<std::string, std::vector<std::string>> targets;
  std::string mode = "home";
  std::vector<live::Preference> prefs;
  std::vector<live::HomeEvent> log;  // the event log, any order
  bool connected = true;
  std::vector<live::WorldDeviceBinding> bindings;
  std::vector<live::HealthIssue> health;
  std::map<std::string, std::string> deviceNames;  // entity to its device's name
  std::vector<live::DeviceIdentity> identities;
  std::shared_ptr<live::HomeControls> controls;
  std::map<std::string, live::WorldEntity> world;  // the projected entities by id
  std::map<std::string, live::WorldDeviceBinding> worldBindings;
  std::int64_t spatialRevision = 0;
  std::int64_t bindingRevision = 0;
  std::function<void()> onEvents;  // called as every event query begins
  std::atomic<bool> failNow{false};  // Now throws while set
};

// Only room, state and since are set; every other field keeps its default.
inline live::RoomOccupancyBelief Belief(std::string room, std::string_view state, base::Time since) {
  live::RoomOccupancyBelief b;
  b.RoomID = std::move(room);
  b.State = std::string(state);
  b.Since = since;
  return b;
}

inline live::RoomLiveState Room(std::string room, int lightsOn = 0, std::optional<double> humidity = std::nullopt) {
  live::RoomLiveState s;
  s.RoomID = std::move(room);
  s.Lighting.On = lightsOn;
  s.Environment.Humidity = humidity;
  // The state is marked live; humidity stays absent unless given.
  s.Freshness = "live";
  return s;
}

// A usable observation of an on/off device without a room.
inline live::Observation Device(std::string entity, std::string_view kind, std::optional<bool> on) {
  live::Observation o;
  o.EntityID = std::move(entity);
  o.Kind = std::string(kind);
  o.Quality = std::string(live::kQualityOK);
  o.On = on;
  return o;
}

// A modelled object of the world: its room, category, base centre (x, y, z) and size.
inline live::WorldEntity Object(std::string id, std::string room, std::string category, live::Vec3 position,
                                live::Vec3 size = {}, double yaw = 0) {
  live::WorldEntity e;
  e.ID = std::move(id);
  e.RoomID = std::move(room);
  e.Category = std::move(category);
  e.Position = position;
  e.Size = size;
  e.Yaw = yaw;
  return e;
}

// A manual zone of a room, without kind or outline.
inline Zone ManualZone(std::string id, std::string room) {
  Zone z;
  z.ID = std::move(id);
  z.RoomID = std::move(room);
  return z;
}

inline live::HomeEvent Event(std::string_view type, std::string_view room, base::Time at,
                             std::vector<std::string> entities = {}) {
  // The counter is shared by every caller in the process and never reset, so ids stay unique
  // across tests but their numbers depend on what ran before.
  static int seq = 0;
  live::HomeEvent ev;
  ev.ID = "ev_" + std::to_string(++seq);
  ev.Type = std::string(type);
  ev.RoomID = std::string(room);
  ev.At = at;
  ev.EntityIDs = std::move(entities);
  return ev;
}

// An intelligence over a FakeLive in a temporary data directory.
struct Harness {
  // Start must run before in is used; it builds the intelligence over live in dir, and calling it
  // again replaces it.
  void Start(Flags flags = {}, base::TimeZone zone = base::TimeZone::UTC()) {
    in = Intel::New(live, dir, zone, flags, base::Logger(base::DiscardSink()));
  }
  // Sets the clock to at and delivers an event of the engine at that time.
  void Emit(std::string_view type, std::string_view room, base::Time at, std::vector<std::string> entities = {},
            std::map<std::string, base::Json> payload = {}) {
    // The clock only moves forward: an event older than now leaves now as it is, which the
    // intelligence suggestion test relies on.
    live.now = std::max(live.now, at);
    live::HomeEvent ev = Event(type, room, at, std::move(entities));
    // The payload is set after building, since Event takes none.
    ev.Payload = std::move(payload);
    live.Emit(ev);
  }
  // Finished episodes, newest first, of one kind ("" for all).
  std::vector<Episode> Done(std::string kind = "") const {
    EpisodeQuery q;
    q.Kind = std::move(kind);
    // The result is capped at 2000 episodes.
    q.Limit = 2000;
    return in->Episodes(q);
  }
  std::string DayFile(std::string_view date) const {
    // Episode files sit under the episodes directory, one per date, named date.jsonl.
    return base::JoinPath(base::JoinPath(dir, kEpisodesDir), std::string(date) + ".jsonl");
  }

  FakeLive live;
  base::TempDir tmp = *base::TempDir::Make("intel-");
  // tmp is declared before dir because dir's initializer joins onto it, and members initialise in
  // declaration order.
  std::string dir = tmp.Join(kIntelDir);
  std::shared_ptr<Intel> in;
};

// The names of the copies of the file name set aside in dir, sorted.
inline std::vector<std::string> SetAside(const std::string& dir, std::string_view name) {
  std::vector<std::string> out;
  for (const base::DirEntry& e : *base::ReadDir(dir))
    if (e.name.starts_with(std::string(name) + ".damaged-")) out.push_back(e.name);
  return out;
}

using live::testing::Output;

}  // namespace tarvel::intel::testing
