/*
 * Connects the guardian to the rest of the hub. startGuardian builds it over a store-backed home
 * view and hands it adapters that convert between the guardian's types and those of the live
 * engine and the intelligence. It then publishes the guardian, guardianHome and cabinet on the
 * Server, hooks door events and starts a loop that runs guardianLoopOnce every period. Adapters
 * that hold a weak_ptr return empty or default results once their target is gone. liveIdentities
 * and intelAttention hold a shared_ptr and keep their target alive.
 */
#include "api/guardian.h"

#include "api/actions.h"
#include "api/device_check.h"
#include "api/guard.h"
#include "api/insights.h"
#include "api/names.h"
#include "api/reply.h"
#include "api/security.h"
#include "api/server.h"
#include "base/files.h"
#include "base/recover.h"
#include "guardian/incidents.h"
#include "guardian/store_home.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// A replayed door event older than this (on the live clock) is not news.
constexpr auto kResyncStale = std::chrono::seconds(10);

// Copies both language fields, Zh and En, unchanged.
intel::Text intelText(const guardian::Text& t) { return intel::Text{t.Zh, t.En}; }

// Copies an attention entry into the intelligence's item field by field, so the two structs must
// keep matching meanings.
intel::AttentionItem attentionItem(const guardian::AttentionEntry& e) {
  intel::AttentionItem a;
  a.Key = e.Key;
  a.Kind = e.Kind;
  a.Severity = e.Severity;
  a.Title = intelText(e.Title);
  a.Detail = e.Detail;
  // DetailText is copied only when at least one language is non-empty; an entirely empty text
  // leaves the item's field at its default.
  if (!e.DetailText.Zh.empty() || !e.DetailText.En.empty()) a.DetailText = intelText(e.DetailText);
  a.Since = e.Since;
  a.Score = e.Score;
  a.Action = e.Action;
  a.Ref = e.Ref;
  return a;
}

// The display name of the entity's current state, else the id.
std::string stateName(const store::Store& st, const std::string& entity) {
  // Falls back to the raw entity id when the store has no state for it.
  std::optional<ha::State> s = st.StateOf(entity);
  return s ? api::stateName(*s) : entity;
}

// The home mode of the live engine's home controls; "home" without them.
std::function<std::string()> liveMode(std::weak_ptr<live::Engine> engine) {
  // The closure captures a weak_ptr so the home view does not keep the engine alive, and it
  // re-locks the engine on every call.
  return [engine = std::move(engine)]() -> std::string {
    std::shared_ptr<live::Engine> e = engine.lock();
    if (!e || !e->controls()) return "home";
    return e->controls()->Mode().Mode;
  };
}

}  // namespace

// Ready means a guardian is set and either no guardianUp probe is installed or the probe answers
// true, so a null probe counts as up.
bool guardianReady(Server& s, base::ResponseWriter& w) {
  if (s.guardian != nullptr && (!s.guardianUp || s.guardianUp())) return true;
  writeError(w, 503, "not_ready", kGuardianNotRunning);
  return false;
}

// The server is captured by reference and must outlive the handler. The guest check runs before
// guardianReady, so a guest gets 403 even on a hub with no guardian.
base::Handler notGuest(Server& s, base::Handler next) {
  return [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    if (auth::SeesOnly(principal(req))) {
      writeError(w, 403, "forbidden", "not for guests");
      return;
    }
    if (guardianReady(s, w)) next(w, req);
  };
}

// A function-local static is built once on first use and lives for the whole program, which meets
// entityExec's rule that p outlive the executor.
const auth::Principal& recoveryPrincipal() {
  static const auth::Principal p{"system", "recovery", "Tarvel outage recovery", auth::kScopeControl, false,
                                 std::nullopt};
  return p;
}

// Maps the entity to its device through the store and runs the action on the device id,
// dev->first. A server without a store fails with the same "no_device" error as an unknown entity.
guardian::Executor entityExec(Server& s, const auth::Principal* p, std::string via) {
  return [&s, p, via = std::move(via)](const base::Context& ctx, const std::string& entity,
                                       const std::string& action) -> guardian::ExecResult {
    std::optional<std::pair<std::string, std::string>> dev = s.store ? s.store->DeviceOf(entity) : std::nullopt;
    if (!dev) return {std::nullopt, base::Error::Code("no_device", "no such device")};
    // The action gets an empty JSON object as its parameters.
    ActionRun run = runActionResult(s, ctx, p, dev->first, action, base::Json::Object(), via);
    guardian::ExecResult out;
    // An outcome is copied only when the run produced a result; the status is passed through in
    // every case.
    if (run.result) out.result = guardian::ActionOutcome{run.result->Outcome, run.result->Reason};
    out.status = std::move(run.status);
    return out;
  };
}

guardian::IdentityResolver liveIdentities(std::shared_ptr<live::Engine> engine) {
  return [engine = std::move(engine)](std::string_view ref) -> std::optional<guardian::Identity> {
    // An unresolvable ref, whether it is a device id, an entity id or an alias, yields nullopt
    // rather than an error.
    std::shared_ptr<const live::DeviceIdentity> d = engine->ids().Resolve(ref);
    if (!d) return std::nullopt;
    return guardian::Identity{d->ID, d->Name, d->Manufacturer, d->Model, d->EntityIDs};
  };
}

