#include "base/websocket.h"

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async.h"
#include "base/net_detail.h"
#include "base/net_impl.h"

namespace tarvel::base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// The longest a connection failed by an oversized message waits for its 1009 close frame
// to go out and the peer's close to come back before its socket is closed regardless.
constexpr milliseconds kTooBigGrace{2000};

namespace {

Error Failed(std::string_view what) { return Error::Code("ws_failed", "websocket: " + std::string(what)); }

// A callback of the stream's owner; one that throws is stopped there.
template <typename Fn, typename... Args>
void Call(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
  }
}

struct MessageOp {
  WsMessageType type;
  std::string data;
  std::function<void(Status)> done;
};
struct PingOp {
  std::string payload;
  std::function<void(Status)> done;
};
struct CloseOp {
  int code;
  std::string reason;
};

struct Op {
  std::variant<MessageOp, PingOp, CloseOp> what;
  milliseconds timeout;
};

struct PongWait {
  std::uint64_t seq;
  std::function<void(Status)> done;
};

}  // namespace

// Everything but the fields under mu lives on the stream's loop ("loop only").
struct WsStream::Impl : std::enable_shared_from_this<WsStream::Impl> {
  Impl(tcp::socket socket, WebSocketOptions o, bool server_side)
      : ws(std::move(socket)),
        opts(std::move(o)),
        server(server_side),
        op_timer(ws.get_executor()),
        pong_timer(ws.get_executor()),
        ending_timer(ws.get_executor()) {}

  bws::stream<tcp::socket> ws;
  const WebSocketOptions opts;
  const bool server;
  std::optional<bhttp::request<bhttp::empty_body>> upgrade;  // server side, until accepted
  std::function<void()> on_socket_closed;                    // the owner's hook

  // Loop only.
  bool started = false;
  bool open = false;       // handshake done, not ended
  bool ended = false;
  std::optional<Error> end_error;  // why it ended
  Callbacks cb;
  beast::flat_buffer rbuf;
  bool reading = false;
  bool paused = false;
  std::deque<Op> ops;          // waiting to be written
  std::optional<Op> current;   // being written
  std::uint64_t op_seq = 0;    // the op in flight, for its timer
  asio::steady_timer op_timer;
  bool close_requested = false;  // a close op is queued or under way
  bool close_started = false;    // its frame is being written
  std::vector<std::function<void()>> close_done;
  std::deque<PongWait> pong_waits;
  std::uint64_t ping_seq = 0;
  asio::steady_timer pong_timer;
  bool socket_closed = false;
  // The ending of a connection failed by an oversized message: the close frame, the
  // peer's close, then the socket. While it runs, the socket is closed only by it.
  asio::steady_timer ending_timer;
  bool ending = false;

  // Any thread.
  std::atomic<std::size_t> queued{0};  // messages queued or being written
  std::atomic<bool> closing{false};    // Close or Shutdown asked, or ended

  mutable std::mutex mu;
  int close_code = 0;        // guarded by mu
  std::string close_reason;  // guarded by mu

