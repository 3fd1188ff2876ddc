// The self-learning engines on hubdev against the python3 fake of Home Assistant
// (tests/fakeha/fakeconfig.py) behind --ha-ws: a dehumidifier, a desk lamp and a decoy in
// the entity registry; the list, the actions as Home Assistant receives them, the
// assistant's engine_control through the fake model (tests/fakellm), the switches and the
// tank reminder on an arrival.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

// Exercises the hub's engine endpoints against a configuration fake built from home(), a fake
// language model, and a hub process started per test with a pinned clock and a tablet client
// token. HubdevEngines owns all three: fake_ is built with the fixture, SetUp starts the model and
// then the hub and waits until two engines are listed. Tests talk to the hub over curl through
// send and act, and read what Home Assistant received, as call_service lines, through calls.
// askTool scripts one tool call per assistant turn, and member signs in room-limited members.
constexpr const char kToken[] = "engines-token";
// Engine id the hub derives for the dehumidifier, the part of its unique ids before the suffix, as
// the list test checks.
constexpr const char kDehum[] = "01ABCDEF";

// The home: a dehumidifier in the bedroom (its engine, details, target, tank, mode and
// control entities and the humidifier it controls), a desk lamp in the living room and a
// registry entry whose unique id is the bare suffix.
std::string home() {
  // platform and uid decide which entities form an engine and in which role; attrs is spliced in
  // as raw JSON.
  struct Entity {
    std::string id, platform, uid, device, state, attrs;
  };
  // Names the controlled humidifier and carries the tank fill of 70 that the arrival test's first
  // reminder reports.
  const std::string dehumAttrs =
      R"({"controlled_entity":"humidifier.bedroom","water_fill_percent":70,"current_humidity":61})";
  // The decoy has the dehumidifier's platform but a unique id with nothing before the suffix; the
  // hub lists no engine for it, since only two appear and acting on _ml_engine gives 404.
  const std::vector<Entity> entities = {
      {"sensor.dryer_engine", "smart_dehumidifier", "01ABCDEF_ml_engine", "dev-dryer", "learning", dehumAttrs},
      {"sensor.dryer_details", "smart_dehumidifier", "01ABCDEF_engine_details", "dev-dryer", "ready", R"({"runs":12})"},
      {"number.dryer_target", "smart_dehumidifier", "01ABCDEF_target", "dev-dryer", "50", "{}"},
      {"number.dryer_tank", "smart_dehumidifier", "01ABCDEF_tank_capacity", "dev-dryer", "4", "{}"},
      {"select.dryer_mode", "smart_dehumidifier", "01ABCDEF_mode", "dev-dryer", "auto", R"({"options":["auto","dry"]})"},
      {"switch.dryer_control", "smart_dehumidifier", "01ABCDEF_control", "dev-dryer", "on", "{}"},
      {"humidifier.bedroom", "acme", "dryer-1", "dev-dryer", "on", R"({"friendly_name":"Dryer"})"},
      {"sensor.lamp_engine", "smart_desk_lamp", "LAMP42_learning_engine", "dev-lamp", "ready", R"({"lamp_name":"书桌台灯"})"},
      {"switch.lamp_control", "smart_desk_lamp", "LAMP42_control", "dev-lamp", "off", "{}"},
      {"sensor.decoy", "smart_dehumidifier", "_ml_engine", "dev-lamp", "idle", "{}"},
  };
  std::string ents, states;
  auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ",") + item; };
  // Each entity yields a registry entry carrying platform and unique id, and a state with fixed
  // timestamps.
  for (const Entity& e : entities) {
    add(ents, R"({"entity_id":")" + e.id + R"(","device_id":")" + e.device + R"(","area_id":null,"platform":")" +
                  e.platform + R"(","unique_id":")" + e.uid +
                  R"(","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,)"
                  R"("entity_category":null,"has_entity_name":false,"icon":null,"labels":[]})");
    add(states, R"({"entity_id":")" + e.id + R"(","state":")" + e.state + R"(","attributes":)" + e.attrs +
                    R"(,"last_changed":"2026-03-16T08:00:00+00:00","last_updated":"2026-03-16T08:00:00+00:00",)"
                    R"("context":{"id":"c","parent_id":null,"user_id":null}})");
  }
  // A registry device placed in an area; the bedroom area is what later bars a member kept to the
  // living room.
  auto device = [](const std::string& id, const std::string& name, const std::string& area) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","name_by_user":null,"area_id":")" + area +
           R"(","manufacturer":"Acme","model":"M1","sw_version":"1.0","entry_type":null,"config_entries":["e1"],)"
           R"("disabled_by":null,"via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme",")" +
           id + R"("]]})";
  };
  // The dehumidifier engine takes its name from its device, while the lamp's comes from its
  // lamp_name attribute instead of Lamp base.
  return R"({"areas":[{"area_id":"bedroom","name":"卧室","floor_id":null,"icon":null,"labels":[]},)"
         R"({"area_id":"living","name":"客厅","floor_id":null,"icon":null,"labels":[]}],"devices":[)" +
         device("dev-dryer", "卧室除湿机", "bedroom") + "," + device("dev-lamp", "Lamp base", "living") +
         R"(],"entities":[)" + ents + R"(],"states":[)" + states + "]}";
}

