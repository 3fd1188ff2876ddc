// Automation templates and the what-if operation on hubdev: the scaffolded automation
// plugin made and packed by the built tool and instantiated through the store's template
// route, and a python fixture plugin (pyplugin_fixture.h) listing, owning and proposing
// its templates and asking what the hub's own rules would do.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Id the scaffolded plugin is created with in these tests.
constexpr const char kAuto[] = "demo.plugins.auto";
// Id of the fixture plugin, which must match the id in kPlannerManifest.
constexpr const char kPlanner[] = "demo.fixture.planner";

// An owner-written rule for the living room, used both to take over a template rule's id and as
// the rule that what-if evaluates.
constexpr const char kLivingLights[] = R"({"name":"Living lights","enabled":true,
  "trigger":{"kind":"room_occupied","roomId":"living"},
  "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})";

// The scaffolded automation plugin at dir/name with the given id; its manifest can be
// changed before it is packed.
std::string scaffold(const base::TempDir& tmp, const std::string& name, const std::string& id) {
  // The tool runs inside the temp dir, so the plugin's directory name is taken relative to it. A
  // missing manifest is recorded as a failure but the path is still returned.
  std::string out = output("cd " + shellQuote(tmp.path()) + " && " + shellQuote(TARVEL_TOOL) + " create " + name +
                           " --id " + id + " --kind automation 2>&1");
  EXPECT_TRUE(base::Exists(tmp.Join(name + "/manifest.json"))) << out;
  return tmp.Join(name);
}

// The manifest lists one template file, which the tests pack beside it, and grants
// automation.create and simulation.run, which the template and what-if calls use.
constexpr const char kPlannerManifest[] = R"({
  "manifestVersion": 1,
  "id": "demo.fixture.planner",
  "name": {"en": "Planner", "zh": "规划"},
  "description": {"en": "A plugin the template tests run."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "smart-rooms",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["automation"],
  "permissions": {"required": ["world.room.read", "device.read", "automation.propose", "automation.create",
                               "automation.read", "simulation.run"]},
  "requires": {"capabilities": ["presence", "power"], "sameRoom": true},
  "templates": ["automations/occupied-light.json"],
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "home_metadata"]}
})";

// "STATUS BODY" of a request with the administrator's cookies.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body) {
  // A body is always sent, even an empty one, with a JSON content type; the reply ends with a
  // space and the status.
  return hub.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) +
                  " " + shellQuote(hub.url + path));
}

// Every template call in this file targets the occupied-light template of the given plugin.
std::string instantiate(Hubdev& hub, const std::string& plugin, const std::string& body) {
  return send(hub, "POST", "/api/v1/store/installed/" + plugin + "/templates/occupied-light", body);
}

TEST(HubdevTemplates, TheScaffoldedAutomationPluginMakesOneRulePerRoom) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-templates-");
  // One Packer signs both packages, so a single hub accepts both of them.
  Packer keys;
  const std::string full = keys.PackDir(scaffold(tmp, "auto", kAuto));
  // The same plugin without the right to create automations: it may only suggest.
  const std::string suggestDir = scaffold(tmp, "suggest", "demo.plugins.suggest");
  std::string mf = *base::ReadFile(suggestDir + "/manifest.json");
  // The leading comma, newline and indent must match the scaffolded manifest's layout exactly, and
  // the assert below stops the test if that text is not found.
  const std::string create = ",\n      \"automation.create\"";
  ASSERT_NE(mf.find(create), std::string::npos) << mf;
  // Removing the entry leaves the rest of the permission list valid JSON because the comma goes
  // with it.
  mf.erase(mf.find(create), create.size());
  ASSERT_TRUE(base::WriteFileAtomic(suggestDir + "/manifest.json", mf).ok());
  const std::string suggest = keys.PackDir(suggestDir);

  APIHub h(keys, tmp.Join("data"));
  ASSERT_TRUE(h.ready());
  Hubdev& hub = h.hub();
  ASSERT_TRUE(h.Install(full));
  ASSERT_TRUE(h.Install(suggest));

  // The listing: the manifest's capabilities stand in for the template's, and the
  // living room fits.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/store/installed/" + kAuto + "/templates")), R"PY(
