/*
 * Exercises the cluster Store end to end: each test opens stores in temporary directories that
 * share one manual clock, joins them into a Home with adopt, and drives merging, negotiation,
 * joining, accounts, silence-based status, resources, background saving, secret rotation, signing
 * and sealing. Stores use durable saves unless a test asks for the background writer, so a state
 * file can be read right after each call. Cryptographic results are checked against an outside
 * Python script run through popen, so those tests need /usr/bin/python3 and the script under the
 * source directory.
 */
#include "cluster/store.h"

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "gtest/gtest.h"

namespace tarvel::cluster {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Stores in temporary directories on one hand-moved clock.
class Nodes {
 public:
  // One temporary root per test; every store lives in a subdirectory named after it, and all
  // stores read the same ManualClock, so advancing it moves every node's time at once.
  Nodes() : clock(std::make_shared<base::ManualClock>()) { root = base::MakeTempDir("cluster_test").value(); }
  // The held stores are released before their directory tree is removed.
  ~Nodes() {
    stores.clear();
    (void)base::RemoveAll(root);
  }
  // Each store gets its own directory, the shared clock, its name as the first name of its own
  // record, a distinct URL on port 1 and a discarding log. writer is false by default, so saves
  // reach the disk before the call returns.
  std::shared_ptr<Store> open(const std::string& name, bool writer = false) {
    StoreOptions o;
    o.dir = base::JoinPath(root, name);
    o.clock = clock;
    o.backgroundWriter = writer;
    o.name = name;
    o.url = "http://127.0.0.1:1/" + name;
    o.log = base::Logger(base::DiscardSink());
    auto s = Store::OpenStore(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    stores.push_back(*s);
    return *s;
  }
  // Reads a file in a node's directory; an unreadable or missing file reads as "", so it compares
  // equal to an empty expectation.
  std::string file(const std::string& name, const std::string& f) const {
    return base::ReadFile(base::JoinPath(base::JoinPath(root, name), f)).value_or("");
  }
  std::string root;
  std::shared_ptr<base::ManualClock> clock;
  std::vector<std::shared_ptr<Store>> stores;
};

// adopter takes in joiner through the three steps of an adoption.
void adopt(Store& adopter, Store& joiner) {
  // The joiner's hello and its own URL feed PrepareAdd; a store that has never joined has exactly
  // one record, so nodes[0] is the joiner itself.
  Hello h = joiner.Hello("1.0", {});
  auto inv = adopter.PrepareAdd(joiner.State().nodes[0].url, "", "1.0", {}, h);
  ASSERT_TRUE(inv.ok()) << inv.error().message();
  // The joiner accepts before the adopter commits, so both sides already hold the Home when the
  // closing Merge runs.
  ASSERT_TRUE(joiner.AcceptInvite(*inv).ok());
  ASSERT_TRUE(adopter.CommitAdd(*inv).ok());
  // The first sync after the adoption brings the new member's node key.
  ASSERT_TRUE(adopter.Merge(joiner.SharedState()).second.ok());
}

// Runs a shell command and returns its standard output in 4096-byte reads, with trailing line
// feeds stripped so it compares with plain values; "" when popen fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// TARVEL_SOURCE_DIR is a string literal joined at compile time. Arguments are split by the shell
// on spaces, so callers pass hex or base64 values that contain none.
std::string oracle(const std::string& args) {
  return run("/usr/bin/python3 " TARVEL_SOURCE_DIR "/tests/tools/cluster_crypto.py " + args);
}

// Records are ordered by version: the clock c first, then the id in by. A greater by at the same c
// wins ("self" + "z" sorts after self), an equal version is not taken, and a lower c loses even
// with a larger by.
TEST(Cluster, MergeTakesNewerRecordsOnly) {
  Nodes n;
  auto a = n.open("a");
  Shared base = a->SharedState();
  std::string self = a->Self();
  Node& own = base.nodes[0];

  struct Case {
    std::string name;
    Version v;
    bool taken;
  };
  std::vector<Case> cases = {
      {"same c, greater by", {own.v.c, self + "z"}, true},
      {"same c and by", {own.v.c, self}, false},
      {"older c", {own.v.c - 1, "n_zzzz"}, false},
  };
  for (const Case& c : cases) {
    Shared in = a->SharedState();
    in.nodes[0].name = "renamed " + c.name;
    in.nodes[0].v = c.v;
    auto [changed, st] = a->Merge(in);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(changed, c.taken) << c.name;
    // The renamed record shows up in Members only when the merge took it.
    EXPECT_EQ(a->Members()[0].name == in.nodes[0].name, c.taken) << c.name;
  }

  // A higher clock with older records: the clock rises, nothing changed, nothing saved.
  std::string before = n.file("a", "cluster_state.json");
  Shared in = a->SharedState();
  in.clock += 100;
  // Only the clock is ahead, so Merge raises the local clock to it, reports no change and leaves
  // the state file byte for byte as it was.
  auto [changed, st] = a->Merge(in);
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(changed);
  EXPECT_EQ(a->State().clock, in.clock);
  EXPECT_EQ(n.file("a", "cluster_state.json"), before);

  // A clock beyond 2^62 or another Home: refused, nothing merged.
  in = a->SharedState();
  in.nodes[0].name = "never";
  // Both the record and the clock lie above kMaxClock, so the whole replica is refused before any
  // record is looked at.
  in.nodes[0].v.c = kMaxClock + 5;
  in.clock = kMaxClock + 5;
  EXPECT_EQ(a->Merge(in).second.error().message(), "a replica whose clock is out of range");
  // The clock is brought back into range so that only the Home id makes the second merge fail.
  in.clock = 1;
  in.homeId = "h_other";
  auto [foreign, err] = a->Merge(in);
  EXPECT_FALSE(foreign);
  EXPECT_EQ(err.error().message(), "a replica of another Home");
  // Neither refused merge applied the renamed record.
  EXPECT_NE(a->Members()[0].name, "never");
}

TEST(Cluster, Negotiate) {
  auto hello = [](std::int64_t lo, std::int64_t hi, std::vector<std::string> f) {
    Hello h;
    h.protocol = {lo, hi};
    h.features = std::move(f);
    return h;
  };
  // The ranges 1–1 and 2–3 do not overlap: protocol 0, no features and UPDATE_REQUIRED.
  Agreement a = Negotiate(hello(1, 1, {"x"}), hello(2, 3, {"x"}));
  EXPECT_EQ(a.status, "UPDATE_REQUIRED");
  EXPECT_EQ(a.protocol, 0);
  EXPECT_TRUE(a.features.empty());
  EXPECT_EQ(a.reason, "no common Tarvel Node Protocol (this node 1\u20131, the other 2\u20133): update the older one");

  // The ranges 1–2 and 2–3 share only 2, which becomes the protocol. The features come back
  // sorted, and the other side's duplicate "a" is kept while the unshared "b" is dropped.
  a = Negotiate(hello(1, 2, {"b", "a", "c"}), hello(2, 3, {"c", "a", "a"}));
  EXPECT_EQ(a.status, "ACTIVE");
  EXPECT_EQ(a.protocol, 2);
  EXPECT_EQ(a.features, (std::vector<std::string>{"a", "a", "c"}));
  // Protocol 0 on both sides is never agreed, even though the two ranges match.
  EXPECT_EQ(Negotiate(hello(0, 0, {}), hello(0, 0, {})).status, "UPDATE_REQUIRED");
}

TEST(Cluster, ThreeNodesJoinOneHome) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b"), c = n.open("c");

