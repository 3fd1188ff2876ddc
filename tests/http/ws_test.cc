// The WebSocket layer against python3-websockets, both as server and as client.
#include <gtest/gtest.h>

#include <future>

#include "base/http_server.h"
#include "base/websocket.h"
#include "peer.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// The handler echoes each message back with its own type until a read fails. The read limit of
// 4096 bytes makes Read fail with "ws_too_big" once the client sends a larger message. The handler
// then stores 1009, the code the client is expected to print last.
TEST(WebSocketServer, EchoPingAndTooBigAgainstPythonClient) {
  std::atomic<int> close_seen{0};
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    base::WebSocketOptions opts;
    opts.read_limit = 4096;
    auto ws = w.Upgrade(req, opts);
    if (!ws.ok()) return;
    for (;;) {
      // Read waits for a whole message, a failure or the end of req.ctx. Any failure returns from
      // the handler, which is how the connection ends here.
      auto m = (*ws)->Read(req.ctx);
      if (!m.ok()) {
        if (m.error().Is("ws_too_big")) close_seen = 1009;
        return;
      }
      // Writing back m->type keeps text as text and binary as binary, so the client can tell "text
      // hello" from "binary 000102"; a failed write also ends the handler.
      if (!(*ws)->Write(req.ctx, m->type, m->data, 2000ms).ok()) return;
    }
  });
  ASSERT_TRUE(srv.ok());
  // The Peer constructor has already consumed the child's first output line as its port, so the
  // lines gathered below start from the second.
  testing::Peer client({testing::kPython, TARVEL_FIXTURES "/ws_peer.py", "client",
                        "ws://" + (*srv)->address() + "/ws"});
  std::vector<std::string> lines;
  // The loop stops at the first empty line, which ReadLine also returns at the end of the output,
  // so an empty line in the middle would cut the list short.
  for (std::string l = client.ReadLine(); !l.empty(); l = client.ReadLine()) lines.push_back(l);
  // Wait reaps the child and clears its pid, so the destructor does not send it SIGKILL
  // afterwards.
  client.Wait();
  EXPECT_EQ(lines, (std::vector<std::string>{"text hello", "binary 000102", "pong ok", "closed 1009"}));
  // close_seen is atomic because the handler writes it on a server thread.
  EXPECT_EQ(close_seen, 1009);
}

// Upgrade answers the refusal itself: a plain GET gets 400, and a well-formed upgrade whose Origin
// differs from the server's own address gets 403.
TEST(WebSocketServer, PlainRequestIsRefused) {
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    (void)w.Upgrade(req, {});
  });
  ASSERT_TRUE(srv.ok());
  // With -o /dev/null dropping the body and -w printing only the status code, out is exactly three
  // digits.
  std::string out = testing::Run("curl -s -o /dev/null -w '%{http_code}' http://" + (*srv)->address() + "/ws");
  EXPECT_EQ(out, "400");
  // Every upgrade header is present here, so the Origin header is the only thing that makes this
  // handshake fail.
  out = testing::Run(
      "curl -s -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
      "-H 'Origin: http://evil.example' http://" + (*srv)->address() + "/ws");
  EXPECT_EQ(out, "403");
}

// Against the python server: an echo of text and binary, a ping, and a read cut short by its
// context. After "close-me", the checks below expect a close from the server with 4001 and "bye".
TEST(WebSocketClient, TalksToPythonServer) {
  testing::Peer server({testing::kPython, TARVEL_FIXTURES "/ws_peer.py", "server"});
  // atoi yields 0 when the child printed no number first, for example when python3 or the fixture
  // did not start.
  ASSERT_GT(server.port(), 0);
  auto ctx = base::Context::Background();
  auto ws = base::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(ctx, "hi", 2000ms).ok());
  auto m = (*ws)->Read(ctx);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "hi");
  EXPECT_EQ(m->type, base::WsMessageType::kText);
  // The length 3 is given explicitly because the payload holds a zero byte, where a plain C-string
  // constructor would stop.
  ASSERT_TRUE((*ws)->WriteBinary(ctx, std::string("\x78\x9c\x00", 3), 2000ms).ok());
  m = (*ws)->Read(ctx);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, base::WsMessageType::kBinary);
  EXPECT_EQ(m->data, std::string("\x78\x9c\x00", 3));
  EXPECT_TRUE((*ws)->Ping(ctx, "p", 2000ms).ok());

  // A read whose context ends returns without harming the connection.
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, 50ms);
  // Nothing is pending here, so Read can only end at the 50 ms deadline.
  auto none = (*ws)->Read(short_ctx);
  EXPECT_TRUE(none.error().Is("deadline_exceeded"));
  // cancel only releases the timeout's context; the connection must stay usable, which the next
  // write and read check.
  cancel();

  ASSERT_TRUE((*ws)->WriteText(ctx, "close-me", 2000ms).ok());
  auto end = (*ws)->Read(ctx);
  // The peer's close comes back as an error with code "ws_closed". close_code and close_reason
  // then hold what its close frame carried.
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is("ws_closed")) << end.error().message();
  EXPECT_EQ((*ws)->close_code(), 4001);
  EXPECT_EQ((*ws)->close_reason(), "bye");
}

