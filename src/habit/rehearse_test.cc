/*
 * Pins the behaviour of the replay engine and the missed-run explainer with fixed inputs. Parsing
 * helpers are checked through tables. ReplayTest builds a History record by record, sorts it, and
 * runs rehearse over a 14-day UTC window in English. WhyTest does the same for whyNot over 24
 * hours with a fixed naming function. The Condition and StateAt tests build a Rehearser directly
 * to probe single calls. Each expected count, time and sentence is worked out by hand from the
 * records added before the call.
 */
#include "habit/rehearse.h"

#include <gtest/gtest.h>

#include "habit/why.h"

namespace tarvel::habit {
namespace {

// Parses test JSON; a malformed text fails the test and yields an empty Json, so the case still
// runs to its expectations.
base::Json J(std::string_view text) {
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : base::Json();
}

// Parses RFC 3339 times the same way; a bad text fails the test and yields the zero Time.
base::Time T(std::string_view rfc) {
  base::Result<base::Time> t = base::ParseRFC3339(rfc);
  EXPECT_TRUE(t.ok()) << rfc;
  return t.ok() ? *t : base::Time{};
}

// Text forms are right-aligned, so "05" is seconds and "1:2:3:4" keeps only its last three parts,
// 2 h 3 min 4 s. An unreadable part such as "x" counts as 0, and a fractional number is cut to
// whole seconds (90.9 gives 90 s). Object fields may be texts or fractions, and anything past 14
// days either way is held there.
TEST(Duration, TextNumberAndObjectForms) {
  struct Case {
    const char* json;
    std::int64_t ms;
  } cases[] = {
      {R"("05")", 5000},
      {R"("01:30")", 90000},
      {R"("00:05:00")", 300000},
      {R"("-00:00:10")", -10000},
      {R"("+-1:00")", 60000},
      {R"("x:10")", 10000},
      {R"("1:2:3:4")", (2 * 3600 + 3 * 60 + 4) * 1000},
      {R"(90.9)", 90000},
      {R"({"minutes": 5, "seconds": "30"})", 330000},
      {R"({"days": 1, "hours": 0.5})", (86400 + 1800) * 1000},
      {R"(null)", 0},
      {R"(true)", 0},
      {R"(1e300)", 14LL * 86400 * 1000},
      {R"("1e300")", 14LL * 86400 * 1000},
      {R"({"days": 1e300, "seconds": -1e300})", 0},
      {R"("-1e300:00")", -14LL * 86400 * 1000},
  };
  for (const Case& c : cases) {
    base::Json j = J(c.json);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(duration(&j)).count(), c.ms) << c.json;
  }
  // A missing value reads as no wait at all.
  EXPECT_EQ(duration(nullptr).count(), 0);
}

TEST(NumOfAndInRange, Table) {
  base::Json n25 = J("25"), t25 = J(R"(" 25.5 ")"), ent = J(R"("sensor.x")"), n30 = J("30");
  EXPECT_EQ(numOf(&n25), std::make_pair(25.0, true));
  EXPECT_EQ(numOf(&t25), std::make_pair(25.5, true));
  EXPECT_FALSE(numOf(&ent).second);
  EXPECT_TRUE(inRange("26", &n25, nullptr));
  // Bounds are strict: 25 is not above 25.
  EXPECT_FALSE(inRange("25", &n25, nullptr));
  // numOf trims a threshold text, yet a state with a leading blank is not in range.
  EXPECT_FALSE(inRange(" 26", &n25, nullptr));
  EXPECT_FALSE(inRange("unavailable", nullptr, nullptr));
  EXPECT_TRUE(inRange("29.9", &n25, &n30));
  EXPECT_FALSE(inRange("30", &n25, &n30));
  EXPECT_TRUE(inRange("1", &ent, nullptr));  // an entity as threshold is no threshold
}

TEST(RehearseEntities, DotsSunAndCap) {
  // "nodot" and "a.b.c" are dropped for not having exactly one dot. c.d is found inside a nested
  // condition list, and the sun platform adds sun.sun.
  base::Json cfg = J(R"({"triggers":[{"trigger":"state","entity_id":["a.b","nodot","a.b.c","z.z"]},
    {"platform":"sun"}],"conditions":{"condition":"and","conditions":[{"condition":"state","entity_id":"c.d"}]}})");
  EXPECT_EQ(rehearseEntities(cfg), (std::vector<std::string>{"a.b", "c.d", "sun.sun", "z.z"}));
  std::string many = R"({"trigger":{"platform":"state","entity_id":[)";
  for (int i = 0; i < 25; i++) many += (i ? "," : "") + std::string("\"s.e") + char('a' + i) + "\"";
  many += "]}}";
  // The cap keeps the first 20 in sorted order, s.ea to s.et, and drops the last five.
  std::vector<std::string> got = rehearseEntities(J(many));
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "s.ea");
  EXPECT_EQ(got.back(), "s.et");
}

