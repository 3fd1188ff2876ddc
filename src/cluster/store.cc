/*
 * Holds this node's copy of the Home state under mu_: OpenStore loads the state file or creates a
 * new single-node Home, and each local change is stamped with the Lamport clock before it is
 * saved. A save is either written durably at once or handed to a background writer thread. The
 * sequence numbers wseq_ and wdone_ let Flush wait for the save that was pending when it was
 * called. Peer contact times in peers_ become node statuses. The locks are taken in the order mu_,
 * fmu_, wmu_.
 */
#include "cluster/store.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tarvel::cluster {
namespace {

// A peer silent under 15 s is ACTIVE, from 15 s up to 45 s SUSPECT, and from 45 s on UNREACHABLE.
constexpr auto kActiveWithin = std::chrono::seconds(15);
constexpr auto kUnreachableAfter = std::chrono::seconds(45);

// n random bytes give 2n hex digits, so node ids get 12 and Home ids 16.
base::Result<std::string> randomHex(std::size_t n) {
  TRY(std::string b, base::RandomBytes(n));
  return base::HexEncode(b);
}

}  // namespace

void Signal::Notify() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The pending flag keeps a Notify made before Wait from being lost, and several notifies
    // collapse into one wake-up.
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::Wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  // Returns false on timeout; a successful wait clears the flag.
  if (!cv_.wait_for(l, d, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

Store::Store(StoreOptions o)
    : dir_(o.dir),
      path_(o.path.empty() ? base::JoinPath(o.dir, "cluster_state.json") : o.path),
      clock_(o.clock ? o.clock : std::make_shared<base::RealClock>()),
      log_(o.log) {}

base::Result<std::shared_ptr<Store>> Store::OpenStore(StoreOptions options) {
  std::shared_ptr<Store> s(new Store(options));
  // opened_ is the baseline SilentFor uses for peers that were never heard.
  s->opened_ = s->now();
  if (!s->dir_.empty()) RETURN_IF_ERROR(base::MkdirAll(s->dir_, 0700));

  bool fresh = true;
  base::Result<std::string> text = base::ReadFile(s->path_);
  if (text.ok()) {
    base::Status st = base::DecodeJson(*text, s->st_);
    // The file is accepted only if it decodes and its nodes include its own self id.
    if (st.ok() && !s->st_.self.empty() && s->findLocked(s->st_.self) != nullptr) {
      fresh = false;
    } else {
      std::string why = st.ok() ? "no record of this node" : st.error().message();
      s->log_.Error("cluster state unreadable: set aside, starting standalone",
                    {{"path", s->path_}, {"error", why}});
      // The damaged file is set aside before a new Home is created; if it cannot be set aside,
      // opening fails instead of writing over it.
      if (!base::KeepDamaged(s->path_))
        return base::Error("cluster state " + s->path_ + " is unreadable and could not be set aside");
      // Clears whatever a partial decode left behind.
      s->st_ = cluster::State{};
    }
  } else if (!base::IsNotExist(text.error())) {
    // A missing file means a new Home; any other read error makes opening fail.
    return text.error();
  }

  if (fresh) {
    TRY(std::string nodeHex, randomHex(6));
    TRY(std::string homeHex, randomHex(8));
    base::Time t = s->now();
    cluster::State& st = s->st_;
    st.schemaVersion = kSchemaVersion;
    st.homeId = "h_" + homeHex;
    st.self = "n_" + nodeHex;
    st.createdAt = t;
    Node self;
    self.id = st.self;
    self.name = options.name.empty() ? "Tarvel hub" : options.name;
    self.url = options.url;
    self.protocol = kProtocolMax;
    self.features = {"node.hello.v1", "node.sync.v1", "node.adopt.v1", "placement.v1"};
    self.joinedAt = t;
    // On a new state this first stamp gives clock 1.
    self.v = s->stampLocked();
    st.nodes.push_back(std::move(self));
  } else if (!options.url.empty()) {
    Node* self = s->findLocked(s->st_.self);
    if (self->url != options.url) {
      self->url = options.url;
      self->v = s->stampLocked();
      // From here on, fresh means the state must be saved.
      fresh = true;  // written below
    }
  }

  if (!s->dir_.empty()) {
    base::Result<std::string> sec = base::ReadFile(base::JoinPath(s->dir_, "cluster_secret"));
    // An empty secret file counts as no secret.
    if (sec.ok() && !sec->empty()) s->secret_ = *sec;
    std::lock_guard<std::mutex> l(s->mu_);
    if (s->loadNodeKeyLocked(options.createNodeKey)) fresh = true;  // a new kx: written below
  }
  if (fresh) {
    std::lock_guard<std::mutex> l(s->mu_);
    // The save is durable, and it runs before the writer thread starts, so the state is on disk
    // when OpenStore returns.
    RETURN_IF_ERROR(s->saveDurableLocked());
  }
  if (options.backgroundWriter) {
    s->writerRunning_ = true;
    Store* raw = s.get();
    // The thread gets a raw pointer, so it must be joined before the Store is freed; the
    // destructor does this through Close.
    s->writer_ = std::thread([raw] { raw->writerLoop(); });
  }
  return s;
}

Store::~Store() { (void)Close(); }

base::Time Store::now() const { return base::Time::FromSys(clock_->Now()).UTC(); }

Node* Store::findLocked(std::string_view id) {
  for (Node& n : st_.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

const Node* Store::findLocked(std::string_view id) const {
  for (const Node& n : st_.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

std::size_t Store::membersLocked() const {
  return std::count_if(st_.nodes.begin(), st_.nodes.end(), [](const Node& n) { return !n.removed; });
}

Version Store::stampLocked() {
  // Every local change takes the next clock value, and the version names this node as the writer.
  st_.clock++;
  return Version{st_.clock, st_.self};
}

void Store::upsertNode(Node n) {
  if (Node* old = findLocked(n.id)) {
    *old = std::move(n);
    return;
  }
  st_.nodes.push_back(std::move(n));
  // Only an insertion sorts the list, which keeps nodes in id order.
  std::sort(st_.nodes.begin(), st_.nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
}

std::string Store::Self() const {
  std::lock_guard<std::mutex> l(mu_);
  return st_.self;
}

std::vector<Node> Store::Members() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Node> out;
  for (const Node& n : st_.nodes)
    if (!n.removed) out.push_back(n);
  return out;
}

std::vector<Node> Store::Peers() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Node> out;
  for (const Node& n : st_.nodes)
    if (!n.removed && n.id != st_.self && !n.url.empty()) out.push_back(n);
  return out;
}

bool Store::Standalone() const {
  std::lock_guard<std::mutex> l(mu_);
  return standaloneLocked();
}

std::string Store::NodeURL(std::string_view id) const {
  std::lock_guard<std::mutex> l(mu_);
  const Node* n = findLocked(id);
  return n == nullptr || n->removed ? std::string() : n->url;
}

std::string Store::DataNode() const {
  std::lock_guard<std::mutex> l(mu_);
  return st_.dataNode ? st_.dataNode->node : std::string();
}

base::Status Store::SetDataNode(std::string_view id) {
  std::lock_guard<std::mutex> l(mu_);
  const Node* n = findLocked(id);
  if (n == nullptr || n->removed) return base::Error("unknown node");
  st_.dataNode = DataNodeRecord{std::string(id), stampLocked()};
  // A data node change is always saved durably, never through the background writer.
  return saveDurableLocked();
}

cluster::Hello Store::helloLocked(std::string_view osVersion, const std::vector<std::string>& capabilities) const {
  cluster::Hello h;
  // The mode follows the number of live members, not the number of records.
  h.mode = membersLocked() >= 2 ? "clustered" : "standalone";
  h.osVersion = std::string(osVersion);
  h.capabilities = capabilities;
  h.nodeId = st_.self;
  h.homeId = st_.homeId;
  h.features = {"node.hello.v1", "node.sync.v1", "node.adopt.v1", "placement.v1"};
  if (const Node* self = findLocked(st_.self)) h.name = self->name;
  h.protocol = {kProtocolMin, kProtocolMax};
  return h;
}

cluster::Hello Store::Hello(std::string_view osVersion, const std::vector<std::string>& capabilities) const {
  std::lock_guard<std::mutex> l(mu_);
  return helloLocked(osVersion, capabilities);
}

cluster::State Store::State() const {
  std::lock_guard<std::mutex> l(mu_);
  return st_;
}

cluster::Shared Store::SharedState() const {
  // State() copies under the lock, and the fields are then moved without holding it.
  cluster::State st = State();
  cluster::Shared sh;
  sh.homeId = std::move(st.homeId);
  sh.clock = st.clock;
  sh.nodes = std::move(st.nodes);
  sh.placements = std::move(st.placements);
  sh.accounts = std::move(st.accounts);
  sh.dataNode = std::move(st.dataNode);
  sh.clients = std::move(st.clients);
  sh.rekey = std::move(st.rekey);
  return sh;
}

std::string Store::statusLocked(std::string_view id) const {
  if (id == st_.self) return "ACTIVE";
  const Node* n = findLocked(id);
  // A protocol of 0 reports UPDATE_REQUIRED before any liveness check.
  if (n != nullptr && n->protocol == 0) return "UPDATE_REQUIRED";
  auto p = peers_.find(id);
  if (p != peers_.end()) {
    base::Duration silent = now().Sub(p->second.LastSeen);
    if (silent >= kUnreachableAfter) return "UNREACHABLE";
    if (silent < kActiveWithin) return "ACTIVE";
  }
  // A peer never heard from, or silent for 20 s, is SUSPECT.
  return "SUSPECT";
}

std::string Store::Status(std::string_view id) const {
  std::lock_guard<std::mutex> l(mu_);
  return statusLocked(id);
}

base::Duration Store::SilentFor(std::string_view id) const {
  std::lock_guard<std::mutex> l(mu_);
  if (id == st_.self) return base::Duration::zero();
  auto p = peers_.find(id);
  // For a peer never heard from, the silence counts from when the store was opened.
  return now().Sub(p != peers_.end() ? p->second.LastSeen : opened_);
}

// Saving.

base::Result<std::string> Store::stateText() const {
  return base::ToJson(st_, base::JsonWriteOptions{2, false, false});
}

base::Status Store::saveDurableLocked() {
  // Every save clears the cached digest.
  digest_.reset();
  TRY(std::string text, stateText());
  std::lock_guard<std::mutex> f(fmu_);
  std::lock_guard<std::mutex> w(wmu_);
  std::uint64_t seq = ++wseq_;
  // This save takes a newer sequence number, so queued background text is dropped and not written
  // later.
  wbuf_.clear();  // a pending older state is dropped
  base::Status st = base::WriteFileDurable(path_, text);
  if (!st.ok()) {
    // This save is over, though it failed: a Flush waiting for it (or for the
    // background save it replaced) returns the error instead of waiting for a write that
    // will never come.
    wErr_ = st.error();
    ++wfails_;
    // Marking the failed sequence done, and raising wfails_, wakes the Flush waiters.
    if (wdone_ < seq) wdone_ = seq;
    wcond_.notify_all();
    return st;
  }
  wErr_.reset();
  if (wdone_ < seq) {
    wdone_ = seq;
    wcond_.notify_all();
  }
  // Only a successful write notifies changes_; a failed one returned above.
  changes_->Notify();
  return base::Ok();
}

base::Status Store::saveLocked() {
  // A standalone node always saves durably; a clustered node hands the text to a running writer.
  if (!standaloneLocked()) {
    std::unique_lock<std::mutex> w(wmu_);
    if (writerRunning_ && !writerStop_) {
      digest_.reset();
      TRY(std::string text, stateText());
      wbuf_ = std::move(text);
      // wbuf_ holds only the latest text, so older unwritten texts are replaced and the sequence
      // number covers them all.
      ++wseq_;
      wkick_.notify_one();
      w.unlock();
      // changes_ is notified after wmu_ is released, with mu_ still held.
      changes_->Notify();
      return base::Ok();
    }
  }
  return saveDurableLocked();
}

void Store::writerLoop() {
  std::unique_lock<std::mutex> w(wmu_);
  for (;;) {
    wkick_.wait(w, [this] { return writerStop_ || !wbuf_.empty(); });
    // The wait predicate stays true while text is pending, so a stop request first writes the
    // remaining text.
    if (wbuf_.empty()) return;  // stopped with nothing pending
    std::string text = std::move(wbuf_);
    wbuf_.clear();
    // The sequence number read together with the text covers every save queued before it.
    std::uint64_t seq = wseq_;
    w.unlock();
    base::Status st;
    bool written = false;
    {
      // fmu_ serialises this write with saveDurableLocked, and it is taken while wmu_ is released,
      // keeping the order fmu_ then wmu_.
      std::lock_guard<std::mutex> f(fmu_);
      std::unique_lock<std::mutex> check(wmu_);
      // Suppose text with sequence 5 is queued, and a durable save with sequence 6 writes first
      // and sets wdone_ to 6; the writer then finds 6 >= 5 and skips its older text.
      bool stale = wdone_ >= seq;  // a newer state reached the disk first
      check.unlock();
      if (!stale) {
        st = base::WriteFileDurable(path_, text);
        written = true;
      }
    }
    w.lock();
    if (written) {
      if (st.ok()) {
        wErr_.reset();
        if (wdone_ < seq) wdone_ = seq;
      } else {
        wErr_ = st.error();
        ++wfails_;
      }
    }
    // Waiters are woken even when the text was skipped or the write failed, so they can check
    // their condition again.
    wcond_.notify_all();
  }
}

base::Status Store::Flush() {
  std::unique_lock<std::mutex> w(wmu_);
  // Waits for the state as of this call: it returns once that sequence is done, once any new
  // failure occurs, or once the writer stops. Without a writer it returns the last outcome at
  // once.
  std::uint64_t target = wseq_;
  std::uint64_t fails = wfails_;
  if (writerRunning_)
    wcond_.wait(w, [&] { return wdone_ >= target || wfails_ != fails || !writerRunning_; });
  // wErr_ is the outcome of the most recent write, which may come from a save later than the
  // target.
  if (wErr_) return *wErr_;
  return base::Ok();
}

base::Status Store::Close() {
  base::Status st = Flush();
  {
    std::lock_guard<std::mutex> w(wmu_);
    // Without a writer, Close only reports the outcome of Flush.
    if (!writerRunning_) return st;
    writerStop_ = true;
  }
  wkick_.notify_all();
  // The writer writes any text still pending before it exits.
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> w(wmu_);
  // With the writer gone, Flush returns at once and saveLocked writes durably.
  writerRunning_ = false;
  wcond_.notify_all();
  return st;
}

}  // namespace tarvel::cluster
