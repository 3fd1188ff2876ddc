/*
 * Exercises the Plugin API end to end. Most tests go through the PluginAPITest fixture's Call
 * helper, which posts a body and returns the reply text followed by a newline, a space and the
 * HTTP status, so one string pins down both. The cases cover the operation table (storage, log,
 * health, inbox, notify, ui, events), the gate on caller address and token, permission and
 * per-minute budgets, the request decoder, the advertised loopback URL, and a long poll served by
 * a real HTTP server. Several tests read the plugin Manager's metrics and log afterwards, so the
 * order of calls inside a test fixes the expected counts.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/pluginapi.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "api/server.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::api {
namespace {

using testing::kID;
using testing::PluginAPITest;

TEST_F(PluginAPITest, PlatformOperations) {
  // One call and its expected JSON reply; the status is not stored but derived from the reply text
  // in the loop below.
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
    // The status follows from the reply: a result gives 200, refused gives 409, not_found gives
    // 404, and any other error gives 400; for example, the 2000-byte value hits the quota, so it
    // expects 409.
    const std::string status = c.reply.starts_with(R"({"result")") ? "200"
                               : c.reply.find("refused") != std::string::npos ? "409"
                               : c.reply.find("not_found") != std::string::npos ? "404"
                                                                               : "400";
    EXPECT_EQ(Call(c.body), c.reply + "\n " + status) << c.body;
  }
  plugins::Manager& m = *server_->Plugins;
  // Set by the earlier degraded report; the later report with "ok" is rejected as bad_request, so
  // the state stays degraded.
  EXPECT_EQ(m.Get(kID)->State, plugins::kDegraded);
  EXPECT_EQ(m.Get(kID)->HealthMessage, "slow");
  plugins::LogEntry written;
  // Keeps the last entry whose message is hello; if none was logged, written stays
  // default-constructed and the checks below fail.
  for (const plugins::LogEntry& e : m.Logs(kID))
    if (e.Message == "hello") written = e;
  // The call passed level "loud", so an unrecognised level is stored as info rather than rejected.
  EXPECT_EQ(written.Level, "info") << "an unknown level";
  EXPECT_EQ(written.Op, "mine");
  EXPECT_EQ(written.Correlation, "c1");
  plugins::Metrics metrics = m.MetricsOf(kID);
  // Eleven cases less the two unknown operations give 9 calls; the errors are the quota refusal,
  // the empty key, the "ok" status and inbox.poll, which makes 4.
  EXPECT_EQ(metrics.APICalls, 9) << "unknown operations are not counted";
  EXPECT_EQ(metrics.APIErrors, 4);
  // All three storage.set calls count here, including the refused one and the bad-key one, so
  // per-op counts include failures.
  EXPECT_EQ(metrics.ByOp["storage.set"], 3);
  // Failures are in the plugin's own log, inbox.poll's not.
  std::vector<std::string> warnings;
  for (const plugins::LogEntry& e : m.Logs(kID))
    if (e.Level == "warn") warnings.push_back(e.Message);
  EXPECT_EQ(warnings.front(), "storage.set: refused: storage quota exceeded");
  // The three warnings are the quota refusal, the empty key and the bad health status;
  // inbox.poll's error is the one not logged.
  EXPECT_EQ(warnings.size(), 3u);
}

TEST_F(PluginAPITest, OnlyARunningPluginOnThisMachineGetsIn) {
  const std::string body = R"({"op":"log.write","args":{"message":"x"}})";
  const std::string ok = "{\"result\":{\"ok\":true}}\n 200";
  EXPECT_EQ(Call(body), ok);
  // An IPv6 loopback peer is accepted just like 127.0.0.1.
  EXPECT_EQ(Call(body, "", "[::1]:4000"), ok);
  const std::string far = R"({"error":{"code":"forbidden","message":"the Plugin API is only reachable from this machine"}})"
                          "\n 403";
  EXPECT_EQ(Call(body, "", "10.0.0.2:4000"), far);
  EXPECT_EQ(Call(body, "", ""), far) << "no peer: not a call over loopback";
  base::Request forwarded = base::NewRequest("POST", "/plugin-api/v1/call", body);
  forwarded.remote_addr = "127.0.0.1:4000";
  // The raw token, with no Bearer prefix, is accepted.
  forwarded.headers.Set("Authorization", token_);  // a bare token counts too
  forwarded.headers.Set("X-Forwarded-For", "10.0.0.9");
  // A loopback peer that carries X-Forwarded-For is refused as if it came from the forwarded
  // address; removing the header makes the same request succeed.
  EXPECT_EQ(server_->serveInProcess(forwarded).code(), 403);
  forwarded.headers.Del("X-Forwarded-For");
  EXPECT_EQ(server_->serveInProcess(forwarded).code(), 200);

  std::string changed = token_;
  // Flips the last character to A or B, whichever differs, so the token keeps its length but is
  // never equal to the real one.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Call(body, changed), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  // Every malformed body gets the same message; 262145 spaces is one byte over 256 KiB (262144)
  // and is rejected before it is parsed.
  for (const std::string& bad : std::vector<std::string>{R"({"args":{}})", R"({"op":""})", R"({"op":"log.write","args":[1]})",
                                                        R"({"op":7})", "not json", std::string(262145, ' ')})
    EXPECT_EQ(Call(bad), R"({"error":{"code":"bad_request","message":"body must be {op, args}"}})" "\n 400") << bad;
  // The body is 41 bytes, so 262100 spaces plus the body make 262141 bytes, which is under the
  // 262144 limit, and leading whitespace is skipped when the JSON is read.
  EXPECT_EQ(Call(std::string(262100, ' ') + body), ok) << "256 KiB is still read";

  // A GET to info needs no body and reports the API version, the plugin's identity, its tier, its
  // granted permissions and its settings.
  EXPECT_EQ(Call("", "", "127.0.0.1:4000", "GET", "/plugin-api/v1/info"),
            R"({"pluginApi":"0.1","id":"demo.plugins.api","version":"1.0.0","tier":"LOCAL_DEVELOPMENT",)"
            R"("granted":["storage.private"],"settings":{}})" "\n 200");
  // Once the plugin is stopped, its token is no longer accepted, so the same call becomes 401.
  server_->Plugins->Stop(kID);
  EXPECT_EQ(Call(body), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  // With no plugin manager at all, the route answers 503 instead of trying to check the token.
  server_->Plugins = nullptr;
  EXPECT_EQ(Call(body), R"({"error":{"code":"unavailable","message":"the plugin runtime is not running"}})" "\n 503");
}

TEST_F(PluginAPITest, PermissionsAndTheCallBudget) {
  // Without storage.private, and with a budget of two calls a minute.
  const std::string other = "demo.plugins.budget";
  // Starts a declarative plugin with no storage.private and a budget of two calls a minute; the
  // calls below without a token act as this plugin, as the metrics read under other show.
  Start("", R"({"kind": "declarative", "target": "LOCAL_REQUIRED", "limits": {"callsPerMinute": 2}})", other);
  const std::string log = R"({"op":"log.write","args":{"message":"x"}})";
  const std::string limited =
      R"({"error":{"code":"rate_limited","message":"too many calls (limit 2 a minute): slow down"}})" "\n 429";
  EXPECT_EQ(Call(R"({"op":"storage.get","args":{"key":"k"}})"),
            R"({"error":{"code":"not_permitted","message":"storage.get needs the storage.private permission"}})" "\n 403");
  EXPECT_EQ(Call(log), "{\"result\":{\"ok\":true}}\n 200");
  // The denied storage.get already used one of the two slots, so only the first log.write gets
  // through and everything after it is refused.
  EXPECT_EQ(Call(log), limited);
  EXPECT_EQ(Call(log), limited);
  EXPECT_EQ(Call(R"({"op":"health.report","args":{"status":"healthy"}})"), limited)
      << "health reports count against the budget like any other call";

  plugins::Manager& m = *server_->Plugins;
  plugins::Metrics metrics = m.MetricsOf(other);
  // One denial and three rate-limited calls are recorded separately; the only counted call is the
  // one log.write that succeeded.
  EXPECT_EQ(metrics.Denied, 1);
  EXPECT_EQ(metrics.RateLimited, 3);
  EXPECT_EQ(metrics.APICalls, 1) << "refused calls are not counted as calls";
  std::vector<std::string> warnings;
  for (const plugins::LogEntry& e : m.Logs(other))
    if (e.Level == "warn") warnings.push_back(e.Message);
  // Three refusals over the limit produce a single budget warning, and the denial has its own
  // wording.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "denied: storage.get needs storage.private",
                          "over its call limit (2 a minute): calls are refused with rate_limited until the budget refills",
                      }))
      << "one budget warning a minute";
}

// The decoder matches keys case-insensitively, lets a later duplicate win unless it is null,
// ignores unknown fields and text after the closing brace, decodes escapes, and treats missing
// args as null; a missing or non-string op, an empty op, array args, invalid JSON or a non-object
// body is bad_request.
TEST(DecodeCallRequest, ReadsTheRequestAsTheRecordReaderDoes) {
  struct Case {
    std::string body;
    std::string op, args, correlation;  // args as written back; op "" for bad_request
  } cases[] = {
      {R"({"op":"rooms.list"})", "rooms.list", "null", ""},
      {R"( {"op" : "storage.get", "args": {"key":"k","n":[1,{"a":"}"}]}, "correlation":"c-1"} )", "storage.get",
       R"({"key":"k","n":[1,{"a":"}"}]})", "c-1"},
      {R"({"OP":"rooms.list","Args":{},"CORRELATION":"x"})", "rooms.list", "{}", "x"},
      {R"({"op":"a","op":"b","args":{"x":1},"args":{"y":2}})", "b", R"({"y":2})", ""},
      {R"({"op":"rooms\u002elist","note":[1,2]})", "rooms.list", "null", ""},
      {R"({"op":"h\u00e9","args":null})", "h\u00e9", "null", ""},
      {R"({"op":"rooms.list","args":{"k":"\"}"}} trailing words)", "rooms.list", R"({"k":"\"}"})", ""},
      {R"({"op":"rooms.list","op":null})", "rooms.list", "null", ""},
      {R"({"op":""})", "", "", ""},
      {R"({"op":1})", "", "", ""},
      {R"({"args":{}})", "", "", ""},
      {R"({"op":"rooms.list","args":[]})", "", "", ""},
      {R"({"op":"rooms.list","args":{"a":}})", "", "", ""},
      {R"({"op":"rooms.list",})", "", "", ""},
      {R"({"op":"rooms.list")", "", "", ""},
      {R"([{"op":"rooms.list"}])", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<CallRequest> got = decodeCallRequest(c.body);
    // An empty expected op marks a case that must fail with the shared bad-request message.
    if (c.op.empty()) {
      ASSERT_FALSE(got.ok()) << c.body;
      std::optional<OpError> e = asOpError(got.error());
      ASSERT_TRUE(e.has_value()) << c.body;
      EXPECT_EQ(e->Code, "bad_request") << c.body;
      EXPECT_EQ(e->Message, kBadCallRequest) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body;
    // Args are written back compactly and without HTML escaping, so the text compares byte for
    // byte with the expected strings.
    base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
    w.Value(got->Args);
    EXPECT_EQ(got->Op, c.op) << c.body;
    EXPECT_EQ(w.text(), c.args) << c.body;
    EXPECT_EQ(got->Correlation, c.correlation) << c.body;
  }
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
    // apiURL is guarded by the host's mutex, so it is read under the lock.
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
  // Drops the fixture's manager, then opens one whose Launch hook is the fake launcher, so the
  // process package can start without running a real process.
  server_->Plugins = nullptr;
  server_->Plugins = open(hooks);
  install(*server_->Plugins, plugins::testing::processPackage(id));
  plugins::SessionPtr session = server_->Plugins->Session(id);
  ASSERT_NE(session, nullptr);

  base::HttpServerOptions o;
  o.min_threads = 1;
  // With at most two workers and eight pending polls, the log.write below would wait behind the
  // polls if each poll held a worker.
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
    // The 20 s client timeout is longer than the 15 s wait below, so a poll that is never released
    // shows up as a not-ready future rather than a transport error.
    r.timeout = std::chrono::seconds(20);
    base::Result<base::HttpResponse> got = client->Do(base::Context::Background(), r);
    // Gives the status, a space and the body; a transport failure returns its error message, so
    // the mismatch shows the cause.
    return got.ok() ? std::to_string(got->status) + " " + got->body : got.error().message();
  };

  std::vector<std::future<std::string>> polls;
  for (int i = 0; i < 8; ++i)
    polls.push_back(std::async(std::launch::async, call, R"({"op":"inbox.poll","args":{"max":5}})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the polls arrive
  EXPECT_EQ(call(R"({"op":"log.write","args":{"message":"meanwhile"}})"), "200 {\"result\":{\"ok\":true}}\n");
  // A zero wait proves that every poll is still pending after the other call was answered.
  for (auto& p : polls) EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A single pushed message ends all eight waits: exactly one poll receives it and the other seven
  // return an empty list.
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
  // The server never grew past its two-worker cap while the eight polls were outstanding.
  EXPECT_LE((*http)->stats().workers, 2);
  (*http)->Stop();
}

}  // namespace
}  // namespace tarvel::api

namespace tarvel::api {
namespace {

using testing::PluginAPITest;

class PlatformOpsTest : public PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    // The notes plugin is granted notification, storage and events permissions and declares a
    // panel view whose file is supplied alongside the manifest.
    Start(R"("permissions": {"required": ["notification.send", "storage.private", "events.publish"]},
             "ui": [{"id": "panel", "title": {"en": "Panel"}, "file": "ui/panel.json", "placement": "plugin"}],)",
          plugins::testing::kDeclarative, kNotes, "",
          {{"ui/panel.json", R"({"schema":1,"title":{"en":"Panel"},"components":[{"type":"text"}]})"}});
  }
  // Builds a notify.attention body; extra is spliced in after detail inside args, so it must begin
  // with a comma.
  static std::string attention(const std::string& key, const std::string& extra = "") {
    return R"({"op":"notify.attention","args":{"key":")" + key + R"(","title":{"en":"Hello"},"detail":{"en":"d"})" +
           extra + "}}";
  }
  static constexpr const char kNotes[] = "demo.plugins.notes";
};

TEST_F(PlatformOpsTest, AttentionItemsAndTheirLimits) {
  const std::string ok = "{\"result\":{\"ok\":true}}\n 200";
  for (int i = 0; i < 10; i++) EXPECT_EQ(Call(attention("k" + std::to_string(i))), ok) << i;
  // Ten distinct keys fill the per-plugin limit, so an eleventh new key is refused.
  EXPECT_EQ(Call(attention("k10")),
            R"({"error":{"code":"rate_limited","message":"at most 10 attention items per plugin: clear old ones first"}})"
            "\n 429");
  // Updating an existing key is still allowed at the limit, and here it raises k3's severity.
  EXPECT_EQ(Call(attention("k3", R"(,"severity":"important")")), ok) << "the ten keys still update";
  struct Case {
    std::string body, reply;
  } bad[] = {
      {attention("k1", R"(,"severity":"critical")"),
       R"x({"error":{"code":"bad_request","message":"severity must be info, notice or important (critical is for Tarvel's own safety alerts)"}})x"},
      {attention(std::string(81, 'k')),
       R"x({"error":{"code":"bad_request","message":"an item needs a key (≤80), title.en (≤120) and detail (≤600)"}})x"},
      {R"({"op":"notify.attention","args":{"key":"k1","title":{"zh":"只有中文"}}})",
       R"x({"error":{"code":"bad_request","message":"an item needs a key (≤80), title.en (≤120) and detail (≤600)"}})x"},
  };
  for (const Case& c : bad) EXPECT_EQ(Call(c.body), c.reply + "\n 400") << c.body;

  // The file holds every item; since stays across updates; zh falls back to en.
  EXPECT_EQ(Call(R"({"op":"notify.clear","args":{"key":"k9"}})"), ok);
  // attention.json maps plugin id to item key; after k9 is cleared, 9 of the 10 items remain.
  auto saved = base::ParseJson(*base::ReadFile(server_->pluginDir() + "/attention.json"));
  ASSERT_TRUE(saved.ok());
  const base::Json& mine = (*saved)[kNotes];
  EXPECT_EQ(mine.size(), 9u);
  EXPECT_EQ(mine["k3"]["severity"].string_value(), "important");
  EXPECT_EQ(mine["k3"]["title"]["zh"].string_value(), "Hello");
  EXPECT_EQ(mine["k0"]["severity"].string_value(), "info");

  // 30 accepted updates an hour: 11 so far.
  for (int i = 0; i < 19; i++) EXPECT_EQ(Call(attention("k0")), ok) << i;
  EXPECT_EQ(Call(attention("k0")),
            R"({"error":{"code":"rate_limited","message":"too many attention updates this hour"}})" "\n 429");
}

TEST_F(PlatformOpsTest, ViewsEventsAndStorage) {
  // Uses the notes plugin's own token explicitly rather than the fixture default.
  const std::string notes = session(kNotes)->Token();
  EXPECT_EQ(Call(R"({"op":"ui.publish","args":{"view":"x","data":1}})", notes),
            R"({"error":{"code":"not_found","message":"no view \"x\""}})" "\n 404");
  EXPECT_EQ(Call(R"({"op":"ui.publish","args":{"view":"panel","data":{"n":1}}})", notes), "{\"result\":{\"ok\":true}}\n 200");
  {
    std::lock_guard<std::mutex> lock(server_->pluginHost->mu);
    // Published data is stored as compact JSON text, keyed by plugin id and then by view id.
    EXPECT_EQ(server_->pluginHost->published[kNotes]["panel"], R"({"n":1})");
  }
  // Only a caller in the hub can hand over more than the call route reads.
  base::Json big = base::Json::Object();
  big.Set("view", "panel");
  // Serialised with its quotes, this string is 262145 bytes, just over 256 KiB, and pluginCall
  // reports it as code and message joined by a colon.
  big.Set("data", std::string(262143, 'x'));
  auto r = pluginCall(*server_, base::Context::Background(), session(kNotes), "ui.publish", big, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad_request: view data over 256 KB");
  // The fixture runs no event store, so events.emit is answered with 503 even though the
  // permission is granted.
  EXPECT_EQ(Call(R"({"op":"events.emit","args":{"type":"ring"}})", notes),
            R"({"error":{"code":"unavailable","message":"the event store is not running"}})" "\n 503");

  // The replies are not checked; these calls only seed the keys for the delete and list calls
  // below.
  for (const char* key : {"b", "a", "c"})
    Call(R"({"op":"storage.set","args":{"key":")" + std::string(key) + R"(","value":1}})", notes);
  EXPECT_EQ(Call(R"({"op":"storage.delete","args":{"key":"c"}})", notes), "{\"result\":{\"ok\":true}}\n 200");
  // Deleting a key that never existed still reports ok.
  EXPECT_EQ(Call(R"({"op":"storage.delete","args":{"key":"never"}})", notes), "{\"result\":{\"ok\":true}}\n 200");
  // An empty prefix lists every remaining key, sorted, so "c" is gone and a precedes b.
  EXPECT_EQ(Call(R"({"op":"storage.list","args":{"prefix":""}})", notes), "{\"result\":{\"keys\":[\"a\",\"b\"]}}\n 200");
}

TEST_F(PluginAPITest, AHandlerThatThrowsFailsOnlyItsCall) {
  // Running the handler once-flag here, before any call, makes this table the one the route uses;
  // it is the standard platform table with storage.get replaced by a handler that throws.
  std::call_once(server_->pluginHost->handlersOnce, [&] {
    auto table = std::make_unique<OpTable>();
    platformOps(*server_, *table);
    (*table)["storage.get"] = [](const base::Context&, plugins::Session&, const base::Json&) -> base::Result<base::Json> {
      throw std::runtime_error("boom");
    };
    server_->pluginHost->handlers = std::move(table);
  });
  // The exception becomes a generic 500 for this call only; the next operation on the same plugin
  // still succeeds.
  EXPECT_EQ(Call(R"({"op":"storage.get","args":{"key":"k"}})"),
            R"({"error":{"code":"failed","message":"the operation failed inside Tarvel"}})" "\n 500");
  EXPECT_EQ(Call(R"({"op":"storage.set","args":{"key":"k","value":1}})"), "{\"result\":{\"ok\":true}}\n 200");
  plugins::Metrics m = server_->Plugins->MetricsOf(kID);
  // The call that threw is counted both as a call and as an error.
  EXPECT_EQ(m.APICalls, 2);
  EXPECT_EQ(m.APIErrors, 1);
}

}  // namespace
}  // namespace tarvel::api
