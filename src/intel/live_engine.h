// What the intelligence reads of the live home-state engine, and where it hangs its event
// handler: the engine's clock, room states, occupancy beliefs, observations, raw states,
// room names and rooms of entities, devices and integrations of entities, the devices of
// a rule's action target, and the home mode of the home controls. The readers added
// after the first ones answer nothing unless an adapter gives them.
//
// The hub hands the intelligence an adapter over its live engine; tests hand it a fake
// (intel/test_support.h). Readers answer copies, as the engine's own readers do, and may
// be called while the caller holds the intelligence's lock (the intelligence's lock is
// always taken first). OnEvent registers a handler that the engine calls synchronously,
// outside its own lock, for every event its log accepted; there is no removal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "ha/records.h"
#include "live/event.h"
#include "live/home_controls.h"
#include "live/occupancy.h"
#include "live/room_state.h"
#include "live/spatial_auto.h"

namespace tarvel::intel {

class LiveEngine {
 public:
  using EventHandler = std::function<void(const live::HomeEvent&)>;

  virtual ~LiveEngine() = default;

  virtual void OnEvent(EventHandler handler) = 0;

  // The engine clock's now (the real clock in a hub, the lab's offset clock in the lab).
  virtual base::Time Now() const = 0;

  virtual std::optional<live::RoomLiveState> RoomState(std::string_view room) const = 0;
  // Sorted by room id.
  virtual std::vector<live::RoomLiveState> RoomStates() const = 0;
  virtual std::optional<live::RoomOccupancyBelief> Occupancy(std::string_view room) const = 0;
  // Sorted by room id.
  virtual std::vector<live::RoomOccupancyBelief> Occupancies() const = 0;
  // The observations of a room's entities (of every entity for ""), sorted by entity id.
  virtual std::vector<live::Observation> Observations(std::string_view room) const = 0;
  // The last raw Home Assistant state of an entity.
  virtual std::optional<ha::State> RawState(std::string_view entity) const = 0;
  // The entity's room id; "" when none.
  virtual std::string RoomOf(std::string_view entity) const = 0;
  // The room's display name, or the id itself when no name is known.
  virtual std::string RoomName(std::string_view room) const = 0;
  // The ids of every room with a display name, sorted.
  virtual std::vector<std::string> RoomIDs() const = 0;
  // Every raw state, by entity id.
  virtual std::vector<ha::State> RawStates() const { return {}; }
  // The hub device id of an entity; "" when none.
  virtual std::string DeviceOf(std::string_view) const { return ""; }
  // The integration of an entity; "" when unknown.
  virtual std::string PlatformOf(std::string_view) const { return ""; }
  // The devices a spatial rule's action target stands for (live::ResolveTarget); none
  // when it resolves to nothing.
  virtual std::vector<live::ResolvedTarget> ResolveTarget(std::string_view /*room*/, std::string_view /*deviceType*/,
                                                          std::string_view /*worldEntity*/) const {
    return {};
  }
  // The owner's preferences of the home controls; none without them.
  virtual std::vector<live::Preference> Preferences() const { return {}; }
  // The current home mode word ("home", "away", "vacation", ...) of the home controls.
  virtual std::string HomeMode() const = 0;
};

}  // namespace tarvel::intel
