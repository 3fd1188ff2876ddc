/*
 * Checks webhook signing against the openssl command line, then drives the developer store's
 * webhook paths end to end: the creation rules and limit, test deliveries and their outcomes,
 * switching off after repeated failures, fan-out of home events, and queue overflow. WebhookTest
 * runs a loopback HTTP server whose handler records each request in got_ under mu_ and answers
 * according to the path. Tests wait on cv_ until enough requests have arrived. Each test opens a
 * store on a fresh temporary file with a manual clock. TearDown releases any held request before
 * it stops the store and then the server.
 */
#include "devapi/webhooks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "base/http_server.h"
#include "base/process.h"
#include "devapi/addr.h"
#include "devapi/devapi.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::devapi {
namespace {

using namespace std::chrono_literals;

// openssl's -r output begins with the 64 hex digits of the HMAC, keyed with the whole secret and
// computed over "1700000000." plus the body. So the part of the signature after "t=1700000000,v1="
// (16 characters) must equal that prefix.
TEST(Sign, MatchesOpenSSL) {
  std::string body = R"({"id":"ev_x","type":"ping"})";
  std::string secret = "whsec_0123456789abcdefghijklmnopqrstuv";
  std::string sig = Sign(secret, base::Time::Unix(1700000000), body);
  ASSERT_EQ(sig.substr(0, 16), "t=1700000000,v1=");
  ASSERT_EQ(sig.size(), 16u + 64u);
  base::SpawnOptions o;
  o.argv = {"openssl", "dgst", "-sha256", "-hmac", secret, "-r"};
  auto out = base::Run(base::Context::Background(), o, {.input = "1700000000." + body});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out.substr(0, 64), sig.substr(16));
}

// A receiver on loopback that records what it gets. The delivery client is the real one
// with its rule widened to loopback, and "recv.test" resolves to 127.0.0.1.
class WebhookTest : public ::testing::Test {
 protected:
  // One request as the receiver saw it.
  struct Got {
    std::string path;
    base::Headers headers;
    std::string body;
  };

  // The handler records the request before it answers. A request to /slow then blocks on cv_ until
  // release(); the wait gives mu_ back, so other requests can still be recorded meanwhile. The
  // body is read up to 1 << 20 bytes.
  void SetUp() override {
    auto l = base::HttpServer::Listen({}, [this](base::ResponseWriter& w, base::Request& req) {
      Got g{req.path, req.headers, *req.ReadBody(1 << 20)};
      {
        std::unique_lock<std::mutex> lock(mu_);
        got_.push_back(g);
        cv_.notify_all();
        // This is how a test keeps the delivery worker busy with one request.
        if (req.path == "/slow") cv_.wait(lock, [&] { return released_; });
      }
      // /fail gives a non-2xx answer with a body. /moved redirects to /target, which the delivery
      // client must not follow. Any other path answers 200.
      if (req.path == "/fail") {
        w.WriteHeader(500);
        (void)w.Write("nope");
      } else if (req.path == "/moved") {
        w.header().Set("Location", "/target");
        w.WriteHeader(302);
      } else {
        w.WriteHeader(200);
      }
    });
    ASSERT_TRUE(l.ok());
    server_ = std::move(*l);
    base_ = "http://recv.test:" + std::to_string(server_->port());
  }
  // release() comes first. A handler still held on /slow would otherwise keep a delivery under way
  // while the store stops, and Stop waits for deliveries under way.
  void TearDown() override {
    release();
    if (store_) store_->Stop();
    server_->Stop();
  }

