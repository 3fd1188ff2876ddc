// The assistant's home-world and intelligence tools on hubdev with the fake model
// (tests/fakellm): the room briefs of the synthetic home, the lamp near the sofa of the
// `world` command, the system text's world and intelligence paragraphs, the tool sets
// switched off with the live flags and the intelligence, and the intent tools' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ask_hub.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The tool's reply that the model was sent after it called tool with args.
std::string toolReply(AskHub& h, const std::string& tool, const std::string& args) {
  // Counts the model requests logged so far, so the two this call adds can be found by offset;
  // earlier asks in the same test have already filled the log.
  const std::size_t before = h.llm->Log().value_or(base::Json::Array()).size();
  // Two scripted model turns: the first calls the tool with the given arguments, and the second
  // ends with plain text. The hub must therefore send a second request that carries the tool's
  // result.
  EXPECT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":")" + tool + R"(","arguments":)" + args +
                            R"(}]},{"text":"ok"}])")
                  .ok());
  EXPECT_TRUE(h.Ask("please").ends_with(" 200"));
  base::Json log = h.llm->Log().value_or(base::Json());
  // Fewer than two new requests means the hub never went back to the model after the tool ran. An
  // empty reply makes the caller's check fail instead of reading past the log.
  if (log.size() < before + 2) return "";
  // The second new request is at index before + 1, and its last message is the tool result. For
  // example, with before = 3 the new requests are at 3 and 4, and the reply is the last message of
  // entry 4.
  const base::Json& msgs = log[before + 1]["json"]["messages"];
  return msgs[msgs.size() - 1]["content"].string_value();
}

// This fragment must appear in the system text whenever the world tools are offered.
const char kWorldPara[] = "For \"the lamp near the sofa\" style requests, resolve with find_bound_device first";
// The leading newline makes the check match only a paragraph that starts on its own line.
const char kIntelPara[] = "\nFor what has been happening, usual patterns or why something changed, use "
                          "get_recent_episodes, get_routines,\nwhy_did_this_change and get_daily_summary.";