[t] = d["templates"]
assert (t["id"], t["requires"], t["optional"]) == ("occupied-light", ["presence", "power"], []), t
assert t["name"]["en"] == "Light on when someone is in" and t["slots"][0]["key"] == "room", t
assert "living" in [r["room"] for r in t["rooms"]["fit"]], t["rooms"]
)PY"),
            "ok\n");

  // The same slots are reused below to show that the rule is replaced, to test the suggest-only
  // plugin and to hit an id the owner has taken.
  const std::string living = R"({"slots":{"room":"living"},"enable":true})";
  // Two instantiations with the same room must both succeed and, as the count below shows, leave
  // one rule, not two.
  for (int i = 0; i < 2; ++i) {
    std::string got = instantiate(hub, kAuto, living);
    // The last three characters are the status; dropping four characters strips the space as well
    // and leaves the JSON body.
    ASSERT_EQ(got.substr(got.size() - 3), "200") << got;
    EXPECT_EQ(pyCheck(got.substr(0, got.size() - 4), R"PY(
a, dry = d["automation"], d["dryRun"]
assert a["id"].startswith("plugin-auto-") and a["id"].endswith("-occupied-light-living"), a["id"]
assert (a["owner"], a["enabled"], a["trigger"]["roomId"]) == ("demo.plugins.auto", True, "living"), a
assert dry["ruleId"] == a["id"] and dry["wouldRun"] in (True, False), dry
assert sorted(t["entity"] for t in dry["plan"][0]["targets"]) == ["light.living_ceiling", "light.living_floor"], dry
)PY"),
              "ok\n");
  }
  base::Json rules = hub.GetJSON("/api/v1/live/automations")["rules"];
  // The rule id is built from the template and the room slot, so the second call replaced the
  // first rule.
  ASSERT_EQ(rules.items().size(), 1u) << base::ToJson(rules).value();
  const std::string id = rules[0]["rule"]["id"].string_value();

  // Each bad body is paired with its exact refusal. The first names both an unknown slot and a
  // missing room, and only the unknown slot is reported; an empty room counts as missing.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"slots":{"x":1,"room":"kitchen2"}})", R"({"error":{"code":"bad_request","message":"template occupied-light has no slot \"x\""}})" "\n 400"},
      {R"({"slots":{"room":"kitchen2"}})", R"({"error":{"code":"bad_request","message":"room kitchen2 does not exist"}})" "\n 400"},
      {R"({"slots":{"room":""}})", R"({"error":{"code":"bad_request","message":"slot room is required"}})" "\n 400"},
  };
  for (const auto& [body, want] : refusals) EXPECT_EQ(instantiate(hub, kAuto, body), want) << body;
  EXPECT_EQ(send(hub, "POST", "/api/v1/store/installed/demo.plugins.auto/templates/nope", living),
            R"({"error":{"code":"not_found","message":"no template \"nope\""}})" "\n 404");
  // A plugin whose manifest lacks automation.create is refused with 403 even though its template
  // is the same.
  EXPECT_EQ(instantiate(hub, "demo.plugins.suggest", living),
            R"({"error":{"code":"not_permitted","message":"this plugin may only suggest automations"}})" "\n 403");

  // The owner takes the rule's id for a rule of their own: the template no longer
  // replaces it.
  std::string put = send(hub, "PUT", "/api/v1/live/automations/" + id, kLivingLights);
  ASSERT_EQ(put.substr(put.size() - 3), "200") << put;
  // Once the owner has written a rule under that id, the template call is refused with 409 instead
  // of overwriting it.
  EXPECT_EQ(instantiate(hub, kAuto, living),
            R"x({"error":{"code":"refused","message":"an automation with this id belongs to someone else (the owner)"}})x" "\n 409");
  // The owner field is empty on the rule the administrator wrote, so the template never took it
  // back.
  EXPECT_EQ(hub.GetJSON("/api/v1/live/automations")["rules"][0]["rule"]["owner"].string_value(), "");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevTemplates, APluginListsOwnsAndProposesItsTemplates) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-planner-");
  const std::string dir = scaffold(tmp, "auto", kAuto);
  // The template file from the scaffold is packed unchanged into the planner fixture.
  const std::string templ = *base::ReadFile(dir + "/automations/occupied-light.json");
  Packer packer;
  APIHub h(packer, tmp.Join("data"));
  ASSERT_TRUE(h.ready());
  ASSERT_TRUE(h.Install(packer.PackManifest("planner", kPlannerManifest, {{"automations/occupied-light.json", templ}})));

  // The rule is made disabled here, and the owned listing below must report it that way.
  std::string made = instantiate(h.hub(), kPlanner, R"({"slots":{"room":"bedroom"},"enable":false})");
  ASSERT_EQ(made.substr(made.size() - 3), "200") << made;
  // Four calls are sent as one JSON array, and the array that comes back holds one answer per
  // call, in the same order.
  base::Json got = h.Steps(kPlanner, "[" + call(R"({"op":"automation.templates"})") + "," +
                                         call(R"({"op":"automation.owned"})") + "," +
                                         call(R"({"op":"automation.propose","args":{"template":" occupied-light ","slots":{"room":"living"}}})") + "," +
                                         call(R"({"op":"automation.propose","args":{"template":"nope"}})") + "]");
  ASSERT_EQ(got.items().size(), 4u);
  EXPECT_EQ(pyCheck(got[0]["body"].string_value(), R"PY(
[t] = d["result"]["templates"]
assert (t["id"], t["requires"]) == ("occupied-light", ["presence", "power"]), t
)PY"),
            "ok\n")
      << answer(got[0]);
  EXPECT_EQ(pyCheck(got[1]["body"].string_value(), R"PY(
[a] = d["result"]["automations"]
assert a["id"].endswith("-occupied-light-bedroom") and a["name"] == "Light on when someone is in", a
assert a["enabled"] is False, a
)PY"),
            "ok\n")
      << answer(got[1]);
  // The template name was sent with spaces around it, yet the key reads
  // propose:occupied-light:living, so the name is trimmed before lookup.
  EXPECT_EQ(answer(got[2]), R"(200 {"result":{"proposed":true,"key":"propose:occupied-light:living"}})");
  // Proposing a template that does not exist answers 404, just as the store's template route does.
  EXPECT_EQ(answer(got[3]), R"(404 {"error":{"code":"not_found","message":"no template \"nope\""}})");

  // The proposal is an attention item of the plugin, stored with both titles.
  EXPECT_EQ(pyCheck(base::ReadFile(tmp.Join("data/plugins/attention.json")).value_or("{}"), R"PY(
i = d["demo.fixture.planner"]["propose:occupied-light:living"]
assert i["title"] == {"zh": "规划 建议：有人时开灯", "en": "Planner suggests: Light on when someone is in"}, i
assert i["detail"]["en"].endswith(". Nothing is created until you confirm."), i
assert i["detail"]["zh"].endswith("。 需要你确认后才会创建。"), i
assert (i["severity"], i["room"], i["action"], i["ref"]) == ("info", "living", "open_plugin", "demo.fixture.planner"), i
)PY"),
            "ok\n");
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

