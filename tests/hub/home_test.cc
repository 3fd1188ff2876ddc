// The core home routes over the synthetic home: probes, home, rooms, devices,
// automations and the two action routes, through curl on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "hubkit.h"
#include "model/text.h"

namespace tarvel::hubkit {
namespace {

// Parses the reply body as JSON; on failure it adds a non-fatal test failure showing the body and
// returns an empty Json.
base::Json J(const Reply& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

// Joins the error code and message as "code: message", without the HTTP status.
std::string errorOf(const Reply& r) {
  base::Json j = J(r);
  return j["error"]["code"].string_value() + ": " + j["error"]["message"].string_value();
}

// Keeps every log record the server writes. Writes can come from handler threads, so both Write
// and any reader of records hold mu.
class RecordingSink : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    std::lock_guard<std::mutex> l(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<base::LogRecord> records;
};

// Renders a record as its message followed by " key=value" for each field in record order, such as
// "action device=... by=admin".
std::string fieldsOf(const base::LogRecord& r) {
  std::string out = r.message;
  for (const auto& f : r.fields) out += " " + f.key + "=" + f.value;
  return out;
}

TEST(HubHome, BeforeTheFirstSnapshot) {
  Hub hub({.load = false});
  // With Home Assistant marked disconnected and no home loaded, the probes show both conditions.
  hub.ha.connected = false;
  EXPECT_EQ(hub.Get("/healthz", "").body, "{\"status\":\"ok\",\"homeAssistant\":false,\"modelReady\":false}\n");
  Reply ready = hub.Get("/readyz", "");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"waiting\",\"homeAssistant\":false,\"lastError\":\"dial refused\"}\n");

  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Until a home model is loaded, every data route answers 503 backend_unavailable, whatever the
  // path.
  for (const char* path : {"/api/v1/home", "/api/v1/rooms", "/api/v1/rooms/living", "/api/v1/devices",
                           "/api/v1/automations"}) {
    Reply r = hub.Get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body,
              "{\"error\":{\"code\":\"backend_unavailable\",\"message\":\"Home Assistant data is not available "
              "yet: home model not loaded yet\"}}\n")
        << path;
  }

  // Connected but not loaded is still waiting; both together are ready.
  hub.ha.connected = true;
  ready = hub.Get("/readyz", "");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"waiting\",\"homeAssistant\":true,\"lastError\":\"\"}\n");
  // Loading the home while connected is the only state in which readyz answers 200.
  hub.Load();
  ready = hub.Get("/readyz", "");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");
  // Loaded but disconnected again: waiting.
  hub.ha.connected = false;
  EXPECT_EQ(hub.Get("/readyz", "").status, 503);
}