guardian::UsageSource intelUsage(std::weak_ptr<intel::Intel> in) {
  // The intelligence is locked on every call, so after it is destroyed the source returns an empty
  // list instead of failing.
  return [in = std::move(in)](int days) {
    std::vector<guardian::UsageFigure> out;
    std::shared_ptr<intel::Intel> i = in.lock();
    if (!i) return out;
    for (const intel::UsageSummary& u : i->Usage(days)) out.push_back({u.Entity, u.PoweredMinutes});
    return out;
  };
}

// The intelligence's active anomalies with their words; none without the intelligence.
guardian::AnomalySource intelAnomalies(std::weak_ptr<intel::Intel> in) {
  // There are two ways to get no anomalies: the intelligence is gone, or its learned models carry
  // no anomalies callable.
  return [in = std::move(in)] {
    std::vector<guardian::AnomalyNote> out;
    std::shared_ptr<intel::Intel> i = in.lock();
    if (!i) return out;
    intel::Learned models = i->learned();
    if (!models.anomalies) return out;
    for (const intel::AnomalyView& a : models.anomalies(false)) {
      // AnomalyWords supplies the title and an optional detail; the detail is set on the note only
      // when present.
      auto [title, detail] = i->AnomalyWords(a);
      guardian::AnomalyNote n;
      n.ID = a.ID;
      n.Kind = a.Kind;
      n.Subject = a.Subject;
      n.RoomID = a.Room;
      n.Severity = a.Severity;
      n.Resolved = a.resolved();
      n.Observed = a.Observed;
      n.Title = guardian::Text{title.ZH, title.EN};
      if (detail) n.Detail = guardian::Text{detail->ZH, detail->EN};
      n.Since = a.Since;
      out.push_back(std::move(n));
    }
    return out;
  };
}

guardian::AttentionRegistrar intelAttention(std::shared_ptr<intel::Intel> in) {
  // Each registration adds one closure to the intelligence's feed. That closure calls the guardian
  // source and converts its entries on every read of the feed.
  return [in = std::move(in)](guardian::AttentionSource source) {
    in->AddAttentionSource([source = std::move(source)] {
      std::vector<intel::AttentionItem> items;
      for (const guardian::AttentionEntry& e : source()) items.push_back(attentionItem(e));
      return items;
    });
  };
}

void guardianDoorEvent(Server& s, const live::HomeEvent& ev) {
  std::shared_ptr<guardian::Guardian> g = s.guardian;
  // A door event is dropped unless all of these hold: a guardian exists, the type is DOOR_OPENED,
  // there is at least one entity and incident triggers are on. A resync replay counts only while
  // fresh; for example, an event replayed 15 s after it happened is past the 10 s limit and is
  // dropped, while one replayed after 4 s still counts.
  if (!g || ev.Type != "DOOR_OPENED" || ev.EntityIDs.empty() || !g->flags().IncidentTriggers) return;
  if (auto it = ev.Payload.find("resync"); it != ev.Payload.end() && it->second.is_bool() &&
                                          it->second.bool_value() && g->home().Now().Sub(ev.At) > kResyncStale)
    return;
  std::string mode = g->home().HomeMode();
  // Only the "away" and "vacation" modes turn an opened door into an incident.
  if (mode != "away" && mode != "vacation") return;
  // When an event names several entities, only the first one is recorded.
  const std::string& entity = ev.EntityIDs.front();
  (void)guardian::noteIncident(s.setupDir, s.log, guardian::kKindEntryAway, entity, stateName(*s.store, entity),
                               ev.At);
}

void guardianLoopOnce(Server& s, const base::Context& ctx) {
  std::shared_ptr<guardian::Guardian> g = s.guardian;
  // A pass does nothing without a guardian or on a node that does not run the home's jobs. Each
  // step below runs under RunRecovered, so a failing step does not stop the later ones.
  if (!g || !s.homeJobsHere()) return;
  // The outage lights follow the insight rule "outage".
  base::RunRecovered(s.log, "guardian outage lights", [&] {
    std::vector<std::string> off = lightSettings(s.setupDir);
    // lightSettings lists the insight rules switched off, so the outage lights are wanted exactly
    // when "outage" is absent from it.
    bool want = std::find(off.begin(), off.end(), "outage") == off.end();
    guardian::RecoveryPolicy p = g->recovery().Policy();
    // The policy is written only when it changes, not on every pass.
    if (p.AutoLights != want) {
      p.AutoLights = want;
      g->recovery().SetPolicy(p);
    }
  });
  base::RunRecovered(s.log, "guardian tick", [&] { g->Tick(ctx); });
  if (g->flags().IncidentTriggers) {
    base::RunRecovered(s.log, "guardian device failures", [&] {
      // Every unresolved device_unavailable anomaly of severity "important" is noted as a device
      // failure on each pass. Its subject serves as both the reference and the name.
      for (const guardian::AnomalyNote& a : g->Anomalies())
        if (!a.Resolved && a.Kind == "device_unavailable" && a.Severity == "important")
          (void)guardian::noteIncident(s.setupDir, s.log, guardian::kKindDeviceFailure, a.Subject, a.Subject,
                                       a.Since);
    });
  }
  // now is read once, so the insights evaluation and the incident capture see the same instant.
  base::Time now = g->home().Now();
  base::RunRecovered(s.log, "insights", [&] { lightEvalDue(s, now); });
  if (s.Live) {
    base::RunRecovered(s.log, "incident capture", [&] {
      std::shared_ptr<live::Engine> engine = s.Live;
      const store::Store* st = s.store;
      // History rows come from the live engine's event log and are named by the entity's current
      // state name.
      guardian::HistorySource history = guardian::eventLogHistory(
          engine->events(), [st](const std::string& entity) { return stateName(*st, entity); });
      (void)guardian::captureIncidents(s.setupDir, s.log, now, history);
    });
  }
}