// The handler answers 401 without upgrading. DialWebSocket must fail and keep that HTTP status on
// its error.
TEST(WebSocketClient, RefusedUpgradeCarriesTheStatus) {
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request&) {
    w.WriteHeader(401);
  });
  ASSERT_TRUE(srv.ok());
  auto ws = base::DialWebSocket(base::Context::Background(), "ws://" + (*srv)->address() + "/");
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().status(), 401);
}

// The handler writes a message and then closes with 1008 and a reason. The client must read the
// message before it sees the close, so the close cannot overtake data written before it.
TEST(WebSocketPair, ServerCloseCodeAndReasonReachTheClient) {
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    auto ws = w.Upgrade(req, {});
    if (!ws.ok()) return;
    (void)(*ws)->WriteText(req.ctx, "hello", 2000ms);
    (void)(*ws)->Close(1008, "credentials revoked or expired");
  });
  ASSERT_TRUE(srv.ok());
  auto ctx = base::Context::Background();
  auto ws = base::DialWebSocket(ctx, "ws://" + (*srv)->address() + "/events");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto m = (*ws)->Read(ctx);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "hello");
  auto end = (*ws)->Read(ctx);
  EXPECT_TRUE(end.error().Is("ws_closed"));
  EXPECT_EQ((*ws)->close_code(), 1008);
  EXPECT_EQ((*ws)->close_reason(), "credentials revoked or expired");
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// Each write is a 1 MiB message with a 200 ms time-out, and the client never reads. Up to 200
// writes, 200 MiB in all, are far more than the buffers hold, so some write must fail with
// "ws_timeout".
TEST(WebSocketPair, WriteToAPeerThatStopsReadingTimesOut) {
  std::atomic<bool> timed_out{false};
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    auto ws = w.Upgrade(req, {});
    if (!ws.ok()) return;
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      base::Status st = (*ws)->WriteBinary(req.ctx, big, 200ms);
      if (!st.ok()) {
        timed_out = st.error().Is("ws_timeout");
        return;
      }
    }
  });
  ASSERT_TRUE(srv.ok());
  base::WebSocketOptions opts;
  // 2 << 20 is 2,097,152 bytes, which lets each 1,048,576-byte message pass the client's limit.
  // The client is therefore held up by its undrained queue rather than failing with 1009.
  opts.read_limit = 2 << 20;
  // A read_ahead of 1 keeps the queue the client never drains small, so the back-pressure reaches
  // the server's writes early.
  opts.read_ahead = 1;
  auto ws = base::DialWebSocket(base::Context::Background(), "ws://" + (*srv)->address() + "/", {}, opts);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // Never read: the client's queue fills, then the socket buffers, then the write waits.
  for (int i = 0; i < 500 && !timed_out; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(timed_out);
}

