// The owner commands against a fake hub: the requests they send (method, route, query,
// headers, body) and the exact lines they print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "owner/fake_server.h"

namespace tarvel::testing {
namespace {

using ::testing::HasSubstr;

// Authorization headers are expected to carry this as "Bearer tok-123".
constexpr const char* kToken = "tok-123";

class OwnerTest : public ::testing::Test {
 protected:
  Env env(const FakeServer& hub) const {
    // HOME points at a fresh temporary directory, so the tool reads and writes files only there,
    // and TARVEL_URL points at the given fake server.
    return {{"HOME", home_.path().string()}, {"TARVEL_TOKEN", kToken}, {"TARVEL_URL", hub.url()}};
  }
  TempDir home_;
};

TEST_F(OwnerTest, InstallLocalSendsPackageBytesWithQueryAndToken) {
  FakeServer hub(Routes().Add(
      "POST /api/v1/store/dev/install", 200,
      R"({"installed":{"id":"dev.me.demo","version":"1.2.0","state":"RUNNING","health":"ok"},"updated":true,)"
      R"("permissionChanges":{"addedRequired":["home.read","devices.control"],"removed":["net"]},"warning":"w1"})"));
  // The length 8 is given explicitly so the bytes after the NUL are kept.
  WriteFile(home_.path() / "a.tvx", std::string("PK\0\x01bytes", 8));
  auto o = RunTool({"install-local", (home_.path() / "a.tvx").string(), "--approve", "--force"}, env(hub));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Installing a local development package. You are responsible for using it in line with the laws "
            "and service terms that apply to you.\n"
            "updated dev.me.demo 1.2.0: RUNNING, health ok\n"
            "  new permissions approved: home.read, devices.control\n"
            "  permissions no longer used: net\n"
            "  note: w1\n");
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // --approve adds approve=1, and --force adds force=1 along with approveUpdate=1.
  EXPECT_EQ(reqs[0].path, "/api/v1/store/dev/install?approve=1&force=1&approveUpdate=1");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].body, std::string("PK\0\x01bytes", 8));

  // Neither flag: only approve=1.
  auto plain = RunTool({"install-local", (home_.path() / "a.tvx").string()}, env(hub));
  // The server's log keeps both calls, so the second install is entry 1.
  EXPECT_EQ(hub.Requests().at(1).path, "/api/v1/store/dev/install?approve=1");
}

// Each case gets its own server. A 428 escalation, a coded error, a plain-text 500 and a 200 whose
// install FAILED all exit with status 1.
TEST_F(OwnerTest, InstallLocalFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want_err;
  } cases[] = {
      {428,
       R"({"error":{"code":"permission_escalation","message":"m","permissions":["home.read","net"]}})",
       "error: the new version asks for more permissions: home.read, net\n"
       "  review them, then run again with --approve\n"},
      {400, R"({"error":{"code":"bad_package","message":"signature mismatch"}})",
       "error: bad_package: signature mismatch\n"},
      {500, "boom", "error: Tarvel answered 500: boom\n"},
      {200, R"({"installed":{"id":"x","version":"1","state":"FAILED","health":"bad"},"error":"health gate"})",
       "error: the update did not take: health gate\n"},
  };
  for (const auto& c : cases) {
    FakeServer hub(Routes().Add("POST /api/v1/store/dev/install", c.status, c.body));
    WriteFile(home_.path() / "a.tvx", "x");
    auto o = RunTool({"install-local", (home_.path() / "a.tvx").string()}, env(hub));
    EXPECT_EQ(o.status, 1) << c.body;
    EXPECT_EQ(o.err, c.want_err) << c.body;
  }
}

