/*
 * Keeps the engine's maps in step with the home state store and turns each update into events. The
 * store operations build what they can outside the lock, then, under the write lock, update raw
 * states and observations, recompute the affected rooms' live states, re-evaluate their occupancy
 * beliefs and collect events. Only after the lock is released does emit hand the collected events
 * to the log, the derivers and the handlers, in waves. Changed hands out signals that StoreState
 * fires once per change; the readers copy under the read lock.
 */
#include "live/engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/json_record.h"
#include "base/recover.h"
#include "live/event_store.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/trace.h"
#include "live/world.h"

namespace tarvel::live {
namespace {

// How long after its last change a hand operation of a device still counts as someone
// in the room.
constexpr auto kInteractionWindow = std::chrono::seconds(60);

// A missing key reads as "", which callers take as "no room", "no device" or "unknown platform".
std::string lookup(const std::unordered_map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Only these event types receive a cause, so only they consume a pending expectation.
bool causeBearing(std::string_view type) {
  return type == kLightTurnedOn || type == kLightTurnedOff || type == kDeviceStateChanged;
}

// Each engine's rooms revisions start in a range of their own, so that none repeats
// another's.
std::uint64_t nextRoomsRevisionBase() {
  // One counter for all engines of the process: the first engine starts at 1<<32 = 4294967296, the
  // second at 8589934592, so each has 2^32 raises before reaching another's range.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1) << 32;
}

// Whether two beliefs of a room answer alike but for their evidence, contradictions and
// suspects (what RoomsRevision leaves out).
bool sameBelief(const RoomOccupancyBelief& a, const RoomOccupancyBelief& b) {
  // Two beliefs without a LastTransition compare equal on it; with both present, every member is
  // compared.
  return a.State == b.State && a.Strength == b.Strength && a.Freshness == b.Freshness && a.Since == b.Since &&
         a.LastKnown == b.LastKnown && a.Heuristic == b.Heuristic &&
         a.LastTransition.has_value() == b.LastTransition.has_value() &&
         (!a.LastTransition || (a.LastTransition->From == b.LastTransition->From &&
                                a.LastTransition->To == b.LastTransition->To &&
                                a.LastTransition->At == b.LastTransition->At &&
                                a.LastTransition->Reason == b.LastTransition->Reason));
}

}  // namespace

// Latencies are written under names ending in "Ns" because they are kept in nanoseconds.
void jsonFields(base::JsonRecord& r, Metrics& m) {
  r.Name("live.Metrics")
      .Field("stateUpdates", m.StateUpdates)
      .Field("normalizationSkipped", m.NormalizationSkipped)
      .Field("occupancyTransitions", m.OccupancyTransitions)
      .Field("occupancyConflicts", m.OccupancyConflicts)
      .Field("semanticEvents", m.SemanticEvents)
      .Field("lastUpdateLatencyNs", m.LastUpdateLatency)
      .Field("maxUpdateLatencyNs", m.MaxUpdateLatency);
}

// The one-shot change: once fired it stays fired, and every signal sharing it sees that.
struct Engine::change {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;  // guarded by mu

  // Setting fired under mu before notifying means a waiter that checks its predicate under mu
  // cannot miss the firing.
  void fire() {
    std::lock_guard<std::mutex> g(mu);
    fired = true;
    cv.notify_all();
  }
};

class Engine::changeSignal final : public ChangeSignal {
 public:
  explicit changeSignal(std::shared_ptr<Engine::change> c) : c_(std::move(c)) {}

  // True only when the change fired; false when d passed or the context ended first.
  bool Wait(const base::Context& ctx, base::Duration d) override {
    // The context's end wakes the wait. Its callback may still run on the cancelling
    // thread after the wait is over, so it keeps the change alive itself.
    base::Context::CallbackId id = ctx.OnDone([c = c_] {
      std::lock_guard<std::mutex> g(c->mu);
      c->cv.notify_all();
    });
    bool fired;
    {
      std::unique_lock<std::mutex> g(c_->mu);
      // The predicate also covers a change that fired before the wait began and spurious wakeups.
      c_->cv.wait_for(g, d, [&] { return c_->fired || ctx.Done(); });
      fired = c_->fired;
    }
    // Removed after the wait so the callback does not stay registered for the context's remaining
    // life.
    ctx.RemoveCallback(id);
    return fired;
  }

