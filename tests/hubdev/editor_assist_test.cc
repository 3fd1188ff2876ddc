// The editor's helpers on hubdev: the catalog, the static checks, the run traces, the
// plain-language import and the drafts of the language model, against the python3 fake
// of Home Assistant (tests/fakeha/fakeconfig.py) and the fake model (tests/fakellm).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "config_fake.h"
#include "fake_llm.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The token handed to the fixture along with the home's JSON; the test cases never use it
// directly.
constexpr const char kToken[] = "assist-token";

// If the text does not parse, this records a non-fatal failure that shows the text and returns an
// empty Json, so the test keeps running.
base::Json parse(const std::string& text) {
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : base::Json();
}
// Serializes the JSON, giving an empty string if serialization fails.
std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }

// The fake's home, built member by member.
class Home {
 public:
  // Seeds every top-level key that list() and automation() later look up without a null check: one
  // area "living", empty device, entity, state and trace lists, an empty automation map, and a
  // service table with two notify services and light.turn_on.
  Home() {
    doc_ = parse(R"({"areas": [{"area_id": "living", "name": "Living room"}], "devices": [], "entities": [],
                     "states": [], "configs": {"automation": {}}, "traces": [],
                     "services": {"notify": {"mobile_app_phone": {}, "send_message": {}}, "light": {"turn_on": {}}}})");
  }
  // A state; attributes as JSON text.
  Home& state(const std::string& id, const std::string& st, const std::string& attrs = "{}") {
    // Both timestamps are fixed, so every state has the same time.
    base::Json s = base::Json::Object();
    s.Set("entity_id", id);
    s.Set("state", st);
    // The attributes are parsed from text, so bad JSON records a failure and stores an empty Json.
    s.Set("attributes", parse(attrs));
    s.Set("last_changed", "2024-05-01T08:00:00+00:00");
    s.Set("last_updated", "2024-05-01T08:00:00+00:00");
    list("states").Push(std::move(s));
    return *this;
  }
  // A device of these entities (each with a state of its own already added).
  Home& device(const std::string& id, const std::string& name, const std::vector<std::string>& entities,
               const std::string& area = "living") {
    // Fixed registry fields shared by every device; the id, name, area and identifiers are set per
    // device below.
    base::Json d = parse(R"({"manufacturer": "Acme", "model": "M1", "sw_version": "1.0", "entry_type": null,
        "config_entries": ["e1"], "disabled_by": null, "via_device_id": null, "labels": [], "connections": [],
        "name_by_user": null})");
    d.Set("id", id);
    d.Set("name", name);
    d.Set("area_id", area);
    // The identifiers are a list holding one pair, ["acme", id].
    base::Json ident = base::Json::Array();
    ident.Push("acme");
    ident.Push(id);
    base::Json idents = base::Json::Array();
    idents.Push(std::move(ident));
    d.Set("identifiers", std::move(idents));
    list("devices").Push(std::move(d));
    // Each entity gets a registry entry pointing back at this device, with unique id "u-" plus the
    // entity id; its state must be added separately with state().
    for (const std::string& e : entities) {
      base::Json en = parse(R"({"area_id": null, "platform": "acme", "name": null, "original_name": null,
          "disabled_by": null, "hidden_by": null, "entity_category": null, "has_entity_name": false, "labels": []})");
      en.Set("entity_id", e);
      en.Set("device_id", id);
      en.Set("unique_id", "u-" + e);
      list("entities").Push(std::move(en));
    }
    return *this;
  }
  // A stored automation under its config id, with its entity.
  Home& automation(const std::string& entity, const std::string& configID, const std::string& alias,
                   const std::string& config) {
    // The alias and config id are spliced into JSON text unescaped, so they must contain no
    // quotes; the "id" attribute is what links the entity to its stored config.
    state(entity, "on", R"({"friendly_name": ")" + alias + R"(", "id": ")" + configID + R"("})");
    // Stored under configs.automation keyed by config id; a second call with the same id replaces
    // the first.
    doc_.Find("configs")->Find("automation")->Set(configID, parse(config));
    return *this;
  }
  Home& trace(base::Json t) {
    list("traces").Push(std::move(t));
    return *this;
  }
  std::string json() const { return text(doc_); }

 private:
  // Returns a reference into doc_, which is only valid for keys seeded in the constructor.
  base::Json& list(const std::string& key) { return *doc_.Find(key); }
  base::Json doc_;
};