TEST(HubdevAssistantWorld, RoomBriefsTheLampNearTheSofaAndTheSystemText) {
  AskHub h;
  ASSERT_TRUE(h.Start());
  // There are four objects. The sofa and two lamps are in living. lamp_bed is in bedroom at the
  // sofa's exact position, so a room-blind distance search would rank it first.
  ASSERT_EQ(h.hub->Command(
                R"(world [{"id":"sofa","roomId":"living","category":"Sofa","position":[2,0,3],"size":[2,0.8,1]},)"
                R"({"id":"lamp_far","roomId":"living","category":"lamp","position":[2,0,6],"size":[0.3,1.5,0.3]},)"
                R"({"id":"lamp_near","roomId":"living","category":"lamp","position":[3,1,3],"size":[0.3,1.5,0.3]},)"
                R"({"id":"lamp_bed","roomId":"bedroom","category":"lamp","position":[2,0,3],"size":[0.3,1.5,0.3]}])"),
            "ok");
  ASSERT_EQ(h.hub->Command("tick live"), "ok");

  // The synthetic home has four rooms. lights_on is reported as on/total, so "0/2" means both
  // living lights are off.
  EXPECT_EQ(pyCheck(toolReply(h, "get_home_world_summary", "{}"), R"PY(
rooms = {r['room_id']: r for r in d['rooms']}
assert sorted(rooms) == ['bathroom', 'bedroom', 'entrance', 'living'], d
living, bedroom = rooms['living'], rooms['bedroom']
assert living['name'] == '客厅' and living['lights_on'] == '0/2' and living['temperature_c'] == 23.5, living
assert bedroom['open_windows'] == 1 and bedroom['open_doors'] == 0 and bedroom['climate'] == 'off', bedroom
assert 'lights_on' not in rooms['entrance'] and 'open_doors' not in rooms['living'], d
assert d['connected_to_home_assistant'] is True and 'warning' not in d, d
)PY"),
            "ok\n");
  // The first logged request's first message is the system text. The world and intelligence
  // paragraphs are both expected there.
  const std::string system = h.llm->Log().value()[0]["json"]["messages"][0]["content"].string_value();
  EXPECT_NE(system.find(kWorldPara), std::string::npos);
  EXPECT_NE(system.find(kIntelPara), std::string::npos);

  std::string found;
  // Retried until lamp_near shows up, because the match may not be ready on the first ask after
  // the world loads.
  ASSERT_TRUE(eventually([&] {
    found = toolReply(h, "find_bound_device", R"({"object":"lamp","near":"sofa"})");
    return found.find("lamp_near") != std::string::npos;
  })) << found;
  // found is 2 because lamp_bed, although at the sofa's position, is in another room. lamp_near is
  // 1 m off on x and ranks ahead of lamp_far, which is 3 m off on z.
  EXPECT_EQ(pyCheck(found, R"PY(
assert d['found'] == 2 and [m['id'] for m in d['matches']] == ['lamp_near', 'lamp_far'], d
assert d['matches'][0]['room'] == '客厅' and d['matches'][0]['room_id'] == 'living', d
assert 'hint' not in d, d
)PY"),
            "ok\n");
  // near lists only lamp_near, whose 1.0 equals its x offset from the sofa's centre; lamp_far, 3 m
  // away, is left out.
  EXPECT_EQ(pyCheck(toolReply(h, "get_world_entity", R"({"id":"sofa"})"), R"PY(
assert [n['id'] for n in d['near']] == ['lamp_near'] and d['near'][0]['distance_m'] == 1.0, d
)PY"),
            "ok\n");

  // A room can be named by its display name, and the occupancy belief still carries the room id.
  EXPECT_EQ(pyCheck(toolReply(h, "get_room_occupancy", R"({"room":"卫生间"})"),
                    "assert d['room'] == '卫生间' and d['belief']['roomId'] == 'bathroom', d"),
            "ok\n");
  EXPECT_EQ(pyCheck(toolReply(h, "explain_room_state", R"({"room":"bathroom"})"), R"PY(
assert d['room']['room_id'] == 'bathroom' and 'facts' in d['recent'], d
assert isinstance(d['occupancy_evidence'], list) and isinstance(d['occupancy_contradictions'], list), d
)PY"),
            "ok\n");
  // The readings must come back sorted by entity id.
  EXPECT_EQ(pyCheck(toolReply(h, "get_room_state", R"({"room":"客厅"})"), R"PY(
t = [r for r in d['readings'] if r['entity'] == 'sensor.living_temperature'][0]
assert t['value'] == 23.5 and t['unit'] == '°C', t
assert [r['entity'] for r in d['readings']] == sorted(r['entity'] for r in d['readings']), d
)PY"),
            "ok\n");

  // Bad input comes back to the model as the tool's error.
  struct Case {
    // error is the text expected inside {"error": ...}. Quotes are escaped because they travel
    // JSON-encoded.
    std::string tool, args, error;
  };
  for (const Case& c : std::vector<Case>{
           {"get_room_state", R"({"room":" "})", "room is required; call get_home_world_summary for room names"},
           {"get_room_state", R"({"room":"garage"})",
            R"(no room called \"garage\"; call get_home_world_summary for room names)"},
           {"find_bound_device", R"({"object":"lamp","near":"piano"})", R"(found nothing called \"piano\" to measure from)"},
           {"get_world_entity", R"({"id":"nothing"})", "no such thing in the home model"},
           {"plan_intent", R"({"kind":"illuminate"})", "room is required; call get_home_world_summary for room names"},
       })
    EXPECT_EQ(toolReply(h, c.tool, c.args), R"({"error":")" + c.error + R"("})") << c.tool << " " << c.args;
  // since_minutes is clamped to 1..1440, then its fraction is dropped.
  ASSERT_EQ(h.hub->Command(R"(event {"type":"DOOR_OPENED","roomId":"living","source":"ha"})"), "ok");
  // 90 seconds later, the door event is 1.5 minutes old.
  ASSERT_EQ(h.hub->Command("clock +90s"), "ok");
  // 1.9 drops to 1 minute, which is shorter than the event's age, so the door event is excluded.
  EXPECT_EQ(pyCheck(toolReply(h, "get_recent_home_events", R"({"since_minutes":1.9})"),
                    "assert [e for e in d['events'] if e['type'] == 'DOOR_OPENED'] == [], d"),
            "ok\n");
  // A numeric string "2" is accepted and covers the event, and the room filter takes the display
  // name. at is HH:MM:SS and since is HH:MM.
  EXPECT_EQ(pyCheck(toolReply(h, "get_recent_home_events", R"({"since_minutes":"2","room":"客厅"})"), R"PY(
[e] = [e for e in d['events'] if e['type'] == 'DOOR_OPENED']
assert e['room'] == '客厅' and e['source'] == 'ha' and len(e['at']) == 8 and e['at'][2] == ':', e
assert len(d['since']) == 5 and d['since'][2] == ':', d
)PY"),
            "ok\n");
  // 5000 is clamped to 1440, which still covers the event, and the type filter leaves exactly it.
  EXPECT_EQ(pyCheck(toolReply(h, "get_recent_home_events", R"({"since_minutes":5000,"type":"DOOR_OPENED"})"),
                    "assert len(d['events']) == 1, d"),
            "ok\n");

  // A goal of low risk runs, and the trail says how it went (long after the light was
  // switched on by hand, which the agent's plans leave alone for a while).
  ASSERT_EQ(h.hub->Command("state light.living_floor on"), "ok");
  // Two hours pass, which is long enough that the earlier manual switch-on no longer holds the
  // agent's plans off.
  ASSERT_EQ(h.hub->Command("clock +2h"), "ok");
  ASSERT_EQ(h.hub->Command("tick live"), "ok");
  // The darken intent for living should switch off the light that was just turned on.
  ASSERT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":"run_intent","arguments":{"kind":"darken","room":"客厅"}}]},)"
                            R"({"text":"ok"}])")
                  .ok());
  std::string ran = h.Ask("dark please");
  // The hub's answer reports the step's text and its result as a done entry.
  EXPECT_NE(ran.find(R"("done":[{"text":"turn off the lights in 客厅 → success"}])"), std::string::npos) << ran;
  // The service call the hub sent is recorded; it must be a turn_off of exactly the living floor
  // light.
  EXPECT_NE(h.hub->Command("calls").find(R"("service":"turn_off","entities":["light.living_floor"])"),
            std::string::npos);
  // No automation would react to motion in living; automationsRunning only has to be a boolean.
  EXPECT_EQ(pyCheck(toolReply(h, "what_if", R"({"event":"motion","room":"客厅"})"),
                    "assert d['wouldRun'] == [] and d['automationsRunning'] in (True, False), d"),
            "ok\n");
}

