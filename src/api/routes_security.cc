// The security checkup's routes, both for the administrator: GET /api/v1/guardian/security
// answers fresh findings for the request, POST /api/v1/guardian/security/fix applies one
// of the three one-click fixes. The inputs and the hub's own certificate are
// api/security.h; the findings guardian/security.h.
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/security.h"
#include "api/server.h"
#include "auth/auth.h"
#include "devapi/devapi.h"

namespace tarvel::api {

namespace {

// Sent with every checkup answer to state how far the findings reach.
constexpr const char* kNote = "findings from this Tarvel's own settings and versions; no network scan and no vulnerability database";

void securityGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Findings are computed fresh from the current inputs on each request, with the request passed
  // in.
  std::vector<guardian::SecFinding> findings = guardian::securityFindings(securityInputs(s, &req));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("findings", findings);
    jw.Field("counts", guardian::severityCounts(findings));
    jw.Field("note", kNote);
    jw.EndObject();
  });
}

struct FixBody {
  std::string Action;
  std::string Ref;
  bool Confirm = false;
};
void jsonFields(base::JsonRecord& r, FixBody& b) {
  r.Name("api.securityFixBody").Field("action", b.Action).Field("ref", b.Ref).Field("confirm", b.Confirm);
}

// Applies the fix; the failing component's message as the error.
base::Status applyFix(Server& s, const FixBody& b) {
  // Each fix needs its own component. If that component is absent, the fix fails with a message
  // instead of a call.
  if (b.Action == guardian::kFixRevokeToken) {
    if (!s.Dev) return base::Error("no developer tokens here");
    return s.Dev->RevokeToken(b.Ref);
  }
  if (b.Action == guardian::kFixRevokeClient) {
    if (!s.Pairing) return base::Error("no paired devices here");
    return s.Pairing->Revoke(b.Ref);
  }
  if (b.Action == guardian::kFixRemoveGuest) {
    // The named member must exist and be both a guest and expired. Without a sign-in component the
    // flag stays false, so RemoveMember is only reached when s.auth is set.
    bool expiredGuest = false;
    if (s.auth)
      for (const auth::MemberInfo& m : s.auth->Members()) expiredGuest = expiredGuest || (m.Name == b.Ref && m.Guest && m.Expired);
    if (!expiredGuest) return base::Error("only expired guests are removed here");
    return s.auth->RemoveMember(b.Ref);
  }
  return base::Error("unknown fix");
}

void securityFix(Server& s, base::ResponseWriter& w, base::Request& req) {
  FixBody body;
  // An unreadable body, a missing confirm and an empty ref all get the same 400.
  if (!readBodyN(req, body, kBodyLimit).ok() || !body.Confirm || body.Ref.empty()) {
    writeError(w, 400, "bad_request", "body needs action, ref and confirm=true");
    return;
  }
  // A refused fix answers 400 fix_failed with the component's own message; nothing is logged then.
  if (base::Status st = applyFix(s, body); !st.ok()) {
    writeError(w, 400, "fix_failed", st.error().message());
    return;
  }
  const auth::Principal* p = principal(req);
  // Logged at warning level with the acting principal's name, or an empty name when there is none.
  s.log.Warn("security fix applied", {{"action", body.Action}, {"ref", body.Ref}, {"by", p ? p->Name : ""}});
  writeJSONText(w, 200, "{\"done\":true}");
}

}  // namespace

void routeSecurity(Router& r, Server& s) {
  r.Handle("GET /api/v1/guardian/security", guardedRoute(s, auth::kScopeAdmin, securityGet));
  // Both the checkup and its fixes need the administrator scope.
  r.Handle("POST /api/v1/guardian/security/fix", guardedRoute(s, auth::kScopeAdmin, securityFix));
}

}  // namespace tarvel::api
