/*
 * Builds the manager, loading state.json, and implements the plugin records' readers, logs,
 * counters, settings, permission grants, enable and disable. Every change to a record is made in
 * doc_ under mu_ and written to state.json before mu_ is released. saved_ mirrors what the file
 * last took, and on a failed write the change is undone from saved_ or from the previous record.
 * Slow or outside work, such as opening packages, filling log rings, pushing inbox messages and
 * starting or stopping code, runs after mu_ is released. Lifecycle operations take the plugin's op
 * lock before mu_.
 */
#include "plugins/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "plugins/install.h"
#include "plugins/permissions.h"
#include "plugins/settings.h"

namespace tarvel::plugins {

namespace {

// Linear scan; the lists are a manifest's short permission lists.
bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The first declared setting with that key, or null when the manifest does not declare it.
const Setting* findSetting(const Manifest& m, std::string_view key) {
  for (const Setting& s : m.Settings)
    if (s.Key == key) return &s;
  return nullptr;
}

}  // namespace

Manager::Manager(std::string dir, Host host, plugins::Flags flags, Hooks hooks, base::Logger log,
                 const base::Clock* clock)
    : dir_(std::move(dir)),
      host_(std::move(host)),
      hooks_(std::move(hooks)),
      log_(std::move(log)),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      flags_(flags) {
  // The same rule SetFlags keeps: this switch is off whatever flags was passed in.
  flags_.OpenWrtWriteActions = false;
}

namespace {

// Plugin ids and versions name files and directories under the plugin directory; one
// that is a path of its own ("..", "a/b", a NUL), as a tampered or restored state file
// may hold, could name a path outside it.
bool pathElement(std::string_view s) {
  // For example, "a/b", "..", "" and a name holding a NUL are refused, while "my-plugin" passes.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}
// An empty version names no path element, so it passes.
bool pathSafeVersion(std::string_view v) { return v.empty() || pathElement(v); }
bool pathSafe(const std::string& key, const Installed& r) {
  // A record whose ID differs from its map key could reach another plugin's files, so the ID must
  // be empty or equal to the key.
  return pathElement(key) && (r.ID.empty() || r.ID == key) && pathSafeVersion(r.Version) &&
         pathSafeVersion(r.PreviousVersion);
}
bool pathSafe(const JournalEntry& e) {
  return pathElement(e.ID) && pathSafeVersion(e.From) && pathSafeVersion(e.To) &&
         (!e.PrevRecord || pathSafe(e.ID, *e.PrevRecord));
}

// Drops what pathSafe refuses, each with a warning.
void dropUnsafe(StateDoc& doc, const base::Logger& log) {
  // Erasing through the returned iterator keeps the walk valid while records are dropped.
  for (auto it = doc.Plugins.begin(); it != doc.Plugins.end();) {
    if (pathSafe(it->first, it->second)) {
      ++it;
      continue;
    }
    log.Warn("plugin record with an unusable id or version dropped", {{"plugin", base::QuoteCut(it->first)}});
    it = doc.Plugins.erase(it);
  }
  std::erase_if(doc.Journal, [&](const JournalEntry& e) {
    if (pathSafe(e)) return false;
    log.Warn("plugin journal entry with an unusable id or version dropped", {{"plugin", base::QuoteCut(e.ID)}});
    return true;
  });
}

}  // namespace

base::Result<std::unique_ptr<Manager>> NewManager(std::string dir, Host host, Flags flags, Hooks hooks,
                                                  base::Logger log, const base::Clock* clock) {
  std::unique_ptr<Manager> m(
      new Manager(std::move(dir), std::move(host), flags, std::move(hooks), std::move(log), clock));
  // The directory comes first, so that killLeftovers and later writes find it.
  RETURN_IF_ERROR(base::MkdirAll(m->dir_, 0700));
  // Whatever a plugin of an earlier run left running goes before anything else starts.
  m->killLeftovers();
  const std::string path = base::JoinPath(m->dir_, kStateFile);
  auto bytes = base::ReadFileLimited(path, base::kStateFileMax);
  if (!bytes.ok()) {
    if (base::IsNotExist(bytes.error())) return m;
    // A missing file gives a manager with no plugins and writes nothing. A too_large file falls
    // through to the rename below as unreadable. Any other read error fails, so that nothing
    // overwrites the file.
    if (bytes.error().code() != "too_large") return std::move(bytes).error();
  }
  StateDoc doc;
  base::Status st = bytes.ok() ? base::DecodeJson(*bytes, doc, {.strict = false, .first_value_only = false})
                               : base::Status(bytes.error());
  if (!st.ok()) {
    // Kept under one name beside the new state; a later damage replaces it.
    (void)std::rename(path.c_str(), (path + ".corrupt").c_str());
    m->log_.Error("plugin state was unreadable; plugins start uninstalled (file kept)", {{"err", st.error()}});
    return m;
  }
  // Unsafe records are dropped only in memory; state.json loses them at the next write.
  dropUnsafe(doc, m->log_);
  m->doc_ = std::move(doc);
  // The baseline that commitLocked restores from until the first successful write.
  m->saved_ = m->doc_;
  return m;
}

base::Status Manager::writeStateLocked() {
  // Bumped before writing, whatever the write's outcome, so every Session rereads grants cached at
  // an earlier revision.
  stateRevision_.fetch_add(1, std::memory_order_release);
  return base::WriteFileDurable(base::JoinPath(dir_, kStateFile), EncodeStateDoc(doc_),
                                hooks_.Files != nullptr ? *hooks_.Files : base::DefaultFileOps());
}

void Manager::saveLocked() {
  base::Status st = writeStateLocked();
  if (!st.ok()) {
    log_.Error("plugin state not saved", {{"err", st.error()}});
    // On failure, doc_ keeps the change in memory while saved_ still matches the file.
    return;
  }
  saved_ = doc_;
}

base::Status Manager::commitRecordLocked(Installed& rec, Installed next) {
  // The old record is kept whole, runtime fields included, so that a failed write can put back
  // exactly what was there.
  Installed was = std::exchange(rec, std::move(next));
  base::Status st = writeStateLocked();
  if (st.ok()) {
    saved_ = doc_;
    return st;
  }
  log_.Error("plugin state not saved", {{"err", st.error()}});
  rec = std::move(was);
  return st;
}

base::Status Manager::commitLocked(std::string_view id) {
  base::Status st = writeStateLocked();
  if (st.ok()) {
    saved_ = doc_;
    return st;
  }
  log_.Error("plugin state not saved", {{"err", st.error()}});
  // An empty id means the change was to the developer keys. A record that saved_ has never held
  // stays as changed.
  if (id.empty()) {
    doc_.DevKeys = saved_.DevKeys;
  } else if (auto it = saved_.Plugins.find(std::string(id)); it != saved_.Plugins.end()) {
    if (Installed* rec = recordLocked(id)) *rec = it->second;
  }
  return st;
}

// The pointer stays valid only while mu_ is held and the entry is not erased.
Installed* Manager::recordLocked(std::string_view id) {
  auto it = doc_.Plugins.find(std::string(id));
  return it == doc_.Plugins.end() ? nullptr : &it->second;
}

Flags Manager::Flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flags_;
}

void Manager::SetFlags(plugins::Flags flags) {
  flags.OpenWrtWriteActions = false;
  std::lock_guard<std::mutex> lock(mu_);
  flags_ = flags;
}

bool Manager::SafeMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return doc_.SafeMode;
}

