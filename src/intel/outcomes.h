// Automation outcomes: what the spatial automations do and how the home answers. Per
// rule it counts runs, the outcome of every action and the rapid overrides (an action a
// person undid within two minutes); per entity it keeps the on/off changes of the last
// minute and recognises a device switched back and forth (an oscillation Conflict,
// forgotten 30 minutes after its last change). StaticConflicts finds pairs of enabled
// rules that can drive one entity in opposite directions. Memory only: everything
// starts empty at every start.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
// StaticConflicts keeps no state and reads only the live engine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "live/event.h"
#include "live/spatial_auto.h"
#include "live/spatial_rule.h"

namespace tarvel::intel {

inline constexpr std::string_view kOscillation = "oscillation";
inline constexpr std::string_view kOpposingRules = "opposing_rules";

struct RuleStats {
  std::string RuleID;
  std::string Name;  // from the latest run; omitted when empty
  std::int64_t Runs = 0;
  std::int64_t Verified = 0;
  std::int64_t Unverified = 0;
  std::int64_t Failed = 0;
  std::int64_t Skipped = 0;
  std::int64_t RapidOverrides = 0;
  base::Time LastRun;
  base::Time LastOverride;  // the zero time when none
};
void jsonFields(base::JsonRecord& r, RuleStats& s);

struct Conflict {
  std::string ID;
  std::string Entity;
  std::string Room;  // omitted when empty
  std::string Kind;  // "oscillation" or "opposing_rules"
  base::Time First;
  base::Time Last;
  int Changes = 0;
  std::vector<std::string> Actors;
  std::string Explain;
  std::string Mitigation;
};
void jsonFields(base::JsonRecord& r, Conflict& c);

// What a run or an override tells the engine's counters.
struct OutcomeCounts {
  int Runs = 0;
  int Overrides = 0;
};

class Outcomes {
 public:
  // Reads one event: AUTOMATION_FIRED counts a run; a light or device change may be an
  // override and is noted for oscillations. Mistyped payload members count as empty.
  OutcomeCounts event(const live::HomeEvent& ev);
  // Records one on/off change of the entity and refreshes its oscillation.
  void noteChange(const std::string& entity, std::string_view room, base::Time at, bool on, std::string_view cause);
  // Drops pending runs older than 2 minutes and conflicts quiet for 30.
  void expire(base::Time now);

  // By rule id.
  std::vector<RuleStats> stats() const;
  // The observed conflicts, by id.
  std::vector<Conflict> conflicts() const;

 private:
  struct Pending {
    std::string Rule;
    std::string Action;
    base::Time At;
  };
  struct Change {
    base::Time At;
    bool On = false;
    std::string Cause;
  };

  std::map<std::string, RuleStats> stats_;
  std::map<std::string, std::vector<Pending>> pending_;
  std::map<std::string, std::vector<Change>> history_;
  std::map<std::string, Conflict> conflicts_;
};

// The static conflicts among the enabled rules: pairs of actions of two rules that can
// turn one entity on and off, unless both are triggered in the same room, one by
// "room_occupied" and the other by "room_empty_for".
std::vector<Conflict> StaticConflicts(const LiveEngine& live, const std::vector<live::SpatialRule>& rules);

}  // namespace tarvel::intel
