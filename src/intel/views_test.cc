// The views over a fake live engine: the attention feed's items, scores, order and
// headline; the status line; a local day's summary; intent plans with their undo; why a
// device changed; the daily rollups; the snapshot difference.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/snapshot.h"
#include "intel/test_support.h"
#include "intel/views.h"

namespace tarvel::intel {
namespace {

using testing::Harness;

// Builds an active anomaly whose first and last sighting are both since. It has fixed observed and
// expected words and a minutes parameter of 30, so the tests vary only id, kind, severity,
// subject, room and age.
AnomalyView Anomaly(std::string id, std::string kind, std::string severity, std::string subject, std::string room,
                    base::Time since) {
  AnomalyView a;
  a.ID = std::move(id);
  a.Kind = std::move(kind);
  a.Severity = std::move(severity);
  a.Subject = std::move(subject);
  a.Room = std::move(room);
  a.Since = since;
  a.LastSeen = since;
  a.State = "active";
  a.Observed = "seen";
  a.Expected = "usual";
  a.Params = std::map<std::string, double>{{"minutes", 30}};
  return a;
}

class ViewsTest : public ::testing::Test {
 protected:
  // Room names are set before Start so the views can show them. The bedroom's display name is the
  // Chinese one that the offline-group texts expect.
  void SetUp() override {
    h_.live.names = {{"bedroom", "卧室"}, {"hall", "Hall"}, {"living", "Living Room"}};
    h_.Start();
  }
  // Installs learned models whose anomaly function returns this fixed list whatever its bool
  // argument. suggestions_ is copied at this call, so a test must set it before calling Anomalies,
  // as AttentionScoresAndOrder does.
  void Anomalies(std::vector<AnomalyView> list) {
    Learned l;
    l.anomalies = [list](bool) { return list; };
    l.suggestions = suggestions_;
    h_.in->SetLearned(l);
  }
  // Times are counted back from the fake engine's clock, so ago(0) is the engine's now.
  base::Time ago(int minutes) { return h_.live.now.Add(-std::chrono::minutes(minutes)); }

