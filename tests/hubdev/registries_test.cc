// Home Assistant's household registries on hubdev against the fake Home Assistant
// (tests/fakeha, home testdata/registries_ha.json), driven with curl as the signed-in
// administrator: floors and labels, entity settings with hiding, removal and restore.
// What reached the fake is read from its log with Debian's python.
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS".
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  // Only a non-empty body adds the JSON content type and --data-binary. The body goes through
  // shellQuote, so quotes and spaces in it reach curl as one argument. GET and DELETE calls here
  // pass no body and so send no Content-Type.
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  // -w appends a space and the status code after whatever body curl printed. When the hub ends its
  // JSON with a newline, a reply reads `{...}\n 200`, and every exact expectation below relies on
  // that shape.
  return hub.Curl("-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path));
}

// The body of send's answer, without the status.
std::string bodyOrEmpty(const std::string& reply) {
  // rfind takes the last space, which is the one -w wrote before the status, so spaces inside the
  // JSON body do not matter. For `{"a": 1}\n 200` the cut keeps `{"a": 1}\n`.
  std::size_t space = reply.rfind(' ');
  // With no space at all, the result is empty. The Python check then fails on it rather than this
  // helper throwing.
  return space == std::string::npos ? "" : reply.substr(0, space);
}

// Each test builds its own fixture: one fake Home Assistant seeded from the registries test data
// and one hubdev pointed at its WebSocket. Faults and canned replies set through control therefore
// never carry over between tests.
struct RegistryHub {
  // env is extra environment for the hubdev process; the fake's token is appended to it inside the
  // constructor.
  explicit RegistryHub(std::vector<std::string> env = {}) {
    fakeha::FakeOptions fo;
    fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/registries_ha.json";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    // A failed start is recorded but not fatal here. fake and hub stay null, ready() returns
    // false, and the test's ASSERT_TRUE stops it.
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (!started.ok()) return;
    fake = std::move(*started);
    // The lambda runs before Hubdev is constructed and appends the fake's token to env by
    // reference. It needs fake already set, which is why the move comes first.
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port())},
                                   [&] {
                                     env.push_back("HUBDEV_HA_TOKEN=" + fake->token());
                                     return env;
                                   }());
  }
  // Ready means the fake started, hubdev serves and the fake's home name has reached the hub, so
  // requests find the registries loaded. hub is null whenever fake is, and && stops before it is
  // dereferenced.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Registry Home") == "Registry Home"; }
  void control(const std::string& route, const std::string& body) {
    // The fake answers exactly "{}" when it accepts a control message; any other answer marks the
    // test failed.
    EXPECT_EQ(output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(fake->BaseURL() + route)), "{}");
  }
  // The number of commands the fake has seen, to look only at those sent after it.
  std::string mark() {
    // Python prints the log's length with end="" so the result has no newline and can be spliced
    // straight into the slice that checkSent builds.
    return output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log") +
                  " | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)), end=\"\")'");
  }
  // Python checks over `sent`, the WebSocket commands after the mark, the store's own
  // registry reloads left out.
  std::string checkSent(const std::string& since, const std::string& checks) {
    // The full log is fetched afresh on each call and sliced in Python, so since must be a mark
    // taken on this same fake.
    std::string log = output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log"));
    // Only entries with a 'ws' command are kept, and reads are dropped: any type ending in /list,
    // plus states, config, event subscriptions and pings. What remains are the writes that
    // requests caused. The given checks then run with `sent` in scope, and tests expect "ok\n"
    // back.
    return pyCheck(log, "sent = [e['ws'] for e in d[" + since +
                            ":] if 'ws' in e and not e['ws']['type'].endswith('/list') "
                            "and e['ws']['type'] not in ('get_states', 'get_config', 'subscribe_events', 'ping')]\n" +
                            checks);
  }
  // The hub device built from the two "Desk lamp" registry devices.
  std::string deskLamp() {
    // GetJSON returns the hub's device list. Registry devices are merged into hub devices, so one
    // hub device can stand on several registry devices.
    base::Json devices = hub->GetJSON("/api/v1/devices")["devices"];
    // The lamp is picked by structure only: the first listed device with exactly two backing
    // entities. A second such device would make the choice depend on list order.
    for (const base::Json& d : devices.items())
      if (d["backingEntities"].size() == 2) return d["id"].string_value();
    // Empty means nothing matched; callers assert on it.
    return "";
  }
  // Declared before hub, so hub is destroyed first and the hubdev process goes away while its fake
  // backend is still up.
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

