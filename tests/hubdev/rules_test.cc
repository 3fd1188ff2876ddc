// The spatial rules on hubdev: saving, listing, dry runs, the Home Assistant preview and
// deleting over HTTP, firing on the synthetic home's presence sensor through the shared
// executor and the lab's devices, the room-empty tick, and what the routes refuse.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kLivingLights[] = R"({"id":"other","name":"Living lights","enabled":true,
  "trigger":{"kind":"room_occupied","roomId":"living"},
  "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})";

struct Reply {
  int status = 0;
  base::Json body;
  std::string text;
};

// One request with the administrator's cookies; body "" sends none.
Reply Send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& contentType = "application/json") {
  std::string args = "-X " + method + " -w '\\n%{http_code}' ";
  if (!body.empty()) args += "-H " + shellQuote("Content-Type: " + contentType) + " --data-binary " + shellQuote(body) + " ";
  std::string out = hub.Curl(args + shellQuote(hub.url + path));
  Reply r;
  std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.text = out.substr(0, nl);
  if (auto j = base::ParseJson(r.text); j.ok()) r.body = *j;
  return r;
}

std::string errorOf(const Reply& r) {
  return std::to_string(r.status) + " " + r.body["error"]["code"].string_value() + " " +
         r.body["error"]["message"].string_value();
}

// The AUTOMATION_FIRED events of the log, newest first, once there are at least n
// (waiting up to 10 s), or what there is after that.
base::Json firedEvents(Hubdev& hub, std::size_t n) {
  base::Json events;
  for (int i = 0; i < 200; ++i) {
    events = hub.GetJSON("/api/v1/live/events?type=AUTOMATION_FIRED")["events"];
    if (events.items().size() >= n) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return events;
}

TEST(HubdevRules, SavedRuleFiresOnceOnPresenceAndExportsToHomeAssistant) {
  Hubdev hub({"--data", "DATA", "--flags", "spatialAutomation=true"});
  ASSERT_TRUE(hub.Serving());

  // The path's id replaces the body's.
  Reply put = Send(hub, "PUT", "/api/v1/live/automations/living-lights", kLivingLights);
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["rule"]["id"].string_value(), "living-lights");
  EXPECT_EQ(put.body["rule"]["revision"].Int64(), 1);
  EXPECT_EQ(put.body["explanation"]["summary"].string_value(), "would run 1 action(s) on 2 device(s)");
  EXPECT_EQ(put.body["explanation"]["plan"][0]["targets"].items().size(), 2u);

  Reply list = Send(hub, "GET", "/api/v1/live/automations");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["revision"].Int64(), 1);
  EXPECT_TRUE(list.body["running"].bool_value());
  ASSERT_EQ(list.body["rules"].items().size(), 1u);
  EXPECT_EQ(list.body["rules"][0]["rule"]["name"].string_value(), "Living lights");
  EXPECT_EQ(list.body["rules"][0]["explanation"]["ruleId"].string_value(), "living-lights");

  // Someone walks in: one firing, both lights verified on.
  EXPECT_EQ(hub.Command("state binary_sensor.living_presence on"), "ok");
  base::Json fired = firedEvents(hub, 1);
  ASSERT_EQ(fired.items().size(), 1u) << hub.Stderr();
  const base::Json& ev = fired[0];
  EXPECT_EQ(ev["source"].string_value(), "automation");
  EXPECT_EQ(ev["roomId"].string_value(), "living");
  EXPECT_EQ(ev["payload"]["ruleId"].string_value(), "living-lights");
  EXPECT_EQ(ev["payload"]["reason"].string_value(), "event ROOM_BECAME_OCCUPIED");
  const base::Json& outcomes = ev["payload"]["outcomes"];
  ASSERT_EQ(outcomes.items().size(), 2u) << base::ToJson(ev).value();
  std::set<std::string> entities;
  for (const base::Json& o : outcomes.items()) {
    entities.insert(o["entity"].string_value());
    EXPECT_EQ(o["action"].string_value(), "turnOn");
    EXPECT_EQ(o["outcome"].string_value(), "success_verified") << base::ToJson(o).value();
  }
  EXPECT_EQ(entities, (std::set<std::string>{"light.living_ceiling", "light.living_floor"}));
  EXPECT_EQ(hub.GetJSON("/api/v1/live/events?type=ACTION_RESULT")["events"].items().size(), 2u);

  // Out and in again within the minute: the cool-down holds, nothing fires.
  EXPECT_EQ(hub.Command("state binary_sensor.living_presence off"), "ok");
  EXPECT_EQ(hub.Command("clock +31s"), "ok");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("state binary_sensor.living_presence on"), "ok");
  base::Json occupied = hub.GetJSON("/api/v1/live/events?type=ROOM_BECAME_OCCUPIED&room=living")["events"];
  EXPECT_EQ(occupied.items().size(), 2u) << "the rule was triggered twice";
  // A firing would have been recorded well within a second (the first took ~100 ms).
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(firedEvents(hub, 0).items().size(), 1u);

  // The Home Assistant copy of the rule.
  std::string named = kLivingLights;
  named.replace(named.find("other"), 5, "living-lights");
  Reply preview = Send(hub, "POST", "/api/v1/live/automations/ha-preview", named);
  ASSERT_EQ(preview.status, 200) << preview.text;
  auto golden = base::ReadFile(std::string(TARVEL_HUBDEV_TESTDATA) + "/living_lights_ha.json");
  ASSERT_TRUE(golden.ok());
  EXPECT_EQ(preview.text, *golden);
}

