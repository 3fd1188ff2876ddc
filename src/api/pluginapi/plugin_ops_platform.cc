// Platform operations of the Plugin API: the plugin's private storage, its run-time
// secrets and settings, its health report and log, attention items, plugin events, its
// inbox and the data of its views.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "api/pluginapi/plugin_fetch.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/async.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// Used by inbox.poll when the arguments carry no "max".
constexpr int kDefaultPollMax = 50;
// Limits for secrets.set: key length, value size in bytes, and the member count of the plugin's
// whole secrets map.
constexpr std::size_t kSecretKeyMax = 64;
constexpr std::size_t kSecretValueMax = 16384;
constexpr std::size_t kSecretsMax = 500;
// Prefix that sets run-time secrets apart from other members of the same secrets map; its length
// without the terminator is 3.
constexpr const char kRuntimeSecret[] = "rt:";
// Per plugin, counted in the hour bucket "emit:" plus the plugin id.
constexpr int kEmitsAnHour = 120;
// Byte length limit of the upper-cased type that the plugin passes.
constexpr std::size_t kEventTypeMax = 40;
// 262144 bytes is the 256 KB named in the refusal message; it is measured on the JSON text of the
// data.
constexpr std::size_t kViewDataMax = 262144;

// How long waitForMessages holds a process plugin's poll before the timer ends it.
constexpr std::chrono::seconds kProcessPollWait{25};

base::Json okResult() {
  base::Json j = base::Json::Object();
  j.Set("ok", true);
  return j;
}

// One waiting poll. Whichever of a message, the time-out and the client's going away
// comes first ends it (fired); the other two are cancelled then.
struct PollWait {
  // The suspended reply (hold) is finished exactly once, by endPoll.
  plugins::SessionPtr session;
  std::shared_ptr<base::AsyncReply> hold;
  const base::Request* req = nullptr;  // valid until hold is finished
  std::function<void(base::ResponseWriter&)> answer;
  // Set by the first of the three enders; the two later ones see it set and do nothing.
  std::atomic<bool> fired{false};
  // Held while the three waits are set up, so that the end finds all their ids.
  std::mutex mu;
  std::function<void()> cancelTimer;               // guarded by mu
  std::uint64_t pushWait = 0;                      // guarded by mu
  std::optional<base::Context::CallbackId> gone;  // guarded by mu
};

// The exchange lets only the first caller through. The posted task then takes mu, which waits
// until waitForMessages has registered all three waits, so even a wait that ends at once still
// finds every id to cancel. The answer is written only when the client's request context is not
// done; answer is cleared before hold is finished.
void endPoll(const std::shared_ptr<PollWait>& p) {
  if (p->fired.exchange(true)) return;
  base::Post([p] {
    std::function<void()> cancelTimer;
    std::uint64_t pushWait = 0;
    std::optional<base::Context::CallbackId> gone;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      cancelTimer = std::move(p->cancelTimer);
      pushWait = p->pushWait;
      gone = p->gone;
    }
    if (cancelTimer) cancelTimer();
    if (pushWait != 0) p->session->CancelOnMessage(pushWait);
    if (gone) p->req->ctx.RemoveCallback(*gone);
    if (!p->req->ctx.Done()) p->answer(*p->hold);
    p->answer = nullptr;
    p->hold->Finish();
  });
}
// A stored value as the plugin reads it. Stored values are JSON by construction; one
// that no longer reads is answered null.
base::Json storedValue(const std::optional<std::string>& stored) {
  // A missing key and a stored text that no longer parses both come back as a null JSON value.
  if (stored.has_value())
    if (auto parsed = base::ParseJson(*stored); parsed.ok()) return std::move(parsed).value();
  return base::Json();
}

base::Result<base::Json> storageGet(const base::Context&, plugins::Session& session, const base::Json& args) {
  auto stored = session.Storage().Get(textArg(args, "key"));
  // Any error from the store is answered with the code "failed".
  if (!stored.ok()) return opErr("failed", stored.error().message());
  base::Json out = base::Json::Object();
  out.Set("value", storedValue(*stored));
  return out;
}