class ReplayTest : public ::testing::Test {
 protected:
  // The window spans exactly 14 days, which the summaries call the last 14 days.
  base::Time from = T("2026-01-01T10:00:00Z"), to = T("2026-01-15T10:00:00Z");
  History h;
  // Appends without ordering; run sorts before replaying, as the Rehearser requires.
  void add(const std::string& id, std::string_view at, const std::string& state) { h[id].push_back({T(at), state}); }
  Rehearsal run(std::string_view cfg) {
    sortChanges(h);
    return rehearse(J(cfg), h, from, to, base::TimeZone::UTC(), "en");
  }
};

TEST_F(ReplayTest, NoTriggersNeverRuns) {
  // An empty list counts as absent, so none of these configurations gives a trigger.
  for (const char* cfg : {R"({})", R"({"triggers":[]})", R"({"triggers":[],"trigger":[]})"}) {
    Rehearsal r = run(cfg);
    EXPECT_EQ(r.Count, 0);
    EXPECT_EQ(r.Warnings, std::vector<std::string>{"never"});
    EXPECT_EQ(r.Summary,
              "Played against the last 14 days, this automation would never have run. Check its triggers and "
              "conditions.");
  }
}

TEST_F(ReplayTest, StateTriggerWithFor) {
  add("b.m", "2026-01-02T00:00:00Z", "off");
  add("b.m", "2026-01-02T01:00:00Z", "on");  // stays on 5 min: fires at 01:05
  add("b.m", "2026-01-02T01:10:00Z", "off");
  add("b.m", "2026-01-02T02:00:00Z", "on");  // off again after 4 min: no
  add("b.m", "2026-01-02T02:04:00Z", "off");
  // A repeated off record at the same moment must change nothing.
  add("b.m", "2026-01-02T02:04:00Z", "off");
  add("b.m", "2026-01-15T09:57:00Z", "on");  // runs past the window end
  Rehearsal r = run(R"({"triggers":{"trigger":"state","entity_id":"b.m","to":"on","for":"00:05:00"}})");
  // The 09:57 turn would need on until 10:02, past the 10:00 window end, so only one run counts.
  ASSERT_EQ(r.Count, 1);
  EXPECT_EQ(r.Times[0], T("2026-01-02T01:05:00Z"));
  // 01:05 UTC is a local hour below 6, hence one night run and the night warning.
  EXPECT_EQ(r.Night, 1);
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"night"}));
}

