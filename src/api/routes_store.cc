// The plugin store: the owner's routes for the installed plugins, their settings, logs
// and counters. Every handler acts through the plugin manager (Server::Plugins) and
// answers 503 "unavailable" while the hub runs without one; lifecycle refusals are
// answered by writeInstallError with the status of their code.
#include <map>
#include <string>

#include "api/reply.h"
#include "api/server.h"
#include "auth/principal.h"
#include "plugins/manager.h"
#include "plugins/permissions.h"
#include "plugins/settings.h"

namespace tarvel::api {

namespace {

using RouteFn = void (*)(Server&, base::ResponseWriter&, base::Request&);

// The manager, or null after answering 503.
plugins::Manager* pluginsReady(Server& s, base::ResponseWriter& w) {
  if (s.Plugins == nullptr) {
    writeError(w, 503, "unavailable", "the plugin runtime is not running");
    return nullptr;
  }
  return s.Plugins.get();
}

int installErrorStatus(std::string_view code) {
  static const std::map<std::string_view, int> kStatus = {
      {plugins::kErrPackage, 422},    {plugins::kErrCompatibility, 409},       {plugins::kErrPermissionReview, 428},
      {plugins::kErrPermissionEscalation, 428}, {plugins::kErrConfiguration, 422}, {plugins::kErrExists, 409},
      {plugins::kErrNotFound, 404},   {plugins::kErrState, 409},               {plugins::kErrHealth, 502},
      {plugins::kErrFlag, 403},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? 400 : it->second;
}

// The one reply for a failed lifecycle operation: a refusal with the status of its code
// and all four members (written here, since the record's own form leaves empty lists
// out), any other error 502 "failed".
void writeInstallError(base::ResponseWriter& w, const plugins::OpStatus& st) {
  const plugins::InstallError* e = st.refusal();
  if (e == nullptr) {
    writeError(w, 502, "failed", st.Text());
    return;
  }
  writeJSONWith(w, installErrorStatus(e->Code), [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("error");
    jw.BeginObject();
    jw.Field("code", e->Code);
    jw.Field("message", e->Message);
    jw.Field("reasons", e->Reasons);
    jw.Field("permissions", e->Perms);
    jw.EndObject();
    jw.EndObject();
  });
}

// The catalog entries of permission ids, in the given order; unknown ids are left out.
void writePermissionEntries(base::JsonWriter& jw, const std::vector<std::string>& ids) {
  jw.BeginArray();
  for (const std::string& id : ids) {
    const plugins::PermissionDef* def = plugins::permissionCatalog().Find(id);
    if (def == nullptr) continue;
    jw.BeginObject();
    jw.Field("id", id);
    jw.Field("label", def->Label);
    jw.Field("explain", def->Explain);
    jw.Field("sensitivity", def->Sensitivity);
    jw.Field("data", def->Data);
    jw.Field("acts", def->Acts);
    jw.EndObject();
  }
  jw.EndArray();
}

// The members of the installed-plugin record, inside an object the caller opened and
// closes: the stored record, the manifest's parts when its package opens, and the
// settings with every secret that has a value as a reference.
void writeInstalledMembers(base::JsonWriter& jw, plugins::Manager& m, const plugins::Installed& rec) {
  jw.Field("id", rec.ID);
  jw.Field("version", rec.Version);
  jw.Field("previousVersion", rec.PreviousVersion);
  jw.Field("tier", rec.Tier);
  jw.Field("source", rec.Source);
  jw.Field("state", rec.State);
  jw.Field("enabled", rec.Enabled);
  jw.Field("health", rec.Health);
  jw.Field("healthMessage", rec.HealthMessage);
  jw.Field("lastStart", rec.LastStart);
  jw.Field("lastError", rec.LastError);
  jw.Field("errorCount", rec.ErrorCount);
  jw.Field("restartCount", rec.RestartCount);
  jw.Field("granted", rec.Granted);
  jw.Field("installedAt", rec.InstalledAt);
  if (!rec.Revoked.empty()) {
    jw.Field("withdrawn", rec.Revoked);
    if (!rec.RevokedReason.empty()) jw.Field("withdrawnReason", rec.RevokedReason);
  }
  if (auto pkg = rec.ID.empty() ? nullptr : m.PackageOf(rec.ID)) {
    const plugins::Manifest& mf = pkg->Manifest;
    jw.Field("name", mf.Name);
    jw.Field("summary", mf.Description);
    jw.Field("icon", mf.Icon);
    jw.Field("category", mf.Category);
    jw.Field("views", mf.UI);
    jw.Key("optionalPermissions");
    writePermissionEntries(jw, mf.Permissions.Optional);
    jw.Key("requiredPermissions");
    writePermissionEntries(jw, mf.Permissions.Required);
    jw.Field("settingsSchema", mf.Settings);
    jw.Key("runtime");
    jw.BeginObject();
    jw.Field("kind", mf.Runtime.Kind);
    jw.Field("target", mf.Runtime.Target);
    jw.EndObject();
    jw.Field("disclosure", mf.Disclosure);
    jw.Field("templates", static_cast<std::int64_t>(mf.Templates.size()));
    jw.Field("skills", static_cast<std::int64_t>(mf.Skills.size()));
  }
  jw.Field("settings", plugins::shownSettings(rec));
}

void writeInstalled(base::JsonWriter& jw, plugins::Manager& m, const plugins::Installed& rec) {
  jw.BeginObject();
  writeInstalledMembers(jw, m, rec);
  jw.EndObject();
}

void installedList(Server& s, base::ResponseWriter& w, base::Request&) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::vector<plugins::Installed> list = m->List();
  bool safeMode = m->SafeMode();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("plugins");
    jw.BeginArray();
    for (const plugins::Installed& rec : list) writeInstalled(jw, *m, rec);
    jw.EndArray();
    jw.Field("safeMode", safeMode);
    jw.EndObject();
  });
}

void installedGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::optional<plugins::Installed> rec = m->Get(req.PathValue("id"));
  if (!rec) {
    writeError(w, 404, "not_found", "not installed");
    return;
  }
  auto pkg = m->PackageOf(rec->ID);
  std::int64_t quota = pkg != nullptr ? plugins::storageQuota(pkg->Manifest.Storage.QuotaKB) : plugins::kDefaultStorageQuota;
  plugins::StorageHealth storage = plugins::Storage(m->Dir(), rec->ID, quota).Health();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeInstalledMembers(jw, *m, *rec);
    jw.Field("storage", storage);
    // The hub keeps no spatial automations yet, so no plugin owns one.
    jw.Key("automations");
    jw.BeginArray();
    jw.EndArray();
    jw.EndObject();
  });
}

void installedSettings(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::map<std::string, base::Json> values;
  if (base::Status st = readBody(req, values); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const std::string id = req.PathValue("id");
  if (plugins::OpStatus st = m->SetSettings(id, values); !st.ok()) {
    writeInstallError(w, st);
    return;
  }
  plugins::Installed rec = m->Get(id).value_or(plugins::Installed{});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("installed");
    writeInstalled(jw, *m, rec);
    jw.EndObject();
  });
}

void installedLogs(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::vector<plugins::LogEntry> logs = m->Logs(req.PathValue("id"));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("logs", logs);
    jw.EndObject();
  });
}

void installedMetrics(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  plugins::Metrics metrics = m->MetricsOf(req.PathValue("id"));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("metrics", metrics);
    jw.EndObject();
  });
}

}  // namespace

void routeStore(Router& r, Server& s) {
  auto admin = [&s](RouteFn fn) {
    return s.need(auth::kScopeAdmin, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); });
  };
  r.Handle("GET /api/v1/store/installed", admin(installedList));
  r.Handle("GET /api/v1/store/installed/{id}", admin(installedGet));
  r.Handle("PUT /api/v1/store/installed/{id}/settings", admin(installedSettings));
  r.Handle("GET /api/v1/store/installed/{id}/logs", admin(installedLogs));
  r.Handle("GET /api/v1/store/installed/{id}/metrics", admin(installedMetrics));
}

}  // namespace tarvel::api
