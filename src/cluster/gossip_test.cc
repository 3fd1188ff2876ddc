/*
 * Checks the gossip helpers of the cluster store. It pins bucket numbers and the record hash, and
 * tests the escaping applied to hashed JSON. On a fresh store it then checks the digest, bucket
 * filtering and how heartbeats merge.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "cluster/store.h"

namespace tarvel::cluster {
namespace {

TEST(Gossip, BucketsOfTheSingleRecords) {
  EXPECT_EQ(bucketOf("a"), 44);
  EXPECT_EQ(bucketOf("d"), 51);
  EXPECT_EQ(bucketOf("k"), 42);
  // FNV-1a 64 of "", then a zero byte: the published test value of "\0".
  EXPECT_EQ(recordHash("", ""), 0xaf63bd4c8601b7dfull);
}

TEST(Gossip, HashTextEscapesMarkupEverywhere) {
  EXPECT_EQ(escapeForHash(R"({"data":{"x":"<a&b>"},"n":"\u2028"})"), R"({"data":{"x":"\u003ca\u0026b\u003e"},"n":"\u2028"})");
  EXPECT_EQ(escapeForHash("\"\xe2\x80\xa8\xe2\x80\xa9\""), R"("\u2028\u2029")");
  Accounts a;
  a.members = R"({"m":"<b>"})";
  a.v = {3, "n_a"};
  // The members text is embedded as raw JSON in the hashed form, and its markup is escaped there
  // too.
  EXPECT_EQ(hashJson(a).value(), R"({"members":{"m":"\u003cb\u003e"},"v":{"c":3,"by":"n_a"}})");
}

TEST(Gossip, DigestSharedBucketsAndBeats) {
  auto dir = base::TempDir::Make("gossip-");
  ASSERT_TRUE(dir.ok());
  StoreOptions o;
  o.dir = dir->Join("c");
  // The test runs with no background writer.
  o.backgroundWriter = false;
  o.name = "self";
  o.log = base::Logger(base::DiscardSink());
  auto store = Store::OpenStore(o);
  ASSERT_TRUE(store.ok()) << store.error().message();
  Store& s = **store;
  GossipDigest d = s.Digest();
  ASSERT_EQ(d.buckets.size(), 64u);
  int own = bucketOf("n:" + s.Self());
  // A fresh store holds only its own node record, so exactly one bucket, the one of "n:" plus its
  // id, is non-zero.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(d.buckets[static_cast<std::size_t>(i)] != 0, i == own) << i;

  std::vector<int> all;
  // -1 and 64 are out of range and must be ignored, not rejected.
  for (int i = -1; i <= 64; ++i) all.push_back(i);
  Shared everything = s.SharedBuckets(all);
  ASSERT_EQ(everything.nodes.size(), 1u);
  // Asking only for another bucket, plus the two out-of-range ones, returns no nodes.
  EXPECT_TRUE(s.SharedBuckets({(own + 1) % 64, 64, -1}).nodes.empty());

  // Beats: only this node until others are heard; its own and unknown ids change nothing.
  s.SelfBeat();
  // Neither entry counts: the own id is skipped and the unknown id has no node record, so the own
  // beat stays at the single SelfBeat.
  s.MergeBeats({{s.Self(), Beat{9, std::nullopt}}, {"n_unknown", Beat{5, std::nullopt}}});
  auto beats = s.Beats(false, std::chrono::seconds(30));
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[s.Self()].h, 1);
}

}  // namespace
}  // namespace tarvel::cluster
