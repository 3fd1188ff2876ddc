// Home Assistant's own APIs through the hub for paired admin apps, on hubdev against the
// fake Home Assistant (tests/fakeha) holding the hub's token "hub-ha-token": the REST
// allow-list with curl, the WebSocket relay with python3-websockets
// (testdata/ha_app.py) and with Home Assistant's own JavaScript client
// (testdata/ha_node_app.mjs). The apps are hubdev's --client stand-ins: A and C admin,
// B control. What reached Home Assistant is read from the fake's log.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The refusal body returned to callers that are not a paired admin app.
const std::string kUnauthorized = R"({"message":"401: Unauthorized"})";
// The hub's own body for paths off the allow-list, including its newline, which sits before curl's
// -w text.
const std::string kNotHere = R"({"error":{"code":"not_found","message":"not available through Tarvel"}})" "\n";

// Starts the fake on the shared fixture home with the hub's token, then hubdev with clients A and
// C as admin and B as control, plus any extra flags the test needs. Unlike HabitHub, no REST
// address is passed. hub is declared after fake, so it is destroyed first, and a test may reset
// fake while the hub keeps running.
struct ProxyHub {
  explicit ProxyHub(std::vector<std::string> extra = {}) {
    fakeha::FakeOptions fo;
    fo.home = TARVEL_FAKEHA_HOME;
    fo.token = "hub-ha-token";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (!started.ok()) return;
    fake = std::move(*started);
    std::vector<std::string> args = {"--data",   "DATA",      "--ha-ws",  haWebSocket(fake->port()),
                                     "--client", "A:admin",   "--client", "B:control",
                                     "--client", "C:admin"};
    args.insert(args.end(), extra.begin(), extra.end());
    hub = std::make_unique<Hubdev>(args, std::vector<std::string>{"HUBDEV_HA_TOKEN=hub-ha-token"});
  }
  // The fixture home's location name is what shows the hub has connected.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Small Home") == "Small Home"; }

  // curl without the administrator's cookies: the body, then the -w text.
  std::string curl(const std::string& args, const std::string& path) {
    // --path-as-is keeps ".." and "//" from being normalized by curl, so they reach the hub as
    // written. --max-time bounds every request to 30 seconds.
    return output("curl -s --path-as-is --max-time 30 " + args + " " + shellQuote(hub->url + path));
  }
  std::string wsURL() { return "ws" + hub->url.substr(4) + "/api/v1/ha/api/websocket"; }
  std::string app(const std::string& args) {
    // stderr is merged into the output, so a failing script's messages show up in the compared
    // text.
    return output("/usr/bin/python3 " + std::string(TARVEL_HUBDEV_TESTDATA) + "/ha_app.py " + args + " 2>&1");
  }
  std::string fakeLog() { return output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log")); }
  // Scripts the fake's answers, keyed by method and path. The fake acknowledges with an empty
  // object.
  void replies(const std::string& body) {
    EXPECT_EQ(output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(fake->BaseURL() + "/fake/replies")),
              "{}");
  }

  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// App A's credential, sent as a bearer token.
const std::string kBearerA = "-H 'Authorization: Bearer A'";

// Reads one field of /proc/<pid>/status, for example "VmRSS:   12345 kB". stol skips the spaces
// and stops at " kB", returning 12345. The result is 0 when the file or the field is missing.
long rssKiB(pid_t pid, const std::string& field) {
  std::string status = base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  std::size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + field.size() + 1));
}

