/*
 * Tests the feature rule groups by running the whole of Validate. Each case loads a fixture
 * manifest from the source tree, applies one change, validates it, and compares the problem list
 * exactly and in order. Every rule group runs, so a fixture must pass untouched (validate_test
 * checks this), and each expected problem then comes from the change alone. Some changes also
 * clear fields only to keep other groups quiet. Expected lists are written in byte order, the
 * order in which Validate returns them.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/validate.h"

namespace tarvel::plugins {
namespace {

using ::testing::ElementsAreArray;
using Problems = std::vector<std::string>;

// Reads the file as raw bytes and decodes it. A decoding failure is recorded without stopping the
// test, and an empty Manifest is returned so that the case still runs and then fails on its
// problem list.
Manifest fixture(const std::string& name) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/manifest/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = DecodeManifest(ss.str());
  EXPECT_TRUE(m.ok()) << name << ": " << m.error().message();
  return m.ok() ? std::move(m).value() : Manifest{};
}

// Validate returns nothing on a pass, and that becomes an empty list here. The manifest is taken
// by non-const reference because Validate may write its localization default.
Problems problemsOf(Manifest& m) {
  auto err = Validate(m);
  return err ? err->Problems : Problems{};
}

// A Text holding only an "en" entry, which is enough for the title.en and description.en rules.
Text en(std::string s) { return Text{{{"en", std::move(s)}}}; }

// A maxAgeSec of 0 means no limit to the rules, so conditions built without one pass the range
// check.
Condition condition(std::string id, Text title, std::int64_t maxAgeSec = 0) {
  Condition c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.MaxAgeSec = maxAgeSec;
  return c;
}

Command command(std::string name, Text description, std::string permission, bool acts = false) {
  Command c;
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.Permission = std::move(permission);
  c.Acts = acts;
  return c;
}

// want must be in byte order, because ElementsAreArray compares order as well as content.
struct RuleCase {
  std::string name;
  std::string fixture;
  std::function<void(Manifest&)> change;
  Problems want;  // in byte order
};

void runCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    // Each case loads a fresh fixture, so a change never leaks into the next case.
    Manifest m = fixture(c.fixture);
    c.change(m);
    EXPECT_THAT(problemsOf(m), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(ValidateFeatures, CapabilitiesAndFiles) {
  runCases({
      {"unknown capabilities", "full.json",
       [](Manifest& m) {
         // Only "Motion" and "laser" are reported, so "presence" is a known capability. "M" (0x4D)
         // sorts before "l" (0x6C) in the expected list.
         m.Requires.Capabilities = {"presence", "Motion"};
         m.Requires.OptionalCapabilities = {"laser"};
       },
       {"capability \"Motion\" is unknown", "capability \"laser\" is unknown"}},
      {"unsafe files", "full.json",
       [](Manifest& m) {
         // "/etc/passwd" fails on its leading slash, "Automations/x.json" on its capital, and
         // "automations/../x.json" only on "..". The expected list sorts "/" before "A" before
         // "a".
         m.Templates = {"automations/../x.json", "Automations/x.json", "automations/ok.json"};
         m.Migrations = {"/etc/passwd", "migrations/2.json"};
       },
       {"file \"/etc/passwd\" is not a safe package path",
        "file \"Automations/x.json\" is not a safe package path",
        "file \"automations/../x.json\" is not a safe package path"}},
      {"templates without the automation extension", "full.json",
       [](Manifest& m) { std::erase(m.Extensions, "automation"); },
       {"automation templates need the automation extension"}},
  });
}

TEST(ValidateFeatures, Views) {
  runCases({
      {"view faults", "minimal.json",
       [](Manifest& m) {
         // View fields are id, title, file and placement. The second "status" is reported as a
         // duplicate, for "ui" lacking "ui/", and for "sidebar". "Other" fails camelCase, contains
         // "..", and has no title. The first "status" and "fine" pass. "ui view Other" sorts
         // before "ui view id" because "O" precedes "i".
         m.UI = {View{"status", en("Status"), "ui/status.json", "plugin"},
                 View{"status", en("Again"), "ui", "sidebar"},
                 View{"Other", Text{}, "ui/../secret.json", "room"},
                 View{"fine", en("Fine"), "ui/fine.json", "dashboard"}};
       },
       {"ui view Other: file must be under ui/", "ui view Other: title.en is required",
        "ui view id \"Other\" must be unique, camelCase",
        "ui view id \"status\" must be unique, camelCase",
        "ui view status: file must be under ui/",
        "ui view status: placement must be plugin, room, device or dashboard"}},
      {"views without the ui extension", "minimal.json",
       [](Manifest& m) {
         // Keeping only "report" draws no extension problem, so "report" is a known extension and
         // only the ui extension is missing.
         m.Extensions = {"report"};
         m.UI = {View{"status", en("Status"), "ui/status.json", "plugin"}};
       },
       {"ui views need the ui extension"}},
  });
}

TEST(ValidateFeatures, CommandsAndConditions) {
  runCases({
      {"declarative plugin with a command", "minimal.json",
       [](Manifest& m) { m.Commands = {command("do_it", en("Does it."), "device.control")}; },
       {"command do_it: only plugins with code (process or wasm) have commands",
        "command do_it: permission \"device.control\" must be one the plugin declares"}},
      {"command faults", "full.json",
       [](Manifest& m) {
         // "Do" fails on its name, its description and its empty permission. full.json runs code,
         // so no code problem appears. "read_it" acts although device.read does not, and the
         // catalog has no "device.guess".
         m.Commands.push_back(command("Do", Text{}, ""));
         m.Commands.push_back(command("read_it", en("Reads."), "device.read", /*acts=*/true));
         m.Commands.push_back(command("guess", en("Guesses."), "device.guess"));
       },
       {"command Do: description.en is required",
        "command Do: permission \"\" must be one the plugin declares",
        "command guess: permission \"device.guess\" must be one the plugin declares",
        "command name \"Do\"",
        "command read_it: a command that acts needs a permission that acts"}},
      {"automation commands", "full.json",
       [](Manifest& m) {
         // Commands[0] is restart_router. lights.off is reported too once action.provide is gone,
         // so the fixture already marks it as an automation command. restart_router acts, so it
         // also draws the reviewed-command problem.
         m.Commands[0].Automation = true;  // restart_router acts
         std::erase(m.Permissions.Required, "automation.action.provide");
       },
       {"command lights.off: automation commands need the automation.action.provide permission",
        "command restart_router: a reviewed (acts) command cannot be an automation action",
        "command restart_router: automation commands need the automation.action.provide permission"}},
      {"condition faults", "full.json",
       [](Manifest& m) {
         // "ab" is one byte short. The second "a_b" is a duplicate, has no title and has 59.
         // "late" (86401) and "before" (-5) are out of range. The first "a_b" (60) and "longest"
         // (86400) sit on the bounds and pass.
         m.Conditions = {condition("ab", en("Two letters")),
                         condition("a_b", en("Three"), 60),
                         condition("a_b", Text{}, 59),
                         condition("late", en("Late"), 86401),
                         condition("before", en("Before"), -5),
                         condition("longest", en("Longest"), 86400)};
       },
       {"condition a_b: maxAgeSec must be between 60 and 86400",
        "condition a_b: title.en is required",
        "condition before: maxAgeSec must be between 60 and 86400",
        "condition id \"a_b\" must be unique snake_case",
        "condition id \"ab\" must be unique snake_case",
        "condition late: maxAgeSec must be between 60 and 86400"}},
      {"seventeen conditions", "full.json",
       [](Manifest& m) {
         // Seventeen valid conditions, "cond_0" to "cond_16", give only the count problem, so
         // full.json already runs code and declares automation.condition.provide.
         m.Conditions.clear();
         for (int i = 0; i < 17; i++)
           m.Conditions.push_back(condition("cond_" + std::to_string(i), en("C")));
       },
       {"at most 16 conditions"}},
      {"conditions of a declarative plugin without the permission", "minimal.json",
       [](Manifest& m) { m.Conditions = {condition("online", en("Online")), condition("offline", en("Off"))}; },
       {"condition offline: only plugins with code (process or wasm) report conditions",
        "condition offline: the plugin must declare the automation.condition.provide permission",
        "condition online: only plugins with code (process or wasm) report conditions",
        "condition online: the plugin must declare the automation.condition.provide permission"}},
  });
}

