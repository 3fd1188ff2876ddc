#include "intel/engine_live.h"

#include "live/home_controls.h"

namespace tarvel::intel {

std::string EngineLive::HomeMode() const {
  std::shared_ptr<live::HomeControls> controls = e_->controls();
  return controls ? controls->Mode().Mode : "home";
}

}  // namespace tarvel::intel