  template <typename Fn>
  void Run(Fn fn) {
    asio::post(ws.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }
  bool OnLoop() {
    return static_cast<asio::execution_context*>(detail::NetPool::Current()) == &ws.get_executor().context();
  }

  // Options shared by both sides; on the loop before the handshake.
  void Configure() {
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
      if (auto self = weak.lock()) self->OnPong();
    });
  }

  void Start(Callbacks c) {
    if (started) return;
    started = true;
    cb = std::move(c);
    if (ended) {  // shut before it started
      Error e = Failed("connection closed");
      auto end = std::move(cb.end);
      cb = {};
      Call(end, e);
      return;
    }
    if (!server) {
      open = true;
      Call(cb.open);
      ReadMore();
      WriteNext();
      return;
    }
    Configure();
    // The WebSocket layer names itself in a Server field unless one is there: the
    // hub's own name goes there instead (its other replies carry none).
    ws.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.set(bhttp::field::server, "tarvel"); }));
    auto self = shared_from_this();
    ws.async_accept(*upgrade, [self](beast::error_code ec) {
      self->upgrade.reset();
      if (self->ended) return;
      if (ec) {
        self->End(ec == beast::error::timeout ? Error::Code("ws_timeout", "websocket: handshake timed out")
                                              : Failed("handshake: " + ec.message()));
        return;
      }
      self->open = true;
      Call(self->cb.open);
      self->ReadMore();
      self->WriteNext();
    });
  }

  // --- reading ---

  void ReadMore() {
    if (reading || paused || !open || ended || ending) return;
    ReadChunk();
  }

  // Reads the next part of the current message, never buffering more than one byte over
  // the limit (or more than one piece, when messages are read in pieces).
  void ReadChunk() {
    reading = true;
    std::size_t most = opts.read_piece != 0   ? opts.read_piece - rbuf.size()
                       : opts.read_limit == 0 ? 0
                                              : opts.read_limit + 1 - rbuf.size();
    ws.async_read_some(rbuf, most, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading = false;
      if (self->ended) return;
      if (ec) {
        if (ec == bws::error::closed) {
          auto r = self->ws.reason();
          std::string reason(r.reason.c_str());
          {
            std::lock_guard<std::mutex> lock(self->mu);
            self->close_code = r.code;
            self->close_reason = reason;
          }
          self->End(Error::Code("ws_closed", "websocket: close " + std::to_string(r.code) +
                                                 (reason.empty() ? "" : " " + reason)));
        } else if (!self->ending) {
          self->End(Failed(ec.message()));
        }
        return;
      }
      const bool piecewise = self->opts.read_piece != 0;
      if (!piecewise && self->opts.read_limit != 0 && self->rbuf.size() > self->opts.read_limit) {
        self->FailTooBig();
        return;
      }
      const bool done = self->ws.is_message_done();
      if (!done && (!piecewise || self->rbuf.size() < self->opts.read_piece)) {
        self->ReadChunk();
        return;
      }
      WsMessage m;
      m.type = self->ws.got_text() ? WsMessageType::kText : WsMessageType::kBinary;
      m.last = done;
      m.data = beast::buffers_to_string(self->rbuf.data());
      self->rbuf.consume(self->rbuf.size());
      Call(self->cb.message, std::move(m));
      self->ReadMore();
    });
  }

  // A message over the limit. The close frame with 1009 goes out after any write in
  // flight, and the rest of the message is drained until the peer's close arrives, so
  // the peer reads the frame instead of a reset. Skipped when the owner already began
  // closing the connection.
  void FailTooBig() {
    rbuf.consume(rbuf.size());
    bool can_end = !close_started && !socket_closed;
    if (can_end) ending = true;  // before End, which then leaves the socket to the ending
    End(Error::Code("ws_too_big", "websocket: read limit exceeded"));
    if (!can_end) return;
    auto self = shared_from_this();
    ending_timer.expires_after(kTooBigGrace);
    ending_timer.async_wait([self](beast::error_code ec) {
      if (!ec) self->EndEnding();
    });
    ws.async_close(bws::close_reason(bws::close_code::too_big), [self](beast::error_code) { self->EndEnding(); });
  }

  void EndEnding() {
    if (!ending) return;
    ending = false;
    ending_timer.cancel();
    CloseSocket();
  }

  // --- writing ---

  void Queue(Op op) {
    if (ended) {
      Fail(op, Failed("connection closed"));
      return;
    }
    ops.push_back(std::move(op));
    WriteNext();
  }

  void WriteNext() {
    if (current || !open || ended || ops.empty()) return;
    current = std::move(ops.front());
    ops.pop_front();
    std::uint64_t seq = ++op_seq;
    Op& op = *current;
    auto self = shared_from_this();
    op_timer.expires_after(op.timeout);
    op_timer.async_wait([self, seq](beast::error_code ec) {
      if (ec || self->op_seq != seq || !self->current) return;
      const auto& what = self->current->what;
      const char* name = std::holds_alternative<PingOp>(what)    ? "ping"
                         : std::holds_alternative<CloseOp>(what) ? "close"
                                                                 : "write";
      Error e = Error::Code("ws_timeout", std::string("websocket: ") + name + " timed out");
      self->CloseSocket();
      self->End(e);
    });
    auto done = [self, seq](beast::error_code ec) { self->OpDone(seq, ec); };
    if (auto* m = std::get_if<MessageOp>(&op.what)) {
      ws.text(m->type == WsMessageType::kText);
      ws.async_write(asio::buffer(m->data), [done](beast::error_code ec, std::size_t) { done(ec); });
    } else if (auto* p = std::get_if<PingOp>(&op.what)) {
      ws.async_ping(bws::ping_data(p->payload.c_str()), done);
    } else {
      auto& c = std::get<CloseOp>(op.what);
      close_started = true;
      ws.async_close(bws::close_reason(static_cast<bws::close_code>(c.code), c.reason), done);
    }
  }

  // The op in flight has completed; after the end its outcome is still delivered.
  void OpDone(std::uint64_t seq, beast::error_code ec) {
    if (seq != op_seq || !current) return;
    op_timer.cancel();
    Op op = std::move(*current);
    current.reset();
    if (auto* m = std::get_if<MessageOp>(&op.what)) {
      queued.fetch_sub(1);
      if (ec || ended) {
        Error e = ended ? EndError() : Failed("write: " + ec.message());
        Call(m->done, Status(e));
        End(e);
        return;
      }
      Call(m->done, Status());
    } else if (auto* p = std::get_if<PingOp>(&op.what)) {
      if (ec || ended) {
        Error e = ended ? EndError() : Failed("ping: " + ec.message());
        Call(p->done, Status(e));
        End(e);
        return;
      }
      WaitPong(std::move(p->done), op.timeout);
    } else {
      // The close handshake is over (or failed): the socket closes now.
      CloseSocket();
      End(Error::Code("ws_closed", "websocket: closed"));
      return;
    }
    Call(cb.writable);
    WriteNext();
  }

  Error EndError() const { return end_error ? *end_error : Failed("connection closed"); }

  void Fail(Op& op, const Error& e) {
    if (auto* m = std::get_if<MessageOp>(&op.what)) {
      queued.fetch_sub(1);
      Call(m->done, Status(e));
    } else if (auto* p = std::get_if<PingOp>(&op.what)) {
      Call(p->done, Status(e));
    }
  }

  // --- pings ---

  void WaitPong(std::function<void(Status)> done, milliseconds timeout) {
    std::uint64_t seq = ++ping_seq;
    pong_waits.push_back({seq, std::move(done)});
    auto self = shared_from_this();
    pong_timer.expires_after(timeout);
    pong_timer.async_wait([self, seq](beast::error_code ec) {
      if (ec || self->ended) return;
      // Every ping up to this one has gone unanswered.
      while (!self->pong_waits.empty() && self->pong_waits.front().seq <= seq) {
        auto d = std::move(self->pong_waits.front().done);
        self->pong_waits.pop_front();
        Call(d, Status(Error::Code("ws_timeout", "websocket: no pong within the time-out")));
      }
    });
  }

  void OnPong() {
    if (pong_waits.empty()) return;
    pong_timer.cancel();
    auto waits = std::move(pong_waits);
    pong_waits.clear();
    for (auto& w : waits) Call(w.done, Status());
  }

  // --- ending ---

  // The stream has ended: every waiting operation fails, `end` is told once, and the
  // callbacks are let go (which also breaks reference cycles through them). The op in
  // flight learns its outcome when the socket closes under it.
  void End(const Error& e) {
    if (ended) return;
    ended = true;
    end_error = e;
    open = false;
    closing = true;
    pong_timer.cancel();
    // The owner hears of the end before any operation it waits on fails, so that
    // whoever the failure wakes finds the end already told.
    Callbacks c = std::move(cb);
    cb = {};
    Call(c.end, e);
    std::deque<Op> left = std::move(ops);
    ops.clear();
    for (Op& op : left) Fail(op, e);
    auto waits = std::move(pong_waits);
    pong_waits.clear();
    for (auto& w : waits) Call(w.done, Status(e));
    // A close handshake under way finishes on its own (its op or its timer closes the
    // socket), as does the 1009 ending; anything else has nothing more to say.
    if (!close_started && !ending) {
      op_timer.cancel();
      CloseSocket();
    }
  }

  // During the 1009 ending the socket is left to it (it closes the socket within
  // kTooBigGrace), so time-outs, cancellations, Close and Shutdown cannot cut off its frame.
  void CloseSocket() {
    if (ending || socket_closed) return;
    socket_closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
    auto done = std::move(close_done);
    close_done.clear();
    for (auto& fn : done) Call(fn);
    // The owner's hook runs after whatever closed the socket has told the stream's
    // callbacks why (End follows CloseSocket in the same handler).
    if (on_socket_closed) asio::post(ws.get_executor(), [hook = std::move(on_socket_closed)] { Call(hook); });
    on_socket_closed = nullptr;
  }

  void Close(int code, std::string reason, milliseconds timeout, std::function<void()> done) {
    if (done) close_done.push_back(std::move(done));
    if (socket_closed) {
      auto d = std::move(close_done);
      close_done.clear();
      for (auto& fn : d) Call(fn);
      return;
    }
    if (ending || close_requested) return;  // a close is under way; it runs close_done
    if (!open) {
      // Not started, still shaking hands or already ended: nothing to close cleanly.
      if (!started) ended = true;
      CloseSocket();
      End(Failed("connection closed"));
      return;
    }
    close_requested = true;
    ops.push_back(Op{CloseOp{code, reason.substr(0, 123)}, timeout});
    WriteNext();
  }
};

