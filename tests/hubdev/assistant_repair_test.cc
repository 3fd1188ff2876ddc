// The assistant's integration first aid on hubdev, against the fake Home Assistant of
// tests/fakeha/fakeconfig.py and the fake model of tests/fakellm: the diagnosis of a
// re-added integration and of one retrying its setup, broken references found and
// rewritten (and undone), entities hidden (and taken back when one fails), a restart
// refused on an invalid configuration, a configuration flow that asks for a password,
// and the refusals of bad arguments.
#include <gtest/gtest.h>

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

constexpr const char kToken[] = "repair-token";
// Entry creation time of the fake's config entries; the xiaomi_home entities are created 120
// seconds earlier, and the diagnosis is expected to mark them restoredFromBeforeReAdd.
constexpr double kAdded = 1700000000;  // when xiaomi_home was added again

// Builds one entity registry row as JSON text. An empty disabledBy becomes JSON null, any other
// value a quoted string. unique_id is always "u-" + id, which the diagnosis echoes back as
// uniqueId. created goes through std::to_string, so it carries six decimals.
std::string entity(const std::string& id, const std::string& platform, const std::string& entry,
                   const std::string& disabledBy, double created) {
  return R"({"entity_id":")" + id + R"(","device_id":null,"area_id":null,"platform":")" + platform +
         R"(","unique_id":"u-)" + id + R"(","config_entry_id":")" + entry +
         R"(","name":null,"original_name":null,"disabled_by":)" +
         (disabledBy.empty() ? std::string("null") : "\"" + disabledBy + "\"") +
         R"(,"hidden_by":null,"entity_category":null,"has_entity_name":false,"icon":null,"labels":[],"created_at":)" +
         std::to_string(created) + "}";
}

// Builds one state object with fixed timestamps and context; attrs is pasted in raw, so it must
// already be a valid JSON object.
std::string state(const std::string& id, const std::string& st, const std::string& attrs) {
  return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
         R"(,"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
         R"("context":{"id":"c","parent_id":null,"user_id":null}})";
}

// The Hall automation names light.kitchen_lamp three times: in its description, in its trigger's
// entity_id and inside a template. No entity has that id, only light.kitchen_lamp_2, so the
// automation holds one broken reference with a near match.
const char kHall[] =
    R"({"id":"hall1","alias":"Hall","description":"uses light.kitchen_lamp here","triggers":[{"trigger":"state","entity_id":"light.kitchen_lamp"}],)"
    R"("actions":[{"action":"notify.notify","data":{"message":"{{ states('light.kitchen_lamp') }} now"}}]})";

