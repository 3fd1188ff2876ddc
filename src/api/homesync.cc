// Home-file replication on the hub (homesync.h) and the "homefiles" stream.
#include "api/homesync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "api/homeproxy.h"
#include "api/node_channel.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "editor/journal.h"

namespace tarvel::api {

// Per-server replication state: the replica itself, plus the bookkeeping that folds repeated scan
// requests into one and keeps a single pull running per node. homeSyncSlot holds it, so the raw
// pointers handed to tasks stay valid while the slot keeps it.
struct HomeSync {
  explicit HomeSync(homesync::Host h) : replica(std::move(h)) {}
  homesync::Replica replica;

  // The coalesced scans of homeSyncNow.
  std::mutex scanMu;
  // True while a scan task is looping; homeSyncNow sets it before it starts the task, and the task
  // clears it under scanMu.
  bool scanRunning = false;  // guarded by scanMu
  // Set by a homeSyncNow call that arrives during a scan, so the running task does exactly one
  // more pass. This is why a burst of calls costs at most two scans.
  bool scanWaiting = false;  // guarded by scanMu

  // The running pulls, node id to the flag that asks for another pass.
  std::mutex pullMu;
  // An entry exists only while homeSyncPull runs for that node. A second caller sets the shared
  // flag instead of starting its own pull.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> pulling;  // guarded by pullMu
};

namespace {

using namespace std::chrono_literals;

// Bounds only the setting up of a peer session, not the streams opened on it later.
constexpr auto kSessionWait = 5s;
// Bounds one whole pullOnce: the session, the versions exchange and every vget.
constexpr auto kPullDeadline = 30s;
// Buffer size for readAll and copyFile; each puts a buffer of this size on the stack.
constexpr std::size_t kCopyChunk = 64 * 1024;

// The request goes out as the stream's metadata and the content as its body. Empty content means
// no body is written.
struct Push {
  homesync::FilesReq req;
  std::string content;
};
using Pushes = std::shared_ptr<const std::vector<Push>>;

homesync::FilesReq request(std::string op, std::string name) {
  homesync::FilesReq q;
  q.op = std::move(op);
  q.name = std::move(name);
  return q;
}

// Null until attachHomeSync has filled the slot.
HomeSync* state(Server& s) { return homeSyncSlot(s).get(); }

// Scans, homeSyncNow and anything else gated on this do nothing without a cluster or in a
// standalone Home.
bool homeOfSeveral(Server& s) { return s.Cluster && !s.Cluster->Standalone(); }

std::string selfID(Server& s) { return s.Cluster ? s.Cluster->Self() : ""; }

// The peers a change goes to: all of up to eight, else five of them.
std::vector<std::string> targets(Server& s, const std::vector<std::string>& leaveOut) {
  // No cluster means no peers, so nothing is pushed or nudged.
  if (!s.Cluster) return {};
  std::vector<cluster::Node> peers;
  for (const ClusterMember& m : s.Cluster->Peers()) {
    cluster::Node n;
    n.id = m.ID;
    n.url = m.URL;
    peers.push_back(std::move(n));
  }
  // The generator is shared across every call and thread, so the lock serialises its use inside
  // pushTargets.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::vector<cluster::Node> picked;
  {
    std::lock_guard<std::mutex> l(mu);
    picked = pushTargets(std::move(peers), selfID(s), rng);
  }
  std::vector<std::string> out;
  // Left-out nodes are removed after picking, so they shrink the result rather than being
  // replaced. If five are picked and the sender is among them, four get the change.
  for (const cluster::Node& n : picked)
    if (std::find(leaveOut.begin(), leaveOut.end(), n.id) == leaveOut.end()) out.push_back(n.id);
  return out;
}

// Runs attempt up to three times, waiting first × 2^(k−1) after failed attempt k.
void retried(const base::Context& ctx, std::chrono::milliseconds first, const std::function<base::Status()>& attempt) {
  // With first = 200ms: attempt 1 fails and it waits 200ms; attempt 2 fails and it waits 400ms;
  // attempt 3's result is dropped either way. WaitFor returning false ends the loop early.
  for (int k = 1; k <= 3; ++k) {
    if (attempt().ok() || k == 3) return;
    if (!ctx.WaitFor(first * (1 << (k - 1)))) return;
  }
}

base::Result<tnp::StreamPtr> openFiles(const tnp::SessionPtr& session, const homesync::FilesReq& req) {
  // The whole request, serialised as JSON, is the stream metadata that serveHomeFiles decodes; an
  // encoding failure fails before any stream is opened.
  TRY(std::string meta, base::ToJson(req));
  return session->Open("homefiles", 1, meta);
}

base::Result<tnp::SessionPtr> sessionTo(Server& s, const base::Context& parent, const std::string& node) {
  // The short deadline applies only to getting the session; cancel is called straight after, so
  // the timer does not linger.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kSessionWait);
  base::Result<tnp::SessionPtr> got = peerSession(s, ctx, node);
  cancel();
  return got;
}

// Opens one stream per queued push on the session to node, writes its content and
// half-closes it; the first stream that cannot be opened fails the attempt.
base::Status pushFiles(Server& s, const std::string& node, const std::vector<Push>& queue) {
  // Runs on the hub context rather than a caller's, since pushes run as detached tasks.
  TRY(tnp::SessionPtr session, sessionTo(s, s.hubContext(), node));
  for (const Push& p : queue) {
    // A failed open aborts the queue, and the next retry starts again from the first push,
    // resending earlier ones. Receivers drop versions that are not newer (see serveVersions).
    TRY(tnp::StreamPtr stream, openFiles(session, p.req));
    // Write errors are ignored; the receiver's sum check and size limit catch a short body.
    if (!p.content.empty()) (void)stream->Write(p.content);
    (void)stream->Close();
  }
  return base::Ok();
}

// One task per node. Each captures the node by value and shares the one const queue, while s is
// captured by reference.
void pushTo(Server& s, const std::vector<std::string>& nodes, const Pushes& queue) {
  for (const std::string& node : nodes)
    s.startTask("home files push " + node, [&s, node, queue] {
      retried(s.hubContext(), 200ms, [&] { return pushFiles(s, node, *queue); });
    });
}

// Reads the stream to its end, cut at max bytes.
base::Result<std::string> readAll(const tnp::StreamPtr& stream, std::size_t max) {
  // Asks for no more than what is left below max, so callers passing a limit + 1 can spot an
  // oversized body by its length.
  std::string out;
  char buf[kCopyChunk];
  while (out.size() < max) {
    TRY(std::size_t n, stream->Read(buf, std::min(sizeof buf, max - out.size())));
    // A zero-byte read is the end of the stream; read errors are returned as the result.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Copies the open file fd to the stream in chunks.
void copyFile(int fd, const tnp::StreamPtr& stream) {
  char buf[kCopyChunk];
  for (;;) {
    // Stops quietly at end of file, on a read error or on a failed write; the receiver sees only a
    // shorter body.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || !stream->Write(std::string_view(buf, static_cast<std::size_t>(n))).ok()) break;
  }
}

// Builds one push per path from its recorded version and sends the batch to the push targets
// except leaveOut. Paths with no record or version 0 are skipped.
void spread(Server& s, const std::vector<std::string>& paths, const std::string& leaveOut) {
  HomeSync* h = state(s);
  if (h == nullptr) return;
  auto queue = std::make_shared<std::vector<Push>>();
  bool nudge = false;
  const std::string self = selfID(s);
  for (const std::string& p : paths) {
    std::optional<homesync::FileVer> v = h->replica.recorded(p);
    if (!v || v->Ver == 0) continue;
    Push push{request("push", p), ""};
    push.req.v = v->Ver;
    push.req.n = v->Node;
    push.req.s = v->Sum;
    push.req.from = self;
    // An empty sum carries no content. Otherwise the file on disk must still match the recorded
    // sum.
    if (!v->Sum.empty()) {
      // Reading one byte past kMaxPush detects files too big to push.
      base::Result<std::string> bytes = base::ReadFileLimited(base::JoinPath(s.setupDir, p), homesync::kMaxPush + 1);
      if (!bytes.ok() || bytes->size() > homesync::kMaxPush) {
        // Unreadable or oversized files are not pushed; a nudge is sent instead, so peers pull
        // them from this node.
        nudge = true;
        continue;
      }
      if (base::HexEncode(base::Sha256(*bytes)) != v->Sum) continue;  // a later scan records it
      push.content = std::move(*bytes);
    }
    queue->push_back(std::move(push));
  }
  if (nudge) homeSyncNudge(s, leaveOut);
  if (!queue->empty()) pushTo(s, targets(s, {leaveOut}), queue);
}

// Applies a remote version; a local change the apply had to record first is spread as
// a scan's would be (the scan that follows the local write then finds nothing new).
bool applyVersion(Server& s, HomeSync& h, const std::string& path, std::uint64_t ver, const std::string& node,
                  const std::string& sum, std::string_view content) {
  std::vector<std::string> rescanned;
  const bool applied = h.replica.apply(path, ver, node, sum, content, &rescanned);
  // rescanned is copied into the task, and the spread excludes no node.
  if (!rescanned.empty()) s.startTask("home files spread", [&s, rescanned] { spread(s, rescanned, ""); });
  return applied;
}

// Passes a received push on to the push targets but the version's maker and the sender.
void forward(Server& s, homesync::FilesReq req, std::string content, const std::string& sender) {
  // Excludes the version's maker and the node it came from; pushTargets still chooses among the
  // rest.
  std::vector<std::string> nodes = targets(s, {req.n, sender});
  // Stamps this node as sender, since receivers reject pushes whose from is not a known node.
  req.from = selfID(s);
  auto queue = std::make_shared<std::vector<Push>>();
  queue->push_back(Push{std::move(req), std::move(content)});
  pushTo(s, nodes, queue);
}

// After a holder rebuilt a lost index: the highest number its peers offer, from the
// first of them that answers; nullopt while it has peers and none answered.
std::optional<std::uint64_t> peersHighest(Server& s) {
  // s.Cluster is not checked here; the only caller, homeSyncScan, has already required a cluster.
  std::vector<ClusterMember> peers = s.Cluster->Peers();
  // With no peers there is nothing to settle against, so 0 counts as the answer.
  if (peers.empty()) return 0;
  for (const ClusterMember& m : peers) {
    base::Result<tnp::SessionPtr> session = sessionTo(s, s.hubContext(), m.ID);
    if (!session.ok()) continue;
    // The name is compared with the peer's manifest digest. Unless they are equal, the answer
    // carries the full file list.
    base::Result<tnp::StreamPtr> stream = openFiles(*session, request("versions", "-"));
    if (!stream.ok()) continue;
    (void)(*stream)->Close();
    base::Result<std::string> text = readAll(*stream, homesync::kMaxVersions);
    homesync::VersionsAnswer a;
    if (!text.ok() || !base::DecodeJson(*text, a).ok()) continue;
    std::uint64_t most = 0;
    // The highest version number over every entry, whatever node made it.
    for (const homesync::VEntry& e : a.files) most = std::max(most, e.v);
    return most;
  }
  return std::nullopt;
}

base::Result<int> pullOnce(Server& s, const base::Context& parent, const std::string& node) {
  HomeSync* h = state(s);
  // Records local changes first, so newer() compares against this node's current state.
  homeSyncScan(s);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kPullDeadline);
  // A null-owning shared_ptr whose deleter calls cancel, so the deadline's timer is released on
  // every return path, including the early TRY returns.
  auto done = std::shared_ptr<void>(nullptr, [c = cancel](void*) { c(); });
  TRY(tnp::SessionPtr session, peerSession(s, ctx, node));
  auto [dig, mine] = h->replica.manifest();
  TRY(tnp::StreamPtr vs, openFiles(session, request("versions", dig)));
  (void)vs->Close();
  base::Result<std::string> text = readAll(vs, homesync::kMaxVersions);
  if (!text.ok()) return text.error();
  homesync::VersionsAnswer answer;
  RETURN_IF_ERROR(base::DecodeJson(*text, answer));
  // same means the peer's digest equals the one sent, so nothing needs fetching.
  if (answer.same) return 0;
  int applied = 0;
  for (const homesync::VEntry& e : answer.files) {
    if (!homesync::isHomeFile(e.name)) continue;
    std::optional<homesync::FileVer> rec = h->replica.recorded(e.name);
    // A missing record compares as version 0 from node "", so any real version is newer.
    if (!homesync::newer(e.v, e.n, rec ? rec->Ver : 0, rec ? rec->Node : "")) continue;
    // An empty sum is applied without fetching any content.
    if (e.s.empty()) {
      if (applyVersion(s, *h, e.name, e.v, e.n, "", "")) ++applied;
      continue;
    }
    base::Result<tnp::StreamPtr> get = openFiles(session, request("vget", e.name));
    // A failed vget ends the whole pull with an error; entries already applied stay applied but go
    // uncounted.
    if (!get.ok()) return get.error();
    (void)(*get)->Close();
    base::Result<std::string> content = readAll(*get, homesync::kMaxVget);
    if (!content.ok()) return content.error();
    // Content whose hash no longer matches the advertised sum is skipped, for example when the
    // file changed between the two requests.
    if (base::HexEncode(base::Sha256(*content)) != e.s) continue;
    if (applyVersion(s, *h, e.name, e.v, e.n, e.s, *content)) ++applied;
  }
  return applied;
}

// "push", "vget", "versions" and "nudge", answered on every node.
void serveVersions(Server& s, HomeSync& h, const tnp::StreamPtr& stream, const homesync::FilesReq& q) {
  const std::string dir = s.setupDir;
  if (q.op == "push") {
    // s.Cluster is non-null here, because a HomeSync exists only once attachHomeSync found a
    // cluster.
    if (!homesync::isHomeFile(q.name) || q.from.empty() || s.Cluster->NodeURL(q.from).empty()) {
      stream->Reset("not a home file");
      return;
    }
    base::Result<std::string> content = readAll(stream, homesync::kMaxPush + 1);
    if (!content.ok() || content->size() > homesync::kMaxPush) {
      stream->Reset("too large");
      return;
    }
    // A body that does not match its sum is dropped silently, with no reset.
    if (!q.s.empty() && base::HexEncode(base::Sha256(*content)) != q.s) return;
    std::optional<homesync::FileVer> rec = h.replica.recorded(q.name);
    // A version that is not newer is neither applied nor forwarded, so a push reaching a node
    // twice stops there.
    if (!homesync::newer(q.v, q.n, rec ? rec->Ver : 0, rec ? rec->Node : "")) return;
    // Non-log files are forwarded as received. Log files are not forwarded; once applied, they are
    // spread from the local copy instead.
    if (!homesync::isLog(q.name)) forward(s, q, *content, q.from);
    if (applyVersion(s, h, q.name, q.v, q.n, q.s, *content) && homesync::isLog(q.name))
      s.startTask("home files spread", [&s, name = q.name] { spread(s, {name}, ""); });
  } else if (q.op == "vget") {
    if (!homesync::isHomeFile(q.name)) {
      stream->Reset("not a home file");
      return;
    }
    base::Result<std::string> bytes = base::ReadFile(base::JoinPath(dir, q.name));
    if (!bytes.ok()) {
      stream->Reset("gone");
      return;
    }
    (void)stream->Write(*bytes);
  } else if (q.op == "versions") {
    auto [dig, files] = h.replica.manifest();
    homesync::VersionsAnswer a;
    // When the requester's digest matches, the answer carries neither digest nor files.
    a.same = q.name == dig;
    if (!a.same) {
      a.digest = dig;
      a.files = std::move(files);
    }
    // One JSON line; if encoding fails, nothing is written and the stream just closes.
    if (base::Result<std::string> text = base::ToJson(a); text.ok()) (void)stream->Write(*text + "\n");
  } else {  // nudge
    // For a nudge, name carries the node that asks to be pulled from; empty or unknown ids are
    // ignored.
    const std::string node = q.name;
    if (node.empty() || s.Cluster->NodeURL(node).empty()) return;
    s.startTask("home files pull " + node, [&s, node] {
      retried(s.hubContext(), 300ms, [&]() -> base::Status {
        // cascade is true, so a pull that applies anything nudges this node's own targets in turn,
        // except the node it pulled from.
        base::Result<int> n = homeSyncPull(s, s.hubContext(), node, true);
        if (!n.ok()) return n.error();
        return base::Ok();
      });
    });
  }
}

// The local date 31 days before now, "YYYY-MM-DD".
std::string eventCutoff(Server& s) {
  // 31 days in seconds, converted in the local time zone by localtime_r.
  std::time_t t = static_cast<std::time_t>(s.wallNow().sec) - 31 * 24 * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// "get", "tail" and "manifest", answered by the data node.
void serveDataFiles(Server& s, const tnp::StreamPtr& stream, const homesync::FilesReq& q) {
  const std::string dir = s.setupDir;
  if (q.op == "get" || q.op == "tail") {
    const bool tail = q.op == "tail";
    // tail needs an event file and a non-negative offset; get accepts home files or event files.
    if (tail ? (!homesync::isEventFile(q.name) || q.offset < 0)
             : !(homesync::isHomeFile(q.name) || homesync::isEventFile(q.name))) {
      stream->Reset(tail ? "not an event file" : "not a home file");
      return;
    }
    int fd = ::open(base::JoinPath(dir, q.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      stream->Reset("gone");
      return;
    }
    // An offset past the end still seeks; the read then hits end of file and sends an empty body.
    if (tail && ::lseek(fd, q.offset, SEEK_SET) < 0) {
      ::close(fd);
      stream->Reset("bad offset");
      return;
    }
    copyFile(fd, stream);
    ::close(fd);
  } else if (q.op == "manifest") {
    std::vector<homesync::FileEntry> list;
    // Home files that lookFile finds, then event files dated from eventCutoff on.
    for (std::string_view p : homesync::kHomeFiles)
      if (std::optional<homesync::Look> look = homesync::lookFile(base::JoinPath(dir, p)))
        list.push_back(homesync::FileEntry{std::string(p), look->sum, look->size});
    for (homesync::FileEntry& e : homesync::eventFiles(dir, eventCutoff(s))) list.push_back(std::move(e));
    if (base::Result<std::string> text = base::ToJson(list); text.ok()) (void)stream->Write(*text + "\n");
  } else {
    stream->Reset("unknown");
  }
}

}  // namespace

void attachHomeSync(Server& s) {
  // Returns early if the slot is already set, so a repeated call keeps the first replica.
  if (!s.Cluster || s.setupDir.empty() || homeSyncSlot(s)) return;
  homesync::Host host;
  host.dir = s.setupDir;
  host.self = [&s] { return selfID(s); };
  host.home = [&s] { return s.homeID(); };
  host.holder = [&s] {
    // The holder is this node when it is standalone or is the cluster's data node.
    return !s.Cluster || s.Cluster->Standalone() || s.Cluster->DataNode() == s.Cluster->Self();
  };
  host.jobsHere = [&s] { return s.homeJobsHere(); };
  host.log = s.log;
  host.writerLock = [](std::string_view path) -> std::mutex* {
    // Only the journal file has a writer lock: the editor's own journal lock. Every other path
    // gets null.
    return path == editor::kJournalFile ? &editor::JournalLock() : nullptr;
  };
  homeSyncSlot(s) = std::make_shared<HomeSync>(std::move(host));
  s.homeSyncNow = [&s] {
    HomeSync* h = state(s);
    if (h == nullptr || !homeOfSeveral(s)) return;
    {
      std::lock_guard<std::mutex> l(h->scanMu);
      // A scan is already running: ask it for one more pass and return.
      if (h->scanRunning) {
        h->scanWaiting = true;
        return;
      }
      h->scanRunning = true;
    }
    // h is a raw pointer; the slot's shared_ptr keeps it alive.
    s.startTask("home files scan", [&s, h] {
      for (;;) {
        homeSyncScan(s);
        // The scan itself runs unlocked. Checking and clearing scanWaiting under the lock means no
        // request that arrives mid-scan is lost.
        std::lock_guard<std::mutex> l(h->scanMu);
        if (!h->scanWaiting) {
          h->scanRunning = false;
          return;
        }
        h->scanWaiting = false;
      }
    });
  };
}

homesync::Replica* homeReplica(Server& s) {
  HomeSync* h = state(s);
  return h != nullptr ? &h->replica : nullptr;
}

bool homeSyncScan(Server& s) {
  HomeSync* h = state(s);
  if (h == nullptr || !homeOfSeveral(s)) return false;
  std::vector<std::string> changed;
  // When load() returns true, peers' highest number is needed first. If none answered, the whole
  // scan gives up and returns false.
  if (h->replica.load()) {
    std::optional<std::uint64_t> most = peersHighest(s);
    if (!most) return false;
    changed = h->replica.settleRebuild(*most);
  }
  // Merges the scan's paths with the rebuild's, dropping duplicates.
  for (std::string& p : h->replica.scan())
    if (std::find(changed.begin(), changed.end(), p) == changed.end()) changed.push_back(std::move(p));
  if (changed.empty()) return false;
  s.startTask("home files spread", [&s, changed] { spread(s, changed, ""); });
  return true;
}

bool homeFileLive(Server& s, const std::string& path) {
  HomeSync* h = state(s);
  return h != nullptr && h->replica.live(path);
}

base::Result<int> homeSyncPull(Server& s, const base::Context& ctx, const std::string& node, bool cascade) {
  HomeSync* h = state(s);
  if (h == nullptr) return 0;
  int total = 0;
  for (;;) {
    auto again = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> l(h->pullMu);
      // The running pull gets the flag and does another pass; this caller returns 0 straight away.
      if (auto it = h->pulling.find(node); it != h->pulling.end()) {
        it->second->store(true);
        return 0;
      }
      h->pulling[node] = again;
    }
    std::optional<base::Error> err;
    for (;;) {
      base::Result<int> n = pullOnce(s, ctx, node);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      total += *n;
      // Clears the flag; a set flag means another request came in during this pass, so it runs
      // again.
      if (!again->exchange(false)) break;
    }
    {
      std::lock_guard<std::mutex> l(h->pullMu);
      h->pulling.erase(node);
    }
    // A request that set the flag after the last check, or during a pass that failed, starts the
    // whole loop again. total carries across.
    if (again->load()) continue;
    if (total > 0 && cascade) homeSyncNudge(s, node);
    // After an error the count is dropped, though versions applied before it stay applied.
    if (err) return *err;
    return total;
  }
}

void homeSyncNudge(Server& s, const std::string& leaveOut) {
  const std::string self = selfID(s);
  for (const std::string& node : targets(s, {leaveOut}))
    s.startTask("home files nudge " + node, [&s, node, self] {
      retried(s.hubContext(), 300ms, [&]() -> base::Status {
        TRY(tnp::SessionPtr session, sessionTo(s, s.hubContext(), node));
        // The nudge names this node, so each receiver pulls from it.
        TRY(tnp::StreamPtr stream, openFiles(session, request("nudge", self)));
        (void)stream->Close();
        return base::Ok();
      });
    });
}

base::Result<std::string> askHomeFiles(const tnp::SessionPtr& session, const homesync::FilesReq& req,
                                       std::size_t max) {
  TRY(tnp::StreamPtr stream, openFiles(session, req));
  (void)stream->Close();
  return readAll(stream, max);
}

void serveHomeFiles(Server& s, const tnp::StreamPtr& stream) {
  HomeSync* h = state(s);
  homesync::FilesReq q;
  // Also fails when the replica was never attached.
  if (h == nullptr || s.setupDir.empty() || !base::DecodeJson(stream->Meta(), q).ok()) {
    stream->Reset("bad request");
    return;
  }
  if (q.op == "push" || q.op == "vget" || q.op == "versions" || q.op == "nudge") {
    serveVersions(s, *h, stream, q);
  } else if (!dataNodeURL(s).empty()) {
    stream->Reset("not the home's data node");
  } else {
    serveDataFiles(s, stream, q);
  }
  (void)stream->Close();
}

}  // namespace tarvel::api
