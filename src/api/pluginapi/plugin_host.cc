// The hub's side of the plugin runtime: where the plugin directory is, what the hub says
// about itself to the manager, the hooks it gives it (the launcher of plugin code among
// them), where plugins reach the Plugin API, the registries the store reads, and
// building it at start: the attention items, the event fan-out, recovering what an
// earlier run left half done, starting the installed plugins and the store refresh task
// that stops them all when the hub ends.
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "api/network.h"
#include "api/pluginapi/plugin_attention.h"
#include "api/pluginapi/plugin_events.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_wasm.h"
#include "api/privacy.h"
#include "api/server.h"
#include "base/files.h"
#include "base/platform.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/spatial_auto.h"
#include "plugins/flags.h"
#include "plugins/launcher.h"
#include "plugins/manager.h"
#include "plugins/registry.h"
#include "plugins/source.h"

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
  launch.id = session->ID();
  launch.program = std::move(self);
  launch.executable = executable;
  launch.workDir = workDir;
  launch.limits = limits;
  launch.startup = mf.Runtime.Startup;
  launch.env = plugins::pluginEnvironment(apiURL, session->Token(), session->ID(), session->Version(), workDir);
  launch.output = plugins::pluginLogSink(*s.Plugins, *session);
  return plugins::launchProcess(ctx, std::move(launch));
}

// A source for a registry value: an address (https, or http on 127.0.0.1) or a
// directory.
plugins::SourcePtr sourceFor(const std::string& value) {
  if (plugins::registryAddressAllowed(value)) return std::make_shared<plugins::HTTPSource>(value);
  return std::make_shared<plugins::DirSource>(value);
}

bool dirHasIndex(const std::string& dir) { return base::Exists(base::JoinPath(dir, "index.json")); }

// The uninstall hook: disables the plugin's automation rules (a refusal ignored; every
// rule it owns is named) and forgets its attention items. The rule ids in the order of
// the listing.
std::vector<std::string> pluginOrphanRules(Server& s, const std::string& id) {
  std::vector<std::string> owned;
  if (s.Rules != nullptr) {
    for (live::SpatialRule& rule : s.Rules->List().first) {
      if (rule.Owner != id) continue;
      owned.push_back(rule.ID);
      if (!rule.Enabled) continue;
      rule.Enabled = false;
      (void)s.Rules->Put(std::move(rule));
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    s.pluginHost->attention.erase(id);
  }
  savePluginAttention(s);
  return owned;
}

constexpr std::int64_t kStoreRefreshEvery = 6;  // ticks while community plugins are off
constexpr auto kStoreRefreshTick = std::chrono::hours(1);

}  // namespace

bool pluginPlacementLocal(const Config& cfg, const EnvLookup& env) {
  std::string placement = env("TARVEL_PLUGIN_PLACEMENT");
  if (placement == "cloud") return false;
  if (placement == "local") return true;
  if (cfg.Role == "local" || cfg.Deployment == "home") return true;
  return cfg.HAMode != "edge";
}

plugins::SourcePtr officialRegistrySource(const EnvLookup& env, const HasIndex& hasIndex) {
  if (std::string official = env("TARVEL_PLUGIN_REGISTRY"); !official.empty()) return sourceFor(official);
  std::string dir = "/app/plugin-registry";
  for (const char* candidate : {"/app/plugin-registry", "/opt/tarvel/plugin-registry"}) {
    if (hasIndex(candidate)) {
      dir = candidate;
      break;
    }
  }
  plugins::SourcePtr local = std::make_shared<plugins::DirSource>(dir);
  if (std::string front = env("TARVEL_PLUGIN_REGISTRY_URL"); plugins::registryAddressAllowed(front))
    return std::make_shared<plugins::LayeredSource>(
        std::vector<plugins::SourcePtr>{std::make_shared<plugins::HTTPSource>(front), local});
  return local;
}

plugins::SourcePtr pluginRegistrySource(const EnvLookup& env, const HasIndex& hasIndex,
                                        std::function<bool()> communityOn) {
  plugins::SourcePtr official = officialRegistrySource(env, hasIndex);
  std::string community = env("TARVEL_COMMUNITY_REGISTRY");
  if (community.empty() && env("TARVEL_PLUGIN_REGISTRY").empty()) {
    community = env("TARVEL_COMMUNITY_REGISTRY_URL");
    if (community.empty()) community = std::string(kCommunityRegistryURL);
  }
  if (community.empty() || community == "off") return official;
  auto wrapped = std::make_shared<plugins::CommunitySource>(sourceFor(community), std::move(communityOn));
  return std::make_shared<plugins::LayeredSource>(std::vector<plugins::SourcePtr>{official, wrapped});
}

void storeRefreshLoop(bool storeAtStart, const std::function<plugins::Flags()>& flags,
                      const std::function<bool()>& waitTick, const std::function<void()>& refresh) {
  if (storeAtStart) refresh();
  for (std::int64_t tick = 1; waitTick(); tick++) {
    plugins::Flags now = flags();
    if (now.PluginStore && (now.CommunityPlugins || tick % kStoreRefreshEvery == 0)) refresh();
  }
}

