/*
 * Serialises infrastructure reports and their items to JSON, fixes the board's domain order and
 * the accepted state words, and keeps the latest report per domain and plugin in one process-wide
 * registry. Producers hand Put a whole report, and readers get copies from All, so no caller holds
 * a reference into the locked map.
 */
#include "netmodel/infra.h"

#include <algorithm>

namespace tarvel::netmodel {

using base::kJsonOmitEmpty;

void jsonFields(base::JsonRecord& r, InfraItem& x) {
  r.Name("netmodel.InfraItem")
      .Field("name", x.Name)
      .Field("kind", x.Kind, kJsonOmitEmpty)
      .Field("state", x.State)
      .Field("capacityBytes", x.CapacityBytes, kJsonOmitEmpty)
      .Field("usedBytes", x.UsedBytes, kJsonOmitEmpty)
      .Field("backupTarget", x.BackupTarget, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, InfraReport& x) {
  r.Name("netmodel.InfraReport")
      .Field("domain", x.Domain)
      .Field("state", x.State)
      .Field("summary", x.Summary)
      .Field("plugin", x.Plugin)
      .Field("view", x.View, kJsonOmitEmpty)
      .Field("items", x.Items, kJsonOmitEmpty)
      .Field("at", x.At);
}

const std::vector<std::string>& infraDomains() {
  static const std::vector<std::string> domains = {"network", "storage", "power", "cameras", "ai", "bluetooth"};
  return domains;
}

// The rank is the 1-based position in infraDomains: "network" gives 1, "storage" 2 and "bluetooth"
// 6. Any other string, including "", gives 0.
int domainRank(std::string_view domain) {
  const std::vector<std::string>& d = infraDomains();
  auto it = std::find(d.begin(), d.end(), domain);
  return it == d.end() ? 0 : static_cast<int>(it - d.begin()) + 1;
}

bool isReportState(std::string_view s) {
  return s == "HEALTHY" || s == "DEGRADED" || s == "FAILED" || s == "UNAVAILABLE" || s == "CONFIGURATION_REQUIRED" ||
         s == "PERMISSION_REQUIRED";
}

bool isItemState(std::string_view s) { return s == "HEALTHY" || s == "DEGRADED" || s == "FAILED" || s == "UNKNOWN"; }

// The key is built before locking, so only the map assignment runs under the mutex. A later report
// with the same key, such as "network|core", overwrites the earlier one.
void InfraRegistry::Put(InfraReport r) {
  std::string key = r.Domain + "|" + r.Plugin;
  std::lock_guard<std::mutex> g(mu_);
  reports_[std::move(key)] = std::move(r);
}

std::vector<InfraReport> InfraRegistry::All() const {
  std::vector<InfraReport> out;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [key, r] : reports_) out.push_back(r);
  return out;
}

// Allocated on first call and never deleted, so every call returns the same instance for the life
// of the process.
InfraRegistry& infraRegistry() {
  static InfraRegistry* const r = new InfraRegistry();
  return *r;
}

}  // namespace tarvel::netmodel
