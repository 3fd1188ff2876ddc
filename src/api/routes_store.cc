// The plugin store: the owner's routes for the installed plugins, their lifecycle (the
// owner's rollback among them) and uninstall, settings, logs and counters, and local
// plugin development (the switch, developer keys and installing or updating a
// developer's package). Every handler acts through the plugin manager
// (Server::Plugins) and answers 503 "unavailable" while the hub runs without one;
// lifecycle refusals are answered by writeInstallError with the status of their code.
#include <chrono>
#include <map>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/principal.h"
#include "base/files.h"
#include "plugins/flags.h"
#include "plugins/lifecycle.h"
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

// {"installed": record} of the plugin as it now stands (a zero record when it is gone),
// with "warning" when given.
void writeInstalledReply(base::ResponseWriter& w, plugins::Manager& m, const std::string& id,
                         const std::string& warning = "") {
  plugins::Installed rec = m.Get(id).value_or(plugins::Installed{});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("installed");
    writeInstalled(jw, m, rec);
    if (!warning.empty()) jw.Field("warning", warning);
    jw.EndObject();
  });
}

std::string callerName(const base::Request& req) {
  const auth::Principal* p = principal(req);
  return p != nullptr ? p->Name : "";
}

constexpr std::chrono::seconds kLifecycleTimeout{60};
constexpr std::chrono::seconds kInstallTimeout{120};
constexpr std::size_t kPackageBodyMax = 67108864;

void installedOp(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id");
  const std::string op = req.PathValue("op");
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kLifecycleTimeout);
  plugins::OpStatus st;
  if (op == "start") {
    st = m->Start(ctx, id);
  } else if (op == "stop") {
    m->Stop(id);
  } else if (op == "enable") {
    st = m->Enable(ctx, id);
  } else if (op == "disable") {
    st = m->Disable(id);
  } else if (op == "restart") {
    st = m->Restart(ctx, id);
  } else if (op == "rollback") {
    st = m->Rollback(ctx, id).Status;
  } else {
    release();
    writeError(w, 404, "not_found", "unknown operation");
    return;
  }
  release();
  if (!st.ok()) {
    writeInstallError(w, st);
    return;
  }
  s.log.Info("plugin " + op, {{"plugin", id}, {"by", callerName(req)}});
  writeInstalledReply(w, *m, id);
}

// Whether an uninstall removes the plugin's data: deleteData=1 always; otherwise only a
// plugin whose package opens, whose manifest does not say "ask", and for which the owner
// did not send deleteData=0.
bool deletesData(const std::string& deleteData, const plugins::Package* pkg) {
  if (deleteData == "1") return true;
  if (pkg == nullptr || pkg->Manifest.Storage.OnUninstall == "ask") return false;
  return deleteData != "0";
}

void installedUninstall(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id");
  auto pkg = m->PackageOf(id);
  const bool deleteData = deletesData(req.Query("deleteData"), pkg.get());
  plugins::Manager::UninstallResult got = m->Uninstall(id, deleteData);
  if (!got.Status.ok()) {
    writeInstallError(w, got.Status);
    return;
  }
  s.log.Info("plugin uninstalled", {{"plugin", id}, {"by", callerName(req)}, {"deleteData", deleteData}});
  writeJSON(w, 200, got.Report);
}

// {"enabled", "keys" (enrolled key ids, ascending), "safeMode"}.
void writeDevStatus(base::ResponseWriter& w, plugins::Manager& m) {
  std::vector<std::string> keys;
  for (const auto& [id, key] : m.DevKeys()) keys.push_back(id);
  bool enabled = m.Flags().LocalPluginDevelopment;
  bool safeMode = m.SafeMode();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enabled", enabled);
    jw.Field("keys", keys);
    jw.Field("safeMode", safeMode);
    jw.EndObject();
  });
}

void devStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  if (plugins::Manager* m = pluginsReady(s, w)) writeDevStatus(w, *m);
}

struct EnabledBody {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, EnabledBody& x) { r.Name("api.EnabledBody").Field("enabled", x.Enabled); }

void devSetEnabled(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  EnabledBody body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body: {enabled}");
    return;
  }
  plugins::Flags flags = m->Flags();
  flags.LocalPluginDevelopment = body.Enabled;
  m->SetFlags(flags);
  // The switches stay as set when the file cannot be written; they are read from it at
  // the next start.
  if (!s.setupDir.empty())
    if (auto text = base::ToJson(m->Flags(), base::JsonWriteOptions{.indent = 1}); text.ok())
      (void)base::WriteFileDurable(base::JoinPath(s.setupDir, plugins::kPluginFlagsFile), *text);
  writeDevStatus(w, *m);
}