 private:
  std::shared_ptr<Engine::change> c_;
};

// Supplied controls read the given clock, or the system clock, through a captured pointer, which
// is why the clock must outlive the engine.
EnginePtr NewEngine(EngineParts parts) {
  if (!parts.controls) {
    const base::Clock* clock = parts.clock != nullptr ? parts.clock : &base::SystemClock();
    parts.controls = std::make_shared<HomeControls>("", [clock] { return base::Time::FromSys(clock->Now()); }, parts.log);
  }
  if (!parts.ids) parts.ids = std::make_shared<Identities>("", parts.flags.UnifiedDeviceIdentity);
  if (!parts.events) parts.events = std::make_shared<EventStore>("");
  if (!parts.world) parts.world = std::make_shared<World>("", parts.flags.WorldDeviceBinding);
  return EnginePtr(new Engine(std::move(parts)));
}

// started_ is read on the wall clock, not the engine clock; roomsRev_ starts at this engine's own
// base.
Engine::Engine(EngineParts parts)
    : clock_(parts.clock != nullptr ? *parts.clock : base::SystemClock()),
      flags_(parts.flags),
      log_(std::move(parts.log)),
      ids_(std::move(parts.ids)),
      events_(std::move(parts.events)),
      world_(std::move(parts.world)),
      derivers_(std::move(parts.derivers)),
      controls_(std::move(parts.controls)),
      started_(base::Time::Now()),
      handlers_(std::make_shared<const std::vector<EventHandler>>()),
      roomsRev_(nextRoomsRevisionBase()) {}

Engine::~Engine() = default;

// Copy-on-write: the list is replaced whole, so an emit that already copied the old pointer keeps
// delivering to the old list.
void Engine::OnEvent(EventHandler handler) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto next = std::make_shared<std::vector<EventHandler>>(*handlers_);
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
}

base::Time Engine::Now() const { return base::Time::FromSys(clock_.Now()); }

// Measured on the steady clock, so a manual or adjusted engine clock does not affect it.
void Engine::noteLatencyLocked(std::chrono::steady_clock::time_point start) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  metrics_.LastUpdateLatency = ns;
  metrics_.MaxUpdateLatency = std::max(metrics_.MaxUpdateLatency, ns);
}

