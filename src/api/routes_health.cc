// The health routes: GET /api/v1/health, the device health report, for every signed-in
// caller; and the system checkup for the administrator: GET /api/v1/system/checkup runs
// the checks, POST .../fix applies one fix, PUT .../settings switches automatic fixing.
//
// The checks run on every request within 20 seconds and keep nothing but the last
// result in memory; only the settings route writes system_checkup.json.
#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/health.h"
#include "api/modules.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "haadmin/admin.h"
#include "ha/client.h"
#include "live/spatial_auto.h"
#include "setup/store.h"
#include "setup/versions.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// File name that sysckFile joins onto the setup directory; loadLocked reads the settings from it
// and SetAutoFix writes them to it.
constexpr const char kCheckupFile[] = "system_checkup.json";
// 4 << 20 is 4194304 bytes (4 MiB), the cap passed to ReadFileLimited; when that read fails,
// loadLocked keeps the default settings.
constexpr std::size_t kCheckupFileMax = 4 << 20;
// One deadline covers the whole of sysckRun, including the Home Assistant config-entry request and
// the agent query, so a slow check can leave less time for the later ones.
constexpr auto kRunLimit = std::chrono::seconds(20);
constexpr auto kFixLimit = std::chrono::seconds(30);
// Only failed notices younger than 24 hours count toward the "push" item.
constexpr auto kPushWindow = std::chrono::hours(24);
// Error text for every fix name sysckFix does not perform itself, such as the
// "link:#/system/notify" fix of the push item; sysckFixAPI turns it into a 409 fix_failed reply.
constexpr const char kFixedOnPage[] = "this one is fixed on its page";

using health::CheckItem;

// The allocator's live chunks and mapped blocks, MiB.
double heapInUseMB() {
  // uordblks is the byte count of allocated chunks and hblkhd the bytes in mmapped blocks, so
  // 3145728 + 1048576 bytes report as 4.0 MiB.
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / 1048576.0;
}

// An absent value, or one Double() cannot read, counts as 0, so a missing usedPercent is reported
// as 0% used.
double numberOr0(const base::Json* v) {
  if (v == nullptr) return 0;
  return v->Double().value_or(0);
}

// Pads to two characters for the paused-rule time: 7 gives "07" and 23 gives "23".
std::string twoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }


// The Home Assistant items: the failed configuration entries, or one "integrations"
// item when none failed; nothing when the entries cannot be read.
void integrationItems(Server& s, const base::Context& ctx, std::vector<CheckItem>& items) {
  base::Json entries;
  // When the request fails or the answer is not an array, nothing is added, so the checkup shows
  // neither failed entries nor the "integrations" ok item.
  if (!s.ha->REST(ctx, "GET", "/api/config/config_entries/entry", nullptr, &entries).ok() || !entries.is_array())
    return;
  bool failed = false;
  for (const base::Json& e : entries.items()) {
    if (!e.is_object()) continue;
    const base::Json* disabled = e.Find("disabled_by");
    // Entries disabled by anyone are skipped, whatever their state.
    if (disabled != nullptr && !disabled->is_null()) continue;
    const std::string& state = e["state"].string_value();
    // Only these three states count as failed; every other state, such as a loaded entry, adds
    // nothing.
    if (state != "setup_error" && state != "setup_retry" && state != "failed_unload") continue;
    const std::string& id = e["entry_id"].string_value();
    // One warn item per failed entry; its fix "reload:<entry_id>" is what sysckFix turns into a
    // reload POST for that entry.
    items.push_back({"integration:" + id,
                     "warn",
                     "ck_integration",
                     {{"n", base::Json(e["title"].string_value())}, {"s", base::Json(state)}},
                     "reload:" + id,
                     true});
    failed = true;
  }
  // The count covers every element of the array, including disabled and non-object ones: 6 entries
  // with 1 disabled and none failed give n = 6.
  if (!failed)
    items.push_back({"integrations",
                     "ok",
                     "ck_integrations_ok",
                     {{"n", base::Json(static_cast<std::int64_t>(entries.items().size()))}},
                     "",
                     false});
}

struct FixBody {
  std::string Fix;
};
void jsonFields(base::JsonRecord& r, FixBody& b) { r.Name("api.checkupFix").Field("fix", b.Fix); }

struct SettingsBody {
  bool AutoFix = false;
};
void jsonFields(base::JsonRecord& r, SettingsBody& b) { r.Name("api.checkupSettings").Field("autoFix", b.AutoFix); }

// Device health report for any caller with read scope; answered with notReady when the store is
// absent or the report cannot be built.
void healthGet(Server& s, base::ResponseWriter& w, base::Request&) {
  if (s.store == nullptr) {
    (void)notReady(w, base::Error(store::Store::kNotLoaded));
    return;
  }
  base::Result<HealthReport> rep = healthReport(*s.store);
  if (!rep.ok()) {
    (void)notReady(w, rep.error());
    return;
  }
  writeJSON(w, 200, *rep);
}

