// The home state store: the hub's one in-memory copy of the home as Home Assistant
// reports it (the raw Snapshot), the model built from it (model::Built) and the
// per-device bindings, kept current from the Home Assistant client's hooks or from the
// replay player through ReplaySink.
//
// Every applied change is announced three ways, always after the store's locks are
// released: model Events to subscriber queues (Subscribe; 256 deep, a full queue loses
// its oldest event and receives "resync"), a wake-up of the link log's watchers
// (WatchLink, LinkSince) and synchronous calls to the registered Listeners, in
// registration order. Readers (Home, Rooms, Devices, ...) take the read lock for their
// own run and return copies, sorted where they are lists.
//
// Locks, in the order they may be taken: reloadOne_ (one Reload at a time) before mu_
// (the raw copy, model, bindings, link-log records, counters); mu_ before subMu_
// (subscribers, revision, change signal, link watchers). reloadMu_ (scheduled reload) and
// listenMu_ (listener list) are leaves. No listener, hook or subscriber is ever called
// with a lock held. A listener must not call Reload or Install from inside a call.
//
// Thread-safe. The store must outlive the client's connection loop; it clears the
// client's hooks when destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/client.h"
#include "ha/records.h"
#include "model/device.h"
#include "replay/replay.h"

namespace tarvel::store {

// The mean indoor climate of the home.
struct Climate {
  std::optional<double> Temperature;  // "temperature"
  std::optional<double> Humidity;     // "humidity"
  std::string Unit;                   // "temperatureUnit"
};

// The connection to Home Assistant.
struct Backend {
  std::string Kind = "home-assistant";
  bool Connected = false;
  std::string Version;        // left out when empty
  bool DataNodeDown = false;  // left out when false; never set by the store
};

// The home summary.
struct Home {
  std::string Name;  // Home Assistant's location_name
  int RoomCount = 0;
  int DeviceCount = 0;
  int Online = 0;     // "devicesOnline"
  int PoweredOn = 0;  // "devicesOn"
  std::optional<store::Climate> Climate;
  store::Backend Backend;
  base::Time UpdatedAt;
};

// One change published to subscribers (the store's own types and those of other
// publishers): "backend.status", "device.added", "device.updated", "device.removed",
// "room.updated", "automation.updated", "model.reloaded", "resync".
struct Event {
  std::string Type;
  base::Time Time;                      // set to the publication time when zero
  std::optional<model::Device> Device;  // the device after the change
  std::string ID;                       // device, room or automation id
  std::optional<store::Home> Home;
  base::Json Data;  // null when absent
};

void jsonFields(base::JsonRecord& r, Climate& v);
void jsonFields(base::JsonRecord& r, Backend& v);
void jsonFields(base::JsonRecord& r, Home& v);
void jsonFields(base::JsonRecord& r, Event& v);

// Told of every change synchronously, in registration order, with no store lock held.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void StoreConnected(bool connected) = 0;
  // An immutable copy of the installed snapshot and model, taken when they were
  // installed; later changes never touch them, so a listener may keep them.
  virtual void StoreInstalled(std::shared_ptr<const model::Snapshot> snap,
                              std::shared_ptr<const model::Built> built) = 0;
  // A copy of the applied state; none when the entity was removed.
  virtual void StoreState(const std::string& entityID, const std::optional<ha::State>& state) = 0;
};

// A subscriber's bounded queue. Put and TryPop never block; Pop waits.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  // The oldest queued event, or none.
  std::optional<Event> TryPop();
  // Waits up to timeout (or until ctx ends) for an event.
  std::optional<Event> Pop(const base::Context& ctx, base::Duration timeout);
  std::size_t Size() const;

  // For readers that hold no thread: fn is called after each event is queued, on the
  // publishing thread and outside the store's locks; it must not block (post to the
  // reader's own loop and TryPop there). Replaces the one set before; empty to stop.
  void SetNotify(std::function<void()> fn);

 private:
  friend class Store;
  bool tryPut(Event e);
  void notify() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;            // guarded by mu_
  std::function<void()> notify_;   // guarded by mu_
};
using EventQueuePtr = std::shared_ptr<EventQueue>;

// A link watcher's signal: holds at most one pending wake-up.
class WakeSignal {
 public:
  // Takes the pending wake-up, if any.
  bool TryTake();
  // Waits up to timeout for a wake-up and takes it.
  bool Wait(const base::Context& ctx, base::Duration timeout);
  // For watchers that hold no thread: fn is called after each wake-up is put, on the
  // store's thread and outside its locks; it must not block (post, then TryTake).
  void SetNotify(std::function<void()> fn);

