// The home proxy and the offline guard.
//
// A home may be served by several hub nodes; exactly one holds the home's data (the data
// node). The home proxy is the step of the request chain between crash recovery and the
// offline guard: a request for home data that reaches another node is forwarded to the
// data node with the caller carried in "X-Tarvel-Principal" and the client's address in
// "X-Tarvel-Client-IP". Only the node channel may vouch for those two headers, so the
// proxy removes them from every request before anything reads them; the node channel
// decodes them into request values (forwardedRequest) that the route guard reads.
//
// Route classes are decided on the path alone: node-local paths (everything outside
// "/api/" and the node's own families under "/api/v1/") and paths every node serves
// alike (dashboards, floor plans, device panels) are answered here; every other path
// under "/api/" is a home route for the data node. Settings writes are served here while
// the data node is silent, and reads are served from the local mirror when it holds a
// ready copy. Without a cluster (always so in this program) every request is served
// here, and each local write starts the home-file sync, which then does nothing.
//
// The offline guard wraps the route table on a node whose role is "local" (the fallback
// of a home whose server is unreachable): it refuses settings writes and password
// changes with 409 "offline_readonly" while reads and device control pass.
//
// Everything here is stateless apart from Server::traffic.Forwarded; functions may be
// called from any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/http.h"
#include "base/result.h"
#include "sched/sched.h"

