/*
 * Tests the insight evaluation against scripted homes. The Home fixture gives each test a hub with
 * its own temporary setup directory and state store, reinstalls the whole snapshot after every
 * change, and runs lightEval at times the test names, so rules that wait for a condition to last
 * can be checked by stepping the clock. Rule outcomes, learned statistics, damaged setup files,
 * the insights route before any evaluation, sorting, the helpers, card wording in several
 * languages, habit texts and fight notices with their expiry are each checked against fixed
 * values.
 */
#include "api/insights.h"

#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/router.h"
#include "api/server.h"
#include "base/files.h"
#include "guardian/incidents.h"
#include "model/test_home.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// A hub with a scripted home: states are set one by one and the evaluation runs at the
// times a test names (UTC, the home's zone when none is configured).
class Home {
 public:
  // setupDir points at the temporary directory, so light.json, light_stats.json and the incident
  // log of each test land there and vanish with it.
  Home() : dir_(*base::TempDir::Make("insights-")), server_(Config{}, base::Logger(base::DiscardSink())) {
    store_ = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
    server_.setupDir = dir_.path();
    server_.store = store_.get();
    // The empty snapshot is installed at once because lightEval evaluates nothing without a store;
    // the route test further down builds a Server without one.
    store_->Install(snap_);
  }
  // attrs is the state's attribute object as JSON text. Each call reinstalls the whole snapshot so
  // the next Eval sees the change.
  Home& State(const std::string& id, const std::string& state, const std::string& attrs = "{}") {
    snap_.States[id] = model::testing::MakeState(id, state, attrs);
    store_->Install(snap_);
    return *this;
  }
  // A registry device in an area, with its entities.
  Home& Device(const std::string& id, const std::string& name, const std::string& area, const std::string& areaName,
               const std::vector<std::string>& entities) {
    // The builder starts from the current snapshot, so states set earlier survive; the area and
    // device are added, and each entity is tied to the device.
    model::testing::Home b;
    b.snap = snap_;
    b.Area(area, areaName).Device(id, name, "", "", area);
    for (const std::string& e : entities) b.Entity(e, id);
    snap_ = b.snap;
    store_->Install(snap_);
    return *this;
  }
  Home& Zone(const std::string& name) {
    snap_.Config.time_zone = name;
    store_->Install(snap_);
    return *this;
  }
  Home& Clear(const std::string& id) {
    snap_.States.erase(id);
    store_->Install(snap_);
    return *this;
  }
  // The time text is parsed and dereferenced without a check, so every time a test passes must be
  // valid RFC 3339.
  std::vector<Insight> Eval(const char* at) { return lightEval(server_, *base::ParseRFC3339(at)); }
  Server& server() { return server_; }
  const std::string& dir() const { return dir_.path(); }
  std::size_t Incidents() { return guardian::loadIncidents(guardian::incidentsFile(dir_.path())).size(); }
  LightStats Stats() {
    LightStats out;
    // The statistics are copied under the engine's lock; With also initialises the engine from the
    // directory, reading light_stats.json on first use.
    server_.light.With(dir(), [&](LightState& st) { out = st.stats; });
    return out;
  }

 private:
  base::TempDir dir_;
  Server server_;
  model::Snapshot snap_;
  std::unique_ptr<store::Store> store_;
};

// The pointer points into list, so callers keep the evaluated vector in a named variable for as
// long as they use the card.
const Insight* find(const std::vector<Insight>& list, const std::string& id) {
  for (const Insight& in : list)
    if (in.ID == id) return &in;
  return nullptr;
}

