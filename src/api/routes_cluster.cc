// The cluster routes: the node routes other nodes of the Home call (hello, adoption,
// sync, task), with no session (a peer proves itself by the signature of the sealed
// body; the hello is open to anyone who can reach the node), and the owner's routes
// under /api/v1/cluster. Also here: the capability list, the sync of the full state and
// the copying of the Home's accounts.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>

#include "api/cluster_node.h"
#include "api/cluster_store.h"
#include "api/dispatch.h"
#include "api/federation.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/node_channel.h"
#include "api/pool.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/setup_wizard.h"
#include "base/json_record.h"
#include "nodelink/adopt.h"
#include "plugins/manager.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// The most node requests (sync, adoption, task) this node serves at once.
constexpr int kNodeRequestsMax = 16;
// How far a signature's time may lie from this node's clock.
constexpr std::int64_t kSignatureWindowSeconds = 120;

// Bounds the node requests in flight; beyond the bound answers 503.
base::Handler bounded(std::shared_ptr<std::atomic<int>> inFlight, base::Handler next) {
  // The counter is shared by all routes wrapped with it, so the bound holds for all of them
  // together.
  return [inFlight = std::move(inFlight), next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    // fetch_add returns the count before this request. With 16 already in flight the 17th sees 16,
    // takes its increment back and is refused.
    if (inFlight->fetch_add(1) >= kNodeRequestsMax) {
      inFlight->fetch_sub(1);
      writeError(w, 503, "busy", "this node is busy with other nodes' requests: try again");
      return;
    }
    // The destructor lowers the count on every way out of next, including an exception.
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{*inFlight};
    next(w, req);
  };
}

// An empty string passes; callers check the length separately.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void nodeHello(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  cluster::Hello h = store->Hello(s.cfg.Version, nodeCapabilities(s));
  // kx and adoptable are given only while the node is standalone. A node that can be claimed is
  // "new"; otherwise one with an admin password needs "owner-password"; otherwise "restart".
  if (store->Standalone()) {
    h.kx = nodelink::adoptPublicKey();
    if (claimable(s, req))
      h.adoptable = "new";
    else if (s.auth && s.auth->AdminConfigured())
      h.adoptable = "owner-password";
    else
      h.adoptable = "restart";
  }
  writeJSON(w, 200, h);
}

void nodeSync(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!nodeStore(s, w)) return;
  // The headers are checked before the body is read, so a malformed or stale request is refused
  // without reading up to kNodeBodyMax bytes.
  if (std::string fault = signatureHeaderFault(s, req.headers); !fault.empty()) {
    writeError(w, 401, "refused", fault);
    return;
  }
  base::Result<std::string> body = req.ReadBody(kNodeBodyMax);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "unreadable");
    return;
  }
  base::Status taken = takeSync(s, req.headers.Get("X-Tarvel-Node"), req.headers.Get("X-Tarvel-Time"),
                                req.headers.Get("X-Tarvel-Sig"), *body);
  if (!taken.ok()) {
    const std::string& why = taken.error().message();
    // The status depends on the exact message text: a replica of another Home gets 409, every
    // other refusal 401.
    writeError(w, why == "a replica of another Home" ? 409 : 401, "refused", why);
    return;
  }
  base::Result<SignedSync> out = signedSync(s);
  if (!out.ok()) {
    writeError(w, 409, "refused", "no Home secret");
    return;
  }
  // The reply carries this node's own signed state, so one request exchanges state in both
  // directions.
  for (const char* h : {"Content-Type", "X-Tarvel-Node", "X-Tarvel-Time", "X-Tarvel-Sig"})
    w.header().Set(h, out->headers.Get(h));
  w.WriteHeader(200);
  (void)w.Write(out->body);
}

}  // namespace

std::shared_ptr<cluster::Store> nodeStore(Server& s, base::ResponseWriter& w) {
  if (clusterOff(s, w)) return nullptr;
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  // A node running the runtime but with no store answers the same 404 as clusterOff.
  if (!store) writeError(w, 404, "cluster_off", "the distributed runtime is not running on this node");
  return store;
}

// A function-local static, made once even when several threads arrive together; it keeps account
// syncs from running at the same time.
std::mutex& accountsLock() {
  static std::mutex mu;
  return mu;
}

