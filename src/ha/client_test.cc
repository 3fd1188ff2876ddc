/*
 * Tests the client against a fake Home Assistant server started fresh for each fixture test,
 * driving the real WebSocket and REST paths. The fixture starts Run on its own thread with a
 * cancellable context and counts connects, disconnects and received events through the hooks.
 * TearDown cancels that context and joins the thread. The fake's request log, read back over REST,
 * lets the tests check what was actually sent: command ids, subscriptions, targets and headers.
 * The fake also takes configuration requests for canned replies, one-time faults, dropped
 * connections and status codes.
 */
#include "ha/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fake_home_assistant.h"
#include "ha/wire.h"

namespace tarvel::ha {
namespace {

using base::Context;
using fakeha::FakeHomeAssistant;

// Short reconnect bounds (50 to 200 ms) keep the reconnect tests fast, and the shorter reply and
// handshake time-outs bound how long a broken case can hang.
ClientOptions fastOptions() {
  ClientOptions o;
  o.reply_timeout = std::chrono::milliseconds(3000);
  o.reconnect_min = std::chrono::milliseconds(50);
  o.reconnect_max = std::chrono::milliseconds(200);
  o.handshake_timeout = std::chrono::milliseconds(3000);
  return o;
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

Json cmd(std::string_view type) {
  Json c = Json::Object();
  c.Set("type", type);
  return c;
}

// A client running its connection loop against a fresh fake.
class HaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeHomeAssistant::Start({FakeHomeAssistant::FixturePath("home_small.json")});
    ASSERT_TRUE(started.ok()) << started.error().message();
    fake_ = std::move(started).value();
  }
  void TearDown() override { stop(); }

  void start(std::string token = "test-token", ClientOptions opts = fastOptions()) {
    // The trailing "/" on the base URL exercises the trimming done by New.
    client_ = New(fake_->BaseURL() + "/", [token]() -> base::Result<std::string> { return token; },
                  base::Logger(base::DiscardSink()), opts);
    client_->OnConnect = [this](const Context&) { connects_++; };
    client_->OnEvent = [this](const Event& e) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
    };
    client_->OnDisconnect = [this](const base::Error&) { disconnects_++; };
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    Client* c = client_.get();
    // The context is captured by value so that the loop thread keeps it after start returns.
    loop_ = std::thread([c, ctx = ctx] { c->Run(ctx); });
  }
  void stop() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }
  void connected() {
    // Waiting for connects_ too matters. OnConnect runs only after the subscriptions have been
    // sent, so commands issued afterwards get ids after theirs.
    ASSERT_TRUE(eventually([&] { return client_->Connected() && connects_ > 0; }))
        << client_->LastError();
  }
  // The commands the fake received, in order.
  std::vector<Json> commands() {
    Json log;
    EXPECT_TRUE(client_->REST(Context::Background(), "GET", "/fake/log", nullptr, &log).ok());
    std::vector<Json> out;
    // Only log entries with a "ws" member are WebSocket commands. REST entries are skipped.
    for (const Json& entry : log.items())
      if (const Json* ws = entry.Find("ws")) out.push_back(*ws);
    return out;
  }
  base::Status post(std::string_view path, std::string_view body) {
    Json b = *base::ParseJson(body);
    Json out;
    return client_->REST(Context::Background(), "POST", path, &b, &out);
  }

  std::unique_ptr<FakeHomeAssistant> fake_;
  ClientPtr client_;
  std::function<void()> cancel_;
  std::thread loop_;
  std::atomic<int> connects_{0};
  std::atomic<int> disconnects_{0};
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

