// The assistant arranging the home on hubdev, against the fake Home Assistant of
// tests/fakeha/fakeconfig.py (registries, configurations, to-do items) and the fake model
// of tests/fakellm: a room and device plan confirmed, undone and rolled back when a step
// fails; automations edited, removed and restored; a scene saved; to-dos added and
// removed again; a calendar event; the push settings.
#include <gtest/gtest.h>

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

constexpr const char kToken[] = "home-token";

std::string home() {
  // One state object with fixed timestamps and context. attrs is pasted in unquoted, so it must
  // already be a JSON object.
  auto state = [](const std::string& id, const std::string& st, const std::string& attrs) {
    return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
           R"(,"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
           R"("context":{"id":"c","parent_id":null,"user_id":null}})";
  };
  return std::string(R"({"areas":[{"area_id":"living","name":"Living","aliases":[],"floor_id":null,"icon":null,)"
                     R"("labels":[],"picture":null}],
    "devices":[{"id":"dev-desk","name":"Desk","name_by_user":null,"area_id":"living","manufacturer":"Acme",)"
                     R"("model":"M1","sw_version":"1.0","entry_type":null,"config_entries":["e1"],"disabled_by":null,)"
                     R"("via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme","desk"]]}],
    "entities":[{"entity_id":"light.desk","device_id":"dev-desk","area_id":null,"platform":"acme","unique_id":"d1",)"
                     R"("name":null,"original_name":null,"disabled_by":null,"hidden_by":null,"entity_category":null,)"
                     R"("has_entity_name":false,"icon":null,"labels":[]}],
    "services":{"notify":{"mobile_app_a":{},"send_message":{}}},
    "todos":{"todo.shopping":[{"uid":"old","summary":"milk","status":"needs_action"}]},
    "states":[)") +
         state("light.desk", "on", R"({"friendly_name":"Desk","color_mode":"brightness","brightness":120})") + "," +
         state("automation.morning", "on", R"({"friendly_name":"Morning","id":"1700000000001"})") + "," +
         state("automation.written", "on", R"({"friendly_name":"Written"})") + "," +
         state("todo.shopping", "1", R"({"friendly_name":"Shopping"})") + "," +
         state("calendar.family", "off", R"({"friendly_name":"Family"})") + "," +
         state("media_player.kitchen", "idle", R"({"friendly_name":"Kitchen speaker","supported_features":512})") + R"(],
    "configs":{"automation":{"1700000000001":{"id":"1700000000001","alias":"Morning","mode":"queued",)"
         R"("triggers":[{"trigger":"sun","event":"sunrise"}],"actions":[{"action":"light.turn_on"}]}}}})";
}

// One scripted model turn holding a single tool call. args is pasted in unquoted as the arguments
// value, so it must be a JSON object literal.
std::string toolCall(const std::string& tool, const std::string& args) {
  return R"({"tool_calls":[{"name":")" + tool + R"(","arguments":)" + args + "}]}";
}

// Each test starts from home() and brings up its own fake model. hub_ and fake_ come from
// ConfigHubTest and are used here only through the calls shown.
class HubdevAssistantHome : public ConfigHubTest {
 protected:
  HubdevAssistantHome() : ConfigHubTest(home(), kToken) {}

  // The base SetUp runs first because send() needs hub_. A failed fake start aborts the setup
  // before the AI settings are written.
  void SetUp() override {
    ConfigHubTest::SetUp();
    auto fake = fakellm::FakeLlm::Start();
    ASSERT_TRUE(fake.ok());
    llm_ = std::move(*fake);
    // Points the hub's AI provider at the fake model's /v1 URL. send() appends the status, so
    // success means the answer ends in " 200".
    ASSERT_TRUE(send("PUT", "/api/v1/intelligence/ai",
                     R"({"enabled":true,"provider":"local","baseURL":")" + llm_->URL() + R"(/v1","model":"m1"})")
                    .ends_with(" 200"));
  }
  // The -w option makes every answer the body followed by a space and the HTTP code, e.g. "{...}\n
  // 200". With an empty body no -d is passed. Body and URL are both shell-quoted.
  std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
    return hub_->Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                      (body.empty() ? "" : "-d " + shellQuote(body) + " ") + shellQuote(hub_->url + path));
  }
  // Splits at the last space: the digits after it are the status, the text before it is parsed as
  // JSON. A body that is not JSON comes back as an empty Json rather than failing the test.
  std::pair<int, base::Json> post(const std::string& path, const std::string& body) {
    std::string answer = send("POST", path, body);
    std::size_t blank = answer.rfind(' ');
    return {std::stoi(answer.substr(blank + 1)), base::ParseJson(answer.substr(0, blank)).value_or(base::Json())};
  }
  // One question whose model calls the tool once and then answers; the reply.
  base::Json ask(const std::string& tool, const std::string& args) {
    // Reset clears the fake's script and log, so toolReply() can rely on log[1] being this
    // question's second model request.
    EXPECT_TRUE(llm_->Reset().ok());
    // Two turns: the first makes the hub run the tool, the second ends the conversation with plain
    // text.
    EXPECT_TRUE(llm_->Script("[" + toolCall(tool, args) + R"(,{"text":"ok"}])").ok());
    auto [status, reply] = post("/api/v1/ai/ask", R"({"lang":"en","messages":[{"role":"user","content":"do it"}]})");
    // An EXPECT, not an ASSERT, so the reply is still returned for the caller's own checks.
    EXPECT_EQ(status, 200) << text(reply);
    return reply;
  }
  // What the tool answered, as the model read it in its second request.
  base::Json toolReply() {
    // log[1] is the second request the model received. Its messages carry the tool's result, and
    // the first message with role "tool" is parsed. It yields an empty Json when there is no such
    // message or its content is not JSON.
    base::Json log = llm_->Log().value_or(base::Json());
    for (const base::Json& m : log[1]["json"]["messages"].items())
      if (m["role"].string_value() == "tool") return base::ParseJson(m["content"].string_value()).value_or(base::Json());
    return base::Json();
  }
  // The id of the first action the hub holds until the person confirms it.
  std::string pendingID(const base::Json& reply) { return reply["pending"][0]["id"].string_value(); }
  static std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }
  // The hub's id of the device or automation of that name, once the home has loaded it.
  std::string idOf(const std::string& list, const std::string& name) {
    std::string id;
    eventually([&] {
      const base::Json all = hub_->GetJSON("/api/v1/" + list);
      for (const base::Json& x : all[list].items())
        if (x["name"].string_value() == name) id = x["id"].string_value();
      return !id.empty();
    });
    if (!id.empty()) return id;
    ADD_FAILURE() << "no " << list << " named " << name << ": " << text(hub_->GetJSON("/api/v1/" + list));
    return "";
  }
  // The fake's ordered record of registry writes, used to see what the hub wrote and when.
  std::vector<std::string> registryCalls() { return fake_.registryCalls(); }

  std::unique_ptr<fakellm::FakeLlm> llm_;
};

TEST_F(HubdevAssistantHome, PlanConfirmedUndoneAndRolledBack) {
  // The hub's own id for the device, not "dev-desk". The registry calls below show the hub
  // translating it back.
  const std::string desk = idOf("devices", "Desk");
  // Step 2 names room "office", matching the room created in step 1 as "Office". The expected
  // calls show it resolving to that new area even though the case differs.
  const std::string plan = R"({"steps":[{"op":"create_room","name":"Office"},{"op":"move_device","device_id":")" +
                           desk + R"(","room":"office"},{"op":"rename_device","device_id":")" + desk +
                           R"(","name":"Desk light"}]})";
  base::Json reply = ask("organize_home", plan);
  ASSERT_EQ(reply["pending"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🏠 ＋Office; Desk → office; Desk ✎ Desk light");
  // The tool's reply to the model counts the plan's steps; the plan itself is only held.
  EXPECT_EQ(toolReply()["steps"].Int64(), 3);
  EXPECT_TRUE(registryCalls().empty()) << "nothing changes before the person confirms";

  auto [status, done] = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  // The move writes two calls. It sets the device's area, and it clears the entity's own area so
  // the light follows its device. area_1 is the id the fake gave the new room.
  EXPECT_EQ(registryCalls(),
            (std::vector<std::string>{R"(area_registry/create name="Office")",
                                      R"(device_registry/update device_id="dev-desk" area_id="area_1")",
                                      R"(entity_registry/update entity_id="light.desk" area_id=null)",
                                      R"(device_registry/update device_id="dev-desk" name_by_user="Desk light")"}));
  // The undo runs in reverse step order: rename back to "Desk", device back to living, entity area
  // cleared again, then the new room deleted. That makes 4 + 4 = 8 calls.
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + done["done"]["undoId"].string_value() + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  std::vector<std::string> calls = registryCalls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{R"(device_registry/update device_id="dev-desk" name_by_user="Desk")",
                                      R"(device_registry/update device_id="dev-desk" area_id="living")",
                                      R"(entity_registry/update entity_id="light.desk" area_id=null)",
                                      R"(area_registry/delete area_id="area_1")"}));

  // The third step fails: the first two are undone and the registries are as before.
  const std::string devicesBefore = text(fake_.get("/fake/devices")), areasBefore = text(fake_.get("/fake/areas"));
  // The fake fails the second device_registry/update. In this plan that is the rename (the move is
  // the first), so step 3 fails after steps 1 and 2 have already been written.
  output("curl -s -X POST -d '{\"type\":\"config/device_registry/update\",\"nth\":2}' " +
         shellQuote(fake_.url() + "/fake/fail"));
  // A fresh question is needed, because the earlier pending id was used by its confirm.
  reply = ask("organize_home", plan);
  std::tie(status, done) = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  // The rollback has to leave both registries exactly equal to the snapshots taken just before.
  EXPECT_EQ(status, 502);
  EXPECT_EQ(done["error"]["code"].string_value(), "backend_error");
  EXPECT_TRUE(done["error"]["message"].string_value().ends_with("(nothing was changed)")) << text(done);
  EXPECT_EQ(text(fake_.get("/fake/devices")), devicesBefore);
  EXPECT_EQ(text(fake_.get("/fake/areas")), areasBefore);

  // A deleted room comes back under a new id with its devices.
  reply = ask("organize_home", R"({"steps":[{"op":"delete_room","room":"Living"}]})");
  // Deleting a room is held for confirmation like any other plan.
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🏠 －Living");
  std::tie(status, done) = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  // Only the calls made by the undo are compared, so the count before it is kept.
  const std::size_t before = registryCalls().size();
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + done["done"]["undoId"].string_value() + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  calls = registryCalls();
  // The room cannot return under "living". It is recreated as a new area, area_3 here, and the
  // desk device is moved into it with its entity's area cleared as before.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{R"(area_registry/create name="Living")",
                                      R"(device_registry/update device_id="dev-desk" area_id="area_3")",
                                      R"(entity_registry/update entity_id="light.desk" area_id=null)"}));

  // A room renamed through its route (the restored one) is journalled with the way back.
  EXPECT_EQ(send("PATCH", "/api/v1/rooms/area_3", R"({"name":"  Big   Lounge "})"),
            R"({"id":"area_3","name":"Big Lounge"})" "\n 200");
  // The PATCH above stored "Big Lounge" from "  Big   Lounge ", trimmed with runs of spaces
  // collapsed. Exactly one room version exists, so the plan, rollback and undo above left no room
  // entries of their own.
  const base::Json versions = hub_->GetJSON("/api/v1/versions?kind=room");
  ASSERT_EQ(versions["versions"].size(), 1u) << text(versions);
  EXPECT_EQ(versions["versions"][0]["action"].string_value(), "rename");
  EXPECT_EQ(text(versions["versions"][0]["revertable"]), "true");
  // An unknown room id is refused with 404 not_found.
  EXPECT_EQ(send("PATCH", "/api/v1/rooms/nowhere", R"({"name":"x"})"),
            R"({"error":{"code":"not_found","message":"no such room"}})" "\n 404");

  // Refusals before anything is held.
  std::string many = R"({"steps":[)";
  // 41 create_room steps (R0 to R40), one over the limit, so the plan is refused before anything
  // is held.
  for (int i = 0; i < 41; ++i) many += std::string(i ? "," : "") + R"({"op":"create_room","name":"R)" + std::to_string(i) + "\"}";
  ask("organize_home", many + "]}");
  EXPECT_EQ(text(toolReply()), R"({"error":"at most 40 steps at a time"})");
  // "big lounge" clashes with the room renamed "Big Lounge", so the name check ignores case. Steps
  // are numbered from 1 in the message.
  ask("organize_home", R"({"steps":[{"op":"create_room","name":"big lounge"}]})");
  EXPECT_EQ(text(toolReply()), R"({"error":"step 1 (create_room): there is already a room called big lounge"})");
}

