// The WebSocket side of the Home Assistant pass-through. See haproxy.h for what the app
// sees.
//
// A session holds no thread of its own. The handler admits the app and upgrades it; the
// session then lives in its two streams' callbacks and timers: the app's sign-in and the
// watch on the app's stream, Home Assistant's messages on its own, and the dial (which
// blocks) once on the request's worker pool. Every operation of a stream runs on that
// stream's network thread (WsStream hands each call over), so the session's closes and
// the relay's writes never race. The phase is the one state both threads change, always
// by compare-and-swap, so that each step happens once.
//
// The waiting count is the only state sessions share: it counts the sessions admitted
// whose app has not signed in yet, and each session takes it back exactly once (on
// sign-in, or on whatever way it ends before).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/applink.h"
#include "api/guard.h"
#include "api/haproxy.h"
#include "api/relay.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/context.h"
#include "base/json.h"
#include "base/websocket.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

using std::chrono::milliseconds;

constexpr std::int32_t kMostWaiting = 64;
constexpr std::size_t kAppMessageLimit = 4u << 20;
constexpr std::size_t kHAMessageLimit = 64u << 20;
constexpr milliseconds kDialLimit{15000};
constexpr milliseconds kFirstMessageLimit{15000};  // Home Assistant's "auth_required"
constexpr milliseconds kSignInWrite{10000};
constexpr std::size_t kSendQueue = 8;  // messages of up to 64 MiB: keep few in flight
constexpr std::string_view kUnreachable = "Home Assistant is not reachable";

// Sessions admitted whose app has not signed in yet, across the process.
std::atomic<std::int32_t> gWaiting{0};

// {"type": type, key: value}: the sign-in messages of both sides.
std::string signInMessage(std::string_view type, std::string_view key, const std::string& value) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("type", type);
  w.Field(key, value);
  w.EndObject();
  return w.text();
}

// The app's access token when its sign-in message is {"type":"auth","access_token":...}
// with two strings; "" otherwise.
std::string signInToken(const std::string& text) {
  base::Result<base::Json> j = base::ParseJson(text);
  if (!j.ok() || !j->is_object()) return "";
  const base::Json* type = j->Find("type");
  const base::Json* token = j->Find("access_token");
  if (type == nullptr || !type->is_string() || type->string_value() != "auth") return "";
  if (token == nullptr || !token->is_string()) return "";
  return token->string_value();
}

class HASession : public std::enable_shared_from_this<HASession> {
 public:
  HASession(Server& s, const base::Request& req, std::shared_ptr<base::WsStream> app, std::string haToken)
      : s_(s), req_(req), app_(std::move(app)), haToken_(std::move(haToken)) {}
  ~HASession() { release(); }

  void Start() {
    auto self = shared_from_this();
    base::WsStream::Callbacks c;
    c.message = [self](base::WsMessage m) { self->appMessage(std::move(m)); };
    c.writable = [self] { self->appWritable(); };
    c.end = [self](const base::Error&) { self->appEnded(); };
    app_->Start(std::move(c));
    std::weak_ptr<HASession> weak = self;
    base::Context::CallbackId id = req_.ctx.OnDone([weak] {
      if (auto me = weak.lock()) me->requestEnded();
    });
    {
      std::lock_guard<std::mutex> lock(mu_);
      ctxCallback_ = id;
    }
    const std::string version = s_.ha != nullptr ? s_.ha->Version() : std::string();
    std::string hello = signInMessage("auth_required", "ha_version", version);
    if (!app_->Send(base::WsMessageType::kText, std::move(hello), kSignInWrite).ok()) {
      app_->Shutdown();
      return;
    }
    // A silent app is dropped without a close frame.
    setTimer(signInTimer_, app_->After(s_.haProxyTimings.signIn, [weak] {
      auto me = weak.lock();
      if (me && me->advance(kSignIn, kEnded)) me->app_->Shutdown();
    }));
  }

 private:
  enum Phase { kSignIn, kDialing, kAwaitHA, kRelaying, kEnded };

  bool advance(Phase from, Phase to) {
    int expected = from;
    return phase_.compare_exchange_strong(expected, to);
  }

  void release() {
    if (!released_.exchange(true)) gWaiting.fetch_sub(1);
  }

