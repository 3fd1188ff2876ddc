/*
 * Checks how ToolName builds and cuts names, the order ProbePorts gives, and how Exchange reads
 * JSON and event-stream answers, words its errors and fills the headers and body it sends.
 * Exchange runs against Canned, an HttpClient that returns one preset reply and keeps every
 * request it is given, so each check can read back what was sent. Each Exchange case builds its
 * own Canned and starts from an empty session.
 */
#include "mcp/client.h"

#include <gtest/gtest.h>

#include "base/http.h"

namespace tarvel::mcp {
namespace {

// Answers every request with one canned reply and keeps the requests.
class Canned : public base::HttpClient {
 public:
  base::HttpResponse reply;
  std::vector<base::HttpRequest> seen;
  // Records the request, then returns a copy of the preset reply. The context is ignored, so
  // deadlines play no part here.
  base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    seen.push_back(req);
    return reply;
  }
};

// The status text comes from base::StatusText, so error messages read "<code> <reason>", as in
// "401 Unauthorized".
base::HttpResponse answer(int status, std::string type, std::string body) {
  base::HttpResponse r;
  r.status = status;
  r.status_text = std::string(base::StatusText(status));
  r.headers.Set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// Traced: "  A  B  " becomes "_A_B_", lower-cased to "_a_b_", trimmed to "a_b". The tool part
// keeps its case. "__" trims to an empty server part, which leaves "mcp__x". "mcp_s_" takes 6
// bytes, so 58 of the 80 't's fit in 64.
TEST(ToolName, ServerAndToolParts) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"Home Lab!", "get-status", "mcp_home_lab_get_status"},
      {"__", "x", "mcp__x"},
      {"  A  B  ", "Keep.Case..here", "mcp_a_b_Keep_Case_here"},
      {"s", std::string(80, 't'), "mcp_s_" + std::string(58, 't')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolName(c.server, c.tool), c.want) << c.server << " / " << c.tool;
    EXPECT_LE(ToolName(c.server, c.tool).size(), 64u);
  }
}

TEST(ProbePorts, TcpKeysSortedThenIngress) {
  // The key "3000/tcp" appears twice and "x/tcp" has no integer port, so it is dropped. The udp
  // key is dropped too. A null value still lists its key. Ingress 8099 is added last, and 8080 is
  // not added a second time.
  base::Json net = *base::ParseJson(R"({"8080/tcp":8080,"8080/udp":null,"3000/tcp":null,"x/tcp":1,"3000/tcp":2})");
  EXPECT_EQ(ProbePorts(net, 8099), (std::vector<int>{3000, 8080, 8099}));
  EXPECT_EQ(ProbePorts(net, 8080), (std::vector<int>{3000, 8080}));
  EXPECT_EQ(ProbePorts(base::Json(), 0), (std::vector<int>{}));
}

TEST(Exchange, AnswersAndFailures) {
  // The error keeps the first 300 bytes of the raw body and then trims them: 3 bytes of "  \n", 6
  // of "<html>" and 291 'x's make 300.
  const std::string html = "<html>" + std::string(10 << 10, 'x') + "</html>";
  // The cases: plain JSON; an event stream that skips a notification without an id and reads CRLF
  // lines with extra spaces; a stream with no answer; a 401 with HTML; a remote error, which gives
  // only its message; and text/plain.
  struct Case {
    base::HttpResponse reply;
    std::string result;  // the result as JSON, or
    std::string error;   // the error text
  } cases[] = {
      {answer(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"), R"({"ok":true})", ""},
      {answer(200, "text/event-stream; charset=utf-8",
              "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
              "event: message\r\ndata:  {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":2}} \r\n\r\n"),
       R"({"n":2})", ""},
      {answer(200, "text/event-stream", "data: {\"method\":\"x\"}\n\n"), "", "not an MCP answer"},
      {answer(401, "text/html", "  \n" + html), "", "401 Unauthorized: " + ("<html>" + std::string(291, 'x'))},
      {answer(200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"lamp is busy"}})"),
       "", "lamp is busy"},
      {answer(200, "text/plain", "hello"), "", "not an MCP answer"},
  };
  for (const Case& c : cases) {
    Canned http;
    http.reply = c.reply;
    std::string session;
    base::Result<base::Json> got =
        Exchange(http, base::Context::Background(), {"http://127.0.0.1:1/mcp", "", {}}, session, "tools/list",
                 base::Json::Object(), false);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.reply.body << ": " << got.error().message();
      EXPECT_EQ(*base::ToJson(*got), c.result);
    } else {
      ASSERT_FALSE(got.ok()) << c.reply.body;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The endpoint's own Accept replaces the standard one, leaving one value. The token becomes a
// Bearer header. Session "s-1" is sent and replaced by the reply's "s-2". With no params the body
// has no "params" member, and its id is 1.
TEST(Exchange, HeadersInOrderLaterReplacesEarlier) {
  Canned http;
  http.reply = answer(200, "application/json", R"({"result":{}})");
  http.reply.headers.Set("Mcp-Session-Id", "s-2");
  std::string session = "s-1";
  Endpoint at{"http://127.0.0.1:1/mcp", "tok", {{"X-Tarvel-Ingress", "key"}, {"Accept", "application/json"}}};
  ASSERT_TRUE(Exchange(http, base::Context::Background(), at, session, "ping", std::nullopt, false).ok());
  ASSERT_EQ(http.seen.size(), 1u);
  const base::HttpRequest& req = http.seen[0];
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(req.headers.Get("Accept"), "application/json");
  EXPECT_EQ(req.headers.Values("Accept").size(), 1u);
  EXPECT_EQ(req.headers.Get("X-Tarvel-Ingress"), "key");
  EXPECT_EQ(req.headers.Get("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(req.headers.Get("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(req.body, R"({"jsonrpc":"2.0","method":"ping","id":1})");
  EXPECT_EQ(session, "s-2");
  // A notification has no id and ends at the head, whatever the status.
  http.reply = answer(500, "text/plain", "boom");
  EXPECT_TRUE(Exchange(http, base::Context::Background(), at, session, "notifications/initialized", std::nullopt,
                       true)
                  .ok());
  // The notification's body has no id member, unlike the ping above.
  EXPECT_EQ(http.seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

}  // namespace
}  // namespace tarvel::mcp
