/*
 * Keeps the store current and announces its changes. Reload fetches the configuration, the area,
 * device and entity registries and the states, decodes them into a Snapshot and hands it to
 * Install. Install rebuilds the model and bindings, swaps them in under mu_ and then, with no lock
 * held, wakes link watchers, calls listeners and publishes diff events. Live state_changed events
 * go through handleEvent to applyStateLocked, which patches one device and the rooms, or one
 * automation, in place. Registry and config events instead restart a debounced reload on the
 * Scheduler, which by default is a ThreadScheduler with one worker thread.
 */
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/timefmt.h"

namespace tarvel::store {

using base::Json;

namespace {

// One worker thread that runs each timer's function once its moment has come.
class ThreadScheduler : public Scheduler {
 public:
  // worker_ is the last field declared, so the thread starts only after mu_, cv_, timers_, last_
  // and stop_ are constructed.
  ThreadScheduler() : worker_([this] { loop(); }) {}
  // Sets stop_ under mu_ and joins; a function already running finishes first, and timers still
  // waiting are destroyed without running.
  ~ThreadScheduler() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // Ids come from a counter that never repeats, so a stop operation for a timer that already fired
  // or was stopped erases nothing; the stop operation captures this and must run before the
  // scheduler is destroyed.
  std::function<void()> After(base::Duration d, std::function<void()> fn) override {
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> g(mu_);
      id = ++last_;
      timers_[id] = {std::chrono::steady_clock::now() + d, std::move(fn)};
    }
    cv_.notify_all();
    return [this, id] {
      std::lock_guard<std::mutex> g(mu_);
      timers_.erase(id);
    };
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };

  // Each pass rescans for the earliest timer, because a new timer or a cancel may have changed it
  // during the wait; with none queued, it waits for After or the destructor.
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (due == timers_.end() || it->second.at < due->second.at) due = it;
      if (due == timers_.end()) {
        cv_.wait(lk);
        continue;
      }
      if (const auto at = due->second.at; std::chrono::steady_clock::now() < at) {
        // A copy: the wait reads its moment again after waking, when a cancel may have
        // erased the timer.
        cv_.wait_until(lk, at);
        continue;
      }
      // The function is moved out and erased before mu_ is released, so it runs once, and a stop
      // operation or After called meanwhile on another thread does not block on it.
      std::function<void()> fn = std::move(due->second.fn);
      timers_.erase(due);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Timer> timers_;  // guarded by mu_
  std::uint64_t last_ = 0;                 // guarded by mu_
  bool stop_ = false;                      // guarded by mu_
  std::thread worker_;
};

template <typename T>
std::string jsonText(const T& v) {
  // A value that fails to serialize gives empty text.
  base::Result<std::string> t = base::ToJson(v);
  return t.ok() ? *t : std::string();
}

// Attribute tables compare as maps: member order and number spelling do not matter.
bool sameAttributes(const Json& a, const Json& b) {
  base::JsonWriter wa, wb;
  wa.Value(a, base::JsonStyle::kGeneric);
  wb.Value(b, base::JsonStyle::kGeneric);
  return wa.text() == wb.text();
}

// Builds each group with an empty device id and keeps only the binding half; a group for which
// BuildDevice gives none gets no entry.
std::map<std::string, model::Binding> bindingsOf(const model::Built& built, const model::Snapshot& snap) {
  std::map<std::string, model::Binding> binds;
  for (const auto& [id, g] : built.Groups) {
    auto dev = model::BuildDevice("", g.HADeviceID, g.HADeviceIDs, g.Entities, snap);
    if (dev) binds[id] = std::move(dev->second);
  }
  return binds;
}

// Puts a held state in place of an incoming one that it is newer than.
bool keepNewerHeld(const std::map<std::string, ha::State>& held, model::Snapshot& snap) {
  bool changed = false;
  for (auto& [id, incoming] : snap.States) {
    auto h = held.find(id);
    // An incoming state with a zero last_updated always stands, as do ids the held table lacks;
    // the result tells Install whether a rebuild is needed.
    if (h == held.end() || incoming.last_updated.IsZero()) continue;
    if (h->second.last_updated > incoming.last_updated) {
      incoming = h->second;
      changed = true;
    }
  }
  return changed;
}

Event makeEvent(std::string type, std::string id = {}, std::optional<model::Device> device = {},
                Json data = {}) {
  Event e;
  e.Type = std::move(type);
  e.ID = std::move(id);
  e.Device = std::move(device);
  e.Data = std::move(data);
  return e;
}

Json statusData(bool connected) {
  Json data = Json::Object();
  data.Set("connected", connected);
  return data;
}

}  // namespace

