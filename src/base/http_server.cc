#include "base/http_server.h"

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/http_parser.h"
#include "base/net_detail.h"
#include "base/net_impl.h"
#include "base/netconn.h"
#include "base/websocket.h"

namespace tarvel::base {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Bytes read from the socket at a time, and the most the server reads of a body that
// no one asked for while it lets the client see the reply (the lingering close).
constexpr std::size_t kReadChunk = 16 << 10;
// The first read of a request, while the connection waits: small, so that an idle
// connection holds little memory, yet enough for a usual request header.
constexpr std::size_t kFirstRead = 2 << 10;
constexpr std::size_t kLingerBytes = 64 << 10;
constexpr std::chrono::milliseconds kLingerTime{2000};
// A buffered reply that grows past this is streamed.
constexpr std::size_t kStreamAt = 64 << 10;
// How long Stop lets busy connections and streams end on their own.
constexpr std::chrono::milliseconds kStopGrace{3000};

// The process's figures, for HttpServerTotals.
struct Totals {
  std::atomic<std::int64_t> open{0}, accepted{0}, refused{0}, bytes_read{0};
};
Totals& totals() {
  static Totals* t = new Totals();
  return *t;
}

// "Date" values, made once a second per network thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const std::string& line : h.Values(name)) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (AsciiEqualFold(t, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string PlainReply(int status, bool close) {
  std::string text = std::string(StatusText(status)) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The hub's error document for a body over the server's limit, as every other refusal
// of the hub is written.
std::string TooLargeReply(std::uint64_t limit) {
  std::string text = "{\"error\":{\"code\":\"too_large\",\"message\":\"the request body is larger than " +
                     std::to_string(limit) + " bytes\"}}\n";
  return "HTTP/1.1 413 " + std::string(StatusText(413)) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  out += "\r\n";
  return out;
}

class Conn;
class Exchange;

// A view of the connection's own list of buffers, which the write operation copies
// without copying the list.
struct BufferRange {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const asio::const_buffer* first;
  const asio::const_buffer* last;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  Handler handler;
  bool inline_handler = false;  // a NonBlocking handler: run where the request was read
  std::unique_ptr<tcp::acceptor> acceptor;  // its loop only
  int port = 0;
  std::string host;
  Context base = Context::Background();
  std::function<void()> cancel_base;
  std::vector<Context> loop_base;  // per network thread: children of base
  std::shared_ptr<WorkerPool> pool;

  std::atomic<std::int64_t> open{0}, accepted{0}, refused{0}, bytes_read{0};
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::condition_variable cv;
  std::map<Conn*, std::weak_ptr<Conn>> conns;  // guarded by mu: every live connection

  void Accept();
  void Forget(Conn* c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

namespace {

// The body of a request as the handler reads it: what the connection has read so far,
// and, on a thread that may block, the rest fetched on demand.
class ConnBody : public BodySource {
 public:
  explicit ConnBody(std::weak_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

  // Hand-overs from the connection's loop (before the stage that reads runs).
  void Append(std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pos_ == data_.size()) {
      data_ = std::move(data);
      pos_ = 0;
    } else {
      data_.append(data);
    }
    prefetched_ = true;
  }
  void SetEnded(std::optional<Error> failure) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    failure_ = std::move(failure);
    prefetched_ = true;
  }

 private:
  std::weak_ptr<Conn> conn_;
  std::mutex mu_;               // between the loop's hand-overs and the reader
  std::string data_;            // guarded by mu_
  std::size_t pos_ = 0;         // guarded by mu_
  bool prefetched_ = false;     // guarded by mu_: Proceed has read the first part
  bool ended_ = false;          // guarded by mu_: the message has been read to its end
  std::optional<Error> failure_;  // guarded by mu_
};

// One piece of the exchange's output for the connection, in order.
struct OutItem {
  std::string bytes;
  std::function<void(bool)> written;  // called with whether the bytes reached the socket
  bool end = false;                   // the reply is complete
  bool keep = false;                  // with end: the connection may serve another request
};

// One client connection, on one network thread ("its loop"). Every member is touched on
// that loop only, except where a comment says otherwise.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket socket, std::size_t loop)
      : srv_(std::move(srv)),
        sock_(std::move(socket)),
        loop_(loop),
        timer_(sock_.get_executor()),
        parser_(HttpLimits{srv_->opts.max_header_bytes, srv_->opts.max_field_bytes, srv_->opts.max_body_bytes}) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      std::string ip = ep.address().to_string();
      remote_ = ep.address().is_v6() ? "[" + ip + "]:" + std::to_string(ep.port()) : ip + ":" + std::to_string(ep.port());
    }
    srv_->open.fetch_add(1);
    totals().open.fetch_add(1);
  }

  ~Conn() {
    srv_->open.fetch_sub(1);
    totals().open.fetch_sub(1);
    srv_->Forget(this);
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }
  bool OnLoop() const { return detail::NetPool::CurrentIndex() == static_cast<int>(loop_); }
  template <typename Fn>
  void Run(Fn fn) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  void Start() {
    error_code ec;
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    SetDeadline(srv_->opts.header_timeout);
    ReadHeader();
  }

  // Closes the connection when it is between requests; busy ones end after their reply.
  void StopIfIdle() {
    if (!busy_ && !upgraded_) Close();
  }
  // Closes the socket whatever it is doing (an upgraded one through its stream).
  void Kill() {
    if (upgraded_) {
      if (auto s = stream_.lock()) s->Shutdown();
      return;
    }
    Close();
  }

