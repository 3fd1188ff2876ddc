// The pairing and discovery routes: the public discovery document and CA certificate,
// pairing by the owner's one-time code or by an approved request (polled by the app),
// the owner's pending list and paired clients with revocation, and the edge link's
// routes. Without a pairing store the discovery, CA and edge routes still answer and
// every other route answers 404 "pairing_off".
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "api/edge.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/cluster_store.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/setup_wizard.h"
#include "auth/auth.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "edge/hub.h"
#include "store/store.h"
#include "voice/agent.h"

namespace tarvel::api {

namespace {

// Together with kLimitAttempts, allow lets at most 10 attempts per client address within any 60 s
// window.
constexpr auto kLimitWindow = std::chrono::seconds(60);
constexpr std::size_t kLimitAttempts = 10;
// A cached CA is fetched again once it is older than 10 minutes.
constexpr auto kCAFresh = std::chrono::minutes(10);
constexpr auto kCAFetchTimeout = std::chrono::seconds(3);
// Only the first 64 × 1024 bytes of the CA download are kept.
constexpr std::size_t kCALimit = 64 * 1024;
// Clients paired with this platform get the read-only edge principal instead of an app's.
constexpr std::string_view kEdgePlatform = "tarvel-edge";

// Converts through JSON text; a failed conversion or parse gives a default Json rather than an
// error.
template <typename T>
base::Json jsonOf(const T& v) {
  base::Result<std::string> text = base::ToJson(v);
  if (!text.ok()) return base::Json();
  return base::ParseJson(*text).value_or(base::Json());
}

// Empty when there is no store or the home cannot be read, so discovery and pair results still
// answer.
std::string homeName(const Server& s) {
  if (!s.store) return "";
  base::Result<store::Home> h = s.store->Home();
  return h.ok() ? h->Name : "";
}

// Without a store, events are dropped silently; pairing itself does not depend on them.
void publish(Server& s, std::string type, std::string id, base::Json data) {
  if (!s.store) return;
  store::Event e;
  e.Type = std::move(type);
  e.ID = std::move(id);
  e.Data = std::move(data);
  s.store->Publish(std::move(e));
}

// A claim needs Code and Name; a request uses only Name and Platform; Platform is passed as sent.
struct PairBody {
  std::string Code;
  std::string Name;
  std::string Platform;
};
void jsonFields(base::JsonRecord& r, PairBody& b) {
  r.Name("api.pairBody").Field("code", b.Code).Field("name", b.Name).Field("platform", b.Platform);
}

// Captures the server by reference, so every route built here relies on the Server outliving the
// router.
base::Handler bound(Server& s, RouteFn fn) {
  return [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); };
}

// The edge link runs as the edge client: its id and name come from the principal edgeOnly
// resolved, plus the caller's address.
void edgeConnect(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& edge) {
  s.Edge->ServeControl(w, req, edge.ID, edge.Name, clientIP(s, req));
}

void edgeStream(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& edge) {
  s.Edge->ServeStream(w, req, edge.ID);
}

std::optional<ServerCA> serverCA(Server& s, const base::Context& ctx) {
  // The CA comes from the PairingFront cache, fetched from cfg.CAURL with the server's HTTP
  // client.
  return s.pairingFront.serverCA(ctx, s.cfg.CAURL, s.http);
}

// Public and unauthenticated. serverId and homeId are the same pairing store id, so both are empty
// without a pairing store.
void discovery(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = homeID(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("product", "Tarvel OS").Field("edition", s.cfg.Edition).Field("version", s.cfg.Version);
    jw.Field("apiVersion", 1).Field("serverId", id).Field("homeId", id).Field("name", homeName(s));
    jw.Field("url", publicURL(req)).Field("role", s.role());
    jw.Key("pairing");
    jw.BeginObject();
    // The method list is fixed; it does not change with whether a pairing store exists.
    jw.Field("methods", std::vector<std::string>{"code", "approval", "account"});
    jw.EndObject();
    jw.Field("claimable", claimable(s, req)).Field("deployment", s.cfg.Deployment);
    // A node of a Home points peers and apps to its hello.
    jw.Key("node");
    // The "node" key is always present: an object with protocol range 1 to 1 and the hello path on
    // a cluster node, null otherwise.
    if (clusterStore(s)) {
      jw.BeginObject();
      jw.Key("protocol");
      jw.BeginObject();
      jw.Field("min", 1).Field("max", 1);
      jw.EndObject();
      jw.Field("hello", "/api/v1/node/hello");
      jw.EndObject();
    } else {
      jw.Null();
    }
    jw.EndObject();
  });
}