std::unique_ptr<Store> Store::New(ha::Client* client, base::Logger log, StoreOptions options) {
  std::unique_ptr<Store> s(new Store(client, std::move(log), std::move(options)));
  if (client != nullptr) {
    Store* self = s.get();
    client->OnConnect = [self](const base::Context& ctx) { self->onConnect(ctx); };
    client->OnDisconnect = [self](const base::Error& err) { self->onDisconnect(err); };
    client->OnEvent = [self](const ha::Event& e) { self->handleEvent(e); };
  }
  return s;
}

namespace {

// Each store's revisions start in a range of their own, so that none repeats another's.
std::uint64_t nextRevisionBase() {
  // The counter supplies the high 32 bits: the first store starts at 1<<32 = 4294967296, the
  // second at 2<<32, and a store stays in its range until it has raised its revision 2^32 times.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1) << 32;
}

}  // namespace

Store::Store(ha::Client* client, base::Logger log, StoreOptions options)
    : ha_(client),
      log_(std::move(log)),
      scheduler_(options.scheduler ? std::move(options.scheduler) : std::make_unique<ThreadScheduler>()),
      reloadDebounce_(options.reloadDebounce),
      modelRev_(nextRevisionBase()) {
  // The link-log generation is 16 hex characters from 8 random bytes, or 16 '0' characters when
  // randomness fails.
  base::Result<std::string> raw = base::RandomBytes(8);
  link_.gen = raw.ok() ? base::HexEncode(*raw) : std::string(16, '0');
}

Store::~Store() {
  if (ha_ != nullptr) {
    ha_->OnConnect = nullptr;
    ha_->OnDisconnect = nullptr;
    ha_->OnEvent = nullptr;
  }
  {
    // Stopping the pending reload keeps its function, which uses this, from starting later; one
    // already running is waited for by the scheduler reset below.
    std::lock_guard<std::mutex> g(reloadMu_);
    if (reloadStop_) reloadStop_();
    reloadStop_ = nullptr;
  }
  scheduler_.reset();  // joins the timer thread before the fields it may touch go
}

std::string Store::haVersion() const { return ha_ ? ha_->Version() : std::string(); }
bool Store::haConnected() const { return ha_ ? ha_->Connected() : false; }

bool Store::Ready() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return built_.has_value();
}

void Store::onConnect(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> g(reloadMu_);
    // Stored first so that a debounced reload firing during or after this connection uses its
    // context.
    reloadCtx_ = ctx;
  }
  base::Duration delay = std::chrono::seconds(2);
  for (;;) {
    base::Status st = Reload(ctx);
    if (st.ok()) {
      Json data = Json::Object();
      data.Set("connected", true);
      data.Set("version", haVersion());
      Publish(makeEvent("backend.status", {}, std::nullopt, data));
      notify([](Listener& l) { l.StoreConnected(true); });
      return;
    }
    log_.Error("loading from Home Assistant failed; retrying",
               {{"err", st.error()}, {"in", base::FormatDuration(delay)}});
    // WaitFor returning false (ctx ended) stops the retries with no status event; otherwise the
    // wait doubles to a cap: 2, 4, 8, 16, then 30 seconds for every later try.
    if (!ctx.WaitFor(delay)) return;
    delay = std::min<base::Duration>(delay * 2, std::chrono::seconds(30));
  }
}

void Store::onDisconnect(const base::Error&) {
  // The error itself is not used; subscribers and listeners learn only that the connection is
  // down.
  Publish(makeEvent("backend.status", {}, std::nullopt, statusData(false)));
  notify([](Listener& l) { l.StoreConnected(false); });
}

base::Status Store::Reload(const base::Context& ctx) {
  // Held for the whole fetch and install, so a reload from onConnect and a debounced one never
  // interleave; it is taken before mu_, which Install takes.
  std::lock_guard<std::mutex> one(reloadOne_);
  if (ha_ == nullptr) return base::Error(ha::kNotConnected);
  auto command = [&](const char* type) {
    Json c = Json::Object();
    c.Set("type", type);
    return ha_->Command(ctx, c);
  };
  // Commands run in this order, and TRY returns on the first failing command or decode, leaving
  // the installed model untouched.
  TRY(Json cfg, command("get_config"));
  TRY(Json areas, command("config/area_registry/list"));
  TRY(Json devices, command("config/device_registry/list"));
  TRY(Json entities, command("config/entity_registry/list"));
  TRY(Json states, command("get_states"));
  model::Snapshot snap;
  TRY(snap.Config, ha::Decode<ha::Config>(cfg));
  TRY(auto areaList, ha::Decode<std::vector<ha::Area>>(areas));
  TRY(auto deviceList, ha::Decode<std::vector<ha::Device>>(devices));
  TRY(auto entityList, ha::Decode<std::vector<ha::Entity>>(entities));
  TRY(auto stateList, ha::Decode<std::vector<ha::State>>(states));
  // Entries sharing a key overwrite earlier ones, so the last of a duplicate id wins.
  for (auto& a : areaList) snap.Areas[a.area_id] = std::move(a);
  for (auto& d : deviceList) snap.Devices[d.id] = std::move(d);
  for (auto& e : entityList) snap.Entities[e.entity_id] = std::move(e);
  for (auto& s : stateList) snap.States[s.entity_id] = std::move(s);
  Install(std::move(snap));
  return base::Ok();
}