  Harness h_;
  // Empty unless a test fills it; it reaches the models only through the next Anomalies call.
  std::function<std::vector<SuggestionView>(bool)> suggestions_;
};

TEST_F(ViewsTest, AttentionScoresAndOrder) {
  SuggestionView sugg;
  sugg.ID = "s1";
  sugg.Kind = "lights_left_on";
  sugg.RoomName = "Hall";
  sugg.Room = "hall";
  SuggestionView sugg2 = sugg;
  sugg2.ID = "s2";
  // Only s2 carries a days pattern; the table below expects it to score 1.0 against s1's 0.0.
  sugg2.Pattern["days"] = base::Json(14);
  suggestions_ = [=](bool) { return std::vector<SuggestionView>{sugg, sugg2}; };
  live::WorldDeviceBinding b;
  b.WorldEntityID = "lamp-1";
  b.DeviceID = "d1";
  // A binding with conflicting devices is expected to become one notice item scored 3.5. Its
  // detail lists the bound device and then the conflicting ones.
  b.Conflict = {"d2", "d3"};
  h_.live.bindings = {b};
  // Three health entries are given. The info-level one is expected to yield no item, and the one
  // with an unknown severity word is expected to read as notice.
  h_.live.health = {{"quiet", "info", "x", ""}, {"odd", "weird", "y", "odd thing"}, {"bad", "important", "z", ""}};
  Anomalies({
      Anomaly("crit", "safety_alarm", "critical", "binary_sensor.smoke", "hall", ago(60)),
      Anomaly("imp", "humidity_high", "important", "sensor.hum", "hall", ago(24 * 60 * 3)),
      Anomaly("weird", "made_up_kind", "notice", "sensor.x", "", ago(0)),
  });
  AttentionSummary s = h_.in->Attention({});
  struct Want {
    const char* key;
    double score;
    const char* severity;
  };
  // Eight items are expected: three anomalies, two health entries, one binding and two
  // suggestions. The two 3.0 scores tie, and the rule that equal scores go by key puts
  // "anomaly:weird" before "health:odd:y".
  const Want want[] = {
      {"anomaly:crit", 30.0 + 1.0 / 24, "critical"},
      {"anomaly:imp", 9.0, "important"},
      {"health:bad:z", 7.0, "important"},
      {"binding:lamp-1", 3.5, "notice"},
      {"anomaly:weird", 3.0, "notice"},
      {"health:odd:y", 3.0, "notice"},
      {"suggestion:s2", 1.0, "info"},
      {"suggestion:s1", 0.0, "info"},
  };
  ASSERT_EQ(s.Items.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(s.Items[i].Key, want[i].key) << i;
    EXPECT_NEAR(s.Items[i].Score, want[i].score, 1e-9) << want[i].key;
    EXPECT_EQ(s.Items[i].Severity, want[i].severity) << want[i].key;
  }
  EXPECT_EQ(s.Items[3].Detail, "lamp-1: d1 or [d2 d3]");
  EXPECT_EQ(s.Items[2].Title.EN, "Roda zadov: bad");
  // An anomaly kind without words of its own is expected to use the kind itself as both titles and
  // to get no detail text.
  EXPECT_EQ(s.Items[4].Title, (Text{"made_up_kind", "made_up_kind"}));
  EXPECT_FALSE(s.Items[4].DetailText);
  EXPECT_EQ(s.Items[7].Title.EN, "Suggestion: turn off Hall's lights when it is empty");
  EXPECT_TRUE(s.Items[0].Notify);
  EXPECT_FALSE(s.AllGood);
  // The headline counts the critical item together with the two important ones: 1 + 2 = 3.
  EXPECT_EQ(s.Text.EN, "3 important thing(s) need attention");
  // Each severity word maps to its number of items, and the counts add up to the eight items.
  EXPECT_EQ(s.Counts, (std::map<std::string, int>{{"critical", 1}, {"important", 2}, {"notice", 3}, {"info", 2}}));
}

TEST_F(ViewsTest, OfflineDevicesOfOneRoomBecomeOneItemFromThree) {
  h_.live.deviceNames = {{"light.a", "卧室 Lamp"}, {"light.b", "Fan"}, {"light.c", "Heater"}, {"light.d", "Radio"}};
  std::vector<AnomalyView> offline;
  for (const char* e : {"light.a", "light.b"})
    offline.push_back(Anomaly(std::string("off-") + e, "device_unavailable", "notice", e, "bedroom", ago(10)));
  offline.push_back(Anomaly("loose", "device_unavailable", "notice", "light.x", "", ago(5)));
  Anomalies(offline);
  AttentionSummary two = h_.in->Attention({});
  EXPECT_EQ(two.Items.size(), 3u);

  // A third offline device in the same room folds the bedroom's three into one item keyed by the
  // room, which leaves two items.
  offline.push_back(Anomaly("off-c", "device_unavailable", "critical", "light.c", "bedroom", ago(30)));
  Anomalies(offline);
  AttentionSummary three = h_.in->Attention({});
  ASSERT_EQ(three.Items.size(), 2u);
  const AttentionItem& group = three.Items[0];
  EXPECT_EQ(group.Key, "anomaly:offline-room:bedroom");
  EXPECT_EQ(group.Severity, "notice");  // a critical member alone does not make it important
  // The names lose the room prefix, so "卧室 Lamp" becomes "Lamp", and Heater is expected first.
  EXPECT_EQ(group.DetailText->EN, "卧室 · 3 devices offline: Heater, Lamp, Fan");
  EXPECT_EQ(group.DetailText->ZH, "卧室 · 3 个设备离线：Heater、Lamp、Fan");
  EXPECT_EQ(group.Subject, "light.c");
  EXPECT_EQ(group.Action, "open_room");
  EXPECT_EQ(three.Items[1].Key, "anomaly:loose");

  // A fourth member, which is important, is expected to make the group important and notifying.
  // The detail then lists three names and ends with an ellipsis, or 等 in Chinese.
  offline.push_back(Anomaly("off-d", "device_unavailable", "important", "light.d", "bedroom", ago(1)));
  Anomalies(offline);
  AttentionSummary four = h_.in->Attention({});
  EXPECT_EQ(four.Items[0].DetailText->EN, "卧室 · 4 devices offline: Heater, Lamp, Fan…");
  EXPECT_EQ(four.Items[0].DetailText->ZH, "卧室 · 4 个设备离线：Heater、Lamp、Fan 等");
  EXPECT_EQ(four.Items[0].Severity, "important");
  EXPECT_TRUE(four.Items[0].Notify);
}

TEST_F(ViewsTest, HeadlinesAndSourcesOutsideTheLock) {
  // With no items at all the headline is the bare all-good text and no count is kept.
  EXPECT_EQ(h_.in->Attention({}).Text, (Text{"一切正常", "All good"}));
  EXPECT_TRUE(h_.in->Attention({}).Counts.empty());
  // A source may call the intelligence itself: it runs without the lock. It holds the
  // intelligence weakly, as the hub's sources do, or the two would keep each other.
  std::weak_ptr<Intel> weak = h_.in;
  h_.in->AddAttentionSource([weak] {
    AttentionItem it;
    it.Key = "src:1";
    it.Severity = "info";
    if (std::shared_ptr<Intel> in = weak.lock()) it.Score = static_cast<double>(in->metrics().EventsSeen);
    // The source returns the same item twice, and the expected headline counts both, so items with
    // one key are not merged.
    return std::vector<AttentionItem>{it, it};
  });
  AttentionSummary s = h_.in->Attention({});
  EXPECT_TRUE(s.AllGood);
  EXPECT_EQ(s.Text.EN, "All good · 2 to look at when convenient");
  EXPECT_EQ(s.Text.ZH, "一切正常 · 2 条可以看看");
}

TEST(AnomalyWords, DetailsAndNames) {
  AnomalyView battery;
  battery.Kind = "battery_low";
  battery.Subject = "light.hall_lamp";
  battery.Params = std::map<std::string, double>{{"value", 12}};
  // The expected detail names the device by the subject's part after the dot, with underscores as
  // spaces, and takes the percentage from the value parameter.
  EXPECT_EQ(anomalyDetail("Hall", "", battery)->EN, "Hall · hall lamp battery at 12% — replace soon");
  EXPECT_EQ(withoutRoom("Kitchen Ceiling Light", "Kitchen"), "Ceiling Light");
  // "Kitchen" is still expected to be stripped when the room name goes on with a further word.
  EXPECT_EQ(withoutRoom("Kitchen Ceiling Light", "Kitchen East"), "Ceiling Light");
  // A name that is only the room name stays as it is rather than becoming empty.
  EXPECT_EQ(withoutRoom("Kitchen", "Kitchen"), "Kitchen");
  EXPECT_EQ(dur(45).EN, "45 min");
  // 150 minutes are expected as 2.5 hours, and 4320 minutes (72 hours) as 3 days.
  EXPECT_EQ(dur(150).EN, "2.5 h");
  EXPECT_EQ(dur(4320).ZH, "3 天");
  AnomalyView bare;
  bare.Kind = "battery_low";
  // A battery anomaly without a value parameter has no detail.
  EXPECT_FALSE(anomalyDetail("Hall", "x", bare));
}

TEST_F(ViewsTest, StatusLine) {
  // With nothing known every count is zero and the occupancy is unknown.
  HomeStatus empty = h_.in->Status({});
  EXPECT_EQ(empty.Text.EN,
            "Occupancy unknown · 0 room(s) active · 0 light(s) on · 0 device(s) unavailable · no important issues");
  // The two rooms' counts, 2 and 1, are expected to add up to the 3 lights on in the line.
  h_.live.rooms = {{"hall", testing::Room("hall", 2)}, {"living", testing::Room("living", 1)}};
  h_.live.rooms["hall"].Unavailable = 1;
  // One likely-occupied room makes the home occupied and counts as the one active room; the
  // unknown room counts as neither.
  h_.live.beliefs = {{"hall", testing::Belief("hall", "likely_occupied", ago(1))},
                     {"living", testing::Belief("living", "unknown", ago(1))}};
  // While disconnected, the line gains the note that it shows the last known state.
  h_.live.connected = false;
  HomeStatus s = h_.in->Status({});
  EXPECT_EQ(s.Text.EN,
            "Home occupied · 1 room(s) active · 3 light(s) on · 1 device(s) unavailable · no important issues · "
            "(not connected: last known state)");
  EXPECT_EQ(s.Text.ZH, "家里有人 · 1 个房间有人 · 3 盏灯开着 · 1 个设备离线 · 没有重要问题 ·（未连接，显示的是最后已知状态）");
  // With one room empty and the other likely empty, the whole home is expected to be likely empty.
  h_.live.beliefs["hall"].State = "empty";
  h_.live.beliefs["living"].State = "likely_empty";
  EXPECT_EQ(h_.in->Context().HomeOccupancy, "likely_empty");
}

TEST(LocalDay, DaysOfAnyLengthAndBadDates) {
  base::TimeZone berlin = *base::TimeZone::Load("Europe/Berlin");
  // These two days are expected to last 23 and 25 hours in the zone, which a fixed 24-hour step
  // would get wrong.
  auto [start, end] = *localDay("2024-03-31", berlin);
  EXPECT_EQ(end.Sub(start), std::chrono::hours(23));
  auto [s2, e2] = *localDay("2024-10-27", berlin);
  EXPECT_EQ(e2.Sub(s2), std::chrono::hours(25));
  auto [s3, e3] = *localDay("2024-12-31", berlin);
  // The last day of a year ends at the next year's first local midnight.
  EXPECT_EQ(base::FormatRFC3339(berlin.In(e3)), "2025-01-01T00:00:00+01:00");
  // Rejected: a month of 13, the 29th of February in a non-leap year, a one-digit month, a word
  // and a 32nd day.
  for (const char* bad : {"2024-13-01", "2023-02-29", "2024-1-01", "yesterday", "2024-01-32"})
    EXPECT_EQ(localDay(bad, berlin).error().message(), "date must be YYYY-MM-DD") << bad;
}

TEST_F(ViewsTest, DailyCountsTheDaysEvents) {
  base::Time day = base::Time::Unix(1717113600);  // 2024-05-31T00:00:00Z
  // Each event is in the hall, on the hall light, the given number of minutes after the day's
  // start; its source defaults to "ha".
  auto ev = [&](const char* type, int minute, std::map<std::string, base::Json> payload, std::string source = "ha") {
    live::HomeEvent e = testing::Event(type, "hall", day.Add(std::chrono::minutes(minute)), {"light.hall"});
    e.Payload = std::move(payload);
    e.Source = std::move(source);
    h_.live.log.push_back(e);
  };
  ev("LIGHT_TURNED_ON", 60, {{"cause", base::Json("ha_user")}});
  ev("LIGHT_TURNED_ON", 90, {{"cause", base::Json("tarvel_automation")}});
  ev("LIGHT_TURNED_OFF", 120, {{"cause", base::Json("device")}});
  // A numeric cause reads as "" through payloadText.
  ev("LIGHT_TURNED_OFF", 130, {{"cause", base::Json(3)}});
  ev("ACTION_RESULT", 140, {{"outcome", base::Json("success_unverified")}}, "agent");
  ev("ACTION_RESULT", 150, {{"outcome", base::Json("timed_out")}});
  ev("AUTOMATION_FIRED", 160, {});
  base::Result<DailySummary> d = h_.in->Daily("2024-05-31");
  ASSERT_TRUE(d.ok());
  // Two of the four light events are expected to count as manual changes.
  EXPECT_EQ(d->ManualLightChanges, 2);
  // The light went on at minutes 60 and 90 and off at 120. The expected 30 minutes runs from the
  // second turn-on, not the first.
  EXPECT_EQ(d->LongestLightOn, (std::map<std::string, std::int64_t>{{"hall", 30}}));
  EXPECT_EQ(d->ActionsVerified, 1);
  EXPECT_EQ(d->ActionsNotVerified, 1);
  // Only the result whose source is "agent" counts as an agent action.
  EXPECT_EQ(d->AgentActions, 1);
  EXPECT_EQ(d->AutomationRuns, 1);
  // No event precedes the day's start yet, so the day is incomplete and carries one note.
  EXPECT_FALSE(d->Complete);
  EXPECT_EQ(d->Notes.size(), 1u);

  // An event five minutes before the day's first instant is expected to make the day complete.
  ev("DOOR_OPENED", -5, {});
  EXPECT_TRUE(h_.in->Daily("2024-05-31")->Complete);
  // Daily rejects a bad date with the message from localDay.
  EXPECT_EQ(h_.in->Daily("2024-13-01").error().message(), "date must be YYYY-MM-DD");
}

live::DeviceIdentity Identity(std::string id, std::string entity, std::string type, std::string room) {
  live::DeviceIdentity d;
  d.ID = std::move(id);
  // The display name is the id itself.
  d.Name = d.ID;
  d.PrimaryEntity = std::move(entity);
  d.Type = std::move(type);
  d.AreaID = std::move(room);
  return d;
}

ha::State Raw(std::string entity, std::string state, std::string attrs = "{}") {
  ha::State st;
  st.entity_id = std::move(entity);
  st.state = std::move(state);
  // attrs must be valid JSON, because the parse result is dereferenced without a check.
  st.attributes = *base::ParseJson(attrs);
  return st;
}

TEST_F(ViewsTest, DarkenPlansExecutesAndUndoes) {
  // d2's type is capitalised yet still expected in the plan; d3 is in another room and stays out.
  h_.live.identities = {Identity("d1", "light.ceiling", "light", "living"),
                        Identity("d2", "light.floor", "Light", "living"),
                        Identity("d3", "light.other", "light", "hall")};
  h_.live.raw = {{"light.ceiling", Raw("light.ceiling", "on", R"({"brightness":128})")},
                 {"light.floor", Raw("light.floor", "off")},
                 {"light.other", Raw("light.other", "on")}};
  base::Result<ActionPlan> plan = h_.in->Plan("darken", "living", std::nullopt, "user");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Goal, "turn off the lights in Living Room");
  // Both living-room lights become steps. The floor light is already off, so its step is kept with
  // a skip reason instead of dropped.
  ASSERT_EQ(plan->Steps.size(), 2u);
  EXPECT_EQ(plan->Steps[0].Status, "planned");
  EXPECT_EQ(plan->Steps[1].SkipReason, "already off");
  EXPECT_TRUE(plan->Problems.empty());

