/*
 * Runs an admin-only MQTT explorer, which keeps at most one broker connection subscribed to every
 * topic and stores the latest message seen on each. Route handlers call use(), which records
 * activity and, when no connection or dial exists, starts connectTask on a background thread. A
 * successful dial installs client_ and starts watch, which drops the connection when the broker
 * ends it or after two minutes without use. mu_ guards all shared state, and tasks_ holds the
 * threads, which spawn and the destructor join. Broker settings come from a JSON file in the setup
 * directory, else the environment, else a built-in default.
 */
#include "api/mqtt.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/files.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

constexpr base::Duration kSecond = std::chrono::seconds(1);
// After a failed dial, use() waits this long before dialing again; reset() lifts the wait.
constexpr base::Duration kRetryPause = 10 * kSecond;
constexpr base::Duration kIdle = 120 * kSecond;
// This is how often watch wakes to check whether the connection was detached or has been idle.
constexpr std::chrono::seconds kWatchTick{15};
constexpr std::size_t kMaxTopicBytes = 1024;
// 262144 bytes is 256 KiB, the limit named in the publish error message.
constexpr std::size_t kMaxPayloadBytes = 262144;

// Only ASCII letters are lowered, and all other bytes, including UTF-8 sequences, pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void jsonFields(base::JsonRecord& r, MqttSettings& s) {
  r.Name("api.mqttSettings")
      .Field("host", s.Host)
      .Field("port", s.Port)
      .Field("username", s.Username, base::kJsonOmitEmpty)
      .Field("password", s.Password, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, MqttTopic& t) {
  r.Name("api.mqttTopic")
      .Field("topic", t.Topic)
      .Field("payload", t.Payload)
      .Field("binary", t.Binary, base::kJsonOmitEmpty)
      .Field("size", t.Size)
      .Field("retain", t.Retain, base::kJsonOmitEmpty)
      .Field("count", t.Count)
      .Field("updated", t.Updated);
}

// Port 0 means the MQTT default of 1883. A host containing ':' is treated as an IPv6 literal and
// bracketed, so "::1" with port 0 becomes "[::1]:1883".
std::string mqttAddress(const std::string& host, std::int64_t port) {
  const std::string p = std::to_string(port == 0 ? 1883 : port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

// The client is closed outside the lock because tasks take mu_ themselves. Threads are swapped out
// and joined outside the lock, and the loop repeats until tasks_ stays empty.
MqttExplorer::~MqttExplorer() {
  std::shared_ptr<mqttc::Client> c;
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    c = std::move(client_);
  }
  if (c) c->Close();
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (tasks_.empty()) break;
      tasks.swap(tasks_);
    }
    for (Task& t : tasks) t.thread.join();
    tasks.clear();
  }
}

void MqttExplorer::spawn(std::function<void()> fn) {
  // Called under mu_. Tasks that have ended are joined here, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared with the thread and set only after fn returns, so joining a task marked
  // ended does not wait on its work.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), ended] {
                          fn();
                          ended->store(true);
                        }),
                        ended});
}

// With no setup directory the bare file name is used.
std::string MqttExplorer::settingsPath() const {
  return s_.setupDir.empty() ? std::string(kMqttFile) : base::JoinPath(s_.setupDir, kMqttFile);
}

// A file only replaces the environment or default settings when it decodes and names a host;
// otherwise the fallback with port 1883 is returned.
MqttSettings MqttExplorer::conf() const {
  MqttSettings out;
  const char* env = std::getenv("TARVEL_MQTT_HOST");
  out.Host = env != nullptr && *env != '\0' ? env : kMqttDefaultHost;
  out.Port = 1883;
  base::Result<std::string> text = base::ReadFileLimited(settingsPath(), 1 << 20);
  if (!text.ok()) return out;
  MqttSettings f;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
  if (!d.Decode(*text, f).ok() || f.Host.empty()) return out;
  if (f.Port == 0) f.Port = 1883;
  return f;
}

