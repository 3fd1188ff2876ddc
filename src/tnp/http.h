// HTTP exchanges carried on node-protocol streams of service "http", one stream per
// exchange. The request head travels as the stream's OPEN meta, a JSON object
// {"m": method, "u": request target, "o": Host, "h": {name: [values]}}, and the request
// body as stream data. The serving side answers with a response head (a 4-byte
// big-endian length, then JSON {"s": status, "h": header, "r": raw}) and the body. In
// raw mode ("r": true, status 0) a complete HTTP/1.1 response follows instead: that is
// how a handler that takes the connection over (Hijack) answers, for example a
// WebSocket upgrade. A 101 answer turns the stream into a two-way byte pipe.
//
// Transport is the client side: it opens the stream on the session its session
// function picks for the request's host. ServeHTTP is the server side: it turns an
// accepted stream into an ordinary request for a handler.
//
// Thread-safe: a Transport may be shared; one exchange's body is read by one thread
// while its request body is copied by another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/netconn.h"
#include "base/result.h"
#include "tnp/session.h"

namespace tarvel::tnp {

inline constexpr std::size_t kMaxResponseHead = 1 << 20;

// The body of a response read from a stream. Close ends the exchange: before the end of
// a plain body it resets the stream with "closed early"; an upgraded body resets it
// with "closed". Close always succeeds and may be called more than once.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Up to n bytes, 0 at the end.
  virtual Result<std::size_t> Read(char* p, std::size_t n) = 0;
  // Only an upgraded (101) body is writable.
  virtual Status Write(std::string_view p);
  virtual void Close() = 0;
};

struct ClientRequest {
  base::Context ctx = base::Context::Background();
  std::string method = "GET";
  std::string url_host;  // the host of the request URL, which picks the session
  std::string target = "/";  // path and query as on a request line
  std::string host;          // the Host header's value
  base::Headers headers;
  std::shared_ptr<base::BodySource> body;  // nullptr: no body
};

struct ClientResponse {
  int status = 0;
  std::string status_text;  // "200 OK"
  std::string proto = "HTTP/1.1";
  base::Headers headers;
  std::int64_t content_length = -1;  // -1: not given
  std::shared_ptr<ResponseBody> body;
};

class Transport {
 public:
  // The session to the request URL's host.
  std::function<Result<SessionPtr>(const base::Context&, std::string_view host)> session;
  // The stream's priority; 1 for every request when unset.
  std::function<Priority(const ClientRequest&)> priority;

  // Sends the request and reads the response head. The request body is copied by a
  // thread of its own; cancelling req.ctx resets the stream with "cancelled". Session
  // and Open errors come back unchanged; a bad response head resets the stream with
  // "bad response", an unreadable raw response with "bad raw response".
  Result<ClientResponse> RoundTrip(ClientRequest req) const;
};

// What a handler served by ServeHTTP may take its connection over through: cast the
// ResponseWriter with dynamic_cast. Fails with "tnp: response already started" once the
// head is out. After 101 (WriteHeader) the client sees a 101 head; otherwise the taker
// writes a complete HTTP/1.1 response itself. Closing the connection half-closes the
// stream and resets it with "closed" a second later.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual Result<base::NetConnPtr> Hijack() = 0;
};

// A stream presented as a network connection: Close sends FIN and resets the stream
// with "closed" a second later; deadlines are ignored.
base::NetConnPtr StreamNetConn(StreamPtr st);

// Serves one accepted "http" stream with handler; wrap (optional) may change the request
// first. Returns when the handler has returned and the response is finished.
void ServeHTTP(const StreamPtr& st, const base::Handler& handler,
               const std::function<void(base::Request&)>& wrap = nullptr);

// One response head, written with one Write, and its reader. A head over 1 MiB is
// refused with "tnp: response head too large".
struct ResponseHeadFields {
  int status = 0;
  base::Headers headers;
  bool raw = false;
};
Status WriteHead(Stream& st, int status, const base::Headers& headers, bool raw);
Result<ResponseHeadFields> ReadHead(Stream& st);

// The JSON of a request head ({"m","u","o","h"}).
std::string EncodeRequestHead(std::string_view method, std::string_view target, std::string_view host,
                              const base::Headers& headers);

}  // namespace tarvel::tnp
