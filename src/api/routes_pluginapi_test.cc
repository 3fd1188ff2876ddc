#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/plugin_host.h"
#include "api/pluginapi.h"
#include "api/server.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::api {
namespace {

using plugins::testing::manifestJSON;
using plugins::testing::signedPackage;

constexpr const char kID[] = "demo.plugins.api";

// A hub with one running declarative plugin, reached as from loopback.
class PluginAPITest : public plugins::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    server_.emplace(Config{}, base::Logger(base::DiscardSink()));
    server_->Plugins = open();
    Start(R"("permissions": {"required": ["storage.private"]}, "storage": {"quotaKB": 1},)");
  }
  void Start(const std::string& extra, const std::string& runtime = plugins::testing::kDeclarative,
             const std::string& id = kID) {
    install(*server_->Plugins, signedPackage(manifestJSON(id, runtime, extra)));
    token_ = server_->Plugins->Session(id)->Token();
  }
  // One request; the reply's body with its status after a blank.
  std::string Call(const std::string& body, const std::string& token = "", const std::string& from = "127.0.0.1:4000",
                   const std::string& method = "POST", const std::string& path = "/plugin-api/v1/call") {
    base::Request req = base::NewRequest(method, path, body);
    req.remote_addr = from;
    req.headers.Set("Authorization", "Bearer " + (token.empty() ? token_ : token));
    base::ResponseRecorder rec = server_->serveInProcess(std::move(req));
    return rec.body() + " " + std::to_string(rec.code());
  }

  std::optional<Server> server_;
  std::string token_;
};

TEST_F(PluginAPITest, PlatformOperations) {
  struct Case {
    std::string body, reply;
  } cases[] = {
      {R"({"op":"storage.get","args":{"key":"k"}})", R"({"result":{"value":null}})"},
      {R"({"op":"storage.set","args":{"key":" k ","value":{"b":[1,2.50],"a":"x"}}})", R"({"result":{"ok":true}})"},
      {R"({"op":"storage.get","args":{"key":"k"}})", R"({"result":{"value":{"b":[1,2.50],"a":"x"}}})"},
      {R"({"op":"storage.set","args":{"key":"big","value":")" + std::string(2000, 'v') + R"("}})",
       R"({"error":{"code":"refused","message":"storage quota exceeded"}})"},
      {R"({"op":"storage.set","args":{"key":"","value":1}})",
       R"({"error":{"code":"bad_request","message":"storage keys are 1–120 characters without control characters"}})"},
      {R"({"op":"log.write","args":{"level":"loud","message":"hello","op":"mine","correlation":"c1"}})",
       R"({"result":{"ok":true}})"},
      {R"({"op":"health.report","args":{"status":"degraded","message":"slow","details":{"x":1}}})",
       R"({"result":{"ok":true}})"},
      {R"({"op":"health.report","args":{"status":"ok"}})",
       R"({"error":{"code":"bad_request","message":"status must be healthy, degraded, failed or configuration_required"}})"},
      {R"({"op":"inbox.poll"})",
       R"({"error":{"code":"bad_request","message":"only plugins with code (process or wasm) have an inbox"}})"},
      {R"({"op":"settings.get","args":null})",
       R"({"error":{"code":"not_found","message":"operation \"settings.get\" does not exist in Plugin API 0.1"}})"},
      {R"({"op":"fp.snapshot"})",
       R"({"error":{"code":"not_found","message":"operation \"fp.snapshot\" does not exist in Plugin API 0.1"}})"},
  };
  for (const Case& c : cases) {
    const std::string status = c.reply.starts_with(R"({"result")") ? "200"
                               : c.reply.find("refused") != std::string::npos ? "409"
                               : c.reply.find("not_found") != std::string::npos ? "404"
                                                                               : "400";
    EXPECT_EQ(Call(c.body), c.reply + "\n " + status) << c.body;
  }
  plugins::Manager& m = *server_->Plugins;
  EXPECT_EQ(m.Get(kID)->State, plugins::kDegraded);
  EXPECT_EQ(m.Get(kID)->HealthMessage, "slow");
  plugins::LogEntry written;
  for (const plugins::LogEntry& e : m.Logs(kID))
    if (e.Message == "hello") written = e;
  EXPECT_EQ(written.Level, "info") << "an unknown level";
  EXPECT_EQ(written.Op, "mine");
  EXPECT_EQ(written.Correlation, "c1");
  plugins::Metrics metrics = m.MetricsOf(kID);
  EXPECT_EQ(metrics.APICalls, 9) << "unknown operations are not counted";
  EXPECT_EQ(metrics.APIErrors, 4);
  EXPECT_EQ(metrics.ByOp["storage.set"], 3);
  // Failures are in the plugin's own log, inbox.poll's not.
  std::vector<std::string> warnings;
  for (const plugins::LogEntry& e : m.Logs(kID))
    if (e.Level == "warn") warnings.push_back(e.Message);
  EXPECT_EQ(warnings.front(), "storage.set: refused: storage quota exceeded");
  EXPECT_EQ(warnings.size(), 3u);
}

