// Local plugin development and community plugins: the developer switch, developer keys,
// installing a developer's package, checking a package, and the community switch and
// reports.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_internal.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/text.h"
#include "plugins/flags.h"
#include "plugins/lifecycle.h"
#include "plugins/manager.h"
#include "plugins/registry.h"

namespace tarvel::api {

namespace {

// Handles the developer and community switches and their side effects over HTTP. It toggles flags,
// enrolls and removes developer keys, installs or updates from a posted package, checks a package,
// and files reports with the community store. Both switches go through switchFlag, which holds one
// mutex around reading, changing and saving the flags. devInstall checks the package first, then
// sends an already-installed id to devUpdate and any other to Install. Work that reaches the
// network or the plugin lifecycle runs under a timeout derived from the request's context.
constexpr std::chrono::seconds kInstallTimeout{120};
// The body is read with one byte more than this cap, so an oversized upload is caught rather than
// cut short. A body of exactly 64 MiB passes; one byte more is refused.
constexpr std::size_t kPackageBodyMax = 67108864;
// The limit passed to TruncateUTF8 for a report's reason.
constexpr std::size_t kReasonMax = 2000;
constexpr std::chrono::seconds kReportTimeout{15};
// The default base for reports. TARVEL_COMMUNITY_STORE_URL replaces it when set and non-empty.
constexpr std::string_view kCommunityStoreURL = "https://community.tarvel.app/tarvel/store";

// Serialises the switches' read-change-write, so that two changes at the same moment
// lose neither the manager's flags nor plugin_flags.json.
std::mutex flagsMu;

// Sets one switch through change and writes plugin_flags.json (one space of indent,
// mode 0600). A file that cannot be written is ignored: the switches stay as set and
// the file is written again at the next change.
void switchFlag(Server& s, plugins::Manager& m, const std::function<void(plugins::Flags&)>& change) {
  std::lock_guard<std::mutex> lock(flagsMu);
  // The flags are read inside the lock, so change always starts from the last value set.
  plugins::Flags flags = m.Flags();
  change(flags);
  m.SetFlags(flags);
  // Without a setup directory the change stays in memory only.
  if (s.setupDir.empty()) return;
  // The file is written from what the manager holds after SetFlags. A serialisation failure skips
  // the write just as a write failure does.
  if (auto text = base::ToJson(m.Flags(), base::JsonWriteOptions{.indent = 1}); text.ok())
    (void)base::WriteFileDurable(base::JoinPath(s.setupDir, plugins::kPluginFlagsFile), *text);
}

// {"enabled", "keys" (enrolled key ids, ascending), "safeMode"}.
void writeDevStatus(base::ResponseWriter& w, plugins::Manager& m) {
  std::vector<std::string> keys;
  // Only key ids are sent, never the public keys.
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

// Decoded body of both switches. Enabled stays false whenever decoding leaves it untouched.
struct EnabledBody {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, EnabledBody& x) { r.Name("api.EnabledBody").Field("enabled", x.Enabled); }

// The {enabled} body of a switch; none, with the 400 written, when it does not decode.
std::optional<bool> readEnabled(base::ResponseWriter& w, base::Request& req) {
  EnabledBody body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body: {enabled}");
    return std::nullopt;
  }
  return body.Enabled;
}

// Both values are passed to EnrollDevKey as they arrive; the manager decides whether to accept
// them.
struct DevKeyBody {
  std::string KeyID;
  std::string PublicKey;
};
void jsonFields(base::JsonRecord& r, DevKeyBody& x) {
  r.Name("api.DevKeyBody").Field("keyId", x.KeyID).Field("publicKey", x.PublicKey);
}

}  // namespace

// Does not check the switch, so the status can be read while development is off.
void devStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  if (plugins::Manager* m = pluginsReady(s, w)) writeDevStatus(w, *m);
}

void devSetEnabled(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::optional<bool> enabled = readEnabled(w, req);
  if (!enabled) return;
  // The lambda captures enabled by reference. That is sound because switchFlag runs it before this
  // handler returns.
  switchFlag(s, *m, [&](plugins::Flags& f) { f.LocalPluginDevelopment = *enabled; });
  // The reply is the status read after the change.
  writeDevStatus(w, *m);
}