  // PrepareAdd changes nothing and makes a fresh secret each time while standalone.
  std::string before = n.file("a", "cluster_state.json");
  // While a is standalone, each PrepareAdd makes a new 64-character secret and writes nothing.
  auto first = a->PrepareAdd("http://b", "", "1.0", {}, b->Hello("1.0", {}));
  auto second = a->PrepareAdd("http://b", "", "1.0", {}, b->Hello("1.0", {}));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->secret.size(), 64u);
  EXPECT_NE(first->secret, second->secret);
  EXPECT_EQ(n.file("a", "cluster_state.json"), before);
  EXPECT_TRUE(a->Standalone());

  adopt(*a, *b);
  adopt(*a, *c);
  // c joined after b, so b learns of c only by merging a's state.
  ASSERT_TRUE(b->Merge(a->SharedState()).second.ok());

  std::string secret = n.file("a", "cluster_secret");
  EXPECT_EQ(secret.size(), 64u);
  for (const auto& [s, name] : std::vector<std::pair<std::shared_ptr<Store>, std::string>>{{a, "a"}, {b, "b"}, {c, "c"}}) {
    EXPECT_FALSE(s->Standalone()) << name;
    EXPECT_EQ(s->Members().size(), 3u) << name;
    EXPECT_EQ(s->State().homeId, a->State().homeId) << name;
    EXPECT_EQ(s->DataNode(), a->Self()) << name;
    EXPECT_EQ(s->Hello("1.0", {}).mode, "clustered") << name;
    EXPECT_EQ(n.file(name, "cluster_secret"), secret) << name;
  }
  // Each member signs what the others accept, and every one published its node key.
  auto sig = c->Sign("hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(b->Verify(sig->node, sig->time, sig->sig, "hello").ok());
  // A 44-character base64 text holds 32 bytes, the size of an X25519 public key.
  for (const Node& m : b->Members()) EXPECT_EQ(m.kx.size(), 44u) << m.id;

  // A member cannot be added twice; a node of another Home is refused.
  auto again = a->Check("1.0", {}, c->Hello("1.0", {}));
  EXPECT_EQ(again.second.error().code(), "already_member");
  // d and e form a second Home, so e's hello names a Home id that a does not share.
  auto d = n.open("d"), e = n.open("e");
  adopt(*d, *e);
  auto other = a->Check("1.0", {}, e->Hello("1.0", {}));
  EXPECT_EQ(other.second.error().code(), "other_home");
}

TEST(Cluster, SyncAccounts) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  adopt(*a, *b);