TEST_F(OwnerTest, SettingsSendsSortedJSONAndEscapesIds) {
  FakeServer hub(Routes()
                     .Add("PUT /api/v1/store/installed/dev.me%2Fdemo/settings", 200, "{}")
                     .Add("GET /api/v1/store/installed/dev.me%2Fdemo", 200,
                          R"({"settings":{"b":"<x>","a":1.50}})"));
  // level=12 appears twice and is sent once. Keys are sorted, and values are read as JSON where
  // they parse: 12 as a number, true as a bool, "x" as a string. den goes as a plain string, and
  // the slash in the id is sent as %2F.
  auto o = RunTool({"settings", "dev.me/demo", "on=true", "level=12", "name=den", "raw=\"x\"", "level=12"},
                   env(hub));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "saved; the plugin gets a settings message\n");
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/v1/store/installed/dev.me%2Fdemo/settings");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"level":12,"name":"den","on":true,"raw":"x"})");

  auto get = RunTool({"settings", "dev.me/demo"}, env(hub));
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "{\n  \"a\": 1.5,\n  \"b\": \"\\u003cx\\u003e\"\n}\n");
}

TEST_F(OwnerTest, ViewSkillAndCommandRequests) {
  FakeServer hub(Routes()
                     .Add("GET /api/v1/store/installed/p/views/main", 200, R"({"z":1,"a":[]})")
                     .Add("POST /api/v1/store/installed/p/skills/s%20one", 200, "not json")
                     .Add("POST /api/v1/store/installed/p/commands/c", 200, "{}"));
  auto view = RunTool({"view", "p", "--room", "living", "main", "--device", "lamp-1"}, env(hub));
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(view.out, "{\n  \"a\": [],\n  \"z\": 1\n}\n");
  auto skill = RunTool({"skill", "p", "s one"}, env(hub));
  EXPECT_EQ(skill.out, "not json\n");
  auto skill_args = RunTool({"skill", "p", "s one", R"({"n":2})"}, env(hub));
  auto command = RunTool({"command", "p", "c"}, env(hub));
  auto confirmed = RunTool({"command", "--confirm", "p", "c", R"({"x":"y"})"}, env(hub));

  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Query parameters are sorted, device before room, whatever order they were given in.
  EXPECT_EQ(reqs[0].path, "/api/v1/store/installed/p/views/main?device=lamp-1&room=living");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Skills and commands send args as {} when none are given. Commands also send confirm, which is
  // true only with --confirm. A reply that is not JSON is printed as is.
  EXPECT_EQ(reqs[1].body, R"({"args":{}})");
  EXPECT_EQ(reqs[2].body, R"({"args":{"n":2}})");
  EXPECT_EQ(reqs[3].body, R"({"args":{},"confirm":false})");
  EXPECT_EQ(reqs[4].body, R"({"args":{"x":"y"},"confirm":true})");
}

TEST_F(OwnerTest, TablesAndJSON) {
  FakeServer hub(
      Routes()
          .Add("GET /api/v1/store/installed", 200,
               R"({"safeMode":true,"plugins":[{"id":"dev.me.demo","version":"1.0.0","state":"RUNNING",)"
               R"("health":"ok","tier":"LOCAL_DEVELOPMENT"},{"id":"x","version":"2"}]})")
          .Add("GET /api/v1/store/perf", 200,
               R"({"ops":[{"op":"home.read","count":1000000,"p50Ms":1.234,"p95Ms":5,"p99Ms":9.999},)"
               R"({"op":"devices.act","count":3,"p50Ms":0.5,"p95Ms":0.75}]})")
          .Add("GET /api/v1/live/latency", 200,
               R"({"summary":{"traces":4,"segments":[{"from":"ha","to":"store","kind":"hub","p50Ms":1.5,"p95Ms":2.25}]}})")
          .Add("GET /api/v1/store/installed/p", 200, R"({"id":"p"})")
          .Add("GET /api/v1/store/installed/p/logs", 200, R"(["l1"])")
          .Add("GET /api/v1/store/installed/p/metrics", 200, "oops"));
  auto list = RunTool({"list"}, env(hub));
  EXPECT_EQ(list.status, 0) << list.err;
  // Fields that are missing print <nil> in the table.
  EXPECT_EQ(list.out,
            "plugin safe mode is on: only official plugins run\n"
            "dev.me.demo                              1.0.0      RUNNING    ok        LOCAL_DEVELOPMENT\n"
            "x                                        2          <nil>      <nil>     <nil>\n");
  auto list_json = RunTool({"list", "--json"}, env(hub));
  EXPECT_THAT(list_json.out, HasSubstr("{\n  \"plugins\": [\n    {\n      \"health\": \"ok\",\n"));

  auto perf = RunTool({"perf"}, env(hub));
  EXPECT_EQ(perf.status, 0) << perf.err;
  // A count of 1000000 prints as 1e+06, a p99 of 9.999 rounds to 10.00, and a missing p99 prints
  // as –.
  EXPECT_EQ(perf.out,
            "operation                      calls    p50 ms    p95 ms    p99 ms\n"
            "home.read                      1e+06      1.23      5.00     10.00\n"
            "devices.act                        3      0.50      0.75         –\n");

  auto latency = RunTool({"latency"}, env(hub));
  EXPECT_EQ(latency.status, 0) << latency.err;
  EXPECT_EQ(latency.out,
            "4 changes followed end to end\n\n"
            "from       to         whose        p50 ms    p95 ms\n"
            "ha         store      hub            1.50      2.25\n");

  auto status = RunTool({"status", "p"}, env(hub));
  EXPECT_EQ(status.status, 0) << status.err;
  // A metrics reply that is not JSON appears as null in the combined status object.
  EXPECT_EQ(status.out,
            "{\n  \"logs\": [\n    \"l1\"\n  ],\n  \"metrics\": null,\n  \"plugin\": {\n    \"id\": \"p\"\n  }\n}\n");
}

