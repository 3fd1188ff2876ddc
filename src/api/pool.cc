/*
 * Runs this node's compute pool: a model server process whose layers are split over RPC workers,
 * here and on peers, plus the routes and scheduler tasks that start, stop and show it. A start
 * (poolStart) picks members, makes sure the local RPC worker runs (ensureRPC), opens one forwarder
 * listener per remote member and, inside a private network, a host-side bridge, then spawns the
 * model server and hands the run to a process watcher and a readiness watcher. All state lives in
 * one PoolMgr per Server, found through poolOf; its mu guards the worker and the current PoolRun,
 * and startMu keeps starts one at a time. A run becomes the head only after its process has
 * spawned, and poolStop swaps it out before ending its context and closing its listeners.
 */
#include "api/pool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>

#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/cluster_store.h"
#include "api/node_channel.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/http_client.h"
#include "base/netconn.h"
#include "base/privnet.h"
#include "base/process.h"
#include "nodelink/tunnel_dial.h"
#include "tnp/http.h"
#include "tunnel/conn.h"

namespace tarvel::api {

namespace {

// Bodies of POST /api/v1/cluster/pool are read up to 64 KiB.
constexpr std::size_t kStartBodyMax = 65536;
// Up to 100 tries, each a dial of at most 100 ms followed by a 100 ms sleep, so a new RPC worker
// is waited for about 20 s at most.
constexpr int kRPCWaitTries = 100;
constexpr auto kRPCWaitStep = std::chrono::milliseconds(100);
// The model server gets 900 s to answer /health with 200, probed every 500 ms, so up to 1800
// probes.
constexpr auto kReadyFor = std::chrono::seconds(900);
constexpr auto kReadyStep = std::chrono::milliseconds(500);
// Each peer's pool.stop during a DELETE gets its own 5 s, one peer after another.
constexpr auto kPeerStopLimit = std::chrono::seconds(5);
constexpr tnp::Priority kRPCPriority = 2;
// The message ensureRPC returns when no RPC worker program is configured; poolStart turns it into
// the no_worker task error.
constexpr std::string_view kNoWorker = "this node has no llama.cpp RPC worker";

using Listener = std::shared_ptr<base::TcpListener>;

// One start of the pool: its head and the handles behind it.
struct PoolRun {
  // Copied out under the pool lock for the view and the start's answer; the watchers update Ready
  // and Error on it.
  PoolHead head;
  // The address the hub uses for the model server: its own port, or the bridge's host port when a
  // private network is in use.
  std::string url;
  // The forwarder and bridge listeners; closing them makes their accept loops return.
  std::vector<Listener> lns;
  // The cancel of the run's context, which ends the readiness watcher and is passed to every
  // forwarder and bridge task.
  std::function<void()> stop;

