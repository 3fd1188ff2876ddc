/*
 * Simulated devices for replay: entity states kept in memory, where each service call is recorded
 * and its effect applied later by a worker thread, which sets the state and reports a
 * state-changed event to the sink. mu_ guards states, calls and failure modes; effectsMu_ guards
 * the effect queue and stopping_. Fail makes an entity's calls time out, turn unavailable or
 * return an error. Stop, also run by the destructor, ends the worker and drops effects not yet
 * applied.
 */
#include "replay/lab_devices.h"

#include "ha/client.h"

namespace tarvel::replay {
namespace {

using base::Json;

// A member of the service data, or null.
Json dataMember(const Json& data, std::string_view key) {
  // A missing key gives a default Json, which the callers treat as null.
  const Json* v = data.Find(key);
  return v ? *v : Json();
}

struct Change {
  std::string state;
  Json attributes = Json::Object();
};

// What the service does to an entity whose state is current.
Change changeOf(std::string_view service, const std::string& current, const Json& data) {
  // The change starts from the current state with no attributes, so an unknown service, or
  // set_temperature, keeps the state as it is.
  Change c{current};
  if (service == "toggle") {
    // A state other than on or off stays as it is.
    if (current == "on") c.state = "off";
    if (current == "off") c.state = "on";
  } else if (service == "turn_on") {
    c.state = "on";
    if (Json pct = dataMember(data, "brightness_pct"); pct.is_number())
      c.attributes.Set("brightness", Json(*pct.Double() * 255 / 100));
    if (Json pc = dataMember(data, "percentage"); pc.is_number()) c.attributes.Set("percentage", pc);
  } else if (service == "turn_off") {
    c.state = "off";
  } else if (service == "open_cover") {
    c.state = "open";
    c.attributes.Set("current_position", Json(100.0));
  } else if (service == "close_cover") {
    c.state = "closed";
    c.attributes.Set("current_position", Json(0.0));
  } else if (service == "set_hvac_mode") {
    Json mode = dataMember(data, "hvac_mode");
    // A missing or non-string mode sets the state to "".
    c.state = mode.is_string() ? mode.string_value() : "";
  } else if (service == "set_percentage") {
    c.state = "on";
    // The percentage is set even when missing, as null.
    c.attributes.Set("percentage", dataMember(data, "percentage"));
  } else if (service == "set_temperature") {
    c.attributes.Set("temperature", dataMember(data, "temperature"));
  } else if (service == "set_cover_position") {
    c.state = "open";
    c.attributes.Set("current_position", dataMember(data, "position"));
  }
  return c;
}

}  // namespace

void jsonFields(base::JsonRecord& r, LabCall& c) {
  r.Name("replay.LabCall")
      .Field("at", c.At)
      .Field("domain", c.Domain)
      .Field("service", c.Service)
      .Field("entity", c.Entity)
      .Field("data", c.Data, base::kJsonOmitEmpty)
      .Field("applied", c.Applied);
}

LabDevices::LabDevices(const base::Clock& clock, Sink& sink, const std::vector<ha::State>& states,
                       std::function<void()> afterChange, LabDevicesOptions options)
    : clock_(clock), sink_(sink), afterChange_(std::move(afterChange)), options_(options) {
  // A later state for the same entity replaces an earlier one.
  for (const ha::State& s : states) states_[s.entity_id] = s;
  // The worker starts last, once every member it reads is set.
  worker_ = std::thread([this] { runEffects(); });
}

LabDevices::~LabDevices() { Stop(); }

void LabDevices::Stop() {
  {
    std::lock_guard<std::mutex> g(effectsMu_);
    stopping_ = true;
  }
  effectsCv_.notify_all();
  // The joinable check lets Stop run twice, as when the destructor follows an explicit Stop.
  if (worker_.joinable()) worker_.join();
}

base::Status LabDevices::Execute(const base::Context&, std::string_view domain, std::string_view service,
                                 const std::vector<std::string>& entityIDs, const base::Json& data) {
  std::map<std::string, Json> dataMap;
  for (const base::JsonMember& m : data.members()) dataMap[m.key] = m.value;
  for (const std::string& entity : entityIDs) {
    std::string mode, current;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = fail_.find(entity); it != fail_.end()) mode = it->second;
      // A call is recorded even when it fails; Applied is true only without a failure mode, and
      // its time is the wall clock, not clock_.
      calls_.push_back({base::Time::Now(), std::string(domain), std::string(service), entity, dataMap, mode.empty()});
      // Trimming only past kMaxCalls, down to kKeepCalls, spreads the cost of erasing over many
      // calls.
      if (calls_.size() > kMaxCalls)
        calls_.erase(calls_.begin(), calls_.end() - static_cast<std::ptrdiff_t>(kKeepCalls));
      // The current state is read under the lock, but the change is computed outside it.
      if (auto it = states_.find(entity); it != states_.end()) current = it->second.state;
    }
    // A timeout records the call and changes nothing, yet the call still succeeds.
    if (mode == "timeout") continue;
    if (mode == "unavailable") {
      // Unavailable applies at once, ignoring the configured delay, and keeps the attributes.
      schedule(std::chrono::steady_clock::duration::zero(), entity, "unavailable", std::nullopt);
      continue;
    }
    // The error returns at once: entities earlier in the list keep their scheduled changes, later
    // ones are neither recorded nor changed.
    if (mode == "error") return ha::RESTError{500, "synthetic failure"}.ToError();
    Change c = changeOf(service, current, data);
    std::optional<Json> attrs;
    // An empty attribute set is passed as none, so SetState adds no members.
    if (!c.attributes.empty()) attrs = std::move(c.attributes);
    schedule(options_.delay, entity, std::move(c.state), std::move(attrs));
  }
  return base::Ok();
}