std::string homeJSON() {
  Home h;
  // The meter's odd states feed the catalog test: "NaN" and "0x1p3" are expected to count as
  // numeric, while the binary sensor's "1" is not.
  h.state("sensor.nan", "NaN", R"({"friendly_name": "Odd"})")
      .state("sensor.hex", "0x1p3")
      .state("binary_sensor.one", "1")
      .state("switch.meter", "on")
      .device("dev-meter", "Meter", {"switch.meter", "sensor.nan", "sensor.hex", "binary_sensor.one"});
  // Each pair becomes an entity with state "off" and its own device "dev-<entity>" named after it.
  // Several Chinese names are the words the line import below must match, with "灯" contained in
  // the longer "客厅灯".
  const std::pair<const char*, const char*> named[] = {
      {"light.living", "客厅灯"},   {"light.lamp", "灯"},           {"climate.ac", "空调"},
      {"cover.curtain", "窗帘"},    {"binary_sensor.door", "门"},   {"light.corridor", "走廊灯"},
      {"light.porch", "Porch light"}, {"light.hall", "Hall light"}, {"fan.f", "Fan"},
      {"lock.front", "门锁"}, {"light.l", "L"},
  };
  // The door sensor has a class, so that it makes a device of its own.
  for (const auto& [entity, name] : named) {
    // Only the door sensor gets a device_class attribute.
    const std::string cls = std::string(entity) == "binary_sensor.door" ? R"(, "device_class": "door")" : "";
    // The friendly name is spliced into the attributes text, followed by the class fragment when
    // there is one.
    h.state(entity, "off", R"({"friendly_name": ")" + std::string(name) + "\"" + cls + "}")
        .device(std::string("dev-") + entity, name, {entity});
  }
  // Fillers enough for more than 400 entities in the model's picture.
  for (int i = 0; i < 200; i++) {
    // i runs from 0 to 199, so n is a four-digit number from 1000 to 1199 and the names sort in
    // numeric order. The 200 devices add 400 entities, which on top of the others is more than the
    // model picture's 400 entries.
    const std::string n = std::to_string(1000 + i);
    // Named to come after the home's own devices, in the store's order of room and name.
    h.state("light.fill" + n, "on").state("switch.fill" + n, "off").device("dev-fill" + n, "Zz filler " + n,
                                                                         {"light.fill" + n, "switch.fill" + n});
  }
  // Each of these is a lone state with no device. automation.written has no "id" attribute, which
  // the trace test relies on for its 404.
  h.state("input_boolean.guest", "off", R"({"friendly_name": "Guest"})")
      .state("person.owner", "home", R"({"friendly_name": "Owner"})")
      .state("zone.home", "0")
      .state("scene.movie", "unknown", R"({"friendly_name": "Movie"})")
      .state("automation.written", "on", R"({"friendly_name": "Written"})");
  // A (light.hall to fan.f) and B (fan.f to light.hall) form a chain. D is disabled. Off turns
  // light.l off at 07:30:00 and is the rival in the conflict check. Self toggles the very entity
  // that triggers it.
  h.automation("automation.a", "a1", "A", R"({"alias": "A", "triggers": [{"trigger": "state", "entity_id": "light.hall"}],
        "actions": [{"action": "fan.turn_on", "target": {"entity_id": "fan.f"}}]})")
      .automation("automation.b", "b1", "B", R"({"alias": "B", "triggers": [{"trigger": "state", "entity_id": "fan.f"}],
        "actions": [{"action": "light.turn_off", "target": {"entity_id": "light.hall"}}]})")
      .automation("automation.d", "d1", "D", R"({"alias": "D", "enabled": false,
        "triggers": [{"trigger": "state", "entity_id": "fan.f"}, {"trigger": "time", "at": "07:30"}],
        "actions": [{"action": "light.turn_off", "target": {"entity_id": ["light.hall", "light.l"]}}]})")
      .automation("automation.off", "o1", "Off", R"({"alias": "Off", "triggers": [{"trigger": "time", "at": "07:30:00"}],
        "actions": [{"action": "light.turn_off", "target": {"entity_id": "light.l"}}]})")
      .automation("automation.self", "s1", "Self", R"({"alias": "Self",
        "triggers": [{"trigger": "state", "entity_id": "light.porch"}],
        "actions": [{"action": "light.toggle", "target": {"entity_id": "light.porch"}}]})");
  // 250 runs of A a minute apart (one of them still going); two of Self, one without a start.
  for (int i = 0; i < 250; i++) {
    // The fields shared by A's runs; the run id and timestamps are set per run.
    base::Json t = parse(R"({"domain": "automation", "item_id": "a1", "state": "stopped",
        "script_execution": "finished", "trigger": "state of light.hall", "last_step": "action/0"})");
    // Run ids are zero-padded to three digits, r000 through r249, so they sort the same way as the
    // start times.
    t.Set("run_id", fmt::format("r{:03}", i));
    base::Json stamps = base::Json::Object();
    // The hour is i/60 and the minute is i%60, so run 249 starts at 04:09 and run 248 at 04:08.
    stamps.Set("start", fmt::format("2024-05-01T{:02}:{:02}:00+00:00", i / 60, i % 60));
    // Only the last run has no finish, standing for a run still going; the list test expects r249
    // with no "finish" key.
    if (i != 249) stamps.Set("finish", fmt::format("2024-05-01T{:02}:{:02}:01+00:00", i / 60, i % 60));
    t.Set("timestamp", std::move(stamps));
    h.trace(std::move(t));
  }
  // "nostart" has an empty timestamp object. "east" uses a +08:00 offset with a fractional second,
  // and its repeat steps are stored in the order 3, 1, 2 by time. Its trigger carries a "this"
  // variable and full from/to states, which the detail view is expected to trim.
  h.trace(parse(R"({"domain": "automation", "item_id": "s1", "run_id": "nostart", "state": "stopped",
                    "script_execution": "failed_conditions", "timestamp": {}})"))
      .trace(parse(R"({"domain": "automation", "item_id": "s1", "run_id": "east", "state": "stopped",
      "script_execution": "finished", "error": "boom",
      "timestamp": {"start": "2024-05-01T08:00:00.5+08:00", "finish": "2024-05-01T08:00:09+08:00"},
      "config": {"alias": "Self"},
      "trace": {
        "action/0/repeat/sequence/0": [
          {"path": "action/0/repeat/sequence/0", "timestamp": "2024-05-01T00:00:03+00:00", "result": {"n": 3}},
          {"path": "action/0/repeat/sequence/0", "timestamp": "2024-05-01T00:00:01+00:00", "result": {"n": 1}},
          {"path": "action/0/repeat/sequence/0", "timestamp": "2024-05-01T00:00:02+00:00", "result": {"n": 2}}],
        "trigger/0": [{"path": "trigger/0", "timestamp": "2024-05-01T00:00:00+00:00",
          "changed_variables": {"this": {}, "trigger": {"platform": "state", "entity_id": "light.porch",
            "from_state": {"entity_id": "light.porch", "state": "off",
                           "attributes": {"friendly_name": "Porch light", "supported_features": 0}},
            "to_state": {"entity_id": "light.porch", "state": "on", "attributes": {}}, "id": "0"}}}]}})"));
  return h.json();
}

