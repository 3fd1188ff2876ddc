/*
 * Implements the plugin request round trip and the per-plugin secret files. askPlugin registers a
 * ReplySlot in the plugin host's pending map under "sessionID|requestID", pushes the request into
 * the session's inbox and blocks on the slot. answerPluginRequest runs on the plugin's
 * inbox.reply, takes the entry out of the map and fills the slot, so the plugin ID it is given
 * must equal the session ID askPlugin used. Each plugin's secret file is read, changed and
 * rewritten under a mutex kept in the host's secretLocks map. The host mutex guards pending,
 * secretLocks and netBuckets and is held only around map work, never across a wait or a file read
 * or write.
 */
#include "api/pluginapi/plugin_requests.h"

#include <fmt/format.h>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "plugins/observe.h"

namespace tarvel::api {

namespace {

// The limit on a reply's JSON text in bytes: a text of 65536 bytes passes, and one of 65537 is
// replaced.
constexpr std::size_t kReplyMax = 65536;
// sizeof counts the terminating NUL, which is why fillSecrets subtracts one to get the prefix
// length.
constexpr const char kSecretRefOpen[] = "{{secret:";

// Finds or creates the plugin's secret mutex under host.mu and releases host.mu before returning,
// so waiting on one plugin's file never blocks the host's maps; the shared_ptr keeps the mutex
// alive for the caller.
std::shared_ptr<std::mutex> secretLock(Server& s, std::string_view pluginID) {
  PluginHost& host = *s.pluginHost;
  std::lock_guard<std::mutex> lock(host.mu);
  // operator[] inserts a null pointer for a plugin seen for the first time, which the next line
  // replaces.
  std::shared_ptr<std::mutex>& m = host.secretLocks[std::string(pluginID)];
  if (m == nullptr) m = std::make_shared<std::mutex>();
  return m;
}

// The members of a secret file's text; none when it is not an object of texts.
std::optional<std::map<std::string, std::string>> parseSecrets(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const base::JsonMember& m : j->members()) {
    // One non-text member rejects the whole file, so {"a":1} counts as unreadable and
    // updatePluginSecrets sets it aside.
    if (!m.value.is_string()) return std::nullopt;
    out[m.key] = m.value.string_value();
  }
  return out;
}

}  // namespace

std::string jsonText(const base::Json& v) {
  base::JsonWriter w;
  w.Value(v);
  return w.text();
}

bool HourBucket::Take(const base::Time& now, int limit) {
  // The window is fixed, starting at the first Take after the last one ran out: with limit 2 and a
  // start at t0, takes at t0 and t0+30m pass, t0+59m and t0+60m fail, and t0+60m1s opens a new
  // window.
  if (Start.IsZero() || now.Sub(Start) > std::chrono::hours(1)) {
    Start = now;
    Count = 0;
  }
  // A limit of zero or less refuses every take, since Count starts at 0.
  if (Count >= limit) return false;
  Count++;
  return true;
}

void ReplySlot::Put(InboxReply r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first reply is kept; later ones are dropped silently.
    if (reply_.has_value()) return;
    reply_ = std::move(r);
  }
  // Notifying after the lock is released keeps the woken waiter from blocking straight away on
  // mu_.
  cv_.notify_all();
}

void ReplySlot::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ends WaitUntil without a reply, so it returns nullopt; askPlugin uses this when its context
    // ends.
    woken_ = true;
  }
  cv_.notify_all();
}

std::optional<InboxReply> ReplySlot::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before sleeping, so a reply Put before the wait begins is returned at
  // once, and spurious wakeups are ignored.
  cv_.wait_until(lock, deadline, [&] { return reply_.has_value() || woken_; });
  return reply_;
}

std::string pluginSecretPath(const Server& s, std::string_view pluginID) {
  if (s.setupDir.empty()) return "";
  // A setup directory D and plugin p.q give D/plugin_secrets/p.q.json.
  return base::JoinPath(base::JoinPath(s.setupDir, "plugin_secrets"), std::string(pluginID) + ".json");
}

