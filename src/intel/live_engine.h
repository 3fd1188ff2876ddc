// What the intelligence reads of the live home-state engine, and where it hangs its event
// handler: the engine's clock, room states, occupancy beliefs, observations, raw states,
// room names and rooms of entities, devices and integrations of entities, the devices of
// a rule's action target, the home mode of the home controls, and the world's modelled
// objects and bindings with the device identities. The readers added
// after the first ones answer nothing unless an adapter gives them.
//
// The hub hands the intelligence an adapter over its live engine; tests hand it a fake
// (intel/test_support.h). Readers answer copies, as the engine's own readers do, and may
// be called while the caller holds the intelligence's lock (the intelligence's lock is
// always taken first). OnEvent registers a handler that the engine calls synchronously,
// outside its own lock, for every event its log accepted; there is no removal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "ha/records.h"
#include "live/event.h"
#include "live/event_store.h"
#include "live/health.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/occupancy.h"
#include "live/room_state.h"
#include "live/spatial_auto.h"
#include "live/world.h"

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

  // What the views read besides; an engine that keeps none of it answers the defaults.
  // The whole home mode of the home controls (the mode word alone without them).
  virtual live::HomeMode Mode() const {
    live::HomeMode m;
    m.Mode = HomeMode();
    return m;
  }
  // The in-memory event log, newest first.
  virtual std::vector<live::HomeEvent> Events(const live::EventQuery&) const { return {}; }
  // Whether the Home Assistant connection is up.
  virtual bool Connected() const { return true; }
  // The world device bindings, sorted by world entity id.
  virtual std::vector<live::WorldDeviceBinding> Bindings() const { return {}; }
  // The issues of the live health check.
  virtual std::vector<live::HealthIssue> HealthIssues() const { return {}; }
  // The name of the device the entity belongs to; "" when none.
  virtual std::string DeviceNameOf(std::string_view) const { return ""; }
  // Every device identity, sorted by id.
  virtual std::vector<live::DeviceIdentity> Identities() const { return {}; }
  // The engine's live revision counter.
  virtual std::uint64_t LiveRevision() const { return 0; }
  // The home controls; none while the engine keeps none.
  virtual std::shared_ptr<live::HomeControls> Controls() const { return nullptr; }
  // The room live states that the hypothetical states (by entity id) would give, as
  // live::Engine::PreviewRooms computes them, changing nothing.
  virtual std::vector<live::RoomLiveState> PreviewRooms(const std::map<std::string, ha::State>& /*hypothetical*/) const {
    return {};
  }

  // What the zones and the relation graph read of the live world.
  // The observation of one entity; none when the engine holds none.
  virtual std::optional<live::Observation> Observation(std::string_view entity) const {
    for (live::Observation& o : Observations(""))
      if (o.EntityID == entity) return std::move(o);
    return std::nullopt;
  }
  // The world's projected entities of every room, sorted by id.
  virtual std::vector<live::WorldEntity> WorldEntities() const { return {}; }
  // One projected entity; none when the world has no such entity.
  virtual std::optional<live::WorldEntity> WorldEntity(std::string_view id) const {
    for (live::WorldEntity& e : WorldEntities())
      if (e.ID == id) return std::move(e);
    return std::nullopt;
  }
  // The binding of a world entity; none while the world's device bindings are off.
  virtual std::optional<live::WorldDeviceBinding> WorldBinding(std::string_view) const { return std::nullopt; }
  // The world's revisions: the spatial model's last projected one, then the bindings'.
  virtual std::pair<std::int64_t, std::int64_t> WorldRevisions() const { return {0, 0}; }
  // Whether a reference (a device identity id, an entity id, a Home Assistant device id
  // or an alias) leads to a device identity; looking does not count as a failed lookup.
  virtual bool IdentityKnown(std::string_view) const { return false; }
};

}  // namespace tarvel::intel