// The fixture hands the home's JSON and the token to ConfigHubTest, which provides hub_, fake_,
// call(), pyCheck() and errorOf().
class HubdevEditorAssist : public ConfigHubTest {
 protected:
  HubdevEditorAssist() : ConfigHubTest(homeJSON(), kToken) {}

  Reply post(const std::string& path, const std::string& body) { return call("POST", path, body); }
  // The hub's id of the automation with that name (the list held while it is walked).
  std::string automationID(const std::string& name) {
    // The list is held in a named local so the items() reference stays valid through the loop.
    const base::Json list = hub_->GetJSON("/api/v1/automations");
    for (const base::Json& a : list["automations"].items())
      if (a["name"].string_value() == name) return a["id"].string_value();
    // Returns an empty id after the failure, so the caller's request still runs and fails on its
    // own terms.
    ADD_FAILURE() << "no automation " << name << " in " << text(list);
    return "";
  }
  // Posts a draft to the check endpoint and returns its "warnings" field as compact JSON text, for
  // exact string comparison.
  std::string warnings(const std::string& body) {
    Reply r = post("/api/v1/automations/check", body);
    EXPECT_EQ(r.status, 200) << r.text;
    return text(r.body["warnings"]);
  }
};

// One GET returns every section of the catalog. The Python check reads the parsed reply as d and
// prints "ok" only if every assertion holds.
TEST_F(HubdevEditorAssist, TheCatalogInOneReply) {
  Reply r = call("GET", "/api/v1/editor/catalog");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(pyCheck(r.text, R"PY(
assert ",".join(d.keys()) == "devices,helpers,notify,persons,scenes,scripts,zones", list(d.keys())
meter = [x for x in d["devices"] if x["name"] == "Meter"]
assert meter, d["devices"][:3]
ents = {e["id"]: e for e in meter[0]["entities"]}
assert ents["sensor.nan"] == {"id": "sensor.nan", "name": "Odd", "domain": "sensor", "numeric": True, "state": "NaN"}, ents
assert ents["sensor.hex"]["numeric"] is True and "numeric" not in ents["binary_sensor.one"], ents
assert meter[0]["room"] == "living" and list(meter[0].keys()) == ["id", "name", "room", "type", "entities"], meter
assert d["helpers"] == [{"id": "input_boolean.guest", "name": "Guest", "domain": "input_boolean", "state": "off"}], d["helpers"]
assert d["notify"] == [{"id": "notify.mobile_app_phone", "name": "mobile_app_phone"},
                       {"id": "notify.send_message", "name": "send_message"}], d["notify"]
assert d["persons"] == [{"id": "person.owner", "name": "Owner"}] and d["scripts"] == [], d
assert d["zones"] == [{"id": "zone.home", "name": "zone.home"}], d["zones"]
)PY"),
            "ok\n");

  // Without Home Assistant's service list the catalog still answers.
  EXPECT_EQ(output("curl -s -X POST -d '{\"type\":\"get_services\"}' " + shellQuote(fake_.url() + "/fake/fail")), "{}");
  // The fake now fails get_services, so notify comes back empty. The devices still arrive: 200
  // fillers plus the meter and the named ones.
  r = call("GET", "/api/v1/editor/catalog");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["notify"]), "[]");
  EXPECT_GT(r.body["devices"].size(), 200u);
}

