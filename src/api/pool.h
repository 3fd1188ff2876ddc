// The compute pool: one language model served by this node's model server, its layers
// spread over the RPC workers of the Home's nodes. Each remote worker is reached through
// a local forwarder that carries its byte stream over the node link (or, for a node
// without the node protocol, an encrypted tunnel). While the model is ready the node
// reports "model:pool/<model>:latest" and chat tasks for "pool/<model>" go to it.
//
// The RPC worker and the model server answer anyone who reaches their ports, so they
// run in a private network of the hub's own (base::PrivateNet): the hub reaches them
// with sockets made inside, the forwarders listen inside, and the hub's own requests to
// the model server go through a bridge on the host's loopback that takes connections of
// this process only. Where the kernel refuses namespaces they listen on the host's
// loopback as before, and the log says so once.
//
// Routes (routePool): GET /api/v1/cluster/pool (admin) the view; POST (admin, writable)
// a start through the task "pool.start"; DELETE (admin, writable) a stop here and,
// through "pool.stop", on every peer. Without a cluster store nothing starts.
//
// Starts are serialised on this node; the pool lock guards the worker and the current
// pool and is never held while a process, a watcher or a forwarder runs, except while a
// new RPC worker starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/dispatch.h"
#include "base/http.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "pool/pool.h"

namespace tarvel::api {

class Router;
class Server;

// The current pool of this node as the view and the start show it.
struct PoolHead {
  std::string Model;
  std::vector<pool::Member> Members;
  base::Time Started;
  bool Ready = false;
  std::string Error;
};
void jsonFields(base::JsonRecord& r, PoolHead& v);

struct PoolStartTask {
  std::string Model;
};
void jsonFields(base::JsonRecord& r, PoolStartTask& v);

// This node's pool capabilities, sorted: "llama.rpc", "llama.server", "gguf:<model>"
// and, while a pool is ready, "model:pool/<model>:latest".
std::vector<std::string> poolCapabilities(Server& s);
// The ready pool's address for a model name whose tag is that of "pool/<model>"; else "".
std::string poolURL(Server& s, std::string_view model);
// Starts a pool of model here (the body of "pool.start"). Task errors no_model and
// no_worker; plain errors of listening, finding a port and starting the process.
base::Result<PoolHead> poolStart(Server& s, std::string_view model);
// Stops this node's pool, if any; the RPC worker runs on.
void poolStop(Server& s);
// Stops the pool and the RPC worker: the hub's end.
void closePool(Server& s);

void poolTaskDefs(Server& s, TaskDefs& defs);
void routePool(Router& r, Server& s);

}  // namespace tarvel::api
