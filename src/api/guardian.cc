#include "api/guardian.h"

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "guardian/store_home.h"
#include "live/engine.h"
#include "live/identity.h"

namespace tarvel::api {

bool guardianReady(Server& s, base::ResponseWriter& w) {
  if (s.cabinet != nullptr) return true;
  writeError(w, 503, "not_ready", kGuardianNotRunning);
  return false;
}

base::Handler notGuest(Server& s, base::Handler next) {
  return [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    if (auth::SeesOnly(principal(req))) {
      writeError(w, 403, "forbidden", "not for guests");
      return;
    }
    if (guardianReady(s, w)) next(w, req);
  };
}

guardian::IdentityResolver liveIdentities(std::shared_ptr<live::Engine> engine) {
  return [engine = std::move(engine)](std::string_view ref) -> std::optional<guardian::Identity> {
    std::shared_ptr<const live::DeviceIdentity> d = engine->ids().Resolve(ref);
    if (!d) return std::nullopt;
    return guardian::Identity{d->ID, d->Name, d->Manufacturer, d->Model, d->EntityIDs};
  };
}

void startCabinet(Server& s, CabinetSeams seams) {
  if (s.store == nullptr) return;
  const base::Clock& clock = s.liveClock != nullptr ? *s.liveClock : base::SystemClock();
  s.guardianHome = std::make_shared<guardian::StoreHomeView>(*s.store, s.ha, clock);
  guardian::IdentityResolver ids = seams.ids;
  if (!ids && s.Live != nullptr) ids = liveIdentities(s.Live);
  auto cab = std::make_shared<guardian::Cabinet>(*s.guardianHome, std::move(ids), std::move(seams.usage), s.setupDir,
                                                 s.log);
  if (seams.addAttention) seams.addAttention([cab] { return cab->Attention(); });
  s.cabinet = std::move(cab);
}

}  // namespace tarvel::api