TEST_F(ReplayTest, MergesRunsUnderOneSecondApart) {
  // The first record of each entity is not a change; otherwise the three 12:00:00 offs would add a
  // run. So each trigger fires only at its "on" record.
  add("a.a", "2026-01-02T12:00:00Z", "off");
  add("a.a", "2026-01-02T12:00:01Z", "on");
  add("b.b", "2026-01-02T12:00:00Z", "off");
  // The gap is measured from the last counted run, not from the last merged one.
  add("b.b", "2026-01-02T12:00:01.5Z", "on");
  add("c.c", "2026-01-02T12:00:00Z", "off");
  add("c.c", "2026-01-02T12:00:02.5Z", "on");
  Rehearsal r = run(R"({"trigger":[{"platform":"state","entity_id":"a.a"},{"platform":"state","entity_id":"b.b"},
                      {"platform":"state","entity_id":"c.c"}]})");
  EXPECT_EQ(r.Count, 2);  // 12:00:01 with 01.5 merged; 02.5 counts
}

TEST_F(ReplayTest, NumericStateFromOutOfRangeOnly) {
  add("s.t", "2026-01-02T12:00:00Z", "unavailable");
  // "unavailable" is never in range, so 26 is a crossing into range and fires; 27 stays in range
  // and does not.
  add("s.t", "2026-01-02T12:01:00Z", "26");
  add("s.t", "2026-01-02T12:02:00Z", "27");
  Rehearsal r = run(R"({"triggers":[{"trigger":"numeric_state","entity_id":"s.t","above":25}]})");
  ASSERT_EQ(r.Count, 1);
  EXPECT_EQ(r.Times[0], T("2026-01-02T12:01:00Z"));
}

TEST_F(ReplayTest, TimeTriggerAndUnsupportedParts) {
  Rehearsal r = run(R"({"triggers":[{"trigger":"time","at":["07:30","input_datetime.x"]},{"trigger":"webhook"},
                      {"trigger":"state","entity_id":"a.b","attribute":"x"}],
                      "conditions":[{"condition":"template"}]})");
  // 07:30 falls inside the window on 2 through 15 January, once each, giving 14. The one on the
  // 1st precedes the 10:00 start.
  EXPECT_EQ(r.Count, 14);
  EXPECT_EQ(r.Times.front(), T("2026-01-02T07:30:00Z"));
  // Unsupported parts are listed sorted and do not stop the count: the template condition holds,
  // and the other three parts add no runs.
  EXPECT_EQ(r.Unsupported, (std::vector<std::string>{"condition:template", "state.attribute", "time@input_datetime.x",
                                                     "webhook"}));
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"unsupported"}));
  EXPECT_EQ(r.Summary,
            "Played against the last 14 days, it would have run 14 times (on 14 days, at most 1 in a day). Some "
            "parts cannot be played back from history (condition:template, state.attribute, time@input_datetime.x, "
            "webhook): take it as a guide.");
}

TEST_F(ReplayTest, NightBoundaryOftenAndCaps) {
  // Every minute from 05:59 for 2100 minutes, a day of 21 runs... in one hour block.
  add("a.a", "2026-01-01T00:00:00Z", "0");
  // The record on 1 January sets a prior state, so the 05:59 record is already a change.
  base::Time t = T("2026-01-03T05:59:00Z");
  for (int i = 0; i < 2100; i++) {
    h["a.a"].push_back({t, std::to_string(i + 1)});
    t = t.Add(std::chrono::minutes(1));
  }
  Rehearsal r = run(R"({"triggers":[{"trigger":"state","entity_id":"a.a"}]})");
  // 2100 changes are cut at kMaxRuns, and only the first kMaxTimes moments are kept.
  EXPECT_EQ(r.Count, 2000);
  EXPECT_EQ(r.Times.size(), 50u);
  EXPECT_EQ(r.Night, 361);  // 05:59, then the next night's 360 minutes
  // 3 January alone has 1081 runs, far above the 20 a day that TwentyRunsADayAreNotOften shows is
  // still fine, so "often" comes before "night".
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"often", "night"}));
  EXPECT_NE(r.Summary.find(" Up to "), std::string::npos);
  EXPECT_NE(r.Summary.find(", 361 of them at night (0–6 am)."), std::string::npos);
}

