// The Xiaomi Home repair on hubdev, against the fake Home Assistant of
// tests/fakeha/fakeconfig.py (a registry with old- and new-form unique ids, records
// disabled by the user, a disabled device, _2 ids still used by automations, a script and
// the dashboard, a system log with a closed cloud session) and the fake model of
// tests/fakellm: the dry-run plan, the apply with its registry backup, the model's
// review, the diagnosis and broken-references reports, the assistant's two tools, and
// the refusals of bad input.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config_fake.h"
#include "fake_llm.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kToken[] = "xiaomi-token";
constexpr double kAdded = 1700000000;  // when the integration's entry x1 was made

std::string entity(const std::string& id, const std::string& uid, const std::string& entry,
                   const std::string& disabledBy, double created, const std::string& device = "",
                   const std::string& platform = "xiaomi_home") {
  auto opt = [](const std::string& v) { return v.empty() ? std::string("null") : "\"" + v + "\""; };
  return R"({"entity_id":")" + id + R"(","device_id":)" + opt(device) + R"(,"area_id":null,"platform":")" + platform +
         R"(","unique_id":")" + uid + R"(","config_entry_id":")" + entry +
         R"(","name":null,"original_name":null,"disabled_by":)" + opt(disabledBy) +
         R"(,"hidden_by":null,"entity_category":null,"has_entity_name":false,"icon":null,"labels":[],"created_at":)" +
         std::to_string(created) + "}";
}

std::string registry() {
  std::string out = "[" + entity("light.lamp", "xiaomi_home.lamp_on", "x1", "user", kAdded - 10) + "," +
                    entity("sensor.temp", "xiaomi_home.temp_p2", "x1", "user", kAdded - 10) + "," +
                    entity("sensor.temp_new", "sensor.temp_p2", "x1", "", kAdded) + "," +
                    entity("switch.old60", "xiaomi_home.plug60", "x1", "user", kAdded - 60) + "," +
                    entity("switch.old605", "xiaomi_home.plug605", "x1", "user", kAdded - 60.5) + "," +
                    entity("fan.newform", "fan.f1", "x1", "user", kAdded - 10) + "," +
                    entity("fan.other", "xiaomi_home.fan_o", "x1", "", kAdded) + "," +
                    entity("climate.ac", "xiaomi_home.ac", "x1", "user", kAdded - 3600, "dev_off") + "," +
                    entity("sensor.hum", "xiaomi_home.hum", "x2", "integration", kAdded) + "," +
                    entity("light.hue_1", "h-1", "h1", "", kAdded, "", "hue");
  return out + "]";
}

