/*
 * Talks to the host agent over the hub's HTTP client. CheckAddress refuses a request that cannot
 * be sent before any network traffic, and FetchObject turns a GET into a JSON object. Each Agent
 * method joins the configured base address with a fixed path and gives it an endpoint-specific
 * time-out. Status, Hardware and TailscaleStatus go through FetchObject and fail on any status
 * other than 200. Tailscale and AppLogs go through send, which passes any answered status and body
 * on. Every call checks the address first, so a null client or an empty base address fails before
 * the client is used.
 */
#include "modules/agent.h"

namespace tarvel::modules {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 4 << 20 is 4,194,304 bytes; a longer status body is cut to this length before it is decoded.
constexpr std::size_t kFetchLimit = 4 << 20;  // a status document
// 1 << 20 is 1,048,576 bytes, the most of an answer that send keeps in AgentReply::Body.
constexpr std::size_t kReplyLimit = 1 << 20;  // a passed-on answer

}  // namespace

base::Status CheckAddress(const base::HttpClient* http, std::string_view method, std::string_view address) {
  std::string prefix = std::string(method) + " \"" + std::string(address) + "\": ";
  if (http == nullptr) return base::Error::Code("transport", prefix + "no outgoing HTTP client");
  const std::size_t colon = address.find("://");
  const std::size_t slash = address.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
    return base::Error::Code("transport", prefix + "unsupported protocol scheme \"\"");
  return base::Ok();
}

base::Result<base::Json> FetchObject(base::HttpClient* http, const base::Context& ctx, const std::string& address,
                                     milliseconds limit) {
  RETURN_IF_ERROR(CheckAddress(http, "Get", address));
  base::HttpRequest req;
  req.url = address;
  base::Result<base::HttpResponse> resp = [&] {
    // A zero limit uses ctx as it is. Otherwise the derived context is cancelled right after the
    // call returns, whether it succeeded or not.
    if (limit.count() == 0) return http->Do(ctx, req);
    auto [inner, cancel] = base::Context::WithTimeout(ctx, limit);
    base::Result<base::HttpResponse> r = http->Do(inner, req);
    cancel();
    return r;
  }();
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return base::Error(resp->status_text);
  std::string_view body(resp->body);
  if (body.size() > kFetchLimit) body = body.substr(0, kFetchLimit);
  std::map<std::string, base::Json> object;
  // first_value_only lets text after the object pass, so "{...} trailing" decodes. Decoding into a
  // map makes an array or a scalar body fail.
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = true});
  RETURN_IF_ERROR(d.Decode(body, object));
  base::Json out = base::Json::Object();
  // The decoded map is copied key by key into a JSON object value, so the caller gets a base::Json
  // rather than the map.
  for (auto& [k, v] : object) out.Set(k, std::move(v));
  return out;
}

base::Result<base::Json> Agent::Status(const base::Context& ctx) const {
  return FetchObject(http_.get(), ctx, url_ + "/api/v1/system/status", seconds(5));
}

base::Result<base::Json> Agent::Hardware(const base::Context& ctx) const {
  return FetchObject(http_.get(), ctx, url_ + "/api/v1/hardware", seconds(10));
}

base::Result<base::Json> Agent::TailscaleStatus(const base::Context& ctx) const {
  return FetchObject(http_.get(), ctx, url_ + "/api/v1/tailscale/status", seconds(5));
}

base::Result<AgentReply> Agent::Tailscale(const base::Context& ctx, std::string_view action) const {
  return send(ctx, "POST", "/api/v1/tailscale/" + std::string(action), seconds(25));
}

base::Result<AgentReply> Agent::AppLogs(const base::Context& ctx, std::string_view slug) const {
  return send(ctx, "GET", "/api/v1/apps/" + std::string(slug) + "/logs", seconds(10));
}

base::Result<AgentReply> Agent::send(const base::Context& ctx, std::string method, const std::string& path,
                                     milliseconds limit) const {
  const std::string address = url_ + path;
  // The check runs before http_ is dereferenced below, so a null client ends here. Every method
  // other than "GET" is worded as "Post" in the message.
  RETURN_IF_ERROR(CheckAddress(http_.get(), method == "GET" ? "Get" : "Post", address));
  auto [inner, cancel] = base::Context::WithTimeout(ctx, limit);
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = address;
  base::Result<base::HttpResponse> resp = http_->Do(inner, req);
  cancel();
  // Only a request with no answer is an error; any status the agent answered with, 500 included,
  // is returned in the reply.
  if (!resp.ok()) return resp.error();
  AgentReply out;
  out.Status = resp->status;
  // substr keeps the whole body when it is shorter than the limit.
  out.Body = resp->body.substr(0, kReplyLimit);
  out.Object = base::Json::Object();
  // Object stays {} for a body that is not JSON, such as "logged out", or that is another kind of
  // JSON value, such as "[1,2]".
  if (base::Result<base::Json> j = base::ParseJson(out.Body, base::JsonParseOptions{.first_value_only = true});
      j.ok() && j->is_object())
    out.Object = std::move(*j);
  return out;
}

}  // namespace tarvel::modules
