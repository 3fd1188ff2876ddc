/*
 * Tests LoadFlags on no file, a missing file and written documents, and checks toJson's key order.
 * loadText writes the text under kFlagsFile in a fresh temp directory and loads it back. The table
 * pairs each document with the one Flags value it should give.
 */
#include "live/flags.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace tarvel::live {
namespace {

Flags loadText(const std::string& text) {
  // dir stays in scope until LoadFlags has read the file.
  auto dir = base::TempDir::Make("flags-test-").value();
  std::string path = dir.Join(kFlagsFile);
  EXPECT_TRUE(base::WriteFileAtomic(path, text).ok());
  return LoadFlags(path);
}

TEST(Flags, DefaultsWhenThereIsNoFile) {
  Flags defaults;
  EXPECT_TRUE(defaults.LiveWorldV1 && defaults.UnifiedDeviceIdentity &&
              defaults.WorldDeviceBinding && defaults.UnifiedLiveState &&
              defaults.OccupancyBelief && defaults.SemanticEvents &&
              defaults.AgentWorldContext && defaults.ActionVerification);
  EXPECT_FALSE(defaults.PossibleShowerSession);
  EXPECT_FALSE(defaults.SpatialAutomation);
  // An empty path and an unreadable path both give the defaults, not an error.
  EXPECT_EQ(LoadFlags(""), defaults);
  EXPECT_EQ(LoadFlags("/nonexistent/live_flags.json"), defaults);
}

TEST(Flags, PresentKeysSetOnlyTheirFlag) {
  Flags shower;
  shower.PossibleShowerSession = true;
  Flags no_events;
  no_events.SemanticEvents = false;
  Flags lab;
  lab.SpatialAutomation = true;
  Flags mixed;
  mixed.LiveWorldV1 = false;
  mixed.ActionVerification = false;
  struct Case {
    const char* text;
    Flags want;
  };
  // In the mixed case only LiveWorldV1 (through the upper-case key) and ActionVerification
  // (through the later duplicate) change. "no", null and 1 are not bools and leave their flags
  // alone.
  const Case cases[] = {
      {R"({"possibleShowerSession": true})", shower},
      {R"({"semanticEvents": false})", no_events},
      {R"({"spatialAutomation": true, "unknownFlag": false})", lab},
      // Case-insensitive keys, later duplicates win, values of other kinds are ignored.
      {R"({"LIVEWORLDV1": false, "actionVerification": true, "actionVerification": false,
          "semanticEvents": "no", "occupancyBelief": null, "spatialAutomation": 1})",
       mixed},
      // Broken or partial documents and other JSON kinds change nothing.
      {R"({"semanticEvents": false)", Flags{}},
      {R"({"semanticEvents": false} x)", Flags{}},
      {R"([{"semanticEvents": false}])", Flags{}},
      {"", Flags{}},
  };
  // Flags has defaulted ==, so each case compares every field at once.
  for (const auto& c : cases) EXPECT_EQ(loadText(c.text), c.want) << c.text;
}

// Keys follow the table order whatever the values are; one non-default value shows a value is
// written, not its default.
TEST(Flags, WrittenInDeclaredOrder) {
  Flags f;
  f.SpatialAutomation = true;
  base::JsonWriter w;
  toJson(f, w);
  EXPECT_EQ(*w.Finish(),
            R"({"liveWorldV1":true,"unifiedDeviceIdentity":true,"worldDeviceBinding":true,)"
            R"("unifiedLiveState":true,"occupancyBelief":true,"semanticEvents":true,)"
            R"("possibleShowerSession":false,"spatialAutomation":true,"agentWorldContext":true,)"
            R"("actionVerification":true})");
}

}  // namespace
}  // namespace tarvel::live