  void closeListeners() {
    for (const Listener& l : lns) l->Close();
  }
};

}  // namespace

struct PoolMgr {
  // Held for the whole of poolStart, including the stop of the previous pool and the spawn, but
  // not by poolStop alone.
  std::mutex startMu;  // held across a start
  std::mutex mu;       // the pool lock
  std::shared_ptr<base::Process> rpcCmd;  // guarded by mu
  std::string rpcAddr;                    // guarded by mu
  // The current run; null before the first start, after poolStop and after a start that failed.
  std::shared_ptr<PoolRun> head;          // guarded by mu
  // The private network the RPC worker and the model server run in, made on first
  // need; none where the kernel refuses one (they then listen on the host's loopback).
  std::shared_ptr<base::PrivateNet> net;  // guarded by mu
  // Makes PrivateNet::Make run at most once per pool, so a refusal is logged once and later calls
  // get null.
  bool netTried = false;                  // guarded by mu
};

namespace {

// Each hub's pool, made on first use and dropped when the hub ends (closePool).
std::mutex poolsMu;
std::map<const Server*, std::shared_ptr<PoolMgr>> pools;  // guarded by poolsMu

// With make false, closePool can look without creating an entry; the returned shared_ptr keeps a
// PoolMgr alive for watchers even after closePool erases it from the map.
std::shared_ptr<PoolMgr> poolOf(Server& s, bool make = true) {
  std::lock_guard<std::mutex> l(poolsMu);
  auto it = pools.find(&s);
  if (it != pools.end()) return it->second;
  if (!make) return nullptr;
  return pools[&s] = std::make_shared<PoolMgr>();
}

// Without a private network, binds port 0 on the host, reads the port the kernel chose and closes
// the listener, leaving only the number for the program to bind.
base::Result<int> freePort(const std::shared_ptr<base::PrivateNet>& net) {
  if (net) return net->FreePort();
  TRY(std::unique_ptr<base::TcpListener> l, base::TcpListener::Listen(0));
  int port = l->port();
  l->Close();
  return port;
}

// The pool's private network, made on first need; call with the pool lock held.
std::shared_ptr<base::PrivateNet> netLocked(Server& s, PoolMgr& p) {
  if (!p.netTried) {
    p.netTried = true;
    base::Result<std::unique_ptr<base::PrivateNet>> made = base::PrivateNet::Make();
    if (made.ok())
      p.net = std::move(*made);
    else
      s.log.Warn("pool: no private network, the model programs listen on this host's loopback", {{"err", made.error()}});
  }
  // Null when Make failed; callers then use the host's loopback.
  return p.net;
}

std::shared_ptr<base::PrivateNet> netOf(Server& s, PoolMgr& p) {
  std::lock_guard<std::mutex> l(p.mu);
  return netLocked(s, p);
}

base::Result<base::NetConnPtr> dialLoopback(const std::shared_ptr<base::PrivateNet>& net, const base::Context& ctx,
                                            int port) {
  if (net) return net->Dial(ctx, port);
  return base::DialTcp(ctx, "127.0.0.1", port);
}

// Whether the loopback connection c came from a socket of this process: its far end's
// port is found among the host's TCP sockets and that socket among this process's
// descriptors.
bool fromThisProcess(const base::NetConn& c) {
  const std::string far = c.RemoteAddr(), near = c.LocalAddr();
  // Only IPv4 loopback on both ends can be checked; any other connection counts as foreign.
  if (!far.starts_with("127.0.0.1:") || !near.starts_with("127.0.0.1:")) return false;
  char want[32];
  // The wanted line has the client socket as local and the bridge end as remote, in the form
  // /proc/net/tcp uses, ports as four uppercase hex digits: far port 40000 and near port 5000 give
  // ports 9C40 and 1388.
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", std::atoi(far.c_str() + 10),
                std::atoi(near.c_str() + 10));
  std::ifstream tcp("/proc/net/tcp");
  std::string inode;
  for (std::string line; inode.empty() && std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, node;
    // Columns are read by position; the tenth is the socket's inode. The header line never equals
    // want.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    if (local + " " + remote == want) inode = node;
  }
  // No matching line, or an inode of 0, leaves nothing to look up among descriptors.
  if (inode.empty() || inode == "0") return false;
  const std::string link = "socket:[" + inode + "]";
  std::error_code ec;
  // A descriptor that is a socket links to socket:[inode]; a match means the client end is held by
  // this process. A directory that cannot be opened or a link that cannot be read simply finds no
  // match.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(e.path(), rec).string() == link) return true;
  }
  return false;
}

// Carries each connection this process makes to ln (on the host's loopback) to the model
// server's port inside the private network; connections of other processes are closed.
void poolBridge(Server& s, const base::Context& ctx, Listener ln, std::shared_ptr<base::PrivateNet> net, int port) {
  for (;;) {
    base::Result<base::NetConnPtr> accepted = ln->Accept();
    if (!accepted.ok()) return;
    // Connections from other processes are closed here, so only the hub itself reaches the model
    // server through the host port.
    if (!fromThisProcess(**accepted)) {
      (void)(*accepted)->Close();
      continue;
    }
    // Each connection gets its own task so a slow one does not hold up Accept; net is never null
    // here, since the bridge is only started with a private network.
    s.startTask("pool bridge", [ctx, net, port, local = *accepted] {
      base::Result<base::NetConnPtr> inside = net->Dial(ctx, port);
      if (!inside.ok()) {
        (void)local->Close();
        return;
      }
      tunnel::Pipe(*local, **inside);
    });
  }
}