std::string home() {
  return R"({"language":"de","entities":)" + registry() + R"(,
    "devices":[{"id":"dev_off","name":"AC","name_by_user":null,"area_id":null,"manufacturer":"Xiaomi","model":"A1",)"
                                                                 R"("sw_version":"1","entry_type":null,"config_entries":["x1"],"disabled_by":"user",)"
                                                                 R"("via_device_id":null,"labels":[],"connections":[],"identifiers":[["xiaomi_home","ac"]]}],
    "states":[{"entity_id":"automation.wake","state":"on","attributes":{"friendly_name":"Wake","id":"wake"},)"
                                                                 R"("last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
                                                                 R"("context":{"id":"c","parent_id":null,"user_id":null}}],
    "configs":{"automation":{"wake":{"id":"wake","alias":"Wake","triggers":[{"trigger":"state","entity_id":"light.lamp_2"}],)"
                                                                 R"("actions":[]}}},
    "entries":[{"entry_id":"x1","domain":"xiaomi_home","title":"Xiaomi","state":"loaded","reason":null,"disabled_by":null,)"
                                                                 R"("source":"user","created_at":1700000000,"modified_at":1700000000},
               {"entry_id":"x2","domain":"xiaomi_home","title":"Xiaomi 2","state":"loaded","reason":null,"disabled_by":null,)"
                                                                 R"("source":"user","created_at":"2023-11-14T22:13:20Z","modified_at":"2023-11-14T22:13:20Z"},
               {"entry_id":"h1","domain":"hue","title":"Hue","state":"loaded","reason":null,"disabled_by":null,)"
                                                                 R"("source":"user","created_at":1600000000,"modified_at":1600000000}],
    "manifests":{"xiaomi_home":{"domain":"xiaomi_home","version":"0.5.0","is_built_in":false}},
    "related":{"light.lamp_2":{"automation":["wake"],"script":[],"scene":["morning"]},
               "sensor.temp_2":{"automation":["climate"]},
               "fan.newform_2":{"script":["cool"]}},
    "lovelace":{"views":[{"title":"fan.newform_2 room","cards":[{"type":"entities","entities":["light.lamp_2"]}]}]},
    "system_log":[{"name":"homeassistant.core","level":"WARNING","message":["session closed"]},
                  {"name":"custom_components.Xiaomi_Home.cloud","level":"ERROR","message":["MIoT Session Closed"]}]})";
}

// The plan with {"fan.other": "fan.newform_2"} asked for, as the hub answers it.
const char kGolden[] =
    R"j([{"entityId":"fan.other","uniqueId":"xiaomi_home.fan_o","action":"rename","newEntityId":"fan.newform_2","reason":"gives back the entity id automations and dashboards use","evidence":["mapped by request to fan.newform_2"]},)j"
    R"j({"entityId":"light.lamp","uniqueId":"xiaomi_home.lamp_on","action":"enable_rename","newEntityId":"light.lamp_2","reason":"wrongly disabled by the update; its old entity id is given back","evidence":["light.lamp_2 is still used by automation wake, scene morning, dashboard"]},)j"
    R"j({"entityId":"switch.old605","uniqueId":"xiaomi_home.plug605","action":"enable","reason":"wrongly disabled by the update","evidence":["record restored from before the integration was added again (it inherited disabled_by: user)"]},)j"
    R"j({"entityId":"climate.ac","uniqueId":"xiaomi_home.ac","action":"skip","reason":"the device itself is disabled"},)j"
    R"j({"entityId":"fan.newform","uniqueId":"fan.f1","action":"skip","reason":"nothing to fix","evidence":["fan.newform_2 is still used by script cool"]},)j"
    R"j({"entityId":"sensor.hum","uniqueId":"xiaomi_home.hum","action":"skip","reason":"disabled by integration"},)j"
    R"j({"entityId":"sensor.temp","uniqueId":"xiaomi_home.temp_p2","action":"skip","reason":"the same property is already enabled as sensor.temp_new (the usual state before the update)","evidence":["sensor.temp_2 is still used by automation climate"]},)j"
    R"j({"entityId":"sensor.temp_new","uniqueId":"sensor.temp_p2","action":"skip","reason":"nothing to fix"},)j"
    R"j({"entityId":"switch.old60","uniqueId":"xiaomi_home.plug60","action":"skip","reason":"disabled after the integration was added: kept as the owner left it"}])j";

constexpr const char kFanAlias[] = R"({"fan.other":"fan.newform_2"})";

std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }

class HubdevXiaomiRepair : public ConfigHubTest {
 protected:
  HubdevXiaomiRepair() : ConfigHubTest(home(), kToken) {
    extraArgs_ = {"--wait-scale", "0.01"};
  }

  void SetUp() override {
    ConfigHubTest::SetUp();
    auto fake = fakellm::FakeLlm::Start();
    ASSERT_TRUE(fake.ok());
    llm_ = std::move(*fake);
  }
  void aiOn() {
    ASSERT_EQ(call("PUT", "/api/v1/intelligence/ai",
                   R"({"enabled":true,"provider":"local","baseURL":")" + llm_->URL() + R"(/v1","model":"m1"})")
                  .status,
              200);
  }
  // The entity registry updates the fake received, as "entity_id key=value ...".
  std::vector<std::string> updates() {
    std::vector<std::string> out;
    for (const base::Json& c : fake_.log("config/entity_registry/update")) {
      std::string line = c["entity_id"].string_value();
      for (const base::JsonMember& m : c.members())
        if (m.key != "id" && m.key != "type" && m.key != "entity_id") line += " " + m.key + "=" + text(m.value);
      out.push_back(line);
    }
    return out;
  }
  // The REST requests the fake received whose "METHOD PATH" contains part, with their bodies.
  std::vector<std::string> rest(const std::string& part) {
    std::vector<std::string> out;
    const base::Json log = fake_.get("/fake/log");
    for (const base::Json& e : log.items())
      if (e.Find("rest") && e["rest"].string_value().find(part) != std::string::npos)
        out.push_back(e["rest"].string_value() + " " + text(e["body"]));
    return out;
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(hub_->data + "/backups", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void fail(const std::string& type) {
    output("curl -s -X POST -d " + shellQuote(R"({"type":")" + type + R"("})") + " " +
           shellQuote(fake_.url() + "/fake/fail"));
  }

  // One question whose model calls the tool once and then answers; the reply.
  base::Json ask(const std::string& tool, const std::string& args) {
    EXPECT_TRUE(llm_->Reset().ok());
    EXPECT_TRUE(llm_->Script(R"([{"tool_calls":[{"name":")" + tool + R"(","arguments":)" + args + R"(}]},{"text":"ok"}])")
                    .ok());
    Reply r = call("POST", "/api/v1/ai/ask", R"({"lang":"en","messages":[{"role":"user","content":"fix it"}]})");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  base::Json toolReply() {
    base::Json log = llm_->Log().value_or(base::Json());
    for (const base::Json& m : log[1]["json"]["messages"].items())
      if (m["role"].string_value() == "tool") return base::ParseJson(m["content"].string_value()).value_or(base::Json());
    return base::Json();
  }

  std::unique_ptr<fakellm::FakeLlm> llm_;
};

TEST_F(HubdevXiaomiRepair, PlanIsTheGoldenDryRun) {
  const std::size_t searchesBefore = fake_.log("search/related").size();
  Reply r = call("GET", "/api/v1/repairs/xiaomi-home?aliases=%7B%22fan.other%22%3A%22fan.newform_2%22%7D");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["actions"]), kGolden);
  EXPECT_EQ(text(r.body["entries"]), R"(["x1","x2"])");
  EXPECT_FALSE(r.body["aiAvailable"].bool_value());
  // One search per _2 candidate of the nine Xiaomi Home entities, and one for the alias key.
  EXPECT_EQ(fake_.log("search/related").size() - searchesBefore, 10u);
  EXPECT_TRUE(updates().empty());

  // Without the alias fan.other stays as it is; an unreadable aliases value is ignored.
  aiOn();
  r = call("GET", "/api/v1/repairs/xiaomi-home?aliases=nonsense");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["actions"].size(), 9u);
  EXPECT_EQ(r.body["actions"][0]["entityId"].string_value(), "light.lamp");
  EXPECT_TRUE(r.body["aiAvailable"].bool_value());

  // The registry command failing.
  fail("config/entity_registry/list");
  r = call("GET", "/api/v1/repairs/xiaomi-home");
  EXPECT_EQ(r.status, 502) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "backend_error");
}

TEST_F(HubdevXiaomiRepair, ApplyBacksUpUpdatesReloadsAndRestarts) {
  const std::string before = text(fake_.get("/fake/entities"));
  Reply r = call("POST", "/api/v1/repairs/xiaomi-home", "{}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["applied"]),
            R"([{"entityId":"light.lamp","action":"enable_rename","newEntityId":"light.lamp_2"},)"
            R"({"entityId":"switch.old605","action":"enable","newEntityId":""}])");
  EXPECT_EQ(text(r.body["failed"]), "[]");
  EXPECT_TRUE(r.body["restarted"].bool_value()) << r.text;
  EXPECT_EQ(updates(), (std::vector<std::string>{"light.lamp disabled_by=null new_entity_id=\"light.lamp_2\"",
                                                 "switch.old605 disabled_by=null"}));
  EXPECT_EQ(rest("/reload"), (std::vector<std::string>{"POST /api/config/config_entries/entry/x1/reload null",
                                                       "POST /api/config/config_entries/entry/x2/reload null"}));
  EXPECT_EQ(rest("/restart"), (std::vector<std::string>{"POST /api/services/homeassistant/restart {}"}));

  std::vector<std::string> files = backups();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r.body["backup"].string_value(), files[0]);
  EXPECT_TRUE(files[0].size() == std::string("entity-registry-20261216-074500.json").size() &&
              files[0].rfind("entity-registry-", 0) == 0)
      << files[0];
  struct stat st {};
  ASSERT_EQ(::stat((hub_->data + "/backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((hub_->data + "/backups/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Json doc = base::ParseJson(base::ReadFile(hub_->data + "/backups/" + files[0]).value_or("")).value_or(base::Json());
  EXPECT_EQ(text(doc["entities"]), before);
  EXPECT_FALSE(doc["takenAt"].string_value().empty());

  // The automation that used light.lamp_2 no longer refers to a missing entity.
  r = call("GET", "/api/v1/repairs/broken-references");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body), R"({"broken":[]})");

  // Nothing left to fix: a backup all the same, no update, no reload, no restart. Two
  // applies in one second keep both backups.
  r = call("POST", "/api/v1/repairs/xiaomi-home", "{}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["applied"]), "[]");
  EXPECT_FALSE(r.body["restarted"].bool_value());
  files = backups();
  ASSERT_EQ(files.size(), 2u);
  const std::string first = r.body["backup"].string_value() == files[0] ? files[1] : files[0];
  EXPECT_NE(first, r.body["backup"].string_value());
  if (first.substr(0, 31) == r.body["backup"].string_value().substr(0, 31)) {
    EXPECT_EQ(r.body["backup"].string_value(), first.substr(0, 31) + "-2.json");
  }
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_EQ(rest("/reload").size(), 2u);
}

TEST_F(HubdevXiaomiRepair, ApplyOfOnlySkipsAndTheRefusals) {
  Reply r = call("POST", "/api/v1/repairs/xiaomi-home", R"({"only":["sensor.temp","climate.ac"]})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["applied"]), "[]");
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(rest("/reload").empty());
  // only naming one fix applies just that one.
  r = call("POST", "/api/v1/repairs/xiaomi-home", R"({"only":["switch.old605"]})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(updates(), (std::vector<std::string>{"switch.old605 disabled_by=null"}));

  r = call("POST", "/api/v1/repairs/xiaomi-home", "{}", "text/plain");
  EXPECT_EQ(errorOf(r), "400 bad_request send the aliases (optional) and the actions to apply");

  std::filesystem::remove_all(hub_->data + "/backups");
  ASSERT_TRUE(base::WriteFileDurable(hub_->data + "/backups", "not a directory").ok());
  r = call("POST", "/api/v1/repairs/xiaomi-home", "{}");
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "backup_failed");
  EXPECT_EQ(r.body["error"]["message"].string_value().rfind("could not back up the entity registry: ", 0), 0u) << r.text;
  EXPECT_EQ(updates().size(), 1u);

  fail("config/entity_registry/list");
  r = call("POST", "/api/v1/repairs/xiaomi-home", "{}");
  EXPECT_EQ(r.status, 502) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "backend_error");
}

TEST_F(HubdevXiaomiRepair, ReviewAcceptsOnlyMissingReferencedAliasesOfXiaomiEntities) {
  Reply r = call("POST", "/api/v1/repairs/xiaomi-home/analyze", "");
  EXPECT_EQ(r.status, 409) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "no_model");
  aiOn();
  ASSERT_TRUE(llm_->Reset().ok());
  ASSERT_TRUE(llm_->Script(R"([{"text":"Here it is: {\"summary\":\"Two fixes.\",\"aliases\":{)"
                           R"(\"sensor.temp_new\":\"sensor.temp_2\",\"light.hue_1\":\"light.lamp_2\",)"
                           R"(\"switch.old60\":\"switch.nowhere\",\"fan.other\":\"light.lamp_2\"},)"
                           R"(\"cautions\":[\"check the fan\"]} Done."},)"
                           R"({"text":"I cannot tell."}])")
                  .ok());
  r = call("POST", "/api/v1/repairs/xiaomi-home/analyze", R"({"aliases":)" + std::string(kFanAlias) + R"(,"lang":"en"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(text(r.body["aliases"]), R"({"sensor.temp_new":"sensor.temp_2"})");
  EXPECT_EQ(r.body["summary"].string_value(), "Two fixes.");
  EXPECT_EQ(text(r.body["cautions"]), R"(["check the fan"])");
  EXPECT_EQ(r.body["model"].string_value(), "m1");
  std::vector<std::string> fixes;
  for (const base::Json& a : r.body["actions"].items())
    if (a["action"].string_value() != "skip")
      fixes.push_back(a["entityId"].string_value() + ">" + a["newEntityId"].string_value());
  EXPECT_EQ(fixes, (std::vector<std::string>{"fan.other>fan.newform_2", "light.lamp>light.lamp_2", "sensor.temp_new>sensor.temp_2",
                                             "switch.old605>"}));

  base::Json log = llm_->Log().value_or(base::Json());
  ASSERT_EQ(log.size(), 1u);
  const base::Json& req = log[0]["json"];
  EXPECT_EQ(req["max_tokens"].Int64().value_or(-1), 900) << text(req);
  EXPECT_EQ(req["response_format"]["type"].string_value(), "json_object") << text(req);
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0]["content"].string_value().rfind("You check a repair of Home Assistant's Xiaomi Home", 0), 0u);
  const std::string user = req["messages"][1]["content"].string_value();
  ASSERT_EQ(user.rfind("Language: en\n", 0), 0u) << user;
  base::Json doc = base::ParseJson(user.substr(13)).value_or(base::Json());
  EXPECT_EQ(text(doc["entities"][0]),
            R"({"ID":"fan.other","UID":"xiaomi_home.fan_o","Disabled":"","Action":"rename",)"
            R"("Reason":"gives back the entity id automations and dashboards use"})");
  EXPECT_EQ(doc["entities"][3]["Disabled"].string_value(), "user");
  EXPECT_EQ(text(doc["missingButReferenced"]),
            R"({"fan.newform_2":["script cool"],"light.lamp_2":["automation wake","scene morning","dashboard"],)"
            R"("sensor.temp_2":["automation climate"]})");

  // No body: the home's language; an answer without braces cannot be read.
  r = call("POST", "/api/v1/repairs/xiaomi-home/analyze", "");
  EXPECT_EQ(errorOf(r), "502 unreadable the model's answer could not be read; try again");
  log = llm_->Log().value_or(base::Json());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["json"]["messages"][1]["content"].string_value().rfind("Language: de\n", 0), 0u);
}