TEST(HubdevHAProxy, RESTPassesOnlyTheAllowListSignedWithTheHubsToken) {
  ProxyHub p;
  ASSERT_TRUE(p.ready());

  // The states, fetched with the hub's token and only the three headers of the app.
  std::string states = p.curl(kBearerA +
                                  " -H 'Accept: application/json' -H 'Accept-Language: de'"
                                  " -H 'Cookie: tarvel_session=x' -H 'X-App: 1' -H 'Origin: http://app.example'"
                                  " -A 'phone-app'",
                              "/api/v1/ha/api/states");
  // Exactly one states request reached the fake. It was signed with the hub's token instead of
  // A's, carried the app's two Accept headers, and dropped its cookie, custom header, origin and
  // user agent.
  EXPECT_EQ(pyCheck(p.fakeLog(), R"PY(
got = [e for e in d if e.get("rest") == "GET /api/states"]
assert len(got) == 1, got
h = got[0]["headers"]
assert h["Authorization"] == "Bearer hub-ha-token", h
assert h["Accept"] == "application/json" and h["Accept-Language"] == "de", h
assert not h.get("User-Agent", "").startswith("phone"), h
assert set(h) <= {"Host", "Authorization", "Accept", "Accept-Language", "User-Agent", "Accept-Encoding"}, h
)PY"),
            "ok\n");
  // The body matches a direct fetch from the fake.
  EXPECT_EQ(states, output("curl -s -H 'Authorization: Bearer hub-ha-token' " +
                           shellQuote(p.fake->BaseURL() + "/api/states")));

  // Off the list: another method, a way out of an allowed prefix, a longer path.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/ha/api/states"},
           {"GET", "/api/v1/ha/api/states/..%2Fconfig"},
           {"GET", "/api/v1/ha/api/states/%2E%2E/config"},
           {"GET", "/api/v1/ha/api//states"},
           {"GET", "/api/v1/ha/api/states/../config"},
           {"POST", "/api/v1/ha/api/conversation/process/x"},
           {"GET", "/api/v1/ha/api/services/light/turn_on"},
       })
    EXPECT_EQ(p.curl("-X " + method + " -w ' %{http_code}' " + kBearerA, path), kNotHere + " 404") << method << path;

  // A service call with its body; the query string byte for byte.
  const std::string json = "-H 'Content-Type: application/json' ";
  // An allowed service call is answered with the fake's reply and status.
  EXPECT_EQ(p.curl("-X POST -w ' %{http_code}' " + json + "-d '{\"entity_id\":\"light.kitchen\"}' " + kBearerA,
                   "/api/v1/ha/api/services/light/turn_on"),
            "[] 200");
  // Only the status is checked here. The fake's log below shows whether the query string was kept
  // exactly.
  EXPECT_EQ(p.curl("-o /dev/null -w '%{http_code}' " + kBearerA,
                   "/api/v1/ha/api/history/period/2026-01-01T00:00:00Z?filter_entity_id=sensor.x&minimal_response"),
            "200");
  // The body and content type arrive intact. No POST /api/states or GET /api/config reached the
  // fake, so the off-list requests above were stopped by the hub.
  EXPECT_EQ(pyCheck(p.fakeLog(), R"PY(
calls = [e for e in d if e.get("rest") == "POST /api/services/light/turn_on"]
assert len(calls) == 1 and calls[0]["body"] == '{"entity_id":"light.kitchen"}', calls
assert calls[0]["content_type"] == "application/json", calls
assert len([e for e in d if e.get("rest") in ("POST /api/states", "GET /api/config")]) == 0, d
hist = [e["target"] for e in d if e.get("rest", "").startswith("GET /api/history/")]
assert hist == ["/api/history/period/2026-01-01T00:00:00Z?filter_entity_id=sensor.x&minimal_response"], hist
)PY"),
            "ok\n");

  // Home Assistant's own error passes unchanged.
  p.replies(R"({"GET /api/states/sensor.broken":{"status":500,"body":"  it broke\n"}})");
  // Both the body, with its spaces, and the 500 status come through unchanged.
  EXPECT_EQ(p.curl("-w ' %{http_code} %{content_type}' " + kBearerA, "/api/v1/ha/api/states/sensor.broken"),
            "  it broke\n 500 text/plain; charset=utf-8");

  // No paired admin app: Home Assistant's own refusal, whatever the path.
  const std::string dev = p.hub->Post("/api/v1/developer/tokens", R"({"name":"ci","scope":"admin"})");
  ASSERT_TRUE(dev.ends_with(" 201")) << dev;
  // Drops the trailing " 201" (four characters) before parsing the token.
  const std::string devToken = base::ParseJson(dev.substr(0, dev.size() - 4)).value()["token"].string_value();
  // Control client B, an admin developer token, a lowercase scheme, and no header at all. Each
  // gets the refusal, even on a path that is not on the allow-list, so the caller is refused
  // before the path is looked at.
  for (const std::string& auth :
       {std::string("-H 'Authorization: Bearer B'"), "-H 'Authorization: Bearer " + devToken + "'",
        std::string("-H 'Authorization: bearer A'"), std::string()}) {
    EXPECT_EQ(p.curl("-w ' %{http_code} %{content_type}' " + auth, "/api/v1/ha/api/states"),
              kUnauthorized + " 401 application/json")
        << auth;
    EXPECT_EQ(p.curl("-w ' %{http_code}' " + auth, "/api/v1/ha/api/nothing/here"), kUnauthorized + " 401") << auth;
  }

  // A body over 1 MiB is not forwarded.
  const std::string big = p.hub->data + "/big.json";
  // 1 MiB plus one byte: 1048577 spaces.
  ASSERT_TRUE(base::WriteFileDurable(big, std::string((1 << 20) + 1, ' ')).ok());
  EXPECT_EQ(p.curl("-X POST -w ' %{http_code}' " + json + "--data-binary @" + big + " " + kBearerA,
                   "/api/v1/ha/api/services/light/turn_off"),
            R"({"error":{"code":"backend_unavailable","message":"Home Assistant is not reachable"}})" "\n 502");

  // A 200 MiB camera stream passes without the hub holding it.
  p.replies(R"({"GET /api/camera_proxy/*":{"stream":{"bytes":209715200,"chunk":1048576}}})");
  const pid_t pid = p.hub->Pid();
  const long before = rssKiB(pid, "VmRSS");
  std::atomic<bool> done{false};
  long peak = before;
  // Samples the hub's resident memory every 20 ms while curl discards the download. The thread is
  // the only writer of peak, and peak is read only after join.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rssKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::string got = p.curl("-o /dev/null -w '%{size_download} %{http_code}' " + kBearerA,
                           "/api/v1/ha/api/camera_proxy/camera.door");
  done = true;
  sampler.join();
  EXPECT_EQ(got, "209715200 200");
  // A sanitizer build keeps freed memory aside on purpose: the figure means nothing there.
  if (base::SanitizerBuild().empty()) {
    // Growth must stay below 50 MiB, a quarter of the stream.
    EXPECT_LT(peak - before, 50 * 1024) << "RSS before " << before << " KiB, peak " << peak << " KiB";
  }
  EXPECT_EQ(p.hub->Command("quit"), "ok");
}

// What ha_app.py prints for a refused sign-in: the auth_invalid answer, then a close with code
// 1000 and an empty reason.
const std::string kAuthInvalid = R"(ANSWER {"type":"auth_invalid","message":"Invalid access token or password"})"
                                 "\nCLOSED 1000 ''\n";

TEST(HubdevHAProxy, WebSocketRelaySignsInAndRelaysUnchanged) {
  // Sets a 2 s exchange limit and a 6 s sign-in limit, which the stream and silent-client checks
  // below rely on.
  ProxyHub p({"--ha-proxy-limits", "exchange=2s,signin=6s"});
  ASSERT_TRUE(p.ready());
  // A WebSocket handshake sent by curl. A browser origin from another site is refused with 403
  // before any upgrade.
  const std::string upgrade =
      "-w ' %{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  EXPECT_EQ(p.curl(upgrade + "-H 'Origin: http://evil.example'", "/api/v1/ha/api/websocket"),
            R"({"error":{"code":"cross_origin","message":"cross-site WebSocket refused"}})" "\n 403");

  EXPECT_EQ(p.app("relay " + p.wsURL() + " A"),
            "FIRST auth_required 2024.5.1\n"
            "SIGNED auth_ok 2024.5.1\n"
            "BINARY True\n"
            R"(REFUSED {"id":1,"type":"result","success":false,)"
            R"("error":{"code":"unauthorized","message":"not available through Tarvel"}})"
            "\n"
            "STATES 2 True light.kitchen,switch.fountain\n"
            "BIG 1009\n");
  // The token-creation command never reached the fake. The only binary message it received was
  // 256*4096+4 = 1048580 bytes.
  EXPECT_EQ(pyCheck(p.fakeLog(), R"PY(
# The hub's own connection shares the log; only the app's refused command matters.
types = [e["ws"].get("type", "") for e in d if "ws" in e]
assert "auth/long_lived_access_token" not in types, types
assert [e["ws_binary"] for e in d if "ws_binary" in e] == [256 * 4096 + 4], d
)PY"),
            "ok\n");

  // A wrong token, the control app's token, text that is not JSON, a message of the wrong type,
  // and a missing token: each ends the same way.
  for (const std::string& signIn : {std::string(R"({"type":"auth","access_token":"nope"})"),
                                    std::string(R"({"type":"auth","access_token":"B"})"), std::string("hello"),
                                    std::string(R"({"type":"login","access_token":"A"})"),
                                    std::string(R"({"type":"auth"})")})
    EXPECT_EQ(p.app("refused " + p.wsURL() + " " + shellQuote(signIn)), kAuthInvalid) << signIn;

  // A client that never signs in is dropped within the 6 s sign-in limit, and the script sees no
  // close frame.
  EXPECT_EQ(p.app("silent " + p.wsURL() + " 6"), "DROPPED in time True, close frame False\n");
  // With 64 connections waiting to sign in, one more is refused with 503 busy. The script then
  // sees a further connection admitted.
  EXPECT_EQ(p.app("crowd " + p.wsURL() + " 64"),
            "WAITING 64\n"
            R"(NEXT 503 {"error":{"code":"busy","message":"too many connections waiting to sign in"}})"
            "\nADMITTED auth_required\n");

  // A stream still going after the exchange's limit is cut off there.
  p.replies(R"({"GET /api/camera_proxy/camera.slow":{"stream":{"bytes":10485760,"chunk":65536,"delay_ms":50}}})");
  const auto start = std::chrono::steady_clock::now();
  std::string cut = p.curl("-o /dev/null -w '%{size_download} %{http_code}' " + kBearerA,
                           "/api/v1/ha/api/camera_proxy/camera.slow");
  const auto took = std::chrono::steady_clock::now() - start;
  // The 200 was already sent before the cut, so only the short size shows that the stream was
  // ended. The timing bounds place the cut near 2 s.
  EXPECT_TRUE(cut.ends_with(" 200")) << cut;
  EXPECT_LT(std::stol(cut), 10485760) << cut;
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(7));

  // Without Home Assistant the signed-in app is told so.
  p.fake.reset();
  EXPECT_EQ(p.app("signin " + p.wsURL() + " A"), "CLOSED 1013 'Home Assistant is not reachable'\n");
  EXPECT_EQ(p.hub->Command("quit"), "ok");
}

// The next line of fd within the time, or none.
std::optional<std::string> lineOf(base::UniqueFd& fd, std::string& buf, std::chrono::milliseconds within) {
  // Returns a line already buffered, if any. Otherwise it polls for the time left and reads up to
  // 4096 bytes at a time. Bytes after the newline stay in buf, so the caller must pass the same
  // buf on every call. A timeout, end of file or read error gives nullopt and leaves any partial
  // line in buf.
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (std::size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(HubdevHAProxy, HomeAssistantsOwnClientUntilThePairingIsRevoked) {
  const std::string modules = npmModules();
  // Skipped unless node, Home Assistant's client library and ws are all installed.
  if (!std::filesystem::exists(modules + "/home-assistant-js-websocket/dist/index.js") ||
      !std::filesystem::exists(modules + "/ws/wrapper.mjs") || std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no node, or no home-assistant-js-websocket and ws under " << modules;
  // The hub rechecks sessions every second, which keeps the revocation check below under 4 s.
  ProxyHub p({"--session-watch", "1s"});
  ASSERT_TRUE(p.ready());

  base::SpawnOptions o;
  // The script gets the module directory, the hub's URL and client C, which signs in as an admin
  // app.
  o.argv = {"/usr/bin/env", "node", std::string(TARVEL_HUBDEV_TESTDATA) + "/ha_node_app.mjs", modules, p.hub->url, "C"};
  o.out = base::Stdio::Pipe();
  auto node = base::Process::Spawn(o);
  ASSERT_TRUE(node.ok()) << node.error().message();
  std::string buf;
  // The script's first line is "STATES " followed by the states it received, within 20 s.
  std::optional<std::string> states = lineOf((*node)->stdout_pipe(), buf, seconds(20));
  ASSERT_TRUE(states && states->starts_with("STATES ")) << states.value_or("(none)");
  const std::string direct = output("curl -s -H 'Authorization: Bearer hub-ha-token' " +
                                    shellQuote(p.fake->BaseURL() + "/api/states"));
  // substr(7) drops "STATES ". The list must equal the fake's states sorted by entity_id.
  EXPECT_EQ(pyCheck(R"({"node":)" + states->substr(7) + R"(,"fake":)" + direct + "}", R"PY(
assert d["node"] == sorted(d["fake"], key=lambda s: s["entity_id"]), d
)PY"),
            "ok\n");

  // Revoking C must close the script's open connection with 1008, within 4 s.
  EXPECT_EQ(p.hub->Command("revoke C"), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lineOf((*node)->stdout_pipe(), buf, seconds(10)).value_or("(none)"), "CLOSED 1008 credentials revoked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  (*node)->Terminate(milliseconds(1000));
  EXPECT_EQ(p.hub->Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
