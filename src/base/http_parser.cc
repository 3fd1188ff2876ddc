/*
 * Runs Boost.Beast's request parser over raw connection bytes and keeps the message in the
 * project's Request rather than Beast's own fields. Feed pushes bytes into Impl, whose callbacks
 * fill in the method, target, headers and body, and whose Fail turns a Beast error into the status
 * kept in refusal. Once refusal is non-zero, Feed, End and the state queries treat the request as
 * finished badly. Callers move request() and body() out before Next rebuilds Impl, and
 * ParseConnection chains these calls over one buffer.
 */
#include "base/http_parser.h"

#include <new>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace tarvel::base {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's parser with the message kept in the project's own Request: no field container
// of its own (whose size limits throw), body bytes appended to one string.
struct HttpRequestParser::Impl : bhttp::basic_parser<true> {
  explicit Impl(HttpLimits l) : limits(l) {
    Configure();
    req.headers.Reserve(8);
  }

  void Configure() {
    // Beast's header_limit takes a 32-bit count, so a larger max_header_bytes is clamped to
    // UINT32_MAX instead of wrapping to a small value.
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    body_limit(limits.max_body_bytes);
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    // The version comes as a number times ten, so only 10 and 11 pass; anything else becomes
    // bad_version, which Fail answers with 505.
    if (version != 10 && version != 11) {
      ec = bhttp::error::bad_version;
      return;
    }
    req.method = std::string(method);
    SetTarget(req, std::string_view(target.data(), target.size()));
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    ver = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    // Name plus value at or above max_field_bytes is refused as header_limit (431): with the
    // default 64 KiB, a 5-byte name and a 65531-byte value already reach it.
    if (name_string.size() + value.size() >= limits.max_field_bytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    std::string_view n(name_string.data(), name_string.size());
    std::string_view v(value.data(), value.size());
    // Only the first Host field sets req.host; every field, Host included, still goes into
    // req.headers.
    if (name == bhttp::field::host && req.host.empty()) req.host = std::string(v);
    if (name == bhttp::field::expect && AsciiEqualFold(v, "100-continue")) expect = true;
    req.headers.Add(n, v);
  }

  void on_header_impl(beast::error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) req.content_length = static_cast<std::int64_t>(*length);
    else req.content_length = -1;
  }

  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    read += data.size();
    return data.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    // The running total is checked before appending, so a chunked body fails with body_limit (413)
    // as soon as a chunk would pass max_body_bytes: with a limit of 1000 and 998 bytes read, a
    // 3-byte chunk fails and none of it is kept.
    if (read + data.size() > limits.max_body_bytes) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    return on_body_impl(data, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  void Fail(const beast::error_code& ec) {
    // Every error not listed, a malformed start line or a message cut short among them, is
    // answered with 400.
    if (ec == bhttp::error::body_limit) refusal = 413;
    else if (ec == bhttp::error::header_limit) refusal = 431;
    else if (ec == bhttp::error::bad_version) refusal = 505;
    else if (ec == bhttp::error::bad_transfer_encoding) refusal = 501;
    else refusal = 400;
  }

  HttpLimits limits;
  Request req;
  std::string body;
  std::uint64_t read = 0;
  bool expect = false;
  bool offered = false;  // Feed has seen a byte of this request
  int ver = 11;
  int refusal = 0;
};

HttpRequestParser::HttpRequestParser(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
HttpRequestParser::~HttpRequestParser() = default;

std::size_t HttpRequestParser::Feed(std::string_view data) {
  Impl& p = *impl_;
  if (!data.empty()) p.offered = true;
  std::size_t used = 0;
  while (used < data.size() && p.refusal == 0 && !p.is_done()) {
    bool header_before = p.is_header_done();
    beast::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    // need_more means the header is still incomplete and nothing was used, so the caller offers
    // the same bytes again with more appended.
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      p.Fail(ec);
      break;
    }
    // Stop at the end of the header, so that the caller decides about the body.
    if (!header_before && p.is_header_done()) {
      // The length is set here so request() shows it as soon as header_done is true: the declared
      // length, -1 for chunked, 0 when neither is given.
      if (auto n = p.content_length()) p.req.content_length = static_cast<std::int64_t>(*n);
      else p.req.content_length = p.chunked() ? -1 : 0;
      break;
    }
    if (n == 0) break;
  }
  return used;
}

void HttpRequestParser::End() {
  Impl& p = *impl_;
  // With nothing reported as received, a request that was offered bytes is refused with 400, while
  // a connection that closed before a new request began ends with refusal 0.
  if (p.refusal != 0 || p.is_done()) return;
  if (!p.got_some()) {
    if (p.offered) p.refusal = 400;  // a header that never ended
    return;
  }
  beast::error_code ec;
  // put_eof ends the input; a message still short of its declared body fails, as with
  // Content-Length 10 and only "abc" sent, and Fail answers that with 400.
  p.put_eof(ec);
  if (ec) p.Fail(ec);
}

bool HttpRequestParser::started() const { return impl_->offered || impl_->got_some(); }
bool HttpRequestParser::header_done() const { return impl_->refusal == 0 && impl_->is_header_done(); }
bool HttpRequestParser::done() const { return impl_->refusal == 0 && impl_->is_done(); }
int HttpRequestParser::refusal() const { return impl_->refusal; }
Request& HttpRequestParser::request() { return impl_->req; }
std::string& HttpRequestParser::body() { return impl_->body; }
std::uint64_t HttpRequestParser::body_read() const { return impl_->read; }
bool HttpRequestParser::keep_alive() const { return impl_->is_header_done() && impl_->keep_alive(); }
bool HttpRequestParser::expects_continue() const { return impl_->expect; }
int HttpRequestParser::version() const { return impl_->ver; }

void HttpRequestParser::Next() {
  // A parser cannot be reset: a new one takes the old one's place, in its memory.
  HttpLimits limits = impl_->limits;
  // The pointer is released before the destructor runs so impl_ never owns a destroyed Impl, and
  // reset takes the new one built in the same storage with the old limits; the previous request
  // and body are gone afterwards.
  Impl* p = impl_.release();
  p->~Impl();
  impl_.reset(new (p) Impl(limits));
}

std::vector<ParsedRequest> ParseConnection(std::string_view bytes, const HttpLimits& limits, int* refusal) {
  std::vector<ParsedRequest> out;
  HttpRequestParser p(limits);
  if (refusal) *refusal = 0;
  int stalls = 0;
  for (;;) {
    std::size_t n = p.Feed(bytes);
    // The header's end takes one call that uses no byte; two in a row mean no progress.
    stalls = n == 0 ? stalls + 1 : 0;
    // Three calls in a row that used nothing, such as a header that never ends inside the buffer,
    // are answered with 400.
    if (stalls > 2) {
      if (refusal) *refusal = 400;
      return out;
    }
    bytes.remove_prefix(n);
    if (p.refusal() != 0) {
      if (refusal) *refusal = p.refusal();
      return out;
    }
    if (p.done()) {
      ParsedRequest r;
      // The request is copied and the body moved out because Next destroys both.
      r.request = p.request();
      r.body = std::move(p.body());
      r.keep_alive = p.keep_alive();
      out.push_back(std::move(r));
      // Without keep-alive any remaining bytes are ignored, as when a request carries Connection:
      // close.
      if (!out.back().keep_alive) return out;
      p.Next();
      continue;
    }
    if (n == 0 && bytes.empty()) {
      p.End();
      if (p.refusal() != 0 && refusal) *refusal = p.refusal();
      return out;
    }
  }
}

}  // namespace tarvel::base
