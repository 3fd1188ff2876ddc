// The hub's request chain over loopback, driven by curl and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "api/reply.h"
#include "api/server.h"
#include "base/http_server.h"
#include "peer.h"

namespace tarvel {
namespace {



// Collects every log record the server writes; the mutex is needed because server threads write
// while the test thread reads, so readers lock mu too.
class RecordSink : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<base::LogRecord> records;
};

struct CurlReply {
  int status = 0;
  base::Headers headers;
  std::string body;
};

// Parses `curl -s -i` output: the last header block and the body.
CurlReply ParseCurl(const std::string& out) {
  // Loops over header blocks ending in a blank line, resets headers for each block and stops after
  // the first block whose status is not 100, so an interim 100 Continue is skipped; with no blank
  // line at all, status stays 0 and the whole output becomes the body.
  CurlReply r;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::string head = out.substr(pos, end - pos);
    r.headers = base::Headers();
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // Parses the number after the first space of the status line: "HTTP/1.1 404 Not Found" gives
    // atoi("404 Not Found"), which is 404.
    r.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    while (line_end != std::string::npos) {
      std::size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      std::size_t colon = line.find(':');
      // Skips the colon and one space, so "Content-Type: text/html" is stored as text/html.
      if (colon != std::string::npos) r.headers.Add(line.substr(0, colon), line.substr(colon + 2));
      line_end = next;
    }
    pos = end + 4;
    if (r.status != 100) break;
  }
  // Everything after the final header block is the body, byte for byte.
  r.body = out.substr(pos);
  return r;
}

// Start builds an api::Server that logs into a RecordSink, adds test-only routes, builds the
// handler and listens; tests read base_ and sink_ afterwards.
class HubTest : public ::testing::Test {
 protected:
  void Start(api::Config cfg = {}, base::HttpServerOptions opts = {}) {
    sink_ = std::make_shared<RecordSink>();
    server_ = std::make_unique<api::Server>(cfg, base::Logger(sink_));
    // The test routes are pushed before Handler() is called below, which builds the handler the
    // server listens with.
    server_->extraRoutes.push_back([](api::Router& r, api::Server&) {
      r.Handle("GET /api/v1/test/crash", [](base::ResponseWriter&, base::Request&) {
        throw std::runtime_error("boom");
      });
      r.Handle("POST /api/v1/test/echo", [](base::ResponseWriter& w, base::Request& req) {
        base::Json v;
        // decode writes its own error reply on failure, so the handler only returns; the
        // RequestBodies cases show those replies.
        if (!api::decode(w, req, v)) return;
        api::writeJSON(w, 200, v);
      });
      r.Handle("POST /api/v1/test/small", [](base::ResponseWriter& w, base::Request& req) {
        base::Json v;
        // readBody only returns a status, and this route writes the 400 itself; it lets the tests
        // compare readBody's limit with decode's.
        base::Status st = api::readBody(req, v);
        if (!st.ok()) return api::writeError(w, 400, "bad_request", st.error().message());
        api::writeJSON(w, 200, v);
      });
      r.Handle("GET /api/v1/test/unencodable", [](base::ResponseWriter& w, base::Request&) {
        api::writeJSONWith(w, 200, [](base::JsonWriter& jw) {
          jw.BeginObject();
          jw.Key("value");
          // NaN has no JSON form, so encoding this reply fails partway.
          jw.Double(std::nan(""));
          jw.EndObject();
        });
      });
    });
    auto h = server_->Handler();
    ASSERT_TRUE(h.ok()) << h.error().message();
    auto s = base::HttpServer::Listen(opts, *h);
    ASSERT_TRUE(s.ok()) << s.error().message();
    http_ = std::move(s).value();
    base_ = "http://" + http_->address();
  }

  // -i puts the headers into the output for ParseCurl; --max-time keeps a stuck server from
  // hanging the test.
  CurlReply Curl(const std::string& args) { return ParseCurl(tarvel::testing::Run("curl -s -i --max-time 10 " + args)); }

  std::shared_ptr<RecordSink> sink_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<base::HttpServer> http_;
  std::string base_;
};