WsStream::WsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsStream::~WsStream() { Shutdown(); }

void WsStream::Start(Callbacks callbacks) {
  impl_->Run([c = std::move(callbacks)](Impl& s) mutable { s.Start(std::move(c)); });
}

Status WsStream::Send(WsMessageType type, std::string data, milliseconds timeout, std::function<void(Status)> done) {
  Impl& s = *impl_;
  if (s.closing) return Failed("connection closed");
  std::size_t n = s.queued.load();
  do {
    if (n >= std::max<std::size_t>(s.opts.send_queue, 1))
      return Error::Code("ws_queue_full", "websocket: the send queue is full");
  } while (!s.queued.compare_exchange_weak(n, n + 1));
  Op op{MessageOp{type, std::move(data), std::move(done)}, timeout};
  impl_->Run([op = std::move(op)](Impl& s) mutable { s.Queue(std::move(op)); });
  return Ok();
}

bool WsStream::HasRoom() const {
  return !impl_->closing && impl_->queued.load() < std::max<std::size_t>(impl_->opts.send_queue, 1);
}

void WsStream::Ping(std::string payload, milliseconds timeout, std::function<void(Status)> done) {
  Op op{PingOp{payload.substr(0, 125), std::move(done)}, timeout};
  impl_->Run([op = std::move(op)](Impl& s) mutable { s.Queue(std::move(op)); });
}