  // Empty local accounts never publish.
  EXPECT_FALSE(a->SyncAccounts("", "").value());
  EXPECT_FALSE(a->State().accounts);
  // This node's accounts changed: published, nothing returned.
  EXPECT_FALSE(a->SyncAccounts("hash1", "{\"m\":1}").value());
  ASSERT_TRUE(a->State().accounts);
  // accountsSeen records the digest of the last local accounts this node reconciled.
  EXPECT_EQ(a->State().accountsSeen, Digest("hash1", "{\"m\":1}"));
  // The Home's accounts changed elsewhere: the replicated record is handed back.
  ASSERT_TRUE(b->Merge(a->SharedState()).second.ok());
  // b's local accounts are empty but the replicated record is newer than what b has seen, so the
  // record is handed back to be installed.
  auto got = b->SyncAccounts("", "").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->adminHash, "hash1");
  EXPECT_EQ(got->members, "{\"m\":1}");
  // Installed locally, the two now agree: nothing more happens.
  EXPECT_FALSE(b->SyncAccounts("hash1", "{\"m\":1}").value());
  EXPECT_EQ(b->State().accounts->v.c, a->State().accounts->v.c);
  // Both agree without having seen it: accountsSeen catches up, no new record.
  Shared in = a->SharedState();
  // A newer accounts record is written straight into a's shared copy, not through SyncAccounts,
  // and both version and clock are raised so b takes it.
  in.accounts = Accounts{"hash2", "", {in.clock + 1, a->Self()}};
  in.clock++;
  ASSERT_TRUE(b->Merge(in).second.ok());
  // b's local accounts already equal the new record, so only accountsSeen moves; the record keeps
  // a as its author.
  EXPECT_FALSE(b->SyncAccounts("hash2", "").value());
  EXPECT_EQ(b->State().accountsSeen, Digest("hash2", ""));
  EXPECT_EQ(b->State().accounts->v.by, a->Self());
}

TEST(Cluster, StatusFollowsSilence) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  adopt(*a, *b);
  std::string peer = b->Self();
  // A peer that was never heard counts as SUSPECT, while this node is always ACTIVE.
  EXPECT_EQ(a->Status(peer), "SUSPECT");  // never heard
  EXPECT_EQ(a->Status(a->Self()), "ACTIVE");
  n.clock->Advance(seconds(5));
  // Never heard, so the silence runs from when the store opened: the five seconds just advanced.
  EXPECT_EQ(a->SilentFor(peer), seconds(5));  // since the store opened
  // An observation without resources still counts as hearing from the peer.
  a->Observed(peer, std::nullopt);
  struct Step {
    milliseconds after;
    std::string status;
  };
  for (const Step& s : std::vector<Step>{{milliseconds(14900), "ACTIVE"},
                                         {milliseconds(15000), "SUSPECT"},
                                         {milliseconds(44900), "SUSPECT"},
                                         {milliseconds(45000), "UNREACHABLE"}}) {
    // Each step starts from the moment of the observation: the time is saved, advanced by the
    // step, then set back.
    base::ManualClock c(n.clock->Now());
    n.clock->Advance(s.after);
    EXPECT_EQ(a->Status(peer), s.status) << s.after.count();
    n.clock->Set(c.Now());
  }
  // A record at protocol 0 needs an update however recently it was heard.
  Shared in = a->SharedState();
  for (Node& m : in.nodes)
    if (m.id == peer) {
      m.protocol = 0;
      // A version above the clock makes the edited record win the merge.
      m.v = {in.clock + 1, "n_zzzz"};
    }
  ASSERT_TRUE(a->Merge(in).second.ok());
  EXPECT_EQ(a->Status(peer), "UPDATE_REQUIRED");
  // An id that is not a member is SUSPECT too, as it was never heard.
  EXPECT_EQ(a->Status("n_unknown"), "SUSPECT");
}