// storage.get straight into the reply, from a loaded store whose lock is free.
base::Status storageGetWrite(plugins::Session& session, const base::Json& args, base::JsonWriter& w) {
  // An empty optional from TryGet means the value cannot be had without waiting, and it is
  // answered with wouldBlock(); a store error inside it is still "failed".
  auto stored = session.Storage().TryGet(textArg(args, "key"));
  if (!stored.has_value()) return wouldBlock();
  if (!stored->ok()) return opErr("failed", stored->error().message());
  w.BeginObject();
  w.Key("value");
  w.Value(storedValue(**stored));
  w.EndObject();
  return base::Ok();
}

base::Result<base::Json> storageSet(const base::Context&, plugins::Session& session, const base::Json& args) {
  // Compact, without HTML escaping, so the text stored is the value's plain JSON.
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(args["value"]);
  base::Status st = session.Storage().Set(textArg(args, "key"), w.text());
  if (!st.ok()) {
    // A quota breach is recognised only by its exact message and answered "refused"; any other
    // failure of Set is answered "bad_request".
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

// storage.list straight into the reply, from a loaded store whose lock is free.
base::Status storageListWrite(plugins::Session& session, const base::Json& args, base::JsonWriter& w) {
  // Same pattern as storageGetWrite: an empty optional becomes wouldBlock(), and the keys are
  // written straight into the reply.
  auto keys = session.Storage().TryList(textArg(args, "prefix"));
  if (!keys.has_value()) return wouldBlock();
  if (!keys->ok()) return opErr("failed", keys->error().message());
  w.BeginObject();
  w.Key("keys");
  w.BeginArray();
  for (const std::string& k : **keys) w.String(k);
  w.EndArray();
  w.EndObject();
  return base::Ok();
}

base::Result<base::Json> storageDelete(const base::Context&, plugins::Session& session, const base::Json& args) {
  base::Status st = session.Storage().Delete(textArg(args, "key"));
  if (!st.ok()) return opErr("failed", st.error().message());
  return okResult();
}

// A key has 1 to 64 characters, all ASCII letters, digits, '_', '.' or '-'; for example,
// "api.token-2" passes and "a b" fails.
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
  // The callback returns true only when it changed members, that is, when an erase removed
  // something or a value was stored.
  base::Status st = updatePluginSecrets(s, session.ID(), [&](std::map<std::string, std::string>& members) {
    // An empty value deletes the secret; deleting one that does not exist still ends in ok.
    if (value.empty()) return members.erase(kRuntimeSecret + key) > 0;
    // The count covers every member, not just the prefixed ones, and applies to an overwrite too:
    // once 500 members are held, re-setting an existing key is also refused.
    if (members.size() >= kSecretsMax) {
      full = true;
      return false;
    }
    members[kRuntimeSecret + key] = value;
    return true;
  });
  // Checked before the status, so a full map is always reported as "quota".
  if (full) return opErr("quota", "too many secrets");
  if (!st.ok()) return st.error();
  return okResult();
}

base::Result<base::Json> secretsGet(Server& s, plugins::Session& session, const base::Json& args) {
  std::map<std::string, std::string> members = pluginSecrets(s, session.ID());
  auto it = members.find(kRuntimeSecret + textArg(args, "key"));
  base::Json out = base::Json::Object();
  // An absent key gives an empty value with found false; because setting an empty value deletes
  // the key, found true always comes with a non-empty value.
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

// A two-language text from an argument object: zh falls back to en.
// The member key of args as two-language text: its "en" member, and its "zh" member or
// the English one when that is empty.
intel::Text bilingual(const base::Json& args, std::string_view key) {
  const base::Json* v = args.Find(key);
  const base::Json none = base::Json::Object();
  // A missing or non-object member reads as an empty object, so both texts come out empty.
  // intel::Text takes zh first, then en: {"en":"Door open"} gives "Door open" in both languages.
  const base::Json& o = v != nullptr && v->is_object() ? *v : none;
  const std::string en = textArg(o, "en"), zh = textArg(o, "zh");
  return intel::Text{zh.empty() ? en : zh, en};
}

// Only copies the arguments into an item; checks and storage are left to putPluginAttention. On
// success the stored item is not used, and the reply is just ok.
base::Result<base::Json> notifyAttention(Server& s, plugins::Session& session, const base::Json& args) {
  PluginAttention item;
  item.Key = textArg(args, "key");
  item.Title = bilingual(args, "title");
  item.Detail = bilingual(args, "detail");
  item.Severity = textArg(args, "severity");
  item.Room = textArg(args, "room");
  item.Device = textArg(args, "device");
  TRY(PluginAttention stored, putPluginAttention(s, session, std::move(item)));
  return okResult();
}

// Removing a key the plugin never set, or clearing for a plugin with no items, is not an error;
// the attention items are saved in every case, after the lock is released.
base::Result<base::Json> notifyClear(Server& s, plugins::Session& session, const base::Json& args) {
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    auto it = s.pluginHost->attention.find(session.ID());
    if (it != s.pluginHost->attention.end()) it->second.erase(textArg(args, "key"));
  }
  savePluginAttention(s);
  return okResult();
}

base::Result<base::Json> eventsEmit(Server& s, plugins::Session& session, const base::Json& args) {
  if (s.Live == nullptr) return opErr("unavailable", "the event store is not running");
  // The hourly allowance is checked before the type is validated.
  if (!takeHourBucket(s, "emit:" + session.ID(), kEmitsAnHour))
    return opErr("rate_limited", "at most 120 plugin events an hour (the event store is shared)");
  const std::string type = base::ToUpper(textArg(args, "type"));
  if (type.empty() || type.size() > kEventTypeMax) return opErr("bad_request", "type is required (≤40 characters)");
  // Takes the part of the plugin id after its last dot, or the whole id when it has none (npos + 1
  // is 0). For example, "demo.plugins.door-bell" emitting "ring" gives "PLUGIN_DOOR_BELL_RING".
  std::string segment = session.ID().substr(session.ID().rfind('.') + 1);
  std::replace(segment.begin(), segment.end(), '-', '_');
  live::HomeEvent e;
  e.ID = "pev_" + randHex(8);
  e.Type = "PLUGIN_" + base::ToUpper(segment) + "_" + type;
  e.At = s.Live->Now();
  e.RoomID = textArg(args, "room");
  e.Source = "plugin:" + session.ID();
  e.Payload["text"] = base::Json(textArg(args, "text"));
  e.Payload["plugin"] = base::Json(session.ID());
  e.Payload["version"] = base::Json(session.Version());
  e.SchemaVersion = 1;
  // The reply is built before e is moved into the store, and the result of Append is ignored.
  base::Json out = base::Json::Object();
  out.Set("id", e.ID);
  out.Set("type", e.Type);
  (void)s.Live->events().Append(std::move(e));
  return out;
}

base::Result<base::Json> uiPublish(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string view = textArg(args, "view");
  const auto& views = session.Manifest().UI;
  // Only a view that the manifest's UI declares can receive data.
  if (std::none_of(views.begin(), views.end(), [&](const plugins::View& v) { return v.ID == view; }))
    return opErr("not_found", "no view " + base::QuoteCut(view));
  const base::Json* data = args.Find("data");
  std::string text = jsonText(data != nullptr ? *data : base::Json());
  if (text.size() > kViewDataMax) return opErr("bad_request", "view data over 256 KB");
  // Replaces whatever was published before for this plugin and view, under the plugin host's
  // mutex.
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  s.pluginHost->published[session.ID()][view] = std::move(text);
  return okResult();
}

}  // namespace

