/*
 * Gives the transport-neutral HTTP types their behaviour: headers matched without regard to case,
 * request targets and queries parsed with percent-decoding, bodies read, and the default writer
 * answers for upgrades, takeovers, crashes and overload. Proceed's default runs the next stage at
 * once, unless it is a blocking stage on a network thread; that stage goes to the shared workers
 * under a hold. ResponseRecorder and each hold it hands out share one Core through a shared_ptr.
 * Its mutex guards the sent reply and the hold count, and the last Release runs the queued
 * WhenDone callbacks and then wakes Wait.
 */
#include "base/http.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/async.h"
#include "base/net_detail.h"
#include "base/recover.h"
#include "base/websocket.h"

namespace tarvel::base {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query components.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A valid escape needs two hex digits after '%'. "a%2Fb" decodes to "a/b", while "%G1" or a
    // trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only query components turn '+' into a space, so a path keeps "+" as it is.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Calls fn(key, value) for each "k=v" pair of a query, decoded.
template <typename Fn>
bool ForEachQuery(std::string_view q, Fn fn) {
  // Stops at the first pair for which fn returns true and reports true. Empty parts are skipped,
  // and a part without '=' has value "": "a=1&&b" yields (a,"1") then (b,"").
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string key = Unescape(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1), true);
    if (fn(key, value)) return true;
  }
  return false;
}

}  // namespace

// Only A–Z are folded; every other byte, including non-ASCII, must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Fields are searched in arrival order, so a repeated field returns its first value.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (AsciiEqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (AsciiEqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (AsciiEqualFold(k, name)) out.push_back(v);
  return out;
}

// Set deletes and then appends, so the field moves to the end of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return AsciiEqualFold(f.first, name); }),
                fields_.end());
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

Result<std::size_t> StringBody::Read(char* buf, std::size_t n) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. Once the data is used up, k is
  // 0, which signals the end of the body.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? "" : it->second;
}

// Keys are compared after decoding, and the walk stops at the first match: "a=1&a=2" gives "1". An
// absent parameter and an empty one both give "".
std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  // A bare "flag" without '=' counts as present.
  return ForEachQuery(raw_query, [&](const std::string& k, const std::string&) { return k == name; });
}

