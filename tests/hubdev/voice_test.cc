// Home Assistant's voice on hubdev: the Voice page's assistants over the fake Home
// Assistant's assist pipelines (tests/fakeha/fakevoice.py), the Ollama-compatible chat
// API spoken to by the npm package "ollama" (Ollama's own JavaScript client) with the
// fake model behind the assistant, and the voice agent switch through the fake's
// scripted Ollama integration.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "fake_llm.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The fake model's reply, installed by Start and checked in the chat outputs.
const char* kAnswer = "The kitchen lamp is on.";

// One lamp in the kitchen and the assist pipeline p1, which is preferred and uses piper for
// speech. The ollama timings make the fake's integration entry load after 2 s and its entity
// appear after 3 s.
std::string home() {
  return R"({
  "config": {"location_name": "Voice Home", "version": "2025.8.1", "time_zone": "UTC", "language": "en",
             "state": "RUNNING", "unit_system": {"temperature": "°C"}},
  "areas": [{"area_id": "kitchen", "name": "Kitchen", "floor_id": null}],
  "devices": [{"id": "dev-lamp", "name": "Kitchen lamp", "name_by_user": null, "area_id": "kitchen",
               "manufacturer": "Signify", "model": "LCT015", "entry_type": null, "config_entries": ["e1"],
               "disabled_by": null, "labels": [], "identifiers": [["hue", "lamp-1"]]}],
  "entities": [{"entity_id": "light.kitchen", "device_id": "dev-lamp", "area_id": null, "platform": "hue",
                "unique_id": "lamp-1", "original_name": "Kitchen lamp", "disabled_by": null, "hidden_by": null,
                "entity_category": null, "labels": []}],
  "states": [{"entity_id": "light.kitchen", "state": "on", "attributes": {"friendly_name": "Kitchen lamp"},
              "last_changed": "2025-05-01T08:00:00+00:00", "last_updated": "2025-05-01T08:00:00+00:00",
              "context": {"id": "c1", "parent_id": null, "user_id": null}}],
  "pipelines": [{"id": "p1", "name": "Home", "language": "en", "conversation_engine": "conversation.home_assistant",
                 "conversation_language": "en", "stt_engine": null, "stt_language": null, "tts_engine": "tts.piper",
                 "tts_language": "en", "tts_voice": "amy", "wake_word_entity": null, "wake_word_id": null,
                 "prefer_local_intents": false}],
  "preferred_pipeline": "p1",
  "tts": [{"engine_id": "tts.piper", "supported_languages": ["en"]}],
  "ollama": {"load_after_s": 2, "entity_after_s": 3}
})";
}

// TARVEL_NPM_CACHE takes precedence. Otherwise HOME is used, falling back to /root when it is
// unset.
std::string modulesDir() {
  if (const char* dir = std::getenv("TARVEL_NPM_CACHE")) return std::string(dir) + "/node_modules";
  const char* h = std::getenv("HOME");
  return std::string(h != nullptr ? h : "/root") + "/.cache/tarvel/npm/node_modules";
}

// "STATUS BODY" of a curl, the body without its final newline.
std::string statusBody(const std::string& out) {
  // The last space is the one -w added, since the status has none. For example, "{\"a\":1}\n 200"
  // becomes "200 {\"a\":1}". With no space, blank+1 wraps to 0 and the whole output comes back
  // after an empty body.
  const std::size_t blank = out.rfind(' ');
  std::string text = out.substr(0, blank == std::string::npos ? 0 : blank);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return out.substr(blank + 1) + " " + text;
}

// Members are destroyed in reverse order: the hub first, then the model, the fake Home Assistant
// and finally the temporary directory holding home.json.
struct VoiceHub {
  // Make's result is dereferenced unchecked.
  base::TempDir tmp = *base::TempDir::Make("voice-");
  std::unique_ptr<fakeha::FakeHomeAssistant> ha;
  std::unique_ptr<fakellm::FakeLlm> llm;
  std::unique_ptr<Hubdev> hub;