// The handler blocks in Read on req.ctx while the client stays silent. Stop must end that context
// and wait for the handler, so ended is already set when Stop returns.
TEST(WebSocketPair, StopEndsHandlersBlockedInRead) {
  std::atomic<bool> ended{false};
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    auto ws = w.Upgrade(req, {});
    if (!ws.ok()) return;
    auto m = (*ws)->Read(req.ctx);
    ended = !m.ok();
  });
  ASSERT_TRUE(srv.ok());
  auto ws = base::DialWebSocket(base::Context::Background(), "ws://" + (*srv)->address() + "/");
  ASSERT_TRUE(ws.ok());
  // The pause gives the handler time to reach its Read before Stop is called.
  std::this_thread::sleep_for(50ms);
  (*srv)->Stop();  // returns only once the handler has
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// A hub endpoint shaped like the app link and the events stream: one thread reads until a
// read fails, the handler pings in a loop meanwhile and, once anything fails, ends the
// connection at once with Shutdown or with Close.
class PingingServer {
 public:
  // Each connection has a reader thread and the handler's ping loop, tied together through ctx.
  // When the reader's read fails, it cancels ctx, the next Ping fails, and the handler ends the
  // connection.
  explicit PingingServer(std::size_t read_limit) {
    auto srv = base::HttpServer::Listen({}, [this, read_limit](base::ResponseWriter& w, base::Request& req) {
      base::WebSocketOptions opts;
      opts.read_limit = read_limit;
      auto up = w.Upgrade(req, opts);
      if (!up.ok()) return;
      // Shared ownership keeps the socket alive for both the reader thread and the handler,
      // whichever of them is done first.
      std::shared_ptr<base::WebSocket> ws(std::move(*up));
      // ctx is a child of req.ctx, so the end of the request also ends both loops.
      auto [ctx, cancel] = base::Context::WithCancel(req.ctx);
      std::thread reader([this, ws, ctx = ctx, cancel = cancel] {
        for (;;) {
          auto m = ws->Read(ctx);
          if (!m.ok()) {
            if (m.error().Is("ws_too_big")) ++too_big_;
            break;
          }
        }
        cancel();
      });
      // Pings go on while they succeed. The loop ends when the reader cancels ctx, when req.ctx
      // ends, or when the connection has failed.
      while (ws->Ping(ctx, "", 5000ms).ok()) {
      }
      // shutdown_ is read once per connection, so each test round chooses its ending with
      // EndWithShutdown before it dials.
      if (shutdown_.load()) ws->Shutdown();
      else (void)ws->Close(base::kWsCloseNormal, "");
      // Cancelling here also ends the reader's Read if the ping loop stopped first, so join does
      // not wait on a blocked read.
      cancel();
      reader.join();
    });
    // When Listen fails, srv_ stays null, which ok reports.
    if (srv.ok()) srv_ = std::move(*srv);
  }
  bool ok() const { return srv_ != nullptr; }
  std::string url() const { return "ws://" + srv_->address() + "/ws"; }
  void EndWithShutdown(bool v) { shutdown_ = v; }
  // How many connections' reads ended with "ws_too_big", once n have or after 10 s.
  int too_big(int n) const {
    // 1000 rounds of 10 ms give the 10 s bound. Reader threads bump the count, so it can trail the
    // clients' exits.
    for (int i = 0; i < 1000 && too_big_ < n; ++i) std::this_thread::sleep_for(10ms);
    return too_big_;
  }

 private:
  std::atomic<bool> shutdown_{false};
  // The count is shared by all connections and never reset, so a test that makes n oversized
  // connections expects exactly n.
  std::atomic<int> too_big_{0};
  std::unique_ptr<base::HttpServer> srv_;
};

// The peer is still sending the rest of an oversized message when the hub fails the
// connection; the 1009 close frame must reach it all the same, however the hub's own
// pings and its ending race with the failure.
TEST(WebSocketServer, TooBigCloseReachesAPythonClientWhileTheServerPings) {
  // The limit is 64 << 10 = 65,536 bytes, and the client sends 1 << 20 = 1,048,576, sixteen times
  // as much, so the failure comes while most of the message is still in flight.
  PingingServer srv(64 << 10);
  ASSERT_TRUE(srv.ok());
  constexpr int kRounds = 6;
  for (int i = 0; i < kRounds; ++i) {
    // Odd rounds end with Shutdown and even rounds with Close, so both endings race with the 1009
    // close.
    srv.EndWithShutdown(i % 2 == 1);
    testing::Peer client({testing::kPython, TARVEL_FIXTURES "/ws_peer.py", "big", srv.url(),
                          std::to_string(1 << 20)});
    std::string line = client.ReadLine();
    client.Wait();
    EXPECT_EQ(line, "closed 1009") << "round " << i;
  }
  // too_big(kRounds) waits until every round's reader has counted its failure.
  EXPECT_EQ(srv.too_big(kRounds), kRounds);
}

TEST(WebSocketPair, TooBigCloseReachesTheClientWhileTheServerPings) {
  PingingServer srv(64 << 10);
  ASSERT_TRUE(srv.ok());
  auto ctx = base::Context::Background();
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    srv.EndWithShutdown(i % 2 == 1);
    auto ws = base::DialWebSocket(ctx, srv.url());
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    // The write may be cut short by the server's close; what counts is what arrives.
    (void)(*ws)->WriteBinary(ctx, std::string(1 << 20, 'x'), 10000ms);
    base::Result<base::WsMessage> m = (*ws)->Read(ctx);
    while (m.ok()) m = (*ws)->Read(ctx);
    EXPECT_TRUE(m.error().Is("ws_closed")) << "round " << i << ": " << m.error().message();
    EXPECT_EQ((*ws)->close_code(), base::kWsCloseTooBig) << "round " << i;
  }
  EXPECT_EQ(srv.too_big(kRounds), kRounds);
}

