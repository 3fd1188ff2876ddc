// The plugin store: the owner's routes under /api/v1/store/ for the catalog, installing,
// updating and removing plugins, configuring, commanding and viewing them, local plugin
// development and community plugins. This file holds the route table with the scope of
// every route, the preconditions most handlers share (pluginsReady, the store flag in
// the catalog handlers), the one reply for lifecycle errors (writeInstallError), the
// installed-plugin record, and the skill list, the direct skill run and the Plugin API's
// latency summary. The other handlers live in routes_store_*.cc.
#include <fmt/format.h>

#include <map>
#include <string>

#include "api/guard.h"
#include "api/guardian.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/pluginapi.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "api/store_internal.h"
#include "auth/principal.h"
#include "plugins/launcher.h"
#include "plugins/lifecycle.h"
#include "plugins/permissions.h"
#include "plugins/registry.h"
#include "plugins/settings.h"

namespace tarvel::api {

// Writes 503 itself when the runtime is absent. Callers must return at once on nullptr without
// writing a reply of their own.
plugins::Manager* pluginsReady(Server& s, base::ResponseWriter& w) {
  if (s.Plugins == nullptr) {
    writeError(w, 503, "unavailable", "the plugin runtime is not running");
    return nullptr;
  }
  return s.Plugins.get();
}

// Maps a refusal code to an HTTP status; any code not listed becomes 400. For example, kErrHealth
// gives 502 and kErrPermissionEscalation gives 428.
int installErrorStatus(std::string_view code) {
  static const std::map<std::string_view, int> kStatus = {
      {plugins::kErrPackage, 422},       {plugins::kErrCompatibility, 409},       {plugins::kErrPermissionReview, 428},
      {plugins::kErrPermissionEscalation, 428}, {plugins::kErrConfiguration, 422}, {plugins::kErrExists, 409},
      {plugins::kErrNotFound, 404},      {plugins::kErrState, 409},               {plugins::kErrHealth, 502},
      {plugins::kErrFlag, 403},          {plugins::kErrSave, 500},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? 400 : it->second;
}

// Written here, since the record's own form leaves empty lists out.
void writeInstallError(base::ResponseWriter& w, const plugins::OpStatus& st) {
  const plugins::InstallError* e = st.refusal();
  // A failure that is not a structured refusal is answered 502 with its text.
  if (e == nullptr) {
    writeError(w, 502, "failed", st.Text());
    return;
  }
  // The status comes from installErrorStatus, and the body carries the refusal's code, message,
  // reasons and permissions.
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

void writePermissionEntries(base::JsonWriter& jw, const std::vector<std::string>& ids) {
  jw.BeginArray();
  for (const std::string& id : ids) {
    const plugins::PermissionDef* def = plugins::permissionCatalog().Find(id);
    // Ids missing from the permission catalog are skipped, so the array can be shorter than ids.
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

namespace {

// The registry's newest release of the plugin when it is newer than the installed one,
// with what it changes in the permissions when the installed package opens.
void writeUpdateOffer(base::JsonWriter& jw, Server& s, const plugins::Installed& rec,
                      const plugins::Package* installed) {
  // An empty record id skips the registry lookup, and no update is offered.
  std::shared_ptr<plugins::Registry> registry = rec.ID.empty() ? nullptr : storeRegistry(s);
  if (registry == nullptr) return;
  std::optional<plugins::PluginListing> listing = registry->Listing(rec.ID);
  if (!listing || listing->Releases.empty()) return;
  // The first release is taken as the newest, so the registry's list must be ordered newest first.
  const plugins::PluginRelease& newest = listing->Releases.front();
  // An update is offered only when newerVersion reports the release as newer; an equal or older
  // version writes no "update" key.
  if (!newerVersion(newest.Version, rec.Version)) return;
  jw.Key("update");
  jw.BeginObject();
  jw.Field("version", newest.Version);
  jw.Field("releaseNotes", newest.ReleaseNotes);
  // Without an opened package, the offer carries only the version and release notes, with no
  // permission changes.
  if (installed != nullptr) {
    plugins::PermissionDiff diff = plugins::DiffPermissions(installed->Manifest, newest.Manifest);
    jw.Field("permissionChanges", diff);
    jw.Key("newPermissions");
    // Only permissions that the new release adds as required are listed here, with their catalog
    // details.
    writePermissionEntries(jw, diff.AddedRequired);
  }
  jw.EndObject();
}

}  // namespace

void writeInstalledMembers(base::JsonWriter& jw, Server& s, const plugins::Installed& rec) {
  // s.Plugins is dereferenced without a check, so callers must have made sure the runtime exists,
  // for example through pluginsReady.
  plugins::Manager& m = *s.Plugins;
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
  // The withdrawal fields appear only for a revoked plugin, and the reason only when one is
  // recorded.
  if (!rec.Revoked.empty()) {
    jw.Field("withdrawn", rec.Revoked);
    if (!rec.RevokedReason.empty()) jw.Field("withdrawnReason", rec.RevokedReason);
  }
  // The record's fields are always written; the manifest's fields follow only when the package
  // opens.
  std::shared_ptr<const plugins::Package> pkg = rec.ID.empty() ? nullptr : m.PackageOf(rec.ID);
  if (pkg != nullptr) {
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
    // Templates and skills are given as counts here; installedSkills lists the skills themselves.
    jw.Field("templates", static_cast<std::int64_t>(mf.Templates.size()));
    jw.Field("skills", static_cast<std::int64_t>(mf.Skills.size()));
  }
  jw.Field("settings", plugins::shownSettings(rec));
  writeUpdateOffer(jw, s, rec, pkg.get());
}

void writeInstalled(base::JsonWriter& jw, Server& s, const plugins::Installed& rec) {
  jw.BeginObject();
  writeInstalledMembers(jw, s, rec);
  jw.EndObject();
}

void writeInstalledReply(base::ResponseWriter& w, Server& s, const std::string& id, const std::string& warning) {
  // A missing record is replaced by an empty Installed, so the reply is still 200, with empty
  // fields.
  plugins::Installed rec = s.Plugins->Get(id).value_or(plugins::Installed{});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("installed");
    writeInstalled(jw, s, rec);
    if (!warning.empty()) jw.Field("warning", warning);
    jw.EndObject();
  });
}

// Returns the session of a running plugin. Otherwise it writes 503 (no runtime), 409 (installed
// but not running) or 404 (not installed) and returns nullptr.
plugins::SessionPtr runningSession(Server& s, base::ResponseWriter& w, const std::string& id) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return nullptr;
  if (plugins::SessionPtr session = m->Session(id)) return session;
  if (m->Get(id))
    writeError(w, 409, "stopped", "the plugin is not running");
  else
    writeError(w, 404, "not_installed", id + " is not installed");
  return nullptr;
}

std::shared_ptr<plugins::Registry> storeRegistry(Server& s) {
  // The shared pointer is copied under the host's mutex, so the caller holds its own reference to
  // that registry even if the host's member changes afterwards.
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  return s.pluginHost->registry;
}

void answerPluginError(base::ResponseWriter& w, const base::Error& err) {
  // answerNotHereYet gets the first chance to answer; only if it writes nothing is the generic
  // plugin error written.
  if (!answerNotHereYet(w, err)) writePluginAnswerError(w, err);
}

// Missing args become an empty object; present values are moved into it key by key.
base::Json objectOf(std::optional<std::map<std::string, base::Json>> values) {
  base::Json out = base::Json::Object();
  if (values)
    for (auto& [k, v] : *values) out.Set(k, std::move(v));
  return out;
}

void writeResult(base::ResponseWriter& w, const base::Json& value) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("result");
    jw.Value(value, base::JsonStyle::kGeneric);
    jw.EndObject();
  });
}

