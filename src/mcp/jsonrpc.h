// JSON-RPC 2.0 as MCP speaks it over HTTP: a body read as one request or a batch
// (ReadBody), the reply objects written back (WriteReply, EncodeReplies) and the lenient
// readers of a request's params. A request keeps its id as the JSON value it arrived as
// (a number keeps its literal text, "1.50" stays 1.50) so that the reply echoes it.
//
// Plain functions over values; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::mcp {

// Error codes of JSON-RPC and MCP.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kResourceNotFound = -32002;

struct RpcError {
  int code = 0;
  std::string message;
};

// One request as read: a request without an id member is a notification.
struct RpcRequest {
  std::optional<base::Json> id;  // as it arrived; absent for a notification
  std::string method;            // "" when absent or not a text
  base::Json params;             // an object; empty when absent or not an object
};

// A body as read: the requests in order, and whether it was a batch.
struct RpcBody {
  bool batch = false;
  std::vector<RpcRequest> requests;
};

// Reads the first JSON value of body into out (what follows it is ignored). Not JSON
// gives kParseError "parse error"; a batch (the value, trimmed, begins with "[") that is
// not an array of objects, or a single value that is not an object with a non-empty
// method, gives kInvalidRequest "invalid request". Members of a batch are not checked
// for their method.
std::optional<RpcError> ReadBody(std::string_view body, RpcBody& out);

// One reply: {"jsonrpc":"2.0","id":id,"result":result} or with "error" {code, message}.
// A null id is written as null.
void WriteReply(base::JsonWriter& w, const base::Json& id, const base::Json* result, const RpcError* error);

// The replies as one document: the single reply, or an array of them for a batch;
// compact, HTML characters escaped, numbers of ids as they arrived.
struct RpcReply {
  base::Json id;
  std::optional<base::Json> result;
  std::optional<RpcError> error;
};
std::string EncodeReplies(const std::vector<RpcReply>& replies, bool batch);

// A member of params: a text ("" when absent or of another kind), an object (empty when
// absent or of another kind).
std::string ParamText(const base::Json& params, std::string_view key);
base::Json ParamObject(const base::Json& params, std::string_view key);

}  // namespace tarvel::mcp