  // --- for the exchange, on the loop ---

  // Reads the body until the parser has `limit` bytes or the message ends, then calls
  // done. Sends "100 Continue" first when the client waits for it and nothing of the
  // reply has gone out.
  void ReadBody(std::uint64_t limit, std::function<void()> done);
  // The same for `more` bytes past what has been read (a handler reading on demand).
  void ReadMoreBody(std::uint64_t more, std::function<void()> done);
  // Takes the exchange's output (Exchange::Drain).
  void Take(std::vector<OutItem> items);
  // Gives the socket to a WebSocket stream.
  std::shared_ptr<WsStream> Upgrade(const WebSocketOptions& opts);
  // Gives the socket, and what was read past the request, to the handler.
  Result<TakenConn> TakeOver();
  // The body source of the current request, and its parser's body bytes moved into it.
  void HandOverBody();
  // Whether the body has been read up to limit (or to its end) with nothing waiting.
  bool BodyReady(std::uint64_t limit) const {
    return !body_wait_ && !closed_ && (parser_.done() || parser_.body_read() >= limit);
  }

  Request& request() { return *req_; }
  const std::shared_ptr<ConnBody>& body() const { return body_; }
  bool closed() const { return closed_; }
  bool sent_any() const { return sent_any_; }
  HttpServer::Impl& srv() { return *srv_; }

 private:
  // --- deadlines: one timer, moved only when a deadline comes earlier than it fires ---
  void SetDeadline(std::chrono::milliseconds d) {
    deadline_ = SteadyClock::now() + d;
    if (timer_armed_ && armed_at_ <= deadline_) return;
    ArmTimer();
  }
  void ArmTimer() {
    timer_armed_ = true;
    armed_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), at = deadline_](const error_code& ec) {
      if (ec || self->armed_at_ != at) return;  // re-armed meanwhile
      self->timer_armed_ = false;
      if (self->closed_) return;
      if (SteadyClock::now() < self->deadline_) {
        self->ArmTimer();
        return;
      }
      self->TimedOut();
    });
  }
  void NoDeadline() { deadline_ = SteadyClock::time_point::max(); }
  void TimedOut() {
    if (busy_ && !reading_ && !writing_) {
      NoDeadline();  // a handler runs: it has no time limit of its own here
      return;
    }
    Close();
  }

  // --- reading requests ---

  void ReadHeader() {
    if (closed_) return;
    if (inpos_ < in_.size()) {
      Parse();
      return;
    }
    ReadSome(kFirstRead, [](Conn& c) { c.Parse(); });
  }

  // Reads up to n more bytes into in_, then calls next (or closes on an error or EOF).
  template <typename Next>
  void ReadSome(std::size_t n, Next next) {
    if (inpos_ == in_.size()) {
      in_.clear();
      inpos_ = 0;
    }
    std::size_t have = in_.size();
    in_.resize(have + n);
    reading_ = true;
    sock_.async_read_some(asio::buffer(in_.data() + have, n),
                          [self = shared_from_this(), have, next](const error_code& ec, std::size_t got) {
                            self->reading_ = false;
                            self->in_.resize(have + got);
                            if (self->busy_) self->body_socket_bytes_ += got;
                            if (got > 0) {
                              self->srv_->bytes_read.fetch_add(static_cast<std::int64_t>(got));
                              totals().bytes_read.fetch_add(static_cast<std::int64_t>(got));
                            }
                            if (self->closed_) return;
                            if (ec) {
                              self->ReadFailed(ec);
                              return;
                            }
                            next(*self);
                          });
  }

  void ReadFailed(const error_code&) {
    if (body_wait_) {  // a handler waits for the body: it learns that the body broke off
      parser_.End();
      FinishBodyRead(Error::Code("conn_closed", "http: the client went away while sending the body"));
      return;
    }
    Close();
  }

  void Parse() {
    bool was_started = parser_.started();
    std::size_t n = parser_.Feed(std::string_view(in_).substr(inpos_));
    inpos_ += n;
    if (parser_.refusal() != 0) return Refuse(parser_.refusal());
    if (parser_.header_done()) return Dispatch();
    // The header timeout runs from the first byte of a later request.
    if (!was_started && parser_.started() && requests_ > 0) SetDeadline(srv_->opts.header_timeout);
    ReadSome(kReadChunk, [](Conn& c) { c.Parse(); });
  }

  // A request that could not be read: answer its status, then close.
  void Refuse(int status) {
    busy_ = true;
    auto self = shared_from_this();
    std::vector<OutItem> items;
    items.push_back(OutItem{status == 413 ? TooLargeReply(srv_->opts.max_body_bytes) : PlainReply(status, true),
                            nullptr, false, false});
    items.push_back(OutItem{"", nullptr, true, false});
    Take(std::move(items));
  }

  void Dispatch();
  void Watch();
  void ReplyDone(bool keep);
  void WriteOut();
  void Linger(std::size_t budget);
  void FinishBodyRead(std::optional<Error> failure);
  void ContinueBody();

  // The current request is over: its context ends and what it held goes.
  void Release() {
    busy_ = false;
    ++watch_gen_;
    if (cancel_req_) {
      cancel_req_();
      cancel_req_ = nullptr;
    }
    ex_.reset();
    body_.reset();
    req_.reset();
    body_done_.clear();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    if (cancel_req_) cancel_req_();
    FailWrites();
    if (body_wait_) FinishBodyRead(Error::Code("conn_closed", "http: connection closed"));
  }
  void FailWrites() {
    auto waiting = std::move(out_);
    out_.clear();
    for (auto& item : waiting)
      if (item.written) item.written(false);
    auto sent = std::move(sending_);
    sending_.clear();
    for (auto& item : sent)
      if (item.written) item.written(false);
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket sock_;
  const std::size_t loop_;
  std::string remote_;

  asio::steady_timer timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point armed_at_{};
  bool timer_armed_ = false;

  std::string in_;          // bytes read and not yet parsed from inpos_ on
  std::size_t inpos_ = 0;
  HttpRequestParser parser_;
  std::uint64_t requests_ = 0;

  // The current request.
  bool busy_ = false;                      // between its header and the end of its reply
  bool dispatching_ = false;               // in the handler's first call
  std::unique_ptr<Request> req_;
  std::shared_ptr<ConnBody> body_;
  std::shared_ptr<Exchange> ex_;
  std::function<void()> cancel_req_;
  std::uint64_t watch_gen_ = 0;
  bool continue_sent_ = false;
  std::uint64_t body_limit_ = 0;           // what a waiting ReadBody wants
  bool body_wait_ = false;
  std::vector<std::function<void()>> body_done_;
  std::size_t body_socket_bytes_ = 0;      // body bytes taken from the socket

  // Output.
  std::deque<OutItem> out_;      // waiting to be written
  std::deque<OutItem> sending_;  // being written now
  std::vector<asio::const_buffer> bufs_;
  bool writing_ = false;
  bool reading_ = false;
  bool sent_any_ = false;        // bytes of the current reply reached the socket

  bool upgraded_ = false;
  std::weak_ptr<WsStream> stream_;  // once upgraded
  bool reply_done_ = false;     // upgraded: the exchange is complete
  bool stream_closed_ = false;  // upgraded: the stream's socket is closed
  bool closed_ = false;
};