void discoveryCA(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<ServerCA> ca = serverCA(s, req.ctx);
  if (!ca) {
    // 404 also covers a failed or non-200 fetch and a PEM that is not a certificate, since
    // serverCA returns nothing in every such case.
    writeError(w, 404, "no_private_ca", "this server uses a public certificate");
    return;
  }
  // The content type is set before WriteHeader, which sends the headers with the status.
  w.header().Set("Content-Type", "application/x-pem-file");
  w.WriteHeader(200);
  (void)w.Write(ca->PEM);
}

// The body of a claim or request; false when it is not JSON.
bool readPairBody(base::Request& req, PairBody& b) { return readBodyN(req, b, kBodyLimit).ok(); }

void answerPaired(Server& s, base::ResponseWriter& w, const PairedClient& c, const std::string& token) {
  writeJSON(w, 200, pairResult(s, c, token));
}

// Both code and name must be non-blank after trimming, so "  " counts as missing.
void pairClaim(Server& s, base::ResponseWriter& w, base::Request& req) {
  PairBody b;
  if (!readPairBody(req, b) || base::TrimSpace(b.Code).empty() || base::TrimSpace(b.Name).empty()) {
    writeError(w, 400, "bad_request", "code and name are required");
    return;
  }
  auto claimed = s.Pairing->Claim(b.Code, b.Name, b.Platform);
  if (!claimed.ok()) {
    const base::Error& e = claimed.error();
    // A wrong code is 401 so the app can ask again. No code, or too many wrong tries, is 410
    // because a new code is needed.
    if (e.code() == kPairWrongCode)
      writeError(w, 401, "wrong_code", e.message());
    else if (e.code() == kPairNoCode || e.code() == kPairTooManyWrong)
      writeError(w, 410, "no_code", e.message());
    else
      writeError(w, 500, "internal", e.message());
    return;
  }
  // On success Claim gives the new client and its token; the token is sent only in the reply.
  const auto& [client, token] = *claimed;
  s.log.Info("client paired",
             {{"client", client.ID}, {"name", client.Name}, {"platform", client.Platform}, {"by", "code"}});
  // The event and edge sync come before the reply, so other listeners learn of the client before
  // the app gets its token.
  publishPaired(s, client);
  s.startEdgeSync();
  answerPaired(s, w, client, token);
}

void pairRequest(Server& s, base::ResponseWriter& w, base::Request& req) {
  PairBody b;
  if (!readPairBody(req, b) || base::TrimSpace(b.Name).empty()) {
    writeError(w, 400, "bad_request", "name is required");
    return;
  }
  // The caller's address goes with the request, and NewRequest can refuse it with
  // kPairTooManyRequests, answered as 429.
  auto made = s.Pairing->NewRequest(b.Name, b.Platform, clientIP(s, req));
  if (!made.ok()) {
    if (made.error().code() == kPairTooManyRequests)
      writeError(w, 429, "too_many_requests", made.error().message());
    else
      writeError(w, 500, "internal", made.error().message());
    return;
  }
  const PairingRequest& request = made->first;
  const std::string& secret = made->second;
  // The published event carries the request alone; the secret the app needs for polling appears
  // only in this reply.
  publish(s, "pairing.request", request.ID, jsonOf(request));
  writeJSONWith(w, 201, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("id", request.ID).Field("secret", secret).Field("checkCode", request.CheckCode);
    // The app is told to poll every 2 seconds until expiresAt.
    jw.Field("expiresAt", request.ExpiresAt).Field("pollIntervalSeconds", 2);
    jw.EndObject();
  });
}

