/*
 * Implements the Home Assistant client over two channels: a long-lived WebSocket for numbered
 * commands and pushed events, and plain HTTP requests for REST calls and a reachability probe. Run
 * repeatedly calls connect and then serve; serve owns one connection, reading frames and routing
 * replies through the pending map and events through an EventPump. Commands register a ReplySlot
 * under mu_ before writing, so the reading loop can hand each reply to its own caller. When a
 * connection ends, dropConnection closes every pending slot, which makes waiting callers return
 * kNotConnected, and Run waits a doubling delay before dialing again.
 */
#include "ha/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/websocket.h"
#include "ha/wire.h"

namespace tarvel::ha {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Strips ASCII white space (space, and tab through carriage return) from both ends. An all-blank
// or empty input gives "".
std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A reply queue of capacity 1: the connection loop delivers one message or closes it; the
// caller waits for either, or for its context to end.
class ReplySlot {
 public:
  // Never blocks; a second delivery is dropped.
  void Deliver(Message m) {
    std::lock_guard<std::mutex> l(mu_);
    if (msg_ || closed_) return;
    msg_ = std::move(m);
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  enum class Outcome { kReply, kClosed, kDone };
  // Blocks until a reply, a close or the end of ctx. The OnDone callback takes mu_ before
  // notifying, so a wake-up cannot slip between the predicate check and the wait.
  Outcome Wait(const Context& ctx, Message& out) {
    auto id = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return msg_.has_value() || closed_ || ctx.Done(); });
    // A reply wins over a close, and a close wins over the context ending, when more than one has
    // happened by the time the waiter wakes.
    Outcome o = msg_ ? Outcome::kReply : closed_ ? Outcome::kClosed : Outcome::kDone;
    if (msg_) out = std::move(*msg_);
    // The lock is released before removing the callback, because that callback itself takes mu_.
    l.unlock();
    ctx.RemoveCallback(id);
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Message> msg_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// Events of one connection, handed to OnEvent in order on a task of their own, so that
// an event handler that issues a command never stalls the reading of its reply.
class EventPump {
 public:
  // The worker thread starts only after fn_ is set, because the constructor body runs after member
  // initialisation.
  explicit EventPump(std::function<void(const Event&)> fn) : fn_(std::move(fn)) {
    thread_ = std::thread([this] { loop(); });
  }
  // Sets stop_ and joins the worker. The worker returns only once the queue is empty, so every
  // pushed event is handed to fn_ before destruction completes.
  ~EventPump() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void Push(Event e) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(e));
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything handed over
      Event e = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      // The handler runs without mu_ held, so Push from the reading loop never waits for a slow
      // handler.
      if (fn_) fn_(e);
    }
  }

  std::function<void(const Event&)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;  // guarded by mu_
  bool stop_ = false;        // guarded by mu_
  std::thread thread_;
};

class WSClient final : public Client {
 public:
  WSClient(std::string_view baseURL, TokenFunc token, base::Logger log, ClientOptions options)
      : base_(trimTrailingSlashes(baseURL)),
        token_(std::move(token)),
        log_(std::move(log)),
        opt_(std::move(options)) {
    // The shared HTTP client uses ping_timeout as its default. REST overrides it per request with
    // rest_timeout, so only Ping uses this value.
    base::HttpClientOptions http;
    http.timeout = opt_.ping_timeout;
    http.max_body = opt_.rest_reply_limit;
    rest_ = base::NewHttpClient(http);
  }

  ~WSClient() override = default;

  std::string BaseURL() const override { return base_; }
  Result<std::string> Token() const override {
    // With no token function the token is empty, and REST and connect then send an empty bearer
    // token.
    if (!token_) return std::string();
    return token_();
  }
  std::string WebSocketURL() const override { return WebSocketURLFor(base_, opt_.WSPath); }
  bool Connected() const override { return connected_.load(); }
  std::string Version() const override {
    std::lock_guard<std::mutex> l(textMu_);
    return version_;
  }
  std::string LastError() const override {
    std::lock_guard<std::mutex> l(textMu_);
    return lastError_;
  }

  // If the flag is set while no pause is waiting, the next pause sees it and returns at once,
  // skipping that reconnect delay.
  void Kick() override {
    std::lock_guard<std::mutex> l(kickMu_);
    kicked_ = true;  // a second kick before the loop takes the first is dropped
    kickCv_.notify_all();
  }