// The reply to one request, shared by the writers that the handler and its later
// stages use and by the connection. Its framing state is guarded by mu; the bytes go to
// the connection in order through `outbox`, drained on the connection's loop.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Conn> conn, bool head, bool http11, bool keep_alive)
      : conn_(std::move(conn)), head_(head), http11_(http11), keep_alive_(keep_alive) {
    outbox_.reserve(4);
    header_.Reserve(8);
  }

  Headers& header() { return header_; }

  void WriteHeader(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteHeaderLocked(status);
  }

  int status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

  // wait: block until the bytes reached the socket (only off the network threads).
  Status Write(std::string_view data, bool wait) {
    std::vector<std::string> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ == 0) WriteHeaderLocked(200);
      if (done_) return Ok();
      if (failed_) return Error::Code("conn_closed", "http: connection closed");
      if (head_ || BodylessStatus(status_)) {
        discarded_ += data.size();
        return Ok();
      }
      if (fixed_left_ >= 0 && static_cast<std::int64_t>(data.size()) > fixed_left_)
        return Error::Code("content_length", "http: wrote more than the declared Content-Length");
      if (body_.empty()) body_.reserve(data.size() + 64);  // room for a final newline or two
      body_.append(data);
      if (body_.size() < kStreamAt) return Ok();
      SerializeLocked(false, out);
    }
    return Deliver(std::move(out), wait);
  }

  Status Flush(bool wait) {
    std::vector<std::string> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ == 0) WriteHeaderLocked(200);
      if (done_) return Ok();
      if (failed_) return Error::Code("conn_closed", "http: connection closed");
      SerializeLocked(false, out);
    }
    return Deliver(std::move(out), wait);
  }

  void Abort() {
    std::lock_guard<std::mutex> lock(mu_);
    if (head_sent_) aborted_ = true;
  }

  bool Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    if (head_sent_ || upgraded_) return false;
    header_ = Headers();
    status_ = 0;
    body_.clear();
    discarded_ = 0;
    return true;
  }

  // A hold on the reply; the connection's own call of the handler is the first.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    ++holds_;
  }
  void Release() {
    std::vector<ResponseWriter::DoneFn> run;
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (holds_ == 0 || --holds_ > 0) return;
      CompleteLocked();
      run.swap(when_done_);
      status = status_;
    }
    ScheduleDrain();
    for (auto& fn : run) fn(status);
  }
  void WhenDone(ResponseWriter::DoneFn fn) {
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_) {
        when_done_.push_back(std::move(fn));
        return;
      }
      status = status_;
    }
    fn(status);
  }

  std::shared_ptr<AsyncReply> MakeHold();
  void Proceed(Request& req, const ProceedOptions& o, Handler next);
  // The rest of the request on the server's workers, with hold released when it ends;
  // 503 when their queue is full.
  void RunOnWorker(Conn& c, std::shared_ptr<AsyncReply> hold, Request& req, Handler next);
  Result<std::shared_ptr<WsStream>> UpgradeStream(ResponseWriter& w, const Request& req, const WebSocketOptions& o);
  Result<TakenConn> TakeOver();

  // On the loop: whether the request's body is still partly unread; a reply completed
  // then says "Connection: close", since the connection cannot carry another request.
  void SetBodyPending(bool pending) {
    std::lock_guard<std::mutex> lock(mu_);
    body_pending_ = pending;
  }

  // On the loop: the connection's socket write failed or the client went away.
  void MarkFailed() {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
  }
  // On the loop: moves the pending output to the connection.
  void Drain() {
    std::vector<OutItem> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items.swap(outbox_);
      drain_posted_ = false;
    }
    if (!items.empty()) conn_->Take(std::move(items));
  }

  const std::shared_ptr<Conn>& conn() const { return conn_; }
  bool done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

 private:
  void WriteHeaderLocked(int status) {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  // The bytes to send now, into parts: the head once, then the buffered body (as a chunk
  // once the reply streams). The body goes as it is, without being copied behind the head.
  void SerializeLocked(bool final, std::vector<std::string>& parts) {
    if (!head_sent_) {
      head_sent_ = true;
      std::string cl = header_.Get("Content-Length");
      if (!cl.empty()) {
        try {
          fixed_left_ = std::stoll(cl);
        } catch (...) {
          header_.Del("Content-Length");
          cl.clear();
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
      std::string out;
      out.reserve(256);
      out += "HTTP/1.1 ";
      out += std::to_string(status_);
      out += ' ';
      out += StatusText(status_);
      out += "\r\n";
      if (!header_.Has("Date")) {
        out += "Date: ";
        out += HttpDate();
        out += "\r\n";
      }
      for (const auto& [k, v] : header_.fields()) {
        // A header value must not break the message framing.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
      }
      out += "\r\n";
      parts.push_back(std::move(out));
    }
    if (!body_.empty()) {
      if (chunked_) {
        parts.push_back(Chunk(body_));
        body_.clear();
      } else {
        if (fixed_left_ >= 0) fixed_left_ -= static_cast<std::int64_t>(body_.size());
        parts.push_back(std::move(body_));
        body_.clear();
      }
    }
  }

  // The reply is complete: its last bytes and the end mark go to the connection.
  void CompleteLocked() {
    done_ = true;
    if (upgraded_) {  // the stream has the socket; the connection only lets go
      outbox_.push_back(OutItem{"", nullptr, true, false});
      return;
    }
    bool keep = false;
    std::vector<std::string> tail;
    if (status_ == 0) WriteHeaderLocked(200);
    if (body_pending_) close_ = true;
    if (!aborted_ && !failed_) {
      if (!head_sent_) {
        if (!BodylessStatus(status_) && !header_.Has("Content-Length")) {
          std::size_t n = head_ ? discarded_ : body_.size();
          if (!head_ || n > 0) header_.Set("Content-Length", std::to_string(n));
        }
        SerializeLocked(true, tail);
      } else if (chunked_) {
        if (!body_.empty()) tail.push_back(Chunk(body_));
        body_.clear();
        tail.push_back("0\r\n\r\n");
      } else if (!body_.empty()) {
        SerializeLocked(true, tail);
      }
      if (fixed_left_ > 0) close_ = true;  // the client still waits for bytes that never come
      keep = !close_ && keep_alive_;
    }
    for (std::string& part : tail) outbox_.push_back(OutItem{std::move(part), nullptr, false, false});
    outbox_.push_back(OutItem{"", nullptr, true, keep});
  }

  // Hands parts to the connection; with wait, returns once the last has reached the
  // socket (or failed to).
  Status Deliver(std::vector<std::string> parts, bool wait) {
    if (parts.empty()) return Ok();
    std::shared_ptr<std::promise<bool>> written;
    std::future<bool> fut;
    wait = wait && !OnNetworkThread();
    if (wait) {
      written = std::make_shared<std::promise<bool>>();
      fut = written->get_future();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        std::function<void(bool)> cb;
        if (written && i + 1 == parts.size()) cb = [written](bool ok) { written->set_value(ok); };
        outbox_.push_back(OutItem{std::move(parts[i]), std::move(cb), false, false});
      }
    }
    ScheduleDrain();
    if (!wait) return Ok();
    if (!fut.get()) {
      MarkFailed();
      return Error::Code("conn_closed", "http: writing the reply: connection closed");
    }
    return Ok();
  }

  void ScheduleDrain() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (drain_posted_ || outbox_.empty()) return;
      drain_posted_ = true;
    }
    // On the loop with no drain pending, nothing handed over earlier waits in the
    // loop's queue: drain now. Elsewhere through the queue, which keeps the order.
    if (conn_->OnLoop()) Drain();
    else asio::post(conn_->executor(), [self = shared_from_this()] { self->Drain(); });
  }

  std::shared_ptr<Conn> conn_;
  mutable std::mutex mu_;
  Headers header_;  // the handler's, until the head is sent; one writer at a time
  int status_ = 0;                    // guarded by mu_
  std::string body_;                  // guarded by mu_
  std::size_t discarded_ = 0;         // guarded by mu_
  const bool head_;
  const bool http11_;
  const bool keep_alive_;
  bool head_sent_ = false;            // guarded by mu_
  bool chunked_ = false;              // guarded by mu_
  bool close_ = false;                // guarded by mu_
  bool failed_ = false;               // guarded by mu_
  bool aborted_ = false;              // guarded by mu_: broken off after the head
  bool upgraded_ = false;             // guarded by mu_
  bool done_ = false;                 // guarded by mu_: complete
  bool body_pending_ = false;         // guarded by mu_: the body is not read to its end
  std::int64_t fixed_left_ = -1;      // guarded by mu_
  int holds_ = 0;                     // guarded by mu_
  std::vector<OutItem> outbox_;       // guarded by mu_
  bool drain_posted_ = false;         // guarded by mu_
  std::vector<ResponseWriter::DoneFn> when_done_;  // guarded by mu_
};

