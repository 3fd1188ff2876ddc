// What plugins contribute to the rest of the hub: attention items, kept per plugin in
// the plugin host state and in attention.json in the plugin directory, and shown in the
// home's attention feed while their plugin runs with "notification.send"; and the latest
// published value of each data kind, with its freshness.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/attention.h"
#include "intel/shared.h"

namespace tarvel::api {

class Server;

// One item a plugin keeps in the attention feed.
struct PluginAttention {
  std::string Key;  // unique within the plugin
  intel::Text Title;
  intel::Text Detail;
  std::string Severity;  // "info", "notice" or "important"
  std::string Room;      // omitted when empty
  std::string Device;    // omitted when empty
  base::Time Since;
  std::string Action;  // stored, not shown; omitted when empty
  std::string Ref;     // stored, not shown; omitted when empty
};
void jsonFields(base::JsonRecord& r, PluginAttention& a);

// Plugin id to item key to item: the document of attention.json.
using PluginAttentionMap = std::map<std::string, std::map<std::string, PluginAttention>>;

// The latest value published for one data kind, by whichever plugin sent it last.
struct DataSourceValue {
  std::string Kind;
  base::Json Value;
  base::Time ObservedAt;
  std::string Source;
  std::string Quality;  // "measured", "forecast" or "estimate"
  std::int64_t TTLSec = 0;  // seconds the value stays fresh; 0 or less: always
  std::string Plugin;
};
void jsonFields(base::JsonRecord& r, DataSourceValue& v);

inline constexpr const char kPluginAttentionFile[] = "attention.json";

// The plugin directory's attention.json; "" without a plugin directory.
std::string pluginAttentionPath(const Server& s);
// Reads attention.json into the host state (called once by StartPlugins). A missing
// file leaves no items; one that does not decode is set aside (base::KeepDamaged) and
// the items start empty; when it cannot be set aside, no save replaces it.
void loadPluginAttention(Server& s);
// Writes every plugin's items to attention.json (durably); the copy is taken under the
// host lock and saves run one at a time, so an older copy never lands after a newer one.
// Errors are not reported: the items stay in memory.
void savePluginAttention(Server& s);
// The feed's items of the running plugins that hold "notification.send": keyed
// "plugin:ID:KEY", the detail naming the plugin, scored by severity (info 1.2, notice
// 3, important 6, else 0).
std::vector<intel::AttentionItem> pluginAttentionItems(Server& s);

struct DataSourceLookup {
  DataSourceValue Value;
  bool Found = false;
  bool Fresh = false;  // TTLSec <= 0, or no more than TTLSec seconds since ObservedAt
};
// The published value of a data kind, fresh as of now.
DataSourceLookup pluginDataSource(Server& s, const std::string& kind, base::Time now = base::Time::Now());

}  // namespace tarvel::api
