// Local plugin development and community plugins: the developer switch, developer keys,
// installing a developer's package, checking a package, and the community switch and
// reports.
#include <chrono>
#include <mutex>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_internal.h"
#include "base/files.h"
#include "plugins/flags.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

constexpr std::chrono::seconds kInstallTimeout{120};
constexpr std::size_t kPackageBodyMax = 67108864;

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

struct EnabledBody {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, EnabledBody& x) { r.Name("api.EnabledBody").Field("enabled", x.Enabled); }

struct DevKeyBody {
  std::string KeyID;
  std::string PublicKey;
};
void jsonFields(base::JsonRecord& r, DevKeyBody& x) {
  r.Name("api.DevKeyBody").Field("keyId", x.KeyID).Field("publicKey", x.PublicKey);
}

}  // namespace

void devStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  if (plugins::Manager* m = pluginsReady(s, w)) writeDevStatus(w, *m);
}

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

void devUnenroll(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "this route");
}

// A developer's package, sent as the body. A plugin that is already installed is
// refused as any second install is (its update is not done here).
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

void storeValidate(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "this route");
}
void communityStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "this route");
}
void communitySetEnabled(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "this route");
}
void communityReport(Server& s, base::ResponseWriter& w, base::Request&) {
  answerNotYet(s, w, "this route");
}

}  // namespace tarvel::api
