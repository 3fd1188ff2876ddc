// Routing paths of network clients: the way a client's traffic takes (client, access
// point, router or side router, gateway, Internet), a step-by-step diagnosis of whether
// it goes through a side router, a preview of routing it through one, and the owner's
// choice of side router, kept as intent in NetDoc's managed map. Nothing here changes
// the network: a chosen route shows as declared but not in effect.
//
// Thread-safe: each function takes the world's lock itself.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "netmodel/world.h"

namespace tarvel::netmodel {

// The short Chinese label of a deployment mode and of a mode's status; "" for others.
std::string modeLabelZH(const std::string& mode);
std::string statusLabelZH(const std::string& status);

// The client's path: client, name, steps ({kind, name}), gateway, status
// (DECLARED_NOT_APPLIED, OBSERVED or UNKNOWN) and note (zh, en). deviceNames names the
// home's devices. Error "no such network client".
base::Result<base::Json> networkPath(const World& w, const std::map<std::string, std::string>& deviceNames,
                                     const std::string& client);

// {path, facts, conclusion}: the path and why it does or does not go through a side
// router. Errors as networkPath.
base::Result<base::Json> diagnoseRoutingPath(const World& w, const std::map<std::string, std::string>& deviceNames,
                                             const std::string& client);

// What routing the client through a side router (node, or the first side router or
// routing node when empty) would involve; never executes. Error "no such network client".
base::Result<base::Json> previewBypass(const World& w, const std::string& client, const std::string& node);

// Records the owner's side router for the client ("" for the main router) with an undo
// state labelled "route " + node (or "route main") and saves. Errors "no such network
// client", "no such network node", "NAME cannot do policy routing in MODE mode"; a failed
// save is the error of code "save_failed", the change kept in memory.
base::Status setManaged(World& w, const std::string& client, const std::string& node);

// The save of a decision change: a failed write as code "save_failed".
base::Status savedDecision(World& w);

}  // namespace tarvel::netmodel
