// The assistant acting on hubdev with the fake model (tests/fakellm): control_device by
// risk (run at once with an undo, held for the person's button, refused), confirmation
// and undo of held changes with their owner and expiry, run_scene and send_message, and
// the verdicts the model hears with verification on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ask_hub.h"
#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Adds helpers that read hubdev's devices, the synthetic home's service calls, and the requests
// the fake model received.
struct ActHub : AskHub {
  // The hub's device of an entity ({} when none).
  base::Json Device(const std::string& entity) {
    // Starts as an empty object, so size() > 0 means a device was found. If several devices list
    // the entity, the last one wins.
    base::Json found = base::Json::Object();
    eventually([&] {
      const base::Json all = hub->GetJSON("/api/v1/devices");
      for (const base::Json& d : all["devices"].items())
        for (const base::Json& e : d["backingEntities"].items())
          if (e.string_value() == entity) found = d;
      return found.size() > 0;
    });
    EXPECT_GT(found.size(), 0u) << "no device for " << entity;
    return found;
  }
  // Status and body of a POST as the administrator.
  std::pair<int, base::Json> Post(const std::string& path, const std::string& body) {
    return Split(Send("POST", path, body));
  }
  // Splits curl's output at the last space, as in `{"reply":"…"} 200` → 200 and the parsed body. A
  // body that is not JSON becomes an empty Json.
  static std::pair<int, base::Json> Split(const std::string& answer) {
    std::size_t blank = answer.rfind(' ');
    return {std::stoi(answer.substr(blank + 1)), base::ParseJson(answer.substr(0, blank)).value_or(base::Json())};
  }
  std::pair<int, base::Json> AskJSON(const std::string& text) { return Split(Ask(text)); }
  // Every service call the synthetic home received.
  base::Json AllCalls() {
    // The "calls" command answers "ok " followed by a JSON array of service calls.
    std::string answer = hub->Command("calls");
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    // min keeps substr in range when the answer is shorter than "ok ".
    return base::ParseJson(answer.substr(std::min<std::size_t>(3, answer.size()))).value_or(base::Json());
  }
  // How many calls of this domain and service (any with "") went to the entity (any with "").
  int Calls(const std::string& domain, const std::string& service, const std::string& entity) {
    // Domain must match exactly. An empty service or entity matches any, and a call counts once
    // however many of its entities match.
    int n = 0;
    const base::Json all = AllCalls();
    for (const base::Json& c : all.items()) {
      bool hit = c["domain"].string_value() == domain && (service.empty() || c["service"].string_value() == service);
      bool target = false;
      for (const base::Json& e : c["entities"].items()) target |= e.string_value() == entity;
      n += hit && (target || entity.empty()) ? 1 : 0;
    }
    return n;
  }
  // The tool messages the model was sent in its request number i, as JSON text.
  std::string ToolReplies(std::size_t i) {
    // Request 0 is the person's question, and each later request carries the tool replies to the
    // previous round. In the first test, request 2 follows find_devices and then control_device,
    // so its last tool message is control_device's verdict.
    base::Json log = llm->Log().value_or(base::Json());
    base::Json out = base::Json::Array();
    for (const base::Json& m : log[i]["json"]["messages"].items())
      if (m["role"].string_value() == "tool") out.Push(m["content"]);
    return *base::ToJson(out);
  }
  // Takes the synthetic home down and up again, so hubdev rereads states set by "state" commands.
  bool Reload() { return hub->Command("ha down") == "ok" && hub->Command("ha up") == "ok"; }
};

// One tool call. args is spliced in unquoted, so it must already be a JSON object.
std::string call(const std::string& tool, const std::string& args) {
  return R"({"name":")" + tool + R"(","arguments":)" + args + "}";
}
// One model turn that asks for every given tool call, in order.
std::string round(const std::vector<std::string>& calls) {
  std::string out = R"({"tool_calls":[)";
  for (std::size_t i = 0; i < calls.size(); ++i) out += (i ? "," : "") + calls[i];
  return out + "]}";
}

// Every ACTION_RESULT event of the day's event files for the device.
std::vector<base::Json> actionResults(const std::string& data, const std::string& device) {
  std::vector<base::Json> out;
  for (const base::DirEntry& f : base::ReadDir(data + "/events").value_or(std::vector<base::DirEntry>{})) {
    std::string text = base::ReadFile(data + "/events/" + f.name).value_or("");
    // Reads the events file line by line as JSON. Text after the last newline is not read, and
    // lines that fail to parse become an empty Json and are skipped.
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      base::Json e = base::ParseJson(text.substr(start, nl - start)).value_or(base::Json());
      if (e["type"].string_value() != "ACTION_RESULT") continue;
      for (const base::Json& d : e["deviceIds"].items())
        if (d.string_value() == device) out.push_back(e);
    }
  }
  return out;
}

