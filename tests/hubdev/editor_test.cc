// The automation, scene and script editors on hubdev, against the python3 fake of Home
// Assistant (tests/fakeha/fakeconfig.py) behind --ha-ws and --ha-rest: the writes reach
// the fake's configuration store and the hub's change journal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config_fake.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Token passed with the home document to ConfigHubTest when each test of this fixture starts its
// hub.
constexpr const char kToken[] = "editor-token";

// Builds one Home Assistant state object for the fake. id and st are pasted between quotes
// unescaped, so they must hold no double quote or backslash. attrs is spliced in as raw JSON and
// must be a complete object. Every state shares the same timestamps and context.
std::string state(const std::string& id, const std::string& st, const std::string& attrs) {
  return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
         R"(,"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
         R"("context":{"id":"c","parent_id":null,"user_id":null}})";
}
// Builds a device registry entry with fixed Acme metadata and a single identifier pair ["acme",
// id]. area_id is null, so these devices sit in no area.
std::string device(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","name_by_user":null,"area_id":null,"manufacturer":"Acme","model":"M1","sw_version":"1.0",)"
         R"("entry_type":null,"config_entries":["e1"],"disabled_by":null,"via_device_id":null,"labels":[],)"
         R"("connections":[],"identifiers":[["acme",")" +
         id + R"("]]})";
}
// Builds an entity registry entry. An empty deviceID becomes JSON null, as for script.bedtime,
// which belongs to no device. uniqueID is what the script editor later reports as the config id:
// "gn" for bedtime.
std::string entity(const std::string& id, const std::string& deviceID, const std::string& uniqueID) {
  return R"({"entity_id":")" + id + R"(","device_id":)" + (deviceID.empty() ? "null" : "\"" + deviceID + "\"") +
         R"(,"area_id":null,"platform":"acme","unique_id":")" + uniqueID +
         R"(","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,"entity_category":null,)"
         R"("has_entity_name":false,"icon":null,"labels":[]})";
}

// The kitchen: a light on in colour temperature, a strip on in xy and a sensor that is
// unavailable; the hall holds only a sensor. Automations: "Morning" (stored as m1), "Gone"
// (its config id m0 is no longer stored) and "Written" (YAML, no id). Scenes: "Evening"
// (s1, with an icon and a dimmer kitchen light). Scripts: good_night, and bedtime stored
// under its registry unique_id gn.
std::string home() {
  // The states array is joined by hand with commas. An automation's "id" attribute links it to a
  // stored configuration: m1 is stored, m0 is not, and "Written" has no id at all. The scene's
  // state is a timestamp, as Home Assistant gives for scenes.
  const std::string states = std::string("[") +
      state("light.kitchen", "on",
            R"({"friendly_name":"Kitchen","color_mode":"color_temp","brightness":200,"color_temp_kelvin":2700,)"
            R"("hs_color":[30,50],"effect":null})") +
      "," +
      state("light.strip", "on",
            R"({"friendly_name":"Strip","color_mode":"xy","brightness":90,"hs_color":[200,80],)"
            R"("color_temp_kelvin":null})") +
      "," + state("sensor.kitchen_temp", "unavailable", R"({"friendly_name":"Kitchen temperature"})") + "," +
      state("sensor.hall_temp", "21", R"({"friendly_name":"Hall temperature","device_class":"temperature","unit_of_measurement":"°C"})") + "," +
      state("automation.morning", "on", R"({"friendly_name":"Morning","id":"m1"})") + "," +
      state("automation.gone", "on", R"({"friendly_name":"Gone","id":"m0"})") + "," +
      state("automation.written", "on", R"({"friendly_name":"Written"})") + "," +
      state("scene.evening", "2024-05-01T08:00:00+00:00", R"({"friendly_name":"Evening","id":"s1"})") + "," +
      state("script.good_night", "off", R"({"friendly_name":"Good night"})") + "," +
      state("script.bedtime", "off", R"({"friendly_name":"Bedtime"})") + "]";
  // The fake's whole home is one JSON text. "configs" is keyed by kind, then by config id. Only m1
  // exists among automations, which leaves "Gone" pointing at nothing. bedtime's script sits under
  // "gn", not under its entity name.
  return R"({"areas": [], "devices": [)" + device("dev-kitchen", "Kitchen") + "," + device("dev-hall", "Hall") +
         R"(], "entities": [)" + entity("light.kitchen", "dev-kitchen", "k1") + "," +
         entity("light.strip", "dev-kitchen", "k2") + "," + entity("sensor.kitchen_temp", "dev-kitchen", "k3") + "," +
         entity("sensor.hall_temp", "dev-hall", "h1") + "," + entity("script.bedtime", "", "gn") +
         R"(], "states": )" + states + R"(, "configs": {
    "automation": {"m1": {"id": "m1", "alias": "Morning", "triggers": [{"trigger": "sun", "event": "sunrise"}],
                          "actions": [{"action": "light.turn_on"}], "mode": "single"}},
    "scene": {"s1": {"id": "s1", "name": "Evening", "icon": "mdi:sofa",
                     "entities": {"light.kitchen": {"state": "on", "brightness": 10}}}},
    "script": {"good_night": {"alias": "Good night", "sequence": [{"delay": 1}]},
               "gn": {"alias": "Bedtime", "sequence": [{"delay": 2}]}}}})";
}

