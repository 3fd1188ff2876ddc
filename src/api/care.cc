/*
 * Runs the hub's care watch over one shared state guarded by a mutex. Evaluate loads the day file
 * into that state on its first use, evaluates, and saves it. DaysLearned reads the same state, and
 * Reset clears it, so the next Evaluate loads the file again.
 */
#include "api/care.h"

#include "store/store.h"

namespace tarvel::api {

std::vector<guardian::CareInsight> CareWatch::Evaluate(const std::string& dataDir, const base::Time& now,
                                                       const base::TimeZone& zone, const store::Store& home) {
  guardian::CareSettings settings = guardian::careSettings(dataDir);
  std::vector<ha::State> sensors =
      guardian::careSensors(home.StatesWithPrefix({"light.", "binary_sensor."}), settings);
  std::optional<ha::State> fridge;
  if (!settings.Fridge.empty()) fridge = home.StateOf(settings.Fridge);
  // Settings and sensor states are read before the lock, so mu_ covers only the shared state and
  // its file.
  std::lock_guard<std::mutex> lock(mu_);
  if (!state_.Loaded) {
    guardian::careLoad(dataDir, state_);
    state_.Loaded = true;
  }
  std::vector<guardian::CareInsight> out = guardian::careEval(now, zone, state_, settings, sensors, fridge);
  guardian::careSave(dataDir, state_);
  return out;
}

int CareWatch::DaysLearned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(state_.Days.size());
}

void CareWatch::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = guardian::CareState{};
}

}  // namespace tarvel::api
