// The host hooks of the hub: the newest-release caches, the security checkup's view of
// the setup store, the Home Assistant Core notice and update, and Home Assistant's own
// restart route.
#include <chrono>
#include <memory>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/maintain.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/clock.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "setup/store.h"
#include "setup/versions.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// How long haRestart lets the restart service call run before taking its silence as Home Assistant
// going down; this limit is not scaled by waitScale.
constexpr auto kRestartLimit = std::chrono::seconds(15);
// How often updateHACore rereads the apply status; scaled by waitScale.
constexpr auto kStatusPoll = std::chrono::seconds(3);
// waitForHA's timings, each scaled: poll every 2 s, give up after 5 min in all, stop after 60 s if
// the connection never dropped, and wait 5 s more once Home Assistant is back and the store is
// ready.
constexpr auto kHAPoll = std::chrono::seconds(2);
constexpr auto kHAWaitMost = std::chrono::minutes(5);
constexpr auto kHANoRestart = std::chrono::seconds(60);
constexpr auto kHASettle = std::chrono::seconds(5);
// While the store holds a state for this entity, haCoreNotice returns no notice.
constexpr const char kCoreUpdateEntity[] = "update.home_assistant_core_update";

// d multiplied by the hub's wait scale (test support).
base::Duration scaledWait(const Server& s, base::Duration d) {
  // The count goes through double and is truncated toward zero: 60 s with a waitScale of 0.01
  // gives 600 ms.
  return base::Duration(static_cast<std::int64_t>(static_cast<double>(d.count()) * s.waitScale));
}

}  // namespace

// id, kind and title are always written; every other field is left out when empty, zero or false.
void jsonFields(base::JsonRecord& r, Notice& n) {
  r.Name("api.Notice")
      .Field("id", n.ID)
      .Field("kind", n.Kind)
      .Field("title", n.Title)
      .Field("message", n.Message, base::kJsonOmitEmpty)
      .Field("severity", n.Severity, base::kJsonOmitEmpty)
      .Field("time", n.Time, base::kJsonOmitEmpty)
      .Field("version", n.Version, base::kJsonOmitEmpty)
      .Field("latestVersion", n.LatestVersion, base::kJsonOmitEmpty)
      .Field("link", n.Link, base::kJsonOmitEmpty)
      .Field("installable", n.Installable, base::kJsonOmitEmpty)
      .Field("inProgress", n.InProgress, base::kJsonOmitEmpty);
}

// Built once, on the first call from any thread, under releasesOnce_; the callbacks capture this,
// so the Releases object must not be used after the Server goes.
setup::Releases& Server::releases() {
  std::call_once(releasesOnce_, [this] {
    setup::ReleaseOptions o;
    o.http = http;
    o.haMode = cfg.HAMode;
    o.downloads = cfg.Downloads;
    o.supervisor = cfg.SupervisorURL;
    o.haFeed = cfg.HAFeed;
    // The live clock wins when one is set; otherwise wall time.
    o.now = [this] { return liveClock ? base::Time::FromSys(liveClock->Now()) : wallNow(); };
    // Background work of the release checks runs as the server's named tasks.
    o.start = [this](std::string name, std::function<void()> fn) { startTask(std::move(name), std::move(fn)); };
    releases_ = std::make_shared<setup::Releases>(std::move(o));
  });
  return *releases_;
}

// True only off the "local" role and when the setup store can apply changes.
bool hostActions(Server& s) { return s.role() != "local" && setup::StoreOr(s.Setup).CanApply(); }

// Each source captures s by reference and goes to the store through StoreOr at call time, so it
// reflects the store as it is then and needs the server to outlive it.
void setHostSources(Server& s) {
  SecuritySources& src = s.securitySources;
  src.CanApply = [&s] { return setup::StoreOr(s.Setup).CanApply(); };
  src.Backups = [&s] {
    std::vector<base::Time> at;
    for (const setup::Backup& b : setup::StoreOr(s.Setup).Backups()) at.push_back(b.Time);
    return at;
  };
  src.OffsiteEnabled = [&s] { return setup::StoreOr(s.Setup).Offsite().Enabled; };
  // nullopt when the store has no offsite status yet; otherwise only its result and time are
  // passed on.
  src.OffsiteStatus = [&s]() -> std::optional<guardian::OffsiteRun> {
    std::optional<setup::OffsiteStatus> st = setup::StoreOr(s.Setup).OffsiteStatus();
    if (!st) return std::nullopt;
    return guardian::OffsiteRun{st->Result, st->At};
  };
  src.CachedLatest = [&s] { return s.releases().cachedLatest(); };
  src.HALatest = [&s] { return s.releases().haLatest(); };
  // Files the action with an empty argument and reports only whether filing succeeded.
  src.RequestFile = [&s](std::string_view action) { return setup::StoreOr(s.Setup).RequestFile(action, "").ok(); };
}

