// The room states view, GET /api/v1/room-states: one compact drawing state per room for
// the app (lights on, how bright and in what colour the room glows, temperature and
// target, climate mode, whether someone is there, the mean cover position, unavailable
// devices, whether the data is live). With the live engine running with unified live
// state it is built from the engine's room live states and occupancy beliefs (fromLive);
// otherwise it is computed from the home model's devices (roomSpatialState). Both ways
// fill the same record, and guests see only their rooms either way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "live/occupancy.h"
#include "live/room_state.h"
#include "model/device.h"

namespace tarvel::api {

struct RoomSpatialState {
  std::string ID;
  int LightsOn = 0;
  int LightsTotal = 0;
  double Brightness = 0;   // mean brightness of the lights that are on, 0 to 1
  double VisualLight = 0;  // how lit the room looks, 0 to 1
  std::optional<double> ColorTempKelvin;
  live::RGB Glow;  // the colour to tint the room with
  std::optional<double> Temperature;
  std::optional<double> TargetTemperature;
  std::string HVAC;      // "heating", "cooling", "drying", "fan", "auto", "off" or ""
  std::string Presence;  // "occupied", "clear", "unknown" or ""
  std::optional<double> CoverPosition;
  int Unavailable = 0;
  std::string Freshness;  // "live" or "offline"
};
void jsonFields(base::JsonRecord& r, RoomSpatialState& s);

// A room's drawing state from its live state and, when it has one, its occupancy
// belief (without one, the presence its sensors show at now).
RoomSpatialState fromLive(base::Time now, const live::RoomLiveState& state,
                          const std::optional<live::RoomOccupancyBelief>& belief);

// A room's drawing state from the home model: the room and its devices, whether Home
// Assistant is connected, and now (which decides whether a detection is fresh).
RoomSpatialState roomSpatialState(const model::Room& room, const std::vector<model::Device>& devices,
                                  bool connected, base::Time now);

}  // namespace tarvel::api