// Goes through modelTag, so pool/tiny and pool/tiny:latest give the same tag and match one pool.
std::string tagOfPool(std::string_view model) { return modelTag("pool/" + std::string(model)); }

// The model server's log file in the temporary directory, open for writing; -1 when it
// cannot be made.
int openLog() {
  std::error_code ec;
  // mkostemps replaces the six X's and keeps the 4-character .log suffix; the file is left in
  // place after the model server ends.
  std::string path = (std::filesystem::temp_directory_path(ec) / "tarvel-pool-XXXXXX.log").string();
  if (ec) return -1;
  return ::mkostemps(path.data(), 4, O_CLOEXEC);
}

std::vector<pool::Member> poolMembers(Server& s) {
  ClusterMembership& c = *s.Cluster;
  const std::string self = c.Self();
  // Self starts with no name and 0 MB free and is filled from the member list and SelfResources;
  // chooseMembers decides who joins and with what share.
  pool::Member here{self, "", 0, 0};
  std::vector<pool::Candidate> peers;
  for (const ClusterMember& m : c.Members()) {
    if (m.ID == self) {
      here.Name = m.Name;
      continue;
    }
    std::optional<Resources> r = c.PeerResources(m.ID);
    // A peer counts as an RPC worker only if its reported capabilities include llama.rpc; a peer
    // with no resources reports 0 MB.
    bool rpc = r && std::find(r->Capabilities.begin(), r->Capabilities.end(), "llama.rpc") != r->Capabilities.end();
    peers.push_back({m.ID, m.Name, c.Status(m.ID), r.has_value(), rpc, r ? r->MemoryFreeMB : 0});
  }
  if (std::optional<Resources> r = c.SelfResources()) here.MemoryFreeMB = r->MemoryFreeMB;
  return pool::chooseMembers(here, peers);
}

// Carries each connection the model server makes on ln to the member's RPC worker.
void poolForward(Server& s, const base::Context& ctx, Listener ln, std::string node, std::string address) {
  for (;;) {
    base::Result<base::NetConnPtr> accepted = ln->Accept();
    if (!accepted.ok()) return;
    // Each connection opens its own peer stream, so one model server connection maps to one stream
    // to the peer's worker.
    s.startTask("pool forwarder", [&s, ctx, node, address, local = *accepted] {
      base::NetConnPtr remote;
      base::Result<tnp::StreamPtr> st = openPeerStream(s, ctx, node, "llama-rpc", kRPCPriority);
      base::Status failed = base::Ok();
      if (st.ok()) {
        remote = tnp::StreamNetConn(*st);
      } else if (st.error().message() == kNoTnp) {
        std::shared_ptr<cluster::Store> store = clusterStore(s);
        if (!store) {
          failed = base::Error("not in a home with other nodes");
        } else if (base::Result<tunnel::ConnPtr> t = nodelink::dialTunnel(ctx, *store, address, "llama-rpc"); t.ok()) {
          remote = *t;
        } else {
          failed = t.error();
        }
      } else {
        failed = st.error();
      }
      if (!remote) {
        s.log.Warn("pool: tunnel failed", {{"node", address}, {"err", failed.error()}});
        (void)local->Close();
        return;
      }
      tunnel::Pipe(*local, *remote);
    });
  }
}

