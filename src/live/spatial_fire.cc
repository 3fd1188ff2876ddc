// Rule firing: the live engine's events and the room-empty tick start rules, Fire
// applies the firing limits, runs the plan and records AUTOMATION_FIRED. Also the
// manual-change memory and the re-arming of environment rules.
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/recover.h"
#include "live/spatial_auto.h"

namespace tarvel::live {
namespace {

// Only env_above and env_below rules are disarmed after a firing. fireEvent uses this test to
// decide, and onEvent's hysteresis check re-arms only these two kinds.
bool envTrigger(const RuleTrigger& t) { return t.Kind == "env_above" || t.Kind == "env_below"; }

// Rethrows the captured exception to read its message. Anything not derived from std::exception
// gets a fixed text, so callers can log or report any throw.
std::string exceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Copies the action's parameters into one JSON object in the map's key order, so the executor
// receives them as a single value.
base::Json paramsObject(const std::map<std::string, base::Json>& params) {
  base::Json o = base::Json::Object();
  for (const auto& [k, v] : params) o.Set(k, v);
  return o;
}

// The outcome record of one device target.
base::Json targetRecord(const ResolvedTarget& t, const std::string& action) {
  base::Json rec = base::Json::Object();
  rec.Set("device", t.Name);
  rec.Set("entity", t.Entity);
  rec.Set("action", action);
  return rec;
}

}  // namespace

// Sets how far a reading must move back past the threshold before an env rule re-arms. An explicit
// positive Hysteresis wins, and humidity and temperature have fixed defaults. Any other metric
// uses 10% of the threshold's magnitude, but at least 5. For example, illuminance below 20 gives
// max(2, 5) = 5, and a threshold of -400 gives 40.
double triggerHysteresis(const RuleTrigger& t) {
  if (t.Hysteresis > 0) return t.Hysteresis;
  if (t.Metric == "humidity") return 3;
  if (t.Metric == "temperature") return 0.5;
  return std::max(0.1 * std::abs(t.Value), 5.0);
}

// With no Runs hook every rule runs on this node; otherwise the hook decides for each rule.
bool Automations::runsHere(const SpatialRule& rule) const { return !Runs || Runs(rule); }

void Automations::onEvent(const HomeEvent& ev) {
  // The engine's own firing and action-result events are dropped, so a rule's output can neither
  // retrigger rules nor count as a hand change.
  if (ev.Type == kAutomationFired || ev.Type == kActionResult) return;
  // A resync replay older than kResyncMaxAge is dropped whole; a fresher one is handled like a
  // live event.
  if (auto it = ev.Payload.find("resync"); it != ev.Payload.end() && it->second.is_bool() &&
                                           it->second.bool_value() && e_->Now().Sub(ev.At) > kResyncMaxAge)
    return;

  std::vector<SpatialRule> armed;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Light and device changes caused by the user, the device itself or an unknown source stamp
    // each entity in lastManual_. This happens before matching, so a rule fired by this same event
    // already treats those entities as changed by hand.
    if (ev.Type == kLightTurnedOn || ev.Type == kLightTurnedOff || ev.Type == kDeviceStateChanged) {
      auto cause = ev.Payload.find("cause");
      if (cause != ev.Payload.end() && cause->second.is_string()) {
        const std::string& c = cause->second.string_value();
        if (c == "ha_user" || c == "device" || c == "unknown")
          for (const std::string& entity : ev.EntityIDs) lastManual_[entity] = ev.At;
      }
    }
    if (ev.Type == kEnvironmentChanged) {
      auto to = ev.Payload.find("to");
      auto kind = ev.Payload.find("kind");
      std::optional<double> reading = to != ev.Payload.end() ? num(to->second) : std::nullopt;
      if (reading && kind != ev.Payload.end() && kind->second.is_string()) {
        // A disarmed id whose rule no longer exists is never erased here. Only a reading for the
        // same room and metric can re-arm a rule.
        for (auto it = disarmed_.begin(); it != disarmed_.end();) {
          auto r = rules_.find(*it);
          bool rearm = false;
          if (r != rules_.end()) {
            const RuleTrigger& t = r->second.Trigger;
            if (t.RoomID == ev.RoomID && t.Metric == kind->second.string_value()) {
              const double h = triggerHysteresis(t);
              // For example, env_above 26 on temperature (h = 0.5) re-arms once a reading is at or
              // below 25.5, and env_below 20 on illuminance re-arms at 25 or more.
              rearm = (t.Kind == "env_above" && *reading <= t.Value - h) ||
                      (t.Kind == "env_below" && *reading >= t.Value + h);
            }
          }
          it = rearm ? disarmed_.erase(it) : std::next(it);
        }
      }
    }
    // Enabled rules that are not disarmed are copied out, so matching and firing below work on a
    // snapshot.
    for (const auto& [id, r] : rules_)
      if (r.Enabled && !disarmed_.count(id)) armed.push_back(r);
  }

