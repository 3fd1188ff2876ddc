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

const base::RequestKey<std::string> kForwardedKey{"forwarded-by"};
const base::RequestKey<auth::Principal> kForwardedPrincipalKey{"forwarded-principal"};

constexpr std::string_view kNodeLocal[] = {
    "node",    "cluster",   "auth",   "discovery",      "setup",       "pairing",  "clients",  "edge",   "system",
    "modules", "ollama",    "logs",   "updates",        "maintenance", "backup",   "fallback", "remote", "sync",
    "members", "app",       "health", "infrastructure", "network",     "versions", "plugins",  "store",  "engines",
    "migrate", "developer", "dev",
};
static_assert(std::size(kNodeLocal) == 30);

constexpr std::string_view kEverywhere[] = {"dashboard", "floorplan", "device-panels"};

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

// Hop-by-hop fields, which belong to one connection and are never relayed.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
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

// The opening handshake's own fields; the relay makes its own handshake upstream.
constexpr std::string_view kWebSocketHandshake[] = {
    "Sec-WebSocket-Key",    "Sec-WebSocket-Version",  "Sec-WebSocket-Extensions",
    "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol",
};

// The largest forwarded request body and relayed WebSocket message.
constexpr std::size_t kMaxRelayBody = 64u << 20;
constexpr std::size_t kMaxRelayMessage = 32u << 20;
constexpr std::chrono::seconds kRelayWriteTimeout{10};

constexpr std::string_view kUnparsable = "the node holding this home's data cannot be reached";
constexpr std::string_view kUnreachable = "the node holding this home's data cannot be reached right now";

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

template <std::size_t N>
bool oneOf(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The text between "/api/v1/" and the next "/", or none when the path is not under it.
std::optional<std::string_view> firstSegment(std::string_view path) {
  constexpr std::string_view kBase = "/api/v1/";
  if (!hasPrefix(path, kBase)) return std::nullopt;
  path.remove_prefix(kBase.size());
  return path.substr(0, path.find('/'));
}

// --- the wire form of a principal ---

void writeAccess(const auth::Access& a, base::JsonWriter& w) {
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
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return ip + ":0";
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) return "[" + ip + "]:0";
  return std::nullopt;
}

// --- forwarding ---

// A base address split the way the proxy uses it; the address's own path is not used.
struct NodeAddress {
  std::string scheme;  // lower case
  std::string host;    // host and port as written
  std::string query;   // raw, without "?"
};

