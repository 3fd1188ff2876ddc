// Typed observations: Home Assistant reports every entity as a free-form state text and a
// map of attributes; the live engine turns each state of a kind it knows into an
// Observation with one of twelve kinds, a quality and the few typed values the hub
// reasons with. Entities of any other kind are not observed at all.
//
// Observations feed the room live state (room_state.h), occupancy (occupancy.h) and the
// observation events (event.h), and are served as they are on the live routes. Every
// function here is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::ha {
struct State;
}

namespace tarvel::live {

// Kinds of observed entities.
inline constexpr std::string_view kKindLight = "light";
inline constexpr std::string_view kKindSwitch = "switch";
inline constexpr std::string_view kKindCover = "cover";
inline constexpr std::string_view kKindClimate = "climate";
inline constexpr std::string_view kKindMedia = "media";
inline constexpr std::string_view kKindPresence = "presence";
inline constexpr std::string_view kKindMotion = "motion";
inline constexpr std::string_view kKindDoor = "door";
inline constexpr std::string_view kKindWindow = "window";
inline constexpr std::string_view kKindTemperature = "temperature";
inline constexpr std::string_view kKindHumidity = "humidity";
inline constexpr std::string_view kKindIlluminance = "illuminance";

// Qualities: a usable state; no usable state (Home Assistant says "unknown", the text is
// empty or does not fit the kind); Home Assistant says "unavailable"; a sensor value not
// reported for more than three hours.
inline constexpr std::string_view kQualityOK = "ok";
inline constexpr std::string_view kQualityUnknown = "unknown";
inline constexpr std::string_view kQualityUnavailable = "unavailable";
inline constexpr std::string_view kQualityStale = "stale";

// One entity's typed state. Optional values are absent, not zero, when Home Assistant
// gives no usable value; consumers test presence.
struct Observation {
  std::string EntityID;
  std::string DeviceID;  // the hub device of the entity, set by the engine
  std::string RoomID;    // the room of the entity, set by the engine
  std::string Kind;
  std::string Quality;
  base::Time Changed;  // Home Assistant's last-changed time
  base::Time Updated;  // Home Assistant's last-updated time
  std::optional<bool> On;  // switched on, open, detected
  std::optional<double> Brightness;  // 0 to 1
  std::optional<double> ColorTempK;
  std::vector<double> HS;  // hue and saturation as Home Assistant gives them
  std::string HVAC;        // "off", "drying", "cooling", "heating", "fan" or "auto"
  std::optional<double> Target;      // climate target temperature
  std::optional<double> Current;     // climate current temperature
  std::optional<double> CurrentHum;  // climate current humidity
  std::optional<double> Position;    // cover: 0 closed to 100 open
  std::optional<double> Value;       // sensor reading
  std::string Unit;                  // unit of the reading as Home Assistant gives it
};
void jsonFields(base::JsonRecord& r, Observation& o);

// An attribute value as a number: a JSON number as the nearest double; a text that is a
// decimal number in full ("21.5", "-3", "1e3", "+2"); nothing for every other value,
// for texts with anything around the number and for values beyond the double range.
std::optional<double> num(const base::Json& v);

// The kind of an entity from its domain (the entity id before the first ".") and its
// attribute "device_class"; none for entities the engine does not observe.
std::optional<std::string> KindOf(const ha::State& s);

// The observation of a state at now (now decides whether a sensor reading is stale);
// none exactly when KindOf gives no kind. DeviceID and RoomID are left empty.
std::optional<Observation> Observe(base::Time now, const ha::State& s);

}  // namespace tarvel::live
