#include "energy/energy.h"

namespace tarvel::energy {

std::optional<TouAdvice> Energy::CachedAdvice(const std::string& settings, const base::Time& now) const {
  std::lock_guard<std::mutex> g(mu_);
  if (!advice_ || settings_ != settings || now.Sub(at_) >= kAdviceFor) return std::nullopt;
  return advice_;
}

void Energy::StoreAdvice(const std::string& settings, const base::Time& at, TouAdvice advice) {
  std::lock_guard<std::mutex> g(mu_);
  at_ = at;
  settings_ = settings;
  advice_ = std::move(advice);
}

}  // namespace tarvel::energy
