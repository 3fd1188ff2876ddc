// A home for the rule engine's tests: rooms, devices, bindings, observations, raw
// states, occupancy beliefs and room states set by hand, a clock moved by hand, home
// controls in memory, and the events the rule engine emits, delivered back to its
// handlers as the live engine would.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "live/home_controls.h"
#include "live/spatial_auto.h"
#include "live/test_support.h"

namespace tarvel::live::testing {

// 2023-11-14T22:13:20Z.
inline const base::Time kT0 = base::Time::Unix(1700000000);

// A device action on every device of a type in a room.
inline RuleAction roomAction(std::string room, std::string type, std::string action = "turnOn",
                             std::map<std::string, base::Json> params = {}) {
  RuleAction a;
  a.Target.RoomID = std::move(room);
  a.Target.DeviceType = std::move(type);
  a.Action = std::move(action);
  a.Params = std::move(params);
  return a;
}

// One mutex guards every map, so the test thread and engine threads can share the fake. Setters
// prepare the home, the RuleHome methods return copies, and Emit both records an event and hands
// it back to the registered handlers.
class FakeHome : public RuleHome {
 public:
  // The clock lambda calls Now(), so HomeControls sees SetNow and Advance. Its log goes to the
  // same lines as Log(). lines and mu_ are declared before controls_, so both exist when this
  // initialiser runs.
  FakeHome() : controls_(std::make_shared<HomeControls>("", [this] { return Now(); }, base::Logger(lines))) {}

  // --- the test's side ---
  void SetNow(base::Time t) {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
  }
  // The clock changes only here and in SetNow; nothing advances it on its own.
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> g(mu_);
    now_ = now_.Add(d);
  }
  void AddRoom(const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    names_[id] = name;
  }
  // A device with its primary entity in the room; an observation of kind (when given)
  // and the raw state are recorded for the entity.
  void AddDevice(const std::string& id, const std::string& name, const std::string& room, const std::string& type,
                 const std::string& entity, const std::string& state = "off", const std::string& kind = "") {
    // Adding the same device twice appends a second entry to devices_, while the entity's room and
    // raw state are overwritten.
    std::lock_guard<std::mutex> g(mu_);
    devices_.push_back({id, name, room, type, entity});
    roomOf_[entity] = room;
    ha::State s;
    s.entity_id = entity;
    s.state = state;
    raw_[entity] = s;
    // An observation is recorded only when a kind is given; without one, the device has a raw
    // state but no observation.
    if (!kind.empty()) {
      Observation o;
      o.EntityID = entity;
      o.RoomID = room;
      o.DeviceID = id;
      o.Kind = kind;
      obs_[room].push_back(o);
    }
  }
  void SetRaw(const std::string& entity, const std::string& state) {
    std::lock_guard<std::mutex> g(mu_);
    // Creates the entity's entry if it is missing and changes only its id and state, keeping every
    // other field.
    raw_[entity].entity_id = entity;
    raw_[entity].state = state;
  }
  void Bind(const std::string& worldEntity, const std::string& device, std::vector<std::string> conflict = {}) {
    std::lock_guard<std::mutex> g(mu_);
    // Replaces any earlier binding of the world entity.
    bindings_[worldEntity] = {device, std::move(conflict)};
  }
  void SetOccupancy(const std::string& room, const std::string& state, base::Time since,
                    std::optional<Transition> last = std::nullopt) {
    std::lock_guard<std::mutex> g(mu_);
    RoomOccupancyBelief b;
    b.RoomID = room;
    b.State = state;
    b.Since = since;
    b.LastTransition = std::move(last);
    beliefs_[room] = b;
  }
  void ClearOccupancy(const std::string& room) {
    std::lock_guard<std::mutex> g(mu_);
    beliefs_.erase(room);
  }
  void SetIlluminance(const std::string& room, std::optional<double> lux) {
    std::lock_guard<std::mutex> g(mu_);
    // Creates the room's live state if needed. Only the room id and illuminance are set, and
    // nullopt stores no lux value.
    rooms_[room].RoomID = room;
    rooms_[room].Environment.Illuminance = lux;
  }
  std::vector<HomeEvent> Emitted() {
    std::lock_guard<std::mutex> g(mu_);
    return emitted_;
  }
  std::vector<HomeEvent> Fired() {
    // Works on a copy from Emitted, so no lock is held while filtering for automation-fired
    // events.
    std::vector<HomeEvent> out;
    for (HomeEvent& e : Emitted())
      if (e.Type == kAutomationFired) out.push_back(std::move(e));
    return out;
  }
  // Delivers an event of the live engine to every handler.
  void Deliver(const HomeEvent& e) {
    // Handlers are copied under the lock and called after it is released, so a handler that emits,
    // registers or reads the home does not deadlock on the non-recursive mutex.
    std::vector<std::function<void(const HomeEvent&)>> hs;
    {
      std::lock_guard<std::mutex> g(mu_);
      hs = handlers_;
    }
    for (const auto& h : hs) h(e);
  }
  HomeControls& controls() { return *controls_; }

  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();

