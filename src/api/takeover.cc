// Taking over the Home's data (takeover.h): the copier of "home-replica", the takeover,
// the restart and hubDown.
#include "api/takeover.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/cluster_node.h"
#include "api/cluster_store.h"
#include "api/federation.h"
#include "api/habits.h"
#include "api/homeproxy.h"
#include "api/homesync.h"
#include "api/mirror.h"
#include "api/node_channel.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "live/engine.h"
#include "live/event_store.h"

// Passed to execve so that the restarted process keeps this process's environment.
extern char** environ;

namespace tarvel::api {

namespace {

using namespace std::chrono_literals;

// Minimum time between the start of one replica copy and the end of the previous one.
constexpr auto kCopyEvery = 60s;
// Minimum time between resource reports, counted only from a report that was actually refreshed.
constexpr auto kReportEvery = 10s;
// Deadline for each copyHomeReplica run, covering the session, the manifest, every file and the
// pull that follows.
constexpr auto kCopyWait = 60s;  // the longest one copy may take
// The former data node's devices, kept so that they stay listed after the restart.
constexpr std::string_view kOfflineFile = "takeover-offline.json";

// Saved after a takeover and read back by attachTakeover after the restart. from names the former
// data node, and its devices are seeded again only while that node still has an address.
struct OfflineDevices {
  std::string from;
  std::vector<model::Device> devices;
};
void jsonFields(base::JsonRecord& r, OfflineDevices& v) {
  r.Name("api.takeoverOffline").Field("from", v.from).Field("devices", v.devices);
}

// Resolves rel under setupDir/home-replica. rel comes from the data node's manifest.
std::string replicaPath(const Server& s, std::string_view rel) {
  return base::JoinPath(base::JoinPath(s.setupDir, kReplicaDir), rel);
}

// Creates the parent directories with mode 0700 first, because nested paths such as the event day
// files may not exist yet.
base::Status writeWithDirs(const std::string& path, std::string_view data) {
  RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileDurable(path, data);
}

homesync::FilesReq filesReq(std::string op, std::string name, std::int64_t offset = 0) {
  homesync::FilesReq q;
  q.op = std::move(op);
  q.name = std::move(name);
  q.offset = offset;
  return q;
}

// Without a resource report, the candidate rule receives no report for that node.
std::optional<takeover::Report> report(const std::optional<Resources>& r) {
  if (!r) return std::nullopt;
  return takeover::Report{r->Capabilities, r->RTTms};
}

// This node's resource report, measured now; the host agent's status also gives the
// witness its gateway. False in a Home of one node, where nothing is measured.
bool refreshReport(Server& s, const base::Context& ctx) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store || store->Standalone()) return false;
  cluster::Resources r = selfResources(s, ctx);
  // The round-trip times to the peers are added to the measured resources before they are stored.
  r.rttMs = peerRTTs(s);
  store->SetSelfResources(r);
  return true;
}

// Brings one listed file of the data node's into home-replica; false when it could not.
bool copyOne(Server& s, const tnp::SessionPtr& session, const homesync::FileEntry& e) {
  const std::string path = replicaPath(s, e.name);
  if (homesync::isHomeFile(e.name)) {
    // A copy whose local sum already matches the manifest is left untouched and counts as copied.
    if (std::optional<homesync::Look> look = homesync::lookFile(path); look && look->sum == e.sum) return true;
    base::Result<std::string> got = askHomeFiles(session, filesReq("get", e.name), homesync::kMaxVget);
    // The fetched bytes are written only if their SHA-256 hex matches the manifest's sum, so a
    // file that changed after the manifest was made is not stored.
    if (!got.ok() || base::HexEncode(base::Sha256(*got)) != e.sum) return false;  // changed meanwhile
    return writeWithDirs(path, *got).ok();
  }
  // An event day file only grows: fetch what is new, or all of it when the copy is
  // missing or longer than the original.
  base::Result<base::FileInfo> have = base::Stat(path);
  // A missing copy is given size -1, so it never matches a listed size and falls to a full "get".
  const std::int64_t size = have.ok() ? have->size : -1;
  if (size == e.size) return true;
  std::string content;
  // Example: a local copy of 1200 bytes with a listed size of 2000 asks for a "tail" from offset
  // 1200 and writes the 1200 old bytes followed by the 800 new ones. No sum is checked on this
  // path.
  if (size > 0 && size < e.size) {
    base::Result<std::string> old = base::ReadFile(path);
    base::Result<std::string> rest =
        old.ok() ? askHomeFiles(session, filesReq("tail", e.name, size), homesync::kMaxVget) : old;
    if (!rest.ok()) return false;
    content = *old + *rest;
  } else {
    base::Result<std::string> got = askHomeFiles(session, filesReq("get", e.name), homesync::kMaxVget);
    if (!got.ok()) return false;
    content = std::move(*got);
  }
  return writeWithDirs(path, content).ok();
}

