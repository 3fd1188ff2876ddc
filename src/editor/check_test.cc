/*
 * Tests of shapeOf, verbOf and checkShapes on small inline configurations, comparing warnings
 * through a one-line text form.
 */
#include "editor/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::editor {
namespace {

base::Json parse(const std::string& text) { return *base::ParseJson(text); }

// Each warning becomes "kind:entity:other " with a trailing space, so no warnings give "".
std::string text(const std::vector<Warning>& ws) {
  std::string out;
  for (const Warning& w : ws) out += w.kind + ":" + w.entity + ":" + w.other + " ";
  return out;
}

bool known(const std::string&) { return true; }

TEST(Check, TheShapeOfAnAutomation) {
  // The empty triggers list falls through to the singular trigger; "all" and "x" lack a dot and
  // are dropped; light.a ends as off because the later step wins; the notify step's light.n is
  // only a mention.
  const AutoShape s = shapeOf("A", parse(R"({
    "trigger": {"platform": "state", "entity_id": "binary_sensor.door, sensor.t ,all"},
    "triggers": [],
    "actions": [
      {"action": "light.turn_on", "target": {"entity_id": ["light.a", "x"]}},
      {"choose": [{"sequence": [{"service": "lock.unlock", "entity_id": "lock.front"},
                                {"action": "notify.phone", "data": {"entity_id": "light.n"}},
                                {"action": "light.turn_off", "data": {"entity_id": "light.a"}}]}]},
      {"action": "climate.set_temperature", "target": {"entity_id": "climate.hall"}}
    ],
    "conditions": [{"condition": "state", "entity_id": "sun.sun"}]})"));
  EXPECT_EQ(s.watches, (std::set<std::string>{"binary_sensor.door", "sensor.t"}));
  EXPECT_EQ(s.effects,
            (std::map<std::string, std::string>{{"light.a", "off"}, {"lock.front", "unlock"}, {"climate.hall", "set"}}));
  // sun.sun appears only through the condition, showing that mentions span the whole
  // configuration.
  EXPECT_EQ(s.mentions, (std::set<std::string>{"binary_sensor.door", "sensor.t", "light.a", "lock.front", "light.n",
                                               "climate.hall", "sun.sun"}));
  EXPECT_TRUE(s.times.empty());

  // "7:30" is too short to give a time and the sun offset is ignored, leaving two times.
  const AutoShape t = shapeOf("", parse(R"({"triggers": [{"trigger": "time", "at": "07:30:00"},
      {"platform": "time", "at": "7:30"}, {"trigger": "sun", "event": "sunset", "offset": "-00:10:00"}]})"));
  EXPECT_EQ(t.times, (std::set<std::string>{"time@07:30", "sun@sunset"}));
}

TEST(Check, VerbsOfActions) {
  const std::pair<const char*, const char*> cases[] = {
      {"light.turn_on", "on"},       {"cover.open_cover", "on"},   {"media_play", "on"},
      {"valve.close_valve", "off"},  {"media_player.media_pause", "off"}, {"lock.lock", "lock"},
      {"lock.unlock", "unlock"},     {"switch.toggle", "toggle"},  {"light.turn_on.x", "set"},
      {"scene.apply", "set"},
  };
  // A name without a dot ("media_play") is matched whole; an extra dotted part makes
  // "light.turn_on.x" a plain set.
  for (const auto& [action, verb] : cases) EXPECT_EQ(verbOf(action), verb) << action;
}

TEST(Check, ChainsConflictsLoopsAndMissingEntities) {
  // A watches the hall light and turns on the fan; B watches the fan and turns the light off.
  const AutoShape a = shapeOf("A", parse(R"({"triggers": {"trigger": "state", "entity_id": "light.hall"},
      "actions": {"action": "fan.turn_on", "target": {"entity_id": "fan.f"}}})"));
  const AutoShape b = shapeOf("B", parse(R"({"triggers": {"trigger": "state", "entity_id": "fan.f"},
      "actions": {"action": "light.turn_off", "target": {"entity_id": "light.hall"}}})"));
  // Each side watches what the other acts on, so both directions report a chain naming the other
  // automation.
  EXPECT_EQ(text(checkShapes(a, {b}, known)), "chain:fan.f:B ");
  EXPECT_EQ(text(checkShapes(b, {a}, known)), "chain:light.hall:A ");

  const auto at = [](const std::string& time, const std::string& action) {
    return parse(R"({"triggers": [{"trigger": "time", "at": ")" + time + R"("}], "actions": [{"action": ")" +
                 action + R"(", "target": {"entity_id": "light.l"}}]})");
  };
  const AutoShape on = shapeOf("On", at("07:30", "light.turn_on"));
  // "07:30" and "07:30:00" both shorten to time@07:30, so the times meet and on against off
  // conflicts.
  EXPECT_EQ(text(checkShapes(on, {shapeOf("Off", at("07:30:00", "light.turn_off"))}, known)), "conflict:light.l:Off ");
  // toggle is not the opposite of on, so there is no conflict.
  EXPECT_EQ(text(checkShapes(on, {shapeOf("T", at("07:30:00", "light.toggle"))}, known)), "");
  // "7:30" yields no time at all, so the two never overlap.
  EXPECT_EQ(text(checkShapes(on, {shapeOf("Short", at("7:30", "light.turn_off"))}, known)), "");
  EXPECT_EQ(text(checkShapes(on, {shapeOf("Later", at("08:30", "light.turn_off"))}, known)), "");

  // Sorted by kind: the loop and the missing entity after the conflict.
  const AutoShape self = shapeOf("Self", parse(R"({"triggers": [{"trigger": "time", "at": "07:30"},
      {"trigger": "state", "entity_id": "light.l"}],
      "actions": [{"action": "light.turn_on", "entity_id": "light.l"},
                  {"action": "light.turn_on", "entity_id": "light.gone"}]})"));
  // Self watches and turns on light.l (loop), meets Off at 07:30 (conflict) and names light.gone,
  // which exists rejects (missing).
  EXPECT_EQ(text(checkShapes(self, {shapeOf("Off", at("07:30", "light.turn_off"))},
                             [](const std::string& e) { return e != "light.gone"; })),
            "conflict:light.l:Off loop:light.l: missing:light.gone: ");
}

}  // namespace
}  // namespace tarvel::editor
