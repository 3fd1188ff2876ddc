// The Home Assistant Cloud account on hubdev against the fake Home Assistant of
// tests/fakeha, whose cloud commands and REST paths answer from testdata/remote_ha.json:
// what the owner sees, what reaches Home Assistant (read from the fake's log), how its
// refusals come back, and that no password reaches the hub's log.
#include <gtest/gtest.h>

#include <string>

#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Runs curl through the hub's client with the given method, a JSON content type and the body sent
// byte for byte. The -w option appends a space and the HTTP status, so each result reads like
// "{\"ok\":true}\n 200" and the expectations compare body and status as one string.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body) {
  return hub.Curl("-X " + method + " -w ' %{http_code}' -H 'Content-Type: application/json' --data-binary " +
                  shellQuote(body) + " " + shellQuote(hub.url + path));
}

TEST(HubdevRemoteCloud, StatusStepsAndRefusals) {
  fakeha::FakeOptions fo;
  fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/remote_ha.json";
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // The hub reaches the fake Home Assistant through its WebSocket port and the token handed over
  // in the environment. The "DATA" argument is passed to --data as it stands.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())},
             {"HUBDEV_HA_TOKEN=" + (*fake)->token(), "TARVEL_LAB_LOG=1"});
  ASSERT_TRUE(hub.Serving());
  // Every cloud request below needs a hub that has already read the fake home, so the test stops
  // here unless the home name from remote_ha.json comes back.
  ASSERT_EQ(awaitHomeName(hub, "Remote Home"), "Remote Home");
  const std::string base = (*fake)->BaseURL();

  // One GET combines account fields and subscription fields (plan, renews, provider). The log
  // check further down expects cloud/status followed by cloud/subscription, both caused by this
  // request.
  EXPECT_EQ(hub.Curl(shellQuote(hub.url + "/api/v1/remote")),
            R"({"available":true,"loggedIn":true,"email":"owner@fake.test","connected":true,"remoteEnabled":true,)"
            R"("remoteConnected":false,"alexa":false,"google":true,"url":"https://abc.cloud.fake.test",)"
            R"("plan":"Monthly","renews":"2027-01-01","provider":"Fake"})" "\n");

  // A code wins over a password; the address is sent trimmed, and the remote link is
  // connected after signing in.
  EXPECT_EQ(send(hub, "POST", "/api/v1/remote/login",
                 R"({"email":" owner@fake.test ","password":"s3cret-passw0rd","code":" 123456 "})"),
            "{\"ok\":true}\n 200");
  // Eight characters is the shortest password accepted; the seven-character case below is refused.
  EXPECT_EQ(send(hub, "POST", "/api/v1/remote/register", R"({"email":"new@fake.test","password":"8-chars!"})"),
            "{\"ok\":true}\n 200");
  // Rows of path under /api/v1/remote/, request body, and expected body plus status. In the log
  // check, the 400 rows (bad address, weak password) send nothing to Home Assistant, while the 422
  // rows do reach it and its refusal is passed back. A reply that is not an object comes back as
  // cloud_error carrying the raw text.
  const struct {
    std::string path, body, reply;
  } refused[] = {
      {"login", R"({"email":"A <a@b.test>","password":"x"})",
       R"({"error":{"code":"bad_email","message":"type a valid e-mail address"}})" "\n 400"},
      {"register", R"({"email":"new@fake.test","password":"7-chars"})",
       R"({"error":{"code":"weak_password","message":"the password needs at least 8 characters"}})" "\n 400"},
      {"resend", R"({"email":"new@fake.test"})",
       R"({"error":{"code":"usernotconfirmed","message":"Confirm your e-mail address first"}})" "\n 422"},
      {"forgot", R"({"email":"new@fake.test"})",
       R"({"error":{"code":"cloud_error","message":"[\"not\", \"an\", \"object\"]"}})" "\n 422"},
  };
  // The path is streamed into the failure message so a broken row can be found.
  for (const auto& c : refused) EXPECT_EQ(send(hub, "POST", "/api/v1/remote/" + c.path, c.body), c.reply) << c.path;
  // For a body that does not parse, only the error code prefix and the 400 status are pinned; the
  // message text is left free.
  const std::string notJSON = send(hub, "POST", "/api/v1/remote/login", "{not json");
  EXPECT_TRUE(notJSON.starts_with(R"({"error":{"code":"bad_request",)") && notJSON.ends_with(" 400")) << notJSON;

  // Turning remote access off echoes the new state. The log check expects this call to send
  // cloud/remote/disconnect, after the cloud/remote/connect sent at sign-in.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/remote/enabled", R"({"on":false})"), "{\"on\":false}\n 200");
  // The enabled route must refuse a body that is not JSON with 400 as well.
  const std::string undecodable = send(hub, "PUT", "/api/v1/remote/enabled", "{not json");
  EXPECT_TRUE(undecodable.ends_with(" 400")) << undecodable;
  EXPECT_EQ(send(hub, "POST", "/api/v1/remote/logout", "{}"), "{\"ok\":true}\n 200");

  // Python assertions over the fake's log: REST entries under POST /api/cloud/ with their bodies
  // decoded, then WebSocket commands whose type starts with "cloud/". Whole lists are compared, so
  // order and count matter. The login body holds the trimmed address and code and no password, so
  // a code replaces the password.
  EXPECT_EQ(pyCheck(output("curl -s " + shellQuote(base + "/fake/log")), R"PY(
rest = [(e["rest"], json.loads(e["body"]) if e.get("body") else None) for e in d if e.get("rest", "").startswith("POST /api/cloud/")]
assert rest == [("POST /api/cloud/login", {"email": "owner@fake.test", "code": "123456"}),
                ("POST /api/cloud/register", {"email": "new@fake.test", "password": "8-chars!"}),
                ("POST /api/cloud/resend_confirm", {"email": "new@fake.test"}),
                ("POST /api/cloud/forgot_password", {"email": "new@fake.test"}),
                ("POST /api/cloud/logout", {})], rest
ws = [e["ws"]["type"] for e in d if e.get("ws", {}).get("type", "").startswith("cloud/")]
assert ws == ["cloud/status", "cloud/subscription", "cloud/remote/connect", "cloud/remote/disconnect"], ws
)PY"),
            "ok\n");

  // Without an answer to the status command the view says why.
  EXPECT_EQ(output("curl -s -X POST -d " +
                   shellQuote(R"({"cloud/status":{"error":{"code":"unknown_command","message":"Unknown command."}}})") +
                   " " + shellQuote(base + "/fake/replies")),
            "{}");
  // Posting to /fake/replies (body answered "{}") makes cloud/status fail from here on. The view
  // then reports available false and a reason built as "code: message".
  EXPECT_EQ(hub.Curl(shellQuote(hub.url + "/api/v1/remote")),
            R"({"available":false,"reason":"unknown_command: Unknown command."})" "\n");

  // Stderr holds the hub's log. The first check shows cloud activity was logged at all, which
  // gives the two password absence checks meaning.
  const std::string log = hub.Stderr();
  EXPECT_NE(log.find("home assistant cloud"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-passw0rd"), std::string::npos);
  EXPECT_EQ(log.find("8-chars!"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