// Texts of the hub's replies come from plugins: the tables and lines print their control
// characters escaped (JSON output escapes them its own way), and so does an error.
TEST_F(OwnerTest, ControlCharactersInRepliesAreEscaped) {
  FakeServer hub(
      Routes()
          .Add("GET /api/v1/store/installed", 200,
               R"({"plugins":[{"id":"evil\u001b[2J","version":"1\n","state":"RUN\u009bNING","health":"ok",)"
               R"("tier":"LOCAL_DEVELOPMENT\r"}]})")
          .Add("GET /api/v1/store/installed/p", 200, R"({"id":"p\u001b[31m"})")
          .Add("GET /api/v1/store/installed/p/logs", 200, R"(["line\nforged"])")
          .Add("GET /api/v1/store/installed/p/metrics", 200, "{}")
          .Add("POST /api/v1/store/installed/p/start", 500, "boom\x1b[2J\nsecond line"));
  auto list = RunTool({"list"}, env(hub));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "evil\\x1b[2J                              1\\n        RUN\\u009bNING ok        LOCAL_DEVELOPMENT\\r\n");
  auto status = RunTool({"status", "p"}, env(hub));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n  \"logs\": [\n    \"line\\nforged\"\n  ],\n  \"metrics\": {},\n  \"plugin\": {\n    \"id\": "
            "\"p\\u001b[31m\"\n  }\n}\n");
  auto start = RunTool({"start", "p"}, env(hub));
  EXPECT_EQ(start.status, 1);
  // In the error line, ESC is escaped but the body's newline is printed as a real line break.
  EXPECT_EQ(start.err, "error: Tarvel answered 500: boom\\x1b[2J\nsecond line\n");
}