// A writer over an exchange. kWait: a flush off the network threads waits until the
// client has taken the bytes (the handler's own writer and its blocking stages); without
// it nothing waits (a hold).
template <typename Base, bool kWait>
class ExchangeFace : public Base {
 public:
  explicit ExchangeFace(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  Headers& header() override { return ex_->header(); }
  void WriteHeader(int status) override { ex_->WriteHeader(status); }
  Status Write(std::string_view data) override { return ex_->Write(data, kWait); }
  Status Flush() override { return ex_->Flush(kWait); }
  int status() const override { return ex_->status(); }
  void Abort() override { ex_->Abort(); }
  bool Reset() override { return ex_->Reset(); }
  void Proceed(Request& req, const ProceedOptions& o, Handler next) override { ex_->Proceed(req, o, std::move(next)); }
  std::shared_ptr<AsyncReply> Suspend() override { return ex_->MakeHold(); }
  void WhenDone(ResponseWriter::DoneFn fn) override { ex_->WhenDone(std::move(fn)); }
  Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req, const WebSocketOptions& o) override {
    if (OnNetworkThread()) return Error::Code("ws_upgrade", "websocket: a blocking upgrade on a network thread");
    TRY(std::shared_ptr<WsStream> s, ex_->UpgradeStream(*this, req, o));
    return detail::BlockingServerSocket(std::move(s));
  }
  Result<std::shared_ptr<WsStream>> UpgradeStream(const Request& req, const WebSocketOptions& o) override {
    return ex_->UpgradeStream(*this, req, o);
  }
  Result<TakenConn> TakeOver() override { return ex_->TakeOver(); }