void watchProcess(std::shared_ptr<PoolMgr> mgr, std::shared_ptr<PoolRun> run, std::shared_ptr<base::Process> proc,
                  base::Context ctx) {
  base::ExitStatus st = proc->Wait(ctx);
  PoolMgr& p = *mgr;
  {
    std::lock_guard<std::mutex> l(p.mu);
    // Only the current head is marked: a run already swapped out by poolStop gets no error, and an
    // error already set is kept.
    if (p.head == run) {
      run->head.Ready = false;
      if (run->head.Error.empty()) {
        base::Status err = base::ExitError(st);
        // A clean exit reads stopped; a failing one, such as a kill by signal, gives the model
        // stopped: and the reason.
        run->head.Error = err.ok() ? "stopped" : "the model stopped: " + err.error().message();
      }
    }
  }
  // Ending the context and closing the listeners also ends this run's readiness watcher,
  // forwarders and bridge.
  run->stop();
  run->closeListeners();
}

void watchReady(Server& s, std::shared_ptr<PoolMgr> mgr, std::shared_ptr<PoolRun> run, base::Context ctx) {
  base::HttpClientPtr http = base::NewHttpClient();
  const auto until = std::chrono::steady_clock::now() + kReadyFor;
  while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
    base::HttpRequest req;
    req.url = run->url + "/health";
    base::Result<base::HttpResponse> got = http->Do(ctx, req);
    // A failed request or any status but 200 is retried after 500 ms; a server that never answers
    // leaves the pool not ready with no error.
    if (got.ok() && got->status == 200) {
      {
        std::lock_guard<std::mutex> l(mgr->mu);
        // Set under the pool lock because poolCapabilities and poolURL read Ready under it.
        run->head.Ready = true;
      }
      s.log.Info("pool: ready", {{"model", run->head.Model}});
      return;
    }
    ctx.WaitFor(kReadyStep);
  }
}

// A pool that failed to start: its context ended, its listeners closed.
base::Error abandon(PoolRun& run, base::Error e) {
  // Used for every failure after the run's context exists; forwarders already started end with
  // their listeners.
  run.stop();
  run.closeListeners();
  return e;
}

struct PoolWorker {
  std::string Node;
  std::string Name;
  std::int64_t MemoryFreeMB = 0;
};
void jsonFields(base::JsonRecord& r, PoolWorker& v) {
  r.Name("api.poolWorker").Field("node", v.Node).Field("name", v.Name).Field("memoryFreeMB", v.MemoryFreeMB);
}
struct PoolRunning {
  std::string Model;
  std::string Node;
};
void jsonFields(base::JsonRecord& r, PoolRunning& v) {
  r.Name("api.poolRunning").Field("model", v.Model).Field("node", v.Node);
}
struct PoolView {
  // A model name mapped to the names of members holding its gguf file.
  std::map<std::string, std::vector<std::string>> Models;
  std::vector<PoolWorker> Workers;
  // Pools that members, this one included, report as ready.
  std::vector<PoolRunning> Running;
  // Omitted from the JSON when no pool exists here.
  std::optional<PoolHead> Here;
};
void jsonFields(base::JsonRecord& r, PoolView& v) {
  r.Name("api.poolView")
      .Field("models", v.Models)
      .Field("workers", v.Workers)
      .Field("running", v.Running)
      .Field("here", v.Here, base::kJsonOmitEmpty);
}
struct PoolStarted {
  std::string Node;
  PoolHead Pool;
};
void jsonFields(base::JsonRecord& r, PoolStarted& v) { r.Name("api.poolStarted").Field("node", v.Node).Field("pool", v.Pool); }

