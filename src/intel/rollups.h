// Daily rollups: one small record per local date, condensed from that day's summary,
// kept in "rollups.jsonl" under the intelligence directory (one compact JSON line per
// day, in the order written) for two years, so a whole year can be summed long after its
// events and episodes were pruned (Intel::Rollups, Intel::Year).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "intel/views.h"

namespace tarvel::intel {

inline constexpr const char kRollupsFile[] = "rollups.jsonl";

struct Rollup {
  std::string Date;
  bool Complete = false;
  std::int64_t Visits = 0;
  std::int64_t OccupiedMin = 0;
  std::int64_t AwayMin = 0;
  std::map<std::string, std::int64_t> Episodes;
  std::int64_t AutomationRuns = 0;
  std::int64_t ActionsVerified = 0;
  std::int64_t ActionsNotVerified = 0;
  std::int64_t AgentActions = 0;
  std::int64_t ManualLightChanges = 0;
  std::int64_t Anomalies = 0;
};
void jsonFields(base::JsonRecord& r, Rollup& x);

struct YearSummary {
  std::string Year;
  std::int64_t Days = 0;
  std::int64_t CompleteDays = 0;
  std::int64_t AutomationRuns = 0;
  std::int64_t ActionsVerified = 0;
  std::int64_t ActionsNotVerified = 0;
  std::optional<double> VerifiedShare;  // omitted when no action was counted
  std::int64_t AgentActions = 0;
  std::int64_t ManualLightChanges = 0;
  std::int64_t Anomalies = 0;
  double AwayDays = 0;
  std::map<std::string, std::int64_t> Episodes;
};
void jsonFields(base::JsonRecord& r, YearSummary& y);

// The rollup of one day's summary.
Rollup rollupOf(const DailySummary& d);
// The sums of the rollups (of one year).
YearSummary sumYear(std::string year, const std::vector<Rollup>& rollups);

}  // namespace tarvel::intel
