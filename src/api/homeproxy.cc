/*
 * Decides, for each request, whether this node answers it, hands it to the local read-only mirror,
 * or forwards it to the node holding the home's data, and carries the caller across that hop.
 * homeProxy classifies the path with isNodeLocal, isEverywhere, settingsRoute and isMirrorRead. It
 * then either calls next or defers forwardHome to a blocking worker through Proceed. forwardHome
 * drops the caller's own credentials, adds the encoded principal and the client address as
 * headers, and relays HTTP or WebSocket traffic; on the receiving node forwardedRequest turns
 * those headers back into request values that forwarded and forwardedPrincipal read. localGuard is
 * a separate wrapper that refuses settings writes on an offline fallback node, and the only shared
 * state touched is Server::traffic.Forwarded.
 */
#include "api/homeproxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api/guard.h"
#include "api/relay.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/members.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/websocket.h"

namespace tarvel::api {

namespace {

// Set only by forwardedRequest; a non-empty peer name stored under this key is what marks a
// request as forwarded.
const base::RequestKey<std::string> kForwardedKey{"forwarded-by"};
// Holds the decoded principal; it is absent when the header was missing or failed to decode, even
// on a forwarded request.
const base::RequestKey<auth::Principal> kForwardedPrincipalKey{"forwarded-principal"};

// First path segments after "/api/v1/" that this node answers itself, matched exactly and
// case-sensitively, so "systemx" and "System" are home routes.
constexpr std::string_view kNodeLocal[] = {
    "node",    "cluster",   "auth",   "discovery",      "setup",       "pairing",  "clients",  "edge",   "system",
    "modules", "ollama",    "logs",   "updates",        "maintenance", "backup",   "fallback", "remote", "sync",
    "members", "app",       "health", "infrastructure", "network",     "versions", "plugins",  "store",  "engines",
    "migrate", "developer", "dev",
};
// Keeps the list in step with the count of 30 that the header and the tests state; adding a family
// means changing all three.
static_assert(std::size(kNodeLocal) == 30);

// Checked only after isNodeLocal says no; the route-class test checks that none of these paths is
// node-local.
constexpr std::string_view kEverywhere[] = {"dashboard", "floorplan", "device-panels"};

// Settings families that may be served here while the data node is silent; settingsRoute matches
// each one exactly or when followed by '/', so "/api/v1/remindersx" does not match.
constexpr std::string_view kSettingsPrefixes[] = {
    "/api/v1/reminders", "/api/v1/intelligence/ai", "/api/v1/ai/memory", "/api/v1/ai/push", "/api/v1/live/automations",
};

// Writes that the offline fallback lets through, as prefixes of the path after "/api/v1".
constexpr std::string_view kOfflineWritable[] = {
    "/auth/",
    "/intelligence/intent",
    "/notify/test",
    "/dev/call",
    "/dev/template",
    "/automations/check",
    "/automations/rehearse",
    "/pairing/",
    "/edge/",
    "/setup/",
    "/logs/clear",
};

// Request fields a forwarded copy never carries: the caller's own credentials and
// browser context (the data node learns the caller from the principal header), the
// proxy headers the relay adds none of, and what the transport sets itself (the host,
// the length, the encodings it decodes).
constexpr std::string_view kNotForwarded[] = {
    "Cookie",         "Authorization",  "Origin",          "Sec-Fetch-Site",   "Sec-Fetch-Mode",
    "Sec-Fetch-Dest", "Forwarded",      "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
    "Host",           "Content-Length", "Accept-Encoding",
};

// kUnparsable answers an address that parseRelayAddress rejects; kUnreachable answers a relay that
// fails before the data node's head arrives.
constexpr std::string_view kUnparsable = "the node holding this home's data cannot be reached";
constexpr std::string_view kUnreachable = "the node holding this home's data cannot be reached right now";

// substr clamps to the string's length, so a shorter s simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Exact membership in a fixed array of views, by linear search.
template <std::size_t N>
bool oneOf(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The text between "/api/v1/" and the next "/", or none when the path is not under it.
std::optional<std::string_view> firstSegment(std::string_view path) {
  constexpr std::string_view kBase = "/api/v1/";
  if (!hasPrefix(path, kBase)) return std::nullopt;
  path.remove_prefix(kBase.size());
  // With no further '/', find returns npos and substr takes the rest: "/api/v1/system" gives
  // "system", and "/api/v1/" gives an empty segment that matches no list.
  return path.substr(0, path.find('/'));
}

// --- the wire form of a principal ---

void writeAccess(const auth::Access& a, base::JsonWriter& w) {
  // Empty Rooms, Devices and Limits are written as null rather than [], and the decoder turns them
  // back into empty vectors.
  w.BeginObject();
  w.Field("Guest", a.Guest);
  w.Key("Rooms");
  if (a.Rooms.empty())
    w.Null();
  else
    toJson(a.Rooms, w);
  w.Key("Devices");
  if (a.Devices.empty())
    w.Null();
  else
    toJson(a.Devices, w);
  w.Field("Sensitive", a.Sensitive);
  w.Key("Hours");
  if (!a.Hours)
    w.Null();
  else
    toJson(*a.Hours, w);
  w.Key("Limits");
  if (a.Limits.empty())
    w.Null();
  else
    toJson(a.Limits, w);
  w.Key("Loc");
  w.Null();
  w.EndObject();
}

// Decoding target for the access object; Loc is skipped by Ignore, so a decoded Access keeps Loc
// empty.
struct WireAccess {
  bool Guest = false;
  std::vector<std::string> Rooms;
  std::vector<std::string> Devices;
  bool Sensitive = false;
  std::optional<auth::Hours> Hours;
  std::vector<auth::UsageLimit> Limits;
};
void jsonFields(base::JsonRecord& r, WireAccess& v) {
  r.Name("auth.Access")
      .Field("Guest", v.Guest)
      .Field("Rooms", v.Rooms)
      .Field("Devices", v.Devices)
      .Field("Sensitive", v.Sensitive)
      .Field("Hours", v.Hours)
      .Field("Limits", v.Limits)
      .Ignore("Loc");
}

// Decoding target using the lower-case keys encodePrincipal writes; a missing "id" or "sensitive"
// keeps its default "" or false, matching FieldOmitEmpty on the writing side.
struct WirePrincipal {
  std::string Kind;
  std::string ID;
  std::string Name;
  int Scope = 0;
  bool Sensitive = false;
  std::optional<WireAccess> Access;
};
void jsonFields(base::JsonRecord& r, WirePrincipal& v) {
  r.Name("api.wirePrincipal")
      .Field("kind", v.Kind)
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("scope", v.Scope)
      .Field("sensitive", v.Sensitive)
      .Field("access", v.Access);
}

// "ip:0" for an IPv4 or IPv6 address text, none for anything else.
std::optional<std::string> ipWithZeroPort(const std::string& ip) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, text, sizeof text) != nullptr)
    return std::string(text) + ":0";
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text) != nullptr)
    return "[" + std::string(text) + "]:0";
  return std::nullopt;
}

