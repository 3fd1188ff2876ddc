// The Plugin API on hubdev, from a real plugin process: the python3 fixture of
// pyplugin_fixture.h.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// limits is spliced after "startup": "background" inside runtime, so it must start with a comma,
// as the budget test's `, "limits": {...}` does; empty text leaves runtime unchanged.
std::string manifest(const std::string& id, const std::string& limits) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Door bell"},
  "description": {"en": "A plugin the Plugin API's tests run."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background")" + limits + R"(},
  "extensions": ["event", "agent"],
  "events": ["door", "plugin"],
  "permissions": {"required": ["storage.secrets", "events.publish", "events.read", "world.room.read",
                               "datasource.publish", "weather.read", "agent.skill.register", "events.subscribe",
                               "notification.send", "history.read"]},
  "settings": [{"key": "k", "type": "secret", "label": {"en": "Key"}}],
  "skills": [
    {"name": "echo", "description": {"en": "Echoes"}, "params": {"type": "object"}},
    {"name": "slow", "description": {"en": "Answers late"}, "params": {"type": "object"}}
  ],
  "dataDisclosure": {"runsLocally": true, "internet": "none",
                     "categories": ["history", "household_state", "external_context"]}
})";
}

// The event type PLUGIN_DOOR_BELL_RING and the tools plugin_door_bell_* that the test expects
// carry this id's last part.
constexpr const char kBell[] = "demo.fixture.door-bell";

