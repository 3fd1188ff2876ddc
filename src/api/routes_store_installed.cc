// Installed plugins as the owner sees them: the list and detail, the lifecycle
// operations, installing from the store, the update to the store's newest release, the
// uninstall preview and the uninstall. The work is the plugin manager's; these handlers
// pass the owner's decisions and shape the replies.
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_internal.h"
#include "plugins/manager.h"
#include "plugins/storage.h"

namespace tarvel::api {

namespace {

constexpr std::chrono::seconds kLifecycleTimeout{60};

}  // namespace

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
    // The hub keeps no spatial automations owned by plugins yet.
    jw.Key("automations");
    jw.BeginArray();
    jw.EndArray();
    jw.EndObject();
  });
}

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

void storeInstall(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "installing from the Store");
}

void installedUpdate(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "updates from the Store");
}

void installedUninstallPreview(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "uninstalling");
}

void installedUninstall(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "uninstalling");
}

}  // namespace tarvel::api
