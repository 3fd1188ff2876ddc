/*
 * Parses an HTTP/1.x response head from the start of a buffer. It finds the blank line that ends
 * the head, answers nullopt while that line is missing and the buffer is within max_bytes, then
 * splits the head into the status line and header fields and derives chunked and content_length
 * from those fields.
 */
#include "base/http_response_head.h"

#include <charconv>

namespace tarvel::base {

namespace {

Error Malformed(std::string_view what) { return Error("malformed HTTP response: " + std::string(what)); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::optional<ResponseHead>> ParseResponseHead(std::string_view bytes, std::size_t* used,
                                                      std::size_t max_bytes) {
  // The earlier of a CRLF blank line and a bare LF one ends the head: "HTTP/1.1 200 OK\n\n" gives
  // end 15, sep 2 and *used 17.
  std::size_t end = bytes.find("\r\n\r\n");
  std::size_t sep = 4;
  if (std::size_t lf = bytes.find("\n\n"); lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
    end = lf;
    sep = 2;
  }
  if (end == std::string_view::npos) {
    if (bytes.size() > max_bytes) return Error("HTTP response head too large");
    return std::optional<ResponseHead>();
  }
  // The head together with its blank line must fit in max_bytes.
  if (end + sep > max_bytes) return Error("HTTP response head too large");
  *used = end + sep;
  std::string_view head = bytes.substr(0, end);
  ResponseHead r;
  bool first = true;
  // first keeps the loop running on an empty head, so it is rejected as a bad status line.
  while (!head.empty() || first) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // The status line must read "HTTP/1.x SSS", with an optional space and reason after it;
      // "HTTP/1.1 200" is the shortest accepted, at 12 bytes.
      if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12 || line[8] != ' ') return Malformed("bad status line");
      r.proto = std::string(line.substr(0, 8));
      std::string_view code = line.substr(9, 3);
      // Exactly three characters must parse as one number from 100 to 999, so "-12" and "2x0"
      // fail.
      auto [p, ec] = std::from_chars(code.data(), code.data() + 3, r.status);
      if (ec != std::errc() || p != code.data() + 3 || r.status < 100 || r.status > 999 ||
          (line.size() > 12 && line[12] != ' '))
        return Malformed("bad status code");
      if (line.size() > 13) r.reason = std::string(line.substr(13));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed("bad header line");
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return Malformed("bad header name");
    r.headers.Add(name, Trim(line.substr(colon + 1)));
  }
  for (const auto& v : r.headers.Values("Transfer-Encoding"))
    if (AsciiEqualFold(Trim(v), "chunked")) r.chunked = true;
  // Content-Length is ignored when the body is chunked; otherwise the whole value must be digits,
  // so "5 " or "-1" is rejected.
  if (std::string cl = r.headers.Get("Content-Length"); !cl.empty() && !r.chunked) {
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || p != cl.data() + cl.size() || n < 0) return Malformed("bad Content-Length");
    r.content_length = n;
  }
  return std::optional<ResponseHead>(std::move(r));
}

}  // namespace tarvel::base