// Serialises for string comparison, or gives "" when ToJson fails. Tests that compare two texts
// rely on equal values serialising identically.
std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }

// Fixture over ConfigHubTest, which supplies hub_ (the running hub) and fake_ (the Home Assistant
// fake) built from home().
class HubdevEditor : public ConfigHubTest {
 protected:
  HubdevEditor() : ConfigHubTest(home(), kToken) {}

  // The hub's id of the automation or device with that name.
  std::string idOf(const std::string& list, const std::string& name) {
    // Lists /api/v1/<list> and reads the array stored under the same key, so "automations" reads
    // body["automations"]. It matches the exact display name and returns the hub's own id, not the
    // Home Assistant config id.
    const base::Json all = hub_->GetJSON("/api/v1/" + list);
    for (const base::Json& x : all[list].items())
      if (x["name"].string_value() == name) return x["id"].string_value();
    // A missing name is a non-fatal failure showing a fresh listing. The "" returned then yields
    // routes like /api/v1/automations//config, so the test carries on and fails further down.
    ADD_FAILURE() << "no " << list << " named " << name << ": " << text(hub_->GetJSON("/api/v1/" + list));
    return "";
  }
  // Reads the fake's whole configuration store on each call. An absent kind or id comes back as
  // JSON null, which the tests check with kind() == kNull after deletes.
  base::Json stored(const std::string& kind, const std::string& id) { return fake_.get("/fake/configs")[kind][id]; }
  // Newest journal line, or "" when the journal is empty, so pyCheck fails instead of indexing
  // past the end.
  std::string lastLine() const {
    std::vector<std::string> all = lines();
    return all.empty() ? "" : all.back();
  }

};

// Smallest automation the hub accepts. It has no id and no mode, so anything the hub adds on
// creation shows up in what reaches the fake.
constexpr const char kWake[] =
    R"({"alias":"Wake","triggers":[{"trigger":"time","at":"07:00"}],"actions":[{"action":"light.turn_on"}]})";