TEST(Cluster, MateriallyDifferent) {
  // The kept measurement against which each single change below is judged, with n_data as the data
  // node.
  Resources kept;
  kept.memoryMB = 8000;
  kept.memoryFreeMB = 4000;
  kept.cpuLoad = 0.5;
  kept.rttMs = {{"n_data", 10}, {"n_other", 10}};
  struct Case {
    std::string name;
    std::function<void(Resources&)> change;
    bool material;
  };
  // The cases mark the edges: 800 MB of free memory matters and 799 does not; 3 ms of RTT to the
  // data node matters and 2 does not, while 50 ms to another node does not; a load change of 0.2
  // matters and 0.05 does not; a missing data-node RTT, a capability list appearing (even empty)
  // and running on battery all matter.
  std::vector<Case> cases = {
      {"memoryFreeMB by 799", [](Resources& r) { r.memoryFreeMB += 799; }, false},
      {"memoryFreeMB by 800", [](Resources& r) { r.memoryFreeMB -= 800; }, true},
      {"data node RTT by 2", [](Resources& r) { r.rttMs["n_data"] = 12; }, false},
      {"data node RTT by 3", [](Resources& r) { r.rttMs["n_data"] = 7; }, true},
      {"other RTT by 50", [](Resources& r) { r.rttMs["n_other"] = 60; }, false},
      {"data node RTT gone", [](Resources& r) { r.rttMs.erase("n_data"); }, true},
      {"cpuLoad by 0.05", [](Resources& r) { r.cpuLoad = 0.55; }, false},
      {"cpuLoad by 0.2", [](Resources& r) { r.cpuLoad = 0.7; }, true},
      {"empty capability list", [](Resources& r) { r.capabilities.emplace(); }, true},
      {"on battery", [](Resources& r) { r.onBattery = true; }, true},
  };
  for (const Case& c : cases) {
    Resources next = kept;
    c.change(next);
    EXPECT_EQ(materiallyDifferent(kept, next, "n_data"), c.material) << c.name;
  }
}

TEST(Cluster, ResourcesAndSchedulerView) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  adopt(*a, *b);
  Resources r;
  r.memoryMB = 8000;
  r.cpuLoad = 0.5;
  a->SetSelfResources(r);
  // at is stamped from the store's clock when a measurement is kept.
  base::Time first = a->SelfResources()->at;
  n.clock->Advance(seconds(10));
  r.cpuLoad = 0.55;
  a->SetSelfResources(r);
  // A 0.05 change in load is not material, so the kept record and its time stay.
  EXPECT_EQ(a->SelfResources()->at.sec, first.sec);  // not material: the old record stays
  r.cpuLoad = 0.8;
  a->SetSelfResources(r);
  EXPECT_EQ(a->SelfResources()->at.sec, first.sec + 10);

  std::vector<sched::Node> nodes = a->SchedNodes();
  ASSERT_EQ(nodes.size(), 2u);
  for (const sched::Node& s : nodes) {
    // Only this node counts as healthy; the peer was never heard, and it reports 0 MB since no
    // resources are known for it.
    EXPECT_EQ(s.Healthy, s.ID == a->Self()) << s.ID;  // the peer was never heard
    EXPECT_EQ(s.MemoryMB, s.ID == a->Self() ? 8000 : 0);
  }
  b->Observed(a->Self(), r);
  // An observation without resources keeps the resources last heard.
  b->Observed(a->Self(), std::nullopt);
  ASSERT_TRUE(b->PeerResources(a->Self()));
  EXPECT_EQ(b->PeerResources(a->Self())->cpuLoad, 0.8);
  // Resources observed under this node's own id are ignored and do not set SelfResources.
  b->Observed(b->Self(), r);
  EXPECT_FALSE(b->SelfResources());

  // Placements: applied, scheduled, forgotten.
  sched::Move place{"task:x", "", b->Self(), "place", "free", 0, {}};
  ASSERT_TRUE(a->Apply({place}).ok());
  EXPECT_TRUE(a->State().placements["task:x"].lastMove.IsZero());
  EXPECT_EQ(a->SchedPlacements().at("task:x").Reason, "place: free");
  // Remove refuses while a live placement still points at the node.
  EXPECT_EQ(a->Remove(b->Self()).error().message(),
            "workload task:x still runs on that node: carry out the leave plan first");
  sched::Workload w;
  w.ID = "task:x";
  w.Kind = "task";
  w.Class = "BACKGROUND";
  auto plan = a->LeavePlan(b->Self(), {w});
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].workload, "task:x");
  // Forget passes over unknown ids; the forgotten placement stays as a record marked removed, and
  // the scheduler's view no longer lists it.
  ASSERT_TRUE(a->Forget({"task:x", "task:unknown"}).ok());
  EXPECT_TRUE(a->SchedPlacements().empty());
  EXPECT_TRUE(a->State().placements["task:x"].removed);
  EXPECT_TRUE(a->Remove(b->Self()).ok());
  EXPECT_TRUE(a->Standalone());
  EXPECT_EQ(a->NodeURL(b->Self()), "");
}