  // Counts the "queue full" warnings.
  struct Drops : base::LogSink {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;  // guarded by mu
    // Only records whose message contains "queue full" are counted. Waiters are woken at each one.
    void Write(const base::LogRecord& r) override {
      if (r.message.find("queue full") == std::string::npos) return;
      std::lock_guard<std::mutex> lock(mu);
      ++n;
      cv.notify_all();
    }
    // Returns false if fewer than want warnings arrive within 20 seconds.
    bool waitFor(int want) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, 20s, [&] { return n >= want; });
    }
  };

  // The real delivery settings are used, but the connection guard is replaced by a rule that
  // accepts any address, and the lookup table knows only recv.test. queueDepth and log let a test
  // shrink the delivery queue and watch its warnings.
  std::shared_ptr<Store> open(std::size_t queueDepth = 100, base::Logger log = base::Logger(base::DiscardSink())) {
    base::HttpClientOptions o = DeliveryClientOptions();
    base::LookupFn table = [](const base::Context&, std::string_view host) -> base::Result<std::vector<base::IPAddr>> {
      if (host == "recv.test") return std::vector<base::IPAddr>{*base::ParseIP("127.0.0.1")};
      return base::Error("no such host");
    };
    GuardConnections(o, OutwardRule{[](const base::IPAddr&) { return true; }, "refused", false}, table);
    StoreOptions so;
    so.delivery = base::NewHttpClient(o);
    so.clock = &clock_;
    so.queueDepth = queueDepth;
    so.log = log;
    // The store is kept in store_ so that TearDown stops it.
    store_ = Store::Open(dir_.Join("developer.json"), so);
    return store_;
  }

  // Waits until n requests arrived.
  std::vector<Got> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up after 20 seconds and returns whatever has arrived. Callers check the size
    // themselves.
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Got> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  base::TempDir dir_ = *base::TempDir::Make("webhooks-");
  base::ManualClock clock_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
  std::shared_ptr<Store> store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// An empty name takes the normalised address. The address is trimmed and its scheme lower-cased.
// Event and device lists are trimmed, with empty entries and repeats dropped. The ID is "wh_" plus
// 12 characters (15 in all); the secret is the marker plus 32 characters (38 in all).
TEST_F(WebhookTest, CreateChecksNameEventsAndLimit) {
  auto s = open();
  auto w = s->CreateWebhook("", "  HTTPS://example.com/hook ",
                            {"device.updated", " device.updated ", "room.updated"}, {" d1 ", "d1", "", "d2"}, "admin");
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->Name, "https://example.com/hook");
  EXPECT_EQ(w->URL, "https://example.com/hook");
  EXPECT_EQ(w->Events, (std::vector<std::string>{"device.updated", "room.updated"}));
  EXPECT_EQ(w->Devices, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(w->ID.substr(0, 3), "wh_");
  EXPECT_EQ(w->ID.size(), 15u);
  EXPECT_EQ(w->Secret.substr(0, 6), kSecretMarker);
  EXPECT_EQ(w->Secret.size(), 38u);
  EXPECT_TRUE(w->Enabled);
  // Never attempted: no lastAt, lastStatus or lastError; never the secret.
  EXPECT_EQ(*base::ToJson(Public(*w)),
            "{\"id\":\"" + w->ID +
                "\",\"name\":\"https://example.com/hook\",\"url\":\"https://example.com/hook\","
                "\"events\":[\"device.updated\",\"room.updated\"],\"devices\":[\"d1\",\"d2\"],\"enabled\":true,"
                "\"createdAt\":\"2023-11-14T22:13:20Z\",\"createdBy\":\"admin\",\"failures\":0,\"sent\":0}");

  struct Case {
    std::string name, url;
    std::vector<std::string> events;
    std::string want;
  } cases[] = {
      {"", "https://example.com/" + std::string(41, 'x'), {}, "invalid input"},  // the address as the name: 61
      {std::string(61, 'n'), "https://example.com/hook", {}, "invalid input"},
      {"n",
       "https://example.com/hook",
       {"device.updated", "device.moved"},
       "invalid input: unknown event \"device.moved\""},
      {"n", "https://example.com/hook", {" "}, "invalid input: unknown event \" \""},
      {"n", "http://127.0.0.1/", {}, "invalid input: webhooks cannot call this machine or link-local addresses"},
      {"n", "ftp://x/", {}, "invalid input: the address must look like https://example.com/hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.url);
    auto r = s->CreateWebhook(c.name, c.url, c.events, {}, "admin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(kInvalidInput));
  }
  // Counting the webhook created at the top, the loop brings the total to kMaxWebhooks (20). The
  // next creation must fail with kLimitReached, and the failures above must not have used up
  // places.
  for (int i = 1; i < kMaxWebhooks; i++) ASSERT_TRUE(s->CreateWebhook("", "https://example.com/h", {}, {}, "a").ok());
  auto over = s->CreateWebhook("", "https://example.com/h", {}, {}, "a");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kLimitReached));
  EXPECT_EQ(s->Webhooks().front().URL, "https://example.com/h");  // last created first
}

