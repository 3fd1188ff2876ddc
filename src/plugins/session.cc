// Sessions of running plugins and the manager's start and stop.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>

#include "base/crypto.h"
#include "base/encoding.h"
#include "plugins/manager.h"
#include "plugins/permissions.h"
#include "plugins/settings.h"

namespace tarvel::plugins {

namespace {

// The per-minute limits for calls and actions used when the manifest declares none.
constexpr double kDefaultCallsPerMinute = 600;
constexpr double kDefaultActionsPerMinute = 20;

// Only a positive declared limit counts. 0 or a negative value gives the fallback, so a declared
// call limit of 0 means 600 calls a minute.
double perMinute(std::int64_t declared, double fallback) {
  return declared > 0 ? static_cast<double>(declared) : fallback;
}

std::set<std::string> asSet(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }

// 24 random bytes encode to 32 URL-safe characters, so a token is 37 characters long with its
// prefix. Authenticate refuses anything without that prefix.
base::Result<std::string> newToken() {
  TRY(std::string raw, base::RandomBytes(24));
  return "tvxt_" + base::Base64RawURLEncode(raw);
}

}  // namespace

// 9 random bytes encode to 12 characters with no padding.
base::Result<std::string> randID() {
  TRY(std::string raw, base::RandomBytes(9));
  return base::Base64RawURLEncode(raw);
}

// The tier and grants are copied from rec at construction, while Can rereads grants from the
// manager. The rate limiters are seeded with the wall clock now. The metrics cell is shared with
// the manager, so updates made through Metric show in its counters.
Session::Session(Manager* m, std::shared_ptr<const Package> pkg, const Installed& rec, std::string token)
    : m_(m),
      pkg_(std::move(pkg)),
      id_(pkg_->Manifest.ID),
      version_(pkg_->Manifest.Version),
      tier_(rec.Tier),
      granted_(asSet(rec.Granted)),
      token_(std::move(token)),
      calls_(perMinute(pkg_->Manifest.Runtime.Limits.CallsPerMin, kDefaultCallsPerMinute),
             std::chrono::system_clock::now()),
      actions_(perMinute(pkg_->Manifest.Runtime.Limits.ActionsPerMin, kDefaultActionsPerMinute),
               std::chrono::system_clock::now()),
      storage_(m->Dir(), id_, storageQuota(pkg_->Manifest.Storage.QuotaKB)),
      metrics_(m->metricsCell(id_)) {}

// An empty permission is always allowed and a never-granted one is always refused. A catalog
// permission is answered from a bitset cached per state revision, so a change shows once the
// revision moves. Any other permission is looked up in the record on every call.
bool Session::Can(std::string_view permission) const {
  if (permission.empty()) return true;
  if (neverGrantedPermissions().count(permission) != 0) return false;
  const PermissionCatalog& catalog = permissionCatalog();
  const std::optional<std::size_t> at = catalog.Position(permission);
  if (!at.has_value()) {
    // Not a permission of the catalog: only the record can say.
    std::lock_guard<std::mutex> lock(m_->mu_);
    const Installed* rec = m_->recordLocked(id_);
    return rec != nullptr && std::find(rec->Granted.begin(), rec->Granted.end(), permission) != rec->Granted.end();
  }
  const std::uint64_t now = m_->stateRevision_.load(std::memory_order_acquire);
  {
    std::lock_guard<std::mutex> lock(grantsMu_);
    // The revision the bits were read at still holds, so they are returned without taking mu_.
    if (grants_.at == now) return grants_.bits[*at];
  }
  Grants read;
  read.bits.assign(catalog.size(), false);
  {
    std::lock_guard<std::mutex> lock(m_->mu_);
    // Read under mu_ together with the grants, so the bits and the revision they are tagged with
    // belong together.
    read.at = m_->stateRevision_.load(std::memory_order_relaxed);
    if (const Installed* rec = m_->recordLocked(id_))
      for (const std::string& p : rec->Granted)
        if (std::optional<std::size_t> i = catalog.Position(p)) read.bits[*i] = true;
  }
  const bool can = read.bits[*at];
  std::lock_guard<std::mutex> lock(grantsMu_);
  // Only a newer read replaces the cache, so a caller that read earlier cannot put older bits
  // back.
  if (read.at > grants_.at) grants_ = std::move(read);
  return can;
}

void Session::Metric(const std::function<void(Metrics&)>& update) {
  std::lock_guard<std::mutex> lock(metrics_->mu);
  update(metrics_->counters);
}

std::map<std::string, base::Json> Session::Settings() const {
  std::lock_guard<std::mutex> lock(m_->mu_);
  const Installed* rec = m_->recordLocked(id_);
  return rec == nullptr ? std::map<std::string, base::Json>{} : shownSettings(*rec);
}

bool Session::AllowCall() { return calls_.Take(std::chrono::system_clock::now()); }
bool Session::AllowAction() { return actions_.Take(std::chrono::system_clock::now()); }

void Session::Push(std::string id, std::string kind, base::Time at, base::Json payload, std::string correlation) {
  // A zero time is replaced by the manager's clock; the inbox itself is stamped with the wall
  // clock.
  if (at.IsZero()) at = m_->now();
  bool dropped = box_.Push(InboxMessage{std::move(id), std::move(kind), at, std::move(payload), std::move(correlation)},
                           base::Time::Now());
  // Every push counts as queued, and also as dropped when the inbox reports a drop.
  Metric([dropped](Metrics& x) {
    x.EventsQueued++;
    if (dropped) x.EventsDropped++;
  });
}

// Messages already waiting are returned at once. Otherwise it waits on the inbox with ctx and wait
// and takes once more, which can return nothing.
std::vector<InboxMessage> Session::Poll(const base::Context& ctx, int max, std::chrono::milliseconds wait) {
  std::vector<InboxMessage> got = box_.Take(max);
  if (!got.empty()) return got;
  box_.Wait(ctx, wait);
  return box_.Take(max);
}

// A throwing hook becomes an error status, so the exception cannot unwind through the manager's
// locks and state changes.
base::Status Manager::safeCall(const std::function<void()>& hook) {
  try {
    hook();
  } catch (const std::exception& e) {
    return base::Error(fmt::format("plugin hook panicked: {}", e.what()));
  } catch (...) {
    return base::Error("plugin hook panicked: unknown exception");
  }
  return base::Ok();
}

SessionPtr Manager::Session(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<SessionPtr> Manager::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SessionPtr> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

SessionPtr Manager::Authenticate(std::string_view token) const {
  // Malformed tokens are refused before any lock is taken. The lookup runs under a shared lock,
  // and the stored token is compared again in constant time.
  if (token.size() < 5 || !token.starts_with("tvxt_")) return nullptr;
  std::shared_lock<std::shared_mutex> lock(tokensMu_);
  auto it = byToken_.find(token);
  if (it == byToken_.end() || !base::ConstantTimeEqual(it->second->Token(), token)) return nullptr;
  return it->second;
}

// Holds weak pointers, so callers share one mutex per id only while some operation holds it; once
// it expires, the next caller makes a new one. At 64 entries the expired ones are swept before
// inserting.
std::shared_ptr<std::recursive_mutex> Manager::opLock(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = opLocks_.find(id);
  if (it != opLocks_.end())
    if (auto held = it->second.lock()) return held;
  // Locks no operation holds any more are dropped as the map grows.
  if (opLocks_.size() >= 64) std::erase_if(opLocks_, [](const auto& e) { return e.second.expired(); });
  auto made = std::make_shared<std::recursive_mutex>();
  opLocks_[std::string(id)] = made;
  return made;
}

// The session, its token and its process are unhooked under mu_. The code is stopped and OnStop is
// called after the lock is released. OnStop runs only when a session was there, even if there was
// no process.
void Manager::stopSession(std::string_view id, bool waitForCode) {
  SessionPtr s;
  std::shared_ptr<Running> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      s = it->second;
      sessions_.erase(it);
      // tokensMu_ is taken while mu_ is held, as in startLocked.
      std::lock_guard<std::shared_mutex> tokens(tokensMu_);
      byToken_.erase(s->Token());
    }
    if (auto it = procs_.find(id); it != procs_.end()) {
      run = it->second;
      procs_.erase(it);
    }
  }
  if (run != nullptr) stopCode(*run, waitForCode);
  if (s != nullptr && hooks_.OnStop) {
    std::string pid(id);
    (void)safeCall([&] { hooks_.OnStop(pid); });
  }
}

