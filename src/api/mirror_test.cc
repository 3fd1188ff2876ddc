// The read-only mirror between two hubs of one Home: "n1" holds the data and serves its
// home view over an in-memory node session; "n2" keeps the copy and answers reads from it.
// A last check joins two hubs through real stores and tunnels on loopback.
#include "api/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/cluster_store.h"
#include "api/federation.h"
#include "api/node_channel.h"
#include "api/test_hubs.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/netconn.h"
#include "cluster/security_log.h"
#include "cluster/store.h"
#include "tnp/test_peer.h"

namespace tarvel::api {
namespace {

using namespace std::chrono_literals;

// Counts the reader's ended streams (its log line before each wait).
class EndedStreams : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    if (r.message == "mirror: home view ended") n_++;
  }
  int count() const { return n_.load(); }

 private:
  std::atomic<int> n_{0};
};

class Mirrored : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Hub* h : {&n1, &n2}) {
      h->cluster->members = {mem("n1", "http://127.0.0.1:1"), mem("n2", "http://127.0.0.1:2")};
      h->cluster->dataNode = "n1";
    }
  }
  // n2's peer link to n1, and n1 serving the home view n2 opens on it.
  void link() {
    peer = std::make_unique<PeerLink>(*n2.server, "n1", [this](const tnp::StreamPtr& s) { serveHomeView(*n1.server, s); });
  }
  void unlink() { peer.reset(); }
  void TearDown() override {
    closeNodeLinks(*n2.server);
    unlink();
  }
  // The reset reason of a home view stream opened on a hub.
  std::string resetOf(Hub& h) {
    auto pair = base::SocketPair();
    if (!pair.ok()) return "no socket pair";
    tnp::SessionPtr session = tnp::Session::New(pair->second, {}, 2);
    std::thread serve([&] {
      for (base::Result<tnp::StreamPtr> st = session->Accept(); st.ok(); st = session->Accept())
        serveHomeView(*h.server, *st);
    });
    tnp::testpeer::RawPeer raw(pair->first);
    raw.Send(tnp::testpeer::Encode(tnp::kOpen, 0, 1, tnp::testpeer::OpenPayload("homeview", 0)));
    std::optional<tnp::testpeer::RawFrame> f = raw.Next();
    (void)session->Close();
    serve.join();
    if (!f) return "no frame";
    return f->typ == tnp::kReset ? f->payload : "not reset";
  }

  Hub n1{"n1", {{"kitchen", "on"}, {"hall", "off"}}};
  Hub n2{"n2", {{"attic", "on"}}};
  std::unique_ptr<PeerLink> peer;
};

TEST_F(Mirrored, ReadsTheDataNodesViewAndMarksItStaleWhileCutOff) {
  attachMirror(*n2.server);
  homeMirror* m = mirrorOf(*n2.server);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->usable());
  link();
  ASSERT_TRUE(eventually([&] { return m->usable() && m->copy.connected(); }));

  // The copy answers with n1's devices stamped with n1, and no stale marker.
  base::ResponseRecorder list = call(n2, "GET", "/api/v1/devices");
  EXPECT_EQ(list.code(), 200);
  EXPECT_EQ(list.header().Get("X-Tarvel-Stale"), "");
  base::Json devices = base::ParseJson(list.body()).value_or(base::Json());
  ASSERT_EQ(devices["devices"].size(), 2u) << list.body();
  for (const base::Json& d : devices["devices"].items()) EXPECT_EQ(d["node"].string_value(), "n1");
  EXPECT_EQ(n2.server->traffic.Forwarded.load(), 0);
  const std::string kitchen = n1.home->DeviceOf("light.kitchen")->first;
  EXPECT_EQ(call(n2, "GET", "/api/v1/devices/" + kitchen).code(), 200);
  EXPECT_EQ(call(n2, "GET", "/api/v1/devices/nope").code(), 404);

  // A change on n1 reaches the copy and its subscribers.
  auto [events, cancel] = m->subscribe();
  ha::State off;
  off.entity_id = "light.kitchen";
  off.state = "off";
  off.attributes = base::Json::Object();
  off.last_changed = base::Time::Unix(1700000100);
  n1.home->applyState("light.kitchen", off, std::nullopt);
  ASSERT_TRUE(eventually([&] { return m->copy.device(kitchen)->State.power == false; }));
  std::optional<store::Event> e = events->Pop(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type + " " + e->ID + " " + e->Device->Node, "device.updated " + kitchen + " n1");
  cancel();

  // Cut off: still answered from the copy, marked stale; the summary shows n1 down.
  unlink();
  ASSERT_TRUE(eventually([&] { return !m->copy.connected(); }));
  base::ResponseRecorder stale = call(n2, "GET", "/api/v1/devices");
  EXPECT_EQ(stale.code(), 200);
  EXPECT_EQ(stale.header().Get("X-Tarvel-Stale"), "1");
  base::ResponseRecorder home = call(n2, "GET", "/api/v1/home");
  EXPECT_EQ(home.header().Get("X-Tarvel-Stale"), "1");
  base::Json h = base::ParseJson(home.body()).value_or(base::Json());
  EXPECT_EQ(h["devicesOnline"].Double(), 0) << home.body();
  EXPECT_FALSE(h["backend"]["connected"].bool_value());
  EXPECT_TRUE(h["backend"]["dataNodeDown"].bool_value());
  EXPECT_EQ(n2.server->traffic.Forwarded.load(), 0);
}

