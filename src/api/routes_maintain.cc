// Maintenance, for the administrator: GET /api/v1/maintenance shows the hub's version
// against the newest release, the agent's backups, the last host action and the last
// self-update; the POST routes ask the host agent to back up, update, restore a listed
// backup or restart Home Assistant, the hub or the host. A restart of Home Assistant
// goes to Home Assistant's own restart route when the host cannot do it or Home
// Assistant does not run beside the hub.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/maintain.h"
#include "api/reply.h"
#include "api/server.h"
#include "setup/store.h"
#include "setup/versions.h"

namespace tarvel::api {

namespace {

// Upper bound on the release lookup, so a slow release server holds up the overview reply by at
// most ten seconds.
constexpr auto kOverviewLimit = std::chrono::seconds(10);

// Reply body of GET /api/v1/maintenance; the last self-update and the host action are optional and
// are left out of the JSON when absent.
struct Overview {
  bool CanApply = false;
  std::string Version;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::vector<setup::Backup> Backups;
  bool HAOnServer = false;
  std::optional<setup::UpdateResult> LastUpdate;
  std::optional<setup::Apply> Task;
};
void jsonFields(base::JsonRecord& r, Overview& o) {
  r.Name("api.maintenance")
      .Field("canApply", o.CanApply)
      .Field("version", o.Version)
      .Field("latestVersion", o.LatestVersion)
      .Field("updateAvailable", o.UpdateAvailable)
      .Field("backups", o.Backups)
      .Field("haOnServer", o.HAOnServer)
      .Field("lastUpdate", o.LastUpdate, base::kJsonOmitEmpty)
      .Field("task", o.Task, base::kJsonOmitEmpty);
}

// Reply body of every accepted POST: the action as the store filed it, sent with status 202.
struct Filed {
  setup::Apply Task;
};
void jsonFields(base::JsonRecord& r, Filed& f) { r.Name("api.maintenanceTask").Field("task", f.Task); }

struct NameBody {
  std::string Name;
};
void jsonFields(base::JsonRecord& r, NameBody& b) { r.Name("api.maintenanceRestore").Field("name", b.Name); }

struct TargetBody {
  std::string Target;
};
void jsonFields(base::JsonRecord& r, TargetBody& b) { r.Name("api.maintenanceRestart").Field("target", b.Target); }

// Builds the overview from the server config, the release client and the setup store; every part
// is filled even when host actions are off, so the page can still show versions and backups.
void overview(Server& s, base::ResponseWriter& w, base::Request& req) {
  setup::Store& st = setup::StoreOr(s.Setup);
  Overview o;
  o.CanApply = hostActions(s);
  o.Version = s.cfg.Version;
  {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kOverviewLimit);
    o.LatestVersion = s.releases().latestVersion(ctx);
    cancel();
  }
  // An empty latest version, as when the lookup yields nothing, never counts as an update,
  // whatever newerVersion would say.
  o.UpdateAvailable = !o.LatestVersion.empty() && setup::newerVersion(o.Version, o.LatestVersion);
  o.Backups = st.Backups();
  // True only when HAMode is exactly "bundled"; restart uses the same test to choose between the
  // host agent and Home Assistant's own restart.
  o.HAOnServer = s.cfg.HAMode == "bundled";
  o.LastUpdate = st.LastUpdate();
  setup::Apply task = st.ApplyStatus();
  // Only a filed action other than "ha-home" or "ha-server" is shown; with no action, or one of
  // those two, the task field is omitted.
  if (!task.Action.empty() && task.Action != "ha-home" && task.Action != "ha-server") o.Task = std::move(task);
  writeJSON(w, 200, o);
}

// Files action (with file for a restore) and answers 202 with it, or 409 busy with the
// store's refusal.
bool file(Server& s, base::ResponseWriter& w, std::string_view action, std::string_view archive) {
  base::Result<setup::Apply> got = setup::StoreOr(s.Setup).RequestFile(action, archive);
  if (!got.ok()) {
    writeError(w, 409, "busy", got.error().message());
    return false;
  }
  writeJSON(w, 202, Filed{*got});
  return true;
}

// Shared path for backup and update: without host actions the 409 message names the command to run
// by hand, e.g. "sudo tarvel backup"; the log line is written only after the store accepted the
// request.
void simple(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& action) {
  if (!hostActions(s)) {
    writeError(w, 409, "no_host_actions",
               "this server cannot run it from the web page: run sudo tarvel " + action + " on the server");
    return;
  }
  if (file(s, w, action, "")) s.log.Info("maintenance requested", {{"action", action}, {"by", callerName(req)}});
}

void backup(Server& s, base::ResponseWriter& w, base::Request& req) { simple(s, w, req, "backup"); }
void update(Server& s, base::ResponseWriter& w, base::Request& req) { simple(s, w, req, "update"); }

// The name is checked against the store's own listing before host actions are checked, so an
// unknown name gets 404 even on a server that cannot run actions, and the hand-run hint is only
// ever built from a listed name.
void restore(Server& s, base::ResponseWriter& w, base::Request& req) {
  NameBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  bool listed = false;
  // Keeps scanning after a match; listed becomes true if any backup has exactly the requested
  // name.
  for (const setup::Backup& b : setup::StoreOr(s.Setup).Backups()) listed = listed || b.Name == body.Name;
  // Both a name missing from the listing and one that BackupName rejects give the same 404.
  if (!listed || !setup::BackupName(body.Name)) {
    writeError(w, 404, "not_found", "no such backup");
    return;
  }
  if (!hostActions(s)) {
    writeError(w, 409, "no_host_actions",
               "on the server run: sudo /opt/tarvel/app/current/scripts/restore.sh /opt/tarvel/backups/" + body.Name);
    return;
  }
  if (file(s, w, "restore", body.Name)) s.log.Warn("restore requested", {{"backup", body.Name}, {"by", callerName(req)}});
}

// Maps target "ha" to restart-ha, "tarvel" to restart-tarvel and "host" to reboot; any other
// value, or a body that could not be read and so left Target empty, ends in 400 bad_target.
void restart(Server& s, base::ResponseWriter& w, base::Request& req) {
  TargetBody body;
  (void)readBody(req, body);
  std::string action;
  if (body.Target == "ha") action = "restart-ha";
  if (body.Target == "tarvel") action = "restart-tarvel";
  if (body.Target == "host") action = "reboot";
  if (action.empty()) {
    writeError(w, 400, "bad_target", "restart what: ha, tarvel or host");
    return;
  }
  const bool host = hostActions(s);
  // A Home Assistant restart is handed to haRestart whenever the host agent cannot do it or Home
  // Assistant is not bundled, so target "ha" never reaches the 409 below.
  if (body.Target == "ha" && (!host || s.cfg.HAMode != "bundled")) {
    haRestart(s, w, req);
    return;
  }
  if (!host) {
    writeError(w, 409, "no_host_actions",
               "this server cannot do it from the web page: on the server run sudo tarvel restart (or reboot it)");
    return;
  }
  if (file(s, w, action, "")) s.log.Info("restart requested", {{"target", body.Target}, {"by", callerName(req)}});
}

}  // namespace

// Every maintenance route needs admin scope.
void routeMaintain(Router& r, Server& s) {
  r.Handle("GET /api/v1/maintenance", guardedRoute(s, auth::kScopeAdmin, overview));
  r.Handle("POST /api/v1/maintenance/backup", guardedRoute(s, auth::kScopeAdmin, backup));
  r.Handle("POST /api/v1/maintenance/update", guardedRoute(s, auth::kScopeAdmin, update));
  r.Handle("POST /api/v1/maintenance/restore", guardedRoute(s, auth::kScopeAdmin, restore));
  r.Handle("POST /api/v1/maintenance/restart", guardedRoute(s, auth::kScopeAdmin, restart));
}

}  // namespace tarvel::api
