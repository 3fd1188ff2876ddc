// Joining, merging and leaving: the operations that change who belongs to the Home and
// the records all members replicate.
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "cluster/store.h"
#include "fmt/format.h"

namespace tarvel::cluster {
namespace {

// Adopts the incoming single record when it exists and either nothing is held locally or it is
// strictly newer. Equal versions keep the local copy.
template <typename T>
bool takeSingle(std::optional<T>& local, const std::optional<T>& in) {
  if (!in || (local && !Newer(in->v, local->v))) return false;
  local = in;
  return true;
}

}  // namespace

Agreement Negotiate(const cluster::Hello& self, const cluster::Hello& other) {
  Agreement a;
  // The highest version both sides speak. For example, ranges 1–3 and 2–5 agree on 3; ranges 1–1
  // and 2–3 give 1, below the larger minimum 2, so an update is required.
  std::int64_t agreed = std::min(self.protocol.max, other.protocol.max);
  if (agreed < std::max(self.protocol.min, other.protocol.min) || agreed <= 0) {
    a.status = "UPDATE_REQUIRED";
    a.reason = fmt::format(
        "no common Tarvel Node Protocol (this node {}\u2013{}, the other {}\u2013{}): update the older one",
        self.protocol.min, self.protocol.max, other.protocol.min, other.protocol.max);
    return a;
  }
  a.protocol = agreed;
  // Keeps the features named by both sides, sorted. A name repeated in both lists appears more
  // than once.
  for (const std::string& f : self.features)
    for (const std::string& g : other.features)
      if (f == g) a.features.push_back(f);
  std::sort(a.features.begin(), a.features.end());
  a.status = "ACTIVE";
  return a;
}

std::pair<Agreement, base::Status> Store::Check(std::string_view osVersion,
                                                const std::vector<std::string>& capabilities,
                                                const cluster::Hello& other) const {
  std::lock_guard<std::mutex> l(mu_);
  // Checks run in order: a valid node id, not this node, not a live member, not held by another
  // clustered Home, then protocol negotiation.
  if (other.nodeId.rfind("n_", 0) != 0) return {{}, base::Error::Code("not_node", "not a Tarvel node")};
  if (other.nodeId == st_.self) return {{}, base::Error::Code("self", "that is this node")};
  if (const Node* n = findLocked(other.nodeId); n != nullptr && !n->removed)
    return {{}, base::Error::Code("already_member", "that node is already in this Home")};
  if (other.mode == "clustered" && other.homeId != st_.homeId)
    return {{}, base::Error::Code("other_home",
                                  "that node belongs to another Home with other nodes: it has to leave it first")};
  Agreement a = Negotiate(helloLocked(osVersion, capabilities), other);
  if (a.status == "UPDATE_REQUIRED") {
    base::Error e = base::Error::Code("update_required", a.reason);
    // On update_required the failed agreement is returned as well, so its reason can be shown.
    return {std::move(a), e};
  }
  return {std::move(a), base::Ok()};
}

base::Result<Invite> Store::PrepareAdd(std::string_view newURL, std::string_view selfURL, std::string_view osVersion,
                                       const std::vector<std::string>& capabilities, const cluster::Hello& other) {
  // Check takes mu_ itself, so it must run before the lock below; std::mutex cannot be locked
  // twice by one thread.
  auto [agreement, checked] = Check(osVersion, capabilities, other);
  if (!checked.ok()) return checked.error();
  std::lock_guard<std::mutex> l(mu_);
  Invite inv;
  // A Home that already has a secret shares it. Otherwise 32 random bytes are hex-encoded, giving
  // 64 characters, which passes AcceptInvite's minimum of 32.
  if (secret_) {
    inv.secret = *secret_;
  } else {
    TRY(std::string b, base::RandomBytes(32));
    inv.secret = base::HexEncode(b);
  }
  // All changes go to a copy. The store changes only in CommitAdd, once the other node has
  // accepted.
  cluster::State st = st_;
  std::int64_t c = st.clock;
  for (Node& n : st.nodes) {
    if (n.id == st.self && !selfURL.empty() && n.url != selfURL) {
      n.url = std::string(selfURL);
      // Each change takes the next clock value, so every stamped record gets a distinct version
      // above the current clock.
      n.v = {++c, st.self};
    }
  }
  Node added;
  added.id = other.nodeId;
  added.name = other.name;
  added.osVersion = other.osVersion;
  added.url = std::string(newURL);
  added.protocol = agreement.protocol;
  added.features = agreement.features;
  added.joinedAt = now();
  added.v = {++c, st.self};
  auto same = std::find_if(st.nodes.begin(), st.nodes.end(), [&](const Node& n) { return n.id == added.id; });
  // A node that left and comes back replaces its removed record in place. A new node is appended
  // and the list is re-sorted by id.
  if (same != st.nodes.end()) {
    *same = std::move(added);
  } else {
    st.nodes.push_back(std::move(added));
    std::sort(st.nodes.begin(), st.nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  }
  // If no data node is recorded yet, this node becomes it, so the invite carries one.
  if (!st.dataNode) st.dataNode = DataNodeRecord{st.self, {++c, st.self}};
  inv.homeId = st.homeId;
  inv.state.homeId = st.homeId;
  inv.state.clock = c;
  // Clients and the rekey record are not put in the invite.
  inv.state.nodes = std::move(st.nodes);
  inv.state.placements = std::move(st.placements);
  inv.state.accounts = std::move(st.accounts);
  inv.state.dataNode = std::move(st.dataNode);
  return inv;
}

base::Status Store::CommitAdd(const Invite& invite) {
  std::lock_guard<std::mutex> l(mu_);
  if (!secret_) {
    // The secret is written before it is used, and a failed write leaves secret_ unset.
    RETURN_IF_ERROR(writeSecretLocked(invite.secret));
    secret_ = invite.secret;
  }
  mergeLocked(invite.state);
  // Makes sure this node has a node key and that its public key is in its node record.
  loadNodeKeyLocked(true);
  return saveDurableLocked();
}

base::Status Store::AcceptInvite(const Invite& invite) {
  std::lock_guard<std::mutex> l(mu_);
  // A size of at least 32 characters is the only check on the secret here.
  if (invite.homeId.empty() || invite.secret.size() < 32) return base::Error("invite without a Home or secret");
  if (!standaloneLocked()) return base::Error("this node already belongs to a Home with other nodes");
  bool listed = std::any_of(invite.state.nodes.begin(), invite.state.nodes.end(),
                            [this](const Node& n) { return n.id == st_.self; });
  if (!listed) return base::Error("the invite does not include this node");
  RETURN_IF_ERROR(writeSecretLocked(invite.secret));
  secret_ = invite.secret;
  st_.homeId = invite.homeId;
  // Clears the local single records so the invite's copies are taken. Otherwise takeSingle could
  // keep a local record that only looks newer under this node's own clock.
  st_.accounts.reset();
  st_.dataNode.reset();
  st_.accountsSeen.clear();
  mergeLocked(invite.state);
  loadNodeKeyLocked(true);
  return saveDurableLocked();
}

// Last writer wins per record: an incoming record replaces the local one only when missing locally
// or strictly newer. Returns whether anything changed.
bool Store::mergeLocked(const Shared& in) {
  bool changed = false;
  for (const Node& n : in.nodes) {
    const Node* local = findLocked(n.id);
    if (local == nullptr || Newer(n.v, local->v)) {
      upsertNode(n);
      changed = true;
    }
  }
  for (const auto& [id, p] : in.placements) {
    auto local = st_.placements.find(id);
    if (local == st_.placements.end() || Newer(p.v, local->second.v)) {
      st_.placements[id] = p;
      changed = true;
    }
  }
  for (const auto& [id, c] : in.clients) {
    auto local = st_.clients.find(id);
    if (local == st_.clients.end() || Newer(c.v, local->second.v)) {
      st_.clients[id] = c;
      changed = true;
    }
  }
  if (takeSingle(st_.rekey, in.rekey)) {
    changed = true;
    // A newly adopted rekey record may carry a box for this node, so the new secret is installed
    // at once.
    applyRekeyLocked();
  }
  if (takeSingle(st_.dataNode, in.dataNode)) changed = true;
  if (takeSingle(st_.accounts, in.accounts)) changed = true;
  // The clock never goes backwards and ends at least at the sender's, so later stamps here rank
  // above what was seen.
  st_.clock = std::max(st_.clock, in.clock);
  return changed;
}

std::pair<bool, base::Status> Store::Merge(const Shared& in) {
  std::lock_guard<std::mutex> l(mu_);
  if (in.homeId != st_.homeId) return {false, base::Error("a replica of another Home")};
  // Rejects a clock above kMaxClock before merging, so it can never raise st_.clock.
  if (in.clock > kMaxClock) return {false, base::Error("a replica whose clock is out of range")};
  // Nothing is saved when the merge changed nothing.
  if (!mergeLocked(in)) return {false, base::Ok()};
  return {true, saveLocked()};
}

base::Result<std::optional<Accounts>> Store::SyncAccounts(const std::string& adminHash, const std::string& members) {
  std::lock_guard<std::mutex> l(mu_);
  // L is the digest of the local accounts, R that of the replicated record, and S the digest last
  // agreed on.
  std::string L = cluster::Digest(adminHash, members);
  std::string R = cluster::Digest(st_.accounts);
  const std::string& S = st_.accountsSeen;
  // The Home record changed since it was last seen and differs from the local accounts. It is
  // returned for the caller to apply, and R is noted as seen.
  if (st_.accounts && R != S && R != L) {
    st_.accountsSeen = R;
    std::optional<Accounts> home = st_.accounts;
    RETURN_IF_ERROR(saveLocked());
    return home;
  }
  // The local accounts changed since last seen. They are published as a new stamped record, except
  // that empty local accounts are never published.
  if (L != S && (!st_.accounts || R != L)) {
    if (adminHash.empty() && members.empty()) return std::optional<Accounts>();
    st_.accounts = Accounts{adminHash, members, stampLocked()};
    st_.accountsSeen = L;
    RETURN_IF_ERROR(saveLocked());
    return std::optional<Accounts>();
  }
  // Both sides already agree but that was not yet recorded, so only the seen digest moves.
  if (st_.accounts && R == L && L != S) {
    st_.accountsSeen = L;
    RETURN_IF_ERROR(saveLocked());
  }
  return std::optional<Accounts>();
}

base::Status Store::SetPolicy(std::string_view id, const sched::Policy& policy) {
  std::lock_guard<std::mutex> l(mu_);
  Node* n = findLocked(id);
  if (n == nullptr || n->removed) return base::Error("unknown node");
  // Stamping gives the node record a new version, so the policy change wins on other members.
  Version v = stampLocked();
  n->policy = policy;
  n->v = v;
  return saveLocked();
}

base::Status Store::Apply(const std::vector<sched::Move>& moves) {
  std::lock_guard<std::mutex> l(mu_);
  base::Time t = now();
  for (const sched::Move& m : moves) {
    Placement p;
    if (auto old = st_.placements.find(m.Workload); old != st_.placements.end()) p = old->second;
    // An initial "place" move keeps the old lastMove; any other kind records this time as the last
    // move.
    if (m.Kind != "place") p.lastMove = t;
    p.node = m.To;
    p.reason = m.Kind + ": " + m.Reason;
    p.since = t;
    // A move clears any pin and revives a placement marked removed.
    p.pinned = false;
    p.removed = false;
    p.v = stampLocked();
    st_.placements[m.Workload] = std::move(p);
  }
  return saveLocked();
}

base::Status Store::Forget(const std::vector<std::string>& workloads) {
  std::lock_guard<std::mutex> l(mu_);
  for (const std::string& id : workloads) {
    auto p = st_.placements.find(id);
    if (p == st_.placements.end() || p->second.removed) continue;
    // Forgetting marks a tombstone with a new version, so the removal replicates instead of being
    // overwritten by older copies. Missing or already removed ids are skipped, but the store is
    // saved either way.
    p->second.removed = true;
    p->second.v = stampLocked();
  }
  return saveLocked();
}

base::Result<std::vector<LeaveStep>> Store::LeavePlan(std::string_view id,
                                                      const std::vector<sched::Workload>& workloads) const {
  // This method takes no lock itself; it works on the copies returned by Members, SchedNodes and
  // SchedPlacements.
  std::vector<Node> members = Members();
  if (std::none_of(members.begin(), members.end(), [&](const Node& n) { return n.id == id; }))
    return base::Error("unknown node");
  std::vector<sched::Node> candidates;
  for (sched::Node& n : SchedNodes())
    if (n.ID != id) candidates.push_back(std::move(n));
  std::map<std::string, sched::Placement> placements = SchedPlacements();

  // Sorted by id so the plan comes out in the same order for the same input.
  std::vector<sched::Workload> sorted = workloads;
  std::sort(sorted.begin(), sorted.end(),
            [](const sched::Workload& a, const sched::Workload& b) { return a.ID < b.ID; });
  std::vector<LeaveStep> steps;
  for (const sched::Workload& w : sorted) {
    auto p = placements.find(w.ID);
    if (p == placements.end() || p->second.NodeID != id) continue;
    // A workload tied to hardware local to the leaving node cannot move, so it is planned to stop.
    if (!w.Hardware.empty() && w.LocalTo == id) {
      steps.push_back({w.ID, "stop", "", "needs this node's hardware: it stops with the node"});
      continue;
    }
    // Scope and migration are relaxed so the ranking considers every remaining node; only the
    // first-ranked fit is used, and only if eligible.
    sched::Workload anywhere = w;
    anywhere.Scope = "ANY";
    anywhere.Migration = "CHECKPOINT";
    std::vector<sched::Fit> fits = sched::Rank(candidates, "", anywhere);
    if (!fits.empty() && fits.front().Eligible)
      steps.push_back({w.ID, "move", fits.front().NodeID, "best remaining node"});
    else
      steps.push_back({w.ID, "blocked", "", "no other node can run it"});
  }
  return steps;
}

base::Status Store::Remove(std::string_view id) {
  std::lock_guard<std::mutex> l(mu_);
  if (id == st_.self) return base::Error("a node cannot remove itself here: remove it from another node");
  // Refuses while any live placement is on the node, so the leave plan has to be carried out
  // first.
  for (const auto& [wid, p] : st_.placements)
    if (!p.removed && p.node == id)
      return base::Error(fmt::format("workload {} still runs on that node: carry out the leave plan first", wid));
  Node* n = findLocked(id);
  if (n == nullptr || n->removed) return base::Error("unknown node");
  Version v = stampLocked();
  // The node stays as a tombstone without its URL, so the removal replicates and the id is known
  // to be removed.
  n->removed = true;
  n->url.clear();
  n->v = v;
  // Its heartbeat view is dropped as well.
  if (auto it = peers_.find(id); it != peers_.end()) peers_.erase(it);
  return saveDurableLocked();
}

}  // namespace tarvel::cluster