  std::vector<std::string> calls;
  PlanResult res = h_.in->Execute(base::Context::Background(), "darken", "living", std::nullopt, "user",
                                  [&](const base::Context&, const std::string& id, const std::string& action,
                                      const base::Json&) -> base::Result<std::optional<live::ActionResult>> {
                                    calls.push_back(id + " " + action);
                                    live::ActionResult r;
                                    r.Outcome = "success_verified";
                                    return std::optional<live::ActionResult>(r);
                                  });
  // Only the planned step reaches the executor.
  EXPECT_EQ(calls, std::vector<std::string>{"d1 turnOff"});
  EXPECT_EQ(res.Outcome, "success");
  ASSERT_TRUE(res.Rollback);
  ASSERT_EQ(res.Rollback->Steps.size(), 1u);
  EXPECT_EQ(res.Rollback->Steps[0].Action, "setBrightness");
  // The undo restores brightness as a percentage: 128 of 255 is about 50.2, written as 50.
  EXPECT_EQ(*base::ToJson(res.Rollback->Steps[0].Params), R"({"brightness":50})");
  EXPECT_EQ(res.Rollback->Goal, "undo: turn off the lights in Living Room");

  // Failures: an executor error has no undo; a result that is not a success has one.
  PlanResult failed = h_.in->Execute(base::Context::Background(), "darken", "living", std::nullopt, "user",
                                     [](const base::Context&, const std::string&, const std::string&,
                                        const base::Json&) -> base::Result<std::optional<live::ActionResult>> {
                                       return base::Error("boom");
                                     });
  EXPECT_EQ(failed.Outcome, "failed");
  EXPECT_FALSE(failed.Rollback);
  PlanResult sent = h_.in->Execute(base::Context::Background(), "darken", "living", std::nullopt, "user",
                                   [](const base::Context&, const std::string&, const std::string&,
                                      const base::Json&) -> base::Result<std::optional<live::ActionResult>> {
                                     return std::optional<live::ActionResult>();
                                   });
  // An empty result means the command went out with no reported outcome. The step reads "sent" and
  // the plan still counts as a success.
  EXPECT_EQ(sent.Steps[0].Outcome, "sent");
  EXPECT_EQ(sent.Outcome, "success");

