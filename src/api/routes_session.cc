// The session routes: sign in, sign out, the session probe and the password change.
// Sign-in, sign-out and the probe run without the route guard, since callers who are
// not signed in must reach them; the password change is guarded at control.
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/stays.h"

namespace tarvel::api {

namespace {

struct LoginBody {
  std::string username;
  std::string password;
};
void jsonFields(base::JsonRecord& r, LoginBody& b) {
  r.Name("api.loginBody").Field("username", b.username).Field("password", b.password);
}

struct PasswordBody {
  std::string current;
  std::string next;
};
void jsonFields(base::JsonRecord& r, PasswordBody& b) {
  // The JSON member "new" fills next.
  r.Name("api.passwordBody").Field("current", b.current).Field("new", b.next);
}

void login(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Origin is checked before the body is read, so a cross-site request never reaches the sign-in
  // component.
  if (!sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site request refused");
    return;
  }
  LoginBody body;
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (!s.auth) {
    writeError(w, 500, "auth_unavailable", "sign-in is not configured on this server");
    return;
  }
  auto cookie = s.auth->Login(req, body.username, body.password);
  if (!cookie.ok()) {
    const base::Error& e = cookie.error();
    // Throttling answers 429 and bad credentials answer 401; an ended guest answers 403. Any other
    // error is logged and answered as if sign-in were not configured.
    if (e.code() == auth::kErrThrottled) {
      writeError(w, 429, "throttled", e.message());
    } else if (e.code() == auth::kErrInvalid) {
      writeError(w, 401, "invalid_credentials", "invalid username or password");
    } else if (e.code() == auth::kErrGuestEnded) {
      writeError(w, 403, "guest_expired", "this guest access has ended");
    } else {
      s.log.Error("login", {{"err", e}});
      writeError(w, 500, "auth_unavailable", "sign-in is not configured on this server");
    }
    return;
  }
  // The session cookie goes in the header before the body is written.
  w.header().Add("Set-Cookie", cookie->String());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("authenticated", true).Field("user", body.username);
    jw.EndObject();
  });
}

void logout(Server& s, base::ResponseWriter& w, base::Request& req) {
  auth::Cookie c;
  c.Name = std::string(auth::kCookieName);
  // A negative MaxAge tells the browser to drop the cookie. Sign-out itself needs no session and
  // always answers authenticated false.
  c.MaxAge = -1;
  // The Secure rule is the sign-in component's; without one, follow the request.
  if (s.auth) {
    c.Secure = s.auth->CookieSecureFor(req);
  } else {
    // For example, a plain request carrying "X-Forwarded-Proto: https" still gets a Secure cookie.
    c.Secure = req.tls || req.headers.Get("X-Forwarded-Proto") == "https";
  }
  w.header().Add("Set-Cookie", c.String());
  writeJSONText(w, 200, "{\"authenticated\":false}");
}

void session(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<auth::Principal> p;
  // Without a sign-in component, and for unauthenticated callers, the probe answers 200 with
  // authenticated false, not an error.
  if (s.auth) p = s.auth->Authenticate(req);
  if (!p) {
    writeJSONText(w, 200, "{\"authenticated\":false}");
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("authenticated", true);
    jw.Field("user", p->Name);
    jw.Field("kind", p->Kind);
    jw.Field("scope", std::string(auth::ScopeName(p->Scope)));
    // s.auth is set here, because p can only have a value when Authenticate ran.
    jw.Field("members", s.auth->MembersEnabled());
    jw.Field("guest", auth::SeesOnly(&*p));
    jw.Field("displayName", displayName(s, p->Name));
    jw.EndObject();
  });
}

void changePassword(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  // Only principals of kind "user" have a password; any other kind answers 403.
  if (p == nullptr || p->Kind != "user") {
    writeError(w, 403, "forbidden", "only people signed in with a password can change it");
    return;
  }
  PasswordBody body;
  if (auto st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  auto cookie = s.auth->ChangePassword(req, p->Name, body.current, body.next);
  if (!cookie.ok()) {
    const base::Error& e = cookie.error();
    if (e.code() == auth::kErrThrottled) {
      writeError(w, 429, "throttled", "too many failed attempts, try again later");
    } else if (e.code() == auth::kErrInvalid) {
      writeError(w, 400, "wrong_password", "the current password is not correct");
    } else if (e.code() == auth::kErrWeakPassword) {
      writeError(w, 400, "weak_password", "password must be 8 to 256 characters");
    } else if (e.code() == auth::kErrSessionEnded) {
      // Another change came first and ended this session: the guard's own refusal.
      writeError(w, 401, "unauthenticated", "sign in first");
    } else {
      s.log.Error("change password", {{"err", e}});
      writeError(w, 500, "auth_unavailable", e.message());
    }
    return;
  }
  // A new cookie is sent only when the request carried a session cookie.
  if (hasSessionCookie(req)) w.header().Add("Set-Cookie", cookie->String());
  // The edge sync starts after every successful change.
  s.startEdgeSync();
  s.log.Info("password changed", {{"user", p->Name}});
  writeJSONText(w, 200, "{\"changed\":true}");
}

}  // namespace

void routeSession(Router& r, Server& s) {
  // Sign-in, sign-out and the probe are bound directly, with no scope check.
  r.Handle("POST /api/v1/auth/login", [&s](base::ResponseWriter& w, base::Request& req) { login(s, w, req); });
  r.Handle("POST /api/v1/auth/logout", [&s](base::ResponseWriter& w, base::Request& req) { logout(s, w, req); });
  r.Handle("GET /api/v1/auth/session", [&s](base::ResponseWriter& w, base::Request& req) { session(s, w, req); });
  r.Handle("POST /api/v1/auth/password",
           s.need(auth::kScopeControl, [&s](base::ResponseWriter& w, base::Request& req) { changePassword(s, w, req); }));
}

}  // namespace tarvel::api
