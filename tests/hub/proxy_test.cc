// The home proxy over a two-node cluster on loopback: this node (a hub with sign-in)
// forwards home routes to a data node (a second hub) that serves what arrives over its
// node channel with the inner handler, as the cluster's channel does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "api/guard.h"
#include "api/homeproxy.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/websocket.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

class TwoNodes : public api::ClusterMembership {
 public:
  explicit TwoNodes(std::string dataURL) : dataURL_(std::move(dataURL)) {}
  bool Standalone() const override { return false; }
  std::string DataNode() const override { return "data"; }
  std::string Self() const override { return "here"; }
  std::string NodeURL(std::string_view id) const override { return id == "data" ? dataURL_ : ""; }

 private:
  std::string dataURL_;
};

// What the data node's echo route saw.
void echo(base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = api::principal(req);
  auto body = req.ReadBody(1 << 20);
  base::Json j = base::Json::Object();
  j.Set("method", req.method);
  j.Set("principal", p ? p->Kind + ":" + p->Name : "");
  j.Set("remote", req.remote_addr);
  j.Set("query", req.raw_query);
  j.Set("body", body.ok() ? *body : "");
  for (const char* h : {"Cookie", "Authorization", "Origin", "Sec-Fetch-Site", "X-Forwarded-For", "Connection"})
    j.Set(h, req.headers.Get(h));
  w.header().Set("X-Echo", "yes");
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(req.method == "POST" ? 201 : 200);
  (void)w.Write(*base::ToJson(j));
}

// Echoes WebSocket messages until the connection ends.
void wsEcho(base::ResponseWriter& w, base::Request& req) {
  auto ws = w.Upgrade(req, {});
  if (!ws.ok()) return;
  for (;;) {
    auto m = (*ws)->Read(req.ctx);
    if (!m.ok()) break;
    if (!(*ws)->Write(req.ctx, m->type, "echo: " + m->data, std::chrono::seconds(5)).ok()) break;
  }
  (void)(*ws)->Close(base::kWsCloseNormal, "");
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::HttpServer::Listen({}, [this](base::ResponseWriter& w, base::Request& req) {
      {
        std::lock_guard<std::mutex> lock(mu);
        arrived.push_back(req.method + " " + req.target);
        lastPrincipal = req.headers.Get(api::kPrincipalHeader);
        lastClientIP = req.headers.Get(api::kClientIPHeader);
      }
      api::forwardedRequest(req, "here");
      data.server->inner()(w, req);
    });
    ASSERT_TRUE(l.ok());
    channel = std::move(*l);
    std::string dataURL = "http://" + channel->address();
    here = std::make_unique<Hub>(HubOptions{.setup = [dataURL](Hub& h) {
    api::Server& s = *h.server;
      s.Cluster = std::make_shared<TwoNodes>(dataURL);
      s.sessionWatch = std::chrono::milliseconds(100);
    }});
    ASSERT_EQ(here->LoginAdmin().status, 200);
  }
  void TearDown() override {
    if (channel) channel->Stop();
  }

  std::vector<std::string> Arrived() {
    std::lock_guard<std::mutex> lock(mu);
    return arrived;
  }

  // The session cookie of the jar "admin", as "tarvel_session=...".
  std::string AdminCookie() {
    auto jar = base::ReadFileLimited(here->dir.Join("jar-admin"), 1 << 16);
    if (!jar.ok()) return "";
    std::size_t at = jar->find("tarvel_session\t");
    if (at == std::string::npos) return "";
    std::string value = jar->substr(at + 15, jar->find('\n', at) - at - 15);
    return "tarvel_session=" + value;
  }

  // An event stream: the first event, flushed, then the rest once the test releases
  // it (or "late" after a wait long enough for any machine).
  void stream(base::ResponseWriter& w, base::Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("data: first\n\n");
    (void)w.Flush();
    bool released = !releasedCtx.WaitFor(std::chrono::seconds(20));
    (void)w.Write(released ? "data: rest\n\n" : "late");
  }

  // Cancelled to let the stream route write the rest.
  std::pair<base::Context, std::function<void()>> latch =
      base::Context::WithCancel(base::Context::Background());
  base::Context& releasedCtx = latch.first;
  std::function<void()>& release = latch.second;

  // The data node, with routes that show what arrives there, a stream, and two replies
  // that break off after 4 bytes: one that promised 100, one streamed in chunks.
  Hub data{HubOptions{.setup = [this](Hub& h) {
    api::Server& s = *h.server;
    s.extraRoutes.push_back([this](api::Router& r, api::Server& s) {
      r.Handle("/api/v1/echo", s.need(auth::kScopeRead, echo));
      r.Handle("GET /api/v1/ws-echo", s.need(auth::kScopeRead, wsEcho));
      r.Handle("GET /api/v1/stream",
               s.need(auth::kScopeRead, [this](base::ResponseWriter& w, base::Request& req) { stream(w, req); }));
      r.Handle("GET /api/v1/cut", s.need(auth::kScopeRead, [](base::ResponseWriter& w, base::Request&) {
                 w.header().Set("Content-Length", "100");
                 w.WriteHeader(200);
                 (void)w.Write("part");
               }));
      r.Handle("GET /api/v1/cut-chunked", s.need(auth::kScopeRead, [](base::ResponseWriter& w, base::Request&) {
                 (void)w.Write("part");
                 (void)w.Flush();  // streamed from here on: chunked, no length
                 w.Abort();
               }));
    });
  }}};
  std::unique_ptr<Hub> here;  // this node
  std::unique_ptr<base::HttpServer> channel;
  std::mutex mu;
  std::vector<std::string> arrived;  // guarded by mu
  std::string lastPrincipal;         // guarded by mu
  std::string lastClientIP;          // guarded by mu
};