TEST(HubdevRegistries, FloorsSortByLevelAndCarryTheirRooms) {
  RegistryHub r;
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  // The floor with a null level sorts ahead of levels 1 and 2.7. Each floor lists the ids of the
  // areas placed on it, and a missing icon comes out as null.
  EXPECT_EQ(send(hub, "GET", "/api/v1/floors"),
            R"({"floors":[{"id":"loft","name":"Loft","level":null,"icon":"mdi:home-roof","rooms":[]},)"
            R"({"id":"ground","name":"Ground","level":1,"icon":"mdi:home-floor-1","rooms":["kitchen","cellar"]},)"
            R"({"id":"top","name":"Top","level":2.7,"icon":null,"rooms":["attic"]}]})" "\n 200");
  // With the area list failing, floors still load in the same order, but every rooms array is
  // empty, as the next check asserts.
  r.control("/fake/fault", R"({"type":"config/area_registry/list","mode":"fail"})");
  EXPECT_EQ(pyCheck(bodyOrEmpty(send(hub, "GET", "/api/v1/floors")), R"PY(
assert [f["id"] for f in d["floors"]] == ["loft", "ground", "top"], d
assert all(f["rooms"] == [] for f in d["floors"]), d
)PY"),
            "ok\n");

  // The mark is taken before the writes, so checkSent looks only at the commands these requests
  // caused.
  std::string since = r.mark();
  // The reply is the fake's own create answer passed through. The name actually sent is trimmed
  // and its inner whitespace run collapsed to one space, giving "Upper floor" in the first command
  // checked below.
  EXPECT_EQ(send(hub, "POST", "/api/v1/floors", R"({"name":"  Upper \t  floor ","level":0})"),
            R"({"floor":{"floor_id":"new","name":"New","level":0}})" "\n 200");
  // A PATCH without a name is refused as bad_name, and so is a name of spaces. Neither sends a
  // command: only five commands are seen below.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/floors/top", R"({"icon":"mdi:x"})"),
            R"({"error":{"code":"bad_name","message":"a name needs 1 to 60 characters"}})" "\n 400");
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/floors/top", R"({"name":"   "})"),
            R"({"error":{"code":"bad_name","message":"a name needs 1 to 60 characters"}})" "\n 400");
  // An unchanged name is still sent as an update.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/floors/top", R"({"name":"Top"})"),
            R"({"floor":{"floor_id":"top","name":"Top"}})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/floors/top"), R"({"deleted":true})" "\n 200");
  // An empty floor string clears the area's floor, sent as floor_id None. A floor id sets it.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/rooms/hall/floor", R"({"floor":""})"), R"({"saved":true})" "\n 200");
  EXPECT_EQ(send(hub, "PUT", "/api/v1/rooms/hall/floor", R"({"floor":"ground"})"), R"({"saved":true})" "\n 200");
  EXPECT_EQ(r.checkSent(since, R"PY(
assert sent == [
  {"type": "config/floor_registry/create", "name": "Upper floor", "level": 0, "id": sent[0]["id"]},
  {"type": "config/floor_registry/update", "floor_id": "top", "name": "Top", "id": sent[1]["id"]},
  {"type": "config/floor_registry/delete", "floor_id": "top", "id": sent[2]["id"]},
  {"type": "config/area_registry/update", "area_id": "hall", "floor_id": None, "id": sent[3]["id"]},
  {"type": "config/area_registry/update", "area_id": "hall", "floor_id": "ground", "id": sent[4]["id"]},
], sent
)PY"),
            "ok\n");
}