TEST_F(HubdevEditorAssist, ChecksAgainstTheStoredAutomations) {
  // A and B trigger each other; D, switched off, would too and conflicts but is never counted.
  EXPECT_EQ(warnings(R"({"id":")" + automationID("A") + R"(","config":{"alias":"A",
      "triggers":[{"trigger":"state","entity_id":"light.hall"}],
      "actions":[{"action":"fan.turn_on","target":{"entity_id":"fan.f"}}]}})"),
            R"([{"kind":"chain","entity":"fan.f","other":"B"}])");
  // The same chain seen from B, with A as the other end.
  EXPECT_EQ(warnings(R"({"id":")" + automationID("B") + R"(","config":{"alias":"B",
      "triggers":[{"trigger":"state","entity_id":"fan.f"}],
      "actions":[{"action":"light.turn_off","target":{"entity_id":"light.hall"}}]}})"),
            R"([{"kind":"chain","entity":"light.hall","other":"A"}])");

  // Builds an unnamed draft with no id, a single time trigger and an action on light.l, which is
  // the entity Off also turns off.
  const auto at = [](const std::string& time, const std::string& action) {
    return R"({"config":{"triggers":[{"trigger":"time","at":")" + time + R"("}],"actions":[{"action":")" + action +
           R"(","target":{"entity_id":"light.l"}}]}})";
  };
  // "07:30" counts as the same time as Off's "07:30:00", and turn_on against turn_off is a
  // conflict. D's trigger at the same time is not reported.
  EXPECT_EQ(warnings(at("07:30", "light.turn_on")), R"([{"kind":"conflict","entity":"light.l","other":"Off"}])");
  // Toggle is not reported as a conflict with turn_off.
  EXPECT_EQ(warnings(at("07:30", "light.toggle")), "[]");
  // "7:30" is not matched to Off's "07:30:00", so no warning appears.
  EXPECT_EQ(warnings(at("7:30", "light.turn_on")), "[]");

  // Without its id the draft meets its own stored copy; with it only itself.
  const std::string self = R"("config":{"alias":"Self","triggers":[{"trigger":"state","entity_id":"light.porch"}],
      "actions":[{"action":"light.toggle","target":{"entity_id":["light.porch","light.gone"]}}]})";
  // The warnings come in the order chain, loop, missing; light.gone is not in the home, so it is
  // reported as missing.
  EXPECT_EQ(warnings("{" + self + "}"),
            R"([{"kind":"chain","entity":"light.porch","other":"Self"},{"kind":"loop","entity":"light.porch"},)"
            R"({"kind":"missing","entity":"light.gone"}])");
  // With the id, the stored Self is skipped, so only the loop and missing warnings remain.
  EXPECT_EQ(warnings(R"({"id":")" + automationID("Self") + R"(",)" + self + "}"),
            R"([{"kind":"loop","entity":"light.porch"},{"kind":"missing","entity":"light.gone"}])");

  // All these checks fetched each stored configuration once.
  std::map<std::string, int> fetched;
  // Counts the fake's REST requests by path. Five paths, each asked for exactly once, means the
  // five stored configs were fetched once across all the checks above.
  for (const base::Json& e : fake_.log("rest")) fetched[e["rest"].string_value()]++;
  EXPECT_EQ(fetched.size(), 5u) << text(fake_.get("/fake/log"));
  for (const auto& [path, n] : fetched) EXPECT_EQ(n, 1) << path;

  // None of these bodies holds an object under "config": an empty object, a null config and a
  // top-level array. Each gets the same 400.
  for (const std::string body : {"{}", R"({"config":null})", "[1]"}) {
    Reply r = post("/api/v1/automations/check", body);
    EXPECT_EQ(errorOf(r), "400 bad_request send {config}") << body;
  }
}