TEST_F(HubdevXiaomiRepair, DiagnosisAndTheRefusedParameters) {
  for (const std::string& q : std::vector<std::string>{"", "?domain=Xiaomi-Home", "?domain=" + std::string(65, 'a'), "?entry=x%201",
                              "?entry=" + std::string(65, 'e')}) {
    Reply r = call("GET", "/api/v1/repairs/diagnose" + q);
    EXPECT_EQ(errorOf(r), "400 bad_request give ?domain= or ?entry=") << q;
  }
  Reply r = call("GET", "/api/v1/repairs/diagnose?domain=xiaomi_home");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["domain"].string_value(), "xiaomi_home") << r.text;
  EXPECT_EQ(r.body["entries"].size(), 2u) << r.text;
  r = call("GET", "/api/v1/repairs/diagnose?entry=x2");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["entries"][0]["entryId"].string_value(), "x2") << r.text;
  r = call("GET", "/api/v1/repairs/diagnose?domain=" + std::string(64, 'a'));
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["found"].is_bool() && !r.body["found"].bool_value()) << r.text;

  r = call("GET", "/api/v1/repairs/broken-references");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["broken"].size(), 1u) << r.text;
  EXPECT_EQ(r.body["broken"][0]["kind"].string_value() + " " + r.body["broken"][0]["id"].string_value() + " " +
                r.body["broken"][0]["missing"].string_value(),
            "automation wake light.lamp_2");
  fail("config/entity_registry/list");
  r = call("GET", "/api/v1/repairs/broken-references");
  EXPECT_EQ(r.status, 502) << r.text;
  EXPECT_EQ(r.body["error"]["code"].string_value(), "backend_error");
}