TEST_F(PluginAPITest, OnlyARunningPluginOnThisMachineGetsIn) {
  const std::string body = R"({"op":"log.write","args":{"message":"x"}})";
  const std::string ok = "{\"result\":{\"ok\":true}}\n 200";
  EXPECT_EQ(Call(body), ok);
  EXPECT_EQ(Call(body, "", "[::1]:4000"), ok);
  const std::string far = R"({"error":{"code":"forbidden","message":"the Plugin API is only reachable from this machine"}})"
                          "\n 403";
  EXPECT_EQ(Call(body, "", "10.0.0.2:4000"), far);
  EXPECT_EQ(Call(body, "", ""), far) << "no peer: not a call over loopback";
  base::Request forwarded = base::NewRequest("POST", "/plugin-api/v1/call", body);
  forwarded.remote_addr = "127.0.0.1:4000";
  forwarded.headers.Set("Authorization", token_);  // a bare token counts too
  forwarded.headers.Set("X-Forwarded-For", "10.0.0.9");
  EXPECT_EQ(server_->serveInProcess(forwarded).code(), 403);
  forwarded.headers.Del("X-Forwarded-For");
  EXPECT_EQ(server_->serveInProcess(forwarded).code(), 200);

  std::string changed = token_;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Call(body, changed), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  for (const std::string& bad : std::vector<std::string>{R"({"args":{}})", R"({"op":""})", R"({"op":"log.write","args":[1]})",
                                                        R"({"op":7})", "not json", std::string(262145, ' ')})
    EXPECT_EQ(Call(bad), R"({"error":{"code":"bad_request","message":"body must be {op, args}"}})" "\n 400") << bad;
  EXPECT_EQ(Call(std::string(262100, ' ') + body), ok) << "256 KiB is still read";

  EXPECT_EQ(Call("", "", "127.0.0.1:4000", "GET", "/plugin-api/v1/info"),
            R"({"pluginApi":"0.1","id":"demo.plugins.api","version":"1.0.0","tier":"LOCAL_DEVELOPMENT",)"
            R"("granted":["storage.private"],"settings":{}})" "\n 200");
  server_->Plugins->Stop(kID);
  EXPECT_EQ(Call(body), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  server_->Plugins = nullptr;
  EXPECT_EQ(Call(body), R"({"error":{"code":"unavailable","message":"the plugin runtime is not running"}})" "\n 503");
}

TEST_F(PluginAPITest, PermissionsAndTheCallBudget) {
  // Without storage.private, and with a budget of two calls a minute.
  const std::string other = "demo.plugins.budget";
  Start("", R"({"kind": "declarative", "target": "LOCAL_REQUIRED", "limits": {"callsPerMinute": 2}})", other);
  const std::string log = R"({"op":"log.write","args":{"message":"x"}})";
  const std::string limited =
      R"({"error":{"code":"rate_limited","message":"too many calls (limit 2 a minute): slow down"}})" "\n 429";
  EXPECT_EQ(Call(R"({"op":"storage.get","args":{"key":"k"}})"),
            R"({"error":{"code":"not_permitted","message":"storage.get needs the storage.private permission"}})" "\n 403");
  EXPECT_EQ(Call(log), "{\"result\":{\"ok\":true}}\n 200");
  EXPECT_EQ(Call(log), limited);
  EXPECT_EQ(Call(log), limited);
  EXPECT_EQ(Call(R"({"op":"health.report","args":{"status":"healthy"}})"), "{\"result\":{\"ok\":true}}\n 200")
      << "health reports take nothing from the budget";

  plugins::Manager& m = *server_->Plugins;
  plugins::Metrics metrics = m.MetricsOf(other);
  EXPECT_EQ(metrics.Denied, 1);
  EXPECT_EQ(metrics.RateLimited, 2);
  EXPECT_EQ(metrics.APICalls, 2) << "refused calls are not counted as calls";
  std::vector<std::string> warnings;
  for (const plugins::LogEntry& e : m.Logs(other))
    if (e.Level == "warn") warnings.push_back(e.Message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "denied: storage.get needs storage.private",
                          "over its call limit (2 a minute): calls are refused with rate_limited until the budget refills",
                      }))
      << "one budget warning a minute";
}

