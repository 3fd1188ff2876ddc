/*
 * Drives the Plugin API end to end through the PluginAPITest fixture. It covers the platform
 * operations and their effect on the plugin's state, log and metrics, and who may call at all. It
 * also covers refusals for a missing permission and for an exhausted per-minute call budget, and
 * the API URL built from a listen address. Each Call result is compared as the reply's JSON, a
 * newline, a space and the HTTP status.
 */
#include <gtest/gtest.h>

#include "api/plugin_host.h"
#include "api/pluginapi.h"
#include "api/pluginapi_fixture.h"
#include "api/server.h"

namespace tarvel::api {
namespace {

using testing::kID;
using testing::PluginAPITest;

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
      {R"({"op":"no.such","args":null})",
       R"({"error":{"code":"not_found","message":"operation \"no.such\" does not exist in Plugin API 0.1"}})"},
      {R"({"op":"fp.snapshot"})",
       R"({"error":{"code":"not_found","message":"operation \"fp.snapshot\" does not exist in Plugin API 0.1"}})"},
  };
  for (const Case& c : cases) {
    // The status follows from the reply: 200 for a result, 409 for refused, 404 for not_found and
    // 400 for any other error.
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
  // Eleven cases less the two unknown operations give nine. The four errors are the quota, the
  // empty key, the bad health status and inbox.poll.
  EXPECT_EQ(metrics.APICalls, 9) << "unknown operations are not counted";
  EXPECT_EQ(metrics.APIErrors, 4);
  EXPECT_EQ(metrics.ByOp["storage.set"], 3);
  // Failures are in the plugin's own log, inbox.poll's not.
  std::vector<std::string> warnings;
  for (const plugins::LogEntry& e : m.Logs(kID))
    if (e.Level == "warn") warnings.push_back(e.Message);
  EXPECT_EQ(warnings.front(), "storage.set: refused: storage quota exceeded");
  // The three warnings are therefore the quota refusal, the empty key and the bad health status.
  EXPECT_EQ(warnings.size(), 3u);
}

TEST_F(PluginAPITest, OnlyARunningPluginOnThisMachineGetsIn) {
  const std::string body = R"({"op":"log.write","args":{"message":"x"}})";
  const std::string ok = "{\"result\":{\"ok\":true}}\n 200";
  EXPECT_EQ(Call(body), ok);
  // IPv6 loopback is accepted like 127.0.0.1. A remote peer and an empty peer address are both
  // refused with 403.
  EXPECT_EQ(Call(body, "", "[::1]:4000"), ok);
  const std::string far = R"({"error":{"code":"forbidden","message":"the Plugin API is only reachable from this machine"}})"
                          "\n 403";
  EXPECT_EQ(Call(body, "", "10.0.0.2:4000"), far);
  EXPECT_EQ(Call(body, "", ""), far) << "no peer: not a call over loopback";
  base::Request forwarded = base::NewRequest("POST", "/plugin-api/v1/call", body);
  forwarded.remote_addr = "127.0.0.1:4000";
  forwarded.headers.Set("Authorization", token_);  // a bare token counts too
  // A loopback peer carrying X-Forwarded-For is refused, and removing the header lets the same
  // request in.
  forwarded.headers.Set("X-Forwarded-For", "10.0.0.9");
  EXPECT_EQ(server_->serveInProcess(forwarded).code(), 403);
  forwarded.headers.Del("X-Forwarded-For");
  EXPECT_EQ(server_->serveInProcess(forwarded).code(), 200);

  std::string changed = token_;
  // Flipping the last character guarantees a different token, whatever that character was.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Call(body, changed), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  // All of these get the same 400: a missing or empty op, args that are not an object, a
  // non-string op, non-JSON, and a body one byte over 256 KiB (262145).
  for (const std::string& bad : std::vector<std::string>{R"({"args":{}})", R"({"op":""})", R"({"op":"log.write","args":[1]})",
                                                        R"({"op":7})", "not json", std::string(262145, ' ')})
    EXPECT_EQ(Call(bad), R"({"error":{"code":"bad_request","message":"body must be {op, args}"}})" "\n 400") << bad;
  // 262100 spaces plus the 41-byte body stay under 262144 bytes, and whitespace before the JSON is
  // accepted.
  EXPECT_EQ(Call(std::string(262100, ' ') + body), ok) << "256 KiB is still read";

  EXPECT_EQ(Call("", "", "127.0.0.1:4000", "GET", "/plugin-api/v1/info"),
            R"({"pluginApi":"0.1","id":"demo.plugins.api","version":"1.0.0","tier":"LOCAL_DEVELOPMENT",)"
            R"("granted":["storage.private"],"settings":{}})" "\n 200");
  // After Stop the token no longer belongs to a running plugin (401). With no plugin runtime at
  // all the answer is 503.
  server_->Plugins->Stop(kID);
  EXPECT_EQ(Call(body), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  server_->Plugins = nullptr;
  EXPECT_EQ(Call(body), R"({"error":{"code":"unavailable","message":"the plugin runtime is not running"}})" "\n 503");
}

TEST_F(PluginAPITest, PermissionsAndTheCallBudget) {
  // Without storage.private, and with a budget of two calls a minute.
  const std::string other = "demo.plugins.budget";
  // From here Call goes out as this second plugin, whose manifest grants no storage.private and
  // sets a limit of two calls a minute.
  Start("", R"({"kind": "declarative", "target": "LOCAL_REQUIRED", "limits": {"callsPerMinute": 2}})", other);
  const std::string log = R"({"op":"log.write","args":{"message":"x"}})";
  const std::string limited =
      R"({"error":{"code":"rate_limited","message":"too many calls (limit 2 a minute): slow down"}})" "\n 429";
  EXPECT_EQ(Call(R"({"op":"storage.get","args":{"key":"k"}})"),
            R"({"error":{"code":"not_permitted","message":"storage.get needs the storage.private permission"}})" "\n 403");
  EXPECT_EQ(Call(log), "{\"result\":{\"ok\":true}}\n 200");
  // With a limit of two, the second log.write is already refused: before it came the denied
  // storage.get and one accepted call.
  EXPECT_EQ(Call(log), limited);
  EXPECT_EQ(Call(log), limited);
  EXPECT_EQ(Call(R"({"op":"health.report","args":{"status":"healthy"}})"), "{\"result\":{\"ok\":true}}\n 200")
      << "health reports take nothing from the budget";

  plugins::Manager& m = *server_->Plugins;
  plugins::Metrics metrics = m.MetricsOf(other);
  // One denial and two budget refusals. The two counted calls are the accepted log.write and the
  // health report.
  EXPECT_EQ(metrics.Denied, 1);
  EXPECT_EQ(metrics.RateLimited, 2);
  EXPECT_EQ(metrics.APICalls, 2) << "refused calls are not counted as calls";
  std::vector<std::string> warnings;
  for (const plugins::LogEntry& e : m.Logs(other))
    if (e.Level == "warn") warnings.push_back(e.Message);
  // The denial and the first budget refusal each leave one warning, and the second refusal in the
  // same minute adds none.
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

}  // namespace
}  // namespace tarvel::api