 protected:
  std::shared_ptr<Exchange> ex_;
};

using ExchangeWriter = ExchangeFace<ResponseWriter, true>;

// A hold (ResponseWriter::Suspend).
class ExchangeHold : public ExchangeFace<AsyncReply, false> {
 public:
  using ExchangeFace::ExchangeFace;
  ~ExchangeHold() override { Finish(); }
  void Finish() override {
    if (finished_.exchange(true)) return;
    ex_->Release();
  }

 private:
  std::atomic<bool> finished_{false};
};

std::shared_ptr<AsyncReply> Exchange::MakeHold() {
  Hold();
  return std::make_shared<ExchangeHold>(shared_from_this());
}

void Exchange::Proceed(Request& req, const ProceedOptions& o, Handler next) {
  if (!OnNetworkThread()) {
    // Already where blocking is allowed: the body past what was read comes on demand.
    ExchangeWriter w(shared_from_this());
    detail::RunStage(w, req, next);
    return;
  }
  // On the connection's loop with the body already in (a GET, a small body that came
  // with the header): straight on, without waiting for anything.
  if (conn_->OnLoop() && conn_->BodyReady(o.body_limit)) {
    conn_->HandOverBody();
    if (!o.blocking) {
      ExchangeWriter w(shared_from_this());
      detail::RunStage(w, req, next);
      return;
    }
    RunOnWorker(*conn_, MakeHold(), req, std::move(next));
    return;
  }
  auto hold = MakeHold();
  auto self = shared_from_this();
  auto start = [self, hold, &req, o, next = std::move(next)](Conn& c) mutable {
    c.ReadBody(o.body_limit, [self, hold, &req, o, next = std::move(next), &c]() mutable {
      c.HandOverBody();
      if (!o.blocking) {
        ExchangeWriter w(self);
        detail::RunStage(w, req, next);
        hold->Finish();
        return;
      }
      self->RunOnWorker(c, hold, req, std::move(next));
    });
  };
  // The body is read on the connection's own loop (a timer's stage may run elsewhere).
  if (conn_->OnLoop()) start(*conn_);
  else conn_->Run(std::move(start));
}

void Exchange::RunOnWorker(Conn& c, std::shared_ptr<AsyncReply> hold, Request& req, Handler next) {
  auto self = shared_from_this();
  bool queued = c.srv().pool->Submit([self, hold, &req, next = std::move(next)] {
    ExchangeWriter w(self);
    detail::RunStage(w, req, next);
    hold->Finish();
  });
  if (!queued) {
    detail::AnswerOverloaded(*hold);
    hold->Finish();
  }
}

bool IsUpgradeRequest(const Request& req) {
  return req.method == "GET" && req.proto == "HTTP/1.1" && HasToken(req.headers, "Connection", "upgrade") &&
         HasToken(req.headers, "Upgrade", "websocket");
}

Result<std::shared_ptr<WsStream>> Exchange::UpgradeStream(ResponseWriter& w, const Request& req,
                                                          const WebSocketOptions& options) {
  auto refuse = [&](int status, std::string text) -> Result<std::shared_ptr<WsStream>> {
    if (w.status() == 0) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(status);
      (void)w.Write(text + "\n");
    }
    return Error::Http(status, "ws_upgrade", text);
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ != 0 || head_sent_ || upgraded_)
      return Error::Code("ws_upgrade", "websocket: the reply has already begun");
  }
  if (!IsUpgradeRequest(req)) return refuse(400, "websocket: the client is not using the websocket protocol");
  if (options.check_origin) {
    std::string origin = req.headers.Get("Origin");
    if (!origin.empty()) {
      std::size_t p = origin.find("://");
      std::string ohost = p == std::string::npos ? origin : origin.substr(p + 3);
      if (!AsciiEqualFold(ohost, req.host)) return refuse(403, "websocket: request origin not allowed");
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    upgraded_ = true;
    head_sent_ = true;
    status_ = 101;
  }
  if (conn_->OnLoop()) return conn_->Upgrade(options);
  std::promise<std::shared_ptr<WsStream>> made;
  auto fut = made.get_future();
  conn_->Run([&made, options](Conn& c) { made.set_value(c.Upgrade(options)); });
  std::shared_ptr<WsStream> s = fut.get();
  if (!s) return Error::Code("ws_upgrade", "websocket: the connection has closed");
  return s;
}

