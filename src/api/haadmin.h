// The glue between the Home Assistant administration's routes and the hub: Home
// Assistant commands under a limit of their own, service calls without a target, and
// Home Assistant's configuration check. Every call goes
// through the hub's one Home Assistant client (Server::ha), or for service calls the
// lab's answer when the hub has one (Server::serviceHook).
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "haadmin/admin.h"
#include "haadmin/integrations.h"

namespace tarvel::api {

class Server;

// One WebSocket command within limit; fails as not connected without a client.
base::Result<base::Json> haCommand(Server& s, const base::Context& ctx, base::Json command,
                                   std::chrono::seconds limit);

// A service call with no target and no data (the hub's reloads and restart).
base::Status haService(Server& s, const base::Context& ctx, std::string_view domain, std::string_view service);
// A service call with data and no target (a notify service's message).
base::Status haServiceData(Server& s, const base::Context& ctx, std::string_view domain, std::string_view service,
                           const base::Json& data);

// Home Assistant's answer to its configuration check (REST POST
// /api/config/core/check_config without a body).
struct ConfigCheck {
  std::string result;  // "valid" when the configuration passed
  base::Json errors;   // as Home Assistant gave them, usually a text or null
  base::Json warnings;
};
base::Result<ConfigCheck> haCheckConfig(Server& s, const base::Context& ctx);

// The names of Home Assistant's loaded components (the "components" of get_config);
// empty on any failure (routes_radio.cc).
std::set<std::string> haComponents(Server& s, const base::Context& ctx);

// Home Assistant commands through the hub's client, for the administration's caches;
// every call fails as not connected without a client.
haadmin::CommandFn haCommandFn(Server& s);

// The plugins side of Home Assistant (routes_integrations.cc): in edge mode the edge
// link's Request with op and plugin (the agent's ok answer is 200 with its data, any other
// 422 {"error": E}; "edge mode without a hub" without a link), else the plugins service at
// Config::PluginsURL, else an error naming HA_MODE.
base::Result<haadmin::PluginsReply> pluginsCall(Server& s, const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string_view op, std::string_view plugin);
// The "plugins" list of the plugins service's list; an error when the call fails or does
// not answer 200.
base::Result<base::Json> pluginsRaw(Server& s, const base::Context& ctx);

class Router;
// Integrations, plugins and the restart (routes_integrations.cc); HACS and panels
// (routes_hacs.cc).
void routeIntegrations(Router& r, Server& s);
void routeHACS(Router& r, Server& s);
// Home Assistant's users (routes_hausers.cc) and backups (routes_habackups.cc).
void routeHAUsers(Router& r, Server& s);
void routeHABackups(Router& r, Server& s);
// The radio networks (routes_radio.cc).
void routeRadio(Router& r, Server& s);

}  // namespace tarvel::api