TEST(HubdevRegistries, LabelsGoToRegistryDevicesAndListByHubDevice) {
  RegistryHub r;
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  // desk is a hub device id, not a registry device id. Labels set on it fan out to the registry
  // devices behind it.
  const std::string desk = r.deskLamp();
  ASSERT_FALSE(desk.empty());

  // Labels come back in the order l2, l1. Device members are reported by hub device id and entity
  // members by entity id; missing icon and description are null.
  EXPECT_EQ(pyCheck(bodyOrEmpty(send(hub, "GET", "/api/v1/labels")), R"PY(
assert [l["id"] for l in d["labels"]] == ["l2", "l1"], d
guests, work = d["labels"]
assert guests == {"id": "l2", "name": "guests", "color": "red", "icon": None, "description": None,
                  "devices": [], "entities": ["input_boolean.guest"]}, guests
assert work["devices"] == [")PY" + desk + R"PY("] and work["entities"] == [], work
)PY"),
            "ok\n");

  std::string since = r.mark();
  // One PUT on the hub device becomes one device_registry/update per backing registry device,
  // dev-a1 and dev-a2, each carrying the full list.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/devices/" + desk + "/labels", R"({"labels":["l1","l2"]})"),
            R"({"saved":true})" "\n 200");
  // The create command checked below carries only the name. The color "Red" and the 300-character
  // description do not reach Home Assistant.
  EXPECT_EQ(send(hub, "POST", "/api/v1/labels",
                 R"({"name":"Red one","color":"Red","description":")" + std::string(300, 'x') + R"("})"),
            R"({"label":{"label_id":"l3","name":"Red one"}})" "\n 200");
  // On update the description is trimmed to "Desk" and the color goes through as given.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/labels/l1", R"({"name":"Work","color":"deep-purple","description":"  Desk  "})"),
            R"({"label":{"label_id":"l1","name":"Work"}})" "\n 200");
  // A body with no labels key clears the entity's labels; it is sent as an empty list.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/entities/input_boolean.guest/labels", "{}"), R"({"saved":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/labels/l2"), R"({"deleted":true})" "\n 200");
  // The ids are deleted because they are message counters. The first two commands are sorted by
  // device_id because the expectation does not fix their order.
  EXPECT_EQ(r.checkSent(since, R"PY(
for c in sent: del c["id"]
assert sorted(sent[:2], key=lambda c: c["device_id"]) == [
  {"type": "config/device_registry/update", "device_id": "dev-a1", "labels": ["l1", "l2"]},
  {"type": "config/device_registry/update", "device_id": "dev-a2", "labels": ["l1", "l2"]}], sent
assert sent[2] == {"type": "config/label_registry/create", "name": "Red one"}, sent[2]
assert sent[3] == {"type": "config/label_registry/update", "label_id": "l1", "name": "Work",
                   "color": "deep-purple", "description": "Desk"}, sent[3]
assert sent[4] == {"type": "config/entity_registry/update", "entity_id": "input_boolean.guest", "labels": []}
assert sent[5] == {"type": "config/label_registry/delete", "label_id": "l2"}
assert len(sent) == 6, sent
)PY"),
            "ok\n");

  // Builds a JSON array of 51 copies of "l", for i from 0 to 50; the hub refuses it.
  std::string fifty = "[";
  for (int i = 0; i < 51; ++i) fifty += std::string(i ? "," : "") + "\"l\"";
  since = r.mark();
  // The array's closing bracket is appended here, before the object's brace.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/devices/" + desk + "/labels", R"({"labels":)" + fifty + "]}"),
            R"({"error":{"code":"bad_request","message":"send {labels: [...]}"}})" "\n 400");
  EXPECT_EQ(send(hub, "PUT", "/api/v1/devices/d_nothing/labels", R"({"labels":[]})"),
            R"({"error":{"code":"not_found","message":"no such device"}})" "\n 404");
  // light.yaml_only has no registry entry, so there is nowhere to store labels for it.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/entities/light.yaml_only/labels", R"({"labels":[]})"),
            R"J({"error":{"code":"not_found","message":"this entity has no settings (written in YAML without an id)"}})J"
            "\n 404");
  EXPECT_EQ(send(hub, "POST", "/api/v1/labels", R"({"name":""})"),
            R"({"error":{"code":"bad_name","message":"a name needs 1 to 60 characters"}})" "\n 400");
  // None of the four refused requests reached Home Assistant.
  EXPECT_EQ(r.checkSent(since, "assert sent == [], sent"), "ok\n");

  // The first failing update stops the rest; the one before it stays.
  r.control("/fake/fault", R"({"type":"config/device_registry/update","mode":"fail"})");
  since = r.mark();
  // The fault makes each device update fail. The PUT answers 502, and only the first of the lamp's
  // two updates is sent.
  std::string failed = send(hub, "PUT", "/api/v1/devices/" + desk + "/labels", R"({"labels":[]})");
  EXPECT_TRUE(failed.ends_with(" 502")) << failed;
  EXPECT_EQ(r.checkSent(since, "assert [c['type'] for c in sent] == ['config/device_registry/update'], sent"), "ok\n");
}