std::optional<NodeAddress> parseAddress(std::string_view a) {
  std::size_t sep = a.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = a.substr(0, sep);
  if (!isAsciiLetter(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  for (char c : a)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  NodeAddress out;
  out.scheme = base::ToLower(scheme);
  std::string_view rest = a.substr(sep + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  if (authority.empty()) return std::nullopt;
  out.host = std::string(authority);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

// Removes the hop-by-hop fields, and those the "Connection" field names.
void dropHopByHop(base::Headers& h) {
  for (const std::string& line : h.Values("Connection")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view token = base::TrimSpace(rest.substr(0, comma));
      if (!token.empty()) h.Del(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name : kHopByHop) h.Del(name);
}

void relayHTTP(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx, const std::string& url,
               base::Headers headers) {
  base::HttpRequest out;
  out.method = req.method;
  out.url = url;
  out.headers = std::move(headers);
  if (req.body) {
    auto body = req.ReadBody(kMaxRelayBody + 1);
    if (!body.ok()) {
      s.log.Warn("home data node unreachable", {{"err", body.error()}});
      writeError(w, 503, "home_unreachable", kUnreachable);
      return;
    }
    if (body->size() > kMaxRelayBody) {
      writeError(w, 413, "too_large", "request body too large");
      return;
    }
    out.body = std::move(*body);
  }
  base::HttpClientPtr client = s.nodeTransport();
  // The head goes out as soon as the data node's head is here, and every piece of the
  // body as soon as it arrives, so long polls and event streams pass unchanged.
  bool headSent = false;
  base::Status st = client->DoStream(
      ctx, out,
      [&](const base::HttpResponse& head) -> base::Status {
        base::Headers got = head.headers;
        dropHopByHop(got);
        // The transport hands over decoded bodies, whose length is then unknown; a
        // length that still holds stays, so a reply cut short shows as cut short.
        bool bodyless = req.method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304;
        if (bodyless || got.Has("Content-Encoding")) got.Del("Content-Length");
        got.Del("Content-Encoding");
        base::Headers& h = w.header();
        for (const auto& [k, v] : got.fields()) h.Del(k);
        for (const auto& [k, v] : got.fields()) h.Add(k, v);
        w.WriteHeader(head.status);
        headSent = true;
        return w.Flush();
      },
      [&](std::string_view chunk) -> base::Status {
        RETURN_IF_ERROR(w.Write(chunk));
        return w.Flush();
      });
  if (st.ok()) return;
  if (!headSent) {
    s.log.Warn("home data node unreachable", {{"err", st.error()}});
    writeError(w, 503, "home_unreachable", kUnreachable);
    return;
  }
  // The status is out: all that is left is to end the reply where it broke off, so the
  // caller sees it cut short. A caller that went away is no fault of the data node.
  w.Abort();
  if (req.ctx.Done())
    s.log.Debug("home relay ended early", {{"err", st.error()}});
  else
    s.log.Warn("home relay ended early", {{"err", st.error()}});
}

// A close code that may be sent again in a close frame.
int relayableClose(int code) {
  if (code < 1000 || code == 1005 || code == 1006 || code == 1015 || code >= 5000) return base::kWsCloseNormal;
  return code;
}

// Messages one way, from one stream to the other, with the sending side's bounded queue
// as the brake: a message the queue refuses waits here while `from` reads nothing.
class RelayPump {
 public:
  RelayPump(std::shared_ptr<base::WsStream> from, std::shared_ptr<base::WsStream> to)
      : from_(std::move(from)), to_(std::move(to)) {}

  // On from's thread: one message arrived.
  void Message(base::WsMessage m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_) return;  // cannot happen: reading paused
    if (tryPass(m)) return;
    pending_ = std::move(m);
    from_->PauseReading();
  }
  // On to's thread: its queue has room again.
  void Writable() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_ || !tryPass(*pending_)) return;
    pending_.reset();
    from_->ResumeReading();
  }

 private:
  bool tryPass(base::WsMessage& m) {
    base::Status st = to_->Send(m.type, m.data, kRelayWriteTimeout);
    return st.ok() || !st.error().Is("ws_queue_full");  // a closed side ends the relay elsewhere
  }

  std::shared_ptr<base::WsStream> from_, to_;
  std::mutex mu_;
  std::optional<base::WsMessage> pending_;  // guarded by mu_
};

// A relayed WebSocket: the caller's stream and the data node's, each message passed on
// as it arrives, the caller's credentials checked again every Server::sessionWatch. No
// thread is held: everything runs in the streams' callbacks and timers.
class WsRelay : public std::enable_shared_from_this<WsRelay> {
 public:
  WsRelay(Server& s, const base::Request& req, bool watch, std::shared_ptr<base::WsStream> client,
          std::shared_ptr<base::WsStream> upstream)
      : s_(s),
        req_(req),
        watch_(watch),
        client_(std::move(client)),
        upstream_(std::move(upstream)),
        toUpstream_(client_, upstream_),
        toClient_(upstream_, client_) {}

  void Start() {
    auto self = shared_from_this();
    // A side's messages go into the other's pump; a side with room again lets the pump
    // that writes to it go on.
    base::WsStream::Callbacks c;
    c.message = [self](base::WsMessage m) { self->toUpstream_.Message(std::move(m)); };
    c.writable = [self] { self->toClient_.Writable(); };
    c.end = [self](const base::Error&) { self->ended(*self->client_, *self->upstream_); };
    base::WsStream::Callbacks u;
    u.message = [self](base::WsMessage m) { self->toClient_.Message(std::move(m)); };
    u.writable = [self] { self->toUpstream_.Writable(); };
    u.end = [self](const base::Error&) { self->ended(*self->upstream_, *self->client_); };
    client_->Start(std::move(c));
    upstream_->Start(std::move(u));
    std::weak_ptr<WsRelay> weak = self;
    ctxCallback_ = req_.ctx.OnDone([weak] {
      if (auto r = weak.lock()) r->closeBoth(base::kWsCloseGoingAway, "");
    });
    if (watch_) scheduleWatch();
  }

 private:
  // One side ended: the other is closed with the code that ended it.
  void ended(base::WsStream& from, base::WsStream& to) {
    int code;
    std::string reason;
    if (from.close_code() != 0) {
      code = relayableClose(from.close_code());
      reason = from.close_reason();
    } else if (signedOut_) {
      code = base::kWsClosePolicy;
      reason = "signed out";
    } else {
      code = base::kWsCloseGoingAway;
    }
    to.Close(code, reason);
    std::lock_guard<std::mutex> lock(mu_);
    if (++ends_ == 2) {
      if (cancelWatch_) cancelWatch_();
      req_.ctx.RemoveCallback(ctxCallback_);
    }
  }

  void closeBoth(int code, const std::string& reason) {
    client_->Close(code, reason);
    upstream_->Close(code, reason);
  }

  // The caller's credentials, again and again; once they stop authenticating (signed
  // out, expired, password changed) the relay ends on both sides.
  void scheduleWatch() {
    std::weak_ptr<WsRelay> weak = weak_from_this();
    std::function<void()> cancel = client_->After(s_.sessionWatch, [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (!self->s_.auth || !self->s_.auth->Authenticate(self->req_)) {
        self->signedOut_ = true;
        self->closeBoth(base::kWsClosePolicy, "signed out");
        return;
      }
      self->scheduleWatch();
    });
    std::lock_guard<std::mutex> lock(mu_);
    cancelWatch_ = std::move(cancel);
  }

  Server& s_;
  const base::Request req_;
  const bool watch_;
  std::shared_ptr<base::WsStream> client_, upstream_;
  RelayPump toUpstream_, toClient_;
  std::atomic<bool> signedOut_{false};
  std::mutex mu_;                      // the two streams' threads meet here
  int ends_ = 0;                       // guarded by mu_
  std::function<void()> cancelWatch_;  // guarded by mu_
  base::Context::CallbackId ctxCallback_ = 0;
};

// On a worker thread: dials the data node, upgrades the caller and starts the relay.
void relayWebSocket(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx, bool watch,
                    const std::string& url, base::Headers headers) {
  for (std::string_view name : kWebSocketHandshake) headers.Del(name);
  base::WebSocketOptions opts;
  opts.read_limit = kMaxRelayMessage;
  auto up = base::DialWebSocketStream(ctx, url, headers, opts);
  if (!up.ok()) {
    const base::Error& e = up.error();
    if (e.code() == "ws_handshake" && e.status() > 0) {
      // The data node answered, without upgrading: pass its status on.
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(e.status());
      (void)w.Write(std::string(base::StatusText(e.status())) + "\n");
      return;
    }
    s.log.Warn("home data node unreachable", {{"err", e}});
    writeError(w, 503, "home_unreachable", kUnreachable);
    return;
  }
  auto down = w.UpgradeStream(req, opts);
  if (!down.ok()) {
    (*up)->Close(base::kWsCloseGoingAway, "");
    return;
  }
  std::make_shared<WsRelay>(s, req, watch, std::move(*down), std::move(*up))->Start();
}

}  // namespace

std::string clientIP(const Server& s, const base::Request& req) {
  if (s.auth) return s.auth->ClientIP(req);
  std::string_view a = req.remote_addr;
  std::size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) a = a.substr(0, colon);
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  return std::string(a);
}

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
  return base::Base64RawURLEncode(w.text());
}