void WsStream::Close(int code, std::string reason, milliseconds timeout, std::function<void()> done) {
  impl_->closing = true;
  impl_->Run([code, reason = std::move(reason), timeout, done = std::move(done)](Impl& s) mutable {
    s.Close(code, std::move(reason), timeout, std::move(done));
  });
}

void WsStream::Shutdown() {
  impl_->closing = true;
  impl_->Run([](Impl& s) {
    if (!s.started) s.ended = true;
    s.close_started = false;  // even a close handshake under way is cut off
    s.CloseSocket();
    s.End(Failed("connection closed"));
  });
}

void WsStream::PauseReading() {
  // On the stream's own thread (its callbacks) at once: no further message is read.
  if (impl_->OnLoop()) impl_->paused = true;
  else impl_->Run([](Impl& s) { s.paused = true; });
}

void WsStream::ResumeReading() {
  impl_->Run([](Impl& s) {
    s.paused = false;
    s.ReadMore();
  });
}

void WsStream::Post(std::function<void()> fn) {
  impl_->Run([fn = std::move(fn)](Impl&) { Call(fn); });
}

std::function<void()> WsStream::After(milliseconds d, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->ws.get_executor());
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = impl_;
  impl_->Run([timer, cancelled, d, weak, fn = std::move(fn)](Impl&) mutable {
    if (*cancelled) return;
    timer->expires_after(d);
    timer->async_wait([timer, cancelled, weak, fn = std::move(fn)](beast::error_code ec) {
      if (ec || *cancelled) return;
      auto s = weak.lock();
      if (!s || s->ended) return;
      Call(fn);
    });
  });
  return [timer, cancelled, weak] {
    if (cancelled->exchange(true)) return;
    if (auto s = weak.lock()) s->Run([timer](Impl&) { timer->cancel(); });
  };
}