// The records come out in ascending id order because doc_.Plugins is an ordered map.
std::vector<Installed> Manager::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Installed> out;
  out.reserve(doc_.Plugins.size());
  for (const auto& [id, rec] : doc_.Plugins) out.push_back(rec);
  return out;
}

std::optional<Installed> Manager::Get(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = doc_.Plugins.find(std::string(id));
  if (it == doc_.Plugins.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> Manager::Versions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, rec] : doc_.Plugins) out[id] = rec.Version;
  return out;
}

std::shared_ptr<const Package> Manager::PackageOf(std::string_view id) {
  // The record is copied so that the stored package can be opened from disk without holding mu_.
  Installed rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = packages_.find(id); it != packages_.end()) return it->second;
    const Installed* r = recordLocked(id);
    if (r == nullptr) return nullptr;
    rec = *r;
  }
  auto opened = openStored(dir_, rec.ID, rec.Version);
  if (!opened.ok()) return nullptr;
  // The tier comes from the record, since the stored package is not verified again.
  opened->Tier = rec.Tier;
  auto pkg = std::make_shared<const Package>(std::move(opened).value());
  std::lock_guard<std::mutex> lock(mu_);
  // Another caller may have cached it meanwhile; the first one stays.
  auto [it, inserted] = packages_.emplace(rec.ID, pkg);
  return it->second;
}