namespace {

// plugin_ + the part of the id after its last "." (all of it without one), every "-" as
// "_", + "_" + the skill's name.
std::string skillTool(std::string_view pluginID, std::string_view skill) {
  // For example, "home.night-light" with skill "dim" gives "plugin_night_light_dim", and "weather"
  // with "dim" gives "plugin_weather_dim".
  std::size_t dot = pluginID.rfind('.');
  std::string tail(dot == std::string_view::npos ? pluginID : pluginID.substr(dot + 1));
  for (char& c : tail)
    if (c == '-') c = '_';
  return "plugin_" + tail + "_" + std::string(skill);
}

void installedSkills(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id");
  auto pkg = m->PackageOf(id);
  if (pkg == nullptr) {
    writeError(w, 404, "not_installed", id + " is not installed");
    return;
  }
  // A skill is marked available only when a tool with its name is among those currently offered.
  std::set<std::string> offered;
  for (const StoreTool& t : storePluginTools(s)) offered.insert(t.Name);
  const plugins::Manifest& mf = pkg->Manifest;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("skills");
    jw.BeginArray();
    for (const plugins::Skill& sk : mf.Skills) {
      // Here the tool name is built from the manifest's ID; installedSkillRun builds it from the
      // id in the path.
      const std::string tool = skillTool(mf.ID, sk.Name);
      jw.BeginObject();
      jw.Field("name", sk.Name);
      jw.Field("tool", tool);
      jw.Field("description", sk.Description);
      jw.Field("params", sk.Params);
      jw.Field("permission", sk.Permission);
      jw.Field("available", offered.count(tool) > 0);
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

struct SkillRunBody {
  std::optional<std::map<std::string, base::Json>> Args;
};
void jsonFields(base::JsonRecord& r, SkillRunBody& x) { r.Name("api.SkillRunBody").Field("args", x.Args); }

void installedSkillRun(Server& s, base::ResponseWriter& w, base::Request& req) {
  SkillRunBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::Json args = objectOf(std::move(body.Args));
  const std::string name = req.PathValue("name");
  // The request is matched by tool name against the tools currently offered, and the first tool
  // with that name is run.
  const std::string tool = skillTool(req.PathValue("id"), name);
  for (const StoreTool& t : storePluginTools(s)) {
    if (t.Name != tool) continue;
    // The tool runs with the request's context and the caller's principal.
    base::Result<base::Json> got = t.Run(req.ctx, principal(req), args);
    if (!got.ok()) {
      answerPluginError(w, got.error());
      return;
    }
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("tool", tool);
      jw.Key("result");
      jw.Value(*got, base::JsonStyle::kGeneric);
      jw.EndObject();
    });
    return;
  }
  // A skill that exists in the manifest but is not offered as a tool at the moment also ends here.
  writeError(w, 404, "not_found",
             "no running skill " + name +
                 " (is the plugin running, with agent.skill.register and the skill's permission?)");
}

void storePerf(Server& s, base::ResponseWriter& w, base::Request&) {
  // The latency summary from storeLatency is sent as generic JSON under "ops".
  base::Json ops = storeLatency(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("ops");
    jw.Value(ops, base::JsonStyle::kGeneric);
    jw.Field("local", true);
    jw.Field("containment", plugins::hostContainment());
    jw.EndObject();
  });
}