// Twenty runs in one day sit at the limit: no "often" warning and no "Up to" clause. The runs from
// 10:01 to 10:20 are day hours, so there is no night warning either.
TEST_F(ReplayTest, TwentyRunsADayAreNotOften) {
  add("a.a", "2026-01-02T10:00:00Z", "0");
  for (int i = 1; i <= 20; i++)
    h["a.a"].push_back({T("2026-01-02T10:00:00Z").Add(std::chrono::minutes(i)), std::to_string(i)});
  Rehearsal r = run(R"({"triggers":[{"trigger":"state","entity_id":"a.a"}]})");
  EXPECT_EQ(r.MaxPerDay, 20);
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_EQ(r.Summary.find(" Up to "), std::string::npos);
}

TEST_F(ReplayTest, SunTriggerNeedsTwoRecords) {
  // A single sun.sun record shows no horizon crossing, so the sunset trigger cannot be placed and
  // is reported unsupported.
  add("sun.sun", "2026-01-05T16:00:00Z", "below_horizon");
  Rehearsal r = run(R"({"triggers":[{"trigger":"sun","event":"sunset"}]})");
  EXPECT_EQ(r.Unsupported, std::vector<std::string>{"sun"});
  add("sun.sun", "2026-01-05T08:00:00Z", "above_horizon");
  r = run(R"({"triggers":[{"trigger":"sun","event":"sunset","offset":"-00:30:00"}]})");
  // Above at 08:00 then below at 16:00 marks sunset at 16:00, and the offset moves the run to
  // 15:30.
  ASSERT_EQ(r.Count, 1);
  EXPECT_EQ(r.Times[0], T("2026-01-05T15:30:00Z"));
}

TEST(Condition, TimeWindowAcrossMidnightAndKinds) {
  History h;
  h["sun.sun"] = {{T("2026-01-01T00:00:00Z"), "below_horizon"}};
  h["a.b"] = {{T("2026-01-01T00:00:00Z"), "on"}};
  // Built directly, without rehearse, to call condition one moment at a time.
  Rehearser r(h, base::TimeZone::UTC(), T("2026-01-01T00:00:00Z"), T("2026-01-02T00:00:00Z"));
  base::Json night = J(R"({"condition":"time","after":"22:00","before":"06:00"})");
  struct Case {
    const char* at;
    bool want;
  } times[] = {{"2026-01-01T23:30:00Z", true}, {"2026-01-01T05:59:59Z", true}, {"2026-01-01T06:00:00Z", false},
               {"2026-01-01T12:00:00Z", false}};
  // The window wraps midnight: after 22:00 or before 06:00, with 06:00 itself excluded.
  for (const Case& c : times) EXPECT_EQ(r.condition(night, T(c.at)), c.want) << c.at;
  const base::Time noon = T("2026-01-01T12:00:00Z");  // a Thursday
  struct Kind {
    const char* json;
    bool want;
  } kinds[] = {
      {R"({"condition":"time","weekday":["thu"]})", true},
      {R"({"condition":"time","weekday":"fri"})", false},
      {R"({"condition":"time","after":"12:00","before":"12:00"})", false},
      {R"({"condition":"sun","after":"sunset"})", true},
      {R"({"condition":"sun","before":"sunset"})", false},
      {R"({"condition":"state","entity_id":"a.b","state":["off","on"]})", true},
      {R"({"condition":"state","entity_id":"x.y","state":"on"})", false},
      {R"({"condition":"and","conditions":[]})", true},
      {R"({"condition":"or","conditions":[]})", false},
      {R"({"condition":"not","conditions":[{"condition":"state","entity_id":"x.y","state":"on"}]})", true},
      {R"({"condition":"trigger","id":"x"})", true},
  };
  // Equal after and before leave no time. The sun condition reads the below_horizon state, an
  // unknown entity fails, an empty "and" holds while an empty "or" fails, and "not" inverts the
  // failing state check.
  for (const Kind& k : kinds) EXPECT_EQ(r.condition(J(k.json), noon), k.want) << k.json;
  // Only the trigger condition cannot be judged; it holds, and it is the only part recorded.
  EXPECT_EQ(r.unsupported(), std::set<std::string>{"condition:trigger"});
}

