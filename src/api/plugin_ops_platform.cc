// Platform operations of the Plugin API: the plugin's private storage, its run-time
// secrets and settings, its health report and log, attention items, plugin events, its
// inbox and the data of its views.
#include <chrono>
#include <cmath>

#include "api/plugin_requests.h"
#include "api/pluginapi.h"
#include "api/server.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// Batch size of inbox.poll when the call gives no max.
constexpr int kDefaultPollMax = 50;
// Limits on run-time secrets: key length in bytes, value length in bytes, and the number of
// members a plugin's secret file may hold before a new one is refused.
constexpr std::size_t kSecretKeyMax = 64;
constexpr std::size_t kSecretValueMax = 16384;
constexpr std::size_t kSecretsMax = 500;
// Prefix that keeps a plugin's own run-time secrets apart from other members of its secret file;
// secretsList strips it again, and sizeof counts the terminating zero, hence the minus one, so
// "rt:token" lists as "token".
constexpr const char kRuntimeSecret[] = "rt:";
// How long a process plugin's inbox.poll may wait for messages.
constexpr std::chrono::seconds kProcessPollWait{25};

base::Json okResult() {
  base::Json j = base::Json::Object();
  j.Set("ok", true);
  return j;
}

// Waits for the plugin's messages on the request's own thread until one arrives, the
// wait passes or ctx ends. The one place where a call blocks while it waits for
// something outside the hub.
std::vector<plugins::InboxMessage> waitForMessages(const base::Context& ctx, plugins::Session& session, int max,
                                                   std::chrono::milliseconds wait) {
  return session.Poll(ctx, max, wait);
}

base::Result<base::Json> storageGet(const base::Context&, plugins::Session& session, const base::Json& args) {
  auto stored = session.Storage().Get(textArg(args, "key"));
  if (!stored.ok()) return opErr("failed", stored.error().message());
  base::Json value;
  if (stored->has_value()) {
    // Stored values are JSON by construction; one that no longer reads is answered null.
    if (auto parsed = base::ParseJson(**stored); parsed.ok()) value = std::move(parsed).value();
  }
  base::Json out = base::Json::Object();
  out.Set("value", std::move(value));
  return out;
}

// The value is stored as compact JSON text, which is why storageGet can parse it back.
base::Result<base::Json> storageSet(const base::Context&, plugins::Session& session, const base::Json& args) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(args["value"]);
  base::Status st = session.Storage().Set(textArg(args, "key"), w.text());
  if (!st.ok()) {
    // Only this exact quota message is a refusal; any other storage error is blamed on the
    // request.
    if (st.error().message() == "storage quota exceeded") return opErr("refused", st.error().message());
    return opErr("bad_request", st.error().message());
  }
  return okResult();
}

base::Result<base::Json> storageList(const base::Context&, plugins::Session& session, const base::Json& args) {
  auto keys = session.Storage().List(textArg(args, "prefix"));
  if (!keys.ok()) return opErr("failed", keys.error().message());
  base::Json list = base::Json::Array();
  for (std::string& k : *keys) list.Push(std::move(k));
  base::Json out = base::Json::Object();
  out.Set("keys", std::move(list));
  return out;
}

base::Result<base::Json> storageDelete(const base::Context&, plugins::Session& session, const base::Json& args) {
  base::Status st = session.Storage().Delete(textArg(args, "key"));
  if (!st.ok()) return opErr("failed", st.error().message());
  return okResult();
}