  void Run(const Context& ctx) override;

  Result<Json> Command(const Context& ctx, Json command) override {
    return call(ctx, std::move(command));
  }

  Status CallService(const Context& ctx, std::string_view domain, std::string_view service,
                     const std::vector<std::string>& entityIDs, const Json& data) override {
    // The hook runs only for calls with targets. The "target" object is still sent when entityIDs
    // is empty, as {"entity_id": []}.
    if (BeforeCall && !entityIDs.empty()) BeforeCall(domain, service, entityIDs);
    Json cmd = Json::Object();
    cmd.Set("type", "call_service");
    cmd.Set("domain", domain);
    cmd.Set("service", service);
    Json ids = Json::Array();
    for (const std::string& e : entityIDs) ids.Push(e);
    Json target = Json::Object();
    target.Set("entity_id", std::move(ids));
    cmd.Set("target", std::move(target));
    if (data.is_object() && !data.empty()) cmd.Set("service_data", data);
    RETURN_IF_ERROR(call(ctx, std::move(cmd)));
    return base::Ok();
  }

  Status CallServiceData(const Context& ctx, std::string_view domain, std::string_view service,
                         const Json& data) override {
    Json cmd = Json::Object();
    cmd.Set("type", "call_service");
    cmd.Set("domain", domain);
    cmd.Set("service", service);
    if (data.is_object() && !data.empty()) cmd.Set("service_data", data);
    RETURN_IF_ERROR(call(ctx, std::move(cmd)));
    return base::Ok();
  }

  Status REST(const Context& ctx, std::string_view method, std::string_view path,
              const Json* body, Json* out) override;
  Status Ping(const Context& ctx) override;

 private:
  using Conn = std::shared_ptr<base::WebSocket>;

  static std::string trimTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  }

  Result<Json> call(const Context& ctx, Json command);
  // Dials and authenticates; gives the connection and Home Assistant's version.
  Result<std::pair<Conn, std::string>> connect(const Context& ctx);
  // Serves one authenticated connection until it ends; gives the reason.
  Error serve(const Context& ctx, Conn conn);
  void deliver(Message m);
  void dropConnection();
  void setLastError(const std::string& text) {
    std::lock_guard<std::mutex> l(textMu_);
    lastError_ = text;
  }
  // Waits for d or a kick; false once ctx ends.
  bool pause(const Context& ctx, std::chrono::milliseconds d);

  const std::string base_;
  const TokenFunc token_;
  const base::Logger log_;
  const ClientOptions opt_;
  base::HttpClientPtr rest_;

  std::mutex mu_;
  Conn conn_;                                               // guarded by mu_
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> pending_;  // guarded by mu_

  std::atomic<std::int64_t> nextID_{0};
  std::atomic<bool> connected_{false};
  mutable std::mutex textMu_;
  std::string version_;    // guarded by textMu_
  std::string lastError_;  // guarded by textMu_

  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ = false;  // guarded by kickMu_
};

// The id is taken only after the connection check passes, so commands that fail while disconnected
// consume no id. The ids on a client count up from 1 across reconnects.
Result<Json> WSClient::call(const Context& ctx, Json command) {
  std::unique_lock<std::mutex> l(mu_);
  if (!conn_) return Error(kNotConnected);
  // A copy of the shared pointer keeps the socket alive for the write even if dropConnection
  // resets conn_ meanwhile.
  Conn conn = conn_;
  std::int64_t id = ++nextID_;
  command.Set("id", Json(id));
  auto slot = std::make_shared<ReplySlot>();
  // The slot is registered before the frame is written, so a reply that arrives immediately finds
  // its caller.
  pending_[id] = slot;
  l.unlock();

  auto forget = [&] {
    std::lock_guard<std::mutex> g(mu_);
    pending_.erase(id);
  };
  Status written = conn->WriteText(ctx, EncodeJson(command), opt_.write_timeout);
  if (!written.ok()) {
    forget();
    return std::move(written).error();
  }
  // The reply time-out is layered on the caller's context, so whichever ends first wins.
  auto [waitCtx, cancel] = Context::WithTimeout(ctx, opt_.reply_timeout);
  Message reply;
  ReplySlot::Outcome outcome = slot->Wait(waitCtx, reply);
  // The error is read before cancel(). Read afterwards, a reply time-out would report cancellation
  // instead of "context deadline exceeded".
  Status why = waitCtx.Err();
  cancel();
  switch (outcome) {
    case ReplySlot::Outcome::kDone:
      forget();
      return std::move(why).error();
    case ReplySlot::Outcome::kClosed:
      // No forget is needed here, because dropConnection already emptied pending_ before closing
      // the slot.
      return Error(kNotConnected);
    case ReplySlot::Outcome::kReply:
      break;
  }
  // A reply with no "success" field counts as success, and a missing "result" becomes null Json.
  if (reply.success.value_or(true)) return reply.result.value_or(Json());
  if (reply.error)
    return Error::Code(reply.error->code, reply.error->code + ": " + reply.error->message);
  return Error("home assistant returned an error");
}