// The fake's own test support, through the real client: replies by command type and by
// REST request, one-time faults by command type or service, and request headers in its log.
TEST_F(HaClientTest, FakeRepliesFaultsAndHeaders) {
  start();
  connected();
  const Context bg = Context::Background();
  // Canned replies are keyed by command type, or by "METHOD path" for REST.
  ASSERT_TRUE(post("/fake/replies", R"({"blueprint/list": {"result": {"a.yaml": {}}},
      "blueprint/delete": {"error": {"code": "not_found", "message": "Blueprint not found"}},
      "GET /api/webhook/w1": {"status": 404, "body": "gone"}})").ok());
  EXPECT_EQ(*base::ToJson(*client_->Command(bg, cmd("blueprint/list"))), R"({"a.yaml":{}})");
  base::Result<Json> refused = client_->Command(bg, cmd("blueprint/delete"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "not_found: Blueprint not found");
  base::Status hook = client_->REST(bg, "GET", "/api/webhook/w1?code=1", nullptr, nullptr);
  ASSERT_FALSE(hook.ok());
  EXPECT_EQ(RESTErrorOf(hook.error())->Status, 404);

  ASSERT_TRUE(post("/fake/fault", R"({"type": "input_text.reload", "mode": "fail"})").ok());
  ASSERT_TRUE(post("/fake/fault", R"({"type": "get_config", "mode": "hang"})").ok());
  EXPECT_EQ(client_->CallServiceData(bg, "input_boolean", "reload", Json()).ok(), true);
  base::Status failed = client_->CallServiceData(bg, "input_text", "reload", Json());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "fake_fault: fault set for input_text.reload");
  // Each fault fires once, so the same call succeeds the second time.
  EXPECT_TRUE(client_->CallServiceData(bg, "input_text", "reload", Json()).ok());  // each fault once
  auto [soon, cancel] = Context::WithTimeout(bg, std::chrono::milliseconds(300));
  // The "hang" fault gives no reply, so the 300 ms context ends the command. The next get_config
  // shows the connection survives that.
  EXPECT_FALSE(client_->Command(soon, cmd("get_config")).ok());
  cancel();
  EXPECT_TRUE(client_->Command(bg, cmd("get_config")).ok());
  ASSERT_TRUE(post("/fake/fault", R"({"type": "ping", "mode": "drop"})").ok());
  EXPECT_FALSE(client_->Command(bg, cmd("ping")).ok());
  // The "drop" fault closes the connection. The pending ping fails and the loop reconnects on its
  // own.
  EXPECT_TRUE(eventually([&] { return disconnects_ > 0 && client_->Connected(); }));

  Json log;
  ASSERT_TRUE(client_->REST(bg, "GET", "/fake/log", nullptr, &log).ok());
  bool seen = false;
  for (const Json& e : log.items())
    if (e["rest"].string_value() == "GET /api/webhook/w1") {
      seen = true;
      // The log key omits the query string, but "target" keeps the path exactly as REST sent it.
      EXPECT_EQ(e["target"].string_value(), "/api/webhook/w1?code=1");
      EXPECT_EQ(e["headers"]["Authorization"].string_value(), "Bearer test-token");
    }
  EXPECT_TRUE(seen);
}

TEST(WebSocketURL, Rules) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://ha.local:8123", "", "ws://ha.local:8123/api/websocket"},
      {"https://ha.example", "", "wss://ha.example/api/websocket"},
      {"http://ha.local:8123", "/custom/ws", "ws://ha.local:8123/custom/ws"},
      {"ha.local:8123", "", "ha.local:8123/api/websocket"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebSocketURLFor(c.base, c.path), c.url);
  ClientOptions o;
  // Run is never called, so the client stays disconnected with an empty version.
  ClientPtr client = New("http://ha.local:8123///", {}, base::Logger(base::DiscardSink()), o);
  EXPECT_EQ(client->BaseURL(), "http://ha.local:8123");
  EXPECT_EQ(client->WebSocketURL(), "ws://ha.local:8123/api/websocket");
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Version(), "");
}

