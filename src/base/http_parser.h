// The reading side of one HTTP/1.1 server connection, without the socket: bytes go in,
// requests come out. The HTTP server feeds it what arrives; tests and fuzz targets feed
// it byte buffers (ParseConnection drives it over a whole buffer the way a connection
// does).
//
// A request is read in two steps. Feed takes bytes until the request header is complete
// (header_done; the Request is then filled in: method, target, decoded path, query,
// headers, host, content length), then, after the caller has decided how much of the
// body it wants, body bytes (chunked or with a length) into body() until the message
// ends (done). Feed never takes bytes of the next request: call Next to start it.
//
// Refusals are statuses to answer, after which the connection closes: 400 for a
// malformed request, 413 for a declared body over max_body_bytes, 431 for a header over
// max_header_bytes or a single field (name and value) of max_field_bytes or more, 501
// for a transfer coding other than chunked, 505 for a version other than 1.0 and 1.1.
//
// Not thread-safe: one connection's parser is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace tarvel::base {

struct HttpLimits {
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_field_bytes = 64 << 10;
  std::uint64_t max_body_bytes = 64ull << 20;
};

class HttpRequestParser {
 public:
  explicit HttpRequestParser(HttpLimits limits = {});
  ~HttpRequestParser();
  HttpRequestParser(const HttpRequestParser&) = delete;
  HttpRequestParser& operator=(const HttpRequestParser&) = delete;

  // Takes bytes of the connection and returns how many it used: all of them, or fewer
  // when the header or the message ended within data (the rest belongs to what comes
  // next), the request was refused, or the header is not complete yet (it is parsed
  // whole: offer the unused bytes again together with what arrives next).
  std::size_t Feed(std::string_view data);
  // The connection ended (no more bytes will come). A request cut short is refused as
  // malformed unless nothing of it had arrived.
  void End();

  bool started() const;      // some byte of the current request has been offered
  bool header_done() const;  // the header is complete and request() filled in
  bool done() const;         // the whole message has been read
  // 0 while all is well, else the status to answer (see above).
  int refusal() const;

  // The request, once header_done. Its body is not set here; see body().
  Request& request();
  // Body bytes read so far and not yet taken.
  std::string& body();
  // Body bytes read so far in all.
  std::uint64_t body_read() const;
  // Whether the connection may carry another request after this one (HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "Connection: keep-alive").
  bool keep_alive() const;
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue() const;
  // HTTP version times ten: 10 or 11.
  int version() const;

  // Starts the next request on the same connection.
  void Next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request of ParseConnection: the request, its body, and whether the connection
// could carry another.
struct ParsedRequest {
  Request request;
  std::string body;
  bool keep_alive = false;
};

// Parses bytes as one connection's stream of requests, taking every body whole. Stops
// at the first refusal (its status in *refusal, else 0) or at a request cut short.
std::vector<ParsedRequest> ParseConnection(std::string_view bytes, const HttpLimits& limits, int* refusal);

}  // namespace tarvel::base