  // Matching reads the home and Runs may consult the cluster, so both happen outside
  // the lock; the map gave the rules in id order.
  for (const SpatialRule& r : armed) {
    if (!triggered(r.Trigger, ev) || !runsHere(r)) continue;
    // Each firing gets its own forked trace tagged with the rule id. The reason names the
    // triggering event type.
    TracePtr trace = Fork(ev.Trace);
    if (trace) trace->Rule = r.ID;
    std::string reason = "event " + ev.Type;
    // In async mode each matching rule fires on its own thread. Otherwise firings run one after
    // another inside this call.
    if (async_)
      fireAsync(r, std::move(reason), std::move(trace));
    else
      fireEvent(r, reason, trace);
  }
}

// An env rule is disarmed only when Fire actually ran it. A refusal for cooldown, pause or storm
// leaves it armed, so the next crossing can still fire.
void Automations::fireEvent(const SpatialRule& rule, const std::string& reason, const TracePtr& trace) {
  auto [fired, ex] = Fire(base::Context::Background(), trace, reason, rule);
  if (fired && envTrigger(rule.Trigger)) {
    std::lock_guard<std::mutex> g(mu_);
    disarmed_.insert(rule.ID);
  }
}

void Automations::fireAsync(SpatialRule rule, std::string reason, TracePtr trace) {
  {
    // inFlight_ is raised before the thread exists, so anyone waiting on flightDone_ cannot see
    // zero while this firing is pending.
    std::lock_guard<std::mutex> g(flightMu_);
    ++inFlight_;
  }
  // The lambda holds a shared_ptr to the engine, which keeps it alive until the detached thread
  // finishes.
  auto run = [self = shared_from_this(), rule = std::move(rule), reason = std::move(reason),
              trace = std::move(trace)] {
    // Any throw from evaluation or execution is logged with the rule id, message and stack instead
    // of escaping the thread.
    try {
      self->fireEvent(rule, reason, trace);
    } catch (...) {
      self->e_->Log().Error("recovered from a panic in an automation",
                            {{"rule", rule.ID}, {"panic", exceptionText(std::current_exception())},
                             {"stack", base::StackText()}});
    }
    // The count drops after the firing ends, whether or not it threw, and the last firing to
    // finish wakes the waiters.
    std::lock_guard<std::mutex> g(self->flightMu_);
    if (--self->inFlight_ == 0) self->flightDone_.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: fire in the emitting task rather than not at all
  }
}

