// The rule engine of the spatial automations. Automations keeps the owner's spatial rules
// (spatial_rule.h) in spatial_rules.json, evaluates a rule against the live home into an
// Explanation (which conditions hold, which devices each action reaches and which are
// left alone, and why), simulates rules under an assumed home state, and fires rules:
// from the live engine's events, and from a one-second Tick for rules that wait for a
// room to stay empty. A firing runs exactly the plan of the rule's explanation, under a
// per-rule cool-down, suspensions, a global pause and a storm guard, and is recorded as
// one AUTOMATION_FIRED event.
//
// The engine reads the home through RuleHome, the live engine's readers the rules need;
// the hub gives it the live engine itself (engine_home.h), tests a home of their own. It
// acts on devices through a RuleExecutor (the hub's shared device-action executor) and
// reaches plugin-provided conditions and actions through the hooks below.
//
// The rules document is one JSON object {"revision": N, "rules": [...]} with one space
// of indent, rules sorted by id. Only rules and the revision persist; every piece of
// firing state starts empty with the process. A document that cannot be read or parsed
// is set aside (base::KeepDamaged) and the store starts empty at revision 0; when it
// cannot be set aside it stays where it is and the store keeps its changes in memory. A
// failed write is logged as an error and the change stays in memory.
//
// Thread-safety: one mutex guards the rules, the revision and all firing state; it is
// held only for short bookkeeping (and the file write of a change), never while the home
// is read, a hook runs or a device is acted on. The hooks, the executor and `Runs` are
// set once before events flow. Evaluation (Explain, Simulate, checkWith, blocked) must
// not be called with the lock held, which only this file's code could do.
//
// Lifetime: made by NewAutomations and shared. Event-started firings run on threads of
// their own that hold the engine alive; Drain waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/records.h"
#include "live/event.h"
#include "live/home_controls.h"
#include "live/observation.h"
#include "live/occupancy.h"
#include "live/room_state.h"
#include "live/spatial_rule.h"
#include "live/trace.h"
#include "live/verify.h"