// Returns {notice, true} only when a newer release is known; every other case returns a default
// pair whose flag is false. E.g. running "2025.1.0" with a known latest that newerVersion ranks
// above it yields an "update" notice; an unknown running or latest version yields none.
std::pair<Notice, bool> haCoreNotice(Server& s) {
  if (s.role() == "local" || s.cfg.HAMode == "edge") return {};
  if (s.store != nullptr && s.store->StateOf(kCoreUpdateEntity)) return {};
  const std::string running = s.ha != nullptr ? s.ha->Version() : std::string();
  if (running.empty()) return {};
  const std::string latest = s.releases().haLatest();
  if (latest.empty() || !setup::newerVersion(running, latest)) return {};
  Notice n;
  n.ID = "ha-core";
  n.Kind = "update";
  n.Title = "Home Assistant Core";
  n.Version = running;
  n.LatestVersion = latest;
  n.Link = kHAReleaseNotes;
  // Whether the notice offers the install follows the store's CanApply at the time of the call.
  n.Installable = setup::StoreOr(s.Setup).CanApply();
  return {std::move(n), true};
}

// Waits for a restart to go through: the connection must drop and then return with the store
// ready, after which it settles for kHASettle. If no drop is seen within kHANoRestart it returns
// early, and it never waits longer than kHAWaitMost or past the parent context.
void waitForHA(Server& s, const base::Context& parent) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, scaledWait(s, kHAWaitMost));
  const auto start = std::chrono::steady_clock::now();
  bool wentAway = false;
  while (!ctx.Done()) {
    const bool connected = s.ha != nullptr && s.ha->Connected();
    // Sticky: one poll seeing no connection is enough, even if Home Assistant is already back at
    // the next one.
    if (!connected) wentAway = true;
    if (wentAway && connected && (s.store == nullptr || s.store->Ready())) {
      (void)ctx.WaitFor(scaledWait(s, kHASettle));
      break;
    }
    if (!wentAway && std::chrono::steady_clock::now() - start >= scaledWait(s, kHANoRestart)) break;
    // A wait cut short by the context ending stops the loop without another check.
    if (!ctx.WaitFor(scaledWait(s, kHAPoll))) break;
  }
  // Releases the timeout context once the loop is over.
  cancel();
}

// Records the running version, files an "update-ha" request, and polls the apply status until the
// filed request is done or failed or ctx ends, then waits for Home Assistant to restart and
// compares versions.
base::Status updateHACore(Server& s, const base::Context& ctx) {
  const std::string before = s.ha != nullptr ? s.ha->Version() : std::string();
  // The store's refusal to file, such as another change still running, is returned at once.
  TRY(setup::Apply filed, setup::StoreOr(s.Setup).RequestFile("update-ha", ""));
  while (ctx.WaitFor(scaledWait(s, kStatusPoll))) {
    const setup::Apply st = setup::StoreOr(s.Setup).ApplyStatus();
    // A status left by an earlier request carries another id and is skipped, so its state and
    // message never count.
    if (st.ID != filed.ID) continue;
    if (st.State == "failed") return base::Error(st.Message);
    if (st.State == "done") break;
  }
  waitForHA(s, ctx);
  const std::string after = s.ha != nullptr ? s.ha->Version() : std::string();
  // Only checked when the version before was known; e.g. "2025.1.0" both before and after is an
  // error.
  if (!before.empty() && after == before)
    return base::Error("Home Assistant still reports " + before + " after updating");
  // restartRequired is cleared only when ctx is still running; the result is ctx's own error or
  // ok.
  if (ctx.Err().ok()) s.haAdmin->integrations().restartRequired = false;
  return ctx.Err();
}

void haRestart(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Nothing was sent without a connection: the restart did not happen. Once sent, a
  // dropped connection or the limit passing is Home Assistant going down to restart.
  if (!s.serviceHook && (s.ha == nullptr || !s.ha->Connected())) {
    // Without a service hook and without a Home Assistant connection the request fails before
    // anything is sent.
    backendErr(w, base::Error(ha::kNotConnected));
    return;
  }
  // The limit runs inside the request's context, so the caller going away also ends the call.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kRestartLimit);
  base::Status st = haService(s, ctx, "homeassistant", "restart");
  // True only when this handler's own limit ended the call, not the request's context.
  const bool limitPassed = ctx.Done() && !req.ctx.Done();
  cancel();
  // When the request's context ended first, limitPassed is false, so any error other than
  // not-connected is reported to the caller.
  if (!st.ok() && st.error().message() != ha::kNotConnected && !limitPassed) {
    backendErr(w, st.error());
    return;
  }
  s.log.Info("home assistant restart requested", {{"by", callerName(req)}});
  // Once the restart is taken as requested, the pending-restart flag is cleared and cached
  // translations are dropped; the reply is 202 with {"restarting":true}.
  s.haAdmin->integrations().restartRequired = false;
  s.haAdmin->integrations().ForgetTranslations();
  writeJSONWith(w, 202, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("restarting", true);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