PoolView poolView(Server& s) {
  PoolView v;
  if (s.Cluster) {
    const std::string self = s.Cluster->Self();
    for (const ClusterMember& m : s.Cluster->Members()) {
      std::optional<Resources> r;
      if (m.ID == self) {
        // This node's entry uses its live capabilities rather than the cluster's report, so a pool
        // that just became ready shows at once.
        r = Resources{};
        r->Capabilities = poolCapabilities(s);
        if (std::optional<Resources> own = s.Cluster->SelfResources()) r->MemoryFreeMB = own->MemoryFreeMB;
      } else {
        r = s.Cluster->PeerResources(m.ID);
      }
      // Members with unknown resources are left out of every list.
      if (!r) continue;
      for (const std::string& c : r->Capabilities) {
        // gguf: is 5 characters and model:pool/ is 11; a reported model:pool/tiny:latest lists as
        // tiny, and :latest is 7 characters.
        if (c.starts_with("gguf:")) {
          v.Models[c.substr(5)].push_back(m.Name);
        } else if (c == "llama.rpc") {
          v.Workers.push_back({m.ID, m.Name, r->MemoryFreeMB});
        } else if (c.starts_with("model:pool/")) {
          std::string model = c.substr(11);
          if (model.ends_with(":latest")) model.resize(model.size() - 7);
          v.Running.push_back({model, m.Name});
        }
      }
    }
  }
  std::shared_ptr<PoolMgr> p = poolOf(s);
  std::lock_guard<std::mutex> l(p->mu);
  // Copied under the lock so the answer does not race the watchers.
  if (p->head) v.Here = p->head->head;
  return v;
}

// The workload of a pool task: an interactive AI task that may run on any node.
sched::Workload poolWorkload(std::string id) {
  sched::Workload w;
  w.ID = std::move(id);
  w.Kind = "ai";
  w.Class = "INTERACTIVE";
  w.Migration = "STATELESS";
  w.Scope = "ANY";
  return w;
}

void poolGet(Server& s, base::ResponseWriter& w, base::Request&) { writeJSON(w, 200, poolView(s)); }

void poolStartRoute(Server& s, base::ResponseWriter& w, base::Request& req) {
  PoolStartTask t;
  // The body must decode and name a valid model before the cluster is checked, so a bad name
  // answers 400 even without a cluster.
  if (!readBodyN(req, t, kStartBodyMax).ok() || !pool::validModel(t.Model)) {
    writeError(w, 400, "bad_request", "which model");
    return;
  }
  if (!s.Cluster) {
    writeError(w, 409, "unavailable", "not available on this edition");
    return;
  }
  PoolStarted out;
  // runTask schedules pool.start onto a node with the model's file and a model server (see
  // poolTaskDefs) and returns that node's ID; task errors keep their code with 409, other failures
  // answer 503.
  base::Result<std::string> node = runTask(s, req.ctx, "pool.start", t, out.Pool);
  if (!node.ok()) {
    if (isTaskError(node.error()))
      writeError(w, 409, node.error().code(), node.error().message());
    else
      writeError(w, 503, "unavailable", node.error().message());
    return;
  }
  out.Node = *node;
  writeJSON(w, 200, out);
}

void poolStopRoute(Server& s, base::ResponseWriter& w, base::Request& req) {
  poolStop(s);
  // Stops here first, then asks each peer in turn with its own 5 s limit; peer failures are
  // ignored and the answer is always 200.
  if (s.Cluster && !s.Cluster->Standalone())
    for (const ClusterMember& peer : s.Cluster->Peers()) {
      auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPeerStopLimit);
      (void)remoteTask(s, ctx, peer.URL, "pool.stop", "{}");
      cancel();
    }
  writeTrue(w, 200, "stopped");
}

}  // namespace