// The identities are updated before the engine's lock is taken, since they have their own lock.
void Engine::StoreInstalled(std::shared_ptr<const model::Snapshot> snap, std::shared_ptr<const model::Built> built) {
  const auto start = std::chrono::steady_clock::now();
  ids_->Update(*built, *snap);
  const base::Time now = Now();

  // The maps are built outside the lock and moved in whole. A room is the registry entity's
  // non-empty area_id, else its registry device's area, else the room of the entity's built
  // device.
  std::unordered_map<std::string, std::string> roomOf, deviceOf, platformOf, deviceNames;
  std::map<std::string, std::string, std::less<>> roomNames;
  for (const auto& [id, area] : snap->Areas) roomNames[id] = area.name;
  for (const auto& [entity, _] : snap->States) {
    std::string room;
    if (auto reg = snap->Entities.find(entity); reg != snap->Entities.end()) {
      platformOf[entity] = reg->second.platform;
      if (reg->second.area_id && !reg->second.area_id->empty()) {
        room = *reg->second.area_id;
      } else if (reg->second.device_id) {
        if (auto dev = snap->Devices.find(*reg->second.device_id); dev != snap->Devices.end() && dev->second.area_id)
          room = *dev->second.area_id;
      }
    }
    if (auto dev = built->EntityDevice.find(entity); dev != built->EntityDevice.end()) {
      deviceOf[entity] = dev->second;
      if (auto d = built->Devices.find(dev->second); d != built->Devices.end()) {
        deviceNames[dev->second] = d->second.Name;
        if (room.empty()) room = d->second.Room;
      }
    }
    if (!room.empty()) roomOf[entity] = std::move(room);
  }

  std::vector<HomeEvent> out;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    roomOf_ = std::move(roomOf);
    deviceOf_ = std::move(deviceOf);
    roomNames_ = std::move(roomNames);
    // Replacing the room names changes what RoomIDs and RoomName answer, so the rooms revision
    // moves.
    roomsChangedLocked();
    platformOf_ = std::move(platformOf);
    deviceNames_ = std::move(deviceNames);

    // Every snapshot state is observed; observeLocked yields events only for entities it already
    // observed, and those are marked as resync.
    for (const auto& [entity, state] : snap->States) {
      raw_.insert_or_assign(entity, state);
      for (HomeEvent& e : observeLocked(entity, now, state)) {
        e.Payload["resync"] = base::Json(true);
        out.push_back(std::move(e));
      }
    }
    // Collected first because dropObsLocked erases from obs_, which the loop is walking.
    std::vector<std::string> gone;
    for (const auto& [entity, _] : obs_)
      if (!snap->States.contains(entity)) gone.push_back(entity);
    for (const std::string& entity : gone) dropObsLocked(entity);

    // All rooms are recomputed and evaluated, since the snapshot may move entities between rooms
    // or remove rooms.
    recomputeAllLocked(now);
    for (HomeEvent& e : evaluateAllLocked(now)) out.push_back(std::move(e));
    // From here Tick evaluates; before the first snapshot it returns at once.
    ready_ = true;
    noteLatencyLocked(start);
  }
  emit(std::move(out));
}

void Engine::StoreState(const std::string& entityID, const std::optional<ha::State>& state) {
  const auto start = std::chrono::steady_clock::now();
  const base::Time wallStart = base::Time::Now();
  const base::Time now = Now();
  std::vector<HomeEvent> out;
  std::shared_ptr<change> fired;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    ++metrics_.StateUpdates;
    // The room comes from the installed map, so a removed entity still triggers recomputation of
    // its former room.
    std::string room = lookup(roomOf_, entityID);
    if (state) {
      raw_.insert_or_assign(entityID, *state);
      out = observeLocked(entityID, now, *state);
    } else {
      dropObsLocked(entityID);
    }
    if (!room.empty()) {
      recomputeRoomLocked(room, now);
      for (HomeEvent& e : evaluateRoomLocked(room, now)) out.push_back(std::move(e));
    }
    noteLatencyLocked(start);
    // A trace is started only when a present state produced events; its hops are stamped from
    // wallStart and now.
    if (state && !out.empty()) {
      TracePtr trace = NewTrace(entityID, state->received_at, state->last_updated);
      MarkAt(trace, kHopState, wallStart);
      Mark(trace, kHopBelief);
      for (HomeEvent& e : out) e.Trace = trace;
    }
    // Taking the change leaves changed_ null, so the next Changed makes a fresh one; it is fired
    // after the lock is released.
    fired = std::move(changed_);
  }
  if (fired) fired->fire();
  emit(std::move(out));
}

void Engine::StoreConnected(bool connected) {
  const base::Time now = Now();
  std::vector<HomeEvent> out;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    connected_ = connected;
    recomputeAllLocked(now);
    out = evaluateAllLocked(now);
  }
  emit(std::move(out));
}

