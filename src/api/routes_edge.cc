// The routes of a Tarvel Edge: those its agent calls with its own token (how the server
// is set up, the Home Assistant token of Home Assistant at home, and what the home's
// backup Home Assistant needs from the server: its token, the automations that are on
// and the snapshot of the server's Home Assistant from the plugins service), and the
// owner's routes of the edge's own updates, asked of the agent over the edge link.
#include <fmt/format.h>

#include <chrono>

#include "api/edge.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/http_client.h"
#include "edge/hub.h"
#include "ha/client.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The digest relay is cut after 64 KiB. The snapshot relay passes limit 0 and is not cut.
constexpr std::size_t kDigestLimit = 64 * 1024;

// A short name for edgeOnly, used by edgeAgentRoutes.
base::Handler bound(Server& s, EdgeRouteFn fn) {
  return edgeOnly(s, fn);
}

// The agent's view of the server's setup. backupHomeAssistant is true only when the setup flag is
// on and the server runs the bundled Home Assistant.
void edgeInfo(Server& s, base::ResponseWriter& w, base::Request&, const auth::Principal&) {
  const setup::State st = setup::StoreOr(s.Setup).State();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("haMode", s.cfg.HAMode);
    jw.Field("homeAssistantConnected", s.ha != nullptr && s.ha->Connected());
    jw.Field("homeAssistantError", s.ha ? s.ha->LastError() : std::string());
    jw.Field("backupHomeAssistant", st.BackupHomeAssistant && s.cfg.HAMode == "bundled");
    jw.Field("serverVersion", s.cfg.Version);
    jw.EndObject();
  });
}

struct TokenBody {
  std::string Token;
};
void jsonFields(base::JsonRecord& r, TokenBody& b) { r.Name("api.edgeTokenBody").Field("token", b.Token); }

// Accepted only in "edge" mode; other modes get 409. A token that the setup store refuses is
// answered with 400 and the store's message.
void edgeHAToken(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& edge) {
  if (s.cfg.HAMode != "edge") {
    writeError(w, 409, "not_edge_mode",
               "this server does not use the Home Assistant at home (choose \"Home Assistant at home\" in setup)");
    return;
  }
  TokenBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (base::Status st = setup::StoreOr(s.Setup).SaveHAToken(body.Token); !st.ok()) {
    writeError(w, 400, "bad_token", st.error().message());
    return;
  }
  s.log.Info("home assistant token received from tarvel edge", {{"edge", edge.ID}});
  // Kick prompts the Home Assistant client to use the new token; nothing is kicked when there is
  // no client.
  if (s.ha) s.ha->Kick();
  writeTrue(w, 200, "saved");
}

// The backup check: the plugins service is known and the home backup is on.
bool backupAllowed(Server& s, base::ResponseWriter& w) {
  // The home backup needs both a plugins service URL and the backup setting; either one missing
  // gives a 409 reply.
  if (!s.cfg.PluginsURL.empty() && backupOn(s)) return true;
  writeError(w, 409, "backup_disabled", "the home backup Home Assistant is not enabled on this server");
  return false;
}

// Gives the agent what the backup Home Assistant needs: the server's Home Assistant token, the
// automation entities that are enabled, and the server version.
void edgeBackupInfo(Server& s, base::ResponseWriter& w, base::Request&, const auth::Principal&) {
  if (!backupAllowed(s, w)) return;
  // When the server has no token function, this is treated like a failed token read and gets the
  // same 503.
  base::Result<std::string> token = s.HAToken ? s.HAToken() : base::Result<std::string>(base::Error("no token"));
  if (!token.ok()) {
    writeError(w, 503, "no_token", "Home Assistant is not set up yet");
    return;
  }
  // Without a store, the list of enabled automations is empty.
  const std::vector<std::string> on = s.store ? s.store->EnabledAutomationEntities() : std::vector<std::string>{};
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("token", *token).Field("automationsOn", on).Field("serverVersion", s.cfg.Version);
    jw.EndObject();
  });
}

// The server's own client is reused when it has one. Otherwise a new client is made on each call,
// with environment proxy settings ignored, so the plugins service is reached directly.
base::HttpClientPtr httpClient(Server& s) {
  if (s.http) return s.http;
  base::HttpClientOptions o;
  o.env_proxy = false;
  return base::NewHttpClient(o);
}

