// Rule evaluation: trigger matching, the sentences of every condition, the reasons a
// device is left alone, the explanation and the simulation. Every text here is shown to
// people as it is.
#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"
#include "live/spatial_auto.h"

namespace tarvel::live {
namespace {

// Concatenates parts with sep only between neighbours, so an empty vector gives an empty string
// and a single part comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// True when any entry equals s ignoring case. An empty list never matches, so mode_is with no
// states fails and mode_not with no states passes.
bool anyEqualFold(const std::vector<std::string>& states, std::string_view s) {
  return std::any_of(states.begin(), states.end(), [&](const std::string& x) { return base::EqualFold(x, s); });
}

// Takes everything before the first dot. With no dot, find returns npos and substr keeps the whole
// id.
std::string_view domainOf(std::string_view entity) { return entity.substr(0, entity.find('.')); }

// A missing key gives nullopt. Otherwise num decides whether the stored value reads as a number,
// and a failed read makes the env triggers report no match.
std::optional<double> payloadNum(const HomeEvent& ev, const std::string& key) {
  auto it = ev.Payload.find(key);
  if (it == ev.Payload.end()) return std::nullopt;
  return num(it->second);
}

// isText reports whether the key exists and holds a JSON string, so a caller can reject a non-text
// value separately from a text that differs.
std::string payloadText(const HomeEvent& ev, const std::string& key, bool& isText) {
  auto it = ev.Payload.find(key);
  isText = it != ev.Payload.end() && it->second.is_string();
  return isText ? it->second.string_value() : std::string();
}

// A duration rounded to whole seconds, half away from zero, as the source language's
// Round(time.Second) does.
base::Duration roundSeconds(base::Duration d) {
  using namespace std::chrono;
  const std::int64_t ns = d.count(), unit = 1000000000;
  std::int64_t q = ns / unit, r = ns % unit;
  // In C++ the remainder keeps the sign of ns, so its magnitude is taken before it is compared
  // with half a second.
  if (r < 0) r = -r;
  // Example: 599.501 s gives q 599 and r 501 ms, and twice r reaches a second, so the result is
  // 600 s. For -1.5 s, q is -1 and |r| is 500 ms, so the result is -2 s.
  if (r * 2 >= unit) q += ns < 0 ? -1 : 1;
  return seconds(q);
}

}  // namespace

// Formats the clock fields as zero-padded HH:MM, so 7:30 shows as 07:30. checkWith passes a time
// that has already been moved into the home's zone.
std::string hourMinute(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

// Matches one event against one trigger. Unknown kinds return false, and room_empty_for does too
// because the tick starts it instead.
bool Automations::triggered(const RuleTrigger& t, const HomeEvent& ev) const {
  const std::string& k = t.Kind;
  if (k == "room_occupied") return ev.Type == kRoomBecameOccupied && ev.RoomID == t.RoomID;
  if (k == "door_opened") return ev.Type == kDoorOpened && ev.RoomID == t.RoomID;
  if (k == "env_above" || k == "env_below") {
    if (ev.Type != kEnvironmentChanged || ev.RoomID != t.RoomID) return false;
    bool isText = false;
    // The payload kind must be a JSON string equal to t.Metric. A missing or non-text kind fails
    // through !isText, whatever t.Metric holds.
    if (payloadText(ev, "kind", isText) != t.Metric || !isText) return false;
    std::optional<double> from = payloadNum(ev, "from"), to = payloadNum(ev, "to");
    if (!from || !to) return false;
    // This is an upward crossing. With Value 25, 24→26 and 25→25.5 match, but 25.5→26 does not,
    // because the reading was already above 25.
    if (k == "env_above") return *from <= t.Value && t.Value < *to;
    // This is a downward crossing, the mirror of the case above: 25→24 matches, but 26→25 does
    // not, because 25 is not below 25.
    return *from >= t.Value && t.Value > *to;
  }
  if (k == "object_state") {
    // Only the first resolved target is compared, and the event must list that entity among its
    // EntityIDs.
    auto [targets, problem] = ResolveTarget(*e_, "", "", t.WorldEntityID);
    if (targets.empty()) return false;
    const std::string& entity = targets.front().Entity;
    if (std::find(ev.EntityIDs.begin(), ev.EntityIDs.end(), entity) == ev.EntityIDs.end()) return false;
    if (ev.Type == kLightTurnedOn) return t.State == "on";
    if (ev.Type == kLightTurnedOff) return t.State == "off";
    if (ev.Type == kDeviceStateChanged) {
      auto it = ev.Payload.find("on");
      // A generic state change matches only when "on" is a JSON bool. A text such as "false" never
      // matches.
      return it != ev.Payload.end() && it->second.is_bool() && it->second.bool_value() == (t.State == "on");
    }
    return false;
  }
  return false;  // room_empty_for is started by the tick
}

Check Automations::checkWith(base::Time now, const Hypothesis* h, const RuleCondition& c) const {
  const std::string& k = c.Kind;
  Check out;
  // The mode comes from the controls, or is "home" when there are none. A non-empty hypothesis
  // mode overrides both, and the comparison ignores case.
  if (k == "mode_is" || k == "mode_not") {
    std::string mode = "home";
    if (std::shared_ptr<HomeControls> hc = e_->Controls()) mode = hc->Mode().Mode;
    if (h && !h->Mode.empty()) mode = h->Mode;
    const bool matched = anyEqualFold(c.States, mode);
    out.What = (k == "mode_is" ? "home mode is " : "home mode is not ") + join(c.States, "/");
    out.OK = k == "mode_is" ? matched : !matched;
    out.Detail = "now " + mode;
    return out;
  }
  if (k == "object_is") {
    out.What = fmt::format("{} is {}", c.WorldEntityID, c.State);
    // The value is chosen in order of precedence: the live state first, then a hypothesis object
    // value, which replaces it and clears any problem, then a simulated offline flag, which
    // overrides both. An unbound object keeps ResolveTarget's problem text as its detail.
    auto [targets, problem] = ResolveTarget(*e_, "", "", c.WorldEntityID);
    std::optional<std::string> found;
    if (!targets.empty()) {
      std::optional<ha::State> s = e_->RawState(targets.front().Entity);
      if (s && s->state != "unavailable" && s->state != "unknown")
        found = s->state;
      else
        problem = targets.front().Name + " is unavailable";
    }
    if (h) {
      if (auto it = h->Objects.find(c.WorldEntityID); it != h->Objects.end()) {
        found = it->second;
        problem.clear();
      }
      if (!targets.empty()) {
        auto off = h->Offline.find(targets.front().Entity);
        if (off != h->Offline.end() && off->second) {
          found.reset();
          problem = targets.front().Name + " is offline (simulated)";
        }
      }
    }
    // Without a value, OK keeps Check's default, and the detail says why no value was found.
    if (!found) {
      out.Detail = problem;
      return out;
    }
    out.OK = base::EqualFold(*found, c.State);
    out.Detail = "now " + *found;
    return out;
  }
  if (k == "occupancy_is") {
    out.What = fmt::format("{} is {}", e_->RoomName(c.RoomID), join(c.States, "/"));
    // A simulated occupancy wins. Otherwise the engine's belief is used, and a room without a
    // belief fails.
    if (h) {
      if (auto it = h->Occupancy.find(c.RoomID); it != h->Occupancy.end()) {
        out.OK = anyEqualFold(c.States, it->second);
        out.Detail = "simulated " + it->second;
        return out;
      }
    }
    std::optional<RoomOccupancyBelief> b = e_->Occupancy(c.RoomID);
    if (!b) {
      out.Detail = "no occupancy belief for this room";
      return out;
    }
    out.OK = anyEqualFold(c.States, b->State);
    out.Detail = "believed " + b->State;
    return out;
  }
  if (k == "time_between") {
    // An unparsable time counts as 00:00. The window is half-open: from is included and to is
    // excluded.
    const int from = clockMin(c.From).value_or(0), to = clockMin(c.To).value_or(0);
    const base::Time local = TimeZone().In(now);
    const base::Time::Civil civil = local.ToCivil();
    const int at = civil.hour * 60 + civil.minute;
    out.What = "between " + c.From + " and " + c.To;
    // When to < from, the window crosses midnight. For 22:00–06:00, from is 1320 and to is 360, so
    // 23:30 (1410) and 05:59 (359) pass and 06:00 fails. Equal ends give an empty window.
    out.OK = to < from ? (at >= from || at < to) : (from <= at && at < to);
    out.Detail = "now " + hourMinute(local);
    return out;
  }
  if (k == "plugin_condition") {
    // Any State other than the exact text "false" asks for the condition to be true.
    const bool want = c.State != "false";
    PluginConditionState st;
    if (PluginCondition)
      st = PluginCondition(c.Plugin, c.Condition);
    else
      st.Detail = "plugin conditions are not available";
    out.What = st.Title.empty() ? c.Plugin + " \u00b7 " + c.Condition : st.Title;
    if (!want) out.What = "not: " + out.What;
    if (h) {
      // Simulated values are keyed "plugin/condition" and take precedence over the hook's answer.
      if (auto it = h->PluginConditions.find(c.Plugin + "/" + c.Condition); it != h->PluginConditions.end()) {
        out.OK = it->second == want;
        out.Detail = fmt::format("simulated {}", base::FormatBool(it->second));
        return out;
      }
    }
    if (st.Known) {
      out.OK = st.Value == want;
      // TrimSpace removes the trailing blank left when st.Detail is empty, and any padding the
      // hook put around its detail.
      out.Detail = std::string(base::TrimSpace(fmt::format("now {} {}", base::FormatBool(st.Value), st.Detail)));
      return out;
    }
    // A condition the hook does not report always fails, because OK keeps its default. The detail
    // shows the hook's reason if it gave one.
    out.Detail = st.Detail.empty() ? "not reported by the plugin, so the condition fails" : st.Detail;
    return out;
  }
  if (k == "illuminance_below") {
    std::optional<double> reading;
    // A hypothesis metric overrides the live reading. The comparison uses the raw value while the
    // text rounds it, so 49.6 passes yet reads "now 50 lx".
    if (std::optional<RoomLiveState> rs = e_->RoomState(c.RoomID)) reading = rs->Environment.Illuminance;
    if (h) {
      if (auto room = h->Metrics.find(c.RoomID); room != h->Metrics.end())
        if (auto it = room->second.find("illuminance"); it != room->second.end()) reading = it->second;
    }
    out.What = fmt::format("{} darker than {} lx", e_->RoomName(c.RoomID), base::FormatFloat(c.Value, 'f', 0));
    if (!reading) {
      out.Detail = "no light sensor reading, so the condition fails";
      return out;
    }
    out.OK = *reading < c.Value;
    out.Detail = fmt::format("now {} lx", base::FormatFloat(*reading, 'f', 0));
    return out;
  }
  out.What = k;
  out.Detail = "unknown condition";
  return out;
}

// Returns the reason a target must be left alone, or an empty string when it may be acted on. The
// checks run in a fixed order, and the first one that applies gives the reason.
std::string Automations::blocked(const ResolvedTarget& t, base::Time now) const {
  // A modelled object may be bound to any device, a lock or an alarm panel included.
  if (lockOrAlarmType(t.Type)) return "automations do not control locks or alarms";
  const std::string room = e_->RoomOf(t.Entity);
  std::shared_ptr<HomeControls> hc = e_->Controls();
  RoomPolicy policy = hc ? hc->Policy(room, e_->RoomName(room)) : RecommendedPolicy(room, e_->RoomName(room));
  if (hc) {
    std::vector<std::string> candidates;
    // The never-automate preference may name the entity, the device or the room. Empty ids are
    // dropped before the controls are asked.
    for (const std::string& c : {t.Entity, t.DeviceID, room})
      if (!c.empty()) candidates.push_back(c);
    if (hc->NeverAutomate(candidates).first) return "the owner asked Tarvel never to automate it";
  }
  const std::string_view domain = domainOf(t.Entity);
  if (domain == "light" && policy.NoAutoLights) return "this room's policy: no automatic lights";
  if (domain == "cover" && hc && hc->Has(kNeverAutoCovers, room))
    return "the owner asked Tarvel never to move these covers automatically";
  std::optional<base::Time> manual;
  {
    // mu_ is held only while the last manual time is copied out of lastManual_, so the cooldown
    // arithmetic runs unlocked.
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = lastManual_.find(t.Entity); it != lastManual_.end()) manual = it->second;
  }
  if (manual) {
    const base::Duration since = now.Sub(*manual);
    const base::Duration cooldown = policy.OverrideCooldown();
    // The comparison is strict, so at exactly the cooldown the target is free again. The shown age
    // is rounded to whole seconds, so 599.501 s reads as 10m0s while the target is still blocked.
    if (since < cooldown)
      return fmt::format("changed by hand {} ago (left alone for {})", base::FormatDuration(roundSeconds(since)),
                         base::FormatDuration(cooldown));
  }
  return "";
}

// Judges all conditions at one moment: the hypothesis's At when it is set, otherwise the engine's
// clock. It then lists the relevant policy, plans each action and writes one summary.
Explanation Automations::explainWith(const Hypothesis* h, const SpatialRule& rule) const {
  Explanation ex;
  ex.RuleID = rule.ID;
  ex.At = h && h->At ? *h->At : e_->Now();
  ex.WouldRun = true;
  const Check* firstFailed = nullptr;
  ex.Conditions.reserve(rule.Conditions.size());
  // Every condition is checked, with no short-circuit, so the explanation lists each one. WouldRun
  // becomes false at the first failure.
  for (const RuleCondition& c : rule.Conditions) {
    ex.Conditions.push_back(checkWith(ex.At, h, c));
    if (!ex.Conditions.back().OK && ex.WouldRun) ex.WouldRun = false;
  }
  // firstFailed points into ex.Conditions, which no longer grows after this point, so the pointer
  // stays valid for the summary.
  for (const Check& c : ex.Conditions)
    if (!c.OK) {
      firstFailed = &c;
      break;
    }
  // Only an empty-room trigger without its own ForSec relies on the room policy's empty delay, so
  // only that case shows the policy.
  if (rule.Trigger.Kind == "room_empty_for" && rule.Trigger.ForSec == 0) {
    const std::string name = e_->RoomName(rule.Trigger.RoomID);
    std::shared_ptr<HomeControls> hc = e_->Controls();
    RoomPolicy p = hc ? hc->Policy(rule.Trigger.RoomID, name) : RecommendedPolicy(rule.Trigger.RoomID, name);
    ex.Policies.push_back(fmt::format("{}: empty for {} ({})", name, base::FormatDuration(p.EmptyDelay()), p.Provenance));
  }
  std::size_t reachable = 0, offered = 0;
  for (const RuleAction& a : rule.Actions) {
    PlannedAction pa;
    // A plugin action counts towards both offered and reachable when the hook reports it OK.
    // Otherwise the hook's detail becomes the action's problem.
    if (!a.Plugin.empty()) {
      pa.Action = "plugin:" + a.PluginAction;
      pa.Plugin = a.Plugin;
      pa.PluginAction = a.PluginAction;
      live::PluginActionState st;
      if (PluginActionState)
        st = PluginActionState(a.Plugin, a.PluginAction);
      else
        st.Detail = "plugin actions are not available";
      pa.Title = st.Title;
      if (st.OK) {
        ++offered;
        ++reachable;
      } else {
        pa.Problem = st.Detail;
      }
      ex.Plan.push_back(std::move(pa));
      continue;
    }
    pa.Action = a.Action;
    pa.Params = a.Params;
    auto [targets, problem] = ResolveTarget(*e_, a.Target.RoomID, a.Target.DeviceType, a.Target.WorldEntityID);
    pa.Problem = std::move(problem);
    // Each resolved target ends up in exactly one of Skipped or Targets. The simulated offline
    // flag is checked before the blocked reasons.
    for (ResolvedTarget& t : targets) {
      if (h) {
        if (auto off = h->Offline.find(t.Entity); off != h->Offline.end() && off->second) {
          pa.Skipped.push_back({std::move(t), "offline (simulated)"});
          continue;
        }
      }
      if (std::string why = blocked(t, ex.At); !why.empty()) {
        pa.Skipped.push_back({std::move(t), std::move(why)});
        continue;
      }
      pa.Targets.push_back(std::move(t));
    }
    reachable += pa.Targets.size();
    ex.Plan.push_back(std::move(pa));
  }
  // The summary follows a fixed precedence. An empty reach wins even when every condition passes,
  // then a failed condition, then the counts. In the second branch firstFailed is set, because
  // only a failed condition clears WouldRun before this point. Example: one light plus one offered
  // plugin gives reachable 2 and offered 1, so "1 on device(s), 1 offered by plugins".
  if (reachable == 0) {
    ex.WouldRun = false;
    ex.Summary = "nothing to act on now (no device reachable, no plugin action available)";
  } else if (!ex.WouldRun) {
    ex.Summary = "would not run: " + firstFailed->What + " is not true (" + firstFailed->Detail + ")";
  } else if (offered == 0) {
    ex.Summary = fmt::format("would run {} action(s) on {} device(s)", rule.Actions.size(), reachable);
  } else {
    ex.Summary = fmt::format("would run {} action(s): {} on device(s), {} offered by plugins", rule.Actions.size(),
                             reachable - offered, offered);
  }
  return ex;
}

// Lists the enabled rules the hypothesis would start, each explained under that same hypothesis.
std::vector<SimResult> Automations::Simulate(const Hypothesis& h) const {
  std::vector<SimResult> out;
  for (const SpatialRule& r : List().first) {
    if (!r.Enabled) continue;
    std::string by;
    // The first matching event labels the result, and later events are not examined.
    for (const HomeEvent& ev : h.Events)
      if (triggered(r.Trigger, ev)) {
        by = ev.Type;
        break;
      }
    if (by.empty() && r.Trigger.Kind == "room_empty_for") {
      auto it = h.Occupancy.find(r.Trigger.RoomID);
      // The occupancy text is compared exactly here, unlike in checkWith, so "Empty" does not
      // count as empty.
      if (it != h.Occupancy.end() && (it->second == kEmpty || it->second == kLikelyEmpty))
        by = "ROOM_EMPTY (simulated)";
    }
    if (by.empty()) continue;
    out.push_back(SimResult{r.ID, r.Name, r.Owner, by, explainWith(&h, r)});
  }
  // The sort is stable, so rules with equal names keep the order List returned.
  std::stable_sort(out.begin(), out.end(), [](const SimResult& a, const SimResult& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace tarvel::live
