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
#include <optional>
#include <string>
#include <string_view>

#include "auth/principal.h"
#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The cluster membership as the proxy sees it. Absent on a hub without a cluster.
// Implementations are thread-safe.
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
};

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

// What the node channel does with a request another member sent: marks it as forwarded
// by peer, takes the vouched principal from "X-Tarvel-Principal" when it decodes, takes
// the client address from "X-Tarvel-Client-IP" when that holds an IP address (with port
// 0), and removes both headers. Only the node channel, after it has checked the peer,
// may call this.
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