TEST(SetPluginAPIURL, LoopbackWithTheListenersPort) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  struct Case {
    std::string listen, url;
  } cases[] = {
      {"127.0.0.1:8123", "http://127.0.0.1:8123/plugin-api/v1"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000/plugin-api/v1"},
      {"[::]:8124", "http://127.0.0.1:8124/plugin-api/v1"},
      {":8125", "http://127.0.0.1:8125/plugin-api/v1"},
      {"localhost", "http://127.0.0.1:8080/plugin-api/v1"},
      {"::1", "http://127.0.0.1:8080/plugin-api/v1"},
  };
  for (const Case& c : cases) {
    s.SetPluginAPIURL(c.listen);
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    EXPECT_EQ(s.pluginHost->apiURL, c.url) << c.listen;
  }
}

// A process plugin's inbox.poll waits for its messages holding no worker: eight polls
// wait on a server of two workers while other calls are answered, and one message ends
// every wait (one poll gets it, the others an empty list).
TEST_F(PluginAPITest, AProcessPluginsPollWaitsHoldingNoWorker) {
  const std::string id = "demo.plugins.poller";
  plugins::testing::FakeLauncher launcher;
  plugins::Hooks hooks;
  hooks.Launch = launcher.Hook();
  server_->Plugins = nullptr;
  server_->Plugins = open(hooks);
  install(*server_->Plugins, plugins::testing::processPackage(id));
  plugins::SessionPtr session = server_->Plugins->Session(id);
  ASSERT_NE(session, nullptr);

  base::HttpServerOptions o;
  o.min_threads = 1;
  o.max_threads = 2;
  o.queue_limit = 64;
  auto h = server_->Handler();
  ASSERT_TRUE(h.ok());
  auto http = base::HttpServer::Listen(o, *h);
  ASSERT_TRUE(http.ok());
  base::HttpClientPtr client = base::NewHttpClient();
  auto call = [&](const std::string& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = "http://" + (*http)->address() + "/plugin-api/v1/call";
    r.headers.Set("Authorization", "Bearer " + session->Token());
    r.body = body;
    r.timeout = std::chrono::seconds(20);
    base::Result<base::HttpResponse> got = client->Do(base::Context::Background(), r);
    return got.ok() ? std::to_string(got->status) + " " + got->body : got.error().message();
  };

  std::vector<std::future<std::string>> polls;
  for (int i = 0; i < 8; ++i)
    polls.push_back(std::async(std::launch::async, call, R"({"op":"inbox.poll","args":{"max":5}})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the polls arrive
  EXPECT_EQ(call(R"({"op":"log.write","args":{"message":"meanwhile"}})"), "200 {\"result\":{\"ok\":true}}\n");
  for (auto& p : polls) EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  session->Push("m1", "event", base::Time(), base::Json::Object());
  int got = 0, empty = 0;
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const std::string reply = p.get();
    if (reply == "200 {\"result\":{\"messages\":[]}}\n") {
      empty++;
    } else {
      EXPECT_TRUE(reply.starts_with("200 {\"result\":{\"messages\":[{\"id\":\"m1\"")) << reply;
      got++;
    }
  }
  EXPECT_EQ(got, 1);
  EXPECT_EQ(empty, 7);
  EXPECT_LE((*http)->stats().workers, 2);
  (*http)->Stop();
}

}  // namespace
}  // namespace tarvel::api
