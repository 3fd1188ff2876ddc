// The assistant's own routes. Today: POST /api/v1/intelligence/ai/checkup, which runs
// the four capability probes against the saved model and keeps what they found in the
// settings' caps.
#include "ai/assistant.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

void aiCheckup(Server& s, base::ResponseWriter& w, base::Request& req) {
  ai::Assistant& a = s.assistant();
  ai::AISettings settings = a.settings();
  if (!settings.Enabled) {
    writeError(w, 409, "no_model", "connect a language model on the Intelligence page first");
    return;
  }
  const auth::Principal* p = principal(req);
  ai::AICaps caps = a.runCheckup(req.ctx, p ? p->Name : "", settings);
  if (base::Status st = a.storeCaps(caps); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.log.Info("model checkup", {{"model", caps.Model},
                               {"tools", caps.Tools},
                               {"json", caps.JSON},
                               {"vision", caps.Vision},
                               {"ms", caps.LatencyMs}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("caps", caps);
    jw.EndObject();
  });
}

}  // namespace

void routeAIFeatures(Router& r, Server& s) {
  r.Handle("POST /api/v1/intelligence/ai/checkup", guardedRoute(s, auth::kScopeAdmin, aiCheckup));
}

}  // namespace tarvel::api
