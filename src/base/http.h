// The transport-neutral face of an HTTP exchange. A Handler gets a Request and a
// ResponseWriter and knows nothing of sockets: the network server (http_server.h) gives
// it a writer over a connection, and in-process callers (the lab's owner requests, the
// assistant's calls of the hub's own routes) give it a ResponseRecorder that keeps the
// reply in memory. The same handler chain therefore runs both ways.
//
// A Request carries typed values (RequestKey) that only code holding the key can set or
// read. No header or byte from the network can produce them, so a value such as "this
// request was issued in process by the lab" is trustworthy exactly because a network
// client has no way to set it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarvel::base {

class WebSocket;
struct WebSocketOptions;
class ResponseWriter;
struct Request;
class WorkerPool;

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Header fields in arrival order. Names compare without regard to case; Set replaces
// every field of that name.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // Room for n fields without growing.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when a and b are equal without regard to ASCII case (header names and tokens).
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Service Unavailable"), "" for unknown codes.
std::string_view StatusText(int status);

// A private key of a request value. Define one as a static object in the file that owns
// the value; its address is the identity.
template <typename T>
struct RequestKey {
  const char* name;
};

// Where a request's body comes from. Read fills up to n bytes and returns how many it
// wrote; 0 means the body has ended.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// One HTTP request. Plain data; a handler may copy it (for example to serve another
// path) and the copy shares the body source and the values.
struct Request {
  std::string method = "GET";
  std::string target = "/";    // the raw request target: path and query as sent
  std::string path = "/";      // the decoded path
  std::string raw_path = "/";  // the path as sent, still escaped
  std::string raw_query;       // after "?", without it
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;            // the Host header
  std::string remote_addr;     // "ip:port" of the peer; "" in process
  bool tls = false;            // arrived over TLS
  std::int64_t content_length = -1;  // -1 when unknown
  Context ctx = Context::Background();  // ends when the client goes away or the server stops
  std::shared_ptr<BodySource> body;     // nullptr for no body

  // Wildcard values of the route that matched, set by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  // The value of the route wildcard {name}, or "".
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter, decoded, or "".
  std::string Query(std::string_view name) const;
  // True when the query has the parameter (even with an empty value).
  bool HasQuery(std::string_view name) const;

  // Reads the body up to limit bytes; a longer body is returned cut at the limit and
  // the rest stays unread. A network failure is an error.
  Result<std::string> ReadBody(std::size_t limit);

  // Who answers a crash (an exception) of a stage that runs after the handler chain has
  // returned (ResponseWriter::Proceed): called with the reply's writer, the request and
  // the exception's text. The crash-recovery step of the chain sets it; without it the
  // server answers 500 itself.
  using CrashAnswer = std::function<void(ResponseWriter&, Request&, std::string_view what)>;
  std::shared_ptr<const CrashAnswer> on_crash;

  // Where blocking work on behalf of this request runs (RunBlocking): the worker pool of
  // the server that read it, which its Stop waits for; null for requests made in process.
  std::shared_ptr<WorkerPool> workers;

  template <typename T>
  void SetValue(const RequestKey<T>& key, T value) {
    values_[&key] = std::make_shared<T>(std::move(value));
  }
  // The value stored under key, or nullptr.
  template <typename T>
  const T* Value(const RequestKey<T>& key) const {
    auto it = values_.find(&key);
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::map<const void*, std::shared_ptr<const void>> values_;
};

// Runs fn on req.workers (the shared pool for requests made in process), for blocking
// work that a stream started by the request needs (a stream holds no thread of its own).
// False, with fn not run, when that pool's queue is full or it has stopped.
bool RunBlocking(const Request& req, std::function<void()> fn);

// Percent-decoding of a URL path ("+" stays "+"); bad escapes are kept as they are.
std::string UnescapePath(std::string_view raw);

// Fills target, raw_path, raw_query and path of req from a request target as sent; an
// absolute-form target ("http://host/path") names the path after the authority.
void SetTarget(Request& req, std::string_view target);

// Builds a request for in-process use: parses target into path and query.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// How the rest of a request runs once the server has read its body (Proceed).
struct ProceedOptions {
  // Bytes of the body read before the rest runs (the route's own limit). A blocking
  // stage that asks for more reads the rest as it asks, holding its worker thread while
  // the bytes arrive; for a non-blocking stage the body ends here.
  std::size_t body_limit = 64 * 1024;
  // True: the rest may block (files, outgoing calls, locks held long, CPU-heavy work)
  // and runs on a worker thread. False: it is short and runs where the request was read.
  bool blocking = true;
};

class AsyncReply;
class WsStream;
class NetConn;

// A connection taken over whole (ResponseWriter::TakeOver): the socket, and the bytes the
// server had already read past the request (pipelined data that belongs to the taker).
struct TakenConn {
  std::shared_ptr<NetConn> conn;
  std::string buffered;
};

// The reply side. Headers may change until WriteHeader (or the first Write, which sends
// 200) sends them; later changes are ignored. Write errors mean the client went away;
// most handlers ignore them.
//
// Where a handler runs. The hub's handler chain starts on the network thread that read
// the request header (see NonBlocking below), before the body has been read. Quick
// steps (routing, the route guard, replies from memory) run there; a step whose rest
// may block, or that needs the body, calls Proceed, which reads the body without
// holding any thread and then runs the rest on a worker thread. In-process writers
// (ResponseRecorder) run everything on the caller's thread.
//
// Finishing later. A handler may return before its reply is complete: Suspend gives a
// hold on the reply (an AsyncReply) that any thread or timer finishes later, without a
// thread waiting meanwhile. The reply is complete once the handler has returned and
// every hold has been finished; until then the Request passed to the handler stays
// valid (for an upgrade: until the stream ends), and its Context ends when the client
// goes away or the server stops.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (streaming replies, long polls).
  virtual Status Flush() = 0;
  // The status sent, or 0 while nothing is sent.
  virtual int status() const = 0;
  // Ends a reply that broke off part-way: once anything was sent, the connection closes
  // without the rest of the body (no closing chunk), so the client cannot take what it
  // got for the whole reply. Before anything was sent, and for writers without a
  // connection, it does nothing.
  virtual void Abort() {}
  // Forgets the status, headers and body written so far, when none of it has reached
  // the connection yet, and returns true; the reply can then be written anew. Returns
  // false (and changes nothing) once part of the reply has gone out: only Abort is left.
  virtual bool Reset() = 0;