void jsonFields(base::JsonRecord& r, PoolHead& v) {
  r.Name("api.poolHead")
      .Field("model", v.Model)
      .Field("members", v.Members)
      .Field("started", v.Started)
      .Field("ready", v.Ready)
      .Field("error", v.Error, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, PoolStartTask& v) { r.Name("api.poolStartTask").Field("model", v.Model); }

std::vector<std::string> poolCapabilities(Server& s) {
  std::vector<std::string> caps;
  if (!pool::envPath(pool::kRPCServer).empty()) caps.push_back("llama.rpc");
  if (!pool::envPath(pool::kModelServer).empty()) {
    caps.push_back("llama.server");
    // Model files are offered only when a model server program is configured.
    for (const auto& [name, path] : pool::ggufModels(pool::envPath(pool::kGGUFDir))) caps.push_back("gguf:" + name);
  }
  {
    std::shared_ptr<PoolMgr> p = poolOf(s);
    std::lock_guard<std::mutex> l(p->mu);
    // The model tag appears only while the head is ready, which is how chat tasks for pool/<model>
    // find this node.
    if (p->head && p->head->head.Ready) caps.push_back("model:" + tagOfPool(p->head->head.Model));
  }
  std::sort(caps.begin(), caps.end());
  return caps;
}

std::string poolURL(Server& s, std::string_view model) {
  PoolMgr& p = *poolOf(s);
  std::lock_guard<std::mutex> l(p.mu);
  // The caller's name is tagged the same way, so pool/tiny:latest matches a pool of tiny but a
  // bare tiny does not.
  if (!p.head || !p.head->head.Ready || tagOfPool(p.head->head.Model) != modelTag(model)) return "";
  return p.head->url;
}

base::Result<base::NetConnPtr> dialPoolWorker(Server& s, const base::Context& ctx, std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  int port = 0;
  if (colon == std::string_view::npos || addr.substr(0, colon) != "127.0.0.1" ||
      std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port).ec != std::errc())
    return base::Error("bad RPC worker address");
  std::shared_ptr<base::PrivateNet> net;
  {
    std::shared_ptr<PoolMgr> p = poolOf(s);
    std::lock_guard<std::mutex> l(p->mu);
    net = p->net;
  }
  return dialLoopback(net, ctx, port);
}

base::Result<std::string> ensureRPC(Server& s) {
  PoolMgr& p = *poolOf(s);
  std::lock_guard<std::mutex> l(p.mu);
  // A recorded worker is reused; the watcher below clears it once its process ends, so the next
  // call starts a new one.
  if (p.rpcCmd) return p.rpcAddr;
  const std::string program = pool::envPath(pool::kRPCServer);
  if (program.empty()) return base::Error(std::string(kNoWorker));
  // The worker joins the same private network as the model server, so both reach each other on its
  // loopback.
  std::shared_ptr<base::PrivateNet> net = netLocked(s, p);
  TRY(int port, freePort(net));
  base::SpawnOptions o;
  o.argv = {program};
  for (std::string& a : pool::workerArgs(port)) o.argv.push_back(std::move(a));
  if (net) o.join_namespaces = net->namespaces();
  TRY(base::ProcessPtr proc, base::Process::Spawn(o));
  std::shared_ptr<base::Process> cmd = std::move(proc);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The loop ends on the first successful dial, when the process has exited, or when the tries run
  // out.
  for (int i = 0; i < kRPCWaitTries; ++i) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRPCWaitStep);
    base::Result<base::NetConnPtr> c = dialLoopback(net, ctx, port);
    cancel();
    if (c.ok()) {
      (void)(*c)->Close();
      break;
    }
    if (cmd->Exited()) break;
    std::this_thread::sleep_for(kRPCWaitStep);
  }
  // The worker is recorded whichever way the loop ended, all while the pool lock is held.
  p.rpcCmd = cmd;
  p.rpcAddr = addr;
  s.startTask("pool worker watcher", [mgr = poolOf(s), cmd] {
    cmd->Wait();
    std::lock_guard<std::mutex> l(mgr->mu);
    // The comparison keeps a worker started after this one from being cleared by this watcher.
    if (mgr->rpcCmd == cmd) {
      mgr->rpcCmd.reset();
      mgr->rpcAddr.clear();
    }
  });
  s.log.Info("pool: RPC worker started", {{"addr", addr}});
  return addr;
}