  // The only light that was on is now unavailable and the other is already off, so no step can run
  // and the plan reports a problem.
  h_.live.raw["light.ceiling"].state = "unavailable";
  EXPECT_EQ(h_.in->Plan("darken", "living", std::nullopt, "user")->Problems,
            std::vector<std::string>{"every device is unavailable or excluded"});
  h_.live.connected = false;
  // While disconnected, Execute refuses before the executor is used, so a null one is enough here.
  PlanResult refused = h_.in->Execute(base::Context::Background(), "darken", "living", std::nullopt, "user", nullptr);
  EXPECT_EQ(refused.Outcome, "refused");
}

TEST_F(ViewsTest, MalformedIntents) {
  struct Case {
    const char* kind;
    const char* room;
    std::optional<double> value;
    const char* error;  // "" when accepted
  };
  // The temperature bounds 5 and 35 are inclusive and a missing value is rejected. good_night
  // accepts a room that does not exist.
  const Case cases[] = {
      {"party", "living", {}, "unknown intent \"party\""},
      {"darken", "", {}, "this intent needs a room"},
      {"darken", "attic", {}, "no room \"attic\""},
      {"set_temperature", "living", 4.9, "set_temperature needs a value between 5 and 35 °C"},
      {"set_temperature", "living", 35.1, "set_temperature needs a value between 5 and 35 °C"},
      {"set_temperature", "living", {}, "set_temperature needs a value between 5 and 35 °C"},
      {"set_temperature", "living", 5, ""},
      {"set_temperature", "living", 35, ""},
      {"good_night", "attic", {}, ""},
  };
  for (const Case& c : cases) {
    base::Result<ActionPlan> p = h_.in->Plan(c.kind, c.room, c.value, "user");
    // An accepted plan compares as "".
    EXPECT_EQ(p.ok() ? "" : p.error().message(), c.error) << c.kind << " " << c.room;
  }
}

TEST(InverseStep, LightsAndCovers) {
  // Builds a step whose Previous holds each member of the JSON text, then asks for its inverse.
  auto undo = [](std::string entity, std::string prev) {
    PlanStep s;
    s.Entity = std::move(entity);
    base::Json j = *base::ParseJson(prev);
    for (const base::JsonMember& m : j.members()) s.Previous[m.key] = m.value;
    return inverseStep(s);
  };
  // A brightness of 255 becomes 100 percent.
  EXPECT_EQ(*base::ToJson(undo("light.a", R"({"state":"on","brightness":255})")->Params), R"({"brightness":100})");
  EXPECT_EQ(undo("light.a", R"({"state":"on"})")->Action, "turnOn");
  // A light that was off is turned off again; its stored brightness is not used.
  EXPECT_EQ(undo("light.a", R"({"state":"off","brightness":3})")->Action, "turnOff");
  std::optional<PlanStep> cover = undo("cover.a", R"({"state":"open","position":40})");
  EXPECT_EQ(cover->Action, "setPosition");
  EXPECT_EQ(cover->Expected, "position 40");
  // A cover in motion and a climate device are expected to have no inverse.
  EXPECT_FALSE(undo("cover.a", R"({"state":"opening"})"));
  EXPECT_FALSE(undo("climate.a", R"({"state":"heat"})"));
}

TEST_F(ViewsTest, WhyNamesTheAutomationAroundTheChange) {
  base::Time at = h_.live.now;
  live::HomeEvent off = testing::Event("LIGHT_TURNED_OFF", "hall", at, {"light.hall"});
  off.Payload["cause"] = base::Json("tarvel_automation");
  // This automation fired two seconds before the change and lists the light among its outcomes.
  // The older one 30 seconds before lists it too, yet the answer is expected to name this nearer
  // one.
  live::HomeEvent fired = testing::Event("AUTOMATION_FIRED", "hall", at.Add(-std::chrono::seconds(2)));
  fired.Payload["name"] = base::Json("Hall off");
  fired.Payload["reason"] = base::Json("room empty");
  fired.Payload["summary"] = base::Json("lights off");
  fired.Payload["outcomes"] = *base::ParseJson(R"([{"entity":"light.hall"}])");
  // The action result one second after the change becomes the last trace line.
  live::HomeEvent action = testing::Event("ACTION_RESULT", "hall", at.Add(std::chrono::seconds(1)), {"light.hall"});
  action.Payload["action"] = base::Json("turnOff");
  action.Payload["outcome"] = base::Json("success_verified");
  live::HomeEvent old = testing::Event("AUTOMATION_FIRED", "hall", at.Add(-std::chrono::seconds(30)));
  old.Payload["outcomes"] = fired.Payload["outcomes"];
  h_.live.log = {off, fired, action, old};
  WhyAnswer a = h_.in->Why("light.hall");
  EXPECT_EQ(a.Cause, "tarvel_automation");
  // The automation's name, reason and summary fill the text.
  EXPECT_EQ(a.Text.EN, "the spatial automation \"Hall off\" did it after room empty (lights off)");
  EXPECT_EQ(a.Text.ZH, "空间自动化“Hall off”做的：房间没人了一段时间（lights off）");
  ASSERT_EQ(a.Trace.size(), 3u);
  EXPECT_EQ(a.Trace[2], "action turnOff → success_verified");
  EXPECT_EQ(a.Automation->ID, fired.ID);

  // A plugin's change has words of its own and is searched around as well.
  h_.live.log[0].Payload["cause"] = base::Json("tarvel_plugin");
  EXPECT_EQ(h_.in->Why("light.hall").Text.EN, "the spatial automation \"Hall off\" did it after room empty (lights off)");
  // With only the change left in the log there is nothing to find around it, so the plugin's own
  // words are used.
  h_.live.log = {h_.live.log[0]};
  EXPECT_EQ(h_.in->Why("light.hall").Text.EN, "a Tarvel plugin did it");
  // A person's change never looks around.
  h_.live.log = {off, fired};
  h_.live.log[0].Payload["cause"] = base::Json("ha_user");
  EXPECT_FALSE(h_.in->Why("light.hall").Automation);
  // An entity with no change in the log gets the no-record text.
  EXPECT_EQ(h_.in->Why("light.unknown").Text.EN, "no recent change of this device is recorded");
}

TEST(Year, SumsAndShares) {
  std::vector<Rollup> r(3);
  // 720 away minutes on each of three days make 2160 minutes, which is 1.5 days.
  for (Rollup& x : r) x.AwayMin = 720;
  r[0].ActionsVerified = 5;
  r[1].ActionsNotVerified = 1;
  r[2].Complete = true;
  YearSummary y = sumYear("2024", r);
  EXPECT_EQ(y.AwayDays, 1.5);
  // Five verified actions out of six give 0.833…, expected as 0.83.
  EXPECT_EQ(*y.VerifiedShare, 0.83);
  EXPECT_EQ(y.CompleteDays, 1);
  // With no actions at all there is no share.
  EXPECT_FALSE(sumYear("2024", {}).VerifiedShare);
}

class RollupTest : public ::testing::Test {
 protected:
  // The rollups file sits in the harness's directory.
  std::string file() const { return base::JoinPath(h_.dir, kRollupsFile); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = base::ReadFile(file()).value_or("");
    // Splits on newlines; a last piece without a newline is not returned.
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  Harness h_;
};

TEST_F(RollupTest, OneLinePerDateAcrossRestartsAndPruneReplacesTheFile) {
  h_.Start();
  h_.in->Tick();  // the first tick after a start rolls up yesterday
  ASSERT_EQ(lines().size(), 1u);
  // The first 36 characters are checked: the date and the start of a false complete flag.
  EXPECT_EQ(lines()[0].substr(0, 36), R"({"date":"2024-05-30","complete":fals)");
  h_.in = nullptr;
  h_.Start();
  h_.in->Tick();
  // A restart and another tick on the same day do not add a second line for the date.
  EXPECT_EQ(lines().size(), 1u);
  h_.live.Advance(std::chrono::hours(24));
  h_.in->Tick();
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(h_.in->Rollups("2024").size(), 2u);
  // The year must match whole; a two-digit year finds nothing.
  EXPECT_TRUE(h_.in->Rollups("24").empty());

  // Two years and a day later the old dates go, through a new file.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // After 731 more days the earlier dates fall out. The changed inode shows that the file was
  // replaced rather than edited in place.
  h_.live.Advance(std::chrono::hours(24 * 731));
  h_.in->Tick();
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].substr(0, 20), R"({"date":"2026-06-01")");
}

