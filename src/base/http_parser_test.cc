/*
 * Checks the request parser two ways: whole connection buffers through ParseConnection, compared
 * against a table of expected refusals and requests, and a request arriving one byte at a time,
 * which shows the parser stopping at the end of the header and leaving the next request's bytes
 * alone.
 */
#include "base/http_parser.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TEST(HttpRequestParser, ConnectionsOfRequests) {
  struct Case {
    std::string name;
    std::string bytes;
    int refusal;
    std::vector<std::string> requests;  // "METHOD path query body keep"
  } cases[] = {
      {"pipelined", "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", 0,
       {"GET /a x=1  keep", "GET /b   keep"}},
      {"length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 0, {"POST /p  hello keep"}},
      {"chunked body",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0,
       {"POST /p  abcde keep"}},
      {"escaped path", "GET /a%20b/%2F HTTP/1.1\r\nHost: h\r\n\r\n", 0, {"GET /a b//   keep"}},
      {"absolute form", "GET http://h:1/x/y?q HTTP/1.1\r\nHost: h\r\n\r\n", 0, {"GET /x/y q  keep"}},
      {"close ends the connection", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0,
       {"GET /a   close"}},
      {"http/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", 0, {"GET /a   close"}},
      {"garbage", "NOT HTTP\r\n\r\n", 400, {}},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", 505, {}},
      {"field too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n", 431, {}},
      {"header too large", "GET / HTTP/1.1\r\n" + std::string(3000, 'X') + ": 1\r\n\r\n", 431, {}},
      {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", 413, {}},
      {"cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400, {}},
      {"second one refused", "GET /a HTTP/1.1\r\n\r\nGET\r\n\r\n", 400, {"GET /a   keep"}},
  };
  HttpLimits limits;
  // The header limit is set just above the 64 KiB field case, so that case is refused by the
  // per-field limit (5 + 65536 bytes is at least 65536) rather than by the header size, and a body
  // limit of 1000 makes the declared 2000 bytes a 413.
  limits.max_header_bytes = 2048 + 65536 + 100;
  limits.max_body_bytes = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits l = limits;
    // Here a 3000-byte field name passes the field limit (3001 is under 65536) but passes 2048
    // header bytes, so the 431 comes from the header limit.
    if (c.name == "header too large") l.max_header_bytes = 2048;
    // Starting at -1 proves ParseConnection writes 0 when nothing is refused.
    int refusal = -1;
    std::vector<ParsedRequest> got = ParseConnection(c.bytes, l, &refusal);
    EXPECT_EQ(refusal, c.refusal);
    std::vector<std::string> seen;
    for (const ParsedRequest& r : got)
      seen.push_back(r.request.method + " " + r.request.path + " " + r.request.raw_query + " " + r.body + " " +
                     (r.keep_alive ? "keep" : "close"));
    EXPECT_EQ(seen, c.requests);
  }
}

// Arriving a byte at a time (what is not used is offered again with what follows), the
// parser stops at the end of the header so that the caller decides about the body, and
// never takes bytes of the next request.
TEST(HttpRequestParser, HeaderFirstThenTheBody) {
  std::string bytes = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabcGET";
  HttpRequestParser p;
  std::size_t at = 0, arrived = 0;
  // Each pass offers the unused tail plus one more byte; at moves only when Feed takes the whole
  // header at once.
  while (!p.header_done() && arrived < bytes.size()) {
    ++arrived;
    at += p.Feed(std::string_view(bytes).substr(at, arrived - at));
    EXPECT_TRUE(p.started());
  }
  ASSERT_TRUE(p.header_done());
  // Exactly the header was used: the body and the next request's bytes remain.
  EXPECT_EQ(bytes.substr(at), "abcGET");
  EXPECT_TRUE(p.expects_continue());
  EXPECT_EQ(p.request().host, "h");
  EXPECT_EQ(p.request().content_length, 3);
  EXPECT_EQ(p.request().headers.Get("content-length"), "3");
  EXPECT_TRUE(p.body().empty());
  // Feed takes the three body bytes and stops at the message's end, leaving "GET" untouched.
  at += p.Feed(std::string_view(bytes).substr(at));
  EXPECT_TRUE(p.done());
  EXPECT_EQ(p.body(), "abc");
  EXPECT_EQ(bytes.substr(at), "GET");
  p.Next();
  // Next starts a fresh request, so nothing counts as offered yet.
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.Feed("GET"), 0u);  // a header is taken only whole
  EXPECT_TRUE(p.started());
  EXPECT_FALSE(p.header_done());
}

}  // namespace
}  // namespace tarvel::base
