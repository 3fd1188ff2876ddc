// The owner's network check: the plain-language lines (Internet, DNS, OpenWrt, main
// router, Wi-Fi, linked devices) made from an Internet probe and what the network world
// knows, the verdict, and the one diagnosis that names the area at fault. Pure: the
// callers gather the facts (api/network.h).
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "netmodel/topology.h"

namespace tarvel::netmodel {

// What the hub's own probe of the Internet found.
struct ProbeResult {
  bool internet = false;  // a public address answered a TCP connection
  bool dns = false;       // a public host name resolved
  bool probed = false;    // the probe ran
};

// The facts of one check.
struct CheckFacts {
  ProbeResult probe;
  base::Json summary;        // the network overview's summary
  std::size_t providers = 0;  // providers in the overview
  std::vector<NetDeploymentProfile> profiles;
  std::size_t linked = 0;   // devices bound to network clients
  std::size_t offline = 0;  // of those, the ones the home has and sees offline
};

// The check lines, in order (lines that do not apply are absent).
base::Json checkLines(const CheckFacts& f);

// The check document: checks, issues, verdict, findings (passed on) and diagnosis.
base::Json checkDocument(const CheckFacts& f, base::Json findings, base::Json diagnosis);

// The diagnosis for the probe flags from the current incidents, the deployment profiles
// and the names of the linked devices that are offline: the first row that holds.
base::Json diagnoseInternet(const ProbeResult& probe, const std::vector<NetIncident>& incidents,
                            const std::vector<NetDeploymentProfile>& profiles,
                            const std::vector<std::string>& offlineLinked);

}  // namespace tarvel::netmodel
