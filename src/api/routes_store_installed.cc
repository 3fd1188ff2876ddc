// Installed plugins as the owner sees them: the list and detail, the lifecycle
// operations, installing from the store, the update to the store's newest release, the
// uninstall preview and the uninstall. The work is the plugin manager's; these handlers
// pass the owner's decisions and shape the replies.
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "api/store_internal.h"
#include "api/ui_extensions.h"
#include "plugins/launcher.h"
#include "plugins/manager.h"
#include "plugins/registry.h"
#include "plugins/storage.h"

namespace tarvel::api {

namespace {

// Exposes installed plugins over HTTP and turns owner actions into plugin-manager calls. It lists
// and inspects records, runs lifecycle operations by name, installs a chosen Store release,
// updates to the newest one, and previews or performs an uninstall. Store installs and updates
// follow one path: check the release's availability for the region, download it under a timeout,
// then pass the bytes to Install or Update. A failure that still yields a record is answered as a
// partial success. Every handler starts from pluginsReady, and all plugin state stays with the
// manager.
constexpr std::chrono::seconds kLifecycleTimeout{60};

}  // namespace

// Each record is written by writeInstalled inside one array, and safe mode follows it.
void installedList(Server& s, base::ResponseWriter& w, base::Request&) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::vector<plugins::Installed> list = m->List();
  bool safeMode = m->SafeMode();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("plugins");
    jw.BeginArray();
    for (const plugins::Installed& rec : list) writeInstalled(jw, s, rec);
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
  // Without a readable package, the default quota is used and adds is left out.
  auto pkg = m->PackageOf(rec->ID);
  // The quota comes from the manifest's QuotaKB through storageQuota.
  std::int64_t quota = pkg != nullptr ? plugins::storageQuota(pkg->Manifest.Storage.QuotaKB) : plugins::kDefaultStorageQuota;
  // Storage health is measured in the manager's directory against that quota.
  plugins::StorageHealth storage = plugins::Storage(m->Dir(), rec->ID, quota).Health();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeInstalledMembers(jw, s, *rec);
    jw.Field("storage", storage);
    // containment appears only while runningContainment reports one for this id.
    if (std::optional<plugins::Containment> c = plugins::runningContainment(rec->ID)) jw.Field("containment", *c);
    if (pkg != nullptr) {
      jw.Key("adds");
      jw.Value(uiAdds(rec->ID, pkg->Manifest), base::JsonStyle::kGeneric);
    }
    // The hub keeps no spatial automations owned by plugins yet.
    jw.Key("automations");
    jw.BeginArray();
    jw.EndArray();
    jw.EndObject();
  });
}

// Maps the op path segment to one manager call under a 60-second timeout. Any other name is 404,
// and that check comes after the context is made, so release runs on that path too.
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
    // Stop returns nothing, so st keeps its default-constructed value.
    m->Stop(id);
  } else if (op == "enable") {
    st = m->Enable(ctx, id);
  } else if (op == "disable") {
    st = m->Disable(id);
  } else if (op == "restart") {
    st = m->Restart(ctx, id);
  } else if (op == "rollback") {
    // Rollback returns a result, and only its status is used here.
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
  // Logged only after success, together with the caller's name.
  s.log.Info("plugin " + op, {{"plugin", id}, {"by", callerName(req)}});
  // The reply shows the record as it stands after the operation.
  writeInstalledReply(w, s, id);
}

namespace {

// One timeout covers both the download and the install.
constexpr std::chrono::seconds kInstallTimeout{120};

// An empty Version means the newest release. A missing Enable means the plugin is enabled after
// install. GrantOptional names the optional permissions to grant.
struct InstallBody {
  std::string Version;
  bool ApproveRequired = false;
  std::vector<std::string> GrantOptional;
  std::map<std::string, base::Json> Settings;
  std::optional<bool> Enable;
};
void jsonFields(base::JsonRecord& r, InstallBody& x) {
  r.Name("api.InstallBody")
      .Field("version", x.Version)
      .Field("approveRequired", x.ApproveRequired)
      .Field("grantOptional", x.GrantOptional)
      .Field("settings", x.Settings)
      .Field("enable", x.Enable);
}

// 403 "distribution" for a release not offered here.
void writeDistribution(base::ResponseWriter& w, std::string_view availability, const plugins::Text& notice,
                       std::string_view message) {
  writeJSONWith(w, 403, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("error");
    jw.BeginObject();
    jw.Field("code", "distribution");
    jw.Field("availability", availability);
    jw.Field("notice", notice);
    jw.Field("message", message);
    jw.EndObject();
    jw.EndObject();
  });
}

}  // namespace

