// The live engine: the hub's live picture of the home. It is the home state store's first
// listener, so every installed snapshot, applied state change and change of the Home
// Assistant connection flows through it synchronously. For each entity it keeps the
// typed Observation and the raw Home Assistant state; for each room the RoomLiveState and
// the RoomOccupancyBelief. From the changes it derives semantic events, attributes device
// changes to their cause, appends the events to the event log and hands every event the
// log accepted to its derivers and then to the handlers other subsystems registered with
// OnEvent (the spatial automations, the intelligence, the guardian, the plugin host). A
// periodic Tick re-evaluates occupancy as time passes.
//
// Delivery (emit) runs in waves: each event of a wave is appended to the log (a refused
// duplicate stops there), counted, shown to every deriver, then handed to every handler
// in registration order; what the derivers return forms the next wave. So handlers see
// the events of one change in derivation order, and derived events only after all events
// of the wave that produced them. Every handler and deriver call runs under
// base::RunRecovered: one that throws is logged ("recovered from a panic") and the next
// still gets the event.
//
// Cause attribution (cause.cc): the hub records an expectation just before it acts on an
// entity (ExpectChange with the acting source; ExpectChangeDefault from the Home
// Assistant client's before-call hook); a light or switch change within 20 seconds on the
// engine clock uses it once, otherwise Home Assistant's context of the state decides. The
// cause is the payload member "cause" of LIGHT_TURNED_ON, LIGHT_TURNED_OFF and
// DEVICE_STATE_CHANGED: "tarvel_agent", "tarvel_plugin", "tarvel_automation",
// "tarvel_user", "ha_user", "ha_automation", "device" or "unknown".
//
// Thread-safety: one read-write lock guards the engine. The store listener operations,
// Tick, the cause hooks, OnEvent and Changed take it for writing; the readers take it for
// reading and return copies. Events are always delivered after the lock is released, in
// the task that caused them (the store's notification for changes, the ticking task for
// ticks), so handlers and derivers may call any reader or cause hook. Several tasks may
// deliver at once; each delivery is ordered within itself only. The identities, the
// world and the event log have locks of their own and are never called with the engine's
// lock held.
//
// Lifetime: made with NewEngine and shared; the clock must outlive it. Handlers and
// derivers are kept for the engine's life.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "ha/records.h"
#include "live/event.h"
#include "live/flags.h"
#include "live/observation.h"
#include "live/occupancy.h"
#include "live/room_state.h"
#include "live/verify.h"
#include "store/store.h"

namespace tarvel::live {

class EventStore;
class Identities;
class World;
// The owner's home mode, room policies and preferences; one per hub, kept by the engine
// for everything that reads them through it.
class HomeControls;

// Causes of a device change.
inline constexpr std::string_view kCauseAgent = "tarvel_agent";
inline constexpr std::string_view kCausePlugin = "tarvel_plugin";
inline constexpr std::string_view kCauseAutomation = "tarvel_automation";
inline constexpr std::string_view kCauseUser = "tarvel_user";
inline constexpr std::string_view kCauseHAUser = "ha_user";
inline constexpr std::string_view kCauseHAAutomation = "ha_automation";
inline constexpr std::string_view kCauseDevice = "device";
inline constexpr std::string_view kCauseUnknown = "unknown";

// Sources of an expectation: the assistant, a plugin, a hub automation or anticipation,
// a person through the hub, and any other call of the hub that names entities.
inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourcePlugin = "plugin";
inline constexpr std::string_view kSourceAutomation = "automation";
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceTarvel = "tarvel";

// How long an expectation can match a change, on the engine clock (inclusive).
inline constexpr base::Duration kExpectWindow = std::chrono::seconds(20);

// The engine's counters; latencies in nanoseconds.
struct Metrics {
  std::int64_t StateUpdates = 0;          // changes received through StoreState
  std::int64_t NormalizationSkipped = 0;  // kept in the record; nothing counts it
  std::int64_t OccupancyTransitions = 0;
  std::int64_t OccupancyConflicts = 0;
  std::int64_t SemanticEvents = 0;     // events the log accepted and that were delivered
  std::int64_t LastUpdateLatency = 0;  // the last StoreState or StoreInstalled under the lock
  std::int64_t MaxUpdateLatency = 0;
};
void jsonFields(base::JsonRecord& r, Metrics& m);

class Engine;

// A handler of the engine's events. Called synchronously, in registration order, without
// the engine's lock; it may call the engine's readers and cause hooks.
using EventHandler = std::function<void(const HomeEvent& event)>;

// A secondary producer of events (the shower deriver). Called without the engine's lock;
// it may use the engine's readers.
class Deriver {
 public:
  virtual ~Deriver() = default;
  virtual std::string Name() const = 0;
  // Further events from an accepted event; they are delivered in the next wave.
  virtual std::vector<HomeEvent> Observe(const HomeEvent& event, Engine& engine) = 0;
  // Events at a tick of the engine.
  virtual std::vector<HomeEvent> Tick(base::Time now, Engine& engine) = 0;
};
using DeriverPtr = std::shared_ptr<Deriver>;

// What an engine is made of; missing parts are supplied by NewEngine.
struct EngineParts {
  const base::Clock* clock = nullptr;  // the real clock when null; must outlive the engine
  Flags flags;
  base::Logger log;
  std::shared_ptr<Identities> ids;     // memory only, aliasing per UnifiedDeviceIdentity, when null
  std::shared_ptr<EventStore> events;  // memory only with the default limits when null
  std::shared_ptr<World> world;        // memory only, enabled per WorldDeviceBinding, when null
  std::vector<DeriverPtr> derivers;
  std::shared_ptr<HomeControls> controls;  // memory only, on the engine's clock, when null
};

// The engine is also the state source of verified actions: RawState is its raw copy of
// each entity, and a signal from Changed fires at the next state change it applies.
class Engine final : public store::Listener, public StateSource {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  // Appends a handler; handlers registered later see each event later. A delivery in
  // progress keeps the list it started with.
  void OnEvent(EventHandler handler);