TEST_F(HubdevAssistantHome, AutomationsEditedRemovedAndSwitched) {
  // Snapshot of the stored config, so the undos can be checked for exact equality.
  const base::Json before = fake_.get("/fake/configs")["automation"]["1700000000001"];
  const std::string morning = idOf("automations", "Morning");
  // The new config omits id and mode and changes only the alias.
  base::Json reply = ask("edit_automation", R"({"automation_id":")" + morning + R"(","config":{"alias":"Wake up",)"
                                            R"("triggers":[{"trigger":"sun","event":"sunrise"}],"actions":[{"action":"light.turn_on"}]}})");
  EXPECT_EQ(text(toolReply()["changes"]), R"(["name: Morning → Wake up"])") << text(toolReply());
  auto [status, done] = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  // The saved config keeps the old id and mode "queued" although the edit did not give them.
  const base::Json saved = fake_.get("/fake/configs")["automation"]["1700000000001"];
  EXPECT_EQ(saved["id"].string_value(), "1700000000001");
  EXPECT_EQ(saved["mode"].string_value(), "queued");
  EXPECT_EQ(saved["alias"].string_value(), "Wake up");
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + done["done"]["undoId"].string_value() + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  // The undo restores the config as an exactly equal Json.
  EXPECT_EQ(fake_.get("/fake/configs")["automation"]["1700000000001"], before);

  // Removed and restored under its old id.
  reply = ask("delete_automation", R"({"automation_id":")" + morning + R"("})");
  // Deleting is held; the text is the automation's name.
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🗑 Morning");
  std::tie(status, done) = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  EXPECT_TRUE(fake_.get("/fake/configs")["automation"].Find("1700000000001") == nullptr);
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + done["done"]["undoId"].string_value() + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  // The undo recreates it under the same key with identical content.
  EXPECT_EQ(fake_.get("/fake/configs")["automation"]["1700000000001"], before);

  // Refusals: YAML, no name, nothing changed.
  ask("edit_automation", R"({"automation_id":")" + idOf("automations", "Written") + R"(","config":{"alias":"x"}})");
  // automation.written has no stored config, so editing it is refused.
  EXPECT_EQ(toolReply()["error"].string_value(),
            "this automation is written in YAML: it has to be changed in Home Assistant's files");
  ask("edit_automation", R"({"automation_id":")" + morning + R"(","config":{"triggers":[{"trigger":"sun"}],"actions":[{}]}})");
  // A config without an alias is refused on the name rule.
  EXPECT_EQ(toolReply()["error"].string_value(), "an automation needs a name (1 to 100 characters)");
  // Sending back the stored config unchanged produces no pending action.
  reply = ask("edit_automation", R"({"automation_id":")" + morning + R"(","config":)" + text(before) + "}");
  EXPECT_EQ(text(toolReply()), R"({"status":"nothing would change"})");
  EXPECT_EQ(reply["pending"].size(), 0u);

  // Switched off at once, and on again by the undo.
  reply = ask("automation_switch", R"({"automation_id":")" + morning + R"(","action":"disable"})");
  // A switch is not held: it runs at once and appears under "done" with its own undoId.
  ASSERT_EQ(reply["done"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["done"][0]["text"].string_value(), "⏼ Morning");
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + reply["done"][0]["undoId"].string_value() + R"("})");
  EXPECT_EQ(status, 200) << text(done);
  // Collects every service call in the fake's log, in order. Exactly two are expected, so the
  // edits and deletions above went through configs, not service calls.
  std::vector<std::string> services;
  const base::Json log = fake_.get("/fake/log");
  for (const base::Json& e : log.items())
    if (e["ws"]["type"].string_value() == "call_service")
      services.push_back(e["ws"]["domain"].string_value() + "." + e["ws"]["service"].string_value());
  EXPECT_EQ(services, (std::vector<std::string>{"automation.turn_off", "automation.turn_on"}));
}

