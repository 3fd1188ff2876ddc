/*
 * Carries a notification from message to phone. It expands members and targets into distinct
 * destinations, lets the Notifier decide which go out now, then pushes each one and logs the
 * result. Held messages are released at the start of every notify and, from startNotify's task,
 * after each minute of hub time. Notices creates the notifier and smart center lazily over the
 * setup directory. Device latency figures from two weeks of action results feed the verify
 * time-out and prewarm. Times shown come from notifyNow, which reads the hub clock in the home's
 * zone.
 */
#include "api/notify.h"

#include <algorithm>
#include <set>
#include <utility>

#include "api/actions.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/server.h"
#include "base/files.h"
#include "base/lang.h"
#include "base/log.h"
#include "base/recover.h"
#include "ha/records.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/home_controls.h"
#include "live/spatial_auto.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// kPushLimit bounds each push; the held task wakes every kReleaseWake and releases every
// kReleaseEvery; kWarmLimit bounds one prewarm call.
constexpr auto kPushLimit = std::chrono::seconds(10);
constexpr auto kReleaseEvery = std::chrono::seconds(60);
constexpr auto kReleaseWake = std::chrono::seconds(5);
constexpr auto kWarmLimit = std::chrono::seconds(30);

// The live engine's clock when there is one, else the wall clock, with no zone applied.
base::Time hubClock(Server& s) { return s.Live ? s.Live->Now() : s.wallNow(); }

// family.json: only the phones are read here.
struct FamilyFile {
  std::map<std::string, std::string> phones;
};
void jsonFields(base::JsonRecord& r, FamilyFile& f) { r.Name("api.family").Field("phones", f.phones); }

std::string appTitle(Server& s) { return std::string(base::AppName(homeLang(s))); }

}  // namespace

// call_once builds both objects together on the first call, so only the first dir passed counts
// and later ones are ignored.
void Notices::make(const std::string& dir) {
  std::call_once(once_, [&] {
    notifier_ = std::make_unique<notify::Notifier>(dir);
    center_ = std::make_unique<notify::Center>(dir);
  });
}

notify::Notifier& Notices::notifier(const std::string& dir) {
  make(dir);
  return *notifier_;
}

notify::Center& Notices::center(const std::string& dir) {
  make(dir);
  return *center_;
}

// The store's zone comes first, then the system "Local" zone. If that cannot load, the time is
// returned unconverted.
base::Time notifyNow(Server& s) {
  base::Time t = hubClock(s);
  if (s.store != nullptr) return s.store->TimeZone().In(t);
  base::Result<base::TimeZone> local = base::TimeZone::Load("Local");
  return local.ok() ? local->In(t) : t;
}

// Any gap yields an empty map: no setup directory, an unreadable file, or JSON that does not
// decode.
std::map<std::string, std::string> famPhones(Server& s) {
  if (s.setupDir.empty()) return {};
  base::Result<std::string> text = base::ReadFile(base::JoinPath(s.setupDir, "family.json"));
  FamilyFile f;
  if (!text.ok() || !base::DecodeJson(*text, f).ok()) return {};
  return f.phones;
}

bool homeAway(Server& s) {
  if (!s.Live || !s.Live->controls()) return false;
  const std::string mode = s.Live->controls()->Mode().Mode;
  return mode == "away" || mode == "vacation";
}

