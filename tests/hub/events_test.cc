// The events stream over loopback, with a python WebSocket client as the far end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

using namespace std::chrono_literals;

// events_client.py run in the background; Wait gives its lines as JSON values.
class StreamClient {
 public:
  StreamClient(const Hub& hub, const std::string& query, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARVEL_HUB_TEST_DIR) + "/events_client.py",
                                     "ws://" + hub.http->address() + "/api/v1/events" + query};
    argv.insert(argv.end(), args.begin(), args.end());
    // The cancel function is kept so that Stop and the destructor can end a client that would
    // otherwise wait for a marker that never comes.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is captured by copy so the cancellable run outlives this constructor; the
    // future's string becomes the input to Wait.
    run_ = std::async(std::launch::async, [ctx = ctx, argv] {
      base::SpawnOptions o;
      o.argv = argv;
      base::RunOptions ro;
      ro.grace = 0ms;
      auto r = base::Run(ctx, o, ro);
      // A failed run still yields one parseable JSON line, so Wait returns a value and the test's
      // own expectations report the failure instead of a parse error.
      if (!r.ok()) return std::string("{\"runError\":true}\n");
      // Standard error is appended after standard output, so anything the script prints there must
      // also be one JSON value per line or Wait flags it.
      return r->out + r->err;
    });
  }
  // Cancelling first means the wait returns promptly even for a client still blocked on the
  // stream; valid() is false once Wait has consumed the future, so nothing is waited on twice.
  ~StreamClient() {
    cancel_();
    if (run_.valid()) run_.wait();
  }

  // Blocks until the client process exits, then splits its output on newlines and parses each line
  // on its own. A final line without a newline is still taken; output ending in a newline adds no
  // empty entry. Call it at most once per client, since the future is consumed.
  std::vector<base::Json> Wait() {
    std::string out = run_.get();
    std::vector<base::Json> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      auto j = base::ParseJson(out.substr(pos, end - pos));
      EXPECT_TRUE(j.ok()) << out.substr(pos, end - pos);
      if (j.ok()) lines.push_back(*j);
      pos = end + 1;
    }
    return lines;
  }
  // Cancels without waiting; used where the client would otherwise sit in a long pause after the
  // test has seen what it needs.
  void Stop() { cancel_(); }

 private:
  std::function<void()> cancel_;
  std::future<std::string> run_;
};

