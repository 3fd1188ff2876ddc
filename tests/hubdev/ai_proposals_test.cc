// The model's proposals on hubdev with the fake model (tests/fakellm): device names and
// rooms proposed and applied against the registries of tests/fakeha/fakeconfig.py, setup
// assistance with the page's context passed on byte for byte, home-page layouts, camera
// questions with fakeha's picture, the model list of one address with the right key, and
// discovery of model servers inside a private network namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ask_hub.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "config_fake.h"
#include "fake_home_assistant.h"
#include "fake_llm.h"
#include "hubdev_client.h"
#include "netns_support.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Builds one home state object as JSON text. The id and state are spliced in unescaped, and attrs
// is spliced raw, so attrs must already be a valid JSON object. The timestamps and context are
// fixed, so the states differ only in id, state and attributes.
std::string state(const std::string& id, const std::string& st, const std::string& attrs) {
  return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
         R"(,"last_changed":"2026-03-01T08:00:00+00:00","last_updated":"2026-03-01T08:00:00+00:00",)"
         R"("context":{"id":"c","parent_id":null,"user_id":null}})";
}

// "STATUS BODY" (the body without its final newline) of a request as the administrator.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& type = "application/json") {
  // The -w format makes curl print a space and the status code after the body. That trailing
  // status is what gets split off at the last space below.
  std::string args = "-X " + method + " -w ' %{http_code}' ";
  // The Content-Type header and the data are sent only for a non-empty body, so a call without a
  // body carries no Content-Type. Each piece is shell-quoted because hub.Curl receives one command
  // string.
  if (!body.empty()) args += "-H " + shellQuote("Content-Type: " + type) + " --data-binary " + shellQuote(body) + " ";
  std::string out = hub.Curl(args + shellQuote(hub.url + path));
  // The status code never contains a space, so the last space always marks where the body ends,
  // even when the body has spaces of its own. For example, "{\"a\":1}\n 200" splits into the text
  // "{\"a\":1}\n" and the status "200".
  const std::size_t blank = out.rfind(' ');
  std::string text = out.substr(0, blank);
  // Only one trailing newline is dropped, so a body that ends in two newlines keeps one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return out.substr(blank + 1) + " " + text;
}

// Builds the expected error reply in the same "STATUS BODY" form that send returns. For example,
// err(400, "bad_request", "x") gives 400 {"error":{"code":"bad_request","message":"x"}}. The code
// and message are spliced in unescaped, so they must not contain double quotes.
std::string err(int status, const std::string& code, const std::string& message) {
  return std::to_string(status) + R"( {"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

// Serializes JSON for pyCheck and for failure messages, and falls back to the text "null" when
// ToJson gives no value.
std::string text(const base::Json& j) { return base::ToJson(j).value_or("null"); }

// A living room with a technically named light and a plug, a lamp without a room and a
// room named "studio"; every device has one entity.
std::string organizeHome() {
  // An empty area gives a JSON null area_id; any other value is quoted. Every device gets the same
  // maker, model and config entry, and its identifier repeats its id.
  auto device = [](const std::string& id, const std::string& name, const std::string& area) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","name_by_user":null,"area_id":)" +
           (area.empty() ? "null" : "\"" + area + "\"") +
           R"(,"manufacturer":"Acme","model":"M1","sw_version":"1.0","entry_type":null,"config_entries":["e1"],)"
           R"("disabled_by":null,"via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme",")" + id +
           R"("]]})";
  };
  // Each entity has a null area_id and null names, so its room can come only from its device and
  // its shown name only from the state's friendly_name.
  auto entity = [](const std::string& id, const std::string& device) {
    return R"({"entity_id":")" + id + R"(","device_id":")" + device +
           R"(","area_id":null,"platform":"acme","unique_id":")" + id +
           R"(","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,"entity_category":null,)"
           R"("has_entity_name":false,"icon":null,"labels":[]})";
  };
  // The shared tail that closes each area object after its id and name.
  const std::string area = R"(,"aliases":[],"floor_id":null,"icon":null,"labels":[],"picture":null})";
  // The second room's name is lowercase "studio". A proposal of "Studio" therefore does not match
  // it: it is reported with newRoom true and is created as a new area when applied. The plug's
  // friendly_name is the number 7, not a string.
  return R"({"areas":[{"area_id":"living","name":"Living")" + area + R"(,{"area_id":"studio","name":"studio")" + area +
         R"(],"devices":[)" + device("dev-a", "0x00158d0001a2", "living") + "," + device("dev-b", "Lamp", "") + "," +
         device("dev-c", "Plug", "living") + R"(],"entities":[)" + entity("light.living_main", "dev-a") + "," +
         entity("light.lamp", "dev-b") + "," + entity("switch.plug", "dev-c") + R"(],"states":[)" +
         state("light.living_main", "on", R"({"friendly_name":"Living Main"})") + "," +
         state("light.lamp", "off", R"({"friendly_name":"Lamp"})") + "," +
         state("switch.plug", "on", R"({"friendly_name":7})") + "]}";
}

