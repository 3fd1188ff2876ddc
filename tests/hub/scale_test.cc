// The whole hub with a thousand open events streams and a thousand idle keep-alive
// connections: no thread is held by any of them, each idle connection costs little
// memory, /healthz still answers at once, every stream still gets a published event,
// and once the clients go the hub is back to its idle figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/http_server.h"
#include "base/json.h"
#include "hubkit.h"
#include "rawconn.h"

namespace tarvel::hubkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 1000;
constexpr int kIdle = 1000;

// The scale client's next line, as JSON (null at its end).
base::Json nextLine(FILE* p) {
  std::string line;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  auto j = base::ParseJson(line);
  return j.ok() ? *j : base::Json();
}

// One /healthz over a new connection, in milliseconds (-1 when it failed).
double healthzMillis(int port) {
  auto t0 = Clock::now();
  int fd = Dial(port);
  if (fd < 0) return -1;
  bool ok = SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
            ReadReply(fd, 10s).find("HTTP/1.1 200 OK") != std::string::npos;
  close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

TEST(HubScale, ThousandsOfOpenConnectionsHoldNoThread) {
  if (RaiseOpenFiles() < 4 * (kStreams + kIdle)) GTEST_SKIP() << "too few open files allowed";
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_GT(healthzMillis(hub.http->port()), 0);
  const std::int64_t baseSubs = hub.store->Subscribers();
  const long idleThreads = ProcStatus("Threads");
  const long maxThreads = 2 * static_cast<long>(base::NetworkThreadCount()) +
                          static_cast<long>(base::HttpServerOptions{}.max_threads) + 16;

  // The streams, from one client process (started first: it inherits no socket of ours).
  std::string url = "ws://" + hub.http->address() + "/api/v1/events";
  std::string cmd = std::string("/usr/bin/python3 ") + TARVEL_HUB_TEST_DIR + "/scale_client.py " + ShellQuote(url) +
                    " " + ShellQuote(hub.CookieHeader()) + " " + std::to_string(kStreams) + " test.scale";
  FILE* client = popen(cmd.c_str(), "r");
  ASSERT_NE(client, nullptr);

  // The idle connections, each served once and then left open.
  const long rssBefore = ProcStatus("VmRSS");
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = Dial(hub.http->port());
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(ReadReply(fd).find("HTTP/1.1 200 OK"), std::string::npos) << i;
    idle.push_back(fd);
  }
  const long rssAfter = ProcStatus("VmRSS");

  base::Json ready = nextLine(client);
  ASSERT_EQ(ready["ready"].Int64(), kStreams) << *base::ToJson(ready);
  EXPECT_EQ(hub.store->Subscribers(), baseSubs + kStreams);
  EXPECT_EQ(hub.http->stats().open, kStreams + kIdle);

  // What all of that costs while it waits.
  const long threads = ProcStatus("Threads");
  EXPECT_LT(threads, maxThreads) << idleThreads << " threads when idle";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory grows with every allocation: the figure means nothing there.
  EXPECT_LT((rssAfter - rssBefore) * 1024 / kIdle, 64 * 1024) << "bytes per idle connection";
#else
  (void)rssBefore;
  (void)rssAfter;
#endif
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) took.push_back(healthzMillis(hub.http->port()));
  std::sort(took.begin(), took.end());
  EXPECT_GT(took.front(), 0);
  EXPECT_LT(took[took.size() / 2], 100.0) << "ms for /healthz";

  // Every stream still gets what the store publishes.
  store::Event marker;
  marker.Type = "test.scale";
  hub.store->Publish(marker);
  base::Json marked = nextLine(client);
  EXPECT_EQ(marked["marked"].Int64(), kStreams) << *base::ToJson(marked);

  // The clients go; the hub is back to its idle figures within 5 s.
  for (int fd : idle) close(fd);
  pclose(client);
  auto until = Clock::now() + 5s;
  while (Clock::now() < until &&
         (ProcStatus("Threads") > idleThreads || hub.http->stats().open > 0 || hub.store->Subscribers() > baseSubs))
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(ProcStatus("Threads"), idleThreads);
  EXPECT_EQ(hub.http->stats().open, 0);
  EXPECT_EQ(hub.store->Subscribers(), baseSubs);
}

}  // namespace
}  // namespace tarvel::hubkit
