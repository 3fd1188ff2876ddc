// How the home is reached from outside, on the hub: the glue between the Server and the
// recorded outside addresses of remote/access.h, and the home's endpoint list that apps
// read to pick an address that works from where they are.
//
// Routes:
//   routeRemoteAccess (admin; registered with the component routes): the overview of the
//     six ways in, recording an address, asking the host agent for HTTPS on an own
//     domain, and checking that an address reaches this hub (routes_remote_access.cc);
//   routeRemote (admin): the Home Assistant Cloud account (routes_remote.cc);
//   routeEndpoints (read): GET /api/v1/cluster/endpoints (routes_endpoints.cc).
//
// Thread-safe: the address book has its own lock, and no lock is held while a component
// or an address is asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "remote/access.h"

namespace tarvel::api {

class Router;
class Server;

// One way to reach the Home.
struct Endpoint {
  std::string Node{};    // the node's id; "" for a standalone hub's own endpoint and outside addresses
  std::string Name{};    // the node's name, or the kind of an outside address; left out when empty
  std::string URL{};     // the base address
  std::string Status{};  // the cluster store's status; "ACTIVE" here and for outside addresses
  bool Self = false;      // left out when false, as the next two
  bool DataNode = false;
  bool Remote = false;  // an outside address
};
void jsonFields(base::JsonRecord& r, Endpoint& e);

// The address book of this hub: over remote_access.json in the setup store's directory
// (one book per file for the life of the process), or in memory without a store.
remote::AddressBook& remoteBook(Server& s);
// The stored addresses and domain (the file is read on first use).
remote::Doc remoteAccessLoad(Server& s);
// Replaces the stored document; the write's error.
base::Status remoteAccessSave(Server& s, remote::Doc doc);

// The outside addresses: the stored ones in order (empty and repeated addresses skipped),
// then the Tailscale address when the component is installed, asked within 3 s, and its
// address is not listed yet (via "tailscale", zero time).
std::vector<remote::Address> remoteURLs(Server& s, const base::Context& ctx);
// The same list over a Tailscale status already asked (none: no Tailscale entry).
std::vector<remote::Address> remoteURLsWith(const remote::Doc& doc, const std::optional<base::Json>& tailscale);
// remoteURLs as endpoints: the kind as name, status "ACTIVE", remote, no node.
std::vector<Endpoint> remoteEndpoints(Server& s, const base::Context& ctx);
// The home's endpoints as this request sees them: the nodes (this one first, at the
// request's own address, then the active ones, then the rest, in member order; a member
// without address left out), then the outside addresses other than the request's own.
std::vector<Endpoint> homeEndpoints(Server& s, const base::Request& req);

void routeRemoteAccess(Router& r, Server& s);
void routeRemote(Router& r, Server& s);
void routeEndpoints(Router& r, Server& s);

}  // namespace tarvel::api
