/*
 * Carries one HTTP exchange per node-protocol stream, on both ends. Transport::RoundTrip sends the
 * request head as the stream's open meta and copies the request body on a detached thread. It then
 * reads the length-prefixed JSON response head with ReadHead and wraps the rest of the stream in a
 * ResponseBody: a PlainBody over a PrefixedReader or ChunkedReader, or an UpgradedBody for 101.
 * ServeHTTP rebuilds a base::Request from the meta and runs the handler against a RespWriter,
 * whose Finish sends the head and FIN once every Suspend hold is done. A hijack hands the stream
 * out as a StreamConn.
 */
#include "tnp/http.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/endian.h"
#include "base/http_response_head.h"
#include "base/json.h"

namespace tarvel::tnp {

namespace {

using base::Headers;
using base::Json;

// Header fields as JSON: each name once, with its values in order.
void WriteHeaders(base::JsonWriter& w, const Headers& h) {
  // Names are gathered first and compared case-insensitively, so a field added as "X-A" and again
  // as "x-a" is written as one key, spelled as first seen.
  std::vector<std::string> names;
  for (const auto& [name, value] : h.fields()) {
    bool seen = false;
    for (const auto& n : names) seen = seen || base::AsciiEqualFold(n, name);
    if (!seen) names.push_back(name);
  }
  w.BeginObject();
  for (const auto& n : names) {
    w.Key(n);
    w.BeginArray();
    for (const auto& v : h.Values(n)) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

// A null or non-object input gives empty headers. Members whose value is not an array, and array
// items that are not strings, are skipped without error.
Headers ReadHeaders(const Json* j) {
  Headers h;
  if (j == nullptr || !j->is_object()) return h;
  for (const auto& m : j->members()) {
    if (!m.value.is_array()) continue;
    for (const auto& v : m.value.items())
      if (v.is_string()) h.Add(m.key, v.string_value());
  }
  return h;
}

// Accepts only a plain non-negative decimal. "12" gives 12. "", "12a", " 12", "+5", values past
// int64 and "-5" all give nullopt ("-5" is parsed by from_chars, then refused by the sign check).
// So a bad Content-Length counts as absent.
std::optional<std::int64_t> DecimalLength(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// 201 gives "201 Created"; a code for which base::StatusText returns an empty string gives the
// bare number.
std::string StatusLine(int code) {
  std::string text(base::StatusText(code));
  return std::to_string(code) + (text.empty() ? "" : " " + text);
}

Error HijackedError() { return Error("http: connection has been hijacked"); }

// Reads a stream with some bytes already taken from it in front, at most limit bytes
// in all when limit >= 0.
class PrefixedReader {
 public:
  // prefix holds bytes already taken off the stream, such as those past a parsed raw head, and is
  // served before any stream read. A negative limit means no limit.
  PrefixedReader(StreamPtr st, std::string prefix, std::int64_t limit)
      : st_(std::move(st)), prefix_(std::move(prefix)), limit_(limit) {}
  // Each call serves from one source only: the prefix while any is left, else the stream. Prefix
  // bytes count against the limit. Example: prefix "gone!extra" with limit 5 gives "gone!" on the
  // first read and drops the limit to 0. Every later read then returns 0, so "extra" is never
  // delivered.
  Result<std::size_t> Read(char* p, std::size_t n) {
    if (limit_ == 0) return std::size_t{0};
    if (limit_ > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(limit_));
    std::size_t k;
    if (off_ < prefix_.size()) {
      k = std::min(n, prefix_.size() - off_);
      std::memcpy(p, prefix_.data() + off_, k);
      off_ += k;
    } else {
      TRY(k, st_->Read(p, n));
      // While bytes are still owed under a limit, an end of stream means a truncated body. Without
      // a limit, 0 is passed through as the normal end.
      if (k == 0 && limit_ > 0) return base::UnexpectedEofError();
    }
    if (limit_ > 0) limit_ -= static_cast<std::int64_t>(k);
    return k;
  }
  const StreamPtr& stream() const { return st_; }

 private:
  StreamPtr st_;
  std::string prefix_;
  std::size_t off_ = 0;
  std::int64_t limit_;
};

// The body of a chunked HTTP/1.1 response read through a PrefixedReader: the chunks'
// data, then end of stream after the last chunk and its trailer.
class ChunkedReader {
 public:
  explicit ChunkedReader(PrefixedReader rc) : rc_(std::move(rc)) {}
  // Works as a state machine over left_. While bytes of the current chunk remain, they are read
  // straight through, capped at left_. When left_ reaches 0, the next size line is read. Trace for
  // "5\r\nhello\r\n7;ext=1\r\n, node!\r\n0\r\n\r\n": size 5, "hello", CRLF, size 7 with the
  // extension dropped, ", node!", CRLF, size 0, the trailer up to its blank line, then 0 for good.
  Result<std::size_t> Read(char* p, std::size_t n) {
    if (done_) return std::size_t{0};
    if (left_ == 0) {
      // Every chunk but the first is preceded by the CRLF that ends the previous chunk's data, and
      // it must be consumed before the next size line. started_ skips this for the first chunk.
      if (started_) RETURN_IF_ERROR(ExpectCrlf());
      started_ = true;
      TRY(std::string line, Line());
      std::size_t semi = line.find(';');
      std::string size = line.substr(0, semi);
      while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.pop_back();
      std::uint64_t v = 0;
      // The whole string must be consumed as hex, so an empty size or one like "1g" is malformed.
      auto [q, ec] = std::from_chars(size.data(), size.data() + size.size(), v, 16);
      if (size.empty() || ec != std::errc() || q != size.data() + size.size())
        return Error("malformed HTTP response: bad chunk size");
      if (v == 0) {
        // The trailer: header lines up to a blank one.
        for (;;) {
          TRY(std::string t, Line());
          if (t.empty()) break;
        }
        // With done_ set, every later Read returns 0 without touching the stream.
        done_ = true;
        return std::size_t{0};
      }
      left_ = v;
    }
    TRY(std::size_t k, rc_.Read(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_))));
    // A zero read inside a chunk means the stream ended mid-chunk.
    if (k == 0) return base::UnexpectedEofError();
    left_ -= k;
    return k;
  }
  const StreamPtr& stream() const { return rc_.stream(); }

 private:
  // Reads one byte at a time so nothing past the line's '\n' is taken from rc_, leaving the chunk
  // data in place. A line may end in "\n" or "\r\n". A line that keeps growing past 4096 bytes
  // without a newline fails.
  Result<std::string> Line() {
    std::string line;
    char c;
    for (;;) {
      TRY(std::size_t k, rc_.Read(&c, 1));
      if (k == 0) return base::UnexpectedEofError();
      if (c == '\n') break;
      if (line.size() > 4096) return Error("malformed HTTP response: chunk line too long");
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  Status ExpectCrlf() {
    TRY(std::string line, Line());
    if (!line.empty()) return Error("malformed HTTP response: bad chunk end");
    return base::Ok();
  }

  PrefixedReader rc_;
  std::uint64_t left_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// Takes its bytes from rc, which may own a PrefixedReader or ChunkedReader through the shared_ptr
// it captures. st is kept only for resetting on an early close, and stop detaches the context
// hook.
class PlainBody : public ResponseBody {
 public:
  using ReadFn = std::function<Result<std::size_t>(char*, std::size_t)>;
  PlainBody(StreamPtr st, ReadFn rc, std::function<void()> stop)
      : st_(std::move(st)), rc_(std::move(rc)), stop_(std::move(stop)) {}
  ~PlainBody() override { Close(); }
  // n == 0 is answered without calling rc, so it never counts as the end. A successful 0 from rc
  // marks the body as read to its end.
  Result<std::size_t> Read(char* p, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    auto r = rc_(p, n);
    if (r.ok() && *r == 0) eof_ = true;
    return r;
  }
  void Close() override {
    // exchange makes Close idempotent, so the destructor can call it again after an explicit
    // Close. Only the first call runs stop_ and may reset.
    if (closed_.exchange(true)) return;
    stop_();
    // Only a body that never reached a clean 0 is reset; one read to its end sends nothing.
    if (!eof_) st_->Reset("closed early");
  }

 private:
  StreamPtr st_;
  ReadFn rc_;
  std::function<void()> stop_;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
};

class UpgradedBody : public ResponseBody {
 public:
  UpgradedBody(PrefixedReader rc, std::function<void()> stop) : rc_(std::move(rc)), stop_(std::move(stop)) {}
  ~UpgradedBody() override { Close(); }
  // Reads have no limit and start with the prefix, so bytes that followed a raw 101 head come
  // first. Writes go straight to the stream.
  Result<std::size_t> Read(char* p, std::size_t n) override { return rc_.Read(p, n); }
  Status Write(std::string_view p) override { return rc_.stream()->Write(p); }
  void Close() override {
    if (closed_.exchange(true)) return;
    stop_();
    // An upgraded stream is two-way, so it is always reset on close, whatever has been read.
    rc_.stream()->Reset("closed");
  }

 private:
  PrefixedReader rc_;
  std::function<void()> stop_;
  std::atomic<bool> closed_{false};
};

// A request body read from the stream, up to limit bytes when limit >= 0.
class StreamBody : public base::BodySource {
 public:
  // Uses an empty prefix. With limit -1 the body ends when the client half-closes. With a limit,
  // an end of stream before that many bytes is an unexpected-EOF error.
  StreamBody(StreamPtr st, std::int64_t limit) : rc_(std::move(st), "", limit) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return rc_.Read(buf, n); }

 private:
  PrefixedReader rc_;
};

// Checks the method: non-empty, letters, digits and the listed punctuation only, so "G ET" fails
// on its space.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Needs a non-empty u; ServeHTTP rejects an empty "u" before calling. Any space, control byte or
// DEL fails. After that, origin form ("/x"), "*" or a target containing "://" passes, so "no
// slash" fails.
bool ParsableTarget(std::string_view u) {
  for (char c : u)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return u.front() == '/' || u == "*" || u.find("://") != std::string_view::npos;
}

// A stream presented as a network connection after a takeover.
class StreamConn : public base::NetConn {
 public:
  explicit StreamConn(StreamPtr st) : st_(std::move(st)) {}
  Result<std::size_t> Read(char* p, std::size_t n) override { return st_->Read(p, n); }
  Status Write(std::string_view p) override { return st_->Write(p); }
  // Sends FIN at once and resets a second later from a detached thread. st_ is copied into the
  // lambda, so the delayed reset does not depend on this object. A second Close returns Ok and
  // does nothing.
  Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    Status s = st_->Close();
    std::thread([st = st_] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      st->Reset("closed");
    }).detach();
    return s;
  }
  Status CloseWrite() override { return st_->CloseWrite(); }
  void SetReadDeadline(base::Deadline) override {}
  void SetWriteDeadline(base::Deadline) override {}
  std::string LocalAddr() const override { return "tnp"; }
  std::string RemoteAddr() const override { return "tnp"; }

 private:
  StreamPtr st_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::NetConnPtr StreamNetConn(StreamPtr st) { return std::make_shared<StreamConn>(std::move(st)); }

namespace {

class RespWriter;

// A hold on a served reply (Suspend): writes go to the same reply; ServeHTTP finishes
// the exchange once every hold is finished.
class Hold : public base::AsyncReply {
 public:
  explicit Hold(std::shared_ptr<RespWriter> w) : w_(std::move(w)) {}
  // Destroying a hold finishes it, so a holder that never calls Finish still releases ServeHTTP
  // once its last reference goes.
  ~Hold() override { Finish(); }
  Headers& header() override;
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override { return base::Ok(); }
  int status() const override;
  bool Reset() override;
  std::shared_ptr<base::AsyncReply> Suspend() override;
  void WhenDone(DoneFn fn) override;
  void Finish() override;

 private:
  std::shared_ptr<RespWriter> w_;
  // Makes sure a hold decrements holds_ only once, whether through Finish or the destructor.
  std::atomic<bool> finished_{false};
};

// mu_ guards the state shared by the handler thread, holds used on other threads and Finish. Body
// data is written to st_ outside the lock.
class RespWriter : public base::ResponseWriter, public Hijacker, public std::enable_shared_from_this<RespWriter> {
 public:
  explicit RespWriter(StreamPtr st) : st_(std::move(st)) {}

  Headers& header() override { return header_; }
  // A 101 is only recorded: Hijack sends it, and if no hijack follows, WriteHeadLocked turns it
  // into 200. Other 1xx codes are dropped. Any other code sends the head at once, so a later
  // WriteHeader (for example 500 after 201) finds wrote_ set and is ignored.
  void WriteHeader(int code) override {
    std::lock_guard lock(mu_);
    if (wrote_ || hijacked_) return;
    if (code == 101) {
      status_ = 101;
      return;
    }
    if (code >= 100 && code <= 199) return;
    status_ = code;
    (void)WriteHeadLocked();
  }
  // The head goes out under the lock before any data, as 200 if WriteHeader was never called. The
  // data write itself runs unlocked. An empty write still sends the head.
  Status Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (hijacked_) return HijackedError();
      RETURN_IF_ERROR(WriteHeadLocked());
    }
    if (data.empty()) return base::Ok();
    return st_->Write(data);
  }
  Status Flush() override { return base::Ok(); }
  // Returns 0 until the head is written, then the status actually sent.
  int status() const override {
    std::lock_guard lock(mu_);
    return wrote_ ? status_ : 0;
  }
  // Works only before the head is out: it clears headers and status so the reply can start over.
  // It returns false after the head or a hijack.
  bool Reset() override {
    std::lock_guard lock(mu_);
    if (wrote_ || hijacked_) return false;
    header_ = Headers();
    status_ = 0;
    return true;
  }
  // Each call adds one hold that Finish waits for. The Hold keeps this writer alive through
  // shared_from_this, which requires the writer to be owned by a shared_ptr, as in ServeHTTP.
  std::shared_ptr<base::AsyncReply> Suspend() override {
    std::lock_guard lock(mu_);
    ++holds_;
    return std::make_shared<Hold>(shared_from_this());
  }
  // Callbacks registered before completion are queued for Finish. Later ones run at once on the
  // caller's thread, outside the lock, with the final status.
  void WhenDone(DoneFn fn) override {
    std::unique_lock lock(mu_);
    if (!complete_) {
      done_fns_.push_back(std::move(fn));
      return;
    }
    int s = status_;
    lock.unlock();
    fn(s);
  }

  // Setting wrote_ keeps WriteHeadLocked, and so Finish, from sending a head of its own. After
  // WriteHeader(101) the client gets a normal 101 head with the handler's headers. Otherwise it
  // gets a raw head with status 0 and no headers, and the taker must write a whole HTTP/1.1
  // response on the returned connection.
  Result<base::NetConnPtr> Hijack() override {
    std::lock_guard lock(mu_);
    if (wrote_) return Error("tnp: response already started");
    if (hijacked_) return HijackedError();
    hijacked_ = true;
    wrote_ = true;
    if (status_ == 101)
      RETURN_IF_ERROR(WriteHead(*st_, 101, header_, false));
    else
      RETURN_IF_ERROR(WriteHead(*st_, 0, Headers(), true));
    return base::NetConnPtr(std::make_shared<StreamConn>(st_));
  }

  // Called by Hold::Finish; the notify wakes Finish, which rechecks holds_.
  void FinishHold() {
    std::lock_guard lock(mu_);
    --holds_;
    cond_.notify_all();
  }

  // After the handler: waits for the holds, then finishes the reply.
  void Finish() {
    // Steps: wait for the holds, send the default head if none went out (a silent handler gives
    // {"s":200}), close the write side, then mark complete and run the queued callbacks outside
    // the lock. The lock is dropped around st_->Close so the stream call runs without mu_ held. A
    // hijacked writer skips the head and the close, since the taker has the stream.
    std::vector<DoneFn> fns;
    int s;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return holds_ == 0; });
      if (!hijacked_) {
        (void)WriteHeadLocked();
        lock.unlock();
        (void)st_->Close();
        lock.lock();
      }
      complete_ = true;
      fns.swap(done_fns_);
      // After a raw takeover status_ can still be 0, so the callbacks are told 101 for any hijack.
      s = hijacked_ && status_ != 101 ? 101 : status_;
    }
    for (auto& fn : fns) fn(s);
  }

