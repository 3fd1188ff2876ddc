// The room states view (see room_state.h) and its route handler.
#include "api/room_state.h"

#include <map>
#include <numeric>

#include "api/access.h"
#include "api/guard.h"
#include "api/home.h"
#include "api/live.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "live/engine.h"

namespace tarvel::api {
namespace {

// A detection older than this no longer says that someone is there.
constexpr auto kFreshDetection = std::chrono::hours(6);
// How far the glow moves towards the lights' own colours.
constexpr double kColourPull = 0.28;

// Arithmetic mean, or none for an empty list, so the field is then omitted from the JSON.
std::optional<double> mean(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

std::string freshness(bool connected) { return connected ? "live" : "offline"; }

// A Home Assistant climate mode in the view's words.
std::string hvacOf(std::string_view mode) {
  // Modes not listed here, such as "heat_cool", map to "auto"; an empty mode counts as "off".
  if (mode == "dry") return "drying";
  if (mode == "cool") return "cooling";
  if (mode == "heat") return "heating";
  if (mode == "fan_only") return "fan";
  if (mode == "off" || mode.empty()) return "off";
  return "auto";
}

// Types whose position or open state feeds the mean cover position.
bool isCover(std::string_view type) { return type == "blind" || type == "cover" || type == "curtain"; }

}  // namespace

// Fields marked kJsonOmitEmpty disappear when unset or empty; the counts, brightness, visual
// light, glow and freshness are always written.
void jsonFields(base::JsonRecord& r, RoomSpatialState& s) {
  r.Name("api.RoomSpatialState")
      .Field("id", s.ID)
      .Field("lightsOn", s.LightsOn)
      .Field("lightsTotal", s.LightsTotal)
      .Field("brightness", s.Brightness)
      .Field("visualLight", s.VisualLight)
      .Field("colorTempKelvin", s.ColorTempKelvin, base::kJsonOmitEmpty)
      .Field("glow", s.Glow)
      .Field("temperature", s.Temperature, base::kJsonOmitEmpty)
      .Field("targetTemperature", s.TargetTemperature, base::kJsonOmitEmpty)
      .Field("hvac", s.HVAC, base::kJsonOmitEmpty)
      .Field("presence", s.Presence, base::kJsonOmitEmpty)
      .Field("coverPosition", s.CoverPosition, base::kJsonOmitEmpty)
      .Field("unavailable", s.Unavailable)
      .Field("freshness", s.Freshness);
}

RoomSpatialState fromLive(base::Time now, const live::RoomLiveState& state,
                          const std::optional<live::RoomOccupancyBelief>& belief) {
  RoomSpatialState s;
  s.ID = state.RoomID;
  s.LightsOn = state.Lighting.On;
  s.LightsTotal = state.Lighting.Total;
  s.Brightness = state.Lighting.Brightness;
  s.VisualLight = state.Lighting.VisualLight;
  s.ColorTempKelvin = state.Lighting.ColorTempK;
  s.Glow = state.Lighting.Glow;
  s.Temperature = state.Environment.Temperature;
  s.TargetTemperature = state.Climate.Target;
  s.HVAC = state.Climate.HVAC;
  s.CoverPosition = state.CoverPosition;
  s.Unavailable = state.Unavailable;
  s.Freshness = state.Freshness;
  // A belief takes precedence over the sensors; a belief state that is neither occupied-like nor
  // empty-like reads as "unknown".
  if (!belief)
    s.Presence = live::ObservedPresence(now, state);
  else if (live::OccupiedLike(belief->State))
    s.Presence = "occupied";
  else if (live::EmptyLike(belief->State))
    s.Presence = "clear";
  else
    s.Presence = "unknown";
  return s;
}

RoomSpatialState roomSpatialState(const model::Room& room, const std::vector<model::Device>& devices,
                                  bool connected, base::Time now) {
  RoomSpatialState s;
  s.ID = room.id;
  s.Freshness = freshness(connected);
  s.Glow = live::kWarmGlow;
  std::vector<double> positions, brightness, kelvins;
  std::vector<live::RGB> colours;
  bool readings = false, fresh = false, stale = false, clear = false;

  for (const model::Device& d : devices) {
    // An offline device only counts as unavailable; its light, cover, climate and sensor readings
    // are all ignored.
    if (!d.Online) {
      ++s.Unavailable;
      continue;
    }
    const model::DeviceState& st = d.State;
    if (isCover(d.Type)) {
      // A position wins over the open flag, which counts as 100 when open and 0 when closed; a
      // cover with neither adds nothing.
      if (st.position)
        positions.push_back(*st.position);
      else if (st.open)
        positions.push_back(*st.open ? 100 : 0);
    } else if (d.Type == "light") {
      ++s.LightsTotal;
      if (st.power.value_or(false)) {
        ++s.LightsOn;
        // Brightness is in percent, scaled to 0..1 and capped at 1; a missing or zero brightness
        // counts as full, so lights at 50 % and unknown average 0.75.
        brightness.push_back(st.brightness && *st.brightness > 0 ? std::min(1.0, *st.brightness / 100) : 1.0);
        // A colour temperature wins over the HS colour; a light with neither adds to the
        // brightness only.
        if (st.colorTemperature)
          kelvins.push_back(*st.colorTemperature);
        else if (st.hsColor)
          colours.push_back(live::HSToRGB((*st.hsColor)[0], (*st.hsColor)[1]));
      }
    } else if (d.Type == "climate") {
      // Each climate device overwrites the previous one, so the later of several decides the mode
      // and the temperature.
      s.HVAC = hvacOf(st.hvacMode);
      // A device that is off sets no target, and a target set by an earlier device is then kept.
      if (s.HVAC != "off" && st.targetTemperature) s.TargetTemperature = st.targetTemperature;
      if (!room.temperature && st.temperature) s.Temperature = st.temperature;
    }
    // Occupancy and motion readings count alike; a detection is fresh when it has no change time
    // or changed less than 6 hours before now.
    for (const std::optional<bool>& reading : {st.occupancy, st.motion}) {
      if (!reading) continue;
      readings = true;
      if (!*reading)
        clear = true;
      else if (!st.lastChanged || now.Sub(*st.lastChanged) < kFreshDetection)
        fresh = true;
      else
        stale = true;
    }
  }

  // The room's own temperature overrides any climate device's reading.
  if (room.temperature) s.Temperature = room.temperature;
  if (s.LightsOn > 0) {
    // Dividing by LightsOn matches the brightness list, which gets exactly one entry per light
    // that is on.
    s.Brightness = std::accumulate(brightness.begin(), brightness.end(), 0.0) / s.LightsOn;
    s.VisualLight = live::VisualLight(s.Brightness);
    s.ColorTempKelvin = mean(kelvins);
    s.Glow = live::GlowTint(s.ColorTempKelvin);
    if (!colours.empty()) {
      live::RGB m;
      for (const live::RGB& c : colours) {
        m.R += c.R / static_cast<double>(colours.size());
        m.G += c.G / static_cast<double>(colours.size());
        m.B += c.B / static_cast<double>(colours.size());
      }
      // Each channel moves 28 % of the way from the tint to the mean HS colour; for example green
      // 0.706 moving towards 0 becomes 0.706 × 0.72 ≈ 0.508.
      s.Glow = {s.Glow.R + kColourPull * (m.R - s.Glow.R), s.Glow.G + kColourPull * (m.G - s.Glow.G),
                s.Glow.B + kColourPull * (m.B - s.Glow.B)};
    }
  }
  // Example: positions 40, 100 and 0 average to 46.67.
  s.CoverPosition = mean(positions);
  // Without readings, presence stays empty and is omitted. When disconnected, any reading gives
  // unknown; one fresh detection means occupied; clear needs a clear reading and no stale
  // detection, so stale plus clear is unknown.
  if (readings) {
    if (!connected)
      s.Presence = "unknown";
    else if (fresh)
      s.Presence = "occupied";
    else if (!stale && clear)
      s.Presence = "clear";
    else
      s.Presence = "unknown";
  }
  return s;
}

namespace {

// The live way: the engine's rooms the caller may see.
void liveRoomStates(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::Engine& e = *s.Live;
  const base::Time now = e.Now();
  // Filters the engine's rooms to those the caller's principal may see.
  RoomsVisible visible(s, principal(req));
  std::vector<RoomSpatialState> rooms;
  for (const live::RoomLiveState& state : e.RoomStates())
    if (visible(state.RoomID)) rooms.push_back(fromLive(now, state, e.Occupancy(state.RoomID)));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    // The live reply also carries source "live-world", which the model reply lacks.
    jw.Field("rooms", rooms).Field("freshness", freshness(e.Connected())).Field("source", "live-world");
    jw.EndObject();
  });
}

// The model way: the store's rooms in its order, each over its own devices.
void modelRoomStates(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto roomList = homeRooms(s);
  // A failed read of either list answers with notReady instead of a partial view.
  if (!roomList.ok()) {
    notReady(w, base::Status(roomList.error()));
    return;
  }
  auto deviceList = homeDevices(s, "", "");
  if (!deviceList.ok()) {
    notReady(w, base::Status(deviceList.error()));
    return;
  }
  const auth::Principal* p = principal(req);
  std::vector<model::Room> visibleRoomList = visibleRooms(p, std::move(*roomList), *deviceList);
  std::map<std::string, std::vector<model::Device>> byRoom;
  // Devices are grouped by room id after the visibility filter; operator[] in the loop below gives
  // a room without devices an empty list.
  for (model::Device& d : visibleDevices(p, std::move(*deviceList))) byRoom[d.Room].push_back(std::move(d));
  // Connected only when a Home Assistant client exists and reports a connection.
  const bool connected = s.ha != nullptr && s.ha->Connected();
  const base::Time now = base::Time::Now();
  std::vector<RoomSpatialState> rooms;
  rooms.reserve(visibleRoomList.size());
  for (const model::Room& r : visibleRoomList) rooms.push_back(roomSpatialState(r, byRoom[r.id], connected, now));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("rooms", rooms).Field("freshness", freshness(connected));
    jw.EndObject();
  });
}

}  // namespace

void roomStates(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The live engine is used only when it exists, both the LiveWorldV1 and UnifiedLiveState flags
  // are on and it is ready; otherwise the home model is used.
  const bool live = s.Live && s.Live->Flags().LiveWorldV1 && s.Live->Flags().UnifiedLiveState && s.Live->Ready();
  if (live)
    liveRoomStates(s, w, req);
  else
    modelRoomStates(s, w, req);
}

}  // namespace tarvel::api
