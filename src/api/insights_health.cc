// Where the insights meet the device health of the hub: the cards of the new-device
// checkups and of the maintenance predictions, and their texts (health.h).
#include "api/health.h"
#include "api/insights.h"

namespace tarvel::api {

std::vector<Insight> checkupCards(Server& s, LightState& st, base::Time now) { return checkups(s, st.checkup, now); }

std::vector<Insight> healthCards(Server&, LightState& st) {
  std::vector<Insight> out;
  for (const HealthFinding& f : st.health) out.push_back(healthInsight(f.Kind, f.Entity, f.Name, f.Days, f.Level, f.Rise));
  return out;
}

std::optional<std::string> healthCardText(int lang, const Insight& in) {
  if (in.ID.rfind("checkup|", 0) == 0) return checkupText(lang, in);
  if (in.ID.rfind("predict|", 0) == 0) return predictText(lang, in);
  return std::nullopt;
}

}  // namespace tarvel::api