class HubdevEngines : public ::testing::Test {
 protected:
  // fake_ already exists when SetUp runs, so its port is checked first; hub_ is optional so it can
  // be started here with that port.
  void SetUp() override {
    ASSERT_NE(fake_.port, 0);
    auto llm = fakellm::FakeLlm::Start();
    ASSERT_TRUE(llm.ok());
    llm_ = std::move(*llm);
    // A data directory, the fake's WebSocket, a clock pinned so arrivals and reminders are
    // repeatable, and a tablet client with control rights; the Home Assistant token goes in
    // through the environment.
    hub_.emplace(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake_.port), "--clock-at",
                                          "2026-03-16T10:00:00Z", "--client", "tablet-token:control"},
                 std::vector<std::string>{std::string("HUBDEV_HA_TOKEN=") + kToken});
    ASSERT_TRUE(hub_->Serving());
    ASSERT_EQ(awaitHomeName(*hub_, "Config Home"), "Config Home") << hub_->Stderr();
    // Engines appear only once the hub has read the registry; waiting for two keeps the tests from
    // racing it.
    ASSERT_TRUE(eventually([&] { return hub_->GetJSON("/api/v1/engines")["engines"].size() == 2; }));
  }

  // The reply's body, a blank and its status: as the administrator, or with the
  // credentials of as (curl's arguments).
  std::string send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& as = "") {
    // -w appends a space and the HTTP status after the body, which callers split off at the last
    // space; expected replies show the body's newline before it.
    const std::string args = " -X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                             (body.empty() ? "" : "-d " + shellQuote(body) + " ") + shellQuote(hub_->url + path);
    // With no credentials the hub's own Curl helper sends it and the tests treat the reply as the
    // administrator's; otherwise plain curl with the given arguments, such as a bearer header or a
    // cookie jar.
    return as.empty() ? hub_->Curl(args) : output("curl -s --max-time 30 " + as + args);
  }
  // Posts an action for one engine, the dehumidifier unless another id is given.
  std::string act(const std::string& body, const std::string& engine = kDehum, const std::string& as = "") {
    return send("POST", "/api/v1/engines/" + engine + "/actions", body, as);
  }
  // The call_service commands Home Assistant received, as "domain.service targets data".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const base::Json& c : fake_.log("call_service")) {
      std::string line = c["domain"].string_value() + "." + c["service"].string_value();
      // The target's entity_id and the service data are written as JSON, e.g. number.set_value
      // ["number.dryer_target"] {"value":45}; a call with neither prints as just domain.service.
      if (const base::Json* t = c.Find("target")) line += " " + *base::ToJson((*t)["entity_id"]);
      if (const base::Json* d = c.Find("service_data")) line += " " + *base::ToJson(*d);
      out.push_back(line);
    }
    return out;
  }
  // Signs in a member limited to the rooms and gives curl's arguments of its cookies.
  std::string member(const std::string& name, const std::string& rooms) {
    // Creating the member must answer 201; rooms is a JSON array spliced in raw.
    EXPECT_TRUE(hub_->Post("/api/v1/members", R"({"name":")" + name + R"(","password":"member-pass","rooms":)" +
                                                  rooms + "}")
                    .ends_with(" 201"));
    // Each member gets its own cookie jar next to the data directory, so several can be signed in
    // at once.
    const std::string jar = shellQuote(hub_->data + "-" + name + "-jar");
    output("curl -s -c " + jar + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
           shellQuote(hub_->url + "/api/v1/auth/login"));
    return "-b " + jar;
  }
  // One assistant turn whose model calls the tool once: the /ask answer and the tool's
  // reply as the model got it.
  std::pair<base::Json, std::string> askTool(const std::string& tool, const std::string& args,
                                             const std::string& as = "") {
    // Notes how many requests the model has seen, so this turn's second request, made after the
    // tool ran, sits at index before + 1.
    const std::size_t before = llm_->Log().value_or(base::Json::Array()).size();
    // Two scripted replies: the first calls the tool with args, the second ends the turn with ok.
    EXPECT_TRUE(llm_->Script(R"([{"tool_calls":[{"name":")" + tool + R"(","arguments":)" + args +
                             R"(}]},{"text":"ok"}])")
                    .ok());
    const std::string answer = send("POST", "/api/v1/ai/ask",
                                    R"({"lang":"en","messages":[{"role":"user","content":"please"}]})", as);
    const base::Json log = llm_->Log().value_or(base::Json());
    std::string toolReply;
    // The last message of that second request is the tool's result as the model got it; if the
    // model was asked only once it stays empty.
    if (log.size() > before + 1) {
      const base::Json& msgs = log[before + 1]["json"]["messages"];
      toolReply = msgs[msgs.size() - 1]["content"].string_value();
    }
    // The status suffix is cut off before parsing; an unparseable answer becomes an empty Json.
    return {base::ParseJson(answer.substr(0, answer.rfind(' '))).value_or(base::Json()), toolReply};
  }

  // Declared first and built with the fixture, so the fake is running before SetUp reads its port.
  ConfigFake fake_{home(), kToken};
  std::unique_ptr<fakellm::FakeLlm> llm_;
  std::optional<Hubdev> hub_;
};

