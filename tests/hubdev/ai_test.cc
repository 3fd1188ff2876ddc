// The language-model connection on hubdev: the owner saves the settings and the key,
// tries the fake model (tests/fakellm), runs the check-up and reads the audit; the
// intelligence service reads the endpoint with its token; a python fixture plugin
// offers a model server through the Plugin API.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "fake_llm.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The token the hub is started with as --intel-token; runtime() sends it as a bearer token, and
// the runtime endpoint answers to it but refuses the owner's own requests.
constexpr const char kIntelToken[] = "intel-secret-token";

// Every reply comes back as "<body> <status>", because -w appends a space and the status code. The
// body's trailing newline stays before that space, which is why the expected strings end in "\n
// 200". The -d argument is added only for a non-empty body, so the check-up POST sends none.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  return hub.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                  (body.empty() ? "" : "-d " + shellQuote(body) + " ") + shellQuote(hub.url + path));
}

// Cuts at the last space only, so spaces inside the JSON survive: "{...}\n 409" becomes "{...}\n".
std::string body(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

std::string settingsBody(int port, const std::string& extra = "") {
  return R"({"enabled":true,"provider":"local","baseURL":" http://127.0.0.1:)" + std::to_string(port) +
         R"(/v1/ ","model":"m1","apiKey":" sk-t ")" + extra + "}";
}

// Goes through plain curl rather than hub.Curl, so only the bearer token identifies the caller.
// With no -w, the output is the body alone.
std::string runtime(Hubdev& hub) {
  return output("curl -s -H " + shellQuote(std::string("Authorization: Bearer ") + kIntelToken) + " " +
                shellQuote(hub.url + "/api/v1/intelligence/ai/runtime"));
}