void copyLoop(Server& s, const base::Context& ctx) {
  std::optional<std::chrono::steady_clock::time_point> copied, reported;
  // Ticks once a second until the context ends.
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    // In a node of one, refreshReport returns false, so reported stays unset and a report is
    // attempted on every tick.
    if ((!reported || now - *reported >= kReportEvery) && refreshReport(s, ctx)) reported = now;
    // An empty data node URL occurs, among other cases, when this node holds the data.
    if (dataNodeURL(s).empty()) {
      copied.reset();  // copy at once when another node holds the data again
    } else if (!copied || now - *copied >= kCopyEvery) {
      (void)copyHomeReplica(s, ctx);
      // The interval is measured from the end of a copy, so a slow copy pushes the next one back.
      copied = std::chrono::steady_clock::now();
    }
    if (!ctx.WaitFor(1s)) return;
  }
}

std::vector<std::string> commandLine() {
  // /proc/self/cmdline separates arguments with NUL and ends with one, so the loop yields no empty
  // trailing argument. An unreadable file yields no arguments.
  std::string text = base::ReadFile("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace

void attachTakeover(Server& s) {
  (void)takeoverOf(s);
  // hubDown is set even without a cluster. It then returns false.
  s.hubDown = [&s] { return hubDown(s); };
  // Without a cluster, the function returns before starting the copier.
  if (!s.Cluster) return;
  OfflineDevices kept;
  // The offline list is read only on the node that now holds the data, after a takeover and its
  // restart.
  if (!s.setupDir.empty() && s.Cluster->DataNode() == s.Cluster->Self())
    if (base::Result<std::string> text = base::ReadFile(base::JoinPath(s.setupDir, kOfflineFile));
        text.ok() && base::DecodeJson(*text, kept).ok() && !s.Cluster->NodeURL(kept.from).empty())
      fedSeed(s, kept.from, std::move(kept.devices));
  // The copier shares the context of the device federation state, so it stops when that context
  // ends.
  base::Context ctx = deviceFederation(s).state.context();
  s.startTask("home replica copy", [&s, ctx] { copyLoop(s, ctx); });
}

bool hubDown(Server& s) {
  // False with no cluster, a cluster of one node, or no address for a data node. Otherwise it
  // depends only on how long the data node has been silent.
  if (!s.Cluster || s.Cluster->Standalone() || dataNodeURL(s).empty()) return false;
  return takeover::silentLongEnough(s.Cluster->SilentFor(s.Cluster->DataNode()));
}

bool routerAnswers(Server& s) { return takeoverOf(s).witness.answers(); }

std::pair<std::string, bool> takeoverCandidate(Server& s) {
  if (!s.Cluster) return {"", false};
  ClusterMembership& c = *s.Cluster;
  takeover::Membership m;
  m.self = c.Self();
  m.dataNode = c.DataNode();
  for (const ClusterMember& member : c.Members()) m.members.push_back(member.ID);
  // The callbacks reference the membership and the server, so they are valid only during this
  // call.
  m.status = [&c](const std::string& id) { return c.Status(id); };
  // This node's resources come from its own report, and every other member's from what it last
  // received.
  m.report = [&c, self = m.self](const std::string& id) {
    return report(id == self ? c.SelfResources() : c.PeerResources(id));
  };
  m.routerAnswers = [&s] { return routerAnswers(s); };
  return takeover::takeoverCandidate(m);
}

base::Result<int> copyHomeReplica(Server& s, const base::Context& parent) {
  // Returns 0 without touching the copy status when there is nothing to copy from.
  if (!s.Cluster || s.Cluster->Standalone() || s.setupDir.empty() || dataNodeURL(s).empty()) return 0;
  const std::string from = s.Cluster->DataNode();
  Takeover& t = takeoverOf(s);
  {
    std::lock_guard<std::mutex> l(t.copyMu);
    t.copy.from = from;
    t.copy.running = true;
  }
  // Every exit passes through finish, which clears running. An error sets downFrom only if it is
  // unset, keeping the time of the first failure in a row. A success records the sync time and
  // file count and clears downFrom.
  auto finish = [&](std::optional<base::Error> err, int files) -> base::Result<int> {
    std::lock_guard<std::mutex> l(t.copyMu);
    t.copy.running = false;
    if (err) {
      if (t.copy.downFrom.IsZero()) t.copy.downFrom = s.wallNow();
      return *err;
    }
    t.copy.synced = s.wallNow();
    t.copy.files = files;
    t.copy.downFrom = base::Time();
    return files;
  };
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kCopyWait);
  // A shared_ptr with a no-op target whose deleter cancels the timeout context on every return
  // path.
  auto done = std::shared_ptr<void>(nullptr, [c = cancel](void*) { c(); });
  base::Result<tnp::SessionPtr> session = peerSession(s, ctx, from);
  if (!session.ok()) return finish(session.error(), 0);
  base::Result<std::string> text = askHomeFiles(*session, filesReq("manifest", ""), homesync::kMaxVersions);
  std::vector<homesync::FileEntry> list;
  if (!text.ok()) return finish(text.error(), 0);
  if (base::Status st = base::DecodeJson(*text, list); !st.ok()) return finish(st.error(), 0);
  int files = 0;
  // files counts each entry that copyOne reports as in place, including unchanged ones.
  for (const homesync::FileEntry& e : list) {
    // Only the names a data node may list: nothing else is ever written here.
    if (!homesync::isHomeFile(e.name) && !homesync::isEventFile(e.name)) continue;
    // After the deadline, the copy ends as an error. Files already written stay in the replica.
    if (ctx.Done()) return finish(base::Error("the copy took too long"), files);
    if (copyOne(s, *session, e)) ++files;
  }
  // Pushes that never arrived (this node joined after the change, or was down or cut off
  // when it went out) are otherwise only made good by the next change of the same file.
  (void)homeSyncPull(s, ctx, from, false);
  return finish(std::nullopt, files);
}

base::Status takeOver(Server& s, const std::string& reason) {
  if (!s.Cluster || s.Cluster->Standalone()) return base::Error("a single node already holds its data");
  const std::string d = s.Cluster->DataNode(), self = s.Cluster->Self();
  // Already the data node, or no address for one: nothing is restored, and the call succeeds.
  if (d == self || dataNodeURL(s).empty()) return base::Ok();
  int files = 0;
  if (!s.setupDir.empty()) {
    for (std::string_view p : homesync::kHomeFiles) {
      const std::string rel(p);
      // Files that homeFileLive reports are kept as they are. Only the others are taken from the
      // replica.
      if (homeFileLive(s, rel)) continue;
      base::Result<std::string> copy = base::ReadFile(replicaPath(s, rel));
      if (!copy.ok()) continue;
      // A failed write aborts the takeover before the data node changes.
      RETURN_IF_ERROR(writeWithDirs(base::JoinPath(s.setupDir, rel), *copy));
      ++files;
    }
    const std::string events = replicaPath(s, "events");
    for (const base::DirEntry& e : base::ReadDir(events).value_or(std::vector<base::DirEntry>{})) {
      if (e.info.kind != base::FileKind::kFile || !e.name.ends_with(".jsonl")) continue;
      const std::string local = base::JoinPath(base::JoinPath(s.setupDir, "events"), e.name);
      // A regular .jsonl day file is copied only when the local one is missing or shorter. Failed
      // writes are ignored and not counted in files.
      if (base::Result<base::FileInfo> have = base::Stat(local); have.ok() && have->size >= e.info.size) continue;
      if (base::Result<std::string> copy = base::ReadFile(base::JoinPath(events, e.name)); copy.ok())
        (void)writeWithDirs(local, *copy);
    }
  }
  std::vector<model::Device> offline;
  if (homeMirror* m = mirrorOf(s))
    for (model::Device& dev : m->copy.devices("", ""))
      if (dev.Node == d || dev.Node.empty()) {  // the data node's own carry no node
        dev.Online = false;
        offline.push_back(std::move(dev));
      }
  // predictForget runs before SetDataNode.
  predictForget(s);
  RETURN_IF_ERROR(s.Cluster->SetDataNode(self));
  if (!s.setupDir.empty() && !offline.empty())
    if (base::Result<std::string> text = base::ToJson(OfflineDevices{d, offline}); text.ok())
      (void)base::WriteFileDurable(base::JoinPath(s.setupDir, kOfflineFile), *text);
  fedSeed(s, d, std::move(offline));
  s.log.Warn("cluster: this node took over the Home's data", {{"from", d}, {"files", files}, {"why", reason}});
  if (std::shared_ptr<cluster::SecurityLog> sec = clusterSecurity(s))
    sec->securityEvent("takeover", {{"from", base::Json(d)}, {"files", base::Json(files)}, {"why", base::Json(reason)}});
  Takeover& t = takeoverOf(s);
  // The restart runs in its own task after restartDelay, so this request can still reply. If the
  // hub context ends first, no restart happens.
  s.startTask("takeover restart", [&s, &t] {
    if (!s.hubContext().WaitFor(t.restartDelay)) return;
    if (t.restart) t.restart();
    else reexec(s);
  });
  return base::Ok();
}

void reexec(Server& s, const std::string& exeLink) {
  char buf[PATH_MAX];
  // readlink does not add a terminating NUL, so the string below is built from the returned
  // length. One byte is kept spare.
  ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    s.log.Warn("restart after takeover: cannot find the executable", {{"err", std::strerror(errno)}});
    return;
  }
  std::string exe(buf, static_cast<std::size_t>(n));
  // A relative link target is joined to the working directory, after any leading "./" is removed.
  if (!exe.starts_with("/")) {
    if (exe.starts_with("./")) exe = exe.substr(2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) exe = base::JoinPath(cwd, exe);
  }
  std::vector<std::string> args = commandLine();
  // With no readable command line, the executable path alone becomes argv[0].
  if (args.empty()) args.push_back(exe);
  // execve replaces the process without running destructors, so the node links are closed and the
  // event log flushed beforehand.
  CloseNodeChannel(s);
  if (s.Live) s.Live->events().Flush();
  s.log.Warn("restarting to load the Home's data taken over");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  // execve returns only on failure, and this process then keeps running as it was.
  s.log.Warn("restart after takeover failed", {{"err", std::strerror(errno)}});
}

}  // namespace tarvel::api