namespace tarvel::live {

inline constexpr const char kSpatialRulesFile[] = "spatial_rules.json";
inline constexpr std::string_view kAutomationFired = "AUTOMATION_FIRED";

// The code of Put's refusal of a stale revision; its text is kRuleConflictText.
inline constexpr const char kErrRevisionConflict[] = "revision_conflict";
inline constexpr const char kRuleConflictText[] = "the rule was changed elsewhere; reload it";

// One device as the rules see it: the fields of a live device identity they use.
struct RuleDevice {
  std::string ID;
  std::string Name;
  std::string AreaID;
  std::string Type;
  std::string PrimaryEntity;
};

// The device bound to a modelled object, and the other devices the owner must choose
// between when the binding is in conflict.
struct RuleBinding {
  std::string DeviceID;
  std::vector<std::string> Conflict;
};

// What the rule engine reads of the live home. Every reader returns a copy and may be
// called from any thread; none may call back into the rule engine.
class RuleHome {
 public:
  virtual ~RuleHome() = default;
  virtual base::Time Now() const = 0;
  // The room's display name; the id itself when there is none.
  virtual std::string RoomName(std::string_view roomID) const = 0;
  virtual std::optional<RoomLiveState> RoomState(std::string_view roomID) const = 0;
  virtual std::optional<RoomOccupancyBelief> Occupancy(std::string_view roomID) const = 0;
  // The room's observations, by entity id.
  virtual std::vector<Observation> Observations(std::string_view roomID) const = 0;
  virtual std::optional<ha::State> RawState(std::string_view entityID) const = 0;
  virtual std::string RoomOf(std::string_view entityID) const = 0;  // "" when unknown
  // Every current device identity.
  virtual std::vector<RuleDevice> Devices() const = 0;
  // The identity a device id (or another name of the device) resolves to.
  virtual std::optional<RuleDevice> Device(std::string_view ref) const = 0;
  // The binding of a modelled object; none while the world model is off.
  virtual std::optional<RuleBinding> Binding(std::string_view worldEntityID) const = 0;
  // The owner's home controls; null when the hub has none.
  virtual std::shared_ptr<HomeControls> Controls() const = 0;
  // Logs the event and hands it to every event handler, this engine's included.
  virtual void Emit(HomeEvent event) = 0;
  // Registers a handler of every event the live engine emits.
  virtual void OnEvent(std::function<void(const HomeEvent&)> handler) = 0;
  virtual base::Logger Log() const = 0;
};
using RuleHomePtr = std::shared_ptr<RuleHome>;

// One device an action target stands for. Type is the device type, used to keep rules
// away from locks and alarms; it is not part of the JSON form.
struct ResolvedTarget {
  std::string DeviceID;  // "deviceId": the device's stable identity id
  std::string Name;      // "name"
  std::string Entity;    // "entity": the device's primary entity
  std::string Via;       // "via": "binding" or "room"
  std::string Type;
};
void jsonFields(base::JsonRecord& r, ResolvedTarget& t);

// The devices of a target, and the sentence people see when there are none: the device
// bound to worldEntityID when one is given, else every device of that type (ignoring
// case) whose room is roomID, sorted by device id.
std::pair<std::vector<ResolvedTarget>, std::string> ResolveTarget(const RuleHome& home, std::string_view roomID,
                                                                  std::string_view deviceType,
                                                                  std::string_view worldEntityID);

// One checked condition.
struct Check {
  std::string What;    // "what": the condition as a sentence
  bool OK = false;     // "ok"
  std::string Detail;  // "detail", left out when empty: what was found
};
void jsonFields(base::JsonRecord& r, Check& c);

// A device left out of an action, written as one flat object.
struct SkippedTarget {
  ResolvedTarget Target;  // "deviceId", "name", "entity", "via"
  std::string Reason;     // "reason"
};
void jsonFields(base::JsonRecord& r, SkippedTarget& s);

struct PlannedAction {
  std::string Action;        // "action": the device action, or "plugin:" + the plugin action id
  std::string Plugin;        // "plugin", left out when empty
  std::string PluginAction;  // "pluginAction", left out when empty
  std::string Title;         // "title", left out when empty
  std::map<std::string, base::Json> Params;  // "params", left out when empty
  std::vector<ResolvedTarget> Targets;       // "targets": devices acted on
  std::vector<SkippedTarget> Skipped;        // "skipped", left out when empty
  std::string Problem;                       // "problem", left out when empty
};
void jsonFields(base::JsonRecord& r, PlannedAction& p);

struct Explanation {
  std::string RuleID;               // "ruleId"
  base::Time At;                    // "at": the moment evaluated
  std::vector<Check> Conditions;    // "conditions": one per rule condition
  bool WouldRun = false;            // "wouldRun"
  std::vector<PlannedAction> Plan;  // "plan": one per rule action
  std::vector<std::string> Policies;  // "policies", left out when empty
  std::string Summary;              // "summary"
};
void jsonFields(base::JsonRecord& r, Explanation& e);

// A plugin's answer on one of its conditions (no JSON form).
struct PluginConditionState {
  bool Known = false;  // the plugin reported a value that still counts
  bool Value = false;
  std::string Title;
  std::string Detail;
};

// Whether a plugin action can run now (no JSON form).
struct PluginActionState {
  bool OK = false;
  std::string Title;
  std::string Detail;  // why not
};

// An assumed home state for what-if questions; every member is optional.
struct Hypothesis {
  std::optional<base::Time> At;                   // "at": instead of the engine clock's now
  std::string Mode;                               // "mode": the home mode
  std::map<std::string, std::string> Occupancy;   // "occupancy": room id to occupancy state
  std::map<std::string, std::map<std::string, double>> Metrics;  // "metrics": room id to metric to reading
  std::map<std::string, std::string> Objects;     // "objects": world entity id to state
  std::map<std::string, bool> Offline;            // "offline": entity id to assumed offline
  std::map<std::string, bool> PluginConditions;   // "pluginConditions": "plugin/condition" to value
  std::vector<HomeEvent> Events;                  // "events": hypothetical events, in order
};
void jsonFields(base::JsonRecord& r, Hypothesis& h);

struct SimResult {
  std::string Rule;         // "rule"
  std::string Name;         // "name"
  std::string Owner;        // "owner", left out when empty
  std::string TriggeredBy;  // "triggeredBy", left out when empty
  live::Explanation Explanation;  // "explanation"
};
void jsonFields(base::JsonRecord& r, SimResult& s);

// What one device action came to: the verified result when there is one, and the
// error when the action failed (both may be present).
struct ExecResult {
  std::optional<ActionResult> Result;
  base::Status Status;
};
// Runs one device action: ctx, the trace of this target (may be null), the device id,
// the action name and its parameters (an object).
using RuleExecutor = std::function<ExecResult(const base::Context& ctx, const TracePtr& trace,
                                              const std::string& deviceID, const std::string& action,
                                              const base::Json& params)>;

class Automations : public std::enable_shared_from_this<Automations> {
 public:
  static constexpr base::Duration kResyncMaxAge = std::chrono::seconds(10);
  static constexpr base::Duration kDefaultCooldown = std::chrono::seconds(60);
  static constexpr base::Duration kStormWindow = std::chrono::seconds(60);
  static constexpr std::size_t kStormLimit = 30;

