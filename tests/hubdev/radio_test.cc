// The radio networks on hubdev against the fake Home Assistant, driven with curl as the
// signed-in administrator: the overview from the loaded components, ZHA's devices, the
// Thread datasets and the config entries; opening the Zigbee network; adding a Matter
// device by its code. What reached the fake is read from its log.
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// A home with a Zigbee bulb (its registry device "dev-zb"), three Matter registry devices
// of which one is a bridge's service device and one belongs to two Matter entries, and a
// Z-Wave device; ZHA's devices, the Thread datasets and the config entries as replies.
constexpr const char* kHome = R"({
  "config": {"location_name": "Radio Home", "version": "2024.5.1", "time_zone": "UTC", "language": "en",
             "state": "RUNNING", "unit_system": {"temperature": "°C"},
             "components": ["zha", "thread", "bluetooth", "matter", "http"]},
  "areas": [],
  "devices": [
    {"id": "dev-zb", "name": "Bulb", "config_entries": ["zb"], "identifiers": [["zha", "b1"]]},
    {"id": "dev-m1", "name": "Plug", "config_entries": ["m1"]},
    {"id": "dev-m2", "name": "Sensor", "config_entries": ["m1", "m2"]},
    {"id": "dev-m3", "name": "Bridge", "config_entries": ["m1"], "entry_type": "service"},
    {"id": "dev-zw", "name": "Lock", "config_entries": ["zw"]}],
  "entities": [{"entity_id": "light.bulb", "device_id": "dev-zb", "platform": "zha", "unique_id": "b1"}],
  "states": [{"entity_id": "light.bulb", "state": "off", "attributes": {"friendly_name": "Bulb"},
              "last_changed": "2024-05-01T08:00:00+00:00", "last_updated": "2024-05-01T08:00:00+00:00",
              "context": {"id": "c", "parent_id": null, "user_id": null}}],
  "replies": {
    "zha/devices": {"result": [
      {"ieee": "00:00", "name": "Coordinator", "device_type": "Coordinator", "lqi": 0},
      {"ieee": "aa:01", "name": "Bulb raw", "user_given_name": "Bulb", "lqi": 180.9, "rssi": -60,
       "available": true, "last_seen": "2024-05-01T08:00:00", "device_type": "Router",
       "power_source": "Mains", "manufacturer": "Acme", "model": "B1", "device_reg_id": "dev-zb"},
      {"ieee": "aa:02", "name": "Door", "user_given_name": "", "lqi": "weak", "device_type": "EndDevice",
       "device_reg_id": "not-in-the-home"},
      {"ieee": "aa:03", "name": "Motion", "lqi": 40, "device_type": "EndDevice"}]},
    "thread/list_datasets": {"result": {"datasets": [
      {"network_name": "home-thread", "channel": 15, "pan_id": "1234", "preferred": true, "source": "Google"}]}},
    "GET /api/config/config_entries/entry": {"status": 200, "body": [
      {"entry_id": "bt1", "domain": "bluetooth", "title": "hci0", "state": "loaded"},
      {"entry_id": "bt2", "domain": "bluetooth", "title": "hci1", "state": "not_loaded", "disabled_by": "user"},
      {"entry_id": "m1", "domain": "matter", "title": "Matter", "state": "loaded"},
      {"entry_id": "m2", "domain": "matter", "title": "Matter 2", "state": "loaded"},
      {"entry_id": "zw", "domain": "zwave_js", "title": "Z-Wave", "state": "loaded"}]},
    "matter/commission": [{"when": {"code": "99999999999"}, "error": {"code": "failed", "message": "no device"}},
                          {"result": null}],
    "matter/commission_on_network": {"result": null}
  }
})";

