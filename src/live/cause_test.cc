// Cause attribution on a manual clock: each case is a short script of expectations,
// clock moves and light changes, and every change names the cause its event must carry.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "live/engine.h"
#include "model/test_home.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;

// A Home Assistant context for a change step. A null member leaves that id unset, while "" sets it
// to an empty string, which the cause rules treat the same as no id.
struct Ctx {
  const char* user;    // nullptr: no user id
  const char* parent;  // nullptr: no parent id
};

// One instruction of a case script; only the fields named beside each kind are read for it.
struct Step {
  enum Kind { kExpect, kDefault, kUser, kAdvance, kBack, kChange, kBrightness } kind;
  const char* text = "";          // kExpect: the source; kUser: the user id; kChange: the cause wanted
  base::Duration by{0};           // kAdvance, kBack
  std::optional<Ctx> context{};   // kChange, kBrightness
};

Step expect(const char* source) { return {Step::kExpect, source}; }
Step byDefault() { return {Step::kDefault}; }
Step hubUser(const char* id) { return {Step::kUser, id}; }
Step after(base::Duration d) { return {Step::kAdvance, "", d}; }
Step back(base::Duration d) { return {Step::kBack, "", d}; }
// Each change step toggles the lamp, so it yields exactly one LIGHT_TURNED_ON or LIGHT_TURNED_OFF
// event, and its text is the cause that event must carry.
Step change(const char* cause, std::optional<Ctx> c = std::nullopt) { return {Step::kChange, cause, {}, c}; }
// Keeps the lamp on or off and only alters brightness; the scripts rely on this leaving a pending
// expectation unused.
Step dim(std::optional<Ctx> c = std::nullopt) { return {Step::kBrightness, "", {}, c}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A context that exists but has empty ids, so the change falls through to "device" rather than
// "unknown".
const Ctx kNoOne{"", ""};

class CauseTest : public ::testing::Test {
 protected:
  // Builds a one-lamp home whose lamp starts off, on the manual clock, and records the cause of
  // every light on/off event in order. The scripts call it again per case; the clock is not reset,
  // which is harmless because expectations are timed relative to it.
  void SetUp() override {
    causes.clear();
    model::testing::Home h;
    h.Area("living", "Living room").Device("ha_l", "Lamp", "", "", "living");
    h.Entity("light.lamp", "ha_l").State("light.lamp", "off");
    auto snap = std::make_shared<model::Snapshot>(h.snap);
    auto built = std::make_shared<model::Built>(model::Build(*snap));
    EngineParts parts;
    parts.clock = &clock;
    engine = NewEngine(std::move(parts));
    engine->OnEvent([this](const HomeEvent& e) {
      if (e.Type == kLightTurnedOn || e.Type == kLightTurnedOff) causes.push_back(e.Payload.at("cause").string_value());
    });
    engine->StoreInstalled(snap, built);
  }

  // The light's next state now, with the context given.
  void set(bool on, double brightness, const std::optional<Ctx>& c) {
    ha::State s = model::testing::MakeState("light.lamp", on ? "on" : "off");
    if (on) s.attributes.Set("brightness", brightness);
    // Stamps the change at the clock's now, so the 60-second hand-operation window counts from
    // this step.
    s.last_changed = s.last_updated = base::Time::FromSys(clock.Now());
    // Without a context the state has none at all, so an unmatched change is "unknown".
    if (c) {
      s.context = ha::Context{};
      s.context->id = "ctx";
      if (c->user) s.context->user_id = c->user;
      if (c->parent) s.context->parent_id = c->parent;
    }
    engine->StoreState("light.lamp", s);
  }

  base::ManualClock clock;
  EnginePtr engine;
  std::vector<std::string> causes;
};

TEST_F(CauseTest, Scripts) {
  const Case cases[] = {
      {"the assistant, then the device itself",
       {expect("agent"), after(5s), change("tarvel_agent"), after(3s), change("device", kNoOne)}},
      {"too late without a context", {expect("agent"), after(21s), change("unknown")}},
      {"too late with another user", {expect("agent"), after(21s), change("ha_user", Ctx{"u_other", nullptr})}},
      {"exactly 20 seconds still match", {expect("user"), after(20s), change("tarvel_user")}},
      {"the hub's own user without an expectation",
       {hubUser("u_hub"), change("tarvel_user", Ctx{"u_hub", nullptr}), change("ha_user", Ctx{"u_x", nullptr})}},
      {"the default keeps a recent specific source", {expect("plugin"), after(2s), byDefault(), change("tarvel_plugin")}},
      {"the default replaces an old one", {expect("plugin"), after(25s), byDefault(), change("tarvel_user")}},
      {"automations", {expect("automation"), change("tarvel_automation")}},
      {"a Home Assistant automation, then the device",
       {change("ha_automation", Ctx{"", "parent"}), change("device", Ctx{nullptr, nullptr})}},
      {"a clock set back never matches", {expect("agent"), back(10s), change("unknown")}},
      {"an expectation is used once", {expect("agent"), change("tarvel_agent"), change("unknown")}},
      {"a brightness change leaves the expectation",
       {change("unknown"), expect("agent"), after(2s), dim(), after(2s), change("tarvel_agent")}},
      {"a matched change teaches the hub's user",
       {expect("user"), change("tarvel_user", Ctx{"u_learned", nullptr}), change("tarvel_user", Ctx{"u_learned", nullptr})}},
      {"an empty user id is no user", {hubUser(""), change("device", Ctx{"", nullptr})}},
  };
  // Example "the default keeps a recent specific source": plugin at t, default at t+2s finds the
  // entry younger than 20s and keeps it, so the change reads "tarvel_plugin". At t+25s it would be
  // replaced by "tarvel" and read "tarvel_user".
  for (const Case& c : cases) {
    SetUp();  // a fresh engine: the light is off, nothing is expected
    std::vector<std::string> want;
    bool on = false;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kExpect: engine->ExpectChange("light.lamp", s.text); break;
        case Step::kDefault: engine->ExpectChangeDefault("light.lamp"); break;
        case Step::kUser: engine->SetTarvelHAUser(s.text); break;
        case Step::kAdvance: clock.Advance(s.by); break;
        case Step::kBack: clock.Advance(-s.by); break;
        case Step::kChange:
          // The lamp starts off, so the first change turns it on and the second turns it off.
          on = !on;
          set(on, 200, s.context);
          want.push_back(s.text);
          break;
        // Off lamps get no brightness attribute in set, so a dim while off resends the off state.
        case Step::kBrightness: set(on, on ? 90 : 0, s.context); break;
      }
    }
    // Every case must produce exactly the wanted causes, no more events and none missing.
    EXPECT_EQ(causes, want) << c.name;
  }
}

// The default source "tarvel" is not one of the named sources, so its match falls through to
// "tarvel_user"; 19s is inside the 20-second window.
TEST_F(CauseTest, TheHookOfTheHubsServiceCallsExpectsTheDefault) {
  // What the before-call hook does for every entity of a service call.
  engine->ExpectChangeDefault("light.lamp");
  clock.Advance(19s);
  set(true, 255, std::nullopt);
  EXPECT_EQ(causes, std::vector<std::string>{"tarvel_user"});
}

}  // namespace
}  // namespace tarvel::live