// The steps share one hub and one model server and depend on their order: check-up with nothing
// saved, save, plain test, refused key, four-probe check-up, runtime reads, then a moved address
// that loses the key.
TEST(HubdevAI, SettingsTestCheckupAuditAndRuntime) {
  auto fake = fakellm::FakeLlm::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  fakellm::FakeLlm& llm = **fake;
  // The hub gets the intel token here, so runtime() can authenticate later.
  Hubdev hub({"--data", "DATA", "--intel-token", kIntelToken});
  ASSERT_TRUE(hub.Serving());
  const std::string port = std::to_string(llm.port());

  // With AI off the check-up has no model.
  EXPECT_EQ(send(hub, "POST", "/api/v1/intelligence/ai/checkup"),
            R"({"error":{"code":"no_model","message":"connect a language model on the Intelligence page first"}})" "\n 409");

  // The saved settings echo the trimmed URL without its slash. They report hasKey instead of the
  // key, have every privacy flag off, and mark the endpoint local.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/intelligence/ai", settingsBody(llm.port())),
            R"({"settings":{"enabled":true,"provider":"local","baseURL":"http://127.0.0.1:)" + port +
                R"(/v1","model":"m1","hasKey":true,"privacy":{"history":false,"logs":false,"cloudCamera":false},"local":true}})"
                "\n 200");
  // The key is stored trimmed, with one trailing newline, in a file of its own.
  EXPECT_EQ(base::ReadFile(hub.data + "/ai_key").value_or(""), "sk-t\n");
  struct stat st {};
  ASSERT_EQ(::stat((hub.data + "/ai_key").c_str(), &st), 0);
  // Masked with 0777, the mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The settings file must never contain the key itself.
  EXPECT_EQ(base::ReadFile(hub.data + "/ai.json").value_or("").find("sk-t"), std::string::npos);

  // The test: one plain call, not audited.
  std::string tested = send(hub, "POST", "/api/v1/intelligence/ai/test", settingsBody(llm.port()));
  // The reply's keys must be exactly ok, ms and reply, in that order. ok must be true, reply the
  // model's "OK", and ms an integer.
  EXPECT_EQ(pyCheck(body(tested), "assert list(d) == ['ok', 'ms', 'reply'], d\n"
                                  "assert d['ok'] is True and d['reply'] == 'OK' and isinstance(d['ms'], int), d"),
            "ok\n")
      << tested;
  // The model server's log shows what the hub really sent.
  base::Result<base::Json> log = llm.Log();
  ASSERT_TRUE(log.ok());
  // Exactly one request, so the test call makes a single call with no retry and no extra probe.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["path"].string_value(), "/v1/chat/completions");
  // The stored key goes out as an OpenAI-style bearer header.
  EXPECT_EQ((*log)[0]["authorization"].string_value(), "Bearer sk-t");
  // The test call uses max_tokens 16 and temperature 0, and sends one fixed user message.
  EXPECT_EQ((*log)[0]["body"].string_value(),
            R"({"model":"m1","max_tokens":16,"temperature":0,"messages":[{"role":"user","content":"Reply with the single word OK."}]})");
  // A test call leaves the audit empty.
  EXPECT_EQ(hub.GetJSON("/api/v1/intelligence/ai/audit")["entries"].size(), 0u);

  // A model that refuses the key.
  ASSERT_TRUE(llm.Script(R"([{"status":401,"body":{"error":{"message":"bad key"}}}])").ok());
  // The scripted 401 still yields HTTP 200. The failure shows as ok false, with the status line
  // and the model's own message joined by a colon.
  EXPECT_EQ(send(hub, "POST", "/api/v1/intelligence/ai/test", settingsBody(llm.port())),
            R"({"ok":false,"error":"401 Unauthorized: bad key"})" "\n 200");

  // The check-up: four probes answered after 100 to 400 ms.
  ASSERT_TRUE(llm.Reset().ok());
  // One scripted answer per probe, in probe order: a plain reply, a JSON object, a tool call, and
  // the colour answer to the picture. Each answer is delayed by a further 100 ms.
  ASSERT_TRUE(llm.Script(R"([{"delay_ms":100,"text":"OK"},{"delay_ms":200,"text":"{\"ok\": true, \"n\": 3}"},)"
                         R"({"delay_ms":300,"tool_calls":[{"name":"get_room_temperature","arguments":{"room":"bedroom"}}]},)"
                         R"({"delay_ms":400,"text":"Red."}])")
                  .ok());
  // The check-up takes no body; it uses the settings saved above.
  std::string checked = send(hub, "POST", "/api/v1/intelligence/ai/checkup");
  // All four capabilities must be found, and no errors may be recorded. latencyMs must fall
  // between 280 and 3000 ms.
  EXPECT_EQ(pyCheck(body(checked), "c = d['caps']\n"
                                   "assert c['model'] == 'm1' and c['baseURL'] == 'http://127.0.0.1:" + port + "/v1', c\n"
                                   "assert c['reply'] and c['json'] and c['tools'] and c['vision'], c\n"
                                   "assert 280 <= c['latencyMs'] < 3000, c\n"
                                   "assert 'errors' not in c and c['checkedAt'], c"),
            "ok\n")
      << checked;
  // The capabilities are saved into the settings. This hub also reports available false and
  // deployment "home".
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/intelligence/ai")),
                    "assert d['settings']['caps']['tools'] is True, d\n"
                    "assert d['available'] is False and d['deployment'] == 'home', d"),
            "ok\n");
  // The picture probe sent a 16 x 16 PNG whose every pixel is (224, 32, 32).
  log = llm.Log();
  ASSERT_TRUE(log.ok());
  // Four requests, one per probe.
  ASSERT_EQ(log->size(), 4u);
  // Each probe uses its own max_tokens (20, 40, 120, 20) and temperature 0.2; the JSON probe also
  // asks for json_object format. The picture is decoded as a PNG: 16x16, bit depth 8, colour type
  // 2. The IDAT chunks are joined, stepping 12 + n bytes per chunk (length, type, data, CRC), then
  // inflated. Each of the 16 rows is 49 bytes: a zero filter byte plus 16 pixels of 3 bytes.
  EXPECT_EQ(pyCheck(*base::ToJson(*log), R"PY(
import base64, struct, zlib
bodies = [r['json'] for r in d]
assert [b['max_tokens'] for b in bodies] == [20, 40, 120, 20], bodies
assert bodies[1]['response_format'] == {'type': 'json_object'}
assert bodies[2]['tools'][0]['function']['name'] == 'get_room_temperature'
assert all(b['temperature'] == 0.2 for b in bodies)
url = bodies[3]['messages'][0]['content'][1]['image_url']['url']
assert url.startswith('data:image/png;base64,'), url
png = base64.b64decode(url.split(',', 1)[1])
assert png[:8] == b'\x89PNG\r\n\x1a\n'
w, h, depth, kind = struct.unpack('>IIBB', png[16:26])
assert (w, h, depth, kind) == (16, 16, 8, 2)
at, idat = 8, b''
while at < len(png):
    n, = struct.unpack('>I', png[at:at + 4])
    if png[at + 4:at + 8] == b'IDAT': idat += png[at + 8:at + 8 + n]
    at += 12 + n
raw = zlib.decompress(idat)
rows = [raw[r * 49:(r + 1) * 49] for r in range(16)]
assert all(row[0] == 0 and row[1:] == bytes([224, 32, 32]) * 16 for row in rows)
)PY"),
            "ok\n");
  std::string audit = hub.Curl(shellQuote(hub.url + "/api/v1/intelligence/ai/audit"));
  // The audit holds four check-up entries by admin, newest first: e[0], the picture probe, has the
  // latest time. Only the tool probe lists tools, and the key appears nowhere. Both the day and
  // the month counters show 4 requests and 0 tokens.
  EXPECT_EQ(pyCheck(audit, "e = d['entries']\n"
                           "assert len(e) == 4 and all(x['feature'] == 'checkup' and x['user'] == 'admin' for x in e), e\n"
                           "assert [x.get('tools') for x in e] == [None, ['get_room_temperature'], None, None], e\n"
                           "assert '[picture]' in e[0]['sent'] and e[0]['reply'] == 'Red.', e\n"
                           "assert e[0]['at'] > e[3]['at'], e\n"
                           "assert 'sk-t' not in json.dumps(d)\n"
                           "assert d['today'] == {'requests': 4, 'tokens': 0}, d\n"
                           "assert d['month'] == d['today'], d"),
            "ok\n")
      << audit;

  // The intelligence service reads the endpoint and key; the owner may not.
  EXPECT_EQ(runtime(hub), R"({"configured":true,"enabled":true,"provider":"local","baseURL":"http://127.0.0.1:)" + port +
                              R"(/v1","model":"m1","apiKey":"sk-t"})" "\n");
  // Sent through the hub's own session, the same path answers 403.
  EXPECT_EQ(send(hub, "GET", "/api/v1/intelligence/ai/runtime"),
            R"({"error":{"code":"forbidden","message":"only Tarvel Intelligence reads this"}})" "\n 403");
  // These settings turn voice off and send no apiKey.
  std::string off = R"({"enabled":true,"provider":"local","baseURL":"http://127.0.0.1:)" + port +
                    R"(/v1","model":"m1","off":["voice"]})";
  // Only the status is checked here.
  ASSERT_TRUE(send(hub, "PUT", "/api/v1/intelligence/ai", off).ends_with(" 200"));
  // After that save, runtime reports enabled false and has no apiKey field.
  EXPECT_EQ(runtime(hub), R"({"configured":true,"enabled":false,"provider":"local","baseURL":"http://127.0.0.1:)" + port +
                              R"(/v1","model":"m1"})" "\n");

  // A new address without a new key drops the key; a key never follows the address.
  std::string moved = R"({"enabled":true,"provider":"local","baseURL":"http://127.0.0.1:1/v1","model":"m1"})";
  // Moving to port 1 without a key clears hasKey and also drops the saved capabilities.
  EXPECT_EQ(pyCheck(body(send(hub, "PUT", "/api/v1/intelligence/ai", moved)),
                    "assert d['settings']['hasKey'] is False and 'caps' not in d['settings'], d"),
            "ok\n");
  // The key file itself is deleted.
  EXPECT_FALSE(base::Exists(hub.data + "/ai_key"));
  // Nothing answers there: only the reply probe is tried.
  EXPECT_EQ(pyCheck(body(send(hub, "POST", "/api/v1/intelligence/ai/checkup")),
                    "c = d['caps']\n"
                    "assert len(c['errors']) == 1 and c['errors'][0].startswith('reply: the model did not answer: '), c\n"
                    "assert not (c['reply'] or c['json'] or c['tools'] or c['vision']) and c['latencyMs'] == 0, c"),
            "ok\n");
}