void jsonFields(base::JsonRecord& r, SyncMessage& v) {
  r.Name("api.SyncMessage").Field("state", v.state).Field("resources", v.resources, base::kJsonOmitEmpty);
}

bool clusterOff(const Server& s, base::ResponseWriter& w) {
  if (s.Cluster) return false;
  writeError(w, 404, "cluster_off", "the distributed runtime is not running on this node");
  return true;
}

std::vector<std::string> nodeCapabilities(Server& s) {
  // "ha" is always listed.
  std::vector<std::string> caps{"ha"};
  if (s.Plugins) caps.push_back("plugins");
  std::error_code ec;
  // Bluetooth is detected by the sysfs directory. The error_code form turns an error into false
  // instead of an exception.
  if (std::filesystem::exists("/sys/class/bluetooth", ec)) caps.push_back("bluetooth");
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  // Device, local AI and pool capabilities are listed only once the node has joined a Home.
  if (store && !store->Standalone()) {
    if (s.store != nullptr) {
      auto devices = s.store->Devices("", "");
      if (devices.ok() && !devices->empty()) caps.push_back("ha.devices");
    }
    for (std::string& c : localAICapabilities(s)) caps.push_back(std::move(c));
    for (std::string& c : poolCapabilities(s)) caps.push_back(std::move(c));
  }
  return caps;
}

std::string signatureHeaderFault(const Server& s, const base::Headers& headers) {
  const std::string node = headers.Get("X-Tarvel-Node");
  const std::string time = headers.Get("X-Tarvel-Time");
  const std::string sig = headers.Get("X-Tarvel-Sig");
  if (node.empty() || node.size() > 64) return "bad node";
  if (time.empty() || time.size() > 19 || !std::all_of(time.begin(), time.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return "bad time";
  // The signature must be exactly 64 lowercase hex characters.
  if (sig.size() != 64 || !isLowerHex(sig)) return "bad signature";
  std::int64_t at = std::stoll(time);
  std::int64_t now = s.wallNow().sec;
  // The time may differ from this clock by at most 120 seconds either way. With now at 1000, 1120
  // passes and 1121 is refused.
  if (at > now + kSignatureWindowSeconds || at < now - kSignatureWindowSeconds) return "stale or future message";
  return "";
}

void syncAccounts(Server& s) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store || store->Standalone() || !s.auth) return;
  std::lock_guard<std::mutex> l(accountsLock());
  auth::Authenticator::Accounts local = s.auth->GetAccounts();
  // The local admin hash and members are offered to the Home. An empty optional means there is
  // nothing to apply here.
  base::Result<std::optional<cluster::Accounts>> home =
      store->SyncAccounts(local.AdminHash, local.Members.value_or(""));
  if (!home.ok()) {
    s.log.Warn("cluster: accounts", {{"err", home.error()}});
    return;
  }
  if (!*home) return;
  base::Status applied = s.auth->ApplyAccounts((*home)->adminHash, (*home)->members);
  if (!applied.ok())
    s.log.Warn("cluster: could not apply the Home's accounts", {{"err", applied.error()}});
  else
    s.log.Info("cluster: accounts updated from the Home");
}

base::Status takeSync(Server& s, std::string_view node, std::string_view time, std::string_view sig,
                      std::string_view body) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store) return base::Error("this node is not in a Home with other nodes");
  // The signature is verified before the body is opened and decoded, so an unsigned body is never
  // decoded.
  RETURN_IF_ERROR(store->Verify(node, time, sig, body));
  TRY(std::string plain, store->Open(body));
  SyncMessage msg;
  RETURN_IF_ERROR(base::DecodeJson(plain, msg));
  auto [changed, merged] = store->Merge(msg.state);
  (void)changed;
  // Whether the merge changed anything is not used; only its error stops the sync.
  RETURN_IF_ERROR(merged);
  store->Observed(node, msg.resources);
  // The accounts are brought in line after every accepted sync.
  syncAccounts(s);
  return base::Ok();
}

