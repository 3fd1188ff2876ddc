// The local components on the hub: the glue between the Server and the modules
// subsystem (modules/), shared by the component routes and every feature that works only
// while a certain component runs on the home computer.
//
// Components are chosen only on a home installation: Deployment "home" and a Role other
// than "local". The files lie in the setup store's directory, or under "/nonexistent"
// on a hub without a store, where nothing is found and nothing can be written.
//
// Thread-safe: nothing here keeps state; the host agent is asked and the files are read
// afresh on every call, and no lock is held while the agent is asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "modules/agent.h"
#include "modules/catalog.h"
#include "modules/host.h"
#include "modules/plan.h"

namespace tarvel::api {

class Router;
class Server;

// Whether this hub chooses its components: Deployment "home" and Role not "local".
bool componentsHere(const Server& s);

// The host agent at Config::AgentURL over the hub's outgoing client.
modules::Agent agentClient(const Server& s);

// The agent's status document, or none: no agent address, or any failure within 5 s.
std::optional<base::Json> moduleAgent(Server& s, const base::Context& ctx);
// The host facts of a status document (none: every fact zero).
modules::Host moduleHost(const std::optional<base::Json>& status);

// The presence sets for the planner and the container names of the host's report.
struct ModuleState {
  modules::Presence Sets;
  std::map<std::string, std::string> Containers;
};
// The hub itself is present; Home Assistant is present when HAMode is "bundled",
// "supervisor" or empty, else elsewhere; the report's components are present (without a
// readable report, mqtt when the agent's status says its broker runs); the outside
// provider "openwrt-router" is found when the home network knows a provider whose name
// holds "openwrt" in any case.
ModuleState moduleState(Server& s, const std::optional<base::Json>& status);

// The host agent's component report and whether it could be read and decoded.
std::pair<modules::HostModules, bool> readHostModules(Server& s);
// True only on a hub that chooses its components and whose report lists id exactly.
bool moduleInstalled(Server& s, std::string_view id);
// The settings file of a component, and its reader and writer (modules/host.h).
std::string moduleEnvPath(Server& s, std::string_view id);
std::map<std::string, std::string> readModuleEnv(Server& s, std::string_view id);
base::Status writeModuleEnv(Server& s, std::string_view id, const std::map<std::string, std::string>& values,
                            const std::vector<std::string>& keys);
// An environment variable's address without its trailing "/", or fallback.
std::string moduleURL(const char* variable, const std::string& fallback);
// Writes 404 "not_installed" "<id> is not installed on this computer (System → Local
// components)" and returns false unless the component is installed.
bool moduleGate(Server& s, base::ResponseWriter& w, std::string_view id);

// The plan of a request over this computer: the agent's status read once, the presence
// sets and the host facts from it.
modules::Plan modulesPlanFor(Server& s, const base::Context& ctx, const modules::Request& req);

// The Tailscale component's status: none unless it is installed and the host agent's
// address is known; else the agent's object (GET /api/v1/tailscale/status within 5 s),
// or {"available": false, "error": ...} when that fails.
std::optional<base::Json> tailscaleStatus(Server& s, const base::Context& ctx);
// The tunnel connector's metrics address: Config::Hosts "cloudflared", else
// TARVEL_CLOUDFLARED_METRICS, else port 2000 of the connector's container.
std::string cloudflaredMetricsURL(const Server& s);
// The Cloudflare component's status: none unless it is installed; else GET /ready of the
// connector within 4 s: {"ready": status 200 with readyConnections above 0,
// "connections": readyConnections}, or {"ready": false, "error": "the connector is not
// answering"} when no answer came.
std::optional<base::Json> cloudflareStatus(Server& s, const base::Context& ctx);

// A file the host agent writes into the setup store's "apply" directory.
std::string applyFilePath(Server& s, std::string_view name);
// Config::Hosts[name] when it is set, else fallback: the built-in addresses of the
// components' hosts are settings.
std::string hostSetting(const Server& s, const std::string& name, const std::string& fallback);
// The alias under which the host's containers reach the host itself.
std::string containerHostAlias(const Server& s);
// The host name of the hub's web service as the host's containers reach it.
std::string webServiceHost(const Server& s);

// The route groups of the components that need a last step or are used through the hub,
// each registered by routeModules (routeModuleUse has its own row in the route table):
// NAS, OpenWrt and component sign-in details (routes_module_access.cc), the
// remote-access components (routes_remote_modules.cc), the host's hardware
// (routes_hardware.cc), and the local AI models and the recorder's events
// (routes_module_use.cc).
void routeModuleAccess(Router& r, Server& s);
void routeRemoteModules(Router& r, Server& s);
void routeHardware(Router& r, Server& s);
void routeModuleUse(Router& r, Server& s);

// POST /api/v1/modules/apply (admin): also called in process by the node-role route
// that changes a node's components.
void modulesApply(Server& s, base::ResponseWriter& w, base::Request& req);

}  // namespace tarvel::api