// Replies whose id has no pending entry are dropped, such as late replies to calls that already
// timed out and forgot their id.
void WSClient::deliver(Message m) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pending_.find(m.id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->Deliver(std::move(m));
}

// The map is swapped out under the lock and the slots are closed outside it. This keeps the lock
// from being held while waking waiters. It also means a call registered afterwards sees conn_
// empty and fails.
void WSClient::dropConnection() {
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard<std::mutex> l(mu_);
    conn_.reset();
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot->Close();
  connected_ = false;
}

// The whole dial and authentication run under one handshake_timeout context. Cancel's destructor
// releases that context on every return path, including the early returns from TRY. The token is
// fetched afresh for each connection.
Result<std::pair<WSClient::Conn, std::string>> WSClient::connect(const Context& parent) {
  // Named variables rather than a structured binding, since the lambdas below capture them.
  auto timed = Context::WithTimeout(parent, opt_.handshake_timeout);
  const Context ctx = timed.first;
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancelAtEnd{timed.second};

  TRY(std::string token, Token());
  base::WebSocketOptions wsopt;
  wsopt.read_limit = opt_.message_limit;
  wsopt.handshake_timeout = opt_.handshake_timeout;
  TRY(auto dialed, base::DialWebSocket(ctx, WebSocketURL(), {}, wsopt));
  Conn conn(std::move(dialed));

  auto readMessage = [&]() -> Result<Message> {
    TRY(base::WsMessage frame, conn->Read(ctx));
    return DecodeMessage(frame.data);
  };
  // The handshake expects auth_required, then sends the token and expects auth_ok. Any other
  // message type ends the attempt with an error naming what arrived.
  TRY(Message hello, readMessage());
  if (hello.type != "auth_required")
    return Error("home assistant sent " + hello.type + " instead of auth_required");
  Json auth = Json::Object();
  auth.Set("type", "auth");
  auth.Set("access_token", token);
  RETURN_IF_ERROR(conn->WriteText(ctx, EncodeJson(auth), opt_.write_timeout));
  TRY(Message answer, readMessage());
  if (answer.type == "auth_invalid") {
    (void)conn->Close(base::kWsCloseNormal, "");
    return Error::Code("auth_invalid", "home assistant refused the token: " + answer.message);
  }
  if (answer.type != "auth_ok")
    return Error("home assistant sent " + answer.type + " instead of auth_ok");
  // The version is taken from auth_ok, falling back to the version in auth_required when auth_ok
  // carries none.
  std::string version = answer.ha_version.empty() ? hello.ha_version : answer.ha_version;
  return std::make_pair(std::move(conn), version);
}

