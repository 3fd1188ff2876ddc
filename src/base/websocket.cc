#include "base/websocket.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/net_detail.h"

namespace tarvel::base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The longest a connection failed by an oversized message waits for its 1009 close frame
// to go out and the peer's close to come back before its socket is closed regardless.
constexpr std::chrono::milliseconds kTooBigGrace{2000};

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(beast::tcp_stream stream, WebSocketOptions o)
      : ws(std::move(stream)), opts(std::move(o)), timer(ws.get_executor()), ending_timer(ws.get_executor()) {}

  bws::stream<beast::tcp_stream> ws;
  WebSocketOptions opts;
  asio::steady_timer timer;  // strand only: the time-out of the current write, ping or close
  beast::flat_buffer rbuf;   // strand only
  bool reading = false;      // strand only
  // The ending of a connection failed by an oversized message: the close frame, the
  // peer's close, then the socket. While it runs, the socket is closed only by it.
  asio::steady_timer ending_timer;  // strand only: bounds the ending by kTooBigGrace
  bool ending = false;              // strand only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;    // guarded by mu
  std::optional<Error> failure;   // guarded by mu: set once the connection cannot read on
  int close_code = 0;             // guarded by mu
  std::string close_reason;       // guarded by mu
  std::uint64_t pongs = 0;        // guarded by mu
  bool closed_here = false;       // guarded by mu
  bool ending_active = false;     // guarded by mu: the ending above is under way

  std::mutex write_mu;  // one Write, Ping or Close at a time

  // Options shared by both sides; runs on the strand before the handshake.
  void Configure(bool server) {
    beast::get_lowest_layer(ws).expires_never();
    bws::stream_base::timeout to{};
    to.handshake_timeout = opts.handshake_timeout;
    to.idle_timeout = bws::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    bws::permessage_deflate pmd;
    if (server) pmd.server_enable = opts.permessage_deflate;
    else pmd.client_enable = opts.permessage_deflate;
    ws.set_option(pmd);
    // The read limit is enforced here (ReadChunk), not by the stream: the stream's own
    // failure path closes the socket right after its close frame while the peer may still
    // be sending the rest of the message, so the peer gets a reset and never the 1009.
    ws.read_message_max(0);
    ws.auto_fragment(false);
    std::weak_ptr<Impl> weak = shared_from_this();
    ws.control_callback([weak](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::pong) return;
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mu);
        ++self->pongs;
        self->cv.notify_all();
      }
    });
  }

  void Fail(Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) failure = std::move(e);
    cv.notify_all();
  }

  // Strand only: reads the next message when the queue has room.
  void ReadMore() {
    if (reading) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (failure || inbox.size() >= std::max<std::size_t>(opts.read_ahead, 1)) return;
    }
    ReadChunk();
  }

  // Strand only: reads the next part of the current message, never buffering more than
  // one byte over the limit.
  void ReadChunk() {
    reading = true;
    std::size_t most = opts.read_limit == 0 ? 0 : opts.read_limit + 1 - rbuf.size();
    ws.async_read_some(rbuf, most, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading = false;
      if (ec) {
        if (ec == bws::error::closed) {
          auto r = self->ws.reason();
          {
            std::lock_guard<std::mutex> lock(self->mu);
            self->close_code = r.code;
            self->close_reason = std::string(r.reason.c_str());
          }
          self->Fail(Error::Code("ws_closed", "websocket: close " + std::to_string(r.code) +
                                                  (r.reason.empty() ? "" : " " + std::string(r.reason.c_str()))));
        } else if (ec == bws::error::message_too_big) {
          self->Fail(Error::Code("ws_too_big", "websocket: read limit exceeded"));
        } else {
          self->Fail(Error::Code("ws_failed", "websocket: " + ec.message()));
        }
        return;
      }
      if (self->opts.read_limit != 0 && self->rbuf.size() > self->opts.read_limit) {
        self->FailTooBig();
        return;
      }
      if (!self->ws.is_message_done()) {
        self->ReadChunk();
        return;
      }
      WsMessage m;
      m.type = self->ws.got_text() ? WsMessageType::kText : WsMessageType::kBinary;
      m.data = beast::buffers_to_string(self->rbuf.data());
      self->rbuf.consume(self->rbuf.size());
      {
        std::lock_guard<std::mutex> lock(self->mu);
        self->inbox.push_back(std::move(m));
        self->cv.notify_all();
      }
      self->ReadMore();
    });
  }

  // Strand only: a message over the limit. Read, Write and Ping fail with "ws_too_big" from
  // now on; the close frame with 1009 goes out after any write or ping in flight, and the
  // rest of the message is drained until the peer's close arrives, so the peer reads the
  // frame instead of a reset. Skipped when the owner already closed the connection.
  void FailTooBig() {
    rbuf.consume(rbuf.size());
    {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
      if (failure || closed_here) return;
      failure = Error::Code("ws_too_big", "websocket: read limit exceeded");
      ending_active = true;
    }
    ending = true;
    auto self = shared_from_this();
    ending_timer.expires_after(kTooBigGrace);
    ending_timer.async_wait([self](beast::error_code ec) {
      if (!ec) self->EndEnding();
    });
    ws.async_close(bws::close_reason(bws::close_code::too_big), [self](beast::error_code) { self->EndEnding(); });
  }

  // Strand only: the ending is over (or out of time); the socket closes now.
  void EndEnding() {
    if (!ending) return;
    ending = false;
    ending_timer.cancel();
    CloseSocket();
    std::lock_guard<std::mutex> lock(mu);
    ending_active = false;
    cv.notify_all();
  }

  // Strand only. During the ending the socket is left to it (it closes the socket within
  // kTooBigGrace), so time-outs, cancellations, Close and Shutdown cannot cut off its frame.
  void CloseSocket() {
    if (ending) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Runs start(done) on the strand with a time-out and the context; start begins one
  // operation whose completion calls done. On time-out or cancellation the socket is
  // closed, which ends the operation. Blocks until the operation has completed.
  template <typename Start>
  Status RunOp(const Context& ctx, std::chrono::milliseconds timeout, std::string_view what, Start start) {
    auto self = shared_from_this();
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto why = std::make_shared<std::atomic<int>>(0);  // 1 time-out, 2 context, 3 finished
    auto cb_id = ctx.OnDone([self, why] {
      asio::post(self->ws.get_executor(), [self, why] {
        int zero = 0;
        if (why->compare_exchange_strong(zero, 2)) self->CloseSocket();
      });
    });
    asio::post(ws.get_executor(), [self, timeout, &done, why, start] {
      self->timer.expires_after(timeout);
      self->timer.async_wait([self, why](beast::error_code ec) {
        if (ec) return;
        int zero = 0;
        if (why->compare_exchange_strong(zero, 1)) self->CloseSocket();
      });
      start([self, &done, why](beast::error_code ec) {
        int zero = 0;
        why->compare_exchange_strong(zero, 3);  // finished: late time-outs and cancels do nothing
        self->timer.cancel();
        done.set_value(ec);
      });
    });
    beast::error_code ec = fut.get();
    ctx.RemoveCallback(cb_id);
    if (*why == 1) {
      Error e = Error::Code("ws_timeout", "websocket: " + std::string(what) + " timed out");
      Fail(e);
      return e;
    }
    if (*why == 2) {
      Error e = ctx.Err().ok() ? Error::Code("canceled", "context canceled") : ctx.Err().error();
      Fail(e.Wrap("websocket"));
      return e;
    }
    if (ec) {
      Error e = Error::Code("ws_failed", "websocket: " + std::string(what) + ": " + ec.message());
      Fail(e);
      return e;
    }
    return Ok();
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->ReadMore(); });
}

