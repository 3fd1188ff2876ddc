// The Home's identity and where its background jobs run (Server::homeID and
// Server::homeJobsHere).
#include "api/homeproxy.h"
#include "api/pairing.h"
#include "api/server.h"

namespace tarvel::api {

std::string Server::homeID() const {
  if (Cluster && !Cluster->Standalone()) return Cluster->SharedState().HomeID;
  if (Pairing) return Pairing->ServerInfo().ID;
  return "";
}

bool Server::homeJobsHere() const {
  if (isolated.load()) return false;
  if (!Cluster) return true;
  return dataNodeURL(*this).empty();
}

}  // namespace tarvel::api
