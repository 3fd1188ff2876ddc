// The live engine as the spatial rules' home (RuleHome): its clock, rooms, occupancy,
// observations and raw states, its device identities and world bindings, its home
// controls, its event path and its log.
#pragma once

#include "live/engine.h"
#include "live/spatial_auto.h"

namespace tarvel::live {

// A RuleHome over the engine, which it keeps alive.
RuleHomePtr EngineHome(EnginePtr engine);

}  // namespace tarvel::live
