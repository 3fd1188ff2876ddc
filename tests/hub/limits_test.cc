// The whole hub against bad input on the wire: bodies it must not read, a client that
// sends its header a byte at a time, a storm of connections past the limit and a header
// field too large. None of them may leave a connection entry or a thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "hubkit.h"
#include "rawconn.h"

namespace tarvel::hubkit {
namespace {

using namespace std::chrono_literals;

// Waits until the server has no connection open beyond `want`; false after 10 s.
bool settles(Hub& hub, std::int64_t want) {
  for (int i = 0; i < 1000; ++i) {
    if (hub.http->stats().open <= want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until the process has no more threads than `want`; false after 5 s.
bool threadsBackTo(long want) {
  for (int i = 0; i < 500; ++i) {
    if (ProcStatus("Threads") <= want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HubLimits, HugeBodiesAreRefusedHavingReadAtMostTheRoutesLimit) {
  Hub hub;
  // A request answered on a worker first, so that the pool's own thread counts as idle.
  ASSERT_EQ(hub.Get("/api/v1/auth/session", "").status, 200);
  ASSERT_TRUE(settles(hub, 0));
  const long threads = ProcStatus("Threads");
  constexpr std::size_t kBody = 60u << 20;
  struct Case {
    const char* path;
    const char* status;  // the reply's status line
    const char* body;
  } cases[] = {
      // Guarded: the guard refuses and not one byte of the body is asked for.
      {"/api/v1/members", "HTTP/1.1 401 Unauthorized",
       R"({"error":{"code":"unauthenticated","message":"sign in first"}})"},
      // Open: the sign-in reads its 64 KiB and finds no JSON document in them.
      {"/api/v1/auth/login", "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":"bad_request","message":"unexpected EOF"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::int64_t before = hub.http->stats().bytes_read;
    int fd = Dial(hub.http->port());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST ") + c.path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(kBody) + "\r\n\r\n";
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
      // A JSON text that never ends: whatever part is read, the reader runs out of it.
      if (!SendAll(fd, head + R"({"username":")")) return;
      std::string chunk(1 << 16, 'a');
      while (sent < kBody && SendAll(fd, chunk)) sent += chunk.size();
    });
    std::string reply = ReadReply(fd, 30s);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << reply.substr(0, 200);
    EXPECT_NE(reply.find(std::string("\r\n\r\n") + c.body + "\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(ClosedWithin(fd, 20s));
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    std::int64_t read = hub.http->stats().bytes_read - before;
    EXPECT_LE(read, static_cast<std::int64_t>(head.size() + (64u << 10) + 64)) << "sent " << sent;
    EXPECT_LT(sent.load(), kBody);
    EXPECT_TRUE(settles(hub, 0));
  }
  EXPECT_TRUE(threadsBackTo(threads)) << ProcStatus("Threads") << " threads, " << threads << " before";
}

TEST(HubLimits, HeaderSentAByteASecondIsCutOffByTheHeaderTimeout) {
  HubOptions o;
  o.http.header_timeout = 2s;
  Hub hub(o);
  int fd = Dial(hub.http->port());
  ASSERT_GE(fd, 0);
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  std::size_t i = 0;
  for (; i < header.size() && !closed; ++i) {
    if (!SendAll(fd, header.substr(i, 1))) break;
    closed = ClosedWithin(fd, 1s);
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_LT(i, header.size());  // closed before the header was done, not answered
  EXPECT_GE(took, 1500ms);      // each byte did not buy more time: about the time-out
  EXPECT_LT(took, 8s);
  close(fd);
  EXPECT_TRUE(settles(hub, 0));
}

TEST(HubLimits, ConnectionsPastTheLimitAreClosedAtOnceAndCounted) {
  ASSERT_GE(RaiseOpenFiles(), 1024);
  HubOptions o;
  o.http.max_connections = 64;
  Hub hub(o);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_TRUE(settles(hub, 0));
  const long threads = ProcStatus("Threads");
  const std::int64_t refusedBefore = hub.http->stats().refused;
  // The limit is taken by idle keep-alive connections, each served once.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = Dial(hub.http->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(ReadReply(fd).find("HTTP/1.1 200 OK"), std::string::npos) << i;
    held.push_back(fd);
  }
  // 20,000 attempts more, from a few threads: each is closed without a word.
  constexpr int kAttempts = 20000, kThreads = 4;
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> storm;
  for (int t = 0; t < kThreads; ++t) {
    storm.emplace_back([&] {
      for (int i = 0; i < kAttempts / kThreads; ++i) {
        int fd = Dial(hub.http->port());
        if (fd < 0) {
          ++failed;
          continue;
        }
        (void)SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        if (!ReadReply(fd, 10s).empty()) ++answered;
        close(fd);
      }
    });
  }
  for (auto& t : storm) t.join();
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(hub.http->stats().refused - refusedBefore + failed.load(), kAttempts);
  EXPECT_EQ(failed.load(), 0);
  // Once the held ones go, the hub answers again, and its runtime figures count the storm.
  for (int fd : held) close(fd);
  ASSERT_TRUE(settles(hub, 0));
  Reply r = hub.Get("/api/v1/system/runtime");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json rt = *base::ParseJson(r.body);
  EXPECT_GE(*rt["connections"]["refused"].Int64(), kAttempts);
  EXPECT_EQ(hub.Get("/healthz", "").status, 200);
  EXPECT_TRUE(settles(hub, 0));
  EXPECT_TRUE(threadsBackTo(threads)) << ProcStatus("Threads") << " threads, " << threads << " before";
}

TEST(HubLimits, HeaderFieldOf64KiBAnswers431) {
  Hub hub;
  ASSERT_TRUE(settles(hub, 0));
  for (std::size_t value : {65536u - 5u, 65536u}) {
    SCOPED_TRACE(value);
    int fd = Dial(hub.http->port());
    ASSERT_GE(fd, 0);
    // The name "X-Big" and the value make a field of 64 KiB or more.
    ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(value, 'a') + "\r\n\r\n"));
    std::string reply = ReadReply(fd);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(ClosedWithin(fd, 10s));
    close(fd);
  }
  // A field just under the limit is taken.
  int fd = Dial(hub.http->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n"));
  EXPECT_NE(ReadReply(fd).find("HTTP/1.1 200 OK"), std::string::npos);
  close(fd);
  EXPECT_TRUE(settles(hub, 0));
}

}  // namespace
}  // namespace tarvel::hubkit
