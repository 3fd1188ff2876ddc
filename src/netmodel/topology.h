// Router roles: how each reported network node takes part in the home network (its
// deployment mode), inferred from the routing evidence it reports or confirmed by the
// owner, what it provides as a deployment profile, and the topology problems read from
// the profiles (two DHCP servers, double NAT, a LAN overlapping its upstream network).
// Nothing here changes the network; only the owner's modes are stored (NetDoc's
// nodeModes).
//
// Thread-safe: the functions keep no state; the World ones take its lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "intel/shared.h"
#include "netmodel/world.h"

namespace tarvel::netmodel {

// The six modes the owner may set, in this order.
const std::vector<std::string>& deploymentModes();

// Whether other lies in the network address/prefix; false for an empty address, a
// prefix not above 0 or anything that does not parse.
bool sameSubnet(std::string_view address, int prefix, std::string_view other);

struct Inference {
  std::string Mode;
  std::string Status;
  std::vector<std::string> Candidates;
  std::vector<intel::Text> Reasons;
};
// The node's mode from its evidence (none: it reported no topology), rules R1–R12.
Inference inferDeployment(const std::optional<NetNodeEvidence>& ev);

struct NetDeploymentProfile {
  std::string Node;
  std::string Name;
  std::string Provider;
  std::string Mode;
  std::string Status;
  std::vector<std::string> Candidates;
  std::string Detected;
  std::vector<intel::Text> Reasons;
  std::string ManagementAddress;
  std::string UpstreamGateway;
  std::optional<bool> ProvidesDhcp;
  std::optional<bool> ProvidesNat;
  bool ProvidesRouting = false;
  bool ProvidesWifi = false;
  bool DefaultGatewayForClients = false;
  bool PolicyRoutingOnly = false;
  std::string NatState = "UNKNOWN";
  std::vector<std::string> Capabilities;
  bool ReadOnly = true;
};
void jsonFields(base::JsonRecord& r, NetDeploymentProfile& x);

// One node's profile; ownerMode "" when the owner set none.
NetDeploymentProfile deploymentProfile(const std::string& provider, const NetNode& node, const std::string& ownerMode);

// Every reported node's profile: providers by id, their stored nodes in report order.
std::vector<NetDeploymentProfile> profilesLocked(const NetDoc& doc);
std::vector<NetDeploymentProfile> deploymentProfiles(const World& w);

struct NetAffected {
  std::string Device;
  std::string Client;
  std::string Name;
};
void jsonFields(base::JsonRecord& r, NetAffected& x);

// One network finding.
struct NetIncident {
  std::string Key;
  std::string Kind;
  std::string Severity;  // info, notice, important
  intel::Text Title;
  intel::Text What;
  std::vector<NetAffected> Affected;
  std::vector<intel::Text> Evidence;
  std::vector<intel::Text> Healthy;
  intel::Text LikelyCause;
  intel::Text SafeCheck;
  std::string Room;
  base::Time Since;
  double Score = 0;     // not written
  std::string Action;   // not written
  std::string Ref;      // not written
};
void jsonFields(base::JsonRecord& r, NetIncident& x);

// The topology incidents of the profiles; nodes: the reported nodes by node id.
std::vector<NetIncident> topologyIncidents(const std::vector<NetDeploymentProfile>& profiles,
                                           const std::map<std::string, NetNode>& nodes);

// Stores the owner's mode of a node ("" clears it) with an undo state labelled "mode";
// "unknown mode" for anything but the six modes.
base::Status setNodeMode(World& w, const std::string& node, const std::string& mode);

// The DHCP servers seen, the note and the upstream gateway, for JSON replies.
base::Json dhcpTopology(const World& w);

}  // namespace tarvel::netmodel