TEST(HubdevRegistries, EntitySettingsFollowHomeAssistantsCauses) {
  RegistryHub r;
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  std::string plug;
  // The plug is found by its display name.
  base::Json devices = hub.GetJSON("/api/v1/devices");
  for (const base::Json& d : devices["devices"].items())
    if (d["name"].string_value() == "Coffee plug") plug = d["id"].string_value();
  ASSERT_FALSE(plug.empty());

  // Only the switch has customName and state. The disabled sensor carries disabledBy and no state.
  // haDevices lists the registry devices behind this hub device.
  EXPECT_EQ(send(hub, "GET", "/api/v1/devices/" + plug + "/entities"),
            R"({"entities":[{"id":"switch.plug","domain":"switch","name":"Coffee","customName":"Coffee",)"
            R"("originalName":"Plug","icon":"mdi:coffee","hidden":false,"disabled":false,"state":"on"},)"
            R"({"id":"sensor.plug_power","domain":"sensor","name":"Power","originalName":"Power",)"
            R"("hidden":false,"disabled":true,"disabledBy":"config_entry"}],"haDevices":["dev-plug"]})" "\n 200");

  std::string since = r.mark();
  // An entity disabled by its config entry is refused with 409, and nothing is sent.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/entities/sensor.plug_power", R"({"name":"Watts","disabled":false})"),
            R"({"error":{"code":"not_editable","message":"disabled by config_entry: turn it back on in Home Assistant"}})"
            "\n 409");
  // The unknown key is ignored and the string "true" is not taken as a boolean. The request
  // succeeds, yet the empty check below shows no command was sent for it.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/entities/switch.plug", R"({"other":1,"hidden":"true"})"),
            R"({"saved":true})" "\n 200");
  // 101 characters is one more than the 100 the error message allows.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/entities/switch.plug", R"({"name":")" + std::string(101, 'n') + R"("})"),
            R"({"error":{"code":"bad_name","message":"at most 100 characters"}})" "\n 400");
  // This not_found message is worded differently from the one the labels route gives for the same
  // entity.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/entities/light.yaml_only", "{}"),
            R"J({"error":{"code":"not_found","message":"this entity has no settings (it is written in YAML without an id)"}})J"
            "\n 404");
  // None of the four requests since the mark sent a command.
  EXPECT_EQ(r.checkSent(since, "assert sent == [], sent"), "ok\n");

  // A name of only spaces goes out as None, and the icon is trimmed to "mdi:cup". hidden true is
  // sent as hidden_by "user".
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/entities/switch.plug", R"({"name":"  ","icon":" mdi:cup ","hidden":true})"),
            R"({"saved":true,"requireRestart":false,"reloadDelay":30})" "\n 200");
  // Hiding the device sends a single entity update for switch.plug, and the reply counts that one
  // entity.
  EXPECT_EQ(send(hub, "POST", "/api/v1/devices/" + plug + "/hide"), R"({"hidden":1})" "\n 200");
  // Removal detaches the device from each of its config entries in turn, e3 and then e4.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/devices/" + plug), R"({"removed":true})" "\n 200");
  EXPECT_EQ(r.checkSent(since, R"PY(
for c in sent: del c["id"]
assert sent == [
  {"type": "config/entity_registry/update", "entity_id": "switch.plug", "name": None, "icon": "mdi:cup",
   "hidden_by": "user"},
  {"type": "config/entity_registry/update", "entity_id": "switch.plug", "hidden_by": "user"},
  {"type": "config/device_registry/remove_config_entry", "device_id": "dev-plug", "config_entry_id": "e3"},
  {"type": "config/device_registry/remove_config_entry", "device_id": "dev-plug", "config_entry_id": "e4"},
], sent
)PY"),
            "ok\n");

  // From now on every remove_config_entry is answered with this error.
  r.control("/fake/replies",
            R"({"config/device_registry/remove_config_entry":{"error":{"code":"home_assistant_error","message":"Integration refuses"}}})");
  // The integration's error code and message are carried into the 409 text.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/devices/" + plug),
            R"({"error":{"code":"cannot_remove","message":"the integration does not allow removing this device )"
            R"((home_assistant_error: Integration refuses); hide it instead, or remove the integration"}})" "\n 409");

  // The old sensor's only counted entity is hidden by the user and no hub device is built on
  // it; the service device is never listed.
  EXPECT_EQ(send(hub, "GET", "/api/v1/devices/hidden"),
            R"({"devices":[{"id":"dev-gone","name":"Old sensor","disabled":false,"entities":1}]})" "\n 200");
  since = r.mark();
  // Restoring sends only hidden_by None for the user-hidden entity; an unknown device id gets 404.
  EXPECT_EQ(send(hub, "POST", "/api/v1/devices/hidden/dev-gone/restore"), R"({"restored":true})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/devices/hidden/dev-none/restore"),
            R"({"error":{"code":"not_found","message":"no such device"}})" "\n 404");
  // Only "user" values are cleared: the diagnostic battery keeps disabled_by "user" and
  // its hidden_by "integration".
  EXPECT_EQ(r.checkSent(since, R"PY(
for c in sent: del c["id"]
assert sent == [{"type": "config/entity_registry/update", "entity_id": "sensor.gone_temp", "hidden_by": None}], sent
)PY"),
            "ok\n");
}

