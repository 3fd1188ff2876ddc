// The OAuth callback relay, for the administrator: an integration's sign-in that ended
// on Home Assistant's webhook path is pasted here and delivered to the hub's own Home
// Assistant, path and query only (haadmin/oauth.h). Nothing is stored; a failed relay
// can be repeated until Home Assistant refuses the callback.
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "haadmin/oauth.h"

namespace tarvel::api {

namespace {

struct CallbackBody {
  std::string URL;
};
void jsonFields(base::JsonRecord& r, CallbackBody& b) { r.Name("api.callbackBody").Field("url", b.URL); }

void oauthCallback(Server& s, base::ResponseWriter& w, base::Request& req) {
  CallbackBody body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body must be JSON with url");
    return;
  }
  std::optional<std::string> target = haadmin::oauthRelayTarget(body.URL);
  if (!target) {
    writeError(w, 400, "not_callback", "this is not the address the sign-in returned to");
    return;
  }
  if (s.ha == nullptr) {
    writeError(w, 503, "not_ready", "Home Assistant is not connected");
    return;
  }
  base::Result<base::HttpResponse> got = s.haAdmin->DeliverCallback(req.ctx, s.ha->BaseURL(), *target);
  if (!got.ok()) {
    writeError(w, 502, "ha_unreachable", got.error().message());
    return;
  }
  if (got->status >= 400) {
    writeError(w, 502, "ha_rejected", got->status_text);
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true);
    jw.EndObject();
  });
}

}  // namespace

void routeOAuthRelay(Router& r, Server& s) {
  r.Handle("POST /api/v1/integrations/oauth-callback", guardedRoute(s, auth::kScopeAdmin, oauthCallback));
}

}  // namespace tarvel::api
