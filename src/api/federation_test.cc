// Federation between two hubs of one Home: "n1" follows "n2" over an in-memory node
// session, and acts on n2's devices through the node-task route n2 serves on loopback.
#include "api/federation.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/guard.h"
#include "api/home.h"
#include "api/node_channel.h"
#include "api/server.h"
#include "api/test_cluster.h"
#include "api/test_hubs.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/netconn.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "tnp/test_peer.h"

namespace tarvel::api {
namespace {

using namespace std::chrono_literals;

class Federated : public ::testing::Test {
 protected:
  void SetUp() override {
    n2.Serve();
    for (Hub* h : {&n1, &n2}) h->cluster->members = {mem("n1", "http://127.0.0.1:1"), mem("n2", n2.url)};
    n1.cluster->members[1].Name = "Attic";
  }
  // n1's peer link to n2, and n2 serving the devices streams n1 opens on it.
  void link() {
    peer = std::make_unique<PeerLink>(*n1.server, "n2",
                                      [this](const tnp::StreamPtr& s) { serveDeviceStream(*n2.server, s, "n1"); });
  }
  void TearDown() override {
    closeNodeLinks(*n1.server);
    peer.reset();
    if (theirs) (void)theirs->Close();
    for (std::thread& t : threads) t.join();
  }
  std::string idOf(Hub& h, const std::string& entity) { return h.home->DeviceOf(entity)->first; }

  Hub n1{"n1", {{"kitchen", "off"}}};
  Hub n2{"n2", {{"attic", "on"}}};
  std::unique_ptr<PeerLink> peer;
  tnp::SessionPtr theirs;
  std::vector<std::thread> threads;
};

TEST_F(Federated, FollowsAndActsOnAnotherNodesDevice) {
  link();
  auto [events, unsubscribe] = n1.home->Subscribe();
  attachFederation(*n1.server);
  const std::string attic = idOf(n2, "light.attic");
  ASSERT_TRUE(eventually([&] { return fedDevice(*n1.server, attic).has_value(); }));

  // The merged list: n1's own device stamped with n1, n2's with n2 and its name, sorted.
  base::Result<std::vector<model::Device>> all = homeDevices(*n1.server, "", "");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (const model::Device& d : *all) EXPECT_EQ(d.Node, d.ID == attic ? "n2" : "n1") << d.ID;
  EXPECT_EQ(fedDevice(*n1.server, attic)->second.NodeName, "Attic");
  std::optional<store::Event> first = events->Pop(base::Context::Background(), 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Type + " " + first->ID, "device.updated " + attic);
  EXPECT_EQ(homeSummary(*n1.server)->DeviceCount, 2);

  // A change on n2 reaches n1's subscribers.
  ha::State off;
  off.entity_id = "light.attic";
  off.state = "off";
  off.attributes = base::Json::Object();
  off.last_changed = base::Time::Unix(1700000100);
  n2.home->applyState("light.attic", off, std::nullopt);
  ASSERT_TRUE(eventually([&] { return fedDevice(*n1.server, attic)->second.State.power == false; }));

  // An action through n1's route runs on n2 as the task device.action; a failure there
  // answers 502 with n2's reason. n1's event log records both outcomes.
  live::EngineParts parts;
  parts.log = base::Logger(base::DiscardSink());
  n1.server->Live = live::NewEngine(std::move(parts));
  auto act = [&](const std::string& id) {
    base::Request req = base::NewRequest("POST", "/api/v1/devices/" + id + "/actions", R"({"action":"turnOn"})");
    req.headers.Set("Content-Type", "application/json");
    return n1.server->serveInProcess(std::move(req));
  };
  base::ResponseRecorder ok = act(attic);
  EXPECT_EQ(ok.code(), 202) << ok.body();
  EXPECT_EQ(n2.calls, std::vector<std::string>{"light.turn_on light.attic"});
  EXPECT_TRUE(n1.calls.empty());
  n2.failCalls = true;
  base::ResponseRecorder failed = act(attic);
  EXPECT_EQ(failed.code(), 502);
  EXPECT_NE(failed.body().find(R"("code":"backend_error")"), std::string::npos) << failed.body();
  EXPECT_NE(failed.body().find("the light did not answer"), std::string::npos) << failed.body();
  std::vector<std::string> outcomes;
  for (const live::HomeEvent& e : n1.server->Live->events().History(base::Time::Unix(0))) {
    EXPECT_EQ(e.ID.rfind("ev_fed_", 0), 0u) << e.ID;
    EXPECT_EQ(e.DeviceIDs, std::vector<std::string>{attic});
    outcomes.push_back(e.Payload.at("outcome").string_value() + "/" + e.Payload.at("node").string_value());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"success_remote/n2", "failed_remote/n2"}));

  // A device the owning node no longer has.
  n2.home->Install(model::Snapshot{});
  base::Result<std::optional<model::Device>> gone =
      fedAction(*n1.server, base::Context::Background(), "n2", attic, "turnOn", base::Json::Object(), "api", "ann");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "not_found");
  EXPECT_EQ(gone.error().message(), "no such device on this node");
  unsubscribe();
}

TEST_F(Federated, ANodeKeepingItsDevicesResetsTheStream) {
  n2.cluster->members[1].policy.NoDevices = true;
  EXPECT_FALSE(sharesDevices(*n2.server));
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair.ok());
  theirs = tnp::Session::New(pair->second, {}, 2);
  threads.emplace_back([this] {
    for (base::Result<tnp::StreamPtr> st = theirs->Accept(); st.ok(); st = theirs->Accept())
      serveDeviceStream(*n2.server, *st, "n1");
  });
  tnp::testpeer::RawPeer peer(pair->first);
  peer.Send(tnp::testpeer::Encode(tnp::kOpen, 0, 1, tnp::testpeer::OpenPayload("devices", 0)));
  std::optional<tnp::testpeer::RawFrame> f = peer.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->typ, tnp::kReset);
  EXPECT_EQ(f->payload, "this node keeps its devices to itself");

  // Without a cluster store nothing is shared or found, and the lists are the store's.
  Hub alone{"x", {{"desk", "on"}, {"lamp", "off"}}};
  alone.server->Cluster = nullptr;
  EXPECT_FALSE(sharesDevices(*alone.server));
  EXPECT_EQ(*base::ToJson(*homeDevices(*alone.server, "", "")), *base::ToJson(*alone.home->Devices("", "")));
  EXPECT_EQ(*base::ToJson(*homeRooms(*alone.server)), *base::ToJson(*alone.home->Rooms()));
  EXPECT_TRUE(deviceMembers(*alone.server, idOf(alone, "light.desk")).empty());
  EXPECT_EQ(grouped(*alone.server, idOf(alone, "light.desk"), true), "");
}

}  // namespace
}  // namespace tarvel::api
