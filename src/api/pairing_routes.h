// The pairing and discovery routes (routePairing in routes_pairing.cc) and what they
// share with the rest of the hub: the answer after a pairing (pairResult, also sent by
// the setup claim and the account sign-in), the home's id, and attachPairing, which
// gives the hub its pairing store and lets the store's tokens sign apps in.
//
// The routes' own state, on the Server as pairingFront: the limit of 10 pairing attempts
// (claims and requests together) per client address in any 60 seconds, and the hub's
// private CA certificate fetched from Config::CAURL, cached for 10 minutes. Each has its
// own lock; the CA lock is held during the fetch (3 s at most) so that callers wait for
// one fetch, and neither lock is held while the other is taken.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pairing.h"
#include "base/context.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

// The hub's private CA certificate: the fetched bytes and the lowercase hex SHA-256 of
// the first PEM block's DER bytes.
struct ServerCA {
  std::string PEM;
  std::string Fingerprint;
};

// The fingerprint of text's first PEM block when it is a "CERTIFICATE"; none otherwise.
std::optional<std::string> certificateFingerprint(std::string_view text);

class PairingFront {
 public:
  // Records an attempt of addr at now and says whether it is allowed; a refused attempt
  // is not recorded.
  bool allow(const std::string& addr, base::Time now);
  // The certificate at url, fetched again when the cache is older than 10 minutes (or
  // empty); a failed fetch keeps what was cached. None when url is empty or nothing
  // usable was fetched. client may be null, and then one of its own is used.
  std::optional<ServerCA> serverCA(const base::Context& ctx, const std::string& url, base::HttpClientPtr client);

 private:
  std::mutex limitMu_;
  std::map<std::string, std::vector<base::Time>, std::less<>> attempts_;  // guarded by limitMu_
  base::Time sweptAt_;                                                    // guarded by limitMu_

  std::mutex caMu_;
  std::string caPEM_;           // guarded by caMu_; "" when none
  base::Time caAt_;             // guarded by caMu_: the last fetch attempt
  base::HttpClientPtr caHttp_;  // guarded by caMu_; made on first use without a client
};

// Gives the hub its pairing store: sets s.Pairing, points the sign-in component's
// Clients hook at the store's token lookup (s.auth must be set first), and runs the task
// "pairing flush" that saves the clients' last use every minute and once more when ctx
// ends. An app's principal has kind "client" and the client's id; the owner's app has
// admin scope and the client's name, a family member's app the member's name, control
// scope and the member's restrictions (a member who is gone signs no one in); an edge
// agent's (platform "tarvel-edge") has kind "edge", read scope, and the client's name.
void attachPairing(Server& s, const base::Context& ctx, std::shared_ptr<PairingStore> store);

// The home's id: the pairing store's server id, "" without a store.
std::string homeID(const Server& s);

// The answer after a pairing: "token", "client" and "server" (its "id", the home's
// "name", "" when the home is not loaded, and the hub's "version").
base::Json pairResult(const Server& s, const PairedClient& client, const std::string& token);

// The wrappers of the pairing routes, also used by first-run setup: withStore answers
// 404 "pairing_off" on a hub without a pairing store; writable answers 409
// "pairing_on_server" while the store is read-only (the local fallback); limited allows
// each client address 10 attempts in any 60 seconds over every route it wraps and
// answers 429 "throttled" beyond that.
base::Handler withStore(Server& s, base::Handler next);
base::Handler writable(Server& s, base::Handler next);
base::Handler limited(Server& s, base::Handler next);

// Publishes the home-state event "pairing.paired" with the client's id and public record.
void publishPaired(Server& s, const PairedClient& client);

// The routes, in their fixed order: discovery, the CA certificate, claim, request and
// poll (public), the code, pending list, approve, deny, clients and revocation (admin),
// the edge status (read) and the two edge links (an edge token).
class Router;
void routePairing(Router& r, Server& s);

}  // namespace tarvel::api
