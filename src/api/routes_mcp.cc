// The MCP routes: POST, GET and DELETE /api/v1/mcp (the JSON-RPC endpoint) and the
// owner's settings and held calls under /api/v1/mcp/.
#include <algorithm>

#include "api/ai_agent.h"
#include "api/developer.h"
#include "api/guard.h"
#include "api/held.h"
#include "api/mcp.h"
#include "api/mcp_clients.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/json_record.h"
#include "mcp/state.h"

namespace tarvel::api {

namespace {

// Registers the MCP endpoint and its owner pages, each handler behind the server's scope check
// (except GET), and shares one piece of state, s.mcp(), between them. POST reads a JSON-RPC body
// of at most 1 MiB, which is also the router's body_limit, passes each request to mcpHandle and
// answers the collected replies. The settings view reads the call list and held calls from
// s.mcp(), and the switch writes to it. A held call is removed with take before it is confirmed
// through the inner AI confirm route or declined, and every decision is recorded back into the
// same call list.
constexpr std::size_t kMaxRPCBody = 1 << 20;

// A JSON-RPC document: Content-Type "application/json" without a charset.
void writeRPC(base::ResponseWriter& w, int status, const std::string& text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(text);
}

void mcpPost(Server& s, base::ResponseWriter& w, base::Request& req) {
  // With the switch off every call gets a plain 403, before the body is even read.
  if (!mcpSettings(s)) {
    writeError(w, 403, "mcp_off", "MCP is switched off: turn it on in Tarvel under Settings → MCP");
    return;
  }
  mcp::RpcBody body;
  std::optional<mcp::RpcError> bad;
  // A body that cannot be read, for instance one over kMaxRPCBody, is answered as a JSON-RPC parse
  // error rather than an HTTP one, so the client still gets a JSON-RPC document.
  if (base::Result<std::string> bytes = req.ReadBody(kMaxRPCBody); bytes.ok())
    bad = mcp::ReadBody(*bytes, body);
  else
    bad = mcp::RpcError{mcp::kParseError, "parse error"};
  if (bad) {
    // One reply carrying the error, encoded as a single object rather than a batch (false).
    writeRPC(w, 400, mcp::EncodeReplies({{base::Json(), std::nullopt, *bad}}, false));
    return;
  }
  // The scope guard that routeMCP wraps around this handler runs first, so a principal is expected
  // here.
  const auth::Principal& p = *principal(req);
  std::vector<mcp::RpcReply> replies;
  for (const mcp::RpcRequest& r : body.requests)
    if (std::optional<mcp::RpcReply> reply = mcpHandle(s, req.ctx, p, w, r)) replies.push_back(std::move(*reply));
  // When no request produced a reply the answer is 202 with an empty body.
  if (replies.empty()) {
    w.WriteHeader(202);
    return;
  }
  // body.batch keeps the reply's shape like the request's: an array for a batch, one object
  // otherwise.
  writeRPC(w, 200, mcp::EncodeReplies(replies, body.batch));
}

void mcpGet(base::ResponseWriter& w, base::Request&) {
  // The Allow header names the path's two other methods.
  w.header().Set("Allow", "POST, DELETE");
  writeError(w, 405, "no_stream", "this server answers each request directly; it has no server-sent stream");
}

struct SwitchBody {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, SwitchBody& b) { r.Name("api.mcpSwitch").Field("enabled", b.Enabled); }

void settingsView(Server& s, base::ResponseWriter& w, base::Request& req) {
  const bool on = mcpSettings(s);
  const base::Json clients = mcpClientsView(s);
  const base::Json discovered = mcpDiscovered(s, req.ctx);
  // A local vector, so the reversing and sorting below leave the stored list untouched.
  std::vector<mcp::Call> calls = s.mcp().calls();
  // The same heldNow clock is given to take in the confirm and decline routes.
  const std::vector<mcp::Held> pending = s.mcp().pending(heldNow(s));
  // Newest first; lines of the same instant in reverse order of logging.
  std::reverse(calls.begin(), calls.end());
  // Reversing and then stable-sorting by At descending keeps equal instants in reversed order:
  // logged A at 5, B at 5, C at 7 becomes C, B, A.
  std::stable_sort(calls.begin(), calls.end(), [](const mcp::Call& a, const mcp::Call& b) { return b.At < a.At; });
  // Only the 50 newest calls are sent.
  if (calls.size() > 50) calls.resize(50);
  // What a control-level token would be offered, the imported remote tools included.
  auth::Principal probe{"token", "", "mcp", auth::kScopeControl, false, std::nullopt};
  UsableTools usable = usableTools(s, &probe, mcpAISettings(s), {});
  // acting counts the tools whose Acts flag is set, out of the total sent as tools.
  const auto acting = std::count_if(usable.tools.begin(), usable.tools.end(), [](const AiTool& t) { return t.Acts; });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enabled", on);
    jw.Field("path", "/api/v1/mcp");
    jw.Field("protocol", kMCPProtocol);
    jw.Field("tools", static_cast<std::int64_t>(usable.tools.size()));
    jw.Field("acting", static_cast<std::int64_t>(acting));
    jw.Field("calls", calls);
    jw.Key("pending");
    jw.BeginArray();
    for (const mcp::Held& h : pending) mcp::writeHeld(jw, h);
    jw.EndArray();
    jw.Field("clients", clients);
    jw.Field("discovered", discovered);
    jw.EndObject();
  });
}

void settingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  // personCaller has already written the refusal when it returns false.
  if (!personCaller(w, req)) return;
  SwitchBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  (void)mcpSettings(s);
  // A failed save answers 500 and writes no log line.
  if (base::Status st = s.mcp().setEnabled(body.Enabled); !st.ok()) {
    writeError(w, 500, "save_failed", "the MCP switch could not be saved: " + st.error().message());
    return;
  }
  s.log.Info("mcp server", {{"enabled", body.Enabled}, {"by", principal(req)->Name}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("enabled", body.Enabled);
    jw.EndObject();
  });
}

void logDecision(Server& s, const mcp::Held& h, std::string verb, const base::Request& req, bool ok) {
  // Each decision becomes a call entry stamped with heldNow, naming the held call's client and
  // text and the deciding person, so it shows in the settings view's calls.
  s.mcp().record({base::Time::FromSys(heldNow(s)), h.Client, verb + " by " + principal(req)->Name, ok, h.Text});
}

void pendingConfirm(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  // take removes the held call by id; a missing id and a second member of false (expired) both
  // answer 404.
  std::optional<std::pair<mcp::Held, bool>> taken = s.mcp().take(req.PathValue("id"), heldNow(s));
  if (!taken || !taken->second) {
    writeError(w, 404, "expired", "this request has expired");
    return;
  }
  const mcp::Held& h = taken->first;
  base::Json body = base::Json::Object();
  body.Set("id", h.ID);
  // The held-action store lets only the principal that filed a change confirm it.
  InnerReply r = inner(s, req.ctx, h.Caller, "POST", "/api/v1/ai/confirm", {}, body);
  // The decision is logged as successful only when the inner confirm answered 200.
  logDecision(s, h, "confirmed", req, r.status == 200);
  writeRPC(w, r.status, r.body);
}

void pendingDecline(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  std::optional<std::pair<mcp::Held, bool>> taken = s.mcp().take(req.PathValue("id"), heldNow(s));
  // An id that take does not find still gets the same 200 answer.
  if (taken) {
    // The held change goes with the call, so it can no longer be confirmed elsewhere.
    (void)holdTake(s, HeldStore::kPending, taken->first.ID, taken->first.Caller);
    // Only a call still in time is logged; an expired one is dropped quietly, though its held
    // change is taken all the same.
    if (taken->second) logDecision(s, taken->first, "declined", req, false);
  }
  writeTrue(w, 200, "ok");
}

}  // namespace

void routeMCP(Router& r, Server& s) {
  using Fn = void (*)(Server&, base::ResponseWriter&, base::Request&);
  // at binds the server to a plain handler and wraps it in the scope check.
  auto at = [&s](int scope, Fn fn) {
    return s.need(scope, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); });
  };
  // The router enforces the same 1 MiB limit that mcpPost reads with.
  r.Handle("POST /api/v1/mcp", at(auth::kScopeRead, mcpPost), {.body_limit = kMaxRPCBody});
  // GET needs no scope and is marked non-blocking, since it only answers 405.
  r.Handle("GET /api/v1/mcp", mcpGet, {.blocking = false});
  r.Handle("DELETE /api/v1/mcp",
           s.need(auth::kScopeRead, [](base::ResponseWriter& w, base::Request&) { w.WriteHeader(204); }));
  r.Handle("GET /api/v1/mcp/settings", at(auth::kScopeAdmin, settingsView));
  // Only the PUT is also wrapped in writable(s), inside the admin scope check.
  r.Handle("PUT /api/v1/mcp/settings",
           s.need(auth::kScopeAdmin, writable(s, [&s](base::ResponseWriter& w, base::Request& req) {
                    settingsPut(s, w, req);
                  })));
  r.Handle("POST /api/v1/mcp/pending/{id}/confirm", at(auth::kScopeAdmin, pendingConfirm));
  r.Handle("DELETE /api/v1/mcp/pending/{id}", at(auth::kScopeAdmin, pendingDecline));
}

}  // namespace tarvel::api
