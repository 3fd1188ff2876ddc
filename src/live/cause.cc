// Cause attribution: the engine's expectations and the rules that turn one state change
// into its cause (see engine.h).
#include <mutex>

#include "live/engine.h"

namespace tarvel::live {

void Engine::ExpectChange(std::string_view entityID, std::string_view source) {
  const base::Time now = Now();
  std::unique_lock<std::shared_mutex> g(mu_);
  pending_.insert_or_assign(std::string(entityID), pendingAction{std::string(source), now});
}

void Engine::ExpectChangeDefault(std::string_view entityID) {
  const base::Time now = Now();
  std::unique_lock<std::shared_mutex> g(mu_);
  auto [it, inserted] = pending_.try_emplace(std::string(entityID), pendingAction{std::string(kSourceTarvel), now});
  // A recent expectation of the acting caller keeps its more specific source.
  if (!inserted && now.Sub(it->second.at) >= kExpectWindow) it->second = {std::string(kSourceTarvel), now};
}

void Engine::SetTarvelHAUser(std::string_view userID) {
  if (userID.empty()) return;
  std::unique_lock<std::shared_mutex> g(mu_);
  tarvelHAUser_ = std::string(userID);
}

std::string Engine::causeLocked(const std::string& entityID, base::Time now, const ha::State& s) {
  if (auto it = pending_.find(entityID); it != pending_.end()) {
    const pendingAction& p = it->second;
    // Never across a clock that went back; exactly 20 seconds still matches.
    if (p.at <= now && now.Sub(p.at) <= kExpectWindow) {
      std::string source = p.source;
      pending_.erase(it);
      if (s.context && s.context->user_id && !s.context->user_id->empty()) tarvelHAUser_ = *s.context->user_id;
      if (source == kSourceAgent) return std::string(kCauseAgent);
      if (source == kSourcePlugin) return std::string(kCausePlugin);
      if (source == kSourceAutomation) return std::string(kCauseAutomation);
      return std::string(kCauseUser);
    }
  }
  if (!s.context) return std::string(kCauseUnknown);
  if (s.context->user_id && !s.context->user_id->empty())
    return std::string(*s.context->user_id == tarvelHAUser_ ? kCauseUser : kCauseHAUser);
  if (s.context->parent_id && !s.context->parent_id->empty()) return std::string(kCauseHAAutomation);
  return std::string(kCauseDevice);
}

}  // namespace tarvel::live