TEST_F(HubdevXiaomiRepair, ToolsPlanAndApplyHeldUntilConfirmed) {
  aiOn();
  ask("xiaomi_home_repair_plan", R"({"aliases":)" + std::string(kFanAlias) + "}");
  base::Json plan = toolReply();
  EXPECT_EQ(plan["toFix"].Int64().value_or(-1), 3) << text(plan);
  ASSERT_EQ(plan["actions"].size(), 9u);
  EXPECT_EQ(plan["actions"][2]["entityId"].string_value(), "switch.old605");
  EXPECT_EQ(plan["actions"][3]["action"].string_value(), "skip");
  EXPECT_EQ(text(plan["entries"]), R"(["x1","x2"])");
  EXPECT_EQ(text(plan["referenced"]["fan.newform_2"]), R"(["script cool"])");

  base::Json reply = ask("xiaomi_home_repair_apply", R"({"aliases":)" + std::string(kFanAlias) + "}");
  EXPECT_EQ(toolReply()["status"].string_value(), "waiting for the person to confirm (a button is shown)");
  ASSERT_EQ(reply["pending"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🔧 Xiaomi Home: 3");
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(backups().empty());
  Reply c = call("POST", "/api/v1/ai/confirm", R"({"id":")" + reply["pending"][0]["id"].string_value() + R"("})");
  ASSERT_EQ(c.status, 200) << c.text;
  EXPECT_EQ(updates(), (std::vector<std::string>{"fan.other new_entity_id=\"fan.newform_2\"",
                                                 "light.lamp disabled_by=null new_entity_id=\"light.lamp_2\"",
                                                 "switch.old605 disabled_by=null"}));
  EXPECT_EQ(backups().size(), 1u);

  // Everything fixed: nothing is held.
  reply = ask("xiaomi_home_repair_apply", "{}");
  EXPECT_EQ(toolReply()["status"].string_value(), "nothing to fix");
  EXPECT_EQ(text(reply["pending"]), "[]");
}

}  // namespace
}  // namespace tarvel
