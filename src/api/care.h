// The care watch on this hub (guardian/care.h): its in-memory state under one lock, for
// whoever evaluates it, the care routes and the home handover.
//
// The rule-based insights (api/insights.h) evaluate the watch from the guardian loop;
// its settings and learned days are served and kept by the care routes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "guardian/care.h"

namespace tarvel::store {
class Store;
}

namespace tarvel::api {

class CareWatch {
 public:
  // One evaluation at now in zone over the home's states: the day file is read once per
  // process, the settings afresh, and the day table written when it changed.
  std::vector<guardian::CareInsight> Evaluate(const std::string& dataDir, const base::Time& now,
                                              const base::TimeZone& zone, const store::Store& home);
  // The number of day records held, today's included.
  int DaysLearned() const;
  // Forgets everything in memory: no days, no last activity, nothing unsaved, the day
  // file not loaded.
  void Reset();

 private:
  mutable std::mutex mu_;
  guardian::CareState state_;  // guarded by mu_
};

}  // namespace tarvel::api