 private:
  // Sends the head once; later calls see wrote_ and return Ok. A status of 0 (never set) or 101
  // (set but not hijacked) goes out as 200.
  Status WriteHeadLocked() {
    if (wrote_) return base::Ok();
    wrote_ = true;
    if (status_ == 0 || status_ == 101) status_ = 200;
    return WriteHead(*st_, status_, header_, false);
  }

  StreamPtr st_;
  Headers header_;  // used by the handler's thread only, as with any response writer
  mutable std::mutex mu_;
  std::condition_variable cond_;
  int status_ = 0;          // guarded by mu_
  bool wrote_ = false;      // guarded by mu_
  bool hijacked_ = false;   // guarded by mu_
  int holds_ = 0;           // guarded by mu_
  bool complete_ = false;   // guarded by mu_
  std::vector<DoneFn> done_fns_;  // guarded by mu_
};

Headers& Hold::header() { return w_->header(); }
void Hold::WriteHeader(int status) { w_->WriteHeader(status); }
Status Hold::Write(std::string_view data) { return w_->Write(data); }
int Hold::status() const { return w_->status(); }
bool Hold::Reset() { return w_->Reset(); }
std::shared_ptr<base::AsyncReply> Hold::Suspend() { return w_->Suspend(); }
void Hold::WhenDone(DoneFn fn) { w_->WhenDone(std::move(fn)); }
void Hold::Finish() {
  if (!finished_.exchange(true)) w_->FinishHold();
}

}  // namespace

