/*
 * Exercises SuggestionModel, which counts evidence per key and date and turns it into suggestions
 * on tick. Two kinds of evidence are fed here: a light turned on by hand close to an entry of its
 * room, and a stretch of an empty room with lights on. Routines passed to tick add a third kind.
 * The tests follow a suggestion from counts through tick, list, accept, dismiss and expiry, and
 * check what blocks a candidate. They also check saving through the intelligence and the handling
 * of a suggestions file the model cannot use.
 */
#include "intel/suggestions.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const base::Time T0 = base::Time::Unix(1717149600);  // 2024-05-31T10:00:00Z

class SuggestionTest : public ::testing::Test {
 protected:
  // Display names for the rooms; reasons and draft names use them, so "Hall" appears where the id
  // is "hall".
  SuggestionTest() { live_.names = {{"hall", "Hall"}, {"den", "Den"}}; }
  live::HomeEvent lightOn(std::string room, std::string entity, base::Time at) {
    return testing::Event(live::kLightTurnedOn, room, at, {std::move(entity)});
  }
  // n light-ons tied to entries of the room, one a day from daysAgo on.
  void tied(const std::string& room, const std::string& entity, int n, int perDay, base::Time start) {
    for (int i = 0; i < n; i++) {
      // The day is i / perDay and the minute offset is 10 * (i % perDay); with perDay 2, i = 3
      // gives start plus 24 hours and 10 minutes, so six events cover three days.
      base::Time at = start.Add(hours(24 * (i / perDay))).Add(minutes(10 * (i % perDay)));
      m_.noteEntry(room, at);
      // The light follows its entry by 30 seconds, inside the gap that ALightTiedToAnEntry shows
      // being counted.
      m_.noteManualLightOn(lightOn(room, entity, at.Add(seconds(30))));
    }
  }
  // Sums the key's counts over all dates; a key never counted gives 0.
  std::int64_t counted(const std::string& key) const {
    std::int64_t n = 0;
    auto it = m_.doc().Counts.find(key);
    if (it != m_.doc().Counts.end())
      for (const auto& [date, c] : it->second) n += c;
    return n;
  }
  testing::FakeLive live_;
  HomeZone zone_{base::TimeZone::UTC()};
  SuggestionModel m_{"", live_, zone_, base::Logger(base::DiscardSink())};
};

TEST_F(SuggestionTest, ALightTiedToAnEntry) {
  const std::string key = "auto_light_on:hall:light.hall";
  // An entry followed 90 seconds later by a light-on counts once.
  m_.noteEntry("hall", T0);
  m_.noteManualLightOn(lightOn("hall", "light.hall", T0.Add(seconds(90))));
  EXPECT_EQ(counted(key), 1);
  m_.noteEntry("hall", T0.Add(minutes(10)));
  m_.noteManualLightOn(lightOn("hall", "light.hall", T0.Add(minutes(10)).Add(seconds(150))));
  EXPECT_EQ(counted(key), 1);  // too late: remembered instead
  // Here the light comes first and the entry 20 seconds later; the pair is still counted once the
  // entry arrives.
  m_.noteManualLightOn(lightOn("hall", "light.hall", T0.Add(minutes(20))));
  m_.noteEntry("hall", T0.Add(minutes(20)).Add(seconds(20)));
  EXPECT_EQ(counted(key), 2);
  m_.noteManualLightOn(lightOn("hall", "light.hall", T0.Add(minutes(30))));
  // With the entry 40 seconds after the light, the pair is not counted.
  m_.noteEntry("hall", T0.Add(minutes(30)).Add(seconds(40)));
  EXPECT_EQ(counted(key), 2);
}

TEST_F(SuggestionTest, OneEmptyStretchWithLightsOnCountsOnce) {
  // The den has been empty since T0 with one light on.
  live_.beliefs["den"] = testing::Belief("den", live::kEmpty, T0);
  live_.rooms["den"] = testing::Room("den", 1);
  // Thirty minute-by-minute ticks see the same empty stretch and count it once.
  for (int i = 0; i < 30; i++) m_.tick(T0.Add(minutes(i + 1)), nullptr, nullptr);
  EXPECT_EQ(counted("lights_left_on:den"), 1);
  // An occupied reading ends the stretch, so the next empty reading starts a new one.
  live_.beliefs["den"] = testing::Belief("den", live::kOccupied, T0.Add(minutes(31)));
  m_.tick(T0.Add(minutes(31)), nullptr, nullptr);
  live_.beliefs["den"] = testing::Belief("den", live::kLikelyEmpty, T0.Add(minutes(32)));
  // A likely-empty belief is counted like an empty one.
  m_.tick(T0.Add(minutes(42)), nullptr, nullptr);
  EXPECT_EQ(counted("lights_left_on:den"), 2);
}