// Every invalid PUT must answer 400 invalid_settings with its own message and leave nothing saved.
TEST(HubdevAI, BadSettings) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // put adds the comma after "model", so fields must not begin with one.
  auto put = [](const std::string& fields) { return R"({"enabled":true,"model":"m1",)" + fields + "}"; };
  // One message covers the wrong scheme, credentials in the URL, a fragment and an over-long
  // address.
  const std::string address = "the address must look like https://models.example.com/v1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {put(R"("baseURL":"ftp://gpu-box/v1")"), address},
      {put(R"("baseURL":"http://me:pw@gpu-box/v1")"), address},
      {put(R"("baseURL":"http://gpu-box/v1#top")"), address},
      {put(R"("baseURL":"http://gpu-box/)" + std::string(301 - 15, 'p') + "\""), address},
      {put(R"("baseURL":"http://gpu-box/v1","provider":")" + std::string(21, 'p') + "\""), "unknown provider"},
      {R"({"enabled":true,"baseURL":"http://gpu-box/v1","model":""})", "choose a model (at most 100 characters)"},
      {put(R"("baseURL":"http://gpu-box/v1","apiKey":"a b")"), "that does not look like an API key"},
      {put(R"("baseURL":"http://gpu-box/v1","off":["Ask"])"), "unknown AI feature Ask"},
  };
  // The request is streamed alongside any failure, so it is clear which case broke.
  for (const auto& [request, message] : cases)
    EXPECT_EQ(send(hub, "PUT", "/api/v1/intelligence/ai", request),
              R"({"error":{"code":"invalid_settings","message":")" + message + "\"}}\n 400")
        << request;
  // Body text that is not JSON is refused too.
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/intelligence/ai", "[").ends_with(" 400"));
  // No settings file exists after all these refusals.
  EXPECT_FALSE(base::Exists(hub.data + "/ai.json"));
  // The settings still read as disabled.
  EXPECT_EQ(hub.GetJSON("/api/v1/intelligence/ai")["settings"]["enabled"], base::Json(false));
}

TEST(HubdevAI, PluginsOfferModels) {
  constexpr const char kID[] = "demo.fixture.gpu";
  PyPacker packer;
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  packer.Enroll(hub);
  // The manifest asks only for ai.provider.offer, and the install must answer 200.
  ASSERT_TRUE(hub.InstallPackage(packer.Pack(kID, pyManifest(kID, R"(["ai.provider.offer"])"))).ends_with(" 200"));
  // Plugin steps run in the installed plugin's work directory.
  PySteps plugin(hub.data + "/plugins/work/" + kID);
  // Runs one ai.provider.offer call and returns its answer as "<status> <json>". Any run without
  // exactly one answer yields "(no answer)", which matches no expectation.
  auto offer = [&](const std::string& providers) {
    base::Json got = plugin.Run("[" + pyCall(R"({"op":"ai.provider.offer","args":{"providers":)" + providers + "}}") + "]");
    return got.size() == 1 ? pyAnswer(got[0]) : std::string("(no answer)");
  };
  // Shared refusal for a wrong kind or an address off the home network.
  const std::string refused =
      R"(400 {"error":{"code":"bad_request","message":"providers are ollama or openai servers on the home network"}})";

  // A fractional context of 8192.7 is accepted; the listing shows 8192.
  EXPECT_EQ(offer(R"([{"name":"GPU box","kind":"ollama","url":"http://gpu-box:11434","models":[{"name":"qwen","context":8192.7}]}])"),
            R"(200 {"result":{"ok":true,"offered":1}})");
  // The prefix stops at the opening quote of "at", so the time value is never compared.
  // rfind(listed, 0) == 0 tests for that prefix.
  const std::string listed = R"({"providers":[{"plugin":"demo.fixture.gpu","name":"GPU box","kind":"ollama",)"
                             R"("url":"http://gpu-box:11434","models":[{"name":"qwen","context":8192}],"at":")";
  EXPECT_EQ(send(hub, "GET", "/api/v1/intelligence/ai/offered").rfind(listed, 0), 0u);
  // "Ollama" with a capital letter is refused, so kind is matched case by case.
  EXPECT_EQ(offer(R"([{"name":"GPU box","kind":"Ollama","url":"http://gpu-box:11434"}])"), refused);
  // An address outside the home network is refused even with a valid kind.
  EXPECT_EQ(offer(R"([{"name":"GPU box","kind":"ollama","url":"http://203.0.113.5:11434"}])"), refused);
  // Refused offers leave the earlier listing as it was.
  EXPECT_EQ(send(hub, "GET", "/api/v1/intelligence/ai/offered").rfind(listed, 0), 0u);

  std::string twelve = "[";
  for (int i = 0; i < 12; ++i)
    twelve += std::string(i ? "," : "") + R"({"name":"box )" + std::to_string(i) +
              R"(","kind":"openai","url":"http://192.168.1.)" + std::to_string(i + 1) + R"(:8000/v1"})";
  // The hub accepts only 10 of the 12 and reports offered 10.
  EXPECT_EQ(offer(twelve + "]"), R"(200 {"result":{"ok":true,"offered":10}})");
  // The listing then holds 10 providers.
  EXPECT_EQ(hub.GetJSON("/api/v1/intelligence/ai/offered")["providers"].size(), 10u);

  EXPECT_TRUE(send(hub, "POST", std::string("/api/v1/store/installed/") + kID + "/stop", "{}").ends_with(" 200"));
  // Stopping the plugin empties the list.
  EXPECT_EQ(send(hub, "GET", "/api/v1/intelligence/ai/offered"), "{\"providers\":[]}\n 200");
}

}  // namespace
}  // namespace tarvel
