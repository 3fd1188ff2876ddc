// The server's asynchronous faces on loopback: replies finished later from a timer or
// another thread (the shape of a long poll), the answer to a handler that crashes part-way,
// the WebSocket upgrade reply, and WebSocket streams with their bounded writer.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/http_server.h"
#include "base/websocket.h"
#include "peer.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

long Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// A long poll: the handler returns at once and its reply is finished by a timer, or
// earlier by whoever delivers a message from another thread; while they wait, no thread
// is held.
class PollServer {
 public:
  PollServer() {
    auto srv = base::HttpServer::Listen({}, base::NonBlocking([this](base::ResponseWriter& w, base::Request& req) {
      std::shared_ptr<base::AsyncReply> hold = w.Suspend();
      auto once = std::make_shared<std::atomic<bool>>(false);
      // Whoever comes first answers; the other does nothing.
      auto answer = [hold, once](std::string text) {
        if (once->exchange(true)) return;
        hold->header().Set("Content-Type", "text/plain");
        (void)hold->Write(text);
        hold->Finish();
      };
      std::function<void()> cancelTimer = base::After(std::chrono::milliseconds(std::stoi(req.Query("ms"))),
                                                      [answer] { answer("timeout"); });
      std::lock_guard<std::mutex> lock(mu_);
      waiting_.push_back([answer, cancelTimer](std::string m) {
        cancelTimer();
        answer(std::move(m));
      });
    }));
    if (srv.ok()) srv_ = std::move(*srv);
  }
  std::string url() const { return "http://" + srv_->address(); }
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_.size();
  }
  // Delivers m to every poll waiting, from the calling thread.
  void Deliver(const std::string& m) {
    std::vector<std::function<void(std::string)>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(waiting_);
    }
    for (auto& fn : all) fn(m);
  }
  base::HttpServer& server() { return *srv_; }

 private:
  std::unique_ptr<base::HttpServer> srv_;
  std::mutex mu_;
  std::vector<std::function<void(std::string)>> waiting_;  // guarded by mu_
};