base::Result<auth::Principal> decodePrincipal(std::string_view text) {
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
  return v != nullptr && !v->empty();
}

const auth::Principal* forwardedPrincipal(const base::Request& req) {
  if (!forwarded(req)) return nullptr;
  return req.Value(kForwardedPrincipalKey);
}

void forwardedRequest(base::Request& req, std::string_view peer) {
  req.SetValue(kForwardedKey, std::string(peer));
  if (req.headers.Has(kPrincipalHeader)) {
    auto p = decodePrincipal(req.headers.Get(kPrincipalHeader));
    if (p.ok()) req.SetValue(kForwardedPrincipalKey, std::move(*p));
  }
  if (auto addr = ipWithZeroPort(req.headers.Get(kClientIPHeader))) req.remote_addr = *addr;
  req.headers.Del(kPrincipalHeader);
  req.headers.Del(kClientIPHeader);
}

bool isWebSocket(const base::Request& req) { return base::AsciiEqualFold(req.headers.Get("Upgrade"), "websocket"); }

std::string dataNodeURL(const Server& s) {
  if (!s.Cluster || s.Cluster->Standalone()) return "";
  std::string node = s.Cluster->DataNode();
  if (node.empty() || node == s.Cluster->Self()) return "";
  return s.Cluster->NodeURL(node);
}