// With no zone set the home runs on UTC. At night a door open 4 minutes gives no card and 10
// minutes gives one; by day 10 minutes gives none and 16 minutes gives one, so the night wait is
// shorter.
TEST(LightEval, DoorsWaitLongerByDay) {
  const std::string door = R"({"device_class":"door","friendly_name":"Front door"})";
  struct Case {
    const char* first;
    const char* at;
    const char* min;  // nullptr: no card
  } cases[] = {
      {"2026-03-09T23:20:00Z", "2026-03-09T23:24:00Z", nullptr},
      {"2026-03-09T23:20:00Z", "2026-03-09T23:30:00Z", "10"},
      {"2026-03-09T13:50:00Z", "2026-03-09T14:00:00Z", nullptr},
      {"2026-03-09T13:50:00Z", "2026-03-09T14:06:00Z", "16"},
  };
  for (const Case& c : cases) {
    Home h;
    h.State("binary_sensor.front", "on", door);
    // The first evaluation only records when the open door was first seen; no card is due yet.
    EXPECT_EQ(h.Eval(c.first).size(), 0u) << c.first;
    std::vector<Insight> got = h.Eval(c.at);
    const Insight* card = find(got, "door|binary_sensor.front");
    if (c.min == nullptr) {
      EXPECT_EQ(card, nullptr) << c.at;
      continue;
    }
    ASSERT_NE(card, nullptr) << c.at;
    EXPECT_EQ(card->Level, "warn");
    EXPECT_EQ(card->Params.at("min"), c.min);
    // Since is the first-seen time of the unbroken run, not the time of the evaluation that made
    // the card.
    EXPECT_EQ(card->Since, *base::ParseRFC3339(c.first));
    EXPECT_EQ(lightText("en", *card), "Front door has been open for " + std::string(c.min) + " minutes.");
  }
}

// Night is the home's: 15:20 UTC is 23:20 in Shanghai.
TEST(LightEval, NightIsTheHomesNight) {
  Home h;
  // By day a 6-minute open door would give no card (see the 10-minute daytime case above), so this
  // card shows the night wait follows the local hour.
  h.Zone("Asia/Shanghai").State("binary_sensor.front", "on", R"({"device_class":"door"})");
  h.Eval("2026-03-09T15:20:00Z");
  EXPECT_NE(find(h.Eval("2026-03-09T15:26:00Z"), "door|binary_sensor.front"), nullptr);
}

TEST(LightEval, AClearedConditionStartsFromZero) {
  Home h;
  const std::string door = R"({"device_class":"window"})";
  h.State("binary_sensor.w", "on", door);
  h.Eval("2026-03-09T10:00:00Z");
  // Closing the window at 10:20 ends the run; reopened at 10:22, the count restarts. At 10:30 it
  // has been open 8 minutes, below the daytime wait, and at 10:37 it reads 15, not 37.
  h.State("binary_sensor.w", "off", door);
  h.Eval("2026-03-09T10:20:00Z");
  h.State("binary_sensor.w", "on", door);
  h.Eval("2026-03-09T10:22:00Z");
  EXPECT_EQ(find(h.Eval("2026-03-09T10:30:00Z"), "door|binary_sensor.w"), nullptr);
  const auto cards = h.Eval("2026-03-09T10:37:00Z");
  const Insight* card = find(cards, "door|binary_sensor.w");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->Params.at("min"), "15");
}

TEST(LightEval, ALeakAlertsOnceAndIsRecordedOnce) {
  const std::string leak = R"({"device_class":"moisture","friendly_name":"Sink leak"})";
  {
    Home h;
    // A leak needs no wait: one alert card at the first evaluation, plus one incident in the log.
    h.State("binary_sensor.sink", "on", leak);
    std::vector<Insight> got = h.Eval("2026-03-09T10:00:00Z");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, "safety|binary_sensor.sink");
    EXPECT_EQ(got[0].Level, "alert");
    EXPECT_EQ(got[0].Rule, "safety");
    EXPECT_EQ(lightText("en", got[0]), "Sink leak detects water! Check it now.");
    EXPECT_EQ(h.Incidents(), 1u);
    // Three minutes later the card is still there, but the incident is not written again.
    EXPECT_EQ(h.Eval("2026-03-09T10:03:00Z").size(), 1u);
    EXPECT_EQ(h.Incidents(), 1u) << "the same leak is recorded once";
  }
  {
    Home h;
    // With the safety rule switched off the card disappears, yet the leak is still written to the
    // incident log.
    ASSERT_TRUE(setLightRule(h.dir(), "safety", false).ok());
    h.State("binary_sensor.sink", "on", leak);
    EXPECT_EQ(h.Eval("2026-03-09T10:00:00Z").size(), 0u);
    EXPECT_EQ(h.Incidents(), 1u) << "switched off, the leak is still recorded";
  }
}

