// The gates in front of the vision model when a room is read from photos
// (routes_floorphotos.cc): after the AI gate for "camera", a model measured without
// vision and a local model while reading rooms with one is off are refused; a hosted
// model needs the owner's consent unless photos may always go to it.
#pragma once

#include <optional>
#include <string>

#include "ai/settings.h"

namespace tarvel::api {

struct VisionRefusal {
  std::string Code;
  std::string Message;
};

// 409 "no_vision" or "local_off"; none when the model may look.
std::optional<VisionRefusal> visionRefusal(const ai::AISettings& settings);
// 409 "consent_needed" naming the model; none with cloudCamera, a local model or consent.
std::optional<VisionRefusal> consentRefusal(const ai::AISettings& settings, bool consent);

}  // namespace tarvel::api
