// The live health check: what an owner should look at in the live world. CheckHealth
// lists device bindings of the world model that point nowhere or disagree, devices
// bound twice, identity aliases that no longer resolve, occupancy sensors the belief
// distrusts, failed writes of the event log and a Home Assistant connection that
// delivers no changes, most severe first. The live health route returns it; the home
// intelligence reads it too.
//
// CheckHealth is a pure read over the engine and its companions (each under its own
// read lock) and may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::live {

class Engine;

// Severities, in sort order.
inline constexpr std::string_view kSeverityImportant = "important";
inline constexpr std::string_view kSeverityNotice = "notice";
inline constexpr std::string_view kSeverityInfo = "info";

struct HealthIssue {
  std::string Code;
  std::string Severity;  // "important", "notice" or "info"
  std::string Subject;   // what the issue is about
  std::string Detail;    // left out when empty
};
void jsonFields(base::JsonRecord& r, HealthIssue& i);

struct Health {
  bool OK = false;
  base::Time At;  // the engine clock's now
  std::vector<HealthIssue> Issues;  // most severe first; never absent
};
void jsonFields(base::JsonRecord& r, Health& h);

// The live world's issues. ok is true when there are none or all are informational.
// wallNow is the wall clock's now, against which the engine's start time is measured
// for "live_state_silent" (a seam for tests).
Health CheckHealth(const Engine& engine, base::Time wallNow = base::Time::Now());

}  // namespace tarvel::live