// When Observe gives nothing, the previous observation and the room index stay as they were and no
// event is made.
std::vector<HomeEvent> Engine::observeLocked(const std::string& entityID, base::Time now, const ha::State& s) {
  std::optional<live::Observation> next = Observe(now, s);
  if (!next) return {};
  next->RoomID = lookup(roomOf_, entityID);
  next->DeviceID = lookup(deviceOf_, entityID);
  const std::string room = next->RoomID;

  std::optional<live::Observation> prev;
  if (auto it = obs_.find(entityID); it != obs_.end()) {
    prev = std::move(it->second);
    // Moving to another room removes the entity from the old room's set, and an emptied set is
    // dropped.
    if (prev->RoomID != room) {
      auto set = byRoom_.find(prev->RoomID);
      if (set != byRoom_.end() && set->second.erase(entityID) > 0 && set->second.empty()) byRoom_.erase(set);
    }
  }
  byRoom_[room].insert(entityID);
  const live::Observation& stored = obs_.insert_or_assign(entityID, std::move(*next)).first->second;

  // Presence is noted even for a first observation, timed at its Since or, when that is zero, at
  // now.
  if (!room.empty())
    for (const PresenceObservation& p : PresenceFrom(room, {stored})) occ_.Note(p.Since.IsZero() ? now : p.Since, p);

  // A first observation has no previous one to compare, so it yields no events.
  if (!flags_.SemanticEvents || !prev) return {};
  std::vector<HomeEvent> events = DeriveObservationEvents(&*prev, room, now, stored);
  for (HomeEvent& e : events) {
    if (!causeBearing(e.Type)) continue;
    // Called once per cause-bearing event; a matched expectation is erased by the first, so a
    // later event of the same change is judged by the context alone.
    std::string cause = causeLocked(entityID, now, s);
    e.Payload["cause"] = base::Json(cause);
    // A hand operation counts only with cause "device", a room, and last_changed under 60s old; a
    // change last_changed 70s before now is not noted.
    if (cause != kCauseDevice || room.empty() || now.Sub(s.last_changed) >= kInteractionWindow) continue;
    bool handOn = e.Type == kLightTurnedOn;
    // For switches and media, DEVICE_STATE_CHANGED counts only when its payload "on" is the
    // boolean true.
    if (e.Type == kDeviceStateChanged && (stored.Kind == kKindSwitch || stored.Kind == kKindMedia)) {
      auto on = e.Payload.find("on");
      handOn = on != e.Payload.end() && on->second.is_bool() && on->second.bool_value();
    }
    if (handOn) occ_.NoteInteraction(room, now);
  }
  return events;
}

// The raw state is erased even when the entity had no observation.
void Engine::dropObsLocked(const std::string& entityID) {
  if (auto it = obs_.find(entityID); it != obs_.end()) {
    auto set = byRoom_.find(it->second.RoomID);
    if (set != byRoom_.end() && set->second.erase(entityID) > 0 && set->second.empty()) byRoom_.erase(set);
    obs_.erase(it);
  }
  raw_.erase(entityID);
}

std::vector<live::Observation> Engine::roomObsLocked(const std::string& roomID) const {
  std::vector<live::Observation> out;
  auto set = byRoom_.find(roomID);
  if (set == byRoom_.end()) return out;
  out.reserve(set->second.size());
  for (const std::string& entity : set->second)
    if (auto it = obs_.find(entity); it != obs_.end() && it->second.RoomID == roomID) out.push_back(it->second);
  return out;
}

void Engine::recomputeRoomLocked(const std::string& roomID, base::Time now) {
  rooms_.insert_or_assign(roomID, ComputeRoom(roomID, roomObsLocked(roomID), connected_, now));
  ++liveRev_;
  roomsChangedLocked();
}

// Only rooms with at least one observation and a non-empty room id live on; the live states and
// beliefs of other rooms are discarded.
void Engine::recomputeAllLocked(base::Time now) {
  std::set<std::string> live;
  for (const auto& [_, o] : obs_)
    if (!o.RoomID.empty()) live.insert(o.RoomID);
  std::erase_if(rooms_, [&](const auto& kv) { return !live.contains(kv.first); });
  std::erase_if(beliefs_, [&](const auto& kv) { return !live.contains(kv.first); });
  for (const std::string& room : live) rooms_.insert_or_assign(room, ComputeRoom(room, roomObsLocked(room), connected_, now));
  ++liveRev_;
  roomsChangedLocked();
}

