// The hub's MCP server: outside assistants send JSON-RPC 2.0 requests to POST
// /api/v1/mcp and use the hub's agent tools, four resources about the home and three
// prompts (routeMCP, routes_mcp.cc). A tool call runs as the caller's principal; a change
// the tool holds for confirmation becomes a held MCP call that a signed-in person
// confirms or declines under /api/v1/mcp/pending, and the household is told. The state
// (switch, call log, held calls) is mcp::State, Server::mcp().
//
// Every function may run on many request tasks at once; the MCP lock is never held
// while a tool, a route or the notification runs.
#pragma once

#include <string>
#include <string_view>

#include "ai/settings.h"
#include "auth/principal.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"

namespace tarvel::api {

class Router;
class Server;

// The protocol version the hub prefers, and the one it answers when asked for another.
inline constexpr std::string_view kMCPProtocol = "2025-06-18";

// Whether the MCP server is switched on (mcp.json, read on first use).
bool mcpSettings(Server& s);

// The AI settings MCP callers get: the hub's, with Enabled forced on and Local off.
ai::AISettings mcpAISettings(Server& s);

// One request's reply (nothing for a notification: the method does not run). w gets the
// "Mcp-Session-Id" header of "initialize".
std::optional<mcp::RpcReply> mcpHandle(Server& s, const base::Context& ctx, const auth::Principal& p,
                                       base::ResponseWriter& w, const mcp::RpcRequest& req);

// "tools/call": runs the agent tool name as p with args; the MCP tool result object
// ({content, structuredContent} or {isError, content}). Never fails.
base::Json mcpCallTool(Server& s, const base::Context& ctx, const auth::Principal& p, const std::string& name,
                       const base::Json& args);

// The MCP routes: /api/v1/mcp and its settings and held calls.
void routeMCP(Router& r, Server& s);

}  // namespace tarvel::api