TEST_F(OwnerTest, EmptyTablesAndSwitches) {
  FakeServer hub(Routes()
                     .Add("GET /api/v1/store/installed", 200, R"({"plugins":[]})")
                     .Add("GET /api/v1/live/latency", 200, R"({"summary":{"traces":0}})")
                     .Add("POST /api/v1/store/installed/p/restart", 200,
                          R"({"installed":{"state":"RUNNING","health":"ok"}})")
                     .Add("POST /api/v1/store/installed/p/stop", 200, R"({"ok":true})")
                     .Add("DELETE /api/v1/store/installed/p", 200, R"({"removed":true})")
                     .Add("PUT /api/v1/store/dev", 200, R"({"enabled":true,"keys":["k1","k2"]})")
                     .Add("DELETE /api/v1/store/dev/keys/k%3F1", 200, "{}"));
  EXPECT_EQ(RunTool({"list"}, env(hub)).out, "no plugins installed\n");
  EXPECT_EQ(RunTool({"latency"}, env(hub)).out,
            "no automation has run since Tarvel started: nothing measured yet\n");
  EXPECT_EQ(RunTool({"restart", "p"}, env(hub)).out, "p: RUNNING, health ok\n");
  EXPECT_EQ(RunTool({"stop", "p"}, env(hub)).out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(RunTool({"uninstall", "p", "--keep-data"}, env(hub)).out, "{\n  \"removed\": true\n}\n");
  EXPECT_EQ(RunTool({"devmode", "on"}, env(hub)).out,
            "plugin development mode: on; enrolled developer keys: k1, k2\n");
  EXPECT_EQ(RunTool({"unenroll", "k?1"}, env(hub)).out,
            "developer key k?1 is no longer trusted; plugins installed with it keep running\n");
  auto reqs = hub.Requests();
  // The seven requests are list, latency, restart, stop, uninstall, devmode and unenroll, in that
  // order.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[2].body, "{}");
  // --keep-data becomes deleteData=0.
  EXPECT_EQ(reqs[4].path, "/api/v1/store/installed/p?deleteData=0");
  EXPECT_EQ(reqs[5].body, R"({"enabled":true})");
  // The ? in the key id is sent as %3F.
  EXPECT_EQ(reqs[6].path, "/api/v1/store/dev/keys/k%3F1");
}

TEST_F(OwnerTest, AddressWithTrailingSlashes) {
  FakeServer hub(Routes()
                     .Add("GET /api/v1/store/perf", 200, R"({"ops":[]})")
                     .Add("GET //api/v1/store/perf", 200, R"({"ops":[]})"));
  Env e = env(hub);
  e["TARVEL_URL"] = hub.url() + "/";
  // One trailing slash is dropped from the address; with two, one slash stays, and the path starts
  // with //.
  EXPECT_EQ(RunTool({"perf"}, e).status, 0);
  e["TARVEL_URL"] = hub.url() + "//";
  EXPECT_EQ(RunTool({"perf"}, e).status, 0);
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/store/perf");
  EXPECT_EQ(reqs[1].path, "//api/v1/store/perf");
}

TEST_F(OwnerTest, EnrollSendsPublicKeyAndPrintsReply) {
  FakeServer hub(Routes().Add("POST /api/v1/store/dev/keys", 409, R"({"error":"exists"})"));
  // The seed 0x00..0x1f and the public half its Ed25519 key derives.
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += static_cast<char>(i);
  // The key file has spaces before the Base64 seed and a newline after it, and it is still read.
  WriteFile(home_.path() / "k.key", "  " + base::Base64Encode(seed) + "\n");
  auto o = RunTool({"enroll", "--key", "~/k.key", "--key-id", "dev-me"}, env(hub));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "{\"error\":\"exists\"}\n");
  // On a 409, the reply body goes to standard output and the error to standard error, with exit
  // status 1.
  EXPECT_EQ(o.err, "error: Tarvel answered 409: {\"error\":\"exists\"}\n");
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"keyId":"dev-me","publicKey":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg="})");

  // A 64-byte seed is refused as a key.
  WriteFile(home_.path() / "bad.key", base::Base64Encode(seed + seed));
  auto bad = RunTool({"enroll", "--key", "~/bad.key"}, env(hub));
  EXPECT_EQ(bad.err, "error: not a Tarvel plugin signing key\n");
}

