// The server's plugin host state: what the hub's side of the plugin runtime, the Plugin
// API and the store routes share. One lock guards every field below it and is held only
// for short reads and writes, never while the manager, a plugin or a file is called.
//
// Lock order: a plugin's secret-file lock (secretLocks) and the attention writer's lock
// (saveMu) are taken before mu and never under it; a reply slot's own lock is
// innermost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/pluginapi/plugin_attention.h"
#include "api/pluginapi/plugin_offers.h"
#include "api/pluginapi/plugin_ops_actions.h"
#include "api/pluginapi/pluginapi.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/timefmt.h"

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

// A counter over a fixed one-hour window.
struct HourBucket {
  base::Time Start;
  int Count = 0;

  // Starts a new window when more than an hour has passed since Start (always for a new
  // bucket); then refuses when Count has reached limit, else counts one.
  bool Take(const base::Time& now, int limit);
};

// A plugin's answer to one request of askPlugin.
struct InboxReply {
  std::string Result;  // raw JSON text
  std::string Error;   // the plugin's error text; "" on success
};

// The one reply a request waits for. Thread-safe; its lock is innermost.
class ReplySlot {
 public:
  // Stores the reply and wakes the waiter; a second reply is dropped.
  void Put(InboxReply r);
  // Wakes the waiter without a reply (its context ended).
  void Wake();
  // Waits until a reply came, Wake was called or the deadline passed; the reply, if any.
  std::optional<InboxReply> WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<InboxReply> reply_;  // guarded by mu_
  bool woken_ = false;               // guarded by mu_
};

struct PluginHost {
  // The actions and condition reports plugins offer the spatial rules; each table has
  // its own lock (plugin_offers.h), which is never taken under mu.
  OfferedActions offeredActions;
  ConditionReports conditionReports;

  // Held by the writer of attention.json from copying the items to the end of the write,
  // so that a later copy is never overwritten by an earlier one; taken before mu.
  std::mutex saveMu;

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

  // Requests waiting for a plugin's reply: plugin id + "|" + request id.
  std::map<std::string, std::shared_ptr<ReplySlot>> pending;  // guarded by mu
  // Data plugins published for their views: plugin id to view id to JSON text, dropped
  // when the plugin's session ends.
  std::map<std::string, std::map<std::string, std::string>> published;  // guarded by mu
  // Hour buckets of the platform operations ("emit:ID", "push:ID", "record:ID", ID) and
  // of attention updates (by plugin id).
  std::map<std::string, HourBucket> netBuckets;     // guarded by mu
  std::map<std::string, HourBucket> notifyBuckets;  // guarded by mu
  // The plugins' device-action traces in arrival order, the newest kMaxActionTraces.
  std::deque<ActionTrace> traces;  // guarded by mu
  // One lock per plugin serialising every read-modify-write of its secret file.
  std::map<std::string, std::shared_ptr<std::mutex>> secretLocks;  // guarded by mu

  // Resolves the host names net.fetch connects to; the system's resolver when empty.
  // Tests put a table of names here. Set before plugins run, then only read.
  base::LookupFn fetchLookup;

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