TEST_F(HubTest, UnknownApiPathsAnswerJsonNotFound) {
  Start();
  for (const char* args : {"/api/v1/nothing", "-X PUT /api/v1/home", "-X DELETE /api/v1/live/nothing"}) {
    std::string a = args;
    std::size_t slash = a.find('/');
    // The argument is split at its first slash, so "-X PUT /api/v1/home" becomes "-X PUT "
    // followed by base_ and the path.
    CurlReply r = Curl(a.substr(0, slash) + base_ + a.substr(slash));
    SCOPED_TRACE(args);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"no such endpoint\"}}\n");
  }
}

TEST_F(HubTest, HeadHealthz) {
  Start();
  // curl -I sends HEAD: the status is 200 and the body is empty, while the GET below shows the
  // body HEAD leaves out.
  CurlReply r = Curl("-I " + base_ + "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Curl(base_ + "/healthz").body, "{\"status\":\"ok\",\"homeAssistant\":false,\"modelReady\":false}\n");
}

// An exception thrown in a handler becomes a 500 with the JSON error document and one log record
// named panic that holds the path and the exception text, and the server goes on answering.
TEST_F(HubTest, CrashAnswers500AndServerGoesOn) {
  Start();
  CurlReply r = Curl(base_ + "/api/v1/test/crash");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"internal\",\"message\":\"internal error\"}}\n");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  {
    std::lock_guard<std::mutex> lock(sink_->mu);
    // Exactly one record is expected in the test so far, the one for the thrown exception.
    ASSERT_EQ(sink_->records.size(), 1u);
    const auto& rec = sink_->records[0];
    EXPECT_EQ(rec.message, "panic");
    ASSERT_EQ(rec.fields.size(), 2u);
    EXPECT_EQ(rec.fields[0].key, "path");
    EXPECT_EQ(rec.fields[0].value, "/api/v1/test/crash");
    EXPECT_EQ(rec.fields[1].value, "boom");
  }
  EXPECT_EQ(Curl(base_ + "/healthz").status, 200);
}

// Content-Type must match application/json case-sensitively (Application/JSON is refused) but may
// carry parameters; text after the first JSON value is ignored, and cut-off JSON gives unexpected
// EOF.
TEST_F(HubTest, RequestBodies) {
  Start();
  struct Case {
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {"-H 'Content-Type: text/plain' -d '{}'", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Content-Type must be application/json\"}}\n"},
      {"-H 'Content-Type: Application/JSON' -d '{}'", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Content-Type must be application/json\"}}\n"},
      {"-H 'Content-Type: application/json; charset=utf-8' -d '{\"a\":1} trailing {'", 200, "{\"a\":1}\n"},
      {"-H 'Content-Type: application/json' -d '[1,2'", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"unexpected EOF\"}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CurlReply r = Curl(c.args + " " + base_ + "/api/v1/test/echo");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // 70000 bytes: over readBody's 64 KiB (cut, so the reader hits the end), within decode's 512 KiB.
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/big-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream f(file);
    f << "{\"pad\":\"" << std::string(70000, 'x') << "\"}";
  }
  std::string post = "-H 'Content-Type: application/json' --data-binary @" + file + " ";
  CurlReply small = Curl(post + base_ + "/api/v1/test/small");
  EXPECT_EQ(small.status, 400);
  EXPECT_EQ(small.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"unexpected EOF\"}}\n");
  CurlReply big = Curl(post + base_ + "/api/v1/test/echo");
  EXPECT_EQ(big.status, 200);
  // The echo is the 8 bytes {"pad":" plus 70000 x, then "} and a newline, which adds 11 bytes to
  // the padding.
  EXPECT_EQ(big.body.size(), 70000u + 11u);
  std::filesystem::remove(file);
}

TEST_F(HubTest, ABodyOverTheServersLimitIsRefusedWithTheErrorDocument) {
  base::HttpServerOptions opts;
  opts.max_body_bytes = 1000;
  Start({}, opts);
  // The body is 1202 bytes (1200 x plus two quotes), over the 1000-byte server limit.
  CurlReply r = Curl("-H 'Content-Type: application/json' --data-binary '\"" + std::string(1200, 'x') + "\"' " + base_ +
                     "/api/v1/test/echo");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"error":{"code":"too_large","message":"the request body is larger than 1000 bytes"}})" "\n");
}

// When encoding fails, the client gets a whole 500 error document, not a 200 with part of a body.
TEST_F(HubTest, UnencodableReplyIs500NotACutBody) {
  Start();
  CurlReply r = Curl(base_ + "/api/v1/test/unencodable");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"internal\",\"message\":\"internal error\"}}\n");
}