TEST_F(ProxyTest, HomeRoutesGoToTheDataNodeAsTheCaller) {
  Reply home = here->Get("/api/v1/home");
  base::ResponseRecorder there = data.server->serveInProcess(base::NewRequest("GET", "/api/v1/home"));
  EXPECT_EQ(home.status, there.code()) << home.body;
  EXPECT_EQ(Arrived(), std::vector<std::string>{"GET /api/v1/home"});
  EXPECT_EQ(here->server->traffic.Forwarded.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto p = api::decodePrincipal(lastPrincipal);
    ASSERT_TRUE(p.ok()) << lastPrincipal;
    EXPECT_EQ(p->Kind, "user");
    EXPECT_EQ(p->Name, "admin");
    EXPECT_EQ(p->Scope, auth::kScopeAdmin);
    EXPECT_EQ(lastClientIP, "127.0.0.1");
  }

  // The data node sees the caller only through the principal and the address only
  // through the client header; the caller's own credentials and browser headers stay here->
  Reply r = here->Curl(
      "-H 'Origin: http://evil.example' -H 'Sec-Fetch-Site: cross-site' -H 'X-Forwarded-For: 9.9.9.9' "
      "-H 'Connection: keep-alive, X-Drop' -H 'X-Drop: 1' '" +
      here->url + "/api/v1/echo?a=1&b=two'");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("X-Echo: yes"), std::string::npos) << r.headers;
  auto j = base::ParseJson(r.body);
  ASSERT_TRUE(j.ok()) << r.body;
  EXPECT_EQ((*j)["principal"].string_value(), "user:admin");
  EXPECT_EQ((*j)["remote"].string_value(), "127.0.0.1:0");
  EXPECT_EQ((*j)["query"].string_value(), "a=1&b=two");
  for (const char* h : {"Cookie", "Authorization", "Origin", "Sec-Fetch-Site", "X-Forwarded-For", "Connection"})
    EXPECT_EQ((*j)[h].string_value(), "") << h;

  // A write from the hub's own pages carries its body there and brings the status back.
  Reply post = here->Send("POST", "/api/v1/echo", "{\"x\":1}");
  EXPECT_EQ(post.status, 201) << post.body;
  auto pj = base::ParseJson(post.body);
  ASSERT_TRUE(pj.ok()) << post.body;
  EXPECT_EQ((*pj)["body"].string_value(), "{\"x\":1}");
  EXPECT_EQ((*pj)["method"].string_value(), "POST");

  // Without credentials the request still goes, without a principal, and the data
  // node's guard answers.
  Reply anon = here->Get("/api/v1/home", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_NE(anon.body.find("unauthenticated"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(lastPrincipal, "");
  }
  // The lab's in-process owner steps go as the lab owner.
  base::ResponseRecorder lab = here->server->serveInProcess(base::NewRequest("GET", "/api/v1/echo"));
  ASSERT_EQ(lab.code(), 200) << lab.body();
  auto lj = base::ParseJson(lab.body());
  ASSERT_TRUE(lj.ok()) << lab.body();
  EXPECT_EQ((*lj)["principal"].string_value(), "service:lab owner");

  // A principal header from the network never reaches the data node.
  Reply forged = here->Curl(
      "-H 'X-Tarvel-Principal: " + api::encodePrincipal(api::labPrincipal()) + "' '" + here->url + "/api/v1/home'", "");
  EXPECT_EQ(forged.status, 401) << forged.body;
}

TEST_F(ProxyTest, StreamedAnswersAreRelayedAsTheyArrive) {
  std::string cookie = AdminCookie();
  ASSERT_FALSE(cookie.empty());
  std::string cmd = "curl -s -N --max-time 60 -H 'Cookie: " + cookie + "' '" + here->url + "/api/v1/stream' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  auto readSome = [&] {
    ssize_t n = read(fileno(p), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  // The first event comes through while the data node still holds the rest back.
  while (got.size() < 13 && readSome()) {
  }
  EXPECT_EQ(got, "data: first\n\n");
  release();
  while (readSome()) {
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(got, "data: first\n\ndata: rest\n\n");

  // The head is the data node's.
  release();
  Reply r = here->Get("/api/v1/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: text/event-stream"), std::string::npos) << r.headers;
}

TEST_F(ProxyTest, AnswerBrokenOffAfterItsHeadEndsThere) {
  // The caller gets the status and what came, then sees the reply cut short, never a
  // 503 added to a reply already under way.
  Reply r = here->Curl("-w '|%{exitcode}' '" + here->url + "/api/v1/cut'");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Length: 100"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, "part|18");  // curl's "transfer closed with bytes remaining"

  // Streamed: the relay ends without the closing chunk, so the caller sees it cut too.
  Reply c = here->Curl("-w '|%{exitcode}' '" + here->url + "/api/v1/cut-chunked'");
  EXPECT_EQ(c.status, 200);
  EXPECT_NE(c.headers.find("Transfer-Encoding: chunked"), std::string::npos) << c.headers;
  EXPECT_EQ(c.body, "part|18");
}

TEST_F(ProxyTest, NodeRoutesAndEverywhereRoutesStayHere) {
  // Whatever these routes answer, they answer it here->
  for (const char* path : {"/api/v1/system", "/api/v1/members", "/api/v1/auth/session"})
    EXPECT_NE(here->Get(path).status, 503) << path;
  EXPECT_EQ(here->Get("/healthz", "").status, 200);
  Reply dash = here->Send("PUT", "/api/v1/dashboard", "{}");
  EXPECT_EQ(dash.status, 200) << dash.body;  // the caller's page, kept on this node
  EXPECT_EQ(dash.body, "{\"custom\":true,\"dashboard\":{\"cards\":[]}}\n");
  EXPECT_TRUE(Arrived().empty());
  EXPECT_EQ(here->server->traffic.Forwarded.load(), 0);
}

TEST_F(ProxyTest, CrossSiteWriteIsRefusedBeforeForwarding) {
  Reply r = here->Curl("-X POST -H 'Content-Type: application/json' -H 'Origin: http://evil.example' --data '{}' '" +
                       here->url + "/api/v1/echo'");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"cross_origin\",\"message\":\"cross-site request refused\"}}\n");
  EXPECT_TRUE(Arrived().empty());
}

TEST_F(ProxyTest, DataNodeDown) {
  channel->Stop();
  Reply r = here->Get("/api/v1/home");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"home_unreachable\",\"message\":\"the node holding this home's data cannot be "
            "reached right now\"}}\n");
}