TEST(HubdevRegistries, HelpersStoredOrWrittenInYAML) {
  RegistryHub r;
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  // With the input_datetime list failing, its helper is still listed but marked not editable.
  r.control("/fake/fault", R"({"type":"input_datetime/list","mode":"fail"})");
  // Helpers with a registry entry are editable and carry their stored attributes. The YAML helper,
  // the one whose domain's list failed and the timer with no entry are not editable.
  EXPECT_EQ(pyCheck(bodyOrEmpty(send(hub, "GET", "/api/v1/helpers")), R"PY(
h = {x["id"]: x for x in d["helpers"]}
assert [x["name"] for x in d["helpers"]] == ["Guest mode", "Level", "Volume", "input_datetime.alarm", "timer.tea"], d
assert h["input_number.level"] == {"id": "input_number.level", "domain": "input_number", "name": "Level",
  "state": "3", "editable": True, "attributes": {"min": 0, "max": 10, "step": 1, "icon": "mdi:x"}}, h
assert h["input_boolean.guest"]["editable"] and h["input_boolean.guest"]["attributes"] == {}
# written in YAML; its domain's list failed; no registry entry
assert not h["input_number.yaml_volume"]["editable"] and not h["input_datetime.alarm"]["editable"]
assert not h["timer.tea"]["editable"]
)PY"),
            "ok\n");

  std::string since = r.mark();
  // A helper written in YAML is refused with 409 before anything is sent.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/helpers/input_number.yaml_volume", R"({"icon":"mdi:v"})"),
            R"({"error":{"code":"not_editable","message":"this helper is written in YAML: change it in Home Assistant"}})"
            "\n 409");
  // switch is not one of the helper domains the hub creates.
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers", R"({"domain":"switch","name":"x"})"),
            R"({"error":{"code":"bad_domain","message":"unknown kind of helper"}})" "\n 400");
  // "10:00" lacks the seconds field and is refused.
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers", R"({"domain":"timer","name":"Tea","duration":"10:00"})"),
            R"({"error":{"code":"invalid_config","message":"a timer's duration is HH:MM:SS"}})" "\n 400");
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers", R"({"domain":"input_select","name":"Mode","options":[]})"),
            R"({"error":{"code":"invalid_config","message":"a list needs at least one option"}})" "\n 400");
  // Action names are matched as given, so "Toggle" is refused. set_value without a value is
  // refused as well.
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers/input_boolean.guest/actions", R"({"action":"Toggle"})"),
            R"({"error":{"code":"unsupported_action","message":"that does not work on this helper"}})" "\n 400");
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers/input_number.level/actions", R"({"action":"set_value"})"),
            R"({"error":{"code":"unsupported_action","message":"that does not work on this helper"}})" "\n 400");
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers/input_boolean.nothing/actions", R"({"action":"toggle"})"),
            R"({"error":{"code":"not_found","message":"no such helper"}})" "\n 404");
  // None of the six refused requests since the mark reached Home Assistant.
  EXPECT_EQ(r.checkSent(since, "assert sent == [], sent"), "ok\n");

  // Creation answers 201. The name is trimmed, the empty icon and the unknown key x are dropped,
  // and min 0 and max 100 are sent with the create.
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers", R"({"domain":"input_number","name":" Brightness ","icon":"","x":1})"),
            R"({"created":true,"helper":{"id":"n2","name":"Brightness","min":0,"max":100}})" "\n 201");
  // The update sends the helper's whole stored settings plus the new icon, keyed by its storage id
  // n1 rather than its entity id.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/helpers/input_number.level", R"({"icon":"mdi:new"})"),
            R"({"saved":true})" "\n 200");
  // Deletion uses the storage id "guest" taken from the registry entry.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/helpers/input_boolean.guest"), R"({"deleted":true})" "\n 200");
  // Service calls work on YAML helpers too and are answered 202 with no wait for their result.
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers/input_number.yaml_volume/actions", R"({"action":"set_value","value":35})"),
            R"({"accepted":true})" "\n 202");
  // The value's shape picks the service field: date with time goes as datetime, a date alone as
  // date and a time alone as time, as checked below.
  for (const char* value : {"2026-03-07T08:00", "2026-03-07", "08:00"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/helpers/input_datetime.alarm/actions",
                   R"({"action":"set_datetime","value":")" + std::string(value) + R"("})"),
              R"({"accepted":true})" "\n 202");
  // An empty value sends the start call with no service_data at all.
  EXPECT_EQ(send(hub, "POST", "/api/v1/helpers/timer.tea/actions", R"({"action":"start","value":""})"),
            R"({"accepted":true})" "\n 202");
  EXPECT_EQ(r.checkSent(since, R"PY(
for c in sent: del c["id"]
assert sent[0] == {"type": "input_number/create", "name": "Brightness", "min": 0, "max": 100}, sent[0]
assert sent[1] == {"type": "input_number/update", "input_number_id": "n1", "name": "Level", "min": 0, "max": 10,
                   "step": 1, "icon": "mdi:new"}, sent[1]
assert sent[2] == {"type": "input_boolean/delete", "input_boolean_id": "guest"}, sent[2]
calls = [(c["domain"], c["service"], c["target"]["entity_id"], c.get("service_data")) for c in sent[3:]]
assert calls == [
  ("input_number", "set_value", ["input_number.yaml_volume"], {"value": 35}),
  ("input_datetime", "set_datetime", ["input_datetime.alarm"], {"datetime": "2026-03-07T08:00"}),
  ("input_datetime", "set_datetime", ["input_datetime.alarm"], {"date": "2026-03-07"}),
  ("input_datetime", "set_datetime", ["input_datetime.alarm"], {"time": "08:00"}),
  ("timer", "start", ["timer.tea"], None),
], calls
)PY"),
            "ok\n");
}

