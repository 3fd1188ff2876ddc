#include "base/http_server.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <boost/asio/io_context.hpp>

#include "base/net_detail.h"
#include "base/websocket.h"

namespace tarvel::base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Handler threads: started on demand up to max, kept while idle down to min. The state
// is shared with the threads so that it outlives the pool object.
class WorkerPool {
 public:
  WorkerPool(std::size_t min, std::size_t max, std::chrono::milliseconds idle)
      : s_(std::make_shared<State>()) {
    s_->min = min;
    s_->max = std::max<std::size_t>(max, 1);
    s_->idle_time = idle;
  }

  void Submit(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->queue.push_back(std::move(fn));
    if (s_->idle >= s_->queue.size()) {
      s_->cv.notify_one();
    } else if (s_->threads < s_->max) {
      ++s_->threads;
      std::thread([s = s_] { Loop(s); }).detach();
    }
  }

  // Runs what is queued, then lets every thread end; returns when all have.
  void StopAndWait() {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->stop = true;
    s_->cv.notify_all();
    s_->done.wait(lock, [&] { return s_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv, done;
    std::deque<std::function<void()>> queue;  // guarded by mu
    std::size_t threads = 0;                   // guarded by mu
    std::size_t idle = 0;                      // guarded by mu
    bool stop = false;                         // guarded by mu
    std::size_t min = 0, max = 1;
    std::chrono::milliseconds idle_time{30000};
  };

  static void Loop(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      while (s->queue.empty() && !s->stop) {
        ++s->idle;
        bool timed_out = s->cv.wait_for(lock, s->idle_time) == std::cv_status::timeout;
        --s->idle;
        if (timed_out && s->queue.empty() && s->threads > s->min) break;
      }
      if (s->queue.empty()) break;
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    --s->threads;
    s->done.notify_all();
  }

  std::shared_ptr<State> s_;
};

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

class Conn;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  Handler handler;
  tcp::acceptor acceptor{asio::make_strand(detail::NetIo())};
  int port = 0;
  std::string host;
  Context base = Context::Background();
  std::function<void()> cancel_base;
  WorkerPool pool{4, 2048, std::chrono::milliseconds(30000)};

  std::mutex mu;
  std::map<Conn*, std::weak_ptr<Conn>> conns;  // guarded by mu
  bool stopped = false;                        // guarded by mu

  void Accept();
  void Forget(Conn* c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
  }
};

namespace {

class ConnWriter;

// One client connection. Reading runs on the connection's strand; the handler runs on a
// pool thread and writes through Send, which hands the bytes to the strand and waits.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket socket)
      : srv_(std::move(srv)), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      std::string ip = ep.address().to_string();
      remote_ = ep.address().is_v6() ? "[" + ip + "]:" + std::to_string(ep.port())
                                     : ip + ":" + std::to_string(ep.port());
    }
  }

  void Start() { ReadHeader(srv_->opts.header_timeout); }

  // Closes the socket from any thread.
  void Kill() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->moved_) return;
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

  // Writes bytes; blocks the (pool) thread until written, failed or timed out.
  Status Send(std::string data) {
    if (broken_) return Error::Code("conn_closed", "http: connection closed");
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), &data, &done] {
      self->stream_.expires_after(self->srv_->opts.write_timeout);
      asio::async_write(self->stream_, asio::buffer(data),
                        [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    beast::error_code ec = fut.get();
    if (ec) {
      broken_ = true;
      cancel_();
      return Error::Code("conn_closed", "http: writing the reply: " + ec.message());
    }
    return Ok();
  }

  Result<std::unique_ptr<WebSocket>> Hijack(const Request& req, const WebSocketOptions& options);

  const std::string& remote() const { return remote_; }
  bool broken() const { return broken_; }

 private:
  friend class ConnWriter;

  void ReadHeader(std::chrono::milliseconds timeout) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.max_body_bytes);
    stream_.expires_after(timeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  // Between requests: wait for the first byte of the next one without a thread.
  void WaitNext() {
    if (buf_.size() > 0) {
      ReadHeader(srv_->opts.header_timeout);
      return;
    }
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->buf_.commit(n);
      self->ReadHeader(self->srv_->opts.header_timeout);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(srv_->opts.write_timeout);
      asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code ec2, std::size_t) {
        if (ec2) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    stream_.expires_after(srv_->opts.body_timeout);
    bhttp::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail(ec);
      self->Dispatch();
    });
  }

  // A request that could not be read: answer what can be answered, then close.
  void Fail(beast::error_code ec) {
    int status = 0;
    if (ec == bhttp::error::body_limit) status = 413;
    else if (ec == bhttp::error::header_limit) status = 431;
    else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      status = 400;
    if (status == 0) return Close();
    auto msg = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
        std::to_string(StatusText(status).size() + 1) + "\r\n\r\n" + std::string(StatusText(status)) + "\n");
    stream_.expires_after(srv_->opts.write_timeout);
    asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code, std::size_t) {
      self->Close();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    srv_->Forget(this);
  }

  void Dispatch() {
    stream_.expires_never();
    auto [ctx, cancel] = Context::WithCancel(srv_->base);
    ctx_ = ctx;
    cancel_ = cancel;
    broken_ = false;
    if (buf_.size() == 0) Watch();
    srv_->pool.Submit([self = shared_from_this()] { self->Serve(); });
  }

  // Notices a client that goes away while its handler runs.
  void Watch() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        // Peek without blocking the network thread: readiness may be reported early.
        char c;
        beast::error_code pec;
        self->stream_.socket().non_blocking(true, pec);
        std::size_t n = self->stream_.socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
        if (pec == asio::error::would_block || pec == asio::error::try_again) return self->Watch();
        if (!pec && n > 0) return;  // the next request (pipelined); the handler goes on
      }
      self->cancel_();
    });
  }

  // The pool thread's part: run the handler, finish the reply, then go on or close.
  void Serve();

  std::shared_ptr<HttpServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_ = [] {};
  std::atomic<bool> broken_{false};
  bool hijacked_ = false;  // only the handler's thread touches it
  bool moved_ = false;     // the stream went to a WebSocket; strand only
};