  // With Home Assistant (and the pairing store), or with the stand-in app of token.
  bool Start(bool withHA, const std::string& client = "") {
    auto model = fakellm::FakeLlm::Start();
    if (!model.ok()) return false;
    llm = std::move(*model);
    std::vector<std::string> args = {"--data", "DATA"};
    std::vector<std::string> env;
    // home.json lives in tmp; the fake reads it at start. The hub gets its WebSocket address on
    // the command line and its token through the environment.
    if (withHA) {
      const std::string path = tmp.Join("home.json");
      EXPECT_TRUE(base::WriteFileDurable(path, home()).ok());
      auto fake = fakeha::FakeHomeAssistant::Start({path});
      if (!fake.ok()) return false;
      ha = std::move(*fake);
      args.insert(args.end(), {"--ha-ws", haWebSocket(ha->port()), "--pairing"});
      env.push_back("HUBDEV_HA_TOKEN=" + ha->token());
    } else {
      args.insert(args.end(), {"--client", client + ":control"});
    }
    hub = std::make_unique<Hubdev>(std::move(args), std::move(env));
    if (!hub->Serving()) return false;
    // Waits until the hub has loaded the fake's location name, so later calls find Home Assistant
    // connected.
    if (withHA && awaitHomeName(*hub, "Voice Home") != "Voice Home") return false;
    // The AI is switched on first, then the rule that answers every request with kAnswer is
    // installed.
    return AI("").starts_with("200 ") &&
           llm->Rules(R"([{"reply":{"text":")" + std::string(kAnswer) + R"("}}])").ok();
  }
  // extra is spliced before the closing brace and must start with a comma.
  std::string AI(const std::string& extra) {
    return Send("PUT", "/api/v1/intelligence/ai",
                R"({"enabled":true,"provider":"local","baseURL":")" + llm->URL() + R"(/v1","model":"m1")" + extra + "}");
  }
  // As the administrator: "STATUS BODY".
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "") {
    // The body goes out byte-exact with --data-binary, only when given; the result is "STATUS
    // BODY" through statusBody.
    std::string args = "-X " + method + " -w ' %{http_code}' ";
    if (!body.empty()) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(body) + " ";
    return statusBody(hub->Curl(args + shellQuote(hub->url + path)));
  }
  // With a bearer token and optional curl arguments: "STATUS BODY".
  std::string Bearer(const std::string& token, const std::string& path, const std::string& more = "") {
    // Plain curl instead of the hub's helper, so only the given Authorization header is sent.
    // Requests are capped at 60 s.
    return statusBody(output("curl -s --max-time 60 -w ' %{http_code}' -H " +
                             shellQuote("Authorization: Bearer " + token) + " " + more + " " +
                             shellQuote(hub->url + path)));
  }
  base::Json Fake(const std::string& path) {
    // An unparseable reply yields an empty Json instead of failing.
    return base::ParseJson(output("curl -s " + shellQuote(ha->BaseURL() + path))).value_or(base::Json());
  }
  std::string FakeText(const std::string& path) { return base::ToJson(Fake(path)).value_or("null"); }
  void FakeReply(const std::string& replies) {
    // Scripts the fake's replies, keyed by "METHOD path". A null value under a key clears it, as
    // the last test shows.
    output("curl -s -X POST -d " + shellQuote(replies) + " " + shellQuote(ha->BaseURL() + "/fake/replies"));
  }
};

