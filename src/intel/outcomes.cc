/*
 * Turns home events into per-rule counters and per-entity conflict records. event sends
 * AUTOMATION_FIRED payloads into stats_ and pending_. It checks light and device on/off changes
 * against pending_ to spot overrides, then passes them to noteChange, which maintains history_ and
 * conflicts_. Conflicts leave conflicts_ only through expire, and pending runs leave pending_ only
 * through expire or a hand change of their entity, so expire has to be called from time to time.
 * StaticConflicts shares no state with Outcomes: it resolves enabled rules' targets through the
 * live engine and pairs opposite verbs on the same entity.
 */
#include "intel/outcomes.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intel/shared.h"

namespace tarvel::intel {
namespace {

// The comparisons below use strictly greater, so a hand change exactly 120 s after the run still
// counts as an override.
constexpr base::Duration kOverrideWindow = std::chrono::minutes(2);
// A change exactly 60 s older than the newest one stays in the oscillation window.
constexpr base::Duration kChangeWindow = std::chrono::minutes(1);
// A conflict whose Last is exactly 30 minutes old is kept; one second more and expire drops it.
constexpr base::Duration kConflictLife = std::chrono::minutes(30);

// Chosen by the number of distinct causes in the window: exactly one cause gives kOneActor, two or
// more give kManyActors.
constexpr std::string_view kOneActor =
    "one automation keeps re-triggering on its own result: make it wait (cooldown) or stop it from reacting to the "
    "device it controls";
constexpr std::string_view kManyActors =
    "two or more automations (or an automation and a person) want this device in opposite states: add a condition "
    "to one of them, or give it a delay";
constexpr std::string_view kStaticMitigation =
    "check whether both triggers can happen together; add a condition (time, mode) so only one applies";

// A payload member's text; "" when absent or not text.
std::string text(const std::map<std::string, base::Json>& payload, const std::string& key) {
  auto it = payload.find(key);
  return it == payload.end() ? "" : it->second.string_value();
}

// Changes by a person or the device itself.
bool byHand(std::string_view cause) { return cause == "ha_user" || cause == "device" || cause == "unknown"; }

// Only turnOn and turnOff oppose each other, so verbs such as setBrightness or open never form a
// static conflict.
bool opposite(std::string_view a, std::string_view b) {
  return (a == "turnOn" && b == "turnOff") || (a == "turnOff" && b == "turnOn");
}

}  // namespace

void jsonFields(base::JsonRecord& r, RuleStats& s) {
  r.Name("intel.RuleStats")
      .Field("ruleId", s.RuleID)
      .Field("name", s.Name, base::kJsonOmitEmpty)
      .Field("runs", s.Runs)
      .Field("verified", s.Verified)
      .Field("unverified", s.Unverified)
      .Field("failed", s.Failed)
      .Field("skipped", s.Skipped)
      .Field("rapidOverrides", s.RapidOverrides)
      .Field("lastRun", s.LastRun)
      .Field("lastOverride", s.LastOverride);
}

void jsonFields(base::JsonRecord& r, Conflict& c) {
  r.Name("intel.Conflict")
      .Field("id", c.ID)
      .Field("entity", c.Entity)
      .Field("room", c.Room, base::kJsonOmitEmpty)
      .Field("kind", c.Kind)
      .Field("first", c.First)
      .Field("last", c.Last)
      .Field("changes", c.Changes)
      .Field("actors", c.Actors)
      .Field("explanation", c.Explain)
      .Field("mitigation", c.Mitigation);
}

// Event types other than AUTOMATION_FIRED, the two light events and DEVICE_STATE_CHANGED return
// zero counts. A missing or non-text ruleId reads as "", so such runs still accumulate under an
// empty rule id.
OutcomeCounts Outcomes::event(const live::HomeEvent& ev) {
  OutcomeCounts counts;
  if (ev.Type == live::kAutomationFired) {
    std::string rule = text(ev.Payload, "ruleId");
    // Name is overwritten on every run, so it follows the latest payload and becomes empty if that
    // payload has none.
    RuleStats& st = stats_[rule];
    st.RuleID = rule;
    st.Name = text(ev.Payload, "name");
    st.Runs++;
    st.LastRun = ev.At;
    counts.Runs = 1;
    // Without an outcomes member only Runs is counted. A non-array value yields no items, as the
    // tests show.
    auto outcomes = ev.Payload.find("outcomes");
    if (outcomes == ev.Payload.end()) return counts;
    for (const base::Json& o : outcomes->second.items()) {
      const std::string& outcome = o["outcome"].string_value();
      // A skipped action leaves no pending run, so a later hand change of that entity is no
      // override.
      if (outcome == "skipped") {
        st.Skipped++;
        continue;
      }
      // Any other outcome text counts as Failed, including an entry that is not an object, whose
      // outcome reads empty. A failed action still registers a pending run below.
      if (outcome == "success_verified")
        st.Verified++;
      else if (outcome == "success_unverified" || outcome == "sent")
        st.Unverified++;
      else
        st.Failed++;
      const std::string& entity = o["entity"].string_value();
      if (!entity.empty()) pending_[entity].push_back(Pending{rule, o["action"].string_value(), ev.At});
    }
    return counts;
  }
  // For DEVICE_STATE_CHANGED only a boolean "on" member counts; text such as "on" makes the whole
  // event be ignored.
  bool on = false;
  if (ev.Type == live::kLightTurnedOn) {
    on = true;
  } else if (ev.Type == live::kLightTurnedOff) {
    on = false;
  } else if (ev.Type == live::kDeviceStateChanged) {
    auto it = ev.Payload.find("on");
    if (it == ev.Payload.end() || !it->second.is_bool()) return counts;
    on = it->second.bool_value();
  } else {
    return counts;
  }
  std::string cause = text(ev.Payload, "cause");
  for (const std::string& entity : ev.EntityIDs) {
    // Only hand changes can override. A change made by an automation leaves the pending runs in
    // place for a later hand change.
    if (byHand(cause)) {
      if (auto p = pending_.find(entity); p != pending_.end()) {
        for (const Pending& run : p->second) {
          // The change must also go against the run: a turnOn run is overridden by an off and a
          // turnOff run by an on, while runs with any other action never match.
          if (ev.At.Sub(run.At) > kOverrideWindow) continue;
          if (!(run.Action == "turnOn" && !on) && !(run.Action == "turnOff" && on)) continue;
          RuleStats& st = stats_[run.Rule];
          st.RuleID = run.Rule;
          st.RapidOverrides++;
          st.LastOverride = ev.At;
          counts.Overrides++;
        }
        // The entity's whole list is erased after any hand change, even when no run matched or all
        // were too old. One hand change therefore consumes every pending run of that entity.
        pending_.erase(p);
      }
    }
    // Every on/off change feeds the oscillation check, whatever its cause.
    noteChange(entity, ev.RoomID, ev.At, on, cause);
  }
  return counts;
}

void Outcomes::noteChange(const std::string& entity, std::string_view room, base::Time at, bool on,
                          std::string_view cause) {
  // The window is measured back from this change's time, so the vector holds at most the last
  // minute of changes as seen from the newest one.
  std::vector<Change>& h = history_[entity];
  h.push_back(Change{at, on, std::string(cause)});
  std::erase_if(h, [&](const Change& c) { return at.Sub(c.At) > kChangeWindow; });
  // At least 4 changes and at least 3 flips between neighbours are needed. For example,
  // on,off,on,off has 3 flips and qualifies, while on,on,off,off has only 1.
  if (h.size() < 4) return;
  int flips = 0;
  for (std::size_t i = 1; i < h.size(); i++) flips += h[i].On != h[i - 1].On ? 1 : 0;
  if (flips < 3) return;
  // std::set sorts and de-duplicates causes, so Actors comes out alphabetical; an empty cause
  // becomes one actor "".
  std::set<std::string> causes;
  for (const Change& c : h) causes.insert(c.Cause);
  std::vector<std::string> actors(causes.begin(), causes.end());
  // The id depends only on the entity, so each entity has at most one oscillation conflict,
  // refreshed in place.
  std::string id = hashID({"conflict", entity});
  auto [it, made] = conflicts_.try_emplace(id);
  Conflict& c = it->second;
  // Room, Kind and First are set only at creation. Later changes keep them even when a different
  // room is passed or the first change has left the window.
  if (made) {
    c.ID = id;
    c.Entity = entity;
    c.Room = std::string(room);
    c.Kind = std::string(kOscillation);
    c.First = h.front().At;
  }
  c.Last = at;
  // Changes and the span describe the current window only. For example, changes at 20, 35, 48 and
  // 70 s give "4 times in 50s".
  c.Changes = static_cast<int>(h.size());
  c.Actors = actors;
  c.Explain = fmt::format("{} changed {} times in {} (on/off alternating), by: {}", entity, c.Changes,
                          durationText(at.Sub(h.front().At), std::chrono::seconds(1)), fmt::join(actors, ", "));
  c.Mitigation = std::string(actors.size() == 1 ? kOneActor : kManyActors);
}

// A pending run is removed only when strictly older than two minutes, and entities whose list
// empties are erased; history_ is pruned only by noteChange.
void Outcomes::expire(base::Time now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    std::erase_if(it->second, [&](const Pending& p) { return now.Sub(p.At) > kOverrideWindow; });
    it = it->second.empty() ? pending_.erase(it) : std::next(it);
  }
  std::erase_if(conflicts_, [&](const auto& kv) { return now.Sub(kv.second.Last) > kConflictLife; });
}

