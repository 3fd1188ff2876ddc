/*
 * Adapts a shared live::Engine to the LiveEngine interface the intelligence reads. Most readers
 * forward straight to the engine or to one of its stores (controls, event store, world, identity
 * registry), and a few add a fallback or reshape the result. The rule home used by ResolveTarget
 * is built once, in the constructor, from the same engine.
 */
#include "intel/engine_live.h"

#include "live/engine_home.h"
#include <algorithm>

#include "live/event_store.h"
#include "live/health.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/world.h"

namespace tarvel::intel {

// Relies on e_ being declared before home_, so e_ already holds the engine when EngineHome
// receives it.
EngineLive::EngineLive(std::shared_ptr<live::Engine> engine) : e_(std::move(engine)), home_(live::EngineHome(e_)) {}

std::vector<live::ResolvedTarget> EngineLive::ResolveTarget(std::string_view room, std::string_view deviceType,
                                                            std::string_view worldEntity) const {
  // ResolveTarget yields a pair; only its first element, the resolved targets, is passed on.
  return live::ResolveTarget(*home_, room, deviceType, worldEntity).first;
}

std::vector<live::Preference> EngineLive::Preferences() const {
  // controls() may return null; the pointer is read once into a local so the check and the call
  // act on the same object.
  std::shared_ptr<live::HomeControls> controls = e_->controls();
  return controls ? controls->Preferences() : std::vector<live::Preference>{};
}

std::string EngineLive::HomeMode() const {
  std::shared_ptr<live::HomeControls> controls = e_->controls();
  return controls ? controls->Mode().Mode : "home";
}

live::HomeMode EngineLive::Mode() const {
  std::shared_ptr<live::HomeControls> controls = e_->controls();
  if (controls) return controls->Mode();
  // With no controls, the base class's own Mode is used instead.
  return LiveEngine::Mode();
}

std::vector<live::HomeEvent> EngineLive::Events(const live::EventQuery& q) const { return e_->events().Query(q); }

std::vector<live::WorldDeviceBinding> EngineLive::Bindings() const { return e_->world().Bindings(); }

// Runs a full health check on every call and keeps only its issue list.
std::vector<live::HealthIssue> EngineLive::HealthIssues() const { return live::CheckHealth(*e_).Issues; }

std::vector<live::DeviceIdentity> EngineLive::Identities() const {
  std::vector<live::DeviceIdentity> all = e_->ids().All();
  // Sorted by ID so callers see the same order whatever order the registry returns.
  std::sort(all.begin(), all.end(),
            [](const live::DeviceIdentity& a, const live::DeviceIdentity& b) { return a.ID < b.ID; });
  return all;
}

std::vector<live::WorldEntity> EngineLive::WorldEntities() const { return e_->world().Entities(""); }

std::optional<live::WorldEntity> EngineLive::WorldEntity(std::string_view id) const { return e_->world().Entity(id); }

std::optional<live::WorldDeviceBinding> EngineLive::WorldBinding(std::string_view id) const {
  return e_->world().Binding(id);
}

std::pair<std::int64_t, std::int64_t> EngineLive::WorldRevisions() const { return e_->world().Revisions(); }

// True exactly when Lookup returns a non-null entry.
bool EngineLive::IdentityKnown(std::string_view ref) const { return e_->ids().Lookup(ref) != nullptr; }

// DeviceOf returns a pair: the header's DeviceOf passes on its first element, this passes on its
// second.
std::string EngineLive::DeviceNameOf(std::string_view entity) const { return e_->DeviceOf(entity).second; }

}  // namespace tarvel::intel