// When no record exists, nothing happens beyond stopping the session. Only STARTING, RUNNING,
// DEGRADED and ROLLING_BACK move to FAILED. Any other state stays as it is, but the error text,
// the error count and failed health are still recorded.
void Manager::fail(std::string_view id, std::string_view message, bool waitForCode) {
  stopSession(id, waitForCode);
  const std::string redacted = Redact(message);
  std::string version;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return;
    if (rec->State == kStarting || rec->State == kRunning || rec->State == kDegraded || rec->State == kRollingBack)
      (void)moveState(*rec, kFailed, now());
    rec->LastError = redacted;
    rec->HealthMessage = redacted;
    rec->ErrorCount++;
    rec->Health = "failed";
    saveLocked();
    version = rec->Version;
  }
  log_.Warn("plugin failed", {{"plugin", std::string(id)}, {"err", redacted}});
  Log(id, version, "error", message, "runtime");
}

void Manager::Stop(std::string_view id) {
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  stopLocked(id);
}

// States other than the five listed, such as ROLLING_BACK or UNINSTALLING, keep their state but
// still get stopped health.
void Manager::stopLocked(std::string_view id) {
  stopSession(id);
  std::lock_guard<std::mutex> lock(mu_);
  Installed* rec = recordLocked(id);
  if (rec == nullptr) return;
  if (rec->State == kRunning || rec->State == kDegraded || rec->State == kStarting || rec->State == kFailed ||
      rec->State == kInstalled)
    (void)moveState(*rec, kStopped, now());
  rec->Health = "stopped";
  saveLocked();
}

