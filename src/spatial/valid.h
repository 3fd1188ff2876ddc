// The checks of a whole spatial model that a client sends to replace the stored one.
// Each check answers true or false; ValidSpatial and ValidSpatialObjectExtras also
// normalise as they go (colours lower-cased, a finish cleaned, a source other than
// "twin" cleared, an alignment out of range dropped), so a false leaves the model partly
// normalised and it must not be used.
#pragma once

#include <string_view>

#include "spatial/model.h"

namespace tarvel::spatial {

// 1 to 80 ASCII letters, digits or hyphens: the id of a stored mesh.
bool IsMeshID(std::string_view id);

// "merge", "keepSeparate", "split", "splitWall", "rotateWall", "splitAtCrossing".
bool IsWorldEditOp(std::string_view op);

// The optional parts of one object or library item.
bool ValidSpatialObjectExtras(SpatialObject& o);

// The whole model: counts, rooms, walls, objects and library items.
bool ValidSpatial(HomeSpatialModel& m);

// Every pending world edit has an id, a known op and 1 to 50 ids.
bool WorldEditsValid(const HomeSpatialModel& m);
inline constexpr std::size_t kMaxWorldEdits = 100;

}  // namespace tarvel::spatial
