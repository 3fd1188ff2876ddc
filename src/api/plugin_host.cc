// The hub's side of the plugin runtime: where the plugin directory is, what the hub says
// about itself to the manager, the hooks it gives it, and building it at start.
#include <cstdlib>
#include <set>
#include <string>

#include "api/privacy.h"
#include "api/server.h"
#include "base/files.h"
#include "base/platform.h"
#include "plugins/flags.h"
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

}  // namespace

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

  auto m = plugins::NewManager(dir, std::move(host), flags, std::move(hooks), log);
  if (!m.ok()) {
    log.Error("plugin runtime not started", {{"err", m.error()}});
    return;
  }
  Plugins = std::move(m).value();
  forgetHooks.Set("plugins/data", pluginDataForgetter(*this, ctx));
}

}  // namespace tarvel::api