// Enrolling does not require the development switch. Any refusal from the manager becomes a 403
// carrying the manager's message.
void devEnroll(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  DevKeyBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    // The decoder's own message is returned here, unlike the fixed hint the switches give.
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

void devUnenroll(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id");
  // A false result from UnenrollDevKey means no such key, answered 404.
  if (!m->UnenrollDevKey(id)) {
    writeError(w, 404, "not_found", "no enrolled developer key " + id);
    return;
  }
  writeDevStatus(w, *m);
}

namespace {

// An update of an installed plugin by a developer's package: the new required
// permissions are approved with approveUpdate=1, force=1 lets a development package
// replace its own version. 200 with the record, "updated" and the permission changes; 502
// with the error beside the record when the update was rolled back; any other refusal as
// its lifecycle error.
void devUpdate(base::ResponseWriter& w, base::Request& req, const base::Context& ctx, Server& s,
               std::string_view bytes, const plugins::Package& next, const std::string& id) {
  // The permission diff is taken before Update replaces the installed package, because afterwards
  // the old manifest is no longer the current one.
  plugins::Manager& m = *s.Plugins;
  plugins::PermissionDiff changes;
  // When the installed package cannot be opened, changes stays empty and the reply shows no
  // permission changes.
  if (auto old = m.PackageOf(id)) changes = plugins::DiffPermissions(old->Manifest, next.Manifest);
  std::vector<std::string> approved;
  // approveUpdate=1 approves every required permission of the new manifest, not only the ones that
  // changed.
  if (req.Query("approveUpdate") == "1") approved = next.Manifest.Permissions.Required;
  plugins::InstallResult got = m.Update(ctx, bytes, approved, req.Query("force") == "1");
  // A failure without a record is a plain lifecycle error. A failure with a record is the
  // rolled-back case answered below with 502.
  if (!got.Status.ok() && got.Record.ID.empty()) {
    writeInstallError(w, got.Status);
    return;
  }
  // The manager's current record is preferred, with the result's record used when Get finds none.
  plugins::Installed rec = m.Get(id).value_or(got.Record);
  const plugins::InstallError* e = got.Status.refusal();
  writeJSONWith(w, got.Status.ok() ? 200 : 502, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    if (!got.Status.ok()) {
      jw.Key("error");
      jw.BeginObject();
      // When there is no refusal or its code is empty, the health error code is used.
      jw.Field("code", e != nullptr && !e->Code.empty() ? e->Code : std::string(plugins::kErrHealth));
      // Without a structured refusal, the status text is the message.
      jw.Field("message", e != nullptr ? e->Message : got.Status.Text());
      jw.EndObject();
    }
    jw.Key("installed");
    writeInstalled(jw, s, rec);
    if (got.Status.ok()) jw.Field("updated", true);
    jw.Field("permissionChanges", changes);
    jw.EndObject();
  });
}

}  // namespace

// A developer's package, sent as the body: installed, or the update of the plugin it
// brings when that is installed already.
void devInstall(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  // The development switch gates installing a package; storeValidate does not check it.
  if (!m->Flags().LocalPluginDevelopment) {
    writeError(w, 403, "flag", "local plugin development is turned off");
    return;
  }
  auto body = req.ReadBody(kPackageBodyMax + 1);
  if (!body.ok() || body->size() > kPackageBodyMax) {
    writeError(w, 400, "bad_request", "send the .tvx as the body (≤64 MB)");
    return;
  }
  // One 120-second timeout covers the check and then the install or update.
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kInstallTimeout);
  // The checked package's manifest id decides whether this becomes an update or a fresh install.
  plugins::CheckResult checked = m->Check(*body);
  if (!checked.Status.ok()) {
    // release is called on every path once ctx is no longer needed.
    release();
    writeInstallError(w, checked.Status);
    return;
  }
  const std::string id = checked.Package->Manifest.ID;
  // An installed id goes to devUpdate, which writes the whole reply.
  if (m->Get(id)) {
    devUpdate(w, req, ctx, s, *body, *checked.Package, id);
    release();
    return;
  }
  plugins::InstallOptions options;
  // Installed with the local-development source and enabled at once; required permissions are
  // approved only with approve=1.
  options.Source = std::string(plugins::kSourceLocalDev);
  options.ApproveRequired = req.Query("approve") == "1";
  options.Enable = true;
  plugins::InstallResult got = m->Install(ctx, *body, std::move(options));
  release();
  // As in devUpdate, only a failure without a record becomes an error reply. A failure with a
  // record reaches writeInstalledReply as status text.
  if (!got.Status.ok() && got.Record.ID.empty()) {
    writeInstallError(w, got.Status);
    return;
  }
  writeInstalledReply(w, s, got.Record.ID, got.Status.Text());
}

// Unlike devInstall, this refuses an empty body, needs no switch and installs nothing; the
// manager's report is the whole reply.
void storeValidate(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  auto body = req.ReadBody(kPackageBodyMax + 1);
  if (!body.ok() || body->empty() || body->size() > kPackageBodyMax) {
    writeError(w, 400, "bad_request", "send the .tvx package as the request body");
    return;
  }
  writeJSON(w, 200, m->Report(*body));
}