// The default for bodies that cannot be written; UpgradedBody overrides it.
Status ResponseBody::Write(std::string_view) { return Error("tnp: response body is not writable"); }

// "o" and "h" are left out when the host or headers are empty, so a bare GET / encodes as
// {"m":"GET","u":"/"}.
std::string EncodeRequestHead(std::string_view method, std::string_view target, std::string_view host,
                              const Headers& headers) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("m");
  w.String(method);
  w.Key("u");
  w.String(target);
  if (!host.empty()) {
    w.Key("o");
    w.String(host);
  }
  if (!headers.empty()) {
    w.Key("h");
    WriteHeaders(w, headers);
  }
  w.EndObject();
  return w.text();
}

// The JSON is prefixed by its length as 4 big-endian bytes, and both go out in one Write.
// {"s":200} is 9 bytes, so its wire form is 00 00 00 09 followed by the JSON. "h" and "r" appear
// only when the headers are non-empty or raw is true.
Status WriteHead(Stream& st, int status, const Headers& headers, bool raw) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("s");
  w.Int(status);
  if (!headers.empty()) {
    w.Key("h");
    WriteHeaders(w, headers);
  }
  if (raw) {
    w.Key("r");
    w.Bool(true);
  }
  w.EndObject();
  const std::string& body = w.text();
  std::string out = base::U32BE(static_cast<std::uint32_t>(body.size()));
  out += body;
  return st.Write(out);
}