  // Reads the body up to o.body_limit, then runs next(w, req) with a writer for the same
  // reply: on a worker thread when o.blocking, else on the network thread. Returns at
  // once (next runs later) when called on a network thread; elsewhere (a worker thread,
  // an in-process request) next runs before Proceed returns. A crash in next is answered
  // by req.on_crash when set, else by the server (500). When the server's workers are
  // all busy and its queue is full, the request is answered 503 instead.
  virtual void Proceed(Request& req, const ProceedOptions& o, Handler next);

  // Takes a hold on the reply (see above). Writing through the hold and through this
  // writer reaches the same reply; use one of them at a time.
  virtual std::shared_ptr<AsyncReply> Suspend() = 0;

  // Runs fn once the reply is complete: at once when it already is (no hold is open and,
  // for a network reply, the handler has returned), else on the thread that completes it.
  // fn gets the status the reply went out with: 200 when the handler set none, 101 for
  // an upgrade.
  using DoneFn = std::function<void(int status)>;
  virtual void WhenDone(DoneFn fn) = 0;

  // Takes over the connection as a WebSocket: checks the upgrade request, answers 101
  // and returns the connection. On a refused upgrade the writer has answered (400, 403
  // or 426) and an error is returned. Writers that have no connection answer 501. Blocks
  // until the handshake ends: only for a blocking stage (a worker thread); a network
  // thread uses UpgradeStream.
  virtual Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req, const WebSocketOptions& options);

  // The asynchronous form of Upgrade (websocket.h, WsStream): checks the request the same
  // way and returns the stream at once; the 101 answer goes out first, before anything
  // the stream sends. Never blocks; may be called on any thread. The request stays
  // valid, and its Context live, until the stream ends.
  virtual Result<std::shared_ptr<WsStream>> UpgradeStream(const Request& req, const WebSocketOptions& options);

  // Takes the connection over raw, for a protocol of the handler's own: nothing of the
  // reply has gone out and nothing will; the taker writes every byte from here on and
  // closes the connection. The request stays valid until the handler returns, which ends
  // the request. Only for a blocking stage of a request without a body; fails (writing
  // nothing) once the reply has begun, and on writers without a connection.
  virtual Result<TakenConn> TakeOver();
};

// A hold on a reply that is finished later (ResponseWriter::Suspend), and a writer for
// that reply. Use it from one thread at a time (any thread; hand it over through
// something that orders the calls, such as a queue, a post or a lock). No call blocks:
// Write buffers, Flush hands what is buffered to the connection. Finish ends the hold;
// dropping the last reference to an unfinished hold finishes it.
class AsyncReply : public ResponseWriter {
 public:
  // Ends this hold. Once the handler has returned and every hold is finished, the
  // reply is complete: what is buffered goes out and the connection serves its next
  // request. Later calls of Finish do nothing; writes after it are ignored.
  virtual void Finish() = 0;
};

// Handler kinds that the HTTP server and the route table recognise by their type
// (std::function::target); both are ordinary Handlers for everyone else.
//
// NonBlocking: a handler that may run on the network thread that read the request,
// because it calls Proceed (or Suspend) for whatever may block. HttpServer::Listen runs
// such a handler where the request was read; any other handler it runs through
// Proceed with the default ProceedOptions (on a worker, after the first 64 KiB of the body).
struct NonBlockingHandler {
  Handler next;
  void operator()(ResponseWriter& w, Request& req) const { next(w, req); }
};
Handler NonBlocking(Handler h);

// Guarded: a handler in two stages. check runs where the request was read, before any
// of the body is read; it answers and returns false to refuse, or returns true to let
// next run. The route table runs check, then Proceed with next, so a refused request's
// body is never read.
struct GuardedHandler {
  std::function<bool(ResponseWriter&, Request&)> check;
  Handler next;
  void operator()(ResponseWriter& w, Request& req) const {
    if (check(w, req)) next(w, req);
  }
};
Handler Guarded(std::function<bool(ResponseWriter&, Request&)> check, Handler next);

// A ResponseWriter that keeps the reply in memory, for in-process calls and tests. Holds
// (Suspend) write into the same reply from any thread; Wait blocks until every hold has
// finished. Copies share the one reply.
class ResponseRecorder : public ResponseWriter {
 public:
  ResponseRecorder();
  Headers& header() override;
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override { return Ok(); }
  int status() const override;
  bool Reset() override;
  std::shared_ptr<AsyncReply> Suspend() override;
  void WhenDone(DoneFn fn) override;

  // Blocks until no hold is open (at once when none was taken).
  void Wait() const;

  // The status of the reply, 200 when the handler wrote nothing.
  int code() const;
  // Headers as they were when the status was sent (or now, when nothing was sent).
  Headers sent_header() const;
  std::string body() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarvel::base