TEST_F(OwnerTest, BadInputSendsNothing) {
  FakeServer hub{Routes()};
  WriteFile(home_.path() / "a.tvx", "x");
  const std::string tvx = (home_.path() / "a.tvx").string();
  Env no_url = env(hub);
  // nullopt takes TARVEL_URL out of the environment, while an empty TARVEL_TOKEN counts as no
  // token.
  no_url["TARVEL_URL"] = std::nullopt;
  Env no_token = env(hub);
  no_token["TARVEL_TOKEN"] = "";
  const std::string kNoToken =
      "error: set TARVEL_TOKEN to an admin developer token of your Tarvel (Settings → Developer)\n";
  const std::string kNoURL = "error: give your Tarvel's address with --url https://your-tarvel or set TARVEL_URL\n";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want_err;
  } cases[] = {
      {{"list"}, no_token, kNoToken},
      {{"install-local", tvx}, no_token, kNoToken},
      {{"list"}, no_url, kNoURL},
      {{"perf", "--url", ""}, env(hub), kNoURL},
      {{"status", "p"}, no_url, kNoURL},
      {{"view", "p"}, no_url, "error: view <plugin-id> <view-id> [--room R | --device D]\n"},
      {{"install-local"}, env(hub), "error: install-local <file.tvx> [--url URL] [--approve] [--force]\n"},
      {{"status"}, env(hub), "error: status <plugin-id>\n"},
      {{"disable"}, env(hub), "error: disable <plugin-id>\n"},
      {{"devmode", "maybe"}, env(hub), "error: devmode [on|off]\n"},
      {{"settings", "p", "a=1", "level"}, env(hub), "error: \"level\": use key=value\n"},
      {{"skill", "p", "s", "[1]"}, env(hub),
       "error: arguments must be a JSON object: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}\n"},
      {{"command", "p", "c", "{"}, env(hub), "error: arguments must be a JSON object: unexpected end of JSON input\n"},
      {{"command", "p"}, no_url, "error: command <plugin-id> <command> ['{\"arg\":1}'] [--confirm]\n"},
  };
  for (const auto& c : cases) {
    auto o = RunTool(c.args, c.env);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.err, c.want_err) << c.args[0];
  }
  // None of the cases sends a request to the server.
  EXPECT_TRUE(hub.Requests().empty());
}

// The install accepts the package's required permissions, so they are listed on standard
// error first; the request and standard output stay as they were.
TEST_F(OwnerTest, InstallLocalShowsTheRequiredPermissionsFirst) {
  FakeServer hub(Routes().Add(
      "POST /api/v1/store/dev/install", 200,
      R"({"installed":{"id":"demo.plugins.light","version":"0.1.0","state":"RUNNING","health":"ok"}})"));
  const std::string dir = (home_.path() / "light").string();
  const std::string tvx = (home_.path() / "light.tvx").string();
  ASSERT_EQ(RunTool({"create", dir, "--id", "demo.plugins.light", "--kind", "ui"}).status, 0);
  // keygen and pack share the same HOME, and pack is given no --key.
  ASSERT_EQ(RunTool({"keygen", "--id", "dev-me"}, env(hub)).status, 0);
  ASSERT_EQ(RunTool({"pack", dir, "--key-id", "dev-me", "--out", tvx}, env(hub)).status, 0);
  auto o = RunTool({"install-local", tvx}, env(hub));
  EXPECT_EQ(o.status, 0) << o.err;
  // The required permissions, with their descriptions and levels, are printed on standard error.
  EXPECT_EQ(o.err,
            "demo.plugins.light 0.1.0 requires these permissions; installing it grants them:\n"
            "  requires      device.read                    See your devices (low)\n"
            "  requires      device.state.read              Read device states (medium)\n"
            "  requires      device.control                 Control devices (high)\n");
  EXPECT_EQ(o.out,
            "Installing a local development package. You are responsible for using it in line with the laws "
            "and service terms that apply to you.\n"
            "installed demo.plugins.light 0.1.0: RUNNING, health ok\n");
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/store/dev/install?approve=1");
  EXPECT_EQ(reqs[0].body, ReadFile(tvx));
}

// Addresses in plain words: none at all (enroll has no check of its own) and one that is
// not http(s); no request goes out.
TEST_F(OwnerTest, HubAddressInPlainWords) {
  FakeServer hub{Routes()};
  std::string seed(32, 'k');
  WriteFile(home_.path() / "k.key", base::Base64Encode(seed));
  Env no_url = env(hub);
  no_url["TARVEL_URL"] = std::nullopt;
  const std::string kNoURL = "error: give your Tarvel's address with --url https://your-tarvel or set TARVEL_URL\n";
  auto enroll = RunTool({"enroll", "--key", "~/k.key", "--key-id", "dev-me"}, no_url);
  EXPECT_EQ(enroll.status, 1);
  // enroll prints an empty line on standard output before it fails on the missing address.
  EXPECT_EQ(enroll.out, "\n");
  EXPECT_EQ(enroll.err, kNoURL);

  auto scheme = [](const std::string& url) {
    return "error: your Tarvel's address \"" + url +
           "\" does not start with http:// or https://: give it with --url https://your-tarvel or set TARVEL_URL\n";
  };
  Env lan = env(hub);
  lan["TARVEL_URL"] = "hub.lan:8080";
  auto list = RunTool({"list"}, lan);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, scheme("hub.lan:8080"));
  auto flag = RunTool({"enroll", "--key", "~/k.key", "--key-id", "dev-me", "--url", "ftp://hub.lan"}, env(hub));
  EXPECT_EQ(flag.err, scheme("ftp://hub.lan"));
  EXPECT_TRUE(hub.Requests().empty());

  // Capitals in the scheme are still a web address.
  FakeServer perf(Routes().Add("GET /api/v1/store/perf", 200, R"({"ops":[]})"));
  Env upper = env(perf);
  upper["TARVEL_URL"] = "HTTP://" + perf.url().substr(7);
  EXPECT_EQ(RunTool({"perf"}, upper).status, 0);
}