// The list covers both automations' runs, newest first.
TEST_F(HubdevEditorAssist, RunsAndTheirSteps) {
  Reply r = call("GET", "/api/v1/traces");
  ASSERT_EQ(r.status, 200) << r.text;
  // The reference points into r.body and is only read before r is reassigned below.
  const std::vector<base::Json>& runs = r.body["runs"].items();
  // There are 252 traces in all, and only the 200 newest are returned. east starts at 00:00:00.5
  // UTC, between r000 and r001, so it falls outside that window.
  ASSERT_EQ(runs.size(), 200u);
  // The +00:00 start comes back as Z, the name A is filled in from item a1, and the unfinished run
  // has no finish key.
  EXPECT_EQ(text(runs[0]), R"({"runId":"r249","domain":"automation","item":"a1","name":"A",)"
                           R"("start":"2024-05-01T04:09:00Z","state":"stopped","execution":"finished",)"
                           R"("trigger":"state of light.hall","lastStep":"action/0"})");
  EXPECT_EQ(runs[1]["finish"].string_value(), "2024-05-01T04:08:01Z");
  // The 200th newest is 249 - 199 = 50.
  EXPECT_EQ(runs[199]["runId"].string_value(), "r050");
  // The hub's own id of an automation, or its entity, names its runs; one without a start comes last.
  for (const std::string& id : {automationID("Self"), std::string("automation.self")}) {
    // Both forms of the id select Self's two runs. In this list east's start keeps its +08:00
    // offset and fraction as stored.
    r = call("GET", "/api/v1/traces?domain=automation&id=" + id);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["runs"][0]["start"].string_value(), "2024-05-01T08:00:00.5+08:00") << r.text;
    EXPECT_EQ(r.body["runs"][0]["error"].string_value(), "boom");
    EXPECT_EQ(r.body["runs"][1]["runId"].string_value(), "nostart");
    EXPECT_EQ(r.body["runs"][1].Find("start"), nullptr);
  }
  // The filtered requests reached Home Assistant with item_id s1. The first listing, the
  // unfiltered one, sent no item_id.
  bool askedForItem = false;
  for (const base::Json& c : fake_.log("trace/list"))
    if (c["item_id"].string_value() == "s1") askedForItem = true;
  EXPECT_TRUE(askedForItem);
  EXPECT_EQ(fake_.log("trace/list")[0].Find("item_id"), nullptr);

  // The detail view of a single run, addressed by domain, item and run id.
  r = call("GET", "/api/v1/traces/automation/s1/east");
  ASSERT_EQ(r.status, 200) << r.text;
  // The run drops its name. Steps are ordered by timestamp, so the repeat results become 1, 2, 3.
  // "changed" keeps only the trigger, with its states cut down to state and name, and the name is
  // empty when there is no friendly_name.
  EXPECT_EQ(pyCheck(r.text, R"PY(
assert list(d.keys()) == ["run", "steps", "config", "error"], d.keys()
assert "name" not in d["run"] and d["run"]["finish"] == "2024-05-01T08:00:09+08:00", d["run"]
assert d["config"] == {"alias": "Self"} and d["error"] == "boom", d
steps = d["steps"]
assert [s["path"] for s in steps] == ["trigger/0"] + ["action/0/repeat/sequence/0"] * 3, steps
assert [s["result"]["n"] for s in steps[1:]] == [1, 2, 3], steps
assert steps[0]["changed"] == {"trigger": {"platform": "state", "entity_id": "light.porch",
    "from_state": {"state": "off", "name": "Porch light"}, "to_state": {"state": "on", "name": ""}, "id": "0"}}, steps[0]
)PY"),
            "ok\n");

  // The invalid cases are a domain other than automation or script, an entity with no config id, a
  // run id containing a dot or 65 characters long, a scene trace, and an item id of 201
  // characters.
  const std::pair<std::string, std::string> bad[] = {
      {"/api/v1/traces?domain=scene", "400 bad_domain automation or script"},
      {"/api/v1/traces?id=automation.written", "404 not_found no traces for this one (written in YAML without an id?)"},
      {"/api/v1/traces/automation/s1/a.b", "400 bad_request bad trace"},
      {"/api/v1/traces/automation/s1/" + std::string(65, 'a'), "400 bad_request bad trace"},
      {"/api/v1/traces/scene/s1/east", "400 bad_request bad trace"},
      {"/api/v1/traces/automation/" + std::string(201, 'a') + "/east", "400 bad_request bad trace"},
  };
  for (const auto& [path, want] : bad) EXPECT_EQ(errorOf(call("GET", path)), want) << path;
  // A run id of 64 characters is asked for; Home Assistant knows no such run.
  EXPECT_EQ(call("GET", "/api/v1/traces/automation/s1/" + std::string(64, 'a')).status, 502);
}