WebSocket::~WebSocket() { Shutdown(); }

Result<WsMessage> WebSocket::Read(const Context& ctx) {
  auto& s = *impl_;
  auto cb_id = ctx.OnDone([impl = impl_] {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return !s.inbox.empty() || s.failure || ctx.Done(); });
  Result<WsMessage> out = Error("websocket: no message");
  if (!s.inbox.empty()) {
    out = std::move(s.inbox.front());
    s.inbox.pop_front();
  } else if (s.failure) {
    out = *s.failure;
  } else {
    out = ctx.Err().ok() ? Error::Code("canceled", "context canceled") : ctx.Err().error();
  }
  lock.unlock();
  ctx.RemoveCallback(cb_id);
  asio::post(s.ws.get_executor(), [impl = impl_] { impl->ReadMore(); });
  return out;
}

Status WebSocket::Write(const Context& ctx, WsMessageType type, std::string_view data,
                        std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> wl(impl_->write_mu);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed_here) return Error::Code("ws_failed", "websocket: connection closed");
    if (impl_->failure && !impl_->failure->Is("ws_closed")) return *impl_->failure;
  }
  if (ctx.Done()) return ctx.Err();
  auto* s = impl_.get();
  return impl_->RunOp(ctx, timeout, "write", [s, type, data](auto done) {
    s->ws.text(type == WsMessageType::kText);
    s->ws.async_write(asio::buffer(data.data(), data.size()),
                      [done](beast::error_code ec, std::size_t) { done(ec); });
  });
}

