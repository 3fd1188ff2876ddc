// Home layers between two hubs of one Home: "n1" follows "n2"'s devices over an
// in-memory node session and sends the layer tasks to the node-task route n2 serves on
// loopback.
#include "api/layers.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/federation.h"
#include "api/node_channel.h"
#include "api/test_hubs.h"
#include "base/netconn.h"

namespace tarvel::api {
namespace {

// Yields a default Json when the body does not parse, so a bad body fails the expectations below
// instead of ending the test early.
base::Json parsed(const base::ResponseRecorder& r) { return base::ParseJson(r.body()).value_or(base::Json()); }

class Layered : public ::testing::Test {
 protected:
  void SetUp() override {
    n2.Serve();
    // Both hubs get the same two-member list. n1's own entry points at loopback port 1, and n2's
    // entry is the address it serves.
    for (Hub* h : {&n1, &n2}) h->cluster->members = {mem("n1", "http://127.0.0.1:1"), mem("n2", n2.url)};
    // Only n1's copy of the member list names n2 "Attic". The layers route reports that as the
    // layer's name, as the test below expects.
    n1.cluster->members[1].Name = "Attic";
    // The in-memory session: each stream n1 opens to n2 is answered by n2's device stream as if it
    // came from node n1.
    peer = std::make_unique<PeerLink>(*n1.server, "n2",
                                      [this](const tnp::StreamPtr& s) { serveDeviceStream(*n2.server, s, "n1"); });
    attachFederation(*n1.server);
    const std::string attic = n2.home->DeviceOf("light.attic")->first;
    // Setup waits until n1 holds a federated copy of the attic device, so every test starts with
    // n2's devices already followed.
    ASSERT_TRUE(eventually([&] { return fedDevice(*n1.server, attic).has_value(); }));
  }
  void TearDown() override {
    // The node links close before the peer link is destroyed, and the peer link's callback
    // captures this fixture.
    closeNodeLinks(*n1.server);
    peer.reset();
  }
  base::ResponseRecorder service(const std::string& body) { return call(n1, "POST", "/api/v1/layers/services", body); }