TEST_F(RollupTest, AForgetWhileTheDayIsSummedDropsItsRollup) {
  h_.Start();
  std::shared_ptr<Intel> in = h_.in;
  bool forgot = false;
  // The hook runs while the tick reads the day's events, and it calls ForgetPersonal once from
  // inside.
  h_.live.onEvents = [&] {
    if (forgot) return;
    forgot = true;
    in->ForgetPersonal();
  };
  in->Tick();
  EXPECT_TRUE(forgot);
  // Afterwards no rollup is listed for any year and the file is gone.
  EXPECT_TRUE(in->Rollups("").empty());
  EXPECT_FALSE(base::Exists(file()));
}

// Without installed functions the views read the intelligence's own models: a battery
// the anomaly model found and a suggestion from suggestions.json reach the feed, and
// accepting, reopening and dismissing go through the suggestion model.
TEST(OwnModels, TheFeedAndTheSeamReadTheRealModels) {
  Harness h;
  h.live.names = {{"hall", "Hall"}};
  TarvelSuggestion sg;
  sg.ID = "sg1";
  sg.Kind = std::string(kLightsLeftOn);
  sg.Room = "hall";
  sg.RoomName = "Hall";
  sg.Reason = "left on";
  sg.Pattern = {{"days", 5}};
  sg.Draft = live::SpatialRule{};
  sg.Draft->ID = "sg-sg1";
  sg.State = "new";
  sg.CreatedAt = h.live.now;
  sg.ExpiresAt = h.live.now.Add(std::chrono::hours(24 * 14));
  SuggestionDoc doc;
  doc.Items[sg.ID] = sg;
  ASSERT_TRUE(base::MkdirAll(h.dir, 0755).ok());
  // The suggestions file is written before Start so the model loads it then.
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir, kSuggestionsFile), *base::ToJson(doc)).ok());
  h.Start();
  ha::State& bat = h.live.raw["sensor.hall_battery"];
  bat.entity_id = "sensor.hall_battery";
  bat.state = "12";
  bat.attributes = base::Json::Object();
  // The device_class attribute marks the sensor as a battery. With its state at 12, the anomaly
  // model is expected to raise a low-battery anomaly on the next Tick.
  bat.attributes.members().push_back({"device_class", base::Json("battery")});
  bat.last_changed = h.live.now;
  // The observation ties the sensor to the hall, which becomes the anomaly's room.
  h.live.obs["sensor.hall_battery"].RoomID = "hall";
  h.in->Tick();

  std::vector<HomeAnomaly> real = h.in->Anomalies(false);
  ASSERT_EQ(real.size(), 1u);
  Learned models = h.in->learned();
  std::vector<AnomalyView> seen = models.anomalies(false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, real[0].ID);
  EXPECT_EQ(seen[0].Kind, "battery_low");
  EXPECT_EQ(seen[0].Room, "hall");
  EXPECT_EQ(seen[0].State, "active");
  EXPECT_EQ(seen[0].LastSeen, real[0].LastSeen);
  // The view carries Params only when the model's anomaly has some.
  EXPECT_EQ(seen[0].Params.has_value(), !real[0].Params.empty());

  std::vector<std::string> keys;
  for (const AttentionItem& it : h.in->Attention({}).Items) keys.push_back(it.Key);
  // The anomaly is expected before the suggestion.
  EXPECT_EQ(keys, (std::vector<std::string>{"anomaly:" + real[0].ID, "suggestion:sg1"}));
  ASSERT_EQ(models.suggestions(false).size(), 1u);
  EXPECT_EQ(models.suggestions(false)[0].Pattern.at("days").number_text(), "5");

  base::Result<SuggestionView> accepted = models.accept("sg1");
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->State, "accepted");
  ASSERT_TRUE(accepted->Draft);
  EXPECT_EQ(accepted->Draft->ID, "sg-sg1");
  EXPECT_TRUE(models.suggestions(false).empty());
  EXPECT_EQ(models.accept("sg1").error().message(), "no such open suggestion");
  models.reopen("sg1");  // the draft could not be stored
  EXPECT_EQ(models.suggestions(false).size(), 1u);
  // Accepting through the models leaves the accepted counter at 0, while dismissing below raises
  // the dismissed one to 1.
  EXPECT_EQ(h.in->metrics().SuggestionsAccepted, 0);
  ASSERT_TRUE(models.dismiss("sg1", "never").ok());
  EXPECT_EQ(models.suggestions(true)[0].State, "dismissed");
  EXPECT_EQ(h.in->metrics().SuggestionsDismissed, 1);
  // A second dismiss of the same suggestion fails.
  EXPECT_FALSE(models.dismiss("sg1", "").ok());

  EXPECT_TRUE(models.routines().is_array());
  EXPECT_FALSE(models.lastChange("light.hall"));
  h.Emit(live::kLightTurnedOn, "hall", h.live.now, {"light.hall"}, {{"cause", base::Json("ha_user")}});
  std::optional<std::pair<std::string, base::Time>> last = models.lastChange("light.hall");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, "ha_user");
  // After a change by a person, the light counts as recently changed by hand in the hall.
  EXPECT_TRUE(h.in->recentlyChangedByHand("light.hall", "hall"));
}

