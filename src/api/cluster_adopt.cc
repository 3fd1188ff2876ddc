// Adoption: the owner's probe, adoption and LAN scan on a node of the Home, and the peer
// route on the new node that takes the invite.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "api/cluster_node.h"
#include "api/cluster_store.h"
#include "api/federation.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/setup_wizard.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "base/text.h"
#include "nodelink/adopt.h"

namespace tarvel::api {
namespace {

// A node's hello or adopt answer is read up to 64 KiB.
constexpr std::size_t kAnswerMax = 64 * 1024;
// The agent's status answer, with its interface list, may be up to 1 MiB.
constexpr std::size_t kAgentMax = 1 << 20;
constexpr auto kHelloWait = std::chrono::seconds(5);
constexpr auto kAdoptWait = std::chrono::seconds(10);
constexpr auto kAgentWait = std::chrono::seconds(3);
constexpr auto kScanWait = std::chrono::seconds(8);
// Each scan probe gets 700 ms inside the 8 s scan. One private prefix gives 508 candidates, and 64
// slots take them in about 8 rounds, about 5.6 s at worst, within kScanWait.
constexpr auto kProbeWait = std::chrono::milliseconds(700);
// At most 64 probe threads, or fewer when there are fewer candidates.
constexpr int kScanSlots = 64;

const char* const kAddressRequired = "the other Tarvel's address is required";
const char* const kNotANode = "that is not a Tarvel node (or it runs an older Tarvel OS without nodes)";

struct ProbeBody {
  std::string url;
};
void jsonFields(base::JsonRecord& r, ProbeBody& v) { r.Name("api.ProbeBody").Field("url", v.url); }

// An empty homeUrl means the Home's address is taken from the request. user and password go to the
// new node only inside the sealed request.
struct AdoptBody {
  std::string url, homeUrl, user, password;
};
void jsonFields(base::JsonRecord& r, AdoptBody& v) {
  r.Name("api.AdoptBody").Field("url", v.url).Field("homeUrl", v.homeUrl).Field("user", v.user).Field("password",
                                                                                                          v.password);
}

// The plain text that is sealed to the new node's key and opened by nodeAdopt there.
struct AdoptRequest {
  cluster::Invite invite;
  std::string user, password;
};
void jsonFields(base::JsonRecord& r, AdoptRequest& v) {
  r.Name("api.AdoptRequest").Field("invite", v.invite).Field("user", v.user).Field("password", v.password);
}

// One scan result. reason and code are set only when the store's check refused the node.
struct Found {
  std::string url;
  cluster::Hello node;
  bool canJoin = false;
  std::string reason, code;
};
void jsonFields(base::JsonRecord& r, Found& v) {
  r.Name("api.Found")
      .Field("url", v.url)
      .Field("node", v.node)
      .Field("canJoin", v.canJoin)
      .Field("reason", v.reason, base::kJsonOmitEmpty)
      .Field("reasonCode", v.code, base::kJsonOmitEmpty);
}

// The agent's status answer. Only the interface names and their IPv4 addresses are read.
struct AgentInterface {
  std::string name;
  std::vector<std::string> ipv4;
};
void jsonFields(base::JsonRecord& r, AgentInterface& v) {
  r.Name("api.AgentInterface").Field("name", v.name).Field("ipv4", v.ipv4);
}
struct AgentNetwork {
  std::vector<AgentInterface> interfaces;
};
void jsonFields(base::JsonRecord& r, AgentNetwork& v) { r.Name("api.AgentNetwork").Field("interfaces", v.interfaces); }
struct AgentNetStatus {
  AgentNetwork network;
};
void jsonFields(base::JsonRecord& r, AgentNetStatus& v) { r.Name("api.AgentNetStatus").Field("network", v.network); }

// The error body of the other node's refused adopt answer. The fields stay empty when it does not
// decode.
struct RemoteError {
  std::string code, message;
};
void jsonFields(base::JsonRecord& r, RemoteError& v) {
  r.Name("api.RemoteError").Field("code", v.code).Field("message", v.message);
}
struct RemoteErrorBody {
  RemoteError error;
};
void jsonFields(base::JsonRecord& r, RemoteErrorBody& v) { r.Name("api.RemoteErrorBody").Field("error", v.error); }

// Without an HTTP client every call fails. DoLimited bounds the answer's body to limit.
base::Result<base::HttpResponse> httpGet(Server& s, const base::Context& ctx, std::string url, std::size_t limit) {
  if (!s.http) return base::Error("no HTTP client");
  base::HttpRequest req;
  req.url = std::move(url);
  return base::DoLimited(*s.http, ctx, req, limit);
}

// The hello in the answer of a node, or none when it is not one.
std::optional<cluster::Hello> decodeHello(const base::HttpResponse& got) {
  // Any status other than 200, a body that does not decode, or a hello without a nodeId means the
  // address is not a node.
  if (got.status != 200) return std::nullopt;
  cluster::Hello h;
  if (!base::DecodeJson(got.body, h).ok() || h.nodeId.empty()) return std::nullopt;
  return h;
}

// The hello as the owner sees it: the adoption key shown only as its fingerprint.
base::Json helloView(const cluster::Hello& h) {
  // The hello goes through its JSON text, falling back to an empty object, and the fingerprint is
  // added only when the hello has a key.
  base::Json j = base::ParseJson(base::ToJson(h).value_or("{}")).value_or(base::Json::Object());
  if (!h.kx.empty()) j.Set("kxFingerprint", kxFingerprint(h.kx));
  return j;
}

// IPv4 a.b.c.d in a private range and outside 172.17.0.0 to 172.31.255.255: "a.b.c.".
std::optional<std::string> privatePrefix(std::string_view text) {
  int o[4];
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t start = at;
    int v = 0;
    while (at < text.size() && at - start < 4 && std::isdigit(static_cast<unsigned char>(text[at])))
      v = v * 10 + (text[at++] - '0');
    if (at == start || at - start > 3 || v > 255) return std::nullopt;
    o[i] = v;
    if (i < 3) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != text.size()) return std::nullopt;
  bool priv = o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
  if (!priv || (o[0] == 172 && o[1] >= 17 && o[1] <= 31)) return std::nullopt;
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + ".";
}

}  // namespace

