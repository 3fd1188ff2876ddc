/*
 * Classifies home event types by substring, shapes the reduced JSON that a plugin receives, and
 * pushes each live event to subscribing plugin sessions. fanOutPluginEvent first drops stale
 * resync events and computes the class once. For each session it then checks the subscription
 * permission, the manifest's event list and the runtime kind before pushing pluginEventDTO's
 * output. The devices member of that output depends on the session's device.read permission.
 */
#include "api/pluginapi/plugin_events.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "live/event.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// Matches a part anywhere in the type, case-sensitively, so "door_opened" matches nothing.
bool containsAny(std::string_view type, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return type.find(p) != std::string_view::npos; });
}

bool beginsWithAny(std::string_view type, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return type.starts_with(p); });
}

// The payload keys a plugin is shown, in the order they are copied.
constexpr std::array<std::string_view, 9> kShownPayload = {"cause", "state",   "from", "to",  "metric",
                                                           "value", "outcome", "rule", "mode"};

// A resync event observed more than 10 s before liveNow is dropped. One exactly 10 s old is still
// sent.
constexpr auto kFreshResync = std::chrono::seconds(10);

}  // namespace

std::string_view eventClass(std::string_view type) {
  // Row order decides overlaps: "LEFT" is a substring match here, so DOOR_LEFT_OPEN is occupancy,
  // not door.
  if (containsAny(type, {"OCCUP", "PRESENCE", "MOTION", "ROOM_EMPTY", "BECAME_EMPTY", "VACANT", "ARRIV", "LEFT"}))
    return "occupancy";
  if (containsAny(type, {"DOOR", "WINDOW"})) return "door";
  if (containsAny(type, {"TEMPERATURE", "HUMID", "ILLUM", "ENV", "SHOWER"})) return "environment";
  if (containsAny(type, {"AUTOMATION"})) return "automation";
  if (containsAny(type, {"ACTION"})) return "action";
  if (containsAny(type, {"MODE"})) return "mode";
  if (containsAny(type, {"SMOKE", "LEAK", "ALARM", "SAFETY"})) return "safety";
  // Network prefixes match only at the start, so DEVICE_NETWORK_LOST falls through to device.
  if (beginsWithAny(type, {"NETWORK", "WAN", "AP_", "CLIENT_"})) return "network";
  if (type.starts_with("PLUGIN")) return "plugin";
  return "device";
}

base::Json pluginEventDTO(bool showDevices, const live::HomeEvent& ev) {
  base::Json out = base::Json::Object();
  out.Set("id", ev.ID);
  out.Set("type", ev.Type);
  out.Set("class", std::string(eventClass(ev.Type)));
  out.Set("at", base::FormatRFC3339Nano(ev.At));
  out.Set("room", ev.RoomID);
  out.Set("source", ev.Source);
  if (showDevices && !ev.DeviceIDs.empty()) {
    base::Json devices = base::Json::Array();
    for (const std::string& d : ev.DeviceIDs) devices.Push(d);
    out.Set("devices", std::move(devices));
  }
  base::Json data = base::Json::Object();
  for (std::string_view key : kShownPayload)
    if (auto it = ev.Payload.find(std::string(key)); it != ev.Payload.end()) data.Set(key, it->second);
  // data is left out entirely when the payload holds none of the shown keys.
  if (!data.empty()) out.Set("data", std::move(data));
  return out;
}

void fanOutPluginEvent(plugins::Manager* m, base::Time liveNow, const live::HomeEvent& ev) {
  if (m == nullptr) return;
  // Only a boolean true counts as resync. false or the string "true" are sent regardless of age.
  if (auto resync = ev.Payload.find("resync");
      resync != ev.Payload.end() && resync->second.is_bool() && resync->second.bool_value() &&
      liveNow.Sub(ev.At) > kFreshResync)
    return;
  const std::string_view cls = eventClass(ev.Type);
  for (const plugins::SessionPtr& s : m->Sessions()) {
    if (!s->Can("events.subscribe")) continue;
    const std::vector<std::string>& wanted = s->Manifest().Events;
    if (std::find(wanted.begin(), wanted.end(), cls) == wanted.end()) continue;
    const std::string& kind = s->Manifest().Runtime.Kind;
    // Only process and wasm runtimes are pushed to, so a declarative plugin receives nothing.
    if (kind != "process" && kind != "wasm") continue;
    // The event id goes to Push, and the test shows that pushing the same id twice queues it once.
    s->Push(ev.ID, "event", ev.At, pluginEventDTO(s->Can("device.read"), ev));
  }
}

}  // namespace tarvel::api
