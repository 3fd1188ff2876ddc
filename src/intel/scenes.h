// The scene planner: what a Home Assistant scene would change before it runs. PlanScene
// compares each target of the scene's configuration with the entity's live state,
// marks the entities that would change with the service call that makes the change,
// previews the rooms' live state as it would be afterwards and warns where the owner's
// never-automate marks or a room-empty rule stand in the way. Nothing is changed.
//
// The caller reads the targets from the scene's configuration (api/scenes.h); when it
// could not, it says the targets are unknown and the plan only lists the devices.
//
// PlanScene reads the live engine (which guards itself) and calls the rules supplier;
// it takes no lock of its own, so it may run on any thread, but never under the
// intelligence's lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/suggestions.h"
#include "live/room_state.h"
#include "live/verify.h"

namespace tarvel::intel {

// One entity of a scene as its configuration sets it.
struct SceneTarget {
  std::string Entity;                      // "entity"
  std::string State;                       // "state", left out when empty
  std::map<std::string, base::Json> Attrs;  // "attrs", left out when empty
};
void jsonFields(base::JsonRecord& r, SceneTarget& t);

inline constexpr const char kStepPlanned[] = "planned";
inline constexpr const char kStepUnchanged[] = "unchanged";
inline constexpr const char kStepUnavailable[] = "unavailable";
inline constexpr const char kStepUnknownTarget[] = "unknown_target";

struct SceneStep {
  std::string Entity;                 // "entity"
  std::string Name;                   // "name": the friendly name, else the entity id
  std::string Room;                   // "room", left out when empty
  std::string RoomName;               // "roomName", left out when empty
  std::string WorldEntity;            // "worldEntity", left out when empty
  std::string Current;                // "current": describe of the live state
  std::string Preview;                // "preview": describe of the target
  bool Change = false;                // "change"
  std::string Status;                 // "status": one of kStep*
  std::optional<live::Call> Call;     // "call": planned steps only
};
void jsonFields(base::JsonRecord& r, SceneStep& s);

struct RoomPreview {
  std::string Room;               // "room"
  std::string Name;               // "name"
  live::RoomLiveState Current;    // "current"
  live::RoomLiveState Preview;    // "preview"
};
void jsonFields(base::JsonRecord& r, RoomPreview& p);

struct ScenePlan {
  std::string Scene;                     // "scene"
  std::string Name;                      // "name"
  base::Time At;                         // "at": the live clock's now
  std::vector<SceneStep> Steps;          // "steps": by room id, then entity id
  std::vector<RoomPreview> Rooms;        // "rooms"
  std::vector<std::string> Unavailable;  // "unavailable": in target order
  std::vector<std::string> Warnings;     // "warnings"
  bool KnownTargets = false;             // "knownTargets"
};
void jsonFields(base::JsonRecord& r, ScenePlan& p);

// A short text of a state: the state, then " N%" of the brightness of an "on" light,
// " N%" of current_position (else position) and " N.N°C" of temperature. Attributes
// that are not numbers are ignored.
std::string describe(std::string_view state, const std::map<std::string, base::Json>& attrs);

// The service call that brings the entity to the target state; none when no call does.
std::optional<live::Call> callFor(const std::string& entityID, std::string_view state,
                                  const std::map<std::string, base::Json>& attrs);

// The plan of a scene over the live engine; rules, when set, supplies the spatial rules
// for the room-empty warnings.
ScenePlan PlanScene(const LiveEngine& live, const RulesSupplier& rules, const std::string& sceneID,
                    const std::string& name, const std::vector<SceneTarget>& targets, bool known);

}  // namespace tarvel::intel