TEST(HubdevPluginAPI, AProcessPluginUsesTheGateway) {
  Packer packer(manifest);
  base::TempDir tmp = *base::TempDir::Make("hubdev-pluginapi-");
  const std::string data = tmp.Join("data");
  {
    // Installed once, then the owner's secret setting k is marked as set before the hub
    // starts again.
    APIHub first(packer, data);
    ASSERT_TRUE(first.ready());
    // Installed by the first hub so that state.json exists on disk with an empty settings object
    // to edit.
    ASSERT_TRUE(first.Install(packer.Pack(kBell)));
    EXPECT_EQ(first.hub().Command("quit"), "ok");
    EXPECT_EQ(first.hub().Wait().code, 0);
  }
  const std::string state = data + "/plugins/state.json";
  std::string doc = *base::ReadFile(state);
  const std::string settings = "\"settings\": {}";
  ASSERT_NE(doc.find(settings), std::string::npos) << doc;
  // A text edit on state.json: it inserts "secretKeys": ["k"] after the empty settings object,
  // marking the secret k as set without storing a value. The ASSERT_NE above keeps find from
  // returning npos here, and the match depends on the exact spacing "settings": {}.
  doc.replace(doc.find(settings), settings.size(), settings + ",\n   \"secretKeys\": [\"k\"]");
  ASSERT_TRUE(base::WriteFileAtomic(state, doc).ok());

  APIHub h(packer, data);
  ASSERT_TRUE(h.ready());
  // A reply that starts with "{" is a JSON answer rather than an error page.
  EXPECT_EQ(h.Post(std::string("/api/v1/store/installed/") + kBell + "/start", "{}").substr(0, 1), "{");

  // observedAt lies 61 s in the past while ttlSec is 60, so the read at got[16] finds the value
  // available but not fresh.
  const std::string observed = base::FormatRFC3339(base::Time::Now().Add(-std::chrono::seconds(61)));
  // Steps runs these requests from inside the plugin process and returns one entry per step, in
  // order: 0 settings, 1 /info, 2–4 odd headers, 5–6 unknown ops, 7 a JSON string instead of an
  // object, 8 a body of 262145 spaces, 9 a 65-character key, 10–11 emits, 12–14 recent, 15–16
  // datasource, 17 ui.
  base::Json got = h.Steps(kBell, "[" +
      call(R"({"op":"settings.get"})") + "," +
      R"({"path":"/info","method":"GET"},)" +
      call(R"({"op":"log.write","args":{"message":"bare"}})", R"({"Authorization":"TOKEN"})") + "," +
      call(R"({"op":"log.write","args":{"message":"lower"}})", R"({"Authorization":"bearer TOKEN"})") + "," +
      call(R"({"op":"log.write","args":{"message":"far"}})", R"({"X-Forwarded-For":"10.0.0.9"})") + "," +
      call(R"({"op":"fp.snapshot"})") + "," + call(R"({"op":"no.such"})") + "," +
      call(R"("{\"args\":{}}")") + "," + call("\"" + std::string(262145, ' ') + "\"") + "," +
      call(R"({"op":"secrets.set","args":{"key":")" + std::string(65, 'k') + R"(","value":"v"}})") + "," +
      call(R"({"op":"events.emit","args":{"type":"ring","room":"hall","text":"ding"}})") + "," +
      call(R"({"op":"events.emit","args":{"type":")" + std::string(41, 't') + R"("}})") + "," +
      call(R"({"op":"events.recent","args":{"minutes":0.5}})") + "," +
      call(R"({"op":"events.recent","args":{"minutes":61}})") + "," +
      call(R"({"op":"events.recent","args":{"minutes":5}})") + "," +
      call(R"({"op":"datasource.publish","args":{"kind":"weather","value":{"t":3},"observedAt":")" + observed +
           R"(","source":"test","quality":"measured","ttlSec":60}})") + "," +
      call(R"({"op":"datasource.read","args":{"kind":"weather"}})") + "," +
      call(R"({"op":"ui.publish","args":{"view":"x","data":1}})") + "]");
  ASSERT_EQ(got.size(), 18u);
  EXPECT_EQ(answer(got[0]), R"(200 {"result":{"settings":{"k":{"secretRef":"k","set":true}}}})");
  EXPECT_NE(answer(got[1]).find(R"(200 {"pluginApi":"0.1","id":"demo.fixture.door-bell","version":"1.0.0",)"),
            std::string::npos)
      << answer(got[1]);
  EXPECT_NE(answer(got[1]).find(R"("settings":{"k":{"secretRef":"k","set":true}}})"), std::string::npos);
  // Step 2 sends the token without "Bearer" and is still accepted.
  EXPECT_EQ(answer(got[2]), R"(200 {"result":{"ok":true}})") << "a bare token";
  // A lowercase "bearer" is not accepted and is refused as not a running plugin.
  EXPECT_EQ(answer(got[3]), R"(401 {"error":{"code":"unauthenticated","message":"not a running plugin"}})");
  // An X-Forwarded-For header makes the call count as coming from another machine.
  EXPECT_EQ(answer(got[4]),
            R"(403 {"error":{"code":"forbidden","message":"the Plugin API is only reachable from this machine"}})");
  // fp.snapshot gets the same 404 as a made-up operation, because it does not exist in Plugin API
  // 0.1.
  EXPECT_EQ(answer(got[5]),
            R"(404 {"error":{"code":"not_found","message":"operation \"fp.snapshot\" does not exist in Plugin API 0.1"}})");
  EXPECT_EQ(answer(got[6]),
            R"(404 {"error":{"code":"not_found","message":"operation \"no.such\" does not exist in Plugin API 0.1"}})");
  // A body that is a JSON string, and one that is only spaces, both get this 400.
  for (int i : {7, 8}) EXPECT_EQ(answer(got[i]), R"(400 {"error":{"code":"bad_request","message":"body must be {op, args}"}})");
  // 65 is one past the 1–64 range the message states.
  EXPECT_EQ(answer(got[9]), R"(400 {"error":{"code":"bad_request","message":"key: 1–64 letters, digits, _ . -"}})");
  auto emitted = base::ParseJson(got[10]["body"].string_value());
  ASSERT_TRUE(emitted.ok()) << answer(got[10]);
  EXPECT_EQ((*emitted)["result"]["type"].string_value(), "PLUGIN_DOOR_BELL_RING");
  // 41 is one past the 40-character limit.
  EXPECT_EQ(answer(got[11]), R"x(400 {"error":{"code":"bad_request","message":"type is required (≤40 characters)"}})x");
  // 0.5 is below the range and 61 is above it; the message names history.read even though the
  // manifest already requests it.
  for (int i : {12, 13})
    EXPECT_EQ(answer(got[i]),
              R"x(400 {"error":{"code":"bad_request","message":"minutes must be 1–60 (longer history needs history.read)"}})x");
  auto recent = base::ParseJson(got[14]["body"].string_value());
  ASSERT_TRUE(recent.ok()) << answer(got[14]);
  const base::Json& events = (*recent)["result"]["events"];
  ASSERT_GE(events.size(), 1u) << answer(got[14]);
  // The event emitted at step 10 comes first in the recent list, with room, class and source
  // filled in by the hub.
  EXPECT_EQ(events[0]["id"].string_value(), (*emitted)["result"]["id"].string_value());
  EXPECT_EQ(events[0]["type"].string_value(), "PLUGIN_DOOR_BELL_RING");
  EXPECT_EQ(events[0]["class"].string_value(), "door");
  EXPECT_EQ(events[0]["room"].string_value(), "hall");
  EXPECT_EQ(events[0]["source"].string_value(), "plugin:demo.fixture.door-bell");
  EXPECT_EQ(answer(got[15]), R"(200 {"result":{"ok":true}})");
  auto read = base::ParseJson(got[16]["body"].string_value());
  ASSERT_TRUE(read.ok()) << answer(got[16]);
  EXPECT_TRUE((*read)["result"]["available"].bool_value());
  EXPECT_FALSE((*read)["result"]["fresh"].bool_value());
  EXPECT_EQ((*read)["result"]["providedBy"].string_value(), kBell);
  EXPECT_EQ((*read)["result"]["value"]["t"].Int64(), 3);
  // The plugin registered no view named "x".
  EXPECT_EQ(answer(got[17]), R"(404 {"error":{"code":"not_found","message":"no view \"x\""}})");

  // The intelligence's daily summaries: whole days before today, oldest first.
  got = h.Steps(kBell, "[" + call(R"({"op":"history.daily","args":{"days":1}})") + "," +
                           call(R"({"op":"history.daily","args":{"days":60.5}})") + "," +
                           call(R"({"op":"history.daily","args":{"days":0}})") + "," +
                           call(R"({"op":"history.daily","args":{"days":61}})") + "]");
  ASSERT_EQ(got.size(), 4u);
  auto one = base::ParseJson(got[0]["body"].string_value());
  auto sixty = base::ParseJson(got[1]["body"].string_value());
  ASSERT_TRUE(one.ok() && sixty.ok()) << answer(got[0]) << answer(got[1]);
  const base::Json& yesterday = (*one)["result"]["days"];
  // At most one day comes back for days 1: yesterday may be missing.
  ASSERT_LE(yesterday.size(), 1u) << answer(got[0]);
  const base::Json& days = (*sixty)["result"]["days"];
  ASSERT_EQ(days.size(), 60u) << answer(got[1]);
  // The intelligence's own daily route answers yesterday in the home's zone by default.
  const std::string yesterdayDate = h.hub().GetJSON("/api/v1/intel/daily")["date"].string_value();
  ASSERT_FALSE(yesterdayDate.empty());
  // The last of the 60 entries is the day the daily route reports, so the list ends at yesterday.
  EXPECT_EQ(days[59]["date"].string_value(), yesterdayDate) << "today is never included";
  for (std::size_t i = 0; i < days.size(); i++) {
    std::vector<std::string> keys;
    for (const base::JsonMember& m : days[i].members()) keys.push_back(m.key);
    // Every day has exactly these keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "complete", "automationRuns", "actionsVerified",
                                              "actionsNotVerified", "manualLightChanges", "anomalies", "awayMinutes"}));
    if (i > 0) {
      // Dates compare as strings, and each must be later than the one before it.
      EXPECT_LT(days[i - 1]["date"].string_value(), days[i]["date"].string_value());
    }
  }
  // When days 1 returned a day, it must equal the last entry of the 60-day answer.
  if (yesterday.size() == 1) {
    EXPECT_EQ(yesterday[0], days[59]);
  }
  for (int i : {2, 3}) EXPECT_EQ(answer(got[i]), R"x(400 {"error":{"code":"bad_request","message":"days must be 1–60"}})x");

  // Two emits so far, one of them bad: the 121st of the hour is refused, bad or not.
  got = h.Steps(kBell, "[" +
      call(R"({"op":"notify.attention","args":{"key":"door","title":{"en":"Someone rang"},"detail":{"en":"At the door"},"room":"hall"}})") +
      R"(,{"body":{"op":"events.emit","args":{"type":"ring"}},"repeat":118},)" +
      call(R"({"op":"events.emit","args":{"type":")" + std::string(41, 't') + R"("}})") + "]");
  // Steps: the notification at 0, then 118 emits at 1–118, then the bad emit at 119. With the two
  // earlier emits, step 118 is the 120th emit and is accepted; the bad one is the 121st and gets
  // 429 instead of its 400.
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(answer(got[0]), R"(200 {"result":{"ok":true}})");
  EXPECT_EQ(got[118]["status"].Int64(), 200);
  EXPECT_EQ(answer(got[119]), R"x(429 {"error":{"code":"rate_limited","message":"at most 120 plugin events an hour (the event store is shared)"}})x");
  // The item is in the owner's attention feed.
  const std::string feed = h.hub().Command("attention");
  // The notification appears under the key plugin:<id>:<key>.
  EXPECT_NE(feed.find(R"("key":"plugin:demo.fixture.door-bell:door","kind":"plugin")"), std::string::npos) << feed;

  // The living room's summary follows its light and temperature.
  auto living = [&] {
    base::Json r = h.Steps(kBell, "[" + call(R"({"op":"rooms.list"})") + "]");
    auto rooms = base::ParseJson(r[0]["body"].string_value());
    if (!rooms.ok()) return std::string("(no answer)");
    for (const base::Json& room : (*rooms)["result"]["rooms"].items())
      if (room["id"].string_value() == "living") return room["summary"].string_value();
    return std::string("(no living room)");
  };
  EXPECT_EQ(h.hub().Command("state sensor.living_temperature 21.5"), "ok");
  EXPECT_EQ(h.hub().Command("state light.living_ceiling on"), "ok");
  EXPECT_EQ(h.hub().Command("tick live"), "ok");
  // With the light on, the summary is "lit · 21.5°".
  EXPECT_EQ(living(), "lit · 21.5°");
  EXPECT_EQ(h.hub().Command("state sensor.living_temperature 21.04"), "ok");
  EXPECT_EQ(h.hub().Command("state light.living_ceiling off"), "ok");
  EXPECT_EQ(h.hub().Command("tick live"), "ok");
  // With the light off, "lit" is gone, and 21.04 shows as 21.
  EXPECT_EQ(living(), "21°");

  // An empty inbox is answered after 25 s, not cut at the gateway's 30 s.
  got = h.Steps(kBell, "[" + call(R"({"op":"inbox.poll"})") + "]", std::chrono::seconds(90));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(answer(got[0]), R"(200 {"result":{"messages":[]}})");
  // The measured wait must fall between 24 and 27 seconds.
  EXPECT_GE(got[0]["seconds"].Double().value_or(0), 24.0);
  EXPECT_LE(got[0]["seconds"].Double().value_or(99), 27.0);

  // Skills answered by the plugin through its inbox, run as the lab's owner.
  h.Steps(kBell, R"([{"serve":true}])");
  EXPECT_EQ(h.hub().Command("tools"), R"(ok ["plugin_door_bell_echo","plugin_door_bell_slow"])");
  EXPECT_EQ(h.hub().Command(R"(tool plugin_door_bell_echo {"a":1})"),
            R"(ok {"source":{"plugin":"demo.fixture.door-bell","version":"1.0.0","tier":"LOCAL_DEVELOPMENT"},)"
            R"("result":{"echo":{"a":1},"kind":"skill"}})");
  // The hub stops waiting before the plugin's 11 s answer arrives.
  EXPECT_EQ(h.hub().Command(R"(tool plugin_door_bell_slow {"seconds":11})"),
            "error: unavailable: the plugin did not answer in time");
  // The late reply finds nothing waiting.
  std::string late;
  // Polls replies.jsonl every 100 ms for at most 10 s, until a reply holding "seconds" or a
  // not_found error appears.
  for (int i = 0; i < 100 && late.find("\"seconds\"") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    late = base::ReadFile(h.Work(kBell) + "/replies.jsonl").value_or("");
    if (late.find("not_found") != std::string::npos) break;
  }
  // The reply to the skill request the hub gave up on finds nothing waiting for that id.
  EXPECT_NE(late.find(R"(\"code\":\"not_found\",\"message\":\"nothing is waiting for skill_)"), std::string::npos) << late;
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