void startGuardian(Server& s, const base::Context& ctx) {
  // Does nothing without a store or a live engine. It also does nothing when a guardian already
  // exists, so a second call is a no-op.
  if (s.store == nullptr || !s.Live || s.guardian) return;
  // The live clock, which may be offset, is preferred over the system clock.
  const base::Clock& clock = s.liveClock != nullptr ? *s.liveClock : base::SystemClock();
  std::weak_ptr<live::Engine> weakEngine = s.Live;
  // The home view is a shared_ptr kept on the server as guardianHome, so the raw parts.home
  // pointer stays valid for the guardian's life.
  auto home = std::make_shared<guardian::StoreHomeView>(*s.store, s.ha, clock, &s.Live->events(), liveMode(weakEngine));
  guardian::GuardianParts parts;
  parts.home = home.get();
  parts.dataDir = s.setupDir;
  parts.exec = entityExec(s, &recoveryPrincipal(), "recovery");
  // The anomaly source is installed even without the intelligence, where its empty weak_ptr yields
  // no anomalies. Usage and attention are installed only when the intelligence exists.
  parts.anomalies = intelAnomalies(s.Intel);
  parts.ids = liveIdentities(s.Live);
  if (s.Intel != nullptr) {
    parts.usage = intelUsage(s.Intel);
    parts.attention = intelAttention(s.Intel);
  }
  parts.log = s.log;
  auto g = std::make_shared<guardian::Guardian>(std::move(parts));
  s.guardianHome = home;
  s.cabinet = g->cabinet();
  s.guardian = g;
  // Without a setup directory LoadFlags receives an empty path.
  g->SetFlags(guardian::LoadFlags(s.setupDir.empty() ? std::string()
                                                     : base::JoinPath(s.setupDir, guardian::kGuardianFlagsFile)));
  // After the guardian's own sources: the security checkup's critical and important
  // findings (refreshed at most hourly), then the new devices with warnings.
  if (s.Intel != nullptr) {
    intelAttention(s.Intel)(g->gated([&s] { return securityAttention(s); }));
    std::weak_ptr<guardian::Guardian> gw = g;
    // This source holds the guardian only weakly and checks the Attention flag itself, giving an
    // empty list when the guardian is gone or the flag is off.
    s.Intel->AddAttentionSource([&s, gw] {
      std::shared_ptr<guardian::Guardian> gd = gw.lock();
      if (!gd || !gd->flags().Attention) return std::vector<intel::AttentionItem>{};
      return newDeviceAttention(s, lightNow(s));
    });
  }
  // Forgetting the outage reports goes through the components that keep them in memory,
  // or the next save would write them back.
  std::weak_ptr<guardian::Guardian> weak = g;
  // Under the key "guardian/recovery.json" the first callback clears personal data from both
  // recovery and leave, returning false once the guardian is gone. The second callback reports
  // whether recovery still holds any.
  s.forgetHooks.Set(
      "guardian/recovery.json",
      [weak] {
        std::shared_ptr<guardian::Guardian> gd = weak.lock();
        if (!gd) return false;
        gd->recovery().ForgetPersonal();
        gd->leave().ForgetPersonal();
        return true;
      },
      [weak] {
        std::shared_ptr<guardian::Guardian> gd = weak.lock();
        return gd && gd->recovery().HoldsPersonal();
      });
  // The weather forecast is wired only when a Home Assistant client exists.
  if (s.ha != nullptr) g->SetForecast(guardian::HAForecast(*home, *s.ha));
  s.Live->OnEvent([&s](const live::HomeEvent& ev) { guardianDoorEvent(s, ev); });
  // The first pass runs one full period after start, and the loop ends when ctx.WaitFor returns
  // false.
  s.startTask("guardian loop", [&s, ctx] {
    while (ctx.WaitFor(kGuardianLoopPeriod)) guardianLoopOnce(s, ctx);
  });
}

}  // namespace tarvel::api