// Runs every check afresh on each request. The items are sorted before SetLast stores them, so
// Last() returns them in the same order as this reply.
void sysckGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kRunLimit);
  std::vector<CheckItem> items = sysckRun(s, ctx);
  // The context is cancelled as soon as the checks finish; everything after this uses only memory
  // and the settings file.
  cancel();
  health::sortItems(items);
  const std::string path = sysckFile(s);
  // The first Settings call in the process reads the settings file; later calls return the copy
  // held in memory.
  health::CheckSettings settings = s.sysck.Settings(path);
  s.sysck.SetLast(items, s.wallNow());
  // Counts only "bad" and "warn"; items with other statuses, such as "ok", count in neither.
  int bad = 0, warn = 0;
  for (const CheckItem& it : items) {
    if (it.Status == "bad") bad++;
    if (it.Status == "warn") warn++;
  }
  // Without a Setup, canApply is false and apply is a default-constructed setup::Apply.
  const bool canApply = s.Setup && s.Setup->CanApply();
  const setup::Apply apply = s.Setup ? s.Setup->ApplyStatus() : setup::Apply{};
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("apply", apply)
        .Field("autoFix", settings.AutoFix)
        .Field("bad", bad)
        .Field("canApply", canApply)
        .Field("items", items)
        .Field("samples", settings.Samples)
        .Field("warn", warn);
    jw.EndObject();
  });
}

void sysckFixAPI(Server& s, base::ResponseWriter& w, base::Request& req) {
  FixBody body;
  if (!decode(w, req, body)) return;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kFixLimit);
  base::Status st = sysckFix(s, ctx, body.Fix);
  cancel();
  // Every failure becomes a 409, including an unknown fix name and a failed reload request to Home
  // Assistant.
  if (!st.ok()) {
    writeError(w, 409, "fix_failed", st.error().message());
    return;
  }
  // Only a successful fix is logged, together with the caller's name.
  s.log.Info("checkup: fix asked", {{"fix", body.Fix}, {"by", callerName(req)}});
  writeTrue(w, 202, "ok");
}

void sysckSettings(Server& s, base::ResponseWriter& w, base::Request& req) {
  SettingsBody body;
  if (!decode(w, req, body)) return;
  // The reply carries the value now held in memory, which stays in place even when the durable
  // write failed.
  const bool on = s.sysck.SetAutoFix(sysckFile(s), body.AutoFix);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("autoFix", on);
    jw.EndObject();
  });
}

}  // namespace

// Loads the settings on the first call only (see loadLocked) and returns a copy made under the
// lock.
health::CheckSettings SystemCheckup::Settings(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked(path);
  return settings_;
}

// Replaces the previous result entirely; only the latest run and its time are kept.
void SystemCheckup::SetLast(std::vector<health::CheckItem> items, base::Time at) {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = std::move(items);
  lastRun_ = at;
}

std::vector<health::CheckItem> SystemCheckup::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

base::Time SystemCheckup::LastRun() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRun_;
}

// The new value is written to path only when path is non-empty; the return value always equals on.
bool SystemCheckup::SetAutoFix(const std::string& path, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked(path);
  settings_.AutoFix = on;
  if (!path.empty()) {
    // A failed write leaves the setting in memory for the rest of the process.
    if (base::Result<std::string> text = base::ToJson(settings_); text.ok()) (void)base::WriteFileDurable(path, *text);
  }
  return settings_.AutoFix;
}

// The caller must hold mu_. loaded_ is set before the read, so a missing, unreadable or oversized
// file is tried only once. Only the path of the first call is ever read; a later call with a
// different path gets the settings already loaded.
void SystemCheckup::loadLocked(const std::string& path) {
  if (loaded_) return;
  loaded_ = true;
  // The defaults are in place before the read, so a failed read leaves exactly these defaults.
  settings_ = health::CheckSettings{};
  if (path.empty()) return;
  if (base::Result<std::string> text = base::ReadFileLimited(path, kCheckupFileMax); text.ok())
    settings_ = health::decodeCheckSettings(*text);
}

// An empty result means no setup directory: the settings then live only in memory and are never
// read from or written to a file.
std::string sysckFile(const Server& s) {
  if (!s.Setup || s.Setup->Dir().empty()) return "";
  return base::JoinPath(s.Setup->Dir(), kCheckupFile);
}