// A test delivery is a "ping" event. The signature is rebuilt from the delivered body at the
// manual clock's time, which stays put, so it must match exactly.
TEST_F(WebhookTest, TestDeliveryHeadersSignatureAndOutcomes) {
  auto s = open();
  auto ok = s->CreateWebhook("ok", base_ + "/ok", {}, {}, "admin");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto out = s->Test(base::Context::Background(), ok->ID);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->Err.ok()) << out->Err.error().message();
  EXPECT_EQ(out->Status, 200);
  std::vector<Got> g = got();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(g[0].headers.Get("User-Agent"), "Tarvel-Webhook/1");
  EXPECT_EQ(g[0].headers.Get("X-Tarvel-Event"), "ping");
  base::Json body = *base::ParseJson(g[0].body);
  EXPECT_EQ(body.Find("type")->string_value(), "ping");
  EXPECT_EQ(body.Find("id")->string_value(), g[0].headers.Get("X-Tarvel-Delivery"));
  EXPECT_EQ(body.Find("id")->string_value().substr(0, 3), "ev_");
  EXPECT_EQ(body.Find("data")->Find("message")->string_value(), "Tarvel webhook test");
  EXPECT_EQ(g[0].headers.Get("X-Tarvel-Signature"), Sign(ok->Secret, base::Time::FromSys(clock_.Now()), g[0].body));
  // Attempted once, successfully: lastError present and empty.
  std::string view = *base::ToJson(Public(*s->Webhook(ok->ID)));
  // Once an attempt has been made, lastStatus and lastError appear in the public view even when
  // the error is empty.
  EXPECT_NE(view.find("\"lastStatus\":200,\"lastError\":\"\",\"failures\":0,\"sent\":1}"), std::string::npos) << view;

  auto fail = s->CreateWebhook("fail", base_ + "/fail", {}, {}, "admin");
  auto moved = s->CreateWebhook("moved", base_ + "/moved", {}, {}, "admin");
  ASSERT_TRUE(fail.ok() && moved.ok());
  auto failed = s->Test(base::Context::Background(), fail->ID);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->Status, 500);
  EXPECT_EQ(failed->Err.error().message(), "the receiver answered 500");
  auto redirected = s->Test(base::Context::Background(), moved->ID);
  ASSERT_TRUE(redirected.ok());
  // The 302 is the final answer: status 302, an error, and /target never requested.
  EXPECT_EQ(redirected->Status, 302);
  EXPECT_EQ(redirected->Err.error().message(), "the receiver answered 302");
  for (const Got& r : got()) EXPECT_NE(r.path, "/target");  // not followed
  EXPECT_EQ(s->Webhook(moved->ID)->LastError, "the receiver answered 302");

  auto unknown = s->Test(base::Context::Background(), "wh_none");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(kNotFound));
}