TEST(HubHome, HomeRoomsAndDevices) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  Reply r = hub.Get("/api/v1/home");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json home = J(r);
  EXPECT_EQ(home["roomCount"].Int64(), 4);
  // deviceCount equals the length of the store's unfiltered device list.
  EXPECT_EQ(home["deviceCount"].Int64(), static_cast<std::int64_t>(hub.store->Devices("", "")->size()));

  r = hub.Get("/api/v1/rooms");
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> rooms;
  base::Json roomList = J(r)["rooms"];
  for (const base::Json& room : roomList.items()) rooms.insert(room["id"].string_value());
  EXPECT_EQ(rooms, (std::set<std::string>{"bathroom", "bedroom", "entrance", "living"}));

  r = hub.Get("/api/v1/rooms/living");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json living = J(r);
  EXPECT_EQ(living["room"]["id"].string_value(), "living");
  EXPECT_EQ(living["devices"].size(), hub.store->Devices("living", "")->size());
  // The room's deviceIds and the devices listed beside it have the same length, and each of those
  // devices names this room.
  EXPECT_EQ(living["devices"].size(), living["room"]["deviceIds"].size());
  for (const base::Json& d : living["devices"].items()) EXPECT_EQ(d["room"].string_value(), "living");

  // The filters of the device list, each alone and together.
  struct Case {
    std::string query, room, type;
  };
  // No filter, room only, type only, both, and a room that does not exist; the last must still
  // give an empty array, not an error.
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"?room=bathroom", "bathroom", ""},
                                         {"?type=light", "", "light"},
                                         {"?room=bedroom&type=light", "bedroom", "light"},
                                         {"?room=nowhere", "nowhere", ""}}) {
    r = hub.Get("/api/v1/devices" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    base::Json list = J(r)["devices"];
    EXPECT_TRUE(list.is_array()) << c.query;
    std::vector<std::string> got, want;
    for (const base::Json& d : list.items()) {
      got.push_back(d["id"].string_value());
      if (!c.room.empty()) {
        EXPECT_EQ(d["room"].string_value(), c.room) << c.query;
      }
      if (!c.type.empty()) {
        EXPECT_EQ(d["type"].string_value(), c.type) << c.query;
      }
    }
    // The reply must list the same ids in the same order as the store gives for the same filters.
    for (const auto& d : *hub.store->Devices(c.room, c.type)) want.push_back(d.ID);
    EXPECT_EQ(got, want) << c.query;
  }
  // The synthetic home has four lights.
  EXPECT_EQ(J(hub.Get("/api/v1/devices?type=light"))["devices"].size(), 4u);

  std::string light = FirstDeviceOfType(*hub.store, "light");
  ASSERT_FALSE(light.empty());
  r = hub.Get("/api/v1/devices/" + light);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(J(r)["id"].string_value(), light);
  EXPECT_EQ(J(r)["type"].string_value(), "light");

  EXPECT_EQ(errorOf(hub.Get("/api/v1/devices/d_nothing")), "not_found: no such device");
  EXPECT_EQ(hub.Get("/api/v1/devices/d_nothing").status, 404);
  EXPECT_EQ(errorOf(hub.Get("/api/v1/rooms/attic")), "not_found: no such room");
  EXPECT_EQ(hub.Get("/api/v1/rooms/attic").status, 404);
  // Without a sign-in the home is closed.
  EXPECT_EQ(hub.Get("/api/v1/devices", "").status, 401);
}

// The device list is the store's as it is now: a state that changes shows in the next
// reply, for every connection, however often the list was asked for before.
TEST(HubHome, DeviceListFollowsTheHome) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string entity = "light.bedroom";
  // DeviceOf maps an entity to its device; the pair's first member is the device id.
  const std::string id = hub.store->DeviceOf(entity)->first;
  // Returns the serialized power value of the device, or "missing" when the device is not in the
  // list.
  auto powerOf = [&](const Reply& r) {
    base::Json list = J(r)["devices"];
    for (const base::Json& d : list.items())
      if (d["id"].string_value() == id) return *base::ToJson(d["state"]["power"]);
    return std::string("missing");
  };
  // On, off, on again: each round changes power from the round before, so a stale reply would
  // fail.
  for (bool on : {true, false, true}) {
    ha::State now = *hub.store->StateOf(entity);
    ha::State old = now;
    now.state = on ? "on" : "off";
    now.last_changed = now.last_updated = now.last_reported = base::Time::Now();
    // The store is given the new and the previous state, and later replies are expected to show
    // the change.
    hub.store->applyState(entity, now, old);
    // Several asks, over new connections that land on different network threads.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(powerOf(hub.Get("/api/v1/devices")), on ? "true" : "false") << on;
  }
}

