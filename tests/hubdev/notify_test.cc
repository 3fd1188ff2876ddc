// The notification path, the smart center and device command latency on a whole hub:
// family.json names two phones, the lab answers their notify calls (hubdev's `calls`),
// and events enter the live event log through hubdev's `event`.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/timefmt.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using hubdevtest::Hubdev;
using hubdevtest::pyCheck;
using hubdevtest::shellQuote;

// A PUT of a JSON body: the reply's body, a blank and its status.
std::string put(Hubdev& hub, const std::string& path, const std::string& body) {
  // The status follows the body after a blank, as in the other helpers.
  return hub.Curl("-X PUT -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                  shellQuote(hub.url + path));
}

// Quiet hours from "from" to "to", with awayHold on.
std::string policy(const std::string& from, const std::string& to) {
  return R"({"quiet":true,"quietFrom":")" + from + R"(","quietTo":")" + to + R"(","awayHold":true})";
}

// HH:MM of the hour h hours from now (UTC, the synthetic home's zone).
std::string hourFromNow(int h) {
  // The double modulo keeps negative offsets in range: at 00:40, h = -1 gives ((0 - 1) % 24 + 24)
  // % 24 = 23, so "23:00".
  base::Time::Civil c = base::Time::Now().ToCivil();
  return fmt::format("{:02d}:00", ((c.hour + h) % 24 + 24) % 24);
}

// Gives the first device whose backing entities include the entity; a miss gives a text no device
// id matches, so later checks fail with the entity named.
std::string deviceOf(Hubdev& hub, const std::string& entity) {
  const base::Json all = hub.GetJSON("/api/v1/devices");
  for (const base::Json& d : all["devices"].items())
    for (const base::Json& e : d["backingEntities"].items())
      if (e.string_value() == entity) return d["id"].string_value();
  return "(no device for " + entity + ")";
}

TEST(HubdevNotify, PhonesMergesQuietHoursAndTheLog) {
  Hubdev hub({"--data", "DATA", "--cfg", "Deployment=home", "--set", "host.broker=127.0.0.1:1"});
  ASSERT_TRUE(hub.Serving());
  // The family file maps each member to a phone's notify service; both persons are then set home.
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/family.json",
                                     R"({"phones":{"alice":"mobile_app_alice","bob":"mobile_app_bob"}})")
                  .ok());
  EXPECT_EQ(hub.Command(R"(state person.alice home {"friendly_name":"alice"})"), "ok");
  EXPECT_EQ(hub.Command(R"(state person.bob home {"friendly_name":"bob"})"), "ok");
  // Fields that are left out come back filled in: quietImportant and awayHold as false.
  EXPECT_EQ(put(hub, "/api/v1/notify/policy", R"({"quiet":false,"quietFrom":"22:30","quietTo":"07:00"})"),
            R"({"policy":{"quiet":false,"quietFrom":"22:30","quietTo":"07:00","quietImportant":false,"awayHold":false}})"
            "\n 200");
  // A time with a one-digit hour is refused with bad_time.
  EXPECT_EQ(put(hub, "/api/v1/notify/policy", R"({"quiet":true,"quietFrom":"7:00","quietTo":"08:00"})"),
            R"({"error":{"code":"bad_time","message":"times like 22:30"}})" "\n 400");

  // The second tank text differs only by a trailing blank: it pushes nothing and is logged as
  // merged for both phones, while the two identical timer texts are both sent.
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"tank","Members":["*"],"Text":"Empty the tank"})"), "ok");
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"tank","Members":["*"],"Text":"Empty the tank "})"), "ok");
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"timer","Members":["bob"],"Text":"Tea"})"), "ok");
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"timer","Members":["bob"],"Text":"Tea"})"), "ok");
  // With bob away, "*" reaches only alice.
  EXPECT_EQ(hub.Command(R"(state person.bob not_home {"friendly_name":"bob"})"), "ok");
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"tank","Members":["*"],"Text":"Only those at home"})"), "ok");
  // substr(3) strips the "ok " before the recorded calls; the log checked after it lists the
  // newest first.
  EXPECT_EQ(pyCheck(hub.Command("calls").substr(3), R"PY(
pushes = [(c["service"], c["data"]["title"], c["data"]["message"]) for c in d if c["domain"] == "notify"]
assert pushes == [
    ("mobile_app_alice", "塔维", "Empty the tank"), ("mobile_app_bob", "塔维", "Empty the tank"),
    ("mobile_app_bob", "塔维", "Tea"), ("mobile_app_bob", "塔维", "Tea"),
    ("mobile_app_alice", "塔维", "Only those at home"),
], pushes
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/notify")), R"PY(
log = [(x["to"], x["text"], x["status"]) for x in d["log"]]
assert log == [
    ("alice", "Only those at home", "sent"), ("bob", "Tea", "sent"), ("bob", "Tea", "sent"),
    ("bob", "Empty the tank ", "merged"), ("alice", "Empty the tank ", "merged"),
    ("bob", "Empty the tank", "sent"), ("alice", "Empty the tank", "sent"),
], log
assert d["members"] == ["alice", "bob"], d["members"]
assert [c["id"] for c in d["categories"]][:3] == ["alert", "mcp", "update"] and len(d["categories"]) == 12
assert (d["waiting"], d["quietNow"], d["away"]) == (0, False, False), d
)PY"),
            "ok\n");

  // Quiet hours around now: info is held, important is sent; moved away, the held one
  // goes out within a minute of the hub's clock.
  ASSERT_EQ(put(hub, "/api/v1/notify/policy", policy(hourFromNow(-1), hourFromNow(2))).substr(0, 9), R"({"policy")");
  // Inside quiet hours the date notice is held, held_quiet, and waiting counts it, while the
  // update notice goes out.
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"date","Members":["alice"],"Text":"Anniversary"})"), "ok");
  EXPECT_EQ(hub.Command(R"(notify {"Cat":"update","Members":["alice"],"Text":"Version 3"})"), "ok");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/notify")), R"PY(
assert [(x["text"], x["status"]) for x in d["log"][:2]] == [("Version 3", "sent"), ("Anniversary", "held_quiet")], d["log"][:2]
assert (d["waiting"], d["quietNow"]) == (1, True), d
)PY"),
            "ok\n");
  // The window moves three hours ahead, so now is outside it; one more minute on the hub's clock
  // lets the hub send the held notice.
  ASSERT_EQ(put(hub, "/api/v1/notify/policy", policy(hourFromNow(3), hourFromNow(4))).substr(0, 9), R"({"policy")");
  EXPECT_EQ(hub.Command("clock +1m"), "ok");
  EXPECT_TRUE(hubdevtest::eventually([&] { return hub.GetJSON("/api/v1/notify")["waiting"].Int64() == 0; }));
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/notify")), R"PY(
assert (d["log"][0]["text"], d["log"][0]["status"], d["log"][0]["to"]) == ("Anniversary", "sent", "alice"), d["log"][0]
)PY"),
            "ok\n");

  // 205 decisions: the file keeps 200, the route shows 60.
  EXPECT_EQ(put(hub, "/api/v1/notify/policy", R"({"quiet":false,"quietFrom":"22:30","quietTo":"07:00"})").substr(0, 9),
            R"({"policy")");
  // 205 sent decisions: the route shows the newest 60 and the file keeps 200, with nothing held.
  for (int i = 0; i < 205; i++) ASSERT_EQ(hub.Command(R"(notify {"Cat":"timer","Members":["bob"],"Text":"t"})"), "ok");
  EXPECT_EQ(hub.GetJSON("/api/v1/notify")["log"].size(), 60u);
  EXPECT_EQ(pyCheck(base::ReadFile(hub.data + "/notify_state.json").value_or("{}"), R"PY(
assert len(d["log"]) == 200 and d["held"] == [], len(d["log"])
)PY"),
            "ok\n");

  // A torn state file reads as empty after a restart.
  EXPECT_EQ(hub.Command("quit"), "ok");
  // The hub must have exited before the file is rewritten, or its own save could replace the torn
  // text.
  hub.Wait();
  // The torn JSON stands for a write cut off in the middle; the new hub on the same data reads it
  // as an empty log.
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/notify_state.json", R"({"held":[],"log":[{"at")").ok());
  Hubdev again({"--data", hub.data});
  ASSERT_TRUE(again.Serving());
  EXPECT_EQ(again.GetJSON("/api/v1/notify")["log"].size(), 0u);
  EXPECT_EQ(again.Command("quit"), "ok");
}

TEST(HubdevNotify, LatencyAndTheSmartCenter) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string ceiling = deviceOf(hub, "light.living_ceiling"), floor = deviceOf(hub, "light.living_floor");

  // Six samples from 100 to 600 ms on the floor light; the route reports p50 300, p95 600 and n 6,
  // with a slowMs of 1000.
  for (int ms = 100; ms <= 600; ms += 100)
    ASSERT_EQ(hub.Command(R"(event {"type":"ACTION_RESULT","entityIds":["light.living_floor"],"deviceIds":[")" + floor +
                          R"("],"source":"user","payload":{"outcome":"success_verified","latencyMs":)" +
                          std::to_string(ms) + R"(,"via":"user","action":"turnOn"}})"),
              "ok");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/devices/latency")), "floor = '" + floor + "'\n" + R"PY(
assert d == {"devices": {floor: {"p50Ms": 300, "p95Ms": 600, "n": 6}}, "slowMs": 1000}, d
)PY"),
            "ok\n");

  // The assistant's action, put back once.
  ASSERT_EQ(hub.Command(R"(event {"id":"ev_assist","type":"ACTION_RESULT","entityIds":["light.living_ceiling"],"deviceIds":[")" +
                        ceiling + R"("],"source":"agent","payload":{"outcome":"success_verified","latencyMs":80,"via":"ai:chat","action":"turnOn","before":"off"}})"),
            "ok");
  // A non-numeric hours value still gives a feed. Only the assistant's action is listed;
  // ACTION_RESULT events from a person stay out.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/smart-center/feed?hours=abc")), R"PY(