// Handles room_empty_for rules in three phases: snapshot the rules under mu_, read occupancy and
// delays without the lock, then decide under mu_ again. Returns the ids of the rules Fire actually
// ran.
std::vector<std::string> Automations::Tick() {
  if (!enabled_) return {};
  const base::Time now = e_->Now();
  std::vector<SpatialRule> waiting;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [_, r] : rules_)
      if (r.Enabled && r.Trigger.Kind == "room_empty_for") waiting.push_back(r);
  }

  // What the home says of each rule's room, read without the lock.
  struct Room {
    std::optional<RoomOccupancyBelief> belief;
    base::Duration delay{0};
  };
  std::vector<std::pair<SpatialRule, Room>> seen;
  for (SpatialRule& r : waiting) {
    if (!runsHere(r)) continue;
    Room room;
    room.belief = e_->Occupancy(r.Trigger.RoomID);
    // A nonzero ForSec overrides the room policy's empty delay. The policy comes from the home's
    // controls when present, otherwise from the recommended default.
    if (r.Trigger.ForSec != 0) {
      room.delay = std::chrono::seconds(r.Trigger.ForSec);
    } else {
      const std::string name = e_->RoomName(r.Trigger.RoomID);
      std::shared_ptr<HomeControls> hc = e_->Controls();
      room.delay = (hc ? hc->Policy(r.Trigger.RoomID, name) : RecommendedPolicy(r.Trigger.RoomID, name)).EmptyDelay();
    }
    seen.emplace_back(std::move(r), std::move(room));
  }

  std::vector<SpatialRule> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [r, room] : seen) {
      const std::optional<RoomOccupancyBelief>& b = room.belief;
      // No belief, or any state other than empty or likely empty, ends the spell. Both the start
      // and the fired marker are cleared, so the next empty spell starts fresh.
      if (!b || (b->State != kEmpty && b->State != kLikelyEmpty)) {
        emptyStart_.erase(r.ID);
        emptyFired_.erase(r.ID);
        continue;
      }
      auto it = emptyStart_.find(r.ID);
      if (it == emptyStart_.end()) {
        // The spell starts at the belief's Since, or at the last transition when it came from a
        // non-empty state and has a time. With Since at -30 s and a transition from occupied at
        // -10 s, the start is -10 s.
        base::Time start = b->Since;
        const std::optional<Transition>& lt = b->LastTransition;
        if (lt && !EmptyLike(lt->From) && !lt->At.IsZero()) start = lt->At;
        it = emptyStart_.emplace(r.ID, start).first;
      }
      // emptyFired_ is set before Fire runs, so a spell is used up even when Fire refuses the
      // rule.
      if (now.Sub(it->second) >= room.delay && !emptyFired_.count(r.ID)) {
        emptyFired_.insert(r.ID);
        due.push_back(std::move(r));
      }
    }
  }

  std::vector<std::string> fired;
  for (const SpatialRule& r : due)
    if (Fire(base::Context::Background(), nullptr, "room empty", r).first) fired.push_back(r.ID);
  return fired;
}

std::pair<bool, Explanation> Automations::Fire(const base::Context& ctx, const TracePtr& trace,
                                               const std::string& reason, const SpatialRule& rule) {
  // Fire builds the explanation, applies the limits under mu_, and only for a real firing records
  // the run and emits AUTOMATION_FIRED with the outcomes.
  Mark(trace, kHopRule);
  Explanation ex = explainWith(nullptr, rule);
  const base::Time now = e_->Now();
  std::string refusal;
  bool fire = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The checks run as cooldown, suspension, global pause, storm guard, and a later refusal
    // overwrites an earlier reason. The pause therefore wins over everything, and the storm guard
    // over cooldown and suspension.
    const base::Duration cooldown =
        rule.CooldownSec > 0 ? base::Duration(std::chrono::seconds(rule.CooldownSec)) : kDefaultCooldown;
    if (auto it = lastRun_.find(rule.ID); it != lastRun_.end() && now.Sub(it->second) < cooldown)
      refusal = "cooldown";
    if (auto it = suspended_.find(rule.ID); it != suspended_.end() && it->second > now)
      refusal = "paused after fighting with another automation until " + hourMinute(it->second);
    // Entries at least kStormWindow old are dropped first, so the size counts only firings in the
    // current window.
    std::erase_if(runsWindow_, [&](const base::Time& t) { return now.Sub(t) >= kStormWindow; });
    if (now < pausedUntil_)
      refusal = "every automatic action is paused until " + hourMinute(pausedUntil_);
    else if (runsWindow_.size() >= kStormLimit)
      refusal = "storm guard";
    // A rule whose conditions fail is refused with its explanation summary unchanged. lastRun_ and
    // the storm window advance only on a real firing.
    fire = ex.WouldRun && refusal.empty();
    if (fire) {
      lastRun_[rule.ID] = now;
      runsWindow_.push_back(now);
    }
  }
  if (!fire) {
    if (!refusal.empty()) ex.Summary = "skipped (" + refusal + ")";
    return {false, std::move(ex)};
  }
  Mark(trace, kHopDecision);

  HomeEvent ev;
  ev.Type = std::string(kAutomationFired);
  ev.At = now;
  // object_state rules have no room, so their event carries an empty RoomID.
  if (rule.Trigger.Kind != "object_state") ev.RoomID = rule.Trigger.RoomID;
  ev.Source = "automation";
  ev.SchemaVersion = kEventSchemaVersion;
  ev.ID = eventID(ev.Type, ev.RoomID, {}, ev.At, rule.ID);
  // runPlan executes the actions here, before Emit, so the emitted event already holds every
  // outcome.
  ev.Payload = {{"ruleId", base::Json(rule.ID)},
                {"name", base::Json(rule.Name)},
                {"reason", base::Json(reason)},
                {"summary", base::Json(ex.Summary)},
                {"outcomes", runPlan(ctx, trace, rule, ex)}};
  e_->Emit(std::move(ev));
  return {true, std::move(ex)};
}

