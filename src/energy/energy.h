// What the energy features keep in memory for the life of the process: the tariff
// advice of the last computation, used for an hour and only for the same tariff.
// Nothing here survives a restart. Thread-safe; its lock is never held while Home
// Assistant is asked.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "energy/tou.h"

namespace tarvel::energy {

inline constexpr base::Duration kAdviceFor = std::chrono::hours(1);

class Energy {
 public:
  // The advice computed for exactly this tariff text less than an hour before now.
  std::optional<TouAdvice> CachedAdvice(const std::string& settings, const base::Time& now) const;
  // Replaces the cached advice.
  void StoreAdvice(const std::string& settings, const base::Time& at, TouAdvice advice);

 private:
  mutable std::mutex mu_;
  base::Time at_;                      // guarded by mu_
  std::string settings_;               // guarded by mu_
  std::optional<TouAdvice> advice_;    // guarded by mu_
};

}  // namespace tarvel::energy