  static void cancel(std::function<void()>& timer) {
    if (timer) timer();
  }
  void setTimer(std::function<void()>& slot, std::function<void()> timer) {
    std::lock_guard<std::mutex> lock(mu_);
    slot = std::move(timer);
  }
  void cancelTimer(std::function<void()>& slot) {
    std::function<void()> timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timer = std::move(slot);
    }
    cancel(timer);
  }

  std::shared_ptr<base::WsStream> ha() {
    std::lock_guard<std::mutex> lock(mu_);
    return ha_;
  }

  // --- the app's stream ---

  void appMessage(base::WsMessage m) {
    if (phase_.load() == kSignIn) return signIn(std::move(m.data));
    if (phase_.load() != kRelaying) return;
    AppMessageVerdict v = screenAppMessage(m);
    switch (v.kind) {
      case AppMessageVerdict::kPass: return toHA_->Message(std::move(m));
      case AppMessageVerdict::kRefuse:
        return toHA_->Answer(base::WsMessage{base::WsMessageType::kText, std::move(v.reply)});
      case AppMessageVerdict::kEnd:
        phase_.store(kEnded);
        app_->Close(base::kWsCloseNormal, "");
        if (auto h = ha()) h->Shutdown();
        return;
    }
  }

  void signIn(std::string text) {
    cancelTimer(signInTimer_);
    std::string token = signInToken(text);
    if (token.empty() || !pairedApp(s_, token)) {
      if (!advance(kSignIn, kEnded)) return;
      release();
      (void)app_->Send(base::WsMessageType::kText,
                       R"({"type":"auth_invalid","message":"Invalid access token or password"})", kSignInWrite);
      app_->Close(base::kWsCloseNormal, "");
      return;
    }
    if (!advance(kSignIn, kDialing)) return;
    release();
    appToken_ = std::move(token);
    // Nothing more is read from the app until Home Assistant has been signed in.
    app_->PauseReading();
    auto self = shared_from_this();
    if (!base::RunBlocking(req_, [self] { self->dial(); })) closeUnreachable();
  }

  void appWritable() {
    if (phase_.load() != kRelaying) return;
    toApp_->Writable();
    toHA_->Writable();  // a refusal answered to the app may wait for room
  }

  void appEnded() {
    phase_.store(kEnded);
    release();
    cancelTimer(signInTimer_);
    cancelTimer(watchTimer_);
    base::Context::CallbackId id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = ctxCallback_;
      ctxCallback_ = 0;
    }
    if (id != 0) req_.ctx.RemoveCallback(id);
    if (auto h = ha()) h->Shutdown();
  }

  // The request ended (the server stops, or the app's connection went away).
  void requestEnded() {
    app_->Close(base::kWsCloseNormal, "");
    if (auto h = ha()) h->Shutdown();
  }

  void closeUnreachable() {
    phase_.store(kEnded);
    app_->Close(kWsCloseTryLater, std::string(kUnreachable));
    if (auto h = ha()) h->Shutdown();
  }

  // Every sessionWatch: the app's token must still be accepted.
  void watch() {
    std::weak_ptr<HASession> weak = weak_from_this();
    setTimer(watchTimer_, app_->After(s_.sessionWatch, [weak] {
      auto me = weak.lock();
      if (!me || me->phase_.load() != kRelaying) return;
      if (!pairedApp(me->s_, me->appToken_)) {
        me->phase_.store(kEnded);
        me->app_->Close(base::kWsClosePolicy, "credentials revoked");
        if (auto h = me->ha()) h->Shutdown();
        return;
      }
      me->watch();
    }));
  }

  // --- Home Assistant's stream ---

  // On a worker: dials Home Assistant and starts reading its first message.
  void dial() {
    auto [ctx, done] = base::Context::WithTimeout(req_.ctx, kDialLimit);
    base::WebSocketOptions o;
    o.read_limit = kHAMessageLimit;
    o.handshake_timeout = kDialLimit;
    o.send_queue = kSendQueue;
    base::Result<std::shared_ptr<base::WsStream>> dialed =
        s_.ha != nullptr ? base::DialWebSocketStream(ctx, s_.ha->WebSocketURL(), {}, o)
                         : base::Result<std::shared_ptr<base::WsStream>>(base::Error(ha::kNotConnected));
    done();
    if (!dialed.ok()) {
      if (advance(kDialing, kEnded)) closeUnreachable();
      return;
    }
    std::shared_ptr<base::WsStream> h = std::move(*dialed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ha_ = h;
      toHA_ = std::make_unique<RelayPump>(app_, h);
      toApp_ = std::make_unique<RelayPump>(h, app_);
    }
    if (!advance(kDialing, kAwaitHA)) {  // the app left meanwhile
      h->Shutdown();
      return;
    }
    auto self = shared_from_this();
    base::WsStream::Callbacks c;
    c.message = [self](base::WsMessage m) { self->haMessage(std::move(m)); };
    c.writable = [self] {
      if (self->phase_.load() == kRelaying) self->toHA_->Writable();
    };
    c.end = [self](const base::Error&) { self->haEnded(); };
    h->Start(std::move(c));
    std::weak_ptr<HASession> weak = self;
    setTimer(firstTimer_, h->After(kFirstMessageLimit, [weak] {
      auto me = weak.lock();
      if (me && me->advance(kAwaitHA, kEnded)) me->closeUnreachable();
    }));
  }

  void haMessage(base::WsMessage m) {
    if (phase_.load() == kRelaying) return toApp_->Message(std::move(m));
    // Home Assistant's own sign-in request: answered with the hub's token, without
    // waiting for its verdict, which reaches the app as the first message relayed.
    cancelTimer(firstTimer_);
    if (!advance(kAwaitHA, kRelaying)) return;
    std::shared_ptr<base::WsStream> h = ha();
    if (!h->Send(base::WsMessageType::kText, signInMessage("auth", "access_token", haToken_), kSignInWrite).ok()) {
      phase_.store(kEnded);
      h->Shutdown();
      app_->Close(base::kWsCloseNormal, "");
      return;
    }
    app_->ResumeReading();
    watch();
  }

  void haEnded() {
    cancelTimer(firstTimer_);
    if (advance(kAwaitHA, kEnded)) return closeUnreachable();
    if (advance(kRelaying, kEnded)) app_->Close(base::kWsCloseNormal, "");
  }

  static constexpr int kWsCloseTryLater = 1013;

  Server& s_;
  const base::Request req_;  // a copy: it lives as long as the session
  const std::shared_ptr<base::WsStream> app_;
  const std::string haToken_;
  std::string appToken_;  // set on sign-in, before the relay starts; read by the watch
  std::atomic<int> phase_{kSignIn};
  std::atomic<bool> released_{false};

  std::mutex mu_;  // the streams' threads and the dial meet here
  std::shared_ptr<base::WsStream> ha_;        // guarded by mu_; set once by the dial
  std::unique_ptr<RelayPump> toHA_, toApp_;   // set with ha_, before the relay starts
  std::function<void()> signInTimer_;         // guarded by mu_
  std::function<void()> firstTimer_;          // guarded by mu_
  std::function<void()> watchTimer_;          // guarded by mu_
  base::Context::CallbackId ctxCallback_ = 0;  // guarded by mu_
};

}  // namespace

void haWebSocket(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (req.headers.Has("Origin") && !sameOrigin(req))
    return writeError(w, 403, "cross_origin", "cross-site WebSocket refused");
  base::Result<std::string> token =
      s.ha != nullptr ? s.ha->Token() : base::Result<std::string>(base::Error(ha::kNotConnected));
  if (!token.ok()) return writeError(w, 502, "backend_unavailable", "Home Assistant token unavailable");
  if (gWaiting.fetch_add(1) + 1 > kMostWaiting) {
    gWaiting.fetch_sub(1);
    return writeError(w, 503, "busy", "too many connections waiting to sign in");
  }
  base::WebSocketOptions o;
  o.read_limit = kAppMessageLimit;
  o.check_origin = false;  // checked above
  o.send_queue = kSendQueue;
  base::Result<std::shared_ptr<base::WsStream>> app = w.UpgradeStream(req, o);
  if (!app.ok()) {
    gWaiting.fetch_sub(1);  // the library's own answer stands
    return;
  }
  std::make_shared<HASession>(s, req, std::move(*app), std::move(*token))->Start();
}

}  // namespace tarvel::api
