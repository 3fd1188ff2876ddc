// The REST side of the Home Assistant pass-through, the allow-list, the screen of the
// app's WebSocket commands and the registration of both routes. See haproxy.h.
#include "api/haproxy.h"

#include <utility>

#include "api/applink.h"
#include "api/homeproxy.h"
#include "api/relay.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "auth/principal.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kMaxRESTBody = 1 << 20;
constexpr std::string_view kPrefix = "/api/v1/ha";

struct AllowedRow {
  bool get = false;
  bool post = false;
  std::string_view path;
  bool exact = true;  // else a prefix (the bare prefix included)
};

constexpr AllowedRow kAllowed[] = {
    {true, false, "/api/", true},
    {true, false, "/api/config", true},
    {true, false, "/api/states", true},
    {true, true, "/api/states/", false},
    {false, true, "/api/services/", false},
    {true, false, "/api/history/period", false},
    {true, false, "/api/camera_proxy/", false},
    {false, true, "/api/conversation/process", true},
};

// The request headers an app may pass on, and the reply headers it gets back.
constexpr std::string_view kRequestHeaders[] = {"Content-Type", "Accept", "Accept-Language"};
constexpr std::string_view kReplyHeaders[] = {"Content-Type", "Content-Length", "Last-Modified"};

// The one client of the pass-through: no overall time-out (each exchange has its own).
base::HttpClient& restClient() {
  static const base::HttpClientPtr client = base::NewHttpClient();
  return *client;
}

// Home Assistant's error result for one refused command.
void refusal(base::JsonWriter& w, const base::Json& command) {
  w.BeginObject();
  w.Key("id");
  const base::Json* id = command.is_object() ? command.Find("id") : nullptr;
  w.Value(id != nullptr ? *id : base::Json());
  w.Field("type", "result");
  w.Field("success", false);
  w.Key("error");
  w.BeginObject();
  w.Field("code", "unauthorized");
  w.Field("message", "not available through Tarvel");
  w.EndObject();
  w.EndObject();
}

bool refusedCommand(const base::Json& command) {
  if (!command.is_object()) return false;
  const base::Json* type = command.Find("type");
  return type != nullptr && type->is_string() && haCommandRefused(type->string_value());
}

}  // namespace

bool haAppAllowed(Server& s, const base::Request& req) {
  const std::string h = req.headers.Get("Authorization");
  if (h.size() >= 7 && h.starts_with("Bearer ") && pairedApp(s, std::string_view(h).substr(7))) return true;
  if (!forwarded(req)) return false;
  const auth::Principal* p = forwardedPrincipal(req);
  return p != nullptr && p->Kind == "client" && p->Scope >= auth::kScopeAdmin;
}

bool haPathAllowed(std::string_view method, std::string_view path) {
  const std::string lower = base::ToLower(path);
  for (std::string_view bad : {"..", "//", "%2e", "%2f"})
    if (lower.find(bad) != std::string::npos) return false;
  for (const AllowedRow& row : kAllowed) {
    if (!((row.get && method == "GET") || (row.post && method == "POST"))) continue;
    if (row.exact ? path == row.path : path.starts_with(row.path)) return true;
  }
  return false;
}

bool haCommandRefused(std::string_view type) {
  const std::string t = base::ToLower(type);
  return t.starts_with("auth") || t.starts_with("config/auth");
}

AppMessageVerdict screenAppMessage(const base::WsMessage& m) {
  if (m.type == base::WsMessageType::kBinary) return {};
  base::Result<base::Json> j = base::ParseJson(m.data);
  if (!j.ok()) return {AppMessageVerdict::kEnd, ""};
  base::JsonWriter w;
  if (j->is_array()) {
    // Home Assistant runs each command of a list; one refused command refuses them all.
    bool refused = false;
    for (const base::Json& command : j->items()) refused = refused || refusedCommand(command);
    if (!refused) return {};
    w.BeginArray();
    for (const base::Json& command : j->items()) refusal(w, command);
    w.EndArray();
  } else if (refusedCommand(*j)) {
    refusal(w, *j);
  } else {
    return {};
  }
  base::Result<std::string> text = w.Finish();
  if (!text.ok()) return {AppMessageVerdict::kEnd, ""};
  return {AppMessageVerdict::kRefuse, std::move(*text)};
}

void haREST(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!haAppAllowed(s, req)) return haUnauthorized(w);
  std::string_view path = req.raw_path;
  if (path.size() >= kPrefix.size() && path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  if (!haPathAllowed(req.method, path)) return writeError(w, 404, "not_found", "not available through Tarvel");
  base::Result<std::string> token =
      s.ha != nullptr ? s.ha->Token() : base::Result<std::string>(base::Error(ha::kNotConnected));
  if (!token.ok()) return writeError(w, 502, "backend_unavailable", "Home Assistant token unavailable");

  base::HttpRequest out;
  out.method = req.method;
  out.url = s.ha->BaseURL() + std::string(path);
  if (!req.raw_query.empty()) out.url += "?" + req.raw_query;
  if (!parseRelayAddress(out.url)) return writeError(w, 400, "bad_request", "bad request");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, s.haProxyTimings.exchange);
  // A body over the limit fails the forwarded request, as a failed send does.
  if (req.body) {
    base::Result<std::string> body = req.ReadBody(kMaxRESTBody + 1);
    if (!body.ok() || body->size() > kMaxRESTBody) {
      cancel();
      return writeError(w, 502, "backend_unavailable", "Home Assistant is not reachable");
    }
    out.body = std::move(*body);
  }
  for (std::string_view name : kRequestHeaders)
    if (std::string v = req.headers.Get(name); !v.empty()) out.headers.Set(name, v);
  out.headers.Set("Authorization", "Bearer " + *token);

  bool headSent = false;
  base::Status st = restClient().DoStream(
      ctx, out,
      [&](const base::HttpResponse& head) -> base::Status {
        for (std::string_view name : kReplyHeaders) {
          // The transport hands over a decoded body, whose length is then unknown.
          if (name == "Content-Length" && head.headers.Has("Content-Encoding")) continue;
          if (std::string v = head.headers.Get(name); !v.empty()) w.header().Set(name, v);
        }
        w.WriteHeader(head.status);
        headSent = true;
        return w.Flush();
      },
      flushEachPiece(w));
  cancel();
  if (st.ok()) return;
  if (!headSent) return writeError(w, 502, "backend_unavailable", "Home Assistant is not reachable");
  // Cut off (the exchange's time ran out, or either side went away): the app must not
  // take what it got for the whole reply.
  w.Abort();
  s.log.Debug("home assistant pass-through ended early", {{"err", st.error()}, {"path", std::string(path)}});
}

void routeHAProxy(Router& r, Server& s) {
  // The pass-through checks its paths itself, as they were sent.
  r.ServeAsSent("/api/v1/ha/api/");
  r.Handle("/api/v1/ha/api/websocket", [&s](base::ResponseWriter& w, base::Request& req) { haWebSocket(s, w, req); },
           {.blocking = false});
  r.Handle("/api/v1/ha/api/", [&s](base::ResponseWriter& w, base::Request& req) { haREST(s, w, req); },
           {.body_limit = kMaxRESTBody + 1});
}

}  // namespace tarvel::api