// Runs the read loop on the calling thread, and runs subscriptions plus OnConnect, and keep-alive
// pings, on two helper threads. All three share the cancellable ctx. Replies to the helpers'
// commands can only arrive through the loop below, which is why those commands never run on the
// reading thread.
Error WSClient::serve(const Context& parent, Conn conn) {
  // Named variables rather than a structured binding, since the threads below capture them.
  auto scoped = Context::WithCancel(parent);
  const Context ctx = scoped.first;
  const std::function<void()> cancel = scoped.second;
  // A cancelled loop context ends the connection, and with it the blocked read.
  auto shutdownID = ctx.OnDone([conn] { conn->Shutdown(); });
  // One pump per connection. It is destroyed at the end of serve, so events from one connection
  // are all handed to OnEvent before OnDisconnect is called.
  auto pump = std::make_unique<EventPump>(OnEvent);

  // Subscriptions and the connect hook run off the reading task: their replies arrive
  // through the loop below.
  std::thread onConnect([this, ctx] {
    for (const std::string& type : opt_.event_types) {
      Json sub = Json::Object();
      sub.Set("type", "subscribe_events");
      sub.Set("event_type", type);
      auto r = call(ctx, std::move(sub));
      if (!r.ok()) {
        log_.Warn("home assistant subscribe failed", {{"event", type}, {"err", r.error()}});
        // The remaining subscriptions are skipped after the first failure, but OnConnect still
        // runs.
        break;
      }
    }
    if (OnConnect) OnConnect(ctx);
  });
  std::thread keepalive([this, ctx, conn] {
    // Pings every keepalive_every until ctx ends, each with its own keepalive_timeout.
    while (ctx.WaitFor(opt_.keepalive_every)) {
      Json ping = Json::Object();
      ping.Set("type", "ping");
      auto [pctx, pcancel] = Context::WithTimeout(ctx, opt_.keepalive_timeout);
      auto r = call(pctx, std::move(ping));
      pcancel();
      // Failures caused by the connection already ending are ignored. A live connection whose ping
      // fails is shut down, which makes the read loop's Read fail and ends serve.
      if (!r.ok() && !ctx.Done()) {
        log_.Warn("home assistant keep-alive failed", {{"err", r.error()}});
        conn->Shutdown();
        return;
      }
    }
  });

  Error reason;
  for (;;) {
    Result<base::WsMessage> frame = conn->Read(ctx);
    if (!frame.ok()) {
      reason = frame.error();
      break;
    }
    // An undecodable frame is logged and skipped; the connection continues.
    Result<Message> m = DecodeMessage(frame->data);
    if (!m.ok()) {
      log_.Warn("home assistant sent an unreadable frame", {{"err", m.error()}});
      continue;
    }
    // Events are stamped with their receive time here, on the reading thread, before queueing. A
    // frame that is neither an event nor has a non-zero id is ignored.
    if (m->type == "event" && m->event) {
      Event e = std::move(*m->event);
      e.received_at = Time::Now();
      pump->Push(std::move(e));
      continue;
    }
    if (m->id != 0) deliver(std::move(*m));
  }
  ctx.RemoveCallback(shutdownID);
  // Teardown order matters. dropConnection fails the pending calls, so the helper threads' calls
  // return kNotConnected. cancel() ends ctx, so keep-alive stops and OnConnect's context ends.
  // Only then are the threads joined. The join on onConnect waits for the OnConnect hook to
  // return.
  dropConnection();
  setLastError(reason.message());
  cancel();
  conn->Shutdown();
  onConnect.join();
  keepalive.join();
  pump.reset();  // hands over the events already read, then stops
  return reason;
}

// Waits up to d, returning early on a kick or when ctx ends. The callback takes kickMu_ before
// notifying so an ending context cannot be missed. kicked_ is cleared after every wait, so one
// kick shortens at most one pause.
bool WSClient::pause(const Context& ctx, std::chrono::milliseconds d) {
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(kickMu_);
    kickCv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(kickMu_);
    kickCv_.wait_for(l, d, [&] { return kicked_ || ctx.Done(); });
    kicked_ = false;
  }
  ctx.RemoveCallback(id);
  return !ctx.Done();
}

// Reconnect delay doubles after each failed dial and is capped. With the defaults it goes 1000,
// 2000, 4000 ... 30000 ms. It is reset to reconnect_min after each successful connect, so the
// pause after a dropped connection is the minimum.
void WSClient::Run(const Context& ctx) {
  std::chrono::milliseconds delay = opt_.reconnect_min;
  while (!ctx.Done()) {
    auto dialed = connect(ctx);
    if (!dialed.ok()) {
      // A dial that failed because ctx ended leaves LastError unchanged.
      if (ctx.Done()) break;
      setLastError(dialed.error().message());
      log_.Warn("home assistant connect failed", {{"err", dialed.error()}});
      if (!pause(ctx, delay)) break;
      delay = std::min(delay * 2, opt_.reconnect_max);
      continue;
    }
    auto [conn, version] = std::move(dialed).value();
    {
      std::lock_guard<std::mutex> l(textMu_);
      version_ = version;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // conn_ is set before connected_, and dropConnection clears them in the reverse order, so
      // Connected() true implies that commands can find a connection.
      conn_ = conn;
    }
    connected_ = true;
    delay = opt_.reconnect_min;
    log_.Info("home assistant connected", {{"version", version}});

    Error reason = serve(ctx, conn);
    (void)conn->Close(base::kWsCloseNormal, "", std::chrono::milliseconds(200));
    log_.Info("home assistant disconnected", {{"err", reason}});
    if (OnDisconnect) OnDisconnect(reason);
    if (ctx.Done() || !pause(ctx, delay)) break;
  }
}

