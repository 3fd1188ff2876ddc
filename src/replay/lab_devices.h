// The synthetic devices of the plugin lab: the lab's own table of what each synthetic
// entity is doing, the failure modes a developer injected, and the record of the
// service calls the hub made. The lab installs Execute as the hub's service hook, so
// every service call of the hub lands here instead of at Home Assistant: it is recorded,
// the entity's failure mode applies, and 40 ms later (after the call has returned, as a
// real device answers) the entity takes the state the service would have given it.
// SetState changes an entity at once; either way the change reaches the hub as a
// "state_changed" event through the sink, as a change from Home Assistant would.
//
// The new state is derived from the service name alone (the domain plays no part):
//   toggle               "on" <-> "off" (any other state stays)
//   turn_on              "on"; brightness = brightness_pct × 255 / 100 and percentage
//                        copied, each when the data has that number
//   turn_off             "off"
//   open_cover           "open", current_position 100
//   close_cover          "closed", current_position 0
//   set_hvac_mode        the data's hvac_mode text ("" without one)
//   set_percentage       "on", percentage as given (null when absent)
//   set_temperature      unchanged, temperature as given
//   set_cover_position   "open", current_position = the data's position as given
//   any other            unchanged
// Failure modes (Fail): "timeout" records the call as not applied and changes nothing;
// "unavailable" records it as not applied and makes the entity "unavailable" at once;
// "error" records it as not applied and fails the call with Home Assistant's 500
// "synthetic failure", leaving later entities of the call untouched. Any other mode is
// recorded as not applied and otherwise ignored.
//
// Thread-safe: Execute may be called from any thread. The lock over the tables is never
// held while the sink or the after-change hook runs. Changes run on one effect thread of
// the object's own, in the order they fall due; Stop (or the destructor) ends it, and a
// change still waiting then is dropped. The clock and the sink must outlive the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "ha/records.h"
#include "replay/replay.h"

namespace tarvel::replay {

// One recorded service call for one entity.
struct LabCall {
  base::Time At;  // wall-clock time the call reached the lab
  std::string Domain;
  std::string Service;
  std::string Entity;
  std::map<std::string, base::Json> Data;  // the service data as the hub passed it
  bool Applied = false;                    // no failure mode was set for the entity
};
void jsonFields(base::JsonRecord& r, LabCall& c);

struct LabDevicesOptions {
  std::chrono::milliseconds delay{40};  // from a call to the entity's new state
};

class LabDevices {
 public:
  // The record holds at most this many calls before it is cut to the newest kKeepCalls.
  static constexpr std::size_t kMaxCalls = 20000;
  static constexpr std::size_t kKeepCalls = 10000;

  // states: the home's states as given (their times unset). clock stamps every new state;
  // afterChange, when set, runs after each change was handed to the sink.
  LabDevices(const base::Clock& clock, Sink& sink, const std::vector<ha::State>& states,
             std::function<void()> afterChange = {}, LabDevicesOptions options = {});
  ~LabDevices();
  LabDevices(const LabDevices&) = delete;
  LabDevices& operator=(const LabDevices&) = delete;

  // The hub's service hook; the context is not consulted.
  base::Status Execute(const base::Context& ctx, std::string_view domain, std::string_view service,
                       const std::vector<std::string>& entityIDs, const base::Json& data);
  // Changes one entity now: the state text, both times the clock's now, the previous
  // attributes overlaid by the given ones. Errors: attributes that are not an object.
  base::Status SetState(const std::string& entity, const std::string& state,
                        const std::optional<base::Json>& attributes = std::nullopt);
  // The lab's state of the entity, or an empty State when it has none.
  ha::State State(const std::string& entity) const;
  // Sets the entity's failure mode; "" removes it.
  void Fail(const std::string& entity, const std::string& mode);
  // The newest kKeepCalls calls at most, oldest first.
  std::vector<LabCall> Calls() const;

  // Ends the effect thread; waiting changes are dropped. Safe to call twice.
  void Stop();

 private:
  struct Effect {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq = 0;  // keeps changes due at once in the order they were made
    std::string entity;
    std::string state;
    std::optional<base::Json> attributes;
    bool operator>(const Effect& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  void schedule(std::chrono::steady_clock::duration after, std::string entity, std::string state,
                std::optional<base::Json> attributes);
  void runEffects();

  const base::Clock& clock_;
  Sink& sink_;
  const std::function<void()> afterChange_;
  const LabDevicesOptions options_;

  mutable std::mutex mu_;
  std::vector<LabCall> calls_;                   // guarded by mu_; oldest first
  std::map<std::string, ha::State> states_;      // guarded by mu_
  std::map<std::string, std::string> fail_;      // guarded by mu_

  std::mutex effectsMu_;
  std::condition_variable effectsCv_;
  std::priority_queue<Effect, std::vector<Effect>, std::greater<>> effects_;  // guarded by effectsMu_
  std::uint64_t seq_ = 0;                                                   // guarded by effectsMu_
  bool stopping_ = false;                                                   // guarded by effectsMu_
  std::thread worker_;
};

}  // namespace tarvel::replay