std::optional<std::string> nodeURL(std::string_view text) {
  std::string u(base::TrimSpace(text));
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (!u.empty() && u.find("://") == std::string::npos) u = "http://" + u;
  if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return std::nullopt;
  return u;
}

// The first 16 hex digits of the SHA-256 of the decoded key bytes, or of the text itself when it
// is not valid base64.
std::string kxFingerprint(std::string_view kx) {
  if (kx.empty()) return "";
  base::Result<std::string> raw = base::Base64Decode(kx);
  return base::Sha256Hex(raw.ok() ? *raw : std::string(kx)).substr(0, 16);
}

// A failed request and an answer that is not a hello get different messages, so the owner can tell
// an address that is down from one that is no node.
base::Result<cluster::Hello> remoteHello(Server& s, const base::Context& ctx, std::string_view base) {
  auto [c, cancel] = base::Context::WithTimeout(ctx, kHelloWait);
  base::Result<base::HttpResponse> got = httpGet(s, c, std::string(base) + "/api/v1/node/hello", kAnswerMax);
  cancel();
  if (!got.ok()) return base::Error("that address did not answer");
  std::optional<cluster::Hello> h = decodeHello(*got);
  if (!h) return base::Error(kNotANode);
  return *h;
}

namespace {

// The body's address, normalised, and the hello of the node there; none after answering
// 400 for a body without a valid address or 502 for a node that did not greet.
template <typename Body>
std::optional<std::pair<std::string, cluster::Hello>> targetHello(Server& s, base::ResponseWriter& w,
                                                                  base::Request& req, Body& body) {
  // url is set inside the condition. A body that does not read and an address that is not valid
  // both get the same 400.
  std::optional<std::string> url;
  if (!readBody(req, body).ok() || !(url = nodeURL(body.url))) {
    writeError(w, 400, "bad_request", kAddressRequired);
    return std::nullopt;
  }
  base::Result<cluster::Hello> hello = remoteHello(s, req.ctx, *url);
  if (!hello.ok()) {
    writeError(w, 502, "unreachable", hello.error().message());
    return std::nullopt;
  }
  return std::make_pair(std::move(*url), std::move(*hello));
}

}  // namespace

