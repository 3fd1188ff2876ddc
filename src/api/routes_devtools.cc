// The owner's developer tools under /api/v1/dev/: Home Assistant's raw states, its
// service list, a raw service call and template rendering, for trying things out. They
// keep no state; each route makes at most two requests to Home Assistant, bounded by its
// deadline, on the request's own task.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/guard.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/http_client.h"
#include "base/text.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Each Home Assistant call gets its own deadline, derived from the request's context so that a
// client who goes away cancels it.
constexpr std::chrono::seconds kServicesDeadline{15};
constexpr std::chrono::seconds kCallDeadline{30};
constexpr std::chrono::seconds kTemplateDeadline{15};
// kTemplateMax bounds the template sent; kTemplateReplyMax bounds how much of the rendered reply
// is kept.
constexpr std::size_t kTemplateMax = 20000;
constexpr std::size_t kTemplateReplyMax = 256 * 1024;

// Total counts every state before the "q" filter, so a client can show how many of all states
// matched.
struct StatesReply {
  std::vector<ha::State> States;
  std::int64_t Total = 0;
};
void jsonFields(base::JsonRecord& r, StatesReply& x) {
  r.Name("api.devStates").Field("states", x.States).Field("total", x.Total);
}

struct CallBody {
  std::string Service;
  base::Json Data;
  base::Json Target;
};
void jsonFields(base::JsonRecord& r, CallBody& x) {
  r.Name("api.devCallBody").Field("service", x.Service).Field("data", x.Data).Field("target", x.Target);
}

struct TemplateBody {
  std::string Template;
};
void jsonFields(base::JsonRecord& r, TemplateBody& x) { r.Name("api.devTemplateBody").Field("template", x.Template); }

// A hub with no Home Assistant client answers like one whose client is not connected.
base::Status noClient() { return base::Error(ha::kNotConnected); }

bool serviceChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// "domain.service" of lower-case letters, digits and "_" on both sides of one full stop.
bool validService(std::string_view s) {
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != dot && !serviceChar(s[i])) return false;
  return true;
}

// Services that only a person, or a token trusted with sensitive actions, may run: the
// raw form of the confirm-first device actions.
bool sensitiveService(std::string_view domain, std::string_view service) {
  return (domain == "lock" && service != "lock") || domain == "alarm_control_panel";
}

void devStates(Server& s, base::ResponseWriter& w, base::Request& req) {
  StatesReply out;
  // Without a store the list is empty and Total is 0.
  if (s.store != nullptr) out.States = s.store->StatesWithPrefix({""});
  out.Total = static_cast<std::int64_t>(out.States.size());
  // The query is trimmed and lower-cased; a state stays when its entity_id or a string
  // friendly_name contains it, e.g. "Kitchen" keeps "light.kitchen".
  const std::string q = base::ToLower(std::string(base::TrimSpace(req.Query("q"))));
  if (!q.empty()) {
    std::erase_if(out.States, [&](const ha::State& st) {
      if (base::ToLower(st.entity_id).find(q) != std::string::npos) return false;
      const base::Json* name = st.attributes.Find("friendly_name");
      return !(name != nullptr && name->is_string() && base::ToLower(name->string_value()).find(q) != std::string::npos);
    });
  }
  writeJSON(w, 200, out);
}

void devServices(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (s.ha == nullptr) return backendErr(w, noClient().error());
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kServicesDeadline);
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "get_services");
  base::Result<base::Json> got = s.ha->Command(ctx, std::move(cmd));
  release();
  if (!got.ok()) return backendErr(w, got.error());
  base::Json services = base::Json::Object();
  // Home Assistant's reply is cut down to domain → list of service names, dropping each service's
  // description.
  for (const base::JsonMember& domain : got->members()) {
    base::Json names = base::Json::Array();
    for (const base::JsonMember& service : domain.value.members()) names.Push(service.key);
    services.Set(domain.key, std::move(names));
  }
  base::Json out = base::Json::Object();
  out.Set("services", std::move(services));
  writeJSON(w, 200, out);
}

void answerCall(base::ResponseWriter& w, const base::Json& result) {
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  const base::Json* response = result.Find("response");
  // The "response" field is null when the result has none.
  out.Set("response", response != nullptr ? *response : base::Json());
  writeJSON(w, 200, out);
}