TEST_F(HubdevAssistantHome, SceneTodosCalendarAndPush) {
  // The scene captures the current states of the living room's devices.
  base::Json reply = ask("save_scene", R"({"name":"Work","room":"living"})");
  ASSERT_EQ(reply["pending"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "🎬 Work (1)");
  auto [status, done] = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  ASSERT_EQ(status, 200) << text(done);
  // The fake keeps scenes keyed by id. The stored scene's "id" must equal its key, and light.desk
  // is recorded as "on".
  base::Json scenes = fake_.get("/fake/configs")["scene"];
  ASSERT_EQ(scenes.size(), 1u) << text(scenes);
  const base::Json& scene = scenes.members()[0].value;
  EXPECT_EQ(scene["id"].string_value(), scenes.members()[0].key);
  EXPECT_EQ(scene["name"].string_value(), "Work");
  EXPECT_EQ(scene["entities"]["light.desk"]["state"].string_value(), "on") << text(scene);
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + done["done"]["undoId"].string_value() + R"("})");
  EXPECT_EQ(status, 200) << text(done);
  // Undoing the save leaves no scene config behind.
  EXPECT_EQ(fake_.get("/fake/configs")["scene"].size(), 0u);
  ask("save_scene", R"({"name":"Work","device_ids":["x"]})");
  // An unknown device id is refused, and the refusal points the model at find_devices.
  EXPECT_EQ(toolReply()["error"].string_value(), "no such device: x (call find_devices)");

  // Two of three items are added; the undo removes just those two, not the older milk.
  reply = ask("add_todo_items", R"({"list":"todo.shopping","items":[{"summary":"milk"},{"summary":" "},{"summary":"eggs"}]})");
  // The blank " " summary is skipped. "milk" is added although the list already has a "milk" item,
  // so duplicates are not refused.
  EXPECT_EQ(text(toolReply()), R"({"added":["milk","eggs"]})");
  ASSERT_EQ(reply["done"].size(), 1u) << text(reply);
  EXPECT_EQ(reply["done"][0]["text"].string_value(), "☑ milk, eggs");
  // The old milk plus the two new items.
  EXPECT_EQ(fake_.get("/fake/todos")["todo.shopping"].size(), 3u);
  std::tie(status, done) = post("/api/v1/ai/undo", R"({"id":")" + reply["done"][0]["undoId"].string_value() + R"("})");
  EXPECT_EQ(status, 200) << text(done);
  // The undo removes only the two items it added; the older "milk" with uid "old" stays unchanged.
  EXPECT_EQ(text(fake_.get("/fake/todos")["todo.shopping"]), R"([{"uid":"old","summary":"milk","status":"needs_action"}])");
  std::string many = R"({"list":"todo.shopping","items":[)";
  // 31 items, one over the limit of 30.
  for (int i = 0; i < 31; ++i) many += std::string(i ? "," : "") + R"({"summary":"x"})";
  ask("add_todo_items", many + "]}");
  EXPECT_EQ(toolReply()["error"].string_value(), "give a list id (todo.…) and 1 to 30 items");

  // An all-day event ends the next day; a timed one an hour later, past midnight.
  reply = ask("add_calendar_event", R"({"calendar":"calendar.family","summary":"Trip","start":"2026-05-01","all_day":true})");
  // All-day event: the text shows the date only.
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "📅 Trip · 2026-05-01");
  std::tie(status, done) = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  EXPECT_EQ(status, 200) << text(done);
  reply = ask("add_calendar_event", R"({"calendar":"calendar.family","summary":"Late","start":"2026-05-01T23:30"})");
  // A timed event shows date and time.
  EXPECT_EQ(reply["pending"][0]["text"].string_value(), "📅 Late · 2026-05-01 23:30");
  std::tie(status, done) = post("/api/v1/ai/confirm", R"({"id":")" + pendingID(reply) + R"("})");
  EXPECT_EQ(status, 200) << text(done);
  // Reads each create_event's end from the fake's log. All-day events carry end_date, timed ones
  // end_date_time. 2026-05-01 ends on 2026-05-02, and 23:30 plus one hour gives 2026-05-02T00:30.
  // starts_with leaves room for whatever follows the minutes.
  std::vector<std::string> ends;
  const base::Json log = fake_.get("/fake/log");
  for (const base::Json& e : log.items())
    if (e["ws"]["service"].string_value() == "create_event") {
      const base::Json& d = e["ws"]["service_data"];
      ends.push_back(d.Find("end_date") ? d["end_date"].string_value() : d["end_date_time"].string_value());
    }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], "2026-05-02");
  EXPECT_TRUE(ends[1].starts_with("2026-05-02T00:30")) << ends[1];

  // Speakers: without Music Assistant music by name is an answer, not an error; without
  // text-to-speech nothing is said.
  ask("media_players", "{}");
  // The kitchen speaker is reported as able to play media.
  EXPECT_EQ(text(toolReply()["players"][0]["canPlayMedia"]), "true") << text(toolReply());
  // Without Music Assistant the tool answers "unavailable" instead of an error, and no action is
  // recorded as done.
  reply = ask("play_music", R"({"player":"media_player.kitchen","query":"jazz"})");
  EXPECT_TRUE(toolReply()["unavailable"].string_value().starts_with("Music Assistant is not installed")) << text(toolReply());
  EXPECT_EQ(reply["done"].size(), 0u);
  ask("say_on_speaker", R"({"player":"media_player.kitchen","message":"dinner"})");
  // Speaking is refused when Home Assistant has no text-to-speech.
  EXPECT_EQ(toolReply()["error"].string_value(), "no text-to-speech is set up in Home Assistant");

  // Push settings: unknown targets, briefs and clock times are dropped for the defaults.
  EXPECT_EQ(send("POST", "/api/v1/ai/push/test"),
            R"({"error":{"code":"no_targets","message":"choose at least one phone first"}})" "\n 409");
  // No targets are saved yet, so the test push is refused with 409. The PUT then drops notify.nope
  // because home() offers only mobile_app_a and send_message. brief "evening" becomes "off",
  // "6:05" gives way to the default "07:30", and evening and alerts take their defaults.
  std::string put = send("PUT", "/api/v1/ai/push",
                         R"({"targets":["notify.mobile_app_a","notify.nope"],"brief":"evening","morning":"6:05"})");
  EXPECT_EQ(put, R"({"push":{"targets":["notify.mobile_app_a"],"brief":"off","morning":"07:30","evening":"21:00",)"
                 R"("alerts":false}})" "\n 200");
  // The saved file is the same settings, pretty-printed with two-space indent and a final newline.
  EXPECT_EQ(base::ReadFile(hub_->data + "/ai_push.json").value_or(""),
            "{\n  \"targets\": [\n    \"notify.mobile_app_a\"\n  ],\n  \"brief\": \"off\",\n  \"morning\": \"07:30\",\n"
            "  \"evening\": \"21:00\",\n  \"alerts\": false\n}\n");
}

}  // namespace
}  // namespace tarvel
