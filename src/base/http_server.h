// The HTTP/1.1 server under the hub. It accepts connections on the shared network
// threads, reads each request's header and whole body there (with a time-out for the
// header and size limits checked while reading: a body over max_body_bytes is answered
// 413 without being read to the end) and then runs the handler on a thread of its
// own from a bounded pool that grows on demand, so slow handlers (long polls, calls that
// last minutes) never hold up quick ones. Idle keep-alive connections cost no thread.
//
// While a handler runs, the connection is watched: when the client goes away, the
// request's Context is cancelled; Stop cancels every request's Context. Replies are
// buffered and sent with a Content-Length when the handler ends; a handler that flushes
// (or writes a lot) streams the reply in chunks. Handlers may take over the connection
// as a WebSocket with ResponseWriter::Upgrade.
//
// Thread-safe. The handler runs on many threads at once.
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
  // Reading the body of one request.
  std::chrono::milliseconds body_timeout{120000};
  // One write of the reply to the client.
  std::chrono::milliseconds write_timeout{120000};
  std::size_t max_header_bytes = 1 << 20;
  // Larger bodies are answered 413 without being read to the end.
  std::uint64_t max_body_bytes = 64ull << 20;
  // Handler threads: kept while idle, and the most at once (requests wait beyond it).
  std::size_t min_threads = 4;
  std::size_t max_threads = 2048;
  std::chrono::milliseconds thread_idle{30000};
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

  // Stops accepting, cancels every request's Context, closes every connection and waits
  // until every handler has returned. Safe to call twice.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::base
