// The owner's routes for one installed plugin: its settings, secret settings, optional
// permissions, private data, logs and counters, the commands its manifest declares (the
// reviewed command path), a simulated event for developers and leaving safe mode.
#include <chrono>
#include <map>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "api/store_internal.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "plugins/manager.h"
#include "plugins/storage.h"

namespace tarvel::api {

namespace {

// Caps a command's request body at 3 × 1024 × 1024 = 3,145,728 bytes through readBodyN; the other
// routes here read their bodies with readBody's own limit.
constexpr std::size_t kCommandBodyMax = 3 * 1024 * 1024;
// Checked with size(), so the limit counts the string's bytes.
constexpr std::size_t kSecretMax = 4096;
// Bounds the whole command call; both waits passed to storeAskPlugin stay below it (170 s for
// commands that act, 30 s for the rest).
constexpr std::chrono::seconds kCommandDeadline{180};
constexpr std::chrono::seconds kActingWait{170};
constexpr std::chrono::seconds kCommandWait{30};

}  // namespace

// Replaces the plugin's settings with the body's map of setting key to JSON value in one
// SetSettings call; the manager's refusal goes out through writeInstallError, and success answers
// with the installed record.
void installedSettings(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A null manager means the request was already answered, so every route here just returns.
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
  writeInstalledReply(w, s, id);
}

namespace {

struct SecretBody {
  std::optional<std::string> Value;
};
void jsonFields(base::JsonRecord& r, SecretBody& x) { r.Name("api.SecretBody").Field("value", x.Value); }

}  // namespace

// Stores one secret setting: the key must be declared in the manifest as type "secret", the value
// goes to storeSetSecret, and only then does MarkSecret record whether a value is set. If
// MarkSecret fails, the stored secret stays.
void installedSecret(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id"), key = req.PathValue("key");
  auto pkg = m->PackageOf(id);
  if (pkg == nullptr) {
    writeError(w, 404, "not_found", "not installed");
    return;
  }
  bool secret = false;
  // There is no break: any declared setting with this key and type "secret" is enough.
  for (const plugins::Setting& st : pkg->Manifest.Settings)
    if (st.Key == key && st.Type == "secret") secret = true;
  if (!secret) {
    writeError(w, 400, "bad_request", key + " is not a secret setting");
    return;
  }
  SecretBody body;
  // A missing "value" is refused while an empty string is accepted; over 4096 bytes is refused.
  if (!readBody(req, body).ok() || !body.Value || body.Value->size() > kSecretMax) {
    writeError(w, 400, "bad_request", "body must be {value} (≤4096 characters)");
    return;
  }
  // An empty value clears the secret: {"value":""} gives set = false, and MarkSecret(id, key,
  // false) records it as unset.
  const bool set = !body.Value->empty();
  if (base::Status st = storeSetSecret(s, id, key, *body.Value); !st.ok()) {
    // answerNotHereYet writes its own reply for the errors it knows; anything else becomes a 500.
    if (answerNotHereYet(w, st.error())) return;
    writeError(w, 500, "save_failed", "could not store the secret");
    return;
  }
  if (base::Status st = m->MarkSecret(id, key, set); !st.ok()) {
    writeError(w, 500, "save_failed", "could not save the plugin state: " + st.error().message());
    return;
  }
  // The log names the plugin, key and caller but never the value.
  s.log.Info("plugin secret set", {{"plugin", id}, {"key", key}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true);
    jw.Field("set", set);
    jw.EndObject();
  });
}

namespace {

struct PermissionBody {
  bool Granted = false;
};
void jsonFields(base::JsonRecord& r, PermissionBody& x) { r.Name("api.PermissionBody").Field("granted", x.Granted); }

}  // namespace

// Sets one optional permission named by the "perm" path value. A body without "granted" leaves it
// false, so such a request revokes.
void installedPermission(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  PermissionBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const std::string id = req.PathValue("id");
  if (plugins::OpStatus st = m->SetPermission(id, req.PathValue("perm"), body.Granted); !st.ok()) {
    writeInstallError(w, st);
    return;
  }
  writeInstalledReply(w, s, id);
}

// Stops the plugin, wipes its private storage, clears its attention state, then starts it again
// only if its record is enabled. The stop comes first so the wipe does not run under a live
// session.
void installedClearData(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  const std::string id = req.PathValue("id");
  if (!m->Get(id)) {
    writeError(w, 404, "not_found", "not installed");
    return;
  }
  m->Stop(id);
  // Removal errors are not reported: the owner asked for the data to go, and what is
  // left is wiped again at the next clear or uninstall.
  if (!s.pluginDir().empty()) (void)plugins::Storage(m->Dir(), id, plugins::kDefaultStorageQuota).Wipe();
  storeClearAttention(s, id);
  // The record is read again after the wipe. Start's result is ignored and the reply always says
  // cleared.
  std::optional<plugins::Installed> rec = m->Get(id);
  if (rec && rec->Enabled) (void)m->Start(req.ctx, id);
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("cleared", true);
    jw.EndObject();
  });
}