TEST_F(Mirrored, GuestsSeeOnlyTheirRooms) {
  attachMirror(*n2.server);
  homeMirror* m = mirrorOf(*n2.server);
  link();
  ASSERT_TRUE(eventually([&] { return m->usable(); }));
  const std::string kitchen = n1.home->DeviceOf("light.kitchen")->first;
  auth::Access guest;
  guest.Guest = true;
  guest.Devices = {kitchen};
  n2.who.Access = guest;
  base::Json list = base::ParseJson(call(n2, "GET", "/api/v1/devices").body()).value_or(base::Json());
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["id"].string_value(), kitchen);
  EXPECT_EQ(call(n2, "GET", "/api/v1/devices/" + n1.home->DeviceOf("light.hall")->first).code(), 404);
  // The store's lights have no room: a room of none of the guest's devices is not there.
  m->copy.line(R"({"t":"ev","e":{"type":"room.updated","id":"attic","data":{"id":"attic","name":"Attic","deviceIds":[]}}})");
  base::ResponseRecorder room = call(n2, "GET", "/api/v1/rooms/attic");
  EXPECT_EQ(room.code(), 404);
  EXPECT_NE(room.body().find("no such room"), std::string::npos) << room.body();
  n2.who.Access.reset();
  EXPECT_EQ(call(n2, "GET", "/api/v1/rooms/attic").code(), 200);
}

// The reader waits on the hub's clock, which stands still here until the test moves it:
// after a stream that brought a snapshot it is back one second later, however often the
// link was cut.
TEST_F(Mirrored, ReconnectsASecondAfterEachStreamThatWorked) {
  base::ManualClock clock;
  n2.server->clock = &clock;
  auto ended = std::make_shared<EndedStreams>();
  n2.server->log = base::Logger(ended);
  auto linked = [&] { return peerSession(*n2.server, base::Context::Background(), "n1").ok(); };
  link();
  ASSERT_TRUE(eventually(linked));
  attachMirror(*n2.server);
  homeMirror* m = mirrorOf(*n2.server);
  for (int cut = 1; cut <= 3; ++cut) {
    ASSERT_TRUE(eventually([&] { return m->copy.connected(); })) << "cut " << cut;
    unlink();
    ASSERT_TRUE(eventually([&] { return ended->count() == cut; })) << "cut " << cut;
    link();
    ASSERT_TRUE(eventually(linked));
    std::this_thread::sleep_for(100ms);  // the reader is waiting by now
    EXPECT_FALSE(m->copy.connected());
    // One second of the hub's clock brings it back; one more only covers a reader that
    // was slow to start its wait on a loaded machine (a backoff that never reset would
    // need 2, then 4 s, which the third cut does not get).
    clock.Advance(1s);
    bool back = false;
    for (int i = 0; i < 100 && !(back = m->copy.connected()); ++i) std::this_thread::sleep_for(10ms);
    if (!back) clock.Advance(1s);
  }
  EXPECT_TRUE(eventually([&] { return m->copy.connected(); }));
  EXPECT_EQ(ended->count(), 3);
}

// A node that has just joined dials the data node before that node has recorded the
// adoption, and is refused; it dials again soon rather than waiting out its backoff (the
// joining hub's clock stands still, so a backoff would never end).
TEST(MirrorJoin, AJoiningNodeReadsTheViewOnceTheDataNodeHasRecordedIt) {
  Hub n1{"n1", {{"kitchen", "on"}, {"hall", "off"}}};
  Hub n2{"n2", {}};
  n1.Serve();
  n2.Serve();
  base::Result<base::TempDir> dir = base::TempDir::Make("mirror-join");
  ASSERT_TRUE(dir.ok());
  auto open = [&](const std::string& name, const std::string& url) {
    cluster::StoreOptions o;
    o.dir = dir->Join(name);
    o.url = url;
    o.name = name;
    o.createNodeKey = true;
    o.log = base::Logger(base::DiscardSink());
    base::Result<std::shared_ptr<cluster::Store>> st = cluster::Store::OpenStore(o);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? *st : nullptr;
  };
  std::shared_ptr<cluster::Store> a = open("a", n1.url), b = open("b", n2.url);
  ASSERT_TRUE(a && b);
  auto security = std::make_shared<cluster::SecurityLog>("", nullptr, base::Logger(base::DiscardSink()));
  attachCluster(*n1.server, a, security);
  base::ManualClock clock;
  n2.server->clock = &clock;
  attachCluster(*n2.server, b, nullptr);
  homeMirror* m = mirrorOf(*n2.server);
  ASSERT_NE(m, nullptr);

  base::Result<cluster::Invite> invite = a->PrepareAdd(n2.url, "", "1.0", {}, b->Hello("1.0", {}));
  ASSERT_TRUE(invite.ok()) << invite.error().message();
  ASSERT_TRUE(b->AcceptInvite(*invite).ok());
  ASSERT_TRUE(eventually([&] {
    for (const cluster::securityEntry& e : security->securityEvents(10))
      if (e.kind == "tunnel_refused") return true;
    return false;
  }));
  ASSERT_TRUE(a->CommitAdd(*invite).ok());
  EXPECT_TRUE(eventually([&] { return m->usable() && m->copy.connected(); }));
  EXPECT_EQ(m->copy.devices("", "").size(), 2u);
  EXPECT_EQ(m->copy.node(), a->Self());
  closeNodeLinks(*n2.server);
  closeNodeLinks(*n1.server);
}

TEST_F(Mirrored, OnlyTheDataNodeServesItsView) {
  EXPECT_EQ(resetOf(n2), "this node does not hold the home's data");
  n1.server->Cluster = nullptr;
  EXPECT_EQ(resetOf(n1), "this node does not hold the home's data");
}

}  // namespace
}  // namespace tarvel::api