// Passes the plugins service's reply at path through: 200 with contentType and the
// body (at most limit bytes when limit is not 0), or 502 "snapshot_failed".
void relayFromPlugins(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& path,
                      milliseconds timeout, std::string_view contentType, bool snapshotHeader, std::size_t limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, timeout);
  base::HttpRequest out;
  out.url = s.cfg.PluginsURL + path;
  out.timeout = timeout;
  std::string refused;  // the service's status line when it did not answer 200
  // Records whether the 200 header has been written; this decides between a 502 JSON error and
  // aborting the stream.
  bool headSent = false;
  std::size_t copied = 0;
  // DoStream calls the first callback once with the response head, then the second for each body
  // chunk. An error returned from either one stops the transfer and becomes st.
  base::Status st = httpClient(s)->DoStream(
      ctx, out,
      [&](const base::HttpResponse& head) -> base::Status {
        // A non-200 answer becomes an error such as "503 Service Unavailable", which is then used
        // as the 502 message.
        if (head.status != 200) {
          refused = fmt::format("{} {}", head.status, base::StatusText(head.status));
          return base::Error(refused);
        }
        w.header().Set("Content-Type", contentType);
        // The X-Tarvel-Snapshot header is copied only for the snapshot route, and only when the
        // service sent a non-empty value.
        if (snapshotHeader) {
          if (std::string v = head.headers.Get("X-Tarvel-Snapshot"); !v.empty()) w.header().Set("X-Tarvel-Snapshot", v);
        }
        w.WriteHeader(200);
        headSent = true;
        // Flushing sends the header to the agent before any body bytes arrive.
        return w.Flush();
      },
      [&](std::string_view chunk) -> base::Status {
        // For example, with limit 65536, copied 65000 and a 1000-byte chunk, only 536 bytes are
        // written. The next chunk then returns the "limit" error.
        if (limit != 0) {
          if (copied >= limit) return base::Error::Code("limit", "the digest is cut at its limit");
          chunk = chunk.substr(0, limit - copied);
        }
        copied += chunk.size();
        RETURN_IF_ERROR(w.Write(chunk));
        return w.Flush();
      });
  cancel();
  if (st.ok()) return;
  // Before the header is sent, a failure can still be answered as a JSON 502, preferring the
  // service's status line over the transport error.
  if (!headSent) {
    writeError(w, 502, "snapshot_failed", refused.empty() ? st.error().message() : refused);
    return;
  }
  // The header is out: a digest cut at its limit is complete; any other break cuts the
  // download short.
  if (st.error().code() != "limit") w.Abort();
}

// noteBackupFetch runs before the relay. The log line is written once relayFromPlugins returns,
// whatever its outcome.
void edgeBackupSnapshot(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& edge) {
  if (!backupAllowed(s, w)) return;
  noteBackupFetch(s);
  relayFromPlugins(s, w, req, "/snapshot", std::chrono::minutes(10), "application/gzip", true, 0);
  s.log.Info("backup snapshot sent", {{"edge", edge.ID}});
}

// The digest is JSON, uses a 60-second limit and is cut at kDigestLimit.
void edgeBackupDigest(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal&) {
  if (!backupAllowed(s, w)) return;
  noteBackupFetch(s);
  relayFromPlugins(s, w, req, "/snapshot/digest", seconds(60), "application/json", false, kDigestLimit);
}

// The reply of an agent without update support.
void legacyReply(Server& s, base::ResponseWriter& w) {
  // The hub's last known agent version, or empty when there is no hub.
  const std::string version = s.Edge ? s.Edge->Status().Version : std::string();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("connected", true).Field("legacy", true).Field("current", version);
    jw.EndObject();
  });
}

// The body of PUT .../update/auto; it is sent to the agent as "on" or "off".
struct AutoBody {
  bool On = false;
};
void jsonFields(base::JsonRecord& r, AutoBody& b) { r.Name("api.edgeAutoBody").Field("on", b.On); }

// The agent's JSON reply to an update request: Ok with optional Data, or an Error carrying a
// message.
struct EdgeResult {
  bool Ok = false;
  std::optional<base::Json> Data;
  struct Err {
    std::string Message;
  };
  std::optional<Err> Error;
};
void jsonFields(base::JsonRecord& r, EdgeResult::Err& e) { r.Name("api.edgeError").Field("message", e.Message); }
void jsonFields(base::JsonRecord& r, EdgeResult& e) {
  r.Name("api.edgeResult").Field("ok", e.Ok).Field("data", e.Data).Field("error", e.Error);
}