// The base SetUp must run before connectModel, which fills llm_; tests then script replies and
// read requests through llm_.
class HubdevAiProposals : public ConfigHubTest {
 protected:
  HubdevAiProposals() : ConfigHubTest(organizeHome(), "organize-token") {}
  void SetUp() override {
    ConfigHubTest::SetUp();
    connectModel(llm_);
  }
  // Hub device ids by name, once the home has loaded.
  std::map<std::string, std::string> devices() {
    // The map is keyed by name, so two devices with the same name would keep only the last id. The
    // names in this home are distinct. The ids are the hub's own ids, not the fake registry's
    // device ids.
    std::map<std::string, std::string> out;
    const base::Json all = hub_->GetJSON("/api/v1/devices");
    for (const base::Json& d : all["devices"].items())
      out[d["name"].string_value()] = d["id"].string_value();
    return out;
  }
  // Stays null until SetUp has called connectModel.
  std::unique_ptr<fakellm::FakeLlm> llm_;
};

TEST_F(HubdevAiProposals, OrganizeProposesAppliesAndRestores) {
  std::map<std::string, std::string> ids;
  // The assignment inside the lambda keeps the last listing in ids, so the ids are ready once
  // three devices appear. On a timeout, the current listing is printed.
  ASSERT_TRUE(eventually([&] { return (ids = devices()).size() == 3; })) << text(hub_->GetJSON("/api/v1/devices"));
  const std::string a = ids["0x00158d0001a2"], b = ids["Lamp"], c = ids["Plug"];
  // name61 is one character longer than a name the hub accepts: its proposal comes back with an
  // empty name and only the room kept.
  const std::string name61(61, 'n'), name60(60, 'n');
  // The unknown device "nope" is dropped. The first device's name is trimmed, and its room matches
  // its current one, so the room comes back empty. The lamp and the plug both get a room of
  // "Studio".
  const std::string changes = R"({"changes":[{"device_id":"nope","name":"Ghost","room":"","why":"x"},)"
                              R"({"device_id":")" + a + R"(","name":" Living light ","room":"Living","why":"tech"},)"
                              R"({"device_id":")" + b + R"(","name":"Lamp","room":"Studio","why":"no room"},)"
                              R"({"device_id":")" + c + R"(","name":")" + name61 + R"(","room":"Studio","why":"w"},)"
                              R"({"device_id":")" + c + R"(","name":"Plug","room":"Living","why":"same"}]})";
  ASSERT_TRUE(llm_->Script(R"([{"json":)" + changes + "}]").ok());
  Reply proposed = call("POST", "/api/v1/ai/organize", R"({"lang":"en"})");
  ASSERT_EQ(proposed.status, 200) << proposed.text;
  // In a proposal, an empty name or room means no change. The oldName and oldRoom values come from
  // the home, and newRoom is true when the room is not among the existing room names. The plug's
  // second entry does not appear.
  EXPECT_EQ(proposed.text, R"({"changes":[)"
                           R"({"deviceId":")" + a + R"(","oldName":"0x00158d0001a2","oldRoom":"Living","name":"Living light","room":"","why":"tech","newRoom":false},)"
                           R"({"deviceId":")" + b + R"(","oldName":"Lamp","oldRoom":"","name":"","room":"Studio","why":"no room","newRoom":true},)"
                           R"({"deviceId":")" + c + R"(","oldName":"Plug","oldRoom":"Living","name":"","room":"Studio","why":"w","newRoom":true}],)"
                           R"("model":"m1"})");
  // Reads the single request the fake model recorded. The user message has exactly two lines: the
  // room names in home order, then one JSON object per device with seven keys. An entity is
  // written as its id, a space and its friendly name, so the plug's numeric name leaves only a
  // trailing space.
  EXPECT_EQ(pyCheck(text(llm_->Requests().value_or(base::Json())), R"PY(
import json
r = d[0]
assert r['json_mode'] and r['max_tokens'] == 4000, r
assert 'propose a short human name in English' in r['system'], r['system']
rooms, devices = r['user'].split('\n')
assert rooms == 'Rooms: ["Living","studio"]', rooms
lines = json.loads(devices[len('Devices: '):])
assert len(lines) == 3 and sorted(lines[0]) == ['Entities', 'ID', 'Maker', 'Model', 'Name', 'Room', 'Type'], lines
by = {l['Name']: l for l in lines}
assert by['0x00158d0001a2']['Entities'] == ['light.living_main Living Main'] and by['0x00158d0001a2']['Room'] == 'Living', by
assert by['Plug']['Entities'] == ['switch.plug '] and by['Lamp']['Room'] == '' and by['Lamp']['Maker'] == 'Acme', by
)PY"),
            "ok\n");

  // Applying: the new room is created once for both devices that name it.
  const std::string apply = R"({"changes":[{"deviceId":")" + a + R"(","name":"Living light","room":""},)"
                            R"({"deviceId":"nope","name":"x","room":"Studio"},)"
                            R"({"deviceId":")" + b + R"(","name":"","room":"Studio"},)"
                            R"({"deviceId":")" + c + R"(","name":" ","room":"Studio"}]})";
  // The unknown deviceId is skipped without being listed as failed. An empty room leaves the first
  // device where it was, and an empty name leaves the lamp's name unchanged.
  Reply done = call("POST", "/api/v1/ai/organize/apply", apply);
  ASSERT_EQ(done.status, 200) << done.text;
  // The previous list holds each applied device's values before the change, in the form that apply
  // accepts, so it can be sent back unchanged.
  EXPECT_EQ(done.text, R"({"applied":3,"failed":[],"previous":[)"
                       R"({"deviceId":")" + a + R"(","name":"0x00158d0001a2","room":"Living"},)"
                       R"({"deviceId":")" + b + R"(","name":"Lamp","room":""},)"
                       R"({"deviceId":")" + c + R"(","name":"Plug","room":"Living"}]})");
  // Exactly one area-create command proves that the new room is created once and then reused for
  // the lamp and the plug.
  const std::vector<std::string> calls = fake_.registryCalls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& l) { return l.starts_with("area_registry/create"); }),
            1)
      << testing::PrintToString(calls);
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(area_registry/create name="Studio")"), calls.end());
  // The fake registry gives the created area the id area_1.
  EXPECT_EQ(pyCheck(text(fake_.get("/fake/devices")), R"PY(
by = {x['id']: x for x in d}
assert by['dev-a']['name_by_user'] == 'Living light' and by['dev-a']['area_id'] == 'living', by['dev-a']
assert by['dev-b']['area_id'] == 'area_1' and by['dev-c']['area_id'] == 'area_1', by
)PY"),
            "ok\n");

  // Sending the answer's previous list back restores the names and rooms, but for the
  // lamp, which had no room and keeps its new one.
  Reply back = call("POST", "/api/v1/ai/organize/apply", R"({"changes":)" + text(done.body["previous"]) + "}");
  ASSERT_EQ(back.status, 200) << back.text;
  // The lamp still counts as applied, even though its empty previous room leaves it in the new
  // room.
  EXPECT_EQ(back.body["applied"].Int64(), 3);
  EXPECT_EQ(pyCheck(text(fake_.get("/fake/devices")), R"PY(
by = {x['id']: x for x in d}
assert by['dev-a']['name_by_user'] == '0x00158d0001a2' and by['dev-a']['area_id'] == 'living', by['dev-a']
assert by['dev-b']['area_id'] == 'area_1' and by['dev-c']['area_id'] == 'living', by
)PY"),
            "ok\n");

  // A room that cannot be created: the change is skipped, name included, with one line.
  output("curl -s -X POST -d '{\"type\":\"config/area_registry/create\"}' " + shellQuote(fake_.url() + "/fake/fail"));
  Reply refused = call("POST", "/api/v1/ai/organize/apply",
                       R"({"changes":[{"deviceId":")" + c + R"(","name":"Socket","room":"Garage"}]})");
  ASSERT_EQ(refused.status, 200) << refused.text;
  EXPECT_EQ(refused.body["applied"].Int64(), 0);
  ASSERT_EQ(refused.body["failed"].size(), 1u) << refused.text;
  const std::string line = refused.body["failed"][0].string_value();
  // The failure line is the device's current name followed by the backend's error text.
  EXPECT_TRUE(line.starts_with(R"(Plug: {"error":{"code":"backend_error")")) << line;
  // The bound is in bytes: 6 for the name prefix, 120 for the error text and 3 for the UTF-8
  // ellipsis.
  EXPECT_LE(line.size(), std::string("Plug: ").size() + 120 + std::string("…").size()) << line;
  // No device was added or removed by the refused change.
  EXPECT_EQ(fake_.get("/fake/devices").items().size(), 3u);

  // Bad input.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/ai/organize/apply", "not json")).substr(0, 16), "400 bad_request ");
  // A text reply that looks like JSON but does not parse gives 502 model_error, not the unreadable
  // error.
  ASSERT_TRUE(llm_->Script(R"([{"text":"{\"changes\": [oops]}"}])").ok());
  EXPECT_EQ(errorOf(call("POST", "/api/v1/ai/organize", "{}")), "502 model_error the model's JSON is not valid");
}