// Each target gets its own time-out derived from ctx, released right after its push. On the
// service path "notify.kitchen" calls service "kitchen", while a target without the prefix is used
// as given.
base::Status pushTo(Server& s, const base::Context& ctx, const std::vector<std::string>& targets,
                    const std::string& title, const std::string& text) {
  base::Status first;
  for (const std::string& target : targets) {
    auto [c, cancel] = base::Context::WithTimeout(ctx, kPushLimit);
    base::Status st;
    if (s.pushHook) {
      st = s.pushHook(c, target, title, text);
    } else {
      std::string service = target.starts_with("notify.") ? target.substr(7) : target;
      base::Json data = base::Json::Object();
      data.Set("title", title);
      data.Set("message", text);
      st = s.callService(c, "notify", service, {}, data);
    }
    cancel();
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

namespace {

// Pushes one destination and logs the result; the push's status.
base::Status pushOne(Server& s, const base::Context& ctx, notify::Notifier& n, const std::string& cat,
                     const notify::Dest& d, const std::string& title, const std::string& text) {
  base::Status st = pushTo(s, ctx, {d.Target}, title, text);
  // The log entry names the member when the destination has one, else the raw target.
  n.Logged(cat, d.Member.empty() ? d.Target : d.Member, text, st.ok() ? "sent" : "failed",
           st.ok() ? "" : st.error().message(), notifyNow(s));
  return st;
}

}  // namespace

void releaseHeld(Server& s, const base::Context& ctx) {
  notify::Notifier& n = s.notices.notifier(s.setupDir);
  const notify::Policy policy = notify::ReadPolicy(s.setupDir);
  // The Notifier picks which held messages are due from the quiet state and from whether the
  // policy holds messages while the home is away. Push errors are only logged here.
  std::vector<notify::Held> due = n.TakeReleased(notify::inQuiet(policy, notifyNow(s)), policy.AwayHold && homeAway(s));
  if (due.empty()) return;
  const std::string title = appTitle(s);
  for (const notify::Held& h : due) (void)pushOne(s, ctx, n, h.Cat, {h.Target, h.Member}, title, h.Text);
}

base::Status notify(Server& s, const base::Context& ctx, NotifyMessage m) {
  // Released messages go out before this one.
  releaseHeld(s, ctx);
  const std::string level = notify::levelOf(m);
  const std::string title = m.Title.empty() ? appTitle(s) : m.Title;
  const notify::Policy policy = notify::ReadPolicy(s.setupDir);
  const std::map<std::string, std::string> phones = famPhones(s);
  std::map<std::string, std::string> ownerOf;
  // Reverses phones from target to member. If two members share a phone, emplace keeps the first
  // in name order.
  for (const auto& [member, target] : phones) ownerOf.emplace(target, member);

  auto wanted = [&](const std::string& member) {
    return std::any_of(m.Members.begin(), m.Members.end(),
                       [&](const std::string& e) { return e == "*" || e == member; });
  };
  // For home-only messages, the named members shrink to those with a phone who are now at home,
  // and "*" becomes explicit names. If nobody qualifies, the original list stays, so the message
  // is not lost.
  if ((notify::homeOnlyCat(m.Cat) || m.HomeOnly) && !m.Members.empty()) {
    std::set<std::string> home;
    for (const Person& p : household(s))
      if (p.Home == "home") home.insert(p.Name);
    std::vector<std::string> kept;
    for (const auto& [member, _] : phones)
      if (wanted(member) && home.count(member)) kept.push_back(member);
    if (!kept.empty()) m.Members = std::move(kept);
  }

  std::vector<notify::Dest> dests;
  std::set<std::string> seen;
  // The seen set de-duplicates by target. A member's phone also listed in Targets is therefore
  // pushed once and logged under the member.
  for (const std::string& entry : m.Members)
    for (const auto& [member, target] : phones)
      if ((entry == "*" || entry == member) && seen.insert(target).second) dests.push_back({target, member});
  for (const std::string& target : m.Targets)
    if (seen.insert(target).second) {
      auto owner = ownerOf.find(target);
      dests.push_back({target, owner == ownerOf.end() ? std::string() : owner->second});
    }
  // With no destination, nothing is decided, pushed or logged.
  if (dests.empty()) return base::Ok();

  const base::Time now = notifyNow(s);
  const bool quiet = notify::inQuiet(policy, now);
  const bool away = homeAway(s);
  notify::Notifier& n = s.notices.notifier(s.setupDir);
  // Decide returns only the destinations to push now; the rest it keeps to itself, as muted,
  // merged or held.
  std::vector<notify::Dest> send = n.Decide(dests, policy, level, m.Cat, m.Text, quiet, away, now);
  base::Status first;
  for (const notify::Dest& d : send) {
    base::Status st = pushOne(s, ctx, n, m.Cat, d, title, m.Text);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

void startNotify(Server& s, const base::Context& ctx) {
  const base::Time pause = s.notices.center(s.setupDir).Load();
  // A stored pause reaches the automations only while it still lies ahead of the hub clock.
  if (s.Rules && pause > hubClock(s)) s.Rules->SetPausedUntil(pause);
  if (s.actionEngine)
    s.actionEngine->VerifyTimeout = [&s](const std::string& device) { return verifyTimeout(s, device); };
  s.startTask("notify held", [&s, ctx] {
    base::Time last = hubClock(s);
    while (ctx.WaitFor(kReleaseWake)) {
      const base::Time now = hubClock(s);
      // A pass runs once at least 60 s of hub time have passed, or whenever the clock has stepped
      // backwards. The backward case resets last, so a moved live clock cannot stall releases.
      if (now.Sub(last) < kReleaseEvery && now >= last) continue;
      last = now;
      base::RunRecovered(s.log, "notify held", [&] { releaseHeld(s, ctx); });
    }
  });
}

CenterNote centerNoteAdd(Server& s, CenterNote n) {
  // Each note gets an id from randHex(8) and the hub clock's time.
  return s.notices.center(s.setupDir).AddNote(std::move(n), randHex(8), hubClock(s));
}

bool autoPaused(Server& s) { return s.notices.center(s.setupDir).PausedUntil() > hubClock(s); }

std::shared_ptr<const notify::LatencyMap> deviceLatency(Server& s) {
  const base::Time now = notifyNow(s);
  return s.notices.latency().Stats(now, [&]() -> std::vector<live::HomeEvent> {
    if (!s.Live) return {};
    base::Time::Civil c = now.ToCivil();
    live::EventQuery q;
    // Looks 14 days back by lowering the civil day. When the day falls below 1,
    // base::Time::FromCivil is left to carry it into the previous month.
    q.Since = base::Time::FromCivil(c.year, c.month, c.day - 14, c.hour, c.minute, c.second, now.nsec, now.offset);
    q.Type = std::string(live::kActionResult);
    return s.Live->events().Query(q);
  });
}

base::Duration verifyTimeout(Server& s, const std::string& deviceID) {
  std::shared_ptr<const notify::LatencyMap> stats = deviceLatency(s);
  auto it = stats->find(deviceID);
  // A device without figures gets 0; otherwise the time-out follows its 95th-percentile latency.
  return it == stats->end() ? base::Duration(0) : notify::verifyTimeoutFor(it->second.P95Ms);
}

void prewarm(Server& s, const std::vector<std::string>& deviceIDs) {
  if (s.ha == nullptr && !s.serviceHook) return;
  std::shared_ptr<const notify::LatencyMap> stats = deviceLatency(s);
  std::vector<std::string> batch =
      s.notices.latency().TakeWarm(deviceIDs, *stats, notifyNow(s), [&](const std::string& id) -> std::string {
        if (s.store == nullptr) return {};
        auto d = s.store->Device(id);
        return d && !d->first.BackingEntities.empty() ? d->first.BackingEntities.front() : std::string();
      });
  if (batch.empty()) return;
  // The batch is copied into the task. WarmDone runs after the call whether it worked or failed,
  // and the log joins the entities with commas.
  s.startTask("prewarm", [&s, batch] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWarmLimit);
    base::Status st = s.callService(ctx, "homeassistant", "update_entity", batch, base::Json::Object());
    cancel();
    std::string entities;
    for (const std::string& e : batch) entities += (entities.empty() ? "" : ",") + e;
    if (st.ok())
      s.log.Debug("prewarmed", {{"entities", entities}});
    else
      s.log.Debug("prewarm failed", {{"entities", entities}, {"err", st.error().message()}});
    s.notices.latency().WarmDone();
  });
}

std::string homeLang(Server& s) {
  std::string configured;
  if (s.store != nullptr)
    s.store->LinkHome([&](const ha::Config& cfg, const auto&, const auto&, const auto&) { configured = cfg.language; });
  return base::HomeLang(configured);
}

}  // namespace tarvel::api
