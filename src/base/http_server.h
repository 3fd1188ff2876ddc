// The HTTP/1.1 server under the hub.
//
// Threads. Connections are accepted, read and written asynchronously on the network
// threads (async.h): one per core, each with its own event loop, and a connection stays
// on the thread that accepted it for its whole life, so its reads, writes and timers
// never cross threads and no lock is shared between connections. No thread is held by
// an idle keep-alive connection, a request waiting for its body, a suspended reply or an
// upgraded WebSocket. Handlers that may block run on the server's bounded worker pool
// (HttpServerOptions below); each hand-over is one queue push there and one post back to
// the connection's own loop.
//
// A request. The server reads the header (within header_timeout of the connection's start
// or of the first byte of a later request; fields of max_field_bytes or more, and headers
// over max_header_bytes, answer 431), then calls the handler:
// - a handler made with NonBlocking (http.h) runs on the network thread at once, before
//   any of the body is read; it routes, checks, answers quick requests itself and calls
//   ResponseWriter::Proceed for the rest, which reads the body up to the route's limit
//   (within body_timeout) and then runs the rest on a worker thread;
// - any other handler runs through Proceed with the default ProceedOptions (a worker thread,
//   the first 64 KiB of the body read before it starts).
// A body over max_body_bytes is answered 413 without being read, with the hub's JSON
// error document (code "too_large", the limit in its message). A request whose body is
// not read to its end (refused before it, or cut at a limit) ends its connection after
// the reply; the server reads at most 64 KiB more while it lets the client see the
// reply (a lingering close), never the rest of a large body.
//
// Replies are buffered and sent with a Content-Length when the handler ends; a handler
// that flushes (or writes a lot) streams the reply in chunks. On a worker thread a flush
// waits for the client to take the bytes (write_timeout); on a network thread and through
// an AsyncReply it never waits. A crash in a handler is answered 500 when nothing of the
// reply has gone out, else the reply is cut off (Abort). While a handler runs, the
// connection is watched: when the client goes away, the request's Context is cancelled.
//
// Limits. At most max_connections connections (upgraded ones included) are open at
// once; past it a new connection is closed at once and counted in Stats::refused.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http.h"
#include "base/log.h"
#include "base/result.h"

namespace tarvel::base {

struct HttpServerOptions {
  // Where to listen; port 0 takes a port the system picks.
  std::string host = "127.0.0.1";
  int port = 0;
  // From the connection's start (or the first byte of a later request) to the end of
  // the request header.
  std::chrono::milliseconds header_timeout{5000};
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Reading the body of one request (each part a handler waits for).
  std::chrono::milliseconds body_timeout{120000};
  // One write of the reply to the client.
  std::chrono::milliseconds write_timeout{120000};
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_field_bytes = 64 << 10;
  // Larger bodies are answered 413 (see above) without being read.
  std::uint64_t max_body_bytes = 64ull << 20;
  // Open connections at most; new ones past it are closed at once.
  std::size_t max_connections = 10000;
  // The worker pool for handlers that may block: threads kept while idle, the most at
  // once, how long an idle thread beyond min_threads stays, and how many requests may
  // wait for a thread (beyond it they are answered 503).
  std::size_t min_threads = 4;
  std::size_t max_threads = 64;
  std::chrono::milliseconds thread_idle{30000};
  std::size_t queue_limit = 4096;
  Logger log = Logger(DiscardSink());
};

class HttpServer {
 public:
  // Binds, listens and starts serving handler.
  static Result<std::unique_ptr<HttpServer>> Listen(HttpServerOptions options, Handler handler);
  ~HttpServer();

  int port() const;
  // "host:port" as bound, for URLs ("http://" + address()).
  std::string address() const;

  struct Stats {
    std::int64_t open = 0;        // connections open now, upgraded ones included
    std::int64_t accepted = 0;    // connections taken in since the start
    std::int64_t refused = 0;     // connections closed at once: past max_connections
    std::int64_t bytes_read = 0;  // bytes received from clients since the start
    std::int64_t workers = 0;     // worker threads alive now
  };
  Stats stats() const;

  // Stops accepting, cancels every request's Context (upgraded streams see their
  // request's Context end and close), closes idle connections, gives the others a few
  // seconds to end on their own, then closes them, and waits until every handler on the
  // worker pool has returned. Safe to call twice.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The figures of every HttpServer of the process added up (for the runtime figures).
HttpServer::Stats HttpServerTotals();

}  // namespace tarvel::base