  ~Automations();
  Automations(const Automations&) = delete;
  Automations& operator=(const Automations&) = delete;

  // Hooks, set before events flow. Each may be left unset: then every rule runs here,
  // plugin conditions fail with "plugin conditions are not available", plugin actions
  // are not available and firing records them "not_executed".
  std::function<bool(const SpatialRule&)> Runs;
  std::function<PluginConditionState(const std::string& plugin, const std::string& condition)> PluginCondition;
  std::function<live::PluginActionState(const std::string& plugin, const std::string& action)> PluginActionState;
  std::function<base::Status(const base::Context& ctx, const std::string& plugin, const std::string& action,
                             const std::string& ruleID)>
      RunPluginAction;

  // --- the store ---
  // Every rule sorted by id, and the store revision.
  std::pair<std::vector<SpatialRule>, std::int64_t> List() const;
  std::optional<SpatialRule> Get(const std::string& id) const;
  // Validates the rule (its message as the error, code "invalid_rule"), refuses a
  // non-zero revision that differs from the stored rule's (kErrRevisionConflict), and
  // stores it with the next store revision and the engine clock's time. When the rules
  // file cannot be written the store stays as it was: code "save_failed", "could not
  // save the rules: <reason>".
  base::Result<SpatialRule> Put(SpatialRule rule);
  // Whether a rule was removed (which raises the revision); the error of Put when the
  // file cannot be written (the rule stays).
  base::Result<bool> Delete(const std::string& id);
  // Suspends one rule until a time; the zero time lifts the suspension.
  void Suspend(const std::string& id, base::Time until);
  // The suspensions that end after now.
  std::map<std::string, base::Time> Suspended() const;
  // Pauses every firing until a time; the zero time ends the pause.
  void SetPausedUntil(base::Time until);
  base::Time PausedUntil() const;
  bool Enabled() const { return enabled_; }
  // True: event-started firings run in the emitting task (tests).
  void SetSynchronous(bool sync) { async_ = !sync; }
  // Reads the rules document again; firing state stays.
  void Reload();
  // The time zone of time_between.
  void SetTimeZone(base::TimeZone tz);
  base::TimeZone TimeZone() const;
  const RuleHomePtr& home() const { return e_; }