TEST_F(HubdevEditor, AnAutomationIsCreatedSavedReadAndDeleted) {
  // Creating an automation answers 201; the edits below answer 200.
  Reply r = call("POST", "/api/v1/automations", kWake);
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string configID = r.body["configId"].string_value();
  // The new config id is 13 decimal digits, and the REST paths below use it as the key.
  EXPECT_EQ(configID.size(), 13u) << r.text;
  EXPECT_EQ(configID.find_first_not_of("0123456789"), std::string::npos) << configID;
  EXPECT_TRUE(r.body["saved"].bool_value());
  // Exactly two REST calls reach the fake: a read of the new id, then the write. The hub puts its
  // id into the body and adds mode "single" when none is given.
  std::vector<base::Json> sent = fake_.log("rest");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["rest"].string_value(), "GET /api/config/automation/config/" + configID);
  EXPECT_EQ(sent[1]["rest"].string_value(), "POST /api/config/automation/config/" + configID);
  EXPECT_EQ(sent[1]["body"]["id"].string_value(), configID);
  EXPECT_EQ(sent[1]["body"]["mode"].string_value(), "single");
  // pyCheck runs the Python snippet on the journal line, bound as d. The result is "ok\n" only
  // when every assert passes; a failing assert shows d.
  EXPECT_EQ(pyCheck(lastLine(), R"PY(
assert d["action"] == "create" and d["kind"] == "automation" and "before" not in d and d["name"] == "Wake", d
)PY"),
            "ok\n");

  // The bare configuration and one wrapped in "config" store the same; the body's own id
  // gives way to the route's, and a null mode stays null.
  const std::string morning = idOf("automations", "Morning");
  // Carries a foreign id "elsewhere", a single trigger object instead of a list, and an explicit
  // null mode. Each of these must come out as checked below.
  const std::string edited =
      R"({"id":"elsewhere","alias":"Morning","triggers":{"trigger":"sun"},"actions":[{"action":"light.turn_on"}],)"
      R"("mode":null})";
  r = call("PUT", "/api/v1/automations/" + morning + "/config", edited);
  ASSERT_EQ(r.status, 200) << r.text;
  // The reply names m1, the config id taken from the automation's state attribute, not the hub id
  // used in the route.
  EXPECT_EQ(r.text, R"({"configId":"m1","saved":true})");
  const base::Json bare = stored("automation", "m1");
  EXPECT_EQ(bare["id"].string_value(), "m1");
  ASSERT_NE(bare.Find("mode"), nullptr);
  EXPECT_TRUE(bare["mode"].is_null());
  // Nothing was written under the body's own id.
  EXPECT_EQ(stored("automation", "elsewhere").kind(), base::JsonKind::kNull);
  // Same edit wrapped as {"config": ...}. The stored text must equal the bare save byte for byte.
  ASSERT_EQ(call("PUT", "/api/v1/automations/" + morning + "/config", R"({"config":)" + std::string(edited) + "}").status,
            200);
  EXPECT_EQ(text(stored("automation", "m1")), text(bare));
  EXPECT_EQ(pyCheck(lastLine(), R"PY(
assert d["action"] == "edit" and d["after"]["mode"] is None and d["after"]["id"] == "m1", d
)PY"),
            "ok\n");
  // A "config" that is no object is a member like any other: the whole body is saved.
  ASSERT_EQ(call("PUT", "/api/v1/automations/" + morning + "/config",
                 edited.substr(0, edited.size() - 1) + R"(,"config":[1]})")
                .status,
            200);
  // An array under "config" is not unwrapped, so the whole body, config member included, is what
  // gets stored.
  EXPECT_EQ(text(stored("automation", "m1")["config"]), "[1]");
  // Stores the plain edit again so the read below can compare against bare.
  ASSERT_EQ(call("PUT", "/api/v1/automations/" + morning + "/config", edited).status, 200);

  r = call("GET", "/api/v1/automations/" + morning + "/config");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["configId"].string_value(), "m1");
  EXPECT_TRUE(r.body["editable"].bool_value());
  EXPECT_EQ(r.body["entity"].string_value(), "automation.morning");
  // The config read back is exactly what the plain edit stored.
  EXPECT_EQ(text(r.body["config"]), text(bare));

  // A config id that Home Assistant no longer holds reads as not editable.
  r = call("GET", "/api/v1/automations/" + idOf("automations", "Gone") + "/config");
  // An automation whose id is missing from the store answers 200 with only editable and entity,
  // and no configId or config.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text, R"({"editable":false,"entity":"automation.gone"})");

  // Delete goes through the hub id. The stored entry disappears, and the journal keeps the prior
  // config under "before" with no "after".
  r = call("DELETE", "/api/v1/automations/" + morning);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text, R"({"deleted":true})");
  EXPECT_EQ(stored("automation", "m1").kind(), base::JsonKind::kNull);
  EXPECT_EQ(pyCheck(lastLine(), R"PY(
assert d["action"] == "delete" and d["target"] == "m1" and "after" not in d and d["before"]["alias"] == "Morning", d
)PY"),
            "ok\n");
}

