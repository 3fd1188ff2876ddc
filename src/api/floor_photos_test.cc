/*
 * Checks the two vision gates in the order the photo route applies them, across model
 * capabilities, local models, the local floor-plan switch, the hosted-camera privacy setting and
 * the owner's consent. The rows show that a model without measured capabilities passes the vision
 * gate and still needs consent. A blind model is refused even with cloudCamera and consent.
 */
#include "api/floor_photos.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

TEST(FloorPhotosGate, VisionLocalAndConsent) {
  ai::AICaps blind;
  ai::AICaps seeing;
  seeing.Vision = true;
  struct Case {
    std::optional<ai::AICaps> caps;
    bool local, floorPlanLocal, cloudCamera, consent;
    // A row's caps of std::nullopt leave the settings unmeasured, and local and floorPlanLocal
    // decide whether the local-off refusal applies.
    std::string want;  // the refusal's code, "" when the photos may go
  } cases[] = {
      {blind, false, false, true, true, "no_vision"},
      {seeing, false, false, false, false, "consent_needed"},
      {std::nullopt, false, false, false, false, "consent_needed"},
      {std::nullopt, false, false, false, true, ""},
      {std::nullopt, false, false, true, false, ""},
      {std::nullopt, true, false, false, false, "local_off"},
      {seeing, true, true, false, false, ""},
      {blind, true, true, false, false, "no_vision"},
  };
  for (const Case& c : cases) {
    ai::AISettings s;
    s.Enabled = true;
    s.Model = "vision-1";
    s.Caps = c.caps;
    s.Local = c.local;
    s.FloorPlanLocal = c.floorPlanLocal;
    s.Privacy.CloudCamera = c.cloudCamera;
    std::optional<VisionRefusal> no = visionRefusal(s);
    // consentRefusal is asked only when visionRefusal let the model look, so a "no_vision" or
    // "local_off" row never reaches the consent check.
    if (!no) no = consentRefusal(s, c.consent);
    EXPECT_EQ(no ? no->Code : "", c.want) << "local " << c.local << " consent " << c.consent;
    if (no && no->Code == "consent_needed") {
      EXPECT_EQ(no->Message, "the photos would go to the hosted model vision-1; confirm to send them");
    }
  }
}

}  // namespace
}  // namespace tarvel::api