TEST(HubdevVoice, OllamasOwnClientTalksToTheAssistant) {
  VoiceHub h;
  ASSERT_TRUE(h.Start(false, "voice-app"));
  const std::string chat = "/api/v1/ollama/api/chat";
  const std::string json = "-H 'Content-Type: application/json' -X POST --data-binary ";

  const std::string modules = modulesDir();
  // Runs the npm client only when the package and node are there; otherwise ADD_FAILURE records a
  // failure and the raw checks below still run.
  if (std::filesystem::exists(modules + "/ollama/dist/index.mjs") && std::system("node --version >/dev/null 2>&1") == 0) {
    const std::string out = output("node " + shellQuote(std::string(TARVEL_HUBDEV_TESTDATA) + "/ollama_client.mjs") +
                                   " " + shellQuote(modules) + " " + shellQuote(h.hub->url + "/api/v1/ollama") +
                                   " voice-app 2>&1");
    // The output is wrapped as a JSON string, so python sees it as text. Expected: a MODELS and a
    // VERSION line, two streamed PART chunks sharing one created_at (the text, then an empty
    // closing chunk), and one WHOLE non-streamed answer.
    EXPECT_EQ(pyCheck(base::ToJson(base::Json(out)).value_or("null"), R"PY(
lines = d.splitlines()
assert lines[0] == 'MODELS tarvel:latest', lines
assert lines[1] == 'VERSION 0.12.0', lines
parts = [json.loads(l[5:]) for l in lines if l.startswith('PART ')]
assert len(parts) == 2, lines
assert parts[0]['done'] is False and parts[0]['content'] == 'The kitchen lamp is on.', parts
assert parts[1]['done'] is True and parts[1]['content'] == '', parts
assert parts[0]['created_at'] == parts[1]['created_at'], parts
assert all(p['model'] == 'tarvel:latest' for p in parts), parts
whole = [json.loads(l[6:]) for l in lines if l.startswith('WHOLE ')]
assert whole == [{'done': True, 'content': 'The kitchen lamp is on.', 'model': 'tarvel:latest'}], lines
)PY"),
              "ok\n");
  } else {
    ADD_FAILURE() << "the npm package ollama is not installed under " << modules << "; run scripts/install-deps";
  }

  // The framing of a streamed turn, and what the assistant heard.
  ASSERT_TRUE(h.llm->Reset().ok());
  ASSERT_TRUE(h.llm->Rules(R"([{"reply":{"text":"Yes."}}])").ok());
  // -i keeps the headers, so the ndjson Content-Type can be checked; the body starts after the
  // first blank line.
  const std::string streamed = output(
      "curl -s -i -H 'Authorization: Bearer voice-app' " + json +
      shellQuote(R"({"model":"x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"one"},)"
                 R"({"role":"assistant","content":"two"},{"role":"user","content":"three"}]})") +
      " " + shellQuote(h.hub->url + chat));
  EXPECT_NE(streamed.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << streamed;
  const std::string lines = streamed.substr(streamed.find("\r\n\r\n") + 4);
  // A streamed turn is two newline-terminated rows: the text, then a closing row with done_reason
  // and a positive total_duration, its keys in a fixed order.
  EXPECT_EQ(pyCheck(base::ToJson(base::Json(lines)).value_or("null"), R"PY(
rows = [json.loads(l) for l in d.split('\n')[:-1]]
assert d.endswith('\n') and len(rows) == 2, d
assert rows[0]['message'] == {'role': 'assistant', 'content': 'Yes.'} and rows[0]['done'] is False, rows
assert rows[1]['done_reason'] == 'stop' and rows[1]['total_duration'] > 0, rows
assert list(rows[1]) == ['model', 'created_at', 'message', 'done', 'done_reason', 'total_duration'], rows
)PY"),
            "ok\n");
  base::Result<base::Json> log = h.llm->Log();
  ASSERT_TRUE(log.ok());
  // The model got the hub's spoken-answer instruction as the first system message. The client's
  // own system message is not among the rest, which are the user and assistant turns in order.
  EXPECT_EQ(pyCheck(base::ToJson((*log)[0]["json"]).value_or("null"), R"PY(
msgs = d['messages']
assert msgs[0]['role'] == 'system' and 'answer in one or two short spoken sentences' in msgs[0]['content'], msgs[0]
assert [(m['role'], m['content']) for m in msgs[1:]] == [('user', 'one'), ('assistant', 'two'), ('user', 'three')], msgs
)PY"),
            "ok\n");

  // Refusals in Ollama's form; the permission check keeps the hub's own.
  struct Case {
    std::string more, want;
  };
  // No user turn last, a blank user turn, and a non-JSON Content-Type. Each is refused in Ollama's
  // flat error form.
  const Case cases[] = {
      {json + shellQuote(R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})"),
       R"(400 {"error":"nothing was said"})"},
      {json + shellQuote(R"({"messages":[{"role":"system","content":"x"},{"role":"user","content":"  "}]})"),
       R"(400 {"error":"nothing was said"})"},
      {"-H 'Content-Type: text/plain' -X POST --data-binary " + shellQuote(R"({"messages":[]})"),
       R"(400 {"error":"Content-Type must be application/json"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.Bearer("voice-app", chat, c.more), c.want) << c.more;
  // An unknown token fails the hub's own permission check and gets the hub's nested error form.
  EXPECT_EQ(h.Bearer("nobody", chat, json + "'{}'"),
            R"(401 {"error":{"code":"unauthenticated","message":"sign in first"}})");

  // Turning off the ask use of the AI makes the chat answer 503.
  ASSERT_TRUE(h.AI(R"(,"off":["ask"])").starts_with("200 "));
  EXPECT_EQ(h.Bearer("voice-app", chat, json + shellQuote(R"({"messages":[{"role":"user","content":"hi"}]})")),
            R"(503 {"error":"Tarvel's AI is off: connect a language model on the Intelligence page"})");
}

TEST(HubdevVoice, AssistantsOverHomeAssistantsPipelines) {
  VoiceHub h;
  ASSERT_TRUE(h.Start(true));

  const std::string got = h.Send("GET", "/api/v1/voice");
  ASSERT_TRUE(got.starts_with("200 ")) << got;
  // No speech-to-text engines; one device, not yet exposed, with its one entity.
  EXPECT_EQ(pyCheck(got.substr(4), R"PY(
assert d['stt'] == [] and d['tts'] == [{'engine_id': 'tts.piper', 'supported_languages': ['en']}], d
assert [a['id'] for a in d['assistants']] == ['p1'] and d['preferred'] == 'p1', d
assert d['agents'][0]['id'] == 'conversation.home_assistant', d
assert [(x['name'], x['room'], x['exposed'], x['entities']) for x in d['devices']] == [('Kitchen lamp', 'kitchen', False, ['light.kitchen'])], d
)PY"),
            "ok\n");

  // A new assistant with only a name and a language: all twelve fields go to Home
  // Assistant, the conversation settings filled in.
  const std::string made = h.Send("POST", "/api/v1/voice/assistants", R"({"name":" Küche  leise ","language":"de"})");
  // The name is trimmed and its inner run of spaces collapsed.
  EXPECT_EQ(made.substr(0, 4), "200 ") << made;
  const std::string created = h.FakeText("/fake/log");
  // The create command carries all twelve fields. The conversation language copies the language,
  // and every other field is null or false.
  EXPECT_EQ(pyCheck(created, R"PY(
cmd = [e['ws'] for e in d if 'ws' in e and e['ws']['type'] == 'assist_pipeline/pipeline/create'][0]
del cmd['id'], cmd['type']
assert cmd == {'name': 'Küche leise', 'language': 'de', 'conversation_engine': 'conversation.home_assistant',
               'conversation_language': 'de', 'stt_engine': None, 'stt_language': None, 'tts_engine': None,
               'tts_language': None, 'tts_voice': None, 'wake_word_entity': None, 'wake_word_id': None,
               'prefer_local_intents': False}, cmd
)PY"),
            "ok\n");
  // The fake names the new pipeline pipeline_1.
  EXPECT_EQ(pyCheck(made.substr(4), "assert d['assistant']['id'] == 'pipeline_1', d"), "ok\n");

  // An update with only the name and the language clears the other ten.
  EXPECT_TRUE(h.Send("PUT", "/api/v1/voice/assistants/p1", R"({"name":"Home","language":"en"})").starts_with("200 "));
  EXPECT_EQ(pyCheck(h.FakeText("/fake/voice"), R"PY(
p = [p for p in d['pipelines'] if p['id'] == 'p1'][0]
assert p['tts_engine'] is None and p['tts_voice'] is None and p['prefer_local_intents'] is False, p
)PY"),
            "ok\n");

  // The preferred pipeline is set in the fake as well.
  EXPECT_EQ(h.Send("POST", "/api/v1/voice/assistants/pipeline_1/preferred"), R"(200 {"preferred":"pipeline_1"})");
  EXPECT_EQ(h.Fake("/fake/voice")["preferred_pipeline"].string_value(), "pipeline_1");
  EXPECT_EQ(h.Send("DELETE", "/api/v1/voice/assistants/p1"), R"(200 {"deleted":true})");
  // The second delete passes Home Assistant's not_found through as a 502.
  EXPECT_EQ(h.Send("DELETE", "/api/v1/voice/assistants/p1"),
            R"(502 {"error":{"code":"backend_error","message":"not_found: Unable to find pipeline_id p1"}})");

  // Exposing the lamp to the voice assistant.
  const std::string lamp = h.hub->GetJSON("/api/v1/voice")["devices"][0]["id"].string_value();
  // The reply counts one entity exposed, the lamp's only entity.
  EXPECT_EQ(h.Send("PUT", "/api/v1/voice/expose", R"({"devices":[")" + lamp + R"("],"expose":true})"),
            R"(200 {"saved":true,"entities":1})");
  EXPECT_TRUE(h.hub->GetJSON("/api/v1/voice")["devices"][0]["exposed"].bool_value());

  // Trying a sentence goes to Home Assistant's conversation processing as it is.
  h.FakeReply(R"({"POST /api/conversation/process":{"status":200,"body":{"response":{"speech":{"plain":)"
              R"({"speech":"Turned on the light"}},"response_type":"action_done","data":{"success":)"
              R"([{"name":"Kitchen lamp","type":"entity","id":"light.kitchen"}],"targets":[],"failed":[]}}}}})");
  // The text is trimmed before it is sent, and targets lists the names of the successful targets.
  EXPECT_EQ(h.Send("POST", "/api/v1/voice/try", R"({"text":"  turn on the kitchen lamp ","language":"en"})"),
            R"(200 {"speech":"Turned on the light","type":"action_done","targets":["Kitchen lamp"]})");
  EXPECT_EQ(pyCheck(h.FakeText("/fake/log"), R"PY(
sent = [json.loads(e['body']) for e in d if e.get('rest') == 'POST /api/conversation/process']
assert sent == [{'text': 'turn on the kitchen lamp', 'language': 'en'}], sent
)PY"),
            "ok\n");

  // Bad input sends nothing.
  std::string many = R"({"expose":true,"devices":[)";
  // 501 ids, one past what the hub accepts.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"" + lamp + "\"";
  std::string chinese;
  // 301 characters but three times as many bytes, so the limit counts characters.
  for (int i = 0; i < 301; ++i) chinese += "灯";
  struct Case {
    std::string method, path, body, want;
  };
  // A 61-character name, an empty language, too many devices, an unknown device, and over-long
  // text. Each is refused before anything reaches Home Assistant.
  const Case cases[] = {
      {"POST", "/api/v1/voice/assistants", R"({"name":")" + std::string(61, 'n') + R"(","language":""})",
       R"(400 {"error":{"code":"bad_name","message":"a name needs 1 to 60 characters"}})"},
      {"POST", "/api/v1/voice/assistants", R"({"name":"Flur","language":""})",
       R"(400 {"error":{"code":"bad_language","message":"choose a language"}})"},
      {"PUT", "/api/v1/voice/expose", many + "]}", R"(400 {"error":{"code":"bad_request","message":"which devices?"}})"},
      {"PUT", "/api/v1/voice/expose", R"({"devices":["nope"],"expose":true})",
       R"(404 {"error":{"code":"not_found","message":"no such devices"}})"},
      {"POST", "/api/v1/voice/try", R"({"text":")" + chinese + R"("})",
       R"J(400 {"error":{"code":"bad_request","message":"say something (up to 300 characters)"}})J"},
  };
  // The fake's log length before and after shows that no refused request was forwarded.
  const std::size_t before = h.Fake("/fake/log").size();
  for (const Case& c : cases) EXPECT_EQ(h.Send(c.method, c.path, c.body), c.want) << c.path;
  EXPECT_EQ(h.Fake("/fake/log").size(), before);
}

TEST(HubdevVoice, OneSwitchMakesTheAssistantHomeAssistantsVoiceAgent) {
  VoiceHub h;
  ASSERT_TRUE(h.Start(true));
  const std::string agent = "/api/v1/voice/tarvel-agent";
  const std::string suggested = h.hub->url + "/api/v1/ollama";
  // While off, the route suggests the hub's own Ollama-compatible address.
  EXPECT_EQ(h.Send("GET", agent), R"(200 {"on":false,"suggestedUrl":")" + suggested + R"("})");
  EXPECT_EQ(h.Send("POST", agent, R"({"url":"ftp://x"})"),
            R"(400 {"error":{"code":"bad_url","message":"the address must start with http:// or https://"}})");

  // On: the integration's entry loads after 2 s and its agent's entity appears 3 s after
  // it was added.
  const std::string on = h.Send("POST", agent, "{}");
  ASSERT_TRUE(on.starts_with("200 ")) << on;
  // The fake's voice state gives the agent entity the switch created.
  const base::Json fake = h.Fake("/fake/voice");
  const std::string entity = fake["entries"][0]["entity"].string_value();
  EXPECT_EQ(on, R"(200 {"on":true,"entity":")" + entity + R"(","pipeline":"p1","url":")" + suggested + R"("})");
  // p1's conversation engine becomes the new entity with language '*', its voice and language
  // stay, and the entry got a tvc_ key and the hub's address.
  EXPECT_EQ(pyCheck(base::ToJson(fake).value_or("null"), R"PY(
p = [p for p in d['pipelines'] if p['id'] == 'p1'][0]
e = d['entries'][0]
assert p['conversation_engine'] == e['entity'] and p['conversation_language'] == '*', p
assert p['tts_voice'] == 'amy' and p['language'] == 'en', p
assert e['agent'] == {'name': '塔维 AI', 'model': 'tarvel:latest'}, e
assert e['url'].endswith('/api/v1/ollama') and e['api_key'].startswith('tvc_'), e
)PY"),
            "ok\n");
  const std::string file = h.hub->data + "/voice_agent.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The agent file, which stores the entry and the previous engine, is readable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = base::ReadFile(file).value_or("");
  EXPECT_TRUE(stored.starts_with("{\n  \"entryId\": \"entry_")) << stored;
  EXPECT_NE(stored.find("\"prevEngine\": \"conversation.home_assistant\""), std::string::npos) << stored;

  // Home Assistant's integration calls the chat with the key it got; the key opens
  // nothing else of the hub.
  const std::string key = fake["entries"][0]["api_key"].string_value();
  // The fake makes the chat call the way its Ollama integration would, with the key it was given.
  const std::string said =
      output("curl -s -X POST -d " + shellQuote(R"({"text":"Is the lamp on?"})") + " " +
             shellQuote(h.ha->BaseURL() + "/fake/ollama_chat"));
  EXPECT_EQ(pyCheck(said, R"PY(
assert d['status'] == 200, d
body = json.loads(d['body'])
assert body['message']['content'] == 'The kitchen lamp is on.' and body['model'] == 'tarvel:latest', body
)PY"),
            "ok\n");
  // The key opens the Ollama-compatible routes and nothing else.
  EXPECT_TRUE(h.Bearer(key, "/api/v1/ha/api/states").starts_with("401 "));
  EXPECT_TRUE(h.Bearer(key, "/api/v1/devices").starts_with("401 "));
  EXPECT_TRUE(h.Bearer(key, "/api/v1/ollama/api/tags").starts_with("200 "));

  // Switching on twice asks nothing of Home Assistant.
  const std::size_t calls = h.Fake("/fake/log").size();
  // A second switch-on is refused without a single call to the fake.
  EXPECT_EQ(h.Send("POST", agent, "{}"),
            R"(409 {"error":{"code":"already_on","message":"Tarvel's AI already answers the voice assistant"}})");
  EXPECT_EQ(h.Fake("/fake/log").size(), calls);

  // Off: the pipeline has its engine back, the entry is gone, the key and the file too.
  EXPECT_EQ(h.Send("DELETE", agent), R"(200 {"on":false})");
  // Switching off puts the previous engine and language back and removes the entry.
  EXPECT_EQ(pyCheck(h.FakeText("/fake/voice"), R"PY(
p = [p for p in d['pipelines'] if p['id'] == 'p1'][0]
assert p['conversation_engine'] == 'conversation.home_assistant' and p['conversation_language'] == 'en', p
assert d['entries'] == [], d
)PY"),
            "ok\n");
  // The key is revoked and the file removed; switching off again still answers 200.
  EXPECT_TRUE(h.Bearer(key, "/api/v1/ollama/api/tags").starts_with("401 "));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(h.Send("DELETE", agent), R"(200 {"on":false})");

  // Home Assistant stopping the setup: the paired client is revoked again.
  h.FakeReply(R"({"POST /api/config/config_entries/flow":{"status":200,"body":{"type":"abort","reason":"already_configured"}}})");
  // An aborted config flow fails the switch with Home Assistant's reason. The paired ha-voice
  // client is removed again and the switch stays off.
  EXPECT_EQ(h.Send("POST", agent, "{}"),
            R"(502 {"error":{"code":"setup_failed","message":"Home Assistant's Ollama integration: Home Assistant )"
            R"(stopped the setup: already_configured"}})");
  EXPECT_EQ(pyCheck(h.Send("GET", "/api/v1/clients").substr(4),
                    "assert [c for c in d['clients'] if c.get('platform') == 'ha-voice'] == [], d"),
            "ok\n");
  EXPECT_EQ(h.Send("GET", agent), R"(200 {"on":false,"suggestedUrl":")" + suggested + R"("})");

  // An engine the owner chose by hand meanwhile stays; the rest is undone all the same.
  h.FakeReply(R"({"POST /api/config/config_entries/flow":null})");
  // The null reply clears the scripted abort, so the switch works again.
  ASSERT_TRUE(h.Send("POST", agent, "{}").starts_with("200 "));
  // The owner picks another engine by hand while the agent is on.
  EXPECT_TRUE(h.Send("PUT", "/api/v1/voice/assistants/p1",
                     R"({"name":"Home","language":"en","conversation_engine":"conversation.other"})")
                  .starts_with("200 "));
  EXPECT_EQ(h.Send("DELETE", agent), R"(200 {"on":false})");
  // Switching off leaves the hand-chosen engine in place but still removes the entry and the file.
  EXPECT_EQ(pyCheck(h.FakeText("/fake/voice"), R"PY(
p = [p for p in d['pipelines'] if p['id'] == 'p1'][0]
assert p['conversation_engine'] == 'conversation.other', p
assert d['entries'] == [], d
)PY"),
            "ok\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tarvel
