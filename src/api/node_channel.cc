// The tunnel route, the tunnel set and the peer links (node_channel.h).
#include "api/node_channel.h"
#include "api/homesync.h"
#include "api/takeover.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "api/cluster_store.h"
#include "api/federation.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/netconn.h"
#include "base/process.h"
#include "nodelink/tunnel_dial.h"
#include "nodelink/wire.h"
#include "tnp/http.h"
#include "tunnel/conn.h"

namespace tarvel::api {

namespace {

using Steady = std::chrono::steady_clock;

// How long a 404 from a peer's tunnel route makes peerSession answer kNoTnp at once instead of
// dialling again.
constexpr auto kRefusalMemory = std::chrono::seconds(60);
// Bounds each TCP connect that dialPeer makes, within whatever time the caller's context has left.
constexpr auto kDialTimeout = std::chrono::seconds(10);
// Bounds the connect to the local RPC worker; dialRPC starts it from a background context, so the
// caller's request ending does not cut it short.
constexpr auto kRPCConnectTimeout = std::chrono::seconds(5);
// The cap on round-trip entries in peerRTTs; the check uses the output map's size, which includes
// the data node once it has been added.
constexpr std::size_t kRTTNodes = 8;
// A node that has just joined dials the others at once, often a moment before the node
// that adopted it has recorded it; until then that node refuses the tunnel with 401.
// Such a refusal is dialled again this often, this many times.
constexpr auto kRefusedRedial = std::chrono::milliseconds(200);
// Counted by dialPeer after the first attempt: up to 6 dials in all, with 5 waits of
// kRefusedRedial (about one second) between them.
constexpr int kRefusedRedials = 5;

// Fires once when a dial ends.
struct DialSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true only. Each dial in peerSession makes a fresh signal, so a signal is
  // never reset.
  bool done = false;
  // Sets done under the lock before notifying, so a waiter that checks done after this cannot miss
  // it.
  void fire() {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  }
  // False when ctx ended first.
  bool wait(const base::Context& ctx) {
    // The condition variable is not woken when ctx ends, so the loop polls every 20 ms. A cancel
    // is seen within about that long, and a signal that has already fired returns true at once.
    std::unique_lock<std::mutex> l(mu);
    while (!done) {
      if (ctx.Done()) return false;
      cv.wait_for(l, std::chrono::milliseconds(20));
    }
    return true;
  }
};

// A session counts only when it is non-null and has no error. A dead one can stay in byNode until
// servePeer's cleanup or a later registration replaces it.
bool live(const tnp::SessionPtr& s) { return s && s->Err().ok(); }

// Accepted and dialled peer sessions get the same keep-alive, taken from the server.
tnp::Config peerConfig(const Server& s) { return tnp::Config{.keep_alive = s.peerKeepAlive}; }

}  // namespace

// Per-server state of the links, created lazily by Server::nodeChannel. Each group of maps has its
// own mutex, and none of them is held while dialling or serving.
struct NodeChannel {
  // The open tunnels of each node.
  struct Tunnels {
    std::mutex mu;
    // A node may hold several tunnels at once. The set is keyed by connection, so adding the same
    // one twice keeps one entry.
    std::map<std::string, std::set<base::NetConnPtr>> m;  // guarded by mu
  } tunnels;

  // The peer links.
  struct Peers {
    std::mutex mu;
    // The preferred session for each node. It may point at a dead session, so readers check live()
    // before using it.
    std::map<std::string, tnp::SessionPtr> byNode;                    // guarded by mu
    // Every registered session, keyed by raw pointer and holding the owning pointer and the node
    // id. servePeer picks a replacement preferred session from here, and closeSessions closes
    // every entry.
    std::map<tnp::Session*, std::pair<tnp::SessionPtr, std::string>> all;  // guarded by mu
    // At most one dial per node is in flight. Other callers wait on its signal and then look
    // again.
    std::map<std::string, std::shared_ptr<DialSignal>> dialing;       // guarded by mu
    // When the node's tunnel route last answered 404. peerSession ignores entries older than
    // kRefusalMemory rather than erasing them.
    std::map<std::string, Steady::time_point> refused;                // guarded by mu
    // The last measured round trip to the data node in ms, kept after its link drops. It is 0
    // until first measured.
    std::int64_t dataRTT = 0;                                          // guarded by mu
  } peers;