  // n1 owns only a kitchen light. n2 owns the attic light and a locked front lock, which are the
  // two entities n1 sees in n2's layer.
  Hub n1{"n1", {{"kitchen", "off"}}};
  Hub n2{"n2", {{"attic", "on"}, {"lock.front", "locked"}}};
  std::unique_ptr<PeerLink> peer;
};

TEST_F(Layered, ShowsAndCallsAnotherNodesEntities) {
  base::ResponseRecorder got = call(n1, "GET", "/api/v1/layers");
  ASSERT_EQ(got.code(), 200) << got.body();
  base::Json layers = parsed(got)["layers"];
  ASSERT_EQ(layers.size(), 1u) << got.body();
  EXPECT_EQ(layers[0]["node"].string_value(), "n2");
  EXPECT_EQ(layers[0]["name"].string_value(), "Attic");
  EXPECT_TRUE(layers[0]["online"].bool_value());
  std::vector<std::string> entities;
  for (const base::Json& d : layers[0]["devices"].items())
    for (const base::Json& e : d["entities"].items()) entities.push_back(e["entity_id"].string_value());
  std::sort(entities.begin(), entities.end());
  // Another node's entities appear under marked ids, with "nn2_" before the plain object id. For
  // example, light.attic becomes light.nn2_attic.
  EXPECT_EQ(entities, (std::vector<std::string>{"light.nn2_attic", "lock.nn2_front"}));
  EXPECT_TRUE(parsed(got)["paths"].is_object());

  // A call goes to n2 as its own entity; the domain defaults to the entity's.
  base::ResponseRecorder ok = service(R"({"entity_id":"light.nn2_attic","service":"turn_off"})");
  EXPECT_EQ(ok.code(), 200) << ok.body();
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
  // The call reaches n2 once, with the plain id light.attic and the light domain taken from the
  // entity.
  EXPECT_EQ(n2.calls, std::vector<std::string>{"light.turn_off light.attic"});

  // Each case checks both the status and the exact error body. An unknown entity on a known node
  // gets 403 with code not_found. An unknown node and an unmarked id get 404. A missing service or
  // a non-object body gets 400.
  struct Case {
    const char* body;
    int code;
    const char* error;
  } refusals[] = {
      {R"({"entity_id":"light.nn2_attic","domain":"script","service":"turn_on"})", 403,
       R"({"code":"forbidden","message":"a service of another domain"})"},
      {R"({"entity_id":"light.nn2_nothing","service":"turn_on"})", 403,
       R"({"code":"not_found","message":"not an entity of this node's devices"})"},
      {R"({"entity_id":"light.nx9_attic","service":"turn_on"})", 404,
       R"({"code":"not_found","message":"no node of this home has that entity"})"},
      {R"({"entity_id":"light.attic","service":"turn_on"})", 404,
       R"({"code":"not_found","message":"not an entity of another node"})"},
      {R"({"entity_id":"light.nn2_attic"})", 400, R"({"code":"bad_request","message":"entity_id, domain and service"})"},
      {"[1]", 400, R"({"code":"bad_request","message":"entity_id, domain and service"})"},
  };
  for (const Case& c : refusals) {
    base::ResponseRecorder r = service(c.body);
    EXPECT_EQ(r.code(), c.code) << c.body;
    EXPECT_EQ(r.body(), std::string(R"({"error":)") + c.error + "}\n") << c.body;
  }

  // Opening a lock needs a caller trusted with sensitive actions, here and on n2.
  n1.who = auth::Principal{"token", "t1", "tablet", auth::kScopeControl, false, std::nullopt};
  base::ResponseRecorder unlock = service(R"({"entity_id":"lock.nn2_front","service":"unlock"})");
  EXPECT_EQ(unlock.code(), 403) << unlock.body();
  EXPECT_NE(unlock.body().find("confirmation_required"), std::string::npos) << unlock.body();
  // A member with only a window of hours is refused outright.
  auth::Access hours;
  // An access that holds only an hours window (08:00 to 20:00) makes the call fail with "not
  // allowed for bob", whatever the time of the run.
  hours.Hours.emplace();
  hours.Hours->From = "08:00";
  hours.Hours->To = "20:00";
  n1.who = auth::Principal{"user", "u2", "bob", auth::kScopeControl, false, hours};
  base::ResponseRecorder restricted = service(R"({"entity_id":"light.nn2_attic","service":"turn_on"})");
  EXPECT_EQ(restricted.code(), 403);
  EXPECT_EQ(restricted.body(), R"({"error":{"code":"not_allowed","message":"not allowed for bob"}})" "\n");
  // Neither refused call reached n2; its only recorded call is the earlier turn_off.
  EXPECT_EQ(n2.calls.size(), 1u);
}

TEST_F(Layered, ASilentNodeIsShownFromItsFederatedCopy) {
  EXPECT_TRUE(parsed(call(n1, "GET", "/api/v1/layers"))["layers"][0]["online"].bool_value());
  // With n2's HTTP server stopped, gathering would fail, but the list cached less than a second
  // ago is still served as online.
  n2.http->Stop();
  // Within a second the gathered list is kept; a successful call would clear it.
  EXPECT_TRUE(parsed(call(n1, "GET", "/api/v1/layers"))["layers"][0]["online"].bool_value());
  // Sleeping past the one-second cache forces a fresh gathering, which now finds n2 offline.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  base::Json layer = parsed(call(n1, "GET", "/api/v1/layers"))["layers"][0];
  EXPECT_FALSE(layer["online"].bool_value());
  // Offline, the layer is built from n1's federated copies. Each device keeps one entity, with
  // state "unavailable" and only friendly_name, equal to the device name, among its attributes.
  ASSERT_EQ(layer["devices"].size(), 2u) << *base::ToJson(layer);
  for (const base::Json& d : layer["devices"].items()) {
    ASSERT_EQ(d["entities"].size(), 1u);
    EXPECT_EQ(d["entities"][0]["state"].string_value(), "unavailable");
    EXPECT_EQ(*base::ToJson(d["entities"][0]["attributes"]),
              R"({"friendly_name":")" + d["name"].string_value() + R"("})");
  }
}

TEST(Layers, NoClusterNoLayers) {
  Hub alone{"x", {{"desk", "on"}}};
  // With no cluster store, the route answers empty layers and paths. A marked id is refused as not
  // another node's entity, and no service call is made.
  alone.server->Cluster = nullptr;
  base::ResponseRecorder got = call(alone, "GET", "/api/v1/layers");
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(got.body(), "{\"layers\":[],\"paths\":{}}\n");
  base::ResponseRecorder post = call(alone, "POST", "/api/v1/layers/services",
                                     R"({"entity_id":"light.nab_desk","domain":"light","service":"turn_on"})");
  EXPECT_EQ(post.code(), 404);
  EXPECT_EQ(post.body(), R"({"error":{"code":"not_found","message":"not an entity of another node"}})" "\n");
  EXPECT_TRUE(alone.calls.empty());
}

}  // namespace
}  // namespace tarvel::api