// Starts a fake Home Assistant serving kHome and one hubdev that talks to it over WebSocket and
// REST with the fake's token. Members are destroyed in reverse order, so the hub stops before the
// fake it talks to, and the temporary directory holding home.json goes last.
struct RadioHub {
  RadioHub() : tmp(*base::TempDir::Make("radio-")) {
    const std::string path = tmp.Join("home.json");
    // The fake reads the home from this path, so the file must exist before Start.
    EXPECT_TRUE(base::WriteFileDurable(path, kHome).ok());
    fakeha::FakeOptions fo;
    fo.home = path;
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    // On failure, fake and hub stay null; ready() tests fake first, so the null hub is never
    // dereferenced.
    if (!started.ok()) return;
    fake = std::move(*started);
    hub = std::make_unique<Hubdev>(
        std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port()), "--ha-rest", fake->BaseURL()},
        std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // Waits until the hub serves and reports kHome's location name, which shows it has reached the
  // fake.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Radio Home") == "Radio Home"; }
  // curl's body followed by " STATUS"; no body when body is "-".
  std::string post(const std::string& path, const std::string& body) {
    // With "-", neither a body nor a content type is sent, so the route sees an empty POST; the
    // permit loop uses this case.
    std::string data = body == "-" ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
    // -w appends a space and the three-digit status, so callers cut the last four characters:
    // `{"added":true}\n 200` gives status 200 and the JSON body.
    return hub->Curl("-X POST -w ' %{http_code}'" + data + " " + shellQuote(hub->url + path));
  }
  // What the fake received in its commands of type: the code, the PIN, or the duration
  // of a zha.permit service call.
  std::string sent(const std::string& type) {
    // The log comes from the fake's own URL with plain curl, not through the hub.
    const std::string log = output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log"));
    // Each entry yields its code, else its PIN, else its service_data duration; a zha.permit
    // call_service has neither code nor pin, so its duration is listed.
    return pyCheck(log, "c = [e['ws'] for e in d if 'ws' in e and e['ws'].get('type') == '" + type + "']\n"
                        "print([x.get('code', x.get('pin', x.get('service_data', {}).get('duration'))) for x in c])");
  }
  base::TempDir tmp;
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

TEST(HubdevRadio, TheOverviewShowsEveryRadioNetwork) {
  RadioHub h;
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // The bulb's hub device id, which the overview's ZHA entry for aa:01 (device_reg_id dev-zb) must
  // carry as deviceId; the script prints that last.
  const std::string bulb = pyCheck(h.hub->Curl(shellQuote(h.hub->url + "/api/v1/devices")),
                                   "print([x['id'] for x in d['devices'] if x['name'] == 'Bulb'][0])");
  const std::string overview = h.hub->Curl(shellQuote(h.hub->url + "/api/v1/radio"));
  // From kHome: zha, matter, thread and bluetooth are loaded components, while zwave and mqtt are
  // reported false. matterDevices is 2 because dev-m2 counts once despite two Matter entries and
  // the service device dev-m3 is skipped. ZHA order is by lqi ascending: "weak" as 0, then 40,
  // then 180.9.
  EXPECT_EQ(pyCheck(overview, R"PY(
assert [d[k] for k in ("zha", "matter", "thread", "bluetooth", "zwave", "mqtt")] == [True, True, True, True, False, False], d
z = d["zhaDevices"]
# The coordinator is left out; a link quality that is not a number sorts as 0, weakest first.
assert [x["ieee"] for x in z] == ["aa:02", "aa:03", "aa:01"], z
assert z[0]["name"] == "Door" and "deviceId" not in z[0] and z[0]["lqi"] == "weak" and z[0]["manufacturer"] is None, z[0]
b = z[2]
assert b["name"] == "Bulb" and b["lqi"] == 180.9 and b["rssi"] == -60 and b["available"] is True, b
assert b["lastSeen"] == "2024-05-01T08:00:00" and b["type"] == "Router" and b["powerSource"] == "Mains", b
assert d["threadNetworks"] == [{"name": "home-thread", "channel": 15, "panId": "1234", "preferred": True, "source": "Google"}], d
assert d["bluetoothAdapters"] == [{"title": "hci0", "state": "loaded", "entryId": "bt1"},
                                  {"title": "hci1", "state": "not_loaded", "entryId": "bt2"}], d
assert d["matterDevices"] == 2 and d["zwaveDevices"] == 1, d
print(b["deviceId"])
)PY"),
            bulb);

  // Failed parts are left out: ZHA refusing, no config entries.
  EXPECT_EQ(output("curl -s -X POST -d " +
                   shellQuote(R"({"zha/devices":{"error":{"code":"unknown_command","message":"Unknown command."}},)"
                              R"("thread/list_datasets":{"result":{"datasets":[]}},)"
                              R"("GET /api/config/config_entries/entry":{"status":500,"body":"down"}})") +
                   " " + shellQuote(h.fake->BaseURL() + "/fake/replies")),
            "{}");
  // After the replies are swapped, sections whose backend failed disappear rather than turning
  // empty. Thread's empty list stays [], and zha stays true because it comes from the components.
  EXPECT_EQ(pyCheck(h.hub->Curl(shellQuote(h.hub->url + "/api/v1/radio")), R"PY(
assert "zhaDevices" not in d and "bluetoothAdapters" not in d and "matterDevices" not in d, d
assert d["threadNetworks"] == [] and d["zha"] is True, d
)PY"),
            "ok\n");
}

TEST(HubdevRadio, OpeningZigbeeAndAddingMatterDevices) {
  RadioHub h;
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // Durations out of 1..254, or none, open the network for 60 seconds.
  for (const char* body : {R"({"duration":0})", R"({"duration":255})", R"({"duration":-5})", "-", "{}",
                           R"({"duration":254})"}) {
    // Each body is one permit request; the reply must be 200 even for out-of-range or missing
    // durations.
    const std::string reply = h.post("/api/v1/radio/zha/permit", body);
    ASSERT_TRUE(reply.ends_with(" 200")) << body << ": " << reply;
    // Only 254 is kept as given; 0, 255, -5, no body and no field all fall back to 60.
    const std::string want = std::string(body) == R"({"duration":254})" ? "254" : "60";
    // The until time must lie within (want-30, want+1] seconds from now. This allows for request
    // delay and for until being rounded to whole seconds.
    EXPECT_EQ(pyCheck(reply.substr(0, reply.size() - 4), R"PY(
import datetime
assert d["permitted"] is True, d
until = datetime.datetime.strptime(d["until"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
left = (until - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
assert )PY" + want + R"PY( - 30 < left <= )PY" + want + R"PY( + 1, left
)PY"),
              "ok\n")
        << body;
  }
  // All six permit calls reached the fake in order, carrying the durations the hub chose.
  EXPECT_EQ(h.sent("call_service"), "[60, 60, 60, 60, 60, 254]\nok\n");

  struct Case {
    std::string body, status, code;
  };
  // The hub normalises codes: " 1234-567 8901 " loses spaces and dashes to "12345678901" (11
  // digits), and lowercase QR text is uppercased. 12 digits and a short MT: text are rejected. An
  // on-network PIN of "00012345" is accepted, while 9 digits and "0000" are not. "99999999999"
  // matches the fake's error rule, and a non-string code is a bad request.
  const Case cases[] = {
      {R"({"code":" 1234-567 8901 "})", "200", ""},
      {R"({"code":"mt:y.k9042c00ka0648g00"})", "200", ""},
      {R"({"code":"123456789012"})", "400", "bad_code"},
      {R"({"code":"MT:Y.K90"})", "400", "bad_code"},
      {R"({"code":"00012345","onNetwork":true})", "200", ""},
      {R"({"code":"123456789","onNetwork":true})", "400", "bad_code"},
      {R"({"code":"0000","onNetwork":true})", "400", "bad_code"},
      {R"({"code":"99999999999"})", "502", "backend_error"},
      {R"({"code":5})", "400", "bad_request"},
  };
  for (const Case& c : cases) {
    const std::string reply = h.post("/api/v1/radio/matter/commission", c.body);
    // Every status here has three digits, so the four-character cut below holds.
    ASSERT_TRUE(reply.ends_with(" " + c.status)) << c.body << ": " << reply;
    const std::string body = reply.substr(0, reply.size() - 4);
    if (c.code.empty()) {
      EXPECT_EQ(body, R"({"added":true})" "\n") << c.body;
    } else {
      // Error replies carry a machine code under error.code.
      EXPECT_EQ(pyCheck(body, "print(d['error']['code'])"), c.code + "\nok\n") << c.body;
    }
  }
  // Cutting at the last space strips the status whatever its length.
  auto message = [&](const std::string& body) {
    const std::string reply = h.post("/api/v1/radio/matter/commission", body);
    return pyCheck(reply.substr(0, reply.rfind(' ')), "print(d['error']['message'])");
  };
  EXPECT_EQ(message(R"({"code":"1"})"),
            "type the code under the QR code (11 digits) or scan the QR code's text (MT:…)\nok\n");
  EXPECT_EQ(message(R"({"code":"123456789","onNetwork":true})"), "the PIN is up to 8 digits\nok\n");
  // The backend's error code and message are passed on as "code: message".
  EXPECT_EQ(message(R"({"code":"99999999999"})"), "failed: no device\nok\n");
  // What reached Home Assistant: the normalised codes and the PIN without its zeros.
  EXPECT_EQ(h.sent("matter/commission"), "['12345678901', 'MT:Y.K9042C00KA0648G00', '99999999999', '99999999999']\nok\n");
  // "99999999999" appears twice in the commission list because message() sent it again. Rejected
  // codes never reached the fake, and the accepted PIN "00012345" arrived as the number 12345.
  EXPECT_EQ(h.sent("matter/commission_on_network"), "[12345]\nok\n");
}

}  // namespace
}  // namespace tarvel