int WsStream::close_code() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->close_code;
}

std::string WsStream::close_reason() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->close_reason;
}

bool WsStream::closed() const { return impl_->closing.load(); }

// --- the blocking face ---

struct WebSocket::Impl {
  std::shared_ptr<WsStream> s;
  std::size_t read_ahead = 4;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;   // guarded by mu
  std::optional<Error> failure;  // guarded by mu: the stream's end
  std::uint64_t wakes = 0;       // guarded by mu: `writable` calls seen
  bool opened = false;           // guarded by mu

  std::mutex write_mu;  // one Write, Ping or Close at a time
};

WebSocket::WebSocket(std::shared_ptr<WsStream> stream) : impl_(std::make_shared<Impl>()) {
  impl_->s = std::move(stream);
  impl_->read_ahead = std::max<std::size_t>(impl_->s->impl()->opts.read_ahead, 1);
  std::weak_ptr<Impl> weak = impl_;
  WsStream::Impl* core = impl_->s->impl().get();
  WsStream::Callbacks cb;
  cb.open = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu);
    self->opened = true;
    self->cv.notify_all();
  };
  cb.message = [weak, core](WsMessage m) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu);
    self->inbox.push_back(std::move(m));
    // On the stream's loop: stop reading ahead once the queue is full.
    if (self->inbox.size() >= self->read_ahead) core->paused = true;
    self->cv.notify_all();
  };
  cb.end = [weak](const Error& e) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu);
    self->failure = e;
    self->cv.notify_all();
  };
  cb.writable = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu);
    ++self->wakes;
    self->cv.notify_all();
  };
  impl_->s->Start(std::move(cb));
}

WebSocket::~WebSocket() { Shutdown(); }

namespace {

Error ContextError(const Context& ctx) {
  return ctx.Err().ok() ? Error::Code("canceled", "context canceled") : ctx.Err().error();
}

// Waits until ready() holds or ctx ends; true when ready() held. keep owns mu and cv: the
// wake-up may still be running on the cancelling thread after this returns (removing a
// callback does not wait for one already under way), so it holds them alive.
template <typename Ready>
bool WaitOn(std::mutex& mu, std::condition_variable& cv, const Context& ctx, Ready ready,
            std::shared_ptr<void> keep) {
  auto id = ctx.OnDone([&mu, &cv, keep = std::move(keep)] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready() || ctx.Done(); });
    ok = ready();
  }
  ctx.RemoveCallback(id);
  return ok;
}

}  // namespace

Result<WsMessage> WebSocket::Read(const Context& ctx) {
  Impl& s = *impl_;
  WaitOn(s.mu, s.cv, ctx, [&] { return !s.inbox.empty() || s.failure.has_value(); }, impl_);
  Result<WsMessage> out = Error("websocket: no message");
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.inbox.empty()) {
      out = std::move(s.inbox.front());
      s.inbox.pop_front();
    } else if (s.failure) {
      out = *s.failure;
    } else {
      out = ContextError(ctx);
    }
  }
  s.s->ResumeReading();
  return out;
}