// Serves the three update routes by sending kind, with an argument, to the agent over the edge
// link and translating its reply.
void edgeUpdate(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view kind) {
  // A missing or disconnected hub is reported as 200 {"connected":false}, not as an error.
  if (!s.Edge || !s.Edge->Status().Connected) {
    writeJSONText(w, 200, R"({"connected":false})");
    return;
  }
  std::string arg;
  milliseconds wait = seconds(15);
  // For status, ?check=1 sends "check". For run, the wait is 1500 seconds. Any other kind reads an
  // on/off body.
  if (kind == "edge.update.status") {
    if (req.Query("check") == "1") arg = "check";
  } else if (kind == "edge.update.run") {
    wait = seconds(1500);
  } else {
    AutoBody body;
    if (base::Status st = readBody(req, body); !st.ok()) {
      writeError(w, 400, "bad_request", st.error().message());
      return;
    }
    arg = body.On ? "on" : "off";
  }
  // The wait is multiplied by s.waitScale; for example a factor of 0.5 turns 15 seconds into 7500
  // ms.
  wait = milliseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * s.waitScale));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, wait);
  base::Result<std::string> got = s.Edge->Request(ctx, kind, arg);
  cancel();
  if (!got.ok()) {
    const std::string& code = got.error().code();
    // For status and auto, a deadline or cancellation is answered as a legacy agent. Any other
    // error, and every error of run, goes through backendErr.
    if (kind == "edge.update.run" || (code != "deadline_exceeded" && code != "canceled")) {
      backendErr(w, got.error());
      return;
    }
    legacyReply(s, w);
    return;
  }
  EdgeResult r;
  (void)base::DecodeJson(*got, r);
  if (r.Ok) {
    // Data that is not an object is replaced by an empty object, and "connected": true is always
    // added.
    base::Json data = r.Data && r.Data->is_object() ? *r.Data : base::Json::Object();
    data.Set("connected", base::Json(true));
    if (kind == "edge.update.run") s.log.Info("edge update requested", {{"by", callerName(req)}});
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) { base::WriteJsonGeneric(data, jw); });
    return;
  }
  const std::string message = r.Error ? r.Error->Message : std::string();
  // An empty message, or "unknown request " followed by the kind, is read as an agent without
  // update support. Any other message becomes a 409.
  if (message.empty() || message == "unknown request " + std::string(kind)) {
    legacyReply(s, w);
    return;
  }
  writeError(w, 409, "edge_update", message);
}

// Making the kind a template argument turns each route into a plain three-argument function that
// guardedRoute accepts.
template <const char* Kind>
void edgeUpdateRoute(Server& s, base::ResponseWriter& w, base::Request& req) {
  edgeUpdate(s, w, req, Kind);
}
// Named arrays with static storage are used because a string literal cannot be a template
// argument.
constexpr char kStatusKind[] = "edge.update.status";
constexpr char kRunKind[] = "edge.update.run";
constexpr char kAutoKind[] = "edge.update.auto";

}  // namespace

// Only an authenticated principal of kind "edge" passes; others get 401. A server without an edge
// hub answers 409. The principal is stored on the request under kPrincipalKey before fn runs.
base::Handler edgeOnly(Server& s, EdgeRouteFn fn) {
  return [&s, fn](base::ResponseWriter& w, base::Request& req) {
    std::optional<auth::Principal> p = s.auth ? s.auth->Authenticate(req) : std::nullopt;
    if (!p || p->Kind != "edge") {
      writeError(w, 401, "unauthenticated", "a Tarvel Edge token is required");
      return;
    }
    if (!s.Edge) {
      writeError(w, 409, "edge_disabled", "Tarvel Local does not accept edges");
      return;
    }
    req.SetValue(kPrincipalKey, *p);
    fn(s, w, req, *p);
  };
}

// These routes are authorised by the edge's own token through edgeOnly, not by a user scope.
void edgeAgentRoutes(Router& r, Server& s) {
  r.Handle("GET /api/v1/edge/info", bound(s, edgeInfo));
  r.Handle("POST /api/v1/edge/ha-token", bound(s, edgeHAToken));
  r.Handle("GET /api/v1/edge/backup", bound(s, edgeBackupInfo));
  r.Handle("GET /api/v1/edge/backup/snapshot", bound(s, edgeBackupSnapshot));
  r.Handle("GET /api/v1/edge/backup/digest", bound(s, edgeBackupDigest));
}

// These three owner routes need the admin scope; edgeUpdate relays them to the agent.
void routeEdgeUpdate(Router& r, Server& s) {
  r.Handle("GET /api/v1/edge/update", guardedRoute(s, auth::kScopeAdmin, edgeUpdateRoute<kStatusKind>));
  r.Handle("POST /api/v1/edge/update", guardedRoute(s, auth::kScopeAdmin, edgeUpdateRoute<kRunKind>));
  r.Handle("PUT /api/v1/edge/update/auto", guardedRoute(s, auth::kScopeAdmin, edgeUpdateRoute<kAutoKind>));
}

}  // namespace tarvel::api