void pairPoll(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Any Poll failure, whether an unknown id or a wrong X-Pairing-Secret, is the same 404, so the
  // reply does not say which.
  auto polled = s.Pairing->Poll(req.PathValue("id"), req.headers.Get("X-Pairing-Secret"));
  if (!polled.ok()) {
    writeError(w, 404, "not_found", polled.error().message());
    return;
  }
  base::Json out = base::Json::Object();
  if (!polled->Token.empty()) {
    const std::string prefix = "tvc_";
    // The token names its client: for client "abc" it starts with "tvc_abc.". A token matching no
    // current client leaves out with only the status.
    for (const PairedClient& c : s.Pairing->Clients())
      if (polled->Token.starts_with(prefix + c.ID + ".")) out = pairResult(s, c, polled->Token);
  }
  // Status is set after any pair result, so it is present whether or not a token came back.
  out.Set("status", polled->Status);
  writeJSON(w, 200, out);
}

void pairCode(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auto [codeText, expiry] = s.Pairing->NewCode();
  const std::string code = codeText;
  const base::Time until = expiry;
  const std::string id = s.Pairing->ServerInfo().ID;
  const std::string server = publicURL(req);
  base::UrlValues q;
  // The CA fingerprint goes into the link only when the server has a private CA, so the app can
  // pin it.
  if (std::optional<ServerCA> ca = serverCA(s, req.ctx)) q["ca"] = {ca->Fingerprint};
  q["code"] = {code};
  q["id"] = {id};
  q["server"] = {server};
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("code", code).Field("expiresAt", until.UTC()).Field("link", "tarvel://pair?" + base::EncodeQuery(q));
    jw.Field("server", server).Field("serverId", id);
    jw.EndObject();
  });
}

void pairCodeCancel(Server& s, base::ResponseWriter& w, base::Request&) {
  s.Pairing->CancelCode();
  // Always answers cancelled, whether or not a code was active.
  writeJSONText(w, 200, R"({"cancelled":true})");
}

void pairPending(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<PairingRequest> pending = s.Pairing->Pending();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("requests", pending);
    jw.EndObject();
  });
}

void pairDecide(Server& s, base::ResponseWriter& w, base::Request& req, bool approve) {
  const std::string id = req.PathValue("id");
  // Decide gives an optional client: present when approval produced a paired client, empty on
  // deny.
  auto decided = s.Pairing->Decide(id, approve);
  if (!decided.ok()) {
    if (decided.error().code() == kPairNotFound)
      writeError(w, 404, "not_found", "no such pending request (it may have expired)");
    else
      writeError(w, 500, "internal", decided.error().message());
    return;
  }
  base::Json data = base::Json::Object();
  data.Set("approved", approve);
  // The decision is published for both approve and deny, carrying only the approved flag.
  publish(s, "pairing.decided", id, std::move(data));
  // Edge sync and the pairing log run only when a client was created.
  if (*decided) {
    const PairedClient& c = **decided;
    s.startEdgeSync();
    s.log.Info("client paired", {{"client", c.ID},
                                 {"name", c.Name},
                                 {"platform", c.Platform},
                                 {"by", "approval"},
                                 {"approver", callerName(req)}});
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("approved", approve).Key("client");
    // The client key is always written: the client's JSON when one was created, null otherwise.
    if (*decided)
      toJson(**decided, jw);
    else
      jw.Null();
    jw.EndObject();
  });
}

void pairApprove(Server& s, base::ResponseWriter& w, base::Request& req) { pairDecide(s, w, req, true); }
void pairDeny(Server& s, base::ResponseWriter& w, base::Request& req) { pairDecide(s, w, req, false); }

void clients(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<PairedClient> list = s.Pairing->Clients();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("clients", list);
    jw.EndObject();
  });
}