TEST(LightEval, PowerIsLearnedBeforeItIsJudged) {
  Home h;
  // 1.2 kW is learned as 1200 W. The reading "abc" fails parseNum and never gets a statistics
  // entry.
  h.State("sensor.oven_power", "1.2", R"({"device_class":"power","unit_of_measurement":"kW"})")
      .State("sensor.bad_power", "abc", R"({"device_class":"power"})");
  h.Eval("2026-03-09T10:00:00Z");
  LightStats st = h.Stats();
  // Index 10 is the local hour of the 10:00 evaluation; this first sample sets the mean to 1200
  // with a count of 1 and the learning days to 1.
  EXPECT_DOUBLE_EQ(st.Power.at("sensor.oven_power")[10].M, 1200);
  EXPECT_EQ(st.Power.at("sensor.oven_power")[10].N, 1);
  EXPECT_EQ(st.Days.at("sensor.oven_power"), 1);
  EXPECT_FALSE(st.Power.contains("sensor.bad_power"));

  // A fridge that usually draws 100 W goes silent: with fewer than 3 learning days no
  // card, while its days still grow; on the third day it is noticed after 2 hours.
  Home f;
  f.server().light.With(f.dir(), [](LightState& s) {
    // Every hour is seeded with a 100 W mean over 100 samples, so a reading of 0 is far below the
    // usual draw.
    s.stats.Power["sensor.fridge"] = std::vector<MeanCount>(24, MeanCount{100, 100});
  });
  f.State("sensor.fridge", "0", R"({"device_class":"power"})");
  const char* days[][2] = {{"2026-03-01T10:00:00Z", "2026-03-01T12:30:00Z"},
                           {"2026-03-02T10:00:00Z", "2026-03-02T12:30:00Z"}};
  // Each day is judged 2.5 hours after its first evaluation, yet no card appears while fewer than
  // 3 learning days are counted.
  for (const auto& d : days) {
    f.Eval(d[0]);
    EXPECT_EQ(find(f.Eval(d[1]), "silent|sensor.fridge"), nullptr) << d[1];
  }
  EXPECT_EQ(f.Stats().Days.at("sensor.fridge"), 2);
  f.Eval("2026-03-03T09:00:00Z");  // the third learning day is counted here
  f.Eval("2026-03-03T10:00:00Z");
  const auto cards = f.Eval("2026-03-03T12:00:00Z");
  const Insight* card = find(cards, "silent|sensor.fridge");
  ASSERT_NE(card, nullptr);
  // A silent device is a warning, not an alert.
  EXPECT_EQ(card->Level, "warn");
}

TEST(LightEval, ClimateSkipsOutdoorSensorsAndImpossibleReadings) {
  struct Case {
    const char* name;
    const char* value;
    bool card;
  } cases[] = {
      {"Balcony temperature", "38", false},
      {"Living room", "38", true},
      {"Living room", "61", false},
      {"Living room", "34.9", false},
      {"Living room", "4", true},
  };
  for (const Case& c : cases) {
    Home h;
    h.State("sensor.t", c.value,
            std::string(R"({"device_class":"temperature","friendly_name":")") + c.name + "\"}");
    h.Eval("2026-03-09T10:00:00Z");
    // A climate card needs the reading to last: none after 9 minutes, one at 10.
    EXPECT_EQ(find(h.Eval("2026-03-09T10:09:00Z"), "temp|sensor.t"), nullptr) << c.name << " " << c.value;
    const auto cards = h.Eval("2026-03-09T10:10:00Z");
    const Insight* card = find(cards, "temp|sensor.t");
    ASSERT_EQ(card != nullptr, c.card) << c.name << " " << c.value;
    if (card == nullptr) continue;
    EXPECT_EQ(card->Level, "warn");
    const bool hot = std::string(c.value) == "38";
    EXPECT_EQ(card->Params.at("hot"), hot ? "true" : "false");
    // The value is given with one decimal place, so "38" becomes "38.0" and "4" becomes "4.0".
    EXPECT_EQ(card->Params.at("v"), hot ? "38.0" : "4.0");
  }
}