TEST(ValidateFeatures, Skills) {
  runCases({
      {"skill faults", "full.json",
       [](Manifest& m) {
         // The copy of the fixture's first skill keeps its valid params, so no params problem
         // appears. presence.read.all is reported because it is undeclared; the skill rule never
         // asks whether the catalog knows it.
         Skill s = m.Skills[0];
         s.Name = "RoomStatus";
         s.Description = Text{};
         s.Permission = "presence.read.all";
         s.Acts = true;
         m.Skills.push_back(s);
       },
       {"skill RoomStatus: description.en is required",
        "skill RoomStatus: permission \"presence.read.all\" must be one the plugin declares",
        "skill RoomStatus: plugin skills that act are not allowed in Plugin API 0.1 (they "
        "propose; the person confirms in Tarvel)",
        "skill name \"RoomStatus\" must be snake_case"}},
      {"skill without params", "full.json", [](Manifest& m) { m.Skills[0].Params = {}; },
       {"skill room_status: params must be a JSON schema of type object"}},
      {"declarative skill without an op", "full.json",
       [](Manifest& m) {
         // Making full.json declarative requires stripping what the runtime, command, condition
         // and uiExtension rules forbid there. That leaves the missing op as the only problem.
         m.Runtime.Kind = "declarative";
         m.Runtime.Entry.clear();
         m.Runtime.Platforms.clear();
         m.Commands.clear();
         m.Conditions.clear();
         m.UIX->ContextActions.clear();
         m.Skills[0].Op.clear();
       },
       {"skill room_status: a declarative plugin answers skills with an op"}},
      {"skills without the agent extension", "full.json",
       [](Manifest& m) { std::erase(m.Extensions, "agent"); },
       {"skills need the agent extension and the agent.skill.register permission"}},
      {"skills without the permission", "full.json",
       [](Manifest& m) { std::erase(m.Permissions.Required, "agent.skill.register"); },
       {"skills need the agent extension and the agent.skill.register permission"}},
  });
}

