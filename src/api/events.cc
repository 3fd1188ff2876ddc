#include "api/events.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/access.h"
#include "api/guard.h"
#include "api/home.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/json.h"
#include "base/websocket.h"
#include "ha/client.h"

namespace tarvel::api {

bool localView::backendConnected() { return s_.ha != nullptr && s_.ha->Connected(); }

base::Result<std::vector<model::Device>> localView::devices(std::string_view room, std::string_view type) {
  // Without a cluster the home's devices are the store's own.
  if (!s_.store) return base::Error(store::Store::kNotLoaded);
  return s_.store->Devices(room, type);
}

std::pair<store::EventQueuePtr, std::function<void()>> localView::subscribe() {
  // A hub without a store publishes nothing: an empty queue that no one fills.
  if (!s_.store) return {std::make_shared<store::EventQueue>(), [] {}};
  return s_.store->Subscribe();
}

base::Result<store::Home> localView::summary() { return homeSummary(s_); }

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadLimit = 1 << 20;  // a larger frame from the client closes with 1009

// What every end of a stream does, however the handler ends: the subscription is
// cancelled, the watcher of the client stopped and the connection closed at once (a
// no-op after a clean close).
struct StreamEnd {
  std::function<void()> unsubscribe;
  std::function<void()> cancel;
  base::WebSocket* ws = nullptr;
  std::thread watcher;

  ~StreamEnd() {
    if (unsubscribe) unsubscribe();
    if (cancel) cancel();
    if (ws) ws->Shutdown();
    if (watcher.joinable()) watcher.join();
  }
};

class Stream {
 public:
  Stream(Server& s, base::Request& req, base::WebSocket& ws, const base::Context& ctx)
      : s_(s), req_(req), ws_(ws), ctx_(ctx), who_(principal(req)), timings_(s.eventsTimings) {}

  // Sends one event as the client may see it. A guest's event it may not see counts as
  // sent. The node stamp goes onto a copy of the device; the stored one never changes.
  base::Status send(store::Event ev) {
    if (ev.Type != "hello" && !guestSeesEvent(who_, ev.Type, ev.Device ? &*ev.Device : nullptr)) return base::Ok();
    if (ev.Device && ev.Device->Node.empty() && !stamp_.empty()) ev.Device->Node = stamp_;
    if (ev.Time.IsZero()) ev.Time = base::Time::Now().UTC();
    TRY(std::string text, base::ToJson(ev));
    return ws_.WriteText(ctx_, text, timings_.writeTimeout);
  }

  // Whether the caller's credentials still hold. This program has no node channel, so
  // no stream is ever one that another node forwarded: the request's own credentials
  // must still authenticate.
  bool credentialsHold() const { return s_.auth != nullptr && s_.auth->Authenticate(req_).has_value(); }

  const StreamTimings& timings() const { return timings_; }

 private:
  Server& s_;
  base::Request& req_;
  base::WebSocket& ws_;
  const base::Context ctx_;
  const auth::Principal* const who_;
  const StreamTimings timings_;
  // The node's own id on a home of several nodes; none without a cluster.
  const std::string stamp_;
};

}  // namespace

void serveEvents(Server& s, base::ResponseWriter& w, base::Request& req, homeView& view) {
  if (!req.headers.Get("Origin").empty() && !sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site WebSocket refused");
    return;
  }
  base::WebSocketOptions opts;
  opts.check_origin = false;  // checked above, with the hub's own rule
  opts.read_limit = kReadLimit;
  auto up = w.Upgrade(req, opts);
  if (!up.ok()) return;  // the WebSocket layer has answered
  std::unique_ptr<base::WebSocket> ws = std::move(*up);

  auto [ctx, cancel] = base::Context::WithCancel(req.ctx);
  StreamEnd end;
  end.cancel = cancel;
  end.ws = ws.get();
  // The hub reads nothing from the client: whatever arrives first (a message, its
  // close, a broken connection) ends the stream.
  end.watcher = std::thread([ws = ws.get(), ctx = ctx, cancel = cancel] {
    (void)ws->Read(ctx);
    cancel();
  });
  auto [queue, unsubscribe] = view.subscribe();
  end.unsubscribe = unsubscribe;

  Stream stream(s, req, *ws, ctx);

  store::Event hello;
  hello.Type = "hello";
  if (auto home = view.summary(); home.ok()) hello.Home = std::move(*home);
  hello.Data = base::Json::Object();
  hello.Data.Set("backendConnected", base::Json(view.backendConnected()));
  hello.Data.Set("version", base::Json(s.cfg.Version));
  if (!stream.send(std::move(hello)).ok()) return;

  if (req.Query("snapshot") == "1") {
    if (auto devices = view.devices("", ""); devices.ok()) {
      for (model::Device& d : *devices) {
        store::Event snap;
        snap.Type = "device.snapshot";
        snap.ID = d.ID;
        snap.Device = std::move(d);
        if (!stream.send(std::move(snap)).ok()) return;
      }
    }
  }

  const StreamTimings& t = stream.timings();
  SteadyClock::time_point tick = SteadyClock::now() + t.keepAlive;
  for (;;) {
    if (ctx.Done()) {
      (void)ws->Close(base::kWsCloseNormal, "");
      return;
    }
    auto wait = std::max(SteadyClock::duration::zero(), tick - SteadyClock::now());
    if (std::optional<store::Event> ev = queue->Pop(ctx, wait)) {
      if (!stream.send(std::move(*ev)).ok()) return;
      continue;
    }
    if (ctx.Done() || SteadyClock::now() < tick) continue;
    tick += t.keepAlive;
    if (tick <= SteadyClock::now()) tick = SteadyClock::now() + t.keepAlive;  // late ticks are dropped
    if (!stream.credentialsHold()) {
      (void)ws->Close(base::kWsClosePolicy, "credentials revoked or expired");
      return;
    }
    if (!ws->Ping(ctx, "", t.pingTimeout).ok() && !ctx.Done()) return;
  }
}

void events(Server& s, base::ResponseWriter& w, base::Request& req) {
  localView view(s);
  serveEvents(s, w, req, view);
}

}  // namespace tarvel::api
