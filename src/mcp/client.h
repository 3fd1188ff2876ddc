// The hub as an MCP client: one JSON-RPC exchange with a remote server over HTTP POST,
// answered as JSON or as a server-sent event stream (Exchange), the connection that
// reads a server's tools (Connect), the probe that tells whether an address speaks MCP
// (Probe), the ports an add-on is probed on (ProbePorts) and the agent tool name made
// from a server's and a tool's name (ToolName).
//
// Plain functions over an HTTP client; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::mcp {

// The protocol version the client asks for.
inline constexpr std::string_view kClientProtocol = "2025-06-18";
// The most of an answer that is read.
inline constexpr std::size_t kMaxAnswer = 8 << 20;

// One tool as a remote server lists it.
struct ToolAnnotations {
  std::optional<bool> ReadOnlyHint;
};
void jsonFields(base::JsonRecord& r, ToolAnnotations& a);
struct RemoteTool {
  std::string Name, Description;
  std::optional<base::Json> InputSchema;
  ToolAnnotations Annotations;
  // Read-only only when the hint is present and true.
  bool readOnly() const { return Annotations.ReadOnlyHint.value_or(false); }
};
void jsonFields(base::JsonRecord& r, RemoteTool& t);

// Where and how to reach a server: the URL, the bearer token ("" for none) and extra
// headers, set after the standard ones.
struct Endpoint {
  std::string URL, Token;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// One exchange: the raw result of method (a notification gives an empty value whatever
// the answer). session is sent when not empty and replaced by the answer's
// "Mcp-Session-Id". Errors: the transport's, "<code> <reason>: <first 300 bytes>" for a
// status outside 2xx, "not an MCP answer", or the remote error's message alone.
base::Result<base::Json> Exchange(base::HttpClient& client, const base::Context& ctx, const Endpoint& at,
                                  std::string& session, std::string_view method,
                                  const std::optional<base::Json>& params, bool notification);

// A connection: initialize, notifications/initialized, tools/list (first page only).
struct Connection {
  std::vector<RemoteTool> Tools;
  std::string Session;
};
base::Result<Connection> Connect(base::HttpClient& client, const base::Context& ctx, const Endpoint& at);

// The outcome of one probe.
enum class ProbeResult { None, Open, NeedsToken };
// An initialize POST to url with a 3 s deadline: a 200 holding both "protocolVersion" and
// "jsonrpc" (quoted) within its first 64 KiB is Open, a 401 at a URL ending "/mcp" is
// NeedsToken, anything else None.
ProbeResult Probe(base::HttpClient& client, const base::Context& ctx, const std::string& url);
// The probe's exact body.
std::string_view ProbeBody();

// The ports of an add-on's network map ("3000/tcp": ...): TCP keys with an integer port,
// without repeats, ascending; then the ingress port when above 0 and not listed yet.
std::vector<int> ProbePorts(const base::Json& network, int ingressPort);

// "mcp_" + the server part + "_" + the tool part, cut to 64 bytes. Runs of characters
// other than ASCII letters, digits and "_" become one "_"; the server part is lower-cased
// and trimmed of "_".
std::string ToolName(std::string_view server, std::string_view tool);

// "http://host:port" with a host holding ":" in brackets.
std::string HostPort(std::string_view host, int port);

}  // namespace tarvel::mcp