Status WebSocket::Ping(const Context& ctx, std::string_view payload, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t before;
  {
    std::lock_guard<std::mutex> wl(impl_->write_mu);
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (impl_->failure) return *impl_->failure;
      before = impl_->pongs;
    }
    auto* s = impl_.get();
    std::string body(payload.substr(0, 125));
    RETURN_IF_ERROR(impl_->RunOp(ctx, timeout, "ping", [s, body](auto done) {
      s->ws.async_ping(bws::ping_data(body.c_str()), [done](beast::error_code ec) { done(ec); });
    }));
  }
  auto& s = *impl_;
  auto cb_id = ctx.OnDone([impl = impl_] {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s.mu);
  bool got = s.cv.wait_until(lock, deadline, [&] { return s.pongs > before || s.failure || ctx.Done(); });
  bool pong = s.pongs > before;
  std::optional<Error> failure = s.failure;
  lock.unlock();
  ctx.RemoveCallback(cb_id);
  if (pong) return Ok();
  if (failure) return *failure;
  if (got && ctx.Done()) return ctx.Err();
  return Error::Code("ws_timeout", "websocket: no pong within the time-out");
}

Status WebSocket::Close(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> wl(impl_->write_mu);
  bool send;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    send = !impl_->closed_here && (!impl_->failure || impl_->failure->Is("ws_closed"));
    impl_->closed_here = true;
    // After an oversized message, the 1009 close already under way is this close.
    impl_->cv.wait_for(lock, timeout, [&] { return !impl_->ending_active; });
  }
  Status st = Ok();
  if (send && impl_->ws.is_open()) {
    auto* s = impl_.get();
    bws::close_reason cr(static_cast<bws::close_code>(code), std::string(reason.substr(0, 123)));
    st = impl_->RunOp(Context::Background(), timeout, "close", [s, cr](auto done) {
      s->ws.async_close(cr, [done](beast::error_code ec) { done(ec); });
    });
  }
  Shutdown();
  return st;
}

void WebSocket::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed_here = true;
    if (!impl_->failure) impl_->failure = Error::Code("ws_failed", "websocket: connection closed");
    impl_->cv.notify_all();
  }
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->CloseSocket(); });
}

int WebSocket::close_code() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->close_code;
}

std::string WebSocket::close_reason() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->close_reason;
}

bool WebSocket::closed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failure.has_value() || impl_->closed_here;
}