// Runs an action at once with an undo, holds a switch change for confirmation, checks who may
// confirm and when it expires, and checks a device that never reports back.
TEST(HubdevAssistantActs, RunsAtOnceHoldsForConfirmationAndUndoes) {
  ActHub h;
  ASSERT_TRUE(h.Start());
  ASSERT_EQ(h.hub->Command("state light.bedroom off"), "ok");
  ASSERT_EQ(h.hub->Command("state switch.kettle on"), "ok");
  ASSERT_TRUE(h.Reload());
  const base::Json light = h.Device("light.bedroom"), kettle = h.Device("switch.kettle");
  const std::string lightID = light["id"].string_value(), lightName = light["name"].string_value();
  // The text a held turnOff of the kettle is shown with, in pending and after confirming.
  const std::string kettleID = kettle["id"].string_value(), kettleText = kettle["name"].string_value() + " → turnOff";

  // A light that is off goes on at once and leaves an undo entry.
  ASSERT_TRUE(h.llm->Script("[" + round({call("find_devices", R"({"query":"bedroom"})")}) + "," +
                            round({call("control_device", R"({"device_id":")" + lightID + R"(","action":"turnOn"})")}) +
                            R"(,{"text":"The light is on."}])")
                  .ok());
  // The script answers three model requests in turn: find_devices, then control_device, then the
  // final text.
  auto [status, reply] = h.AskJSON("turn on the bedroom light");
  ASSERT_EQ(status, 200) << *base::ToJson(reply);
  EXPECT_EQ(reply["reply"].string_value(), "The light is on.");
  ASSERT_EQ(reply["done"].size(), 1u) << *base::ToJson(reply);
  const base::Json& done = reply["done"][0];
  const std::string undoID = done["undoId"].string_value();
  EXPECT_EQ(*base::ToJson(done), R"({"text":")" + lightName + R"( → turnOn","undoId":")" + undoID + R"("})");
  // An undo id is 16 lowercase hexadecimal characters.
  EXPECT_EQ(undoID.size(), 16u);
  EXPECT_EQ(undoID.find_first_not_of("0123456789abcdef"), std::string::npos) << undoID;
  EXPECT_EQ(*base::ToJson(reply["pending"]), "[]");
  // Tool names in the order the model called them.
  EXPECT_EQ(*base::ToJson(reply["used"]), R"(["find_devices","control_device"])");
  EXPECT_EQ(h.Calls("light", "turn_on", "light.bedroom"), 1);
  EXPECT_EQ(pyCheck(h.ToolReplies(2), R"PY(
r = json.loads(d[-1])
assert r == {'outcome': 'success_verified', 'status': 'done (the device confirmed it)', 'deviceNowReports': 'on'}, r
)PY"),
            "ok\n");
  std::vector<base::Json> results;
  // Events are written after the reply, so the test polls for up to 10 seconds.
  ASSERT_TRUE(eventually([&] { return !(results = actionResults(h.hub->data, lightID)).empty(); }, seconds(10)));
  EXPECT_EQ(results[0]["payload"]["via"].string_value(), "ai");
  EXPECT_EQ(results[0]["payload"]["outcome"].string_value(), "success_verified");

  // Undo once: the light goes off again; a second time, nothing is left to undo.
  auto [undoStatus, undone] = h.Post("/api/v1/ai/undo", R"({"id":")" + undoID + R"("})");
  EXPECT_EQ(undoStatus, 200);
  EXPECT_EQ(undone["undone"].string_value(), lightName + " → turnOn") << *base::ToJson(undone);
  EXPECT_EQ(h.Calls("light", "turn_off", "light.bedroom"), 1);
  // An undo is used up by its first use. Repeating it answers 404 expired.
  EXPECT_EQ(h.Send("POST", "/api/v1/ai/undo", R"({"id":")" + undoID + R"("})"),
            R"({"error":{"code":"expired","message":"this can no longer be undone"}})" "\n 404");

  // Switching a switch off waits for the person's button; nothing is sent.
  const std::string turnOff = R"({"device_id":")" + kettleID + R"(","action":"turnOff"})";
  // The ToolReplies indexes used after each Reset count from the first request after that reset.
  ASSERT_TRUE(h.llm->Reset().ok());
  ASSERT_TRUE(h.llm->Script("[" + round({call("control_device", turnOff)}) + R"(,{"text":"Tap to confirm."}])").ok());
  std::tie(status, reply) = h.AskJSON("switch the kettle off");
  ASSERT_EQ(reply["pending"].size(), 1u) << *base::ToJson(reply);
  const std::string heldID = reply["pending"][0]["id"].string_value();
  // A held change lists only its id and text. Nothing reaches the home until the person confirms
  // it.
  EXPECT_EQ(*base::ToJson(reply["pending"]), R"([{"id":")" + heldID + R"(","text":")" + kettleText + R"("}])");
  EXPECT_EQ(*base::ToJson(reply["done"]), "[]");
  EXPECT_EQ(h.ToolReplies(1), R"(["{\"status\":\"waiting for the person to confirm (a button is shown)\"}"])");
  EXPECT_EQ(h.Calls("switch", "", ""), 0);

  // Another member cannot take it; the owner confirms once.
  const std::string jar = shellQuote(h.hub->data + "-kim-jar");
  const std::string json = " -H 'Content-Type: application/json' ";
  ASSERT_NE(h.Send("POST", "/api/v1/members", R"({"name":"kim","password":"kim-password"})").find("kim"),
            std::string::npos);
  ASSERT_EQ(output("curl -s -c " + jar + " -X POST" + json + "-d '{\"username\":\"kim\",\"password\":\"kim-password\"}' " +
                   shellQuote(h.hub->url + "/api/v1/auth/login")),
            R"({"authenticated":true,"user":"kim"})" "\n");
  const std::string expired = R"({"error":{"code":"expired","message":"this confirmation has expired; ask again"}})" "\n";
  // A held change confirmed by a member other than its owner is answered the same as an expired
  // one.
  EXPECT_EQ(output("curl -s -b " + jar + " -X POST" + json + "-d " + shellQuote(R"({"id":")" + heldID + R"("})") + " " +
                   shellQuote(h.hub->url + "/api/v1/ai/confirm")),
            expired);
  std::tie(status, reply) = h.Post("/api/v1/ai/confirm", R"({"id":")" + heldID + R"("})");
  EXPECT_EQ(status, 200) << *base::ToJson(reply);
  EXPECT_EQ(reply["done"]["text"].string_value(), kettleText);
  EXPECT_EQ(reply["done"]["undoId"].string_value().size(), 16u) << *base::ToJson(reply);
  // done has exactly text and undoId.
  EXPECT_EQ(reply["done"].size(), 2u) << *base::ToJson(reply);
  EXPECT_EQ(h.Calls("switch", "turn_off", "switch.kettle"), 1);
  // A second confirmation is refused as expired. The switch was still called only once.
  EXPECT_EQ(h.Send("POST", "/api/v1/ai/confirm", R"({"id":")" + heldID + R"("})"), expired + " 404");

  // A change held 31 minutes ago has expired.
  ASSERT_TRUE(h.llm->Reset().ok());
  ASSERT_TRUE(h.llm->Script("[" + round({call("control_device", turnOff)}) + R"(,{"text":"Tap to confirm."}])").ok());
  std::tie(status, reply) = h.AskJSON("switch the kettle off");
  ASSERT_EQ(reply["pending"].size(), 1u) << *base::ToJson(reply);
  // Moves the hub's clock 31 minutes ahead, past the time a held change stays confirmable.
  ASSERT_EQ(h.hub->Command("clock +31m"), "ok");
  EXPECT_EQ(h.Send("POST", "/api/v1/ai/confirm", R"({"id":")" + reply["pending"][0]["id"].string_value() + R"("})"),
            expired + " 404");
  // Still one turn_off call: the expired change was never sent.
  EXPECT_EQ(h.Calls("switch", "turn_off", "switch.kettle"), 1);

  // A device that never reports back: sent, not confirmed, and the model is told so.
  ASSERT_EQ(h.hub->Command("fail light.bedroom timeout"), "ok");
  ASSERT_TRUE(h.llm->Reset().ok());
  ASSERT_TRUE(h.llm->Script("[" + round({call("control_device", R"({"device_id":")" + lightID + R"(","action":"turnOn"})")}) +
                            R"(,{"text":"Sent."}])")
                  .ok());
  std::tie(status, reply) = h.AskJSON("turn on the bedroom light");
  ASSERT_EQ(reply["done"].size(), 1u) << *base::ToJson(reply);
  EXPECT_EQ(reply["done"][0]["status"].string_value(), "unconfirmed");
  EXPECT_EQ(pyCheck(h.ToolReplies(1), R"PY(
r = json.loads(d[-1])
assert r['outcome'] == 'timed_out', r
assert r['status'] == 'sent, but the device has not confirmed the change; do not say it is done, say it was sent and may not have worked', r
)PY"),
            "ok\n");

  // Bodies that are not JSON.
  for (const char* path : {"/api/v1/ai/confirm", "/api/v1/ai/undo"}) {
    // Both endpoints answer a body that is not JSON with 400 bad_request.
    std::tie(status, reply) = h.Post(path, "not json");
    EXPECT_EQ(status, 400) << path;
    EXPECT_EQ(reply["error"]["code"].string_value(), "bad_request") << path;
  }
}