TEST_F(HubdevEditor, BadAutomationsAreRefused) {
  const std::string wake(kWake);
  // Replaces kWake's alias with raw JSON text by cutting kWake at ,"triggers". A non-string alias
  // such as 12 can therefore be sent too.
  auto withAlias = [&](const std::string& alias) {
    return R"({"alias":)" + alias + wake.substr(wake.find(R"(,"triggers")"));
  };
  std::string longAlias, maxAlias;
  // The name limit counts characters, not bytes. 100 "é" are 200 UTF-8 bytes and pass, while 101
  // are refused.
  for (int i = 0; i < 100; ++i) maxAlias += "é";
  longAlias = maxAlias + "é";
  const std::string name = "400 invalid_config an automation needs a name (1 to 100 characters)";
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", withAlias("\"" + longAlias + "\""))), name);
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", withAlias(R"("   ")"))), name);
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", withAlias("12"))), name);
  EXPECT_EQ(call("POST", "/api/v1/automations", withAlias("\"" + maxAlias + "\"")).status, 201);
  // A non-empty singular "trigger" beside an empty "triggers" list is enough to create it. Only
  // the status prefix of errorOf is checked, and it is 201.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations",
                         R"({"alias":"A","triggers":[],"trigger":{},"actions":[{}]})")).substr(0, 3),
            "201");
  // An empty "triggers" with no alternative is refused as having no "when".
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", R"({"alias":"A","triggers":[],"actions":[{}]})")),
            "400 invalid_config an automation needs at least one \"when\"");
  // The singular keys are read as well: trigger [{}] passes as a "when", but an empty action list
  // has no "then".
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", R"({"alias":"A","trigger":[{}],"action":[]})")),
            "400 invalid_config an automation needs at least one \"then\"");
  // A blueprint automation is accepted without triggers or actions.
  EXPECT_EQ(call("POST", "/api/v1/automations", R"({"alias":"A","use_blueprint":{"path":"x.yaml"}})").status, 201);
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", wake, "text/plain")),
            "400 bad_request Content-Type must be application/json");

  base::TempDir tmp = *base::TempDir::Make("editor-");
  const std::string big = tmp.Join("big.json");
  // The body is kWake with a "description" of x's padded so the total is exactly 65537 bytes, one
  // over 65536. The ASSERT checks the arithmetic: prefix + (65537 - prefix - 2) + 2.
  std::string text = wake.substr(0, wake.size() - 1) + R"(,"description":")";
  text += std::string(65537 - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), 65537u);
  ASSERT_TRUE(base::WriteFileDurable(big, text).ok());
  // Sent by curl from a file with --data-binary. -w appends the HTTP status on its own line after
  // the body.
  Reply r = parse(hub_->Curl("-X POST -H 'Content-Type: application/json' -w '\n%{http_code}' --data-binary @" +
                             shellQuote(big) + " " + shellQuote(hub_->url + "/api/v1/automations")));
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "bad_request");

  // An unknown hub id gives the same 404 for read, write and delete.
  EXPECT_EQ(errorOf(call("GET", "/api/v1/automations/a_nothing/config")), "404 not_found no such automation");
  EXPECT_EQ(errorOf(call("PUT", "/api/v1/automations/a_nothing/config", wake)), "404 not_found no such automation");
  EXPECT_EQ(errorOf(call("DELETE", "/api/v1/automations/a_nothing")), "404 not_found no such automation");
  // "Written" has no config id, so reading it answers not editable. Writing or deleting it is
  // refused with 409, each with its own wording.
  const std::string written = idOf("automations", "Written");
  EXPECT_EQ(call("GET", "/api/v1/automations/" + written + "/config").text,
            R"({"editable":false,"entity":"automation.written"})");
  EXPECT_EQ(errorOf(call("PUT", "/api/v1/automations/" + written + "/config", wake)),
            "409 not_editable this automation is written in YAML: edit it in Home Assistant");
  EXPECT_EQ(errorOf(call("DELETE", "/api/v1/automations/" + written)),
            "409 not_editable this automation is written in YAML: remove it in Home Assistant");

  // Home Assistant refusing the write: its status and message, nothing journalled.
  const std::size_t journalled = lines().size();
  // The fake refuses the next write with this status and message. The hub passes both on under the
  // code home_assistant.
  fake_.refuse(R"({"status": 400, "body": {"message": "Message malformed"}})");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/automations", wake)), "400 home_assistant Message malformed");
  EXPECT_EQ(lines().size(), journalled);

  // The catalog endpoint answers.
  EXPECT_EQ(call("GET", "/api/v1/editor/catalog").status, 200);
}