// The world tools are controlled by the agentWorldContext flag, and the intelligence tools by the
// --no-intel option. Here, turning off the world context turns off both sets.
TEST(HubdevAssistantWorld, TheSetsFollowTheFlagsAndTheIntelligence) {
  struct Case {
    std::vector<std::string> args;
    bool world, intel;
  };
  for (const Case& c : std::vector<Case>{{{"--no-intel"}, true, false},
                                         {{"--flags", "agentWorldContext=false"}, false, false}}) {
    AskHub h;
    ASSERT_TRUE(h.Start("", c.args));
    // One ask is enough to log a first request that lists the offered tools.
    ASSERT_TRUE(h.Ask("hello").ends_with(" 200"));
    const base::Json first = h.llm->Log().value()[0]["json"];
    std::vector<std::string> names;
    for (const base::Json& t : first["tools"].items()) names.push_back(t["function"]["name"].string_value());
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    const std::string system = first["messages"][0]["content"].string_value();
    EXPECT_EQ(has("get_home_world_summary"), c.world) << c.args[0];
    EXPECT_EQ(has("find_bound_device"), c.world) << c.args[0];
    // The presence of either intelligence tool counts as the intelligence set being offered.
    EXPECT_EQ(has("get_home_status") || has("run_intent"), c.intel) << c.args[0];
    EXPECT_EQ(system.find(kWorldPara) != std::string::npos, c.world) << c.args[0];
    EXPECT_EQ(system.find(kIntelPara) != std::string::npos, c.intel) << c.args[0];
    // Scheduling tools stay on in every case, so a missing set is not just an empty tool list.
    EXPECT_TRUE(has("schedule_once")) << c.args[0];
  }
}

}  // namespace
}  // namespace tarvel