  // Other nodes' devices and the device paths, made on first use.
  std::mutex fedMu;
  std::unique_ptr<DeviceFederation> fed;  // set once under fedMu, then kept

  // The home-file replication (homesync.h), set once before serving.
  std::shared_ptr<HomeSync> homeSync;

  // The takeover's witness, copy status and restart (takeover.h), made on first use.
  std::once_flag takeoverOnce;
  std::shared_ptr<Takeover> takeover;  // set once under takeoverOnce
};

NodeChannel& Server::nodeChannel() {
  // call_once makes concurrent first callers share a single channel.
  std::call_once(channelOnce_, [this] { channel_ = std::make_shared<NodeChannel>(); });
  return *channel_;
}

// Returns the slot itself so the caller can install the replication before serving.
std::shared_ptr<HomeSync>& homeSyncSlot(Server& s) { return s.nodeChannel().homeSync; }

Takeover& takeoverOf(Server& s) {
  NodeChannel& c = s.nodeChannel();
  // Creation goes through call_once, so concurrent first callers get the same instance.
  std::call_once(c.takeoverOnce, [&c] { c.takeover = std::make_shared<Takeover>(); });
  return *c.takeover;
}

DeviceFederation& deviceFederation(Server& s) {
  NodeChannel& c = s.nodeChannel();
  // fedMu is held only while looking up or creating the federation; callers use the returned
  // reference after the lock is released.
  std::lock_guard<std::mutex> l(c.fedMu);
  // The federation is built with the server on the first call only.
  if (!c.fed) c.fed = std::make_unique<DeviceFederation>(s);
  return *c.fed;
}

namespace {

// Called by nodeTunnel once the encrypted connection exists, under the node id the signature
// verified.
void addTunnel(NodeChannel& c, const std::string& node, const base::NetConnPtr& conn) {
  std::lock_guard<std::mutex> l(c.tunnels.mu);
  c.tunnels.m[node].insert(conn);
}

// Leaves an empty set behind when the last tunnel goes; openTunnels skips such sets.
void removeTunnel(NodeChannel& c, const std::string& node, const base::NetConnPtr& conn) {
  std::lock_guard<std::mutex> l(c.tunnels.mu);
  auto it = c.tunnels.m.find(node);
  if (it != c.tunnels.m.end()) it->second.erase(conn);
}

// Closes the connection of every tunnel of node (of every node for ""); the entries
// stay for their handlers to remove.
int cutTunnels(NodeChannel& c, std::string_view node) {
  // Closing under the lock makes each tunnel's handler return from Pipe or servePeer; that handler
  // then removes its own entry. Returns the number of connections closed.
  std::lock_guard<std::mutex> l(c.tunnels.mu);
  int n = 0;
  for (auto& [id, conns] : c.tunnels.m) {
    if (!node.empty() && id != node) continue;
    for (const base::NetConnPtr& conn : conns) {
      (void)conn->Close();
      n++;
    }
  }
  return n;
}

// A connection to the RPC worker at addr within kRPCConnectTimeout.
base::Result<base::NetConnPtr> dialRPC(Server& s, std::string_view addr) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRPCConnectTimeout);
  base::Result<base::NetConnPtr> c = dialPoolWorker(s, ctx, addr);
  // Releases the timeout as soon as the connect finishes, whether or not it succeeded.
  cancel();
  return c;
}

// The host (with port) and the request target of an absolute URL.
std::pair<std::string, std::string> splitURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::size_t slash = rest.find_first_of("/?#");
  std::string host(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (std::size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  // A query straight after the host ("h?q") becomes "/?q".
  if (target.empty() || target[0] != '/') target = "/" + target;
  return {host, target};
}

}  // namespace