TEST(ValidateFeatures, SkillParamsSchema) {
  // A bare manifest fails many other rules, so the cases below check only whether the params
  // problem is present.
  const std::string head =
      R"({"runtime":{"kind":"wasm"},"skills":[{"name":"room_status","description":{"en":"x"},"op":"x")";
  struct Case {
    std::string params;
    bool ok;
  };
  // Only a "type" whose value is exactly the string "object" counts. An array, a capital, a "type"
  // nested inside properties, null and missing params all fail.
  const std::vector<Case> cases = {
      {R"(,"params":{"type":"object"})", true},
      {R"(,"params":{"properties":{},"type":"object"})", true},
      {R"(,"params":{"type":["object"]})", false},
      {R"(,"params":{"type":"Object"})", false},
      {R"(,"params":{"properties":{"type":"object"}})", false},
      {R"(,"params":null)", false},
      {"", false},
  };
  const std::string problem = "skill room_status: params must be a JSON schema of type object";
  for (const auto& c : cases) {
    // The params text follows the op, and "}]}" closes the skill, the skills array and the
    // manifest.
    auto m = DecodeManifest(head + c.params + "}]}");
    ASSERT_TRUE(m.ok()) << c.params << ": " << m.error().message();
    Problems got = problemsOf(*m);
    // The params problem must be absent exactly when the case is ok.
    EXPECT_EQ(std::find(got.begin(), got.end(), problem) == got.end(), c.ok) << c.params;
  }
}

