// The answering side of gossip, and the peers a changed home file is pushed to.
#include <algorithm>

#include "api/cluster_node.h"
#include "api/cluster_store.h"
#include "api/dispatch.h"
#include "api/federation.h"
#include "api/node_channel.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"

namespace tarvel::api {
namespace {

// The most of a gossip body read.
constexpr std::size_t kGossipBodyMax = 16 << 20;
// Resource reports older than this are left out of an ordinary offer's reply.
constexpr auto kBeatResourcesAge = std::chrono::seconds(30);
// Pushes beyond this many peers go to the ring successor and kPushRandom others.
constexpr std::size_t kPushAll = 8;
constexpr std::size_t kPushRandom = 4;

// The plain text of a gossip request and of its reply.
struct GossipMessage {
  // p names the request kind, "fill" or "offer", and is "ok" in every reply. When f is set on an
  // offer, nodeGossip replies with every beat including resources.
  std::string p;
  std::optional<cluster::GossipDigest> d;
  std::map<std::string, cluster::Beat> b;
  std::vector<int> x;
  std::optional<cluster::Shared> r;
  bool f = false;
};

// kJsonOmitEmpty drops empty members, so a fill reply encodes as just "p".
void jsonFields(base::JsonRecord& r, GossipMessage& v) {
  r.Name("api.gossipMsg")
      .Field("p", v.p)
      .Field("d", v.d, base::kJsonOmitEmpty)
      .Field("b", v.b, base::kJsonOmitEmpty)
      .Field("x", v.x, base::kJsonOmitEmpty)
      .Field("r", v.r, base::kJsonOmitEmpty)
      .Field("f", v.f, base::kJsonOmitEmpty);
}

// Bucket numbers 0..63 where the two digests differ; none when the roots agree.
std::vector<int> digestDiff(const cluster::GossipDigest& mine, const cluster::GossipDigest& theirs) {
  std::vector<int> diff;
  // Equal roots over equally many buckets count as no difference. Otherwise all kBuckets indices
  // are checked, and an index missing on either side counts as differing: a peer with no buckets
  // gets every index from 0 to kBuckets-1.
  if (mine.root == theirs.root && mine.buckets.size() == theirs.buckets.size()) return diff;
  for (int i = 0; i < cluster::kBuckets; ++i) {
    auto at = static_cast<std::size_t>(i);
    if (at >= mine.buckets.size() || at >= theirs.buckets.size() || mine.buckets[at] != theirs.buckets[at])
      diff.push_back(i);
  }
  return diff;
}

}  // namespace

// The body is read up to 16 << 20 bytes (16 MiB). unseal checks the signed headers, decodes the
// body into in and yields the sender's id, which is recorded as seen before the request kind is
// looked at. Read and seal failures answer 401.
void nodeGossip(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  base::Result<std::string> body = req.ReadBody(kGossipBodyMax);
  if (!body.ok()) {
    writeError(w, 401, "refused", body.error().message());
    return;
  }
  GossipMessage in;
  base::Result<std::string> from = unseal(s, req.headers, *body, in);
  if (!from.ok()) {
    writeError(w, 401, "refused", from.error().message());
    return;
  }
  store->Observed(*from, std::nullopt);
  GossipMessage out;
  out.p = "ok";
  if (in.p == "fill") {
    if (in.r) {
      // A failed merge answers 409 with no reply body. Accounts and federation members resync only
      // when the merge changed something.
      auto [changed, merged] = store->Merge(*in.r);
      if (!merged.ok()) {
        writeError(w, 409, "refused", merged.error().message());
        return;
      }
      if (changed) {
        syncAccounts(s);
        fedSyncMembers(s);
      }
    }
  } else if (in.p == "offer") {
    // The sender's beats are merged before the reply's beats are read, so the reply already
    // includes them. Resources are returned only when the sender sent some, and f replaces the
    // 30-second age with a zero duration.
    store->MergeBeats(in.b);
    bool withResources = std::any_of(in.b.begin(), in.b.end(), [](const auto& e) { return e.second.r.has_value(); });
    out.b = in.f ? store->Beats(true, base::Duration::zero()) : store->Beats(withResources, kBeatResourcesAge);
    if (in.d) {
      // Our digest goes first. Each differing bucket number is listed in x, and our shared content
      // for those buckets travels back in r.
      out.x = digestDiff(store->Digest(), *in.d);
      if (!out.x.empty()) out.r = store->SharedBuckets(out.x);
    }
  }
  base::Result<SealedBody> reply = sealed(s, out);
  if (!reply.ok()) {
    writeError(w, 409, "refused", reply.error().message());
    return;
  }
  // Only these four headers of the sealed reply reach the response.
  for (const char* h : {"Content-Type", "X-Tarvel-Node", "X-Tarvel-Time", "X-Tarvel-Sig"})
    w.header().Set(h, reply->headers.Get(h));
  w.WriteHeader(200);
  (void)w.Write(reply->body);
}

// peers is taken by value, so the shuffle never reorders the caller's list. The successor is the
// least id strictly above self in string order, wrapping to the least id overall. Note that "n_10"
// sorts before "n_9". Up to kPushRandom other peers then follow in shuffled order, skipping the
// successor.
std::vector<cluster::Node> pushTargets(std::vector<cluster::Node> peers, std::string_view self, std::mt19937_64& rng) {
  if (peers.size() <= kPushAll) return peers;
  const cluster::Node* succ = nullptr;
  const cluster::Node* least = nullptr;
  for (const cluster::Node& n : peers) {
    if (n.id > self && (succ == nullptr || n.id < succ->id)) succ = &n;
    if (least == nullptr || n.id < least->id) least = &n;
  }
  if (succ == nullptr) succ = least;
  // The successor is copied out before the shuffle, because succ points into peers and the shuffle
  // moves the elements under it.
  std::vector<cluster::Node> out{*succ};
  std::shuffle(peers.begin(), peers.end(), rng);
  for (const cluster::Node& n : peers) {
    if (out.size() == 1 + kPushRandom) break;
    if (n.id != out.front().id) out.push_back(n);
  }
  return out;
}

std::vector<cluster::Node> pushTargets(Server& s) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store) return {};
  // One rng, seeded once from random_device, is shared by every caller, and mu serialises its use.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return pushTargets(store->Peers(), store->Self(), rng);
}

}  // namespace tarvel::api
