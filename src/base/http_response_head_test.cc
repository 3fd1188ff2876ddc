/*
 * Tests ParseResponseHead, which turns the start of a byte string into a status line, headers and
 * body framing, and stores in `used` how many bytes the head took. A head without its closing
 * blank line parses as ok but holds no value. Malformed input, and a head longer than the optional
 * size limit, fail with a fixed message.
 */
#include "base/http_response_head.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TEST(ResponseHead, ParsesStatusHeadersAndFraming) {
  std::string bytes =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection:  Upgrade \r\n"
      "X-A: 1\r\nX-A: 2\r\n\r\nrest";
  std::size_t used = 0;
  // `used` ends just past the blank line, so the remainder is "rest".
  auto r = ParseResponseHead(bytes, &used);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ResponseHead& h = **r;
  EXPECT_EQ(h.proto, "HTTP/1.1");
  EXPECT_EQ(h.status, 101);
  EXPECT_EQ(h.reason, "Switching Protocols");
  // Header lookup ignores case, and values lose their surrounding spaces ("  Upgrade " becomes
  // "Upgrade").
  EXPECT_EQ(h.headers.Get("connection"), "Upgrade");
  EXPECT_EQ(h.headers.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  // -1 means the head declared no Content-Length.
  EXPECT_EQ(h.content_length, -1);
  EXPECT_EQ(bytes.substr(used), "rest");

  auto cl = ParseResponseHead("HTTP/1.0 204\r\nContent-Length: 0\r\n\r\n", &used);
  ASSERT_TRUE(cl.ok() && cl->has_value());
  EXPECT_EQ((*cl)->status, 204);
  EXPECT_EQ((*cl)->reason, "");
  EXPECT_EQ((*cl)->content_length, 0);
  // Chunked framing wins: the Content-Length of 9 is dropped and left at -1.
  auto ch = ParseResponseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", &used);
  ASSERT_TRUE(ch.ok() && ch->has_value());
  EXPECT_TRUE((*ch)->chunked);
  EXPECT_EQ((*ch)->content_length, -1);
}

TEST(ResponseHead, IncompleteAndMalformedHeads) {
  std::size_t used = 0;
  auto part = ParseResponseHead("HTTP/1.1 200 OK\r\nX: y\r\n", &used);
  ASSERT_TRUE(part.ok());
  EXPECT_FALSE(part->has_value());
  struct Case {
    std::string bytes;
    const char* err;
  } cases[] = {
      {"HTTP/2 200 OK\r\n\r\n", "malformed HTTP response: bad status line"},
      {"NOT HTTP\r\n\r\n", "malformed HTTP response: bad status line"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response: bad status code"},
      {"HTTP/1.1 200OK\r\n\r\n", "malformed HTTP response: bad status code"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed HTTP response: bad header line"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "malformed HTTP response: bad header name"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "malformed HTTP response: bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(100, 'v'), "HTTP response head too large"},
  };
  for (const auto& c : cases) {
    // The 64-byte limit applies only to the last case, whose unfinished head runs past 64 bytes.
    auto r = ParseResponseHead(c.bytes, &used, 64);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().message(), c.err) << c.bytes;
  }
}

}  // namespace
}  // namespace tarvel::base