TEST(LightEval, DeviceRules) {
  Home h;
  // The lamp is unavailable, so it is offline. The lock's battery sensor reads 15.7 %, and both
  // devices sit in the Kitchen area.
  h.Device("lamp", "Lamp", "kitchen", "Kitchen", {"light.lamp"})
      .Device("door", "Kitchen door lock", "kitchen", "Kitchen", {"lock.door", "sensor.door_battery"})
      .State("light.lamp", "unavailable")
      .State("lock.door", "locked")
      .State("sensor.door_battery", "15.7", R"({"device_class":"battery","unit_of_measurement":"%"})");
  auto byRule = [](const std::vector<Insight>& list, const std::string& rule) -> const Insight* {
    for (const Insight& in : list)
      if (in.Rule == rule) return &in;
    return nullptr;
  };
  std::vector<Insight> first = h.Eval("2026-03-09T10:00:00Z");
  EXPECT_EQ(byRule(first, "offline"), nullptr) << "offline cards wait 2 hours";
  const Insight* battery = byRule(first, "battery");
  // A low battery needs no wait, unlike the offline rule.
  ASSERT_NE(battery, nullptr) << "battery cards come at once";
  // The device name already holds the area name, so the area is not prefixed; the lamp below
  // becomes "Kitchen Lamp".
  EXPECT_EQ(battery->Params.at("name"), "Kitchen door lock") << "the room name is not repeated";
  // 15.7 is shown as 15, with the fraction dropped rather than rounded.
  EXPECT_EQ(battery->Params.at("v"), "15");
  EXPECT_FALSE(battery->Device.empty());
  const std::vector<Insight> later = h.Eval("2026-03-09T12:30:00Z");
  const Insight* offline = byRule(later, "offline");
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->Params.at("name"), "Kitchen Lamp");
  // Offline since 10:00, the card at 12:30 shows 2 hours: 2.5 rounded down.
  EXPECT_EQ(offline->Params.at("h"), "2");
  // Switched off, the offline key is still kept: switched back on, the card shows its age.
  ASSERT_TRUE(setLightRule(h.dir(), "offline", false).ok());
  EXPECT_EQ(byRule(h.Eval("2026-03-09T13:30:00Z"), "offline"), nullptr);
  ASSERT_TRUE(setLightRule(h.dir(), "offline", true).ok());
  const std::vector<Insight> back = h.Eval("2026-03-09T14:30:00Z");
  offline = byRule(back, "offline");
  ASSERT_NE(offline, nullptr);
  // The first-seen time of 10:00 survived while the rule was off, so at 14:30 the card reads 4
  // hours.
  EXPECT_EQ(offline->Params.at("h"), "4");
}

TEST(LightEval, DamagedFilesReadAsEveryRuleOnAndNoStatistics) {
  Home h;
  // Both files are written with broken JSON to check that reading them fails softly.
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir(), kLightFile), "{not json").ok());
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(h.dir(), kLightStatsFile), "garbage").ok());
  EXPECT_TRUE(lightSettings(h.dir()).empty());
  h.State("binary_sensor.smoke", "on", R"({"device_class":"smoke"})");
  // The smoke sensor still gives its card, so the broken light.json counts as every rule on.
  EXPECT_EQ(h.Eval("2026-03-09T10:00:00Z").size(), 1u);
  EXPECT_TRUE(h.Stats().Power.empty());
  // The first evaluation writes the statistics, the damaged file replaced.
  base::Result<std::string> saved = base::ReadFile(base::JoinPath(h.dir(), kLightStatsFile));
  ASSERT_TRUE(saved.ok());
  // The statistics file is rewritten with empty maps in the order power, on, days and last.
  EXPECT_EQ(*saved, R"({"power":{},"on":{},"days":{},"last":{}})");
}

