// The reading side of an HTTP/1.x response head, without the socket: the status line
// and header fields at the start of a byte buffer. The request side is in
// http_parser.h; this is for clients that read a response from a byte stream of their
// own (a response carried through a tunnel stream).
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace tarvel::base {

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int status = 0;
  std::string reason;  // as sent, may be empty
  Headers headers;
  std::int64_t content_length = -1;  // -1 when the header gives none
  bool chunked = false;              // Transfer-Encoding: chunked
};

// Parses the head at the start of bytes. nullopt while the blank line that ends it has
// not arrived (and bytes are still under max_bytes); *used gets the head's length with
// its blank line. Errors: "malformed HTTP response" (with what is wrong) and "HTTP
// response head too large".
Result<std::optional<ResponseHead>> ParseResponseHead(std::string_view bytes, std::size_t* used,
                                                      std::size_t max_bytes = 1 << 20);

}  // namespace tarvel::base
