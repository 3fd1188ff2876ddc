/*
 * Reads JSON-RPC bodies into RpcRequest values and writes the replies. ReadBody parses only the
 * first value, decides from the leading "[" whether it is a batch, and turns each object into a
 * request with requestOf. EncodeReplies writes each reply with WriteReply and wraps them in an
 * array for a batch. The param readers return empty values instead of failing.
 */
#include "mcp/jsonrpc.h"

#include "base/text.h"

namespace tarvel::mcp {

namespace {

// The id is kept whatever its kind, null included, so that only a missing id marks a notification.
RpcRequest requestOf(const base::Json& v) {
  RpcRequest r;
  if (const base::Json* id = v.Find("id")) r.id = *id;
  if (const base::Json* m = v.Find("method"); m != nullptr && m->is_string()) r.method = m->string_value();
  if (const base::Json* p = v.Find("params"); p != nullptr && p->is_object()) r.params = *p;
  // A default base::Json is written as null, so it is not an object; this gives absent params an
  // empty object as well.
  if (!r.params.is_object()) r.params = base::Json::Object();
  return r;
}

}  // namespace

std::optional<RpcError> ReadBody(std::string_view body, RpcBody& out) {
  base::Result<base::Json> v = base::ParseJson(body, base::JsonParseOptions{.first_value_only = true});
  if (!v.ok()) return RpcError{kParseError, "parse error"};
  const RpcError invalid{kInvalidRequest, "invalid request"};
  // Reset before filling, so requests from an earlier read in the same out do not remain.
  out = RpcBody{};
  // Decided from the text: the parsed first value begins with "[", so "[1]" is a batch and is then
  // refused for its item.
  out.batch = base::TrimSpace(body).starts_with("[");
  if (out.batch) {
    for (const base::Json& item : v->items()) {
      if (!item.is_object()) return invalid;
      out.requests.push_back(requestOf(item));
    }
    return std::nullopt;
  }
  if (!v->is_object()) return invalid;
  RpcRequest r = requestOf(*v);
  // Only a single request must name a method; batch items are taken as read, even with an empty
  // method.
  if (r.method.empty()) return invalid;
  out.requests.push_back(std::move(r));
  return std::nullopt;
}

void WriteReply(base::JsonWriter& w, const base::Json& id, const base::Json* result, const RpcError* error) {
  w.BeginObject();
  w.Field("jsonrpc", "2.0");
  w.Key("id");
  w.Value(id);
  if (error != nullptr) {
    w.Key("error");
    w.BeginObject();
    w.Field("code", error->code);
    w.Field("message", error->message);
    w.EndObject();
  } else {
    w.Key("result");
    // A null result pointer is written as {}.
    w.Value(result != nullptr ? *result : base::Json::Object());
  }
  w.EndObject();
}

std::string EncodeReplies(const std::vector<RpcReply>& replies, bool batch) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = true, .final_newline = true});
  if (batch) w.BeginArray();
  for (const RpcReply& r : replies)
    WriteReply(w, r.id, r.result ? &*r.result : nullptr, r.error ? &*r.error : nullptr);
  if (batch) w.EndArray();
  base::Result<std::string> text = w.Finish();
  // When Finish fails, the caller gets "".
  return text.ok() ? *text : std::string();
}

std::string ParamText(const base::Json& params, std::string_view key) {
  const base::Json& v = params[key];
  return v.is_string() ? v.string_value() : std::string();
}

base::Json ParamObject(const base::Json& params, std::string_view key) {
  const base::Json& v = params[key];
  return v.is_object() ? v : base::Json::Object();
}

}  // namespace tarvel::mcp