base::Handler homeProxy(Server& s, base::Handler next) {
  return [&s, next](base::ResponseWriter& w, base::Request& req) {
    req.headers.Del(kPrincipalHeader);
    req.headers.Del(kClientIPHeader);
    bool local = !s.Cluster || !hasPrefix(req.path, "/api/") || isNodeLocal(req.path);
    if (!local && !isEverywhere(req.path)) {
      std::string url = dataNodeURL(s);
      bool settingsHere = !url.empty() && settingsRoute(req.path) && s.hubDown && s.hubDown();
      if (!url.empty() && !settingsHere) {
        if (isMirrorRead(req) && s.mirror && s.mirror->usable()) {
          s.mirrorMux()(w, req);
        } else {
          // Forwarding waits on the data node: a worker's job, with the whole body read
          // first (up to one byte past the relay's limit, which then refuses it).
          w.Proceed(req, {.body_limit = kMaxRelayBody + 1, .blocking = true},
                    [&s, url](base::ResponseWriter& fw, base::Request& freq) { forwardHome(s, fw, freq, url); });
        }
        return;
      }
    }
    next(w, req);
    if (req.method != "GET" && req.method != "HEAD" && hasPrefix(req.path, "/api/") && s.homeSyncNow) {
      // Once the write's reply is complete (its route may finish after next returns).
      w.WhenDone([sync = s.homeSyncNow](int) { std::thread([sync] { sync(); }).detach(); });
    }
  };
}

void forwardHome(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& address) {
  s.traffic.Forwarded.fetch_add(1, std::memory_order_relaxed);
  std::optional<NodeAddress> target = parseAddress(address);
  if (!target) {
    writeError(w, 503, "home_unreachable", kUnparsable);
    return;
  }
  std::optional<auth::Principal> caller;
  if (s.auth) caller = s.auth->Authenticate(req);
  if (!caller && inProcess(req)) caller = labPrincipal();
  if (caller && caller->Kind == "user" && req.method != "GET" && !sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site request refused");
    return;
  }

  auto [ctx, cancel] = base::Context::WithCancel(req.ctx);
  bool ws = isWebSocket(req);

  base::Headers headers = req.headers;
  dropHopByHop(headers);
  for (std::string_view name : kNotForwarded) headers.Del(name);
  if (caller) headers.Set(kPrincipalHeader, encodePrincipal(*caller));
  headers.Set(kClientIPHeader, clientIP(s, req));

  std::string query = target->query;
  if (!query.empty() && !req.raw_query.empty()) query += "&";
  query += req.raw_query;
  std::string rest = (req.raw_path.empty() ? req.path : req.raw_path) + (query.empty() ? "" : "?" + query);

  if (ws) {
    std::string scheme = target->scheme == "https" ? "wss" : "ws";
    relayWebSocket(s, w, req, ctx, caller.has_value(), scheme + "://" + target->host + rest, std::move(headers));
  } else {
    relayHTTP(s, w, req, ctx, target->scheme + "://" + target->host + rest, std::move(headers));
  }
  cancel();
}

bool localWriteBlocked(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  if (path.size() < 8 || !hasPrefix(path, "/api/v1/")) return false;
  std::string_view rest = path.substr(std::string_view("/api/v1").size());
  if (hasSuffix(rest, "/actions") || hasSuffix(rest, "/run")) return false;
  for (std::string_view p : kOfflineWritable)
    if (hasPrefix(rest, p)) return false;
  return true;
}

base::Handler localGuard(base::Handler next) {
  return [next](base::ResponseWriter& w, base::Request& req) {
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
