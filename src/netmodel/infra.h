// The infrastructure board's records: one plugin's latest report on one domain of the
// home's infrastructure (network, storage, power, cameras, ai, bluetooth) with the
// things inside it, and the registry that keeps them in memory, keyed domain + "|" +
// plugin id. A new report replaces the plugin's old one for that domain whole; nothing is
// ever removed, and nothing outlives the process.
//
// Thread-safe: the registry's lock guards its map and is held only to store or copy.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::netmodel {

struct InfraItem {
  std::string Name;
  std::string Kind;
  std::string State;  // HEALTHY, DEGRADED, FAILED, UNKNOWN
  std::int64_t CapacityBytes = 0;  // 0: unknown
  std::int64_t UsedBytes = 0;
  bool BackupTarget = false;
};
void jsonFields(base::JsonRecord& r, InfraItem& x);

struct InfraReport {
  std::string Domain;
  std::string State;
  std::map<std::string, std::string> Summary;  // "en" and "zh"
  std::string Plugin;  // "core" for the hub's own network report
  std::string View;
  std::vector<InfraItem> Items;
  base::Time At;
};
void jsonFields(base::JsonRecord& r, InfraReport& x);

// The domains in the board's order.
const std::vector<std::string>& infraDomains();
// A domain's place on the board, from 1; 0 for anything else.
int domainRank(std::string_view domain);
bool isReportState(std::string_view state);
bool isItemState(std::string_view state);

// Reports keep their state for this long after they were received.
inline constexpr std::int64_t kInfraFreshSeconds = 900;

class InfraRegistry {
 public:
  void Put(InfraReport r);
  // Copies of every stored report, by key.
  std::vector<InfraReport> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, InfraReport> reports_;  // guarded by mu_; key domain|plugin
};

// The process's one registry.
InfraRegistry& infraRegistry();

}  // namespace tarvel::netmodel
