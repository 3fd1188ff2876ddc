/*
 * Tests for PlanScene and describe, run against SceneLive, a FakeLive whose entities are added
 * with Put and whose room preview is a simple count. Each plan test builds the live state and
 * calls PlanScene with targets made by target. It then checks the step order, status, preview
 * text, the exact service call as JSON, the room previews and the warnings.
 */
#include "intel/scenes.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using testing::FakeLive;

// A live engine whose room preview counts the lights the hypothetical states turn on.
class SceneLive : public FakeLive {
 public:
  // Groups the hypothetical states by the room RoomOf gives and skips entities with no room. Each
  // state equal to "on" counts as one light on. The std::map keeps the returned rooms in room id
  // order.
  std::vector<live::RoomLiveState> PreviewRooms(const std::map<std::string, ha::State>& h) const override {
    std::map<std::string, live::RoomLiveState> rooms;
    for (const auto& [entity, st] : h) {
      const std::string room = RoomOf(entity);
      if (room.empty()) continue;
      rooms[room].RoomID = room;
      rooms[room].Lighting.On += st.state == "on";
    }
    std::vector<live::RoomLiveState> out;
    for (auto& [_, r] : rooms) out.push_back(r);
    return out;
  }
  // Registers an entity in both maps FakeLive reads: raw holds its state and attributes, and obs
  // ties it to a room. attrs must be valid JSON, because the parse result is dereferenced
  // directly.
  void Put(const std::string& entity, const std::string& room, const std::string& state, std::string attrs = "{}") {
    ha::State s;
    s.entity_id = entity;
    s.state = state;
    s.attributes = *base::ParseJson(attrs);
    raw[entity] = s;
    obs[entity].EntityID = entity;
    obs[entity].RoomID = room;
  }
};

// Builds a SceneTarget from a JSON object text; an empty state is kept as given, which the
// unknown-targets test relies on.
SceneTarget target(std::string entity, std::string state, std::string attrs = "{}") {
  SceneTarget t;
  t.Entity = std::move(entity);
  t.State = std::move(state);
  const base::Json parsed = *base::ParseJson(attrs);
  for (const base::JsonMember& m : parsed.members()) t.Attrs[m.key] = m.value;
  return t;
}

// Turns the call into its whole JSON text, or "none", so that a missing call and every field of a
// present one are compared as one string.
std::string callText(const std::optional<live::Call>& c) { return c ? *base::ToJson(*c) : "none"; }

TEST(PlanScene, EachTargetBecomesAStepWithTheCallThatReachesIt) {
  SceneLive live;
  live.names["living"] = "Living room";
  live.Put("light.ceiling", "living", "on", R"({"brightness":128,"friendly_name":"Ceiling"})");
  live.Put("light.lamp", "living", "off");
  live.Put("cover.blind", "living", "closed", R"({"current_position":0})");
  live.Put("cover.shade", "bed", "open", R"({"current_position":100})");
  live.Put("climate.heater", "bed", "off");
  live.devices["light.ceiling"] = "d_lc";
  live::WorldDeviceBinding binding;
  binding.WorldEntityID = "w_lamp";
  binding.DeviceID = "d_lc";
  live.bindings.push_back(binding);

  // light.gone is never Put, so it has no live state. known is true, so each target is compared
  // with its entity's state.
  ScenePlan plan = PlanScene(live, nullptr, "scene.evening", "Evening",
                             {target("light.ceiling", "on", R"({"brightness":255})"), target("light.lamp", "off"),
                              target("cover.blind", "closed", R"({"position":30})"), target("cover.shade", "open"),
                              target("climate.heater", "heat", R"({"temperature":21})"), target("light.gone", "on")},
                             true);
  struct Want {
    const char* entity;
    const char* current;
    const char* preview;
    const char* status;
    const char* call;
  };
  // light.gone has no room, so its empty room id sorts first, then bed, then living. Brightness
  // 128 of 255 shows as 50% and the target 255 as 100%, sent as brightness_pct 100. cover.shade's
  // target has no position, so it gets open_cover, while cover.blind's position 30 gives
  // set_cover_position. light.lamp is already off, so it is unchanged and has no call.
  const Want want[] = {
      {"light.gone", "", "", "unavailable", "none"},
      {"climate.heater", "off", "heat 21.0°C", "planned",
       R"({"domain":"climate","service":"set_hvac_mode","entityId":"climate.heater","data":{"hvac_mode":"heat"}})"},
      {"cover.shade", "open 100%", "open", "planned",
       R"({"domain":"cover","service":"open_cover","entityId":"cover.shade"})"},
      {"cover.blind", "closed 0%", "closed 30%", "planned",
       R"({"domain":"cover","service":"set_cover_position","entityId":"cover.blind","data":{"position":30}})"},
      {"light.ceiling", "on 50%", "on 100%", "planned",
       R"({"domain":"light","service":"turn_on","entityId":"light.ceiling","data":{"brightness_pct":100}})"},
      {"light.lamp", "off", "off", "unchanged", "none"},
  };
  ASSERT_EQ(plan.Steps.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const SceneStep& s = plan.Steps[i];
    SCOPED_TRACE(want[i].entity);
    EXPECT_EQ(s.Entity, want[i].entity) << "ordered by room id, then entity id";
    EXPECT_EQ(s.Current, want[i].current);
    EXPECT_EQ(s.Preview, want[i].preview);
    EXPECT_EQ(s.Status, want[i].status);
    EXPECT_EQ(s.Change, std::string(want[i].status) == "planned");
    EXPECT_EQ(callText(s.Call), want[i].call);
  }
  EXPECT_EQ(plan.Steps[4].Name, "Ceiling");
  EXPECT_EQ(plan.Steps[4].RoomName, "Living room");
  // light.ceiling reaches its world entity through its device: devices maps it to d_lc, and the
  // binding maps d_lc to w_lamp.
  EXPECT_EQ(plan.Steps[4].WorldEntity, "w_lamp");
  EXPECT_EQ(plan.Unavailable, std::vector<std::string>{"light.gone"});
  EXPECT_TRUE(plan.Warnings.empty());
  // Rooms the planned changes reach, as the engine previews them.
  ASSERT_EQ(plan.Rooms.size(), 2u);
  EXPECT_EQ(plan.Rooms[0].Room, "bed");
  EXPECT_EQ(plan.Rooms[1].Name, "Living room");
  EXPECT_EQ(plan.Rooms[1].Preview.Lighting.On, 1);
}