  // --- evaluation ---
  Explanation Explain(const SpatialRule& rule) const { return explainWith(nullptr, rule); }
  Explanation explainWith(const Hypothesis* h, const SpatialRule& rule) const;
  // The stored enabled rules that the hypothesis's events (or assumed emptiness) would
  // start, with their explanations under it, sorted by name.
  std::vector<SimResult> Simulate(const Hypothesis& h) const;
  bool triggered(const RuleTrigger& t, const HomeEvent& ev) const;
  Check checkWith(base::Time now, const Hypothesis* h, const RuleCondition& c) const;
  // Why a target must be left alone now; "" when it may be acted on.
  std::string blocked(const ResolvedTarget& t, base::Time now) const;

  // --- firing ---
  // The handler of the live engine's events (registered when enabled).
  void onEvent(const HomeEvent& ev);
  // Fires the room-empty rules whose delay has passed; the ids of those that fired.
  std::vector<std::string> Tick();
  // Evaluates the rule and, unless refused, runs its plan and emits AUTOMATION_FIRED.
  // trace is the change trace this firing follows (may be null).
  std::pair<bool, Explanation> Fire(const base::Context& ctx, const TracePtr& trace, const std::string& reason,
                                    const SpatialRule& rule);
  // Waits until every event-started firing has finished.
  void Drain();

 private:
  friend std::shared_ptr<Automations> NewAutomations(RuleHomePtr home, std::string path, RuleExecutor exec,
                                                     std::optional<base::TimeZone> tz, bool enabled);
  Automations(RuleHomePtr home, std::string path, RuleExecutor exec, base::TimeZone tz, bool enabled);

  void load();  // mu_ held
  std::vector<SpatialRule> listLocked() const;
  // The rules file's write; without a file (or one that may not be replaced) nothing is
  // written and the write counts as done.
  base::Status saveLocked();
  bool runsHere(const SpatialRule& rule) const;
  // Fires an event-started rule and disarms an environment rule that fired.
  void fireEvent(const SpatialRule& rule, const std::string& reason, const TracePtr& trace);
  void fireAsync(SpatialRule rule, std::string reason, TracePtr trace);
  base::Json runPlan(const base::Context& ctx, const TracePtr& trace, const SpatialRule& rule,
                     const Explanation& ex);

  const RuleHomePtr e_;
  const std::string path_;
  const RuleExecutor exec_;
  const bool enabled_;
  std::atomic<bool> async_{true};

  mutable std::mutex tzMu_;
  base::TimeZone tz_;  // guarded by tzMu_

  mutable std::mutex mu_;
  bool writable_ = true;  // guarded by mu_; false while a damaged file could not be set aside
  std::map<std::string, SpatialRule> rules_;            // guarded by mu_
  std::int64_t rev_ = 0;                                // guarded by mu_
  std::map<std::string, base::Time> lastRun_;           // guarded by mu_
  base::Time pausedUntil_;                              // guarded by mu_
  std::map<std::string, base::Time> emptyStart_;        // guarded by mu_
  std::set<std::string> emptyFired_;                    // guarded by mu_
  std::vector<base::Time> runsWindow_;                  // guarded by mu_
  std::map<std::string, base::Time> lastManual_;        // guarded by mu_
  std::set<std::string> disarmed_;                      // guarded by mu_
  std::map<std::string, base::Time> suspended_;         // guarded by mu_

  std::mutex flightMu_;
  std::condition_variable flightDone_;
  int inFlight_ = 0;  // guarded by flightMu_
};
using AutomationsPtr = std::shared_ptr<Automations>;

// The rule engine over the home, with the rules of path ("" keeps them in memory only),
// the executor (may be empty), the time zone of time_between (the system's local zone
// when absent) and whether rules react to events and ticks. When enabled, its onEvent is
// registered with the home.
AutomationsPtr NewAutomations(RuleHomePtr home, std::string path, RuleExecutor exec,
                              std::optional<base::TimeZone> tz, bool enabled);

// "15:04": the hours and minutes of an instant, in the offset it carries.
std::string hourMinute(const base::Time& t);

// The hysteresis of an environment trigger: its own when above 0, else 3 for humidity,
// 0.5 for temperature and max(10 % of |threshold|, 5) for any other metric.
double triggerHysteresis(const RuleTrigger& t);

}  // namespace tarvel::live