// Lists only nodes with at least one open tunnel, so empty sets left by removeTunnel do not show.
std::map<std::string, int> openTunnels(Server& s) {
  NodeChannel& c = s.nodeChannel();
  std::lock_guard<std::mutex> l(c.tunnels.mu);
  std::map<std::string, int> out;
  for (const auto& [id, conns] : c.tunnels.m)
    if (!conns.empty()) out[id] = static_cast<int>(conns.size());
  return out;
}

// --- the tunnel route ---

void nodeTunnel(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string service = req.PathValue("service");
  // "llama-rpc" is always routed here, though ensureRPC may still fail. "tnp" answers 404 while
  // the node protocol is off, which the dialling side remembers as a refusal.
  if (service != "llama-rpc" && !(service == "tnp" && !s.tnpOff)) {
    writeError(w, 404, "not_found", "no such service");
    return;
  }
  // The claimed id is believed only after Verify below accepts the signature for it.
  const std::string claimed = req.headers.Get("X-Tarvel-Node");
  const std::string nonceHex = req.headers.Get(nodelink::kTunnelNonceHeader);
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  base::Result<std::string> nonce = base::HexDecode(nonceHex);
  // Admission needs a nonce that decodes to exactly kTunnelNonceSize bytes, a cluster store, and a
  // valid signature by the claimed node over the time and the tunnel message. A missing store
  // therefore also ends in 401.
  bool ok = nonce.ok() && nonce->size() == nodelink::kTunnelNonceSize && store &&
            store->Verify(claimed, req.headers.Get("X-Tarvel-Time"), req.headers.Get("X-Tarvel-Sig"),
                          nodelink::tunnelMessage(service, nonceHex))
                .ok();
  if (!ok) {
    // The refusal is logged with the client address, the service and the claimed id when a
    // security log exists.
    if (std::shared_ptr<cluster::SecurityLog> sec = clusterSecurity(s))
      sec->securityRefusal("tunnel_refused", clientIP(s, req), {{"service", service}, {"claimed", claimed}});
    writeError(w, 401, "bad_signature", "only nodes of this home can open a tunnel");
    return;
  }
  base::NetConnPtr rpc;
  // The RPC worker is connected before the HTTP connection is taken over, so a failure can still
  // be answered with a normal 503.
  if (service == "llama-rpc") {
    base::Result<std::string> addr = ensureRPC(s);
    if (!addr.ok()) {
      writeError(w, 503, "unavailable", addr.error().message());
      return;
    }
    base::Result<base::NetConnPtr> c = dialRPC(s, *addr);
    if (!c.ok()) {
      writeError(w, 503, "unavailable", "the RPC worker is not answering");
      return;
    }
    rpc = *c;
  }
  // The keys come from both nonces. If the random bytes fail, keys stays empty and the request
  // gets a 503.
  base::Result<std::string> serverNonce = base::RandomBytes(nodelink::kTunnelNonceSize);
  std::optional<nodelink::TunnelKeys> keys;
  if (serverNonce.ok()) keys = nodelink::tunnelKeys(*store, service, *nonce, *serverNonce);
  // Used on every failure path after this point, since rpc may already hold an open worker
  // connection.
  auto closeRPC = [&rpc] {
    if (rpc) (void)rpc->Close();
  };
  if (!keys) {
    closeRPC();
    writeError(w, 503, "unavailable", "cannot open a tunnel here");
    return;
  }
  // After TakeOver the raw connection belongs to this handler. A 503 is written only if nothing
  // was sent before the takeover failed.
  base::Result<base::TakenConn> taken = w.TakeOver();
  if (!taken.ok()) {
    closeRPC();
    if (w.status() == 0) writeError(w, 503, "unavailable", "cannot open a tunnel here");
    return;
  }
  base::NetConnPtr raw = taken->conn;
  // The answer carrying the server nonce goes in clear on the raw connection, before the encrypted
  // layer starts.
  if (!raw->Write(nodelink::tunnelAnswer(base::HexEncode(*serverNonce))).ok()) {
    (void)raw->Close();
    closeRPC();
    return;
  }
  // Clears any deadline on the raw connection, since a tunnel stays open far longer than a
  // request.
  raw->SetDeadline(std::nullopt);
  // This end writes with serverToClient and reads with clientToServer. Bytes already buffered past
  // the request are handed to the tunnel so none are lost.
  base::Result<tunnel::ConnPtr> conn =
      tunnel::Conn::New(raw, std::move(taken->buffered), keys->serverToClient, keys->clientToServer);
  if (!conn.ok()) {
    (void)raw->Close();
    closeRPC();
    return;
  }
  base::NetConnPtr tun = *conn;
  NodeChannel& c = s.nodeChannel();
  addTunnel(c, claimed, tun);
  // The server's end (or the client's going away) cuts the tunnel.
  base::Context::CallbackId cb = req.ctx.OnDone([tun] { (void)tun->Close(); });
  if (service == "tnp") {
    // The accepting side passes 2 where dialPeer passes 1.
    tnp::SessionPtr session = tnp::Session::New(tun, peerConfig(s), 2);
    // dialled is false, so this accepted session becomes the claimed node's preferred one. The
    // call blocks until the session ends.
    servePeer(s, session, claimed, false);
  } else {
    // Blocks until either side of the pipe ends.
    tunnel::Pipe(*tun, *rpc);
  }
  // The callback is dropped before the tunnel is closed and taken out of the tunnel set.
  req.ctx.RemoveCallback(cb);
  (void)tun->Close();
  removeTunnel(c, claimed, tun);
}