TEST(Cluster, Refusals) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  // Rotation on a standalone node returns epoch 0 and writes no secret file.
  EXPECT_EQ(a->RotateSecret().first, 0);  // standalone: nothing written
  EXPECT_FALSE(base::Exists(base::JoinPath(base::JoinPath(n.root, "a"), "cluster_secret")));
  EXPECT_EQ(a->Remove(a->Self()).error().message(), "a node cannot remove itself here: remove it from another node");
  EXPECT_EQ(a->SetPolicy("n_nobody", {}).error().message(), "unknown node");
  EXPECT_EQ(a->SetDataNode("n_nobody").error().message(), "unknown node");
  EXPECT_EQ(a->Remove("n_nobody").error().message(), "unknown node");

  auto inv = a->PrepareAdd("http://b", "", "1.0", {}, b->Hello("1.0", {}));
  ASSERT_TRUE(inv.ok());
  Invite shortSecret = *inv;
  // A secret cut to 31 characters is refused like a missing one.
  shortSecret.secret.resize(31);
  EXPECT_EQ(b->AcceptInvite(shortSecret).error().message(), "invite without a Home or secret");
  Invite notListed = *inv;
  // The invite lists both nodes; b's own entry is erased, whichever place it holds.
  notListed.state.nodes.erase(notListed.state.nodes.begin() + (notListed.state.nodes[0].id == b->Self() ? 0 : 1));
  EXPECT_EQ(b->AcceptInvite(notListed).error().message(), "the invite does not include this node");
  EXPECT_TRUE(b->Standalone());

  Hello bad = b->Hello("1.0", {});
  // An id without the "n_" prefix is not a node; "n_" alone passes that check and is then refused
  // because the protocol ranges do not meet.
  bad.nodeId = "x_1";
  EXPECT_EQ(a->Check("1.0", {}, bad).second.error().message(), "not a Tarvel node");
  bad.nodeId = "n_";
  bad.protocol = {2, 3};
  auto [agreement, err] = a->Check("1.0", {}, bad);
  EXPECT_EQ(err.error().code(), "update_required");
  EXPECT_EQ(agreement.status, "UPDATE_REQUIRED");
}

TEST(Cluster, BackgroundWriterAndFlush) {
  Nodes n;
  auto a = n.open("a", true), b = n.open("b");
  adopt(*a, *b);
  auto changes = a->Changes();
  // Drains the notifications left by the adoption, so the next Wait sees only the SetPolicy save.
  while (changes->Wait(milliseconds(0))) {
  }
  sched::Policy p;
  p.Avoid = true;
  ASSERT_TRUE(a->SetPolicy(b->Self(), p).ok());  // through the writer
  // The notification comes with the save, before the writer has reached the disk.
  EXPECT_TRUE(changes->Wait(milliseconds(0)));
  ASSERT_TRUE(a->Flush().ok());
  // The expected file is the state as JSON indented by two spaces, the same form the store writes.
  std::string want = base::ToJson(a->State(), base::JsonWriteOptions{2, false, false}).value();
  EXPECT_EQ(n.file("a", "cluster_state.json"), want);

  // A durable save made while a background one may be pending wins.
  p.Never = true;
  // A queued save followed by a durable one: after Flush the file must hold the newer state, not
  // the older queued text.
  ASSERT_TRUE(a->SetPolicy(b->Self(), p).ok());
  ASSERT_TRUE(a->SetDataNode(b->Self()).ok());
  ASSERT_TRUE(a->Flush().ok());
  want = base::ToJson(a->State(), base::JsonWriteOptions{2, false, false}).value();
  EXPECT_EQ(n.file("a", "cluster_state.json"), want);

  // After Close saves are durable at once; a reopened store reads what was saved.
  ASSERT_TRUE(a->Close().ok());
  // After Close the save is written before SetPolicy returns, so no Flush is needed.
  ASSERT_TRUE(a->SetPolicy(b->Self(), {}).ok());
  want = base::ToJson(a->State(), base::JsonWriteOptions{2, false, false}).value();
  EXPECT_EQ(n.file("a", "cluster_state.json"), want);
  std::string self = a->Self();
  // Every reference is dropped so the store is destroyed before its directory is opened again.
  n.stores.clear();
  a.reset();
  auto again = n.open("a");
  EXPECT_EQ(again->Self(), self);
  EXPECT_EQ(again->DataNode(), b->Self());
  EXPECT_FALSE(again->Standalone());
}

TEST(Cluster, BackgroundAndDurableSavesInterleave) {
  Nodes n;
  auto a = n.open("a", true), b = n.open("b");
  adopt(*a, *b);
  std::vector<std::thread> threads;
  // Two threads mix queued and durable saves on one store. After a final queued save and Flush the
  // file must equal the in-memory state, so no older queued text may land after a newer durable
  // one.
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        sched::Policy p;
        p.Avoid = (i + t) % 2 == 0;
        EXPECT_TRUE(a->SetPolicy(b->Self(), p).ok());
        EXPECT_TRUE(a->SetDataNode(i % 2 == 0 ? a->Self() : b->Self()).ok());
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(a->SetPolicy(b->Self(), {}).ok());
  ASSERT_TRUE(a->Flush().ok());
  EXPECT_EQ(n.file("a", "cluster_state.json"), base::ToJson(a->State(), base::JsonWriteOptions{2, false, false}).value());
}

