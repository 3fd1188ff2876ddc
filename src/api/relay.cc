#include "api/relay.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/text.h"
#include "base/websocket.h"

namespace tarvel::api {

namespace {

// Hop-by-hop fields, which belong to one connection and are never relayed.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};


// The opening handshake's own fields; the relay makes its own handshake upstream.
constexpr std::string_view kWebSocketHandshake[] = {
    "Sec-WebSocket-Key",    "Sec-WebSocket-Version",  "Sec-WebSocket-Extensions",
    "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol",
};

// The largest relayed WebSocket message.
constexpr std::size_t kMaxRelayMessage = 32u << 20;
constexpr std::chrono::seconds kRelayWriteTimeout{10};


bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Queues m on to; false only while to's queue is full (a closed side ends the relay
// elsewhere).
bool tryPass(base::WsStream& to, base::WsMessage& m) {
  base::Status st = to.Send(m.type, m.data, kRelayWriteTimeout);
  return st.ok() || !st.error().Is("ws_queue_full");
}

}  // namespace

void RelayPump::hold(base::WsStream& target, base::WsMessage m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) return;  // cannot happen: reading paused
  if (tryPass(target, m)) return;
  pending_ = std::move(m);
  pendingTo_ = &target;
  from_->PauseReading();
}

void RelayPump::Writable() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || !tryPass(*pendingTo_, *pending_)) return;
  pending_.reset();
  from_->ResumeReading();
}