void tunnelRoute(Router& r, Server& s) {
  // nodeTunnel does its own signature check, and the route is registered without the permission
  // wrapper.
  r.Handle("GET /api/v1/node/tunnel/{service}",
           [&s](base::ResponseWriter& w, base::Request& req) { nodeTunnel(s, w, req); });
}

// --- peer links ---

namespace {

base::Result<tnp::SessionPtr> dialPeer(Server& s, const base::Context& ctx, const std::string& node) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  // Without a store there are no members to reach, so the answer is kNoTnp.
  if (!store) return base::Error(std::string(kNoTnp));
  std::string url = store->NodeURL(node);
  if (url.empty()) return base::Error(std::string(kNoAddress));
  nodelink::TunnelDialOptions o;
  // Every TCP connect made while dialling the tunnel gets its own kDialTimeout under c.
  o.dial = [](const base::Context& c, const std::string& host, int port) -> base::Result<base::NetConnPtr> {
    auto [dialCtx, cancel] = base::Context::WithTimeout(c, kDialTimeout);
    base::Result<base::NetConnPtr> conn = base::DialTcp(dialCtx, host, port);
    cancel();
    return conn;
  };
  for (int redials = 0;; ++redials) {
    base::Result<tunnel::ConnPtr> tun = nodelink::dialTunnel(ctx, *store, url, "tnp", o);
    if (tun.ok()) return tnp::Session::New(*tun, peerConfig(s), 1);
    // Only a 401 is dialled again. Any other error, the last redial, or ctx ending during the wait
    // returns the error, so a 404 reaches peerSession unchanged.
    if (tun.error().status() != 401 || redials == kRefusedRedials || !ctx.WaitFor(kRefusedRedial)) return tun.error();
  }
}

}  // namespace