// The ResponseWriter over a connection. Buffers the reply; sends it whole with a
// Content-Length at the end, or streams it chunked once the handler flushes or the
// buffer grows past kStreamAt.
class ConnWriter : public ResponseWriter {
 public:
  static constexpr std::size_t kStreamAt = 64 * 1024;

  ConnWriter(Conn& conn, bool head, bool http11, bool keep_alive)
      : conn_(conn), head_(head), http11_(http11), keep_alive_(keep_alive) {}

  Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Error::Code("conn_closed", "http: connection closed");
    if (head_ || BodylessStatus(status_)) {
      discarded_ += data.size();
      return Ok();
    }
    if (fixed_left_ >= 0 && static_cast<std::int64_t>(data.size()) > fixed_left_)
      return Error::Code("content_length", "http: wrote more than the declared Content-Length");
    body_.append(data);
    if (body_.size() >= kStreamAt) return Send(false);
    return Ok();
  }

  Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Error::Code("conn_closed", "http: connection closed");
    return Send(false);
  }

  int status() const override { return status_; }

  Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req, const WebSocketOptions& options) override;

  void Abort() override {
    if (head_sent_) aborted_ = true;
  }

  // Ends the reply. Returns whether the connection may serve another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (aborted_) return false;  // cut off: nothing more goes out, the connection closes
    if (!failed_) {
      if (!head_sent_) {
        if (!BodylessStatus(status_) && !header_.Has("Content-Length")) {
          std::size_t n = head_ ? discarded_ : body_.size();
          if (!head_ || n > 0) header_.Set("Content-Length", std::to_string(n));
        }
        (void)Send(true);
      } else if (chunked_) {
        std::string tail;
        if (!body_.empty()) tail = Chunk(body_);
        body_.clear();
        tail += "0\r\n\r\n";
        pending_ = std::move(tail);
      } else if (!body_.empty()) {
        (void)Send(true);
      }
    }
    if (fixed_left_ > 0) close_ = true;  // the client still waits for bytes that never come
    return !failed_ && !close_ && keep_alive_;
  }

  // A crash in the handler: answer 500 when nothing was sent yet, else close.
  void Crash() {
    if (head_sent_) {
      Abort();
      return;
    }
    header_ = Headers();
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    status_ = 500;
    body_ = "Internal Server Error\n";
  }

  bool hijacked() const { return hijacked_; }
  // The reply's last bytes, left by Finish for the network thread to write.
  std::string TakePending() { return std::move(pending_); }

 private:
  static std::string Chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size);
    out.append(data);
    out += "\r\n";
    return out;
  }

  Status Send(bool final) {
    std::string out;
    if (!head_sent_) {
      head_sent_ = true;
      std::string cl = header_.Get("Content-Length");
      if (!cl.empty()) {
        try {
          fixed_left_ = std::stoll(cl);
        } catch (...) {
          header_.Del("Content-Length");
        }
      }
      if (!final && cl.empty() && !head_ && !BodylessStatus(status_)) {
        if (http11_) {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        } else {
          close_ = true;  // HTTP/1.0: the body ends with the connection
        }
      }
      if (AsciiEqualFold(header_.Get("Connection"), "close")) close_ = true;
      if (!keep_alive_ || close_) header_.Set("Connection", "close");
      out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
      if (!header_.Has("Date")) out += "Date: " + HttpDate() + "\r\n";
      for (const auto& [k, v] : header_.fields()) {
        // A header value must not break the message framing.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
          continue;
        out += k + ": " + v + "\r\n";
      }
      out += "\r\n";
    }
    if (!body_.empty()) {
      if (chunked_) {
        out += Chunk(body_);
      } else {
        if (fixed_left_ >= 0) fixed_left_ -= static_cast<std::int64_t>(body_.size());
        out += body_;
      }
      body_.clear();
    }
    if (out.empty()) return Ok();
    if (final) {
      // The last bytes go out from the network thread; the handler's thread is free.
      pending_ = std::move(out);
      return Ok();
    }
    Status st = conn_.Send(std::move(out));
    if (!st.ok()) failed_ = true;
    return st;
  }

  Conn& conn_;
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::size_t discarded_ = 0;
  bool head_;
  bool http11_;
  bool keep_alive_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  bool aborted_ = false;  // broken off after the head: no more bytes, then close
  bool hijacked_ = false;
  std::int64_t fixed_left_ = -1;
  std::string pending_;
};

