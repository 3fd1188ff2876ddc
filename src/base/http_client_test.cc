// The streaming form of the HTTP client against the hub's own server on loopback.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/http_server.h"

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

// What the callbacks of one DoStream saw, in order: "head 202 ..." then each chunk.
struct Seen {
  std::vector<std::string> events;
  HttpClient::HeadFn head() {
    return [this](const HttpResponse& h) {
      events.push_back("head " + h.status_text + " " + h.headers.Get("X-Step") + " " + h.url);
      return Ok();
    };
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = HttpServer::Listen({}, [this](ResponseWriter& w, Request& req) { Serve(w, req); });
    ASSERT_TRUE(l.ok()) << l.error().message();
    server_ = std::move(*l);
    base_ = "http://" + server_->address();
  }
  void TearDown() override { server_->Stop(); }

  // /stream: a head, "one", flushed, then "two" once released (or "late" after a
  // generous wait). /hold: a head and "one", then nothing until the client goes away.
  // /redirect: 302 to /stream.
  void Serve(ResponseWriter& w, Request& req) {
    if (req.path == "/redirect") {
      w.header().Set("Location", "/stream");
      w.header().Set("X-Step", "redirect");
      w.WriteHeader(302);
      (void)w.Write("moved");
      return;
    }
    w.header().Set("X-Step", "final");
    w.WriteHeader(202);
    (void)w.Write("one");
    (void)w.Flush();
    if (req.path == "/stream") {
      (void)w.Write(!released_.WaitFor(10s) ? "two" : "late");
      return;
    }
    if (!req.ctx.WaitFor(10s)) held_ended_ = true;
  }

  HttpRequest Get(const std::string& path) {
    HttpRequest r;
    r.url = base_ + path;
    return r;
  }

  std::unique_ptr<HttpServer> server_;
  std::string base_;
  // Cancelled to let /stream write its second piece.
  std::pair<Context, std::function<void()>> latch_ = Context::WithCancel(Context::Background());
  Context& released_ = latch_.first;
  std::function<void()>& release_ = latch_.second;
  std::atomic<bool> held_ended_{false};  // /hold saw its client go away
};

TEST_F(StreamTest, PiecesArriveInOrderAsTheyAreSent) {
  auto c = NewHttpClient();
  Seen seen;
  Status st = c->DoStream(Context::Background(), Get("/stream"), seen.head(), [&](std::string_view chunk) {
    seen.events.emplace_back(chunk);
    if (chunk == "one") release_();  // only a client that streams gets this far
    return Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 202 Accepted final " + base_ + "/stream", "one", "two"}));
}

TEST_F(StreamTest, RedirectsFollowedOrHandedOver) {
  // Followed: only the final reply reaches the callbacks.
  auto follow = NewHttpClient();
  Seen seen;
  auto collect = [&](std::string_view chunk) {
    seen.events.emplace_back(chunk);
    release_();
    return Ok();
  };
  Status st = follow->DoStream(Context::Background(), Get("/redirect"), seen.head(), collect);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 202 Accepted final " + base_ + "/stream", "one", "two"}));

  // Not followed: the redirect itself is the reply.
  HttpClientOptions o;
  o.follow_redirects = false;
  auto relay = NewHttpClient(o);
  seen.events.clear();
  st = relay->DoStream(Context::Background(), Get("/redirect"), seen.head(), collect);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 302 Found redirect " + base_ + "/redirect", "moved"}));
}

// Every way a transfer ends before the reply does: a callback that fails, a cancelled
// context, the client's time-out. The server sees its client go away each time.
TEST_F(StreamTest, TransferEndsEarly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool failHead;
    bool failChunk;
    bool cancel;
    const char* code;
    const char* text;  // after the prefix
  };
  const Case cases[] = {
      {"chunk fails", 0ms, false, true, false, "stop", "stopped"},
      {"head fails", 0ms, true, false, false, "stop", "stopped"},
      {"cancelled", 0ms, false, false, true, "canceled", "context canceled"},
      {"time-out", 1000ms, false, false, false, "timeout",
       "context deadline exceeded (Client.Timeout exceeded while reading body)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    held_ended_ = false;
    HttpClientOptions o;
    o.timeout = tc.timeout;
    auto c = NewHttpClient(o);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::string> chunks;
    Status st = c->DoStream(
        ctx, Get("/hold"),
        [&](const HttpResponse&) -> Status {
          if (tc.failHead) return Error::Code("stop", "stopped");
          return Ok();
        },
        [&, cancel = cancel](std::string_view chunk) -> Status {
          chunks.emplace_back(chunk);
          if (tc.cancel) cancel();
          if (tc.failChunk) return Error::Code("stop", "stopped");
          return Ok();
        });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), tc.code);
    EXPECT_EQ(st.error().message(), "Get \"" + base_ + "/hold\": " + tc.text);
    EXPECT_EQ(chunks, tc.failHead ? std::vector<std::string>{} : std::vector<std::string>{"one"});
    // The server's handler returns once the connection is gone; Stop waits for it.
    for (int i = 0; i < 1000 && !held_ended_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(held_ended_);
  }
}

TEST_F(StreamTest, FailureBeforeTheHead) {
  server_->Stop();
  auto c = NewHttpClient();
  bool called = false;
  Status st = c->DoStream(
      Context::Background(), Get("/stream"),
      [&](const HttpResponse&) {
        called = true;
        return Ok();
      },
      [&](std::string_view) {
        called = true;
        return Ok();
      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "transport") << st.error().message();
  EXPECT_FALSE(called);
}

// A client that implements only Do still answers DoStream, in one piece.
TEST(HttpClientBase, DoStreamOverDo) {
  class Fake : public HttpClient {
   public:
    Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
      if (req.url == "http://down/") return Error::Code("transport", "Get \"http://down/\": refused");
      HttpResponse r;
      r.status = 200;
      r.status_text = "200 OK";
      r.body = "whole";
      r.url = req.url;
      return r;
    }
  } fake;
  std::vector<std::string> seen;
  auto head = [&](const HttpResponse& h) {
    seen.push_back(h.status_text + "|" + h.body);
    return Ok();
  };
  auto chunk = [&](std::string_view c) -> Status {
    seen.emplace_back(c);
    return Error::Code("stop", "stopped");
  };
  HttpRequest req;
  req.url = "http://x/";
  Status st = fake.DoStream(Context::Background(), req, head, chunk);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Get \"http://x/\": stopped");
  EXPECT_EQ(st.error().code(), "stop");
  EXPECT_EQ(seen, (std::vector<std::string>{"200 OK|", "whole"}));
  req.url = "http://down/";
  st = fake.DoStream(Context::Background(), req, head, chunk);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "transport");
}

}  // namespace
}  // namespace tarvel::base