base::Result<tnp::SessionPtr> peerSession(Server& s, const base::Context& ctx, std::string_view nodeID) {
  if (s.tnpOff) return base::Error(std::string(kNoTnp));
  const std::string node(nodeID);
  NodeChannel::Peers& p = s.nodeChannel().peers;
  for (;;) {
    std::shared_ptr<DialSignal> wait;
    std::shared_ptr<DialSignal> mine;
    {
      std::lock_guard<std::mutex> l(p.mu);
      // A live preferred session is returned without any dialling.
      if (auto it = p.byNode.find(node); it != p.byNode.end() && live(it->second)) return it->second;
      // A peer whose route answered 404 within kRefusalMemory gets kNoTnp again without a dial.
      if (auto it = p.refused.find(node); it != p.refused.end() && Steady::now() - it->second < kRefusalMemory)
        return base::Error(std::string(kNoTnp));
      // The first caller for a node registers its own signal and dials; later callers wait on that
      // signal.
      if (auto it = p.dialing.find(node); it != p.dialing.end()) {
        wait = it->second;
      } else {
        mine = std::make_shared<DialSignal>();
        p.dialing[node] = mine;
      }
    }
    // A waiter does not take the dialler's result; it loops and checks the maps again. After a
    // failed non-404 dial it may become the next dialler, and after a 404 it finds the refusal.
    if (wait) {
      if (!wait->wait(ctx)) return ctx.Err().error();
      continue;
    }
    // The dial runs with no lock held.
    base::Result<tnp::SessionPtr> dialled = dialPeer(s, ctx, node);
    {
      std::lock_guard<std::mutex> l(p.mu);
      // The dialing entry is cleared and any refusal recorded before the signal fires, so woken
      // waiters see the outcome.
      p.dialing.erase(node);
      if (!dialled.ok() && dialled.error().status() == 404) p.refused[node] = Steady::now();
    }
    mine->fire();
    if (!dialled.ok()) {
      // A 404 becomes kNoTnp, which NodeClient treats as "send through plain".
      if (dialled.error().status() == 404) return base::Error(std::string(kNoTnp));
      return dialled.error();
    }
    tnp::SessionPtr session = *dialled;
    // Registered before the task starts, so the next caller finds it.
    {
      std::lock_guard<std::mutex> l(p.mu);
      // A live preferred session, such as one the peer opened meanwhile, is not replaced.
      // servePeer registers the same session again with the same effect.
      p.all[session.get()] = {session, node};
      auto it = p.byNode.find(node);
      if (it == p.byNode.end() || !live(it->second)) p.byNode[node] = session;
    }
    // The task holds the session by value, keeping it alive while it is served.
    s.startTask("peer link " + node, [&s, session, node] { servePeer(s, session, node, true); });
    return session;
  }
}

void servePeer(Server& s, const tnp::SessionPtr& session, const std::string& node, bool dialled) {
  NodeChannel::Peers& p = s.nodeChannel().peers;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.all[session.get()] = {session, node};
    auto it = p.byNode.find(node);
    // An accepted session always becomes preferred. A dialled one only fills a missing or dead
    // slot.
    if (!dialled || it == p.byNode.end() || !live(it->second)) p.byNode[node] = session;
  }
  for (;;) {
    // Accept blocks until the peer opens a stream. Any error, including the session closing, ends
    // the loop.
    base::Result<tnp::StreamPtr> st = session->Accept();
    if (!st.ok()) break;
    tnp::StreamPtr stream = *st;
    // Each stream is served on its own task, so a slow stream does not hold up Accept.
    s.startTask("peer stream " + node, [&s, stream, node] { serveStream(s, stream, node); });
  }
  // Cleanup: if this session was preferred, another live session of the same node from all takes
  // its place; otherwise the node is left with none.
  std::lock_guard<std::mutex> l(p.mu);
  p.all.erase(session.get());
  auto it = p.byNode.find(node);
  if (it != p.byNode.end() && it->second == session) {
    p.byNode.erase(it);
    for (const auto& [ptr, entry] : p.all) {
      if (entry.second == node && live(entry.first)) {
        p.byNode[node] = entry.first;
        break;
      }
    }
  }
}