void Store::Install(model::Snapshot snap) {
  {
    // The first merge runs under the shared lock and the build runs with no lock, so readers are
    // not held up by model::Build; only the swap below takes mu_ exclusively.
    std::shared_lock<std::shared_mutex> g(mu_);
    keepNewerHeld(snap_.States, snap);
  }
  model::Built built = model::Build(snap);
  std::map<std::string, model::Binding> binds = bindingsOf(built, snap);

  std::optional<model::Built> prev;
  std::shared_ptr<const model::Snapshot> snapCopy;
  std::shared_ptr<const model::Built> builtCopy;
  std::size_t entities = snap.States.size();
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    // A state applied since the read above must not be replaced by the older snapshot.
    if (keepNewerHeld(snap_.States, snap)) {
      // Rebuilt only when a state changed between the two merges.
      built = model::Build(snap);
      binds = bindingsOf(built, snap);
    }
    // The previous model is kept so devices can be diffed after the lock is released.
    prev = std::move(built_);
    noteReload(snap_.States, snap.States);
    snap_ = std::move(snap);
    built_ = std::move(built);
    binds_ = std::move(binds);
    loadedAt_ = base::Time::Now();
    // Copies made under the lock go to listeners, which run without it and may keep them.
    snapCopy = std::make_shared<const model::Snapshot>(snap_);
    builtCopy = std::make_shared<const model::Built>(*built_);
    modelRev_.fetch_add(1, std::memory_order_release);
  }
  // From here on no store lock is held: link watchers are woken first, then listeners are called,
  // then subscriber events are published.
  wakeLinks();
  notify([&](Listener& l) { l.StoreInstalled(snapCopy, builtCopy); });

  std::vector<Event> events;
  // The first install has no previous model, so it publishes no device events, only
  // model.reloaded.
  if (prev) {
    for (const auto& [id, d] : builtCopy->Devices) {
      auto old = prev->Devices.find(id);
      if (old == prev->Devices.end())
        events.push_back(makeEvent("device.added", id, d));
      else if (jsonText(old->second) != jsonText(d))
        events.push_back(makeEvent("device.updated", id, d));
    }
    for (const auto& [id, d] : prev->Devices)
      if (!builtCopy->Devices.count(id)) events.push_back(makeEvent("device.removed", id));
  }
  Json data = Json::Object();
  data.Set("devices", builtCopy->Devices.size());
  data.Set("rooms", builtCopy->Rooms.size());
  events.push_back(makeEvent("model.reloaded", {}, std::nullopt, data));
  for (Event& e : events) Publish(std::move(e));
  log_.Info("home model loaded", {{"devices", builtCopy->Devices.size()},
                                  {"rooms", builtCopy->Rooms.size()},
                                  {"automations", builtCopy->Automations.size()},
                                  {"entities", entities}});
}

void Store::handleEvent(const ha::Event& e) {
  const std::string& t = e.event_type;
  if (t == "state_changed") {
    base::Result<ha::StateChanged> sc = ha::Decode<ha::StateChanged>(e.data);
    if (!sc.ok()) {
      log_.Warn("bad state_changed", {{"err", sc.error()}});
      return;
    }
    // The receive time comes from the event, or from the clock when the event carries none.
    if (sc->new_state) sc->new_state->received_at = e.received_at.IsZero() ? base::Time::Now() : e.received_at;
    applyState(sc->entity_id, std::move(sc->new_state), std::move(sc->old_state));
  } else if (t == "core_config_updated" || t == "area_registry_updated" || t == "device_registry_updated" ||
             t == "entity_registry_updated") {
    // Registry and config changes are not patched in place but restart the debounced reload; all
    // other event types are ignored.
    scheduleReload();
  }
}

void Store::applyState(const std::string& entityID, std::optional<ha::State> now,
                       std::optional<ha::State> old) {
  // Listeners hear only of applied changes, not of stale or duplicate ones.
  if (!applyStateLocked(entityID, now, old)) return;
  notify([&](Listener& l) { l.StoreState(entityID, now); });
}