// A one-shot outcome handed from the stream's loop to a waiting thread.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> st;  // guarded by mu
  void Set(Status v) {
    std::lock_guard<std::mutex> lock(mu);
    st = std::move(v);
    cv.notify_all();
  }
};

Status WebSocket::Write(const Context& ctx, WsMessageType type, std::string_view data, milliseconds timeout) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> wl(s.write_mu);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.failure && !s.failure->Is("ws_closed")) return *s.failure;
  }
  if (s.s->closed()) return Failed("connection closed");
  if (ctx.Done()) return ctx.Err();
  // Wait for room; only this writer queues, so room stays once it is there.
  if (!WaitOn(s.mu, s.cv, ctx, [&] { return s.s->HasRoom() || s.failure.has_value(); }, impl_)) {
    s.s->Shutdown();
    return ContextError(ctx);
  }
  std::weak_ptr<Impl> weak = impl_;
  auto done = std::make_shared<std::optional<Status>>();  // guarded by s.mu
  Status st = s.s->Send(type, std::string(data), timeout, [weak, done](Status r) {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu);
      *done = std::move(r);
      self->cv.notify_all();
    }
  });
  if (!st.ok()) return st;
  // The write's own outcome, or the stream's end (which tells why first).
  if (!WaitOn(s.mu, s.cv, ctx, [&] { return done->has_value() || s.failure.has_value(); }, impl_)) {
    // A half-written frame cannot be taken back: the connection ends.
    s.s->Shutdown();
    return ContextError(ctx);
  }
  std::lock_guard<std::mutex> lock(s.mu);
  if (done->has_value()) return **done;
  return *s.failure;
}

Status WebSocket::Ping(const Context& ctx, std::string_view payload, milliseconds timeout) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.failure) return *s.failure;
  }
  auto out = std::make_shared<Outcome>();
  {
    std::lock_guard<std::mutex> wl(s.write_mu);
    s.s->Ping(std::string(payload), timeout, [out](Status r) { out->Set(std::move(r)); });
  }
  if (!WaitOn(out->mu, out->cv, ctx, [&] { return out->st.has_value(); }, out)) return ctx.Err();
  std::lock_guard<std::mutex> lock(out->mu);
  return *out->st;
}

Status WebSocket::Close(int code, std::string_view reason, milliseconds timeout) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> wl(s.write_mu);
  auto out = std::make_shared<Outcome>();
  s.s->Close(code, std::string(reason), timeout, [out] { out->Set(Status()); });
  std::unique_lock<std::mutex> lock(out->mu);
  // The stream closes its socket within the time-out (or the 1009 grace); the margin
  // only guards against a loop that is gone.
  out->cv.wait_for(lock, timeout + kTooBigGrace + milliseconds(1000), [&] { return out->st.has_value(); });
  return Ok();
}

void WebSocket::Shutdown() { impl_->s->Shutdown(); }

int WebSocket::close_code() const { return impl_->s->close_code(); }

std::string WebSocket::close_reason() const { return impl_->s->close_reason(); }

bool WebSocket::closed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failure.has_value() || impl_->s->closed();
}

// --- opening ---

namespace detail {

std::shared_ptr<WsStream> ServerStream(tcp::socket socket, const Request& request, const WebSocketOptions& options,
                                       std::function<void()> on_closed) {
  auto impl = std::make_shared<WsStream::Impl>(std::move(socket), options, true);
  auto& req = impl->upgrade.emplace();
  req.method_string(request.method);
  req.target(request.target);
  req.version(request.proto == "HTTP/1.0" ? 10 : 11);
  for (const auto& [k, v] : request.headers.fields()) req.insert(k, v);
  impl->on_socket_closed = std::move(on_closed);
  return std::make_shared<WsStream>(impl);
}

Result<std::unique_ptr<WebSocket>> BlockingServerSocket(std::shared_ptr<WsStream> stream) {
  milliseconds limit = stream->impl()->opts.handshake_timeout + milliseconds(1000);
  auto ws = std::make_unique<WebSocket>(std::move(stream));
  WebSocket::Impl& s = *ws->impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait_for(lock, limit, [&] { return s.opened || s.failure.has_value(); });
  if (s.opened) return ws;
  Error e = s.failure ? *s.failure : Error::Code("ws_timeout", "websocket: handshake timed out");
  lock.unlock();
  ws->Shutdown();
  return Error::Code("ws_upgrade", "websocket: handshake: " + e.message());
}

}  // namespace detail

