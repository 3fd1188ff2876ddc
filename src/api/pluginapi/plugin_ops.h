// What the Plugin API's operation families share with each other and with the rest of
// the hub: the device capability vocabulary and the capability match of rooms, the
// device, state and room records, and the storing of plugin attention items.
//
// Thread-safe: everything reads copies from the thread-safe readers of the store, the
// live engine and the plugin host state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ai.h"
#include "api/pluginapi/plugin_attention.h"
#include "api/pluginapi/plugin_events.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/pluginapi.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "intel/attention.h"
#include "live/event.h"
#include "model/device.h"
#include "plugins/manager.h"

namespace tarvel::live {
class Automations;
}

namespace tarvel::api {

class Server;

// The registrar of the device-action operations (plugin_ops_actions.cc).
void actionOps(Server& s, OpTable& t);

// The capabilities of a device, sorted, without duplicates.
std::vector<std::string> deviceCaps(const model::Device& d);
bool hasCap(const model::Device& d, std::string_view cap);
// The rooms whose devices supply every required capability (fit) or some (partial), or
// unavailable "devices are not loaded yet".
base::Result<base::Json> capabilityMatch(Server& s, const std::vector<std::string>& required,
                                         const std::vector<std::string>& optional);
// The match over a device list with its room names.
base::Json matchCapabilities(const std::vector<model::Device>& devices, const std::map<std::string, std::string>& names,
                             const std::vector<std::string>& required, const std::vector<std::string>& optional);
base::Json deviceDTO(const model::Device& d, const std::map<std::string, std::string>& rooms);
base::Json stateDTO(const model::Device& d, const base::Time& now);
// The live engine's room ids, else the store's; sorted.
std::vector<std::string> roomIDs(Server& s);
base::Json roomDTO(Server& s, const std::string& roomID, const std::map<std::string, std::string>& rooms,
                   bool occupancy);
// "lit", the temperature rounded to one decimal and "°", joined by " · " when both.
std::string roomSummary(bool lit, std::optional<double> temperature);

// A record (anything with a toJson) as a JSON value, members in declared order.
template <typename T>
base::Json recordJson(const T& record) {
  base::Result<std::string> text = base::ToJson(record, base::JsonWriteOptions{.final_newline = false});
  return text.ok() ? base::ParseJson(*text).value_or(base::Json()) : base::Json();
}

// The status of the plugin that is the hub's off-site backup target, as
// backup-target.json in the setup store's directory holds it (plugin_ops_backup.cc).
struct BackupTargetStatus {
  std::string Target;  // where the plugin stores, in its own words
  std::string Plugin;  // the plugin of the last report
  std::string LastOutcome;  // VERIFIED, FAILED or UNCERTAIN
  std::string LastFile;
  base::Time LastAt;
  base::Time LastSuccess;  // zero until a report ends VERIFIED
  base::Time LastFailure;  // zero until a report ends FAILED
  std::string Detail;      // omitted when empty
  std::int64_t Bytes = 0;       // omitted when 0
  std::int64_t DurationMs = 0;  // omitted when 0
  std::optional<std::vector<std::string>> Remote;  // null until a report gives a list
};
void jsonFields(base::JsonRecord& r, BackupTargetStatus& x);
// The record of backup-target.json; the empty record when it is missing or unreadable.
BackupTargetStatus readBackupTarget(Server& s);

// The spatial automations when they run (built and enabled); null otherwise.
live::Automations* runningRules(Server& s);

// Registrars of the Plugin API's handler table, each in its own plugin_ops_*.cc.
void backupTargetOps(Server& s, OpTable& t);  // a plugin as the off-site backup target
void backupOps(Server& s, OpTable& t);        // the state of the hub's backups, a backup now
void whatIfOps(Server& s, OpTable& t);        // what the hub's own rules would do
void templateOps(Server& s, OpTable& t);      // automation templates

// The registrars of the operations by which plugins offer the spatial rules conditions
// (plugin_ops_conditions.cc) and actions (plugin_ops_action_offers.cc).
void conditionOps(Server& s, OpTable& t);
void actionOfferOps(Server& s, OpTable& t);

// The registrars of the home operations (plugin_ops_home.cc: context.get, notify.push,
// center.record) and of the first-party ones (plugin_ops_firstparty.cc: fp.snapshot,
// fp.wait, fp.perf); their places in the handler table are kRegistrars'.
void homeOps(Server& s, OpTable& t);
void firstPartyOps(Server& s, OpTable& t);

// Stores a plugin's attention item (at most 10 keys a plugin, 30 accepted updates an
// hour) and saves all items (savePluginAttention); the stored item, or a refusal.
base::Result<PluginAttention> putPluginAttention(Server& s, const plugins::Session& session, PluginAttention item);

// Registrars of the handler table (pluginapi.h), each in its own plugin_ops_*.cc.
void overlayOps(Server& s, OpTable& t);  // world overlays (plugin_ops_overlay.cc)
// The developer operations developer.plugins, .tools, .flags, .ops and .inject
// (plugin_ops_developer.cc).
void developerOps(Server& s, OpTable& t);
// The tool list of developer.tools: the assistant's base tools (source "plugin" for a
// name beginning "plugin_", else "core"), the plugins' skill tools (always "plugin"),
// then the home network tools ("plugin" or "network" by the same rule).
base::Json developerTools(const std::vector<AiTool>& base, const std::vector<AiTool>& plugin,
                          const std::vector<AiTool>& network);

// The network family (plugin_ops_network.cc: network.publish, .topology, .summary,
// .client, .selfEndpoints) and the infrastructure board's (plugin_ops_infrastructure.cc:
// infrastructure.report, .status).
void networkOps(Server& s, OpTable& t);
void infraOps(Server& s, OpTable& t);
// Matches every unconfirmed client's host names against the home devices' names: one
// match is LIKELY with it as the suggestion, more AMBIGUOUS, none UNKNOWN; saves.
void suggestNetworkBindings(Server& s);

}  // namespace tarvel::api
