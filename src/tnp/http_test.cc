/*
 * Exercises the stream HTTP layer end to end over in-process socket pairs. Served runs the real
 * Transport and ServeHTTP on two sessions. HandServer puts a RawPeer on the serving end to send
 * hand-built frames and observe the client's resets. The tests cover the wire form of heads,
 * header and body passing, hijack and upgrade paths, raw responses with a length or chunking,
 * cancellation, and rejection of bad heads on both sides.
 */
#include "tnp/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "tnp/test_peer.h"

namespace tarvel::tnp {
namespace {

using namespace testpeer;

// A client session and a serving session on a socket pair; the server serves every
// accepted stream with the handler on a thread of its own.
class Served {
 public:
  // Each accepted stream is served on a detached thread, so a slow handler does not hold up
  // accepting.
  explicit Served(base::Handler h) : handler_(std::move(h)) {
    auto pair = base::SocketPair();
    EXPECT_TRUE(pair.ok());
    client_ = Session::New(pair->first, {}, 1);
    server_ = Session::New(pair->second, {}, 2);
    loop_ = std::thread([this] {
      for (;;) {
        auto st = server_->Accept();
        // Accept fails once the server session is closed, which ends the loop.
        if (!st.ok()) return;
        std::thread([h = handler_, st = *st] { ServeHTTP(st, h); }).detach();
      }
    });
    // Records the url_host of each call and always returns the one client session.
    transport_.session = [this](const base::Context&, std::string_view host) -> Result<SessionPtr> {
      hosts_.push_back(std::string(host));
      return client_;
    };
  }
  // Closing the server session is what lets Accept fail, so loop_ can be joined.
  ~Served() {
    (void)server_->Close();
    server_->Wait();
    loop_.join();
  }
  Result<ClientResponse> Do(ClientRequest req) { return transport_.RoundTrip(std::move(req)); }
  SessionPtr client() { return client_; }

