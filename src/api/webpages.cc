/*
 * Proxies component web pages on the apps origin and sends the hub origin's add-on and component
 * page requests there. On the apps origin, componentWeb looks the id up in a fixed table and
 * checks the path with proxiedRest. It then picks either the ingress service or the component's
 * own address, rewrites the path and the forwarding headers, and hands the request to forwardPage,
 * which relays HTTP or a WebSocket and filters the answer's cookies. On the hub origin,
 * appsOriginRedirect answers 307 to the same path on Config::AppsOrigin. appsOriginHandler gives
 * the apps origin its own router, whose only other route is a 404.
 */
#include "api/webpages.h"

#include <map>
#include <utility>
#include <vector>

#include "api/apps.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "apps/cookie.h"
#include "base/encoding.h"
#include "base/text.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Removed from requests by proxiedHeaders and from answers by dropSessionCookie.
constexpr std::string_view kSessionCookie = "tarvel_session";
// Tells the component family from the add-on family in appsOriginRedirect, and starts the prefix
// componentWeb checks.
constexpr std::string_view kComponentsPrefix = "/api/v1/components/";

// Where a component's pages live.
struct ComponentWeb {
  int port = 0;       // of its container; 0 for the ingress row
  std::string shim;   // the ingress add-on name, for the ingress row
  bool strip = false;  // served at its own root, told the public prefix
};

// Built once, on the first call. An id missing here gets 404 from both componentWeb and
// appsOriginRedirect. A row with a non-empty shim goes through the ingress service, and its port
// is not used.
const std::map<std::string, ComponentWeb, std::less<>>& componentTable() {
  static const std::map<std::string, ComponentWeb, std::less<>> table = {
      {"zigbee2mqtt", {8080, "", false}}, {"esphome", {0, "tarvel-esphome", false}},
      {"nodered", {1880, "", false}},     {"zwave", {8091, "", true}},
      {"piper", {5000, "", true}},        {"vscode", {8080, "", true}},
      {"grafana", {3000, "", false}},
  };
  return table;
}

// A direct row's address: Config::Hosts "web.<id>" whole, else the component's
// container by its name.
std::string componentTarget(const Server& s, std::string_view id, const ComponentWeb& row) {
  if (auto it = s.cfg.Hosts.find("web." + std::string(id)); it != s.cfg.Hosts.end() && !it->second.empty())
    return it->second;
  return "http://tarvel-" + std::string(id) + ":" + std::to_string(row.port);
}

// Drops any Set-Cookie that would set the hub's session cookie.
void dropSessionCookie(base::Headers& h) {
  // A cookie's name is the trimmed text before the first '='; a line with no '=' is taken whole as
  // the name. The headers are rebuilt only when something was dropped, so other Set-Cookie lines
  // keep their order and are otherwise left as they were.
  std::vector<std::string> kept;
  bool dropped = false;
  for (const std::string& line : h.Values("Set-Cookie")) {
    std::string_view name = base::TrimSpace(std::string_view(line).substr(0, line.find('=')));
    if (name == kSessionCookie)
      dropped = true;
    else
      kept.push_back(line);
  }
  if (!dropped) return;
  h.Del("Set-Cookie");
  for (std::string& line : kept) h.Add("Set-Cookie", std::move(line));
}

