// Where the insights meet the device health of the hub: the cards of the new-device
// checkups and of the maintenance predictions, and their texts. The health subsystem
// fills these in; until then they give nothing and the cards' ids read as themselves.
#include "api/insights.h"

namespace tarvel::api {

std::vector<Insight> checkupCards(Server&, LightState&, base::Time) { return {}; }

std::vector<Insight> healthCards(Server&, LightState&) { return {}; }

std::optional<std::string> healthCardText(int, const Insight&) { return std::nullopt; }

}  // namespace tarvel::api
