/*
 * ClusterStore adapts a cluster::Store to the hub's ClusterMembership interface by forwarding each
 * call and converting the store's nodes, resources and signatures into the hub's own records.
 * attachCluster installs the adapter on the server and then starts the services that depend on it.
 * clusterStore and clusterSecurity recover the wrapped store and security log by down-casting
 * Server::Cluster, so they give null whenever the server holds no membership or one of another
 * class.
 */
#include "api/cluster_store.h"

#include "api/cluster_node.h"
#include "api/federation.h"
#include "api/homesync.h"
#include "api/mirror.h"
#include "api/takeover.h"

#include "api/server.h"

namespace tarvel::api {
namespace {

// Only id, name, url and policy are carried over; any other field of cluster::Node is not passed
// on.
std::vector<ClusterMember> members(const std::vector<cluster::Node>& nodes) {
  std::vector<ClusterMember> out;
  for (const cluster::Node& n : nodes) out.push_back(ClusterMember{n.id, n.name, n.url, n.policy});
  return out;
}

// A null pointer gives no value. Only capabilities, rttMs and memoryFreeMB are carried, so cpu,
// memory and disk figures do not reach ClusterMembership readers. Capabilities stay at their
// default when the store has none.
std::optional<Resources> resources(const std::shared_ptr<const cluster::Resources>& r) {
  if (!r) return std::nullopt;
  Resources out;
  if (r->capabilities) out.Capabilities = *r->capabilities;
  out.RTTms = r->rttMs;
  out.MemoryFreeMB = r->memoryFreeMB;
  return out;
}

// dynamic_cast yields null both for an empty Server::Cluster and for a membership that is not a
// ClusterStore.
const ClusterStore* attached(const Server& s) { return dynamic_cast<const ClusterStore*>(s.Cluster.get()); }

}  // namespace

ClusterStore::ClusterStore(std::shared_ptr<cluster::Store> store, std::shared_ptr<cluster::SecurityLog> security)
    : store_(std::move(store)), security_(std::move(security)) {}

bool ClusterStore::Standalone() const { return store_->Standalone(); }
std::string ClusterStore::DataNode() const { return store_->DataNode(); }
std::string ClusterStore::Self() const { return store_->Self(); }
std::string ClusterStore::NodeURL(std::string_view id) const { return store_->NodeURL(id); }

// duration_cast truncates toward zero, so 1.9 ms becomes 1 ms. This override always returns a
// value, never an empty optional.
std::optional<std::chrono::milliseconds> ClusterStore::SilentFor(std::string_view id) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(store_->SilentFor(id));
}

// Only the homeId of the store's state goes into the HomeRecord.
HomeRecord ClusterStore::SharedState() const { return HomeRecord{store_->State().homeId}; }
base::Status ClusterStore::SetDataNode(std::string_view id) { return store_->SetDataNode(id); }
std::vector<ClusterMember> ClusterStore::Members() const { return members(store_->Members()); }
std::vector<ClusterMember> ClusterStore::Peers() const { return members(store_->Peers()); }
std::string ClusterStore::Status(std::string_view id) const { return store_->Status(id); }
std::vector<sched::Node> ClusterStore::SchedNodes() const { return store_->SchedNodes(); }
std::optional<Resources> ClusterStore::SelfResources() const { return resources(store_->SelfResources()); }
std::optional<Resources> ClusterStore::PeerResources(std::string_view id) const {
  return resources(store_->PeerResources(id));
}
base::Result<std::string> ClusterStore::Seal(std::string_view plain) const { return store_->Seal(plain); }
base::Result<std::string> ClusterStore::Open(std::string_view sealed) const { return store_->Open(sealed); }

// No value when the store gives no signature; otherwise its node, time and sig are copied field by
// field.
std::optional<NodeSignature> ClusterStore::Sign(std::string_view body) const {
  std::optional<cluster::Signature> sig = store_->Sign(body);
  if (!sig) return std::nullopt;
  return NodeSignature{sig->node, sig->time, sig->sig};
}

base::Status ClusterStore::Verify(std::string_view node, std::string_view time, std::string_view sig,
                                  std::string_view body) const {
  return store_->Verify(node, time, sig, body);
}

// Server::Cluster is set first because the attach helpers and startNodeSync find the store through
// clusterStore; a server without a cluster store starts no node sync.
void attachCluster(Server& s, std::shared_ptr<cluster::Store> store, std::shared_ptr<cluster::SecurityLog> security) {
  s.Cluster = std::make_shared<ClusterStore>(std::move(store), std::move(security));
  attachFederation(s);
  attachMirror(s);
  attachHomeSync(s);
  attachTakeover(s);
  startNodeSync(s);
}

std::shared_ptr<cluster::Store> clusterStore(const Server& s) {
  const ClusterStore* c = attached(s);
  return c ? c->store() : nullptr;
}

std::shared_ptr<cluster::SecurityLog> clusterSecurity(const Server& s) {
  const ClusterStore* c = attached(s);
  return c ? c->security() : nullptr;
}

}  // namespace tarvel::api