// A room with neither presence nor a recent hand operation loses its belief without producing an
// event.
std::vector<HomeEvent> Engine::evaluateRoomLocked(const std::string& roomID, base::Time now) {
  if (!flags_.OccupancyBelief) return {};
  std::vector<PresenceObservation> presence = PresenceFrom(roomID, roomObsLocked(roomID));
  if (presence.empty() && !occ_.RecentInteraction(roomID, now)) {
    if (beliefs_.erase(roomID) > 0) roomsChangedLocked();
    return {};
  }
  std::optional<RoomOccupancyBelief> prev;
  if (auto it = beliefs_.find(roomID); it != beliefs_.end()) prev = std::move(it->second);
  const RoomOccupancyBelief& next =
      beliefs_.insert_or_assign(roomID, occ_.Evaluate(roomID, presence, connected_, now)).first->second;
  if (!prev || !sameBelief(*prev, next)) roomsChangedLocked();
  // Counts a conflict once when contradictions appear, not again while they persist.
  if (!next.Contradictions.empty() && (!prev || prev->Contradictions.empty())) ++metrics_.OccupancyConflicts;
  // A belief appearing for the first time is not a transition; only a change of State counts.
  const bool moved = prev && prev->State != next.State;
  if (moved) {
    ++metrics_.OccupancyTransitions;
    ++liveRev_;
  }
  if (!flags_.SemanticEvents || !moved) return {};
  std::optional<HomeEvent> e = OccupancyEvent(next);
  if (!e) return {};
  return {std::move(*e)};
}

// Only rooms that have a live state are evaluated.
std::vector<HomeEvent> Engine::evaluateAllLocked(base::Time now) {
  std::vector<std::string> ids;
  ids.reserve(rooms_.size());
  for (const auto& [id, _] : rooms_) ids.push_back(id);
  std::vector<HomeEvent> out;
  for (const std::string& id : ids)
    for (HomeEvent& e : evaluateRoomLocked(id, now)) out.push_back(std::move(e));
  return out;
}

void Engine::emit(std::vector<HomeEvent> wave) {
  while (!wave.empty()) {
    std::vector<HomeEvent> next;
    for (HomeEvent& e : wave) {
      // With semantic events off every event is dropped, nothing is derived, and the loop ends
      // after one pass.
      if (!flags_.SemanticEvents) continue;
      // The log keeps the event without its trace, which lives only along the delivery.
      TracePtr trace = std::move(e.Trace);
      // A refused append stops the event: it is not counted, derived from or delivered.
      if (!events_->Append(e)) continue;
      if (trace) {
        // Each event gets its own fork of the change's trace, stamped with its type.
        e.Trace = Fork(trace);
        e.Trace->Event = e.Type;
        Mark(e.Trace, kHopEvent);
      }
      // Taken for writing because the counter is raised; the handler list is copied under the same
      // lock.
      std::shared_ptr<const std::vector<EventHandler>> handlers;
      {
        std::unique_lock<std::shared_mutex> g(mu_);
        ++metrics_.SemanticEvents;
        handlers = handlers_;
      }
      // What the derivers return is delivered only after every event of this wave.
      for (const DeriverPtr& d : derivers_) {
        base::RunRecovered(log_, "deriver " + d->Name(), [&] {
          for (HomeEvent& derived : d->Observe(e, *this)) next.push_back(std::move(derived));
        });
      }
      for (const EventHandler& h : *handlers) base::RunRecovered(log_, "live event handler", [&] { h(e); });
    }
    wave = std::move(next);
  }
}

void Engine::Tick() {
  const base::Time now = Now();
  std::vector<HomeEvent> out;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!ready_) return;
    out = evaluateAllLocked(now);
  }
  emit(std::move(out));
  // The derivers' tick events go out as their own delivery, after the occupancy events of this
  // tick.
  std::vector<HomeEvent> derived;
  for (const DeriverPtr& d : derivers_) {
    base::RunRecovered(log_, "deriver " + d->Name(), [&] {
      for (HomeEvent& e : d->Tick(now, *this)) derived.push_back(std::move(e));
    });
  }
  emit(std::move(derived));
}

