// Taking over the Home's data on this node (takeover/takeover.h holds the candidate rule
// and the router witness): the copier that keeps "home-replica" filled from the data
// node, the takeover itself, the restart that loads the data taken over, and hubDown,
// which lets the home proxy serve the settings routes here while the data node is silent.
//
// attachTakeover, called where a cluster store is attached, sets Server::hubDown and
// starts the task "home replica copy": on a node that does not hold the data it copies
// the data node's files into "home-replica" in the data directory (the replicated files
// with "get" when their sum changed, the event day files with "tail" when they grew)
// once another node holds the data and then every 60 s; it also refreshes this node's
// resource report every 10 s, which gives the router witness its gateway. The task
// ends with the node links.
//
// Thread-safe: the copy status and the witness have their own locks; a takeover runs in
// the request that asks for it and its restart in a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "takeover/takeover.h"

namespace tarvel::api {

class Server;
class Router;

inline constexpr std::string_view kReplicaDir = "home-replica";

// The server's takeover state, kept with the node links.
struct Takeover {
  takeover::Witness witness;
  std::mutex copyMu;
  takeover::CopyStatus copy;  // guarded by copyMu
  // Runs after a successful takeover; empty: reexec.
  std::function<void()> restart;
  // Wait between a takeover and its restart.
  std::chrono::milliseconds restartDelay{1500};
};

// The server's takeover state (made on first use).
Takeover& takeoverOf(Server& s);

// Sets Server::hubDown and starts the copier. Call once, after the cluster store.
void attachTakeover(Server& s);

// True when another node with a known address holds the data and has been silent for
// 15 s or more.
bool hubDown(Server& s);
// The router witness: whether the home router answers (cached 5 s).
bool routerAnswers(Server& s);
// The best node to take over and whether a quorum allows it; ("", false) when none.
std::pair<std::string, bool> takeoverCandidate(Server& s);

// One copy of the data node's files into "home-replica", then a pull of the versions of
// the home files that the data node holds newer than this node; the number of files the
// copy holds. Nothing (0) on the data node or without a Home of several nodes.
base::Result<int> copyHomeReplica(Server& s, const base::Context& ctx);

// Makes this node the data node: restores the replicated files the index holds no
// version for from "home-replica", the event day files that are longer there, keeps
// the former data node's devices listed offline, records the security event "takeover"
// and runs the restart 1.5 s later. Error "a single node already holds its data" without
// a Home of several nodes; the cluster store's error when it cannot record the change.
base::Status takeOver(Server& s, const std::string& reason);

// Replaces this process by a fresh start of the executable exeLink names, with the same
// arguments and environment, after closing the node links and flushing the event log.
// Returns only when that fails (logged).
void reexec(Server& s, const std::string& exeLink = "/proc/self/exe");

// GET /api/v1/cluster/takeover (admin) and POST (admin, not on the local fallback), both
// 404 "cluster_off" without a cluster store (routes_takeover.cc).
void routeTakeover(Router& r, Server& s);

}  // namespace tarvel::api