// simulate.whatif against the living-lights rule: nothing is stored, fired or sent.
TEST(HubdevWhatIf, ScenariosOverTheHubsOwnRules) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-whatif-");
  const std::string dir = scaffold(tmp, "auto", kAuto);
  const std::string templ = *base::ReadFile(dir + "/automations/occupied-light.json");
  Packer packer;
  // The package is built once; the second hub reuses the data directory, so the plugin stays
  // installed there.
  const std::string package = packer.PackManifest("planner", kPlannerManifest, {{"automations/occupied-light.json", templ}});
  {
    APIHub h(packer, tmp.Join("data"));
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(h.Install(package));
    std::string put = send(h.hub(), "PUT", "/api/v1/live/automations/living-lights", kLivingLights);
    ASSERT_EQ(put.substr(put.size() - 3), "200") << put;
    // Hub calls and rules are captured first so the end of the block can show that no simulation
    // changed or sent anything.
    const std::string callsBefore = h.hub().Command("calls");
    const base::Json rulesBefore = h.hub().GetJSON("/api/v1/live/automations");

    auto whatif = [](const std::string& args) { return call(R"({"op":"simulate.whatif","args":)" + args + "}"); };
    // The first six scenarios are valid, including a custom run made only of events; the last five
    // are each malformed in one way.
    base::Json got = h.Steps(kPlanner, "[" + whatif(R"({"scenario":"room_occupied","room":"living"})") + "," +
                                           whatif(R"({"scenario":"leave_home","changes":{"occupancy":{"living":"occupied"}}})") + "," +
                                           whatif(R"({"scenario":"sensor_offline","entity":"binary_sensor.entrance_presence"})") + "," +
                                           whatif(R"({"scenario":"sensor_offline","entity":"binary_sensor.nowhere"})") + "," +
                                           whatif(R"({"scenario":"automation_runs","rule":"living-lights"})") + "," +
                                           whatif(R"({"changes":{"events":[{"type":"ROOM_BECAME_OCCUPIED","roomId":"living"}]}})") + "," +
                                           whatif(R"({"scenario":"LEAVE_HOME"})") + "," +
                                           whatif(R"({"scenario":"room_empty","room":"kitchen2"})") + "," +
                                           whatif(R"({"scenario":"sensor_offline"})") + "," +
                                           whatif(R"({"scenario":"automation_runs","rule":"nope"})") + "," +
                                           whatif(R"({"changes":{"mode":5}})") + "]");
    ASSERT_EQ(got.items().size(), 11u);
    EXPECT_EQ(pyCheck(got[0]["body"].string_value(), R"PY(
r = d["result"]
assert r["scenario"] == "room_occupied" and r["sideEffects"] == "none", r
assert [x["rule"] for x in r["results"]] == ["living-lights"], r["results"]
assert r["results"][0]["triggeredBy"] == "ROOM_BECAME_OCCUPIED", r["results"]
names = [c["name"] for c in r["changes"]]
assert len(names) == 2 and names == sorted(names, key=lambda n: n.encode()), r["changes"]
assert {(c["action"], c["rule"]) for c in r["changes"]} == {("turnOn", "Living lights")}, r["changes"]
assert r["blocked"] == [] and len(r["notes"]) == 1, r
)PY"),
              "ok\n")
        << answer(got[0]);
    // leave_home with a living room still marked occupied triggers no rule and adds only the note
    // about Home Assistant automations.
    EXPECT_EQ(pyCheck(got[1]["body"].string_value(), R"PY(
r = d["result"]
assert r["notes"] == ["Only Tarvel's own automations are evaluated; Home Assistant automations are not simulated."], r
assert (r["results"], r["changes"], r["sideEffects"]) == ([], [], "none"), r
)PY"),
              "ok\n")
        << answer(got[1]);
    // Taking the entrance's presence sensor offline adds a second note, because no other presence
    // or motion sensor is left in that room.
    EXPECT_EQ(pyCheck(got[2]["body"].string_value(), R"PY(
n = d["result"]["notes"]
assert len(n) == 2 and n[1] == "In 玄关 no other presence or motion sensor remains: Tarvel's occupancy for that room becomes uncertain and automations depending on it may stop.", n
)PY"),
              "ok\n")
        << answer(got[2]);
    // An entity that no room uses adds no room note, leaving one note.
    EXPECT_EQ(pyCheck(got[3]["body"].string_value(), "assert len(d['result']['notes']) == 1, d"), "ok\n") << answer(got[3]);
    // automation_runs has exactly these four keys, in this order, with no changes or blocked list.
    EXPECT_EQ(pyCheck(got[4]["body"].string_value(), R"PY(
r = d["result"]
assert list(r) == ["scenario", "results", "notes", "sideEffects"], r
[x] = r["results"]
assert (x["rule"], x["name"], x["triggeredBy"]) == ("living-lights", "Living lights", "run now (simulated)"), x
assert x["explanation"]["ruleId"] == "living-lights", x
)PY"),
              "ok\n")
        << answer(got[4]);
    // Events with no scenario run as an unnamed scenario and still yield the two light changes.
    EXPECT_EQ(pyCheck(got[5]["body"].string_value(), R"PY(
r = d["result"]
assert r["scenario"] == "" and len(r["changes"]) == 2, r
)PY"),
              "ok\n")
        << answer(got[5]);
    // Scenario names are matched case-sensitively, so LEAVE_HOME is rejected.
    EXPECT_EQ(answer(got[6]),
              R"(400 {"error":{"code":"bad_request","message":"scenario: leave_home, sleep, room_occupied, room_empty, door_opened, sensor_offline, automation_runs or custom"}})");
    EXPECT_EQ(answer(got[7]), R"(400 {"error":{"code":"bad_request","message":"room: one of Tarvel's rooms"}})");
    EXPECT_EQ(answer(got[8]), R"(400 {"error":{"code":"bad_request","message":"entity: the sensor's entity id"}})");
    EXPECT_EQ(answer(got[9]), R"(404 {"error":{"code":"not_found","message":"no such automation"}})");
    // Only the prefix is checked, because the rest of the message for a bad mode value is not
    // fixed here.
    EXPECT_TRUE(answer(got[10]).starts_with(R"(400 {"error":{"code":"bad_request","message":"changes: )")) << answer(got[10]);

    // Equal call logs, an unchanged revision, the same rule and no AUTOMATION_FIRED events show
    // that every what-if call left no trace.
    EXPECT_EQ(h.hub().Command("calls"), callsBefore);
    const base::Json rulesAfter = h.hub().GetJSON("/api/v1/live/automations");
    EXPECT_EQ(rulesAfter["revision"].Int64(), rulesBefore["revision"].Int64());
    EXPECT_EQ(base::ToJson(rulesAfter["rules"][0]["rule"]).value(), base::ToJson(rulesBefore["rules"][0]["rule"]).value());
    EXPECT_EQ(h.hub().GetJSON("/api/v1/live/events?type=AUTOMATION_FIRED")["events"].items().size(), 0u);
    EXPECT_EQ(h.hub().Command("quit"), "ok");
    // The plugin starts counting its steps again with the next hub.
    ASSERT_TRUE(base::RemoveAll(h.Work(kPlanner) + "/todo").ok());
    ASSERT_TRUE(base::RemoveAll(h.Work(kPlanner) + "/done").ok());
  }
  // Without the rule engine.
  APIHub off(packer, tmp.Join("data"), {"--flags", "spatialAutomation=false"});
  ASSERT_TRUE(off.ready());
  base::Json got = off.Steps(kPlanner, "[" + call(R"({"op":"simulate.whatif","args":{"scenario":"sleep"}})") + "," +
                                           call(R"({"op":"automation.owned"})") + "]");
  ASSERT_EQ(got.items().size(), 2u);
  // What-if answers 503 while the owned listing still answers, with an empty list.
  EXPECT_EQ(answer(got[0]), R"(503 {"error":{"code":"unavailable","message":"Tarvel automations are not running"}})");
  EXPECT_EQ(answer(got[1]), R"(200 {"result":{"automations":[]}})");
  // The store's template route is refused with the same 503 while automations are off.
  EXPECT_EQ(instantiate(off.hub(), kPlanner, R"({"slots":{"room":"living"}})"),
            R"({"error":{"code":"unavailable","message":"Tarvel automations are not running"}})" "\n 503");
  EXPECT_EQ(off.hub().Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
