// Gossip digests, record buckets and heartbeats of the cluster store.
#include <cstring>

#include "cluster/store.h"

namespace tarvel::cluster {
namespace {

// FNV-1a parameters. The 32-bit pair places keys in buckets; the 64-bit pair hashes records and
// the digest root.
constexpr std::uint32_t kFnv32Offset = 2166136261u;
constexpr std::uint32_t kFnv32Prime = 16777619u;
constexpr std::uint64_t kFnv64Offset = 14695981039346656037ull;
constexpr std::uint64_t kFnv64Prime = 1099511628211ull;

// FNV-1a 64 continued from h, so it can be chained over several pieces, as recordHash and the root
// do.
std::uint64_t fnv64(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnv64Prime;
  }
  return h;
}

// Builds a record's gossip key, such as "n:" plus a node id. eachRecordLocked and SharedBuckets
// must build the same keys for bucket numbers to match.
std::string keyed(std::string_view prefix, std::string_view id) {
  std::string k(prefix);
  k += id;
  return k;
}

// A copy of r when it was measured less than maxAge before now (any age for zero).
std::optional<Resources> fresh(const std::shared_ptr<const Resources>& r, base::Duration maxAge, base::Time now) {
  if (!r) return std::nullopt;
  // A zero or negative maxAge disables the age check; otherwise a measurement exactly maxAge old
  // is already dropped.
  if (maxAge > base::Duration::zero() && now.Sub(r->at) >= maxAge) return std::nullopt;
  return *r;
}

}  // namespace

void jsonFields(base::JsonRecord& r, GossipDigest& v) {
  r.Name("cluster.Digest").Field("root", v.root).Field("b", v.buckets);
}

void jsonFields(base::JsonRecord& r, Beat& v) {
  r.Name("cluster.Beat").Field("h", v.h).Field("r", v.r, base::kJsonOmitEmpty);
}

int bucketOf(std::string_view key) {
  std::uint32_t h = kFnv32Offset;
  for (unsigned char c : key) {
    h ^= c;
    h *= kFnv32Prime;
  }
  // The mask equals a modulo only while kBuckets is a power of two.
  return static_cast<int>(h & (kBuckets - 1));
}

std::uint64_t recordHash(std::string_view key, std::string_view json) {
  std::uint64_t h = fnv64(kFnv64Offset, key);
  // The zero byte separates key from JSON, so ("ab", "c") and ("a", "bc") hash differently.
  h = fnv64(h, std::string_view("\0", 1));
  return fnv64(h, json);
}

std::string escapeForHash(std::string_view in) {
  // In compact JSON these characters stand only inside strings, so escaping them where
  // they stand is the escaping of the strings.
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Only <, >, & and the UTF-8 forms of U+2028 and U+2029 (E2 80 A8 and E2 80 A9) change. An E2
    // without both following bytes is copied as it stands.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Visits every replicated record with its key in a fixed order. A record whose hashJson fails is
// visited with empty JSON instead of being skipped.
void Store::eachRecordLocked(const std::function<void(const std::string&, const std::string&)>& visit) const {
  auto emit = [&visit](const std::string& key, const auto& record) {
    base::Result<std::string> j = hashJson(record);
    visit(key, j.ok() ? *j : std::string());
  };
  for (const Node& n : st_.nodes) emit(keyed("n:", n.id), n);
  for (const auto& [id, p] : st_.placements) emit(keyed("p:", id), p);
  if (st_.accounts) emit("a", *st_.accounts);
  if (st_.dataNode) emit("d", *st_.dataNode);
  for (const auto& [id, c] : st_.clients) emit(keyed("c:", id), c);
  if (st_.rekey) emit("k", *st_.rekey);
}

// Returns the cached digest_ when set. Each bucket is the wrapping sum of its records' hashes, so
// record order does not matter.
const GossipDigest& Store::digestLocked() const {
  if (digest_) return *digest_;
  GossipDigest d;
  d.buckets.assign(kBuckets, 0);
  eachRecordLocked([&d](const std::string& key, const std::string& json) {
    d.buckets[static_cast<std::size_t>(bucketOf(key))] += recordHash(key, json);
  });
  std::uint64_t root = kFnv64Offset;
  for (std::uint64_t b : d.buckets) {
    char le[8];
    // Bytes are taken little-endian by shifting, so the root is the same on every host.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((b >> (8 * i)) & 0xff);
    root = fnv64(root, std::string_view(le, 8));
  }
  d.root = root;
  digest_ = std::move(d);
  return *digest_;
}

GossipDigest Store::Digest() const {
  std::lock_guard<std::mutex> l(mu_);
  return digestLocked();
}

Shared Store::SharedBuckets(const std::vector<int>& buckets) const {
  // Out-of-range bucket numbers are ignored instead of indexing past want.
  bool want[kBuckets] = {};
  for (int b : buckets)
    if (b >= 0 && b < kBuckets) want[b] = true;
  auto in = [&want](const std::string& key) { return want[bucketOf(key)]; };
  std::lock_guard<std::mutex> l(mu_);
  Shared out;
  // homeId and clock are always sent, even when no record falls in the asked buckets.
  out.homeId = st_.homeId;
  out.clock = st_.clock;
  for (const Node& n : st_.nodes)
    if (in(keyed("n:", n.id))) out.nodes.push_back(n);
  for (const auto& [id, p] : st_.placements)
    if (in(keyed("p:", id))) out.placements[id] = p;
  if (st_.accounts && in("a")) out.accounts = st_.accounts;
  if (st_.dataNode && in("d")) out.dataNode = st_.dataNode;
  for (const auto& [id, c] : st_.clients)
    if (in(keyed("c:", id))) out.clients[id] = c;
  if (st_.rekey && in("k")) out.rekey = st_.rekey;
  return out;
}

std::map<std::string, Beat> Store::Beats(bool withResources, base::Duration maxAge) const {
  std::lock_guard<std::mutex> l(mu_);
  base::Time t = now();
  std::map<std::string, Beat> out;
  Beat own;
  own.h = hb_;
  // The own beat is always included, with hb_ even while it is still 0. Peers below are listed
  // only once a non-zero heartbeat has been heard.
  if (withResources) own.r = fresh(self_, maxAge, t);
  out[st_.self] = std::move(own);
  for (const Node& n : st_.nodes) {
    if (n.removed || n.id == st_.self) continue;
    auto it = peers_.find(n.id);
    // Nodes never heard from, or whose merged count is still 0, are left out.
    if (it == peers_.end() || it->second.HB == 0) continue;
    Beat b;
    b.h = it->second.HB;
    if (withResources) b.r = fresh(it->second.resources, maxAge, t);
    out[n.id] = std::move(b);
  }
  return out;
}

void Store::MergeBeats(const std::map<std::string, Beat>& beats) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, b] : beats) {
    // This node's own count is never taken from others. Unknown and removed ids are ignored, so no
    // PeerView is created for them.
    if (id == st_.self) continue;
    const Node* n = findLocked(id);
    if (n == nullptr || n->removed) continue;
    PeerView& v = peers_[id];
    // Counts only rise, and LastSeen moves only when a higher count arrives; a repeated count
    // leaves it unchanged.
    if (b.h > v.HB) {
      v.HB = b.h;
      v.LastSeen = now();
    }
    // Resources are replaced only by a later measurement time, whatever the heartbeat.
    if (b.r && (!v.resources || b.r->at > v.resources->at)) v.resources = std::make_shared<Resources>(*b.r);
  }
}

void Store::SelfBeat() {
  std::lock_guard<std::mutex> l(mu_);
  ++hb_;
}

}  // namespace tarvel::cluster