// There is no installed check here; the reply carries whatever Logs returns for the id.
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

// Like the logs route, this answers with MetricsOf's result for any id.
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

namespace {

struct CommandBody {
  std::optional<std::map<std::string, base::Json>> Args;
  bool Confirm = false;
};
void jsonFields(base::JsonRecord& r, CommandBody& x) {
  r.Name("api.CommandBody").Field("args", x.Args).Field("confirm", x.Confirm);
}

}  // namespace

// Runs a command the manifest declares on the running plugin. The order is: command lookup (404),
// body (400), permission (403). Commands that act also need the experimental flag, then the
// caller's confirm, then an audit entry. Only after all of these is the plugin asked.
void installedCommand(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id"), name = req.PathValue("name");
  plugins::SessionPtr session = runningSession(s, w, id);
  if (session == nullptr) return;
  const plugins::Command* cmd = nullptr;
  // There is no break, so the last manifest entry with this name wins.
  for (const plugins::Command& c : session->Manifest().Commands)
    if (c.Name == name) cmd = &c;
  if (cmd == nullptr) {
    writeError(w, 404, "not_found", "this plugin has no such command");
    return;
  }
  CommandBody body;
  // The body is parsed only after the command is found, so an unknown name gets 404 even with a
  // bad body.
  if (base::Status st = readBodyN(req, body, kCommandBodyMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (!session->Can(cmd->Permission)) {
    writeError(w, 403, "permission_denied", "the plugin does not have " + cmd->Permission);
    return;
  }
  const std::string by = callerName(req);
  // The audit entry is written before the plugin is asked, so a confirmed run is recorded even if
  // the plugin then fails.
  if (cmd->Acts) {
    if (!s.Plugins->Flags().ExperimentalPluginActions) {
      writeError(w, 409, "actions_off", "experimental plugin actions are off: this would change something outside Tarvel");
      return;
    }
    if (!body.Confirm) {
      writeError(w, 409, "confirmation_required", "review the plan and confirm");
      return;
    }
    s.Plugins->Audit(id, "command " + name + " confirmed by " + by, "command");
  }
  base::Json payload = base::Json::Object();
  payload.Set("command", name);
  payload.Set("args", objectOf(std::move(body.Args)));
  payload.Set("by", by);
  // This is true only for acting commands: a plain command sent with confirm true still carries
  // false.
  payload.Set("confirmed", cmd->Acts && body.Confirm);
  // release is called right after the call returns, on both the success and error paths.
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kCommandDeadline);
  base::Result<base::Json> got =
      storeAskPlugin(s, ctx, session, "command", std::move(payload), cmd->Acts ? kActingWait : kCommandWait);
  release();
  if (!got.ok()) {
    answerPluginError(w, got.error());
    return;
  }
  writeResult(w, *got);
}

// Queues a made-up event in a running plugin's inbox. The developer flag is checked before the
// session, so without it even an unknown plugin gets 403.
void installedSimulate(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  if (!m->Flags().LocalPluginDevelopment) {
    writeError(w, 403, "flag", "simulation is for developer mode");
    return;
  }
  plugins::SessionPtr session = runningSession(s, w, req.PathValue("id"));
  if (session == nullptr) return;
  std::map<std::string, base::Json> event;
  if (base::Status st = readBody(req, event); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  base::Json payload = objectOf(std::move(event));
  payload.Set("simulated", true);
  // Six random bytes hex-encode to twelve characters, giving ids such as "sim_" followed by 12 hex
  // digits.
  base::Result<std::string> raw = base::RandomBytes(6);
  if (!raw.ok()) {
    writeError(w, 500, "failed", raw.error().message());
    return;
  }
  // Queued also when the inbox drops it: a full inbox is the plugin's own state.
  session->Push("sim_" + base::HexEncode(*raw), "simulated_event", base::Time{}, std::move(payload));
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("queued", true);
    jw.EndObject();
  });
}

// Clears safe mode and the count of short boots; the plugins are not started here.
void safeModeLeave(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::Manager* m = pluginsReady(s, w);
  if (m == nullptr) return;
  m->LeaveSafeMode();
  s.log.Info("plugin safe mode left", {{"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("safeMode", false);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