Result<TakenConn> Exchange::TakeOver() {
  if (OnNetworkThread()) return Error::Code("takeover", "http: a takeover on a network thread");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ != 0 || head_sent_ || upgraded_) return Error::Code("takeover", "http: the reply has already begun");
    upgraded_ = true;
    head_sent_ = true;
    status_ = 101;
  }
  std::promise<Result<TakenConn>> made;
  auto fut = made.get_future();
  conn_->Run([&made](Conn& c) { made.set_value(c.TakeOver()); });
  return fut.get();
}

Result<std::size_t> ConnBody::Read(char* buf, std::size_t n) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pos_ < data_.size()) {
        std::size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      if (failure_) return *failure_;
      if (ended_) return std::size_t{0};
      if (!prefetched_)
        return Error::Code("body_unread", "http: the body is read once the handler calls Proceed");
    }
    // The rest comes on demand, only where a thread may wait for it.
    if (OnNetworkThread()) return std::size_t{0};
    auto conn = conn_.lock();
    if (!conn) return std::size_t{0};
    std::promise<void> got;
    auto fut = got.get_future();
    std::uint64_t want = n;
    conn->Run([&got, want](Conn& c) {
      c.ReadMoreBody(want, [&got, &c] {
        c.HandOverBody();
        got.set_value();
      });
    });
    fut.wait();
  }
}

// --- Conn ---

void Conn::Dispatch() {
  busy_ = true;
  ++requests_;
  NoDeadline();
  Request& parsed = parser_.request();
  req_ = std::make_unique<Request>(std::move(parsed));
  Request& req = *req_;
  req.remote_addr = remote_;
  req.workers = srv_->pool;
  auto [ctx, cancel] = Context::WithCancel(srv_->loop_base[loop_]);
  req.ctx = ctx;
  cancel_req_ = cancel;
  body_ = std::make_shared<ConnBody>(weak_from_this());
  body_socket_bytes_ = in_.size() - inpos_;
  if (parser_.done()) {
    body_->SetEnded(std::nullopt);
    req.content_length = 0;
  }
  req.body = body_;
  continue_sent_ = false;
  sent_any_ = false;

  ex_ = std::make_shared<Exchange>(shared_from_this(), req.method == "HEAD", parser_.version() >= 11,
                                   parser_.keep_alive());
  if (!parser_.done()) ex_->SetBodyPending(true);
  ex_->Hold();  // this call of the handler
  dispatching_ = true;
  {
    ExchangeWriter w(ex_);
    if (srv_->inline_handler) {
      detail::RunStage(w, req, srv_->handler);
    } else {
      w.Proceed(req, ProceedOptions{}, srv_->handler);
    }
  }
  dispatching_ = false;
  std::shared_ptr<Exchange> ex = ex_;
  ex->Release();
  if (!ex->done() && ex_ == ex && busy_ && !closed_ && !upgraded_) Watch();
}

// Notices a client that goes away while its reply is pending.
void Conn::Watch() {
  if (!parser_.done() || inpos_ < in_.size()) return;  // what arrives now is body or the next request
  std::uint64_t gen = ++watch_gen_;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->watch_gen_ || !self->busy_ || self->closed_ || self->upgraded_) return;
    char c;
    error_code pec;
    std::size_t n = self->sock_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
    if (pec == asio::error::would_block || pec == asio::error::try_again) return self->Watch();
    if (!pec && n > 0) return;  // the next request (pipelined); the handler goes on
    if (self->cancel_req_) self->cancel_req_();
    if (self->ex_) self->ex_->MarkFailed();
  });
}

void Conn::ReadMoreBody(std::uint64_t more, std::function<void()> done) {
  ReadBody(parser_.body_read() + more, std::move(done));
}

void Conn::ReadBody(std::uint64_t limit, std::function<void()> done) {
  if (closed_ && !body_wait_) {
    if (body_ && !parser_.done()) body_->SetEnded(Error::Code("conn_closed", "http: connection closed"));
    done();
    return;
  }
  if (limit > body_limit_) body_limit_ = limit;
  body_done_.push_back(std::move(done));
  if (body_wait_) return;
  body_wait_ = true;
  if (parser_.expects_continue() && !continue_sent_ && !parser_.done() && out_.empty() && sending_.empty() &&
      !sent_any_) {
    continue_sent_ = true;
    out_.push_back(OutItem{"HTTP/1.1 100 Continue\r\n\r\n", nullptr, false, false});
    WriteOut();
  }
  ContinueBody();
}