TEST_F(ProxyTest, RelayedWebSocketEndsWhenTheCallerSignsOut) {
  std::string cookie = AdminCookie();
  ASSERT_FALSE(cookie.empty());
  base::Headers h;
  h.Set("Cookie", cookie);
  std::string wsURL = "ws://" + here->http->address() + "/api/v1/ws-echo";
  auto ws = base::DialWebSocket(base::Context::Background(), wsURL, h);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE((*ws)->WriteText(ctx, "hi", std::chrono::seconds(5)).ok());
  auto m = (*ws)->Read(ctx);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "echo: hi");
  // Still relayed after several checks of the session.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_TRUE((*ws)->WriteText(ctx, "again", std::chrono::seconds(5)).ok());
  m = (*ws)->Read(ctx);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "echo: again");

  // A new password ends every cookie signed under the old one.
  ASSERT_TRUE(here->server->auth->SetAdminPassword("a-new-password").ok());
  m = (*ws)->Read(ctx);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), "ws_closed") << m.error().message();
  EXPECT_EQ((*ws)->close_code(), base::kWsClosePolicy);
  EXPECT_FALSE(ctx.Done());
  cancel();

  // Without credentials the data node refuses the upgrade, and its status comes back.
  auto anon = base::DialWebSocket(base::Context::Background(), wsURL);
  ASSERT_FALSE(anon.ok());
  EXPECT_EQ(anon.error().status(), 401) << anon.error().message();
}

// On a hub without a cluster a forged principal header of an administrator is removed
// before anything reads it, and the request is not trusted.
TEST(ProxyHeaders, ForgedPrincipalIsNotTrusted) {
  Hub hub;
  auth::Principal admin{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  for (std::string p : {api::encodePrincipal(admin), api::encodePrincipal(api::labPrincipal())}) {
    Reply r = hub.Curl(
        "-H 'X-Tarvel-Principal: " + p + "' -H 'X-Tarvel-Client-IP: 10.9.9.9' '" + hub.url + "/api/v1/system/status'",
        "");
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"unauthenticated\",\"message\":\"sign in first\"}}\n");
  }
}

}  // namespace
}  // namespace tarvel::hubkit