TEST_F(HubdevEngines, TheListAndItsDetails) {
  const base::Json list = hub_->GetJSON("/api/v1/engines");
  // The Python assertions run with d bound to the list and must all hold: dehumidifier roles keyed
  // and sorted by name, details left out by default, and only the dehumidifier carrying a tarvel
  // entry.
  EXPECT_EQ(pyCheck(*base::ToJson(list), R"PY(
[d1, lamp] = d["engines"]
assert [d1["id"], d1["kind"], d1["name"], d1["domain"]] == ["01ABCDEF", "dehumidifier", "卧室除湿机", "smart_dehumidifier"], d1
assert d1["tarvel"] == {"delivered": False}, d1
assert d1["entities"] == {"engine": "sensor.dryer_engine", "details": "sensor.dryer_details", "target": "number.dryer_target",
    "tank": "number.dryer_tank", "mode": "select.dryer_mode", "control": "switch.dryer_control"}, d1["entities"]
assert list(d1["entities"]) == sorted(d1["entities"]), d1["entities"]
assert "details" not in d1["states"] and d1["states"]["engine"]["attributes"]["water_fill_percent"] == 70, d1["states"]
assert d1["states"]["mode"] == {"state": "auto", "attributes": {"options": ["auto", "dry"]}}, d1["states"]
assert [lamp["id"], lamp["kind"], lamp["name"]] == ["LAMP42", "desklamp", "书桌台灯"] and "tarvel" not in lamp, lamp
)PY"),
            "ok\n");
  // Details appear only for details=1; details=true does not count as yes.
  EXPECT_EQ(*base::ToJson(hub_->GetJSON("/api/v1/engines?details=1")["engines"][0]["states"]["details"]),
            R"({"state":"ready","attributes":{"runs":12}})");
  EXPECT_EQ(hub_->GetJSON("/api/v1/engines?details=true")["engines"][0]["states"].Find("details"), nullptr);
}