// The client side keeps its limit the same way: a message of exactly the limit is read,
// one byte more fails the connection with 1009, which the server sees as the peer's close.
TEST(WebSocketPair, ClientReadLimitClosesWith1009) {
  // kLimit is 65,536 bytes. The server sends one message of exactly that size, then one of 4 ×
  // 65,536 = 262,144.
  constexpr std::size_t kLimit = 64 << 10;
  std::promise<int> server_saw;
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    auto ws = w.Upgrade(req, {});
    if (!ws.ok()) return;
    (void)(*ws)->WriteBinary(req.ctx, std::string(kLimit, 'a'), 5000ms);
    (void)(*ws)->WriteBinary(req.ctx, std::string(4 * kLimit, 'b'), 5000ms);
    for (;;) {
      // A background context makes the server's read wait for the client's close alone.
      auto m = (*ws)->Read(base::Context::Background());
      if (!m.ok()) {
        // The promise carries the peer's close code, or -1 for any other failure, to the test
        // thread.
        server_saw.set_value(m.error().Is("ws_closed") ? (*ws)->close_code() : -1);
        return;
      }
    }
  });
  ASSERT_TRUE(srv.ok());
  base::WebSocketOptions opts;
  opts.read_limit = kLimit;
  auto ctx = base::Context::Background();
  auto ws = base::DialWebSocket(ctx, "ws://" + (*srv)->address() + "/", {}, opts);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto m = (*ws)->Read(ctx);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data.size(), kLimit);
  // The second message is over the limit, so Read fails with "ws_too_big" and the client fails the
  // connection itself.
  auto big = (*ws)->Read(ctx);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is("ws_too_big")) << big.error().message();
  // The connection counts as closed right after the limit failure, and a later Close still returns
  // ok.
  EXPECT_TRUE((*ws)->closed());
  EXPECT_TRUE((*ws)->Close(base::kWsCloseNormal, "").ok());
  auto saw = server_saw.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(saw.get(), base::kWsCloseTooBig);
}

// Read in pieces, a message far over the read limit passes whole, piece by piece, never
// one piece over the size asked for; the message after it starts a fresh piece.
TEST(WebSocketPair, MessagesReadInPiecesPassAnySize) {
  // kPiece is 16,384, so big is 3 × 16,384 + 123 = 49,275 bytes. That is too large for one piece
  // and far over the 1024-byte read limit.
  constexpr std::size_t kPiece = 16 << 10;
  std::string big(3 * kPiece + 123, 'x');
  // The repeating alphabet makes a lost, reordered or duplicated piece change got, where uniform
  // bytes would not.
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    auto ws = w.Upgrade(req, {});
    if (!ws.ok()) return;
    (void)(*ws)->WriteBinary(req.ctx, big, 5000ms);
    (void)(*ws)->WriteText(req.ctx, "", 5000ms);
    (void)(*ws)->WriteText(req.ctx, "tail", 5000ms);
    (void)(*ws)->Read(req.ctx);
  });
  ASSERT_TRUE(srv.ok());
  base::WebSocketOptions opts;
  opts.read_limit = 1024;
  // With read_piece set, a message over read_limit is handed out in pieces of at most kPiece bytes
  // instead of failing with "ws_too_big".
  opts.read_piece = kPiece;
  auto ctx = base::Context::Background();
  auto ws = base::DialWebSocket(ctx, "ws://" + (*srv)->address() + "/", {}, opts);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  std::string got;
  for (;;) {
    auto m = (*ws)->Read(ctx);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->type, base::WsMessageType::kBinary);
    EXPECT_LE(m->data.size(), kPiece);
    got += m->data;
    // last marks a message's final piece. The loop relies on it because the number and size of
    // pieces are not fixed.
    if (m->last) break;
  }
  EXPECT_EQ(got, big);
  // The empty text and "tail" each arrive as a single piece with last set, so neither joins the
  // end of big.
  for (std::string want : {"", "tail"}) {
    auto m = (*ws)->Read(ctx);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->type, base::WsMessageType::kText);
    EXPECT_TRUE(m->last);
    EXPECT_EQ(m->data, want);
  }
  EXPECT_TRUE((*ws)->Close(base::kWsCloseNormal, "").ok());
}

}  // namespace
}  // namespace tarvel