void Conn::ContinueBody() {
  for (;;) {
    if (parser_.done()) return FinishBodyRead(std::nullopt);
    if (parser_.refusal() != 0)
      return FinishBodyRead(Error::Http(parser_.refusal(), "bad_body", "http: the request body is malformed"));
    if (parser_.body_read() >= body_limit_) return FinishBodyRead(std::nullopt);
    if (inpos_ == in_.size()) break;
    std::size_t n = parser_.Feed(std::string_view(in_).substr(inpos_));
    inpos_ += n;
    if (n == 0 && !parser_.done() && parser_.refusal() == 0) break;
  }
  SetDeadline(srv_->opts.body_timeout);
  std::uint64_t want = body_limit_ - parser_.body_read();
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, want + 64));
  ReadSome(n, [](Conn& c) { c.ContinueBody(); });
}

void Conn::FinishBodyRead(std::optional<Error> failure) {
  if (!body_wait_) return;
  body_wait_ = false;
  if (!closed_) NoDeadline();
  if (failure || parser_.done()) body_->SetEnded(failure);
  if (parser_.done() && ex_) ex_->SetBodyPending(false);
  auto done = std::move(body_done_);
  body_done_.clear();
  for (auto& fn : done) fn();
  // A body that came later: the reply is still pending (Dispatch watches otherwise).
  if (!dispatching_ && busy_ && !closed_ && parser_.done() && ex_ && !ex_->done()) Watch();
}

void Conn::HandOverBody() {
  if (!body_) return;
  std::string& b = parser_.body();
  if (!b.empty()) {
    body_->Append(std::move(b));
    b.clear();
  } else {
    body_->Append(std::string());
  }
  if (parser_.done()) body_->SetEnded(std::nullopt);
}

void Conn::Take(std::vector<OutItem> items) {
  for (auto& item : items) {
    if (closed_ || upgraded_) {
      if (item.written) item.written(false);
      if (item.end) ReplyDone(false);
      continue;
    }
    out_.push_back(std::move(item));
  }
  WriteOut();
}

void Conn::WriteOut() {
  if (writing_ || closed_) return;
  // Ends of replies whose bytes are all out.
  while (!out_.empty() && out_.front().end) {
    OutItem end = std::move(out_.front());
    out_.pop_front();
    ReplyDone(end.keep);
    if (closed_) return;
  }
  if (out_.empty()) return;
  bufs_.clear();
  while (!out_.empty() && !out_.front().end) {
    sending_.push_back(std::move(out_.front()));
    out_.pop_front();
  }
  for (auto& item : sending_) bufs_.emplace_back(item.bytes.data(), item.bytes.size());
  writing_ = true;
  sent_any_ = true;
  SetDeadline(srv_->opts.write_timeout);
  BufferRange range{bufs_.data(), bufs_.data() + bufs_.size()};
  asio::async_write(sock_, range, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->writing_ = false;
    auto sent = std::move(self->sending_);
    self->sending_.clear();
    if (ec) {
      for (auto& item : sent)
        if (item.written) item.written(false);
      if (self->ex_) self->ex_->MarkFailed();
      self->Close();
      return;
    }
    for (auto& item : sent)
      if (item.written) item.written(true);
    if (self->busy_) self->NoDeadline();
    self->WriteOut();
  });
}

void Conn::ReplyDone(bool keep) {
  if (upgraded_) {
    // The handler has returned; the request lives on until the stream's socket closes.
    reply_done_ = true;
    if (stream_closed_) Release();
    return;
  }
  if (!busy_) return;
  if (closed_) {
    Release();
    return;
  }
  bool message_read = parser_.done();
  std::size_t body_taken = body_socket_bytes_ + parser_.body_read();
  Release();
  if (srv_->stopped) keep = false;
  if (keep && message_read) {
    parser_.Next();
    body_limit_ = 0;
    if (in_.size() == inpos_) {
      in_.clear();
      in_.shrink_to_fit();  // an idle connection holds no buffer
      inpos_ = 0;
    }
    SetDeadline(inpos_ < in_.size() ? srv_->opts.header_timeout : srv_->opts.idle_timeout);
    // Through the loop, so that pipelined requests do not nest.
    if (inpos_ < in_.size()) Run([](Conn& c) { c.ReadHeader(); });
    else ReadHeader();
    return;
  }
  // A body that no one read to its end: let the client see the reply before the close,
  // reading at most what is left of kLingerBytes.
  if (!message_read && !closed_) {
    std::size_t budget = body_taken >= kLingerBytes ? 0 : kLingerBytes - body_taken;
    Linger(budget);
    return;
  }
  Close();
}

void Conn::Linger(std::size_t budget) {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (budget == 0) {
    Close();
    return;
  }
  SetDeadline(kLingerTime);
  busy_ = false;
  in_.clear();
  inpos_ = 0;
  ReadSome(std::min(budget, kReadChunk), [budget](Conn& c) {
    std::size_t got = c.in_.size();
    c.in_.clear();
    c.inpos_ = 0;
    c.Linger(got >= budget ? 0 : budget - got);
  });
}

std::shared_ptr<WsStream> Conn::Upgrade(const WebSocketOptions& opts) {
  if (closed_ || upgraded_) return nullptr;
  upgraded_ = true;
  ++watch_gen_;
  timer_.cancel();
  error_code ec;
  sock_.cancel(ec);  // the watcher; nothing else reads or writes now
  auto self = shared_from_this();
  auto stream = detail::ServerStream(std::move(sock_), *req_, opts, [self] {
    // The stream's socket is closed: the request ends, and with it this connection once
    // its handler has returned.
    self->closed_ = true;
    self->stream_closed_ = true;
    if (self->cancel_req_) self->cancel_req_();
    if (self->reply_done_) self->Release();
  });
  stream_ = stream;
  return stream;
}