// lastUse_ is updated even when no dial starts, which keeps watch from treating an active
// connection as idle.
void MqttExplorer::use() {
  std::lock_guard<std::mutex> lk(mu_);
  const base::Time now = s_.wallNow();
  lastUse_ = now;
  if (stopping_ || client_ || dialing_ || (hasFailed_ && now.Sub(failed_) < kRetryPause)) return;
  dialing_ = true;
  MqttSettings c = conf();
  // A copy of the settings is captured, so the dial uses the broker that was configured at this
  // moment.
  spawn([this, c = std::move(c)] { connectTask(c); });
}

void MqttExplorer::connectTask(MqttSettings conf) {
  mqttc::DialOptions o;
  // The suffix is the current time in nanoseconds modulo 1000000, which makes client ids differ
  // between dials.
  o.ClientID = "tarvel-explorer-" + std::to_string(base::Time::Now().UnixNano() % 1000000);
  o.Username = conf.Username;
  o.Password = conf.Password;
  // The callback runs onMessage, which takes mu_ for every message received.
  o.OnMessage = [this](std::string_view t, std::string_view p, bool r) { onMessage(t, p, r); };
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::Result<std::shared_ptr<mqttc::Client>> c = mqttc::Client::Dial(ctx, mqttAddress(conf.Host, conf.Port), o);
  cancel();
  std::optional<base::Error> failure;
  if (!c.ok()) {
    failure = c.error();
  } else if (base::Status st = (*c)->Subscribe("#"); !st.ok()) {
    // A broker that breaks the connection at once fails the subscription too; what ended
    // the connection is the cause to show, as when it ends later.
    if (std::optional<base::Error> e = (*c)->Err())
      failure = base::Error("connection lost: " + e->message());
    else
      failure = st.error();
  } else if (!(*c)->Subscribe("$SYS/#").ok()) {
    // The broker's own topics are a bonus; "#" alone is enough.
  }
  // Closing happens after the lock is released, since Close may wait on the client's own threads.
  std::shared_ptr<mqttc::Client> closeAfter;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dialing_ = false;
    // A client that dialed successfully while the explorer was stopping is closed without
    // recording an error.
    if (failure || stopping_) {
      if (failure) {
        err_ = failure->message();
        failed_ = s_.wallNow();
        hasFailed_ = true;
      }
      if (c.ok()) closeAfter = *c;
    } else {
      client_ = *c;
      err_.clear();
      since_ = s_.wallNow();
      std::shared_ptr<mqttc::Client> cl = *c;
      // The watcher is spawned under mu_, as spawn requires.
      spawn([this, cl] { watch(cl); });
    }
  }
  if (closeAfter) closeAfter->Close();
}

void MqttExplorer::watch(std::shared_ptr<mqttc::Client> c) {
  for (;;) {
    // WaitDone returns true once the connection has ended.
    if (c->WaitDone(kWatchTick)) {
      std::lock_guard<std::mutex> lk(mu_);
      // The state is cleared only while this client is still current; after a reset, client_ may
      // already be empty or belong to a newer client.
      if (client_ == c) {
        client_.reset();
        if (std::optional<base::Error> e = c->Err()) err_ = "connection lost: " + e->message();
      }
      return;
    }
    bool idle = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_ || client_ != c) return;  // detached: whoever detached it closes it
      // When nothing has called use() for more than 120 seconds, the client is detached under the
      // lock and closed outside it.
      if (s_.wallNow().Sub(lastUse_) > kIdle) {
        client_.reset();
        idle = true;
      }
    }
    if (idle) {
      c->Close();
      return;
    }
  }
}

std::shared_ptr<mqttc::Client> MqttExplorer::client() {
  std::lock_guard<std::mutex> lk(mu_);
  return client_;
}

// Failure state is cleared too, so the next use() dials the new settings at once instead of
// waiting out the retry pause.
void MqttExplorer::reset() {
  std::shared_ptr<mqttc::Client> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = std::move(client_);
    topics_.clear();
    err_.clear();
    hasFailed_ = false;
    failed_ = base::Time{};
    received_ = 0;
  }
  // Its watcher then finds client_ changed and exits without touching the state.
  if (c) c->Close();
}

void MqttExplorer::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  topics_.clear();
  received_ = 0;
}

MqttExplorer::Status MqttExplorer::status() {
  std::lock_guard<std::mutex> lk(mu_);
  return Status{client_ != nullptr, dialing_, err_, topics_.size(), received_, since_};
}