TEST_F(SuggestionTest, AtMostOneADayAndOnlyOverFourDays) {
  // Six light-ons, two a day, from three days back fall on days -3, -2 and -1.
  tied("hall", "light.hall", 6, 2, T0.Add(-hours(24 * 3)));  // six on three days
  // Three days are too few, so the tick makes nothing.
  EXPECT_EQ(m_.tick(T0, nullptr, nullptr), 0);
  tied("hall", "light.hall", 1, 1, T0);  // a fourth day
  tied("den", "light.den", 7, 2, T0.Add(-hours(24 * 4)));
  // The hall now has 6 + 1 + 2 = 9 light-ons on days -5, -3, -2, -1 and 0, and the den has 7 on
  // days -4 to -1; both qualify, but one tick yields a single suggestion.
  tied("hall", "light.hall", 2, 2, T0.Add(-hours(24 * 5)));  // hall: 9 on 5 days
  ASSERT_EQ(m_.tick(T0.Add(hours(1)), nullptr, nullptr), 1);
  std::vector<TarvelSuggestion> s = m_.list(false);
  ASSERT_EQ(s.size(), 1u);
  // The ID hashes a fixed prefix with kind, room and entity, so the same pattern gets the same ID
  // on every tick.
  EXPECT_EQ(s[0].ID, hashID({"sg", "auto_light_on", "hall", "light.hall"}));
  EXPECT_EQ(s[0].Devices, std::vector<std::string>{"light.hall"});
  EXPECT_EQ(s[0].Reason,
            "the light was turned on by hand 9 times on 5 of the last 14 days within 2 minutes of someone entering Hall");
  EXPECT_EQ(s[0].Pattern, (std::map<std::string, std::int64_t>{{"windowDays", 14}, {"occurrences", 9}, {"days", 5}}));
  ASSERT_TRUE(s[0].Draft);
  EXPECT_EQ(s[0].Draft->ID, "sg-" + s[0].ID);
  EXPECT_EQ(s[0].Draft->Name, "进门开灯 · Hall");
  EXPECT_EQ(s[0].Draft->Trigger.Kind, "room_occupied");
  EXPECT_TRUE(s[0].Draft->Conditions.empty());  // the hall reads no illuminance
  // Expiry is 14 days after the tick that made the suggestion, which ran at T0 plus one hour.
  EXPECT_EQ(s[0].ExpiresAt, T0.Add(hours(1 + 24 * 14)));
  EXPECT_EQ(m_.tick(T0.Add(hours(24)), nullptr, nullptr), 0);  // 23 hours later
  // This is 24 hours after the first suggestion was made, and now the den gets its turn.
  ASSERT_EQ(m_.tick(T0.Add(hours(25)), nullptr, nullptr), 1);
  EXPECT_EQ(m_.list(false)[0].Room, "den");
}

