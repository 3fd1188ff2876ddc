// What plugins see of the home's semantic events: the coarse class of an event type, the
// reduced form of an event that a plugin receives (no entity ids, evidence, strength or
// payload beyond a few keys), and the fan-out that pushes each live event into the inbox
// of every running plugin with code that subscribed to its class.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::live {
struct HomeEvent;
}
namespace tarvel::plugins {
class Manager;
}

namespace tarvel::api {

// "occupancy", "door", "environment", "automation", "action", "mode", "safety",
// "network", "plugin" or "device", decided from the type alone (the first row that
// matches wins).
std::string_view eventClass(std::string_view type);

// {"id", "type", "class", "at", "room", "source"}, then "devices" when showDevices and
// the event names any, then "data" with those of the payload keys cause, state, from,
// to, metric, value, outcome, rule and mode that the payload holds (null stays null).
base::Json pluginEventDTO(bool showDevices, const live::HomeEvent& ev);

// Pushes ev, as an inbox message of kind "event", to every running plugin with code
// that holds "events.subscribe" and lists the event's class under `events`; "devices"
// only for those that hold "device.read". A resync event more than 10 seconds older
// than liveNow reaches none. Takes no lock of its own and never blocks.
void fanOutPluginEvent(plugins::Manager* m, base::Time liveNow, const live::HomeEvent& ev);

}  // namespace tarvel::api