void serveStream(Server& s, const tnp::StreamPtr& stream, const std::string& node) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  bool member = false;
  // Membership is checked for every stream, so a node removed from the store has its streams reset
  // even on a session that is still open. Without a store every stream is reset.
  if (store)
    for (const cluster::Node& n : store->Members())
      if (n.id == node) member = true;
  if (!member) {
    stream->Reset("not a member");
    return;
  }
  const std::string& service = stream->Service();
  if (service == "http") {
    // Each request runs through forwardedRequest with the node id before the inner handler serves
    // it.
    tnp::ServeHTTP(stream, s.inner(), [&node](base::Request& r) { forwardedRequest(r, node); });
  } else if (service == "devices") {
    serveDeviceStream(s, stream, node);
  } else if (service == "homeview") {
    serveHomeView(s, stream);
  } else if (service == "homefiles") {
    serveHomeFiles(s, stream);
  } else if (service == "llama-rpc") {
    // The same worker lookup as the tunnel route, but over a stream of an existing session.
    base::Result<std::string> addr = ensureRPC(s);
    if (!addr.ok()) {
      stream->Reset(addr.error().message());
      return;
    }
    base::Result<base::NetConnPtr> c = dialRPC(s, *addr);
    if (!c.ok()) {
      stream->Reset("the RPC worker is not answering");
      return;
    }
    base::NetConnPtr conn = tnp::StreamNetConn(stream);
    // Joins the stream to the worker until either side ends.
    tunnel::Pipe(*conn, **c);
  } else {
    stream->Reset("unknown service");
  }
}

base::Result<tnp::StreamPtr> openPeerStream(Server& s, const base::Context& ctx, std::string_view node,
                                            std::string_view service, tnp::Priority prio) {
  // peerSession's errors, kNoTnp among them, are returned unchanged.
  TRY(tnp::SessionPtr session, peerSession(s, ctx, node));
  return session->Open(service, prio, "");
}

std::string nodeOf(const Server& s, std::string_view host) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store || host.empty()) return "";
  for (const cluster::Node& n : store->Members()) {
    if (n.url.empty()) continue;
    if (base::AsciiEqualFold(splitURL(n.url).first, host)) return n.id;
  }
  return "";
}

tnp::Priority nodePriority(std::string_view path) {
  auto starts = [path](std::string_view p) { return path.substr(0, p.size()) == p; };
  if (path == "/api/v1/node/sync" || path == "/api/v1/events") return 0;
  // 8 is the length of "/actions". "/api/v1/devices/d1/actions" gives 0, while
  // "/api/v1/devices/d1" falls through to 1.
  if (starts("/api/v1/devices/") && path.size() >= 8 && path.substr(path.size() - 8) == "/actions") return 0;
  // These are prefix matches: "/api/v1/backups" also gives 2.
  if (starts("/api/v1/backup") || starts("/api/v1/media") || starts("/api/v1/cameras")) return 2;
  return 1;
}

// --- the node transport ---