TEST(HubdevRegistries, HomeAssistantUsersKeepPasswordsOut) {
  // The hub logs to standard error here, so the end of the test can prove no password reached the
  // log.
  RegistryHub r({"TARVEL_LAB_LOG=1"});  // the hub's log on its standard error
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  // Users list with owner, active, localOnly and admin flags, and whether a person is linked; a
  // user without credentials has an empty username.
  EXPECT_EQ(send(hub, "GET", "/api/v1/ha/users"),
            R"({"users":[{"id":"u-owner","name":"Wren","username":"wren","owner":true,"active":true,"localOnly":false,)"
            R"("admin":true,"person":false},{"id":"u-anna","name":"Anna","username":"anna","owner":false,"active":true,)"
            R"("localOnly":true,"admin":true,"person":true},{"id":"u-zed","name":"Zed","username":"","owner":false,)"
            R"("active":true,"localOnly":false,"admin":false,"person":false}]})" "\n 200");

  std::string since = r.mark();
  // A space in the sign-in name is refused, and a seven-character password is too short.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/users", R"({"name":"Bob","username":"bo b","password":"secret-one"})"),
            R"({"error":{"code":"bad_name","message":"a name, and a sign-in name of lowercase letters, digits, . _ - @"}})"
            "\n 400");
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/users", R"({"name":"Bob","username":"bob","password":"1234567"})"),
            R"({"error":{"code":"weak_password","message":"at least 8 characters"}})" "\n 400");
  // The owner is protected. For an unknown user the answer is 404 even though the body is not
  // JSON.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/ha/users/u-owner", R"({"active":false})"),
            R"({"error":{"code":"protected","message":"the owner and Home Assistant's own users are changed in Home Assistant"}})"
            "\n 409");
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/ha/users/u-nobody", "not json"),
            R"({"error":{"code":"not_found","message":"no such user"}})" "\n 404");
  EXPECT_EQ(r.checkSent(since, "assert sent == [], sent"), "ok\n");

  since = r.mark();
  // The name is trimmed and its inner runs collapsed, and the username is trimmed and lowercased.
  // admin maps to the system-admin group. One request sends three commands: the user, its
  // credentials and a linked person.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/users",
                 R"({"name":"  Bob   Builder ","username":" Bob ","password":"secret-one","admin":true})"),
            R"({"id":"u-new"})" "\n 201");
  // Each update carries the user's full record. Deactivating keeps the current groups, while admin
  // true replaces them with system-admin.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/ha/users/u-zed", R"({"active":false})"), R"({"saved":true})" "\n 200");
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/ha/users/u-zed", R"({"admin":true,"name":" Zed  Z "})"),
            R"({"saved":true})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/users/u-zed/password", R"({"password":"secret-two"})"),
            R"({"changed":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/ha/users/u-zed"), R"({"deleted":true})" "\n 200");
  // config/auth/list reads are filtered out too, leaving only the writes.
  EXPECT_EQ(r.checkSent(since, R"PY(
for c in sent: del c["id"]
sent = [c for c in sent if c["type"] != "config/auth/list"]
assert sent == [
  {"type": "config/auth/create", "name": "Bob Builder", "group_ids": ["system-admin"], "local_only": False},
  {"type": "config/auth_provider/homeassistant/create", "user_id": "u-new", "username": "bob", "password": "secret-one"},
  {"type": "person/create", "name": "Bob Builder", "user_id": "u-new"},
  {"type": "config/auth/update", "user_id": "u-zed", "name": "Zed", "group_ids": ["system-users", "family"],
   "is_active": False, "local_only": False},
  {"type": "config/auth/update", "user_id": "u-zed", "name": "Zed Z", "group_ids": ["system-admin"],
   "is_active": True, "local_only": False},
  {"type": "config/auth_provider/homeassistant/admin_change_password", "user_id": "u-zed", "password": "secret-two"},
  {"type": "config/auth/delete", "user_id": "u-zed"},
], sent
)PY"),
            "ok\n");

  // Credentials refused, with the password inside Home Assistant's error: the half-made
  // user is deleted and the password is in no reply.
  r.control("/fake/replies", R"({"config/auth_provider/homeassistant/create":)"
                             R"({"error":{"code":"invalid","message":"refused secret-three"}}})");
  since = r.mark();
  // Home Assistant refuses the credentials and its error text contains the password. The hub
  // answers 502, and the password must not appear anywhere in the reply.
  std::string refused = send(hub, "POST", "/api/v1/ha/users", R"({"name":"Cy","username":"cy","password":"secret-three"})");
  EXPECT_TRUE(refused.ends_with(" 502")) << refused;
  EXPECT_EQ(refused.find("secret-three"), std::string::npos) << refused;
  // The user made by auth/create is deleted again, so no user is left without credentials.
  EXPECT_EQ(r.checkSent(since, R"PY(
assert [c["type"] for c in sent] == ["config/auth/create", "config/auth_provider/homeassistant/create",
                                     "config/auth/delete"], sent
assert sent[2]["user_id"] == "u-new", sent
)PY"),
            "ok\n");
  // The log records the successful addition but none of the four passwords, including the refused
  // and the too-short one.
  std::string log = hub.Stderr();
  EXPECT_NE(log.find("home assistant user added"), std::string::npos) << log;
  for (const char* secret : {"secret-one", "secret-two", "secret-three", "1234567"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(HubdevRegistries, BackupsAndTheirSchedule) {
  RegistryHub r({"TARVEL_LAB_LOG=1"});  // the hub's log on its standard error
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  // The undated backup comes last. The schedule is mapped from Home Assistant's backup config,
  // with unset values shown as null.
  EXPECT_EQ(pyCheck(bodyOrEmpty(send(hub, "GET", "/api/v1/ha/backups")), R"PY(
assert [b["id"] for b in d["backups"]] == ["abc", "old", "nodate"], d
assert d["backups"][0] == {"id": "abc", "name": "Newer", "date": "2026-03-01T03:00:00.5Z", "bytes": 512,
  "database": False, "agents": ["backup.local", "cloud.x"], "automatic": True}, d["backups"][0]
assert d["backups"][1]["bytes"] == 512 and d["backups"][2]["bytes"] == 77 and "date" not in d["backups"][2]
assert d["state"] == "idle"
assert d["schedule"] == {"recurrence": "daily", "time": "04:45", "days": [], "copies": None, "database": False,
  "next": "2026-03-08T04:45:00+00:00", "lastCompleted": None}, d["schedule"]
)PY"),
            "ok\n");
  // With the config info failing, the schedule falls back to these values: never, no time, 3
  // copies, database included.
  r.control("/fake/fault", R"({"type":"backup/config/info","mode":"fail"})");
  EXPECT_EQ(pyCheck(bodyOrEmpty(send(hub, "GET", "/api/v1/ha/backups")), R"PY(
assert d["schedule"] == {"recurrence": "never", "time": "", "days": [], "copies": 3, "database": True,
  "next": None, "lastCompleted": None}, d["schedule"]
)PY"),
            "ok\n");

  std::string since = r.mark();
  // An encoded slash and an 81-character id are both refused, for delete and restore alike, before
  // anything is sent.
  for (const std::string& id : {std::string("a%2Fb"), std::string(81, 'a')}) {
    EXPECT_EQ(send(hub, "DELETE", "/api/v1/ha/backups/" + id),
              R"({"error":{"code":"bad_request","message":"bad backup id"}})" "\n 400") << id;
    EXPECT_EQ(send(hub, "POST", "/api/v1/ha/backups/" + id + "/restore"),
              R"({"error":{"code":"bad_request","message":"bad backup id"}})" "\n 400") << id;
  }
  // Each bad schedule body is paired with the exact message it must produce.
  struct Bad {
    std::string body, message;
  } bad[] = {
      {R"({"recurrence":"weekly"})", "never, daily or custom_days"},
      {R"({"recurrence":"daily","time":"8:00"})", "time is HH:MM"},
      {R"({"recurrence":"custom_days","days":["Mon","monday"]})", "choose at least one day"},
  };
  // "weekly" is not one of the three recurrences, "8:00" lacks a leading zero, and neither "Mon"
  // nor "monday" counts as a day, so none is left.
  for (const Bad& b : bad)
    EXPECT_EQ(send(hub, "PUT", "/api/v1/ha/backups/schedule", b.body),
              R"({"error":{"code":"bad_schedule","message":")" + b.message + R"("}})" "\n 400") << b.body;
  // No refused id or schedule reached Home Assistant.
  EXPECT_EQ(r.checkSent(since, "assert sent == [], sent"), "ok\n");

  // Without a body the name is generated, and only its fixed start is checked.
  std::string made = send(hub, "POST", "/api/v1/ha/backups");
  EXPECT_TRUE(made.starts_with(R"({"started":true,"name":"Tarvel · 20)")) << made;
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/backups", R"({"name":"  Before the move ","database":true})"),
            R"({"started":true,"name":"Before the move"})" "\n 202");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/ha/backups/old"), R"({"deleted":true})" "\n 200");
  // The restore password is passed on in the restore command.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/backups/abc/restore", R"({"password":"backup-secret"})"),
            R"({"restoring":true})" "\n 202");
  // Days not written in lowercase short form are dropped, so "Tue" goes, while the repeated "mon"
  // is kept. copies 51 reaches Home Assistant as 3.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/ha/backups/schedule",
                 R"({"recurrence":"custom_days","time":"04:30","days":["mon","Tue","sun","mon"],"copies":51})"),
            R"({"saved":true})" "\n 200");
  // With no time given, the time is sent as None; copies 0 is also sent as 3.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/ha/backups/schedule", R"({"recurrence":"daily","copies":0,"database":true})"),
            R"({"saved":true})" "\n 200");
  // backup/agents/info reads are filtered out. Both generate commands target the agent nas.local.
  EXPECT_EQ(r.checkSent(since, R"PY(
for c in sent: del c["id"]
sent = [c for c in sent if c["type"] != "backup/agents/info"]
assert sent[0]["type"] == "backup/generate" and sent[0]["name"].startswith("Tarvel · "), sent[0]
assert sent[0]["agent_ids"] == ["nas.local"] and sent[0]["include_database"] is False, sent[0]
assert sent[1] == {"type": "backup/generate", "agent_ids": ["nas.local"], "include_homeassistant": True,
                   "include_database": True, "name": "Before the move"}, sent[1]
assert sent[2] == {"type": "backup/delete", "backup_id": "old"}, sent[2]
assert sent[3] == {"type": "backup/restore", "backup_id": "abc", "agent_id": "nas.local",
                   "restore_homeassistant": True, "restore_database": False, "password": "backup-secret"}, sent[3]
create = {"name": None, "password": None, "agent_ids": ["nas.local"], "include_database": False,
          "include_all_addons": False, "include_folders": [], "include_addons": []}
assert sent[4] == {"type": "backup/config/update", "create_backup": create, "retention": {"days": None, "copies": 3},
                   "schedule": {"recurrence": "custom_days", "time": "04:30", "days": ["mon", "sun", "mon"]},
                   "automatic_backups_configured": True}, sent[4]
assert sent[5]["schedule"] == {"recurrence": "daily", "time": None, "days": []}, sent[5]
assert sent[5]["retention"]["copies"] == 3 and sent[5]["create_backup"]["include_database"] is True, sent[5]
assert len(sent) == 6, sent
)PY"),
            "ok\n");

  // The download streams Home Assistant's tar through with its length and file name.
  const std::string want = output("printf 'a tar archive of the home, %.0s' $(seq 4000) | sha256sum");
  // -D - prints the response headers to standard output, and -o /dev/null throws the body away.
  std::string reply = hub.Curl("-D - -o /dev/null " + shellQuote(hub.url + "/api/v1/ha/backups/abc/download"));
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Disposition: attachment; filename=\"home-assistant-abc.tar\""), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("X-Accel-Buffering: no"), std::string::npos) << reply;
  // The printf above repeats a 27-character phrase 4000 times, and 27 × 4000 = 108000 bytes.
  EXPECT_NE(reply.find("Content-Length: 108000"), std::string::npos) << reply;
  // The streamed body must hash the same as that printf output.
  EXPECT_EQ(hub.Curl(shellQuote(hub.url + "/api/v1/ha/backups/abc/download") + " | sha256sum"), want);
  // A 404 from Home Assistant becomes a 502 backend_error.
  EXPECT_EQ(send(hub, "GET", "/api/v1/ha/backups/gone/download"),
            R"({"error":{"code":"backend_error","message":"Home Assistant answered 404 Not Found"}})" "\n 502");

  // Home Assistant going down to restore closes the connection: started.
  r.control("/fake/fault", R"({"type":"backup/restore","mode":"drop"})");
  // The fake drops the connection on restore, and the hub still reports the restore as started.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ha/backups/abc/restore"), R"({"restoring":true})" "\n 202");
  std::string log = hub.Stderr();
  EXPECT_NE(log.find("home assistant restore started"), std::string::npos) << log;
  // The restore password never reaches the log.
  EXPECT_EQ(log.find("backup-secret"), std::string::npos) << log;
}