std::map<std::string, std::string> pluginSecrets(Server& s, std::string_view pluginID) {
  const std::string path = pluginSecretPath(s, pluginID);
  if (path.empty()) return {};
  // Reads without the plugin's secret lock; a file over kStateFileMax fails to read and so counts
  // as no secrets.
  auto text = base::ReadFileLimited(path, base::kStateFileMax);
  if (!text.ok()) return {};
  return parseSecrets(*text).value_or(std::map<std::string, std::string>{});
}

base::Status updatePluginSecrets(Server& s, std::string_view pluginID,
                                 const std::function<bool(std::map<std::string, std::string>& members)>& change) {
  const std::string path = pluginSecretPath(s, pluginID);
  if (path.empty()) return base::Error("no data directory");
  // The lock covers the read, the change and the write together, so concurrent writers each start
  // from the previous writer's result.
  std::shared_ptr<std::mutex> m = secretLock(s, pluginID);
  std::lock_guard<std::mutex> lock(*m);
  std::map<std::string, std::string> members;
  // A missing file starts as an empty map and is never set aside.
  if (base::Exists(path)) {
    auto text = base::ReadFileLimited(path, base::kStateFileMax);
    std::optional<std::map<std::string, std::string>> parsed;
    if (text.ok()) parsed = parseSecrets(*text);
    // A read error and invalid content are handled alike; if the file cannot be moved aside,
    // nothing is written, so its content is not overwritten.
    if (parsed.has_value()) {
      members = std::move(*parsed);
    } else if (!base::KeepDamaged(path)) {
      return base::Error("the secret file of " + std::string(pluginID) + " is unreadable and could not be set aside");
    }
  }
  // A change returning false skips the write and still reports success.
  if (!change(members)) return base::Ok();
  base::JsonWriter w;
  w.BeginObject();
  // std::map iterates in key order, so the file's members are written sorted.
  for (const auto& [k, v] : members) w.Field(k, v);
  w.EndObject();
  return base::WriteFileDurable(path, w.text());
}

base::Status setPluginSecret(Server& s, std::string_view pluginID, const std::string& key, const std::string& value) {
  return updatePluginSecrets(s, pluginID, [&](std::map<std::string, std::string>& members) {
    // erase returns the count removed, so removing an absent key returns false and leaves the file
    // unwritten.
    if (value.empty()) return members.erase(key) > 0;
    members[key] = value;
    return true;
  });
}

void setPluginSecretFile(Server& s, std::string_view pluginID, bool keep) {
  if (keep) return;
  const std::string path = pluginSecretPath(s, pluginID);
  if (path.empty()) return;
  std::shared_ptr<std::mutex> m = secretLock(s, pluginID);
  // Removal takes the secret lock so it cannot interleave with a rewrite in progress; its error is
  // ignored.
  std::lock_guard<std::mutex> lock(*m);
  (void)base::RemoveAll(path);
}