Result<ResponseHeadFields> ReadHead(Stream& st) {
  // Adapts the Stream to base::NetConn so base::ReadFull can read exact byte counts from it;
  // everything but Read does nothing.
  struct Reader : base::NetConn {
    Stream& s;
    explicit Reader(Stream& s) : s(s) {}
    Result<std::size_t> Read(char* p, std::size_t n) override { return s.Read(p, n); }
    Status Write(std::string_view) override { return base::Ok(); }
    Status Close() override { return base::Ok(); }
    Status CloseWrite() override { return base::Ok(); }
    void SetReadDeadline(base::Deadline) override {}
    void SetWriteDeadline(base::Deadline) override {}
    std::string LocalAddr() const override { return "tnp"; }
    std::string RemoteAddr() const override { return "tnp"; }
  } r(st);
  char len[4];
  RETURN_IF_ERROR(base::ReadFull(r, len, 4));
  std::uint32_t n = base::GetU32BE(len);
  // Checked before allocating, so a length of 1048577 is refused without reading any of its body.
  if (n > kMaxResponseHead) return Error("tnp: response head too large");
  std::string body(n, '\0');
  RETURN_IF_ERROR(base::ReadFull(r, body.data(), n));
  TRY(Json j, base::ParseJson(body));
  if (!j.is_object()) return Error("tnp: response head is not an object");
  ResponseHeadFields h;
  // A head without "s" leaves status at 0; an "s" that is not a number is an error.
  if (const Json* s = j.Find("s")) {
    auto v = s->Int64();
    if (!v) return Error("tnp: response head status is not a number");
    h.status = static_cast<int>(*v);
  }
  h.headers = ReadHeaders(j.Find("h"));
  if (const Json* raw = j.Find("r")) h.raw = raw->bool_value();
  return h;
}