TEST(HubdevRules, DryRunsDeletesAndRestarts) {
  auto tmp = base::TempDir::Make("hubdev-rules-");
  ASSERT_TRUE(tmp.ok());
  const std::string data = tmp->Join("data");
  {
    Hubdev hub({"--data", data});
    ASSERT_TRUE(hub.Serving());
    // A dry run of a body without an id explains the "draft"; nothing is stored.
    std::string body = kLivingLights;
    body.replace(body.find(R"("id":"other",)"), std::string(R"("id":"other",)").size(), "");
    Reply dry = Send(hub, "POST", "/api/v1/live/automations/dry-run", body);
    ASSERT_EQ(dry.status, 200) << dry.text;
    EXPECT_EQ(dry.body["ruleId"].string_value(), "draft");
    EXPECT_EQ(Send(hub, "GET", "/api/v1/live/automations").body["revision"].Int64(), 0);

    ASSERT_EQ(Send(hub, "PUT", "/api/v1/live/automations/a", kLivingLights).status, 200);
    ASSERT_EQ(Send(hub, "PUT", "/api/v1/live/automations/b", kLivingLights).status, 200);
    EXPECT_EQ(errorOf(Send(hub, "DELETE", "/api/v1/live/automations/nope")), "404 not_found no such rule");
    Reply del = Send(hub, "DELETE", "/api/v1/live/automations/a");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.text, "{\"deleted\":true}\n");
    // Rules do not react with spatialAutomation off (hubdev's default is on).
    EXPECT_TRUE(Send(hub, "GET", "/api/v1/live/automations").body["running"].bool_value());
  }
  auto text = base::ReadFile(data + "/spatial_rules.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("{\n \"revision\": 3,\n \"rules\": [\n  {\n   \"id\": \"b\",", 0), 0u) << *text;

  Hubdev again({"--data", data, "--flags", "spatialAutomation=false"});
  ASSERT_TRUE(again.Serving());
  Reply list = Send(again, "GET", "/api/v1/live/automations");
  EXPECT_EQ(list.body["revision"].Int64(), 3);
  EXPECT_FALSE(list.body["running"].bool_value());
  ASSERT_EQ(list.body["rules"].items().size(), 1u);
  EXPECT_EQ(list.body["rules"][0]["rule"]["revision"].Int64(), 2);
  EXPECT_EQ(again.Command("tick automations"), "ok");
}

TEST(HubdevRules, AnEmptyRoomRuleFiresFromTheTick) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string rule = R"({"name":"Lights off","enabled":true,
    "trigger":{"kind":"room_empty_for","roomId":"living","forSec":60},
    "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOff"}]})";
  ASSERT_EQ(Send(hub, "PUT", "/api/v1/live/automations/lights-off", rule).status, 200);
  EXPECT_EQ(hub.Command("state binary_sensor.living_presence on"), "ok");
  EXPECT_EQ(hub.Command("state binary_sensor.living_presence off"), "ok");
  // Clear for 30 s makes the room empty; the rule waits its 60 s from then.
  EXPECT_EQ(hub.Command("clock +30s"), "ok");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("tick automations"), "ok");
  EXPECT_EQ(hub.Command("clock +59s"), "ok");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("tick automations"), "ok");
  EXPECT_TRUE(firedEvents(hub, 0).items().empty());
  EXPECT_EQ(hub.Command("clock +1s"), "ok");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("tick automations"), "ok");
  base::Json fired = firedEvents(hub, 1);
  ASSERT_EQ(fired.items().size(), 1u) << hub.Stderr();
  EXPECT_EQ(fired[0]["payload"]["reason"].string_value(), "room empty");
  EXPECT_EQ(fired[0]["payload"]["ruleId"].string_value(), "lights-off");
}

TEST(HubdevRules, WhatTheRoutesRefuse) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(Send(hub, "PUT", "/api/v1/live/automations/living-lights", kLivingLights).status, 200);
  Reply again = Send(hub, "PUT", "/api/v1/live/automations/living-lights", kLivingLights);
  ASSERT_EQ(again.body["rule"]["revision"].Int64(), 2) << "revision 0 writes without a check";

  auto withRevision = [](int rev) {
    std::string body = kLivingLights;
    return body.insert(1, "\"revision\":" + std::to_string(rev) + ",");
  };
  EXPECT_EQ(errorOf(Send(hub, "PUT", "/api/v1/live/automations/living-lights", withRevision(1))),
            "409 revision_conflict the rule was changed elsewhere; reload it");
  EXPECT_EQ(Send(hub, "PUT", "/api/v1/live/automations/living-lights", withRevision(2)).body["rule"]["revision"].Int64(), 3);

  auto actions = [](const std::string& list) {
    return R"({"name":"x","trigger":{"kind":"room_occupied","roomId":"living"},"actions":)" + list + "}";
  };
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"})";
  many += "]";
  const std::string big = actions(R"([{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn","params":{"pad":")" +
                                  std::string(70000, 'x') + R"("}}])");
  struct Case {
    const char* name;
    std::string method, path, body, contentType, error;
  };
  const std::string put = "/api/v1/live/automations/x", preview = "/api/v1/live/automations/ha-preview";
  const Case cases[] = {
      {"not JSON", "PUT", put, "{\"name\":", "application/json", "400 bad_request body must be a spatial rule"},
      {"another content type", "PUT", put, kLivingLights, "text/plain", "400 bad_request body must be a spatial rule"},
      {"over 65536 bytes", "PUT", put, big, "application/json", "400 bad_request body must be a spatial rule"},
      {"a bad time stamp", "PUT", put, R"({"updatedAt":"today"})", "application/json", "400 bad_request body must be a spatial rule"},
      {"21 actions", "PUT", put, actions(many), "application/json", "400 invalid_rule a rule needs 1\u201320 actions"},
      {"unlock", "PUT", put, actions(R"([{"target":{"worldEntityId":"door"},"action":"unlock"}])"), "application/json",
       "400 invalid_rule automations never unlock; the person does it in the app"},
      {"24:00", "PUT", put,
       R"({"trigger":{"kind":"room_occupied","roomId":"living"},"conditions":[{"kind":"time_between","from":"24:00","to":"06:00"}],)"
       R"("actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})",
       "application/json", "400 invalid_rule time \"24:00\" must be HH:MM"},
      {"deviceType Lock", "PUT", put, actions(R"([{"target":{"roomId":"hall","deviceType":"Lock"},"action":"lock"}])"),
       "application/json", "400 invalid_rule automations do not control locks or alarms"},
      {"deviceType securitySystem", "PUT", put, actions(R"([{"target":{"roomId":"hall","deviceType":"securitySystem"},"action":"turnOn"}])"),
       "application/json", "400 invalid_rule automations do not control locks or alarms"},
      {"a plugin condition", "PUT", put,
       R"({"trigger":{"kind":"room_occupied","roomId":"living"},"conditions":[{"kind":"plugin_condition","plugin":"nas","condition":"online"}],)"
       R"("actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})",
       "application/json", "400 invalid_rule plugins are not available"},
      {"a plugin action", "PUT", put, actions(R"([{"target":{},"plugin":"router","pluginAction":"restore"}])"), "application/json",
       "400 invalid_rule plugins are not available"},
      {"an invalid preview", "POST", preview, actions("[]"), "application/json", "400 invalid_rule a rule needs 1\u201320 actions"},
      {"a plugin action in a preview", "POST", preview, actions(R"([{"target":{},"plugin":"router","pluginAction":"restore"}])"),
       "application/json", "422 cannot_compile the plugin action router \u00b7 restore is run by Tarvel only"},
      {"a room without sensors", "POST", preview, R"({"trigger":{"kind":"door_opened","roomId":"living"},)"
       R"("actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})",
       "application/json", "422 cannot_compile 客厅 has no door sensor"},
  };
  for (const Case& c : cases) {
    Reply r = Send(hub, c.method, c.path, c.body, c.contentType);
    EXPECT_EQ(errorOf(r), c.error) << c.name << ": " << r.text;
  }
  Reply list = Send(hub, "GET", "/api/v1/live/automations");
  EXPECT_EQ(list.body["revision"].Int64(), 3) << "nothing changed";
  EXPECT_EQ(list.body["rules"].items().size(), 1u);
}

TEST(HubdevRules, ADamagedRulesFileIsSetAside) {
  auto tmp = base::TempDir::Make("hubdev-rules-");
  ASSERT_TRUE(tmp.ok());
  const std::string data = tmp->Join("data");
  ASSERT_TRUE(base::WriteFileAtomic(data + "/spatial_rules.json", "{\"revision\": 4, \"rules\": [").ok());
  Hubdev hub({"--data", data});
  ASSERT_TRUE(hub.Serving());
  Reply list = Send(hub, "GET", "/api/v1/live/automations");
  EXPECT_EQ(list.text, "{\"rules\":[],\"revision\":0,\"running\":true}\n");
  auto entries = base::ReadDir(data);
  ASSERT_TRUE(entries.ok());
  int damaged = 0;
  for (const base::DirEntry& e : *entries)
    if (e.name.rfind("spatial_rules.json.damaged-", 0) == 0) {
      ++damaged;
      EXPECT_EQ(e.name.find_first_not_of("0123456789", std::string("spatial_rules.json.damaged-").size()),
                std::string::npos)
          << e.name;
    }
  EXPECT_EQ(damaged, 1);
  EXPECT_FALSE(base::Exists(data + "/spatial_rules.json"));
}

TEST(HubdevRules, WithTheLiveWorldOffEveryRouteSaysSo) {
  Hubdev hub({"--data", "DATA", "--flags", "liveWorldV1=false"});
  ASSERT_TRUE(hub.Serving());
  const std::string off = "404 live_world_off Roda Zadov is not enabled on this Tarvel OS";
  EXPECT_EQ(errorOf(Send(hub, "GET", "/api/v1/live/automations")), off);
  EXPECT_EQ(errorOf(Send(hub, "POST", "/api/v1/live/automations/dry-run", kLivingLights)), off);
  EXPECT_EQ(errorOf(Send(hub, "POST", "/api/v1/live/automations/ha-preview", kLivingLights)), off);
  EXPECT_EQ(errorOf(Send(hub, "PUT", "/api/v1/live/automations/x", kLivingLights)), off);
  EXPECT_EQ(errorOf(Send(hub, "DELETE", "/api/v1/live/automations/x")), off);
  EXPECT_EQ(hub.Command("tick automations"), "error: no spatial automations in this hub");
}

}  // namespace
}  // namespace tarvel
