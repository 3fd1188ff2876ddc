// The infrastructure board on the hub: the plugins' reports (netmodel/infra.h) as shown,
// with the hub's own network report from the network world when no plugin reports the
// network, and the domains nobody provides.
#pragma once

#include <string>
#include <vector>

#include "netmodel/infra.h"

namespace tarvel::api {

class Server;

struct InfraBoard {
  std::vector<netmodel::InfraReport> domains;  // by domain rank, then plugin id
  std::vector<std::string> notProvided;        // by rank
};

// Reports of running plugins only; one received more than 900 s ago (live clock) shows
// UNAVAILABLE "no recent report" without items.
InfraBoard infraSnapshot(Server& s);

}  // namespace tarvel::api