Result<ClientResponse> Transport::RoundTrip(ClientRequest req) const {
  base::Context ctx = req.ctx;
  // Without a session function, every call fails before a stream is opened. A session error is
  // returned as is.
  auto sess = session ? session(ctx, req.url_host) : Result<SessionPtr>(Error("tnp: no session function"));
  if (!sess.ok()) return sess.error();
  Priority prio = priority ? priority(req) : 1;
  Headers h = req.headers;
  // The caller's Connection header is never forwarded. It is replaced by "Connection: Upgrade"
  // only when an Upgrade header is present, so "keep-alive, Upgrade" arrives as "Upgrade".
  h.Del("Connection");
  bool upgrade = !h.Get("Upgrade").empty();
  if (upgrade) h.Set("Connection", "Upgrade");
  TRY(StreamPtr st, (*sess)->Open("http", prio, EncodeRequestHead(req.method, req.target, req.host, h)));

  // Copies the body in 32 KiB reads on its own thread, so the response head can be read while the
  // body is still being sent. A body read error resets the stream with that error's message; a
  // write failure just stops the copy.
  std::thread([st, body = req.body, upgrade] {
    if (body) {
      std::string buf(32 * 1024, '\0');
      for (;;) {
        auto n = body->Read(buf.data(), buf.size());
        if (!n.ok()) {
          st->Reset("request body: " + n.error().message());
          return;
        }
        if (*n == 0) break;
        if (!st->Write(std::string_view(buf.data(), *n)).ok()) return;
      }
    }
    // A plain request half-closes to mark the end of its body. An upgrade leaves the write side
    // open for UpgradedBody::Write.
    if (!upgrade) (void)st->Close();
  }).detach();

  // Cancelling ctx resets the stream, which fails any blocked read. stop removes the hook: each
  // error path calls it before returning, and each body gets it so that Close detaches it.
  auto hook = ctx.OnDone([st] { st->Reset("cancelled"); });
  std::function<void()> stop = [ctx, hook] { ctx.RemoveCallback(hook); };

  auto head = ReadHead(*st);
  if (!head.ok()) {
    stop();
    st->Reset("bad response");
    return head.error();
  }
  ClientResponse resp;
  resp.status = head->status;
  resp.status_text = StatusLine(head->status);
  resp.headers = std::move(head->headers);

  // In raw mode the stream carries a complete HTTP/1.1 response, and its parsed status and headers
  // replace those of the JSON head.
  if (head->raw) {
    std::string buf;
    std::size_t used = 0;
    std::optional<base::ResponseHead> parsed;
    char chunk[4096];
    for (;;) {
      // Reparses the accumulated bytes after each read until a full head is found. used then
      // counts the head's bytes, and everything after it is already body data.
      auto r = base::ParseResponseHead(buf, &used);
      if (!r.ok()) {
        stop();
        st->Reset("bad raw response");
        return r.error();
      }
      if (*r) {
        parsed = std::move(**r);
        break;
      }
      auto n = st->Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) {
        stop();
        st->Reset("bad raw response");
        return n.ok() ? base::UnexpectedEofError() : n.error();
      }
      buf.append(chunk, *n);
    }
    resp.status = parsed->status;
    resp.status_text = std::to_string(parsed->status) + (parsed->reason.empty() ? "" : " " + parsed->reason);
    resp.proto = parsed->proto;
    resp.headers = std::move(parsed->headers);
    if (parsed->status == 101) {
      resp.content_length = 0;
      // The bytes after the parsed head become the body reader's prefix, so they are not lost.
      resp.body = std::make_shared<UpgradedBody>(PrefixedReader(st, buf.substr(used), -1), stop);
    } else {
      resp.content_length = parsed->content_length;
      if (parsed->chunked) {
        auto rc = std::make_shared<ChunkedReader>(PrefixedReader(st, buf.substr(used), -1));
        resp.body = std::make_shared<PlainBody>(st, [rc](char* p, std::size_t n) { return rc->Read(p, n); }, stop);
      } else {
        // With a non-negative parsed length, the body stops at that many bytes even if more
        // arrive. A negative length reads to the end of the stream.
        auto rc = std::make_shared<PrefixedReader>(st, buf.substr(used), parsed->content_length);
        resp.body = std::make_shared<PlainBody>(st, [rc](char* p, std::size_t n) { return rc->Read(p, n); }, stop);
      }
    }
    return resp;
  }
  // In JSON mode a 101 turns the stream into a pipe. Otherwise the body is the rest of the stream,
  // and Content-Length is only reported, not enforced.
  if (resp.status == 101) {
    resp.content_length = 0;
    resp.body = std::make_shared<UpgradedBody>(PrefixedReader(st, "", -1), stop);
  } else {
    if (auto cl = DecimalLength(resp.headers.Get("Content-Length"))) resp.content_length = *cl;
    auto rc = std::make_shared<PrefixedReader>(st, "", -1);
    resp.body = std::make_shared<PlainBody>(st, [rc](char* p, std::size_t n) { return rc->Read(p, n); }, stop);
  }
  return resp;
}