// No delivery client is supplied, so the store builds the real one with its own guard. The lookup
// sends every name to 127.0.0.1. Creation accepts the name, but each attempt is refused when
// connecting: status 0, and an error carrying the refusal text.
TEST_F(WebhookTest, FiftyFailuresInARowSwitchItOff) {
  // The real delivery client: a name that resolves to loopback is refused at connection.
  StoreOptions so;
  so.clock = &clock_;
  so.lookup = [](const base::Context&, std::string_view) -> base::Result<std::vector<base::IPAddr>> {
    return std::vector<base::IPAddr>{*base::ParseIP("127.0.0.1")};
  };
  store_ = Store::Open(dir_.Join("developer.json"), so);
  auto w = store_->CreateWebhook("loop", "http://loop.test:" + std::to_string(server_->port()) + "/ok", {}, {}, "a");
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < kSwitchOffAfter - 1; i++) {
    auto out = store_->Test(base::Context::Background(), w->ID);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->Status, 0);
    ASSERT_FALSE(out->Err.ok());
    EXPECT_NE(out->Err.error().message().find("address not allowed for webhooks"), std::string::npos)
        << out->Err.error().message();
  }
  // After 49 failures in a row the webhook is still on. The 50th switches it off.
  EXPECT_TRUE(store_->Webhook(w->ID)->Enabled);
  EXPECT_EQ(store_->Webhook(w->ID)->Failures, 49);
  ASSERT_TRUE(store_->Test(base::Context::Background(), w->ID).ok());  // a disabled one is tested all the same
  EXPECT_FALSE(store_->Webhook(w->ID)->Enabled);
  EXPECT_EQ(store_->Webhook(w->ID)->Failures, 50);
  std::string view = *base::ToJson(Public(*store_->Webhook(w->ID)));
  EXPECT_NE(view.find("\"lastStatus\":0,\"lastError\":\""), std::string::npos) << view;
  // Switching the webhook back on resets the run of failures to 0. got() stays empty because no
  // attempt ever reached the server.
  auto on = store_->SetWebhookEnabled(w->ID, true);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->Failures, 0);
  EXPECT_TRUE(got().empty());
}

