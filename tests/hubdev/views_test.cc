// The live views on hubdev, with curl and Debian's python as the outside reader: the
// shower deriver behind its flag, the live health check, a room's context, the room
// states view both ways, and Home Assistant going away.
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// GET through the hub's Curl helper without a status suffix, so the result is the body alone.
std::string get(Hubdev& hub, const std::string& path) { return hub.Curl(shellQuote(hub.url + path)); }

// The shower steps: someone in the bathroom, humidity up 9 points five minutes later.
void showerSteps(Hubdev& hub) {
  EXPECT_EQ(hub.Command("state binary_sensor.bathroom_presence on"), "ok");
  EXPECT_EQ(hub.Command("clock +5m"), "ok");
  EXPECT_EQ(hub.Command("state sensor.bathroom_humidity 64"), "ok");
}

TEST(HubdevViews, AShowerInTheBathroom) {
  Hubdev hub({"--data", "DATA", "--flags", "possibleShowerSession=true"});
  ASSERT_TRUE(hub.Serving());
  showerSteps(hub);
  // One STARTED event, inferred from occupancy and the humidity rise. Its payload holds a baseline
  // of 55 and the new 64, it has strength 0.7, and it names no entities.
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/live/events?type=POSSIBLE_SHOWER_SESSION_STARTED"), R"PY(
ev = d["events"]
assert len(ev) == 1, ev
e = ev[0]
assert e["roomId"] == "bathroom" and e["strength"] == 0.7 and e["source"] == "inference", e
assert e["payload"] == {"baseline": 55, "humidity": 64}, e["payload"]
assert e["evidence"] == ["room_occupied", "humidity_rise"], e["evidence"]
assert "entityIds" not in e and e["schemaVersion"] == 1, e
)PY"),
            "ok\n");

  // Twelve minutes on, humidity falls to 58. The ENDED event reports the peak of 64 and a duration
  // of at least 12 and under 13 minutes.
  EXPECT_EQ(hub.Command("clock +12m"), "ok");
  EXPECT_EQ(hub.Command("state sensor.bathroom_humidity 58"), "ok");
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/live/events?type=POSSIBLE_SHOWER_SESSION_ENDED"), R"PY(
ev = d["events"]
assert len(ev) == 1, ev
p = ev[0]["payload"]
assert sorted(p) == ["minutes", "peak"] and p["peak"] == 64, p
assert 12 <= p["minutes"] < 13, p
assert ev[0]["strength"] == 0.6, ev[0]
)PY"),
            "ok\n");

  // Two rises a minute apart: the context's humidity trend starts at the first.
  EXPECT_EQ(hub.Command("clock +1m"), "ok");
  EXPECT_EQ(hub.Command("state sensor.bathroom_humidity 62"), "ok");
  // The first rise's event is read before the second rise, so its at can be compared with the room
  // context afterwards.
  std::string first = get(hub, "/api/v1/live/events?type=ENVIRONMENT_CHANGED&limit=1");
  EXPECT_EQ(hub.Command("clock +1m"), "ok");
  EXPECT_EQ(hub.Command("state sensor.bathroom_humidity 66"), "ok");
  base::Result<base::Json> firstRise = base::ParseJson(first);
  ASSERT_TRUE(firstRise.ok()) << first;
  std::string at = (*firstRise)["events"][0]["at"].string_value();
  // humidity_rising_since keeps the time of the first of the two rises while its value follows the
  // latest reading, 66. Facts come in time order, and the room name matches its form in DATA.
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/live/rooms/bathroom"), R"PY(
c = d["context"]
assert c["roomId"] == "bathroom" and c["name"] == "卫生间" and c["occupancy"] == "occupied", c
facts = {f["code"]: f for f in c["facts"]}
assert "occupied_since" in facts, c["facts"]
h = facts["humidity_rising_since"]
assert h["at"] == ")PY" + at + R"PY(" and h["value"] == 66, h
assert [f["at"] for f in c["facts"]] == sorted(f["at"] for f in c["facts"]), c["facts"]
assert "historyFrom" in c, c
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevViews, NoShowerWithoutTheFlag) {
  // Without the possibleShowerSession flag, the same steps plus an explicit live tick still give
  // an empty event list.
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  showerSteps(hub);
  EXPECT_EQ(hub.Command("tick live"), "ok");
  EXPECT_EQ(get(hub, "/api/v1/live/events?type=POSSIBLE_SHOWER_SESSION_STARTED"), "{\"events\":[]}\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevViews, HealthAndRoomStatesTheLiveWay) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // The health check lists ok, at and issues in that order. at is a UTC time with optional
  // fractional seconds.
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/live/health"), R"PY(
import re
assert list(d) == ["ok", "at", "issues"] and d["ok"] is True and d["issues"] == [], d
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", d["at"]), d["at"]
)PY"),
            "ok\n");

  // The occupancy beliefs are fetched first and passed to python as argv[1].
  std::string beliefs = get(hub, "/api/v1/live/occupancy");
  // Maps each room's belief to the presence room-states must show, with anything unmapped shown as
  // unknown. At least one likely_empty belief is required, so a "likely" case is really exercised.
  const std::string presenceOfBeliefs = R"PY(
beliefs = {b["roomId"]: b["state"] for b in json.loads(sys.argv[1])["occupancy"]}
want = {"occupied": "occupied", "likely_occupied": "occupied", "empty": "clear", "likely_empty": "clear"}
assert "likely_empty" in beliefs.values(), beliefs
for r in d["rooms"]:
  assert r["presence"] == want.get(beliefs[r["id"]], "unknown"), (r, beliefs)
)PY";
  std::string states = get(hub, "/api/v1/room-states");
  // pyCheck takes a single document, so python3 runs directly here, with room-states on stdin and
  // the beliefs as an argument. With the flag unset, the view reports source live-world.
  EXPECT_EQ(output("printf %s " + shellQuote(states) + " | /usr/bin/python3 -c " +
                   shellQuote("import json, sys\nd = json.load(sys.stdin)\n" + presenceOfBeliefs +
                              "\nassert list(d) == ['rooms', 'freshness', 'source'], list(d)"
                              "\nassert d['source'] == 'live-world' and d['freshness'] == 'live', d\nprint('ok')\n") +
                   " " + shellQuote(beliefs) + " 2>&1"),
            "ok\n");

  EXPECT_EQ(hub.Command("ha down"), "ok");
  // Once Home Assistant is down, all four rooms are offline with unknown presence.
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/room-states"), R"PY(
assert d["freshness"] == "offline" and len(d["rooms"]) == 4, d
for r in d["rooms"]:
  assert r["freshness"] == "offline" and r["presence"] == "unknown", r
)PY"),
            "ok\n");
  // Beliefs go offline and unknown but keep a real last known state.
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/live/occupancy"), R"PY(
for b in d["occupancy"]:
  assert b["state"] == "unknown" and b["freshness"] == "offline" and b["lastKnown"] not in ("", "unknown"), b
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevViews, RoomStatesTheModelWayAndAGuest) {
  // unifiedLiveState=false gives the model view: no source key, but per-room fields such as hvac,
  // coverPosition and temperature.
  Hubdev hub({"--data", "DATA", "--flags", "unifiedLiveState=false"});
  ASSERT_TRUE(hub.Serving());
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/room-states"), R"PY(
assert list(d) == ["rooms", "freshness"] and d["freshness"] == "live", list(d)
rooms = {r["id"]: r for r in d["rooms"]}
assert rooms["bedroom"]["hvac"] == "off" and rooms["bedroom"]["coverPosition"] == 100, rooms["bedroom"]
assert rooms["living"]["temperature"] == 23.5 and rooms["living"]["presence"] == "clear", rooms["living"]
)PY"),
            "ok\n");

  // A guest member: the route guard keeps guests to their own routes, and this is not
  // one of them.
  std::string added = hub.Curl(R"(-X POST -H 'Content-Type: application/json' -d '{"name":"visitor",)"
                               R"("password":"visitor-pass","guest":true,"expiresAt":"2999-01-01T00:00:00Z",)"
                               R"("rooms":["bathroom"]}' )" +
                               shellQuote(hub.url + "/api/v1/members"));
  EXPECT_NE(added.find(R"("guest":true)"), std::string::npos) << added;
  // The cookie jar sits beside the data directory, outside the hub's data.
  std::string jar = shellQuote(hub.data + "/../visitor-jar");
  // The login stores the guest's session cookie in the jar for the two requests below.
  output("curl -s -c " + jar +
         R"( -X POST -H 'Content-Type: application/json' -d '{"username":"visitor","password":"visitor-pass"}' )" +
         shellQuote(hub.url + "/api/v1/auth/login"));
  EXPECT_EQ(output("curl -s -w ' %{http_code}' -b " + jar + " " + shellQuote(hub.url + "/api/v1/room-states")),
            R"({"error":{"code":"guest","message":"guests can only see and control their own devices"}})" "\n 403");
  // The guest's room list holds only the room it was given.
  EXPECT_EQ(pyCheck(output("curl -s -b " + jar + " " + shellQuote(hub.url + "/api/v1/rooms")),
                    "assert [r['id'] for r in d['rooms']] == ['bathroom'], d"),
            "ok\n");

  EXPECT_EQ(hub.Command("ha down"), "ok");
  // In the model view, too, Home Assistant going down makes every room offline with unknown
  // presence.
  EXPECT_EQ(pyCheck(get(hub, "/api/v1/room-states"), R"PY(
assert list(d) == ["rooms", "freshness"] and d["freshness"] == "offline", d
for r in d["rooms"]:
  assert r["freshness"] == "offline" and r["presence"] == "unknown", r
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
