/*
 * Table tests for quietActivity and causeOf. Each case gives the inputs and the expected answer,
 * and a failure message names the entity, with its state or event type, of the case that broke.
 */
#include "editor/activity.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::editor {
namespace {

// The cases pit the rules against each other: a light with a timestamp state is quiet, a space in
// place of "T" keeps it shown, and a category outranks a shown domain.
TEST(QuietActivity, FirstRuleDecides) {
  struct Case {
    const char* entity;
    const char* state;
    const char* category;
    bool quiet;
  } cases[] = {
      {"sensor.temperature", "21.5", "", true},
      {"binary_sensor.door", "on", "", false},
      {"light.desk", "on", "", false},
      {"light.desk", "2024-05-01T10:00:00+00:00", "", true},
      {"light.desk", "2024-05-01 10:00", "", false},
      {"switch.plug", "on", "diagnostic", true},
      {"binary_sensor.door", "on", "config", true},
      {"person.ann", "home", "", false},
      {"", "on", "", true},
      {".light", "on", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quietActivity(c.entity, c.state, c.category), c.quiet) << c.entity << " " << c.state;
}

// Each case is eleven strings: the ten row fields assigned below, in that order, then the expected
// cause as kind|name|detail. An absent name or detail shows as an empty slot.
TEST(CauseOf, RulesInOrder) {
  // Only "u1" is known, so the "u9" case checks a person cause whose name stays empty.
  const std::map<std::string, std::string> people = {{"u1", "Ann"}};
  // entity, context event type, domain, service, name, source, user, entity name,
  // entity, state; the cause as kind|name|detail.
  const std::vector<std::vector<std::string>> cases = {
      {"binary_sensor.motion", "", "", "", "", "", "", "", "", "", "report||"},
      {"light.desk", "", "", "", "", "", "", "", "", "", "device||"},
      {"", "", "", "", "", "", "", "", "", "", "device||"},
      {"light.desk", "automation_triggered", "", "", "Evening", "sun set", "", "", "", "", "automation|Evening|sun set"},
      {"sensor.t", "automation_triggered", "", "", "Evening", "", "", "", "", "", "automation|Evening|"},
      {"light.desk", "script_started", "", "", "Movie", "", "", "", "", "", "script|Movie|"},
      {"light.desk", "call_service", "light", "turn_on", "", "", "u1", "", "", "", "person|Ann|light.turn_on"},
      {"light.desk", "", "", "", "", "", "u9", "", "", "", "person||"},
      // A sensor changed by a person's call is no plain report; a user alone is.
      {"sensor.t", "", "homeassistant", "update_entity", "", "", "u1", "", "", "", "person|Ann|homeassistant.update_entity"},
      {"sensor.t", "", "", "", "", "", "u1", "", "", "", "report||"},
      {"light.desk", "call_service", "light", "turn_off", "", "", "", "", "", "", "service||light.turn_off"},
      {"light.desk", "", "", "", "", "", "", "Hall motion", "binary_sensor.m", "on", "entity|Hall motion|on"},
      {"sensor.t", "", "", "", "", "", "", "", "binary_sensor.m", "", "entity|binary_sensor.m|"},
  };
  for (const std::vector<std::string>& c : cases) {
    // The fields the cases do not set stay empty; causeOf never reads when, name, message or
    // state.
    LogbookRow row;
    row.entity_id = c[0];
    row.context_event_type = c[1];
    row.context_domain = c[2];
    row.context_service = c[3];
    row.context_name = c[4];
    row.context_source = c[5];
    row.context_user_id = c[6];
    row.context_entity_id_name = c[7];
    row.context_entity_id = c[8];
    row.context_state = c[9];
    const Cause got = causeOf(people, row);
    EXPECT_EQ(got.kind + "|" + got.name + "|" + got.detail, c[10]) << c[0] << " " << c[1];
  }
}

}  // namespace
}  // namespace tarvel::editor