TEST(PlanScene, UnknownTargetsListTheDevicesOnly) {
  SceneLive live;
  live.Put("light.a", "living", "on");
  live.Put("light.b", "living", "unknown");
  // known is false, so the targets are not compared, light.a gets no call and no room is
  // previewed.
  ScenePlan plan = PlanScene(live, nullptr, "scene.x", "X", {target("light.a", ""), target("light.b", "")}, false);
  ASSERT_EQ(plan.Steps.size(), 2u);
  EXPECT_EQ(plan.Steps[0].Status, "unknown_target");
  EXPECT_EQ(plan.Steps[0].Preview, "as the scene defines");
  EXPECT_FALSE(plan.Steps[0].Call.has_value());
  // light.b exists, but its live state "unknown" makes it unavailable.
  EXPECT_EQ(plan.Steps[1].Status, "unavailable");
  EXPECT_TRUE(plan.Rooms.empty());
  EXPECT_EQ(plan.Warnings,
            std::vector<std::string>{"Home Assistant did not say what this scene sets: the preview lists its devices only"});
  std::string text = *base::ToJson(plan);
  // An empty rooms list is still written as [] rather than left out.
  EXPECT_NE(text.find(R"("rooms":[],"unavailable":["light.b"],"warnings":[)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("knownTargets":false)"), std::string::npos) << text;
}

TEST(PlanScene, WarnsOfNeverAutomateMarksAndOnceARuleOfAnEmptyRoom) {
  SceneLive live;
  live.names["bed"] = "Bedroom";
  live.Put("light.b1", "bed", "off", R"({"friendly_name":"Bed lamp"})");
  live.Put("light.b2", "bed", "off");
  live.beliefs["bed"] = testing::Belief("bed", "likely_empty", live.now);
  live::Preference never;
  never.Kind = live::kNeverAutomate;
  never.Target = "light.b1";
  live.prefs.push_back(never);
  live::SpatialRule off;
  off.ID = "r1";
  off.Enabled = true;
  off.Trigger.Kind = "room_empty_for";
  off.Trigger.RoomID = "bed";
  live::SpatialRule disabled = off;
  disabled.Enabled = false;
  disabled.Name = "Off";
  // Both rules watch bed, but only the enabled one, r1, leads to a warning; it has no name and is
  // cited as "r1". The bedroom is warned of once although both targets are in it.
  ScenePlan plan = PlanScene(live, [&] { return std::vector<live::SpatialRule>{off, disabled}; }, "scene.night",
                             "Night", {target("light.b2", "on"), target("light.b1", "on")}, true);
  EXPECT_EQ(plan.Warnings,
            (std::vector<std::string>{
                "Bed lamp: the owner asked Tarvel never to automate it (running a scene by hand still works)",
                "Bedroom is believed empty: automation \"r1\" may switch its lights off again"}));
}

// A text brightness is dropped, brightness counts only for an "on" state, current_position wins
// over position, and 20.25 is shown with one decimal as 20.2.
TEST(Describe, NumbersOnlyAndTheirRounding) {
  auto attrs = [](const char* text) {
    std::map<std::string, base::Json> out;
    const base::Json parsed = *base::ParseJson(text);
    for (const base::JsonMember& m : parsed.members()) out[m.key] = m.value;
    return out;
  };
  EXPECT_EQ(describe("on", attrs(R"({"brightness":"high"})")), "on");
  EXPECT_EQ(describe("off", attrs(R"({"brightness":255})")), "off");
  EXPECT_EQ(describe("open", attrs(R"({"current_position":40,"position":10})")), "open 40%");
  EXPECT_EQ(describe("heat", attrs(R"({"temperature":20.25})")), "heat 20.2°C");
}

}  // namespace
}  // namespace tarvel::intel