// A hub on the lab's home with the fake model at home.
struct LabHub : AskHub {
  // Sends as the administrator through send and returns "STATUS BODY".
  std::string Post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return send(*hub, "POST", path, body, type);
  }
  // Returns the fake model's recorded requests, or an empty Json when they cannot be read.
  base::Json Requests() { return llm->Requests().value_or(base::Json()); }
};

TEST(HubdevAiAssist, ContextByteForByteAndTheObjectOnly) {
  LabHub h;
  ASSERT_TRUE(h.Start());
  // A context of exactly 49152 bytes with odd spacing, key order and number texts.
  std::string context = R"({ "z" :1.50,  "a":[ "x" ,2e3 ],"pad":")";
  const std::string tail = R"(" , "m" : {} })";
  // The prefix, the run of 'p' and the tail add up to exactly 49152 bytes. The tail closes the pad
  // string and the outer object, so the context is still valid JSON.
  context += std::string(49152 - context.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(context.size(), 49152u);
  // The reply wraps the object in prose. The hub returns only the object, with its non-ASCII text
  // intact.
  ASSERT_TRUE(h.llm->Script(R"([{"text":"Sure! {\"person\": \"奶奶\", \"morningBy\": \"08:30\"} Hope it helps."}])").ok());
  const std::string body = R"({"topic":"care","text":"  my grandma lives alone ","lang":"en","context":)" + context + "}";
  EXPECT_EQ(h.Post("/api/v1/assist", body), R"(200 {"result":{"person":"奶奶","morningBy":"08:30"},"model":"m1"})");
  // The log keeps the raw HTTP body, so the check sees the chat messages themselves. The user
  // message has four lines. The context line must match the sent bytes exactly, with the original
  // spacing, key order and number texts kept, and the owner's sentence appears trimmed.
  EXPECT_EQ(pyCheck(text(h.llm->Log().value_or(base::Json())), R"PY(
import re
raw = d[0]['body']
body = d[0]['json']
assert body['max_tokens'] == 900 and body['response_format'] == {'type': 'json_object'}, body
system, user = body['messages'][0]['content'], body['messages'][1]['content']
assert system.startswith('Help set up care for someone living alone'), system
assert system.endswith('\nUse only ids that appear in the context. Write names and explanations in the request\'s language.'), system
lines = user.split('\n')
assert len(lines) == 4, lines
assert lines[0] == 'Request language: en', lines[0]
assert re.fullmatch(r'Local time: \d{4}-\d\d-\d\d \d\d:\d\d (Mon|Tue|Wed|Thu|Fri|Sat|Sun)', lines[1]), lines[1]
assert lines[3] == 'The owner says: my grandma lives alone', lines[3]
ctx = lines[2][len('Context: '):]
assert len(ctx.encode()) == 49152 and ctx.startswith('{ "z" :1.50,  "a":[ "x" ,2e3 ],"pad":"ppp'), ctx[:60]
assert ctx.endswith('" , "m" : {} }'), ctx[-20:]
)PY"),
            "ok\n");

  // An empty text asks for defaults; blanks only send an empty sentence; no lang names
  // the home's language.
  ASSERT_TRUE(h.llm->Reset().ok());
  // Two replies are scripted, one for each of the two calls that follow.
  ASSERT_TRUE(h.llm->Script(R"([{"text":"{}"},{"text":"{}"}])").ok());
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"twin","text":"","context":{"objects":[]}})"),
            R"(200 {"result":{},"model":"m1"})");
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"developer","text":"   "})"), R"(200 {"result":{},"model":"m1"})");
  // The first request names a non-empty language taken from the home. The second request has no
  // context, which is written as "Context: null".
  EXPECT_EQ(pyCheck(text(h.Requests()), R"PY(
first, second = d[0]['user'].split('\n'), d[1]['user'].split('\n')
assert first[0].startswith('Request language: ') and first[0] != 'Request language: ', first
assert first[2] == 'Context: {"objects":[]}' and first[3] == 'The owner says: (nothing: propose sensible defaults)', first
assert second[2] == 'Context: null' and second[3] == 'The owner says: ', second
assert 'NOT yours to change' in d[0]['system'], d[0]['system']
)PY"),
            "ok\n");

  // Refusals: none of them asks the model.
  ASSERT_TRUE(h.llm->Reset().ok());
  // Every malformed request gets this same message, whichever part is wrong.
  const std::string bad = err(400, "bad_request", "send a topic, a sentence and the page's context");
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"foo","text":"x"})"), bad);
  // 1001 bytes of text is one over the limit; 1000 bytes passes further down.
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"care","text":")" + std::string(1001, 'x') + R"("})"), bad);
  // 49152 spaces plus the two brackets make 49154 bytes, just over the size that passed above.
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"care","context":[)" + std::string(49152, ' ') + "]}"), bad);
  // A body that is not valid JSON gets the same message as the other malformed requests.
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":)"), bad);
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"care"})", "text/plain"),
            err(400, "bad_request", "Content-Type must be application/json"));
  // An empty request list confirms that none of the refused calls reached the model.
  EXPECT_EQ(text(h.Requests()), "[]");
  // A text of exactly 1000 bytes passes; a reply without an object is unreadable.
  ASSERT_TRUE(h.llm->Script(R"([{"text":"I cannot help with that."}])").ok());
  // This request passes validation and reaches the model; only the object-less reply turns it into
  // 502 unreadable.
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"stays","text":")" + std::string(1000, 'x') + R"("})"),
            err(502, "unreadable", "the model's answer could not be read; try again"));
  // Switching "suggest" off switches the route off.
  ASSERT_TRUE(h.Send("PUT", "/api/v1/intelligence/ai", h.Settings(R"(,"off":["suggest"])")).ends_with(" 200"));
  // Only the 409 status and the start of the error body are compared.
  EXPECT_EQ(h.Post("/api/v1/assist", R"({"topic":"care"})").substr(0, 16), "409 {\"error\":{\"c");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevAiLayout, ProposalsAreCheckedLikeASavedPage) {
  LabHub h;
  ASSERT_TRUE(h.Start());
  // A two-card page is saved first, so the reply's previous page can be checked against it.
  ASSERT_EQ(send(*h.hub, "PUT", "/api/v1/dashboard", R"({"cards":[{"type":"greeting"},{"type":"energy"}]})")
                .substr(0, 3),
            "200");
  // Wraps a card list into a one-reply script with a JSON body.
  auto reply = [](const std::string& cards) { return R"([{"json":{"cards":)" + cards + "}}]"; };
  // A title of 60 characters is accepted, while 61 characters are refused in the cases below.
  ASSERT_TRUE(h.llm->Script(reply(R"([{"type":"cameras"},{"type":"greeting","title":")" + std::string(60, 't') +
                                  R"("}])"))
                  .ok());
  const std::string got = h.Post("/api/v1/ai/layout", R"({"text":"cameras first, no energy","lang":"en"})");
  // substr(4) drops the three-digit status and its space. If the status is not 200, the check
  // fails and got is printed.
  EXPECT_EQ(pyCheck(got.substr(4), R"PY(
assert d['dashboard'] == {'cards': [{'type': 'cameras'}, {'type': 'greeting', 'title': 't' * 60}]}, d
assert [c['type'] for c in d['previous']['dashboard']['cards']] == ['greeting', 'energy'], d['previous']
assert d['model'] == 'm1'
)PY"),
            "ok\n")
      << got;
  // The user message has five lines, in the order shown, and the current page line includes the
  // saved energy card.
  EXPECT_EQ(pyCheck(text(h.Requests()), R"PY(
r = d[0]
assert r['json_mode'] and r['max_tokens'] == 1500, r
lines = r['user'].split('\n')
assert [l.split(': ')[0] for l in lines] == ['Wish', 'Current page', 'Rooms', 'Devices', 'Cameras'], lines
assert lines[0] == 'Wish: cameras first, no energy' and '"energy"' in lines[1], lines
assert r['system'].startswith("You arrange a smart home's home page."), r['system']
)PY"),
            "ok\n");

  std::string many = "[";
  // Builds 61 cards, one more than the 60 that a page may hold.
  for (int i = 0; i < 61; i++) many += std::string(i ? "," : "") + R"({"type":"greeting"})";
  // Each case pairs a scripted reply with the exact error that the hub must return for it.
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {reply(many + "]"), err(422, "no_layout", "at most 60 cards")},
      {reply(R"([{"type":"greeting"},{"type":"clock"}])"), err(422, "no_layout", "unknown card clock")},
      {reply(R"([{"type":"greeting","title":")" + std::string(61, 't') + R"("}])"),
       err(422, "no_layout", "card too large")},
      {reply("[]"), err(422, "no_layout", "the model gave no cards")},
      {R"([{"text":"no page today"}])", err(502, "model_error", "the model did not answer with JSON")},
  };
  for (const Case& c : cases) {
    // Each case rescripts the model before its request.
    ASSERT_TRUE(h.llm->Script(c.script).ok());
    EXPECT_EQ(h.Post("/api/v1/ai/layout", R"({"text":"tidy"})"), c.want) << c.script;
  }
  ASSERT_TRUE(h.llm->Reset().ok());
  // A blank wish is refused before the model is asked, which the empty request list after the
  // Reset confirms.
  EXPECT_EQ(h.Post("/api/v1/ai/layout", R"({"text":"   "})"), err(400, "bad_text", "say how you want the home page"));
  EXPECT_EQ(text(h.Requests()), "[]");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevAiCamera, PictureReachesTheModelOnlyWhereAllowed) {
  // A temporary directory holds the home file that the fake reads at start.
  base::TempDir tmp = *base::TempDir::Make("camera-");
  // The picture body begins with the PNG file signature and is followed by 120 bytes of 0x01. The
  // model must receive it byte for byte after the base64 round trip.
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string(120, '\x01');
  // The fake serves a base64-decoded PNG for the door camera and an HTML page for the yard camera.
  const std::string home =
      R"({"config":{"location_name":"Camera Home","version":"2024.5.1","time_zone":"UTC","language":"en"},)"
      R"("areas":[],"devices":[],"entities":[],"states":[)" +
      state("camera.door", "idle", R"({"friendly_name":"Door"})") + "," +
      state("camera.yard", "idle", R"({"friendly_name":"Yard"})") + R"(],"replies":{)"
      R"("GET /api/camera_proxy/camera.door":{"status":200,"body_base64":")" + base::Base64Encode(png) +
      R"(","content_type":"image/png"},)"
      R"("GET /api/camera_proxy/camera.yard":{"status":200,"body":"<html>login</html>","content_type":"text/html"}}})";
  ASSERT_TRUE(base::WriteFileDurable(tmp.Join("home.json"), home).ok());
  fakeha::FakeOptions fo;
  fo.home = tmp.Join("home.json");
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok());
  auto llm = fakellm::FakeLlm::Start();
  ASSERT_TRUE(llm.ok());
  // The hub reaches the fake through its WebSocket and REST addresses, and gets the access token
  // from the environment.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port()), "--ha-rest", (*fake)->BaseURL()},
             {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  // Waiting for the home name ensures that the cameras are loaded before any question is asked.
  ASSERT_EQ(awaitHomeName(hub, "Camera Home"), "Camera Home");
  // Saves the model settings with the given base URL. extra is spliced in before the closing brace
  // and must start with a comma.
  auto settings = [&](const std::string& url, const std::string& extra) {
    return send(hub, "PUT", "/api/v1/intelligence/ai",
                R"({"enabled":true,"provider":"openai","baseURL":")" + url + R"(","model":"m1")" + extra + "}");
  };
  ASSERT_EQ(settings((*llm)->URL() + "/v1", "").substr(0, 3), "200");

  ASSERT_TRUE((*llm)->Script(R"([{"text":"A parcel at the door."}])").ok());
  // The 600-character question reaches the model cut to 500 characters, followed by an ellipsis
  // and the answer instruction.
  const std::string question(600, 'q');
  const std::string seen =
      send(hub, "POST", "/api/v1/ai/camera", R"({"entity":"camera.door","lang":"en","question":")" + question + R"("})");
  EXPECT_EQ(pyCheck(seen.substr(4), R"PY(
import re
assert d['camera'] == 'camera.door' and d['seen'] == 'A parcel at the door.', d
assert re.fullmatch(r'\d\d:\d\d', d['at']), d
)PY"),
            "ok\n")
      << seen;
  // The camera request asks for no JSON format. The picture goes as a data URL in the second
  // content part.
  EXPECT_EQ(pyCheck(text((*llm)->Log().value_or(base::Json())), R"PY(
import base64
body = d[0]['json']
assert body['max_tokens'] == 400 and 'response_format' not in body, body
parts = body['messages'][0]['content']
assert parts[0]['text'] == 'q' * 500 + '… Answer briefly in English.', parts[0]
url = parts[1]['image_url']['url']
assert url.startswith('data:image/png;base64,'), url[:40]
png = base64.b64decode(url.split(',', 1)[1])
assert png == b'\x89PNG\r\n\x1a\n' + b'\x01' * 120, png
)PY"),
            "ok\n");
  // A reply with an HTML content type is not taken as a picture.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ai/camera", R"({"entity":"camera.yard"})"),
            err(502, "model_error", "the camera did not give a picture"));
  EXPECT_EQ(send(hub, "POST", "/api/v1/ai/camera", R"({"entity":"light.x"})"),
            err(502, "model_error", "a camera id starts with camera."));
  // Only the 400 status and the start of the error body are compared.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ai/camera", "nope").substr(0, 20), R"(400 {"error":{"code")");

  // A hosted model measured without vision: the privacy rule answers first, then the
  // picture rule once pictures are allowed.
  ASSERT_EQ(settings("https://models.example.com/v1", R"(,"apiKey":"sk-x")").substr(0, 3), "200");
  const std::string file = hub.data + "/ai.json";
  // Reads the settings file back, falling back to an empty Json if it cannot be read or parsed.
  base::Json stored = base::ParseJson(base::ReadFile(file).value_or("")).value_or(base::Json());
  // Records measured capabilities for this model and URL with vision false, so the hub knows the
  // model cannot see without measuring it.
  stored.Set("caps", *base::ParseJson(R"({"model":"m1","baseURL":"https://models.example.com/v1","reply":true,)"
                                      R"("json":true,"tools":true,"vision":false,"latencyMs":1,)"
                                      R"("checkedAt":"2026-03-01T08:00:00Z"})"));
  ASSERT_TRUE(base::WriteFileDurable(file, base::ToJson(stored).value_or("")).ok());
  const std::string privacy =
      err(409, "privacy",
          "camera pictures are kept from hosted models; allow them on the Intelligence page or use a model at home");
  // The privacy rule is checked before the vision rule.
  EXPECT_EQ(send(hub, "POST", "/api/v1/ai/camera", R"({"entity":"camera.door"})"), privacy);
  // cloudCamera true allows pictures to go to hosted models, which lets the request reach the
  // vision check.
  stored.Set("privacy", *base::ParseJson(R"({"history":false,"logs":false,"cloudCamera":true})"));
  ASSERT_TRUE(base::WriteFileDurable(file, base::ToJson(stored).value_or("")).ok());
  EXPECT_EQ(send(hub, "POST", "/api/v1/ai/camera", R"({"entity":"camera.door"})"),
            err(409, "no_vision", "the chosen model cannot look at pictures"));
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevAiModels, ListsOneAddressWithTheRightKey) {
  LabHub h;
  // The stored settings include a key, so the fake model expects that key.
  ASSERT_TRUE(h.Start(R"(,"apiKey":"sk-stored")"));
  auto other = fakellm::FakeLlm::Start();
  ASSERT_TRUE(other.ok());
  const std::string stored = h.llm->URL() + "/v1";
  auto models = [&](const std::string& url, const std::string& key) {
    return h.Post("/api/v1/intelligence/ai/models", R"({"baseURL":")" + url + R"(","apiKey":")" + key + R"("})");
  };
  // Collects the Authorization header of each model-list request in order. A request without the
  // header records an empty string.
  auto auths = [](fakellm::FakeLlm& f) {
    std::vector<std::string> out;
    const base::Json log = f.Log().value_or(base::Json());
    for (const base::Json& e : log.items())
      if (e["path"].string_value() == "/api/tags") out.push_back(e["authorization"].string_value());
    return out;
  };
  // The stored address with a trailing slash still counts as the stored one. A key of only blanks
  // counts as no key, so the stored key is used.
  EXPECT_EQ(models(stored + "/", "  "), R"(200 {"ok":true,"models":["qwen2.5"]})");
  ASSERT_FALSE(auths(*h.llm).empty()) << h.Log();
  EXPECT_EQ(auths(*h.llm).back(), "Bearer sk-stored");
  // For a different address, an empty key sends no header and a given key is sent trimmed; the
  // stored key is never sent there.
  EXPECT_EQ(models((*other)->URL(), ""), R"(200 {"ok":true,"models":["qwen2.5"]})");
  EXPECT_EQ(models((*other)->URL(), " sk-given "), R"(200 {"ok":true,"models":["qwen2.5"]})");
  EXPECT_EQ(auths(**other), (std::vector<std::string>{"", "Bearer sk-given"}));

  // Server failures come back as ok false with the status line and the server's message.
  ASSERT_TRUE((*other)->Gets(R"({"/api/tags":{"status":401,"body":{"error":{"message":"bad key"}}},)"
                             R"("/v1/models":{"status":401,"body":{"error":{"message":"bad key"}}}})")
                  .ok());
  EXPECT_EQ(models((*other)->URL() + "/v1", ""), R"(200 {"ok":false,"error":"401 Unauthorized: bad key"})");
  // A 300-character error body is cut to 200 characters plus an ellipsis.
  ASSERT_TRUE((*other)->Gets(R"({"/v1/models":{"status":500,"body":")" + std::string(300, 'e') + R"("}})").ok());
  EXPECT_EQ(models((*other)->URL() + "/v1", ""),
            R"(200 {"ok":false,"error":"500 Internal Server Error: )" + std::string(200, 'e') + R"(…"})");
  // When /api/tags answers 404, the list comes from /v1/models, with each entry's id used as a
  // model name.
  ASSERT_TRUE((*other)->Gets(R"({"/api/tags":{"status":404,"body":{}},"/v1/models":{"body":{"data":[{"id":"a"},{"id":"b"}]}}})").ok());
  EXPECT_EQ(models((*other)->URL(), ""), R"(200 {"ok":true,"models":["a","b"]})");

  // Bad input.
  EXPECT_EQ(models("ftp://x/v1", ""),
            err(400, "bad_url", "the address must look like https://models.example.com/v1"));
  EXPECT_EQ(h.Post("/api/v1/intelligence/ai/models", "{").substr(0, 20), R"(400 {"error":{"code")");
  // A host containing a space or a slash is refused before any probe is made.
  EXPECT_EQ(h.Post("/api/v1/intelligence/ai/discover", R"({"host":"a b"})"),
            err(400, "bad_host", "give the computer's IP address or name, e.g. 192.168.1.20"));
  EXPECT_EQ(h.Post("/api/v1/intelligence/ai/discover", R"({"host":"x/y"})"),
            err(400, "bad_host", "give the computer's IP address or name, e.g. 192.168.1.20"));
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

// Discovery runs inside a private network namespace whose loopback also holds the
// container bridge's gateway, 172.17.0.1, so that every probe stays on this machine.
constexpr char kDiscoverChild[] = "TARVEL_DISCOVER_CHILD";

TEST(HubdevAiDiscover, FindsEachServerOnceWithinTheDeadline) {
  // Without the variable, the test re-runs itself inside a new network namespace. There, loopback
  // is brought up and given the gateway address as well, and only this test is selected. The
  // parent then checks the child's output.
  if (std::getenv(kDiscoverChild) == nullptr) {
    // The test is skipped when network namespaces cannot be created.
    if (std::string why = netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    char self[4096] = {0};
    // readlink does not write a terminating NUL. The zeroed buffer and the size minus one keep the
    // path terminated.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string out = output(std::string(kDiscoverChild) + "=1 unshare -n sh -c " +
                                   shellQuote("ip link set lo up && ip addr add 172.17.0.1/16 dev lo && exec " +
                                              shellQuote(self) +
                                              " --gtest_filter=HubdevAiDiscover.FindsEachServerOnceWithinTheDeadline") +
                                   " 2>&1");
    // A child failure shows up as a missing PASSED line, and the child's whole output is printed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    return;
  }
  // A server that answers 404 on /api/tags but lists models on /v1/models.
  const std::string lmList = R"({"/api/tags":{"status":404,"body":{}},"/v1/models":{"body":{"data":[{"id":"m1"}]}}})";
  // On a failed start, the lambda records the failure and returns null, which the combined assert
  // below catches.
  auto start = [](const std::string& host, const std::string& port) {
    auto f = fakellm::FakeLlm::Start({"--host", host, "--port", port});
    EXPECT_TRUE(f.ok()) << host << ":" << port << " " << (f.ok() ? "" : f.error().message());
    return f.ok() ? std::move(*f) : nullptr;
  };
  // Two servers on 11434 and two on 1234, each pair on different addresses, plus one on 8080 that
  // hangs.
  auto ollama = start("127.0.0.1", "11434");
  auto lm1 = start("127.0.0.1", "1234");
  auto lm2 = start("172.17.0.1", "1234");
  auto v6 = start("::1", "11434");
  auto hanging = start("127.0.0.1", "8080");
  ASSERT_TRUE(ollama && lm1 && lm2 && v6 && hanging);
  ASSERT_TRUE(lm1->Gets(lmList).ok() && lm2->Gets(lmList).ok());
  ASSERT_TRUE(v6->Tags(R"(["tiny"])").ok());
  // The 20-second delay is far beyond the 6.5-second bound, so discovery must give up on the
  // hanging server to finish in time.
  ASSERT_TRUE(hanging->Gets(R"({"/api/tags":{"delay_ms":20000},"/v1/models":{"delay_ms":20000}})").ok());
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());

  auto discover = [&](const std::string& body) {
    // Times the whole discovery request, including the hub's probes.
    const auto began = std::chrono::steady_clock::now();
    std::string got = send(hub, "POST", "/api/v1/intelligence/ai/discover", body);
    return std::make_pair(got, std::chrono::steady_clock::now() - began);
  };
  // An empty body scans the default hosts. Exactly one entry of each kind is expected, so the two
  // servers on 1234 yield a single lmstudio entry, and the hanging server adds none.
  auto [found, took] = discover("{}");
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_EQ(pyCheck(found.substr(4), R"PY(
kinds = sorted(f['kind'] for f in d['found'])
assert kinds == ['lmstudio', 'ollama'], d
by = {f['kind']: f for f in d['found']}
assert by['ollama'] == {'baseURL': 'http://127.0.0.1:11434/v1', 'kind': 'ollama', 'models': ['qwen2.5']}, by
assert by['lmstudio']['baseURL'] in ('http://127.0.0.1:1234/v1', 'http://172.17.0.1:1234/v1'), by
assert by['lmstudio']['models'] == ['m1'] and d['deployment'] == 'home', d
)PY"),
            "ok\n")
      << found;

  // Naming the host probes it directly, and the IPv6 address appears in brackets in the base URL.
  std::tie(found, took) = discover(R"({"host":"::1"})");
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_EQ(pyCheck(found.substr(4), R"PY(
urls = [f['baseURL'] for f in d['found']]
assert 'http://[::1]:11434/v1' in urls, d
assert {'baseURL': 'http://[::1]:11434/v1', 'kind': 'ollama', 'models': ['tiny']} in d['found'], d
)PY"),
            "ok\n")
      << found;
  // Stops the hub; its reply to the quit command must be "ok".
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