// An empty prefix matches every topic. q matches case-insensitively in the topic name or the
// payload preview; binary payloads keep no preview, so only their names can match.
std::vector<MqttTopic> MqttExplorer::topics(const std::string& prefix, const std::string& q) {
  const std::string lq = lower(q);
  std::vector<MqttTopic> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [name, t] : topics_) {  // the map keeps byte order
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!lq.empty() && lower(name).find(lq) == std::string::npos && lower(t.Payload).find(lq) == std::string::npos)
      continue;
    out.push_back(t);
  }
  return out;
}

void MqttExplorer::onMessage(std::string_view topic, std::string_view payload, bool retain) {
  std::lock_guard<std::mutex> lk(mu_);
  // received_ counts every message, including ones dropped because the topic limit was reached.
  ++received_;
  auto it = topics_.find(std::string(topic));
  if (it == topics_.end()) {
    // Once kMqttMaxTopics names are stored, new topics are ignored while known ones keep updating.
    if (topics_.size() >= kMqttMaxTopics) return;
    it = topics_.emplace(std::string(topic), MqttTopic{}).first;
    it->second.Topic = std::string(topic);
  }
  MqttTopic& t = it->second;
  // Size is the full payload length, even though only the first kMqttPreview bytes are kept as the
  // preview.
  t.Size = static_cast<std::int64_t>(payload.size());
  t.Retain = retain;
  t.Updated = s_.wallNow();
  ++t.Count;
  std::string_view cut = payload.substr(0, kMqttPreview);
  if (base::ValidUTF8(cut)) {
    t.Payload = std::string(cut);
    t.Binary = false;
  } else {
    t.Payload.clear();
    t.Binary = true;
  }
}

// The explorer is created the first time a handler calls this, and the same instance is shared
// afterwards.
MqttExplorer& Server::mqttX() {
  std::call_once(mqttOnce_, [this] { mqttX_ = std::make_shared<MqttExplorer>(*this); });
  return *mqttX_;
}

namespace {

struct PublishBody {
  std::string Topic, Payload;
  bool Retain = false;
};
void jsonFields(base::JsonRecord& r, PublishBody& b) {
  r.Name("api.mqttPublish").Field("topic", b.Topic).Field("payload", b.Payload).Field("retain", b.Retain);
}

struct SettingsBody {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username, Password;
  // Only when this is set can an empty password remove a stored one.
  bool ClearPassword = false;
};
void jsonFields(base::JsonRecord& r, SettingsBody& b) {
  r.Name("api.mqttSettingsPut")
      .Field("host", b.Host)
      .Field("port", b.Port)
      .Field("username", b.Username)
      .Field("password", b.Password)
      .Field("clearPassword", b.ClearPassword);
}

void mqttStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  MqttExplorer& x = s.mqttX();
  // Calling use() first means that opening the status view starts a dial; the reply shows the
  // state before that dial finishes.
  x.use();
  const MqttSettings conf = x.conf();
  const bool component = moduleInstalled(s, "mqtt");
  const MqttExplorer::Status st = x.status();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("connected", st.connected)
        .Field("connecting", st.connecting)
        .Field("error", st.error)
        .Field("broker", mqttAddress(conf.Host, conf.Port))
        .Field("topics", static_cast<std::int64_t>(st.topics))
        .Field("received", st.received)
        .Field("since", st.since)
        .Field("component", component);
    jw.EndObject();
  });
}

void mqttTopics(Server& s, base::ResponseWriter& w, base::Request& req) {
  MqttExplorer& x = s.mqttX();
  x.use();
  std::vector<MqttTopic> list = x.topics(req.Query("prefix"), req.Query("q"));
  const bool connected = x.client() != nullptr;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("topics", list).Field("connected", connected);
    jw.EndObject();
  });
}

