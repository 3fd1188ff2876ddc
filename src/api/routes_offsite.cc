// Off-site backup, for the administrator: the settings the host agent uses to keep
// copies of the hub's backups on a WebDAV server, in S3 storage or in Tarvel's storage
// service (through the plugin backup target), the agent's last run, and the runs the
// owner can ask for: a test of the target, a copy now, and fetching a copy back. The
// secret and the passphrase are stored for the agent and never sent back or logged.
#include <optional>
#include <string>

#include "api/guard.h"
#include "api/maintain.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/reply.h"
#include "api/server.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kSettingsLimit = 64 << 10;

// The settings as the view shows them: without the secret and the passphrase.
struct ShownSettings {
  setup::Offsite o;
};
void jsonFields(base::JsonRecord& r, ShownSettings& v) {
  setup::Offsite& o = v.o;
  r.Name("api.offsiteSettings")
      .Field("enabled", o.Enabled)
      .Field("kind", o.Kind)
      .Field("url", o.URL)
      .Field("username", o.Username)
      .Field("region", o.Region, base::kJsonOmitEmpty)
      .Field("keep", o.Keep)
      .Field("schedule", o.Schedule);
}

struct View {
  bool CanApply = false;
  bool HasPassphrase = false;
  bool HasSecret = false;
  ShownSettings Settings;
  std::optional<setup::OffsiteStatus> Status;
  std::optional<BackupTargetStatus> Target;
};
void jsonFields(base::JsonRecord& r, View& v) {
  r.Name("api.offsite")
      .Field("canApply", v.CanApply)
      .Field("hasPassphrase", v.HasPassphrase)
      .Field("hasSecret", v.HasSecret)
      .Field("settings", v.Settings)
      .Field("status", v.Status, base::kJsonOmitEmpty)
      .Field("target", v.Target, base::kJsonOmitEmpty);
}

struct FetchBody {
  std::string Name;
};
void jsonFields(base::JsonRecord& r, FetchBody& b) { r.Name("api.offsiteFetch").Field("name", b.Name); }

void offsiteGet(Server& s, base::ResponseWriter& w, base::Request&) {
  setup::Store& st = setup::StoreOr(s.Setup);
  View v;
  v.Settings.o = st.Offsite();
  v.CanApply = hostActions(s);
  v.HasPassphrase = !v.Settings.o.Passphrase.empty();
  v.HasSecret = !v.Settings.o.Secret.empty();
  v.Status = st.OffsiteStatus();
  if (v.Settings.o.Kind == "tarvel-storage")
    if (BackupTargetStatus t = readBackupTarget(s); !t.Plugin.empty()) v.Target = std::move(t);
  writeJSON(w, 200, v);
}

void offsitePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (s.role() == "local" || !s.Setup) {
    writeError(w, 409, "offline_readonly", "change it on the server");
    return;
  }
  setup::Offsite next;
  if (base::Status st = readBodyN(req, next, kSettingsLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (base::Status st = s.Setup->SetOffsite(next); !st.ok()) {
    if (st.error().Is(setup::kBadOffsiteCode))
      writeError(w, 400, "bad_settings",
                 "check the address (http/https), keep 1\u201360, and a passphrase of at least 8 characters");
    else
      writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.log.Info("off-site backup settings changed",
             {{"kind", next.Kind}, {"enabled", next.Enabled}, {"by", callerName(req)}});
  offsiteGet(s, w, req);
}

void offsiteRun(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view action) {
  setup::Store& st = setup::StoreOr(s.Setup);
  if (!hostActions(s)) {
    writeError(w, 409, "no_host_actions", "on the server run: sudo tarvel offsite");
    return;
  }
  if (st.Offsite().Passphrase.empty()) {
    writeError(w, 409, "not_set_up", "save the off-site backup settings first");
    return;
  }
  FetchBody body;
  if (action == "offsite-fetch")
    if (base::Status read = readBody(req, body); !read.ok()) {
      writeError(w, 400, "bad_request", read.error().message());
      return;
    }
  base::Result<setup::Apply> got = st.RequestFile(action, body.Name);
  if (!got.ok()) {
    writeError(w, 409, "busy", got.error().message());
    return;
  }
  s.log.Info("off-site backup requested", {{"action", action}, {"by", callerName(req)}});
  writeJSON(w, 202, *got);
}

void offsiteTest(Server& s, base::ResponseWriter& w, base::Request& req) { offsiteRun(s, w, req, "offsite-test"); }
void offsiteNow(Server& s, base::ResponseWriter& w, base::Request& req) { offsiteRun(s, w, req, "offsite-now"); }
void offsiteFetch(Server& s, base::ResponseWriter& w, base::Request& req) { offsiteRun(s, w, req, "offsite-fetch"); }

}  // namespace

void routeOffsite(Router& r, Server& s) {
  r.Handle("GET /api/v1/backup/offsite", guardedRoute(s, auth::kScopeAdmin, offsiteGet));
  r.Handle("PUT /api/v1/backup/offsite", guardedRoute(s, auth::kScopeAdmin, offsitePut));
  r.Handle("POST /api/v1/backup/offsite/test", guardedRoute(s, auth::kScopeAdmin, offsiteTest));
  r.Handle("POST /api/v1/backup/offsite/now", guardedRoute(s, auth::kScopeAdmin, offsiteNow));
  r.Handle("POST /api/v1/backup/offsite/fetch", guardedRoute(s, auth::kScopeAdmin, offsiteFetch));
}

}  // namespace tarvel::api