Result<std::shared_ptr<WsStream>> DialWebSocketStream(const Context& ctx, std::string_view url, const Headers& headers,
                                                      const WebSocketOptions& options) {
  if (OnNetworkThread()) return Error::Code("ws_dial", "websocket: dialing would block a network thread");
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

  asio::io_context& io = detail::NetPool::Get().Next();
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Error::Code("ws_dial", "websocket: dial " + authority + ": " + ec.message());

  auto impl = std::make_shared<WsStream::Impl>(tcp::socket(io), options, false);
  auto cancel_socket = [impl] {
    impl->Run([](WsStream::Impl& s) {
      beast::error_code e;
      beast::get_lowest_layer(s.ws).close(e);
    });
  };
  auto cb_id = ctx.OnDone(cancel_socket);
  auto deadline = std::make_shared<asio::steady_timer>(io);
  std::promise<beast::error_code> connected;
  auto fut = connected.get_future();
  impl->Run([endpoints, deadline, &connected, timeout = options.handshake_timeout](WsStream::Impl& s) {
    deadline->expires_after(timeout);
    deadline->async_wait([&s](beast::error_code e) {
      if (e) return;
      beast::error_code c;
      beast::get_lowest_layer(s.ws).close(c);
    });
    asio::async_connect(beast::get_lowest_layer(s.ws), endpoints,
                        [&s, &connected, deadline](beast::error_code e, const tcp::endpoint&) {
                          deadline->cancel();
                          // Asio opens sockets without SOCK_CLOEXEC.
                          if (!e) ::fcntl(beast::get_lowest_layer(s.ws).native_handle(), F_SETFD, FD_CLOEXEC);
                          connected.set_value(e);
                        });
  });
  ec = fut.get();
  if (!ec && ctx.Done()) ec = asio::error::operation_aborted;
  if (ec) {
    ctx.RemoveCallback(cb_id);
    if (ctx.Done()) return ContextError(ctx);
    return Error::Code("ws_dial", "websocket: dial " + authority + ": " + ec.message());
  }

  bws::response_type res;
  std::promise<beast::error_code> shook;
  auto fut2 = shook.get_future();
  impl->Run([&headers, &res, &shook, authority, target](WsStream::Impl& s) {
    beast::error_code nd;
    beast::get_lowest_layer(s.ws).set_option(tcp::no_delay(true), nd);
    s.Configure();
    s.ws.set_option(bws::stream_base::decorator([&headers](bws::request_type& req) {
      for (const auto& [k, v] : headers.fields()) req.set(k, v);
    }));
    s.ws.async_handshake(res, authority, target, [&shook](beast::error_code e) { shook.set_value(e); });
  });
  ec = fut2.get();
  ctx.RemoveCallback(cb_id);
  if (!ec && ctx.Done()) ec = asio::error::operation_aborted;
  if (ec) {
    cancel_socket();
    if (ctx.Done()) return ContextError(ctx);
    if (ec == bws::error::upgrade_declined)
      return Error::Http(res.result_int(), "ws_handshake",
                         "websocket: bad handshake: " + std::to_string(res.result_int()) + " " +
                             std::string(res.reason()));
    return Error::Code("ws_dial", "websocket: handshake with " + authority + ": " + ec.message());
  }
  return std::make_shared<WsStream>(impl);
}

Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url, const Headers& headers,
                                                 const WebSocketOptions& options) {
  TRY(std::shared_ptr<WsStream> s, DialWebSocketStream(ctx, url, headers, options));
  return std::make_unique<WebSocket>(std::move(s));
}

}  // namespace tarvel::base