// enroll refuses an empty key id, as pack does, with its own synopsis.
TEST_F(OwnerTest, EnrollNeedsAKeyId) {
  FakeServer hub(Routes().Add("POST /api/v1/store/dev/keys", 200, "{}"));
  WriteFile(home_.path() / "k.key", base::Base64Encode(std::string(32, 'k')));
  // Covers both a missing --key-id and an empty one.
  for (std::vector<std::string> args : {std::vector<std::string>{"enroll", "--key", "~/k.key"},
                                        {"enroll", "--key", "~/k.key", "--key-id", ""}}) {
    auto o = RunTool(args, env(hub));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: enroll --url URL --key FILE --key-id ID\n");
  }
  EXPECT_TRUE(hub.Requests().empty());
}

// A devmode reply that is not the mode's record is an error showing the reply, never "off".
TEST_F(OwnerTest, DevmodeReplyThatDoesNotRead) {
  // A reply that is HTML, one whose fields have the wrong types, and an array are each refused.
  for (std::string body : {"<html>router login</html>", R"({"enabled":"yes"})", R"({"keys":"k1"})", "[]"}) {
    SCOPED_TRACE(body);
    FakeServer hub(Routes().Add("GET /api/v1/store/dev", 200, body));
    auto o = RunTool({"devmode"}, env(hub));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: Tarvel's answer is not its plugin development mode: " + body + "\n");
  }
  FakeServer hub(Routes().Add("GET /api/v1/store/dev", 200, R"({"enabled":false})"));
  auto off = RunTool({"devmode"}, env(hub));
  EXPECT_EQ(off.status, 0) << off.err;
  // {"enabled":false} with no keys prints an empty key list.
  EXPECT_EQ(off.out, "plugin development mode: off; enrolled developer keys: \n");
}

TEST_F(OwnerTest, RedirectsKeepTokenOnSameHostOnly) {
  FakeServer other(Routes().Add("GET /api/v1/store/perf", 200, R"({"ops":[]})"));
  // 127.0.0.1 and localhost are different hosts: the token must not follow.
  std::string other_url = "http://localhost:" + other.url().substr(other.url().rfind(':') + 1);
  FakeServer hub(Routes()
                     .Add("GET /api/v1/store/perf", 307, "", {{"Location", "/moved/perf"}})
                     .Add("GET /moved/perf", 302, "", {{"Location", other_url + "/api/v1/store/perf"}})
                     .Add("GET /api/v1/store/installed", 302, "no location"));
  auto o = RunTool({"perf"}, env(hub));
  EXPECT_EQ(o.status, 0) << o.err;
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The 307 to a relative path stays on the same host and keeps the token.
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer tok-123");
  auto far = other.Requests();
  ASSERT_EQ(far.size(), 1u);
  // The 302 to localhost goes to a different host, so no Authorization header is sent there.
  EXPECT_EQ(far[0].Header("authorization"), "");

  auto not_followed = RunTool({"list"}, env(hub));
  EXPECT_EQ(not_followed.status, 1);
  // A redirect with no Location is not followed and is reported with its body.
  EXPECT_EQ(not_followed.err, "error: Tarvel answered 302: no location\n");
}

}  // namespace
}  // namespace tarvel::testing
