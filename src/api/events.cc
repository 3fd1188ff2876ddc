#include "api/events.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <deque>

#include "api/access.h"
#include "api/federation.h"
#include "api/guard.h"
#include "api/home.h"
#include "api/hubstream.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/json.h"
#include "base/websocket.h"
#include "ha/client.h"

namespace tarvel::api {

bool localView::backendConnected() { return s_.ha != nullptr && s_.ha->Connected(); }

base::Result<std::vector<model::Device>> localView::devices(std::string_view room, std::string_view type) {
  return homeDevices(s_, room, type);
}

std::pair<federation::MergedQueuePtr, std::function<void()>> localView::subscribe() {
  // A hub without a store publishes nothing: an empty queue that no one fills.
  if (!s_.store) return {std::make_shared<federation::MergedQueue>(), [] {}};
  auto [queue, unsubscribe] = s_.store->Subscribe();
  return mergedEvents(s_, std::move(queue), std::move(unsubscribe));
}

base::Result<store::Home> localView::summary() { return homeSummary(s_); }

namespace {

constexpr std::size_t kReadLimit = 1 << 20;  // a larger frame from the client closes with 1009
constexpr std::size_t kSendQueue = 2;        // messages handed to the connection at once

// What one stream lets through: a guest's principal sees only its own devices' events.
// Taken at the upgrade and again at every keep-alive tick.
struct StreamFilter {
  std::optional<auth::Principal> who;

  bool sees(const store::Event& ev) const {
    return ev.Type == "hello" || guestSeesEvent(who ? &*who : nullptr, ev.Type, ev.Device ? &*ev.Device : nullptr);
  }
};

// One stream, after the upgrade; runs on the stream's network thread.
class EventStream : public HubStream {
 public:
  EventStream(Server& s, const base::Request& req, std::shared_ptr<base::WsStream> ws, federation::MergedQueuePtr queue,
              std::function<void()> unsubscribe)
      : HubStream(req, std::move(ws),
                  KeepAlive{s.eventsTimings.keepAlive, s.eventsTimings.pingTimeout, "credentials revoked or expired"}),
        s_(s),
        queue_(std::move(queue)),
        unsubscribe_(std::move(unsubscribe)),
        writeTimeout_(s.eventsTimings.writeTimeout) {
    if (const auth::Principal* p = principal(req)) filter_.who = *p;
  }

  // Queues a message of the stream itself (hello, snapshot), sent before store events.
  void Greet(store::Event ev) {
    if (auto text = encode(std::move(ev))) greeting_.push_back(std::move(*text));
  }

  void Start() {
    base::WsStream::Callbacks cb;
    // The hub reads nothing: whatever arrives first ends the stream.
    cb.message = [close = onThread(&EventStream::closeNormally)](base::WsMessage) { close(); };
    cb.writable = onThread(&EventStream::pump);
    Begin(std::move(cb));
    queue_->SetNotify(onThread(&EventStream::pump));
    ws_->Post(onThread(&EventStream::pump));
  }

 private:
  // The event as the client may see it, encoded; none when a guest may not see it. The
  // node stamp goes onto a copy of the device; the stored one never changes.
  std::optional<std::string> encode(store::Event ev) const {
    if (!filter_.sees(ev)) return std::nullopt;
    if (ev.Device && ev.Device->Node.empty() && !stamp_.empty()) ev.Device->Node = stamp_;
    if (ev.Time.IsZero()) ev.Time = base::Time::Now().UTC();
    base::Result<std::string> text = base::ToJson(ev);
    if (!text.ok()) return std::nullopt;
    return std::move(*text);
  }

  // Hands messages to the connection while its writer has room: the greeting first,
  // then the store's events.
  void pump() {
    while (live() && ws_->HasRoom()) {
      std::string text;
      if (!greeting_.empty()) {
        text = std::move(greeting_.front());
        greeting_.pop_front();
      } else if (std::optional<store::Event> ev = queue_->TryPop()) {
        std::optional<std::string> t = encode(std::move(*ev));
        if (!t) continue;  // a guest's event it may not see counts as sent
        text = std::move(*t);
      } else {
        return;
      }
      if (!ws_->SendText(std::move(text), writeTimeout_).ok()) return;
    }
  }

  // Whether the caller's credentials still hold. This program has no node channel, so
  // no stream is ever one that another node forwarded: the request's own credentials
  // must still authenticate. The member's access is read again with them, so a member
  // whose rooms or devices were narrowed stops getting the events of those it lost.
  bool callerHolds() override {
    if (s_.auth == nullptr) return false;
    std::optional<auth::Principal> p = s_.auth->Authenticate(req_);
    if (!p) return false;
    if (p->Access) p->Access->Loc = s_.store != nullptr ? s_.store->TimeZone().name() : std::string();
    filter_.who = std::move(*p);
    return true;
  }

  // However the stream ended: the subscription is cancelled.
  void ended() override {
    queue_->SetNotify(nullptr);
    if (unsubscribe_) unsubscribe_();
  }

  Server& s_;
  federation::MergedQueuePtr queue_;
  std::function<void()> unsubscribe_;
  const std::chrono::milliseconds writeTimeout_;
  StreamFilter filter_;
  // The node's own id on a home of several nodes; none without a cluster.
  const std::string stamp_;
  std::deque<std::string> greeting_;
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
  opts.send_queue = kSendQueue;
  auto up = w.UpgradeStream(req, opts);
  if (!up.ok()) return;  // the WebSocket layer has answered

  auto [queue, unsubscribe] = view.subscribe();
  auto stream = std::make_shared<EventStream>(s, req, std::move(*up), queue, unsubscribe);

  store::Event hello;
  hello.Type = "hello";
  if (auto home = view.summary(); home.ok()) hello.Home = std::move(*home);
  hello.Data = base::Json::Object();
  hello.Data.Set("backendConnected", base::Json(view.backendConnected()));
  hello.Data.Set("version", base::Json(s.cfg.Version));
  stream->Greet(std::move(hello));

  if (req.Query("snapshot") == "1") {
    if (auto devices = view.devices("", ""); devices.ok()) {
      for (model::Device& d : *devices) {
        store::Event snap;
        snap.Type = "device.snapshot";
        snap.ID = d.ID;
        snap.Device = std::move(d);
        stream->Greet(std::move(snap));
      }
    }
  }
  stream->Start();
}

void events(Server& s, base::ResponseWriter& w, base::Request& req) {
  localView view(s);
  serveEvents(s, w, req, view);
}

}  // namespace tarvel::api