  // The store's listener (the engine is registered first).
  void StoreInstalled(std::shared_ptr<const model::Snapshot> snap,
                      std::shared_ptr<const model::Built> built) override;
  void StoreState(const std::string& entityID, const std::optional<ha::State>& state) override;
  void StoreConnected(bool connected) override;

  // Cause hooks. ExpectChange records {source, now} for the entity, replacing any earlier
  // expectation. ExpectChangeDefault records {"tarvel", now} unless the entity has one
  // from less than 20 seconds ago. SetTarvelHAUser stores the Home Assistant user the hub
  // acts as; "" changes nothing.
  void ExpectChange(std::string_view entityID, std::string_view source);
  void ExpectChangeDefault(std::string_view entityID);
  void SetTarvelHAUser(std::string_view userID);

  // One evaluation pass at the clock's now; nothing before the first snapshot.
  void Tick();
  // Calls Tick every period until stop ends.
  void Run(const base::Context& stop, base::Duration period);

  // Readers: copies, taken under the read lock.
  bool Ready() const;
  bool Connected() const;
  std::uint64_t LiveRevision() const;
  // A number that moves with every change of what RoomIDs, RoomName, RoomStates and
  // Occupancy answer but a belief's evidence, contradictions and suspects (those age with
  // every evaluation): a room's live state, a belief appearing, going or changing its
  // State, Strength, Freshness, Since or LastKnown, the rooms of a snapshot. It is raised
  // under the write lock with the change itself, so an answer made from readers read
  // after it may be handed out again while it stays. Read without the lock; no two
  // engines of the process ever have the same number.
  std::uint64_t RoomsRevision() const { return roomsRev_.load(std::memory_order_acquire); }
  std::optional<RoomLiveState> RoomState(std::string_view roomID) const;
  std::vector<RoomLiveState> RoomStates() const;  // by room id
  std::optional<RoomOccupancyBelief> Occupancy(std::string_view roomID) const;
  std::vector<RoomOccupancyBelief> Occupancies() const;  // by room id
  std::optional<live::Observation> Observation(std::string_view entityID) const;
  // The room's observations ("" for all), by entity id.
  std::vector<live::Observation> Observations(std::string_view roomID) const;
  std::optional<ha::State> RawState(const std::string& entityID) const override;
  // Every raw state the filter accepts (all without one), by entity id. The filter runs
  // under the read lock and must not call the engine's writing operations.
  std::vector<ha::State> RawStates(const std::function<bool(const ha::State&)>& filter = nullptr) const;
  std::string RoomOf(std::string_view entityID) const;  // "" when none
  // The hub device id and name; both "" when none.
  std::pair<std::string, std::string> DeviceOf(std::string_view entityID) const;
  std::string PlatformOf(std::string_view entityID) const;  // "" when unknown
  // The area's name; the id itself when the name is unknown or empty.
  std::string RoomName(std::string_view roomID) const;
  std::vector<std::string> RoomIDs() const;  // every area of the last snapshot, sorted
  live::Metrics Metrics() const;
  const live::Flags& Flags() const { return flags_; }
  base::Time Now() const;
  base::Time startedAt() const { return started_; }
  // A signal that fires at the next StoreState. Every signal taken between two changes
  // waits on the same one-shot change, made when the first is asked for.
  ChangeSignalPtr Changed() const override;