base::Result<SignedSync> signedSync(Server& s) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store) return base::Error("no Home secret");
  // Accounts are synced before the state is taken, so the shared state sent reflects any accounts
  // just applied.
  syncAccounts(s);
  SyncMessage msg;
  msg.state = store->SharedState();
  if (std::shared_ptr<const cluster::Resources> r = store->SelfResources()) msg.resources = *r;
  TRY(SealedBody out, sealed(s, msg));
  return SignedSync{std::move(out.headers), std::move(out.body)};
}

base::Status syncNode(Server& s, const base::Context& ctx, std::string_view url) {
  TRY(SignedSync out, signedSync(s));
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::string(url) + "/api/v1/node/sync";
  req.headers = std::move(out.headers);
  req.body = std::move(out.body);
  // Each peer gets 10 seconds; the peer's signed reply is then taken in as if it had been sent to
  // this node.
  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(10));
  base::Result<base::HttpResponse> got = base::DoLimited(*s.nodeTransport(), callCtx, req, kNodeBodyMax);
  cancel();
  if (!got.ok()) return got.error();
  if (got->status != 200) return base::Error("sync refused: " + got->status_text);
  return takeSync(s, got->headers.Get("X-Tarvel-Node"), got->headers.Get("X-Tarvel-Time"),
                  got->headers.Get("X-Tarvel-Sig"), got->body);
}

void startNodeSync(Server& s) {
  std::shared_ptr<cluster::Store> store = clusterStore(s);
  if (!store) return;
  base::Context ctx = deviceFederation(s).state.context();
  s.startTask("node sync", [&s, store, ctx] {
    // The loop runs once at start and then every kNodeSyncEvery until the context ends. The
    // continue in a do-while goes to the wait, so a standalone node still waits before looking
    // again.
    do {
      if (store->Standalone()) continue;
      store->SetSelfResources(selfResources(s, ctx));
      for (const cluster::Node& peer : store->Peers()) {
        // Stops between peers once the context is done. A failing peer is only logged and does not
        // stop the others.
        if (ctx.Done()) return;
        if (base::Status st = syncNode(s, ctx, peer.url); !st.ok())
          s.log.Debug("cluster: sync with a peer failed", {{"node", peer.id}, {"err", st.error()}});
      }
    } while (ctx.WaitFor(kNodeSyncEvery));
  });
}

void routeCluster(Router& r, Server& s) {
  // One counter for adopt, sync, task and gossip, so at most kNodeRequestsMax of these run at once
  // in total.
  auto inFlight = std::make_shared<std::atomic<int>>(0);
  auto bind = [&s](RouteFn fn) -> base::Handler {
    return [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); };
  };
  // The hello has no session and no bound.
  r.Handle("GET /api/v1/node/hello", bind(nodeHello));
  r.Handle("POST /api/v1/node/adopt", bounded(inFlight, writable(s, limited(s, bind(nodeAdopt)))));
  r.Handle("POST /api/v1/node/sync", bounded(inFlight, bind(nodeSync)));
  r.Handle("POST /api/v1/node/task", bounded(inFlight, bind(nodeTask)));
  r.Handle("POST /api/v1/node/gossip", bounded(inFlight, bind(nodeGossip)));
  r.Handle("GET /api/v1/cluster", guardedRoute(s, auth::kScopeAdmin, clusterView));
  r.Handle("POST /api/v1/cluster/scan", guardedRoute(s, auth::kScopeAdmin, clusterScan));
  r.Handle("POST /api/v1/cluster/probe", guardedRoute(s, auth::kScopeAdmin, clusterProbe));
  // The owner's changing routes also pass through writable, unlike the read routes.
  r.Handle("POST /api/v1/cluster/adopt", s.need(auth::kScopeAdmin, writable(s, bind(clusterAdopt))));
  r.Handle("PUT /api/v1/cluster/nodes/{id}/policy", s.need(auth::kScopeAdmin, writable(s, bind(clusterPolicy))));
  r.Handle("GET /api/v1/cluster/nodes/{id}/leave-plan", guardedRoute(s, auth::kScopeAdmin, clusterLeavePlan));
  r.Handle("POST /api/v1/cluster/nodes/{id}/remove", s.need(auth::kScopeAdmin, writable(s, bind(clusterRemove))));
}

}  // namespace tarvel::api