 private:
  friend class Store;
  void put();

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;          // guarded by mu_
  std::function<void()> notify_;  // guarded by mu_
};
using WakeSignalPtr = std::shared_ptr<WakeSignal>;

// One-shot timers for the debounced reload. After runs fn once, on a thread of its own
// (never the caller's), after d unless the returned stop operation ran first.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual std::function<void()> After(base::Duration d, std::function<void()> fn) = 0;
};
using SchedulerPtr = std::unique_ptr<Scheduler>;

// What LinkSince answers.
struct LinkAnswer {
  std::string Gen;
  std::uint64_t Rev = 0;
  std::uint64_t RegRev = 0;
  bool Full = false;
  std::vector<ha::State> States;
  std::vector<std::string> Removed;
  bool Loaded = false;
};

// Devices' Home Assistant parts, for Registration.
struct Registration {
  std::vector<std::string> HADeviceIDs;
  std::vector<std::string> Entities;
  std::vector<std::string> EntitiesWithArea;
};

struct StoreOptions {
  // Runs the debounced reload; a thread of the store's own when null.
  SchedulerPtr scheduler;
  base::Duration reloadDebounce = std::chrono::milliseconds(1500);
};

class Store {
 public:
  // The text of the error every list reader and Home give before the first load.
  static constexpr const char* kNotLoaded = "home model not loaded yet";

