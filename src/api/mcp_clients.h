// The hub as a client of remote MCP servers: the servers the owner adds by address or
// picks from those add-ons announce (mcp_clients.json in the data directory), their
// tool lists (refreshed one server after another, stale after 10 minutes, in memory
// only) and their tools offered to the assistant as "mcp_<server>_<tool>". On Home
// Assistant OS the add-ons are found through the Supervisor and probed (a scan cached
// for 2 minutes); elsewhere the hub's own add-on apps announce theirs in discovery files.
//
// Thread-safe: the clients lock guards the list and the states and is never held
// during a network exchange; the scan lock is held through a scan (at most 20 s).
#pragma once

#include <string>
#include <vector>

#include "api/ai.h"
#include "apps/repo.h"
#include "base/context.h"
#include "base/json.h"

namespace tarvel::api {

class Router;
class Server;

// The tools of every enabled server from its last connection; starts a background
// refresh when a server's list is missing or older than 10 minutes.
std::vector<AiTool> mcpClientTools(Server& s);
// Every configured server in stored order: id, name, url, enabled, hasToken, addon,
// scope and, once tried, tools, error and checked. Never the token.
base::Json mcpClientsView(Server& s);
// The announced add-on MCP servers: the discovery files, or the Supervisor scan.
std::vector<apps::MCPAnnouncement> mcpAnnouncements(Server& s, const base::Context& ctx);
// The announcements not configured yet: addon, name, port, path, needsToken.
base::Json mcpDiscovered(Server& s, const base::Context& ctx);

// POST /api/v1/mcp/clients, PUT and DELETE /api/v1/mcp/clients/{id}.
void routeMCPClients(Router& r, Server& s);

}  // namespace tarvel::api