  // Emits events another subsystem made (AUTOMATION_FIRED of the spatial automations)
  // through the event path: logged, shown to the derivers, handed to every handler.
  void Emit(std::vector<HomeEvent> events) { emit(std::move(events)); }
  // The live states the rooms of the given entities would have if those entities had
  // the given Home Assistant states (one per touched room, by room id), computed under
  // the read lock from the stored raw states at now; nothing in the engine changes. An
  // entity without a room, or without a stored raw state, is left out; a hypothetical
  // state without attributes takes the stored ones. (preview.cc)
  std::vector<RoomLiveState> PreviewRooms(const std::map<std::string, ha::State>& hypothetical) const;

  // Emits the verified result of a device action as one ACTION_RESULT event
  // (ActionResultEvent with the room of the call's entity), through the event path.
  void RecordAction(const std::string& deviceID, const std::string& action, const std::string& via,
                    const ActionResult& result);

  // The companions. Each has its own lock; never null.
  live::Identities& ids() const { return *ids_; }
  EventStore& events() const { return *events_; }
  live::World& world() const { return *world_; }
  std::shared_ptr<HomeControls> controls() const { return controls_; }
  const base::Logger& log() const { return log_; }

 private:
  friend std::shared_ptr<Engine> NewEngine(EngineParts parts);
  explicit Engine(EngineParts parts);

  struct change;        // the one-shot change that the signals of Changed wait on
  class changeSignal;   // one taker's view of it

  struct pendingAction {
    std::string source;
    base::Time at;  // engine clock
  };

  std::vector<HomeEvent> observeLocked(const std::string& entityID, base::Time now, const ha::State& s);
  void dropObsLocked(const std::string& entityID);
  std::vector<live::Observation> roomObsLocked(const std::string& roomID) const;
  void recomputeRoomLocked(const std::string& roomID, base::Time now);
  void recomputeAllLocked(base::Time now);
  void roomsChangedLocked() { roomsRev_.fetch_add(1, std::memory_order_release); }
  std::vector<HomeEvent> evaluateRoomLocked(const std::string& roomID, base::Time now);
  std::vector<HomeEvent> evaluateAllLocked(base::Time now);
  std::string causeLocked(const std::string& entityID, base::Time now, const ha::State& s);
  void noteLatencyLocked(std::chrono::steady_clock::time_point start);
  void emit(std::vector<HomeEvent> events);

  const base::Clock& clock_;
  const live::Flags flags_;
  const base::Logger log_;
  const std::shared_ptr<Identities> ids_;
  const std::shared_ptr<EventStore> events_;
  const std::shared_ptr<World> world_;
  const std::vector<DeriverPtr> derivers_;
  const std::shared_ptr<HomeControls> controls_;
  const base::Time started_;  // wall clock

  mutable std::shared_mutex mu_;
  mutable std::shared_ptr<change> changed_;  // guarded by mu_; null until asked for, and again after firing
  // guarded by mu_; replaced whole by OnEvent, so a delivery keeps the list it copied
  std::shared_ptr<const std::vector<EventHandler>> handlers_;
  live::Occupancy occ_;                                       // guarded by mu_
  std::unordered_map<std::string, std::string> roomOf_;       // guarded by mu_
  std::unordered_map<std::string, std::string> deviceOf_;     // guarded by mu_
  std::unordered_map<std::string, std::string> platformOf_;   // guarded by mu_
  std::unordered_map<std::string, std::string> deviceNames_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> roomNames_;  // guarded by mu_
  std::unordered_map<std::string, live::Observation> obs_;      // guarded by mu_
  std::map<std::string, std::set<std::string>> byRoom_;        // guarded by mu_; "" indexed too
  std::unordered_map<std::string, pendingAction> pending_;     // guarded by mu_
  std::string tarvelHAUser_;                                   // guarded by mu_
  std::unordered_map<std::string, ha::State> raw_;             // guarded by mu_
  bool connected_ = true;                                      // guarded by mu_
  std::map<std::string, RoomLiveState, std::less<>> rooms_;    // guarded by mu_
  std::map<std::string, RoomOccupancyBelief, std::less<>> beliefs_;  // guarded by mu_
  std::uint64_t liveRev_ = 0;                                  // guarded by mu_
  std::atomic<std::uint64_t> roomsRev_;  // raised under mu_ (roomsChangedLocked)
  live::Metrics metrics_;                                      // guarded by mu_
  bool ready_ = false;                                         // guarded by mu_
};
using EnginePtr = std::shared_ptr<Engine>;

// A new engine of the parts, with the missing ones supplied (see EngineParts).
EnginePtr NewEngine(EngineParts parts);

}  // namespace tarvel::live