// Waits until the store has n subscribers; false after 10 s.
bool waitSubscribers(store::Store& s, int n) {
  // 1000 tries at 10 ms apiece give the 10 s limit; the count must match exactly, not just reach
  // n.
  for (int i = 0; i < 1000; ++i) {
    if (s.Subscribers() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Stream lines either wrap a message under "msg" or are bare objects such as {"ping":true} or the
// close report; the latter have no "type", so they give an empty string.
std::string typeOf(const base::Json& line) {
  const base::Json* m = line.Find("msg");
  const base::Json* t = (m ? *m : line).Find("type");
  return t ? t->string_value() : "";
}

// Compact serialisation, used for exact text comparisons; the result is dereferenced without a
// check.
std::string text(const base::Json& j) { return *base::ToJson(j); }

// A bare event with only a type; paired with the client's --until flag it ends the client once the
// marker arrives.
void publishMarker(Hub& hub, const std::string& type) {
  store::Event e;
  e.Type = type;
  hub.store->Publish(e);
}

TEST(HubEvents, HelloThenDeviceSnapshotOnlyForSnapshotOne) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Taken before the stream opens, so later checks count only this test's subscriber against
  // whatever the hub already holds.
  const int base = hub.store->Subscribers();
  std::vector<model::Device> devices = *hub.store->Devices("", "");
  ASSERT_FALSE(devices.empty());

  struct Case {
    std::string query;
    bool snapshot;
  } cases[] = {{"?snapshot=1", true}, {"?snapshot=%31", true}, {"", false},
               {"?snapshot=true", false}, {"?snapshot=%201", false}, {"?snapshot=1%20", false}};
  for (const Case& c : cases) {
    StreamClient client(hub, c.query, {"--cookie", hub.CookieHeader(), "--until", "test.end"});
    // The marker must be published only after the stream has subscribed; otherwise the client
    // never sees it and waits until the run ends.
    ASSERT_TRUE(waitSubscribers(*hub.store, base + 1)) << c.query;
    publishMarker(hub, "test.end");
    std::vector<base::Json> lines = client.Wait();
    ASSERT_FALSE(lines.empty()) << c.query;
    const base::Json& hello = *lines[0].Find("msg");
    EXPECT_EQ(typeOf(hello), "hello");
    EXPECT_EQ(text(*hello.Find("data")), R"({"backendConnected":true,"version":"0.2.50-lab"})");
    ASSERT_NE(hello.Find("home"), nullptr);
    EXPECT_EQ(hello.Find("home")->Find("deviceCount")->Int64(), static_cast<std::int64_t>(devices.size()));
    EXPECT_FALSE(hello.Find("time")->string_value().empty());

    std::vector<std::string> snapshotIDs;
    // Snapshot messages follow hello directly, so the scan stops at the first line of another
    // type.
    for (std::size_t i = 1; i < lines.size() && typeOf(lines[i]) == "device.snapshot"; ++i) {
      const base::Json& m = *lines[i].Find("msg");
      snapshotIDs.push_back(m.Find("id")->string_value());
      EXPECT_EQ(m.Find("device")->Find("id")->string_value(), snapshotIDs.back());
    }
    std::vector<std::string> want;
    if (c.snapshot)
      for (const model::Device& d : devices) want.push_back(d.ID);
    EXPECT_EQ(snapshotIDs, want) << c.query;
    // For example, with three devices and a snapshot: hello, three snapshots, the marker and the
    // close report make 6 lines; without a snapshot, 3.
    ASSERT_EQ(lines.size(), 1 + want.size() + 2) << c.query;  // the marker, then the client's close
    EXPECT_EQ(typeOf(lines[1 + want.size()]), "test.end");
    // Each case waits for its subscription to go away, so the next case's base + 1 check sees only
    // its own stream.
    ASSERT_TRUE(waitSubscribers(*hub.store, base)) << c.query;
  }
}

TEST(HubEvents, BeforeTheFirstLoadHelloHasNoHomeAndNoSnapshot) {
  // Without the first load and with the backend marked disconnected, hello reports
  // backendConnected false and has no home; a requested snapshot has no devices to send.
  Hub hub({.load = false});
  hub.ha.connected = false;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  StreamClient client(hub, "?snapshot=1", {"--cookie", hub.CookieHeader(), "--until", "test.end"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  publishMarker(hub, "test.end");
  std::vector<base::Json> lines = client.Wait();
  // Hello, the marker and the client's close report.
  ASSERT_EQ(lines.size(), 3u);
  const base::Json& hello = *lines[0].Find("msg");
  EXPECT_EQ(hello.Find("home"), nullptr);
  EXPECT_EQ(text(*hello.Find("data")), R"({"backendConnected":false,"version":"0.2.50-lab"})");
  EXPECT_EQ(typeOf(lines[1]), "test.end");
}

TEST(HubEvents, StoreEventsAsTheStorePublishesThem) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  std::string light = FirstDeviceOfType(*hub.store, "light");
  ASSERT_FALSE(light.empty());
  std::string entity = hub.store->DeviceEntities(light).front();

  StreamClient client(hub, "", {"--cookie", hub.CookieHeader(), "--until", "test.end"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  store::Event custom;
  custom.Type = "test.custom";
  // 500000000 ns appears in the expected text below as a single fractional digit.
  custom.Time = base::Time::Unix(1700000000, 500000000);
  custom.ID = "x";
  custom.Data = base::Json::Object();
  custom.Data.Set("k", base::Json(1));
  hub.store->Publish(custom);
  ha::State now = *hub.store->StateOf(entity);
  ha::State old = now;
  // Flipping the state guarantees a real change, so the store has a reason to publish a device
  // update.
  now.state = now.state == "on" ? "off" : "on";
  now.last_changed = now.last_updated = now.last_reported = base::Time::Now();
  hub.store->applyState(entity, now, old);
  publishMarker(hub, "test.end");

  std::vector<base::Json> lines = client.Wait();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(typeOf(lines[0]), "hello");
  // Nothing is published between subscription and this event, and no snapshot was asked for, so it
  // is the line right after hello; the expected text also fixes the key order.
  EXPECT_EQ(text(*lines[1].Find("msg")), R"({"type":"test.custom","time":"2023-11-14T22:13:20.5Z","id":"x","data":{"k":1}})");
  bool updated = false;
  // The state change may produce more than one message, so the test only requires that some
  // device.updated for this light exists.
  for (const base::Json& l : lines) {
    if (typeOf(l) != "device.updated") continue;
    const base::Json& m = *l.Find("msg");
    if (m.Find("id")->string_value() != light) continue;
    updated = true;
    EXPECT_EQ(m.Find("device")->Find("id")->string_value(), light);
    EXPECT_FALSE(m.Find("time")->string_value().empty());
  }
  EXPECT_TRUE(updated) << "no device.updated for " << light;
  // The last line is the client's close report, so the marker is second to last.
  EXPECT_EQ(typeOf(lines[lines.size() - 2]), "test.end");
}

TEST(HubEvents, ForeignOriginRefusedBeforeTheUpgrade) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  // A full upgrade request with a foreign Origin must be refused with 403 before any subscription
  // is made, as the following subscriber check confirms.
  Reply r = hub.Curl(upgrade + "-H 'Origin: http://evil.example' '" + hub.url + "/api/v1/events'");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":{"code":"cross_origin","message":"cross-site WebSocket refused"}})"
                    "\n");
  EXPECT_EQ(hub.store->Subscribers(), base);
  // Signed out, the route guard answers before anything else.
  EXPECT_EQ(hub.Curl(upgrade + "'" + hub.url + "/api/v1/events'", "").status, 401);

  // The hub's own pages (an Origin of the same host) are upgraded, as are apps without one.
  StreamClient client(hub, "", {"--cookie", hub.CookieHeader(), "--origin", hub.url, "--until", "hello"});
  // The --until hello flag ends the client right after the first message.
  std::vector<base::Json> lines = client.Wait();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(typeOf(lines[0]), "hello");
}

TEST(HubEvents, AnythingTheClientSendsEndsTheStream) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  struct Case {
    std::vector<std::string> send;
    std::int64_t code;
  } cases[] = {
      {{"--send", "hi"}, 1000},
      {{"--send", ""}, 1000},
      {{"--send-bytes", std::to_string(2 << 20)}, 1009},  // over the 1 MiB limit
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--cookie", hub.CookieHeader()};
    args.insert(args.end(), c.send.begin(), c.send.end());
    StreamClient client(hub, "", args);
    // No --until here: the client reads until the hub closes the stream, so the close report is
    // the last line.
    std::vector<base::Json> lines = client.Wait();
    ASSERT_GE(lines.size(), 2u) << c.send[0];
    EXPECT_EQ(typeOf(lines[0]), "hello");
    ASSERT_NE(lines.back().Find("closed"), nullptr) << text(lines.back());
    EXPECT_EQ(lines.back().Find("closed")->Int64(), c.code) << c.send[0];
    EXPECT_TRUE(waitSubscribers(*hub.store, base));
  }
}

TEST(HubEvents, ChangedPasswordClosesWithPolicyViolation) {
  Hub hub;
  // With a 100 ms keep-alive, the 400 ms sleep below covers about four rounds, and the 2 s ping
  // time-out is long enough not to end the stream during them.
  hub.server->eventsTimings.keepAlive = 100ms;
  hub.server->eventsTimings.pingTimeout = 2s;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  StreamClient client(hub, "", {"--cookie", hub.CookieHeader(), "--max-seconds", "20"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  // Several keep-alive rounds pass while the credentials hold and pings are answered.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hub.store->Subscribers(), base + 1);

  // After the password change, the open stream must be closed with 1008 on a later keep-alive
  // round; the client's 20 s cap only bounds a failure.
  Reply r = hub.Send("POST", "/api/v1/auth/password", R"({"current":"right-password","new":"another-password"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<base::Json> lines = client.Wait();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text(lines.back()), R"({"closed":1008,"reason":"credentials revoked or expired"})");
}

TEST(HubEvents, HubStoppingClosesNormally) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  // Stopping while hello is still being written would cut the connection mid-frame.
  std::string ready = hub.dir.Join("ready");
  StreamClient client(hub, "", {"--cookie", hub.CookieHeader(), "--ready-file", ready});
  // Up to 1000 polls of 10 ms wait for the client to report it has read hello before the server is
  // stopped.
  for (int i = 0; i < 1000 && !base::Exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(base::Exists(ready));
  hub.http->Stop();
  std::vector<base::Json> lines = client.Wait();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text(lines.back()), R"({"closed":1000,"reason":""})");
  // Checked without polling: by the time the client has exited, the subscription must already be
  // gone.
  EXPECT_EQ(hub.store->Subscribers(), base);
}

// Events large enough that a client that stops reading fills the sockets' buffers soon.
void publishBig(Hub& hub, int n) {
  store::Event e;
  e.Type = "test.big";
  // 32 << 10 is 32,768 characters per event.
  e.Data = base::Json(std::string(32 << 10, 'x'));
  for (int i = 0; i < n; ++i) hub.store->Publish(e);
}

TEST(HubEvents, ClientThatStopsReadingGetsResyncWhenItResumes) {
  Hub hub;
  // The long keep-alive keeps pings out of the counted lines.
  hub.server->eventsTimings.keepAlive = 60s;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  // With --raw the client's first line precedes hello, which is why hello is expected at index 1.
  StreamClient client(hub, "", {"--raw", "--cookie", hub.CookieHeader(), "--pause", "1.5", "--until", "resync"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  // 1000 events of 32 KiB make about 32 MiB, far more than the sockets hold while the client
  // pauses 1.5 s.
  publishBig(hub, 1000);
  std::vector<base::Json> lines = client.Wait();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(typeOf(lines[1]), "hello");
  EXPECT_EQ(typeOf(lines.back()), "resync") << text(lines.back());
  // Fewer than all: the store dropped events for this client.
  EXPECT_LT(lines.size(), 1000u);
}

TEST(HubEvents, ClientThatNeverReadsIsClosedAfterTheWriteTimeOut) {
  Hub hub;
  hub.server->eventsTimings.keepAlive = 60s;
  hub.server->eventsTimings.writeTimeout = 300ms;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  StreamClient client(hub, "", {"--raw", "--cookie", hub.CookieHeader(), "--pause", "60"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  // However much the system's socket buffers take in, the hub's writes end up waiting
  // on the client, and the first one that outlasts the time-out ends the stream.
  bool closed = false;
  // Each round pushes 16 × 32 KiB = 512 KiB; up to 400 rounds with 25 ms sleeps allow at least 10
  // s for the 300 ms write time-out to end the stream, seen as the subscriber count returning to
  // base.
  for (int i = 0; i < 400 && !closed; ++i) {
    publishBig(hub, 16);
    std::this_thread::sleep_for(25ms);
    closed = hub.store->Subscribers() == base;
  }
  EXPECT_TRUE(closed);
  // The client would otherwise stay in its 60 s pause.
  client.Stop();
}

TEST(HubEvents, ClientThatNeverAnswersPingsIsClosed) {
  Hub hub;
  // Pings every 100 ms with a 200 ms limit on the answer.
  hub.server->eventsTimings.keepAlive = 100ms;
  hub.server->eventsTimings.pingTimeout = 200ms;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const int base = hub.store->Subscribers();
  StreamClient client(hub, "", {"--raw", "--cookie", hub.CookieHeader(), "--max-seconds", "20"});
  std::vector<base::Json> lines = client.Wait();
  // The raw first line, hello, at least one ping and the close report.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(typeOf(lines[1]), "hello");
  EXPECT_EQ(text(lines[2]), R"({"ping":true})");
  // A null close code together with "connection ended" is the outcome this test expects when pings
  // go unanswered.
  EXPECT_EQ(text(lines.back()), R"({"closed":null,"reason":"connection ended"})");
  EXPECT_TRUE(waitSubscribers(*hub.store, base));
}


TEST(HubEvents, GuestLimitedToARoomGetsOnlyThatRoomsEvents) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // A guest needs an expiry; 24 hours on the hub's clock keeps the account valid through the test.
  std::string until = base::FormatRFC3339(base::Time::FromSys(hub.clock.Now() + std::chrono::hours(24)));
  ASSERT_EQ(hub.Send("POST", "/api/v1/members",
                     R"({"name":"visitor","password":"visitor-pass","guest":true,"rooms":["bedroom"],)"
                     R"("expiresAt":")" + until + R"("})")
                .status,
            201);
  ASSERT_EQ(hub.Login("visitor", "visitor-pass").status, 200);
  const int base = hub.store->Subscribers();
  std::string bedroom = hub.store->DeviceOf("light.bedroom")->first;

  StreamClient client(hub, "", {"--cookie", hub.CookieHeader("visitor"), "--until", "test.end"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  // Both lights change, but only the bedroom's update may reach a guest limited to that room.
  for (const char* entity : {"light.living_ceiling", "light.bedroom"}) {
    ha::State now = *hub.store->StateOf(entity);
    ha::State old = now;
    now.state = "on";
    now.last_changed = now.last_updated = now.last_reported = base::Time::Now();
    hub.store->applyState(entity, now, old);
  }
  publishMarker(hub, "room.updated");  // no device: not for a guest
  store::Event end;
  end.Type = "test.end";
  // The end marker names the bedroom device so the guest's filter lets it through; without a
  // device it would be withheld like room.updated, and the client would never stop.
  end.Device = hub.store->Device(bedroom)->first;
  hub.store->Publish(end);

  std::vector<base::Json> lines = client.Wait();
  std::vector<std::string> seen;
  for (const base::Json& l : lines) {
    if (!l.Find("msg")) continue;
    std::string t = typeOf(l);
    const base::Json* id = l.Find("msg")->Find("id");
    // Each message becomes its type plus its id when present, so the expected list checks order
    // and filtering at once.
    seen.push_back(t + (id ? " " + id->string_value() : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "device.updated " + bedroom, "test.end"}));
}

// A member's stream follows the member's access: after the rooms are narrowed it stops
// carrying the lost room's events within a keep-alive period, and removing the member
// closes it with 1008.
TEST(HubEvents, NarrowedAccessAppliesToAnOpenStreamAndRemovalClosesIt) {
  Hub hub;
  // A 100 ms keep-alive bounds how long narrowed access takes to apply; the 5 s ping time-out
  // keeps pings from ending the stream.
  hub.server->eventsTimings.keepAlive = 100ms;
  hub.server->eventsTimings.pingTimeout = 5s;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string bedroom = hub.store->DeviceOf("light.bedroom")->first;
  const std::string living = hub.store->DeviceOf("light.living_ceiling")->first;
  // The living room's name is read from the device, so the guest can first be given both rooms.
  const std::string livingRoom = hub.store->Device(living)->first.Room;
  ASSERT_FALSE(livingRoom.empty());
  std::string until = base::FormatRFC3339(base::Time::FromSys(hub.clock.Now() + std::chrono::hours(24)));
  ASSERT_EQ(hub.Send("POST", "/api/v1/members",
                     R"({"name":"visitor","password":"visitor-pass","guest":true,"rooms":["bedroom",")" +
                         livingRoom + R"("],"expiresAt":")" + until + R"("})")
                .status,
            201);
  ASSERT_EQ(hub.Login("visitor", "visitor-pass").status, 200);
  auto turn = [&](const char* entity, const char* state) {
    ha::State now = *hub.store->StateOf(entity);
    ha::State old = now;
    now.state = state;
    now.last_changed = now.last_updated = now.last_reported = base::Time::Now();
    hub.store->applyState(entity, now, old);
  };

  const int base = hub.store->Subscribers();
  StreamClient client(hub, "", {"--cookie", hub.CookieHeader("visitor"), "--until", "test.end"});
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  // Sent while both rooms are allowed, so this update is expected in the stream.
  turn("light.living_ceiling", "on");
  std::this_thread::sleep_for(1s);  // the event is sent while the room is still the member's
  ASSERT_EQ(hub.Send("PUT", "/api/v1/members/visitor/access",
                     R"({"guest":true,"rooms":["bedroom"],"expiresAt":")" + until + R"("})")
                .status,
            200);
  std::this_thread::sleep_for(1s);  // several keep-alive periods
  // Sent after the living room was taken away, so this update must not appear, while the bedroom's
  // still does.
  turn("light.living_ceiling", "off");
  turn("light.bedroom", "on");
  store::Event end;
  end.Type = "test.end";
  end.Device = hub.store->Device(bedroom)->first;
  hub.store->Publish(end);
  std::vector<std::string> seen;
  for (const base::Json& l : client.Wait()) {
    if (!l.Find("msg")) continue;
    const base::Json* id = l.Find("msg")->Find("id");
    seen.push_back(typeOf(l) + (id ? " " + id->string_value() : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "device.updated " + living, "device.updated " + bedroom,
                                            "test.end"}));

  // A second stream shows that deleting the member closes an open stream with 1008.
  StreamClient second(hub, "", {"--cookie", hub.CookieHeader("visitor"), "--max-seconds", "20"});
  // Waits for the second stream's own subscription before the member is deleted, so the close
  // cannot come before the stream exists.
  ASSERT_TRUE(waitSubscribers(*hub.store, base + 1));
  ASSERT_EQ(hub.Send("DELETE", "/api/v1/members/visitor", "").status, 200);
  std::vector<base::Json> lines = second.Wait();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text(lines.back()), R"({"closed":1008,"reason":"credentials revoked or expired"})");
}

}  // namespace
}  // namespace tarvel::hubkit