base::Json fillSecrets(const base::Json& value, const std::map<std::string, std::string>& secrets) {
  // Objects and arrays are rebuilt member by member, recursing; numbers, booleans and null come
  // back unchanged at the next check.
  if (value.is_object()) {
    base::Json out = base::Json::Object();
    for (const base::JsonMember& m : value.members()) out.Set(m.key, fillSecrets(m.value, secrets));
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::Array();
    for (const base::Json& item : value.items()) out.Push(fillSecrets(item, secrets));
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& text = value.string_value();
  const std::size_t open = sizeof(kSecretRefOpen) - 1;
  // Only a text that is a whole reference is replaced: "x {{secret:api}}" and "{{secret:api}" stay
  // as they are.
  if (text.size() < open + 2 || !text.starts_with(kSecretRefOpen) || !text.ends_with("}}")) return value;
  // "{{secret:api}}" gives the name "api", the text between the nine-character prefix and the
  // closing "}}".
  const std::string name = text.substr(open, text.size() - open - 2);
  // An empty owner value falls through to the run-time one, while a run-time value is used even
  // when empty.
  if (auto it = secrets.find(name); it != secrets.end() && !it->second.empty()) return base::Json(it->second);
  if (auto it = secrets.find("rt:" + name); it != secrets.end()) return base::Json(it->second);
  // An unknown name becomes "", so no reference text is passed on.
  return base::Json("");
}

bool takeHourBucket(Server& s, const std::string& key, int limit) {
  const base::Time now = base::Time::Now();
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  // A new key gets a default bucket whose zero Start makes its first Take open a window; the time
  // is read before the lock.
  return s.pluginHost->netBuckets[key].Take(now, limit);
}

std::string randHex(std::size_t n) {
  auto bytes = base::RandomBytes(n);
  // The system's random source does not fail on a working system; without it the ids
  // would collide, which the pending map would then refuse to mix up.
  if (!bytes.ok()) return std::string(2 * n, '0');
  return base::HexEncode(*bytes);
}

base::Result<std::string> askPlugin(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                    std::string_view kind, base::Json payload, std::chrono::milliseconds timeout) {
  PluginHost& host = *s.pluginHost;
  // Six random bytes give twelve hex characters, so a "command" request ID is 20 characters long.
  const std::string requestID = std::string(kind) + "_" + randHex(6);
  const std::string key = session->ID() + "|" + requestID;
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard<std::mutex> lock(host.mu);
    // The slot is registered before the push so that a reply arriving at once finds it.
    host.pending[key] = slot;
  }
  // Erases only when the entry still holds this slot, since answerPluginRequest may already have
  // taken it.
  auto withdraw = [&] {
    std::lock_guard<std::mutex> lock(host.mu);
    if (auto it = host.pending.find(key); it != host.pending.end() && it->second == slot) host.pending.erase(it);
  };
  session->Push(requestID, std::string(kind), base::Time(), std::move(payload));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The callback owns a copy of the slot pointer, so waking it after this call has returned stays
  // valid.
  base::Context::CallbackId cb = ctx.OnDone([slot] { slot->Wake(); });
  std::optional<InboxReply> reply = slot->WaitUntil(deadline);
  ctx.RemoveCallback(cb);
  if (!reply.has_value()) {
    withdraw();
    // A context that ended yields its own error, such as "context canceled"; otherwise the
    // deadline passed.
    if (ctx.Done()) return ctx.Err().error();
    return opErr("unavailable", "the plugin did not answer in time");
  }
  // A non-empty error wins over any result and is passed through plugins::Redact before reaching
  // the asker.
  if (!reply->Error.empty()) return base::Error(plugins::Redact(reply->Error));
  // The result stays raw JSON text; callers parse it.
  return std::move(reply->Result);
}

base::Status answerPluginRequest(Server& s, std::string_view pluginID, std::string_view requestID,
                                 const base::Json& result, std::string error) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    // Finding and erasing under one lock makes a second reply to the same ID answer not_found.
    auto it = s.pluginHost->pending.find(std::string(pluginID) + "|" + std::string(requestID));
    if (it != s.pluginHost->pending.end()) {
      slot = std::move(it->second);
      s.pluginHost->pending.erase(it);
    }
  }
  if (slot == nullptr)
    return opErr("not_found", fmt::format("nothing is waiting for {} (it may have timed out)", requestID));
  std::string text = jsonText(result);
  // The plugin's reply still succeeds; only the asker sees the replacement text, with the error
  // text passed along unchanged.
  if (text.size() > kReplyMax) text = R"({"error":"result too large"})";
  slot->Put(InboxReply{std::move(text), std::move(error)});
  return base::Ok();
}

}  // namespace tarvel::api