struct DevKeyBody {
  std::string KeyID;
  std::string PublicKey;
};
void jsonFields(base::JsonRecord& r, DevKeyBody& x) {
  r.Name("api.DevKeyBody").Field("keyId", x.KeyID).Field("publicKey", x.PublicKey);
}

void devEnroll(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  DevKeyBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (base::Status st = m->EnrollDevKey(body.KeyID, body.PublicKey); !st.ok()) {
    writeError(w, 403, "refused", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enrolled", body.KeyID);
    jw.EndObject();
  });
}

// An update of an installed plugin by a developer's package: the new required
// permissions are approved with approveUpdate=1, force=1 lets a development package
// replace its own version. 200 with the record, "updated" and the permission changes; 502
// with the error beside the record when the update was rolled back; any other refusal as
// its lifecycle error.
void devUpdate(base::ResponseWriter& w, base::Request& req, const base::Context& ctx, plugins::Manager& m,
               std::string_view bytes, const plugins::Package& next, const std::string& id) {
  plugins::PermissionDiff changes;
  if (auto old = m.PackageOf(id)) changes = plugins::DiffPermissions(old->Manifest, next.Manifest);
  std::vector<std::string> approved;
  if (req.Query("approveUpdate") == "1") approved = next.Manifest.Permissions.Required;
  plugins::InstallResult got = m.Update(ctx, bytes, approved, req.Query("force") == "1");
  if (!got.Status.ok() && got.Record.ID.empty()) {
    writeInstallError(w, got.Status);
    return;
  }
  plugins::Installed rec = m.Get(id).value_or(got.Record);
  const plugins::InstallError* e = got.Status.refusal();
  writeJSONWith(w, got.Status.ok() ? 200 : 502, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    if (!got.Status.ok()) {
      jw.Key("error");
      jw.BeginObject();
      jw.Field("code", e != nullptr && !e->Code.empty() ? e->Code : std::string(plugins::kErrHealth));
      jw.Field("message", e != nullptr ? e->Message : got.Status.Text());
      jw.EndObject();
    }
    jw.Key("installed");
    writeInstalled(jw, m, rec);
    if (got.Status.ok()) jw.Field("updated", true);
    jw.Field("permissionChanges", changes);
    jw.EndObject();
  });
}

// A developer's package, sent as the body: installed, or the update of the plugin it
// brings when that is installed already.
void devInstall(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  if (!m->Flags().LocalPluginDevelopment) {
    writeError(w, 403, "flag", "local plugin development is turned off");
    return;
  }
  auto body = req.ReadBody(kPackageBodyMax + 1);
  if (!body.ok() || body->size() > kPackageBodyMax) {
    writeError(w, 400, "bad_request", "send the .tvx as the body (≤64 MB)");
    return;
  }
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kInstallTimeout);
  plugins::CheckResult checked = m->Check(*body);
  if (!checked.Status.ok()) {
    release();
    writeInstallError(w, checked.Status);
    return;
  }
  const std::string id = checked.Package->Manifest.ID;
  if (m->Get(id)) {
    devUpdate(w, req, ctx, *m, *body, *checked.Package, id);
    release();
    return;
  }
  plugins::InstallOptions options;
  options.Source = std::string(plugins::kSourceLocalDev);
  options.ApproveRequired = req.Query("approve") == "1";
  options.Enable = true;
  plugins::InstallResult got = m->Install(ctx, *body, std::move(options));
  release();
  if (!got.Status.ok() && got.Record.ID.empty()) {
    writeInstallError(w, got.Status);
    return;
  }
  writeInstalledReply(w, *m, got.Record.ID, got.Status.Text());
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
  r.Handle("POST /api/v1/store/installed/{id}/{op}", admin(installedOp));
  r.Handle("DELETE /api/v1/store/installed/{id}", admin(installedUninstall));
  r.Handle("GET /api/v1/store/dev", admin(devStatus));
  r.Handle("PUT /api/v1/store/dev", admin(devSetEnabled));
  r.Handle("POST /api/v1/store/dev/keys", admin(devEnroll));
  r.Handle("POST /api/v1/store/dev/install", admin(devInstall));
}

}  // namespace tarvel::api