// Before the home has been read nothing is evaluated: the list is empty and its time
// the zero time.
TEST(InsightsRoute, BeforeTheFirstEvaluation) {
  // This server has no setup directory and no store, so nothing has been evaluated.
  Server s(Config{}, base::Logger(base::DiscardSink()));
  Router r;
  routeLight(r, s);
  base::Request req = base::NewRequest("GET", "/api/v1/insights?lang=en");
  req.SetValue(kInProcessKey, true);
  // The request runs in-process with a principal of read scope, so the route serves it.
  req.SetValue(kPrincipalKey, auth::Principal{"user", "", "sam", auth::kScopeRead, false, std::nullopt});
  base::ResponseRecorder w;
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.code(), 200);
  // The zero time is written as year 1 in UTC, and learnedDays is 0 with no statistics.
  EXPECT_EQ(w.body(), "{\"insights\":[],\"learnedDays\":0,\"at\":\"0001-01-01T00:00:00Z\"}\n");
}

TEST(Insights, SortByLevelThenNewestFirst) {
  auto card = [](const char* id, const char* level, std::int64_t at) {
    Insight in;
    in.ID = id;
    in.Level = level;
    in.Since = base::Time::Unix(at);
    return in;
  };
  // "urgent" is an unknown level and ranks with alert; it also ties with the alert card on since
  // (5), so the stable sort keeps it first. warn-new and warn-same tie on both keys and stay in
  // input order.
  std::vector<Insight> list = {card("tip", "tip", 50),         card("info", "info", 10),
                               card("warn-old", "warn", 10),   card("odd", "urgent", 5),
                               card("warn-new", "warn", 20),   card("alert", "alert", 5),
                               card("warn-same", "warn", 20)};
  sortInsights(list);
  std::vector<std::string> ids;
  for (const Insight& in : list) ids.push_back(in.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"odd", "alert", "warn-new", "warn-same", "warn-old", "info", "tip"}));
}

TEST(Insights, Helpers) {
  struct Num {
    const char* text;
    bool ok;
    double v;
  } nums[] = {{"  12.5 W", true, 12.5}, {"-3", true, -3}, {"1e3", true, 1000}, {"abc", false, 0},
              {"", false, 0},           {"inf", false, 0}, {"nan", false, 0},  {"0x10", false, 0}};
  for (const Num& n : nums) {
    base::Result<double> got = parseNum(n.text);
    ASSERT_EQ(got.ok(), n.ok) << n.text;
    if (n.ok) {
      EXPECT_DOUBLE_EQ(*got, n.v) << n.text;
    }
  }
  EXPECT_EQ(parseNum("inf").error().message(), "not a number");
  EXPECT_TRUE(outdoorish("Balcony temperature", "sensor.t"));
  // The entity id is lower-cased before matching, so FRIDGE counts, and Chinese words in the name
  // count too.
  EXPECT_TRUE(outdoorish("Room", "sensor.FRIDGE_temp"));
  EXPECT_TRUE(outdoorish("阳台温度", "sensor.t"));
  EXPECT_FALSE(outdoorish("Living room", "sensor.living_temp"));
  // isNight reads the hour of the time it is given as it stands: 23:00 and 05:59 are night, 06:00
  // is not.
  EXPECT_TRUE(isNight(*base::ParseRFC3339("2026-03-09T23:00:00Z")));
  EXPECT_TRUE(isNight(*base::ParseRFC3339("2026-03-09T05:59:00Z")));
  EXPECT_FALSE(isNight(*base::ParseRFC3339("2026-03-09T06:00:00Z")));
  // With the count at 839, the sample 845 brings it to the cap of 840, and the mean becomes 5 +
  // (845 − 5) / 840 = 6. Then 846 leaves the count at 840 and the mean becomes 6 + (846 − 6) / 840
  // = 7.
  MeanCount m{5, 839};
  addSample(m, 845);
  EXPECT_EQ(m.N, 840);
  EXPECT_DOUBLE_EQ(m.M, 6);
  addSample(m, 846);
  EXPECT_EQ(m.N, 840);
  EXPECT_DOUBLE_EQ(m.M, 7);
}