TEST_F(HubdevEditor, ASceneIsCapturedFromDevicesOrWrittenRaw) {
  // Hub ids of the two devices, looked up by name through /api/v1/devices.
  const std::string kitchen = idOf("devices", "Kitchen"), hall = idOf("devices", "Hall");
  // The name is trimmed to "Evening". Kitchen's three entities yield 2 because the unavailable
  // temperature sensor is left out. Capture answers 200 here, where automations and scripts answer
  // 201 on create.
  Reply r = call("POST", "/api/v1/scenes", R"({"name":" Evening ","devices":[")" + kitchen + R"("]})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["entities"].Int64(), 2);
  const std::string created = r.body["configId"].string_value();
  EXPECT_EQ(created.size(), 13u);
  // Captured attributes follow each light's colour mode. The colour_temp kitchen keeps brightness
  // and kelvin but not hs_color. The xy strip keeps hs_color and drops its null kelvin. A new
  // scene has no icon.
  EXPECT_EQ(pyCheck(text(stored("scene", created)), R"PY(
assert d["name"] == "Evening" and d["id"] == ")PY" + created + R"PY(" and "icon" not in d, d
e = d["entities"]
assert e == {"light.kitchen": {"state": "on", "brightness": 200, "color_temp_kelvin": 2700},
             "light.strip": {"state": "on", "brightness": 90, "hs_color": [200, 80]}}, e
)PY"),
            "ok\n");

  // A save without recapture keeps the stored state of the light that stays, and the icon.
  r = call("PUT", "/api/v1/scenes/scene.evening/config",
           R"({"name":"Evening","devices":[")" + kitchen + R"("],"recapture":false})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"configId":"s1","entities":2,"saved":true})");
  EXPECT_EQ(pyCheck(text(stored("scene", "s1")), R"PY(
assert d["icon"] == "mdi:sofa" and d["entities"]["light.kitchen"] == {"state": "on", "brightness": 10}, d
assert d["entities"]["light.strip"]["hs_color"] == [200, 80], d
)PY"),
            "ok\n");

  r = call("GET", "/api/v1/scenes/scene.evening/config");
  ASSERT_EQ(r.status, 200) << r.text;
  // The read lists the devices behind the scene's entities: only the kitchen here.
  EXPECT_EQ(text(r.body["devices"]), "[\"" + kitchen + "\"]");
  EXPECT_EQ(r.body["configId"].string_value(), "s1");

  // A raw configuration wins over devices and keeps its name as written.
  r = call("PUT", "/api/v1/scenes/scene.evening/config",
           R"({"config":{"name":" Raw ","entities":{"light.kitchen":{"state":"off"}}},"devices":[")" + hall + R"("]})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["entities"].Int64(), 1);
  EXPECT_EQ(pyCheck(text(stored("scene", "s1")), R"PY(
assert d == {"entities": {"light.kitchen": {"state": "off"}}, "id": "s1", "name": " Raw "}, d
)PY"),
            "ok\n");

  // The hall holds only a sensor, so nothing in it can be captured.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/scenes", R"({"name":"Hall","devices":[")" + hall + R"("]})")),
            "400 empty_scene none of these devices can be part of a scene");
  // Unknown device ids are listed in request order, joined by ", ". The status is 400 even though
  // the code says not_found.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/scenes", R"({"name":"E","devices":["x",")" + kitchen + R"(","y"]})")),
            "400 not_found no such device: x, y");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/scenes", R"({"config":{"name":"E","entities":{}}})")),
            "400 empty_scene a scene needs entities: {entity_id: state}");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/scenes", R"({"name":"  ","devices":[")" + kitchen + R"("]})")),
            "400 bad_name a scene needs a name (1 to 100 characters)");
  // An entity id outside the scene domain reads as no such scene.
  EXPECT_EQ(errorOf(call("GET", "/api/v1/scenes/light.x/config")), "404 not_found no such scene");

  r = call("DELETE", "/api/v1/scenes/scene.evening");
  EXPECT_EQ(r.text, R"({"deleted":true})");
  EXPECT_EQ(stored("scene", "s1").kind(), base::JsonKind::kNull);
}

