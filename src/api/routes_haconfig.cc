// Home Assistant's core settings, its configuration check and reloads, for the
// administrator: each route is one or a few Home Assistant calls, with the settings
// shaped and checked by haadmin/settings.h. A refused change sends nothing.
#include <chrono>
#include <map>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "haadmin/settings.h"

namespace tarvel::api {

namespace {

// Settings reads and writes get 15 seconds; the configuration check and the reloads get two
// minutes.
constexpr auto kSettingsLimit = std::chrono::seconds(15);
constexpr auto kCheckLimit = std::chrono::seconds(120);
constexpr auto kReloadLimit = std::chrono::seconds(120);

// The body of a reload; What names the target that haadmin::ReloadCalls maps to service calls.
struct ReloadBody {
  std::string What;
};
void jsonFields(base::JsonRecord& r, ReloadBody& b) { r.Name("api.reloadBody").Field("what", b.What); }

void haConfigGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "get_config");
  // This uses the request's own context, with kSettingsLimit as the command limit.
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kSettingsLimit);
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  // The raw get_config answer is shaped by WriteSettings rather than passed through.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) { haadmin::WriteSettings(*got, jw); });
}

void haConfigPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The body is read as raw JSON values by key, so SettingsUpdate alone decides which keys and
  // values are accepted.
  std::map<std::string, base::Json> body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // A refused update answers 400 with SettingsUpdate's own error code, and nothing is sent to Home
  // Assistant.
  base::Result<base::Json> update = haadmin::SettingsUpdate(body);
  if (!update.ok()) {
    writeError(w, 400, update.error().code(), update.error().message());
    return;
  }
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "config/core/update");
  // The checked fields are moved into the command next to "type", so the command carries only what
  // SettingsUpdate returned.
  for (base::JsonMember& m : update->members()) cmd.Set(m.key, std::move(m.value));
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kSettingsLimit); !got.ok()) {
    backendErr(w, got.error());
    return;
  }
  s.log.Info("home assistant settings changed", {{"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    jw.EndObject();
  });
}

void haCheck(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCheckLimit);
  // haCheckConfig runs under a context of up to 120 seconds; cancel releases that timer once it
  // returns.
  base::Result<ConfigCheck> got = haCheckConfig(s, ctx);
  cancel();
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // valid is true only when the result is exactly "valid"; any other result gives false along
    // with the lists.
    jw.Field("valid", got->result == "valid");
    jw.Key("errors");
    // The errors and the warnings are written in the generic JSON style.
    jw.Value(got->errors, base::JsonStyle::kGeneric);
    jw.Key("warnings");
    jw.Value(got->warnings, base::JsonStyle::kGeneric);
    jw.EndObject();
  });
}

void haReload(Server& s, base::ResponseWriter& w, base::Request& req) {
  ReloadBody body;
  // An unreadable body becomes an empty target, which ReloadCalls accepts or refuses like any
  // other name.
  if (!readBody(req, body).ok()) body.What.clear();
  std::optional<std::vector<haadmin::ReloadCall>> calls = haadmin::ReloadCalls(body.What);
  if (!calls) {
    writeError(w, 400, "bad_target", "unknown reload");
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kReloadLimit);
  // The calls run in order under one two-minute context. A failure stops the loop unless the
  // target ignores failures, and the calls made before it stay done.
  for (const haadmin::ReloadCall& c : *calls) {
    base::Status st = haService(s, ctx, c.domain, c.service);
    if (!st.ok() && !haadmin::ReloadIgnoresFailures(body.What)) {
      cancel();
      backendErr(w, st.error());
      return;
    }
  }
  cancel();
  s.log.Info("home assistant reload", {{"what", body.What}, {"by", callerName(req)}});
  // The reply names the target even when failures were ignored.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reloaded", body.What);
    jw.EndObject();
  });
}

}  // namespace

// Every Home Assistant configuration route needs the admin scope.
void routeHAConfig(Router& r, Server& s) {
  r.Handle("GET /api/v1/ha/config", guardedRoute(s, auth::kScopeAdmin, haConfigGet));
  r.Handle("PUT /api/v1/ha/config", guardedRoute(s, auth::kScopeAdmin, haConfigPut));
  r.Handle("POST /api/v1/ha/check", guardedRoute(s, auth::kScopeAdmin, haCheck));
  r.Handle("POST /api/v1/ha/reload", guardedRoute(s, auth::kScopeAdmin, haReload));
}

}  // namespace tarvel::api