items = [i for i in d["items"] if i["id"] == "ev_assist"]
assert len(items) == 1, d
i = items[0]
assert (i["who"], i["canUndo"], i["action"]) == ("assistant", True, "turnOn"), i
assert not [i for i in d["items"] if i["id"].startswith("ev_") and i["id"] != "ev_assist"], "a person's actions are not shown"
)PY"),
            "ok\n");
  // The first undo puts back one action; a second one gives 409 already_undone, and an unknown id
  // gives 404.
  EXPECT_EQ(hub.Post("/api/v1/smart-center/undo", R"({"id":"ev_assist"})"), "{\"ok\":true,\"actions\":1}\n 200");
  EXPECT_EQ(hub.Post("/api/v1/smart-center/undo", R"({"id":"ev_assist"})"),
            R"({"error":{"code":"already_undone","message":"already put back"}})" "\n 409");
  EXPECT_EQ(hub.Post("/api/v1/smart-center/undo", R"({"id":"ev_none"})"),
            R"({"error":{"code":"not_found","message":"no such item"}})" "\n 404");

  // A rule run: the light turned on is put back, the skipped fan is left alone.
  ASSERT_EQ(hub.Command(R"(event {"id":"ev_run","type":"AUTOMATION_FIRED","source":"automation","payload":{"name":"Evening","outcomes":[)"
                        R"({"entity":"light.living_ceiling","action":"turnOn","outcome":"success_verified"},)"
                        R"({"entity":"light.living_floor","action":"turnOff","outcome":"skipped"}]}})"),
            "ok");
  // Of the rule's outcomes, only the verified turnOn counts; the skipped one is left alone, so
  // again one action. The calls check then sees two turn_off calls on the ceiling light, one from
  // each undo.
  EXPECT_EQ(hub.Post("/api/v1/smart-center/undo", R"({"id":"ev_run"})"), "{\"ok\":true,\"actions\":1}\n 200");
  EXPECT_EQ(pyCheck(hub.Command("calls").substr(3), R"PY(
offs = [c["entities"] for c in d if c["service"] == "turn_off"]
assert offs == [["light.living_ceiling"], ["light.living_ceiling"]], offs
)PY"),
            "ok\n");

  // The pause: bounds, the rule store told, and kept over a restart.
  for (const char* bad : {R"({"minutes":10081})", R"({"minutes":-1})"})
    EXPECT_EQ(put(hub, "/api/v1/smart-center/pause", bad),
              R"({"error":{"code":"bad_request","message":"0 to 10080 minutes"}})" "\n 400");
  // The pause bounds are 0 to 10080 minutes. A 30-minute pause must end between 29 and 30 minutes
  // from now.
  const std::string paused = put(hub, "/api/v1/smart-center/pause", R"({"minutes":30})");
  ASSERT_TRUE(paused.ends_with(" 200")) << paused;
  // Dropping the last 4 characters removes the " 200" so the body can be parsed.
  const base::Json until = base::ParseJson(paused.substr(0, paused.size() - 4)).value_or(base::Json())["pausedUntil"];
  base::Result<base::Time> t = base::ParseRFC3339(until.string_value());
  ASSERT_TRUE(t.ok()) << paused;
  const auto ahead = t->Sub(base::Time::Now());
  EXPECT_TRUE(ahead > std::chrono::minutes(29) && ahead <= std::chrono::minutes(30)) << paused;
  const std::string want = R"(ok {"pausedUntil":")" + until.string_value() + "\"}";
  // The hub's paused command reports the same time, and the value is compared again after the
  // restart.
  EXPECT_EQ(hub.Command("paused"), want);
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/smart-center")), "until = '" + until.string_value() + "'\n" + R"PY(
assert d["pausedUntil"] == until, d
assert [f["id"] for f in d["features"]] == ["rules", "anticipate", "presence", "engine", "guardian", "assistant", "mcp"], d
)PY"),
            "ok\n");

  // A member (control scope) reads the latency but not the owner's routes.
  EXPECT_NE(hub.Post("/api/v1/members", R"({"name":"carol","password":"carol-pass"})").find(R"("name":"carol")"),
            std::string::npos);
  // The cookie jar lives outside the data directory; the login stores carol's session cookie in
  // it.
  const std::string jar = shellQuote(hub.data + "/../carol-jar");
  hubdevtest::output("curl -s -c " + jar +
                     R"( -X POST -H 'Content-Type: application/json' -d '{"username":"carol","password":"carol-pass"}' )" +
                     shellQuote(hub.url + "/api/v1/auth/login"));
  // The notify route and the pause refuse carol with 403, while the latency route answers her with
  // 200.
  const std::string forbidden = R"({"error":{"code":"forbidden","message":"not allowed for carol"}})" "\n 403";
  EXPECT_EQ(hubdevtest::output("curl -s -w ' %{http_code}' -b " + jar + " " + shellQuote(hub.url + "/api/v1/notify")),
            forbidden);
  EXPECT_EQ(hubdevtest::output("curl -s -w ' %{http_code}' -b " + jar +
                               R"( -X PUT -H 'Content-Type: application/json' -d '{"minutes":0}' )" +
                               shellQuote(hub.url + "/api/v1/smart-center/pause")),
            forbidden);
  EXPECT_TRUE(hubdevtest::output("curl -s -w ' %{http_code}' -b " + jar + " " +
                                 shellQuote(hub.url + "/api/v1/devices/latency"))
                  .ends_with(" 200"));

  EXPECT_EQ(hub.Command("quit"), "ok");
  hub.Wait();
  // A new hub on the same data keeps the pause.
  Hubdev again({"--data", hub.data});
  ASSERT_TRUE(again.Serving());
  EXPECT_EQ(again.Command("paused"), want);
  EXPECT_EQ(again.Command("quit"), "ok");
}

TEST(HubdevNotify, BadSettingsStopHubdevAtOnce) {
  // Each invalid --cfg or --set must make hubdev exit with status 2; echo $? prints that status
  // after the output has been thrown away.
  for (const char* args : {"--cfg Nope=1", "--cfg Role", "--set host.=x", "--set mqtt=127.0.0.1"}) {
    const std::string got = hubdevtest::output(std::string(TARVEL_HUBDEV) + " --data /nonexistent/x " + args +
                                               " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(got, "2\n") << args;
  }
}

}  // namespace
}  // namespace tarvel