// Without a model, each line is turned into an automation by local rules.
TEST_F(HubdevEditorAssist, LinesImportedWithoutAModel) {
  // The lines include a whitespace-only entry, one with surrounding spaces, an out-of-range hour,
  // a lock, and the short name "灯".
  Reply r = post("/api/v1/migrate/parse", R"({"lines":["每天早上7点打开客厅灯","工作日下午3点半关闭空调",
      "日落前30分钟打开窗帘","门打开时，打开走廊灯"," Turn off the porch light on weekends at 9 pm ",
      "at 25 打开客厅灯 每天7点","   ","打开门锁 at 7 am","每天8点打开灯"]})");
  ASSERT_EQ(r.status, 200) << r.text;
  // The blank line is dropped and the others are trimmed. Every config has the same key order,
  // "single" mode and "local" via. Unparsed lines come back holding only their line.
  EXPECT_EQ(pyCheck(r.text, R"PY(
items = d["items"]
assert d["modelAvailable"] is False, d
assert [i["line"] for i in items] == ["每天早上7点打开客厅灯", "工作日下午3点半关闭空调", "日落前30分钟打开窗帘",
    "门打开时，打开走廊灯", "Turn off the porch light on weekends at 9 pm", "at 25 打开客厅灯 每天7点",
    "打开门锁 at 7 am", "每天8点打开灯"], items
def act(service, entity):
    return [{"action": service, "target": {"entity_id": entity}}]
want = [
    ([{"trigger": "time", "at": "07:00:00"}], [], act("homeassistant.turn_on", "light.living")),
    ([{"trigger": "time", "at": "15:30:00"}], [{"condition": "time", "weekday": ["mon", "tue", "wed", "thu", "fri"]}],
     act("homeassistant.turn_off", "climate.ac")),
    ([{"trigger": "sun", "event": "sunset", "offset": "-00:30:00"}], [], act("cover.open_cover", "cover.curtain")),
    ([{"trigger": "state", "entity_id": "binary_sensor.door", "to": "on"}], [], act("homeassistant.turn_on", "light.corridor")),
    ([{"trigger": "time", "at": "21:00:00"}], [{"condition": "time", "weekday": ["sat", "sun"]}],
     act("homeassistant.turn_off", "light.porch")),
]
for item, (triggers, conditions, actions) in zip(items, want):
    c = item["config"]
    assert list(c.keys()) == ["alias", "description", "mode", "conditions", "triggers", "actions"], c
    assert c["alias"] == item["line"] and c["mode"] == "single" and item["via"] == "local", item
    assert c["description"] == "Moved to Tarvel with the migration assistant", c
    assert (c["triggers"], c["conditions"], c["actions"]) == (triggers, conditions, actions), item
# Out of range, no Chinese clock is tried; a lock is never opened; the longer name wins.
assert items[5] == {"line": "at 25 打开客厅灯 每天7点"} and items[6] == {"line": "打开门锁 at 7 am"}, items
assert items[7]["config"]["actions"] == act("homeassistant.turn_on", "light.lamp"), items[7]
)PY"),
            "ok\n");

  // Builds 101 copies of "a", one more than the allowed maximum of 100.
  std::string many = R"({"lines":[)";
  for (int i = 0; i < 101; i++) many += std::string(i ? "," : "") + R"("a")";
  EXPECT_EQ(errorOf(post("/api/v1/migrate/parse", many + "]}")), "400 bad_request send 1 to 100 lines");
  // An empty list falls below the minimum of 1.
  EXPECT_EQ(errorOf(post("/api/v1/migrate/parse", R"({"lines":[]})")), "400 bad_request send 1 to 100 lines");
}