  // A new, empty store on client (which may be null for a store fed only by replay). Sets
  // the client's OnConnect, OnDisconnect and OnEvent hooks; starts nothing.
  static std::unique_ptr<Store> New(ha::Client* client, base::Logger log, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Loading and changes.
  bool Ready() const;
  // Fetches everything from Home Assistant and installs it; the first failing command's
  // error is returned and nothing is installed.
  base::Status Reload(const base::Context& ctx);
  // Installs a complete raw copy, rebuilds the model and announces the changes.
  void Install(model::Snapshot snap);
  // The client's event hook.
  void handleEvent(const ha::Event& e);
  // Applies one state change and, when applied, calls the listeners.
  void applyState(const std::string& entityID, std::optional<ha::State> now,
                  std::optional<ha::State> old);
  // Starts or restarts the debounce timer of a reload.
  void scheduleReload();
  // The client's hooks.
  void onConnect(const base::Context& ctx);
  void onDisconnect(const base::Error& err);

  // Events, subscriptions, listeners and waiting.
  void Publish(Event e);
  // A new queue and its cancel operation (removes it; harmless twice; never closes it).
  std::pair<EventQueuePtr, std::function<void()>> Subscribe();
  std::uint64_t Revision() const;
  // The revision once it differs from rev, the timeout passed or ctx ended.
  std::uint64_t WaitChange(const base::Context& ctx, std::uint64_t rev, base::Duration timeout);
  int Subscribers() const;
  void Listen(Listener* l);  // *l must outlive the store

  // Readers: copies, lists sorted by byte order.
  // A number that moves on every change of what the readers below answer (the home's
  // states and the model built from them); readers that keep an answer made from one
  // revision may hand it out again while the revision is the same. No two stores of the
  // process ever have the same revision.
  std::uint64_t ModelRevision() const { return modelRev_.load(std::memory_order_acquire); }
  base::Result<store::Home> Home() const;
  base::Result<std::vector<model::Room>> Rooms() const;
  // Devices of the room and of the type (each when not empty), sorted by room, name, id.
  base::Result<std::vector<model::Device>> Devices(std::string_view room, std::string_view type) const;
  // A copy of the device and of its binding; none when unknown.
  std::optional<std::pair<model::Device, model::Binding>> Device(std::string_view id) const;
  std::optional<ha::State> StateOf(std::string_view entityID) const;
  std::vector<ha::State> StatesWithPrefix(const std::vector<std::string>& prefixes) const;
  // (device id, device name) of the entity's device, or none.
  std::optional<std::pair<std::string, std::string>> DeviceOf(std::string_view entityID) const;
  std::vector<std::string> DeviceEntities(std::string_view deviceID) const;
  std::optional<store::Registration> Registration(std::string_view deviceID) const;
  // The home's zone from Home Assistant's time_zone; UTC when empty or unknown.
  base::TimeZone TimeZone() const;
  std::string Country() const;  // upper case
  bool HasRoom(std::string_view roomID) const;
  base::Result<std::vector<model::Automation>> Automations() const;
  std::optional<std::string> AutomationEntity(std::string_view automationID) const;
  std::vector<std::string> EnabledAutomationEntities() const;
  std::optional<ha::Entity> EntityReg(std::string_view entityID) const;
  std::vector<ha::Entity> RegistryEntities() const;
  std::optional<ha::Device> HADevice(std::string_view haDeviceID) const;
  std::vector<ha::Device> HADevices() const;
  std::optional<std::string> DeviceOfHA(std::string_view haDeviceID) const;
  // ready, subscribers, devices, rooms, automations, entities, loadedAt,
  // ignoredStaleEvents, ignoredDuplicateEvents.
  base::Json Stats() const;

  // The link log of app clients.
  LinkAnswer LinkSince(std::string_view gen, std::uint64_t since) const;
  // Calls viewer once, under the read lock, with the configuration and the area, device
  // and entity registries. The viewer must only read, keep nothing and not call back.
  void LinkHome(const std::function<void(const ha::Config&, const std::map<std::string, ha::Area>&,
                                         const std::map<std::string, ha::Device>&,
                                         const std::map<std::string, ha::Entity>&)>& viewer) const;
  std::pair<WakeSignalPtr, std::function<void()>> WatchLink();

  // Link-log limits.
  static constexpr std::size_t kRingMax = 8192;
  static constexpr std::size_t kRingKeep = 4096;
  static constexpr std::size_t kGoneMax = 20000;

 private:
  Store(ha::Client* client, base::Logger log, StoreOptions options);

  struct LinkChange {
    std::uint64_t rev = 0;
    std::string id;
  };
  struct LinkLog {
    std::string gen;
    std::uint64_t rev = 0;
    std::map<std::string, std::uint64_t> revs;
    std::map<std::string, std::uint64_t> gone;
    std::vector<LinkChange> ring;
    std::uint64_t regRev = 0;
  };

  bool applyStateLocked(const std::string& entityID, const std::optional<ha::State>& now,
                        const std::optional<ha::State>& old);
  void note(const std::string& id, bool removed);  // mu_ held for writing
  void noteReload(const std::map<std::string, ha::State>& held,
                  const std::map<std::string, ha::State>& incoming);  // mu_ held for writing
  void wakeLinks();
  void notify(const std::function<void(Listener&)>& op);
  std::string haVersion() const;
  bool haConnected() const;

  ha::Client* const ha_;
  const base::Logger log_;
  SchedulerPtr scheduler_;
  const base::Duration reloadDebounce_;

  mutable std::shared_mutex mu_;
  model::Snapshot snap_;                    // guarded by mu_
  std::optional<model::Built> built_;       // guarded by mu_; none before the first install
  std::map<std::string, model::Binding> binds_;  // guarded by mu_
  base::Time loadedAt_;                     // guarded by mu_
  LinkLog link_;                            // guarded by mu_
  std::int64_t ignoredStale_ = 0;           // guarded by mu_
  std::int64_t ignoredDuplicate_ = 0;       // guarded by mu_
  // Raised at the end of every write under mu_ (read without it: an answer made from a
  // newer model than the revision read first only means one answer too many is remade).
  std::atomic<std::uint64_t> modelRev_;

  std::mutex reloadMu_;
  std::function<void()> reloadStop_;        // guarded by reloadMu_
  std::optional<base::Context> reloadCtx_;  // guarded by reloadMu_
  std::mutex reloadOne_;

  mutable std::mutex subMu_;
  std::condition_variable changed_;       // waits on subMu_; notified with every publication
  std::set<EventQueuePtr> subs_;          // guarded by subMu_
  std::uint64_t rev_ = 0;                 // guarded by subMu_
  std::set<WakeSignalPtr> watch_;         // guarded by subMu_

  std::mutex listenMu_;
  std::vector<Listener*> listeners_;  // guarded by listenMu_
};

// Feeds the store from the replay player: Install installs, only "state_changed" events
// are handled, Connected publishes "backend.status" (and neither reloads nor tells the
// listeners), Tick does nothing.
class ReplaySink : public replay::Sink {
 public:
  explicit ReplaySink(Store* s) : S(s) {}
  void Connected(bool up) override;
  void Event(const ha::Event& e) override;
  void Install(model::Snapshot snap) override;
  void Tick(base::Time) override {}

  Store* S;
};

}  // namespace tarvel::store
