#include "api/home_context.h"

#include <algorithm>

#include "api/server.h"
#include "live/engine.h"
#include "live/home_controls.h"

namespace tarvel::api {

base::Json homeContext(Server& s, const std::string& roomID, const base::Time& now) {
  // Every key here is read as the engine holds it now; the time is for keys that depend
  // on the hour (a tariff's price band, a predicted arrival).
  (void)now;
  base::Json doc = base::Json::Object();
  doc.Set("schema", kContextSchema);
  const std::shared_ptr<live::Engine> engine = s.Live;
  if (engine == nullptr) return doc;
  if (std::shared_ptr<live::HomeControls> controls = engine->controls()) doc.Set("home_mode", controls->Mode().Mode);
  if (roomID.empty()) return doc;
  doc.Set("room_id", roomID);
  doc.Set("room", engine->RoomName(roomID));
  const std::vector<live::Observation> obs = engine->Observations(roomID);
  const bool hasWindow =
      std::any_of(obs.begin(), obs.end(), [](const live::Observation& o) { return o.Kind == "window"; });
  if (std::optional<live::RoomLiveState> state = engine->RoomState(roomID)) {
    if (hasWindow) doc.Set("window_open", state->Access.OpenWindows > 0);
    if (!state->Climate.HVAC.empty()) doc.Set("hvac", state->Climate.HVAC);
  }
  if (std::optional<live::RoomOccupancyBelief> belief = engine->Occupancy(roomID)) {
    const std::string& st = belief->State;
    if (st == "occupied" || st == "likely_occupied") doc.Set("occupied", true);
    if (st == "empty" || st == "likely_empty") doc.Set("occupied", false);
  }
  return doc;
}

}  // namespace tarvel::api