// The restart is counted only for an installed plugin. The start runs either way, and refuses with
// not found when there is no plugin.
OpStatus Manager::Restart(const base::Context& ctx, std::string_view id) {
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  stopLocked(id);
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Installed* rec = recordLocked(id)) {
      rec->RestartCount++;
      saveLocked();
      installed = true;
    }
  }
  if (installed) Metric(id, [](Metrics& x) { x.Restarts++; });
  return startLocked(ctx, id);
}

OpStatus Manager::Start(const base::Context& ctx, std::string_view id) {
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  return startLocked(ctx, id);
}

// Checks run in order under mu_, and the first that fails returns; the dependency, configuration
// and permission checks also record why in the health fields. On success the record goes to
// STARTING and a new session with a fresh token is registered. OnStart and the process launch then
// run outside the lock. The record moves to RUNNING only if nothing changed its state in the
// meantime.
OpStatus Manager::startLocked(const base::Context& ctx, std::string_view id) {
  (void)ctx;  // the code runs under a process context of its own, not the caller's
  std::shared_ptr<const Package> pkg = PackageOf(id);
  if (pkg == nullptr) return OpStatus(kErrNotFound, "not installed or package missing");
  const Manifest& mf = pkg->Manifest;
  auto token = newToken();
  if (!token.ok()) return OpStatus::Plain(std::move(token).error());

  SessionPtr session;
  base::Time started;
  bool wasRollingBack = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return OpStatus(kErrNotFound, "not installed");
    // An existing session on a running or degraded record makes this a successful no-op.
    if (sessions_.count(id) != 0 && (rec->State == kRunning || rec->State == kDegraded)) return {};
    if (!flags_.PluginPlatform) return OpStatus(kErrFlag, "the plugin platform is turned off");
    if (doc_.SafeMode && rec->Tier != kTierOfficial) return OpStatus(kErrState, "safe mode: only official plugins start");
    if (rec->Tier == kTierLocalDevelopment && !flags_.LocalPluginDevelopment)
      return OpStatus(kErrFlag, "local plugin development is turned off");
    if (rec->Tier == kTierCommunity && !flags_.CommunityPlugins)
      return OpStatus(kErrFlag, "community plugins are turned off");
    if (!rec->Revoked.empty()) return OpStatus(kErrRevoked, "withdrawn by the community store: " + rec->Revoked);
    for (const Dependency& dep : mf.Dependencies) {
      // Optional dependencies are skipped. A required one must be RUNNING or DEGRADED, and the
      // first that is not is named in HealthMessage.
      if (dep.Optional) continue;
      const Installed* d = recordLocked(dep.ID);
      if (d != nullptr && (d->State == kRunning || d->State == kDegraded)) continue;
      rec->Health = "waiting_for_dependency";
      rec->HealthMessage = dep.ID;
      saveLocked();
      return OpStatus(kErrState, "waiting for " + dep.ID);
    }
    if (std::vector<std::string> missing = configured(*rec, mf); !missing.empty()) {
      std::string list = fmt::format("{}", fmt::join(missing, ", "));
      rec->Health = "configuration_required";
      rec->HealthMessage = list;
      saveLocked();
      return OpStatus(kErrConfiguration, "needs settings: " + list);
    }
    for (const std::string& perm : mf.Permissions.Required) {
      if (std::find(rec->Granted.begin(), rec->Granted.end(), perm) != rec->Granted.end()) continue;
      rec->Health = "permission_missing";
      rec->HealthMessage = perm;
      saveLocked();
      return OpStatus(kErrPermissionReview, "missing permission " + perm);
    }
    wasRollingBack = rec->State == kRollingBack;
    if (base::Status st = moveState(*rec, kStarting, now()); !st.ok()) return OpStatus(kErrState, st.error().message());
    started = now();
    session = std::make_shared<plugins::Session>(this, pkg, *rec, std::move(token).value());
    {
      std::lock_guard<std::shared_mutex> tokens(tokensMu_);
      // The replaced session's token is removed so it no longer authenticates.
      if (auto old = sessions_.find(id); old != sessions_.end()) byToken_.erase(old->second->Token());
      byToken_[session->Token()] = session;
    }
    sessions_[std::string(id)] = session;
    saveLocked();
  }

  if (hooks_.OnStart) {
    // On failure, fail tears down the session registered above and marks the record failed.
    if (base::Status st = safeCall([&] { hooks_.OnStart(session); }); !st.ok()) {
      fail(id, "start failed: " + st.error().message());
      return OpStatus::Plain(st.error());
    }
  }
  if (mf.Runtime.RunsCode()) {
    if (base::Status st = startProcess(session, pkg); !st.ok()) {
      fail(id, st.error().message());
      return OpStatus(kErrHealth, st.error().message());
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    // A stop or failure during the start has already moved the record on, and it is not
    // overwritten.
    if (rec != nullptr && rec->State == kStarting) {
      (void)moveState(*rec, kRunning, now());
      rec->LastStart = started;
      // After a rollback the rolled-back error stays visible.
      if (!wasRollingBack) rec->LastError.clear();
      auto reported = health_.find(id);
      if (mf.Runtime.Kind == "declarative") {
        rec->Health = "healthy";
        rec->HealthMessage.clear();
      } else if (reported != health_.end() && !(reported->second < started)) {
        // The code reported before this step: its report stands, and moves the record as
        // it would have on a running plugin.
        if (rec->Health != "healthy") (void)moveState(*rec, kDegraded, now());
      } else {
        rec->Health = "starting";
      }
      saveLocked();
    }
  }
  // The time measured includes the hook and the process launch, from the STARTING move to the
  // RUNNING move.
  std::int64_t ms = now().Sub(started).count() / 1000000;
  Metric(id, [ms](Metrics& x) { x.StartupMs = ms; });
  Log(id, mf.Version, "info", "started", "start");
  return {};
}

}  // namespace tarvel::plugins