std::optional<RelayAddress> parseRelayAddress(std::string_view a) {
  std::size_t sep = a.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = a.substr(0, sep);
  if (!isAsciiLetter(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  for (char c : a)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  RelayAddress out;
  out.scheme = base::ToLower(scheme);
  std::string_view rest = a.substr(sep + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  if (authority.empty()) return std::nullopt;
  out.host = std::string(authority);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

// Removes the hop-by-hop fields, and those the "Connection" field names.
void dropHopByHop(base::Headers& h) {
  for (const std::string& line : h.Values("Connection")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view token = base::TrimSpace(rest.substr(0, comma));
      if (!token.empty()) h.Del(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name : kHopByHop) h.Del(name);
}

base::HttpClient::ChunkFn flushEachPiece(base::ResponseWriter& w) {
  return [&w](std::string_view chunk) -> base::Status {
    RETURN_IF_ERROR(w.Write(chunk));
    return w.Flush();
  };
}

void relayHTTP(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx, const std::string& url,
               base::Headers headers, const RelayOptions& o) {
  base::HttpRequest out;
  out.method = req.method;
  out.url = url;
  out.headers = std::move(headers);
  if (req.body) {
    auto body = req.ReadBody(kMaxRelayBody + 1);
    if (!body.ok()) {
      o.unreachable(w, body.error());
      return;
    }
    if (body->size() > kMaxRelayBody) {
      writeError(w, 413, "too_large", "request body too large");
      return;
    }
    out.body = std::move(*body);
  }
  base::HttpClientPtr client = o.client;
  // The head goes out as soon as the data node's head is here, and every piece of the
  // body as soon as it arrives, so long polls and event streams pass unchanged.
  bool headSent = false;
  base::Status st = client->DoStream(
      ctx, out,
      [&](const base::HttpResponse& head) -> base::Status {
        base::Headers got = head.headers;
        dropHopByHop(got);
        if (o.answer) o.answer(got);
        // The transport hands over decoded bodies, whose length is then unknown; a
        // length that still holds stays, so a reply cut short shows as cut short.
        bool bodyless = req.method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304;
        if (bodyless || got.Has("Content-Encoding")) got.Del("Content-Length");
        got.Del("Content-Encoding");
        base::Headers& h = w.header();
        for (const auto& [k, v] : got.fields()) h.Del(k);
        for (const auto& [k, v] : got.fields()) h.Add(k, v);
        w.WriteHeader(head.status);
        headSent = true;
        return w.Flush();
      },
      flushEachPiece(w));
  if (st.ok()) return;
  if (!headSent) {
    o.unreachable(w, st.error());
    return;
  }
  // The status is out: all that is left is to end the reply where it broke off, so the
  // caller sees it cut short. A caller that went away is no fault of the data node.
  w.Abort();
  if (req.ctx.Done())
    s.log.Debug(o.name + " ended early", {{"err", st.error()}});
  else
    s.log.Warn(o.name + " ended early", {{"err", st.error()}});
}

namespace {

// A close code that may be sent again in a close frame.
int relayableClose(int code) {
  if (code < 1000 || code == 1005 || code == 1006 || code == 1015 || code >= 5000) return base::kWsCloseNormal;
  return code;
}

// A relayed WebSocket: the caller's stream and the data node's, each message passed on
// as it arrives, the caller's credentials checked again every Server::sessionWatch. No
// thread is held: everything runs in the streams' callbacks and timers.
class WsRelay : public std::enable_shared_from_this<WsRelay> {
 public:
  WsRelay(Server& s, const base::Request& req, bool watch, std::shared_ptr<base::WsStream> client,
          std::shared_ptr<base::WsStream> upstream)
      : s_(s),
        req_(req),
        watch_(watch),
        client_(std::move(client)),
        upstream_(std::move(upstream)),
        toUpstream_(client_, upstream_),
        toClient_(upstream_, client_) {}

  void Start() {
    auto self = shared_from_this();
    // A side's messages go into the other's pump; a side with room again lets the pump
    // that writes to it go on.
    base::WsStream::Callbacks c;
    c.message = [self](base::WsMessage m) { self->toUpstream_.Message(std::move(m)); };
    c.writable = [self] { self->toClient_.Writable(); };
    c.end = [self](const base::Error&) { self->ended(*self->client_, *self->upstream_); };
    base::WsStream::Callbacks u;
    u.message = [self](base::WsMessage m) { self->toClient_.Message(std::move(m)); };
    u.writable = [self] { self->toUpstream_.Writable(); };
    u.end = [self](const base::Error&) { self->ended(*self->upstream_, *self->client_); };
    client_->Start(std::move(c));
    upstream_->Start(std::move(u));
    std::weak_ptr<WsRelay> weak = self;
    ctxCallback_ = req_.ctx.OnDone([weak] {
      if (auto r = weak.lock()) r->closeBoth(base::kWsCloseGoingAway, "");
    });
    if (watch_) scheduleWatch();
  }

 private:
  // One side ended: the other is closed with the code that ended it.
  void ended(base::WsStream& from, base::WsStream& to) {
    int code;
    std::string reason;
    if (from.close_code() != 0) {
      code = relayableClose(from.close_code());
      reason = from.close_reason();
    } else if (signedOut_) {
      code = base::kWsClosePolicy;
      reason = "signed out";
    } else {
      code = base::kWsCloseGoingAway;
    }
    to.Close(code, reason);
    std::lock_guard<std::mutex> lock(mu_);
    if (++ends_ == 2) {
      if (cancelWatch_) cancelWatch_();
      req_.ctx.RemoveCallback(ctxCallback_);
    }
  }

  void closeBoth(int code, const std::string& reason) {
    client_->Close(code, reason);
    upstream_->Close(code, reason);
  }

  // The caller's credentials, again and again; once they stop authenticating (signed
  // out, expired, password changed) the relay ends on both sides.
  void scheduleWatch() {
    std::weak_ptr<WsRelay> weak = weak_from_this();
    std::function<void()> cancel = client_->After(s_.sessionWatch, [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (!self->s_.auth || !self->s_.auth->Authenticate(self->req_)) {
        self->signedOut_ = true;
        self->closeBoth(base::kWsClosePolicy, "signed out");
        return;
      }
      self->scheduleWatch();
    });
    std::lock_guard<std::mutex> lock(mu_);
    cancelWatch_ = std::move(cancel);
  }

  Server& s_;
  const base::Request req_;
  const bool watch_;
  std::shared_ptr<base::WsStream> client_, upstream_;
  RelayPump toUpstream_, toClient_;
  std::atomic<bool> signedOut_{false};
  std::mutex mu_;                      // the two streams' threads meet here
  int ends_ = 0;                       // guarded by mu_
  std::function<void()> cancelWatch_;  // guarded by mu_
  base::Context::CallbackId ctxCallback_ = 0;
};

// On a worker thread: dials the data node, upgrades the caller and starts the relay.
}  // namespace

void relayWebSocket(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx,
                    const std::string& url, base::Headers headers, const RelayOptions& o) {
  for (std::string_view name : kWebSocketHandshake) headers.Del(name);
  base::WebSocketOptions opts;
  opts.read_limit = kMaxRelayMessage;
  auto up = base::DialWebSocketStream(ctx, url, headers, opts);
  if (!up.ok()) {
    const base::Error& e = up.error();
    if (e.code() == "ws_handshake" && e.status() > 0) {
      // The data node answered, without upgrading: pass its status on.
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(e.status());
      (void)w.Write(std::string(base::StatusText(e.status())) + "\n");
      return;
    }
    o.unreachable(w, e);
    return;
  }
  auto down = w.UpgradeStream(req, opts);
  if (!down.ok()) {
    (*up)->Close(base::kWsCloseGoingAway, "");
    return;
  }
  std::make_shared<WsRelay>(s, req, o.watch, std::move(*down), std::move(*up))->Start();
}


}  // namespace tarvel::api
