#include "api/guardian.h"

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "guardian/store_home.h"
#include "intel/intel.h"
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

namespace {

intel::Text intelText(const guardian::Text& t) { return intel::Text{t.Zh, t.En}; }

intel::AttentionItem attentionItem(const guardian::AttentionEntry& e) {
  intel::AttentionItem a;
  a.Key = e.Key;
  a.Kind = e.Kind;
  a.Severity = e.Severity;
  a.Title = intelText(e.Title);
  a.Detail = e.Detail;
  if (!e.DetailText.Zh.empty() || !e.DetailText.En.empty()) a.DetailText = intelText(e.DetailText);
  a.Since = e.Since;
  a.Score = e.Score;
  a.Action = e.Action;
  a.Ref = e.Ref;
  return a;
}

}  // namespace

guardian::UsageSource intelUsage(std::weak_ptr<intel::Intel> in) {
  return [in = std::move(in)](int days) {
    std::vector<guardian::UsageFigure> out;
    std::shared_ptr<intel::Intel> i = in.lock();
    if (!i) return out;
    for (const intel::UsageSummary& u : i->Usage(days)) out.push_back({u.Entity, u.PoweredMinutes});
    return out;
  };
}

AttentionRegistrar intelAttention(std::shared_ptr<intel::Intel> in) {
  return [in = std::move(in)](std::function<std::vector<guardian::AttentionEntry>()> source) {
    in->AddAttentionSource([source = std::move(source)] {
      std::vector<intel::AttentionItem> items;
      for (const guardian::AttentionEntry& e : source()) items.push_back(attentionItem(e));
      return items;
    });
  };
}

void startCabinet(Server& s, CabinetSeams seams) {
  if (s.store == nullptr) return;
  const base::Clock& clock = s.liveClock != nullptr ? *s.liveClock : base::SystemClock();
  auto home = std::make_shared<guardian::StoreHomeView>(*s.store, s.ha, clock);
  s.guardianHome = home;
  guardian::IdentityResolver ids = seams.ids;
  if (!ids && s.Live != nullptr) ids = liveIdentities(s.Live);
  // The intelligence holds the cabinet's attention source and the cabinet only a weak
  // reference back to it, so neither keeps the other alive.
  if (!seams.usage && s.Intel != nullptr) seams.usage = intelUsage(s.Intel);
  if (!seams.addAttention && s.Intel != nullptr) seams.addAttention = intelAttention(s.Intel);
  auto cab = std::make_shared<guardian::Cabinet>(*home, std::move(ids), std::move(seams.usage), s.setupDir, s.log);
  // The source keeps the home view the cabinet reads alive as long as the feed holds it.
  if (seams.addAttention) seams.addAttention([cab, home] { return cab->Attention(); });
  s.cabinet = std::move(cab);
}

}  // namespace tarvel::api