base::Json Automations::runPlan(const base::Context& ctx, const TracePtr& trace, const SpatialRule& rule,
                                const Explanation& ex) {
  base::Json outcomes = base::Json::Array();
  // Records come out in plan order: one per plugin action, and for a device action its skipped
  // targets first, then its resolved targets.
  for (const PlannedAction& pa : ex.Plan) {
    if (!pa.Plugin.empty()) {
      base::Json rec = base::Json::Object();
      rec.Set("plugin", pa.Plugin);
      rec.Set("action", pa.Action);
      rec.Set("title", pa.Title);
      // A plugin action with a problem is reported skipped without calling the hook. A throwing
      // hook counts as failed, and a missing hook as not_executed.
      if (!pa.Problem.empty()) {
        rec.Set("outcome", "skipped");
        rec.Set("reason", pa.Problem);
      } else if (RunPluginAction) {
        base::Status st;
        try {
          st = RunPluginAction(ctx, pa.Plugin, pa.PluginAction, rule.ID);
        } catch (...) {
          st = base::Error(exceptionText(std::current_exception()));
        }
        rec.Set("outcome", st.ok() ? "sent" : "failed");
        if (!st.ok()) rec.Set("error", st.error().message());
      } else {
        rec.Set("outcome", "not_executed");
      }
      outcomes.Push(std::move(rec));
      continue;
    }
    for (const SkippedTarget& s : pa.Skipped) {
      base::Json rec = targetRecord(s.Target, pa.Action);
      rec.Set("outcome", "skipped");
      rec.Set("reason", s.Reason);
      outcomes.Push(std::move(rec));
    }
    std::vector<base::Json> records;
    for (const ResolvedTarget& t : pa.Targets) records.push_back(targetRecord(t, pa.Action));
    // With no executor the targets are recorded not_executed, yet the rule still counts as fired.
    if (!exec_) {
      for (base::Json& rec : records) rec.Set("outcome", "not_executed");
    } else {
      // Every target of one action at once, each writing only its own record; the next
      // action starts when all of them are done.
      const base::Json params = paramsObject(pa.Params);
      // runOne writes only records[i]. A throwing executor becomes a failed record, and success
      // without an ActionResult is reported as sent.
      auto runOne = [&](std::size_t i) {
        const ResolvedTarget& t = pa.Targets[i];
        TracePtr tt = Fork(trace);
        if (tt) tt->Target = t.Entity;
        ExecResult r;
        try {
          r = exec_(ctx, tt, t.DeviceID, pa.Action, params);
        } catch (...) {
          r.Status = base::Error(exceptionText(std::current_exception()));
        }
        if (!r.Status.ok()) {
          records[i].Set("outcome", "failed");
          records[i].Set("error", r.Status.error().message());
        } else {
          records[i].Set("outcome", r.Result ? r.Result->Outcome : std::string("sent"));
        }
      };
      std::vector<std::thread> running;
      for (std::size_t i = 0; i < records.size(); ++i) {
        try {
          // If no thread can be created, that target runs inline on this thread.
          running.emplace_back(runOne, i);
        } catch (const std::system_error&) {
          runOne(i);
        }
      }
      // Every thread is joined before the records are pushed, so they are complete and in target
      // order whatever order the threads finish in.
      for (std::thread& th : running) th.join();
    }
    for (base::Json& rec : records) outcomes.Push(std::move(rec));
  }
  return outcomes;
}

}  // namespace tarvel::live