 private:
  base::Handler handler_;
  SessionPtr client_, server_;
  std::thread loop_;
  Transport transport_;
  std::vector<std::string> hosts_;
};

ClientRequest Req(std::string method = "GET", std::string target = "/") {
  ClientRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// Everything a body or stream gives until its end or an error.
template <typename Reader>
std::string ReadBody(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(StreamHttp, SilentHandlerAnswers200WithAnEmptyBody) {
  Served s([](base::ResponseWriter&, base::Request&) {});
  // The wire form, read by hand: the head is {"s":200} and the body is empty.
  auto st = s.client()->Open("http", 1, R"({"m":"GET","u":"/x"})");
  ASSERT_TRUE(st.ok());
  // Half-closes the request side, as RoundTrip's copier does for a bodiless request.
  ASSERT_TRUE((*st)->Close().ok());
  std::string got = ReadBody(**st);
  // 9 is the length of {"s":200}. The silent handler's head comes from Finish, and the server's
  // FIN ends ReadBody.
  EXPECT_EQ(got, std::string("\0\0\0\x09", 4) + R"({"s":200})");

  auto r = s.Do(Req("GET", "/x"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "200 OK");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  // The reply has no Content-Length, so the length stays -1.
  EXPECT_EQ(r->content_length, -1);
  EXPECT_EQ(ReadBody(*r->body), "");
}

TEST(StreamHttp, RequestHeadAndBodyReachTheHandler) {
  struct Seen {
    std::string method, target, path, query, host, remote, body, conn, x;
    std::int64_t length = -2;
  };
  auto seen = std::make_shared<Seen>();
  Served s([seen](base::ResponseWriter& w, base::Request& req) {
    seen->method = req.method;
    seen->target = req.target;
    seen->path = req.path;
    seen->query = req.Query("q");
    seen->host = req.host;
    seen->remote = req.remote_addr;
    seen->length = req.content_length;
    seen->conn = req.headers.Get("Connection");
    seen->x = req.headers.Get("X-Two");
    seen->body = req.ReadBody(1 << 20).value_or("?");
    w.header().Set("Content-Length", std::to_string(seen->body.size()));
    w.header().Add("X-Multi", "a");
    w.header().Add("X-Multi", "b");
    w.WriteHeader(201);
    w.WriteHeader(500);  // ignored: the head is out
    (void)w.Write(seen->body);
  });
  ClientRequest req = Req("POST", "/api/echo?q=1");
  // url_host picks the session; host reaches the handler as req.host through the "o" field.
  req.url_host = "node-b";
  req.host = "hub.local";
  req.headers.Set("Content-Length", "12");
  // RoundTrip drops this header, as seen->conn shows below.
  req.headers.Set("Connection", "keep-alive");
  req.headers.Add("X-Two", "v");
  req.body = std::make_shared<base::StringBody>("hello, node!");
  auto r = s.Do(std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "201 Created");
  EXPECT_EQ(r->content_length, 12);
  EXPECT_EQ(r->headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadBody(*r->body), "hello, node!");
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/api/echo?q=1");
  EXPECT_EQ(seen->path, "/api/echo");
  EXPECT_EQ(seen->query, "1");
  EXPECT_EQ(seen->host, "hub.local");
  EXPECT_EQ(seen->remote, "127.0.0.1:0");
  EXPECT_EQ(seen->length, 12);
  EXPECT_EQ(seen->conn, "");  // the client drops Connection
  EXPECT_EQ(seen->x, "v");
  EXPECT_EQ(seen->body, "hello, node!");

  // Without a length the body is read to the client's half-close; a GET has none.
  ClientRequest post = Req("POST", "/p");
  post.body = std::make_shared<base::StringBody>(std::string(100000, 'b'));
  auto r2 = s.Do(std::move(post));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(ReadBody(*r2->body).size(), 100000u);
  // A POST without a length leaves content_length at -1 and is read to the half-close the copier
  // thread sends.
  EXPECT_EQ(seen->length, -1);
  auto r3 = s.Do(Req("GET", "/g"));
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(ReadBody(*r3->body), "");
  // A GET without a length gets length 0 and no body.
  EXPECT_EQ(seen->length, 0);
}

TEST(StreamHttp, HijackAfterWriteIsRefused) {
  auto err = std::make_shared<std::string>();
  Served s([err](base::ResponseWriter& w, base::Request&) {
    (void)w.Write("started");
    // Write has already sent the 200 head, so Hijack must refuse.
    auto c = dynamic_cast<Hijacker&>(w).Hijack();
    *err = c.ok() ? "" : c.error().message();
  });
  auto r = s.Do(ClientRequest{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadBody(*r->body), "started");
  EXPECT_EQ(*err, "tnp: response already started");
}

// A handler that takes the connection over and answers a WebSocket upgrade itself,
// then echoes what arrives.
void UpgradeEcho(base::ResponseWriter& w, base::Request& req, bool with_101) {
  // The exact value "Upgrade" is what RoundTrip substitutes for the client's "keep-alive,
  // Upgrade".
  if (req.headers.Get("Connection") != "Upgrade" || req.headers.Get("Upgrade") != "websocket") {
    w.WriteHeader(400);
    return;
  }
  if (with_101) w.WriteHeader(101);
  auto c = dynamic_cast<Hijacker&>(w).Hijack();
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Without a prior 101 the hijack sent a raw head, so the handler writes its own HTTP/1.1 101
  // response.
  if (!with_101) {
    ASSERT_TRUE((*c)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n").ok());
  }
  char buf[256];
  // Echoes until the client resets or closes the stream.
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    if (!(*c)->Write(std::string_view(buf, *n)).ok()) break;
  }
  (void)(*c)->Close();
}

TEST(StreamHttp, UpgradesBecomeTwoWayStreams) {
  for (bool with_101 : {false, true}) {
    Served s([with_101](base::ResponseWriter& w, base::Request& req) { UpgradeEcho(w, req, with_101); });
    ClientRequest req = Req("GET", "/ws");
    req.headers.Set("Upgrade", "websocket");
    req.headers.Set("Connection", "keep-alive, Upgrade");
    auto r = s.Do(std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Both paths end in 101: from the JSON head when with_101 is set, otherwise from the parsed
    // raw response.
    EXPECT_EQ(r->status, 101) << with_101;
    EXPECT_EQ(r->status_text, "101 Switching Protocols");
    EXPECT_EQ(r->content_length, 0);
    if (!with_101) {
      // Only the raw path carries the handler's own header lines.
      EXPECT_EQ(r->headers.Get("Upgrade"), "websocket");
    }
    ASSERT_TRUE(r->body->Write("echo me").ok());
    char buf[16];
    std::string got;
    // The echo may arrive in several pieces.
    while (got.size() < 7) {
      auto n = r->body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "echo me");
    // Resets the upgraded stream, which ends the server's echo loop.
    r->body->Close();
  }
}

// A client whose serving side is driven by hand, to see the resets it sends.
struct HandServer {
  SessionPtr client;
  std::unique_ptr<RawPeer> peer;
  Transport t;
  HandServer() {
    auto pair = base::SocketPair();
    EXPECT_TRUE(pair.ok());
    client = Session::New(pair->first, {}, 1);
    peer = std::make_unique<RawPeer>(pair->second);
    t.session = [this](const base::Context&, std::string_view) -> Result<SessionPtr> { return client; };
  }
  // Reads the request's OPEN and FIN.
  std::uint32_t TakeRequest() {
    // A request with no body and no Upgrade sends OPEN, then the copier thread's FIN.
    auto open = peer->Next();
    EXPECT_TRUE(open && open->typ == kOpen);
    auto fin = peer->Next();
    EXPECT_TRUE(fin && fin->flags == kFlagFin);
    return open->id;
  }
};

// The same framing as WriteHead: a 4-byte big-endian length, then the JSON.
std::string Head(std::string_view json) { return U32(static_cast<std::uint32_t>(json.size())) + std::string(json); }

TEST(StreamHttp, ClosingABodyEarlyResetsClosedEarly) {
  HandServer h;
  std::thread srv([&] {
    std::uint32_t id = h.TakeRequest();
    // No FIN is sent, so the client body cannot reach its end.
    h.peer->Send(Encode(kData, 0, id, Head(R"({"s":200})") + "part"));
  });
  auto r = h.t.RoundTrip(ClientRequest{});
  srv.join();
  ASSERT_TRUE(r.ok());
  char buf[4];
  ASSERT_TRUE(r->body->Read(buf, 4).ok());
  // All four bytes of "part" were read, but no 0 came back, so the body has not seen its end and
  // Close resets it.
  r->body->Close();
  auto reset = h.peer->Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->typ, kReset);
  EXPECT_EQ(reset->payload, "closed early");

  // Read to the end: no reset.
  std::thread srv2([&] {
    std::uint32_t id = h.TakeRequest();
    h.peer->Send(Encode(kData, kFlagFin, id, Head(R"({"s":200})") + "all"));
  });
  auto r2 = h.t.RoundTrip(ClientRequest{});
  srv2.join();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(ReadBody(*r2->body), "all");
  r2->body->Close();
  // Reading to 0 marked the body as ended, so Close sends nothing; the peer waits 300 ms to make
  // sure.
  EXPECT_FALSE(h.peer->Next(300ms)) << "a reset after a body read to its end";
}

TEST(StreamHttp, BadResponseHeadsResetTheStream) {
  struct Case {
    std::string reply;
    const char* err;
  } cases[] = {
      {U32(1048577), "tnp: response head too large"},
      {Head("not json"), ""},
      {Head(R"({"s":0,"r":true})") + "NOT HTTP\r\n\r\n", "malformed HTTP response: bad status line"},
  };
  for (const auto& c : cases) {
    HandServer h;
    std::thread srv([&] {
      std::uint32_t id = h.TakeRequest();
      h.peer->Send(Encode(kData, kFlagFin, id, c.reply));
    });
    auto r = h.t.RoundTrip(ClientRequest{});
    srv.join();
    ASSERT_FALSE(r.ok());
    if (*c.err) {
      EXPECT_EQ(r.error().message(), c.err);
    }
    auto reset = h.peer->Next();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->typ, kReset);
    // Only the raw case contains "NOT HTTP", and only it gets the raw reason.
    EXPECT_EQ(reset->payload, c.reply.size() > 20 && c.reply.find("NOT HTTP") != std::string::npos ? "bad raw response"
                                                                                                   : "bad response");
  }
}

TEST(StreamHttp, RawResponseWithLengthAndCancelledContext) {
  HandServer h;
  std::thread srv([&] {
    std::uint32_t id = h.TakeRequest();
    h.peer->Send(Encode(kData, 0, id,
                        Head(R"({"s":0,"r":true})") + "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\ngone!extra"));
  });
  auto r = h.t.RoundTrip(ClientRequest{});
  srv.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->status_text, "404 Not Found");
  EXPECT_EQ(r->content_length, 5);
  // "extra" lies past Content-Length 5 and is never delivered.
  EXPECT_EQ(ReadBody(*r->body), "gone!");

  std::thread srv3([&] {
    std::uint32_t id = h.TakeRequest();
    h.peer->Send(Encode(kData, kFlagFin, id,
                        Head(R"({"s":0,"r":true})") +
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n7;ext=1\r\n, node!\r\n0\r\nX-Trailer: t\r\n\r\n"));
  });
  auto r3 = h.t.RoundTrip(ClientRequest{});
  srv3.join();
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  EXPECT_EQ(r3->content_length, -1);
  // The chunk extension and the trailer are dropped; only the chunk data is joined.
  EXPECT_EQ(ReadBody(*r3->body), "hello, node!");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread srv2([&] {
    // The server takes the request and cancels without answering, so the client is blocked in
    // ReadHead when the hook resets the stream.
    h.TakeRequest();
    cancel();
  });
  auto r2 = h.t.RoundTrip([&] {
    ClientRequest q;
    q.ctx = ctx;
    return q;
  }());
  srv2.join();
  ASSERT_FALSE(r2.ok());
  // The head read fails with the session's reset error, not a context error.
  EXPECT_EQ(r2.error().message(), "tnp: stream reset");
  // The hook's reset and the failed head read's own may go out in either order.
  std::vector<std::string> reasons;
  while (auto f = h.peer->Next(300ms)) reasons.push_back(f->payload);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "cancelled"), reasons.end());
}

TEST(StreamHttp, BadRequestHeadsAreReset) {
  // Each meta breaks one rule: not JSON, not an object, an empty method, a missing target, a space
  // in the method, and a target that is neither a path, "*" nor one containing "://".
  for (const char* meta : {"", "[]", R"({"m":"","u":"/"})", R"({"m":"GET"})", R"({"m":"G ET","u":"/"})",
                           R"({"m":"GET","u":"no slash"})"}) {
    Served s([](base::ResponseWriter& w, base::Request&) { w.WriteHeader(200); });
    auto st = s.client()->Open("http", 1, meta);
    ASSERT_TRUE(st.ok());
    char c;
    // The server resets before any response bytes, so the first read fails.
    auto n = (*st)->Read(&c, 1);
    ASSERT_FALSE(n.ok()) << meta;
    EXPECT_EQ(n.error().message(), "tnp: stream reset");
  }
}

}  // namespace
}  // namespace tarvel::tnp