std::vector<LogEntry> Manager::Logs(std::string_view id) const {
  std::shared_ptr<LogRing> ring;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = logs_.find(id);
    if (it == logs_.end()) return {};
    ring = it->second;
  }
  // The ring is copied out first so that List runs under the ring's own lock only.
  return ring->List();
}

Metrics Manager::MetricsOf(std::string_view id) const {
  std::lock_guard<std::mutex> lock(metricsMu_);
  auto it = metrics_.find(id);
  if (it == metrics_.end()) return Metrics{};
  // metricsMu_ first, then the cell's lock, the order the header sets.
  std::lock_guard<std::mutex> cell(it->second->mu);
  return it->second->counters;
}

void Manager::Log(std::string_view id, std::string_view version, std::string_view level, std::string_view message,
                  std::string_view op, std::string_view correlation) {
  std::shared_ptr<LogRing> ring;
  base::Time at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = logs_.find(id);
    if (it == logs_.end()) it = logs_.emplace(std::string(id), std::make_shared<LogRing>()).first;
    ring = it->second;
    // The stamp is taken under mu_; the ring, made on the plugin's first entry, is filled after
    // mu_ is released.
    at = now();
  }
  ring->Add(at, id, version, level, message, op, correlation);
}

void Manager::Audit(std::string_view id, std::string_view message, std::string_view op) {
  std::string version;
  // Get releases mu_ before Log takes it again, so the lock is never held twice.
  if (auto rec = Get(id)) version = rec->Version;
  Log(id, version, "warn", message, op);
}

std::shared_ptr<MetricsCell> Manager::metricsCell(std::string_view id) {
  std::lock_guard<std::mutex> lock(metricsMu_);
  auto it = metrics_.find(id);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(id), std::make_shared<MetricsCell>()).first;
  return it->second;
}

void Manager::Metric(std::string_view id, const std::function<void(Metrics&)>& update) {
  std::shared_ptr<MetricsCell> cell = metricsCell(id);
  std::lock_guard<std::mutex> lock(cell->mu);
  update(cell->counters);
}

Report Manager::Report(std::string_view bytes) const {
  KeyTable keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The keys are copied under mu_, and the package is read and verified without it.
    keys.insert(doc_.DevKeys.begin(), doc_.DevKeys.end());
  }
  return ReportPackage(bytes, keys);
}

OpStatus Manager::SetSettings(std::string_view id, const std::map<std::string, base::Json>& values) {
  auto pkg = PackageOf(id);
  if (pkg == nullptr) return OpStatus(kErrNotFound, "not installed");
  // Read once, so every value of this call is checked against the same setting.
  const bool loopback = AllowLoopbackLAN.load();
  // Every value is checked before any is stored, so a refused call changes nothing. For example,
  // {"host": ok, "token": a secret} is refused on "token" and neither is written.
  for (const auto& [key, value] : values) {
    const Setting* s = findSetting(pkg->Manifest, key);
    if (s == nullptr || s->Type == "secret")
      return OpStatus(kErrConfiguration, "setting " + key + " cannot be set here");
    if (base::Status st = checkSettingValue(*s, value, loopback); !st.ok())
      return OpStatus(kErrConfiguration, st.error().message());
  }
  SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return OpStatus(kErrNotFound, "not installed");
    for (const auto& [key, value] : values) rec->Settings[key] = value;
    if (base::Status st = commitLocked(id); !st.ok())
      return OpStatus(kErrSave, "could not save the settings: " + st.error().message());
    // Only the session pointer is taken here; the message is pushed after mu_ is released.
    if (auto it = sessions_.find(id); it != sessions_.end()) session = it->second;
  }
  if (session != nullptr) {
    base::Json payload = base::Json::Object();
    // Session::Settings reads the record under mu_, which is why this runs outside the block
    // above. The whole settings map is sent, not just the changed keys.
    for (auto& [key, value] : session->Settings()) payload.Set(key, std::move(value));
    auto rid = randID();
    // If randID fails, the message id is just "settings-".
    session->Push("settings-" + (rid.ok() ? *rid : std::string()), "settings", now(), std::move(payload));
  }
  return {};
}

