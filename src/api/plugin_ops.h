// What the Plugin API's operation families share with each other and with the rest of
// the hub: the classes and the reduced form of home events as plugins see them, the
// device capability vocabulary and the capability match of rooms, the device, state and
// room records, plugin attention items and published context values.
//
// Thread-safe: everything reads copies from the thread-safe readers of the store, the
// live engine and the plugin host state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plugin_host.h"
#include "base/json.h"
#include "base/result.h"
#include "intel/attention.h"
#include "live/event.h"
#include "model/device.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

// The class of an event type: occupancy, door, environment, automation, action, mode,
// safety, network, plugin or device (the first rule that matches).
std::string eventClass(std::string_view type);
// The event as plugins see it: id, type, class, at, room, source, devices (when shown
// and not empty) and data (the payload's cause, state, from, to, metric, value, outcome,
// rule and mode that are present).
base::Json pluginEventDTO(bool showDevices, const live::HomeEvent& e);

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

// Stores a plugin's attention item (at most 10 keys a plugin, 30 accepted updates an
// hour) and saves all items; the stored item, or a refusal.
base::Result<PluginAttention> putPluginAttention(Server& s, const plugins::Session& session, PluginAttention item);
// Writes every plugin's attention items to attention.json in the plugin directory.
void savePluginAttention(Server& s);
// Reads them back at start.
void loadPluginAttention(Server& s);
// The items of the installed plugins that hold notification.send, for the owner's
// attention feed: key "plugin:ID:KEY", kind "plugin", the device as subject.
std::vector<intel::AttentionItem> pluginAttentionItems(Server& s);

// The value last published for a context kind: (value, whether fresh), or none.
std::optional<std::pair<PublishedContext, bool>> pluginDataSource(Server& s, std::string_view kind);

}  // namespace tarvel::api
