#include "api/home_context.h"

#include "api/server.h"
#include "live/engine.h"
#include "live/home_controls.h"

namespace tarvel::api {

base::Json homeContext(Server& s, const std::string& roomID, const base::Time& /*now*/) {
  base::Json doc = base::Json::Object();
  doc.Set("schema", kContextSchema);
  if (s.Live == nullptr) return doc;
  std::shared_ptr<live::HomeControls> controls = s.Live->controls();
  doc.Set("home_mode", controls ? controls->Mode().Mode : std::string("home"));
  if (roomID.empty()) return doc;
  doc.Set("room_id", roomID);
  doc.Set("room", s.Live->RoomName(roomID));
  if (std::optional<live::RoomOccupancyBelief> b = s.Live->Occupancy(roomID)) {
    if (b->State == "occupied" || b->State == "likely_occupied") doc.Set("occupied", true);
    if (b->State == "empty" || b->State == "likely_empty") doc.Set("occupied", false);
  }
  return doc;
}

}  // namespace tarvel::api