// Works without a WebSocket connection. path is appended verbatim, so a query string is kept.
// Content-Type is set only when a body is sent.
Status WSClient::REST(const Context& ctx, std::string_view method, std::string_view path,
                      const Json* body, Json* out) {
  TRY(std::string token, Token());
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.timeout = opt_.rest_timeout;
  req.headers.Set("Authorization", "Bearer " + token);
  if (body != nullptr) {
    req.body = EncodeJson(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  TRY(base::HttpResponse resp, rest_->Do(ctx, req));
  // Any status of 300 or more becomes a RESTError with the trimmed body. For example, 404 with
  // body "404: Not Found\n" gives "home assistant answered 404: 404: Not Found".
  if (resp.status >= 300) {
    return RESTError{resp.status, trimmed(resp.body)}.ToError();
  }
  // An empty reply body leaves *out unchanged.
  if (out != nullptr && !resp.body.empty()) {
    TRY(Json decoded, DecodeJson(resp.body));
    *out = std::move(decoded);
  }
  return base::Ok();
}

// The manifest is fetched with no Authorization header, using the shared client's ping_timeout.
Status WSClient::Ping(const Context& ctx) {
  base::HttpRequest req;
  req.url = base_ + "/manifest.json";
  TRY(base::HttpResponse resp, rest_->Do(ctx, req));
  if (resp.status == 200) return base::Ok();
  // Only 401 or 404 lead to a second try, an authenticated GET of "/api/". Any other status fails
  // immediately.
  if (resp.status == 401 || resp.status == 404) {
    Json ignored;
    if (REST(ctx, "GET", "/api/", nullptr, &ignored).ok()) return base::Ok();
  }
  // The error reports the manifest's status even when the "/api/" fallback failed with a different
  // one.
  return Error("home assistant answered " + std::to_string(resp.status));
}

}  // namespace

std::string RESTError::Text() const {
  return "home assistant answered " + std::to_string(Status) + ": " + Body;
}

base::Error RESTError::ToError() const { return base::Error::Http(Status, kRESTErrorCode, Text()); }

// Walks the cause chain and keeps the last match, the innermost. It recovers Body by stripping
// Text()'s prefix. For example, status 404 gives the prefix "home assistant answered 404: ",
// leaving "404: Not Found". A message without that prefix yields nullopt.
std::optional<RESTError> RESTErrorOf(const base::Error& e) {
  // The innermost error with the code is the one REST made; its text is Text().
  const base::Error* found = nullptr;
  for (const base::Error* c = &e; c != nullptr; c = c->cause())
    if (c->code() == kRESTErrorCode) found = c;
  if (found == nullptr) return std::nullopt;
  std::string prefix = RESTError{found->status(), ""}.Text();
  std::string_view text = found->message();
  if (!text.starts_with(prefix)) return std::nullopt;
  return RESTError{found->status(), std::string(text.substr(prefix.size()))};
}

std::string WebSocketURLFor(std::string_view baseURL, std::string_view wsPath) {
  std::string url(baseURL);
  if (url.starts_with("https://"))
    url = "wss://" + url.substr(8);
  else if (url.starts_with("http://"))
    url = "ws://" + url.substr(7);
  return url + (wsPath.empty() ? std::string("/api/websocket") : std::string(wsPath));
}

ClientPtr New(std::string_view baseURL, TokenFunc token, base::Logger log, ClientOptions options) {
  return std::make_unique<WSClient>(baseURL, std::move(token), std::move(log), std::move(options));
}

}  // namespace tarvel::ha