TEST(HubdevPluginAPI, TheCallBudgetRefusesAllButTheInbox) {
  Packer packer(manifest);
  base::TempDir tmp = *base::TempDir::Make("hubdev-pluginapi-");
  APIHub h(packer, tmp.Join("data"));
  ASSERT_TRUE(h.ready());
  const std::string id = "demo.fixture.budget";
  // A budget of 60 calls a minute, spliced into runtime through manifest's limits text.
  ASSERT_TRUE(h.Install(packer.Pack(id, R"(, "limits": {"callsPerMinute": 60})")));
  // Steps: 62 log writes at 0–61, then an inbox reply at 62 and a health report at 63.
  base::Json got = h.Steps(id, "[" + std::string(R"({"body":{"op":"log.write","args":{"message":"x"}},"repeat":62},)") +
                                   call(R"({"op":"inbox.reply","args":{"id":"nope"}})") + "," +
                                   call(R"({"op":"health.report","args":{"status":"healthy"}})") + "]");
  ASSERT_EQ(got.size(), 64u);
  int ok = 0;
  for (int i = 0; i < 62; i++) ok += got[i]["status"].Int64() == 200;
  // The budget refills while the calls run, so 60 or 61 of the 62 writes succeed, while the last
  // write must be refused.
  EXPECT_GE(ok, 60) << "the budget refills while the calls run";
  EXPECT_EQ(answer(got[61]),
            R"(429 {"error":{"code":"rate_limited","message":"too many calls (limit 60 a minute): slow down"}})");
  // The inbox reply is not rate limited even over budget: it reaches the handler and gets its own
  // 404.
  EXPECT_EQ(answer(got[62]),
            R"x(404 {"error":{"code":"not_found","message":"nothing is waiting for nope (it may have timed out)"}})x");
  EXPECT_EQ(answer(got[63]),
            R"(429 {"error":{"code":"rate_limited","message":"too many calls (limit 60 a minute): slow down"}})")
      << "a health report counts like any other call";
  int warnings = 0;
  const base::Json logs = h.hub().GetJSON("/api/v1/store/installed/" + id + "/logs");
  for (const base::Json& e : logs["logs"].items())
    warnings += e["message"].string_value() ==
                "over its call limit (60 a minute): calls are refused with rate_limited until the budget refills";
  // Several calls were refused, but the warning is logged only once.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
