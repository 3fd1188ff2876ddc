// Room live state: the one summary of a room that every consumer reads (lights on and
// how bright the room looks, with a colour for drawing it; the climate mode and target;
// mean temperature, humidity and light level; mean cover position; open doors and
// windows; the presence-relevant observations; how many entities are unavailable;
// whether the data is live). ComputeRoom builds it from the typed observations of one
// room; the engine recomputes a room on every state change of one of its entities and
// every room when a snapshot is installed or the connection changes. ObservedPresence
// reduces the presence observations to one word; VisualLight, GlowTint and HSToRGB
// compute the colours.
//
// Every function here is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "live/observation.h"

namespace tarvel::live {

struct RGB {
  double R = 0;
  double G = 0;
  double B = 0;
};
void jsonFields(base::JsonRecord& r, RGB& c);

struct Lighting {
  int On = 0;              // usable lights that are on
  int Total = 0;           // usable lights
  double Brightness = 0;   // 0 to 1
  double VisualLight = 0;  // 0 to 1
  std::optional<double> ColorTempK;
  RGB Glow;
};
void jsonFields(base::JsonRecord& r, Lighting& l);

struct Climate {
  std::string HVAC;  // "heating", "cooling", "drying", "fan", "auto" or "off"; "" for none
  std::optional<double> Target;
};
void jsonFields(base::JsonRecord& r, Climate& c);

struct Environment {
  std::optional<double> Temperature;
  std::optional<double> Humidity;
  std::optional<double> Illuminance;
};
void jsonFields(base::JsonRecord& r, Environment& e);

struct Access {
  int OpenDoors = 0;
  int OpenWindows = 0;
};
void jsonFields(base::JsonRecord& r, Access& a);

struct RoomLiveState {
  std::string RoomID;
  base::Time At;  // when it was computed, on the engine's clock
  live::Lighting Lighting;
  live::Climate Climate;
  live::Environment Environment;
  std::optional<double> CoverPosition;  // mean position of the room's covers
  live::Access Access;
  std::vector<Observation> Presence;  // door, motion and presence observations by entity id; never absent
  int Unavailable = 0;                // observations whose quality is "unavailable"
  std::string Freshness;              // "live", or "offline" while Home Assistant is disconnected
};
void jsonFields(base::JsonRecord& r, RoomLiveState& s);

// The glow colours: warm at 2200 K and below, cool at 5500 K and above.
inline constexpr RGB kWarmGlow{1.0, 0.706, 0.353};
inline constexpr RGB kCoolGlow{1.0, 0.93, 0.84};

// The live state of a room from its observations, in the order given.
RoomLiveState ComputeRoom(std::string_view room, const std::vector<Observation>& obs, bool connected,
                          base::Time now);

// "occupied" (a fresh detection of a motion or presence sensor, under six hours old),
// "clear", "unknown" (offline, or a sensor unusable or detecting for six hours or more),
// or "" when the room has no motion or presence observation.
std::string ObservedPresence(base::Time now, const RoomLiveState& state);

// How lit a room looks at a brightness: 0 when off, else 0.18 + 0.82 × √min(1, x).
double VisualLight(double brightness);
// The glow of a colour temperature: warm without one, else between warm and cool.
RGB GlowTint(std::optional<double> kelvin);
// A hue (degrees) and saturation (percent) at full brightness as red, green and blue.
RGB HSToRGB(double hue, double saturation);

}  // namespace tarvel::live