TEST_F(HubTest, WebRoot) {
  namespace fs = std::filesystem;
  // The fixture tree holds index.html and assets/app.js; the directory name carries the process id
  // so that separate runs do not share it.
  fs::path root = fs::path(::testing::TempDir()) / ("webroot-" + std::to_string(getpid()));
  fs::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "<html>start</html>";
  std::ofstream(root / "assets" / "app.js") << "console.log(1)";
  api::Config cfg;
  cfg.WebRoot = root.string();
  Start(cfg);
  const char* csp =
      "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
  // A path that names no file (/rooms/kitchen), a directory (/assets) and the root all get
  // index.html with no-cache and the security headers.
  for (const char* path : {"/rooms/kitchen", "/assets", "/"}) {
    SCOPED_TRACE(path);
    CurlReply r = Curl(base_ + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>start</html>");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), csp);
  }
  CurlReply js = Curl(base_ + "/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");

  CurlReply part = Curl("-H 'Range: bytes=0-3' " + base_ + "/");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<htm");
  // 18 is the length of "<html>start</html>", and bytes 0-3 are the first four of it.
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-3/18");

  // Sending back the Last-Modified of the earlier reply for an unchanged file gives 304.
  CurlReply cond = Curl("-H 'If-Modified-Since: " + js.headers.Get("Last-Modified") + "' " + base_ + "/assets/app.js");
  EXPECT_EQ(cond.status, 304);
  // The API keeps its own answers under a web root.
  EXPECT_EQ(Curl(base_ + "/api/v1/nothing").status, 404);
  fs::remove_all(root);
}

// Values that are not whole positive milliseconds ("0", "-5", "abc", "", "12x", "1.5") add no
// delay, so each call must finish within 100 ms.
TEST(DevDelay, OnlyWholePositiveMilliseconds) {
  int calls = 0;
  base::Handler next = [&](base::ResponseWriter&, base::Request&) { ++calls; };
  for (const char* v : {"0", "-5", "abc", "", "12x", "1.5"}) {
    SCOPED_TRACE(v);
    base::Handler h = api::withDevDelay(v, next);
    base::ResponseRecorder w;
    base::Request req = base::NewRequest("GET", "/healthz");
    auto t0 = std::chrono::steady_clock::now();
    h(w, req);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  }
  // An unset value (nullptr) still yields a handler.
  EXPECT_EQ(api::withDevDelay(nullptr, next) != nullptr, true);
}

TEST_F(HubTest, DevSlowEnvironmentDelaysEveryRequest) {
  // The variable is read when Start builds the handler and is unset right afterwards, so other
  // tests are not slowed; the request still takes at least 250 ms because the value was taken at
  // build time.
  setenv("TARVEL_DEV_SLOW_MS", "250", 1);
  Start();
  unsetenv("TARVEL_DEV_SLOW_MS");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl(base_ + "/healthz").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

// Returns a connected socket to the loopback port, or -1 when connect fails.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HubTest, HalfAHeaderIsClosedAfterTheHeaderTimeout) {
  base::HttpServerOptions opts;
  opts.header_timeout = std::chrono::milliseconds(200);
  Start({}, opts);
  int fd = Dial(http_->port());
  ASSERT_GE(fd, 0);
  // An unfinished request line, so the server never receives a complete header.
  const char half[] = "GET /healthz HT";
  ASSERT_EQ(send(fd, half, sizeof half - 1, 0), static_cast<ssize_t>(sizeof half - 1));
  pollfd p{fd, POLLIN, 0};
  auto t0 = std::chrono::steady_clock::now();
  // poll wakes when the server closes the socket; 5000 ms is only an upper bound on the wait.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[256];
  EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);  // closed without an answer
  // 150 ms rather than 200 leaves room for timer slack while still showing that the close waited
  // for the header timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  close(fd);
}