TEST(HubHome, DeviceActions) {
  auto sink = std::make_shared<RecordingSink>();
  // The logger is replaced in setup, before the hub serves, so every action log goes to the sink.
  Hub hub({.setup = [sink](Hub& h) {
    api::Server& s = *h.server; s.log = base::Logger(sink); }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  auto lights = *hub.store->Devices("", "light");
  ASSERT_FALSE(lights.empty());
  const auto& light = lights.front();
  auto bound = hub.store->Device(light.ID);
  ASSERT_TRUE(bound.has_value());
  std::string path = "/api/v1/devices/" + light.ID + "/actions";

  // setBrightness 50 becomes light.turn_on with brightness_pct 50, and the route answers 202
  // Accepted.
  Reply r = hub.Send("POST", path, R"({"action":"setBrightness","params":{"brightness":50}})");
  ASSERT_EQ(r.status, 202) << r.body;
  base::Json j = J(r);
  EXPECT_TRUE(j["accepted"].bool_value());
  EXPECT_EQ(j["action"].string_value(), "setBrightness");
  EXPECT_EQ(j["device"]["id"].string_value(), light.ID);
  // The reply does not wait for the new state: the light still reads off.
  EXPECT_FALSE(j["device"]["state"]["power"].bool_value());

  auto calls = hub.ha.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].domain, "light");
  EXPECT_EQ(calls[0].service, "turn_on");
  ASSERT_EQ(calls[0].entities.size(), 1u);
  // The service call targets a light entity backing the device.
  EXPECT_EQ(calls[0].entities[0].rfind("light.", 0), 0u) << calls[0].entities[0];
  EXPECT_EQ(*base::ToJson(calls[0].data), "{\"brightness_pct\":50}");
  {
    std::lock_guard<std::mutex> l(sink->mu);
    // One accepted action writes exactly one info record, naming device, action, caller, service
    // and entity.
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].level, base::LogLevel::kInfo);
    EXPECT_EQ(fieldsOf(sink->records[0]), "action device=" + light.ID +
                                               " action=setBrightness by=admin service=light.turn_on entity=" +
                                               calls[0].entities[0]);
  }

  // Refusals before anything is sent.
  struct Case {
    std::string body, contentType;
    int status;
    std::string error;
  };
  // Each case is refused with 400 before any service call: wrong Content-Type, an action the
  // device lacks (the message lists the supported ones), a brightness above 100, and a missing
  // brightness.
  for (const Case& c : std::vector<Case>{
           {R"({"action":"turnOn"})", "text/plain", 400, "bad_request: Content-Type must be application/json"},
           {R"({"action":"open"})", "application/json", 400,
            "unsupported_action: device " + light.ID + " does not support \"open\" (supported: " +
                model::listText(light.Actions) + ")"},
           {R"({"action":"setBrightness","params":{"brightness":150}})", "application/json", 400,
            "out_of_range: params.brightness must be between 0 and 100"},
           {R"({"action":"setBrightness"})", "application/json", 400,
            "missing_param: setBrightness needs params.brightness"},
       }) {
    // The body is written to a file and sent with --data-binary @file, so its quotes never pass
    // through the shell.
    std::string file = hub.dir.Join("case-body");
    ASSERT_TRUE(base::WriteFileAtomic(file, c.body).ok());
    r = hub.Curl("-X POST -H 'Content-Type: " + c.contentType + "' --data-binary @" + file + " '" + hub.url +
                 path + "'");
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // Still only the first call: none of the refused requests reached Home Assistant.
  EXPECT_EQ(hub.ha.Calls().size(), 1u);

  EXPECT_EQ(errorOf(hub.Send("POST", "/api/v1/devices/d_nothing/actions", R"({"action":"turnOn"})")),
            "not_found: no such device");

  // A failing service call answers 502 and logs the failure with the caller.
  hub.ha.SetServiceError("light.turn_on failed: unreachable bulb");
  // With the service error set, the action answers 502 and the error text is passed through after
  // "backend_error: ".
  r = hub.Send("POST", path, R"({"action":"turnOn"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "backend_error: light.turn_on failed: unreachable bulb");
  {
    std::lock_guard<std::mutex> l(sink->mu);
    ASSERT_EQ(sink->records.size(), 2u);
    // The failure is logged at warn level with an err field in place of service and entity.
    EXPECT_EQ(sink->records[1].level, base::LogLevel::kWarn);
    EXPECT_EQ(fieldsOf(sink->records[1]), "action failed device=" + light.ID +
                                               " action=turnOn by=admin err=light.turn_on failed: unreachable bulb");
  }
  // Home Assistant away: the client's own error, still 502.
  hub.ha.SetServiceError("");
  // Disconnected, the call fails in the client, and the reply is again 502 with the client's
  // message.
  hub.ha.connected = false;
  r = hub.Send("POST", path, R"({"action":"turnOff"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "backend_error: home assistant is not connected");
}

// Two automations: one with registry labels and a last run, one without a registry entry.
void addAutomations(replay::Registry& reg) {
  ha::Entity e;
  // This automation also has a registry entry with labels; the bath fan automation below has a
  // state only.
  e.entity_id = "automation.night_lights";
  e.platform = "automation";
  e.unique_id = "1700000000001";
  e.labels = {"lighting", "night"};
  reg.Entities->push_back(e);

  ha::State night;
  night.entity_id = "automation.night_lights";
  night.state = "on";
  night.attributes = base::Json::Object();
  night.attributes.Set("friendly_name", "Night lights");
  night.attributes.Set("mode", "single");
  night.attributes.Set("last_triggered", "2023-11-14T21:00:00+00:00");
  reg.States->push_back(night);

  ha::State fan;
  fan.entity_id = "automation.bath_fan";
  fan.state = "off";
  fan.attributes = base::Json::Object();
  fan.attributes.Set("friendly_name", "Bath fan");
  reg.States->push_back(fan);
}

// The listed ids are read back from the list, then used for actions and refusals on each
// automation.
TEST(HubHome, Automations) {
  Hub hub({.home = addAutomations});
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  Reply r = hub.Get("/api/v1/automations");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json list = J(r)["automations"];
  ASSERT_EQ(list.size(), 2u) << r.body;
  std::string nightID, fanID;
  for (const base::Json& a : list.items()) {
    std::vector<std::string> keys;
    // Keys are gathered in reply order, so the checks also fix the key order and which keys are
    // present.
    for (const auto& m : a.members()) keys.push_back(m.key);
    if (a["entity"].string_value() == "automation.night_lights") {
      nightID = a["id"].string_value();
      EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "entity", "id", "labels", "lastTriggered", "mode",
                                                "name"}));
      EXPECT_TRUE(a["enabled"].bool_value());
      EXPECT_EQ(*base::ToJson(a["labels"]), "[\"lighting\",\"night\"]");
      // The "+00:00" offset of last_triggered is written as "Z".
      EXPECT_EQ(a["lastTriggered"].string_value(), "2023-11-14T21:00:00Z");
      EXPECT_EQ(a["mode"].string_value(), "single");
      EXPECT_EQ(a["name"].string_value(), "Night lights");
    } else {
      fanID = a["id"].string_value();
      EXPECT_EQ(a["entity"].string_value(), "automation.bath_fan");
      // Without a last_triggered attribute the lastTriggered key is left out entirely.
      EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "entity", "id", "labels", "mode", "name"}));
      EXPECT_FALSE(a["enabled"].bool_value());
      EXPECT_EQ(*base::ToJson(a["labels"]), "[]");
      // A missing mode attribute reads as an empty string.
      EXPECT_EQ(a["mode"].string_value(), "");
    }
  }
  ASSERT_FALSE(nightID.empty());
  ASSERT_FALSE(fanID.empty());

  struct Case {
    std::string id, action, service, entity;
  };
  // enable maps to turn_on, disable to turn_off, and trigger to trigger, each on the one
  // automation entity.
  for (const Case& c : std::vector<Case>{{nightID, "enable", "turn_on", "automation.night_lights"},
                                         {nightID, "disable", "turn_off", "automation.night_lights"},
                                         {fanID, "trigger", "trigger", "automation.bath_fan"}}) {
    std::size_t before = hub.ha.Calls().size();
    r = hub.Send("POST", "/api/v1/automations/" + c.id + "/actions", "{\"action\":\"" + c.action + "\"}");
    EXPECT_EQ(r.status, 202) << c.action << " " << r.body;
    EXPECT_EQ(r.body, "{\"accepted\":true}\n");
    auto calls = hub.ha.Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.action;
    EXPECT_EQ(calls.back().domain, "automation");
    EXPECT_EQ(calls.back().service, c.service);
    EXPECT_EQ(calls.back().entities, std::vector<std::string>{c.entity});
  }

  // The call count is taken before three refusals (an unknown action, a wrong Content-Type, an
  // unknown id) and must not change.
  std::size_t before = hub.ha.Calls().size();
  r = hub.Send("POST", "/api/v1/automations/" + nightID + "/actions", R"({"action":"run"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "unsupported_action: action must be enable, disable or trigger");
  // curl is used directly so the request can carry text/plain instead of JSON.
  r = hub.Curl("-X POST -H 'Content-Type: text/plain' --data-binary '{\"action\":\"trigger\"}' '" + hub.url +
               "/api/v1/automations/" + nightID + "/actions'");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "bad_request: Content-Type must be application/json");
  r = hub.Send("POST", "/api/v1/automations/a_nothing/actions", R"({"action":"trigger"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "not_found: no such automation");
  EXPECT_EQ(hub.ha.Calls().size(), before);

  // A failing trigger answers 502 with the service error after "backend_error: ".
  hub.ha.SetServiceError("automation.trigger failed");
  r = hub.Send("POST", "/api/v1/automations/" + nightID + "/actions", R"({"action":"trigger"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "backend_error: automation.trigger failed");
}

}  // namespace
}  // namespace tarvel::hubkit