TEST_F(HubdevEngines, ActionsReachHomeAssistantAndBadOnesDoNot) {
  // target given as the string "45" reaches Home Assistant as the number 45; control off becomes
  // switch.turn_off with no data.
  EXPECT_EQ(act(R"({"action":"target","value":"45"})"), R"({"done":"target 45"})" "\n 200");
  EXPECT_EQ(act(R"({"action":"mode","value":"dry"})"), R"({"done":"mode dry"})" "\n 200");
  EXPECT_EQ(act(R"({"action":"control","value":"off"})"), R"({"done":"control turn_off"})" "\n 200");
  // Training the lamp passes its entry_id; training the dehumidifier sends no target or data.
  EXPECT_EQ(act(R"({"action":"train"})", "LAMP42"), R"({"done":"train"})" "\n 200");
  EXPECT_EQ(act(R"({"action":"train"})"), R"({"done":"train"})" "\n 200");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         R"(number.set_value ["number.dryer_target"] {"value":45})",
                         R"(select.select_option ["select.dryer_mode"] {"option":"dry"})",
                         R"(switch.turn_off ["switch.dryer_control"])",
                         R"(smart_desk_lamp.train_model {"entry_id":"LAMP42"})",
                         "smart_dehumidifier.train_model",
                     }));

  const std::string tablet = "-H 'Authorization: Bearer tablet-token'";
  // Each refusal expects status, error code and message: the 35 to 80 target range, mode options
  // read from the select's attributes, a lamp without a target, the tablet's 403 on train, the
  // decoy and unknown ids, and malformed or 70 KiB bodies.
  struct Case {
    std::string body, engine, as, want;
  } cases[] = {
      {R"({"action":"dance"})", kDehum, "", R"(400 bad_request unknown action "dance")"},
      {R"({"action":"target","value":34.9})", kDehum, "", "400 bad_request the target humidity is 35 to 80%"},
      {R"({"action":"target","value":"abc"})", kDehum, "", "400 bad_request the target humidity is 35 to 80%"},
      {R"({"action":"tank","value":0})", kDehum, "", "400 bad_request the tank holds 0 to 30 L"},
      {R"({"action":"mode","value":"turbo"})", kDehum, "", "400 bad_request choose one of auto, dry"},
      {R"({"action":"apply"})", kDehum, "", "400 bad_request only the desk lamp has a recommendation to apply"},
      {R"({"action":"target","value":50})", "LAMP42", "", "400 bad_request this engine has no target"},
      {R"({"action":"train"})", kDehum, tablet, "403 forbidden only the administrator trains an engine"},
      {R"({"action":"train"})", "_ml_engine", "", "404 not_found no such engine"},
      {R"({"action":"train"})", "nope", "", "404 not_found no such engine"},
      {R"({"action":)", kDehum, "", "400 bad_request"},
      {R"({"action":"target","value":")" + std::string(70 * 1024, '5') + R"("})", kDehum, "", "400 bad_request"},
  };
  for (const Case& c : cases) {
    const std::string out = act(c.body, c.engine, c.as);
    const base::Json j = base::ParseJson(out.substr(0, out.rfind(' '))).value_or(base::Json());
    // Rebuilds "status code message": the status after the last space, code and message from the
    // parsed body.
    const std::string got = out.substr(out.rfind(' ') + 1) + " " + j["error"]["code"].string_value() + " " +
                            j["error"]["message"].string_value();
    // The decoder's own messages are not this system's: only their status and code count.
    EXPECT_EQ(c.want == "400 bad_request" ? got.substr(0, c.want.size()) : got, c.want)
        << c.body.substr(0, 80) << " " << out.substr(0, 200);
  }
  // Still five calls, so no refused action reached Home Assistant.
  EXPECT_EQ(calls().size(), 5u);

  // The tablet may steer but not train; Home Assistant refusing is a backend error.
  EXPECT_EQ(act(R"({"action":"control","value":true})", kDehum, tablet), R"({"done":"control turn_on"})" "\n 200");
  // Makes the fake fail the next call_service, so the following target action comes back 502 with
  // backend_error.
  output("curl -s -X POST -d '{\"type\":\"call_service\"}' " + shellQuote(fake_.url() + "/fake/fail"));
  const std::string failed = act(R"({"action":"target","value":60})");
  EXPECT_TRUE(failed.ends_with(" 502") && failed.find("backend_error") != std::string::npos) << failed;
}

