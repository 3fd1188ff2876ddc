// The node channel: the encrypted links between the nodes of a Home.
//
// A node reaches another through a tunnel it opens over the other's HTTP listener
// (GET /api/v1/node/tunnel/{service}, nodeTunnel): "tnp" carries a node-protocol session,
// the peer link; "llama-rpc" joins the tunnel to this node's model RPC worker. Each node
// keeps at most one preferred session per peer (peerSession dials one when needed, one
// dial at a time, and remembers for 60 s a peer whose tunnel route answers 404), serves
// the streams its peers open on it by service name (serveStream), and sends its own HTTP
// calls to members over those sessions (the client of Server::nodeTransport). Gossip
// (POST /api/v1/node/gossip, nodeGossip) keeps membership and liveness in step; the
// home-file replication pushes to pushTargets.
//
// The stream servers of home replication (serveDeviceStream, serveHomeView,
// serveHomeFiles) and the model RPC worker (ensureRPC) are declared here and defined in
// node_streams.cc.
//
// Without a cluster store every tunnel is refused, no link is made and every stream is
// reset. Thread-safe: the peer set and the tunnel set have their own locks, never held
// while dialling, waiting for a dial or serving.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/netconn.h"
#include "base/result.h"
#include "cluster/records.h"
#include "tnp/session.h"

namespace tarvel::api {

class Server;
class Router;

// Error texts of the peer links.
inline constexpr std::string_view kNoTnp = "peer has no tnp";
inline constexpr std::string_view kNoAddress = "no address for that node";

// The tunnel route, registered without the permission wrapper: the node signature is
// its only admission test.
void nodeTunnel(Server& s, base::ResponseWriter& w, base::Request& req);
void tunnelRoute(Router& r, Server& s);

// The live session to node, dialling one when needed. Errors: kNoTnp (the node protocol
// is off here, or the peer's tunnel route answered 404 within the last 60 s), kNoAddress,
// the dial's error. A tunnel the peer refuses with 401 (as it does for a moment after it
// adopted this node, until it has recorded it) is dialled again up to 5 times, 200 ms
// apart, before its error is given. Callers check first that the server has a cluster
// store.
base::Result<tnp::SessionPtr> peerSession(Server& s, const base::Context& ctx, std::string_view node);
// Registers session (dialled by this node or accepted from the peer) and serves the
// streams node opens on it until it ends. An accepted session becomes node's preferred
// one; a dialled one only when node has no live preferred session.
void servePeer(Server& s, const tnp::SessionPtr& session, const std::string& node, bool dialled);
// Serves one stream node opened: reset "not a member" unless node is a member, then by
// service ("http", "devices", "homeview", "homefiles", "llama-rpc"; else "unknown
// service").
void serveStream(Server& s, const tnp::StreamPtr& stream, const std::string& node);
// A stream with empty meta on the session to node, for service at prio.
base::Result<tnp::StreamPtr> openPeerStream(Server& s, const base::Context& ctx, std::string_view node,
                                            std::string_view service, tnp::Priority prio);

// The member whose URL has host (with any port, ignoring case), or "".
std::string nodeOf(const Server& s, std::string_view host);
// The stream priority of a request path to another node: 0 for node sync, events and
// device actions, 2 for backups, media and cameras, else 1.
tnp::Priority nodePriority(std::string_view path);
// The client Server::nodeTransport hands out: requests to a member of a Home of several
// nodes go over the peer link; the others, and node messages to a peer without the node
// protocol, through plain (a forwarded user request then fails 503 "unavailable").
base::HttpClientPtr nodeClient(Server& s, base::HttpClientPtr plain);

// Round trips of the live links in whole milliseconds (at least 1): the fastest up to 8,
// and the data node always (with its last known time while its link is down).
std::map<std::string, std::int64_t> peerRTTs(Server& s);
// Shuts every peer link down, cuts every tunnel, then closes the cluster store.
void CloseNodeChannel(Server& s);
// The same without closing the store: the server's end.
void closeNodeLinks(Server& s);
// The open tunnels, node id to how many.
std::map<std::string, int> openTunnels(Server& s);

// Gossip: the answering side of an exchange.
void nodeGossip(Server& s, base::ResponseWriter& w, base::Request& req);
// The peers to push a changed home file to: all of up to 8; beyond, the ring successor
// of this node's id and 4 others picked by rng.
std::vector<cluster::Node> pushTargets(Server& s);
std::vector<cluster::Node> pushTargets(std::vector<cluster::Node> peers, std::string_view self, std::mt19937_64& rng);

// Home replication's stream servers; each owns the stream it is given and ends it.
void serveDeviceStream(Server& s, const tnp::StreamPtr& stream, const std::string& node);
void serveHomeView(Server& s, const tnp::StreamPtr& stream);
void serveHomeFiles(Server& s, const tnp::StreamPtr& stream);
// The address ("127.0.0.1:port") of this node's model RPC worker, started on first use
// from the program TARVEL_LLAMA_RPC_SERVER names. Error "this node has no llama.cpp RPC
// worker" when none is configured.
base::Result<std::string> ensureRPC(Server& s);
// A connection to addr, an address ensureRPC answered, inside the private network the
// worker runs in when it has one.
base::Result<base::NetConnPtr> dialPoolWorker(Server& s, const base::Context& ctx, std::string_view addr);

}  // namespace tarvel::api