Result<std::unique_ptr<WebSocket>> Conn::Hijack(const Request& req, const WebSocketOptions& options) {
  // Stop the watcher and take the socket on the strand, then shake hands.
  struct Taken {
    int fd = -1;
    bool v6 = false;
  };
  std::promise<Taken> taken;
  auto fut = taken.get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), &taken] {
    beast::error_code ec;
    Taken t;
    auto ep = self->stream_.socket().local_endpoint(ec);
    t.v6 = !ec && ep.address().is_v6();
    t.fd = self->stream_.socket().release(ec);
    if (ec) t.fd = -1;
    self->moved_ = true;
    taken.set_value(t);
  });
  Taken t = fut.get();
  hijacked_ = true;
  if (t.fd < 0) return Error::Code("ws_upgrade", "websocket: taking over the connection failed");
  return detail::AcceptWebSocket(t.fd, t.v6, req, options);
}

Result<std::unique_ptr<WebSocket>> ConnWriter::Upgrade(const Request& req, const WebSocketOptions& options) {
  auto refuse = [&](int status, std::string text) -> Result<std::unique_ptr<WebSocket>> {
    if (status_ == 0) {
      header_.Set("Content-Type", "text/plain; charset=utf-8");
      WriteHeader(status);
      (void)Write(text + "\n");
    }
    return Error::Http(status, "ws_upgrade", text);
  };
  if (status_ != 0) return Error::Code("ws_upgrade", "websocket: the reply has already begun");
  if (!boost::beast::websocket::is_upgrade(conn_.parser_->get()))
    return refuse(400, "websocket: the client is not using the websocket protocol");
  if (options.check_origin) {
    std::string origin = req.headers.Get("Origin");
    if (!origin.empty()) {
      std::size_t p = origin.find("://");
      std::string ohost = p == std::string::npos ? origin : origin.substr(p + 3);
      if (!AsciiEqualFold(ohost, req.host)) return refuse(403, "websocket: request origin not allowed");
    }
  }
  hijacked_ = true;
  head_sent_ = true;
  return conn_.Hijack(req, options);
}

