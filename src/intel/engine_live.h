// The hub's live engine as the intelligence reads it: every reader forwards to the
// engine, and the home mode comes from the home controls the engine keeps ("home" while
// it keeps none).
#pragma once

#include <memory>

#include "intel/live_engine.h"
#include "live/engine.h"

namespace tarvel::intel {

// Holds the engine through shared ownership, so the engine stays alive at least as long as this
// object; every override below either forwards or is defined in engine_live.cc.
class EngineLive final : public LiveEngine {
 public:
  explicit EngineLive(std::shared_ptr<live::Engine> engine);

  // The handler is moved into the engine; this object keeps no copy of it.
  void OnEvent(EventHandler handler) override { e_->OnEvent(std::move(handler)); }
  base::Time Now() const override { return e_->Now(); }
  std::optional<live::RoomLiveState> RoomState(std::string_view room) const override { return e_->RoomState(room); }
  std::vector<live::RoomLiveState> RoomStates() const override { return e_->RoomStates(); }
  std::optional<live::RoomOccupancyBelief> Occupancy(std::string_view room) const override {
    return e_->Occupancy(room);
  }
  std::vector<live::RoomOccupancyBelief> Occupancies() const override { return e_->Occupancies(); }
  std::vector<live::Observation> Observations(std::string_view room) const override {
    return e_->Observations(room);
  }
  // Builds a std::string from the view for the engine's call.
  std::optional<ha::State> RawState(std::string_view entity) const override { return e_->RawState(std::string(entity)); }
  std::string RoomOf(std::string_view entity) const override { return e_->RoomOf(entity); }
  std::string RoomName(std::string_view room) const override { return e_->RoomName(room); }
  std::vector<std::string> RoomIDs() const override { return e_->RoomIDs(); }
  std::vector<ha::State> RawStates() const override { return e_->RawStates(); }
  // Only the first element of the engine's pair; DeviceNameOf returns the second.
  std::string DeviceOf(std::string_view entity) const override { return e_->DeviceOf(entity).first; }
  std::string PlatformOf(std::string_view entity) const override { return e_->PlatformOf(entity); }
  std::vector<live::ResolvedTarget> ResolveTarget(std::string_view room, std::string_view deviceType,
                                                  std::string_view worldEntity) const override;
  std::vector<live::Preference> Preferences() const override;
  std::string HomeMode() const override;
  live::HomeMode Mode() const override;
  std::vector<live::HomeEvent> Events(const live::EventQuery& q) const override;
  bool Connected() const override { return e_->Connected(); }
  std::vector<live::WorldDeviceBinding> Bindings() const override;
  std::vector<live::HealthIssue> HealthIssues() const override;
  std::string DeviceNameOf(std::string_view entity) const override;
  std::vector<live::DeviceIdentity> Identities() const override;
  std::uint64_t LiveRevision() const override { return e_->LiveRevision(); }
  // The same pointer the other readers check; it may be null while the engine keeps no controls,
  // so callers must test it.
  std::shared_ptr<live::HomeControls> Controls() const override { return e_->controls(); }
  // The hypothetical state map is passed through unchanged.
  std::vector<live::RoomLiveState> PreviewRooms(const std::map<std::string, ha::State>& hypothetical) const override {
    return e_->PreviewRooms(hypothetical);
  }
  std::optional<live::Observation> Observation(std::string_view entity) const override {
    return e_->Observation(entity);
  }
  std::vector<live::WorldEntity> WorldEntities() const override;
  std::optional<live::WorldEntity> WorldEntity(std::string_view id) const override;
  std::optional<live::WorldDeviceBinding> WorldBinding(std::string_view id) const override;
  std::pair<std::int64_t, std::int64_t> WorldRevisions() const override;
  bool IdentityKnown(std::string_view ref) const override;

 private:
  // Set once in the constructor and never reseated; every reader dereferences it without a check,
  // so the constructor must be given a non-null engine.
  const std::shared_ptr<live::Engine> e_;
  // Built from e_ in the constructor and read only by ResolveTarget; it must stay declared after
  // e_, since its initialiser reads e_.
  const live::RuleHomePtr home_;
};

}  // namespace tarvel::intel
