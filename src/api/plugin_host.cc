// The hub's side of the plugin runtime: where the plugin directory is, what the hub says
// about itself to the manager, the hooks it gives it (the launcher of plugin code among
// them), where plugins reach the Plugin API, and building it at start.
#include <cstdlib>
#include <set>
#include <string>

#include "api/plugin_host.h"
#include "api/plugin_ops.h"
#include "api/plugin_wasm.h"
#include "api/privacy.h"
#include "api/server.h"
#include "base/files.h"
#include "base/platform.h"
#include "plugins/flags.h"
#include "plugins/launcher.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// The manifest extension types this hub serves.
const std::set<std::string, std::less<>>& servedExtensions() {
  static const std::set<std::string, std::less<>> kinds = {"automation", "agent", "ui",    "datasource", "event",
                                                          "guardian",   "report", "world", "network"};
  return kinds;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whether plugins run on a server in the home: TARVEL_PLUGIN_PLACEMENT "local" or
// "cloud" decides; otherwise a "local" role or a "home" deployment says yes and an
// "edge" Home Assistant no.
bool pluginPlacementLocal(const Config& cfg) {
  std::string placement = env("TARVEL_PLUGIN_PLACEMENT");
  if (placement == "cloud") return false;
  if (placement == "local") return true;
  if (cfg.Role == "local" || cfg.Deployment == "home") return true;
  return cfg.HAMode != "edge";
}

// Starts a plugin's code: a WebAssembly module in this process (plugin_wasm.h); a process
// plugin as this program again in its child mode, in the plugin's work directory, with
// the Plugin API's address in its environment.
base::Result<plugins::ProcessPtr> launchPlugin(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                               const std::string& executable, const std::string& workDir,
                                               const plugins::Limits& limits) {
  const plugins::Manifest& mf = session->Manifest();
  if (mf.Runtime.Kind == "wasm") return launchWasmPlugin(s, ctx, session, executable, limits);
  TRY(std::string self, base::ExecutablePath());
  std::string apiURL;
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    apiURL = s.pluginHost->apiURL;
  }
  if (apiURL.empty()) apiURL = std::string(kDefaultPluginAPIURL);
  plugins::ProcessLaunch launch;
  launch.program = std::move(self);
  launch.executable = executable;
  launch.workDir = workDir;
  launch.limits = limits;
  launch.startup = mf.Runtime.Startup;
  launch.env = plugins::pluginEnvironment(apiURL, session->Token(), session->ID(), session->Version(), workDir);
  launch.output = plugins::pluginLogSink(*s.Plugins, *session);
  return plugins::launchProcess(ctx, std::move(launch));
}

}  // namespace

void Server::SetPluginAPIURL(std::string_view listenAddress) {
  // "host:port" or "[v6]:port"; a bare IPv6 address or a text without a colon has no port.
  std::string_view port;
  if (listenAddress.starts_with('[')) {
    std::size_t close = listenAddress.find(']');
    if (close != std::string_view::npos && listenAddress.substr(close + 1).starts_with(':'))
      port = listenAddress.substr(close + 2);
  } else if (std::size_t colon = listenAddress.find(':');
             colon != std::string_view::npos && listenAddress.find(':', colon + 1) == std::string_view::npos) {
    port = listenAddress.substr(colon + 1);
  }
  if (port.empty()) port = "8080";
  std::lock_guard<std::mutex> lock(pluginHost->mu);
  pluginHost->apiURL = "http://127.0.0.1:" + std::string(port) + "/plugin-api/v1";
}

std::string Server::pluginDir() const { return setupDir.empty() ? std::string() : base::JoinPath(setupDir, "plugins"); }

void Server::StartPlugins(const base::Context& ctx) {
  const std::string dir = pluginDir();
  if (dir.empty()) return;
  plugins::Flags flags = plugins::LoadFlags(base::JoinPath(setupDir, plugins::kPluginFlagsFile));

  plugins::Host host;
  host.TarvelVersion = cfg.Version;
  host.Platform = base::HostPlatform();
  host.Local = pluginPlacementLocal(cfg);
  host.Extensions = servedExtensions();
  host.Flags.ExperimentalPluginActions = flags.ExperimentalPluginActions;

  plugins::Hooks hooks;
  base::Logger logger = log;
  hooks.OnStart = [logger](const plugins::SessionPtr& s) {
    logger.Info("plugin running", {{"plugin", s->ID()}, {"version", s->Version()}, {"tier", s->Tier()}});
  };
  hooks.Launch = [this](const base::Context& ctx, const plugins::SessionPtr& session, const std::string& executable,
                        const std::string& workDir, const plugins::Limits& limits) {
    return launchPlugin(*this, ctx, session, executable, workDir, limits);
  };

  auto m = plugins::NewManager(dir, std::move(host), flags, std::move(hooks), log);
  if (!m.ok()) {
    log.Error("plugin runtime not started", {{"err", m.error()}});
    return;
  }
  Plugins = std::move(m).value();
  loadPluginAttention(*this);
  forgetHooks.Set("plugins/data", pluginDataForgetter(*this, ctx));
}

}  // namespace tarvel::api