void ServeHTTP(const StreamPtr& st, const base::Handler& handler, const std::function<void(base::Request&)>& wrap) {
  auto j = base::ParseJson(st->Meta());
  const Json* m = j.ok() && j->is_object() ? j->Find("m") : nullptr;
  const Json* u = j.ok() && j->is_object() ? j->Find("u") : nullptr;
  // A missing or unparsable meta, non-string fields or an empty method or target resets the stream
  // before any context is made.
  if (m == nullptr || u == nullptr || !m->is_string() || !u->is_string() || m->string_value().empty() ||
      u->string_value().empty()) {
    st->Reset("bad request head");
    return;
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The request context is cancelled when the stream ends, so a handler can see that its client
  // went away.
  st->OnDone(cancel);
  const std::string& method = m->string_value();
  const std::string& target = u->string_value();
  // Any rejection after this point cancels the context itself before returning.
  if (!IsToken(method) || !ParsableTarget(target)) {
    st->Reset("bad request");
    cancel();
    return;
  }
  base::Request req;
  req.method = method;
  base::SetTarget(req, target);
  req.target = target;
  req.headers = ReadHeaders(j->Find("h"));
  if (const Json* o = j->Find("o"); o != nullptr && o->is_string()) req.host = o->string_value();
  // Every request reports this same remote address.
  req.remote_addr = "127.0.0.1:0";
  req.ctx = ctx;
  // A valid Content-Length bounds the body. GET or HEAD without one get no body and length 0. Any
  // other method reads until the client half-closes, and content_length keeps its default.
  if (auto cl = DecimalLength(req.headers.Get("Content-Length"))) {
    req.content_length = *cl;
    req.body = std::make_shared<StreamBody>(st, *cl);
  } else if (method == "GET" || method == "HEAD") {
    req.content_length = 0;
  } else {
    req.body = std::make_shared<StreamBody>(st, -1);
  }
  if (wrap) wrap(req);
  auto w = std::make_shared<RespWriter>(st);
  // The handler runs on this thread. Finish then blocks until every hold taken through Suspend is
  // finished.
  handler(*w, req);
  w->Finish();
  // Cancelling only now keeps the context live until the reply is complete.
  cancel();
}

}  // namespace tarvel::tnp