// Returns false, so the caller answers at once, for any plugin that does not run as a process, or
// when messages are already queued. Otherwise the reply is suspended, and the time-out, a new
// message or the client going away ends it through endPoll. mu is held while the three waits are
// registered.
bool waitForMessages(const plugins::SessionPtr& session, base::ResponseWriter& w, const base::Request& req,
                     std::function<void(base::ResponseWriter&)> answer) {
  if (session->Manifest().Runtime.Kind != "process" || session->HasMessages()) return false;
  auto p = std::make_shared<PollWait>();
  p->session = session;
  p->hold = w.Suspend();
  p->req = &req;
  p->answer = std::move(answer);
  std::lock_guard<std::mutex> lock(p->mu);
  p->cancelTimer = base::After(kProcessPollWait, [p] { endPoll(p); });
  p->pushWait = session->OnMessage([p] { endPoll(p); });
  p->gone = req.ctx.OnDone([p] { endPoll(p); });
  return true;
}

// The lambdas capture the server by reference, so it must outlive the table; storage.get,
// storage.list and settings.get go through readOp.
void platformOps(Server& s, OpTable& t) {
  t["storage.get"] = readOp(storageGet, storageGetWrite);
  t["storage.list"] = readOp(storageList, storageListWrite);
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
  t["settings.get"] = readOp(settingsGet);
  t["notify.attention"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return notifyAttention(s, session, args);
  };
  t["notify.clear"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return notifyClear(s, session, args);
  };
  t["events.emit"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return eventsEmit(s, session, args);
  };
  t["net.fetch"] = [&s](const base::Context& ctx, plugins::Session& session, const base::Json& args) {
    return pluginFetch(s, ctx, session, args);
  };
  t["ui.publish"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return uiPublish(s, session, args);
  };
  t["inbox.reply"] = [&s](const base::Context&, plugins::Session& session,
                          const base::Json& args) -> base::Result<base::Json> {
    // A missing "result" is passed on as null, and an error from answerPluginRequest is returned
    // unchanged.
    const base::Json* result = args.Find("result");
    RETURN_IF_ERROR(answerPluginRequest(s, session.ID(), textArg(args, "id"), result ? *result : base::Json(),
                                        textArg(args, "error")));
    return okResult();
  };
  t["health.report"] = [&s](const base::Context&, plugins::Session& session,
                            const base::Json& args) -> base::Result<base::Json> {
    base::Status st = s.Plugins->ReportHealth(session.ID(), textArg(args, "status"), textArg(args, "message"));
    if (!st.ok()) return opErr("bad_request", st.error().message());
    return okResult();
  };
  t["log.write"] = [&s](const base::Context&, plugins::Session& session,
                        const base::Json& args) -> base::Result<base::Json> {
    std::string level = textArg(args, "level");
    // Any level outside the four known ones is logged as "info".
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
    // The number is truncated toward zero, and non-finite values or values of magnitude 1e9 or
    // more become 0. For example, 3.9 gives 3, -2.5 gives -2 and 1e12 gives 0.
    if (std::optional<double> n = numberArg(args, "max"))
      max = std::isfinite(*n) && std::abs(*n) < 1e9 ? static_cast<int>(std::trunc(*n)) : 0;
    // What is queued now: a process plugin's wait for more was the gateway's
    // (waitForMessages), and a WebAssembly plugin runs on its module's own thread and
    // never waits.
    std::vector<plugins::InboxMessage> got = session.Poll(ctx, max, std::chrono::milliseconds(0));
    // The messages are turned into JSON text and parsed back, so the reply holds them in their
    // serialised form.
    auto text = base::ToJson(got);
    if (!text.ok()) return opErr("failed", text.error().message());
    TRY(base::Json messages, base::ParseJson(*text));
    base::Json out = base::Json::Object();
    out.Set("messages", std::move(messages));
    return out;
  };
}

}  // namespace tarvel::api