bool Store::applyStateLocked(const std::string& entityID, const std::optional<ha::State>& now,
                             const std::optional<ha::State>& old) {
  std::vector<Event> events;
  bool reload = false;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!built_) return false;
    // Raised as the lock is let go, whatever this write changed.
    struct Raise {
      std::atomic<std::uint64_t>& rev;
      ~Raise() { rev.fetch_add(1, std::memory_order_release); }
    } raise{modelRev_};
    auto held = snap_.States.find(entityID);
    // Staleness is judged only for an incoming state when both timestamps are set, and removals
    // always apply; with held last_updated at t=5 and incoming at t=3, the change is counted as
    // stale and dropped.
    if (now && held != snap_.States.end() && !now->last_updated.IsZero() &&
        !held->second.last_updated.IsZero()) {
      if (now->last_updated < held->second.last_updated) {
        ignoredStale_++;
        return false;
      }
      // Equal time, state and attributes count as a duplicate; equal time with a different state
      // is still applied.
      if (now->last_updated == held->second.last_updated && now->state == held->second.state &&
          sameAttributes(now->attributes, held->second.attributes)) {
        ignoredDuplicate_++;
        return false;
      }
    }
    if (now)
      snap_.States[entityID] = *now;
    else
      snap_.States.erase(entityID);
    note(entityID, !now.has_value());

    model::Built& b = *built_;
    if (model::Domain(entityID) == "automation") {
      auto a = b.EntityAutomation.find(entityID);
      // A removed automation entity, or one the model has no automation for, leads to a full
      // reload; otherwise only that automation is rebuilt and published.
      if (!now || a == b.EntityAutomation.end()) {
        reload = true;
      } else {
        model::Automation au = model::buildAutomation(entityID, snap_);
        b.Automations[a->second] = au;
        Json data = base::ParseJson(jsonText(au)).value_or(Json());
        events.push_back(makeEvent("automation.updated", a->second, std::nullopt, data));
      }
    } else if (auto d = b.EntityDevice.find(entityID); d != b.EntityDevice.end()) {
      const std::string devID = d->second;
      const model::Group& grp = b.Groups[devID];
      auto built = model::BuildDevice(devID, grp.HADeviceID, grp.HADeviceIDs, grp.Entities, snap_);
      std::optional<std::string> room;
      if (built) {
        auto old = b.Devices.find(devID);
        // The device and binding are stored even when unchanged; device.updated is published only
        // when the JSON text differs.
        bool differs = old == b.Devices.end() || jsonText(old->second) != jsonText(built->first);
        if (!built->first.Room.empty()) room = built->first.Room;
        b.Devices[devID] = built->first;
        binds_[devID] = built->second;
        if (differs) events.push_back(makeEvent("device.updated", devID, built->first));
      } else {
        // The device leaves the model, while its group and entity mapping remain.
        b.Devices.erase(devID);
        events.push_back(makeEvent("device.removed", devID));
      }
      // Rooms are rebuilt from all devices on every device change, but room.updated is checked
      // only for the device's current room, so a room it has left gets no event.
      std::map<std::string, model::Room> rooms = model::BuildRooms(b.Devices, snap_);
      if (room) {
        auto nr = rooms.find(*room);
        auto pr = b.Rooms.find(*room);
        if (nr != rooms.end() && (pr == b.Rooms.end() || jsonText(pr->second) != jsonText(nr->second))) {
          Json data = base::ParseJson(jsonText(nr->second)).value_or(Json());
          events.push_back(makeEvent("room.updated", *room, std::nullopt, data));
        }
      }
      b.Rooms = std::move(rooms);
    } else if (now && !old) {
      reload = true;  // an entity new to Home Assistant
    }
  }
  // Scheduling and publishing wait until mu_ is released, so no subscriber is reached with it
  // held; links are woken even without model events, because note changed the link log.
  if (reload) scheduleReload();
  for (Event& e : events) Publish(std::move(e));
  wakeLinks();
  return true;
}

void Store::scheduleReload() {
  // Each call stops the pending timer and starts a new one, so a burst of registry events spaced
  // closer than reloadDebounce_ (1500 ms by default) yields one reload, 1500 ms after the last.
  std::lock_guard<std::mutex> g(reloadMu_);
  if (reloadStop_) reloadStop_();
  reloadStop_ = scheduler_->After(reloadDebounce_, [this] {
    // The context is read when the timer fires, not when it was set; with no connection yet, or an
    // ended one, the reload is skipped.
    std::optional<base::Context> ctx;
    {
      std::lock_guard<std::mutex> g(reloadMu_);
      ctx = reloadCtx_;
    }
    if (!ctx || ctx->Done()) return;
    base::Status st = Reload(*ctx);
    if (!st.ok()) log_.Warn("reload failed", {{"err", st.error()}});
  });
}

void ReplaySink::Connected(bool up) {
  S->Publish(makeEvent("backend.status", {}, std::nullopt, statusData(up)));
}

void ReplaySink::Event(const ha::Event& e) {
  if (e.event_type == "state_changed") S->handleEvent(e);
}

void ReplaySink::Install(model::Snapshot snap) { S->Install(std::move(snap)); }

}  // namespace tarvel::store
