/*
 * Turns a named intent on a room, or the whole home for good_night, into an ActionPlan with one
 * step per matching device. Each step is built from the live engine's identities and raw states
 * and is marked skipped with a reason when acting would be pointless or unwanted. Execute plans
 * again at call time and runs only the planned steps through the caller's StepExecutor. It then
 * summarises the outcomes and builds a rollback plan from inverseStep for reversible steps that
 * ran. Plan reads rules_ under mu_; everything else comes from the live engine and the learned
 * model.
 */
#include "intel/plans.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "intel/intel.h"

namespace tarvel::intel {

void jsonFields(base::JsonRecord& r, Intent& i) {
  r.Name("intel.Intent")
      .Field("kind", i.Kind)
      .Field("room", i.Room, base::kJsonOmitEmpty)
      .Field("value", i.Value, base::kJsonOmitEmpty)
      .Field("source", i.Source, base::kJsonOmitEmpty);
}

namespace {

// Writes the step members without naming the record, so PlanStep and StepResult share one layout;
// each caller names the record first.
void stepFields(base::JsonRecord& r, PlanStep& s) {
  r.Field("deviceId", s.DeviceID)
      .Field("entity", s.Entity)
      .Field("name", s.Name)
      .Field("room", s.Room)
      .Field("action", s.Action)
      .Field("params", s.Params, base::kJsonOmitEmpty)
      .Field("current", s.Current)
      .Field("expected", s.Expected)
      .Field("status", s.Status)
      .Field("skipReason", s.SkipReason, base::kJsonOmitEmpty)
      .Field("reversible", s.Reversible)
      .Field("previous", s.Previous, base::kJsonOmitEmpty);
}

}  // namespace

void jsonFields(base::JsonRecord& r, PlanStep& s) { stepFields(r.Name("intel.PlanStep"), s); }

void jsonFields(base::JsonRecord& r, StepResult& s) {
  // A StepResult serializes as its step's members flattened, followed by outcome and reason.
  stepFields(r.Name("intel.StepResult"), s.Step);
  r.Field("outcome", s.Outcome).Field("reason", s.Reason, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ActionPlan& p) {
  r.Name("intel.ActionPlan")
      .Field("goal", p.Goal)
      .Field("intent", p.Intent)
      .Field("steps", p.Steps)
      .Field("warnings", p.Warnings, base::kJsonOmitEmpty)
      .Field("problems", p.Problems, base::kJsonOmitEmpty)
      .Field("at", p.At)
      .Field("liveRevision", p.LiveRev);
}

void jsonFields(base::JsonRecord& r, PlanResult& p) {
  r.Name("intel.PlanResult")
      .Field("goal", p.Goal)
      .Field("outcome", p.Outcome)
      .Field("steps", p.Steps)
      .Field("problems", p.Problems, base::kJsonOmitEmpty)
      .Field("rollback", p.Rollback, base::kJsonOmitEmpty);
}

namespace {

// One kind of device wanted in a room: type is matched against the lowercased identity type,
// action and params go to the executor, and expected is the state text shown in the plan.
struct want {
  std::string type;
  std::string action;
  std::string expected;
  std::map<std::string, base::Json> params;
};

// For example, 21 gives "target 21.0°C". The same text serves as Expected and in the "already"
// skip reason.
std::string targetText(double t) { return fmt::format("target {:.1f}°C", t); }

bool isHandCause(std::string_view cause) { return cause == "ha_user" || cause == "device" || cause == "unknown"; }

// Lowercases per byte; casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns nullptr when there is no state or the attribute reads as null. The pointer refers into
// st, so it is valid only while st lives.
const base::Json* attr(const std::optional<ha::State>& st, const char* key) {
  if (!st) return nullptr;
  const base::Json& v = st->attributes[key];
  return v.is_null() ? nullptr : &v;
}

}  // namespace

// Builds the step that restores Previous, or nothing when the previous state is unusable. Lights:
// previous "off" gives turnOff. Previous "on" with a positive brightness gives setBrightness
// scaled from 0–255 to percent, rounded half up (128 gives 50, 255 gives 100); otherwise it gives
// turnOn. Covers: a numeric position wins over open/closed. Any other entity prefix has no
// inverse.
std::optional<PlanStep> inverseStep(const PlanStep& s) {
  std::string prev;
  // Only a text "state" is used; a missing or non-text value leaves prev empty, which means no
  // inverse for lights.
  if (auto it = s.Previous.find("state"); it != s.Previous.end() && it->second.is_string())
    prev = it->second.string_value();
  PlanStep u;
  u.DeviceID = s.DeviceID;
  u.Entity = s.Entity;
  u.Name = s.Name;
  u.Room = s.Room;
  u.Status = "planned";
  u.Reversible = true;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = s.Previous.find(key);
    if (it == s.Previous.end() || !it->second.is_number()) return std::nullopt;
    return it->second.Double();
  };
  if (s.Entity.starts_with("light.")) {
    if (prev == "off") {
      u.Action = "turnOff", u.Expected = "off";
    } else if (prev == "on") {
      u.Expected = "on";
      if (std::optional<double> b = number("brightness"); b && *b > 0) {
        u.Action = "setBrightness";
        u.Params["brightness"] = base::Json(static_cast<std::int64_t>(std::floor(*b * 100 / 255 + 0.5)));
      } else {
        u.Action = "turnOn";
      }
    } else {
      return std::nullopt;
    }
    return u;
  }
  if (s.Entity.starts_with("cover.")) {
    if (std::optional<double> pos = number("position")) {
      u.Action = "setPosition";
      u.Params["position"] = base::Json(*pos);
      u.Expected = fmt::format("position {:.0f}", *pos);
    } else if (prev == "open") {
      u.Action = "open", u.Expected = "open";
    } else if (prev == "closed") {
      u.Action = "close", u.Expected = "closed";
    } else {
      return std::nullopt;
    }
    return u;
  }
  return std::nullopt;
}

// True only when the learned model's last change was by hand and happened strictly within the
// cooldown. The cooldown is the room policy's OverrideCooldownSec; when there are no controls or
// the value is zero or negative, 600 s is used.
bool Intel::recentlyChangedByHand(std::string_view entity, std::string_view room) const {
  std::optional<std::pair<std::string, base::Time>> last = learned().lastChange(std::string(entity));
  if (!last || !isHandCause(last->first)) return false;
  std::int64_t cooldown = 0;
  if (std::shared_ptr<live::HomeControls> hc = live_.Controls())
    cooldown = hc->Policy(std::string(room), live_.RoomName(room)).OverrideCooldownSec;
  if (cooldown <= 0) cooldown = 600;
  return live_.Now().Sub(last->second) < std::chrono::seconds(cooldown);
}

// Checks run in order: known kind, then a room (except for good_night), then a room that exists,
// then a set_temperature value within 5–35 °C inclusive. value is ignored for other kinds.
// Validation errors return before any device state is read.
base::Result<ActionPlan> Intel::Plan(std::string_view kind, std::string_view room, std::optional<double> value,
                                     std::string_view source) const {
  static const std::vector<std::string> kinds = {"darken",       "illuminate",      "open_covers",
                                                 "close_covers", "set_temperature", "good_night"};
  std::string k(kind), r(room);
  if (std::find(kinds.begin(), kinds.end(), k) == kinds.end())
    return base::Error("unknown intent " + base::QuoteCut(k));
  std::vector<std::string> roomIDs = live_.RoomIDs();
  bool whole = k == "good_night";
  if (!whole) {
    if (r.empty()) return base::Error("this intent needs a room");
    if (std::find(roomIDs.begin(), roomIDs.end(), r) == roomIDs.end()) return base::Error("no room " + base::QuoteCut(r));
    if (k == "set_temperature" && (!value || *value < 5 || *value > 35))
      return base::Error("set_temperature needs a value between 5 and 35 °C");
  }
  auto roomName = [&](const std::string& id) {
    std::string name = live_.RoomName(id);
    return name.empty() ? id : name;
  };
  ActionPlan p;
  p.Intent = Intent{k, r, value, std::string(source)};
  p.At = live_.Now();
  // The plan records the live revision it was built against.
  p.LiveRev = static_cast<std::int64_t>(live_.LiveRevision());
  if (k == "darken") p.Goal = "turn off the lights in " + roomName(r);
  if (k == "illuminate") p.Goal = "light up " + roomName(r);
  if (k == "open_covers") p.Goal = "open the covers in " + roomName(r);
  if (k == "close_covers") p.Goal = "close the covers in " + roomName(r);
  if (k == "set_temperature") p.Goal = "set " + roomName(r) + " to the requested temperature";
  if (whole) p.Goal = "good night: lights off, covers closed, preferred temperatures";
  // When disconnected, the plan has a goal and a problem but no steps, so Execute refuses it.
  if (!live_.Connected()) {
    p.Problems.push_back(
        "Tarvel is not connected to Home Assistant: the current state is unknown, nothing can be planned safely");
    return p;
  }
  std::shared_ptr<live::HomeControls> hc = live_.Controls();
  std::string mode = live_.Mode().Mode;
  std::vector<live::DeviceIdentity> ids = live_.Identities();
  // Only the "agent" source gets the never-automate and recent-hand-change skips; other sources
  // act on those devices.
  bool agent = source == "agent";

  // good_night walks every room; every other kind walks only the requested room.
  for (const std::string& planned : whole ? roomIDs : std::vector<std::string>{r}) {
    std::vector<want> wants;
    if (k == "darken") wants.push_back({"light", "turnOff", "off", {}});
    if (k == "illuminate") {
      // In sleep mode illuminate asks for 20 % brightness; the warning is added after the loop.
      if (mode == "sleep")
        wants.push_back({"light", "setBrightness", "on", {{"brightness", base::Json(20)}}});
      else
        wants.push_back({"light", "turnOn", "on", {}});
    }
    if (k == "open_covers") wants.push_back({"cover", "open", "open", {}});
    if (k == "close_covers") wants.push_back({"cover", "close", "closed", {}});
    if (k == "set_temperature")
      wants.push_back({"climate", "setTargetTemperature", targetText(*value), {{"temperature", base::Json(*value)}}});
    if (whole) {
      wants.push_back({"light", "turnOff", "off", {}});
      // good_night closes covers unless the room is marked kNeverAutoCovers, and sets a
      // temperature only where a preferred one exists.
      if (!hc || !hc->Has(live::kNeverAutoCovers, planned)) wants.push_back({"cover", "close", "closed", {}});
      if (std::optional<double> t = hc ? hc->PreferredTemperature(planned) : std::nullopt)
        wants.push_back({"climate", "setTargetTemperature", targetText(*t), {{"temperature", base::Json(*t)}}});
    }
    for (const want& wt : wants) {
      bool found = false;
      // Every identity in the room with the wanted type yields its own step, so two lights give
      // two steps.
      for (const live::DeviceIdentity& id : ids) {
        if (id.AreaID != planned || lower(id.Type) != wt.type) continue;
        found = true;
        PlanStep st;
        st.DeviceID = id.ID;
        st.Entity = id.PrimaryEntity;
        st.Name = id.Name;
        st.Room = planned;
        st.Action = wt.action;
        st.Params = wt.params;
        st.Expected = wt.expected;
        st.Status = "planned";
        std::optional<ha::State> raw = live_.RawState(st.Entity);
        if (raw) st.Current = raw->state;
        // The first reason wins: once a step is skipped, later skip calls leave it unchanged.
        auto skip = [&](std::string reason) {
          if (st.Status != "planned") return;
          st.Status = "skipped";
          st.SkipReason = std::move(reason);
        };
        if (!raw || raw->state == "unavailable" || raw->state == "unknown") skip("unavailable");
        // setBrightness is never "already", so a sleep-mode illuminate plans even for lights
        // already on.
        bool already = (wt.action == "turnOn" && st.Current == "on") || (wt.action == "turnOff" && st.Current == "off") ||
                       (wt.action == "open" && st.Current == "open") || (wt.action == "close" && st.Current == "closed");
        if (wt.action == "setTargetTemperature") {
          const base::Json* t = attr(raw, "temperature");
          const base::Json& want = wt.params.at("temperature");
          // Compared as doubles, so a current 21 and a wanted 21.0 count as already set.
          already = t && t->is_number() && t->Double() == want.Double();
        }
        if (already) skip("already " + wt.expected);
        if (agent && hc && hc->NeverAutomate({st.Entity, st.DeviceID, planned}).first)
          skip("the owner asked Tarvel never to automate it");
        if (agent && st.Status == "planned" && recentlyChangedByHand(st.Entity, planned))
          skip("changed by hand moments ago (the owner wins)");
        // Previous is recorded even for skipped steps; Execute builds undo steps only for planned
        // ones. The extra attribute is current_position for covers and brightness for lights.
        if (wt.type == "cover" || wt.type == "light") {
          st.Reversible = true;
          st.Previous["state"] = base::Json(st.Current);
          const base::Json* extra = attr(raw, wt.type == "cover" ? "current_position" : "brightness");
          if (extra) st.Previous[wt.type == "cover" ? "position" : "brightness"] = *extra;
        }
        p.Steps.push_back(std::move(st));
      }
      // A missing device type in a single room is a problem; good_night tolerates rooms without
      // it.
      if (!found && !whole)
        p.Problems.push_back(
            fmt::format("no {} in {} (Tarvel does not substitute another room's)", wt.type, roomName(planned)));
    }
  }
  bool anyPlanned = false, notAlready = false;
  for (const PlanStep& st : p.Steps) {
    anyPlanned = anyPlanned || st.Status == "planned";
    notAlready = notAlready || (st.Status == "skipped" && !st.SkipReason.starts_with("already"));
  }
  // Reported only when there are steps, none is planned, no other problem exists, and at least one
  // skip was not "already". A plan where everything is already in place stays problem-free, and
  // Execute then reports nothing_to_do.
  if (!p.Steps.empty() && !anyPlanned && p.Problems.empty() && notAlready)
    p.Problems.push_back("every device is unavailable or excluded");
  if (k == "illuminate" && mode == "sleep") p.Warnings.push_back("sleep mode: lights at 20 % instead of full");
  if (k == "illuminate") {
    // The rules supplier is copied under mu_ and called after the lock is released.
    RulesSupplier rules;
    {
      std::lock_guard lock(mu_);
      rules = rules_;
    }
    std::optional<live::RoomOccupancyBelief> belief = live_.Occupancy(r);
    // The warning needs an occupancy belief of empty or likely_empty plus an enabled
    // room_empty_for rule on this room.
    bool empty = belief && (belief->State == "empty" || belief->State == "likely_empty");
    if (rules && empty)
      for (const live::SpatialRule& rule : rules())
        if (rule.Enabled && rule.Trigger.Kind == "room_empty_for" && rule.Trigger.RoomID == r)
          p.Warnings.push_back("the room is believed empty: automation " +
                               base::Quote(rule.Name.empty() ? rule.ID : rule.Name) +
                               " may turn the lights off again");
  }
  return p;
}

PlanResult Intel::Execute(const base::Context& ctx, std::string_view kind, std::string_view room,
                          std::optional<double> value, std::string_view source, const StepExecutor& exec) const {
  PlanResult res;
  // Planning again here means the steps reflect the state at execution time, not an earlier
  // preview.
  base::Result<ActionPlan> plan = Plan(kind, room, value, source);
  if (!plan.ok()) {
    res.Outcome = "refused";
    res.Problems.push_back(plan.error().message());
    return res;
  }
  res.Goal = plan->Goal;
  bool anyPlanned = std::any_of(plan->Steps.begin(), plan->Steps.end(),
                                [](const PlanStep& s) { return s.Status == "planned"; });
  res.Problems = plan->Problems;
  // Problems alone do not refuse: a plan with at least one planned step runs, and its problems are
  // carried into the result.
  if (!plan->Problems.empty() && !anyPlanned) {
    res.Outcome = "refused";
    return res;
  }
  int done = 0, failed = 0;
  std::vector<PlanStep> undo;
  for (const PlanStep& st : plan->Steps) {
    StepResult sr{st, "", ""};
    if (st.Status == "skipped") {
      sr.Outcome = "skipped";
      sr.Reason = st.SkipReason;
    } else {
      base::Json params = base::Json::Object();
      for (const auto& [key, v] : st.Params) params.Set(key, v);
      // An error counts as failed. A success with no ActionResult counts as "sent" and done.
      // Otherwise the result's own outcome is copied, and OK() decides between done and failed.
      base::Result<std::optional<live::ActionResult>> r = exec(ctx, st.DeviceID, st.Action, params);
      if (!r.ok()) {
        sr.Outcome = "failed";
        sr.Reason = r.error().message();
        failed++;
      } else if (!*r) {
        sr.Outcome = "sent";
        done++;
      } else {
        sr.Outcome = (*r)->Outcome;
        sr.Reason = (*r)->Reason;
        if ((*r)->OK())
          done++;
        else
          failed++;
      }
    }
    // Only a step that ran (whatever its outcome, short of failing) has something to undo.
    if (st.Status == "planned" && sr.Outcome != "failed" && st.Reversible)
      if (std::optional<PlanStep> u = inverseStep(st)) undo.push_back(std::move(*u));
    res.Steps.push_back(std::move(sr));
  }
  // For example, 2 done and 1 failed gives "partial", all skipped gives "nothing_to_do", and only
  // failures give "failed".
  res.Outcome = done > 0 && failed == 0 ? "success" : done == 0 && failed == 0 ? "nothing_to_do" : done > 0 ? "partial" : "failed";
  if (!undo.empty()) {
    ActionPlan rb;
    // Undo steps keep execution order, and the rollback plan carries no live revision.
    rb.Goal = "undo: " + plan->Goal;
    rb.Intent = plan->Intent;
    rb.Steps = std::move(undo);
    rb.At = live_.Now();
    res.Rollback = std::move(rb);
  }
  return res;
}

}  // namespace tarvel::intel
