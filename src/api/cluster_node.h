// The node layer of the hub: what a node announces (nodeCapabilities), the full-state
// sync between two nodes (takeSync, signedSync, syncNode), the copying of the Home's
// sign-in accounts between the cluster store and the authenticator (syncAccounts), the
// adoption helpers (nodeURL, remoteHello, lanCandidates) and the owner's workload list and
// own resources (clusterWorkloads, clusterAllWorkloads, selfResources). The routes that use
// them are in routes_cluster.cc, cluster_adopt.cc and cluster_owner.cc.
//
// Thread-safe: every function may run from many requests at once; account copying is
// serialised by accountsLock, taken before any store call and never under the store's
// lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "cluster/records.h"
#include "cluster/store.h"
#include "sched/sched.h"

namespace tarvel::api {

class Server;

// The most a node reads of a sync or adoption body.
inline constexpr std::size_t kNodeBodyMax = 4 << 20;

// The plain text of a sync request and of its reply.
struct SyncMessage {
  cluster::Shared state;
  std::optional<cluster::Resources> resources;
};
void jsonFields(base::JsonRecord& r, SyncMessage& v);

// "ha", "plugins", "bluetooth", then in a Home of two or more nodes "ha.devices" and the
// model capabilities.
std::vector<std::string> nodeCapabilities(Server& s);

// Takes in a sync message from node: verifies, opens, decodes, merges, marks the sender
// seen and copies the accounts. Errors: the failing check's text ("a replica of another
// Home" for a foreign Home).
base::Status takeSync(Server& s, std::string_view node, std::string_view time, std::string_view sig,
                      std::string_view body);
// This node's sync message, sealed and signed: the headers and the body.
struct SignedSync {
  base::Headers headers;
  std::string body;
};
base::Result<SignedSync> signedSync(Server& s);
// Posts this node's sync message to the node at url and takes in its reply.
base::Status syncNode(Server& s, const base::Context& ctx, std::string_view url);
// How often a node of a Home measures itself and syncs with each peer.
inline constexpr auto kNodeSyncEvery = std::chrono::seconds(5);
// Starts the task that, while this node is in a Home of several nodes, measures its own
// resources (selfResources) every kNodeSyncEvery and then syncs with each peer (syncNode),
// so that every node keeps hearing the others' state, liveness, resources and model
// capabilities. It ends with the node links. A server without a cluster store starts
// nothing.
void startNodeSync(Server& s);
// Copies the accounts between the authenticator and the store; errors are only logged.
void syncAccounts(Server& s);
// The accounts lock: held for every copy of accounts into or out of the cluster store.
std::mutex& accountsLock();

// Whether the signature headers have the form of a node signature and a time within the
// store's window: "" when they do, else the reason.
std::string signatureHeaderFault(const Server& s, const base::Headers& headers);

// The address trimmed of white space and trailing "/", with "http://" added when it
// has no scheme; none unless it is http or https.
std::optional<std::string> nodeURL(std::string_view text);
// The hello of the node at base (5 s, 64 KiB).
base::Result<cluster::Hello> remoteHello(Server& s, const base::Context& ctx, std::string_view base);
// The addresses a LAN scan probes: 508 per private /24 the host agent reports.
std::vector<std::string> lanCandidates(Server& s, const base::Context& ctx);
// The first 16 characters of the SHA-256 of the key's bytes in hex; "" for no key.
std::string kxFingerprint(std::string_view kx);

// The eight fixed workloads of this node and one per installed plugin.
std::vector<sched::Workload> clusterWorkloads(Server& s);
// clusterWorkloads and the other workloads placed on node id.
std::vector<sched::Workload> clusterAllWorkloads(Server& s, std::string_view id);
// This node's resources, from the host agent when there is one (3 s).
cluster::Resources selfResources(Server& s, const base::Context& ctx);

// The cluster store, or none after answering 404 "cluster_off" (no store, or a
// membership of another kind).
std::shared_ptr<cluster::Store> nodeStore(Server& s, base::ResponseWriter& w);

// The owner's adoption routes (cluster_adopt.cc) and the owner's cluster routes
// (cluster_owner.cc).
void clusterProbe(Server& s, base::ResponseWriter& w, base::Request& req);
void clusterAdopt(Server& s, base::ResponseWriter& w, base::Request& req);
void nodeAdopt(Server& s, base::ResponseWriter& w, base::Request& req);
void clusterScan(Server& s, base::ResponseWriter& w, base::Request& req);
void clusterView(Server& s, base::ResponseWriter& w, base::Request& req);
void clusterPolicy(Server& s, base::ResponseWriter& w, base::Request& req);
void clusterLeavePlan(Server& s, base::ResponseWriter& w, base::Request& req);
void clusterRemove(Server& s, base::ResponseWriter& w, base::Request& req);

}  // namespace tarvel::api