// Only the id and the parameters matter to the wording functions, so the other fields stay empty.
Insight card(const std::string& id, std::map<std::string, std::string> params) {
  Insight in;
  in.ID = id;
  in.Params = std::move(params);
  return in;
}

TEST(LightText, Languages) {
  Insight door = card("door|binary_sensor.front", {{"name", "Front door"}, {"min", "16"}});
  struct Case {
    const char* tag;
    std::string want;
  } cases[] = {
      {"en-GB", "Front door has been open for 16 minutes."},
      {"fr", "Front door has been open for 16 minutes."},
      {"ZH-hant", "Front door已经开了 16 分钟。"},
      {"", "Front door已经开了 16 分钟。"},
  };
  for (const Case& c : cases) EXPECT_EQ(lightText(c.tag, door), c.want) << c.tag;
  for (const char* tag : {"zh", "en", "ja", "ko"}) {
    // An id without a bar, or with an unknown rule prefix, is returned as the text itself in every
    // language.
    EXPECT_EQ(lightText(tag, card("nobar", {})), "nobar");
    EXPECT_EQ(lightText(tag, card("bogus|x", {{"name", "n"}})), "bogus|x");
  }
  // An unknown hazard in "what" leaves its word empty instead of failing.
  EXPECT_EQ(lightText("en", card("safety|x", {{"name", "Hall"}, {"what", "radiation"}})), "Hall detects ! Check it now.");
  EXPECT_EQ(lightText("en", card("temp|x", {{"name", "Attic"}, {"v", "4.0"}, {"hot", "false"}})),
            "Attic is down to 4.0°C: too cold.");
  // Without the "hot" parameter a temperature card reads as too cold.
  EXPECT_EQ(lightText("en", card("temp|x", {{"name", "Attic"}, {"v", "4.0"}})), "Attic is down to 4.0°C: too cold.");
  EXPECT_EQ(lightText("ko", card("offline|d", {{"name", "현관문"}, {"h", "3"}})), "현관문이 3시간째 오프라인입니다.");
  // The Korean subject particle follows the last syllable: 이 after a final consonant (문), 가 after
  // a vowel (기).
  EXPECT_EQ(lightText("ko", card("offline|d", {{"name", "거실 조명기"}, {"h", "3"}})), "거실 조명기가 3시간째 오프라인입니다.");
}