// The copies come out in std::map order, that is sorted by rule id.
std::vector<RuleStats> Outcomes::stats() const {
  std::vector<RuleStats> out;
  for (const auto& [id, s] : stats_) out.push_back(s);
  return out;
}

std::vector<Conflict> Outcomes::conflicts() const {
  std::vector<Conflict> out;
  for (const auto& [id, c] : conflicts_) out.push_back(c);
  return out;
}

// Act holds a pointer into rules, valid only during this call; the returned conflicts copy the ids
// they need. order keeps entities in first-appearance order, and each entity's acts follow rule
// order, then action order.
std::vector<Conflict> StaticConflicts(const LiveEngine& live, const std::vector<live::SpatialRule>& rules) {
  struct Act {
    const live::SpatialRule* rule;
    std::string verb;
  };
  std::map<std::string, std::vector<Act>> byEntity;
  std::vector<std::string> order;  // entities in order of first act
  for (const live::SpatialRule& r : rules) {
    if (!r.Enabled) continue;
    for (const live::RuleAction& a : r.Actions)
      for (const live::ResolvedTarget& t :
           live.ResolveTarget(a.Target.RoomID, a.Target.DeviceType, a.Target.WorldEntityID)) {
        auto [it, made] = byEntity.try_emplace(t.Entity);
        if (made) order.push_back(t.Entity);
        it->second.push_back(Act{&r, a.Action});
      }
  }
  std::vector<Conflict> out;
  for (const std::string& entity : order) {
    const std::vector<Act>& acts = byEntity[entity];
    for (std::size_t i = 0; i < acts.size(); i++)
      for (std::size_t j = i + 1; j < acts.size(); j++) {
        const Act& a = acts[i];
        const Act& b = acts[j];
        // Pairs from the same rule and pairs whose verbs are not opposite are skipped.
        if (a.rule->ID == b.rule->ID || !opposite(a.verb, b.verb)) continue;
        const live::RuleTrigger& ta = a.rule->Trigger;
        const live::RuleTrigger& tb = b.rule->Trigger;
        // The usual "on when occupied, off when empty" pair on one room is exempt. Any other
        // trigger combination, or the same kinds on different rooms, is reported.
        if (ta.RoomID == tb.RoomID) {
          bool pair = (ta.Kind == "room_occupied" && tb.Kind == "room_empty_for") ||
                      (ta.Kind == "room_empty_for" && tb.Kind == "room_occupied");
          if (pair) continue;
        }
        // Room, First, Last and Changes stay empty or zero, since nothing was observed. Actors
        // lists the earlier rule first.
        Conflict c;
        c.ID = hashID({"rules", entity, a.rule->ID, b.rule->ID});
        c.Entity = entity;
        c.Kind = std::string(kOpposingRules);
        c.Actors = {a.rule->ID, b.rule->ID};
        c.Explain = fmt::format("rules {} ({}) and {} ({}) can both act on {}", a.rule->ID, a.verb, b.rule->ID, b.verb,
                                entity);
        c.Mitigation = std::string(kStaticMitigation);
        out.push_back(std::move(c));
      }
  }
  return out;
}

}  // namespace tarvel::intel