TEST(Cluster, AFailedDurableSaveEndsAWaitingFlush) {
  Nodes n;
  auto a = n.open("a", true), b = n.open("b");
  adopt(*a, *b);
  ASSERT_TRUE(a->Flush().ok());
  // A directory where the state file goes: every save of it fails.
  const std::string path = base::JoinPath(base::JoinPath(n.root, "a"), "cluster_state.json");
  // A directory in place of the state file makes every later write of it fail.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  sched::Policy p;
  p.Avoid = true;
  ASSERT_TRUE(a->SetPolicy(b->Self(), p).ok());  // queued for the writer
  EXPECT_FALSE(a->SetDataNode(b->Self()).ok());  // durable, replaces the queued save
  std::promise<bool> flushed;
  // Flush runs on its own thread so that a hang shows as a timeout; abort is used because a stuck
  // thread cannot be joined.
  std::thread t([&] { flushed.set_value(a->Flush().ok()); });
  std::future<bool> done = flushed.get_future();
  if (done.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Flush still waits for a save that failed";
    std::abort();
  }
  t.join();
  // Flush reports the failed write instead of success.
  EXPECT_FALSE(done.get());
  // Once the file can be written again, the next save succeeds and Flush says so.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // With the directory gone, a durable save succeeds again and Flush returns ok.
  ASSERT_TRUE(a->SetDataNode(a->Self()).ok());
  EXPECT_TRUE(a->Flush().ok());
}

TEST(Cluster, DamagedStateFileIsSetAside) {
  Nodes n;
  std::string dir = base::JoinPath(n.root, "a");
  ASSERT_TRUE(base::MkdirAll(dir, 0700).ok());
  // Truncated JSON cannot be read, so opening sets the file aside and starts a new standalone
  // node.
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(dir, "cluster_state.json"), "{\"nodes\": [").ok());
  auto a = n.open("a");
  EXPECT_TRUE(a->Standalone());
  EXPECT_EQ(a->Self().rfind("n_", 0), 0u);
  auto entries = base::ReadDir(dir).value();
  int damaged = 0;
  for (const auto& e : entries)
    if (e.name != "cluster_state.json" && e.name.rfind("cluster_state.json", 0) == 0) damaged++;
  EXPECT_EQ(damaged, 1);
}

TEST(Rekey, RotationReachesEveryMemberButTheRemoved) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b"), c = n.open("c"), d = n.open("d");
  adopt(*a, *b);
  adopt(*a, *c);
  adopt(*a, *d);
  // d is removed before the rotation, so the new record carries no box for it.
  ASSERT_TRUE(a->Remove(d->Self()).ok());
  std::string old = n.file("a", "cluster_secret");

  auto [epoch, st] = a->RotateSecret();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(epoch, 1);
  std::string fresh = n.file("a", "cluster_secret");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh.size(), 64u);
  RekeyRecord rk = *a->State().rekey;
  // One box for each remaining member, a included.
  EXPECT_EQ(rk.boxes.size(), 3u);
  EXPECT_EQ(rk.boxes.count(d->Self()), 0u);

  for (const auto& [s, name] : std::vector<std::pair<std::shared_ptr<Store>, std::string>>{{b, "b"}, {c, "c"}}) {
    ASSERT_TRUE(s->Merge(a->SharedState()).second.ok());
    EXPECT_EQ(s->SecretEpoch(), 1) << name;
    EXPECT_EQ(n.file(name, "cluster_secret"), fresh) << name;
    // The outside oracle opens the same box with the member's node key.
    EXPECT_EQ(oracle("openbox " + n.file(name, "node_key") + " " + rk.boxes.at(s->Self())), fresh) << name;
  }
  ASSERT_TRUE(d->Merge(a->SharedState()).second.ok());
  // d still takes the record but finds no box of its own, so it keeps the old secret.
  EXPECT_EQ(n.file("d", "cluster_secret"), old);

  // A record of an epoch that is not above this node's is stored but installs nothing.
  Shared in = a->SharedState();
  // A box of a new secret for b is added, but the record's epoch stays 1 while its version rises;
  // b stores it yet installs nothing, because 1 is not above b's epoch.
  in.rekey->boxes[b->Self()] = oracle("box " + b->Members()[0].kx + " " + std::string(64, 'f'));
  in.rekey->v.c = in.clock + 1;
  in.clock++;
  ASSERT_TRUE(b->Merge(in).second.ok());
  EXPECT_EQ(n.file("b", "cluster_secret"), fresh);
}