TEST(LightText, Habits) {
  std::map<std::string, std::string> sun = {{"name", "Porch light"}, {"state", "on"},  {"days", "5"},
                                            {"of", "7"},             {"kind", "sun"},  {"sun", "sunset"},
                                            {"offset", "x"}};
  // The unreadable offset "x" is worded as the event itself, "At sunset".
  EXPECT_EQ(lightText("en", card("habit|h1", sun)),
            "On 5 of the last 7 days you switch on Porch light around sunset by hand. Make it follow the sunset "
            "automatically? (At sunset)");
  // An offset of -20 is worded as 20 minutes before sunset.
  sun["offset"] = "-20";
  EXPECT_EQ(lightText("zh", card("habit|h1", sun)),
            "最近 7 天里有 5 天，你在日落前后手动打开Porch light。要让它每天跟着日落自动做吗？（日落前 20 分钟）");
  // A habit without a kind but with a time is worded around that clock time.
  std::map<std::string, std::string> time = {{"name", "Kettle"}, {"state", "off"}, {"days", "4"},
                                             {"of", "10"},       {"time", "07:30"}};
  EXPECT_EQ(lightText("en", card("habit|h2", time)),
            "On 4 of the last 10 days you switch off Kettle around 07:30 by hand. Make it automatic?");
  std::map<std::string, std::string> arrive = {{"name", "Hall light"}, {"state", "on"}, {"days", "3"},
                                               {"of", "4"},            {"kind", "arrive"}, {"trigger", "Ann"}};
  EXPECT_EQ(lightText("en", card("habit|h3", arrive)),
            "On 3 of the 4 days Ann got home, Hall light was then switched on by hand. Make it automatic?");
  std::map<std::string, std::string> after = {{"name", "Fan"},      {"state", "on"},    {"days", "6"}, {"of", "9"},
                                              {"kind", "after"},    {"trigger", "Lamp"}, {"tstate", "off"}};
  EXPECT_EQ(lightText("zh", card("habit|h4", after)), "最近 9 天里有 6 天，关掉Lamp后几分钟内你都会打开Fan。要做成自动化吗？");
  after["kind"] = "other";
  // habitText gives "" for any kind other than sun, after and arrive, whatever the action words.
  EXPECT_EQ(habitText(after, 1, {"", "", "", ""}), "");
}

TEST(FightNotes, TextsAndExpiry) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string en;
  } cases[] = {
      {{{"name", "Lamp"}, {"n", "6"}, {"all", "A, B"}, {"warn", "safety"}},
       "Lamp was switched on and off 6+ times in 3 minutes. The assistant or a safety device/automation is involved, "
       "so Tarvel only warns: please check A, B."},
      {{{"name", "Lamp"}, {"n", "6"}, {"all", "A, B"}, {"warn", "manual"}, {"paused", "A"}},
       "Lamp was switched on and off 6+ times in 3 minutes; someone changed it by hand, so Tarvel paused nothing "
       "(your choice wins). Automations involved: A, B."},
      {{{"name", "Lamp"}, {"n", "6"}, {"tarvel", "1"}},
       "Lamp was switched on and off 6+ times in 3 minutes. Tarvel's spatial automation “” was part of it and is "
       "paused for 30 minutes (your Home Assistant automations are untouched)."},
      {{{"name", "Lamp"}, {"n", "6"}, {"all", "A, B"}, {"paused", "A"}},
       "Lamp was switched on and off 6+ times in 3 minutes: the automations A, B are fighting. “A” is paused for 30 "
       "minutes and comes back by itself; consider fixing its conditions."},
      {{{"name", "Lamp"}, {"n", "6"}},
       "Lamp switched on and off 6+ times in 3 minutes, not because of an automation: the device or its integration "
       "may be faulty."},
  };
  for (const Case& c : cases) {
    Insight in = card("fight|light.lamp", c.params);
    // Language index 1 is English and matches lightText with "en". The other three languages are
    // only checked to contain the device name.
    EXPECT_EQ(fightText(1, in), c.en);
    EXPECT_EQ(lightText("en", in), c.en);
    for (int lang : {0, 2, 3}) EXPECT_NE(fightText(lang, in).find("Lamp"), std::string::npos) << lang;
  }
  FightState f;
  const base::Time now = base::Time::Unix(1000);
  f.notes["fight|a"] = card("fight|a", {});
  // A notice expiring exactly at now is kept, one that expired at 999 is dropped, and c, which has
  // no expiry, is dropped as well.
  f.until["fight|a"] = now;
  f.notes["fight|b"] = card("fight|b", {});
  f.until["fight|b"] = base::Time::Unix(999);
  f.notes["fight|c"] = card("fight|c", {});
  std::vector<Insight> got = fightNotes(f, now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "fight|a");
  // fightNotes deletes the dropped notices from both maps, so one entry is left in each.
  EXPECT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.until.size(), 1u);
}

}  // namespace
}  // namespace tarvel::api
