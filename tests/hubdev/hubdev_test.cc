// hubdev from outside: its standard input is a fifo the test writes commands into, its
// standard output the answers, and its port is reached with curl.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The device of the synthetic home backed by an entity.
base::Json deviceOf(Hubdev& hub, const std::string& entity) {
  // Re-reads the whole device list on every call, so each lookup sees the hub's current state; the
  // first device whose backingEntities lists the entity wins, and a default base::Json comes back
  // when none does.
  base::Json all = hub.GetJSON("/api/v1/devices");
  for (const base::Json& d : all["devices"].items())
    for (const base::Json& e : d["backingEntities"].items())
      if (e.string_value() == entity) return d;
  return base::Json();
}

// Waits (up to 10 s) until the device of the entity shows power as wanted.
bool waitForPower(Hubdev& hub, const std::string& entity, bool on) {
  // 200 polls with a 50 ms sleep between them make up the ten seconds; each poll goes back through
  // deviceOf, so it picks up changes that arrive after the action's answer.
  for (int i = 0; i < 200; ++i) {
    if (deviceOf(hub, entity)["state"]["power"].bool_value() == on) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// One hubdev is driven through several steps in order: state changes, a device action over HTTP, a
// table of malformed commands, and quit. The files left in the data directory are checked after
// the process exits.
TEST(Hubdev, ServesTheHubAndAnswersCommands) {
  Hubdev hub({"--data", "DATA"});
  // ASSERT rather than EXPECT, because every later step needs both the port and the command
  // channel.
  ASSERT_TRUE(hub.Serving());

  // The device list already shows the new state when the "ok" arrives, so the next line reads it
  // without waiting.
  EXPECT_EQ(hub.Command("state light.bedroom on"), "ok");
  EXPECT_TRUE(deviceOf(hub, "light.bedroom")["state"]["power"].bool_value());
  // The optional third part is a JSON object of attributes, and a brightness attribute does not
  // make an "off" light read as powered.
  EXPECT_EQ(hub.Command(R"(state light.bedroom off {"brightness": 3})"), "ok");
  EXPECT_FALSE(deviceOf(hub, "light.bedroom")["state"]["power"].bool_value());
  // The state commands add no calls, so the hub's list of service calls is still an empty array
  // here.
  EXPECT_EQ(hub.Command("calls"), "ok []");

  // A device action reaches the lab's answer, which turns the light on 40 ms later.
  std::string id = deviceOf(hub, "light.bedroom")["id"].string_value();
  // An empty id would build a wrong actions URL, so the test stops here.
  ASSERT_FALSE(id.empty());
  // Curl takes raw curl arguments; the URL is shell-quoted because it contains the device id read
  // back from the hub.
  std::string reply = hub.Curl("-X POST -H 'Content-Type: application/json' -d '{\"action\":\"turnOn\"}' " +
                               shellQuote(hub.url + "/api/v1/devices/" + id + "/actions"));
  // Acceptance comes back before the light changes, so the power is polled instead of read once.
  EXPECT_NE(reply.find(R"("accepted":true)"), std::string::npos) << reply;
  EXPECT_TRUE(waitForPower(hub, "light.bedroom", true));
  std::string calls = hub.Command("calls");
  // rfind(prefix, 0) == 0 is a starts-with test: the reply must be "ok " followed by JSON, and
  // substr(3) drops exactly those three characters.
  ASSERT_EQ(calls.rfind("ok ", 0), 0u) << calls;
  base::Result<base::Json> list = base::ParseJson(calls.substr(3));
  ASSERT_TRUE(list.ok()) << calls;
  // Exactly one call is expected, the one made for the turnOn action.
  ASSERT_EQ(list->items().size(), 1u) << calls;
  const base::Json& call = list->items()[0];
  EXPECT_EQ(call["domain"].string_value(), "light");
  EXPECT_EQ(call["service"].string_value(), "turn_on");
  // The entities array is compared in serialized form, so both its single element and its shape
  // must match.
  EXPECT_EQ(*base::ToJson(call["entities"]), R"(["light.bedroom"])");
  // Only the presence of "data" is checked, not its contents.
  EXPECT_TRUE(call.Find("data") != nullptr);

  // Every bad command has its one error line, and hubdev goes on.
  struct Case {
    const char* line;
    const char* answer;
  };
  // All lines go to the same process in order, so each error must leave hubdev working; the "ok"
  // answers for the clock lines after the errors show this. The clock needs a leading plus and a
  // unit: "15m" and "+-15m" fail as usage, and "+15" fails when the duration is parsed.
  const Case cases[] = {
      {"tick live", "ok"},
      {"tick intel", "ok"},
      {"tick automations", "ok"},
      {"tick guardian", "ok"},
      {"tick weather", R"(error: unknown loop "weather" (live, automations, intel, guardian or once))"},
      {"frobnicate now", R"(error: unknown command "frobnicate")"},
      {"state light.bedroom", "error: usage: state ENTITY_ID STATE [ATTRIBUTES_JSON]"},
      {"state", "error: usage: state ENTITY_ID STATE [ATTRIBUTES_JSON]"},
      {"state light.bedroom on [1]", "error: the attributes must be a JSON object"},
      {"state light.bedroom on {oops", "error: attributes: invalid character 'o' looking for beginning of object key string"},
      {"clock 15m", "error: usage: clock +DURATION (90s, 15m, 2h)"},
      {"clock +-15m", "error: usage: clock +DURATION (90s, 15m, 2h)"},
      {"clock +15", R"(error: time: missing unit in duration "15")"},
      {"clock +90s", "ok"},
      {"clock +2h", "ok"},
      {"ha sideways", "error: usage: ha down|up"},
      {"calls now", "error: usage: calls"},
      {"attention now", "error: usage: attention"},
  };
  // The command line is streamed with any failure so it is clear which case broke.
  for (const Case& c : cases) EXPECT_EQ(hub.Command(c.line), c.answer) << c.line;

  // quit answers before the process ends, and Wait then collects an exit code of 0.
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
  // The flag files hold compact JSON with a fixed key order and no trailing newline, so they are
  // compared byte for byte.
  EXPECT_EQ(*base::ReadFile(hub.data + "/live_flags.json"), R"({"spatialAutomation":true})");
  EXPECT_EQ(*base::ReadFile(hub.data + "/plugin_flags.json"),
            R"({"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":true})");
  // The data directory must be owner-only (0700) and the flag file owner read/write (0600).
  EXPECT_EQ(base::Stat(hub.data)->mode, 0700u);
  EXPECT_EQ(base::Stat(hub.data + "/live_flags.json")->mode, 0600u);
}

// The newest event of a type, as the live events route writes it (without the list
// around it), or "" when there is none.
std::string newestEvent(Hubdev& hub, const std::string& type) {
  // limit=1 asks for only the newest event of the type; the type goes into the query as given.
  std::string body = hub.Curl(shellQuote(hub.url + "/api/v1/live/events?type=" + type + "&limit=1"));
  const std::string open = R"({"events":[)", close = "]}\n";
  // Returns "" when the body lacks the wrapper, is too short to hold both ends, or holds an empty
  // list. For example, {"events":[]}\n is 14 characters, exactly 11 + 3, so it passes the size
  // test and is caught by the "[]}\n" suffix test.
  if (body.rfind(open, 0) != 0 || body.size() < open.size() + close.size() || body.ends_with("[]}\n")) return "";
  // Cutting off the 11-character opening and the 3-character close leaves the single event object.
  // The script compares this text verbatim with the lines of the day file.
  return body.substr(open.size(), body.size() - open.size() - close.size());
}

// Checks of the data directory by Debian's python: the event's id, cause and its line in
// the day file, and the live files' indent and mode. Prints "ok" or what is wrong.
constexpr const char* kLiveChecks = R"PY(
import json, os, re, stat, sys, time
data, event, cause = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
problems = []
if not re.fullmatch(r"ev_[0-9a-f]{20}", event["id"]): problems.append("id " + event["id"])
if event["payload"].get("cause") != cause: problems.append("cause " + str(event["payload"].get("cause")))
day = os.path.join(data, "events", event["at"][:10] + ".jsonl")
# The log's writer thread may still be on its way to the file.
for _ in range(200):
  lines = open(day, encoding="utf-8").read().splitlines() if os.path.exists(day) else []
  if sys.argv[2] in lines: break
  time.sleep(0.05)
else:
  problems.append("the line is not in " + day)
for name in sys.argv[4:]:
  path = os.path.join(data, name)
  with open(path, encoding="utf-8") as f:
    text = f.read()
  json.loads(text)
  if not text.startswith('{\n "version": 1,\n'): problems.append(name + " is not indented by one space")
  if stat.S_IMODE(os.stat(path).st_mode) != 0o600: problems.append(name + " mode " + oct(os.stat(path).st_mode))
print("; ".join(problems) or "ok")
)PY";

// The event is quoted as a single argument, but cause and files are not. Each blank-separated file
// name therefore becomes its own sys.argv entry, and the default "" adds none. output returns the
// script's stdout with its newline, so callers expect "ok\n".
std::string liveChecks(Hubdev& hub, const std::string& event, const std::string& cause,
                       const std::string& files = "") {
  return output("/usr/bin/python3 -c " + shellQuote(kLiveChecks) + " " + shellQuote(hub.data) + " " +
                shellQuote(event) + " " + cause + " " + files);
}

TEST(Hubdev, TheLiveWorld) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // The status route reports readiness, the flag set and metrics before any change is made.
  base::Json status = hub.GetJSON("/api/v1/live/status");
  EXPECT_TRUE(status["ready"].bool_value());
  // Exactly ten live flags are reported.
  EXPECT_EQ(status["flags"].members().size(), 10u);
  EXPECT_TRUE(status["flags"]["spatialAutomation"].bool_value()) << "the lab's flag file";
  // Only the presence of the latency metric is checked; its value depends on timing.
  EXPECT_TRUE(status["metrics"].Find("lastUpdateLatencyNs") != nullptr);
  // One pass of the live loop runs before the first change.
  EXPECT_EQ(hub.Command("tick live"), "ok");

  // A change from Home Assistant without a context: the cause is unknown.
  EXPECT_EQ(hub.Command("state light.bedroom on"), "ok");
  // The event is read straight after the command's "ok", with no polling.
  std::string on = newestEvent(hub, "LIGHT_TURNED_ON");
  ASSERT_FALSE(on.empty());
  // A change made with the state command carries no context, so the script expects the cause
  // "unknown".
  EXPECT_EQ(liveChecks(hub, on, "unknown"), "ok\n") << on;

  // A device action: the lab's change comes after the hub's own call.
  std::string id = deviceOf(hub, "light.bedroom")["id"].string_value();
  // The turnOff action goes through the hub, so the event it causes is expected to name the cause
  // "tarvel_user" below.
  std::string reply = hub.Curl("-X POST -H 'Content-Type: application/json' -d '{\"action\":\"turnOff\"}' " +
                               shellQuote(hub.url + "/api/v1/devices/" + id + "/actions"));
  EXPECT_NE(reply.find(R"("accepted":true)"), std::string::npos) << reply;
  // Waiting for power to go off makes sure the LIGHT_TURNED_OFF event exists before it is read.
  ASSERT_TRUE(waitForPower(hub, "light.bedroom", false));
  std::string off = newestEvent(hub, "LIGHT_TURNED_OFF");
  ASSERT_FALSE(off.empty());

  // Resolving the entity reference must return the same device id that the device list gave.
  base::Json identity = hub.GetJSON("/api/v1/live/resolve?ref=light.bedroom");
  EXPECT_EQ(identity["id"].string_value(), id);
  EXPECT_EQ(*base::ToJson(identity["entityIds"]), R"(["light.bedroom"])");
  // Binds the name "x" to the device; the answer must show it as bound by the user and confirmed.
  std::string bound = hub.Curl("-X PUT -H 'Content-Type: application/json' -d '{\"deviceId\":\"" + id + "\"}' " +
                               shellQuote(hub.url + "/api/v1/live/bindings/x"));
  EXPECT_NE(bound.find(R"("source":"user_bound","confirmed":true)"), std::string::npos) << bound;
  // Besides the event, the script checks identity.json and world_bindings.json, which the resolve
  // and bind calls left in the data directory.
  EXPECT_EQ(liveChecks(hub, off, "tarvel_user", "identity.json world_bindings.json"), "ok\n") << off;
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

// With liveWorldV1 off, the live routes answer 404 while the command channel still accepts "tick
// live". A reader member is refused a binding with 403.
TEST(Hubdev, TheLiveWorldSwitchedOff) {
  Hubdev hub({"--data", "DATA", "--flags", "liveWorldV1=false"});
  ASSERT_TRUE(hub.Serving());
  // -w appends a blank and the HTTP status after the body's own newline, hence the "\n 404"
  // ending.
  EXPECT_EQ(hub.Curl("-w ' %{http_code}' " + shellQuote(hub.url + "/api/v1/live/status")),
            R"({"error":{"code":"live_world_off","message":"Roda Zadov is not enabled on this Tarvel OS"}})" "\n 404");
  EXPECT_EQ(hub.Command("tick live"), "ok");
  // hub.Curl carries the administrator's session, which is what lets it create the member.
  std::string added = hub.Curl(R"(-X POST -H 'Content-Type: application/json' -d '{"name":"reader","password":"reader-pass"}' )" +
                               shellQuote(hub.url + "/api/v1/members"));
  EXPECT_NE(added.find(R"("name":"reader")"), std::string::npos) << added;
  // The cookie jar sits next to the data directory, not inside it.
  std::string jar = shellQuote(hub.data + "/../reader-jar");
  // A plain curl is used here so the hub's administrator session is not sent; -c stores the
  // reader's login cookie. The output is ignored, and a failed login shows up in the next check.
  output("curl -s -c " + jar + R"( -X POST -H 'Content-Type: application/json' -d '{"username":"reader","password":"reader-pass"}' )" +
         shellQuote(hub.url + "/api/v1/auth/login"));
  // With the live world switched off, the reader still gets 403 forbidden rather than the 404 the
  // administrator got.
  EXPECT_EQ(output("curl -s -w ' %{http_code}' -b " + jar +
                   R"( -X PUT -H 'Content-Type: application/json' -d '{"deviceId":"light.bedroom"}' )" +
                   shellQuote(hub.url + "/api/v1/live/bindings/x")),
            R"({"error":{"code":"forbidden","message":"not allowed for reader"}})" "\n 403");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(Hubdev, FlagPairsAndBadArguments) {
  {
    // The =value form of --admin-password is used with a value that contains a blank.
    Hubdev hub({"--data", "DATA", "--flags", "semanticEvents=false,spatialAutomation=false", "--plugin-flags",
                "communityPlugins=true", "--admin-password=other secret"});
    // Serving is given the password set with --admin-password.
    ASSERT_TRUE(hub.Serving("other secret"));
    // The file lists spatialAutomation before semanticEvents, the reverse of their order on the
    // command line.
    EXPECT_EQ(*base::ReadFile(hub.data + "/live_flags.json"), R"({"spatialAutomation":false,"semanticEvents":false})");
    // The added plugin flag comes after the three written without the option.
    EXPECT_EQ(*base::ReadFile(hub.data + "/plugin_flags.json"),
              R"({"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":true,"communityPlugins":true})");
    EXPECT_EQ(hub.Command("quit"), "ok");
    EXPECT_EQ(hub.Wait().code, 0);
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case must fail before anything is served. A trailing comma gives the empty pair "", a
  // misspelled name parses as KEY=BOOL but is not a live flag, 70000 is out of port range,
  // --node-url is refused without --cluster-dir, a final --data has no value, and leaving out
  // --data altogether is an error.
  const std::vector<Case> cases = {
      {{"--data", "DATA", "--flags", "semanticEvents=yes"}, R"(--flags: "semanticEvents=yes" is not KEY=BOOL)"},
      {{"--data", "DATA", "--flags", "semanticEvents"}, R"(--flags: "semanticEvents" is not KEY=BOOL)"},
      {{"--data", "DATA", "--flags", "liveWorldV1=true,"}, R"(--flags: "" is not KEY=BOOL)"},
      {{"--data", "DATA", "--flags", "=true"}, R"(--flags: "=true" is not KEY=BOOL)"},
      {{"--data", "DATA", "--flags", "semanticEvent=false"}, R"(--flags: "semanticEvent" is not a live flag)"},
      {{"--data", "DATA", "--plugin-flags", "pluginStore=off"}, R"(--plugin-flags: "pluginStore=off" is not KEY=BOOL)"},
      {{"--data", "DATA", "--intel-flags", "enabled=no"}, R"(--intel-flags: "enabled=no" is not KEY=BOOL)"},
      {{"--data", "DATA", "--port", "http"}, R"(--port: "http" is not a port number)"},
      {{"--data", "DATA", "--apps-port", "70000"}, R"(--apps-port: "70000" is not a port number)"},
      {{"--data", "DATA", "--ha-ws", "http://127.0.0.1:1"}, R"(--ha-ws: "http://127.0.0.1:1" is not a ws:// or wss:// address)"},
      {{"--data", "DATA", "--hold-update", "running"},
       R"(--hold-update: "running" is not staged, snapshotted, migrated or activating)"},
      {{"--data", "DATA", "--official-key", "/dev/null"},
       "--official-key: /dev/null does not hold a base64 Ed25519 public key"},
      {{"--data", "DATA", "--ha-rest", "ws://127.0.0.1:1"}, R"(--ha-rest: "ws://127.0.0.1:1" is not an http:// or https:// address)"},
      {{"--data", "DATA", "--intel-token", ""}, "--intel-token: the token is empty"},
      {{"--data", "DATA", "--cfg", "Colour=red"}, R"(--cfg: "Colour=red" is not FIELD=VALUE of a setting)"},
      {{"--data", "DATA", "--set", "router=http://127.0.0.1:1"}, R"(--set: "router=http://127.0.0.1:1" is not host.NAME=ADDR)"},
      {{"--data", "DATA", "--wait-scale", "0"}, R"(--wait-scale: "0" is not a positive number)"},
      {{"--data", "DATA", "--map-hosts", "/dev/null"}, R"(--map-hosts: "/dev/null" is not a JSON object of addresses)"},
      {{"--data", "DATA", "--clock-at", "Sunday"}, R"(--clock-at: "Sunday" is not an RFC 3339 time)"},
      {{"--data", "DATA", "--colour", "red"}, R"(unknown option "--colour")"},
      {{"--data", "DATA", "--node-url", "http://127.0.0.1:1/"}, "--node-url needs --cluster-dir"},
      {{"--data"}, "--data needs a value"},
      {{"--port", "0"}, "--data is required"},
  };
  for (const Case& c : cases) {
    Hubdev hub(c.args);
    // The last argument labels each failure message.
    std::string what = c.args.back();
    // nullopt means hubdev's output ended without any line, so it never announced a server.
    EXPECT_EQ(hub.Line(), std::nullopt) << what << ": nothing is served";
    EXPECT_EQ(hub.Wait().code, 2) << what;
    // stderr must be exactly one "hubdev: " error line followed by the full usage line.
    EXPECT_EQ(hub.Stderr(), "hubdev: " + c.message +
                                "\nusage: hubdev --data DIR [--port N] [--listen ADDR] [--admin-password PW] [--flags KEY=BOOL,...] "
                                "[--plugin-flags KEY=BOOL,...] [--intel-flags KEY=BOOL,...] [--ha-ws URL] [--registry DIR] "
                                "[--hold-update STAGE] [--official-key FILE] [--ha-rest URL] [--no-intel] [--intel-token TOKEN] "
                                "[--cfg KEY=VALUE]... [--set host.NAME=ADDR]... [--map-hosts FILE] [--pairing] [--apps-port N] [--no-admin] "
                                "[--with-edge] [--wait-scale F] [--cluster-dir DIR --node-url URL] [--clock-at TIME] [--client TOKEN:SCOPE]... [--session-watch DURATION] "
                                "[--peer-keepalive DURATION] [--ha-proxy-limits exchange=DURATION,signin=DURATION]\n")
        << what;
    // The data directory must not exist, so every argument is checked before anything is created.
    EXPECT_FALSE(base::Exists(hub.data)) << what << ": nothing is written";
  }
}

TEST(Hubdev, EndOfInputAndTermStopItLikeQuit) {
  {
    Hubdev hub({"--data", "DATA"});
    ASSERT_TRUE(hub.Serving());
    // Closing the fifo gives hubdev end of input, which must end it the way quit does.
    hub.CloseInput();
    // No answer line follows end of input.
    EXPECT_EQ(hub.Line(), std::nullopt);
    EXPECT_EQ(hub.Wait().code, 0);
    // The data directory and its session key remain after the exit.
    EXPECT_TRUE(base::Exists(hub.data + "/session_key")) << "the directory stays";
  }
  // --port 0 is accepted, and Serving still succeeds.
  Hubdev hub({"--data", "DATA", "--port", "0"});
  ASSERT_TRUE(hub.Serving());
  hub.process().Signal(SIGTERM);
  base::ExitStatus st = hub.Wait();
  // Signal 0 with code 0 means hubdev handled TERM and exited normally instead of being killed by
  // it.
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
}

TEST(Hubdev, HomeAssistantDownAndUp) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  EXPECT_TRUE(hub.GetJSON("/api/v1/home")["backend"]["connected"].bool_value());
  // The light is set before the outage so the test can see that it survives.
  EXPECT_EQ(hub.Command("state light.living_floor on"), "ok");
  // After "ha down", the home route reports the backend as disconnected.
  EXPECT_EQ(hub.Command("ha down"), "ok");
  EXPECT_FALSE(hub.GetJSON("/api/v1/home")["backend"]["connected"].bool_value());
  EXPECT_EQ(hub.Command("ha up"), "ok");
  base::Json home = hub.GetJSON("/api/v1/home");
  EXPECT_TRUE(home["backend"]["connected"].bool_value());
  // After reconnecting, the home must still have the same 19 devices.
  EXPECT_EQ(home["deviceCount"].Int64(), 19) << "Home Assistant came back with the same home";
  // The state set before the outage is still shown.
  EXPECT_TRUE(deviceOf(hub, "light.living_floor")["state"]["power"].bool_value());
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(Hubdev, ARealHomeAssistantOverItsWebSocket) {
  fakeha::FakeOptions fo;
  fo.home = TARVEL_FAKEHA_HOME;
  // Start returns a result that is checked before the fake is used.
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // The second argument adds HUBDEV_HA_TOKEN to hubdev's environment, and the --ha-ws address is
  // built from the fake's port.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())}, {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  // The connection reloads the home from Home Assistant.
  ASSERT_EQ(awaitHomeName(hub, "Small Home"), "Small Home");

  std::string id = deviceOf(hub, "light.kitchen")["id"].string_value();
  ASSERT_FALSE(id.empty());
  std::string reply = hub.Curl("-X POST -H 'Content-Type: application/json' -d '{\"action\":\"turnOn\"}' " +
                               shellQuote(hub.url + "/api/v1/devices/" + id + "/actions"));
  EXPECT_NE(reply.find(R"("accepted":true)"), std::string::npos) << reply;
  // The fake's log must show a call_service message for the kitchen light, so the action went over
  // the WebSocket.
  std::string log = output("curl -s " + shellQuote((*fake)->BaseURL() + "/fake/log"));
  EXPECT_NE(log.find(R"("call_service")"), std::string::npos) << log;
  EXPECT_NE(log.find("light.kitchen"), std::string::npos) << log;
  // The hub's own list of calls also records the turn_on for the kitchen light.
  std::string calls = hub.Command("calls");
  EXPECT_NE(calls.find(R"({"domain":"light","service":"turn_on","entities":["light.kitchen"])"), std::string::npos)
      << calls;
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

}  // namespace
}  // namespace tarvel
