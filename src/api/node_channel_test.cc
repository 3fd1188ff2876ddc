/*
 * Tests the two peer-channel helpers. pushTargets picks the peers a change is pushed to, and
 * nodePriority ranks request paths into levels 0, 1 and 2. The nodes helper builds bare Node
 * values that carry only an id. The ids helper turns a result back into its list of ids, so whole
 * results compare with EXPECT_EQ.
 */
#include "api/node_channel.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

std::vector<cluster::Node> nodes(std::initializer_list<const char*> ids) {
  std::vector<cluster::Node> out;
  for (const char* id : ids) out.emplace_back().id = id;
  return out;
}

std::vector<std::string> ids(const std::vector<cluster::Node>& ns) {
  std::vector<std::string> out;
  for (const cluster::Node& n : ns) out.push_back(n.id);
  return out;
}

// Eight peers come back unchanged and in order. Nine peers give five distinct nodes led by the
// successor: for self "n_4" that is "n_5", the least id above it. Twenty rounds on one seeded rng
// vary the shuffle while the first place stays fixed.
TEST(PushTargets, AllUpToEightThenTheSuccessorAndFourOthers) {
  std::mt19937_64 rng(7);
  auto eight = nodes({"n_1", "n_2", "n_3", "n_5", "n_6", "n_7", "n_8", "n_9"});
  EXPECT_EQ(ids(pushTargets(eight, "n_4", rng)), ids(eight));

  auto nine = nodes({"n_9", "n_1", "n_2", "n_3", "n_5", "n_6", "n_7", "n_8", "n_0"});
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> got = ids(pushTargets(nine, "n_4", rng));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "n_5");
    std::sort(got.begin(), got.end());
    // After sorting, std::unique returns end only when no id repeats.
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  }
  // The greatest id wraps around to the smallest.
  EXPECT_EQ(pushTargets(nine, "n_z", rng).front().id, "n_0");
}

// "/api/v1/node/sync" and "/api/v1/events" rank 0 only as exact paths, since longer paths under
// them rank 1. Device actions rank 0 while the bare device ranks 1, and backups, media and camera
// snapshots rank 2.
TEST(NodePriority, ExactPathsAndPrefixes) {
  struct Case {
    const char* path;
    int prio;
  } cases[] = {
      {"/api/v1/node/sync", 0},           {"/api/v1/events", 0},
      {"/api/v1/devices/light.kitchen/actions", 0}, {"/api/v1/devices/light.kitchen", 1},
      {"/api/v1/backups", 2},             {"/api/v1/media/x.jpg", 2},
      {"/api/v1/cameras/c/snapshot", 2},  {"/api/v1/node/sync/more", 1},
      {"/api/v1/events/x", 1},            {"/api/v1/home", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(nodePriority(c.path), c.prio) << c.path;
}

}  // namespace
}  // namespace tarvel::api
