// The cluster membership store: this node's view of a Home run by several hub nodes.
//
// The Store holds the replicated records (State, records.h), this node's id and Lamport
// clock, the Home secret and the node's own X25519 key, and in memory what it last heard
// from each peer. Nodes exchange the replicated part (Shared) and merge it record by
// record by version. Node-to-node requests are signed and sealed with the Home secret;
// a rotation of that secret reaches each member as a box sealed to its node key.
//
// The state file is JSON indented by two spaces without a final line feed, written by
// WriteFileDurable. A Home of two or more members with a background writer saves most
// changes through the writer, so those operations return before the disk; Flush waits for
// them. Durable operations (SetDataNode, CommitAdd, AcceptInvite, Remove, RotateSecret)
// write at once. An unreadable state file is set aside and the node starts standalone.
// The node key and the Home secret live beside it in "node_key" and "cluster_secret"
// (mode 0600).
//
// Thread-safe: every operation but Flush holds the store lock for its run (Seal, Open
// and DeriveKey only to read the secrets); Flush takes only the writer lock. Lock order:
// the store lock, then the file lock (held around every write of the state file), then
// the writer lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "cluster/records.h"
#include "sched/sched.h"

namespace tarvel::cluster {

// A one-slot change signal: notifications made while one is pending coalesce, and a
// listener sees at least one after a burst. Never blocks the notifier.
class Signal {
 public:
  void Notify();
  // Takes a pending notification, waiting up to d for one; false when none came.
  bool Wait(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// What this node last heard from a peer.
struct PeerView {
  base::Time LastSeen;
  std::shared_ptr<const Resources> resources;  // replaced, never changed
  std::int64_t HB = 0;
};

// A body's signature, carried in X-Tarvel-Node, X-Tarvel-Time and X-Tarvel-Sig.
struct Signature {
  std::string node;
  std::string time;  // Unix seconds, decimal
  std::string sig;   // 64 lower-case hex digits
};

struct StoreOptions {
  std::string dir;   // node_key and cluster_secret; created (0700) when missing
  std::string path;  // the state file; "cluster_state.json" in dir when empty
  std::shared_ptr<base::Clock> clock;  // the system clock when null
  bool backgroundWriter = true;
  // The first values of a new node's own record, and this node's address: a url that
  // differs from the stored record's replaces it.
  std::string name;
  std::string url;
  // Makes the node key at once when there is none (otherwise the first adoption does).
  bool createNodeKey = false;
  base::Logger log;
};

inline constexpr std::int64_t kSchemaVersion = 1;
inline constexpr std::int64_t kProtocolMin = 1;
inline constexpr std::int64_t kProtocolMax = 1;
// A peer's clock above this makes Merge fail, so that max + 1 never overflows.
// How long an accepted signature is remembered, to refuse its replay: twice the window
// within which a signature's time is accepted.
inline constexpr std::chrono::seconds kReplayMemory{240};
inline constexpr std::int64_t kMaxClock = std::int64_t{1} << 62;

// Gossip: the replicated records summed in 64 buckets, and the root over them.
inline constexpr int kBuckets = 64;
struct GossipDigest {
  std::uint64_t root = 0;
  std::vector<std::uint64_t> buckets;  // exactly kBuckets in a digest made here
};
void jsonFields(base::JsonRecord& r, GossipDigest& v);

// One node's heartbeat as gossip carries it.
struct Beat {
  std::int64_t h = 0;
  std::optional<Resources> r;
};
void jsonFields(base::JsonRecord& r, Beat& v);

// The bucket of a record key: the low 6 bits of its 32-bit FNV-1a hash.
int bucketOf(std::string_view key);
// 64-bit FNV-1a over the key, a zero byte and json, the record's compact JSON.
std::uint64_t recordHash(std::string_view key, std::string_view json);
std::string escapeForHash(std::string_view compact);
// A record's compact JSON as every node writes it for hashing: "<", ">", "&", U+2028 and
// U+2029 escaped wherever they stand (raw members included).
template <typename T>
base::Result<std::string> hashJson(const T& record) {
  TRY(std::string text, base::ToJson(record, base::JsonWriteOptions{0, true, false}));
  return escapeForHash(text);
}
// The store's error for a refused join, with its code: "not_node", "self",
// "already_member", "other_home" or "update_required".
using CheckError = base::Error;

class Store {
 public:
  // Opens the store in options.dir, creating a standalone node (and its state file) when
  // there is none. An unreadable state file is set aside (KeepDamaged) and logged; the
  // error is returned only when it cannot be set aside.
  static base::Result<std::shared_ptr<Store>> OpenStore(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Membership and state (reads).
  std::string Self() const;
  std::vector<Node> Members() const;
  std::vector<Node> Peers() const;
  bool Standalone() const;
  std::string NodeURL(std::string_view id) const;
  std::string DataNode() const;
  base::Status SetDataNode(std::string_view id);
  cluster::Hello Hello(std::string_view osVersion, const std::vector<std::string>& capabilities) const;
  cluster::State State() const;
  cluster::Shared SharedState() const;
  // "ACTIVE", "SUSPECT" (silent 15 s up to under 45 s, or never heard), "UNREACHABLE"
  // (45 s or more) or "UPDATE_REQUIRED" (a record with protocol 0).
  std::string Status(std::string_view id) const;
  // 0 for this node; the time since last heard; otherwise the time since the store opened.
  base::Duration SilentFor(std::string_view id) const;
  // Waits for every state handed to the background writer before the call; returns the
  // writer's last error.
  base::Status Flush();
  // Flush, then stops the background writer; later saves are durable at once.
  base::Status Close();
  // One notification per save.
  std::shared_ptr<Signal> Changes() const { return changes_; }

  // Joining, merging and leaving.
  std::pair<Agreement, base::Status> Check(std::string_view osVersion, const std::vector<std::string>& capabilities,
                                           const cluster::Hello& other) const;
  // Builds the invite for a new node; changes nothing.
  base::Result<Invite> PrepareAdd(std::string_view newURL, std::string_view selfURL, std::string_view osVersion,
                                  const std::vector<std::string>& capabilities, const cluster::Hello& other);
  base::Status CommitAdd(const Invite& invite);
  base::Status AcceptInvite(const Invite& invite);
  // Whether anything changed, and the save's error.
  std::pair<bool, base::Status> Merge(const Shared& in);
  // The Home's accounts to install locally, when they changed elsewhere.
  base::Result<std::optional<Accounts>> SyncAccounts(const std::string& adminHash, const std::string& members);
  base::Status SetPolicy(std::string_view id, const sched::Policy& policy);
  base::Status Apply(const std::vector<sched::Move>& moves);
  base::Status Forget(const std::vector<std::string>& workloads);
  base::Result<std::vector<LeaveStep>> LeavePlan(std::string_view id, const std::vector<sched::Workload>& workloads) const;
  base::Status Remove(std::string_view id);

  // Keys.
  // The new epoch (0 when nothing was done or on error) and the error.
  std::pair<std::int64_t, base::Status> RotateSecret();
  std::int64_t SecretEpoch() const;
  // The secret in a box sealed to this node's key. Errors "no node key", "bad box", or
  // the curve's or the cipher's.
  base::Result<std::string> OpenBox(std::string_view box) const;

  // Signing, sealing and key derivation under the Home secret.
  std::optional<Signature> Sign(std::string_view body) const;
  base::Status Verify(std::string_view node, std::string_view time, std::string_view sig, std::string_view body) const;
  base::Result<std::string> Seal(std::string_view plain) const;
  base::Result<std::string> Open(std::string_view sealed) const;
  // 32 bytes; none without a Home secret.
  std::optional<std::string> DeriveKey(std::string_view label, const std::vector<std::string>& parts) const;

  // Gossip. Digest is cached until the next save. SharedBuckets: the Home id, the clock
  // and the records whose keys fall into those buckets. Beats: this node's and every
  // heard member's counter, with resources (when withResources) measured less than
  // maxAge ago (any age for zero). MergeBeats takes greater counters and newer
  // resources of members other than this node. SelfBeat advances this node's counter.
  GossipDigest Digest() const;
  Shared SharedBuckets(const std::vector<int>& buckets) const;
  std::map<std::string, Beat> Beats(bool withResources, base::Duration maxAge) const;
  void MergeBeats(const std::map<std::string, Beat>& beats);
  void SelfBeat();

  // Resources and the scheduler's view.
  void SetSelfResources(const Resources& r);
  void Observed(std::string_view id, const std::optional<Resources>& r);
  std::shared_ptr<const Resources> SelfResources() const;
  std::shared_ptr<const Resources> PeerResources(std::string_view id) const;
  std::vector<sched::Node> SchedNodes() const;
  std::map<std::string, sched::Placement> SchedPlacements() const;

 private:
  explicit Store(StoreOptions options);

  base::Time now() const;
  Node* findLocked(std::string_view id);
  const Node* findLocked(std::string_view id) const;
  std::size_t membersLocked() const;
  bool standaloneLocked() const { return membersLocked() < 2; }
  Version stampLocked();  // raises the clock and returns {clock, self}
  cluster::Hello helloLocked(std::string_view osVersion, const std::vector<std::string>& capabilities) const;
  std::string statusLocked(std::string_view id) const;
  bool mergeLocked(const Shared& in);
  void upsertNode(Node n);
  base::Result<std::string> stateText() const;
  base::Status saveLocked();
  base::Status saveDurableLocked();
  void writerLoop();

  bool loadNodeKeyLocked(bool create);
  std::optional<std::string> signingSecretLocked() const;
  std::vector<std::string> acceptedSecretsLocked() const;
  base::Status installSecretLocked(const std::string& secret, std::int64_t epoch);
  base::Status writeSecretLocked(const std::string& secret);
  base::Result<std::string> openBoxLocked(std::string_view box) const;
  void applyRekeyLocked();
  // Every replicated record with its key: nodes, placements, accounts, data node,
  // clients, rekey.
  void eachRecordLocked(const std::function<void(const std::string& key, const std::string& json)>& visit) const;
  const GossipDigest& digestLocked() const;

  const std::string dir_;
  const std::string path_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Logger log_;

  mutable std::mutex mu_;
  cluster::State st_;                      // guarded by mu_
  std::optional<std::string> secret_;      // guarded by mu_
  std::optional<std::string> prevSecret_;  // guarded by mu_
  base::Time signOldUntil_, acceptOldUntil_;  // guarded by mu_
  std::optional<std::string> nodeKey_;     // guarded by mu_; X25519 private key
  std::map<std::string, PeerView, std::less<>> peers_;  // guarded by mu_
  std::shared_ptr<const Resources> self_;  // guarded by mu_
  std::int64_t hb_ = 0;                    // guarded by mu_
  // Accepted signatures (node, time, signature) and when they were accepted, kept for
  // kReplayMemory.
  mutable std::map<std::string, base::Time> seenSigs_;  // guarded by mu_
  mutable std::optional<GossipDigest> digest_;  // guarded by mu_; dropped by every save
  base::Time opened_;
  std::shared_ptr<Signal> changes_ = std::make_shared<Signal>();

  std::mutex wmu_;
  std::condition_variable wcond_;   // on wmu_: a state reached the disk or the writer failed
  std::condition_variable wkick_;   // on wmu_: wakes the writer
  std::string wbuf_;                // guarded by wmu_; pending text, "" when none
  std::uint64_t wseq_ = 0;          // guarded by wmu_
  std::uint64_t wdone_ = 0;         // guarded by wmu_; the newest save that is over, written or failed
  std::uint64_t wfails_ = 0;        // guarded by wmu_; failed writes so far
  std::optional<base::Error> wErr_; // guarded by wmu_; the last write's failure
  bool writerRunning_ = false;      // guarded by wmu_
  bool writerStop_ = false;         // guarded by wmu_
  std::thread writer_;
  std::mutex fmu_;  // held around every write of the state file; taken before wmu_
};

// Compares two hellos: the agreed protocol and the common features.
Agreement Negotiate(const cluster::Hello& self, const cluster::Hello& other);

// Whether a new measurement must replace the kept one.
bool materiallyDifferent(const Resources& kept, const Resources& next, std::string_view dataNode);

}  // namespace tarvel::cluster