// Builds the whole fake home as one JSON document: registry entities, states, config entries, one
// manifest, one system log record, automation and script configs, and canned answers keyed by
// "METHOD path" under "rest".
std::string home() {
  std::string entities = "[";
  // Three xiaomi_home entities under entry x1, each disabled by "user" and created before the
  // entry's created_at.
  for (const char* id : {"sensor.xm_temp", "sensor.xm_hum", "switch.xm_plug"})
    entities += entity(id, "xiaomi_home", "x1", "user", kAdded - 120) + ",";
  // The only lamp of hue entry h1; it is the suggested replacement for the missing
  // light.kitchen_lamp.
  entities += entity("light.kitchen_lamp_2", "hue", "h1", "", kAdded) + ",";
  // Registry order matters: the rename test reads hall_a back at index 4 and hall_b at index 5
  // (xm_temp 0, xm_hum 1, xm_plug 2, kitchen_lamp_2 3).
  for (const char* id : {"light.hall_a", "light.hall_b", "light.hall_c"})
    entities += entity(id, "demo", "d1", "", kAdded) + ",";
  // The last entity closes the array without a trailing comma; its state below is "unavailable",
  // which makes it the one dead entity find_problems reports.
  entities += entity("switch.den", "demo", "d1", "", kAdded) + "]";
  // Friendly names here feed the pending texts ("Hall A, Hall B, Hall C"), and automation.hall's
  // id attribute ties it to the config keyed hall1.
  std::string states = "[" + state("light.kitchen_lamp_2", "on", R"({"friendly_name":"Kitchen lamp"})") + "," +
                       state("light.hall_a", "on", R"({"friendly_name":"Hall A"})") + "," +
                       state("light.hall_b", "on", R"({"friendly_name":"Hall B"})") + "," +
                       state("light.hall_c", "on", R"({"friendly_name":"Hall C"})") + "," +
                       state("switch.den", "unavailable", R"({"friendly_name":"Den"})") + "," +
                       state("automation.hall", "on", R"({"friendly_name":"Hall","id":"hall1"})") + "," +
                       state("script.warm_up", "off", R"({"friendly_name":"Warm up"})") + "]";
  // A config entry whose title equals its domain, with reason and disabled_by null, created and
  // modified at kAdded.
  auto entry = [](const std::string& id, const std::string& domain, const std::string& st) {
    return R"({"entry_id":")" + id + R"(","domain":")" + domain + R"(","title":")" + domain + R"(","state":")" + st +
           R"(","reason":null,"disabled_by":null,"source":"user","created_at":)" + std::to_string(kAdded) +
           R"(,"modified_at":)" + std::to_string(kAdded) + "}";
  };
  // The registry lists four entries (h1 and h2 both in setup_retry), but the canned entry list
  // route answers with h1 and d1 only. find_problems is expected to report h1 alone, while
  // diagnose_integration for hue counts two entries. Both flow routes answer a form whose schema
  // includes a password field.
  return R"({"entities":)" + entities + R"(,"states":)" + states + R"(,"entries":[)" +
         entry("x1", "xiaomi_home", "loaded") + "," + entry("h1", "hue", "setup_retry") + "," +
         entry("h2", "hue", "setup_retry") + "," + entry("d1", "demo", "loaded") + R"(],
    "manifests":{"xiaomi_home":{"domain":"xiaomi_home","version":"0.5.0","is_built_in":false}},
    "system_log":[{"name":"custom_components.demo","level":"ERROR","message":["Cloud session is closed"],"count":3}],
    "configs":{"automation":{"hall1":)" + kHall + R"(},
               "script":{"warm_up":{"alias":"Warm up","sequence":[{"condition":"template",)"
         R"("value_template":"{{ states('sensor.old_temp') | float > 3 }}"}]}}},
    "rest":{"GET /api/config/config_entries/entry":[)" + entry("h1", "hue", "setup_retry") + "," +
         entry("d1", "demo", "loaded") + R"(],
            "POST /api/config/config_entries/entry/h1/reload":{"require_restart":false},
            "POST /api/config/config_entries/flow":{"flow_id":"f1","handler":"demo","type":"form","step_id":"user",)"
         R"("data_schema":[{"name":"host","type":"string"},{"name":"password","type":"string"}],"errors":{}},
            "GET /api/config/config_entries/flow/f1":{"flow_id":"f1","handler":"demo","type":"form","step_id":"user",)"
         R"("data_schema":[{"name":"host","type":"string"},{"name":"password","type":"string"}],"errors":{}}}})";
}

// One scripted model turn holding a single tool call; args is pasted raw, so it may be any JSON
// value, including a string.
std::string toolCall(const std::string& tool, const std::string& args) {
  return R"({"tool_calls":[{"name":")" + tool + R"(","arguments":)" + args + "}]}";
}

// Every test starts the hub against the home() fake with kToken, then attaches the fake model.
class HubdevAssistantRepair : public ConfigHubTest {
 protected:
  HubdevAssistantRepair() : ConfigHubTest(home(), kToken) {}

  void SetUp() override {
    ConfigHubTest::SetUp();
    // Connects the fake model the helpers below drive through llm_; every ask depends on this
    // having run.
    connectModel(llm_);
  }
  // One question whose model calls the tool once and then answers; the reply.
  base::Json ask(const std::string& tool, const std::string& args) {
    // Reset clears the previous script and request log, so toolReply reads this ask's requests at
    // log index 0 and 1.
    EXPECT_TRUE(llm_->Reset().ok());
    // Two turns: the tool call, then the answer "ok". The hub therefore makes exactly two model
    // requests.
    EXPECT_TRUE(llm_->Script("[" + toolCall(tool, args) + R"(,{"text":"ok"}])").ok());
    // The user's words do not matter because the model's answers are scripted.
    Reply r = call("POST", "/api/v1/ai/ask", R"({"lang":"en","messages":[{"role":"user","content":"fix it"}]})");
    // EXPECT, not ASSERT: a failed ask still returns its body, and the caller's own checks report
    // the failure.
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  // What the tool answered, as the model read it.
  base::Json toolReply() {
    // Request 1 is the one sent after the tool ran, so its messages carry the tool's answer. A
    // missing log, a missing tool message, or content that does not parse all give a null Json.
    base::Json log = llm_->Log().value_or(base::Json());
    for (const base::Json& m : log[1]["json"]["messages"].items())
      if (m["role"].string_value() == "tool") return base::ParseJson(m["content"].string_value()).value_or(base::Json());
    return base::Json();
  }
  Reply confirm(const base::Json& reply) {
    // Confirms the first pending action by its id; the reply must hold at least one pending entry.
    return call("POST", "/api/v1/ai/confirm", R"({"id":")" + reply["pending"][0]["id"].string_value() + R"("})");
  }
  // Serializes compactly, or returns an empty string if serialization fails.
  static std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }
  // The entity registry updates the fake received, as "entity_id key=value".
  std::vector<std::string> updates() {
    // Registry updates are listed in the order the fake received them, including a call the fake
    // was set to fail.
    std::vector<std::string> out;
    for (const base::Json& c : fake_.log("config/entity_registry/update")) {
      std::string line = c["entity_id"].string_value();
      for (const base::JsonMember& m : c.members())
        if (m.key != "id" && m.key != "type" && m.key != "entity_id") line += " " + m.key + "=" + text(m.value);
      out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<fakellm::FakeLlm> llm_;
};

TEST_F(HubdevAssistantRepair, DiagnosisOfAReAddedAndARetryingIntegration) {
  // The three user-disabled entities and manifest version 0.5.0 together are expected to yield the
  // migration issue first.
  ask("diagnose_integration", R"({"domain":"xiaomi_home"})");
  base::Json report = toolReply();
  ASSERT_TRUE(report["knownIssues"].is_array()) << text(report);
  EXPECT_EQ(report["knownIssues"][0]["ID"].string_value(), "xiaomi_home_v050_migration");
  EXPECT_EQ(report["knownIssues"][0]["Problem"].string_value(),
            "3 Xiaomi Home entities came back disabled after the integration was added again (v0.5.0 unique-id "
            "migration)");
  // The generic disabled_entities issue must not repeat what the migration issue already explains.
  for (const base::Json& k : report["knownIssues"].items()) EXPECT_NE(k["ID"].string_value(), "disabled_entities");
  EXPECT_EQ(text(report["entities"]), R"({"byStatus":{"disabled_by_user":3},"total":3})");
  ASSERT_EQ(report["problemEntities"].size(), 3u);
  EXPECT_EQ(text(report["problemEntities"][0]),
            R"({"deviceDisabled":false,"entityId":"sensor.xm_temp","restoredFromBeforeReAdd":true,)"
            R"("status":"disabled_by_user","uniqueId":"u-sensor.xm_temp"})");
  EXPECT_EQ(text(report["manifest"]), R"({"builtIn":false,"documentation":null,"version":"0.5.0"})");
  // The only system log record comes from custom_components.demo, so xiaomi_home has no log lines.
  EXPECT_TRUE(report["logLines"].is_null()) << text(report);
  EXPECT_TRUE(report["repairIssues"].is_null());
  // Only the script's reference stays: the lamp's suggestion belongs to another integration.
  ASSERT_EQ(report["brokenReferences"].size(), 1u) << text(report);
  EXPECT_EQ(report["brokenReferences"][0]["missing"].string_value(), "sensor.old_temp");

  // Both hue entries are in setup_retry, so there is one setup_retry issue per entry.
  ask("diagnose_integration", R"({"domain":"hue"})");
  report = toolReply();
  std::vector<std::string> ids;
  for (const base::Json& k : report["knownIssues"].items()) ids.push_back(k["ID"].string_value());
  EXPECT_EQ(ids, (std::vector<std::string>{"setup_retry", "setup_retry"})) << text(report);
  EXPECT_EQ(report["entries"].size(), 2u);
  // The Hall automation's missing lamp belongs to hue by its suggestion.
  ASSERT_EQ(report["brokenReferences"].size(), 2u) << text(report);
  EXPECT_EQ(report["brokenReferences"][0]["suggestion"].string_value(), "light.kitchen_lamp_2");

  // An entry id alone gives its domain; the log line of demo's closed session.
  ask("diagnose_integration", R"({"entry_id":"d1"})");
  report = toolReply();
  EXPECT_EQ(report["domain"].string_value(), "demo");
  // A log line joins level, logger name and message, then "(×3)" from the record's count.
  EXPECT_EQ(text(report["logLines"]), R"j(["ERROR custom_components.demo: Cloud session is closed (×3)"])j");
  EXPECT_EQ(report["knownIssues"][0]["ID"].string_value(), "closed_session");

  // An unknown entry id is answered with found=false and a note, not an error.
  ask("diagnose_integration", R"({"entry_id":"nope"})");
  EXPECT_EQ(text(toolReply()), R"({"found":false,"note":"no such integration is set up"})");
}

TEST_F(HubdevAssistantRepair, BrokenReferencesRewrittenAndUndone) {
  // The script's sensor.old_temp has no near match, so its entry has no suggestion or why keys.
  // The lamp differs from light.kitchen_lamp_2 only by the _2 suffix.
  ask("find_broken_references", "{}");
  EXPECT_EQ(text(toolReply()),
            R"({"broken":[{"id":"hall1","kind":"automation","missing":"light.kitchen_lamp","name":"Hall",)"
            R"("suggestion":"light.kitchen_lamp_2","why":"same entity id apart from a numeric suffix"},)"
            R"({"id":"warm_up","kind":"script","missing":"sensor.old_temp","name":"Warm up"}]})");

  // The "x"→"y" pair matches nothing; only Hall changes, so changes is 1 and one action is
  // pending.
  base::Json reply = ask("fix_references", R"({"replacements":{"light.kitchen_lamp":"light.kitchen_lamp_2","x":"y"}})");
  ASSERT_EQ(reply["pending"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🔗 1: Hall");
  EXPECT_EQ(toolReply()["changes"].Int64(), 1);
  // Before confirmation the fake saw REST requests, but none of them was a POST.
  EXPECT_TRUE(fake_.log("rest").size() > 0);
  for (const base::Json& r : fake_.log("rest")) EXPECT_FALSE(r["rest"].string_value().starts_with("POST")) << text(r);

  Reply done = confirm(reply);
  ASSERT_EQ(done.status, 200) << done.text;
  // Builds the expected config: the loop swaps the 18-character light.kitchen_lamp wherever a
  // quote or "')" follows it, i.e. in the trigger and in the template. The description's
  // occurrence is followed by a space and stays. A replaced id is followed by _2, so it no longer
  // matches and the loop ends.
  std::string after = kHall;
  for (std::size_t at; (at = after.find("light.kitchen_lamp\"")) != std::string::npos ||
                       (at = after.find("light.kitchen_lamp')")) != std::string::npos;)
    after.replace(at, 18, "light.kitchen_lamp_2");
  EXPECT_EQ(text(fake_.get("/fake/configs")["automation"]["hall1"]), after)
      << "the trigger and the template are rewritten, the alias and the sentence are not";

  // Undo is addressed by the undoId the confirmation returned.
  Reply undone = call("POST", "/api/v1/ai/undo", R"({"id":")" + done.body["done"]["undoId"].string_value() + R"("})");
  ASSERT_EQ(undone.status, 200) << undone.text;
  // Undo restores the automation's config byte for byte.
  EXPECT_EQ(text(fake_.get("/fake/configs")["automation"]["hall1"]), kHall);
}

TEST_F(HubdevAssistantRepair, HiddenAndTakenBackWhenOneFails) {
  const std::string three = R"({"entity_ids":["light.hall_a","light.hall_b","light.hall_c"]})";
  // The third of three fails: the first two are shown again and the error comes back.
  output("curl -s -X POST -d '{\"type\":\"config/entity_registry/update\",\"nth\":3}' " +
         shellQuote(fake_.url() + "/fake/fail"));
  // A single array of three ids gives one pending action.
  base::Json reply = ask("hide_entities", three);
  ASSERT_EQ(reply["pending"].size(), 1u) << text(reply);
  // The pending text uses the friendly names from the states.
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🙈 Hall A, Hall B, Hall C");
  EXPECT_TRUE(updates().empty()) << "nothing changes before the person confirms";
  // The failing call's error reaches the person as a 502 backend_error carrying the fake's
  // message.
  EXPECT_EQ(errorOf(confirm(reply)), "502 backend_error fake_fault: fault set for config/entity_registry/update");
  // Three hides were attempted (the third failed but is still logged), then hall_a and hall_b were
  // shown again, in that order; hall_c is not touched.
  EXPECT_EQ(updates(), (std::vector<std::string>{R"(light.hall_a hidden_by="user")", R"(light.hall_b hidden_by="user")",
                                                 R"(light.hall_c hidden_by="user")", "light.hall_a hidden_by=null",
                                                 "light.hall_b hidden_by=null"}));

  // The armed fault does not fire again, so this run succeeds; its three calls follow the five of
  // the failed run.
  reply = ask("hide_entities", three);
  ASSERT_EQ(confirm(reply).status, 200);
  std::vector<std::string> calls = updates();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
            (std::vector<std::string>{R"(light.hall_a hidden_by="user")", R"(light.hall_b hidden_by="user")",
                                      R"(light.hall_c hidden_by="user")"}));

  // Hidden already: refused before anything is held.
  reply = ask("hide_entities", R"({"entity_ids":"light.hall_b"})");
  EXPECT_EQ(text(toolReply()), R"({"error":"light.hall_b is hidden already"})");
  EXPECT_EQ(text(reply["pending"]), "[]");
}

TEST_F(HubdevAssistantRepair, ProblemsFoundAndAnIntegrationReloaded) {
  // Only h1 comes back as failed, because the canned entry list route holds h1 and d1 only.
  ask("find_problems", "{}");
  const base::Json found = toolReply();
  ASSERT_EQ(found["failedIntegrations"].size(), 1u) << text(found);
  EXPECT_EQ(found["failedIntegrations"][0]["entryId"].string_value(), "h1");
  EXPECT_EQ(found["failedIntegrations"][0]["state"].string_value(), "setup_retry");
  // Each dead entity is written as its id followed by its friendly name.
  EXPECT_EQ(text(found["deadEntities"]), R"(["switch.den Den"])");
  EXPECT_EQ(text(found["sameName"]), "[]");

  // The reload runs at once through the canned reload route (require_restart false), so it shows
  // under done, not pending.
  base::Json reply = ask("fix_integration", R"({"entry_id":"h1"})");
  EXPECT_EQ(text(toolReply()), R"({"status":"reloaded; check again with find_problems in a moment"})");
  EXPECT_EQ(reply["done"][0]["text"].string_value(), "↻ h1") << text(reply);
}

TEST_F(HubdevAssistantRepair, EntitiesEnabledTakenBackWhenOneFailsAndUndone) {
  const std::string three = R"({"entity_ids":["sensor.xm_temp","sensor.xm_hum","switch.xm_plug"],"enabled":true})";
  // This time the fault hits the second update call.
  output("curl -s -X POST -d '{\"type\":\"config/entity_registry/update\",\"nth\":2}' " +
         shellQuote(fake_.url() + "/fake/fail"));
  base::Json reply = ask("set_entities_enabled", three);
  // These entities have no states, so the pending text lists their ids with a count instead of
  // friendly names.
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "✅ enable 3: sensor.xm_temp, sensor.xm_hum, switch.xm_plug");
  EXPECT_EQ(errorOf(confirm(reply)), "502 backend_error fake_fault: fault set for config/entity_registry/update");
  // xm_temp is enabled, the xm_hum update fails, and xm_temp is set back to its former "user".
  // xm_hum is not set back, since its own update failed.
  EXPECT_EQ(updates(), (std::vector<std::string>{"sensor.xm_temp disabled_by=null", "sensor.xm_hum disabled_by=null",
                                                 R"(sensor.xm_temp disabled_by="user")"}));

  reply = ask("set_entities_enabled", three);
  Reply done = confirm(reply);
  ASSERT_EQ(done.status, 200) << done.text;
  // Undo must answer 200 before the calls are checked.
  ASSERT_EQ(call("POST", "/api/v1/ai/undo", R"({"id":")" + done.body["done"]["undoId"].string_value() + R"("})").status,
            200);
  std::vector<std::string> calls = updates();
  // After the three calls of the failed run: three enables, then undo gives each entity its former
  // "user" value, in the same order.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"sensor.xm_temp disabled_by=null", "sensor.xm_hum disabled_by=null",
                                      "switch.xm_plug disabled_by=null", R"(sensor.xm_temp disabled_by="user")",
                                      R"(sensor.xm_hum disabled_by="user")", R"(switch.xm_plug disabled_by="user")"}));
}

TEST_F(HubdevAssistantRepair, RestartRefusedOnAnInvalidConfiguration) {
  // The fake's configuration check is set to answer invalid with "bad yaml".
  output("curl -s -X POST -d '{\"answer\":{\"result\":\"invalid\",\"errors\":\"bad yaml\"}}' " +
         shellQuote(fake_.url() + "/fake/check"));
  // The reason is trimmed before it goes into the pending text.
  base::Json reply = ask("restart_home_assistant", R"({"reason":"  closed session "})");
  ASSERT_EQ(reply["pending"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🔄 Home Assistant: closed session");
  // Confirming checks the configuration first and refuses, passing the check's errors on.
  EXPECT_EQ(errorOf(confirm(reply)), "502 backend_error the configuration has errors, not restarting: bad yaml");
  // Counts POSTs to the restart service in the fake's log; each comparison adds 0 or 1.
  auto restarts = [&] {
    int n = 0;
    const base::Json log = fake_.get("/fake/log");
    for (const base::Json& e : log.items())
      n += e["rest"].string_value() == "POST /api/services/homeassistant/restart";
    return n;
  };
  EXPECT_EQ(restarts(), 0);

  output("curl -s -X POST -d '{\"answer\":{\"result\":\"valid\",\"errors\":null}}' " +
         shellQuote(fake_.url() + "/fake/check"));
  // With no reason given, the pending text falls back to "restart".
  reply = ask("restart_home_assistant", "{}");
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🔄 Home Assistant: restart");
  Reply done = confirm(reply);
  ASSERT_EQ(done.status, 200) << done.text;
  // Exactly one restart reached the fake once the check answered valid.
  EXPECT_EQ(restarts(), 1) << text(fake_.get("/fake/log"));
}

TEST_F(HubdevAssistantRepair, FlowAskingForAPasswordStaysWithThePerson) {
  // Starting a flow for demo gets the canned form, and its password field makes the step
  // secret_needed.
  ask("setup_integration", R"({"domain":"demo"})");
  base::Json step = toolReply();
  EXPECT_EQ(step["flowId"].string_value(), "f1") << text(step);
  EXPECT_TRUE(step["secret_needed"].bool_value());
  EXPECT_EQ(step["message"].string_value(),
            "This step asks for a password or token: the person finishes it in Tarvel's Integrations page (the flow "
            "stays open there).");

  // Continuing the flow with values that include a password is refused in the chat.
  ask("setup_integration", R"({"flow_id":"f1","values":{"host":"10.0.0.2","password":"hunter2"}})");
  EXPECT_EQ(text(toolReply()),
            R"({"message":"This step asks for a password or token: the person enters it in Tarvel's Integrations )"
            R"(page, not in the chat.","secret_needed":true})");
  // Neither of those values was posted to the flow: the fake never saw a POST to flow/f1.
  const base::Json log = fake_.get("/fake/log");
  for (const base::Json& e : log.items())
    EXPECT_NE(e["rest"].string_value(), "POST /api/config/config_entries/flow/f1");
}

TEST_F(HubdevAssistantRepair, BadArgumentsAreRefusedBeforeAnythingIsHeld) {
  std::string many = "[", more = "[";
  // many holds 61 ids and more holds 201, one over each tool's limit (60 and 200).
  for (int i = 0; i < 61; ++i) many += std::string(i ? "," : "") + "\"light.x" + std::to_string(i) + "\"";
  for (int i = 0; i < 201; ++i) more += std::string(i ? "," : "") + "\"light.x" + std::to_string(i) + "\"";
  // Each case pairs a scripted tool call with the error the tool must return. The cases are too
  // many ids, a rename that changes the id's kind, two renames onto one id, a rename onto an
  // existing id, a replacement that is not an id, and calls with no arguments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {toolCall("hide_entities", R"({"entity_ids":)" + many + "]}"), "give 1 to 60 entity ids"},
      {toolCall("set_entities_enabled", R"({"entity_ids":)" + more + "]}"), "give 1 to 200 entity ids"},
      {toolCall("rename_entities", R"({"renames":{"light.hall_a":"switch.hall_a"}})"),
       "switch.hall_a is not an entity id of the same kind as light.hall_a"},
      {toolCall("rename_entities", R"({"renames":{"light.hall_a":"light.new","light.hall_b":"light.new"}})"),
       "light.new is already in use"},
      {toolCall("rename_entities", R"({"renames":{"light.hall_a":"light.hall_c"}})"), "light.hall_c is already in use"},
      {toolCall("fix_references", R"({"replacements":{"light.a":"Not An Id","b":"light.b"}})"),
       "give 1 to 100 replacements of entity ids"},
      {toolCall("diagnose_integration", "{}"), "give a domain or an entry_id (list_integrations shows them)"},
      {toolCall("setup_integration", "{}"), "give flow_id or domain"},
  };
  // The same steps as ask, with ASSERTs on the model script. A refused call leaves nothing
  // pending, and the tool's error text must match exactly.
  for (const auto& [script, want] : cases) {
    ASSERT_TRUE(llm_->Reset().ok());
    ASSERT_TRUE(llm_->Script("[" + script + R"(,{"text":"ok"}])").ok());
    Reply r = call("POST", "/api/v1/ai/ask", R"({"lang":"en","messages":[{"role":"user","content":"fix it"}]})");
    EXPECT_EQ(text(r.body["pending"]), "[]") << want;
    EXPECT_EQ(toolReply()["error"].string_value(), want) << script;
  }
}

TEST_F(HubdevAssistantRepair, RenamesInDependencyOrderAndUndone) {
  // A swap (a cycle) and a chain: each applied without meeting an id still in use.
  base::Json reply = ask("rename_entities",
                         R"({"renames":{"light.hall_a":"light.hall_b","light.hall_b":"light.hall_a","switch.den":"switch.den"}})");
  // On failure the tool's own answer is printed, since it carries the refusal.
  ASSERT_EQ(reply["pending"].size(), 1u) << text(toolReply());
  EXPECT_EQ(reply["pending"][0]["text"].string_value(),
            "✏️ light.hall_a → light.hall_b; light.hall_b → light.hall_a; switch.den → switch.den");
  Reply done = confirm(reply);
  ASSERT_EQ(done.status, 200) << done.text;
  // The swap goes through a temporary id: hall_a becomes hall_a_renaming, hall_b becomes hall_a,
  // then the temporary becomes hall_b. switch.den → switch.den sends no call, so three calls are
  // made in all.
  EXPECT_EQ(updates(), (std::vector<std::string>{R"(light.hall_a new_entity_id="light.hall_a_renaming")",
                                                 R"(light.hall_b new_entity_id="light.hall_a")",
                                                 R"(light.hall_a_renaming new_entity_id="light.hall_b")"}));
  ASSERT_EQ(call("POST", "/api/v1/ai/undo", R"({"id":")" + done.body["done"]["undoId"].string_value() + R"("})").status,
            200);
  // After undo, the registry order from home() puts hall_a at index 4 and hall_b at index 5 again.
  const base::Json ids = fake_.get("/fake/entities");
  std::vector<std::string> names;
  for (const base::Json& e : ids.items()) names.push_back(e["entity_id"].string_value());
  EXPECT_EQ(names[4], "light.hall_a");
  EXPECT_EQ(names[5], "light.hall_b");
}

}  // namespace
}  // namespace tarvel
