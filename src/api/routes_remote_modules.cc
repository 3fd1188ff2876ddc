// The owner's page of the two remote-access components, all for the administrator:
//   GET /api/v1/modules/remote                 whether Tailscale and the Cloudflare tunnel
//                                              connector are installed, have their secret
//                                              and run, and the addresses they publish
//   PUT /api/v1/modules/tailscale/settings     the machine name and auth key
//   PUT /api/v1/modules/cloudflare/settings    the tunnel token
//   POST /api/v1/modules/tailscale/login       the Tailscale login and logout, through the
//   POST /api/v1/modules/tailscale/logout      host agent
// The secrets live only in the components' settings files; no route returns them. A save
// asks the host to apply the same components again, so that they take the new settings.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/server.h"
#include "modules/remote_settings.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kBodyMax = 64 << 10;

bool refuseElsewhere(Server& s, base::ResponseWriter& w) {
  if (componentsHere(s)) return false;
  writeError(w, 409, "local_edition_only", "local edition only");
  return true;
}

bool hasValue(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it != env.end() && !it->second.empty();
}

void remoteModules(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (refuseElsewhere(s, w)) return;
  const std::map<std::string, std::string> ts = readModuleEnv(s, "tailscale"), cf = readModuleEnv(s, "cloudflare");
  const std::optional<base::Json> tsStatus = tailscaleStatus(s, req.ctx);
  const std::optional<base::Json> cfStatus = cloudflareStatus(s, req.ctx);
  auto hostname = ts.find("TS_HOSTNAME");
  const std::string haPort = moduleURL("TARVEL_HA_PUBLIC_PORT", "8123");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("tailscale");
    jw.BeginObject();
    jw.Field("installed", moduleInstalled(s, "tailscale")).Field("hasKey", hasValue(ts, "TS_AUTHKEY"));
    jw.Field("hostname", hostname == ts.end() ? std::string() : hostname->second);
    jw.Field("status", tsStatus.value_or(base::Json::Object()));
    jw.EndObject();
    jw.Key("cloudflare");
    jw.BeginObject();
    jw.Field("installed", moduleInstalled(s, "cloudflare")).Field("hasToken", hasValue(cf, "TUNNEL_TOKEN"));
    jw.Field("status", cfStatus.value_or(base::Json::Object()));
    jw.EndObject();
    jw.Key("services");
    jw.BeginObject();
    jw.Field("tarvel", "http://" + webServiceHost(s) + ":8080");
    jw.Field("homeassistant", "http://" + containerHostAlias(s) + ":" + haPort);
    jw.EndObject();
    jw.EndObject();
  });
}

// Asks the host to apply the components it runs again, so that they read their settings
// files anew: the report's set, unchanged, as the host action "modules".
base::Result<setup::Apply> refreshModules(Server& s) {
  return setup::StoreOr(s.Setup).RequestModules(readHostModules(s).first.Installed);
}

// Writes the settings file and, for an installed component on a host that takes
// requests, applies the components again.
void saveRemote(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& id,
                const std::map<std::string, std::string>& values, const std::vector<std::string>& keys) {
  if (base::Status st = writeModuleEnv(s, id, values, keys); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.log.Info("component settings saved", {{"component", id}, {"by", callerName(req)}});
  std::optional<base::Result<setup::Apply>> task;
  if (moduleInstalled(s, id) && setup::StoreOr(s.Setup).CanApply()) task = refreshModules(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    if (task && task->ok()) jw.Field("task", **task);
    if (task && !task->ok()) jw.Field("restartPending", task->error().message());
    jw.EndObject();
  });
}

struct TailscaleBody {
  std::string Hostname;
  std::string AuthKey;
  bool ClearKey = false;
};
void jsonFields(base::JsonRecord& r, TailscaleBody& b) {
  r.Name("api.tailscaleSettings").Field("hostname", b.Hostname).Field("authKey", b.AuthKey).Field("clearKey", b.ClearKey);
}

struct CloudflareBody {
  std::string Token;
};
void jsonFields(base::JsonRecord& r, CloudflareBody& b) { r.Name("api.cloudflareSettings").Field("token", b.Token); }

template <typename T>
bool readSettings(base::ResponseWriter& w, base::Request& req, T& body) {
  if (base::Status st = readBodyN(req, body, kBodyMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  return true;
}

void tailscaleSettings(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (refuseElsewhere(s, w)) return;
  TailscaleBody body;
  if (!readSettings(w, req, body)) return;
  std::map<std::string, std::string> env = readModuleEnv(s, "tailscale");
  base::Result<std::string> name = modules::TailscaleHostname(body.Hostname);
  if (!name.ok()) {
    writeError(w, 400, name.error().code(), name.error().message());
    return;
  }
  base::Result<std::string> key = modules::TailscaleKey(body.AuthKey);
  if (!key.ok()) {
    writeError(w, 400, key.error().code(), key.error().message());
    return;
  }
  env["TS_HOSTNAME"] = *name;
  if (!key->empty())
    env["TS_AUTHKEY"] = *key;
  else if (body.ClearKey)
    env["TS_AUTHKEY"] = "";
  saveRemote(s, w, req, "tailscale", env, {"TS_AUTHKEY", "TS_HOSTNAME"});
}

void cloudflareSettings(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (refuseElsewhere(s, w)) return;
  CloudflareBody body;
  if (!readSettings(w, req, body)) return;
  base::Result<std::string> token = modules::TunnelToken(body.Token);
  if (!token.ok()) {
    writeError(w, 400, token.error().code(), token.error().message());
    return;
  }
  saveRemote(s, w, req, "cloudflare", {{"TUNNEL_TOKEN", *token}}, {"TUNNEL_TOKEN"});
}

void tailscaleAction(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& action) {
  const modules::Agent agent = agentClient(s);
  if (!moduleInstalled(s, "tailscale") || !agent.Configured()) {
    writeError(w, 409, "not_installed", "Tailscale is not installed");
    return;
  }
  base::Result<modules::AgentReply> got = agent.Tailscale(req.ctx, action);
  if (!got.ok()) {
    writeError(w, 502, "agent_unreachable", got.error().message());
    return;
  }
  if (got->Status != 200) {
    const base::Json& err = got->Object["error"];
    writeError(w, 502, "tailscale_error", err.is_string() ? err.string_value() : std::string());
    return;
  }
  s.log.Info("tailscale " + action, {{"by", callerName(req)}});
  writeJSON(w, 200, got->Object);
}

}  // namespace

void routeRemoteModules(Router& r, Server& s) {
  r.Handle("GET /api/v1/modules/remote", guardedRoute(s, auth::kScopeAdmin, remoteModules));
  r.Handle("PUT /api/v1/modules/tailscale/settings", guardedRoute(s, auth::kScopeAdmin, tailscaleSettings));
  r.Handle("PUT /api/v1/modules/cloudflare/settings", guardedRoute(s, auth::kScopeAdmin, cloudflareSettings));
  r.Handle("POST /api/v1/modules/tailscale/login",
           guardedRoute(s, auth::kScopeAdmin, [](Server& s, base::ResponseWriter& w, base::Request& req) {
             tailscaleAction(s, w, req, "login");
           }));
  r.Handle("POST /api/v1/modules/tailscale/logout",
           guardedRoute(s, auth::kScopeAdmin, [](Server& s, base::ResponseWriter& w, base::Request& req) {
             tailscaleAction(s, w, req, "logout");
           }));
}

}  // namespace tarvel::api