// Writes nothing to the store. A node that cannot join is still answered 200, with canJoin false
// and the check's reason and code.
void clusterProbe(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  ProbeBody body;
  auto target = targetHello(s, w, req, body);
  if (!target) return;
  auto& [url, hello] = *target;
  auto [agreement, checked] = store->Check(s.cfg.Version, nodeCapabilities(s), hello);
  base::Json out = base::Json::Object();
  out.Set("node", helloView(hello));
  out.Set("agreement", base::ParseJson(base::ToJson(agreement).value_or("{}")).value_or(base::Json::Object()));
  out.Set("canJoin", checked.ok());
  if (!checked.ok()) {
    out.Set("reason", checked.error().message());
    out.Set("reasonCode", checked.error().code());
  }
  writeJSON(w, 200, out);
}

// The steps run in a fixed order. The store check and the adoption key come first, then the local
// accounts are pushed into the node store, the invite is prepared, and the request is sealed and
// posted. CommitAdd runs only after the new node answers 200, so a refusal there leaves the invite
// uncommitted here.
void clusterAdopt(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  AdoptBody body;
  auto target = targetHello(s, w, req, body);
  if (!target) return;
  // Pointers into target, which outlives every use below.
  const std::string* url = &target->first;
  const cluster::Hello* hello = &target->second;
  const std::vector<std::string> caps = nodeCapabilities(s);
  if (auto [agreement, checked] = store->Check(s.cfg.Version, caps, *hello); !checked.ok()) {
    (void)agreement;
    writeError(w, 409, "cannot_join", checked.error().message());
    return;
  }
  // The invite carries the Home secret (and maybe the new node's owner's password): it
  // travels only sealed to the new node's adoption key.
  if (hello->kx.empty()) {
    writeError(w, 409, "cannot_join",
               "that Tarvel publishes no adoption key, so the invite cannot be sent to it safely: update it");
    return;
  }
  std::string homeUrl = body.homeUrl.empty() ? publicURL(req) : body.homeUrl;
  if (s.auth) {
    auth::Authenticator::Accounts local = s.auth->GetAccounts();
    // Accounts are synced only when there is an admin hash or a member list, and under
    // accountsLock. A failed sync does not stop the adoption.
    if (!local.AdminHash.empty() || local.Members.value_or("") != "") {
      std::lock_guard<std::mutex> l(accountsLock());
      (void)store->SyncAccounts(local.AdminHash, local.Members.value_or(""));
    }
  }
  base::Result<cluster::Invite> invite = store->PrepareAdd(*url, homeUrl, s.cfg.Version, caps, *hello);
  if (!invite.ok()) {
    writeError(w, 409, "cannot_join", invite.error().message());
    return;
  }
  AdoptRequest plain{*invite, body.user, body.password};
  base::Result<std::string> text = base::ToJson(plain);
  if (!text.ok()) {
    writeError(w, 500, "internal", "internal error");
    return;
  }
  base::Result<std::string> sealedReq = nodelink::sealAdopt(hello->kx, *text);
  if (!sealedReq.ok()) {
    writeError(w, 502, "unreachable",
               "could not seal the request to the other Tarvel: " + sealedReq.error().message());
    return;
  }
  base::HttpRequest out;
  out.method = "POST";
  out.url = *url + "/api/v1/node/adopt";
  out.headers.Set("Content-Type", "application/json");
  out.body = std::move(*sealedReq);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kAdoptWait);
  // Having no HTTP client gives the same 502 as a node that did not answer.
  base::Result<base::HttpResponse> got = s.http ? base::DoLimited(*s.http, ctx, out, kAnswerMax)
                                                : base::Result<base::HttpResponse>(base::Error("no HTTP client"));
  cancel();
  if (!got.ok()) {
    writeError(w, 502, "unreachable", "the other Tarvel did not answer");
    return;
  }
  if (got->status != 200) {
    RemoteErrorBody e;
    (void)base::DecodeJson(got->body, e);
    // owner_password is passed on as 403 so the owner can enter credentials again. Every other
    // refusal is 409 with the remote code and message, which are empty when the body did not
    // decode.
    writeError(w, e.error.code == "owner_password" ? 403 : 409, e.error.code, e.error.message);
    return;
  }
  // The node is recorded here only once the other side has accepted the invite.
  if (base::Status st = store->CommitAdd(*invite); !st.ok()) {
    writeError(w, 500, "write_failed", st.error().message());
    return;
  }
  s.log.Info("cluster: node added", {{"node", hello->nodeId}, {"name", hello->name}});
  if (auto sec = clusterSecurity(s))
    sec->securityEvent("node_added", {{"node", base::Json(hello->nodeId)},
                                      {"name", base::Json(hello->name)},
                                      {"sealed", base::Json(true)},
                                      {"by", base::Json(callerName(req))}});
  // The first sync brings the new node's own record (its node key among it) here.
  if (base::Status st = syncNode(s, req.ctx, *url); !st.ok())
    s.log.Warn("cluster: first sync with the new node failed", {{"node", hello->nodeId}, {"err", st.error()}});
  fedSyncMembers(s);  // follow the new member's devices
  base::Json answer = base::Json::Object();
  answer.Set("node", helloView(*hello));
  writeJSON(w, 200, answer);
}