void storeInstall(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  if (!m->Flags().PluginStore) {
    writeError(w, 403, "flag", "the plugin Store is turned off");
    return;
  }
  InstallBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::optional<plugins::PluginListing> l = storeRegistry(s) ? storeRegistry(s)->Listing(req.PathValue("id")) : std::nullopt;
  if (!l || l->Releases.empty()) {
    writeError(w, 404, "not_found", "no such plugin in the Store");
    return;
  }
  // Starts from the newest release and switches to one whose version matches. A version that
  // matches none installs the newest without complaint, and with duplicate versions the last match
  // wins.
  const plugins::PluginRelease* chosen = &l->Releases.front();
  for (const plugins::PluginRelease& r : l->Releases)
    if (!body.Version.empty() && r.Version == body.Version) chosen = &r;
  // Availability is checked for the release actually chosen, not only for the newest.
  if (std::string_view a = releaseAvailability(s, *chosen); a != plugins::kAvailable) {
    writeDistribution(w, a, chosen->Distribution.Notice,
                      "this plugin is not offered for this installation through the official channel");
    return;
  }
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kInstallTimeout);
  // A download failure is reported as a package error carrying the download's message.
  base::Result<std::string> bytes = storeRegistry(s)->Download(ctx, *chosen);
  if (!bytes.ok()) {
    release();
    writeInstallError(w, plugins::OpStatus(plugins::kErrPackage, bytes.error().message()));
    return;
  }
  // A registry served from a local path under /app/ or /opt/ marks the install as bundled; every
  // other source marks it as from the Store.
  const std::string source = storeRegistry(s)->Status().Source;
  plugins::InstallOptions options;
  options.Source = source.starts_with("local:/app/") || source.starts_with("local:/opt/")
                       ? std::string(plugins::kSourceBundled)
                       : std::string(plugins::kSourceStore);
  options.ApproveRequired = body.ApproveRequired;
  options.GrantOptional = std::move(body.GrantOptional);
  options.Settings = std::move(body.Settings);
  // Enable defaults to true when the body leaves it out.
  options.Enable = body.Enable.value_or(true);
  plugins::InstallResult got = m->Install(ctx, *bytes, std::move(options));
  release();
  // A failure that still yields a record is answered 200, with the record and the status text as a
  // warning.
  if (!got.Status.ok() && got.Record.ID.empty()) {
    writeInstallError(w, got.Status);
    return;
  }
  s.log.Info("plugin installed", {{"plugin", got.Record.ID}, {"version", got.Record.Version}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("installed", got.Record);
    if (!got.Status.ok()) jw.Field("warning", got.Status.Text());
    jw.EndObject();
  });
}

namespace {

// Longer than the install timeout, and it covers both the download and the update.
constexpr std::chrono::seconds kUpdateTimeout{180};

// approvedPermissions may be left out, which means no approvals.
struct UpdateBody {
  std::vector<std::string> ApprovedPermissions;
};
void jsonFields(base::JsonRecord& r, UpdateBody& x) {
  r.Name("api.UpdateBody").Field("approvedPermissions", x.ApprovedPermissions, base::kJsonOmitEmpty);
}

}  // namespace