TEST_F(HubdevEditor, ScriptsAreKeyedByNameOrRegistry) {
  // A taken key gets a random suffix.
  Reply r = call("POST", "/api/v1/scripts", R"({"alias":"Good Night!","sequence":[{"delay":3}],"id":"x"})");
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string key = r.body["configId"].string_value();
  // Length 17 = 11 for "good_night_" + 6. The hex check starts at offset 11, just past the prefix.
  ASSERT_EQ(key.size(), std::string("good_night_").size() + 6) << key;
  EXPECT_EQ(key.rfind("good_night_", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 11), std::string::npos) << key;
  EXPECT_EQ(r.body["entity"].string_value(), "script." + key);
  std::vector<base::Json> sent = fake_.log("rest");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["rest"].string_value(), "POST /api/config/script/config/" + key);
  EXPECT_EQ(pyCheck(text(sent.back()["body"]), R"PY(
assert d == {"alias": "Good Night!", "mode": "single", "sequence": [{"delay": 3}]}, d
)PY"),
            "ok\n");

  // This alias gives "tarvel_2nd_floor", with the tarvel_ prefix the good_night key did not get. A
  // single step object is accepted as the sequence.
  r = call("POST", "/api/v1/scripts", R"({"alias":"2nd floor","sequence":{"delay":1}})");
  EXPECT_EQ(r.text, R"({"configId":"tarvel_2nd_floor","entity":"script.tarvel_2nd_floor","saved":true})");

  // bedtime is stored under its registry unique_id.
  r = call("GET", "/api/v1/scripts/script.bedtime/config");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["configId"].string_value(), "gn");
  EXPECT_EQ(r.body["config"]["alias"].string_value(), "Bedtime");
  // The reply's entity is built from the key, so it reads script.gn.
  r = call("PUT", "/api/v1/scripts/script.bedtime/config", R"({"config":{"alias":"Bed","sequence":[{"delay":5}]}})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"configId":"gn","entity":"script.gn","saved":true})");
  EXPECT_EQ(stored("script", "gn")["alias"].string_value(), "Bed");
  // Deleting by entity id removes the entry stored under gn.
  EXPECT_EQ(call("DELETE", "/api/v1/scripts/script.bedtime").text, R"({"deleted":true})");
  EXPECT_EQ(stored("script", "gn").kind(), base::JsonKind::kNull);

  // An empty sequence is refused.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/scripts", R"({"alias":"A","sequence":[]})")),
            "400 invalid_config a script needs at least one step");
  EXPECT_EQ(errorOf(call("GET", "/api/v1/scripts/script.nope/config")), "404 not_found no such script");
}

}  // namespace
}  // namespace tarvel