namespace {

// "Get" for "GET": how the client's errors name the method.
std::string methodTitle(std::string_view m) {
  std::string out(m);
  // The first character is kept as it is: "POST" becomes "Post", and "get" stays "get".
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Requests to members over their peer link, the rest through plain.
class NodeClient : public base::HttpClient {
 public:
  NodeClient(Server& s, base::HttpClientPtr plain) : s_(s), plain_(std::move(plain)) {
    // Used only after viaPeer has checked that nodeOf finds a member for host.
    tnp_.session = [this](const base::Context& ctx, std::string_view host) {
      return peerSession(s_, ctx, nodeOf(s_, host));
    };
    tnp_.priority = [](const tnp::ClientRequest& r) {
      // The query is stripped, so nodePriority sees the bare path.
      return nodePriority(std::string_view(r.target).substr(0, r.target.find('?')));
    };
  }

  // Collects the head and the whole body from the peer path. When viaPeer succeeds without a head,
  // the request is sent again through plain.
  base::Result<base::HttpResponse> Do(const base::Context& ctx, const base::HttpRequest& req) override {
    std::optional<base::HttpResponse> got;
    std::string body;
    base::Status st = viaPeer(ctx, req, [&got](const base::HttpResponse& h) {
      got = h;
      return base::Ok();
    }, [&body](std::string_view chunk) -> base::Status {
      // Checked before appending, so the body never grows past kMaxBody; a longer reply fails with
      // "too_large".
      if (body.size() + chunk.size() > kMaxBody) return base::Error::Code("too_large", "the reply is too large");
      body.append(chunk);
      return base::Ok();
    });
    if (st.ok() && !got) return plain_->Do(ctx, req);
    if (!st.ok()) return st.error();
    got->body = std::move(body);
    return *got;
  }

  // Falls back to plain only when no head arrived. Once onHead has run, any error from the peer
  // path is returned and plain is not tried.
  base::Status DoStream(const base::Context& ctx, const base::HttpRequest& req, const HeadFn& onHead,
                        const ChunkFn& onChunk) override {
    bool headSeen = false;
    base::Status st = viaPeer(ctx, req, [&](const base::HttpResponse& h) {
      headSeen = true;
      return onHead(h);
    }, onChunk);
    if (st.ok() && !headSeen) return plain_->DoStream(ctx, req, onHead, onChunk);
    return st;
  }

 private:
  // 64 MiB, the cap on a body buffered by Do.
  static constexpr std::size_t kMaxBody = 64 << 20;

  // Sends req over the peer link when it goes to a member of a Home of several nodes and
  // the link is there. Ok without calling onHead: send it through plain instead.
  base::Status viaPeer(const base::Context& ctx, const base::HttpRequest& req, const HeadFn& onHead,
                       const ChunkFn& onChunk) {
    std::shared_ptr<cluster::Store> store = clusterStore(s_);
    auto [host, target] = splitURL(req.url);
    // No store, a standalone Home, or a host that is not a member all return Ok without a head,
    // which means "use plain".
    if (!store || store->Standalone() || nodeOf(s_, host).empty()) return base::Ok();
    std::string prefix = methodTitle(req.method) + " \"" + req.url + "\": ";
    tnp::ClientRequest cr;
    cr.ctx = ctx;
    std::function<void()> cancel;
    // A timeout is applied only when positive. Its cancel runs from the guard below on every
    // return, after the body has been read.
    if (req.timeout.count() > 0) {
      auto [c, cn] = base::Context::WithTimeout(ctx, req.timeout);
      cr.ctx = c;
      cancel = cn;
    }
    cr.method = req.method;
    cr.url_host = host;
    cr.target = target;
    cr.host = host;
    cr.headers = req.headers;
    // An empty body is sent as no body at all.
    if (!req.body.empty()) cr.body = std::make_shared<base::StringBody>(req.body);
    base::Result<tnp::ClientResponse> resp = tnp_.RoundTrip(std::move(cr));
    struct Cancel {
      std::function<void()> fn;
      ~Cancel() {
        if (fn) fn();
      }
    } done{cancel};
    if (!resp.ok()) {
      // kNoTnp means the peer has no node protocol. Requests that carry kPrincipalHeader fail with
      // 503; the others return Ok without a head and fall back to plain.
      if (resp.error().message() == kNoTnp) {
        // A user's request never goes in clear; a sealed node message may.
        if (req.headers.Has(kPrincipalHeader))
          return base::Error::Http(503, "unavailable", prefix + "the node link is not available");
        return base::Ok();
      }
      return base::Error::Code("transport", prefix + resp.error().message());
    }
    base::HttpResponse head;
    head.status = resp->status;
    head.status_text = resp->status_text;
    head.headers = resp->headers;
    head.url = req.url;
    // The guard closes the body on every return, including when onHead or onChunk fails.
    std::shared_ptr<tnp::ResponseBody> body = resp->body;
    struct CloseBody {
      std::shared_ptr<tnp::ResponseBody> b;
      ~CloseBody() {
        if (b) b->Close();
      }
    } closer{body};
    if (base::Status st = onHead(head); !st.ok()) return st;
    if (!body) return base::Ok();
    // Reads in 64 KiB pieces; a read of 0 bytes ends the body.
    std::string buf(64 * 1024, '\0');
    for (;;) {
      base::Result<std::size_t> n = body->Read(buf.data(), buf.size());
      if (!n.ok()) return base::Error::Code("transport", prefix + n.error().message());
      if (*n == 0) return base::Ok();
      if (base::Status st = onChunk(std::string_view(buf.data(), *n)); !st.ok()) return st;
    }
  }

  Server& s_;
  base::HttpClientPtr plain_;
  tnp::Transport tnp_;
};

}  // namespace

base::HttpClientPtr nodeClient(Server& s, base::HttpClientPtr plain) {
  return std::make_shared<NodeClient>(s, std::move(plain));
}

// --- round trips and shutting down ---

std::map<std::string, std::int64_t> peerRTTs(Server& s) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  std::string dataNode = store ? store->DataNode() : "";
  NodeChannel::Peers& p = s.nodeChannel().peers;
  std::lock_guard<std::mutex> l(p.mu);
  std::vector<std::pair<std::int64_t, std::string>> measured;
  for (const auto& [node, session] : p.byNode) {
    if (!live(session)) continue;
    auto rtt = session->RTT();
    if (rtt.count() <= 0) continue;
    // Whole milliseconds, truncated but at least 1: 0.4 ms gives 1, and 2.9 ms gives 2.
    std::int64_t ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
    measured.emplace_back(ms, node);
  }
  // Sorted by time, then by node id, so the fastest nodes fill the cap first.
  std::sort(measured.begin(), measured.end());
  std::map<std::string, std::int64_t> out;
  for (const auto& [ms, node] : measured) {
    if (node == dataNode) {
      out[node] = ms;
      p.dataRTT = ms;
    } else if (out.size() < kRTTNodes) {
      out[node] = ms;
    }
  }
  // A data node whose link is down or unmeasured reports its last known time. It is left out if it
  // was never measured.
  if (!dataNode.empty() && !out.count(dataNode) && p.dataRTT > 0) out[dataNode] = p.dataRTT;
  return out;
}