// The kB after a "Vm..." line of the hub's /proc status.
long procKB(Hubdev& hub, const std::string& key) {
  // If the status file cannot be read, status is empty and the lookup below returns -1.
  std::string status = base::ReadFile("/proc/" + std::to_string(hub.process().pid()) + "/status").value_or("");
  std::size_t at = status.find(key + ":");
  // stol skips the tab after "Key:" and stops at " kB". For "VmRSS:\t  12345 kB" it gives 12345.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 1));
}

TEST(HubdevRegistries, BackupDownloadStreamsWithoutHoldingTheFile) {
  RegistryHub r;
  ASSERT_TRUE(r.ready());
  Hubdev& hub = *r.hub;
  // 200 << 20 is 200 MiB, far more than the memory bound checked below.
  const long size = 200L << 20;
  // The fake streams the size in 1 MiB chunks with 5 ms between them, 200 chunks in all.
  r.control("/fake/replies", R"({"GET /api/backup/download/abc":{"stream":{"bytes":)" + std::to_string(size) +
                                 R"(,"chunk":1048576,"delay_ms":5}}})");
  base::TempDir dir = *base::TempDir::Make("backup-download-");
  // Resident memory before the download; VmHWM afterwards is the process's peak resident size.
  const long before = procKB(hub, "VmRSS");
  // -OJ saves the body under the Content-Disposition name inside the temp dir, and -D writes the
  // headers to their own file.
  std::string got = hub.Curl("--max-time 120 -OJ -D " + shellQuote(dir.Join("headers")) + " --output-dir " +
                             shellQuote(dir.path()) + " -w '%{http_code}' " +
                             shellQuote(hub.url + "/api/v1/ha/backups/abc/download"));
  EXPECT_EQ(got, "200");
  const long peak = procKB(hub, "VmHWM");
  // A sanitizer build keeps freed memory aside on purpose: the figure means nothing there.
  if (base::SanitizerBuild().empty()) {
    // 50 << 10 kB is 50 MiB, a quarter of the 200 MiB streamed, so holding the whole file would
    // exceed it.
    EXPECT_LT(peak - before, 50L << 10) << before << " kB before, " << peak << " kB at the peak";
  }
  std::string headers = base::ReadFile(dir.Join("headers")).value_or("");
  EXPECT_NE(headers.find("X-Accel-Buffering: no"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Length: " + std::to_string(size)), std::string::npos) << headers;
  // Python rebuilds the fake's stream: the pattern repeated and cut to 1 MiB, hashed 200 times.
  // The trailing "  -" matches sha256sum's output when reading standard input.
  const std::string want = output(
      "/usr/bin/python3 -c 'import hashlib; p = b\"tarvel fake backup stream\\n\"; c = 1 << 20; "
      "piece = (p * (c // len(p) + 1))[:c]; h = hashlib.sha256()\nfor _ in range(200): h.update(piece)\n"
      "print(h.hexdigest() + \"  -\")'");
  // The saved file must hash the same as the rebuilt stream.
  EXPECT_EQ(output("sha256sum < " + shellQuote(dir.Join("home-assistant-abc.tar"))), want);
}

}  // namespace
}  // namespace tarvel