Result<std::string> Request::ReadBody(std::size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  // Each read asks for at most what is left under limit, so out never grows past it. With limit
  // 20000, the first read asks 16384 and the second at most 3616. A failing Read ends the call
  // with its error, and the bytes read so far are dropped.
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    TRY(std::size_t n, body->Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string UnescapePath(std::string_view raw) { return Unescape(raw, false); }

void SetTarget(Request& req, std::string_view target) {
  req.target = std::string(target);
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    std::size_t slash = path.find('/', path.find("://") + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  req.raw_path = std::string(path);
  req.path = Unescape(path, false);
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  std::size_t q = target.find('?');
  // Unlike SetTarget, the authority of an absolute-form target is not stripped here.
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.path = Unescape(r.raw_path, false);
  // An empty body leaves body null with content_length 0.
  r.content_length = static_cast<std::int64_t>(body.size());
  if (!body.empty()) r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

namespace {

// Writers without a connection answer 501 with a plain-text body and also return the error to the
// caller.
Status NotUpgradable(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  (void)w.Write("websocket: this connection cannot be upgraded\n");
  return Error::Code("not_upgradable", "websocket: this connection cannot be upgraded");
}

}  // namespace

Result<std::unique_ptr<WebSocket>> ResponseWriter::Upgrade(const Request&, const WebSocketOptions&) {
  return NotUpgradable(*this).error();
}

Result<std::shared_ptr<WsStream>> ResponseWriter::UpgradeStream(const Request&, const WebSocketOptions&) {
  return NotUpgradable(*this).error();
}

Result<TakenConn> ResponseWriter::TakeOver() {
  return Error::Code("takeover", "http: this reply has no connection to take over");
}

void ResponseWriter::Proceed(Request& req, const ProceedOptions& o, Handler next) {
  // Off a network thread, or for a non-blocking stage, next runs before Proceed returns.
  if (!o.blocking || !OnNetworkThread()) {
    next(*this, req);
    return;
  }
  // A blocking stage never runs on a network thread: hand it to the shared workers.
  std::shared_ptr<AsyncReply> hold = Suspend();
  // The hold keeps the reply open after Proceed returns. req is captured by reference because the
  // request stays valid until every hold is finished.
  bool queued = SharedWorkers().Submit([hold, &req, next] {
    detail::RunStage(*hold, req, next);
    hold->Finish();
  });
  // A refused submit, with the queue full or the pool stopped, is answered 503 through the same
  // hold.
  if (!queued) {
    detail::AnswerOverloaded(*hold);
    hold->Finish();
  }
}

bool RunBlocking(const Request& req, std::function<void()> fn) {
  // A request made in process has no workers of its own and falls back to the shared pool.
  WorkerPool& pool = req.workers ? *req.workers : SharedWorkers();
  return pool.Submit(std::move(fn));
}

Handler NonBlocking(Handler h) { return NonBlockingHandler{std::move(h)}; }

Handler Guarded(std::function<bool(ResponseWriter&, Request&)> check, Handler next) {
  return GuardedHandler{std::move(check), std::move(next)};
}

namespace detail {

void RunStage(ResponseWriter& w, Request& req, const Handler& next) {
  // One reference captured: the call fits in the function wrapper without an allocation.
  struct Call {
    ResponseWriter& w;
    Request& req;
    const Handler& next;
  } call{w, req, next};
  // An empty result means next returned without throwing.
  std::optional<std::string> crash = CrashText([&call] { call.next(call.w, call.req); });
  if (!crash) return;
  // Copying on_crash into a local keeps that handler alive while it runs.
  if (std::shared_ptr<const Request::CrashAnswer> answer = req.on_crash) {
    // The crash answer crashing too leaves the plain one.
    if (!CrashText([&] { (*answer)(w, req, *crash); })) return;
  }
  AnswerCrash(w);
}

void AnswerCrash(ResponseWriter& w) {
  // Reset fails once part of the reply has gone out. Abort then closes the connection, so the
  // client cannot take the partial reply for a whole one.
  if (!w.Reset()) {
    w.Abort();
    return;
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(500);
  (void)w.Write("Internal Server Error\n");
}

void AnswerOverloaded(ResponseWriter& w) {
  if (!w.Reset()) {
    w.Abort();
    return;
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  // Tells the client to retry after one second.
  w.header().Set("Retry-After", "1");
  w.WriteHeader(503);
  (void)w.Write("Service Unavailable\n");
}

}  // namespace detail

// --- ResponseRecorder ---

struct ResponseRecorder::Core {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The handler edits this directly without mu. It is copied into snapshot when the status is
  // sent.
  Headers header;                      // the handler's; one writer at a time
  // The copy taken at sending, so that later header edits do not show in sent_header.
  Headers snapshot;                    // guarded by mu
  bool sent = false;                   // guarded by mu
  int code = 0;                        // guarded by mu
  std::string body;                    // guarded by mu
  // Number of holds taken by Suspend and not yet finished.
  int holds = 0;                       // guarded by mu
  std::vector<ResponseWriter::DoneFn> when_done;  // guarded by mu

  // Whichever of WriteHeader and Write comes first fixes the status; later calls do not change it.
  void WriteHeader(int status) {
    std::lock_guard<std::mutex> lock(mu);
    if (sent) return;
    sent = true;
    code = status;
    snapshot = header;
  }
  void Write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu);
    if (!sent) {
      sent = true;
      code = 200;
      snapshot = header;
    }
    body.append(data);
  }
  // Nothing leaves memory, so a recorder can always start its reply over.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    header = Headers();
    snapshot = Headers();
    sent = false;
    code = 0;
    body.clear();
  }
  // Ends one hold. Once none is left the callbacks run, outside the lock and before
  // Wait returns.
  void Release() {
    // Callbacks run outside the lock because they may call WhenDone or Suspend. The last hold
    // takes its turn only once the queue is empty, so a callback queued by another callback runs
    // on the next pass. Example: holds=1 with two callbacks queued. The first pass runs both with
    // 200 when no code is set; the second pass finds the queue empty, drops holds to 0 and wakes
    // Wait.
    for (;;) {
      std::vector<ResponseWriter::DoneFn> run;
      int status = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (holds > 1 || when_done.empty()) {
          if (--holds > 0) return;
          break;
        }
        run.swap(when_done);
        status = code == 0 ? 200 : code;
      }
      for (auto& fn : run) fn(status);
    }
    cv.notify_all();
  }
  void WhenDone(ResponseWriter::DoneFn fn) {
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      // With no hold open, fn runs at once on the caller's thread.
      if (holds > 0) {
        when_done.push_back(std::move(fn));
        return;
      }
      status = code == 0 ? 200 : code;
    }
    fn(status);
  }
  std::shared_ptr<AsyncReply> Hold(std::shared_ptr<Core> self);
};

namespace {

// A hold on a recorder's reply. finished_ makes Finish release the count once, and makes writes
// after Finish do nothing. The destructor finishes a hold that is dropped unfinished.
class RecorderHold : public AsyncReply {
 public:
  explicit RecorderHold(std::shared_ptr<ResponseRecorder::Core> core) : core_(std::move(core)) {}
  ~RecorderHold() override { Finish(); }

  Headers& header() override { return core_->header; }
  void WriteHeader(int status) override {
    if (!finished_) core_->WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    if (!finished_) core_->Write(data);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  // The raw code: 0 until something is sent, unlike the recorder's code(), which reports 200.
  int status() const override {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->code;
  }
  bool Reset() override {
    core_->Reset();
    return true;
  }
  std::shared_ptr<AsyncReply> Suspend() override { return core_->Hold(core_); }
  void WhenDone(DoneFn fn) override { core_->WhenDone(std::move(fn)); }
  void Finish() override {
    if (finished_) return;
    finished_ = true;
    core_->Release();
  }

 private:
  std::shared_ptr<ResponseRecorder::Core> core_;
  bool finished_ = false;
};

}  // namespace

// The count rises before the hold exists. Each hold's single Release therefore has a matching
// increment.
std::shared_ptr<AsyncReply> ResponseRecorder::Core::Hold(std::shared_ptr<Core> self) {
  {
    std::lock_guard<std::mutex> lock(mu);
    ++holds;
  }
  return std::make_shared<RecorderHold>(std::move(self));
}

ResponseRecorder::ResponseRecorder() : core_(std::make_shared<Core>()) {}

Headers& ResponseRecorder::header() { return core_->header; }

void ResponseRecorder::WriteHeader(int status) { core_->WriteHeader(status); }

Status ResponseRecorder::Write(std::string_view data) {
  core_->Write(data);
  return Ok();
}

int ResponseRecorder::status() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->code;
}

bool ResponseRecorder::Reset() {
  core_->Reset();
  return true;
}

std::shared_ptr<AsyncReply> ResponseRecorder::Suspend() { return core_->Hold(core_); }

void ResponseRecorder::WhenDone(DoneFn fn) { core_->WhenDone(std::move(fn)); }

void ResponseRecorder::Wait() const {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->holds == 0; });
}

int ResponseRecorder::code() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  // A reply that wrote nothing counts as 200.
  return core_->code == 0 ? 200 : core_->code;
}

Headers ResponseRecorder::sent_header() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Before anything is sent, the live headers are reported.
  return core_->sent ? core_->snapshot : core_->header;
}

std::string ResponseRecorder::body() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->body;
}

}  // namespace tarvel::base