TEST(SuspendedReplies, FinishedByATimerOrFromAnotherThreadWithNoThreadHeld) {
  PollServer polls;
  // A timer's answer.
  EXPECT_EQ(testing::Run("curl -s --max-time 10 '" + polls.url() + "/poll?ms=50'"), "timeout");
  polls.Deliver("late");  // answered already: nothing more goes out

  // Many polls at once cost no thread while they wait.
  const long before = Threads();
  constexpr int kPolls = 200;
  std::string urls;
  for (int i = 0; i < kPolls; ++i) urls += " '" + polls.url() + "/poll?ms=30000'";
  auto done = std::async(std::launch::async, [&] {
    return testing::Run("curl -s --max-time 30 --parallel --parallel-immediate --parallel-max " +
                        std::to_string(kPolls) + urls + " 2>/dev/null");
  });
  for (int i = 0; i < 1000 && polls.waiting() < kPolls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(polls.waiting(), static_cast<std::size_t>(kPolls));
  EXPECT_LE(Threads(), before + 1) << "threads while the polls wait";  // curl's reader, no more
  EXPECT_EQ(polls.server().stats().workers, 0);

  // A message from this thread ends them all, long before their timers.
  auto t0 = std::chrono::steady_clock::now();
  polls.Deliver("m");
  std::string out = done.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(out, std::string(kPolls, 'm'));
}

TEST(SuspendedReplies, ClientGoneEndsTheRequestContextWhileSuspended) {
  std::promise<void> ended;
  auto srv = base::HttpServer::Listen({}, base::NonBlocking([&](base::ResponseWriter& w, base::Request& req) {
    std::shared_ptr<base::AsyncReply> hold = w.Suspend();
    req.ctx.OnDone([hold, &ended] {
      hold->Finish();
      ended.set_value();
    });
  }));
  ASSERT_TRUE(srv.ok());
  testing::Run("curl -s --max-time 0.3 http://" + (*srv)->address() + "/");
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST(CrashAnswers, NothingSentIs500AFlushedReplyIsCutOff) {
  auto srv = base::HttpServer::Listen({}, [](base::ResponseWriter& w, base::Request& req) {
    w.WriteHeader(200);
    (void)w.Write("part of a reply");
    if (req.path == "/flushed") (void)w.Flush();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(srv.ok());
  std::string base = "http://" + (*srv)->address();
  // Buffered, nothing went out: the whole reply is the 500.
  EXPECT_EQ(testing::Run("curl -s -w '|%{http_code}' " + base + "/buffered"), "Internal Server Error\n|500");
  // Flushed: the 200 is out, so the reply is cut off, never closed as complete.
  EXPECT_EQ(testing::Run("curl -s -w '|%{http_code}|%{exitcode}' " + base + "/flushed"), "part of a reply|200|18");
}

TEST(WebSocketUpgrade, TheReplyNamesNoLibrary) {
  auto srv = base::HttpServer::Listen({}, base::NonBlocking([](base::ResponseWriter& w, base::Request& req) {
    auto s = w.UpgradeStream(req, {});
    if (s.ok()) (*s)->Start({});
  }));
  ASSERT_TRUE(srv.ok());
  std::string out = testing::Run(
      "curl -s -i --max-time 2 -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' http://" + (*srv)->address() + "/ws");
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 101 Switching Protocols") << out;
  EXPECT_NE(out.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nServer: tarvel\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Beast"), std::string::npos) << out;
}

// A server stream that answers each message with `copies` copies of it, through the
// bounded writer: what the queue refuses waits until `writable`.
class CopyServer {
 public:
  explicit CopyServer(int copies) {
    auto srv = base::HttpServer::Listen({}, base::NonBlocking([this, copies](base::ResponseWriter& w, base::Request& req) {
      base::WebSocketOptions o;
      o.send_queue = 2;
      auto up = w.UpgradeStream(req, o);
      if (!up.ok()) return;
      std::shared_ptr<base::WsStream> s = *up;
      auto pending = std::make_shared<std::deque<std::string>>();  // the stream's thread only
      auto pump = [this, s, pending] {
        while (!pending->empty()) {
          base::Status st = s->SendText(pending->front(), 5s);
          if (!st.ok()) {
            if (st.error().Is("ws_queue_full")) ++full_;
            return;
          }
          pending->pop_front();
        }
      };
      base::WsStream::Callbacks cb;
      cb.message = [pending, pump, copies](base::WsMessage m) {
        for (int i = 0; i < copies; ++i) pending->push_back(m.data);
        pump();
      };
      cb.writable = pump;
      cb.end = [this, s](const base::Error& e) {
        std::lock_guard<std::mutex> lock(mu_);
        end_ = e.code();
      };
      s->Start(std::move(cb));
    }));
    if (srv.ok()) srv_ = std::move(*srv);
  }
  std::string url() const { return "ws://" + srv_->address() + "/"; }
  int full() const { return full_; }
  std::string end() {
    std::lock_guard<std::mutex> lock(mu_);
    return end_;
  }

 private:
  std::unique_ptr<base::HttpServer> srv_;
  std::atomic<int> full_{0};
  std::mutex mu_;
  std::string end_;  // guarded by mu_
};

TEST(WebSocketStream, OneBoundedWriterPerStreamInOrder) {
  CopyServer srv(50);
  auto ctx = base::Context::Background();
  auto ws = base::DialWebSocket(ctx, srv.url());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(ctx, "a", 2s).ok());
  ASSERT_TRUE((*ws)->WriteText(ctx, "b", 2s).ok());
  std::string got;
  for (int i = 0; i < 100; ++i) {
    auto m = (*ws)->Read(ctx);
    ASSERT_TRUE(m.ok()) << m.error().message();
    got += m->data;
  }
  EXPECT_EQ(got, std::string(50, 'a') + std::string(50, 'b'));
  EXPECT_GT(srv.full(), 0);  // the queue of 2 did refuse, and nothing was lost
  EXPECT_TRUE((*ws)->Close(base::kWsCloseNormal, "").ok());
  for (int i = 0; i < 500 && srv.end().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.end(), "ws_closed");
}

// A stream that stops reading holds its peer back by the socket, and reads on when
// resumed; timers on the stream's thread end with it.
TEST(WebSocketStream, PausedReadingAndTimers) {
  std::shared_ptr<base::WsStream> server;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  std::atomic<int> ticks{0};
  auto srv = base::HttpServer::Listen({}, base::NonBlocking([&](base::ResponseWriter& w, base::Request& req) {
    auto up = w.UpgradeStream(req, {});
    if (!up.ok()) return;
    std::shared_ptr<base::WsStream> s = *up;
    base::WsStream::Callbacks cb;
    cb.message = [&, s](base::WsMessage m) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(m.data);
      if (seen.size() == 1) s->PauseReading();
    };
    s->Start(std::move(cb));
    s->After(50ms, [&] { ++ticks; });
    std::lock_guard<std::mutex> lock(mu);
    server = s;
  }));
  ASSERT_TRUE(srv.ok());
  auto ctx = base::Context::Background();
  auto ws = base::DialWebSocket(ctx, "ws://" + (*srv)->address() + "/");
  ASSERT_TRUE(ws.ok());
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE((*ws)->WriteText(ctx, m, 2s).ok());
  std::this_thread::sleep_for(300ms);
  std::shared_ptr<base::WsStream> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    s = server;
  }
  EXPECT_EQ(ticks.load(), 1);
  ASSERT_NE(s, nullptr);
  s->ResumeReading();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  }
  // A timer that comes due after the stream ended does not run.
  s->After(100ms, [&] { ++ticks; });
  s->Shutdown();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace tarvel