TEST_F(HaClientTest, DisconnectedCommandsFailAtOnceWithoutUsingAnId) {
  // The client is never run, so conn_ is empty and both calls fail before any id is taken.
  client_ = New(fake_->BaseURL(), {}, base::Logger(base::DiscardSink()), fastOptions());
  auto r = client_->Command(Context::Background(), cmd("get_config"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "home assistant is not connected");
  base::Status s = client_->CallService(Context::Background(), "light", "turn_on", {"light.a"},
                                        Json::Object());
  EXPECT_EQ(s.error().message(), "home assistant is not connected");
}

TEST_F(HaClientTest, ConnectsAuthenticatesSubscribesAndNumbersCommands) {
  start();
  connected();
  EXPECT_EQ(client_->Version(), "2024.5.1");
  auto states = client_->Command(Context::Background(), cmd("get_states"));
  ASSERT_TRUE(states.ok()) << states.error().message();
  auto list = Decode<std::vector<State>>(*states);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].entity_id, "light.kitchen");

  auto config = client_->Command(Context::Background(), cmd("get_config"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(Decode<Config>(*config)->unit_system.temperature, "°C");

  std::vector<Json> sent = commands();
  std::vector<std::string> subscribed;
  std::int64_t expect = 1;
  for (const Json& c : sent) {
    // Ids start at 1 and have no gaps. The subscriptions take the first five, followed by the
    // test's own commands.
    EXPECT_EQ(*c["id"].Int64(), expect++) << "ids are consecutive from 1";
    if (c["type"].string_value() == "subscribe_events") subscribed.push_back(c["event_type"].string_value());
  }
  EXPECT_THAT(subscribed, ::testing::ElementsAre("state_changed", "core_config_updated",
                                                 "area_registry_updated", "device_registry_updated",
                                                 "entity_registry_updated"));
}

TEST_F(HaClientTest, RepliesAnsweredOutOfOrderReachTheirCallers) {
  start();
  connected();
  auto echo = [&](int value, int delay) {
    Json c = cmd("fake/echo");
    c.Set("value", value);
    c.Set("delay_ms", delay);
    return client_->Command(Context::Background(), std::move(c));
  };
  // The slow echo is answered 300 ms late, after the quick one sent 50 ms later. Each caller still
  // gets its own value because replies are matched by id.
  auto slow = std::async(std::launch::async, [&] { return echo(1, 300); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto quick = echo(2, 0);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*(*quick)["value"].Int64(), 2);
  auto late = slow.get();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*(*late)["value"].Int64(), 1);
}

TEST_F(HaClientTest, RefusalsAndRepliesWithoutSuccess) {
  start();
  connected();
  auto fail = client_->Command(Context::Background(), cmd("fake/fail"));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "not_found: Entity not found");
  // The error's code is Home Assistant's own code from the reply's error object.
  EXPECT_EQ(fail.error().code(), "not_found");
  auto bare = client_->Command(Context::Background(), cmd("fake/fail_bare"));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "home assistant returned an error");
  auto plain = client_->Command(Context::Background(), cmd("fake/no_success"));
  ASSERT_TRUE(plain.ok());
  // A reply without "success" counts as success.
  EXPECT_EQ(*(*plain)["ok"].Int64(), 1);
}