void mqttPublish(Server& s, base::ResponseWriter& w, base::Request& req) {
  PublishBody b;
  if (!decode(w, req, b)) return;
  // Wildcards are refused because "#" and "+" are only allowed in subscriptions, and the size
  // limits are 1024 bytes for the topic and 256 KiB for the payload.
  if (b.Topic.empty() || b.Topic.find_first_of("#+") != std::string::npos || b.Topic.size() > kMaxTopicBytes ||
      b.Payload.size() > kMaxPayloadBytes) {
    writeError(w, 400, "bad_request", "a topic without wildcards, and a payload under 256 KB");
    return;
  }
  MqttExplorer& x = s.mqttX();
  x.use();
  std::shared_ptr<mqttc::Client> c = x.client();
  // The use() call above may already have started a dial, so a retry shortly after can succeed.
  if (!c) {
    writeError(w, 409, "not_connected", "not connected to the broker yet");
    return;
  }
  if (base::Status st = c->Publish(b.Topic, b.Payload, b.Retain); !st.ok()) {
    writeError(w, 502, "publish_failed", st.error().message());
    return;
  }
  s.log.Info("mqtt publish", {{"topic", b.Topic}, {"retain", b.Retain}, {"by", callerName(req)}});
  writeTrue(w, 200, "published");
}

void mqttClear(Server& s, base::ResponseWriter& w, base::Request&) {
  s.mqttX().clear();
  writeTrue(w, 200, "cleared");
}

void mqttSettingsGet(Server& s, base::ResponseWriter& w, base::Request&) {
  const MqttSettings c = s.mqttX().conf();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // The password itself is never returned, only whether one is stored.
    jw.Field("host", c.Host).Field("port", c.Port).Field("username", c.Username).Field("passwordSet", !c.Password.empty());
    jw.EndObject();
  });
}

void mqttSettingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  SettingsBody b;
  if (!decode(w, req, b)) return;
  // Port 0 becomes 1883 before the range check, so an omitted port passes.
  if (b.Port == 0) b.Port = 1883;
  // The checks apply only to a non-empty host; an empty host means the settings file is removed.
  if (!b.Host.empty() && (b.Host.find_first_of(" /?#@") != std::string::npos || b.Host.size() > 253 ||
                          b.Port < 1 || b.Port > 65535)) {
    writeError(w, 400, "bad_request", "a host name or address and a port");
    return;
  }
  MqttExplorer& x = s.mqttX();
  const MqttSettings cur = x.conf();
  // The stored password is kept only for the same broker and user: it is never sent to
  // another host.
  if (b.Password.empty() && !b.ClearPassword && b.Host == cur.Host && b.Port == cur.Port &&
      b.Username == cur.Username)
    b.Password = cur.Password;
  if (!b.Host.empty()) {
    MqttSettings f{b.Host, b.Port, b.Username, b.Password};
    base::JsonWriter jw;
    jw.Write(f);
    base::Result<std::string> text = jw.Finish();
    base::Status st = text.ok() ? base::WriteFileDurable(x.settingsPath(), *text) : base::Status(text.error());
    if (!st.ok()) {
      writeError(w, 500, "internal", st.error().message());
      return;
    }
  } else if (!base::RemoveAll(x.settingsPath()).ok()) {
    // The environment or the default applies either way once the file is gone.
  }
  // The current connection and all stored topics are dropped, so the next use() connects to the
  // new broker.
  x.reset();
  s.log.Info("mqtt explorer broker changed", {{"host", b.Host}, {"by", callerName(req)}});
  writeTrue(w, 200, "saved");
}

}  // namespace

// Every MQTT route requires the admin scope.
void routeMQTT(Router& r, Server& s) {
  r.Handle("GET /api/v1/mqtt/status", guardedRoute(s, auth::kScopeAdmin, mqttStatus));
  r.Handle("GET /api/v1/mqtt/topics", guardedRoute(s, auth::kScopeAdmin, mqttTopics));
  r.Handle("POST /api/v1/mqtt/publish", guardedRoute(s, auth::kScopeAdmin, mqttPublish));
  r.Handle("POST /api/v1/mqtt/clear", guardedRoute(s, auth::kScopeAdmin, mqttClear));
  r.Handle("GET /api/v1/mqtt/settings", guardedRoute(s, auth::kScopeAdmin, mqttSettingsGet));
  r.Handle("PUT /api/v1/mqtt/settings", guardedRoute(s, auth::kScopeAdmin, mqttSettingsPut));
}

}  // namespace tarvel::api