void Engine::Run(const base::Context& stop, base::Duration period) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    // WaitFor returning false means stop ended, which ends the loop.
    if (!stop.WaitFor(next - std::chrono::steady_clock::now())) return;
    Tick();
    next += period;
    // A tick that overran drops the beats it missed rather than catching up.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
  }
}

bool Engine::Ready() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return ready_;
}

bool Engine::Connected() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return connected_;
}

std::uint64_t Engine::LiveRevision() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return liveRev_;
}

std::optional<RoomLiveState> Engine::RoomState(std::string_view roomID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // The transparent comparator lets the string_view key be looked up without building a string.
  auto it = rooms_.find(roomID);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

std::vector<RoomLiveState> Engine::RoomStates() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<RoomLiveState> out;
  out.reserve(rooms_.size());
  for (const auto& [_, s] : rooms_) out.push_back(s);
  return out;
}

std::optional<RoomOccupancyBelief> Engine::Occupancy(std::string_view roomID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = beliefs_.find(roomID);
  if (it == beliefs_.end()) return std::nullopt;
  return it->second;
}

std::vector<RoomOccupancyBelief> Engine::Occupancies() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<RoomOccupancyBelief> out;
  out.reserve(beliefs_.size());
  for (const auto& [_, b] : beliefs_) out.push_back(b);
  return out;
}

std::optional<live::Observation> Engine::Observation(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // obs_ is an unordered_map without transparent lookup, so the key is copied to a string.
  auto it = obs_.find(std::string(entityID));
  if (it == obs_.end()) return std::nullopt;
  return it->second;
}

std::vector<live::Observation> Engine::Observations(std::string_view roomID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // For one room the order is that of its index set, which is sorted by entity id.
  if (!roomID.empty()) return roomObsLocked(std::string(roomID));
  std::vector<live::Observation> out;
  out.reserve(obs_.size());
  for (const auto& [_, o] : obs_) out.push_back(o);
  std::sort(out.begin(), out.end(),
            [](const live::Observation& a, const live::Observation& b) { return a.EntityID < b.EntityID; });
  return out;
}

std::optional<ha::State> Engine::RawState(const std::string& entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = raw_.find(entityID);
  if (it == raw_.end()) return std::nullopt;
  return it->second;
}

// A null filter accepts every state.
std::vector<ha::State> Engine::RawStates(const std::function<bool(const ha::State&)>& filter) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<ha::State> out;
  for (const auto& [_, s] : raw_)
    if (!filter || filter(s)) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const ha::State& a, const ha::State& b) { return a.entity_id < b.entity_id; });
  return out;
}

std::string Engine::RoomOf(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return lookup(roomOf_, std::string(entityID));
}

std::pair<std::string, std::string> Engine::DeviceOf(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::string device = lookup(deviceOf_, std::string(entityID));
  // The name is looked up only when the entity has a device; otherwise both are "".
  if (device.empty()) return {};
  return {device, lookup(deviceNames_, device)};
}

std::string Engine::PlatformOf(std::string_view entityID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return lookup(platformOf_, std::string(entityID));
}

std::string Engine::RoomName(std::string_view roomID) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = roomNames_.find(roomID);
  if (it == roomNames_.end() || it->second.empty()) return std::string(roomID);
  return it->second;
}

std::vector<std::string> Engine::RoomIDs() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<std::string> out;
  out.reserve(roomNames_.size());
  // roomNames_ is an ordered map, so the ids come out sorted.
  for (const auto& [id, _] : roomNames_) out.push_back(id);
  return out;
}

live::Metrics Engine::Metrics() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return metrics_;
}

// Takes the write lock because it may create changed_; signals taken before the next StoreState
// share it.
ChangeSignalPtr Engine::Changed() const {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (!changed_) changed_ = std::make_shared<change>();
  return std::make_unique<changeSignal>(changed_);
}

void Engine::RecordAction(const std::string& deviceID, const std::string& action, const std::string& via,
                          const ActionResult& result) {
  // RoomOf takes and releases the read lock before emit, which runs without the engine's lock.
  emit({ActionResultEvent(RoomOf(result.Call.EntityID), deviceID, action, via, result)});
}

}  // namespace tarvel::live