base::Status Server::refreshStore(const base::Context& ctx) {
  std::shared_ptr<plugins::Registry> registry;
  {
    std::lock_guard<std::mutex> lock(pluginHost->mu);
    registry = pluginHost->registry;
  }
  if (registry == nullptr || Plugins == nullptr) return base::Error("the plugin runtime is not running");
  base::Status st = registry->Refresh(ctx);
  // The revocations of the index the registry holds apply even when this refresh failed.
  if (std::shared_ptr<const plugins::RegistryIndex> idx = registry->Index(); idx != nullptr && !idx->Revoked.empty())
    for (const std::string& id : Plugins->ApplyRevocations(idx->Revoked))
      log.Warn("community plugin withdrawn by the store", {{"plugin", id}});
  return st;
}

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
  host.Local = pluginPlacementLocal(cfg, env);
  host.Extensions = servedExtensions();
  host.Flags.ExperimentalPluginActions = flags.ExperimentalPluginActions;

  plugins::Hooks hooks;
  base::Logger logger = log;
  hooks.OnStart = [logger](const plugins::SessionPtr& s) {
    logger.Info("plugin running", {{"plugin", s->ID()}, {"version", s->Version()}, {"tier", s->Tier()}});
  };
  hooks.OnStop = [host = pluginHost](const std::string& id) {
    std::lock_guard<std::mutex> lock(host->mu);
    host->published.erase(id);
  };
  hooks.OnUninstall = [this](const std::string& id) { return pluginOrphanRules(*this, id); };
  hooks.Launch = [this](const base::Context& ctx, const plugins::SessionPtr& session, const std::string& executable,
                        const std::string& workDir, const plugins::Limits& limits) {
    return launchPlugin(*this, ctx, session, executable, workDir, limits);
  };

  auto m = plugins::NewManager(dir, std::move(host), flags, std::move(hooks), log);
  if (!m.ok()) {
    log.Error("plugin runtime not started", {{"err", m.error()}});
    return;
  }
  loadPluginAttention(*this);
  Plugins = std::move(m).value();
  {
    // The community registry answers while the manager's switch is on.
    std::weak_ptr<plugins::Manager> weak = Plugins;
    auto communityOn = [weak] {
      std::shared_ptr<plugins::Manager> mgr = weak.lock();
      return mgr != nullptr && mgr->Flags().CommunityPlugins;
    };
    // The official registry directory may be the server's own (pluginRegistryDir).
    auto lookup = [this](const char* name) {
      return std::string_view(name) == "TARVEL_PLUGIN_REGISTRY" ? pluginRegistryDir() : env(name);
    };
    auto registry = std::shared_ptr<plugins::Registry>(plugins::NewRegistry(
        pluginRegistrySource(lookup, dirHasIndex, std::move(communityOn)), base::JoinPath(dir, kStoreCacheFile)));
    std::lock_guard<std::mutex> lock(pluginHost->mu);
    pluginHost->registry = std::move(registry);
  }
  forgetHooks.Set("plugins/data", pluginDataForgetter(*this, ctx));
  // The attention items live in the host state: emptied there, then written out.
  forgetHooks.Set(
      "plugins/attention.json",
      [this] {
        {
          std::lock_guard<std::mutex> lock(pluginHost->mu);
          pluginHost->attention.clear();
        }
        savePluginAttention(*this);
        return true;
      },
      [this] {
        std::lock_guard<std::mutex> lock(pluginHost->mu);
        for (const auto& [id, items] : pluginHost->attention)
          if (!items.empty()) return true;
        return false;
      });
  // The home network model is emptied whole and written out at once.
  forgetHooks.Set(
      "plugins/network.json", [this] { return network().Reset().ok(); },
      [this] {
        return network().Read([](const netmodel::NetDoc& d) { return !d.Providers.empty() || !d.Clients.empty(); });
      });
  // The plugins' own attention items, then the home network's incidents, which network
  // plugins report.
  if (Intel != nullptr) {
    Intel->AddAttentionSource([this] { return pluginAttentionItems(*this); });
    Intel->AddAttentionSource([this] { return networkAttention(*this); });
  }
  // Live events reach the plugins after every other subsystem's handler, which the live
  // start-up registered before.
  if (Live != nullptr) {
    Live->OnEvent([manager = std::weak_ptr<plugins::Manager>(Plugins),
                   engine = std::weak_ptr<live::Engine>(Live)](const live::HomeEvent& ev) {
      std::shared_ptr<plugins::Manager> m = manager.lock();
      std::shared_ptr<live::Engine> e = engine.lock();
      if (m != nullptr && e != nullptr) fanOutPluginEvent(m.get(), e->Now(), ev);
    });
  }
  // What an earlier run left half done first, then the installed plugins.
  for (const std::string& note : Plugins->Recover(ctx)) log.Warn("plugin recovery", {{"note", note}});
  if (flags.PluginPlatform)
    for (const std::string& note : Plugins->StartAll(ctx)) log.Info("plugin start", {{"note", note}});

  // The store refresh until the hub ends, which then stops every plugin.
  startTask("plugin store refresh", [this, ctx, storeAtStart = flags.PluginStore] {
    storeRefreshLoop(
        storeAtStart, [this] { return Plugins->Flags(); }, [&ctx] { return ctx.WaitFor(kStoreRefreshTick); },
        [this, &ctx] { (void)refreshStore(ctx); });
    Plugins->StopAll();
  });
}

}  // namespace tarvel::api
