// The server's plugin host state: what the hub's side of the plugin runtime, the Plugin
// API and the store routes share. One lock guards every field below it and is held only
// for short reads and writes, never while the manager, a plugin or a file is called.
//
// Lock order: a plugin's secret-file lock (secretLocks) and the attention writer's lock
// (attentionSaveMu) are taken before mu and never under it; a reply slot's own lock is
// innermost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/pluginapi.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

// Where a process plugin reaches the Plugin API before SetPluginAPIURL was called.
inline constexpr std::string_view kDefaultPluginAPIURL = "http://127.0.0.1:8080/plugin-api/v1";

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

// A plugin's attention item for the owner's feed.
struct PluginAttention {
  std::string Key;
  base::Json Title;   // {"zh", "en"}
  base::Json Detail;  // {"zh", "en"}
  std::string Severity;
  std::string Room;    // left out when empty
  std::string Device;  // left out when empty
  base::Time Since;
  std::string Action;  // left out when empty
  std::string Ref;     // left out when empty
};
void jsonFields(base::JsonRecord& r, PluginAttention& x);

// The value a plugin published last for a context kind (weather, electricity_price,
// air_quality).
struct PublishedContext {
  std::string Kind;
  base::Json Value;
  base::Time ObservedAt;
  std::string Source;
  std::string Quality;   // measured, forecast or estimate
  std::int64_t TTLSec = 0;  // 0 or less: never stale
  std::string Plugin;
};

struct PluginHost {
  // Held by the writer of attention.json from copying the items to the end of the write,
  // so that a later copy is never overwritten by an earlier one.
  std::mutex attentionSaveMu;

  std::mutex mu;
  std::string apiURL;  // guarded by mu; "" until Server::SetPluginAPIURL

  // Requests waiting for a plugin's reply: plugin id + "|" + request id.
  std::map<std::string, std::shared_ptr<ReplySlot>> pending;  // guarded by mu
  // Data plugins published for their views: plugin id to view id to JSON text.
  std::map<std::string, std::map<std::string, std::string>> published;  // guarded by mu
  // Attention items: plugin id to key to item.
  std::map<std::string, std::map<std::string, PluginAttention>> attention;  // guarded by mu
  // Hour buckets of the platform operations ("emit:ID", "push:ID", "record:ID", ID) and
  // of attention updates (by plugin id).
  std::map<std::string, HourBucket> netBuckets;     // guarded by mu
  std::map<std::string, HourBucket> notifyBuckets;  // guarded by mu
  // Published context values by kind.
  std::map<std::string, PublishedContext> contexts;  // guarded by mu
  // One lock per plugin serialising every read-modify-write of its secret file.
  std::map<std::string, std::shared_ptr<std::mutex>> secretLocks;  // guarded by mu

  std::once_flag handlersOnce;
  std::unique_ptr<const OpTable> handlers;  // set once under handlersOnce, then only read
};

}  // namespace tarvel::api