// With max_threads at 8, two hundred open connections (100 served once and idle, 100 that never
// sent anything) must not block a new curl request.
TEST_F(HubTest, IdleKeepAliveConnectionsDoNotStarveNewClients) {
  base::HttpServerOptions opts;
  opts.max_threads = 8;
  Start({}, opts);
  std::vector<int> idle;
  const char req[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = Dial(http_->port());
    ASSERT_GE(fd, 0);
    // Half of them have been served once and now sit idle on keep-alive.
    if (i % 2 == 0) {
      ASSERT_GT(send(fd, req, sizeof req - 1, 0), 0);
      char buf[512];
      // Waiting for the reply ensures the connection has been served and is idle on keep-alive
      // before the next one opens.
      ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    }
    idle.push_back(fd);
  }
  CurlReply r = Curl(base_ + "/healthz");
  EXPECT_EQ(r.status, 200);
  for (int fd : idle) close(fd);
}

TEST_F(HubTest, SlowHandlersDoNotHoldUpQuickOnes) {
  base::HttpServerOptions opts;
  opts.min_threads = 1;
  Start({}, opts);
  std::atomic<bool> release{false};
  api::Router slow_router;
  // Twenty long polls hold their threads; a quick request still gets one.
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    if (req.path == "/slow") {
      // The loop ends when release is set or when WaitFor returns false, which
      // ClientGoneCancelsTheRequestContext treats as the request context being cancelled.
      while (!release && req.ctx.WaitFor(std::chrono::milliseconds(5))) {
      }
    }
    (void)w.Write("done");
  });
  ASSERT_TRUE(srv.ok());
  std::string url = "http://" + (*srv)->address();
  std::vector<std::thread> polls;
  for (int i = 0; i < 20; ++i) polls.emplace_back([&] { tarvel::testing::Run("curl -s --max-time 10 " + url + "/slow"); });
  // Gives the twenty slow requests time to reach the handler before the quick one is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tarvel::testing::Run("curl -s --max-time 5 " + url + "/quick"), "done");
  // Lets the slow handlers finish so that the curl threads can be joined.
  release = true;
  for (auto& t : polls) t.join();
}

TEST_F(HubTest, ClientGoneCancelsTheRequestContext) {
  Start();
  std::atomic<bool> cancelled{false};
  auto srv = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request& req) {
    if (!req.ctx.WaitFor(std::chrono::seconds(10))) cancelled = true;
    (void)w.Write("late");
  });
  ASSERT_TRUE(srv.ok());
  // curl gives up after 0.3 s; the server should then cancel req.ctx, so that WaitFor returns
  // false long before its 10 s.
  tarvel::testing::Run("curl -s --max-time 0.3 http://" + (*srv)->address() + "/wait");
  // Polls for up to 200 × 10 ms, about 2 s.
  for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancelled);
}

// inProcess(req) is true only for requests made through serveInProcess; a network client that
// sends X-In-Process: 1 still gets false, so the header cannot set the mark.
TEST_F(HubTest, InProcessRequestsCarryTheMarkNetworkOnesDoNot) {
  api::Config cfg;
  sink_ = std::make_shared<RecordSink>();
  api::Server s(cfg, base::Logger(sink_));
  s.extraRoutes.push_back([](api::Router& r, api::Server&) {
    r.Handle("GET /api/v1/test/mark", [](base::ResponseWriter& w, base::Request& req) {
      api::writeJSONText(w, 200, api::inProcess(req) ? "true" : "false");
    });
  });
  base::ResponseRecorder rec = s.serveInProcess(base::NewRequest("GET", "/api/v1/test/mark"));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "true\n");
  auto h = s.Handler();
  ASSERT_TRUE(h.ok());
  auto srv = base::HttpServer::Listen({}, *h);
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(tarvel::testing::Run("curl -s -H 'X-In-Process: 1' http://" + (*srv)->address() + "/api/v1/test/mark"), "false\n");
}

TEST_F(HubTest, StreamingAndKeepAlive) {
  Start();
  auto srv = base::HttpServer::Listen({}, [](base::ResponseWriter& w, base::Request& req) {
    // Writing and flushing before the handler returns leaves the length unknown when the headers
    // go out, so the reply is sent chunked.
    if (req.path == "/stream") {
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("part" + std::to_string(i) + "\n");
        (void)w.Flush();
      }
      return;
    }
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("plain");
  });
  ASSERT_TRUE(srv.ok());
  std::string url = "http://" + (*srv)->address();
  CurlReply s = Curl(url + "/stream");
  EXPECT_EQ(s.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s.body, "part0\npart1\npart2\n");
  // Two requests on one connection: curl reports that it reused it.
  std::string out = tarvel::testing::Run("curl -s -v " + url + "/a " + url + "/b 2>&1");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvel
