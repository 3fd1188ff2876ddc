// The spatial rules on hubdev: saving, listing, dry runs, the Home Assistant preview and
// deleting over HTTP, firing on the synthetic home's presence sensor through the shared
// executor and the lab's devices, the room-empty tick, and what the routes refuse; and
// the conditions and actions a real plugin process (the python3 fixture of
// pyplugin_fixture.h) offers the rules: reporting and publishing through the Plugin API
// with what both refuse, the two listing routes, the rule route's checks, a rule that
// fires on a reported condition and runs the offered actions through the plugin's inbox,
// a report that grows too old, a withdrawn permission and a stopped plugin.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The sample rule turns on every light in "living" when it becomes occupied. Its id "other" is
// there to show that the id in the path wins; some tests remove it or replace it.
constexpr const char kLivingLights[] = R"({"id":"other","name":"Living lights","enabled":true,
  "trigger":{"kind":"room_occupied","roomId":"living"},
  "actions":[{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}]})";

// status stays 0 when curl's output holds no newline; body stays null when the text is not JSON.
struct Reply {
  int status = 0;
  base::Json body;
  std::string text;
};

// One request with the administrator's cookies; body "" sends none.
Reply Send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& contentType = "application/json") {
  // -w puts the status on a line of its own after the body, so the last newline separates the two.
  std::string args = "-X " + method + " -w '\\n%{http_code}' ";
  // A content type and body are added only for a non-empty body, so GET and DELETE send neither.
  if (!body.empty()) args += "-H " + shellQuote("Content-Type: " + contentType) + " --data-binary " + shellQuote(body) + " ";
  std::string out = hub.Curl(args + shellQuote(hub.url + path));
  Reply r;
  std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.text = out.substr(0, nl);
  // A reply that is not JSON leaves body null, and errorOf then gives the status followed by two
  // empty fields.
  if (auto j = base::ParseJson(r.text); j.ok()) r.body = *j;
  return r;
}

// Formats a refusal as "status code message", e.g. "404 not_found no such rule".
std::string errorOf(const Reply& r) {
  return std::to_string(r.status) + " " + r.body["error"]["code"].string_value() + " " +
         r.body["error"]["message"].string_value();
}

// The AUTOMATION_FIRED events of the log, newest first, once there are at least n
// (waiting up to 10 s), or what there is after that.
base::Json firedEvents(Hubdev& hub, std::size_t n) {
  base::Json events;
  // Up to 200 polls of 50 ms each, i.e. 10 s. With n 0 the first poll already satisfies the check,
  // so the call gives what has fired so far without waiting.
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
  // The saved rule carries the path's id "living-lights", not the body's "other", and starts at
  // revision 1. Its plan reaches two lights, as the firing below confirms.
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
  // Turning the presence sensor on raises ROOM_BECAME_OCCUPIED, the event named as the firing's
  // reason.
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
  // 31 s goes just past the 30 s of clear sensor after which a room counts as empty. After "tick
  // live" the room is empty, so turning the sensor on again is a second occupancy inside the
  // rule's cool-down.
  EXPECT_EQ(hub.Command("clock +31s"), "ok");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("state binary_sensor.living_presence on"), "ok");
  base::Json occupied = hub.GetJSON("/api/v1/live/events?type=ROOM_BECAME_OCCUPIED&room=living")["events"];
  EXPECT_EQ(occupied.items().size(), 2u) << "the rule was triggered twice";
  // A firing would have been recorded well within a second (the first took ~100 ms).
  std::this_thread::sleep_for(milliseconds(1000));
  // A single poll, with n 0, after the wait shows the count is still 1.
  EXPECT_EQ(firedEvents(hub, 0).items().size(), 1u);

  // The Home Assistant copy of the rule.
  std::string named = kLivingLights;
  // Gives the body the saved rule's id so the preview matches the golden file byte for byte.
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
    // Removes the id member and its comma, which leaves a rule without an id; the dry run then
    // names it "draft".
    body.replace(body.find(R"("id":"other",)"), std::string(R"("id":"other",)").size(), "");
    Reply dry = Send(hub, "POST", "/api/v1/live/automations/dry-run", body);
    ASSERT_EQ(dry.status, 200) << dry.text;
    EXPECT_EQ(dry.body["ruleId"].string_value(), "draft");
    EXPECT_EQ(Send(hub, "GET", "/api/v1/live/automations").body["revision"].Int64(), 0);

    ASSERT_EQ(Send(hub, "PUT", "/api/v1/live/automations/a", kLivingLights).status, 200);
    ASSERT_EQ(Send(hub, "PUT", "/api/v1/live/automations/b", kLivingLights).status, 200);
    EXPECT_EQ(errorOf(Send(hub, "DELETE", "/api/v1/live/automations/nope")), "404 not_found no such rule");
    // Puts a and b take the store to revisions 1 and 2. The refused delete of "nope" changes
    // nothing, and deleting a brings it to 3.
    Reply del = Send(hub, "DELETE", "/api/v1/live/automations/a");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.text, "{\"deleted\":true}\n");
    // Rules do not react with spatialAutomation off (hubdev's default is on).
    EXPECT_TRUE(Send(hub, "GET", "/api/v1/live/automations").body["running"].bool_value());
  }
  auto text = base::ReadFile(data + "/spatial_rules.json");
  ASSERT_TRUE(text.ok());
  // Checks the saved file's prefix (rfind at position 0): revision 3 and b as the first rule, in
  // this exact indentation.
  EXPECT_EQ(text->rfind("{\n \"revision\": 3,\n \"rules\": [\n  {\n   \"id\": \"b\",", 0), 0u) << *text;

  // A restart on the same data with automation turned off still loads the rules but reports
  // running false.
  Hubdev again({"--data", data, "--flags", "spatialAutomation=false"});
  ASSERT_TRUE(again.Serving());
  Reply list = Send(again, "GET", "/api/v1/live/automations");
  EXPECT_EQ(list.body["revision"].Int64(), 3);
  EXPECT_FALSE(list.body["running"].bool_value());
  ASSERT_EQ(list.body["rules"].items().size(), 1u);
  // b's own revision is 2, the store's revision when b was written.
  EXPECT_EQ(list.body["rules"][0]["rule"]["revision"].Int64(), 2);
  // Even with rules not running, the automations tick is still answered "ok".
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
  // At +30 s the room becomes empty. The rule needs 60 s more, so it is due at +90 s from the
  // sensor going off.
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("tick automations"), "ok");
  // +89 s is one second short, so nothing has fired.
  EXPECT_EQ(hub.Command("clock +59s"), "ok");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(hub.Command("tick automations"), "ok");
  EXPECT_TRUE(firedEvents(hub, 0).items().empty());
  // The last second reaches the 60 s, and the next automations tick fires the rule with reason
  // "room empty".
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
  // A body without a revision overwrites without a check and moves the rule to revision 2.
  ASSERT_EQ(again.body["rule"]["revision"].Int64(), 2) << "revision 0 writes without a check";

  // Inserts "revision":N right after the opening brace, making the PUT conditional on the stored
  // revision.
  auto withRevision = [](int rev) {
    std::string body = kLivingLights;
    return body.insert(1, "\"revision\":" + std::to_string(rev) + ",");
  };
  // Revision 1 is stale (the rule is at 2), so 409. Revision 2 is current, so the write goes
  // through and the rule moves to 3.
  EXPECT_EQ(errorOf(Send(hub, "PUT", "/api/v1/live/automations/living-lights", withRevision(1))),
            "409 revision_conflict the rule was changed elsewhere; reload it");
  EXPECT_EQ(Send(hub, "PUT", "/api/v1/live/automations/living-lights", withRevision(2)).body["rule"]["revision"].Int64(), 3);

  auto actions = [](const std::string& list) {
    return R"({"name":"x","trigger":{"kind":"room_occupied","roomId":"living"},"actions":)" + list + "}";
  };
  // 21 actions, one over the 20 allowed.
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"})";
  many += "]";
  // A 70000-character parameter pushes the body over the 65536-byte limit named in the case list.
  const std::string big = actions(R"([{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn","params":{"pad":")" +
                                  std::string(70000, 'x') + R"("}}])");
  struct Case {
    const char* name;
    std::string method, path, body, contentType, error;
  };
  const std::string put = "/api/v1/live/automations/x", preview = "/api/v1/live/automations/ha-preview";
  // Every row is refused. Bodies that do not parse, have the wrong type or are too big all get the
  // same generic message. Rule checks give invalid_rule, and preview-only problems give 422
  // cannot_compile. A plugin action passes the rule check (only "no installed plugin") but cannot
  // be exported to Home Assistant.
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
       "application/json", "400 invalid_rule no installed plugin nas"},
      {"a plugin action", "PUT", put, actions(R"([{"target":{},"plugin":"router","pluginAction":"restore"}])"), "application/json",
       "400 invalid_rule no installed plugin router"},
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
  // Still revision 3 with one rule, so no refused request stored anything.
  EXPECT_EQ(list.body["revision"].Int64(), 3) << "nothing changed";
  EXPECT_EQ(list.body["rules"].items().size(), 1u);
}

TEST(HubdevRules, ADamagedRulesFileIsSetAside) {
  auto tmp = base::TempDir::Make("hubdev-rules-");
  ASSERT_TRUE(tmp.ok());
  const std::string data = tmp->Join("data");
  // The rules file is cut off in the middle of its JSON.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/spatial_rules.json", "{\"revision\": 4, \"rules\": [").ok());
  Hubdev hub({"--data", data});
  ASSERT_TRUE(hub.Serving());
  Reply list = Send(hub, "GET", "/api/v1/live/automations");
  // The hub starts with no rules at revision 0 instead of failing.
  EXPECT_EQ(list.text, "{\"rules\":[],\"revision\":0,\"running\":true}\n");
  auto entries = base::ReadDir(data);
  ASSERT_TRUE(entries.ok());
  int damaged = 0;
  for (const base::DirEntry& e : *entries)
    if (e.name.rfind("spatial_rules.json.damaged-", 0) == 0) {
      ++damaged;
      // The suffix after "spatial_rules.json.damaged-" must be made only of digits.
      EXPECT_EQ(e.name.find_first_not_of("0123456789", std::string("spatial_rules.json.damaged-").size()),
                std::string::npos)
          << e.name;
    }
  EXPECT_EQ(damaged, 1);
  // The damaged file is moved aside, so the original name no longer exists.
  EXPECT_FALSE(base::Exists(data + "/spatial_rules.json"));
}

TEST(HubdevRules, WithTheLiveWorldOffEveryRouteSaysSo) {
  Hubdev hub({"--data", "DATA", "--flags", "liveWorldV1=false"});
  ASSERT_TRUE(hub.Serving());
  // Each route of the rules API answers with this same 404, and the automations tick reports an
  // error.
  const std::string off = "404 live_world_off Roda Zadov is not enabled on this Tarvel OS";
  EXPECT_EQ(errorOf(Send(hub, "GET", "/api/v1/live/automations")), off);
  EXPECT_EQ(errorOf(Send(hub, "POST", "/api/v1/live/automations/dry-run", kLivingLights)), off);
  EXPECT_EQ(errorOf(Send(hub, "POST", "/api/v1/live/automations/ha-preview", kLivingLights)), off);
  EXPECT_EQ(errorOf(Send(hub, "PUT", "/api/v1/live/automations/x", kLivingLights)), off);
  EXPECT_EQ(errorOf(Send(hub, "DELETE", "/api/v1/live/automations/x")), off);
  EXPECT_EQ(hub.Command("tick automations"), "error: no spatial automations in this hub");
}

// Plugin id packed, installed and addressed throughout the plugin test.
constexpr const char kNas[] = "demo.fixture.nas";

// Manifest for the packer; the second argument is not used. It declares two conditions: nas_online
// (max age 60 s) and backup_done. Of its three commands, restore_route and tell_owner are marked
// for automations, and tell_owner needs the optional notification.send permission. "status" is not
// marked, which the publish refusals below depend on.
std::string manifest(const std::string& id, const std::string&) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "NAS watch", "zh": "NAS 看守"},
  "description": {"en": "A plugin the rule tests run."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["automation"],
  "permissions": {"required": ["automation.condition.provide", "automation.action.provide", "debug.read"],
                  "optional": ["notification.send"]},
  "conditions": [
    {"id": "nas_online", "title": {"en": "NAS online", "zh": "NAS 在线"}, "maxAgeSec": 60},
    {"id": "backup_done", "title": {"en": "Backup done"}, "description": {"en": "The nightly backup finished"}}
  ],
  "commands": [
    {"name": "restore_route", "description": {"en": "Restores the normal route"},
     "permission": "automation.action.provide", "automation": true},
    {"name": "tell_owner", "description": {"en": "Tells the owner"}, "permission": "notification.send",
     "automation": true},
    {"name": "status", "description": {"en": "Shows the status"}, "permission": "automation.action.provide"}
  ],
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "history"]}
})";
}

// The newest AUTOMATION_FIRED event of a rule, waiting up to a minute for it.
base::Json firing(Hubdev& hub, const std::string& rule) {
  // Up to 1200 polls of 50 ms each, i.e. one minute. Returns the first event of the rule in the
  // list, or a null Json, which is_object() rejects.
  for (int i = 0; i < 1200; ++i) {
    const base::Json events = hub.GetJSON("/api/v1/live/events?type=AUTOMATION_FIRED");
    for (const base::Json& ev : events["events"].items())
      if (ev["payload"]["ruleId"].string_value() == rule) return ev;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return base::Json();
}

// The outcome record of a plugin action within a firing.
base::Json outcomeOf(const base::Json& ev, const std::string& action) {
  // Plugin actions are recorded as "plugin:" followed by the offered id; a null Json means there
  // is no such outcome.
  for (const base::Json& o : ev["payload"]["outcomes"].items())
    if (o["action"].string_value() == "plugin:" + action) return o;
  return base::Json();
}

// A rule on occupancy of room with the given conditions and actions, both given as JSON arrays.
std::string rule(const std::string& room, const std::string& conditions, const std::string& actions) {
  return R"({"name":"NAS rule","enabled":true,"trigger":{"kind":"room_occupied","roomId":")" + room +
         R"("},"conditions":)" + conditions + R"(,"actions":)" + actions + "}";
}

// A plugin action has an empty target and names the plugin and the offered action's id.
std::string pluginAction(const std::string& plugin, const std::string& action) {
  return R"({"target":{},"plugin":")" + plugin + R"(","pluginAction":")" + action + R"("})";
}

// Wraps a list of offered actions in the automation.actions.publish operation for a plugin step.
std::string publish(const std::string& actions) {
  return call(R"({"op":"automation.actions.publish","args":{"actions":)" + actions + "}}");
}

// Wraps a list of reports in the automation.condition.report operation for a plugin step.
std::string report(const std::string& conditions) {
  return call(R"({"op":"automation.condition.report","args":{"conditions":)" + conditions + "}}");
}

// One offered action with English title "Do <id>". For example,
// offered("fail","restore_route","{…}") gives {"id":"fail","title":{"en":"Do
// fail"},"command":"restore_route","args":{…}}.
std::string offered(const std::string& id, const std::string& command, const std::string& args = "") {
  return R"({"id":")" + id + R"(","title":{"en":"Do )" + id + R"("},"command":")" + command + R"(")" +
         (args.empty() ? "" : R"(,"args":)" + args) + "}";
}

TEST(HubdevRules, ConditionsAndActionsOfARunningPlugin) {
  Packer packer(manifest);
  base::TempDir tmp = *base::TempDir::Make("hubdev-ruleplugins-");
  APIHub h(packer, tmp.Join("data"), {"--flags", "spatialAutomation=true"});
  ASSERT_TRUE(h.ready());
  ASSERT_TRUE(h.Install(packer.Pack(kNas)));
  const std::string installed = std::string("/api/v1/store/installed/") + kNas;
  // Granting the optional permission lets tell_owner, which needs it, be offered.
  ASSERT_EQ(Send(h.hub(), "PUT", installed + "/permissions/notification.send", R"({"granted":true})").status, 200);

  // 17 reports, one over the 16 allowed per call.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"id":"nas_online","value":true})";
  seventeen += "]";
  // 51 offered actions, one over the 50 allowed.
  std::string fiftyOne = "[";
  for (int i = 0; i < 51; ++i) fiftyOne += std::string(i ? "," : "") + offered("a" + std::to_string(100 + i), "restore_route");
  fiftyOne += "]";
  // The accepted list: restore and tell plus two that misbehave. "fail" carries a reply error and
  // "slow" a wait of 25 s; the firing below shows the first failing with that error and the second
  // timing out.
  const std::string good = "[" + offered("restore", "restore_route") + "," + offered("tell", "tell_owner") + "," +
                           offered("fail", "restore_route", R"({"reply":{"error":"the route is down"}})") + "," +
                           offered("slow", "restore_route", R"({"seconds":25})") + "]";
  const std::string reported = report(R"([{"id":"nas_online","value":true,"detail":"reachable at 10.0.0.5"}])");
  // Twelve calls plus a final serve step. The results come back in this order, so got[i] is the
  // i-th call: the reports first, then the publishes.
  base::Json got = h.Steps(kNas, "[" + report(seventeen) + "," + report("[]") + "," +
                                     report(R"([{"id":"nas_online","value":true},{"id":"nope","value":true}])") + "," +
                                     report(R"([{"id":"nas_online","value":"true"}])") + "," + reported + "," +
                                     publish(good) + "," + publish(fiftyOne) + "," +
                                     publish("[" + offered("restore", "restore_route") + "," + offered("restore", "status") + "]") + "," +
                                     publish("[" + offered("Restore", "restore_route") + "]") + "," +
                                     publish("[" + offered("status", "status") + "]") + "," +
                                     publish(R"([{"id":"zh-only","title":{"zh":"恢复"},"command":"restore_route"}])") + "," +
                                     publish("[" + offered("big", "restore_route", R"({"pad":")" + std::string(2100, 'x') + R"("})") + "]") +
                                     R"(,{"serve":true}])");
  ASSERT_EQ(got.size(), 12u);
  const std::string reports = R"(400 {"error":{"code":"bad_request","message":"conditions: 1 to 16 reports {id, value}"}})";
  // Both the 17-report list and the empty list fall outside "1 to 16".
  EXPECT_EQ(answer(got[0]), reports);
  EXPECT_EQ(answer(got[1]), reports);
  EXPECT_EQ(answer(got[2]),
            R"(400 {"error":{"code":"bad_request","message":"condition \"nope\" is not declared in the manifest"}})");
  EXPECT_EQ(answer(got[3]),
            R"(400 {"error":{"code":"bad_request","message":"condition nas_online: value must be true or false"}})");
  // Only the report whose detail is checked later is accepted.
  EXPECT_EQ(answer(got[4]), R"(200 {"result":{"ok":true,"reported":1}})");
  EXPECT_EQ(answer(got[5]), R"(200 {"result":{"ok":true,"published":4}})");
  // The 51-action list is refused, so the four from got[5] stay published.
  EXPECT_EQ(answer(got[6]), R"(400 {"error":{"code":"bad_request","message":"actions: at most 50"}})");
  auto badID = [](const std::string& id) {
    return R"(400 {"error":{"code":"bad_request","message":"action id \")" + id +
           R"(\" must be unique, lowercase, without spaces"}})";
  };
  // The same id used twice, and an uppercase id, are both refused.
  EXPECT_EQ(answer(got[7]), badID("restore"));
  EXPECT_EQ(answer(got[8]), badID("Restore"));
  // "status" is not declared for automations, so it is refused as permission_denied with status
  // 500.
  EXPECT_EQ(answer(got[9]),
            R"(500 {"error":{"code":"permission_denied","message":"action status: command \"status\" is not declared for automations"}})");
  EXPECT_EQ(answer(got[10]), R"(400 {"error":{"code":"bad_request","message":"action zh-only: title.en is required"}})");
  // 2100 characters of padding exceed the 2 KB limit on arguments.
  EXPECT_EQ(answer(got[11]), R"(400 {"error":{"code":"bad_request","message":"action big: arguments larger than 2 KB"}})");

  // The refused publishes left the first list; the command behind an action is not shown.
  Reply actions = Send(h.hub(), "GET", "/api/v1/live/actions");
  ASSERT_EQ(actions.status, 200) << actions.text;
  const std::string nasName = R"("pluginName":{"en":"NAS watch","zh":"NAS 看守"})";
  auto row = [&](const std::string& id) {
    return R"({"plugin":"demo.fixture.nas",)" + nasName + R"(,"id":")" + id + R"(","title":{"en":"Do )" + id + R"(","zh":""}})";
  };
  // The list is sorted by id and each title gets an empty "zh". The command behind each action is
  // not shown.
  EXPECT_EQ(actions.text, R"({"actions":[)" + row("fail") + "," + row("restore") + "," + row("slow") + "," + row("tell") + "]}\n");

  // Both declared conditions are listed; the one never reported fails closed.
  Reply conditions = Send(h.hub(), "GET", "/api/v1/live/conditions");
  ASSERT_EQ(conditions.status, 200) << conditions.text;
  const base::Json& rows = conditions.body["conditions"];
  ASSERT_EQ(rows.size(), 2u) << conditions.text;
  // backup_done was never reported, so it lists known false and value false.
  EXPECT_EQ(base::ToJson(rows[0]).value(),
            R"({"plugin":"demo.fixture.nas",)" + nasName +
                R"(,"id":"backup_done","title":{"en":"Backup done"},"description":{"en":"The nightly backup finished"},)"
                R"("known":false,"value":false})")
      << conditions.text;
  EXPECT_EQ(rows[1]["id"].string_value(), "nas_online");
  EXPECT_TRUE(rows[1]["known"].bool_value());
  EXPECT_TRUE(rows[1]["value"].bool_value());
  // The plain-text detail comes back as {en, zh} with an empty zh. "at" records when it was
  // reported.
  EXPECT_EQ(base::ToJson(rows[1]["detail"]).value(), R"({"en":"reachable at 10.0.0.5","zh":""})");
  EXPECT_FALSE(rows[1]["at"].string_value().empty());

  // What the rule route refuses with the plugin running.
  const std::string online = R"([{"kind":"plugin_condition","plugin":"demo.fixture.nas","condition":"nas_online"}])";
  const std::string lights = R"({"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"})";
  // With the plugin running, a rule is refused for an undeclared condition, an action not on
  // offer, or a plugin that is not installed.
  struct Case {
    std::string body, error;
  } refused[] = {
      {rule("living", R"([{"kind":"plugin_condition","plugin":"demo.fixture.nas","condition":"nope"}])", "[" + lights + "]"),
       "400 invalid_rule demo.fixture.nas does not provide the condition nope"},
      {rule("living", R"([{"kind":"plugin_condition","plugin":"demo.fixture.gone","condition":"x"}])", "[" + lights + "]"),
       "400 invalid_rule no installed plugin demo.fixture.gone"},
      {rule("living", "[]", "[" + pluginAction(kNas, "nope") + "]"),
       "400 invalid_rule demo.fixture.nas: the plugin does not offer this action now"},
      {rule("living", "[]", "[" + pluginAction("demo.fixture.gone", "restore") + "]"),
       "400 invalid_rule no installed plugin demo.fixture.gone"},
  };
  for (const Case& c : refused) EXPECT_EQ(errorOf(Send(h.hub(), "PUT", "/api/v1/live/automations/x", c.body)), c.error);

  // A rule on the reported condition fires and runs the offered actions through the inbox.
  Reply put = Send(h.hub(), "PUT", "/api/v1/live/automations/nas-lights",
                   rule("living", online,
                        "[" + lights + "," + pluginAction(kNas, "restore") + "," + pluginAction(kNas, "fail") + "," +
                            pluginAction(kNas, "slow") + "]"));
  // The condition is met now, so the explanation shows ok true under the condition's English
  // title.
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["explanation"]["conditions"][0]["ok"].bool_value(), true) << put.text;
  EXPECT_EQ(put.body["explanation"]["conditions"][0]["what"].string_value(), "NAS online");
  // A second rule without conditions, fired later in "bedroom" once the plugin has stopped.
  ASSERT_EQ(Send(h.hub(), "PUT", "/api/v1/live/automations/bedroom-route",
                 rule("bedroom", "[]",
                      R"([{"target":{"roomId":"bedroom","deviceType":"light"},"action":"turnOn"},)" +
                          pluginAction(kNas, "restore") + "]"))
                .status,
            200);
  EXPECT_EQ(h.hub().Command("state binary_sensor.living_presence on"), "ok");
  // Fires nas-lights: the restore action is sent, fail gives its reply error, and slow times out.
  base::Json fired = firing(h.hub(), "nas-lights");
  ASSERT_TRUE(fired.is_object()) << h.hub().Stderr();
  EXPECT_EQ(base::ToJson(outcomeOf(fired, "restore")).value(),
            R"({"plugin":"demo.fixture.nas","action":"plugin:restore","title":"Do restore","outcome":"sent"})");
  EXPECT_EQ(outcomeOf(fired, "fail")["outcome"].string_value(), "failed");
  EXPECT_EQ(outcomeOf(fired, "fail")["error"].string_value(), "the route is down");
  EXPECT_EQ(outcomeOf(fired, "slow")["outcome"].string_value(), "failed");
  EXPECT_EQ(outcomeOf(fired, "slow")["error"].string_value(), "the plugin did not answer in time");
  // The two living lights are the only two outcomes verified as on.
  int lit = 0;
  for (const base::Json& o : fired["payload"]["outcomes"].items()) lit += o["outcome"].string_value() == "success_verified";
  EXPECT_EQ(lit, 2) << base::ToJson(fired).value();
  // The plugin got the command as the rule's, confirmed, with the action's arguments.
  std::string requests = base::ReadFile(h.Work(kNas) + "/requests.jsonl").value_or("");
  // The work directory's requests.jsonl shows restore_route sent on the rule's behalf, confirmed,
  // with empty arguments.
  EXPECT_NE(requests.find(R"("payload": {"command": "restore_route", "args": {}, "by": "automation nas-lights", "confirmed": true})"),
            std::string::npos)
      << requests;

  // The owner withdraws the permission behind "tell": it leaves the list at once.
  ASSERT_EQ(Send(h.hub(), "PUT", installed + "/permissions/notification.send", R"({"granted":false})").status, 200);
  // Withdrawing notification.send drops "tell", whose command needs it, at once.
  actions = Send(h.hub(), "GET", "/api/v1/live/actions");
  EXPECT_EQ(actions.text, R"({"actions":[)" + row("fail") + "," + row("restore") + "," + row("slow") + "]}\n");
  // A dry run still plans the action but marks it with the problem, while the rule route refuses
  // it outright.
  Reply dry = Send(h.hub(), "POST", "/api/v1/live/automations/dry-run", rule("living", "[]", "[" + pluginAction(kNas, "tell") + "]"));
  EXPECT_EQ(dry.body["plan"][0]["problem"].string_value(), "the plugin no longer allows this action in automations")
      << dry.text;
  EXPECT_EQ(errorOf(Send(h.hub(), "PUT", "/api/v1/live/automations/x", rule("living", "[]", "[" + pluginAction(kNas, "tell") + "]"))),
            "400 invalid_rule demo.fixture.nas: the plugin no longer allows this action in automations");

  // Once the report is older than its 60 s on the hub's clock, the rule's check fails
  // with the report's time.
  ASSERT_EQ(h.hub().Command("clock +62s"), "ok");
  // 62 s passes nas_online's 60 s maximum age, so its report is now too old. The debug.rule
  // operation explains the saved rule as the plugin sees it.
  got = h.Steps(kNas, "[" + call(R"({"op":"debug.rule","args":{"rule":"nas-lights"}})") + "," +
                          call(R"({"op":"debug.rule","args":{"rule":"nope"}})") + "]");
  ASSERT_EQ(got.size(), 2u);
  auto explained = base::ParseJson(got[0]["body"].string_value());
  ASSERT_TRUE(explained.ok()) << answer(got[0]);
  const base::Json& check = (*explained)["result"]["conditions"][0];
  EXPECT_EQ(check["what"].string_value(), "NAS online");
  EXPECT_FALSE(check["ok"].bool_value());
  // Detail reads "last reported <time>Z (too old), so the condition fails".
  const std::string stale = check["detail"].string_value();
  EXPECT_EQ(stale.rfind("last reported ", 0), 0u) << stale;
  EXPECT_TRUE(stale.ends_with("Z (too old), so the condition fails")) << stale;
  // substr(14, 19) skips "last reported " (14 characters) and takes the 19-character date and
  // time. That must match the "at" of the earlier listing, which rows still holds.
  EXPECT_EQ(rows[1]["at"].string_value().substr(0, 19), stale.substr(14, 19));
  EXPECT_FALSE((*explained)["result"]["wouldRunNow"].bool_value());
  EXPECT_EQ((*explained)["result"]["rule"].string_value(), "nas-lights");
  // An unknown rule id gets 404 through the same operation.
  EXPECT_EQ(answer(got[1]), R"(404 {"error":{"code":"not_found","message":"no such automation"}})");

  // Stopped, the plugin offers nothing; a firing rule skips its action.
  const std::string stopped = h.Post(installed + "/stop", "{}");
  // Stopping the plugin through the store route is expected to end in " 200".
  ASSERT_TRUE(stopped.ends_with(" 200")) << stopped;
  // A stopped plugin offers no actions and lists no conditions.
  EXPECT_EQ(Send(h.hub(), "GET", "/api/v1/live/actions").text, "{\"actions\":[]}\n");
  EXPECT_EQ(Send(h.hub(), "GET", "/api/v1/live/conditions").text, "{\"conditions\":[]}\n");
  EXPECT_EQ(h.hub().Command("state binary_sensor.bedroom_presence on"), "ok");
  // bedroom-route still fires; its plugin action is skipped with a reason and an empty title,
  // since no list is offered.
  fired = firing(h.hub(), "bedroom-route");
  ASSERT_TRUE(fired.is_object()) << h.hub().Stderr();
  EXPECT_EQ(base::ToJson(outcomeOf(fired, "restore")).value(),
            R"({"plugin":"demo.fixture.nas","action":"plugin:restore","title":"","outcome":"skipped",)"
            R"("reason":"the plugin is not running"})");
  // An installed plugin that is not running does not stop a rule from being saved.
  EXPECT_EQ(Send(h.hub(), "PUT", "/api/v1/live/automations/nas-lights", rule("living", online, "[" + lights + "]")).status, 200);
  // Quits the hub at the end of the test.
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