TEST(SnapshotDiff, AreasInOrder) {
  Snapshot a, b;
  a.Mode.Mode = "home";
  b.Mode.Mode = "away";
  a.Rooms = {{"hall", "Hall", "occupied", 2, {}, {}}};
  b.Rooms = {{"hall", "Hall", "likely_empty", 0, {}, {}}};
  AnomalyView gone;
  gone.Kind = "battery_low";
  gone.Subject = "sensor.x";
  gone.Severity = "notice";
  a.Anomalies = {gone};
  live::Preference p;
  p.ID = "never_automate:hall";
  p.Provenance = "user_explicit";
  a.Preferences = {p};
  p.Value = 3;
  b.Preferences = {p};
  std::vector<SnapshotChange> d = Diff(a, b);
  // Three changes are expected, in the order anomaly, mode, room. A vanished anomaly shows its
  // severity going to "".
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Area, "anomaly");
  EXPECT_EQ(d[0].From, "notice");
  EXPECT_EQ(d[0].To, "");
  EXPECT_EQ(d[1].Area, "mode");
  // A room reads as its occupancy and its lights on.
  EXPECT_EQ(d[2].From, "occupied, 2 light(s) on");
  EXPECT_EQ(d[2].To, "likely_empty, 0 light(s) on");
  EXPECT_TRUE(Diff(b, b).empty());
}

// The routine area reads the routine record's own JSON form.
TEST(SnapshotDiff, RoutinesByTheirRecordForm) {
  auto routines = [](std::string center) {
    HomeRoutinePattern p;
    p.Key = "light_on:light.hall";
    p.Group = "weekdays";
    p.Center = std::move(center);
    p.Status = "active";
    // The routine list goes through its JSON form, as a snapshot holds it.
    return *base::ParseJson(*base::ToJson(std::vector<HomeRoutinePattern>{p}));
  };
  Snapshot a, b;
  a.Routines = routines("07:00");
  b.Routines = routines("07:30");
  std::vector<SnapshotChange> d = Diff(a, b);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Area, "routine");
  // The key joins the pattern's key and group with a slash, and each value joins the center and
  // the status.
  EXPECT_EQ(d[0].Key, "light_on:light.hall/weekdays");
  EXPECT_EQ(d[0].From, "07:00 active");
  EXPECT_EQ(d[0].To, "07:30 active");
}

}  // namespace
}  // namespace tarvel::intel