Result<TakenConn> Conn::TakeOver() {
  if (closed_ || upgraded_) return Error::Code("takeover", "http: the connection has closed");
  upgraded_ = true;
  ++watch_gen_;
  timer_.cancel();
  error_code ec;
  int fd = sock_.release(ec);  // the watcher ends; the descriptor is the taker's now
  // The request ends with its handler; nothing of this connection is left to close.
  closed_ = true;
  stream_closed_ = true;
  if (ec) return Error::Code("takeover", "http: " + ec.message());
  TakenConn t;
  t.buffered = in_.substr(inpos_);
  in_.clear();
  inpos_ = 0;
  t.conn = FdConn(fd);
  return t;
}

}  // namespace

void HttpServer::Impl::Accept() {
  std::size_t loop = detail::NetPool::Get().NextIndex();
  acceptor->async_accept(
      detail::NetPool::Get().Io(loop), [self = shared_from_this(), loop](const error_code& ec, tcp::socket socket) {
        if (ec) {
          if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
          // Out of descriptors and the like: try again a little later, without a thread.
          auto timer = std::make_shared<asio::steady_timer>(self->acceptor->get_executor());
          timer->expires_after(std::chrono::milliseconds(10));
          timer->async_wait([self, timer](const error_code& tec) {
            if (!tec && self->acceptor->is_open()) self->Accept();
          });
          return;
        }
        if (self->stopped) return;
        if (self->open.load() >= static_cast<std::int64_t>(self->opts.max_connections)) {
          self->refused.fetch_add(1);
          totals().refused.fetch_add(1);
          error_code cec;
          socket.close(cec);
          self->Accept();
          return;
        }
        // Asio accepts without SOCK_CLOEXEC; a connection must not outlive an exec.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        self->accepted.fetch_add(1);
        totals().accepted.fetch_add(1);
        auto conn = std::make_shared<Conn>(self, std::move(socket), loop);
        {
          std::lock_guard<std::mutex> lock(self->mu);
          self->conns[conn.get()] = conn;
        }
        conn->Run([](Conn& c) { c.Start(); });
        self->Accept();
      });
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->inline_handler = handler.target<NonBlockingHandler>() != nullptr;
  impl->handler = std::move(handler);
  auto [base, cancel] = Context::WithCancel(Context::Background());
  impl->base = base;
  impl->cancel_base = cancel;
  detail::NetPool& net = detail::NetPool::Get();
  for (std::size_t i = 0; i < net.size(); ++i) impl->loop_base.push_back(Context::WithCancel(base).first);
  impl->pool = std::make_shared<WorkerPool>(
      WorkerPool::Options{options.min_threads, options.max_threads, options.thread_idle, options.queue_limit});
  impl->acceptor = std::make_unique<tcp::acceptor>(net.Next());
  error_code ec;
  auto addr = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec) return Error::Code("listen", "listen: bad address \"" + options.host + "\": " + ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(options.port));
  impl->acceptor->open(ep.protocol(), ec);
  // Asio opens sockets without SOCK_CLOEXEC; the listener must not survive an exec, or a
  // re-executed hub could not bind its own port again.
  if (!ec) ::fcntl(impl->acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::Code("listen",
                       "listen tcp " + options.host + ":" + std::to_string(options.port) + ": " + ec.message());
  }
  impl->port = impl->acceptor->local_endpoint().port();
  impl->host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  impl->opts = std::move(options);
  asio::post(impl->acceptor->get_executor(), [impl] { impl->Accept(); });
  return std::unique_ptr<HttpServer>(new HttpServer(impl));
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::address() const { return impl_->host + ":" + std::to_string(impl_->port); }

HttpServer::Stats HttpServer::stats() const {
  Stats s;
  s.open = impl_->open.load();
  s.accepted = impl_->accepted.load();
  s.refused = impl_->refused.load();
  s.bytes_read = impl_->bytes_read.load();
  s.workers = static_cast<std::int64_t>(impl_->pool->threads());
  return s;
}

HttpServer::Stats HttpServerTotals() {
  HttpServer::Stats s;
  s.open = totals().open.load();
  s.accepted = totals().accepted.load();
  s.refused = totals().refused.load();
  s.bytes_read = totals().bytes_read.load();
  return s;
}

namespace {

// Runs fn on each live connection's loop.
void ForEachConn(HttpServer::Impl& impl, void (Conn::*fn)()) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    for (auto& [p, weak] : impl.conns)
      if (auto c = weak.lock()) live.push_back(c);
  }
  for (auto& c : live) c->Run([fn](Conn& conn) { (conn.*fn)(); });
}

}  // namespace

void HttpServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  std::promise<void> closed;
  asio::post(impl_->acceptor->get_executor(), [impl = impl_, &closed] {
    error_code ec;
    impl->acceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->cancel_base();
  ForEachConn(*impl_, &Conn::StopIfIdle);
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait_for(lock, kStopGrace, [&] { return impl_->conns.empty(); });
  }
  ForEachConn(*impl_, &Conn::Kill);
  impl_->pool->StopAndWait();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait_for(lock, kStopGrace, [&] { return impl_->conns.empty(); });
}

}  // namespace tarvel::base