// Runs on the node being added. The body is opened and decoded, and credentials must arrive
// sealed. The node must be standalone and either claimable or have its owner log in. Only then is
// the invite accepted and the accounts and members synced.
void nodeAdopt(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  base::Result<std::string> body = req.ReadBody(kNodeBodyMax);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "an invite is required");
    return;
  }
  base::Result<nodelink::OpenedAdopt> opened = nodelink::openAdopt(*body);
  if (!opened.ok()) {
    // An invite that does not open is recorded as a refusal with the caller's address before the
    // 409.
    if (auto sec = clusterSecurity(s))
      sec->securityRefusal("adopt_refused", clientIP(s, req),
                           {{"why", base::Json("sealed for another key or changed")}});
    writeError(w, 409, "sealed_for_another_key", opened.error().message());
    return;
  }
  AdoptRequest ar;
  if (!base::DecodeJson(opened->plain, ar).ok() || ar.invite.homeId.empty()) {
    writeError(w, 400, "bad_request", "an invite is required");
    return;
  }
  // The Home secret and an owner's password never travel in the clear.
  if (!opened->sealed && (!ar.invite.secret.empty() || !ar.user.empty() || !ar.password.empty())) {
    writeError(w, 400, "bad_request", "an invite with credentials must be sealed to this Tarvel's adoption key");
    return;
  }
  if (!store->Standalone()) {
    writeError(w, 409, "already_in_a_home", "this node already belongs to a Home with other nodes");
    return;
  }
  // A node that is not claimable needs its owner's login when an owner is set. The login is only
  // checked here; its cookie is not used.
  if (!claimable(s, req)) {
    if (s.auth && s.auth->AdminConfigured()) {
      if (ar.user.empty() || !s.auth->IsAdminUser(ar.user)) {
        writeError(w, 403, "owner_password", "this Tarvel has an owner: enter its owner's user name and password");
        return;
      }
      base::Result<auth::Cookie> login = s.auth->Login(req, ar.user, ar.password);
      if (!login.ok()) {
        writeError(w, 403, "owner_password", "wrong user name or password for this Tarvel");
        return;
      }
    } else {
      // With no owner and not claimable, nothing can unlock the node from here, so it must be
      // restarted.
      writeError(w, 409, "restart_node",
                 "this new Tarvel has no owner and was started more than 30 minutes ago (or is not on the home "
                 "network): restart it, then add it within 30 minutes");
      return;
    }
  }
  if (base::Status st = store->AcceptInvite(ar.invite); !st.ok()) {
    writeError(w, 409, "cannot_join", st.error().message());
    return;
  }
  syncAccounts(s);
  fedSyncMembers(s);  // follow the devices of the Home's other members
  s.log.Info("cluster: joined Home", {{"home", ar.invite.homeId}});
  if (auto sec = clusterSecurity(s))
    sec->securityEvent("joined", {{"home", base::Json(ar.invite.homeId)}, {"sealed", base::Json(opened->sealed)}});
  // The answer is this node's own hello, built from the store after the invite was accepted.
  writeJSON(w, 200, store->Hello(s.cfg.Version, nodeCapabilities(s)));
}