// Escapes each segment on its own, so the slashes stay separators. Empty segments survive: "a//b/"
// keeps all three slashes.
std::string escapedPath(std::string_view path) {
  std::string out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out += base::PathEscape(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The failure page's texts: Chinese first, English in small type.
std::string notRunningPage(std::string_view id) {
  std::string zh = "组件没有运行，或者正在启动。稍等片刻再刷新；仍然不行时，在 系统 → 组件 查看它的状态。";
  std::string en =
      "The component is not running, or is still starting. Reload in a moment; if it stays like this, see its state "
      "under System → Components.";
  // Only these two components get an extra hint in both languages.
  if (id == "zwave") {
    zh += "<br>Z-Wave JS UI 启动后，在它的设置里选择 USB Z-Wave 适配器。";
    en += "<br>Once Z-Wave JS UI runs, choose the USB Z-Wave stick in its settings.";
  } else if (id == "zigbee2mqtt") {
    zh += "<br>Zigbee2MQTT 要先找到 Zigbee 适配器才会启动：插好 USB 适配器后，在 系统 → 组件 里重新启动它。";
    en += "<br>Zigbee2MQTT starts only once it finds a Zigbee adapter: plug the USB adapter in, then start it again "
          "under System → Components.";
  }
  // A self-contained page with its style inline, which follows the browser's dark mode.
  return "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
         "body{font:15px/1.6 system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;"
         "color:#3b342c;background:#f6f3ee}main{max-width:34rem;padding:24px}p{margin:0 0 14px}"
         "small{color:#7a7065}@media (prefers-color-scheme:dark){body{color:#ece6de;background:#1d1a17}"
         "small{color:#a99f94}}</style></head><body><main><p>" +
         zh + "</p><p><small>" + en + "</small></p></main></body></html>\n";
}

// Used only by the apps origin's router: both families require the admin scope there, just as on
// the hub origin.
void routeAppsOrigin(Router& r, Server& s) {
  r.Handle("/api/v1/apps/{slug}/ingress/{path...}", guardedRoute(s, auth::kScopeAdmin, appIngress));
  r.Handle("/api/v1/components/{id}/web/{path...}", guardedRoute(s, auth::kScopeAdmin, componentWeb));
}

}  // namespace

// The raw path is checked because the decoded rest can't tell an escaped slash from a real one;
// the test ignores case, so "%2F" is caught too. Dot segments are compared whole: "a/../b" is
// refused, while "a..b" and an empty rest pass.
std::optional<std::string> proxiedRest(const base::Request& req) {
  std::string rest = req.PathValue("path");
  std::string_view raw = req.raw_path.empty() ? std::string_view(req.path) : std::string_view(req.raw_path);
  if (base::ToLower(raw).find("%2f") != std::string::npos) return std::nullopt;
  std::string_view left = rest;
  for (;;) {
    const std::size_t slash = left.find('/');
    if (left.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    left.remove_prefix(slash + 1);
  }
  return rest;
}

// Only the session cookie is stripped; the page's own cookies in the same header still reach it.
base::Headers proxiedHeaders(const base::Request& req) {
  base::Headers h = req.headers;
  dropHopByHop(h);
  for (std::string_view name : {"Authorization", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                "X-Forwarded-Proto", "Host", "Content-Length", "Accept-Encoding"})
    h.Del(name);
  apps::stripCookie(h, kSessionCookie);
  return h;
}

void forwardPage(Server& s, base::ResponseWriter& w, base::Request& req, const RelayAddress& target,
                 const std::string& path, const std::string& targetQuery, base::Headers headers,
                 std::function<void(base::ResponseWriter&, const base::Error&)> unreachable) {
  // The target's query comes first, with '&' only when both parts are present. For example, "x=1"
  // and "y=2" give "?x=1&y=2"; when both are empty, no '?' is added.
  std::string query = targetQuery;
  if (!query.empty() && !req.raw_query.empty()) query += "&";
  query += req.raw_query;
  const std::string rest = escapedPath(path) + (query.empty() ? "" : "?" + query);
  RelayOptions o;
  // The relay client: redirects and the caller's own User-Agent pass as they are, and a
  // page's request lasts as long as the caller's.
  o.client = s.nodeTransport();
  o.watch = true;
  o.name = "page relay";
  o.unreachable = std::move(unreachable);
  // Runs on the answer's headers, so a page can never set the hub's session cookie.
  o.answer = dropSessionCookie;
  if (isWebSocket(req)) {
    // Only an "https" target becomes "wss"; any other scheme becomes "ws".
    const std::string scheme = target.scheme == "https" ? "wss" : "ws";
    relayWebSocket(s, w, req, req.ctx, scheme + "://" + target.host + rest, std::move(headers), o);
  } else {
    relayHTTP(s, w, req, req.ctx, target.scheme + "://" + target.host + rest, std::move(headers), o);
  }
}

void componentWeb(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  auto row = componentTable().find(id);
  if (row == componentTable().end()) return writeError(w, 404, "not_found", "this component has no web page");
  const std::string prefix = std::string(kComponentsPrefix) + id + "/web";
  // The route matched, but the path must still start with the exact prefix plus a slash. For
  // zwave, that is "/api/v1/components/zwave/web/".
  if (!req.path.starts_with(prefix + "/")) return writeError(w, 404, "not_found", "no such page");
  std::optional<std::string> rest = proxiedRest(req);
  if (!rest) return writeError(w, 400, "bad_request", "bad path");
  // Of the shown rows, only esphome has a shim.
  const bool ingress = !row->second.shim.empty();
  std::optional<RelayAddress> target =
      parseRelayAddress(ingress ? ingressServiceURL() : componentTarget(s, id, row->second));
  // Callers whose Accept header lacks text/html get a JSON 502; browsers get the 502 page instead.
  // The id is copied into the lambda, so the lambda still holds the id while the relay reports a
  // failure.
  auto failed = [&s, id](base::ResponseWriter& rw, const base::Request& r, const base::Error& e) {
    s.log.Debug("component web", {{"id", id}, {"err", e}});
    if (r.headers.Get("Accept").find("text/html") == std::string::npos)
      return writeError(rw, 502, "not_running", "the component is not running (or still starting)");
    rw.header().Set("Content-Type", "text/html; charset=utf-8");
    rw.WriteHeader(502);
    (void)rw.Write(notRunningPage(id));
  };
  // An address that does not parse is reported like an unreachable one, so the caller still sees a
  // 502.
  if (!target) return failed(w, req, base::Error("the component's address does not parse"));
  base::Headers headers = proxiedHeaders(req);
  // Caller-sent copies are removed, so the only X-Tarvel-Ingress the target sees is the one the
  // hub sets below.
  for (std::string_view name : {"X-HA-Ingress", "X-Ingress-Path", "X-Tarvel-Ingress"}) headers.Del(name);
  // Direct rows without strip, such as nodered, get the whole hub path, for example
  // "/api/v1/components/nodered/web/x".
  std::string path = req.path;
  if (ingress) {
    // For example, esphome with rest "x/y" is sent to "/ingress/tarvel-esphome/x/y".
    path = "/ingress/" + row->second.shim + "/" + *rest;
    headers.Set("X-Tarvel-Ingress", ensureIngressKey(s));
  }
  // For example, piper with rest "api" is sent to "/api" with X-External-Path
  // "/api/v1/components/piper/web".
  if (row->second.strip) {
    path = "/" + *rest;
    headers.Set("X-External-Path", prefix);
  }
  // Set afresh from the connection, since proxiedHeaders removed whatever the caller sent.
  headers.Set("X-Forwarded-For", clientIP(s, req));
  headers.Set("X-Forwarded-Host", req.headers.Get("Host"));
  headers.Set("X-Forwarded-Proto", req.tls ? "https" : "http");
  forwardPage(s, w, req, *target, path, "", std::move(headers),
              [&req, failed](base::ResponseWriter& rw, const base::Error& e) { failed(rw, req, e); });
}

void appsOriginRedirect(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The family is chosen by path prefix. Component ids are checked against the table, and add-on
  // slugs by setup::AppSlug.
  if (req.path.starts_with(kComponentsPrefix)) {
    if (componentTable().count(req.PathValue("id")) == 0)
      return writeError(w, 404, "not_found", "this component has no web page");
  } else if (!setup::AppSlug(req.PathValue("slug"))) {
    return writeError(w, 404, "not_found", "no web page");
  }
  std::string origin = s.cfg.AppsOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty())
    return writeError(w, 404, "not_found", "add-on and component pages open on the hub's apps address, which is not set up");
  // A WebSocket upgrade is refused with 403 rather than redirected.
  if (isWebSocket(req)) return writeError(w, 403, "cross_origin", "add-on and component pages open on the apps address");
  // The raw path keeps the request's escapes, so the apps origin receives the same bytes.
  const std::string& path = req.raw_path.empty() ? req.path : req.raw_path;
  w.header().Set("Location", origin + path + (req.raw_query.empty() ? "" : "?" + req.raw_query));
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(307);
}

void routeComponentWeb(Router& r, Server& s) {
  r.Handle("/api/v1/components/{id}/web/{path...}", guardedRoute(s, auth::kScopeAdmin, appsOriginRedirect));
}

base::Handler appsOriginHandler(Server& s) {
  // Shared, so the router lives as long as any copy of the returned handler.
  auto table = std::make_shared<Router>();
  routeAppsOrigin(*table, s);
  // The catch-all gives 404 to every path outside the two families.
  table->Handle("/", [](base::ResponseWriter& w, base::Request&) { writeError(w, 404, "not_found", "not found"); },
                {.blocking = false});
  base::Handler h = recoverer(s.log, [table](base::ResponseWriter& w, base::Request& req) { table->ServeHTTP(w, req); });
  return base::NonBlocking(std::move(h));
}

}  // namespace tarvel::api