// One row of the route table.
struct StoreRoute {
  // Method and path are joined into a router pattern by routeStore.
  const char* method;
  const char* path;  // after /api/v1/store/
  auth::Scope scope;
  bool noGuests;  // wrapped by notGuest inside need
  // Called with the server, writer and request through the lambda built in routeStore.
  StoreFn handler;
};

// Short names for the scopes used in the table below.
constexpr auth::Scope kRead = auth::kScopeRead, kControl = auth::kScopeControl, kAdmin = auth::kScopeAdmin;

// Every route, in the order it is registered.
const StoreRoute kStoreRoutes[] = {
    {"GET", "status", kRead, true, storeStatus},
    {"GET", "plugins", kRead, true, storeList},
    {"GET", "search", kRead, true, storeList},
    {"GET", "categories", kRead, true, storeCategories},
    {"GET", "recommendations", kRead, true, storeRecommendations},
    {"GET", "plugins/{id}", kRead, true, storeDetail},
    {"GET", "plugins/{id}/versions", kRead, true, storeVersions},
    {"POST", "plugins/{id}/install", kAdmin, false, storeInstall},
    {"POST", "refresh", kAdmin, false, storeRefresh},
    {"POST", "validate", kAdmin, false, storeValidate},
    {"POST", "installed/{id}/commands/{name}", kAdmin, false, installedCommand},
    {"GET", "installed/{id}/skills", kAdmin, false, installedSkills},
    {"POST", "installed/{id}/skills/{name}", kAdmin, false, installedSkillRun},
    {"GET", "installed", kRead, true, installedList},
    {"GET", "installed/{id}", kRead, true, installedGet},
    {"POST", "installed/{id}/update", kAdmin, false, installedUpdate},
    {"POST", "installed/{id}/{op}", kAdmin, false, installedOp},
    {"GET", "installed/{id}/uninstall-preview", kAdmin, false, installedUninstallPreview},
    {"DELETE", "installed/{id}", kAdmin, false, installedUninstall},
    {"PUT", "installed/{id}/settings", kAdmin, false, installedSettings},
    {"PUT", "installed/{id}/secrets/{key}", kAdmin, false, installedSecret},
    {"PUT", "installed/{id}/permissions/{perm}", kAdmin, false, installedPermission},
    {"DELETE", "installed/{id}/data", kAdmin, false, installedClearData},
    {"GET", "installed/{id}/templates", kRead, true, installedTemplates},
    {"POST", "installed/{id}/templates/{tid}", kAdmin, false, installedInstantiate},
    {"GET", "installed/{id}/views/{view}", kRead, true, installedView},
    {"POST", "installed/{id}/views/{view}/action", kControl, true, installedViewAction},
    {"GET", "perf", kAdmin, false, storePerf},
    {"GET", "dev", kAdmin, false, devStatus},
    {"PUT", "dev", kAdmin, false, devSetEnabled},
    {"GET", "community", kAdmin, false, communityStatus},
    {"PUT", "community", kAdmin, false, communitySetEnabled},
    {"POST", "community/report", kAdmin, false, communityReport},
    {"POST", "dev/keys", kAdmin, false, devEnroll},
    {"DELETE", "dev/keys/{id}", kAdmin, false, devUnenroll},
    {"POST", "dev/install", kAdmin, false, devInstall},
    {"GET", "installed/{id}/logs", kAdmin, false, installedLogs},
    {"GET", "installed/{id}/metrics", kAdmin, false, installedMetrics},
    {"POST", "installed/{id}/simulate", kAdmin, false, installedSimulate},
    {"POST", "safe-mode/leave", kAdmin, false, safeModeLeave},
};
// Fixes the table at 40 routes; adding or removing a row means changing this count as well.
static_assert(std::size(kStoreRoutes) == 40);

}  // namespace

void routeStore(Router& r, Server& s) {
  for (const StoreRoute& row : kStoreRoutes) {
    StoreFn fn = row.handler;
    // The handler is copied into the lambda, while the server is captured by reference and must
    // outlive the router.
    base::Handler h = [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); };
    // notGuest wraps the handler first, and the scope check from need is wrapped around that, so
    // the scope is checked before the guest test.
    if (row.noGuests) h = notGuest(s, std::move(h));
    // For example, the row {"GET", "plugins/{id}"} becomes "GET /api/v1/store/plugins/{id}".
    r.Handle(fmt::format("{} /api/v1/store/{}", row.method, row.path), s.need(row.scope, std::move(h)));
  }
}

}  // namespace tarvel::api
