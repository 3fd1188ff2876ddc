// The yearly report: what the home did in one calendar year, computed on request from
// what is stored (the intelligence's year summary of daily rollups, outage recoveries,
// cabinet maintenance and consumables, recorded incidents, the devices), with a small
// card of headline figures for sharing. Nothing is estimated: energy and savings say so.
//
// The parts of the hub that are not running leave their figures at 0; annualReport is a
// pure function of the counts its caller gathered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::guardian {

// The intelligence's sum of one year's daily rollups, in its JSON key order; all zero
// while the hub has no intelligence.
struct YearSummary {
  std::string Year;
  std::int64_t Days = 0;
  std::int64_t CompleteDays = 0;
  std::int64_t AutomationRuns = 0;
  std::int64_t ActionsVerified = 0;
  std::int64_t ActionsNotVerified = 0;
  std::optional<double> VerifiedShare;  // left out when absent
  std::int64_t AgentActions = 0;
  std::int64_t ManualLightChanges = 0;
  std::int64_t Anomalies = 0;
  double AwayDays = 0;
  std::map<std::string, std::int64_t> Episodes;  // episode kind to count
};
void jsonFields(base::JsonRecord& r, YearSummary& y);

// What the report counts, gathered by its caller.
struct AnnualInputs {
  std::string Year;  // four characters
  YearSummary Home;
  std::vector<std::pair<base::Time, int>> Outages;  // (start, restored) of reports that affected a device
  std::vector<base::Time> ServiceEntries;           // of every cabinet device record
  std::vector<base::Time> ConsumablesReplaced;      // "replaced" history entries of every consumable
  std::vector<base::Time> Incidents;                // when each stored incident happened
  std::int64_t Devices = 0;                         // current device identities
};

// The report, in its JSON key order; the card written with its keys sorted.
struct AnnualReport {
  std::string Year;
  YearSummary Home;
  std::int64_t OutageRecoveries = 0;
  std::int64_t LightsRestored = 0;
  std::int64_t Maintenance = 0;
  std::int64_t Consumables = 0;
  std::int64_t Incidents = 0;
  std::int64_t Devices = 0;
  std::string Energy;
  std::string Savings;
  std::string Coverage;
  std::map<std::string, base::Json> Card;
};
void jsonFields(base::JsonRecord& r, AnnualReport& a);

// Whether text is a year the report takes: exactly four characters that parse as a
// decimal integer.
bool validYear(std::string_view text);

AnnualReport annualReport(const AnnualInputs& in);

}  // namespace tarvel::guardian