// Drafting needs a model configured first; the hub then sends it a picture of the home and
// validates what comes back.
TEST_F(HubdevEditorAssist, DraftsFromTheModel) {
  // Starts the fake model server; it stays unused until the hub is pointed at its URL below.
  auto fake = fakellm::FakeLlm::Start();
  ASSERT_TRUE(fake.ok());
  std::unique_ptr<fakellm::FakeLlm> llm = std::move(*fake);
  // Even with the capitalised "Scene" kind, the prompt checked below is the automation one.
  const std::string ask = R"({"text":"hall light at sunset","kind":"Scene"})";
  // With no model configured, the hub refuses with 409 and the fake model receives nothing.
  EXPECT_EQ(errorOf(post("/api/v1/editor/draft", ask)),
            "409 no_model connect a language model on the Intelligence page first");
  EXPECT_EQ(llm->Log()->size(), 0u);

  // Points the hub at the fake model, using the local provider under /v1 and model m1.
  ASSERT_EQ(call("PUT", "/api/v1/intelligence/ai",
                 R"({"enabled":true,"provider":"local","baseURL":")" + llm->URL() + R"(/v1","model":"m1"})")
                .status,
            200);
  // The good answer carries an "id", which the reply below is expected to strip.
  const std::string good =
      R"({"id":"zz","alias":"Hall","triggers":[{"trigger":"sun","event":"sunset"}],)"
      R"("actions":[{"action":"light.turn_on","target":{"entity_id":"light.hall"}}]})";
  // The model's text wraps the JSON in prose; base::Json(...) then text() turns it into an escaped
  // JSON string for the script.
  ASSERT_TRUE(llm->Script(R"([{"text":)" + text(base::Json("Here you go:\n" + good + "\nBye")) + "}]").ok());
  Reply r = post("/api/v1/editor/draft", ask);
  ASSERT_EQ(r.status, 200) << r.text;
  // The hub pulls out the object, drops its id, and reports which model answered.
  EXPECT_EQ(r.text, R"({"config":{"alias":"Hall","triggers":[{"trigger":"sun","event":"sunset"}],)"
                    R"("actions":[{"action":"light.turn_on","target":{"entity_id":"light.hall"}}]},"model":"m1"})");
  // The first request body the fake model received.
  base::Json sent = (*llm->Log())[0]["json"];
  // The request has a 2500-token cap, plain messages, and a Home picture of exactly 400 entities
  // with no "now" states. The system prompt does not mention editing.
  EXPECT_EQ(pyCheck(text(sent), R"PY(
assert d["max_tokens"] == 2500 and "response_format" not in d and "tools" not in d, d.keys()
system, user = d["messages"][0]["content"], d["messages"][1]["content"]
assert system.startswith("You write Home Assistant automation configurations."), system[:80]
assert "editing" not in system
assert user.startswith("Home: ") and user.endswith("\n\nRequest: hall light at sunset"), user[-80:]
home = json.loads(user[len("Home: "):user.index("\n\n")])
assert len(home["entities"]) == 400, len(home["entities"])
assert list(home.keys()) == ["entities", "people", "scenes", "scripts", "notify", "helpers", "timezone"], home.keys()
assert {"id": "sensor.nan", "name": "Odd", "room": "Living room"} in home["entities"], home["entities"][:4]
assert all("now" not in e for e in home["entities"])
assert home["people"] == ["person.owner (Owner)"] and home["helpers"] == ["input_boolean.guest (Guest)"], home
assert home["notify"] == ["notify.mobile_app_phone"] and home["scenes"] == ["scene.movie (Movie)"], home
)PY"),
            "ok\n");

  // Editing a scene: the current configuration goes without its id; the picture holds states.
  ASSERT_TRUE(llm->Reset().ok());
  // The scripted scene answer includes an id, s9, which must not appear in the returned config.
  ASSERT_TRUE(llm->Script(R"([{"text":"{\"name\":\"Eve\",\"id\":\"s9\",\"entities\":{\"light.l\":\"on\"}}"}])").ok());
  // The current configuration's id is removed before it is sent. The compact JSON goes under
  // "Current configuration:", entities carry their "now" state, and the system prompt mentions
  // editing.
  r = post("/api/v1/editor/draft",
           R"({"text":"dim it","kind":"scene","current":{"id":"secret-id","name":"Eve","entities":{"light.l":"off"}}})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["config"]), R"({"name":"Eve","entities":{"light.l":"on"}})");
  const std::string user = (*llm->Log())[0]["json"]["messages"][1]["content"].string_value();
  EXPECT_EQ(user.find("secret-id"), std::string::npos);
  EXPECT_NE(user.find("\n\nCurrent configuration:\n{\"name\":\"Eve\",\"entities\":{\"light.l\":\"off\"}}\n\n"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find(R"("now":"off")"), std::string::npos);
  EXPECT_NE((*llm->Log())[0]["json"]["messages"][0]["content"].string_value().find("editing"), std::string::npos);

  // The error cases are prose with no object, an "error" field that is relayed as given, an unlock
  // nested inside a choose, and an empty trigger list.
  const std::pair<std::string, std::string> answers[] = {
      {"I cannot do that.", "422 no_draft the model did not answer with a configuration"},
      {R"({"error":"no such room"})", "422 no_draft no such room"},
      {R"({"alias":"X","triggers":[{"trigger":"sun","event":"sunset"}],"actions":[{"choose":[{"conditions":[],)"
       R"("sequence":[{"action":"lock.unlock","target":{"entity_id":"lock.front"}}]}]}]})",
       "422 unsafe_draft for safety, AI drafts never unlock doors or disarm alarms"},
      {R"({"alias":"X","triggers":[]})", "422 no_draft an automation needs at least one \"when\""},
  };
  for (const auto& [answer, want] : answers) {
    // Each answer is scripted on its own before a bare request with no kind.
    ASSERT_TRUE(llm->Script(R"([{"text":)" + text(base::Json(answer)) + "}]").ok());
    EXPECT_EQ(errorOf(post("/api/v1/editor/draft", R"({"text":"x"})")), want) << answer;
  }

  // Clears the model's log and script, so the count at the end reflects only the requests below.
  ASSERT_TRUE(llm->Reset().ok());
  // Sized so that {"a":big} serializes to 20001 characters; big.substr(1) below gives exactly
  // 20000.
  const std::string big(20001 - std::string(R"({"a":""})").size(), 'x');
  // Rejected before the model is called: a description of 501 characters, a whitespace-only
  // description, and a current configuration one character over the limit.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"text":")" + std::string(501, 'a') + R"("})", "400 bad_text describe it in at most 500 characters"},
      {R"({"text":"  "})", "400 bad_text describe it in at most 500 characters"},
      {R"({"text":"x","current":{"a":")" + big + R"("}})", "400 too_long the configuration is too long to send to the model"},
  };
  for (const auto& [body, want] : bad) EXPECT_EQ(errorOf(post("/api/v1/editor/draft", body)), want);
  // At the limits the request reaches the model (whose empty script answers no configuration).
  EXPECT_EQ(post("/api/v1/editor/draft", R"({"text":")" + std::string(500, 'a') + R"(","current":{"a":")" +
                                             big.substr(1) + R"("}})")
                .status,
            422);
  // Only the request at the limits reached the model; the three rejected ones never did.
  EXPECT_EQ(llm->Log()->size(), 1u);
}

}  // namespace
}  // namespace tarvel
