/*
 * Tests the rule-node choice against a fake three-member cluster whose data node and self are both
 * A. NodeHub's list hook serves the device list to the cache and counts refills, so a test can see
 * whether, and how often, the cache was filled. The cases check the room intersection, the
 * fallbacks to the home node, and the silence limit in liveOr.
 */
#include "api/live_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/homeproxy.h"
#include "api/server.h"

namespace tarvel::api {
namespace {

using namespace std::chrono_literals;

// Members A (this node and the home's data node), B and C, with how long each was silent.
class FakeCluster : public ClusterMembership {
 public:
  // Setting members to 1 turns this into a cluster of one.
  bool Standalone() const override { return members < 2; }
  std::string DataNode() const override { return "A"; }
  std::string Self() const override { return "A"; }
  std::string NodeURL(std::string_view) const override { return ""; }
  // A node missing from the map gives no silence at all, which liveOr treats as never heard from.
  std::optional<std::chrono::milliseconds> SilentFor(std::string_view id) const override {
    auto it = silent.find(std::string(id));
    if (it == silent.end()) return std::nullopt;
    return it->second;
  }
  int members = 3;
  std::map<std::string, std::chrono::milliseconds> silent{{"B", 1s}, {"C", 1s}};
};

// Each path string becomes a DevicePath whose node is that string, so nodesOf sees it as one more
// node that reaches the device.
model::Device dev(std::string id, std::string room, std::string type, std::string node,
                  std::vector<std::string> paths = {}) {
  model::Device d;
  d.ID = std::move(id);
  d.Room = std::move(room);
  d.Type = std::move(type);
  d.Node = std::move(node);
  for (std::string& p : paths) d.Paths.push_back(model::DevicePath{std::move(p), "", d.ID, true, 0, false, false});
  return d;
}

// A room_occupied trigger on triggerRoom with one turnOn action at devices of the given type in
// targetRoom.
live::SpatialRule rule(std::string id, std::string triggerRoom, std::string targetRoom, std::string type = "light") {
  live::SpatialRule r;
  r.ID = std::move(id);
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = std::move(triggerRoom);
  live::RuleAction a;
  a.Target.RoomID = std::move(targetRoom);
  a.Target.DeviceType = std::move(type);
  a.Action = "turnOn";
  r.Actions = {a};
  return r;
}

struct NodeHub {
  NodeHub() : server(Config{}, base::Logger(base::DiscardSink())) {
    // The cache and its list hook are set before any rule is asked about, as RuleNodes requires.
    server.rnodes = std::make_shared<RuleNodes>();
    server.rnodes->list = [this] {
      ++refills;
      return devices;
    };
  }
  Server server;
  std::shared_ptr<FakeCluster> cluster = std::make_shared<FakeCluster>();
  std::vector<model::Device> devices;
  std::atomic<int> refills{0};
};

TEST(RuleNode, WithoutAClusterEveryRuleRunsHere) {
  NodeHub h;
  h.devices = {dev("b1", "garage", "light", "B")};
  EXPECT_TRUE(ruleRunsHere(h.server, rule("r", "garage", "garage")));
  h.cluster->members = 1;
  h.server.Cluster = h.cluster;
  EXPECT_TRUE(ruleRunsHere(h.server, rule("r", "garage", "garage")));
  // Zero refills shows that ruleRunsHere returned before ruleNode in both the no-cluster and the
  // one-member case.
  EXPECT_EQ(h.refills, 0) << "the cache is never used";
}

TEST(RuleNode, ARoomReachedOnlyThroughAnotherNodeRunsThere) {
  NodeHub h;
  h.server.Cluster = h.cluster;
  h.devices = {dev("g1", "garage", "light", "B"),
               dev("g2", "garage", "sensor", "B", {"C"}),
               dev("s1", "study", "light", "B", {"C"}),
               dev("s2", "study", "light", "C", {"B"}),
               dev("k1", "kitchen", "light", "", {"B"}),
               dev("l1", "living", "light", "B"),
               dev("l2", "living", "light", "C")};
  struct Case {
    const char* name;
    live::SpatialRule r;
    std::string node;
  };
  live::SpatialRule object = rule("object", "garage", "garage");
  // Aiming the action at an object clears roomBound, so the rule goes to home node A.
  object.Actions[0].Target = {};
  object.Actions[0].Target.WorldEntityID = "lamp";
  live::SpatialRule noRoom = rule("no-room", "garage", "garage");
  noRoom.Trigger = {};
  noRoom.Trigger.Kind = "object_state";
  noRoom.Trigger.WorldEntityID = "lamp";
  noRoom.Trigger.State = "on";
  // Study: s1 gives {B, C} and s2 gives {C, B}, so the smallest id, B, wins. Kitchen: k1 has no
  // owner, so it counts as A, plus its path on B, giving {A, B}; A is in the set, so A. Living:
  // {B} and {C} share no node, so A.
  const Case cases[] = {
      {"only through B", rule("garage", "garage", "garage"), "B"},
      {"B and C both reach every device", rule("study", "study", "study"), "B"},
      {"the home node reaches it", rule("kitchen", "kitchen", "kitchen"), "A"},
      {"no node reaches all", rule("living", "living", "living"), "A"},
      {"an object target", object, "A"},
      {"a trigger without a room", noRoom, "A"},
      {"no device at all", rule("attic", "attic", "attic"), "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(ruleNode(h.server, c.r), c.node) << c.name;
  EXPECT_FALSE(ruleRunsHere(h.server, rule("garage", "garage", "garage")));
  EXPECT_TRUE(ruleRunsHere(h.server, rule("kitchen", "kitchen", "kitchen")));
  // Every call above falls within the 10-second cache life, so the hook ran only once.
  EXPECT_EQ(h.refills, 1) << "one refill serves the cache's life";

  // Silent for 15 seconds: its rules move to the home node, and back when it is heard.
  h.cluster->silent["B"] = 15s;
  EXPECT_EQ(ruleNode(h.server, rule("garage", "garage", "garage")), "A");
  EXPECT_TRUE(ruleRunsHere(h.server, rule("garage", "garage", "garage")));
  h.cluster->silent["B"] = 14s;
  EXPECT_EQ(ruleNode(h.server, rule("garage", "garage", "garage")), "B");
  h.cluster->silent.erase("B");
  EXPECT_EQ(liveOr(h.server, "B", "A"), "A") << "never heard from";
  EXPECT_EQ(liveOr(h.server, "A", "C"), "A") << "this node";
  EXPECT_EQ(liveOr(h.server, "C", "C"), "C") << "the fallback itself";
}

}  // namespace
}  // namespace tarvel::api
