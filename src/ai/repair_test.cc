/*
 * Table tests for the repair rules. Each case carries a name, so a failing EXPECT prints which
 * case broke. They pin down which texts count as references, which are rewritten and how often,
 * and how candidates score against the 0.5 bar. They also cover which device names read as factory
 * codes, where secret fields are found, and the order of known issues.
 */
#include "ai/repair.h"

#include <gtest/gtest.h>

namespace tarvel::ai {
namespace {

// Parses test inputs, which are all well-formed JSON.
base::Json parse(const std::string& s) { return *base::ParseJson(s); }

TEST(ConfigRefs, WhichTextsAreReferences) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> refs;
  };
  // "action value" finds only light.x: the action key is skipped, while the target's entity_id
  // array passes its key to its item. "statement" holds "{%" and a comma, so its id counts inside
  // the text. "sorted, once" shows byte order and duplicates dropped.
  const std::vector<Case> cases = {
      {"whole text", R"({"entity_id":"light.kitchen"})", {"light.kitchen"}},
      {"same text under alias", R"({"alias":"light.kitchen"})", {}},
      {"template", R"({"value_template":"{{ states('sensor.outdoor_temp') | float > 3 }}"})", {"sensor.outdoor_temp"}},
      {"statement", R"({"v":"{% if is_state('switch.fan','on') %}x{% endif %}"})", {"switch.fan"}},
      {"comma list", R"({"entity_id":"light.a, light.b"})", {"light.a", "light.b"}},
      {"sentence", R"({"message":"light.kitchen was left on"})", {}},
      {"action value", R"({"actions":[{"action":"light.turn_on","target":{"entity_id":["light.x"]}}]})", {"light.x"}},
      {"unknown domain", R"({"entity_id":"foo.bar"})", {}},
      {"sorted, once", R"(["switch.b","light.z","switch.b"])", {"light.z", "switch.b"}},
      {"numbers and nulls", R"({"brightness":3,"x":null,"y":true})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(configRefs(parse(c.config)), c.refs) << c.name;
}

TEST(ReplaceRefs, RewritesReferencesOnly) {
  auto [out, n] = replaceRefs(parse(R"({"alias":"light.old","entity_id":"light.old",)"
                                    R"("t":"{{ is_state('light.old','on') and is_state('light.older','on') }}",)"
                                    R"("m":"light.old is on","l":["light.old","sensor.x"]})"),
                              {{"light.old", "light.new"}});
  // Three replacements: entity_id, light.old inside the template, and the array item. alias is
  // skipped, light.older is its own match, and "m" is plain text.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(*base::ToJson(out), R"({"alias":"light.old","entity_id":"light.new",)"
                                R"("t":"{{ is_state('light.new','on') and is_state('light.older','on') }}",)"
                                R"("m":"light.old is on","l":["light.new","sensor.x"]})");
}

TEST(SuggestReplacement, Scores) {
  struct Case {
    const char* name;
    std::string missing;
    std::vector<KnownEntity> candidates;
    std::string id, why;
  };
  // "numeric suffix": light.kitchen scores 2 of 2 words (kitchen from the id, lamp from the name),
  // 0.8, which loses to 0.95. "five of eight" gives 5/8 × 0.8 = 0.5, just reaching the bar. In
  // "single letters", a_b has no word longer than one byte, so the score stays 0.
  const std::vector<Case> cases = {
      {"numeric suffix", "light.kitchen_lamp",
       {{"light.kitchen", "Kitchen lamp", "", ""}, {"light.kitchen_lamp_2", "x", "", ""}},
       "light.kitchen_lamp_2", "same entity id apart from a numeric suffix"},
      {"suffix dropped", "light.kitchen_lamp_2", {{"light.kitchen_lamp", "", "", ""}}, "light.kitchen_lamp",
       "same entity id apart from a numeric suffix"},
      {"same base", "sensor.temp_3", {{"sensor.temp_7", "", "", ""}}, "sensor.temp_7",
       "same entity id apart from a numeric suffix"},
      {"three of three words, one by name", "light.hall_ceiling_spot",
       {{"light.spot_ceiling", "Hall", "", ""}}, "light.spot_ceiling", "3 of 3 words of the id match"},
      {"one of two words is 0.4", "light.hall_ceiling", {{"light.hall", "", "", ""}}, "", ""},
      {"five of eight words is exactly 0.5", "sensor.aa_bb_cc_dd_ee_ff_gg_hh",
       {{"sensor.aa_bb_cc_dd_ee", "", "", ""}}, "sensor.aa_bb_cc_dd_ee", "5 of 8 words of the id match"},
      {"tie to the smaller id", "light.desk_lamp",
       {{"light.zz_desk_lamp", "", "", ""}, {"light.aa_desk_lamp", "", "", ""}}, "light.aa_desk_lamp",
       "2 of 2 words of the id match"},
      {"other domain and itself ignored", "light.desk_lamp",
       {{"switch.desk_lamp_2", "", "", ""}, {"light.desk_lamp", "", "", ""}}, "", ""},
      {"single letters are no words", "light.a_b", {{"light.c", "a b", "", ""}}, "", ""},
  };
  for (const Case& c : cases) {
    Suggestion s = suggestReplacement(c.missing, c.candidates);
    EXPECT_EQ(s.id, c.id) << c.name;
    EXPECT_EQ(s.why, c.why) << c.name;
  }
}

TEST(FactoryName, Pattern) {
  // "Sensor 0x00158d0001a2" matches by the 0x form. "Desk light 2" has no dot, no underscore and
  // no long hex word.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"lumi.sensor_ht.v1", true},
      {"Sensor 0x00158d0001a2", true},  // 0x and twelve hexadecimal digits
      {"LUMI.Sensor_HT.V1", true},
      {"plug 00158d0001", true},  // ten hexadecimal digits
      {"plug 00158d000", false},  // nine
      {"Kitchen lamp", false},
      {"Desk light 2", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(factoryName(name), want) << name;
}

TEST(SecretFields, PasswordsAndSections) {
  EXPECT_EQ(secretFields(parse(R"({"fields":[{"name":"host","type":"text"},{"name":"pw","type":"password"},)"
                               R"({"name":"adv","type":"section","fields":[{"name":"token","type":"password"}]}]})")),
            (std::vector<std::string>{"pw", "token"}));
  // No fields key gives nothing.
  EXPECT_TRUE(secretFields(parse(R"({"type":"create_entry"})")).empty());
  // A top-level array is not a step object, so it gives nothing.
  EXPECT_TRUE(secretFields(parse(R"([{"name":"pw","type":"password"}])")).empty());
}

TEST(KnownIssues, PlaybookOrder) {
  auto ids = [](const std::vector<Playbook>& items) {
    std::vector<std::string> out;
    for (const Playbook& p : items) out.push_back(p.ID);
    return out;
  };
  // IssueCounts fields run userDisabled, restored, unavailable, total. With restored 3 in
  // xiaomi_home, only the migration item appears, and disabled_entities stays out.
  EXPECT_EQ(ids(knownIssues("xiaomi_home", {"loaded"}, {}, {3, 3, 0, 3})),
            (std::vector<std::string>{"xiaomi_home_v050_migration"}));
  // "Session is closed" matches after lower-casing, and "token has expired" gives reauth. loaded
  // adds nothing. 6 of 10 unavailable, and 2 user-disabled with none restored, add the last two
  // items.
  EXPECT_EQ(ids(knownIssues("hue", {"setup_retry", "loaded", "setup_retry", "not_loaded"},
                            {"ERROR x: Session is closed (×1)", "token has expired"}, {2, 0, 6, 10})),
            (std::vector<std::string>{"closed_session", "setup_retry", "setup_retry", "not_loaded", "reauth",
                                      "mostly_unavailable", "disabled_entities"}));
  // Exactly half unavailable does not count.
  std::vector<Playbook> half = knownIssues("hue", {}, {}, {0, 0, 5, 10});
  EXPECT_TRUE(half.empty());
  std::vector<Playbook> most = knownIssues("hue", {}, {}, {0, 0, 6, 10});
  ASSERT_EQ(most.size(), 1u);
  EXPECT_EQ(most[0].Problem, "6 of 10 entities are unavailable");
  EXPECT_TRUE(playbookJSON({}).is_null());
}

}  // namespace
}  // namespace tarvel::ai