base::Result<PoolHead> poolStart(Server& s, std::string_view model) {
  const std::string server = pool::envPath(pool::kModelServer);
  std::map<std::string, std::string> models = pool::ggufModels(pool::envPath(pool::kGGUFDir));
  auto file = models.find(std::string(model));
  // The model file is checked before the cluster, so a node without it answers no_model.
  if (server.empty() || file == models.end())
    return taskError("no_model", "this node does not have " + std::string(model));
  if (!s.Cluster) return base::Error("not available on this edition");
  PoolMgr& p = *poolOf(s);
  // One start at a time: a second start of the same model answers the first's pool.
  std::lock_guard<std::mutex> serial(p.startMu);
  {
    std::lock_guard<std::mutex> l(p.mu);
    // A pool whose Error is set, or of another model, falls through and is replaced.
    if (p.head && p.head->head.Model == model && p.head->head.Error.empty()) return p.head->head;
  }
  // The old pool is stopped before any new handle is made, so a start that then fails leaves no
  // pool at all.
  poolStop(s);
  std::shared_ptr<base::PrivateNet> net = netOf(s, p);
  auto run = std::make_shared<PoolRun>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  run->stop = cancel;
  run->head.Model = std::string(model);
  run->head.Members = poolMembers(s);
  run->head.Started = s.wallNow();
  std::vector<std::string> workers, shares;
  // workers and shares are filled in member order, index for index; this node's member uses its
  // own RPC worker directly.
  for (const pool::Member& m : run->head.Members) {
    if (m.Node == s.Cluster->Self()) {
      base::Result<std::string> addr = ensureRPC(s);
      // Failure of this node's worker becomes the task error no_worker.
      if (!addr.ok()) return abandon(*run, taskError("no_worker", addr.error().message()));
      workers.push_back(*addr);
    } else {
      // A remote member gets a listener inside the private network when there is one, so the model
      // server reaches it there; its forwarder carries those connections to the peer.
      base::Result<std::unique_ptr<base::TcpListener>> ln = net ? net->Listen(0) : base::TcpListener::Listen(0);
      if (!ln.ok()) return abandon(*run, ln.error());
      Listener shared = std::move(*ln);
      run->lns.push_back(shared);
      workers.push_back("127.0.0.1:" + std::to_string(shared->port()));
      s.startTask("pool forward", [&s, ctx = ctx, shared, node = m.Node, address = s.Cluster->NodeURL(m.Node)] {
        poolForward(s, ctx, shared, node, address);
      });
    }
    shares.push_back(pool::shareText(m.Share));
  }
  // The model server's port is chosen now and bound by the program when it starts.
  base::Result<int> port = freePort(net);
  if (!port.ok()) return abandon(*run, port.error());
  run->url = "http://127.0.0.1:" + std::to_string(*port);
  if (net) {
    // The hub's own requests to the model server come through a bridge on the host.
    base::Result<std::unique_ptr<base::TcpListener>> ln = base::TcpListener::Listen(0);
    if (!ln.ok()) return abandon(*run, ln.error());
    Listener bridge = std::move(*ln);
    run->lns.push_back(bridge);
    run->url = "http://127.0.0.1:" + std::to_string(bridge->port());
    // The bridge accepts on the host and dials the model server's port inside the network.
    s.startTask("pool bridge", [&s, ctx = ctx, bridge, net, port = *port] { poolBridge(s, ctx, bridge, net, port); });
  }
  base::SpawnOptions o;
  o.argv = {server};
  for (std::string& a : pool::serverArgs(file->second, *port, workers, shares)) o.argv.push_back(std::move(a));
  if (net) o.join_namespaces = net->namespaces();
  // When no log file can be made the model server is spawned without one.
  int logFd = openLog();
  if (logFd >= 0) {
    o.out = base::Stdio::Descriptor(logFd);
    o.err_to_out = true;
  }
  base::Result<base::ProcessPtr> proc = base::Process::Spawn(o);
  // The parent's copy of the log descriptor is closed after the spawn, whether or not it
  // succeeded.
  if (logFd >= 0) ::close(logFd);
  if (!proc.ok()) return abandon(*run, proc.error());
  std::shared_ptr<base::Process> cmd = std::move(*proc);
  PoolHead out;
  {
    std::lock_guard<std::mutex> l(p.mu);
    // Published only now, after the spawn, so a failed start never appears as the head.
    p.head = run;
    out = run->head;
  }
  s.log.Info("pool: starting", {{"model", run->head.Model}, {"members", static_cast<std::int64_t>(out.Members.size())}});
  std::shared_ptr<PoolMgr> mgr = poolOf(s);
  // Both watchers share the run's context; the process watcher's stop also ends the readiness
  // watcher.
  s.startTask("pool process watcher", [mgr, run, cmd, ctx = ctx] { watchProcess(mgr, run, cmd, ctx); });
  s.startTask("pool readiness watcher", [&s, mgr, run, ctx = ctx] { watchReady(s, mgr, run, ctx); });
  return out;
}