TEST_F(SuggestionTest, AcceptDismissAndExpire) {
  // Eight light-ons over four days are enough on their own.
  tied("hall", "light.hall", 8, 2, T0.Add(-hours(24 * 3)));
  ASSERT_EQ(m_.tick(T0, nullptr, nullptr), 1);
  std::string id = m_.list(false)[0].ID;
  base::Result<std::optional<live::SpatialRule>> rule = m_.accept(id);
  ASSERT_TRUE(rule.ok());
  ASSERT_TRUE(*rule);
  EXPECT_EQ((*rule)->ID, "sg-" + id);
  // An accepted suggestion is no longer open, so a second accept fails.
  EXPECT_EQ(m_.accept(id).error().message(), "no such open suggestion");
  EXPECT_EQ(m_.dismiss("nope", "", T0).error().code(), "no_suggestion");

  struct Case {
    const char* feedback;  // nullptr: left unanswered until it expires
    base::Duration quiet;
  } cases[] = {{"never", hours(24 * 365)}, {"not now", hours(24 * 90)}, {nullptr, hours(24 * 30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feedback ? c.feedback : "expired");
    SuggestionModel m("", live_, zone_, base::Logger(base::DiscardSink()));
    for (int d = 0; d < 4; d++)
      for (int k = 0; k < 2; k++) m.count("lights_left_on:den", T0.Add(hours(24 * d - 72)));
    ASSERT_EQ(m.tick(T0, nullptr, nullptr), 1);
    TarvelSuggestion s = m.list(false)[0];
    // A lights-left-on suggestion names no devices, so Devices is absent rather than empty.
    EXPECT_FALSE(s.Devices);
    EXPECT_EQ(s.Draft->Name, "没人关灯 · Den");
    base::Time at = T0;
    if (c.feedback) {
      ASSERT_TRUE(m.dismiss(s.ID, c.feedback, T0).ok());
      EXPECT_EQ(m.list(true)[0].Feedback, c.feedback);
    } else {
      // One minute past the 14-day expiry.
      at = T0.Add(hours(24 * 14)).Add(minutes(1));
      m.tick(at, nullptr, nullptr);
      EXPECT_EQ(m.list(true)[0].State, "expired");
    }
    // The quiet period runs from the dismissal time, or from the tick that expired the suggestion.
    EXPECT_EQ(m.doc().QuietUntil.at(s.ID), at.Add(c.quiet));
    // Dismissed and expired suggestions show only in list(true).
    EXPECT_TRUE(m.list(false).empty());
  }
}

TEST_F(SuggestionTest, InstalledRulesAndPreferencesBlockCandidates) {
  live::SpatialRule r;
  r.ID = "mine";
  // A disabled rule still blocks: ruleExists matches its room_occupied trigger and turnOn action
  // in the hall, even though the light here is a different entity.
  r.Enabled = false;
  r.Trigger.Kind = "room_occupied";
  r.Trigger.RoomID = "hall";
  live::RuleAction a;
  a.Target.RoomID = "hall";
  a.Action = "turnOn";
  r.Actions.push_back(a);
  tied("hall", "light.hall_lamp", 8, 2, T0.Add(-hours(24 * 3)));
  // Installed rules reach tick through a callback.
  EXPECT_EQ(m_.tick(T0, [&] { return std::vector<live::SpatialRule>{r}; }, nullptr), 0);
  EXPECT_TRUE(ruleExists({r}, "auto_light_on", "hall"));
  EXPECT_FALSE(ruleExists({r}, "lights_left_on", "hall"));

  for (int d = 0; d < 4; d++)
    for (int k = 0; k < 2; k++) m_.count("lights_left_on:hall", T0.Add(hours(24 * d - 72)));
  live::Preference never;
  never.Kind = live::kNeverAutomate;
  never.Target = "hall";
  live_.prefs = {never};
  // A never-automate preference on the hall blocks both kinds there; no rules are passed this
  // time, so the auto light would otherwise be offered.
  EXPECT_EQ(m_.tick(T0, nullptr, nullptr), 0);
  live::Preference noKind;
  noKind.Kind = live::kNoSuggestionKind;
  noKind.Target = "lights_left_on";
  live_.prefs = {noKind};
  // With only lights_left_on turned off as a kind, the auto light comes back.
  ASSERT_EQ(m_.tick(T0, nullptr, nullptr), 1);
  EXPECT_EQ(m_.list(false)[0].Kind, "auto_light_on");
}

TEST_F(SuggestionTest, AQuietNightRoutineIsASleepSuggestion) {
  HomeRoutinePattern p;
  p.Kind = "quiet_night";
  p.Subject = "den";
  p.Status = "active";
  p.Samples = 7;
  p.Eligible = 9;
  p.Consistency = 0.78;
  p.Center = "23:10";
  p.Explanation = "occurred on 7 of the last 9 days between 22:50 and 23:30";
  // Routines reach tick through a callback that takes the time.
  auto routines = [&](base::Time) { return std::vector<HomeRoutinePattern>{p}; };
  ASSERT_EQ(m_.tick(T0, nullptr, routines), 1);
  TarvelSuggestion s = m_.list(false)[0];
  EXPECT_EQ(s.ID, hashID({"sg", "sleep_routine", "den"}));
  EXPECT_EQ(s.Reason, "Den usually goes quiet around 23:10 (occurred on 7 of the last 9 days between 22:50 and 23:30)");
  // Devices is present but empty, which serializes as [] unlike the absent Devices of
  // lights_left_on.
  EXPECT_EQ(s.Devices, std::vector<std::string>{});
  EXPECT_FALSE(s.Draft);
  std::string json = *base::ToJson(s);
  EXPECT_NE(json.find(R"("devices":[],)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("draft":null,)"), std::string::npos) << json;
  base::Result<std::optional<live::SpatialRule>> accepted = m_.accept(s.ID);
  ASSERT_TRUE(accepted.ok());
  // Accepting a sleep suggestion succeeds but yields no rule, since it has no draft.
  EXPECT_FALSE(*accepted);
}

TEST(SuggestionIntelTest, TheIntelligenceFeedsCountsAndSavesOnlyWhenItMakesOne) {
  testing::Harness h;
  h.live.now = T0;
  h.live.names = {{"hall", "Hall"}};
  h.Start();
  for (int d = 0; d < 4; d++)
    for (int k = 0; k < 2; k++) {
      base::Time at = T0.Add(hours(24 * d - 96)).Add(minutes(10 * k));
      h.Emit(live::kRoomBecameOccupied, "hall", at);
      // Each light-on comes 40 seconds after the room became occupied, so the intelligence feeds
      // eight pairs on days -4 to -1 into the model.
      h.Emit(live::kLightTurnedOn, "hall", at.Add(seconds(40)), {"light.hall"}, {{"cause", base::Json("device")}});
    }
  std::string path = base::JoinPath(h.dir, kSuggestionsFile);
  h.live.now = T0;
  // The tick makes one suggestion and writes the suggestions file.
  h.in->Tick();
  std::vector<TarvelSuggestion> s = h.in->Suggestions(false);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(h.in->metrics().SuggestionsShown, 1);
  ASSERT_TRUE(base::Exists(path));
  std::string text = *base::ReadFile(path);
  EXPECT_TRUE(text.starts_with("{\n \"schemaVersion\": 1,\n \"items\": {")) << text;
  ASSERT_TRUE(h.in->DismissSuggestion(s[0].ID, "never").ok());
  EXPECT_EQ(h.in->metrics().SuggestionsDismissed, 1);
  // A dismissed suggestion cannot be dismissed again.
  EXPECT_FALSE(h.in->DismissSuggestion(s[0].ID, "never").ok());
  EXPECT_EQ(h.in->Suggestions(true).size(), 1u);
  // Forgetting personal data empties the list and removes the file.
  h.in->ForgetPersonal();
  EXPECT_TRUE(h.in->Suggestions(true).empty());
  EXPECT_FALSE(base::Exists(path));
}

TEST(SuggestionFileTest, AFileWithoutItemsIsSetAside) {
  // Three files the model cannot use: one without items, one with another schema version, and one
  // whose only item holds just createdAt.
  for (const char* text : {R"({"schemaVersion":1,"quietUntil":{}})", R"({"schemaVersion":2,"items":{}})",
                           R"({"schemaVersion":1,"items":{"a":{"createdAt":1}}})"}) {
    SCOPED_TRACE(text);
    testing::Harness h;
    std::string path = base::JoinPath(h.dir, kSuggestionsFile);
    ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
    HomeZone zone(base::TimeZone::UTC());
    SuggestionModel m(path, h.live, zone, base::Logger(base::DiscardSink()));
    // Such a file loads as empty.
    EXPECT_TRUE(m.list(true).empty());
    for (int d = 0; d < 4; d++)
      for (int k = 0; k < 2; k++) m.count("lights_left_on:den", T0.Add(hours(24 * d - 72)));
    ASSERT_EQ(m.tick(T0, nullptr, nullptr), 1);
    // After a tick that makes a suggestion, exactly one copy sits beside the file, holding the
    // original text.
    std::vector<std::string> aside = testing::SetAside(h.dir, kSuggestionsFile);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::ReadFile(base::JoinPath(h.dir, aside[0])), text);
  }
  // Items alone are enough.
  testing::Harness h;
  std::string path = base::JoinPath(h.dir, kSuggestionsFile);
  ASSERT_TRUE(base::WriteFileDurable(path, R"({"schemaVersion":1,"items":{}})").ok());
  HomeZone zone(base::TimeZone::UTC());
  SuggestionModel m(path, h.live, zone, base::Logger(base::DiscardSink()));
  // One count on one day is below the floor, so the tick makes nothing and no copy is set aside.
  m.count("lights_left_on:den", T0);
  EXPECT_EQ(m.tick(T0, nullptr, nullptr), 0);
  EXPECT_TRUE(testing::SetAside(h.dir, kSuggestionsFile).empty());
}

}  // namespace
}  // namespace tarvel::intel