TEST_F(HaClientTest, ReplyTimeOutAndCancellationGiveTheContextError) {
  ClientOptions o = fastOptions();
  o.reply_timeout = std::chrono::milliseconds(200);
  start("test-token", o);
  connected();
  auto r = client_->Command(Context::Background(), cmd("fake/silent"));
  ASSERT_FALSE(r.ok());
  // The 200 ms reply time-out ends the wait with the deadline error.
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the command fails with the cancellation error.
  cancel();
  r = client_->Command(ctx, cmd("fake/silent"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  // Abandoned commands leave the connection usable.
  EXPECT_TRUE(client_->Command(Context::Background(), cmd("get_config")).ok());
}

TEST_F(HaClientTest, DisconnectFailsPendingCallsAndReconnects) {
  start();
  connected();
  auto waiting = std::async(std::launch::async,
                            [&] { return client_->Command(Context::Background(), cmd("fake/silent")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The silent command is still pending when the fake drops the connection, so it fails with
  // kNotConnected instead of waiting out the reply time-out.
  ASSERT_TRUE(post("/fake/drop", "{}").ok());
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "home assistant is not connected");
  ASSERT_TRUE(eventually([&] { return disconnects_ >= 1; }));
  EXPECT_NE(client_->LastError(), "");
  // While disconnected a command fails at once and uses up no id.
  auto offline = client_->Command(Context::Background(), cmd("get_config"));
  // The check is conditional because the 50 ms reconnect may already have completed before the
  // offline command runs.
  if (!client_->Connected()) {
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error().message(), "home assistant is not connected");
  }
  // Kick skips whatever reconnect delay is still running.
  client_->Kick();
  ASSERT_TRUE(eventually([&] { return connects_ >= 2 && client_->Connected(); }));
  EXPECT_TRUE(client_->Command(Context::Background(), cmd("get_config")).ok());
  std::int64_t expect = 1;
  // Ids continue consecutively across both connections, confirming that the offline command
  // consumed none.
  for (const Json& c : commands()) EXPECT_EQ(*c["id"].Int64(), expect++) << EncodeJson(c);
}

TEST_F(HaClientTest, EventsArriveWithTheirReceiveTime) {
  start();
  connected();
  // Subscriptions are sent before OnConnect; wait for the last one to be answered.
  ASSERT_TRUE(eventually([&] { return commands().size() >= 5; }));
  ASSERT_TRUE(post("/fake/set_state", R"({"entity_id":"light.kitchen","state":"off"})").ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(mu_);
    return !events_.empty();
  }));
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(events_[0].event_type, "state_changed");
  EXPECT_FALSE(events_[0].received_at.IsZero());
  auto change = Decode<StateChanged>(events_[0].data);
  ASSERT_TRUE(change.ok()) << change.error().message();
  EXPECT_EQ(change->entity_id, "light.kitchen");
  ASSERT_TRUE(change->new_state && change->old_state);
  EXPECT_EQ(change->new_state->state, "off");
  EXPECT_EQ(change->old_state->state, "on");
}

TEST_F(HaClientTest, RefusedTokenIsReportedAndRetried) {
  start("wrong");
  // A refused token is recorded in LastError. OnConnect never runs because it follows only
  // auth_ok.
  ASSERT_TRUE(eventually([&] { return !client_->LastError().empty(); }));
  EXPECT_FALSE(client_->Connected());
  EXPECT_THAT(client_->LastError(), ::testing::HasSubstr("Invalid access token"));
  EXPECT_EQ(connects_, 0);
}

TEST_F(HaClientTest, CallServiceSendsTargetsAndDataOnlyWhenGiven) {
  start();
  connected();
  std::vector<std::string> before;
  client_->BeforeCall = [&](std::string_view d, std::string_view s, const std::vector<std::string>& ids) {
    before.push_back(std::string(d) + "." + std::string(s) + ":" + std::to_string(ids.size()));
  };
  Json data = Json::Object();
  data.Set("brightness_pct", 40);
  ASSERT_TRUE(client_->CallService(Context::Background(), "light", "turn_on", {"light.kitchen"}, data).ok());
  ASSERT_TRUE(client_->CallService(Context::Background(), "scene", "reload", {}, Json::Object()).ok());
  ASSERT_TRUE(client_->CallServiceData(Context::Background(), "notify", "notify", Json::Object()).ok());
  // Only the call with a target fires BeforeCall; the empty-target call and CallServiceData do
  // not.
  EXPECT_THAT(before, ::testing::ElementsAre("light.turn_on:1"));

  std::vector<Json> calls;
  for (const Json& c : commands())
    if (c["type"].string_value() == "call_service") calls.push_back(c);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(EncodeJson(calls[0]["target"]), R"({"entity_id":["light.kitchen"]})");
  EXPECT_EQ(*calls[0]["service_data"]["brightness_pct"].Int64(), 40);
  // An empty target list is still sent, and an empty data object is omitted.
  EXPECT_EQ(EncodeJson(calls[1]["target"]), R"({"entity_id":[]})");
  EXPECT_EQ(calls[1].Find("service_data"), nullptr);
  EXPECT_EQ(calls[2].Find("target"), nullptr);
  EXPECT_EQ(calls[2].Find("service_data"), nullptr);
}

TEST_F(HaClientTest, RESTRequestsAndErrors) {
  // REST needs no running connection loop.
  client_ = New(fake_->BaseURL(), [] { return base::Result<std::string>("test-token"); },
                base::Logger(base::DiscardSink()), fastOptions());
  const Context bg = Context::Background();
  Json out;
  ASSERT_TRUE(client_->REST(bg, "GET", "/api/", nullptr, &out).ok());
  EXPECT_EQ(out["message"].string_value(), "API running.");

  Json untouched("keep");
  ASSERT_TRUE(client_->REST(bg, "GET", "/api/empty", nullptr, &untouched).ok());
  // An empty reply leaves the output untouched.
  EXPECT_EQ(untouched.string_value(), "keep");

  Json body = *base::ParseJson(R"({"a":[1,2]})");
  ASSERT_TRUE(client_->REST(bg, "POST", "/api/echo", &body, &out).ok());
  EXPECT_EQ(EncodeJson(out), R"({"a":[1,2]})");

  base::Status missing = client_->REST(bg, "GET", "/api/nothing", nullptr, &out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "home assistant answered 404: 404: Not Found");
  // The REST error is found even when wrapped by a caller.
  auto rest = RESTErrorOf(missing.error().Wrap("loading"));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->Status, 404);
  EXPECT_EQ(rest->Body, "404: Not Found");
  EXPECT_FALSE(RESTErrorOf(base::Error("other")).has_value());

  ClientPtr noToken = New(fake_->BaseURL(), [] { return base::Result<std::string>(base::Error("no token yet")); },
                          base::Logger(base::DiscardSink()), fastOptions());
  base::Status s = noToken->REST(bg, "GET", "/api/", nullptr, nullptr);
  // A token function error is returned unchanged, before any request is made.
  EXPECT_EQ(s.error().message(), "no token yet");

  ClientPtr wrong = New(fake_->BaseURL(), [] { return base::Result<std::string>("wrong"); },
                        base::Logger(base::DiscardSink()), fastOptions());
  s = wrong->REST(bg, "GET", "/api/states", nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  // A rejected token surfaces as a RESTError with status 401.
  EXPECT_EQ(RESTErrorOf(s.error())->Status, 401);

  // The token and the content type travel only where they belong.
  Json log;
  ASSERT_TRUE(client_->REST(bg, "GET", "/fake/log", nullptr, &log).ok());
  int seen = 0;
  for (const Json& e : log.items()) {
    if (e["rest"].string_value() == "POST /api/echo") {
      EXPECT_EQ(e["auth"].string_value(), "Bearer test-token");
      EXPECT_EQ(e["content_type"].string_value(), "application/json");
      ++seen;
    }
    if (e["rest"].string_value() == "GET /api/") {
      EXPECT_EQ(e["content_type"].string_value(), "");
      ++seen;
    }
  }
  EXPECT_GE(seen, 2);
}

TEST_F(HaClientTest, PingThroughManifestThenApi) {
  client_ = New(fake_->BaseURL(), [] { return base::Result<std::string>("test-token"); },
                base::Logger(base::DiscardSink()), fastOptions());
  const Context bg = Context::Background();
  EXPECT_TRUE(client_->Ping(bg).ok());
  struct Case {
    int manifest;
    int api;
    const char* error;  // "" for success
  };
  // Only 401 and 404 fall back to "/api/". The error always names the manifest's status, so 404
  // followed by 503 reports 404.
  const Case cases[] = {
      {404, 200, ""},
      {401, 200, ""},
      {500, 200, "home assistant answered 500"},
      {404, 503, "home assistant answered 404"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(post("/fake/config", "{\"manifest_status\":" + std::to_string(c.manifest) +
                                         ",\"api_status\":" + std::to_string(c.api) + "}")
                    .ok());
    base::Status s = client_->Ping(bg);
    if (*c.error == 0) {
      EXPECT_TRUE(s.ok()) << c.manifest << " " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.manifest;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // The manifest is fetched without the token.
  Json log;
  ASSERT_TRUE(client_->REST(bg, "GET", "/fake/log", nullptr, &log).ok());
  for (const Json& e : log.items())
    if (e["rest"].string_value() == "GET /manifest.json") {
      // The manifest request must carry no token.
      EXPECT_EQ(e["auth"].string_value(), "");
    }
}

}  // namespace
}  // namespace tarvel::ha
