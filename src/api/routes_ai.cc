// The language-model settings routes under /api/v1/intelligence/ai: the owner reads and
// writes the settings, lists the models plugins offer, tries a model before saving it
// and reads the audit; the intelligence service alone fetches the endpoint and key
// (runtime). The logic is the hub's Assistant (ai/assistant.h).
#include <chrono>

#include "ai/assistant.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// The deadline bounds the trial chat in aiTest, and the token cap keeps its one-word reply short.
constexpr std::chrono::seconds kTestDeadline{30};
constexpr int kTestMaxTokens = 16;

void writeSettings(base::ResponseWriter& w, const ai::AISettings& settings) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    jw.EndObject();
  });
}

// "available" is true only when the assistant has a dir and an intelligence URL is configured.
void aiGet(Server& s, base::ResponseWriter& w, base::Request&) {
  ai::Assistant& a = s.assistant();
  ai::AISettings settings = a.settings();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    jw.Field("available", a.hasDir() && !s.cfg.IntelligenceURL.empty());
    jw.Field("deployment", s.cfg.Deployment);
    jw.EndObject();
  });
}

// Refuses with 409 when the assistant has no dir; otherwise it reads at most kBodyLimit bytes,
// checks the body, saves it and replies with the saved settings. The log records who saved and
// which model, but not the key.
void aiPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  ai::Assistant& a = s.assistant();
  if (!a.hasDir()) {
    writeError(w, 409, "unsupported", "language model settings are made on the server");
    return;
  }
  ai::AIBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (std::string msg = body.check(); !msg.empty()) {
    writeError(w, 400, "invalid_settings", msg);
    return;
  }
  base::Result<ai::AISettings> saved = a.put(body);
  if (!saved.ok()) {
    writeError(w, saved.error().status(), saved.error().code(), saved.error().message());
    return;
  }
  // The principal can be null, in which case the log shows an empty "by".
  const auth::Principal* p = principal(req);
  s.log.Info("language model settings saved", {{"enabled", body.Enabled},
                                               {"provider", body.Provider},
                                               {"baseURL", body.BaseURL},
                                               {"model", body.Model},
                                               {"by", p ? p->Name : ""}});
  writeSettings(w, *saved);
}

void aiOffered(Server& s, base::ResponseWriter& w, base::Request&) {
  plugins::Manager* m = s.Plugins.get();
  std::vector<ai::OfferedProvider> providers =
      s.assistant().offers().List([m](const std::string& plugin) { return m != nullptr && m->Session(plugin); });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("providers", providers);
    jw.EndObject();
  });
}

// Runs one short chat with the settings sent, without saving them, and reports the result inside a
// 200 reply.
void aiTest(Server& s, base::ResponseWriter& w, base::Request& req) {
  ai::Assistant& a = s.assistant();
  ai::AIBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // Enabled is forced on so the body is checked as settings that are switched on, whatever the
  // caller sent.
  body.Enabled = true;
  if (std::string msg = body.check(); !msg.empty()) {
    writeError(w, 400, "invalid_settings", msg);
    return;
  }
  // An absent or blank key falls back to the saved key, so a trial can reuse the stored key
  // without sending it again.
  std::string key = body.APIKey ? std::string(base::TrimSpace(*body.APIKey)) : "";
  if (key.empty()) key = a.key();
  // The trial's deadline is set on a context made from the request's own, and cancel is called as
  // soon as the chat returns.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kTestDeadline);
  const auto started = std::chrono::steady_clock::now();
  base::Result<std::string> reply = a.chat(ctx, body.BaseURL, body.Model, key,
                                           {ai::textMsg("user", "Reply with the single word OK.")}, kTestMaxTokens);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  cancel();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // A failed model call still gives 200, with ok false and the error text; "ms" and "reply"
    // appear only on success.
    jw.Field("ok", reply.ok());
    if (reply.ok()) {
      jw.Field("ms", static_cast<std::int64_t>(ms));
      jw.Field("reply", *reply);
    } else {
      jw.Field("error", reply.error().message());
    }
    jw.EndObject();
  });
}

void aiRuntime(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  // The route needs only control scope, so this check narrows it to the one service principal
  // named here.
  if (p == nullptr || p->Kind != "service" || p->Name != "tarvel-intelligence") {
    writeError(w, 403, "forbidden", "only Tarvel Intelligence reads this");
    return;
  }
  ai::Assistant& a = s.assistant();
  ai::AISettings settings = a.settings();
  const bool enabled = settings.FeatureOn("voice");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("configured", a.configured());
    jw.Field("enabled", enabled);
    jw.Field("provider", settings.Provider);
    jw.Field("baseURL", settings.BaseURL);
    jw.Field("model", settings.Model);
    // The key is sent only while the voice feature is on.
    if (enabled) jw.Field("apiKey", a.key());
    jw.EndObject();
  });
}

void aiAuditGet(Server& s, base::ResponseWriter& w, base::Request&) { writeJSON(w, 200, s.assistant().audit().View()); }

}  // namespace

// Writes the 409 reply itself when the model or the feature is off, so a caller that gets false
// must stop; the settings are returned either way.
std::pair<bool, ai::AISettings> aiOn(Server& s, base::ResponseWriter& w, std::string_view feature) {
  ai::AISettings settings = s.assistant().settings();
  if (!settings.Enabled) {
    writeError(w, 409, "no_model", "connect a language model on the Intelligence page first");
    return {false, std::move(settings)};
  }
  if (!settings.FeatureOn(feature)) {
    writeError(w, 409, "feature_off", "this AI feature is switched off on the Intelligence page");
    return {false, std::move(settings)};
  }
  return {true, std::move(settings)};
}

// Always answers 502; a model error keeps its own code, and any other error gets ai::kModelError.
void aiFail(base::ResponseWriter& w, const base::Error& err) {
  if (ai::isLlmError(err))
    writeError(w, 502, err.code(), err.message());
  else
    writeError(w, 502, ai::kModelError, err.message());
}

// Every route here needs admin scope except runtime, which needs control scope and is narrowed
// further inside aiRuntime.
void routeAI(Router& r, Server& s) {
  r.Handle("GET /api/v1/intelligence/ai", guardedRoute(s, auth::kScopeAdmin, aiGet));
  r.Handle("PUT /api/v1/intelligence/ai", guardedRoute(s, auth::kScopeAdmin, aiPut));
  r.Handle("GET /api/v1/intelligence/ai/offered", guardedRoute(s, auth::kScopeAdmin, aiOffered));
  r.Handle("POST /api/v1/intelligence/ai/test", guardedRoute(s, auth::kScopeAdmin, aiTest));
  r.Handle("GET /api/v1/intelligence/ai/runtime", guardedRoute(s, auth::kScopeControl, aiRuntime));
  r.Handle("GET /api/v1/intelligence/ai/audit", guardedRoute(s, auth::kScopeAdmin, aiAuditGet));
}

}  // namespace tarvel::api