TEST(ValidateFeatures, Storage) {
  // One text covers both bounds: 51200 passes, while 51201 and -1 fail.
  const std::string quota = "storage.quotaKB must be at most 51200";
  runCases({
      {"largest quota", "full.json", [](Manifest& m) { m.Storage.QuotaKB = 51200; }, {}},
      {"quota too large", "full.json", [](Manifest& m) { m.Storage.QuotaKB = 51201; }, {quota}},
      {"negative quota", "full.json", [](Manifest& m) { m.Storage.QuotaKB = -1; }, {quota}},
      {"unknown backup and uninstall", "full.json",
       [](Manifest& m) {
         // Neither value is in its vocabulary, and each gets its own problem.
         m.Storage.Backup = "always";
         m.Storage.OnUninstall = "keep";
       },
       {"storage.backup must be include or exclude", "storage.onUninstall must be delete or ask"}},
      {"migrations below schema version 2", "full.json", [](Manifest& m) { m.Storage.SchemaVersion = 1; },
       {"migrations need storage.schemaVersion ≥ 2"}},
  });
}

TEST(ValidateFeatures, DependenciesAndConflicts) {
  runCases({
      {"dependency faults", "full.json",
       [](Manifest& m) {
         // Four dependencies exceed three. demo.plugins.room-status is well formed, so it is
         // reported as the plugin's own id. "Bad" fails on both its id and its range, and an empty
         // range is refused. "^1.0.0" and ">=1.0.0 <2.0.0" parse.
         m.Dependencies = {Dependency{"demo.plugins.room-status", "^1.0.0"},
                           Dependency{"Bad", "1.2"},
                           Dependency{"demo.plugins.clock", ""},
                           Dependency{"demo.plugins.sun", ">=1.0.0 <2.0.0"}};
         // "x" is a single label, while "other.plugins.thing" passes.
         m.Conflicts = {"x", "other.plugins.thing"};
       },
       {"at most 3 dependencies (plugins should depend on the Tarvel API, not on each other)",
        "conflict \"x\" is not a plugin id",
        "dependency \"Bad\" is not a valid other plugin id",
        "dependency \"demo.plugins.room-status\" is not a valid other plugin id",
        "dependency Bad: \"1.2\" is not major.minor.patch",
        "dependency demo.plugins.clock: empty version range"}},
  });
}

TEST(ValidateFeatures, Disclosure) {
  runCases({
      {"unknown internet use", "full.json", [](Manifest& m) { m.Disclosure.Internet = "maybe"; },
       {"dataDisclosure.internet must be none, optional or required"}},
      {"none with domains", "wasm.json", [](Manifest& m) { m.Disclosure.Internet = "none"; },
       {"dataDisclosure.internet says none but the plugin lists Internet domains"}},
      {"local plugin that does not run locally", "full.json",
       [](Manifest& m) { m.Disclosure.RunsLocally = false; },
       {"a LOCAL_REQUIRED plugin must disclose runsLocally"}},
      {"unknown category", "full.json", [](Manifest& m) { m.Disclosure.Categories.push_back("photos"); },
       {"dataDisclosure category \"photos\" is unknown"}},
      {"undisclosed data classes", "full.json",
       [](Manifest& m) {
         // presence.read is added to required while full.json already lists it as optional. The
         // permission rule reports the duplicate once, and the disclosure rule reports it once per
         // listing. No other permission of full.json is reported, so household_state covers their
         // data, or they need no category.
         m.Disclosure.Categories = {"household_state"};
         m.Permissions.Required.push_back("presence.read");  // also optional already
       },
       {"permission \"presence.read\" listed twice",
        "permission presence.read reads presence data: list it in dataDisclosure.categories",
        "permission presence.read reads presence data: list it in dataDisclosure.categories"}},
      {"home metadata needs no category", "full.json",
       [](Manifest& m) {
         // PermissionSet takes required, then optional. The empty result shows that each of these
         // permissions reads no data class, home_metadata, or household_state.
         m.Permissions = PermissionSet{{"device.read", "events.subscribe", "network.lan",
                                        "automation.condition.provide",
                                        "automation.action.provide", "agent.skill.register"},
                                       {"device.control"}};
         // The fixture's skill names a permission that is no longer declared; clearing it keeps
         // the skill rules quiet.
         m.Skills[0].Permission.clear();
         m.Disclosure.Categories = {"household_state"};
       },
       {}},
  });
}

}  // namespace
}  // namespace tarvel::plugins
