/*
 * Checks aiRisk on a table of type, action and expected risk, including a mixed-case type, unlock
 * on a light, power cuts on switch, outlet and plug, and garage-door moves other than close.
 */
#include "api/risk.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

TEST(AIRisk, ByTypeAndAction) {
  struct Case {
    const char* type;
    const char* action;
    const char* risk;
  };
  const Case cases[] = {
      {"lock", "unlock", "high"},          {"lock", "lock", "low"},          {"lock", "open", "high"},
      {"Lock", "toggle", "high"},          {"garageDoor", "open", "high"},   {"garageDoor", "close", "low"},
      {"securitySystem", "turnOff", "high"}, {"light", "unlock", "high"},    {"switch", "turnOff", "medium"},
      {"outlet", "toggle", "medium"},      {"plug", "turnOff", "medium"},    {"switch", "turnOn", "low"},
      {"light", "turnOff", "low"},         {"cover", "open", "low"},
      // A garage door moved any way but shut may open.
      {"garageDoor", "toggle", "high"},    {"garageDoor", "setPosition", "high"}, {"garageDoor", "stop", "high"},
      {"cover", "setPosition", "low"},
  };
  for (const Case& c : cases) {
    // Only Type is set because aiRisk reads nothing else of the device; the streamed type and
    // action name a failing row.
    model::Device d;
    d.Type = c.type;
    EXPECT_EQ(aiRisk(d, c.action), c.risk) << c.type << " " << c.action;
  }
}

}  // namespace
}  // namespace tarvel::api