namespace detail {

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(int fd, bool v6, const Request& request,
                                                   const WebSocketOptions& options) {
  tcp::socket sock(asio::make_strand(NetIo()));
  beast::error_code aec;
  sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, aec);
  if (aec) {
    ::close(fd);
    return Error::Code("ws_upgrade", "websocket: " + aec.message());
  }
  beast::tcp_stream stream(std::move(sock));
  beast::http::request<beast::http::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(request.proto == "HTTP/1.0" ? 10 : 11);
  for (const auto& [k, v] : request.headers.fields()) req.insert(k, v);
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), options);
  std::promise<beast::error_code> done;
  auto fut = done.get_future();
  asio::post(impl->ws.get_executor(), [impl, &req, &done] {
    impl->Configure(true);
    impl->ws.async_accept(req, [&done](beast::error_code ec) { done.set_value(ec); });
  });
  beast::error_code ec = fut.get();
  if (ec) {
    asio::post(impl->ws.get_executor(), [impl] { impl->CloseSocket(); });
    return Error::Code("ws_upgrade", "websocket: handshake: " + ec.message());
  }
  return std::make_unique<WebSocket>(impl);
}

}  // namespace detail

Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url,
                                                 const Headers& headers, const WebSocketOptions& options) {
  std::string_view rest = url;
  std::string default_port;
  if (rest.substr(0, 5) == "ws://") {
    rest.remove_prefix(5);
    default_port = "80";
  } else if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
    default_port = "80";
  } else {
    return Error::Code("ws_dial", "websocket: unsupported address \"" + std::string(url) + "\" (want ws://)");
  }
  std::size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host = authority, port = default_port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return Error::Code("ws_dial", "websocket: bad host in \"" + std::string(url) + "\"");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::Code("ws_dial", "websocket: no host in \"" + std::string(url) + "\"");

  beast::error_code ec;
  tcp::resolver resolver(detail::NetIo());
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Error::Code("ws_dial", "websocket: dial " + authority + ": " + ec.message());

  auto impl = std::make_shared<WebSocket::Impl>(beast::tcp_stream(asio::make_strand(detail::NetIo())), options);
  std::promise<beast::error_code> connected;
  auto fut = connected.get_future();
  auto cb_id = ctx.OnDone([impl] { asio::post(impl->ws.get_executor(), [impl] { impl->CloseSocket(); }); });
  asio::post(impl->ws.get_executor(), [impl, endpoints, &connected, timeout = options.handshake_timeout] {
    beast::get_lowest_layer(impl->ws).expires_after(timeout);
    beast::get_lowest_layer(impl->ws).async_connect(
        endpoints, [&connected](beast::error_code ec, const tcp::endpoint&) { connected.set_value(ec); });
  });
  ec = fut.get();
  if (!ec && ctx.Done()) ec = asio::error::operation_aborted;
  if (ec) {
    ctx.RemoveCallback(cb_id);
    if (ctx.Done()) return ctx.Err().ok() ? Error::Code("canceled", "context canceled") : ctx.Err().error();
    return Error::Code("ws_dial", "websocket: dial " + authority + ": " + ec.message());
  }
  beast::error_code nd;
  beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true), nd);

  bws::response_type res;
  std::promise<beast::error_code> shook;
  auto fut2 = shook.get_future();
  asio::post(impl->ws.get_executor(), [impl, &headers, &res, &shook, authority, target] {
    impl->Configure(false);
    impl->ws.set_option(bws::stream_base::decorator([&headers](bws::request_type& req) {
      for (const auto& [k, v] : headers.fields()) req.set(k, v);
    }));
    impl->ws.async_handshake(res, authority, target, [&shook](beast::error_code ec) { shook.set_value(ec); });
  });
  ec = fut2.get();
  ctx.RemoveCallback(cb_id);
  if (!ec && ctx.Done()) ec = asio::error::operation_aborted;
  if (ec) {
    asio::post(impl->ws.get_executor(), [impl] { impl->CloseSocket(); });
    if (ctx.Done()) return ctx.Err().ok() ? Error::Code("canceled", "context canceled") : ctx.Err().error();
    if (ec == bws::error::upgrade_declined)
      return Error::Http(res.result_int(), "ws_handshake",
                         "websocket: bad handshake: " + std::to_string(res.result_int()) + " " +
                             std::string(res.reason()));
    return Error::Code("ws_dial", "websocket: handshake with " + authority + ": " + ec.message());
  }
  return std::make_unique<WebSocket>(impl);
}

}  // namespace tarvel::base
