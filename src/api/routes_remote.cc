// The Home Assistant Cloud account, for the administrator, over Home Assistant's cloud
// integration (its "cloud/..." WebSocket commands and its REST paths under /api/cloud/):
//   GET /api/v1/remote                    whether Home Assistant is signed in and remote
//                                         access through the cloud is on
//   POST /api/v1/remote/login, register, resend, forgot
//                                         the account steps
//   POST /api/v1/remote/logout            signs out
//   PUT /api/v1/remote/enabled            remote access on or off
// The hub keeps nothing of the account. Passwords and codes go to Home Assistant within
// the request and are neither stored nor logged. A hub without a Home Assistant client
// answers 503 "backend_unavailable".
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api/guard.h"
#include "api/remote_access.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"
#include "ha/client.h"
#include "remote/cloud.h"

namespace tarvel::api {

namespace {

using std::chrono::seconds;

struct AccountBody {
  std::string Email;
  std::string Password;
  std::string Code;
};
void jsonFields(base::JsonRecord& r, AccountBody& b) {
  r.Name("api.remoteAccountBody").Field("email", b.Email).Field("password", b.Password).Field("code", b.Code);
}

struct EnableBody {
  bool On = false;
};
void jsonFields(base::JsonRecord& r, EnableBody& b) { r.Name("api.remoteEnableBody").Field("on", b.On); }

base::Json command(std::string_view type) {
  base::Json c = base::Json::Object();
  c.Set("type", type);
  return c;
}

// An admin route that needs Home Assistant's client.
base::Handler withHA(Server& s, std::function<void(Server&, base::ResponseWriter&, base::Request&)> fn) {
  return s.need(auth::kScopeAdmin, [&s, fn = std::move(fn)](base::ResponseWriter& w, base::Request& req) {
    if (s.ha == nullptr) {
      writeError(w, 503, "backend_unavailable", "this hub has no connection to Home Assistant");
      return;
    }
    fn(s, w, req);
  });
}

void remoteStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, seconds(20));
  base::Result<base::Json> status = s.ha->Command(ctx, command("cloud/status"));
  if (!status.ok()) {
    cancel();
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("available", false).Field("reason", status.error().message());
      jw.EndObject();
    });
    return;
  }
  remote::CloudStatus view = remote::StatusOf(*status);
  if (view.LoggedIn)
    if (base::Result<base::Json> sub = s.ha->Command(ctx, command("cloud/subscription")); sub.ok())
      remote::AddSubscription(view, *sub);
  cancel();
  writeJSON(w, 200, view);
}

// One account step: the step name is the last segment of Home Assistant's REST path.
void remoteAccount(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& step) {
  AccountBody b;
  if (base::Status st = readBody(req, b); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const std::string email(base::TrimSpace(b.Email));
  if (!remote::BareEmail(email)) {
    writeError(w, 400, "bad_email", "type a valid e-mail address");
    return;
  }
  base::Json payload = base::Json::Object();
  payload.Set("email", email);
  if (step == "login") {
    if (!b.Code.empty()) payload.Set("code", std::string(base::TrimSpace(b.Code)));
    else payload.Set("password", b.Password);
  } else if (step == "register") {
    if (base::RuneCount(b.Password) < 8) {
      writeError(w, 400, "weak_password", "the password needs at least 8 characters");
      return;
    }
    payload.Set("password", b.Password);
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, seconds(60));
  base::Status st = s.ha->REST(ctx, "POST", "/api/cloud/" + step, &payload, nullptr);
  if (!st.ok()) {
    cancel();
    if (std::optional<ha::RESTError> refused = ha::RESTErrorOf(st.error())) {
      const remote::Refusal r = remote::RefusalOf(refused->Body);
      writeError(w, 422, r.Code, r.Message);
      return;
    }
    backendErr(w, st.error());
    return;
  }
  s.log.Info("home assistant cloud", {{"step", step}, {"by", callerName(req)}});
  if (step == "login") (void)s.ha->Command(ctx, command("cloud/remote/connect"));
  cancel();
  writeTrue(w, 200, "ok");
}

void remoteLogout(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, seconds(30));
  const base::Json empty = base::Json::Object();
  base::Status st = s.ha->REST(ctx, "POST", "/api/cloud/logout", &empty, nullptr);
  cancel();
  if (!st.ok()) {
    backendErr(w, st.error());
    return;
  }
  writeTrue(w, 200, "ok");
}

void remoteEnable(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A body that cannot be read changes nothing.
  EnableBody b;
  if (base::Status st = readBody(req, b); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, seconds(60));
  base::Result<base::Json> done = s.ha->Command(ctx, command(b.On ? "cloud/remote/connect" : "cloud/remote/disconnect"));
  cancel();
  if (!done.ok()) {
    backendErr(w, done.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("on", b.On);
    jw.EndObject();
  });
}

}  // namespace

void routeRemote(Router& r, Server& s) {
  r.Handle("GET /api/v1/remote", withHA(s, remoteStatus));
  auto step = [&s](std::string name) {
    return withHA(s, [name](Server& s, base::ResponseWriter& w, base::Request& req) { remoteAccount(s, w, req, name); });
  };
  r.Handle("POST /api/v1/remote/login", step("login"));
  r.Handle("POST /api/v1/remote/register", step("register"));
  r.Handle("POST /api/v1/remote/resend", step("resend_confirm"));
  r.Handle("POST /api/v1/remote/forgot", step("forgot_password"));
  r.Handle("POST /api/v1/remote/logout", withHA(s, remoteLogout));
  r.Handle("PUT /api/v1/remote/enabled", withHA(s, remoteEnable));
}

}  // namespace tarvel::api
