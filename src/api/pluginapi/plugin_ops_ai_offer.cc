// ai.provider.offer: a plugin offers the model servers it knows on the home network to
// the assistant (ai/offers.h). The whole offer replaces the plugin's earlier one; a
// refused offer leaves the earlier one in place.
#include "ai/assistant.h"
#include "api/assistant.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "plugins/manager.h"

namespace tarvel::api {

void aiOfferOps(Server& s, OpTable& t) {
  t["ai.provider.offer"] = [&s](const base::Context&, plugins::Session& session,
                                const base::Json& args) -> base::Result<base::Json> {
    ai::Assistant& a = s.assistant();
    base::Result<std::vector<ai::OfferedProvider>> providers = ai::readOffer(args, session.ID(), a.now());
    if (!providers.ok()) return opErr("bad_request", providers.error().message());
    const std::int64_t offered = static_cast<std::int64_t>(providers->size());
    a.offers().Set(session.ID(), std::move(*providers));
    base::Json out = base::Json::Object();
    out.Set("ok", true);
    out.Set("offered", offered);
    return out;
  };
}

}  // namespace tarvel::api