TEST(StateAt, BeforeFirstRecordAndUnknown) {
  History h;
  h["a.b"] = {{T("2026-01-01T10:00:00Z"), "x"}, {T("2026-01-01T11:00:00Z"), "y"}};
  Rehearser r(h, base::TimeZone::UTC(), T("2026-01-01T00:00:00Z"), T("2026-01-02T00:00:00Z"));
  // Before the first record, the oldest one stands in.
  EXPECT_EQ(r.stateAt("a.b", T("2026-01-01T09:00:00Z")), std::make_pair(std::string("x"), true));
  EXPECT_EQ(r.stateAt("a.b", T("2026-01-01T11:00:00Z")), std::make_pair(std::string("y"), true));
  // An entity with no records gives an empty state and false.
  EXPECT_EQ(r.stateAt("c.d", T("2026-01-01T11:00:00Z")), std::make_pair(std::string(), false));
}

// The why walk over 24 hours.
class WhyTest : public ::testing::Test {
 protected:
  // A 24-hour window, so the texts say "the last 24 hours".
  base::Time from = T("2026-01-01T12:00:00Z"), to = T("2026-01-02T12:00:00Z");
  History h;
  // Shows b.m and k.o by display names and leaves other ids as they are.
  Namer namer = [](const std::string& id) {
    if (id == "b.m") return std::string("Hall motion");
    return id == "k.o" ? std::string("복도") : id;
  };
  // on says whether the automation is turned on.
  WhyNot why(std::string_view cfg, bool on = true, std::string_view lang = "en") {
    sortChanges(h);
    return whyNot(J(cfg), on, h, from, to, base::TimeZone::UTC(), lang, namer);
  }
};

TEST_F(WhyTest, VerdictsAndTexts) {
  // With no triggers the list in the sentence is empty, hence the ": .".
  EXPECT_EQ(why(R"({})").Text, "In the last 24 hours its trigger never happened: .");
  WhyNot w = why(R"({"triggers":[{"trigger":"state","entity_id":"b.m","to":"on"}]})");
  EXPECT_EQ(w.Verdict, "never_triggered");
  // The namer's name replaces b.m, and an entity without records is flagged.
  EXPECT_EQ(w.Text,
            "In the last 24 hours its trigger never happened: Hall motion becoming on (no records: offline or "
            "renamed?).");
  // A trigger that cannot be replayed, with nothing else, gives the unknown verdict.
  w = why(R"({"triggers":[{"trigger":"webhook"}]})");
  EXPECT_EQ(w.Verdict, "unknown");
  EXPECT_EQ(w.Text, "Its trigger cannot be judged from the history (webhook). See its traces in Home Assistant.");
  w = why(R"({"triggers":[{"trigger":"time","at":"07:15"}]})");
  EXPECT_EQ(w.Verdict, "ran");
  EXPECT_EQ(w.Triggers, 1);
  EXPECT_EQ(w.Ran, 1);
  EXPECT_EQ(w.Last, "07:15");
  // Turned off still counts the run it would have made; only the verdict and the text change.
  w = why(R"({"triggers":[{"trigger":"time","at":"07:15"}]})", false);
  EXPECT_EQ(w.Verdict, "off");
  EXPECT_EQ(w.Ran, 1);
  EXPECT_EQ(w.Text, "This automation is turned off, so it does not run. Turn it on.");
}

