// What the Plugin API's operation families share with each other and with the rest of
// the hub: the device capability vocabulary and the capability match of rooms, the
// device, state and room records, and the storing of plugin attention items.
//
// Thread-safe: everything reads copies from the thread-safe readers of the store, the
// live engine and the plugin host state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plugin_attention.h"
#include "api/plugin_events.h"
#include "api/plugin_host.h"
#include "api/pluginapi.h"
#include "base/json.h"
#include "base/result.h"
#include "intel/attention.h"
#include "live/event.h"
#include "model/device.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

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

// The registrars of the operations by which plugins offer the spatial rules conditions
// (plugin_ops_conditions.cc) and actions (plugin_ops_action_offers.cc).
void conditionOps(Server& s, OpTable& t);
void actionOfferOps(Server& s, OpTable& t);

// Stores a plugin's attention item (at most 10 keys a plugin, 30 accepted updates an
// hour) and saves all items (savePluginAttention); the stored item, or a refusal.
base::Result<PluginAttention> putPluginAttention(Server& s, const plugins::Session& session, PluginAttention item);

// Registrars of the handler table (pluginapi.h), each in its own plugin_ops_*.cc.
void overlayOps(Server& s, OpTable& t);  // world overlays (plugin_ops_overlay.cc)

}  // namespace tarvel::api
