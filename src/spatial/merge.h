// Merging one room's detection (a scan or a photo reading) into the spatial model. A
// detection never overrides what the owner confirmed: confirmed rooms keep their geometry
// and openings, confirmed objects are never replaced or moved, and a room the detection
// grows pushes the unconfirmed rooms it now covers down (+y) out of its way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "spatial/model.h"

namespace tarvel::spatial {

struct MergeCounts {
  std::int64_t Added = 0;      // detected objects that got a new id
  std::int64_t KeptYours = 0;  // detected objects left out in favour of existing ones
  std::int64_t Updated = 0;    // detected objects that took over an existing object's id
};

// Merges det into model as the room det.RoomID with source det.Source, at now. A stored
// room of that id without a single outline point cannot be placed: the error is
// returned (code "no_outline") and the model is left as it was.
base::Result<MergeCounts> MergeDetection(HomeSpatialModel& model, const SpatialDetection& det, base::Time now);

// The box (min x, min y, max x, max y) of the room's outline; +inf, +inf, -inf, -inf for
// an empty outline.
struct Box {
  double MinX, MinY, MaxX, MaxY;
};
Box RoomBox(const SpatialRoom& room);

// Moves every unconfirmed room other than roomID down (+y), with its openings and
// objects, until it overlaps none of the fixed rooms (roomID, the confirmed rooms and the
// rooms already placed) by more than 0.01 m on both axes; at most 100 passes a room.
void MakeSpace(HomeSpatialModel& model, const std::string& roomID);

}  // namespace tarvel::spatial
