// The server's plugin host state: what the hub's side of the plugin runtime, the Plugin
// API and the store routes share. One lock guards every field and is held only for short
// reads and writes, never while the manager, a plugin or a file is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/plugin_attention.h"
#include "api/pluginapi.h"

namespace tarvel::plugins {
class Registry;
class Source;
struct Flags;
}  // namespace tarvel::plugins

namespace tarvel::api {

struct Config;

// Where a process plugin reaches the Plugin API before SetPluginAPIURL was called.
inline constexpr std::string_view kDefaultPluginAPIURL = "http://127.0.0.1:8080/plugin-api/v1";
// The community registry service, when no variable names another.
inline constexpr std::string_view kCommunityRegistryURL = "https://plugins.tarvel.app/community";
// The registry's cache in the plugin directory.
inline constexpr std::string_view kStoreCacheFile = "store-cache.json";

struct PluginHost {
  std::mutex mu;
  std::string apiURL;  // guarded by mu; "" until Server::SetPluginAPIURL
  // The registries the store reads, made by Server::StartPlugins (null before and
  // without a plugin runtime); guarded by mu, the registry itself guards its index.
  std::shared_ptr<plugins::Registry> registry;
  PluginAttentionMap attention;  // guarded by mu; the plugins' attention items
  // guarded by mu; false when a damaged attention.json could not be set aside, which
  // no save may then replace
  bool attentionWritable = true;
  std::map<std::string, DataSourceValue> sources;  // guarded by mu; by data kind
  // guarded by mu; plugin id to name to the UI data a running plugin published,
  // dropped when its session ends
  std::map<std::string, std::map<std::string, base::Json>> published;
  std::mutex saveMu;  // one save of attention.json at a time; taken before mu

  std::once_flag handlersOnce;
  std::unique_ptr<const OpTable> handlers;  // set once under handlersOnce, then only read
};

// The value of an environment variable, "" when unset; empty counts as unset.
using EnvLookup = std::function<std::string(const char* name)>;
// Whether a registry directory holds an index.json.
using HasIndex = std::function<bool(const std::string& dir)>;

// Whether plugins run on a server in the home: $TARVEL_PLUGIN_PLACEMENT "local" or
// "cloud" decides; otherwise a "local" role or a "home" deployment says yes and an
// "edge" Home Assistant no.
bool pluginPlacementLocal(const Config& cfg, const EnvLookup& env);

// The official registry: $TARVEL_PLUGIN_REGISTRY alone when set (an address, https or
// http on 127.0.0.1, else a directory); otherwise the first of /app/plugin-registry and
// /opt/tarvel/plugin-registry that has an index (the first when neither has), behind
// $TARVEL_PLUGIN_REGISTRY_URL when that is an address.
std::shared_ptr<const plugins::Source> officialRegistrySource(const EnvLookup& env, const HasIndex& hasIndex);
// The official registry layered with the community one: $TARVEL_COMMUNITY_REGISTRY, or,
// when it and $TARVEL_PLUGIN_REGISTRY are both unset, $TARVEL_COMMUNITY_REGISTRY_URL or
// the community service; "off" (or nothing) leaves the official registry alone. The
// community registry answers only while communityOn says so.
std::shared_ptr<const plugins::Source> pluginRegistrySource(const EnvLookup& env, const HasIndex& hasIndex,
                                                            std::function<bool()> communityOn);

// The store refresh task: a refresh at once when the store was on at start, then at
// every tick (counted from 1) while the switches of that moment have the store on and
// either community plugins on or the tick a multiple of 6. waitTick blocks until the
// next tick and answers false when the task must end.
void storeRefreshLoop(bool storeAtStart, const std::function<plugins::Flags()>& flags,
                      const std::function<bool()>& waitTick, const std::function<void()>& refresh);

}  // namespace tarvel::api