void revokeClient(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  base::Status st = s.Pairing->Revoke(id);
  if (!st.ok()) {
    // A failed write still refuses the client from now on; the file is written again
    // with the next change or flush.
    if (st.error().code() == kPairNotFound)
      writeError(w, 404, "not_found", "no such client");
    else
      writeError(w, 500, "internal", st.error().message());
    return;
  }
  // After a successful revoke, an open edge link under that id is dropped and the edge sync
  // restarts with the shorter client list.
  s.log.Info("client revoked", {{"client", id}, {"by", callerName(req)}});
  if (s.Edge) s.Edge->Disconnect(id);
  s.startEdgeSync();
  writeJSONText(w, 200, R"({"revoked":true})");
}

void edgeStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  if (!s.Edge) {
    // Without an edge hub the reply has only enabled false and no status object.
    writeJSONText(w, 200, R"({"enabled":false})");
    return;
  }
  const edge::Status st = s.Edge->Status();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enabled", true).Field("status", st);
    jw.EndObject();
  });
}

// The scope, name and restrictions of a paired app; none when its member is gone.
std::optional<auth::Principal> clientPrincipal(const Server& s, const PairedClient& c) {
  // The edge platform gets read scope under kind "edge", whatever member the client has.
  if (c.Platform == kEdgePlatform) return auth::Principal{"edge", c.ID, c.Name, auth::kScopeRead, false, std::nullopt};
  // Home Assistant's voice holds this token: it may only talk to the assistant.
  if (c.Platform == voice::kClientPlatform)
    return auth::Principal{"client", c.ID, c.Name, auth::kScopeControl, false, std::nullopt,
                           std::string(voice::kClientPaths)};
  // A client paired without a member acts with admin scope under its own name.
  if (c.Member.empty()) return auth::Principal{"client", c.ID, c.Name, auth::kScopeAdmin, false, std::nullopt};
  // A member's client acts as that member with their access. With no auth or no access for the
  // member, the lookup is empty, so its token is refused.
  std::optional<auth::Access> access = s.auth ? s.auth->MemberAccess(c.Member) : std::nullopt;
  if (!access) return std::nullopt;
  return auth::Principal{"client", c.ID, c.Member, auth::kScopeControl, false, std::move(access)};
}

}  // namespace

// The inner handler when the hub has a pairing store; 404 "pairing_off" otherwise.
base::Handler withStore(Server& s, base::Handler next) {
  // The store is checked per request, not at registration, because attachPairing can set s.Pairing
  // after the routes exist.
  return [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    if (!s.Pairing) {
      writeError(w, 404, "pairing_off", "pairing is not available on this hub");
      return;
    }
    next(w, req);
  };
}

// Refuses every change on the local fallback's read-only copy.
base::Handler writable(Server& s, base::Handler next) {
  return [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    // Only a present, read-only store refuses; with no store, withStore has already answered 404.
    if (s.Pairing && s.Pairing->ReadOnly()) {
      writeError(w, 409, "pairing_on_server",
                 "this is the local fallback: pair and manage devices on the Tarvel server");
      return;
    }
    next(w, req);
  };
}

// The attempt limit of the public pairing routes.
base::Handler limited(Server& s, base::Handler next) {
  return [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    // A refused attempt is not recorded, so retrying during the block does not extend it.
    if (!s.pairingFront.allow(clientIP(s, req), s.wallNow())) {
      writeError(w, 429, "throttled", "too many pairing attempts, wait a minute");
      return;
    }
    next(w, req);
  };
}