void devCall(Server& s, base::ResponseWriter& w, base::Request& req) {
  CallBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  if (!validService(body.Service))
    return writeError(w, 400, "bad_service", "an action is written domain.action, e.g. light.turn_on");
  const std::size_t dot = body.Service.find('.');
  const std::string domain = body.Service.substr(0, dot), service = body.Service.substr(dot + 1);
  const auth::Principal* p = principal(req);
  // Only token principals are checked here, and before the client check, so a refusal does not
  // depend on Home Assistant being connected.
  if (p != nullptr && p->Kind == "token" && !mayRunSensitive(*p) && sensitiveService(domain, service))
    return writeError(w, 403, "confirmation_required",
                      body.Service + " must be confirmed by a person in the Tarvel app");
  if (s.ha == nullptr) return backendErr(w, noClient().error());

  base::Json cmd = base::Json::Object();
  cmd.Set("type", "call_service");
  cmd.Set("domain", domain);
  cmd.Set("service", service);
  // Data and target are sent only as non-empty objects; anything else is left out.
  if (body.Data.is_object() && !body.Data.empty()) cmd.Set("service_data", body.Data);
  if (body.Target.is_object() && !body.Target.empty()) cmd.Set("target", body.Target);
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kCallDeadline);
  base::Result<base::Json> first = s.ha->Command(ctx, cmd);
  if (!first.ok()) {
    // A service that answers only when its response is asked for gets a second try.
    if (first.error().message().find("response") != std::string::npos) {
      cmd.Set("return_response", true);
      base::Result<base::Json> second = s.ha->Command(ctx, std::move(cmd));
      release();
      if (second.ok()) return answerCall(w, *second);
    }
    release();
    return backendErr(w, first.error());
  }
  release();
  s.log.Info("developer action", {{"service", body.Service}, {"by", p != nullptr ? p->Name : ""}});
  answerCall(w, *first);
}

void devTemplate(Server& s, base::ResponseWriter& w, base::Request& req) {
  TemplateBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  // A template of only whitespace is refused like an empty one.
  if (base::TrimSpace(body.Template).empty() || body.Template.size() > kTemplateMax)
    return writeError(w, 400, "bad_template", "write a template (at most 20 000 characters)");
  base::Result<std::string> token = s.ha != nullptr ? s.ha->Token() : base::Result<std::string>(noClient().error());
  if (!token.ok()) return writeError(w, 502, "backend_error", "no Home Assistant token");

  // One HTTP client is made on first use and shared by every later template request.
  static const base::HttpClientPtr client = base::NewHttpClient();
  base::Json payload = base::Json::Object();
  payload.Set("template", body.Template);
  base::HttpRequest hr;
  hr.method = "POST";
  // Rendering goes to Home Assistant's REST endpoint with the client's own token, not over the
  // command channel the other routes use.
  hr.url = s.ha->BaseURL() + "/api/template";
  hr.headers.Set("Authorization", "Bearer " + *token);
  hr.headers.Set("Content-Type", "application/json");
  hr.body = jsonText(payload);
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kTemplateDeadline);
  int status = 0;
  std::string text;
  base::Status st = client->DoStream(
      ctx, hr,
      [&](const base::HttpResponse& head) {
        status = head.status;
        return base::Ok();
      },
      [&](std::string_view chunk) {
        // Appends only up to the cap: with kTemplateReplyMax bytes already held the length is 0,
        // so the rest of the stream is read but not kept.
        text.append(chunk.substr(0, kTemplateReplyMax - std::min(text.size(), kTemplateReplyMax)));
        return base::Ok();
      });
  release();
  if (!st.ok()) return writeError(w, 502, "backend_error", st.error().message());
  base::Json out = base::Json::Object();
  // A non-200 answer from Home Assistant still gives 200 here, with "ok" false and its trimmed
  // body as the error; only a failed request gives 502.
  if (status == 200) {
    out.Set("ok", true);
    out.Set("result", std::move(text));
  } else {
    out.Set("ok", false);
    out.Set("error", std::string(base::TrimSpace(text)));
  }
  writeJSON(w, 200, out);
}

}  // namespace

void routeDevTools(Router& r, Server& s) {
  // All four tools need the admin scope.
  r.Handle("GET /api/v1/dev/states", guardedRoute(s, auth::kScopeAdmin, devStates));
  r.Handle("GET /api/v1/dev/services", guardedRoute(s, auth::kScopeAdmin, devServices));
  r.Handle("POST /api/v1/dev/call", guardedRoute(s, auth::kScopeAdmin, devCall));
  r.Handle("POST /api/v1/dev/template", guardedRoute(s, auth::kScopeAdmin, devTemplate));
}

}  // namespace tarvel::api
