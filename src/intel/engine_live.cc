#include "intel/engine_live.h"

#include "live/engine_home.h"
#include "live/home_controls.h"

namespace tarvel::intel {

EngineLive::EngineLive(std::shared_ptr<live::Engine> engine) : e_(std::move(engine)), home_(live::EngineHome(e_)) {}

std::vector<live::ResolvedTarget> EngineLive::ResolveTarget(std::string_view room, std::string_view deviceType,
                                                            std::string_view worldEntity) const {
  return live::ResolveTarget(*home_, room, deviceType, worldEntity).first;
}

std::vector<live::Preference> EngineLive::Preferences() const {
  std::shared_ptr<live::HomeControls> controls = e_->controls();
  return controls ? controls->Preferences() : std::vector<live::Preference>{};
}

std::string EngineLive::HomeMode() const {
  std::shared_ptr<live::HomeControls> controls = e_->controls();
  return controls ? controls->Mode().Mode : "home";
}

}  // namespace tarvel::intel