// Hashes the DER bytes of the first PEM block with SHA-256 and hex-encodes the digest. Nothing is
// returned unless that block is a certificate.
std::optional<std::string> certificateFingerprint(std::string_view text) {
  // The first PEM block: its "-----BEGIN TYPE-----" line, then base64 lines (header
  // lines with ":" skipped) up to "-----END TYPE-----".
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t at = 0;
  for (;;) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return std::nullopt;
    // A BEGIN marker counts only at the start of the text or of a line; one inside a line is
    // skipped.
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  std::size_t typeEnd = text.find("-----", at + kBegin.size());
  std::size_t lineEnd = text.find('\n', at);
  // The type must close on the BEGIN line itself; a marker whose "-----" falls on a later line is
  // rejected.
  if (typeEnd == std::string_view::npos || lineEnd == std::string_view::npos || typeEnd > lineEnd) return std::nullopt;
  std::string_view type = text.substr(at + kBegin.size(), typeEnd - at - kBegin.size());
  // The END marker is built from the BEGIN type, so "CERTIFICATE" must close with "-----END
  // CERTIFICATE-----".
  const std::string end = "-----END " + std::string(type) + "-----";
  std::size_t endAt = text.find(end, lineEnd);
  if (endAt == std::string_view::npos) return std::nullopt;
  std::string body;
  std::string_view rest = text.substr(lineEnd + 1, endAt - lineEnd - 1);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines with ':' are header lines, not base64, and are left out of the decoded body.
    if (line.find(':') != std::string_view::npos) continue;
    body += line;
  }
  // Only the first block is looked at, so a bundle that starts with another block type gives
  // nothing.
  if (type != "CERTIFICATE") return std::nullopt;
  base::Result<std::string> der = base::Base64Decode(body);
  // Bad base64 or an empty decode gives nothing rather than the hash of no bytes.
  if (!der.ok() || der->empty()) return std::nullopt;
  return base::Sha256Hex(*der);
}

bool PairingFront::allow(const std::string& addr, base::Time now) {
  std::lock_guard<std::mutex> lock(limitMu_);
  // Other addresses are swept at most once per window, keeping the map from growing with addresses
  // that stopped trying.
  if (now.Sub(sweptAt_) > kLimitWindow) {
    sweptAt_ = now;
    // An address is dropped when it has no times or its newest attempt is at least 60 s old.
    std::erase_if(attempts_, [&](const auto& kv) { return kv.second.empty() || now.Sub(kv.second.back()) >= kLimitWindow; });
  }
  std::vector<base::Time>& times = attempts_[addr];
  std::erase_if(times, [&](const base::Time& t) { return now.Sub(t) >= kLimitWindow; });
  // For example, 10 attempts in the last 60 s refuse the 11th; once the oldest is 60 s old, one
  // more is allowed.
  if (times.size() >= kLimitAttempts) return false;
  times.push_back(now);
  return true;
}