// --- forwarding ---

}  // namespace

std::string clientIP(const Server& s, const base::Request& req) {
  if (s.auth) return s.auth->ClientIP(req);
  std::string_view a = req.remote_addr;
  std::size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) a = a.substr(0, colon);
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  return std::string(a);
}

// Anything outside "/api/" is local; "/api/", "/api/v1" and "/api/v2/x" have no segment under
// "/api/v1/", so they count as home routes.
bool isNodeLocal(std::string_view path) {
  if (!hasPrefix(path, "/api/")) return true;
  auto seg = firstSegment(path);
  return seg && oneOf(kNodeLocal, *seg);
}

bool isEverywhere(std::string_view path) {
  auto seg = firstSegment(path);
  return seg && oneOf(kEverywhere, *seg);
}

bool settingsRoute(std::string_view path) {
  for (std::string_view p : kSettingsPrefixes)
    if (path == p || (hasPrefix(path, p) && path.size() > p.size() && path[p.size()] == '/')) return true;
  return false;
}

bool isMirrorRead(const base::Request& req) {
  if (req.method != "GET") return false;
  std::string_view p = req.path;
  if (p == "/api/v1/home" || p == "/api/v1/devices" || p == "/api/v1/rooms" || p == "/api/v1/events") return true;
  // Only one id segment may follow the prefix: "/api/v1/devices/light.a" qualifies, while
  // ".../history" and a bare trailing slash do not. The loop returns at the first prefix that
  // matches.
  for (std::string_view prefix : {std::string_view("/api/v1/devices/"), std::string_view("/api/v1/rooms/")}) {
    if (!hasPrefix(p, prefix)) continue;
    std::string_view rest = p.substr(prefix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return false;
}

std::string encodePrincipal(const auth::Principal& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("kind", p.Kind);
  w.FieldOmitEmpty("id", p.ID);
  w.Field("name", p.Name);
  w.Field("scope", p.Scope);
  w.FieldOmitEmpty("sensitive", p.Sensitive);
  if (p.Access) {
    w.Key("access");
    writeAccess(*p.Access, w);
  }
  w.EndObject();
  // Raw URL-safe Base64 keeps '=', '+' and '/' out of the header value, as the wire-form test
  // checks.
  return base::Base64RawURLEncode(w.text());
}

base::Result<auth::Principal> decodePrincipal(std::string_view text) {
  // Base64 and JSON failures are returned as errors; forwardedRequest then sets no principal.
  TRY(std::string raw, base::Base64RawURLDecode(text));
  WirePrincipal wp;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
  RETURN_IF_ERROR(d.Decode(raw, wp));
  auth::Principal p;
  p.Kind = std::move(wp.Kind);
  p.ID = std::move(wp.ID);
  p.Name = std::move(wp.Name);
  p.Scope = wp.Scope;
  p.Sensitive = wp.Sensitive;
  if (wp.Access) {
    auth::Access a;
    a.Guest = wp.Access->Guest;
    a.Rooms = std::move(wp.Access->Rooms);
    a.Devices = std::move(wp.Access->Devices);
    a.Sensitive = wp.Access->Sensitive;
    a.Hours = std::move(wp.Access->Hours);
    a.Limits = std::move(wp.Access->Limits);
    p.Access = std::move(a);
  }
  return p;
}

bool forwarded(const base::Request& req) {
  const std::string* v = req.Value(kForwardedKey);
  // A request that only carries the principal header is not forwarded; the peer value must have
  // been set.
  return v != nullptr && !v->empty();
}

const auth::Principal* forwardedPrincipal(const base::Request& req) {
  // Gated on forwarded, so the principal is read only from requests the node channel processed.
  if (!forwarded(req)) return nullptr;
  return req.Value(kForwardedPrincipalKey);
}

void forwardedRequest(base::Request& req, std::string_view peer) {
  req.SetValue(kForwardedKey, std::string(peer));
  if (req.headers.Has(kPrincipalHeader)) {
    // Decoded before the header is deleted below; a value that fails to decode leaves no
    // principal, but the request still counts as forwarded.
    auto p = decodePrincipal(req.headers.Get(kPrincipalHeader));
    if (p.ok()) req.SetValue(kForwardedPrincipalKey, std::move(*p));
  }
  // A stream's request comes from no address of its own: without a client address the
  // peer vouched for it gets one that is neither loopback nor on the LAN.
  auto addr = ipWithZeroPort(req.headers.Get(kClientIPHeader));
  req.remote_addr = addr ? *addr : std::string(kUnvouchedAddr);
  // X-Real-IP is removed along with the two vouching headers, so clientIP cannot take the address
  // from a proxy header instead of the vouched remote_addr.
  req.headers.Del(kPrincipalHeader);
  req.headers.Del(kClientIPHeader);
  req.headers.Del("X-Real-IP");
}

bool isWebSocket(const base::Request& req) { return base::AsciiEqualFold(req.headers.Get("Upgrade"), "websocket"); }

std::string dataNodeURL(const Server& s) {
  // Empty when there is no cluster, when it is standalone, when no data node is recorded, when
  // this node is the data node, or when NodeURL knows no address; callers treat empty as "serve
  // here".
  if (!s.Cluster || s.Cluster->Standalone()) return "";
  std::string node = s.Cluster->DataNode();
  if (node.empty() || node == s.Cluster->Self()) return "";
  return s.Cluster->NodeURL(node);
}

base::Handler homeProxy(Server& s, base::Handler next) {
  return [&s, next](base::ResponseWriter& w, base::Request& req) {
    // Stripped from every incoming request before anything reads them, so only forwardedRequest on
    // the node channel can set the matching values; the proxy test checks that next never sees
    // them.
    req.headers.Del(kPrincipalHeader);
    req.headers.Del(kClientIPHeader);
    bool local = !s.Cluster || !hasPrefix(req.path, "/api/") || isNodeLocal(req.path);
    if (!local && !isEverywhere(req.path)) {
      std::string url = dataNodeURL(s);
      // Only settings paths are served here while hubDown reports the data node silent; other home
      // writes are still forwarded, so they end in a 503 rather than running locally.
      bool settingsHere = !url.empty() && settingsRoute(req.path) && s.hubDown && s.hubDown();
      if (!url.empty() && !settingsHere) {
        // A mirror read avoids the hop only when a mirror exists and holds a ready copy; otherwise
        // it is forwarded like any other home read.
        if (isMirrorRead(req) && s.mirror && s.mirror->usable()) {
          s.mirrorMux()(w, req);
        } else {
          // Forwarding waits on the data node: a worker's job, with the whole body read
          // first (up to one byte past the relay's limit, which then refuses it).
          w.Proceed(req, {.body_limit = kMaxRelayBody + 1, .blocking = true},
                    [&s, url](base::ResponseWriter& fw, base::Request& freq) { forwardHome(s, fw, freq, url); });
        }
        // Forwarded and mirrored requests return here, skipping next, so they never start a home
        // sync.
        return;
      }
    }
    next(w, req);
    // Any write under "/api/" that next handled starts a sync, including node-local and everywhere
    // writes such as a dashboard PUT.
    if (req.method != "GET" && req.method != "HEAD" && hasPrefix(req.path, "/api/") && s.homeSyncNow) {
      // Once the write's reply is complete (its route may finish after next returns).
      w.WhenDone([sync = s.homeSyncNow](int) { sync(); });
    }
  };
}

void forwardHome(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& address) {
  // Counted before any check, so a forward refused for a bad address or a cross-site request still
  // counts.
  s.traffic.Forwarded.fetch_add(1, std::memory_order_relaxed);
  std::optional<RelayAddress> target = parseRelayAddress(address);
  if (!target) {
    // No network is touched; the proxy test relies on this to observe every forward.
    writeError(w, 503, "home_unreachable", kUnparsable);
    return;
  }
  std::optional<auth::Principal> caller;
  // The caller is authenticated on the forwarding node; an in-process request without credentials
  // gets labPrincipal().
  if (s.auth) caller = s.auth->Authenticate(req);
  if (!caller && inProcess(req)) caller = labPrincipal();
  // Origin and the Sec-Fetch headers are among kNotForwarded, so the data node cannot make this
  // check itself; it applies to user callers on non-GET requests.
  if (caller && caller->Kind == "user" && req.method != "GET" && !sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site request refused");
    return;
  }

  // The relay runs under a cancellable child of the request's context, which is cancelled once the
  // relay returns.
  auto [ctx, cancel] = base::Context::WithCancel(req.ctx);
  bool ws = isWebSocket(req);

  // A copy, so the incoming request's own headers are left as they were.
  base::Headers headers = req.headers;
  dropHopByHop(headers);
  for (std::string_view name : kNotForwarded) headers.Del(name);
  // Without a caller no principal header is sent, but the client address header always is.
  if (caller) headers.Set(kPrincipalHeader, encodePrincipal(*caller));
  headers.Set(kClientIPHeader, clientIP(s, req));

  // The target address's query comes first: a target query "k=1" and a request query "a=2" give
  // "?k=1&a=2".
  std::string query = target->query;
  if (!query.empty() && !req.raw_query.empty()) query += "&";
  query += req.raw_query;
  // Uses raw_path when it is non-empty, else path.
  std::string rest = (req.raw_path.empty() ? req.path : req.raw_path) + (query.empty() ? "" : "?" + query);

  RelayOptions o;
  o.client = s.nodeTransport();
  // Credentials are watched only when there is a caller to re-check.
  o.watch = caller.has_value();
  o.name = "home relay";
  o.unreachable = [&s](base::ResponseWriter& rw, const base::Error& e) {
    s.log.Warn("home data node unreachable", {{"err", e}});
    writeError(rw, 503, "home_unreachable", kUnreachable);
  };
  if (ws) {
    // https maps to wss; any other scheme maps to ws.
    std::string scheme = target->scheme == "https" ? "wss" : "ws";
    relayWebSocket(s, w, req, ctx, scheme + "://" + target->host + rest, std::move(headers), o);
  } else {
    relayHTTP(s, w, req, ctx, target->scheme + "://" + target->host + rest, std::move(headers), o);
  }
  cancel();
}

bool localWriteBlocked(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  // The size check lets "/api/v1" (7 characters) through. "/api/v1/" passes the check with rest
  // "/", matches no allowance, and is blocked.
  if (path.size() < 8 || !hasPrefix(path, "/api/v1/")) return false;
  std::string_view rest = path.substr(std::string_view("/api/v1").size());
  // Control of devices, automations and scenes ends in "/actions" or "/run" and stays allowed
  // under any family.
  if (hasSuffix(rest, "/actions") || hasSuffix(rest, "/run")) return false;
  // A prefix match on rest: "/dev/template/x" passes, while "/dev/other" does not.
  for (std::string_view p : kOfflineWritable)
    if (hasPrefix(rest, p)) return false;
  return true;
}

base::Handler localGuard(base::Handler next) {
  return [next](base::ResponseWriter& w, base::Request& req) {
    // Singled out because "/auth/" is an allowed prefix in localWriteBlocked, which would
    // otherwise let the password change through.
    if ((req.method == "POST" && req.path == "/api/v1/auth/password") || localWriteBlocked(req.method, req.path)) {
      writeError(w, 409, "offline_readonly",
                 "the home is running on its offline fallback: devices can be controlled, settings are changed "
                 "once the server is back (they sync automatically)");
      return;
    }
    next(w, req);
  };
}

}  // namespace tarvel::api