// The update to the Store's newest release: the new required permissions the body
// approves, no forcing; a new version that failed and was rolled back answers 200 with
// "rolledBack" and the error beside the record the manager went back to.
void installedUpdate(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  UpdateBody body;
  if (!readBody(req, body).ok()) body = UpdateBody{};  // no approvals
  std::optional<plugins::PluginListing> l = storeRegistry(s) ? storeRegistry(s)->Listing(req.PathValue("id")) : std::nullopt;
  if (!l || l->Releases.empty()) {
    writeError(w, 404, "not_found", "no newer version in the Store");
    return;
  }
  // The first release is taken whatever version is installed; Update decides whether it may
  // replace the installed one.
  const plugins::PluginRelease& newest = l->Releases.front();
  if (std::string_view a = releaseAvailability(s, newest); a != plugins::kAvailable) {
    writeDistribution(w, a, newest.Distribution.Notice,
                      "this update is not offered for this installation through the official channel");
    return;
  }
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kUpdateTimeout);
  base::Result<std::string> bytes = storeRegistry(s)->Download(ctx, newest);
  if (!bytes.ok()) {
    release();
    writeInstallError(w, plugins::OpStatus(plugins::kErrPackage, bytes.error().message()));
    return;
  }
  // Passing false means a package with the installed version is not forced in.
  plugins::InstallResult got = m->Update(ctx, *bytes, body.ApprovedPermissions, false);
  release();
  if (!got.Status.ok() && got.Record.ID.empty()) {
    writeInstallError(w, got.Status);
    return;
  }
  // The log message tells an update apart from a rollback by the status.
  s.log.Info(got.Status.ok() ? "plugin updated" : "plugin update rolled back",
             {{"plugin", got.Record.ID}, {"version", got.Record.Version}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("installed");
    writeInstalled(jw, s, got.Record);
    if (!got.Status.ok()) {
      jw.Field("rolledBack", true);
      jw.Field("error", got.Status.Text());
    }
    jw.EndObject();
  });
}

// Changes nothing. It reports stored data measured with the default quota, the counts of settings
// and secret keys, and the installed plugins whose packages list this one as a non-optional
// dependency.
void installedUninstallPreview(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::optional<plugins::Installed> rec = m->Get(req.PathValue("id"));
  if (!rec) {
    writeError(w, 404, "not_found", "not installed");
    return;
  }
  plugins::StorageHealth data = plugins::Storage(m->Dir(), rec->ID, plugins::kDefaultStorageQuota).Health();
  std::vector<std::string> dependents;
  // A plugin whose package cannot be opened is left out of dependents. Each matching dependency
  // adds the plugin's id once, so a plugin that lists this one twice appears twice.
  for (const plugins::Installed& other : m->List())
    if (auto pkg = m->PackageOf(other.ID))
      for (const plugins::Dependency& d : pkg->Manifest.Dependencies)
        if (d.ID == rec->ID && !d.Optional) dependents.push_back(other.ID);
  // The number of attention items that storeAttentionCount ties to this plugin id.
  const int attention = storeAttentionCount(s, rec->ID);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("id", rec->ID);
    jw.Field("data", data);
    // Only counts are sent, never setting values or secret names.
    jw.Field("settings", static_cast<std::int64_t>(rec->Settings.size()));
    jw.Field("secrets", static_cast<std::int64_t>(rec->SecretKeys.size()));
    // The hub keeps no spatial automations owned by plugins yet.
    jw.Key("automations");
    jw.BeginArray();
    jw.EndArray();
    jw.Field("attentionItems", attention);
    jw.Field("dependents", dependents);
    jw.Field("note",
             "Automations made from this plugin are kept but switched off (you decide later). Tarvel's own data is "
             "never removed.");
    jw.EndObject();
  });
}

namespace {

// Whether an uninstall removes the plugin's data: deleteData=1 always; otherwise only a
// plugin whose package opens, whose manifest does not say "ask", and for which the owner
// did not send deleteData=0.
bool deletesData(const std::string& deleteData, const plugins::Package* pkg) {
  // deleteData=1 wins even over "ask". With the parameter absent, a manifest with any other
  // OnUninstall gives true; "ask" or "0" gives false.
  if (deleteData == "1") return true;
  if (pkg == nullptr || pkg->Manifest.Storage.OnUninstall == "ask") return false;
  return deleteData != "0";
}

}  // namespace

// The package is read before the uninstall because the data decision depends on its manifest. With
// no readable package, the data is kept unless deleteData=1 is sent.
void installedUninstall(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id");
  auto pkg = m->PackageOf(id);
  const bool deleteData = deletesData(req.Query("deleteData"), pkg.get());
  // Any failure goes through writeInstallError, and nothing is logged in that case.
  plugins::Manager::UninstallResult got = m->Uninstall(id, deleteData);
  if (!got.Status.ok()) {
    writeInstallError(w, got.Status);
    return;
  }
  s.log.Info("plugin uninstalled", {{"plugin", id}, {"by", callerName(req)}, {"deleteData", deleteData}});
  // The manager's uninstall report is the whole reply.
  writeJSON(w, 200, got.Report);
}

}  // namespace tarvel::api