namespace tarvel::api {

class Server;

// One member of the Home as the cluster store records it.
struct ClusterMember {
  std::string ID;
  std::string Name;
  std::string URL;       // the member's base address; may be empty
  sched::Policy policy;  // NoDevices: the node keeps its devices to itself
};

// A node's last resource report, as far as the hub reads it.
struct Resources {
  std::vector<std::string> Capabilities;      // such as "ha.devices", "localai"
  std::map<std::string, std::int64_t> RTTms;  // node id to round-trip time
  std::int64_t MemoryFreeMB = 0;
};

// The Home's shared record, as far as the hub reads it.
struct HomeRecord {
  std::string HomeID;  // "" when the store has none
};

// A body's signature: this node's id, the time as Unix seconds in decimal and the
// lower-case hexadecimal HMAC-SHA256 under the Home's signing secret.
struct NodeSignature {
  std::string Node;
  std::string Time;
  std::string Sig;
};

// The cluster store as the hub sees it: the membership the proxy reads, the scheduler's
// view of the nodes, and the Home secret's sealing and signing. Absent on a hub without
// a cluster (always so in this program), and every caller checks for it first.
// Implementations are thread-safe. The members past the first four have defaults that
// stand for a Home of one node without a secret, so a fake overrides only what it needs.
class ClusterMembership {
 public:
  virtual ~ClusterMembership() = default;
  // True when the cluster has fewer than two members that are not marked removed.
  virtual bool Standalone() const = 0;
  // The id of the node holding the home's data, or "" when none is recorded.
  virtual std::string DataNode() const = 0;
  // This node's id.
  virtual std::string Self() const = 0;
  // The base address of that member, or "" when it is unknown or marked removed.
  virtual std::string NodeURL(std::string_view id) const = 0;
  // How long ago the member was last heard from; none when it never was (or the store
  // does not track it), which counts as silent.
  virtual std::optional<std::chrono::milliseconds> SilentFor(std::string_view id) const {
    (void)id;
    return std::nullopt;
  }
  // The Home's shared record.
  virtual HomeRecord SharedState() const { return {}; }
  // Records id as the node holding the Home's data (durably, under a new version).
  virtual base::Status SetDataNode(std::string_view id) {
    (void)id;
    return base::Error("this node keeps no cluster store");
  }
  // The members not marked removed, this node included, in the store's order.
  virtual std::vector<ClusterMember> Members() const { return {}; }
  // The members other than this node that have an address, in the store's order.
  virtual std::vector<ClusterMember> Peers() const { return {}; }
  // "ACTIVE", "UPDATE_REQUIRED", "UNREACHABLE" or "SUSPECT".
  virtual std::string Status(std::string_view id) const { return id == Self() ? "ACTIVE" : "SUSPECT"; }
  // One scheduler node per member not marked removed, healthy when its status is
  // "ACTIVE", with its measured capacity and its policy.
  virtual std::vector<sched::Node> SchedNodes() const { return {}; }
  // This node's, or a node's, last resource report; none before the first measurement.
  virtual std::optional<Resources> SelfResources() const { return std::nullopt; }
  virtual std::optional<Resources> PeerResources(std::string_view id) const {
    (void)id;
    return std::nullopt;
  }
  // Plain bytes sealed under the Home's secret: a fresh 12-byte nonce, then the
  // AES-256-GCM ciphertext and tag. Error "no Home secret" without one.
  virtual base::Result<std::string> Seal(std::string_view plain) const {
    (void)plain;
    return base::Error("no Home secret");
  }
  // The plain bytes of the first accepted secret that opens them. Errors "short
  // message", "no Home secret" or the last opening failure.
  virtual base::Result<std::string> Open(std::string_view sealed) const {
    (void)sealed;
    return base::Error("no Home secret");
  }
  // The signature of body; none when this node holds no Home secret.
  virtual std::optional<NodeSignature> Sign(std::string_view body) const {
    (void)body;
    return std::nullopt;
  }
  // Success when sig matches body under an accepted secret and time is within 120
  // seconds of now. Errors "this node is not in a Home with other nodes", "bad time",
  // "stale or future message", "bad signature", "that node was removed from this Home".
  virtual base::Status Verify(std::string_view node, std::string_view time, std::string_view sig,
                              std::string_view body) const {
    (void)node, (void)time, (void)sig, (void)body;
    return base::Error("this node is not in a Home with other nodes");
  }
};

// Without a cluster store: answers 404 "cluster_off" "the distributed runtime is not
// running on this node" and returns true; otherwise false.
bool clusterOff(const Server& s, base::ResponseWriter& w);

// The read-only copy of another node's home. Absent unless a cluster keeps one here.
class HomeMirror {
 public:
  virtual ~HomeMirror() = default;
  // True when the mirror holds a ready copy of the home.
  virtual bool usable() const = 0;
  // The mirror's own route table (home, devices, rooms, events behind the read guard);
  // Handler stores it in the mirror slot.
  virtual base::Handler routes(Server& s) = 0;
};

inline constexpr std::string_view kPrincipalHeader = "X-Tarvel-Principal";
inline constexpr std::string_view kClientIPHeader = "X-Tarvel-Client-IP";

// The client's address as the sign-in component judges it (a believed proxy's
// "X-Real-IP", else the peer's address without its port).
std::string clientIP(const Server& s, const base::Request& req);

// The route classes. isNodeLocal: every path outside "/api/", and a path under
// "/api/v1/" whose first segment is one of the node's own 30. isEverywhere: a path under
// "/api/v1/" whose first segment is "dashboard", "floorplan" or "device-panels".
bool isNodeLocal(std::string_view path);
bool isEverywhere(std::string_view path);

// The path equals, or lies below, one of the settings prefixes (reminders, AI settings
// and memory, push settings, live automations).
bool settingsRoute(std::string_view path);
// GET of exactly the home, the device or room list, the events, or one device or room.
bool isMirrorRead(const base::Request& req);

// The wire form of a principal: URL-safe Base64 without padding of its JSON
// {"kind","id"?,"name","scope","sensitive"?,"access"?}; the access object uses the
// member names ("Guest", "Rooms", ...) and "Loc" is always null, since the receiving
// node supplies its own time zone.
std::string encodePrincipal(const auth::Principal& p);
// The principal of a wire form, or the Base64 or JSON error.
base::Result<auth::Principal> decodePrincipal(std::string_view text);

// True when the request came from another node over the node channel.
bool forwarded(const base::Request& req);
// The principal the forwarding node vouched for, or nullptr.
const auth::Principal* forwardedPrincipal(const base::Request& req);

// The remote address of a request from another member that vouched for no client
// address (a documentation address: never loopback, never on the LAN).
inline constexpr std::string_view kUnvouchedAddr = "192.0.2.1:0";

// What the node channel does with a request another member sent: marks it as forwarded
// by peer, takes the vouched principal from "X-Tarvel-Principal" when it decodes, takes
// the client address from "X-Tarvel-Client-IP" when that holds an IP address (in its
// canonical form with port 0, else kUnvouchedAddr), and removes both headers and
// "X-Real-IP". Only the node channel, after it has checked the peer, may call this.
void forwardedRequest(base::Request& req, std::string_view peer);

// The header "Upgrade" equals "websocket" without regard to case.
bool isWebSocket(const base::Request& req);

// The data node's base address when another node holds the home's data, else "".
std::string dataNodeURL(const Server& s);

// The proxy step around next. Forwarding runs on a worker thread (Proceed), after the
// body has been read; after a local write, Server::homeSyncNow starts once its reply is
// complete.
base::Handler homeProxy(Server& s, base::Handler next);

// Forwards one request to the data node at address and relays its answer as it
// arrives: the head once the data node's head is here, each piece of the body flushed
// as soon as it comes. A data node that fails before its head is answered 503
// "home_unreachable"; one that fails later ends the reply where it broke off.
// WebSocket upgrades are relayed in both directions while the caller's credentials are
// checked every Server::sessionWatch; the relay holds no thread once both sides are
// open. Blocks while the data node answers: call it where blocking is allowed.
void forwardHome(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& address);

// The offline guard: 409 "offline_readonly" for "POST /api/v1/auth/password" and for
// every write localWriteBlocked blocks; everything else passes to next.
base::Handler localGuard(base::Handler next);
// False for GET and HEAD, for paths not under "/api/v1/", for paths ending in "/actions"
// or "/run" and for the sign-in, intent, notification test, developer tools, automation
// check and rehearsal, pairing, edge, setup and log-clearing prefixes; true otherwise.
bool localWriteBlocked(std::string_view method, std::string_view path);

}  // namespace tarvel::api