// Allows 1 to 64 ASCII letters, digits, underscore, dot and hyphen: "api.key-1" passes, while "a
// b", an empty key or one of 65 characters fails.
bool secretKeyOK(std::string_view key) {
  if (key.empty() || key.size() > kSecretKeyMax) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

base::Result<base::Json> secretsSet(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string key = textArg(args, "key");
  const std::string value = textArg(args, "value");
  if (!secretKeyOK(key)) return opErr("bad_request", "key: 1–64 letters, digits, _ . -");
  if (value.size() > kSecretValueMax) return opErr("bad_request", "value too large");
  bool full = false;
  // The callback runs inside updatePluginSecrets and returns true only when it erased or stored a
  // member; an empty value deletes the key, so a stored secret is never empty.
  base::Status st = updatePluginSecrets(s, session.ID(), [&](std::map<std::string, std::string>& members) {
    if (value.empty()) return members.erase(kRuntimeSecret + key) > 0;
    // The cap counts every member of the file, rt: ones and others alike, and also stops an
    // overwrite of an existing key once 500 are held.
    if (members.size() >= kSecretsMax) {
      full = true;
      return false;
    }
    members[kRuntimeSecret + key] = value;
    return true;
  });
  // A full file answers quota before the status of the update is looked at.
  if (full) return opErr("quota", "too many secrets");
  if (!st.ok()) return st.error();
  return okResult();
}

base::Result<base::Json> secretsGet(Server& s, plugins::Session& session, const base::Json& args) {
  std::map<std::string, std::string> members = pluginSecrets(s, session.ID());
  auto it = members.find(kRuntimeSecret + textArg(args, "key"));
  base::Json out = base::Json::Object();
  // A missing key answers "" with found false; because secretsSet never stores an empty value,
  // found alone tells absence apart.
  out.Set("value", it != members.end() ? it->second : std::string());
  out.Set("found", it != members.end());
  return out;
}

base::Result<base::Json> secretsList(Server& s, plugins::Session& session) {
  base::Json keys = base::Json::Array();
  for (const auto& [k, v] : pluginSecrets(s, session.ID()))
    if (k.starts_with(kRuntimeSecret)) keys.Push(k.substr(sizeof(kRuntimeSecret) - 1));
  base::Json out = base::Json::Object();
  out.Set("keys", std::move(keys));
  return out;
}

base::Result<base::Json> settingsGet(const base::Context&, plugins::Session& session, const base::Json&) {
  base::Json settings = base::Json::Object();
  for (auto& [k, v] : session.Settings()) settings.Set(k, std::move(v));
  base::Json out = base::Json::Object();
  out.Set("settings", std::move(settings));
  return out;
}

}  // namespace

// Registers the platform operations in t; the entries that need the server capture s by reference,
// so s must outlive the table.
void platformOps(Server& s, OpTable& t) {
  t["storage.get"] = storageGet;
  t["storage.list"] = storageList;
  t["storage.set"] = storageSet;
  t["storage.delete"] = storageDelete;
  t["secrets.set"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return secretsSet(s, session, args);
  };
  t["secrets.get"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return secretsGet(s, session, args);
  };
  t["secrets.list"] = [&s](const base::Context&, plugins::Session& session, const base::Json&) {
    return secretsList(s, session);
  };
  t["settings.get"] = settingsGet;
  t["inbox.reply"] = [&s](const base::Context&, plugins::Session& session,
                          const base::Json& args) -> base::Result<base::Json> {
    // A reply without result passes a null Json; the waiting request is matched by the calling
    // plugin's id and the id argument.
    const base::Json* result = args.Find("result");
    RETURN_IF_ERROR(answerPluginRequest(s, session.ID(), textArg(args, "id"), result ? *result : base::Json(),
                                        textArg(args, "error")));
    return okResult();
  };
  t["health.report"] = [&s](const base::Context&, plugins::Session& session,
                            const base::Json& args) -> base::Result<base::Json> {
    // Any refusal by the manager's health check is answered as a bad request with its text.
    base::Status st = s.Plugins->ReportHealth(session.ID(), textArg(args, "status"), textArg(args, "message"));
    if (!st.ok()) return opErr("bad_request", st.error().message());
    return okResult();
  };
  t["log.write"] = [&s](const base::Context&, plugins::Session& session,
                        const base::Json& args) -> base::Result<base::Json> {
    std::string level = textArg(args, "level");
    // An unknown or missing level is logged as info rather than refused.
    if (level != "debug" && level != "info" && level != "warn" && level != "error") level = "info";
    s.Plugins->Log(session.ID(), session.Version(), level, textArg(args, "message"), textArg(args, "op"),
                   textArg(args, "correlation"));
    return okResult();
  };
  t["inbox.poll"] = [](const base::Context& ctx, plugins::Session& session,
                       const base::Json& args) -> base::Result<base::Json> {
    const std::string& kind = session.Manifest().Runtime.Kind;
    if (kind != "process" && kind != "wasm")
      return opErr("bad_request", "only plugins with code (process or wasm) have an inbox");
    int max = kDefaultPollMax;
    // max is truncated toward zero: 3.7 gives 3 and -2.5 gives -2; NaN, infinity or a magnitude of
    // 1e9 or more gives 0, which keeps the int cast in range.
    if (std::optional<double> n = numberArg(args, "max"))
      max = std::isfinite(*n) && std::abs(*n) < 1e9 ? static_cast<int>(std::trunc(*n)) : 0;
    // A WebAssembly plugin runs on its module's own thread and never waits here.
    std::chrono::milliseconds wait = kind == "process" ? kProcessPollWait : std::chrono::milliseconds(0);
    std::vector<plugins::InboxMessage> got = waitForMessages(ctx, session, max, wait);
    // The messages go through their JSON text to become a Json value for the result.
    auto text = base::ToJson(got);
    if (!text.ok()) return opErr("failed", text.error().message());
    TRY(base::Json messages, base::ParseJson(*text));
    base::Json out = base::Json::Object();
    out.Set("messages", std::move(messages));
    return out;
  };
}

}  // namespace tarvel::api