// Four webhooks: one with no filters, one for room.updated only, one limited to device dev1, and
// one switched off. The three published events yield exactly 4 deliveries. "all" receives both
// webhook events; "rooms" and "d1" receive only the room event, since the room event names no
// device and d1's device filter drops dev2. "model.reloaded" is not a webhook type and is never
// delivered.
TEST_F(WebhookTest, HomeEventsFanOutToTheWebhooksThatChoseThem) {
  auto s = open();
  auto all = s->CreateWebhook("all", base_ + "/all", {}, {}, "a");
  auto rooms = s->CreateWebhook("rooms", base_ + "/rooms", {"room.updated"}, {}, "a");
  auto d1 = s->CreateWebhook("d1", base_ + "/d1", {}, {"dev1"}, "a");
  auto off = s->CreateWebhook("off", base_ + "/off", {}, {}, "a");
  ASSERT_TRUE(all.ok() && rooms.ok() && d1.ok() && off.ok());
  ASSERT_TRUE(s->SetWebhookEnabled(off->ID, false).ok());

  auto home = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  s->Start(home.get());
  model::Device dev2;
  dev2.ID = "dev2";
  dev2.Name = "Lamp";
  home->Publish(store::Event{"device.updated", base::Time::Unix(1700000000), dev2, "dev2", std::nullopt, {}});
  home->Publish(store::Event{"model.reloaded", {}, std::nullopt, "", std::nullopt, {}});  // not a webhook type
  home->Publish(store::Event{"room.updated", base::Time::Unix(1700000001), std::nullopt, "living", std::nullopt, {}});

  // all: both events; rooms: the room; d1: the room only (its device filter leaves dev2 out).
  std::vector<Got> g = waitFor(4);
  // waitFor returns as soon as 4 requests have arrived, so a fifth, unexpected delivery could go
  // unnoticed here. The path check below catches wrong targets.
  EXPECT_EQ(g.size(), 4u);
  std::map<std::string, std::vector<std::string>> byPath;
  for (const Got& r : g) {
    base::Json b = *base::ParseJson(r.body);
    byPath[r.path].push_back(b.Find("type")->string_value());
    EXPECT_EQ(r.headers.Get("X-Tarvel-Event"), b.Find("type")->string_value());
    if (b.Find("type")->string_value() == "device.updated") {
      EXPECT_EQ(b.Find("device")->Find("id")->string_value(), "dev2");
      EXPECT_EQ(b.Find("device")->Find("name")->string_value(), "Lamp");
      EXPECT_EQ(b.Find("time")->string_value(), "2023-11-14T22:13:20Z");
    } else {
      EXPECT_EQ(b.Find("objectId")->string_value(), "living");
    }
  }
  EXPECT_EQ(byPath["/all"], (std::vector<std::string>{"device.updated", "room.updated"}));
  EXPECT_EQ(byPath["/rooms"], std::vector<std::string>{"room.updated"});
  EXPECT_EQ(byPath["/d1"], std::vector<std::string>{"room.updated"});
  EXPECT_FALSE(byPath.contains("/off"));

  // Delivery results reach the file at Stop.
  for (int i = 0; i < 2000 && (s->Webhook(all->ID)->Sent < 2 || s->Webhook(d1->ID)->Sent < 1 ||
                               s->Webhook(rooms->ID)->Sent < 1); i++)
    std::this_thread::sleep_for(10ms);
  base::Json before = *base::ParseJson(*base::ReadFile(dir_.Join("developer.json")));
  // Counters are held in memory and written to the file only at Stop, so the file still shows 0
  // here.
  EXPECT_EQ(before.Find("webhooks")->items()[0].Find("sent")->Int64(), 0);  // not written yet
  s->Stop();
  base::Json doc = *base::ParseJson(*base::ReadFile(dir_.Join("developer.json")));
  std::map<std::string, std::int64_t> sent;
  for (const base::Json& h : doc.Find("webhooks")->items())
    sent[h.Find("name")->string_value()] = *h.Find("sent")->Int64();
  EXPECT_EQ(sent["all"], 2);
  EXPECT_EQ(sent["rooms"], 1);
  EXPECT_EQ(sent["off"], 0);
}

// The queue holds 2 deliveries. r0 occupies the delivery worker, held at /slow, and r1 and r2 fill
// the queue. r3 then pushes out r1, the oldest, and r4 pushes out r2, which gives two "queue full"
// warnings. After release, r0, r3 and r4 arrive in that order.
TEST_F(WebhookTest, AFullQueueDropsItsOldestDelivery) {
  auto drops = std::make_shared<Drops>();
  auto s = open(2, base::Logger(drops));
  auto slow = s->CreateWebhook("slow", base_ + "/slow", {"room.updated"}, {}, "a");
  ASSERT_TRUE(slow.ok());
  auto home = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  s->Start(home.get());
  auto room = [&](const std::string& id) {
    home->Publish(store::Event{"room.updated", base::Time::Unix(1700000000), std::nullopt, id, std::nullopt, {}});
  };
  room("r0");
  // Waiting for r0's arrival makes sure the worker holds it before the queue is filled. Otherwise
  // r0 itself could be dropped.
  ASSERT_EQ(waitFor(1).size(), 1u);  // r0 is with the receiver, which holds on to it
  for (const char* id : {"r1", "r2", "r3", "r4"}) room(id);
  ASSERT_TRUE(drops->waitFor(2));  // r3 pushed r1 out, r4 pushed r2
  release();
  waitFor(3);
  s->Stop();  // waits for the deliveries under way
  std::vector<std::string> rooms;
  for (const Got& r : got()) rooms.push_back(base::ParseJson(r.body)->Find("objectId")->string_value());
  EXPECT_EQ(rooms, (std::vector<std::string>{"r0", "r3", "r4"}));
}

}  // namespace
}  // namespace tarvel::devapi