namespace {

// Lists the ids of installed plugins whose tier is COMMUNITY, and separately those among them with
// a non-empty Revoked reason.
void writeCommunityStatus(base::ResponseWriter& w, plugins::Manager& m) {
  std::vector<std::string> installed;
  struct Withdrawn {
    std::string id, version, reason;
  };
  std::vector<Withdrawn> withdrawn;
  for (const plugins::Installed& rec : m.List()) {
    if (rec.Tier != "COMMUNITY") continue;
    installed.push_back(rec.ID);
    // Revoked holds the reason for withdrawal; an empty value means the plugin has not been
    // withdrawn.
    if (!rec.Revoked.empty()) withdrawn.push_back({rec.ID, rec.Version, rec.Revoked});
  }
  bool enabled = m.Flags().CommunityPlugins;
  bool safeMode = m.SafeMode();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enabled", enabled);
    jw.Field("installed", installed);
    jw.Key("withdrawn");
    jw.BeginArray();
    for (const Withdrawn& x : withdrawn) {
      jw.BeginObject();
      jw.Field("id", x.id);
      jw.Field("version", x.version);
      jw.Field("reason", x.reason);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Field("safeMode", safeMode);
    jw.EndObject();
  });
}

struct ReportBody {
  std::string PluginID;
  std::string Reason;
};
void jsonFields(base::JsonRecord& r, ReportBody& x) {
  r.Name("api.ReportBody").Field("pluginId", x.PluginID).Field("reason", x.Reason);
}

}  // namespace

void communityStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  if (plugins::Manager* m = pluginsReady(s, w)) writeCommunityStatus(w, *m);
}

// The order matters here. The flag is saved first; switching off then stops community plugins; the
// catalog is refreshed with its result ignored; and only then are starts scheduled.
void communitySetEnabled(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  std::optional<bool> enabled = readEnabled(w, req);
  if (!enabled) return;
  switchFlag(s, *m, [&](plugins::Flags& f) { f.CommunityPlugins = *enabled; });
  // Switching off calls only Stop for each community plugin, not Disable.
  if (!*enabled)
    for (const plugins::Installed& rec : m->List())
      if (rec.Tier == "COMMUNITY") m->Stop(rec.ID);
  (void)refreshStore(s, req.ctx);
  if (*enabled) {
    // The starts go on after the reply, on the hub's own time.
    s.startTask("community plugins start", [&s] {
      for (const plugins::Installed& rec : s.Plugins->List())
        if (rec.Enabled) (void)s.Plugins->Start(base::Context::Background(), rec.ID);
    });
  }
  // The reply shows the switch and withdrawals, not the outcome of the scheduled starts.
  writeCommunityStatus(w, *m);
}

// Accepts a report only for an installed plugin of tier COMMUNITY or, failing that, a Store
// listing whose source is "community". The report is posted to the community store and answered
// 202.
void communityReport(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  ReportBody body;
  // A reason made only of spaces is refused; the reason is sent untrimmed, only truncated.
  if (!readBody(req, body).ok() || body.PluginID.empty() || base::TrimSpace(body.Reason).empty()) {
    writeError(w, 400, "bad_request", "body: {pluginId, reason}");
    return;
  }
  // version stays empty when the plugin reported is a listing that is not installed.
  std::string version;
  if (std::optional<plugins::Installed> rec = m->Get(body.PluginID); rec && rec->Tier == "COMMUNITY") {
    version = rec->Version;
  } else {
    std::optional<plugins::PluginListing> l = storeRegistry(s) ? storeRegistry(s)->Listing(body.PluginID) : std::nullopt;
    if (!l || l->Source != "community") {
      writeError(w, 404, "not_found", "only community plugins can be reported");
      return;
    }
  }
  base::Json report = base::Json::Object();
  report.Set("pluginId", body.PluginID);
  report.Set("version", version);
  report.Set("reason", std::string(base::TruncateUTF8(body.Reason, kReasonMax)));
  const char* env = std::getenv("TARVEL_COMMUNITY_STORE_URL");
  std::string base = env != nullptr && *env != '\0' ? env : std::string(kCommunityStoreURL);
  while (base.ends_with('/')) base.pop_back();
  base::HttpRequest out;
  out.method = "POST";
  out.url = base + "/v1/reports";
  out.headers.Set("Content-Type", "application/json");
  base::Result<std::string> text = base::ToJson(report);
  if (!text.ok()) {
    writeError(w, 500, "failed", text.error().message());
    return;
  }
  out.body = std::move(*text);
  // Uses the server's shared client when it has one; otherwise a new client is made for this one
  // request.
  base::HttpClientPtr client = s.http ? s.http : base::NewHttpClient();
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kReportTimeout);
  // Only the send runs under the 15-second timeout.
  base::Result<base::HttpResponse> got = client->Do(ctx, out);
  release();
  if (!got.ok()) {
    writeError(w, 502, "unreachable", "the community store could not be reached; try again later");
    return;
  }
  // Any status of 300 or more counts as a refusal, including redirects, and the remote status text
  // is shown to the owner.
  if (got->status >= 300) {
    writeError(w, 502, "failed", "the community store refused the report (" + got->status_text + ")");
    return;
  }
  writeJSONWith(w, 202, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reported", true);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
