// The cluster membership store on the hub: ClusterStore puts a cluster::Store (and the
// cluster security log beside it) behind Server::Cluster, so the home proxy, the task
// dispatcher and homeJobsHere read the Home's members, signatures and sealed bodies from
// it. The node layer reaches the store itself, and the security log, through
// clusterStore and clusterSecurity. This program never attaches one; tests do.
#pragma once

#include <memory>

#include "api/homeproxy.h"
#include "cluster/security_log.h"
#include "cluster/store.h"

namespace tarvel::api {

class ClusterStore final : public ClusterMembership {
 public:
  ClusterStore(std::shared_ptr<cluster::Store> store, std::shared_ptr<cluster::SecurityLog> security);

  const std::shared_ptr<cluster::Store>& store() const { return store_; }
  const std::shared_ptr<cluster::SecurityLog>& security() const { return security_; }

  bool Standalone() const override;
  std::string DataNode() const override;
  std::string Self() const override;
  std::string NodeURL(std::string_view id) const override;
  std::optional<std::chrono::milliseconds> SilentFor(std::string_view id) const override;
  HomeRecord SharedState() const override;
  base::Status SetDataNode(std::string_view id) override;
  std::vector<ClusterMember> Members() const override;
  std::vector<ClusterMember> Peers() const override;
  std::string Status(std::string_view id) const override;
  std::vector<sched::Node> SchedNodes() const override;
  std::optional<Resources> SelfResources() const override;
  std::optional<Resources> PeerResources(std::string_view id) const override;
  base::Result<std::string> Seal(std::string_view plain) const override;
  base::Result<std::string> Open(std::string_view sealed) const override;
  std::optional<NodeSignature> Sign(std::string_view body) const override;
  base::Status Verify(std::string_view node, std::string_view time, std::string_view sig,
                      std::string_view body) const override;

 private:
  std::shared_ptr<cluster::Store> store_;
  std::shared_ptr<cluster::SecurityLog> security_;
};

// Sets Server::Cluster to the store (the security log may be null) and starts what a
// node of a Home runs: the device followers, the mirror, home-file replication and the
// node sync.
void attachCluster(Server& s, std::shared_ptr<cluster::Store> store, std::shared_ptr<cluster::SecurityLog> security);
// The attached store, or null (no cluster, or a membership of another kind).
std::shared_ptr<cluster::Store> clusterStore(const Server& s);
// The attached security log, or null.
std::shared_ptr<cluster::SecurityLog> clusterSecurity(const Server& s);

}  // namespace tarvel::api