// With actionVerification off, one model turn of 14 tool calls covers refusals, errors, sent
// actions, messages, scenes and a held script.
TEST(HubdevAssistantActs, RefusalsScenesAndMessagesWithoutVerification) {
  ActHub h;
  ASSERT_TRUE(h.Start("", {"--flags", "actionVerification=false"}));
  // The setup gives an unavailable light, a lock, a garage cover, a tracker whose friendly name
  // labels its phone's notify target, two scenes and a script.
  for (const char* line : {"state light.bedroom off", "state light.bathroom unavailable", "state lock.front_door locked",
                           R"(state cover.garage open {"device_class":"garage","supported_features":3})",
                           R"(state device_tracker.pixel_7 home {"friendly_name":"Ann's Pixel"})",
                           R"(state scene.movie scening {"friendly_name":"Movie night"})", "state scene.bare scening",
                           R"(state script.goodnight off {"friendly_name":"Good night"})"})
    ASSERT_EQ(h.hub->Command(line), "ok") << line;
  ASSERT_TRUE(h.Reload());
  const base::Json light = h.Device("light.bedroom"), bath = h.Device("light.bathroom");
  const std::string lightID = light["id"].string_value(), bathID = bath["id"].string_value();
  const std::string lock = h.Device("lock.front_door")["id"].string_value();
  const std::string garage = h.Device("cover.garage")["id"].string_value();
  auto control = [](const std::string& id, const std::string& action) {
    return call("control_device", R"({"device_id":")" + id + R"(","action":")" + action + R"("})");
  };
  auto message = [](const std::string& target, const std::string& text) {
    // The title is only spaces, and the call made to the phone has no title at all.
    return call("send_message", R"({"target":")" + target + R"(","message":")" + text + R"(","title":"  "})");
  };
  const std::string phone = "notify.mobile_app_pixel_7";
  std::string sun;
  // 30 copies of a three-byte character: 30 characters and 90 bytes.
  for (int i = 0; i < 30; ++i) sun += "日";
  // All 14 calls arrive in one model turn. Their tool replies come back in the same order, r[0] to
  // r[13].
  ASSERT_TRUE(h.llm->Script("[" +
                            round({control(lock, "unlock"), control(lightID, "fly"), control(bathID, "fly"),
                                   control(bathID, "turnOn"), control("nope", "turnOn"), control(lightID, "turnOn"),
                                   control(garage, "close"), message("notify.x", "hi"),
                                   message(phone, std::string(501, 'e')), message(phone, sun),
                                   call("run_scene", R"({"scene_id":"scene.movie"})"),
                                   call("run_scene", R"({"scene_id":"scene.bare"})"),
                                   call("run_scene", R"({"scene_id":"scene.nothing"})"),
                                   call("run_scene", R"({"scene_id":"script.goodnight"})")}) +
                            R"(,{"text":"Done what I could."}])")
                  .ok());
  auto [status, reply] = h.AskJSON("do all of it");
  ASSERT_EQ(status, 200) << *base::ToJson(reply);
  const std::string lightName = light["name"].string_value(), bathName = bath["name"].string_value();
  // supported is the light's own action list, which the error message joins with ", ".
  EXPECT_EQ(pyCheck(h.ToolReplies(1), "light, bath = " + *base::ToJson(base::Json(lightName)) + ", " +
                                          *base::ToJson(base::Json(bathName)) + "\nsupported = " +
                                          *base::ToJson(base::Json(light["actions"])) + R"PY(
r = [json.loads(x) for x in d]
assert len(r) == 14, r
assert r[0] == {'refused': 'For safety AI never does this; the person does it in the Tarvel app.'}, r[0]
assert r[1] == {'error': light + ' cannot fly; it supports ' + ', '.join(supported)}, r[1]
assert r[2]['error'].startswith(bath + ' cannot fly; it supports '), r[2]
assert r[3] == {'error': bath + ' is offline'}, r[3]
assert r[4] == {'error': 'no such device; call find_devices'}, r[4]
assert r[5] == r[6] == {'status': 'sent (verification is off, so it is not confirmed)'}, r[5:7]
assert r[7]['error'].startswith('unknown target; the targets are: '), r[7]
assert 'notify.mobile_app_pixel_7 (Ann\'s Pixel), notify.persistent_notification (' in r[7]['error'], r[7]
assert 'send_message' not in r[7]['error'], r[7]
assert r[8] == {'error': 'the message must be 1 to 500 characters'}, r[8]
assert r[9] == {'status': 'sent'} and r[10] == r[11] == {'status': 'done'}, r[9:12]
assert r[12] == {'error': 'no such scene or script'}, r[12]
assert r[13] == {'status': 'waiting for the person to confirm (a button is shown)'}, r[13]
)PY"),
            "ok\n");
  // The lock was refused, the offline bathroom light was not called, and the script waits for
  // confirmation.
  EXPECT_EQ(h.Calls("lock", "", ""), 0);
  EXPECT_EQ(h.Calls("light", "turn_on", "light.bathroom"), 0);
  EXPECT_EQ(h.Calls("light", "turn_on", "light.bedroom"), 1);
  EXPECT_EQ(h.Calls("scene", "turn_on", "scene.movie"), 1);
  EXPECT_EQ(h.Calls("script", "turn_on", ""), 0);
  std::string cut;
  // The done text shortens the 30-character message to its first 20 characters plus "…", cutting
  // at a whole character and never in the middle of one.
  for (int i = 0; i < 20; ++i) cut += "日";
  EXPECT_EQ(pyCheck(*base::ToJson(reply), "light = " + *base::ToJson(base::Json(lightName)) + "\nmsg = " +
                                              *base::ToJson(base::Json(cut)) + R"PY(
done = d['done']
assert [x['text'] for x in done][0] == light + ' → turnOn' and done[0]['status'] == 'sent' and len(done[0]['undoId']) == 16, done
assert done[1]['text'].endswith(' → close') and done[1]['status'] == 'sent', done
assert [x for x in done[2:]] == [{'text': '✉ notify.mobile_app_pixel_7: ' + msg + '…'}, {'text': '▶ Movie night'},
                                 {'text': '▶ scene.bare'}], done
assert [p['text'] for p in d['pending']] == ['▶ Good night'], d['pending']
)PY"),
            "ok\n");
  // The garage close is done[1], because the bedroom light's turnOn came first.
  const std::string garageUndo = reply["done"][1]["undoId"].string_value();
  // The message went to the phone's service, without the blank title.
  bool sent = false;
  const base::Json calls = h.AllCalls();
  // The notify call went to the phone's own service, and its data holds only the message.
  for (const base::Json& c : calls.items())
    if (c["domain"].string_value() == "notify" && c["service"].string_value() == "mobile_app_pixel_7")
      sent = *base::ToJson(c["data"]) == R"({"message":")" + sun + R"("})";
  EXPECT_TRUE(sent) << h.hub->Command("calls");

  // The script runs once the person confirms it.
  std::tie(status, reply) = h.Post("/api/v1/ai/confirm", R"({"id":")" + reply["pending"][0]["id"].string_value() + R"("})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(*base::ToJson(reply), R"({"done":{"text":"▶ Good night"}})");
  EXPECT_EQ(h.Calls("script", "turn_on", "script.goodnight"), 1);

  // Undoing the garage door's close would open it: refused, and nothing moves.
  EXPECT_EQ(h.Send("POST", "/api/v1/ai/undo", R"({"id":")" + garageUndo + R"("})"),
            R"({"error":{"code":"forbidden","message":"not from AI"}})" "\n 403");
  EXPECT_EQ(h.Calls("cover", "open_cover", "cover.garage"), 0);
  EXPECT_EQ(h.Calls("cover", "close_cover", "cover.garage"), 1);
}

}  // namespace
}  // namespace tarvel