// Items are appended in a fixed order (ha, agent, backup, update, restart, integrations, rules,
// push, growth); sysckGet sorts them afterwards.
std::vector<CheckItem> sysckRun(Server& s, const base::Context& ctx) {
  std::vector<CheckItem> items;
  // Computed once: it sets the ha item and decides whether the integration entries are fetched at
  // all.
  const bool haUp = s.ha != nullptr && s.ha->Connected();
  items.push_back(haUp ? CheckItem{"ha", "ok", "ck_ha_ok", {}, "", false}
                       : CheckItem{"ha", "bad", "ck_ha_down", {}, "restart-ha", false});

  // Without an AgentURL there is no agent, disk or memory item at all.
  if (!s.cfg.AgentURL.empty()) {
    std::optional<base::Json> doc = moduleAgent(s, ctx);
    if (!doc) {
      items.push_back({"agent", "warn", "ck_agent_down", {}, "link:#/system/restart", false});
    } else {
      items.push_back({"agent", "ok", "ck_agent_ok", {}, "", false});
      const base::Json* storage = doc->Find("storage");
      // Only the first storage entry is checked, and only when it is an object.
      if (storage != nullptr && storage->is_array() && !storage->items().empty() && storage->items()[0].is_object())
        items.push_back(health::diskItem(numberOr0(storage->items()[0].Find("usedPercent"))));
      const base::Json* memory = doc->Find("memory");
      if (memory != nullptr && memory->is_object()) items.push_back(health::memoryItem(numberOr0(memory->Find("usedPercent"))));
    }
  }

  // The backup item appears only when the setup store can apply jobs.
  if (s.Setup && s.Setup->CanApply()) {
    std::optional<base::Time> newest;
    for (const setup::Backup& b : s.Setup->Backups())
      if (!b.Time.IsZero() && (!newest || b.Time > *newest)) newest = b.Time;
    items.push_back(health::backupItem(newest, s.wallNow()));
  }

  const std::string latest = s.releases().cachedLatest();
  // An empty cached version, or one no newer than the running version, gives the ok item with the
  // running version.
  if (!latest.empty() && setup::newerVersion(s.cfg.Version, latest))
    items.push_back({"update", "warn", "ck_update", {{"v", base::Json(latest)}}, "update", false});
  else
    items.push_back({"update", "ok", "ck_update_ok", {{"v", base::Json(s.cfg.Version)}}, "", false});

  if (s.haAdmin && s.haAdmin->integrations().restartRequired.load())
    items.push_back({"ha-restart", "warn", "ck_ha_restart", {}, "restart-ha", false});

  if (haUp) integrationItems(s, ctx, items);

  if (s.Rules) {
    std::map<std::string, std::string> names;
    // Suspended rules missing from the list get an empty name, because operator[] inserts "" for
    // them.
    for (const live::SpatialRule& r : s.Rules->List().first) names[r.ID] = r.Name;
    for (const auto& [id, until] : s.Rules->Suspended()) {
      // The pause end is shown as hours and minutes only, such as 9:05 shown as "09:05"; the date
      // is dropped.
      const base::Time::Civil c = until.ToCivil();
      items.push_back({"rule:" + id,
                       "warn",
                       "ck_rule_paused",
                       {{"n", base::Json(names[id])}, {"t", base::Json(twoDigits(c.hour) + ":" + twoDigits(c.minute))}},
                       "resume:" + id,
                       false});
    }
  }

  {
    // Uses the notification clock, not wallNow, to measure the 24-hour window.
    const base::Time now = notifyNow(s);
    std::int64_t failed = 0;
    for (const notify::LogEntry& e : s.notices.notifier(s.setupDir).Log())
      if (e.Status == "failed" && now.Sub(e.At) < kPushWindow) failed++;
    if (failed > 0) items.push_back({"push", "warn", "ck_push_failed", {{"n", base::Json(failed)}}, "link:#/system/notify", false});
  }

  // growthItem receives the stored samples and the current heap size from heapInUseMB.
  items.push_back(health::growthItem(s.sysck.Settings(sysckFile(s)).Samples, heapInUseMB()));
  return items;
}

base::Status sysckFix(Server& s, const base::Context& ctx, const std::string& fix) {
  // These four fixes are passed by name to the setup store as a job request; a failed request
  // returns its error.
  if (fix == "backup" || fix == "housekeeping" || fix == "update" || fix == "restart-ha") {
    base::Result<setup::Apply> queued = setup::StoreOr(s.Setup).Request(fix);
    if (!queued.ok()) return queued.error();
    return base::Ok();
  }
  // "reload:" is 7 characters, so size > 7 requires a non-empty entry id; a bare "reload:" falls
  // through to kFixedOnPage.
  if (fix.starts_with("reload:") && fix.size() > 7) {
    if (s.ha == nullptr) return base::Error(ha::kNotConnected);
    // The entry id is path-escaped before it goes into the URL, so it cannot add path segments.
    const std::string path = "/api/config/config_entries/entry/" + base::PathEscape(fix.substr(7)) + "/reload";
    return s.ha->REST(ctx, "POST", path, nullptr, nullptr);
  }
  if (fix.starts_with("resume:") && fix.size() > 7) {
    // Passes a zero Time as the new suspension end; without Rules the fix still reports success.
    if (s.Rules) s.Rules->Suspend(fix.substr(7), base::Time{});
    return base::Ok();
  }
  return base::Error(kFixedOnPage);
}

void routeHealth(Router& r, Server& s) {
  // The health report needs read scope; all three checkup routes need admin scope.
  r.Handle("GET /api/v1/health", guardedRoute(s, auth::kScopeRead, healthGet));
  r.Handle("GET /api/v1/system/checkup", guardedRoute(s, auth::kScopeAdmin, sysckGet));
  r.Handle("POST /api/v1/system/checkup/fix", guardedRoute(s, auth::kScopeAdmin, sysckFixAPI));
  r.Handle("PUT /api/v1/system/checkup/settings", guardedRoute(s, auth::kScopeAdmin, sysckSettings));
}

}  // namespace tarvel::api