base::Status LabDevices::SetState(const std::string& entity, const std::string& state,
                                  const std::optional<base::Json>& attributes) {
  if (attributes && !attributes->is_object()) return base::Error("the attributes must be a JSON object");
  ha::State next;
  std::optional<ha::State> prev;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = states_.find(entity); it != states_.end()) prev = it->second;
    next.entity_id = entity;
    next.state = state;
    // Both times come from clock_ and are set even when the state does not change.
    next.last_changed = base::Time::FromSys(clock_.Now());
    next.last_updated = next.last_changed;
    // Attributes merge: previous members stay and given members replace those with the same key.
    if (prev) next.attributes = prev->attributes;
    if (attributes)
      for (const base::JsonMember& m : attributes->members()) next.attributes.Set(m.key, m.value);
    states_[entity] = next;
  }
  // The event is sent after the lock is released, with no previous state for a new entity;
  // afterChange runs after the event.
  sink_.Event(StateChangedEvent(entity, &next, prev ? &*prev : nullptr));
  if (afterChange_) afterChange_();
  return base::Ok();
}

ha::State LabDevices::State(const std::string& entity) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = states_.find(entity);
  // An unknown entity gives a default State.
  return it == states_.end() ? ha::State() : it->second;
}

void LabDevices::Fail(const std::string& entity, const std::string& mode) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty mode clears the failure, so later calls apply again.
  if (mode.empty())
    fail_.erase(entity);
  else
    fail_[entity] = mode;
}

std::vector<LabCall> LabDevices::Calls() const {
  std::lock_guard<std::mutex> g(mu_);
  // Only the latest kKeepCalls are returned, since calls_ may hold up to kMaxCalls between trims.
  auto from = calls_.size() > kKeepCalls ? calls_.end() - static_cast<std::ptrdiff_t>(kKeepCalls) : calls_.begin();
  return std::vector<LabCall>(from, calls_.end());
}

void LabDevices::schedule(std::chrono::steady_clock::duration after, std::string entity, std::string state,
                          std::optional<base::Json> attributes) {
  {
    std::lock_guard<std::mutex> g(effectsMu_);
    // After Stop begins, new effects are dropped without notice.
    if (stopping_) return;
    // Each effect gets the next value of seq_ along with its due time.
    effects_.push({std::chrono::steady_clock::now() + after, seq_++, std::move(entity), std::move(state),
                   std::move(attributes)});
  }
  // Notifying wakes the worker so it can wait for an earlier deadline than the one it waits for.
  effectsCv_.notify_all();
}

void LabDevices::runEffects() {
  std::unique_lock<std::mutex> g(effectsMu_);
  for (;;) {
    // stopping_ is checked on every pass, so queued effects that are not yet due are dropped.
    if (stopping_) return;
    if (effects_.empty()) {
      // A wake may be spurious or for a new effect; continue checks everything again.
      effectsCv_.wait(g);
      continue;
    }
    // A copy: wait_until keeps reading its deadline while schedule may grow the queue.
    const std::chrono::steady_clock::time_point due = effects_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      effectsCv_.wait_until(g, due);
      continue;
    }
    // The effect is copied and popped while the lock is still held.
    Effect e = effects_.top();
    effects_.pop();
    // The lock is released because SetState calls the sink and afterChange; if either leads to
    // schedule, it would wait on the effectsMu_ this thread holds.
    g.unlock();
    (void)SetState(e.entity, e.state, e.attributes);
    g.lock();
  }
}

}  // namespace tarvel::replay