base::Status Manager::MarkSecret(std::string_view id, std::string_view key, bool set) {
  std::lock_guard<std::mutex> lock(mu_);
  Installed* rec = recordLocked(id);
  if (rec == nullptr) return base::Ok();
  // Erase then add keeps each key once, and sorting makes the list independent of the order of
  // calls.
  std::erase(rec->SecretKeys, key);
  if (set) rec->SecretKeys.emplace_back(key);
  std::sort(rec->SecretKeys.begin(), rec->SecretKeys.end());
  return commitLocked(id);
}

OpStatus Manager::SetPermission(std::string_view id, std::string_view permission, bool grant) {
  auto pkg = PackageOf(id);
  if (pkg == nullptr) return OpStatus(kErrNotFound, "not installed");
  const std::string perm(permission);
  const PermissionSet& declared = pkg->Manifest.Permissions;
  // Only a required permission refuses a revoke; revoking any other name passes the checks.
  if (has(declared.Required, perm) && !grant)
    return OpStatus(kErrPermissionReview, perm + " is required: disable or uninstall the plugin instead");
  if (grant) {
    if (!has(declared.Optional, perm))
      return OpStatus(kErrPermissionReview, perm + " is not an optional permission of this plugin");
    bool experimental = experimentalActionPermissions().count(perm) != 0;
    // Flags() takes mu_, so it runs here, before the block below locks it.
    if (neverGrantedPermissions().count(perm) != 0 || (experimental && !Flags().ExperimentalPluginActions))
      return OpStatus(kErrFlag, perm + " is not available");
  }
  std::string version;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return OpStatus(kErrNotFound, "not installed");
    // Erasing first keeps a grant listed once; a new grant goes to the end of the list.
    std::erase(rec->Granted, perm);
    if (grant) rec->Granted.push_back(perm);
    if (base::Status st = commitLocked(id); !st.ok())
      return OpStatus(kErrSave, "could not save the permission: " + st.error().message());
    version = rec->Version;
  }
  // Logged after mu_ is released, since log entries are never added under it.
  Log(id, version, "info", fmt::format("permission {} {} by the owner", perm, grant ? "granted" : "revoked"),
      "permission");
  return {};
}

OpStatus Manager::Enable(const base::Context& ctx, std::string_view id) {
  // The op lock comes before mu_. It is recursive, so startLocked can take it again.
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return OpStatus(kErrNotFound, "not installed");
    Installed next = *rec;
    next.Enabled = true;
    // moveState's refusal is ignored; only a DISABLED record changes state here.
    if (next.State == kDisabled) (void)moveState(next, kInstalled, now());
    if (base::Status st = commitRecordLocked(*rec, std::move(next)); !st.ok())
      return OpStatus(kErrSave, "could not save the plugin state: " + st.error().message());
  }
  // The start runs after mu_ is released, still under the op lock.
  return startLocked(ctx, id);
}

OpStatus Manager::Disable(std::string_view id) {
  auto op = opLock(id);
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  {
    // The owner's choice is on disk before the plugin stops: a write that fails leaves it running.
    std::lock_guard<std::mutex> lock(mu_);
    Installed* rec = recordLocked(id);
    if (rec == nullptr) return OpStatus(kErrNotFound, "not installed");
    // The copy checks that the record can reach DISABLED (through STOPPED when allowed) before
    // anything changes. An UNINSTALLING record is refused while its plugin keeps running.
    Installed probe = *rec;  // where stopping leaves it
    if (lifecycleAllows(probe.State, kStopped)) probe.State = kStopped;
    if (base::Status st = moveState(probe, kDisabled, now()); !st.ok()) return OpStatus(kErrState, st.error().message());
    Installed next = *rec;
    next.Enabled = false;
    if (base::Status st = commitRecordLocked(*rec, std::move(next)); !st.ok())
      return OpStatus(kErrSave, "could not save the plugin state: " + st.error().message());
  }
  // Stops the code with mu_ released; the record is looked up again afterwards.
  stopLocked(id);
  std::lock_guard<std::mutex> lock(mu_);
  Installed* rec = recordLocked(id);
  if (rec == nullptr) return OpStatus(kErrNotFound, "not installed");
  Installed next = *rec;
  if (base::Status st = moveState(next, kDisabled, now()); !st.ok()) return OpStatus(kErrState, st.error().message());
  next.Health = "stopped";
  *rec = std::move(next);
  // A failed write here is only logged; the record stays DISABLED in memory.
  saveLocked();
  return {};
}

}  // namespace tarvel::plugins