TEST_F(HubdevEngines, TheAssistantSteersOnlyForThoseAllowed) {
  // Points the assistant at the fake model's /v1 endpoint.
  ASSERT_TRUE(send("PUT", "/api/v1/intelligence/ai",
                   R"({"enabled":true,"provider":"local","baseURL":")" + llm_->URL() + R"(/v1","model":"m1"})")
                  .ends_with(" 200"));
  // The smart_engines tool's reply: modes come from the select's options,
  // water_calibration_options is empty, and the lamp has no modes.
  auto [listed, engines] = askTool("smart_engines", "{}");
  EXPECT_EQ(pyCheck(engines, R"PY(
[d1, lamp] = d["engines"]
assert d1["id"] == "01ABCDEF" and d1["learning_state"] == "learning" and d1["water_fill_percent"] == 70, d1
assert d1["modes"] == ["auto", "dry"] and d1["water_calibration_options"] == [] and d1["model_status"] is None, d1
assert lamp["lamp_name"] == "书桌台灯" and "modes" not in lamp, lamp
)PY"),
            "ok\n")
      << engines;

  // An engine_id padded with spaces still matches; the turn's answer lists the action under the
  // device's name.
  auto [reply, did] = askTool("engine_control", R"({"engine_id":" 01ABCDEF ","action":"target","value":50})");
  EXPECT_EQ(did, R"({"did":"target 50","status":"done"})");
  EXPECT_EQ(*base::ToJson(reply["done"]), R"([{"text":"⚙ 卧室除湿机 · target 50"}])");
  // The tank is refused through the assistant though the page accepts it; an unknown id directs
  // the model to smart_engines.
  EXPECT_EQ(askTool("engine_control", R"({"engine_id":"01ABCDEF","action":"tank","value":3})").second,
            R"({"error":"that is done on the engine's page"})");
  EXPECT_EQ(askTool("engine_control", R"({"engine_id":"x","action":"control"})").second,
            R"({"error":"no such engine; call smart_engines"})");

  // A member kept to the living room may not steer the bedroom's dehumidifier.
  const std::string kid = member("kid", R"(["living"])");
  // The refusal names the member and the device, and the answer lists nothing done.
  auto [refused, why] = askTool("engine_control", R"({"engine_id":"01ABCDEF","action":"target","value":55})", kid);
  EXPECT_EQ(why, R"({"error":"kid may not control 卧室除湿机"})");
  EXPECT_EQ(*base::ToJson(refused["done"]), "[]");
  // Over HTTP the same member gets not_allowed, compared by prefix.
  EXPECT_EQ(act(R"({"action":"target","value":55})", kDehum, kid).substr(0, 40),
            R"({"error":{"code":"not_allowed","message")");
  // Of this test's requests only the administrator's target 50 reached Home Assistant.
  std::vector<std::string> sent = calls();
  EXPECT_EQ(sent, (std::vector<std::string>{R"(number.set_value ["number.dryer_target"] {"value":50})"}));
}

TEST_F(HubdevEngines, SwitchesArrivalsAndTheTankReminder) {
  // A partial update merges with the other switches' current values and is written as
  // engine_smart.json.
  EXPECT_EQ(send("PUT", "/api/v1/engines/smart", R"({"tankAtArrival":true,"weatherPreDry":false})"),
            R"({"settings":{"preArrival":true,"weatherPreDry":false,"laundryBoost":true,"showerFan":false,)"
            R"("tankAtArrival":true}})" "\n 200");
  EXPECT_EQ(base::ReadFile(hub_->data + "/engine_smart.json").value_or(""),
            R"({"preArrival":true,"weatherPreDry":false,"laundryBoost":true,"showerFan":false,"tankAtArrival":true})");
  // Gives admin a phone entry; the expected reminder opens with that name.
  ASSERT_TRUE(base::WriteFileDurable(hub_->data + "/family.json", R"({"phones":{"admin":"mobile_app_admin"}})").ok());

  // Three weekday arrivals at 10:00; the first finds the tank at 70 %, the others below.
  auto arrive = [&] {
    // Reporting away and then home makes one arrival at the pinned clock's current time.
    EXPECT_TRUE(send("POST", "/api/v1/presence/report", R"({"state":"away"})").ends_with(" 200"));
    EXPECT_TRUE(send("POST", "/api/v1/presence/report", R"({"state":"home"})").ends_with(" 200"));
  };
  auto reminders = [&] {
    // Parses the notices command's reply from its fourth character on and collects each
    // notification's text.
    const base::Json log = base::ParseJson(hub_->Command("notices").substr(3)).value_or(base::Json());
    std::vector<std::string> out;
    for (const base::Json& r : log["notifications"].items()) out.push_back(r["text"].string_value());
    return out;
  };
  // The only reminder expected, reporting the first arrival's 70 %.
  const std::vector<std::string> one = {"admin到家了：卧室除湿机的水箱 70%，记得倒水。"};
  arrive();
  ASSERT_TRUE(eventually([&] { return !reminders().empty(); }, seconds(10))) << hub_->Command("notices");
  // Lowers the fill just below 70 and waits until the hub's list shows it, so the later arrivals
  // see the new value.
  fake_.state(R"({"entity_id":"sensor.dryer_engine","state":"learning","attributes":)"
              R"({"controlled_entity":"humidifier.bedroom","water_fill_percent":69.9}})");
  ASSERT_TRUE(eventually([&] {
    const base::Json list = hub_->GetJSON("/api/v1/engines");
    return list["engines"][0]["states"]["engine"]["attributes"]["water_fill_percent"].Double() == 69.9;
  }));
  // Each step moves the pinned clock on 24 hours before arriving again; the reminder list must
  // still hold one entry afterwards.
  for (int day = 0; day < 2; ++day) {
    ASSERT_EQ(hub_->Command("clock +24h"), "ok");
    arrive();
  }
  ASSERT_EQ(hub_->Command("clock +21h"), "ok");  // Thursday 07:00
  EXPECT_EQ(reminders(), one);

  // While away the home context expects the next arrival; the page shows it whatever the mode.
  ASSERT_EQ(hub_->Command("mode away"), "ok");
  const base::Json doc = hub_->GetJSON("/api/v1/context");
  // 180 minutes is 10:00, the time of the three arrivals, minus 07:00.
  EXPECT_EQ(*base::ToJson(doc["home"]["arrival_in_min"]), "180") << *base::ToJson(doc);
  EXPECT_EQ(doc["home"]["arrival_at"].string_value(), "10:00");
  const base::Json page = hub_->GetJSON("/api/v1/engines/smart");
  EXPECT_EQ(page["arrivals"].Int64(), 3);
  EXPECT_EQ(page["nextArrival"].string_value(), "10:00");
  // The forecast sees no humidity ahead, and no laundry entry appears.
  EXPECT_EQ(*base::ToJson(page["forecast"]), R"({"humidAhead":false})");
  EXPECT_EQ(page.Find("laundry"), nullptr);

  // Turning preArrival off drops the expected arrival from the home context.
  EXPECT_TRUE(send("PUT", "/api/v1/engines/smart", R"({"preArrival":false})").ends_with(" 200"));
  EXPECT_EQ(hub_->GetJSON("/api/v1/context")["home"].Find("arrival_in_min"), nullptr);
}

}  // namespace
}  // namespace tarvel