void poolStop(Server& s) {
  std::shared_ptr<PoolRun> run;
  {
    std::shared_ptr<PoolMgr> p = poolOf(s);
    std::lock_guard<std::mutex> l(p->mu);
    // The head is taken out under the lock; the run is stopped after the lock is released.
    run.swap(p->head);
  }
  if (!run) return;
  run->stop();
  run->closeListeners();
}

void closePool(Server& s) {
  // Returns without creating a pool for a hub that never used one.
  if (!poolOf(s, false)) return;
  poolStop(s);
  std::shared_ptr<base::Process> worker;
  {
    std::shared_ptr<PoolMgr> p = poolOf(s);
    std::lock_guard<std::mutex> l(p->mu);
    worker = p->rpcCmd;
  }
  // Terminate runs outside the lock; the worker watcher then finds rpcCmd still pointing at it and
  // clears it.
  if (worker) worker->Terminate();
  std::lock_guard<std::mutex> l(poolsMu);
  pools.erase(&s);
}

void poolTaskDefs(Server& s, TaskDefs& defs) {
  // The first function gives the scheduler the workload: pool.start needs a node with gguf:<model>
  // and llama.server. Decode errors are ignored, leaving Model empty.
  defs["pool.start"] = TaskDef{[](std::string_view payload) {
                                 PoolStartTask t;
                                 (void)base::DecodeJson(payload, t);
                                 sched::Workload w = poolWorkload("task:pool.start");
                                 w.Hardware = {"gguf:" + t.Model, "llama.server"};
                                 return w;
                               },
                               [&s](const base::Context&, std::string_view payload) -> base::Result<std::string> {
                                 PoolStartTask t;
                                 (void)base::DecodeJson(payload, t);
                                 // The head is returned as JSON for the caller to decode into its
                                 // answer.
                                 TRY(PoolHead head, poolStart(s, t.Model));
                                 return base::ToJson(head);
                               }};
  // pool.stop may run on any node and always answers stopped.
  defs["pool.stop"] = TaskDef{[](std::string_view) { return poolWorkload("task:pool.stop"); },
                              [&s](const base::Context&, std::string_view) -> base::Result<std::string> {
                                poolStop(s);
                                return std::string(R"({"stopped":true})");
                              }};
}

void routePool(Router& r, Server& s) {
  // Installed only when no poolURL is set yet, so chat routing can ask this pool for a model's
  // address.
  if (!s.poolURL) s.poolURL = [&s](std::string_view model) { return poolURL(s, model); };
  auto admin = [&s](RouteFn fn) { return guardedRoute(s, auth::kScopeAdmin, fn); };
  auto write = [&s](RouteFn fn) {
    // Writes need the admin scope and a writable hub; reads need admin only.
    return s.need(auth::kScopeAdmin, writable(s, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); }));
  };
  r.Handle("GET /api/v1/cluster/pool", admin(poolGet));
  r.Handle("POST /api/v1/cluster/pool", write(poolStartRoute));
  r.Handle("DELETE /api/v1/cluster/pool", write(poolStopRoute));
}

}  // namespace tarvel::api