// Gives no candidates when there is no agent address or its status does not decode. Interfaces
// named docker*, br-* or veth* are skipped. Each distinct private prefix adds 254 hosts on the
// default port, then the same 254 on :8080.
std::vector<std::string> lanCandidates(Server& s, const base::Context& ctx) {
  std::vector<std::string> out;
  if (s.cfg.AgentURL.empty()) return out;
  std::string agent = s.cfg.AgentURL;
  while (!agent.empty() && agent.back() == '/') agent.pop_back();
  auto [c, cancel] = base::Context::WithTimeout(ctx, kAgentWait);
  base::Result<base::HttpResponse> got = httpGet(s, c, agent + "/api/v1/system/status", kAgentMax);
  cancel();
  AgentNetStatus st;
  if (!got.ok() || !base::DecodeJson(got->body, st).ok()) return out;
  std::vector<std::string> seen;
  for (const AgentInterface& i : st.network.interfaces) {
    if (i.name.rfind("docker", 0) == 0 || i.name.rfind("br-", 0) == 0 || i.name.rfind("veth", 0) == 0) continue;
    for (const std::string& a : i.ipv4) {
      std::optional<std::string> prefix = privatePrefix(std::string_view(a).substr(0, a.find('/')));
      if (!prefix || std::find(seen.begin(), seen.end(), *prefix) != seen.end()) continue;
      seen.push_back(*prefix);
      for (int n = 1; n <= 254; ++n) out.push_back("http://" + *prefix + std::to_string(n));
      for (int n = 1; n <= 254; ++n) out.push_back("http://" + *prefix + std::to_string(n) + ":8080");
    }
  }
  return out;
}

void clusterScan(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<cluster::Store> store = nodeStore(s, w);
  if (!store) return;
  const std::vector<std::string> candidates = lanCandidates(s, req.ctx);
  const std::vector<std::string> caps = nodeCapabilities(s);
  // Named members, not a structured binding: the probe tasks capture the context.
  std::pair<base::Context, std::function<void()>> scan = base::Context::WithTimeout(req.ctx, kScanWait);
  const base::Context& scanCtx = scan.first;
  std::vector<std::optional<Found>> results(candidates.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Threads share one atomic index, so each candidate is taken by exactly one thread.
    for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
      if (scanCtx.Done()) continue;  // not started before the deadline: fails at once
      auto [c, stop] = base::Context::WithTimeout(scanCtx, kProbeWait);
      base::Result<base::HttpResponse> got = httpGet(s, c, candidates[i] + "/api/v1/node/hello", kAnswerMax);
      stop();
      if (!got.ok()) continue;
      std::optional<cluster::Hello> h = decodeHello(*got);
      // Only hellos whose nodeId starts with "n_" count as nodes.
      if (!h || h->nodeId.rfind("n_", 0) != 0) continue;
      auto [agreement, checked] = store->Check(s.cfg.Version, caps, *h);
      (void)agreement;
      // The store check's code "self" marks this node itself, which is left out.
      if (!checked.ok() && checked.error().code() == "self") continue;
      Found f{candidates[i], *h, checked.ok(), "", ""};
      if (!checked.ok()) {
        f.reason = checked.error().message();
        f.code = checked.error().code();
      }
      // Each thread writes only the slot of the index it took, so results needs no lock.
      results[i] = std::move(f);
    }
  };
  {
    std::vector<std::thread> slots;
    const std::size_t n = std::min<std::size_t>(kScanSlots, candidates.size());
    slots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots.emplace_back(work);
    for (std::thread& t : slots) t.join();
  }
  // The scan's context is cancelled only after every thread has joined.
  scan.second();
  std::vector<Found> found;
  std::vector<std::string> ids;
  // Keeps the first answer per nodeId in candidate order. A node answering on both ports is listed
  // under its default-port URL, because those candidates come first for its prefix.
  for (std::optional<Found>& f : results) {
    if (!f || std::find(ids.begin(), ids.end(), f->node.nodeId) != ids.end()) continue;
    ids.push_back(f->node.nodeId);
    found.push_back(std::move(*f));
  }
  // Nodes that can join come first, then all are ordered by URL text.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.canJoin != b.canJoin) return a.canJoin;
    return a.url < b.url;
  });
  base::Json nodes = base::Json::Array();
  for (const Found& f : found) {
    base::Json j = base::ParseJson(base::ToJson(f).value_or("{}")).value_or(base::Json::Object());
    j.Set("node", helloView(f.node));
    nodes.Push(std::move(j));
  }
  base::Json out = base::Json::Object();
  out.Set("nodes", std::move(nodes));
  // scanned counts the addresses tried, not the nodes that answered.
  out.Set("scanned", static_cast<std::int64_t>(candidates.size()));
  writeJSON(w, 200, out);
}

}  // namespace tarvel::api