  // --- RuleHome ---
  base::Time Now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  std::string RoomName(std::string_view roomID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = names_.find(std::string(roomID));
    // Falls back to the id itself when the room is unknown or its name is empty.
    return it == names_.end() || it->second.empty() ? std::string(roomID) : it->second;
  }
  std::optional<RoomLiveState> RoomState(std::string_view roomID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = rooms_.find(std::string(roomID));
    if (it == rooms_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<RoomOccupancyBelief> Occupancy(std::string_view roomID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = beliefs_.find(std::string(roomID));
    if (it == beliefs_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Observation> Observations(std::string_view roomID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = obs_.find(std::string(roomID));
    if (it == obs_.end()) return {};
    std::vector<Observation> out = it->second;
    // Sorted by entity id, so tests get the same order whatever order devices were added in.
    std::sort(out.begin(), out.end(), [](const Observation& a, const Observation& b) { return a.EntityID < b.EntityID; });
    return out;
  }
  std::optional<ha::State> RawState(std::string_view entityID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = raw_.find(std::string(entityID));
    if (it == raw_.end()) return std::nullopt;
    return it->second;
  }
  std::string RoomOf(std::string_view entityID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = roomOf_.find(std::string(entityID));
    // An unknown entity gives an empty room id, not an error.
    return it == roomOf_.end() ? "" : it->second;
  }
  std::vector<RuleDevice> Devices() const override {
    std::lock_guard<std::mutex> g(mu_);
    return devices_;
  }
  std::optional<RuleDevice> Device(std::string_view ref) const override {
    std::lock_guard<std::mutex> g(mu_);
    // A linear search that matches ref against device IDs only; the first match wins.
    for (const RuleDevice& d : devices_)
      if (d.ID == ref) return d;
    return std::nullopt;
  }
  std::optional<RuleBinding> Binding(std::string_view worldEntityID) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = bindings_.find(std::string(worldEntityID));
    if (it == bindings_.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<HomeControls> Controls() const override { return controls_; }
  void Emit(HomeEvent event) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // The event is recorded before delivery, and the lock is released first. An event emitted
      // from a handler is delivered at once, inside this call, and is recorded after the event
      // that caused it.
      emitted_.push_back(event);
    }
    Deliver(event);
  }
  void OnEvent(std::function<void(const HomeEvent&)> handler) override {
    std::lock_guard<std::mutex> g(mu_);
    handlers_.push_back(std::move(handler));
  }
  base::Logger Log() const override { return base::Logger(lines); }

 private:
  // Mutable so that the const RuleHome getters can lock it.
  mutable std::mutex mu_;
  base::Time now_ = kT0;                                      // guarded by mu_
  std::map<std::string, std::string> names_;                  // guarded by mu_
  std::vector<RuleDevice> devices_;                           // guarded by mu_
  std::map<std::string, std::string> roomOf_;                 // guarded by mu_
  std::map<std::string, ha::State> raw_;                      // guarded by mu_
  std::map<std::string, std::vector<Observation>> obs_;       // guarded by mu_
  std::map<std::string, RuleBinding> bindings_;               // guarded by mu_
  std::map<std::string, RoomOccupancyBelief> beliefs_;        // guarded by mu_
  std::map<std::string, RoomLiveState> rooms_;                // guarded by mu_
  std::vector<HomeEvent> emitted_;                            // guarded by mu_
  std::vector<std::function<void(const HomeEvent&)>> handlers_;  // guarded by mu_
  // Set once in the constructor and never reassigned, so it sits outside mu_.
  const std::shared_ptr<HomeControls> controls_;
};

}  // namespace tarvel::live::testing