void Conn::Serve() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::size_t q = req.target.find('?');
  req.raw_path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  // An absolute-form target ("http://host/path") names the path after the authority.
  if (req.raw_path.rfind("http://", 0) == 0 || req.raw_path.rfind("https://", 0) == 0) {
    std::size_t slash = req.raw_path.find('/', req.raw_path.find("://") + 3);
    req.raw_path = slash == std::string::npos ? "/" : req.raw_path.substr(slash);
  }
  req.path = NewRequest("GET", req.raw_path).path;
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  req.host = std::string(msg[bhttp::field::host]);
  req.remote_addr = remote_;
  if (auto n = parser_->content_length()) req.content_length = static_cast<std::int64_t>(*n);
  else if (!msg.body().empty()) req.content_length = static_cast<std::int64_t>(msg.body().size());
  else req.content_length = parser_->chunked() ? static_cast<std::int64_t>(msg.body().size()) : 0;
  req.body = std::make_shared<StringBody>(std::move(msg.body()));
  req.ctx = ctx_;

  bool keep = msg.keep_alive();
  ConnWriter w(*this, req.method == "HEAD", msg.version() >= 11, keep);
  try {
    srv_->handler(w, req);
  } catch (const std::exception& e) {
    srv_->opts.log.Error("http handler crashed", {{"path", req.path}, {"panic", e.what()}});
    w.Crash();
  } catch (...) {
    srv_->opts.log.Error("http handler crashed", {{"path", req.path}, {"panic", "unknown exception"}});
    w.Crash();
  }
  if (w.hijacked()) {
    cancel_();
    srv_->Forget(this);
    return;
  }
  bool again = w.Finish();
  cancel_();
  auto self = shared_from_this();
  auto tail = std::make_shared<std::string>(w.TakePending());
  asio::post(stream_.get_executor(), [self, again, tail] {
    beast::error_code ec;
    self->stream_.socket().cancel(ec);  // ends the watcher
    auto next = [self, again](beast::error_code wec) {
      bool stopped;
      {
        std::lock_guard<std::mutex> lock(self->srv_->mu);
        stopped = self->srv_->stopped;
      }
      if (!wec && again && !stopped && self->stream_.socket().is_open()) self->WaitNext();
      else self->Close();
    };
    if (tail->empty()) return next({});
    self->stream_.expires_after(self->srv_->opts.write_timeout);
    asio::async_write(self->stream_, asio::buffer(*tail),
                      [tail, next](beast::error_code wec, std::size_t) { next(wec); });
  });
}

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(detail::NetIo()),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec) {
                            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
                            // Out of descriptors and the like: wait a little, then go on.
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            return self->Accept();
                          }
                          beast::error_code nd;
                          socket.set_option(tcp::no_delay(true), nd);
                          auto conn = std::make_shared<Conn>(self, std::move(socket));
                          {
                            std::lock_guard<std::mutex> lock(self->mu);
                            if (self->stopped) return;
                            self->conns[conn.get()] = conn;
                          }
                          conn->Start();
                          self->Accept();
                        });
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->pool = WorkerPool(options.min_threads, options.max_threads, options.thread_idle);
  impl->handler = std::move(handler);
  auto [base, cancel] = Context::WithCancel(Context::Background());
  impl->base = base;
  impl->cancel_base = cancel;
  beast::error_code ec;
  auto addr = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec) return Error::Code("listen", "listen: bad address \"" + options.host + "\": " + ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(options.port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::Code("listen", "listen tcp " + options.host + ":" + std::to_string(options.port) + ": " +
                                     ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  impl->opts = std::move(options);
  asio::post(impl->acceptor.get_executor(), [impl] { impl->Accept(); });
  return std::unique_ptr<HttpServer>(new HttpServer(impl));
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::address() const { return impl_->host + ":" + std::to_string(impl_->port); }

void HttpServer::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& [p, weak] : impl_->conns)
      if (auto c = weak.lock()) conns.push_back(c);
    impl_->conns.clear();
  }
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_, &closed] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->cancel_base();
  for (auto& c : conns) c->Kill();
  impl_->pool.StopAndWait();
}

}  // namespace tarvel::base