TEST_F(WhyTest, BlockedNamesTheMostStoppingCondition) {
  h["b.m"] = {{T("2026-01-01T11:00:00Z"), "off"}};
  h["s.t"] = {{T("2026-01-01T11:00:00Z"), "5"}};
  // b.m turns on at 13:00 through 20:00 for one minute each, giving eight triggers. s.t rises to
  // 50 one second before the fourth, at 16:00.
  base::Time t = T("2026-01-01T13:00:00Z");
  for (int i = 0; i < 8; i++) {
    h["b.m"].push_back({t, "on"});
    h["b.m"].push_back({t.Add(std::chrono::minutes(1)), "off"});
    if (i == 3) h["s.t"].push_back({t.Add(std::chrono::seconds(-1)), "50"});
    t = t.Add(std::chrono::hours(1));
  }
  // The first condition stops the first 3 times, the second the next 5.
  WhyNot w = why(R"({"triggers":[{"trigger":"state","entity_id":"b.m","to":"on"},{"trigger":"webhook"}],
    "conditions":[{"condition":"numeric_state","entity_id":"s.t","above":10},
                  {"condition":"state","entity_id":"b.m","state":"off"}]})");
  // The webhook trigger does not turn the verdict to unknown once the state trigger has fired.
  EXPECT_EQ(w.Verdict, "blocked");
  EXPECT_EQ(w.Triggers, 8);
  EXPECT_EQ(w.Ran, 0);
  EXPECT_EQ(w.Last, "20:00");
  // Only the condition that stopped the most runs, 5 of 8, is named, with the state b.m had at the
  // trigger.
  EXPECT_EQ(w.Blocked, std::vector<std::string>{"Hall motion must be off, it was on"});
  EXPECT_EQ(w.Text,
            "In the last 24 hours it was triggered 8 times, but a condition stopped it each time: Hall motion must be "
            "off, it was on (last at 20:00).");
}

TEST_F(WhyTest, DescriptionsAndLanguages) {
  h["s.t"] = {{T("2026-01-01T11:00:00Z"), "20"}};
  // Its state at to, 20, fills the "now" part of the description.
  Rehearser r(h, base::TimeZone::UTC(), from, to);
  EXPECT_EQ(describeTrigger(J(R"({"trigger":"numeric_state","entity_id":"s.t","above":25,"below":30.5})"), 1, namer, r,
                            to),
            "s.t above 25 below 30.5 (now 20)");
  EXPECT_EQ(describeTrigger(J(R"({"platform":"time","at":["07:00","08:00"]})"), 1, namer, r, to),
            "every day at 07:00/08:00");
  // Language index 0 gives Chinese with its "、" separator; index 1 gives English.
  EXPECT_EQ(describeTrigger(J(R"({"platform":"state","entity_id":["s.t","b.m"]})"), 0, namer, r, to),
            "s.t、Hall motion 发生变化（现在 20）");
  // The clock is read at the given moment, 23:05, and the weekdays are listed as given.
  EXPECT_EQ(describeCondition(J(R"({"condition":"time","after":"22:00","weekday":["mon","tue"]})"), 1, namer, r,
                              T("2026-01-01T23:05:00Z")),
            "only after 22:00 mon,tue, it was 23:05");
  // A combined condition is not unfolded.
  EXPECT_EQ(describeCondition(J(R"({"condition":"or"})"), 1, namer, r, to), "a combined condition (or)");
  for (const char* lang : {"en", "ja", "ko", "zh", ""}) {
    WhyNot w = why(R"({"triggers":[{"trigger":"time","at":"07:15"}]})", false, lang);
    EXPECT_FALSE(w.Text.empty());
    if (std::string_view(lang) == "en") {
      EXPECT_EQ(w.Text.rfind("This", 0), 0u);
    }
    // An empty language falls back to Chinese, the same text as "zh".
    if (std::string_view(lang).empty()) {
      EXPECT_EQ(w.Text, why(R"({})", false, "zh").Text);
    }
  }
  // The Korean placeholder turns into the fitting particle.
  WhyNot ko = why(R"({"triggers":[{"trigger":"state","entity_id":"k.o","to":"on"}]})", true, "ko");
  // 복도 ends in a vowel, so the subject particle is 가.
  EXPECT_NE(ko.Text.find("복도가 on"), std::string::npos) << ko.Text;
}

}  // namespace
}  // namespace tarvel::habit