std::optional<ServerCA> PairingFront::serverCA(const base::Context& ctx, const std::string& url,
                                               base::HttpClientPtr client) {
  // Without a CA address there is no private CA, and the cache is not touched.
  if (url.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(caMu_);
  const base::Time now = base::Time::Now();
  // The fetch time is stamped before fetching. A failed refresh keeps an existing PEM for another
  // 10 minutes, while an empty cache tries again on the next call.
  if (caPEM_.empty() || now.Sub(caAt_) > kCAFresh) {
    caAt_ = now;
    if (!client) {
      // The fallback client is made once and reused for later refreshes.
      if (!caHttp_) caHttp_ = base::NewHttpClient();
      client = caHttp_;
    }
    base::HttpRequest get;
    get.url = url;
    get.timeout = kCAFetchTimeout;
    int status = 0;
    std::string body;
    // The first 64 KiB are enough; the transfer stops there.
    const base::Error enough = base::Error::Code("enough", "enough");
    base::Status st = client->DoStream(
        ctx, get,
        [&](const base::HttpResponse& head) -> base::Status {
          status = head.status;
          return base::Ok();
        },
        [&](std::string_view chunk) -> base::Status {
          // Appends at most what fits. For example, with 60 KiB held, an 8 KiB chunk adds only 4
          // KiB, then "enough" stops the transfer.
          body.append(chunk.substr(0, kCALimit - body.size()));
          if (body.size() >= kCALimit) return enough;
          return base::Ok();
        });
    // The download is kept only with status 200 and either a full read or the deliberate "enough"
    // stop; otherwise the old cache stays.
    if ((st.ok() || st.error().Is("enough")) && status == 200) caPEM_ = std::move(body);
  }
  if (caPEM_.empty()) return std::nullopt;
  // The fingerprint is recomputed on each call; a cached PEM that is not a certificate yields no
  // CA.
  std::optional<std::string> fp = certificateFingerprint(caPEM_);
  if (!fp) return std::nullopt;
  return ServerCA{caPEM_, *fp};
}

void publishPaired(Server& s, const PairedClient& client) {
  publish(s, "pairing.paired", client.ID, jsonOf(client));
}

std::string homeID(const Server& s) { return s.Pairing ? s.Pairing->ServerInfo().ID : std::string(); }

// Builds the body both pair routes return: the token, the client and a server block with id, home
// name and version.
base::Json pairResult(const Server& s, const PairedClient& client, const std::string& token) {
  base::Json server = base::Json::Object();
  server.Set("id", s.Pairing ? s.Pairing->ServerInfo().ID : std::string());
  server.Set("name", homeName(s));
  server.Set("version", s.cfg.Version);
  base::Json out = base::Json::Object();
  out.Set("token", token);
  out.Set("client", jsonOf(client));
  out.Set("server", std::move(server));
  return out;
}

// Installs the store and the token lookup auth uses for paired clients, then starts the periodic
// flush.
void attachPairing(Server& s, const base::Context& ctx, std::shared_ptr<PairingStore> store) {
  s.Pairing = store;
  if (s.auth) {
    // Auth holds only a weak reference, so it does not keep the store alive; once the store is
    // gone, every client token resolves to nothing.
    std::weak_ptr<PairingStore> weak = store;
    s.auth->Clients = [&s, weak](std::string_view token) -> std::optional<auth::Principal> {
      std::shared_ptr<PairingStore> st = weak.lock();
      if (!st) return std::nullopt;
      std::optional<PairedClient> c = st->Lookup(token);
      if (!c) return std::nullopt;
      return clientPrincipal(s, *c);
    };
  }
  // Flushes every minute while the context waits normally. The last Flush after the loop writes
  // pending changes when the context ends.
  s.startTask("pairing flush", [store, ctx] {
    while (ctx.WaitFor(std::chrono::minutes(1))) store->Flush();
    store->Flush();
  });
}

void routePairing(Router& r, Server& s) {
  // The public routes count attempts only on a hub that can pair; the owner's routes
  // check the caller first.
  auto open = [&s](RouteFn fn) { return withStore(s, writable(s, limited(s, bound(s, fn)))); };
  // The scope check runs before anything else, and only routes that change pairing state are
  // wrapped in the read-only check.
  auto admin = [&s](RouteFn fn, bool changes) {
    return s.need(auth::kScopeAdmin, withStore(s, changes ? writable(s, bound(s, fn)) : bound(s, fn)));
  };
  // Discovery and the CA answer without a caller check or a pairing store.
  r.Handle("GET /api/v1/discovery", bound(s, discovery));
  r.Handle("GET /api/v1/discovery/ca.pem", bound(s, discoveryCA));
  r.Handle("POST /api/v1/pairing/claim", open(pairClaim));
  r.Handle("POST /api/v1/pairing/requests", open(pairRequest));
  // Polling is neither rate-limited nor refused on a read-only copy; the request id and its secret
  // gate it.
  r.Handle("GET /api/v1/pairing/requests/{id}", withStore(s, bound(s, pairPoll)));
  r.Handle("POST /api/v1/pairing/code", admin(pairCode, true));
  r.Handle("DELETE /api/v1/pairing/code", admin(pairCodeCancel, false));
  r.Handle("GET /api/v1/pairing/pending", admin(pairPending, false));
  r.Handle("POST /api/v1/pairing/requests/{id}/approve", admin(pairApprove, true));
  r.Handle("POST /api/v1/pairing/requests/{id}/deny", admin(pairDeny, true));
  r.Handle("GET /api/v1/clients", admin(clients, false));
  r.Handle("DELETE /api/v1/clients/{id}", admin(revokeClient, true));
  // Edge status needs only read scope, while connect and stream are open only to edge principals
  // through edgeOnly.
  r.Handle("GET /api/v1/edge", guardedRoute(s, auth::kScopeRead, edgeStatus));
  r.Handle("GET /api/v1/edge/connect", edgeOnly(s, edgeConnect));
  r.Handle("GET /api/v1/edge/stream", edgeOnly(s, edgeStream));
}

}  // namespace tarvel::api