TEST(Rekey, PythonBoxOpensAndBadBoxesFail) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  adopt(*a, *b);
  std::string bkx;
  for (const Node& m : a->Members())
    if (m.id == b->Self()) bkx = m.kx;
  std::string secret(64, 'a');
  Shared in = a->SharedState();
  // The fields are the epoch, the author, the boxes by member id and the version, made newer than
  // b's clock.
  in.rekey = RekeyRecord{1, a->Self(), {{b->Self(), oracle("box " + bkx + " " + secret)}}, {in.clock + 1, a->Self()}};
  in.clock++;
  ASSERT_TRUE(b->Merge(in).second.ok());
  EXPECT_EQ(n.file("b", "cluster_secret"), secret);
  EXPECT_EQ(b->SecretEpoch(), 1);

  // A 43-byte box, or one for another key, leaves the node on its secret.
  in.rekey = RekeyRecord{2, a->Self(), {{b->Self(), base::Base64Encode(std::string(43, 'x'))}}, {in.clock + 2, a->Self()}};
  in.clock += 2;
  ASSERT_TRUE(b->Merge(in).second.ok());
  EXPECT_EQ(b->SecretEpoch(), 1);
  EXPECT_EQ(b->OpenBox(base::Base64Encode(std::string(43, 'x'))).error().message(), "bad box");
  EXPECT_EQ(b->OpenBox("not base64!").error().message(), "bad box");
  // A fresh store opened without createNodeKey has no node key to open any box with.
  EXPECT_EQ(n.open("fresh")->OpenBox(in.rekey->boxes.at(b->Self())).error().message(), "no node key");
  std::string akx = a->Members()[0].id == a->Self() ? a->Members()[0].kx : a->Members()[1].kx;
  // A box sealed to a's key reaches b, which cannot open it: the cipher's authentication fails and
  // b keeps epoch 1 and its secret.
  in.rekey = RekeyRecord{3, a->Self(), {{b->Self(), oracle("box " + akx + " " + std::string(64, 'c'))}}, {in.clock + 2, a->Self()}};
  in.clock += 2;
  ASSERT_TRUE(b->Merge(in).second.ok());
  EXPECT_EQ(b->SecretEpoch(), 1);
  EXPECT_EQ(n.file("b", "cluster_secret"), secret);
  EXPECT_EQ(b->OpenBox(in.rekey->boxes.at(b->Self())).error().message(), "cipher: message authentication failed");
}

TEST(Rekey, GracePeriods) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  adopt(*a, *b);
  std::string old = n.file("a", "cluster_secret");
  base::Time t0 = base::Time::FromSys(n.clock->Now());
  ASSERT_EQ(a->RotateSecret().first, 1);
  std::string fresh = n.file("a", "cluster_secret");
  // The signature is the hex HMAC-SHA256 under a secret of the node id, the time and the body,
  // joined by line feeds.
  auto macAt = [](const std::string& key, const std::string& node, const std::string& time) {
    return base::HexEncode(base::HmacSha256(key, node + "\n" + time + "\nbody"));
  };
  struct Step {
    int at;
    std::string signsWith;
    bool oldAccepted;
  };
  // After a rotation, this node signs with the old secret until between 59 and 61 s have passed,
  // and accepts the old secret until between 149 and 151 s; the new one is accepted throughout.
  for (const Step& s : std::vector<Step>{{59, "old", true}, {61, "new", true}, {149, "new", true}, {151, "new", false}}) {
    n.clock->Set(t0.Add(seconds(s.at)).ToSys());
    auto sig = a->Sign("body");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->sig, macAt(s.signsWith == "old" ? old : fresh, a->Self(), sig->time)) << s.at;
    std::string time = std::to_string(t0.sec + s.at);
    EXPECT_EQ(a->Verify("n_x", time, macAt(old, "n_x", time), "body").ok(), s.oldAccepted) << s.at;
    EXPECT_TRUE(a->Verify("n_x", time, macAt(fresh, "n_x", time), "body").ok()) << s.at;
  }
}