namespace {

void closeSessions(Server& s) {
  NodeChannel& c = s.nodeChannel();
  std::vector<tnp::SessionPtr> sessions;
  {
    std::lock_guard<std::mutex> l(c.peers.mu);
    // Sessions are copied under the lock and closed outside it, since servePeer's cleanup takes
    // the same lock.
    for (const auto& [ptr, entry] : c.peers.all) sessions.push_back(entry.first);
  }
  for (const tnp::SessionPtr& session : sessions) (void)session->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // After 60 ms every tunnel of every node is cut, both those carrying peer sessions and the RPC
  // pipes.
  cutTunnels(c, "");
}

}  // namespace

double sessionRTT(Server& s, std::string_view node) {
  NodeChannel::Peers& p = s.nodeChannel().peers;
  std::lock_guard<std::mutex> l(p.mu);
  auto it = p.byNode.find(std::string(node));
  if (it == p.byNode.end() || !live(it->second)) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(it->second->RTT()).count();
  // Milliseconds with microsecond precision, e.g. 1500 µs gives 1.5. It is 0 for no session, a
  // dead one or one with no round trip measured yet.
  return us > 0 ? static_cast<double>(us) / 1000.0 : 0;
}

void closeNodeLinks(Server& s) {
  // The followers and merged-event relays end first; their tasks then find no session.
  NodeChannel& c = s.nodeChannel();
  DeviceFederation* fed = nullptr;
  {
    std::lock_guard<std::mutex> l(c.fedMu);
    // Only the pointer is read under fedMu. stopAll runs without the lock held and is skipped when
    // no federation was ever made.
    fed = c.fed.get();
  }
  if (fed) fed->state.stopAll();
  closeSessions(s);
}

void CloseNodeChannel(Server& s) {
  // Unlike closeNodeLinks, this does not stop the federation's followers first; it closes the
  // store after the sessions and tunnels.
  closeSessions(s);
  if (std::shared_ptr<cluster::Store> store = clusterStore(s)) (void)store->Close();
}

}  // namespace tarvel::api