TEST(Signing, VerifyRefusals) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b"), c = n.open("c");
  // Standalone, Verify refuses everything, and Sign, Seal and DeriveKey have no secret to use.
  EXPECT_EQ(a->Verify("n_x", "1", "00", "").error().message(), "this node is not in a Home with other nodes");
  EXPECT_FALSE(a->Sign("x"));
  EXPECT_EQ(a->Seal("x").error().message(), "no Home secret");
  EXPECT_FALSE(a->DeriveKey("l", {}));
  adopt(*a, *b);
  adopt(*a, *c);
  ASSERT_TRUE(a->Remove(c->Self()).ok());
  std::string secret = n.file("a", "cluster_secret");
  std::int64_t now = base::Time::FromSys(n.clock->Now()).sec;
  // Signatures are made with the Home secret as it stood after c's removal.
  auto sigFor = [&](const std::string& node, const std::string& time) {
    return base::HexEncode(base::HmacSha256(secret, node + "\n" + time + "\nbody"));
  };
  struct Case {
    std::string name, node, time, sig, want;
  };
  std::string t = std::to_string(now);
  // Times within 120 s either way are accepted and 121 s is refused. A leading "+" parses while a
  // space or a fraction does not, the largest int64 is refused as out of window, upper-case hex is
  // refused, a removed member is refused by name, and an unknown id with a valid signature is
  // accepted.
  std::vector<Case> cases = {
      {"120 s ago", b->Self(), std::to_string(now - 120), "", ""},
      {"120 s ahead", b->Self(), std::to_string(now + 120), "", ""},
      {"121 s ago", b->Self(), std::to_string(now - 121), "", "stale or future message"},
      {"121 s ahead", b->Self(), std::to_string(now + 121), "", "stale or future message"},
      {"fraction", b->Self(), "1.5", "", "bad time"},
      {"space", b->Self(), " " + t, "", "bad time"},
      {"plus sign", b->Self(), "+" + t, "", ""},
      {"far future", b->Self(), "9223372036854775807", "", "stale or future message"},
      {"upper-case hex", b->Self(), t, "UPPER", "bad signature"},
      {"removed node", c->Self(), t, "", "that node was removed from this Home"},
      {"unknown node", "n_stranger", t, "", ""},
  };
  for (const Case& k : cases) {
    std::string sig = sigFor(k.node, k.time);
    if (k.sig == "UPPER")
      for (char& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    base::Status st = a->Verify(k.node, k.time, sig, "body");
    EXPECT_EQ(st.ok() ? "" : st.error().message(), k.want) << k.name;
  }
  // A body that differs in the case of one letter fails the signature.
  EXPECT_EQ(a->Verify(b->Self(), t, sigFor(b->Self(), t), "bodY").error().message(), "bad signature");
}

TEST(Signing, SealOpenAndDeriveAgreeWithPython) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  adopt(*a, *b);
  std::string secret = n.file("a", "cluster_secret");

  auto sig = a->Sign("the body");
  ASSERT_TRUE(sig);
  EXPECT_EQ(oracle("sign " + secret + " " + sig->node + " " + sig->time + " " + base::HexEncode("the body")), sig->sig);

  auto sealed = a->Seal("plain bytes");
  ASSERT_TRUE(sealed.ok());
  // The sealed text is the 11 bytes of plaintext plus 12 and 16 bytes of overhead, and another
  // member of the Home opens it.
  EXPECT_EQ(sealed->size(), 12 + 11 + 16u);
  EXPECT_EQ(*b->Open(*sealed), "plain bytes");
  EXPECT_EQ(oracle("open " + secret + " " + base::HexEncode(*sealed)), base::HexEncode("plain bytes"));
  std::string fromPython = base::HexDecode(oracle("seal " + secret + " " + base::HexEncode("from python"))).value();
  EXPECT_EQ(*a->Open(fromPython), "from python");
  // Eleven bytes are below the 12-byte minimum and are refused before any decryption.
  EXPECT_EQ(a->Open(std::string(11, 'x')).error().message(), "short message");
  // A single flipped bit makes Open fail.
  fromPython.back() ^= 1;
  EXPECT_FALSE(a->Open(fromPython).ok());

  // The parts are kept apart in the derivation, so "ab","c" and "a","bc" give different keys,
  // while each member derives the same key from the same parts.
  auto abc = a->DeriveKey("tunnel", {"ab", "c"});
  auto abc2 = a->DeriveKey("tunnel", {"a", "bc"});
  ASSERT_TRUE(abc && abc2);
  EXPECT_EQ(abc->size(), 32u);
  EXPECT_NE(*abc, *abc2);
  EXPECT_EQ(*b->DeriveKey("tunnel", {"ab", "c"}), *abc);
  EXPECT_EQ(oracle("derive " + secret + " tunnel " + base::HexEncode("ab") + " " + base::HexEncode("c")),
            base::HexEncode(*abc));
  EXPECT_EQ(oracle("derive " + secret + " tunnel " + base::HexEncode("a") + " " + base::HexEncode("bc")),
            base::HexEncode(*abc2));
}

TEST(Cluster, KeyFilesAreForTheOwnerOnly) {
  Nodes n;
  auto a = n.open("a"), b = n.open("b");
  // Without createNodeKey no node key exists until the first adoption makes one.
  EXPECT_FALSE(base::Exists(base::JoinPath(base::JoinPath(n.root, "a"), "node_key")));
  adopt(*a, *b);
  for (std::string f : {"node_key", "cluster_secret", "cluster_state.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(base::JoinPath(base::JoinPath(n.root, "a"), f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The node key file holds 44 base64 characters, that is 32 bytes.
  EXPECT_EQ(n.file("a", "node_key").size(), 44u);
}

}  // namespace
}  // namespace tarvel::cluster
