/*
 * Tests the habit finders and the automation builder on hand-built changes, each placed a given
 * number of days and minutes after a Monday midnight in UTC. The first test covers time habits:
 * the four-day minimum, the weekday flag, coverage by an existing automation, the 40-minute window
 * and median rounding. The second covers sun conversion, minuteOfDay, flip-flop detection and
 * follow habits. The third checks the configs and sentences that habitAutomation builds from each
 * kind of habit, and its errors.
 */
#include "habit/suggestion.h"

#include <gtest/gtest.h>

#include "habit/automation.h"

namespace tarvel::habit {
namespace {

// Monday 2024-06-03 00:00 UTC.
const base::Time kMonday = base::Time::Unix(1717372800);

// Day 0 is Monday and day 5 is Saturday, so change("x", "on", 2, 7, 45) lands on Wednesday at
// 07:45 UTC.
ManualEvent change(std::string entity, std::string state, int day, int hour, int minute) {
  return {std::move(entity), std::move(state),
          kMonday.Add(std::chrono::hours(24 * day + hour) + std::chrono::minutes(minute))};
}

TEST(HabitFinder, TimeHabitsWindowMedianAndCover) {
  std::vector<ManualEvent> c = {change("light.kitchen", "on", 0, 7, 28), change("light.kitchen", "on", 1, 7, 31),
                                change("light.kitchen", "on", 2, 7, 45), change("light.kitchen", "on", 3, 7, 35)};
  // No cover function is passed, so nothing counts as covered, and the day count 10 comes back as
  // Of.
  std::vector<Suggestion> h = findHabits(c, 10, nullptr);
  ASSERT_EQ(h.size(), 1u);
  // The minutes are 448, 451, 465 and 455; sorted they are 448, 451, 455, 465, and the upper
  // middle, 455, is 07:35, already a multiple of five.
  EXPECT_EQ(h[0].ID, "light.kitchen|on|07:35");
  EXPECT_EQ(h[0].Days, 4);
  EXPECT_EQ(h[0].Of, 10);
  EXPECT_TRUE(h[0].Weekdays);
  // Three days are not a habit; a fourth on Saturday is, but not a weekday one.
  EXPECT_TRUE(findHabits({c.begin(), c.begin() + 3}, 10, nullptr).empty());
  // Thursday is swapped for Saturday, which still gives four days but no longer only weekdays.
  c[3] = change("light.kitchen", "on", 5, 7, 35);
  ASSERT_EQ(findHabits(c, 10, nullptr).size(), 1u);
  EXPECT_FALSE(findHabits(c, 10, nullptr)[0].Weekdays);
  // Covered by an automation within 44 minutes.
  auto at = [](int automationMinute) {
    return [automationMinute](const std::string&, int m) { return std::abs(m - automationMinute) <= 44; };
  };
  // With the Saturday set the habit stays at 07:35; 06:55 is 40 minutes before it and hides it,
  // while 06:45 is 50 minutes before and does not.
  EXPECT_TRUE(findHabits(c, 10, at(7 * 60 - 5)).empty());
  EXPECT_EQ(findHabits(c, 10, at(6 * 60 + 45)).size(), 1u);

  // 41 minutes apart never share a window; 40 do. Median rounding to 5.
  struct Case {
    std::vector<int> minutes;
    std::string want;  // "" for no habit
  } cases[] = {
      {{600, 641, 600, 641}, ""},
      {{600, 640, 600, 640}, "10:40"},  // upper middle of 600, 600, 640, 640
      {{442, 442, 442, 442}, "07:20"},
      {{443, 443, 443, 443}, "07:25"},
      {{1438, 1438, 1438, 1438}, "00:00"},
  };
  // Each case puts one change per day at the given minute. For 442, 07:22 rounds to 07:20; for
  // 443, 07:23 rounds to 07:25; for 1438, 23:58 rounds up to 24:00 and wraps to 00:00.
  for (const Case& k : cases) {
    std::vector<ManualEvent> e;
    for (std::size_t d = 0; d < k.minutes.size(); d++)
      e.push_back(change("switch.fan", "on", static_cast<int>(d), k.minutes[d] / 60, k.minutes[d] % 60));
    std::vector<Suggestion> got = findHabits(e, 10, nullptr);
    // The second minute is streamed so that a failure shows which case it came from.
    EXPECT_EQ(got.empty() ? "" : got[0].Time, k.want) << k.minutes[1];
  }
}

TEST(HabitFinder, SunFlipFlopAndFollow) {
  Suggestion h;
  h.Entity = "light.porch";
  h.State = "on";
  h.Time = "19:20";
  // Sunset is at 19:00 and sunrise at 06:00, so 19:20 lies 20 minutes after sunset, within 45, and
  // becomes a sunset habit with offset 20.
  auto [sun, ok] = toSunHabit(19 * 60, 6 * 60, h);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sun.ID, "light.porch|on|sunset");
  EXPECT_EQ(sun.Offset, 20);
  h.Time = "19:50";
  // 19:50 is 50 minutes after sunset, which is past the limit, and with both sun minutes at -1
  // there is no event to match.
  EXPECT_FALSE(toSunHabit(19 * 60, 6 * 60, h).second);
  EXPECT_FALSE(toSunHabit(-1, -1, h).second);
  // 19:02 at +02:00 is 17:02 in UTC, which is 1022.
  EXPECT_EQ(minuteOfDay("2024-06-03T19:02:00+02:00", base::TimeZone::UTC()), 17 * 60 + 2);
  EXPECT_EQ(minuteOfDay("soon", base::TimeZone::UTC()), -1);

  Suggestion on{.ID = "a|on|22:00", .Entity = "light.a", .State = "on", .Time = "22:00"};
  Suggestion off{.ID = "a|off|22:20", .Entity = "light.a", .State = "off", .Time = "22:20"};
  Suggestion late{.ID = "a|off|23:40", .Entity = "light.a", .State = "off", .Time = "23:40"};
  // on at 22:00 and off at 22:20 differ in state and lie 20 minutes apart, so both are flagged;
  // off at 23:40 is 100 minutes from the on habit.
  EXPECT_EQ(cycleHabits({on, off, late}), (std::set<std::string>{"a|on|22:00", "a|off|22:20"}));

  std::vector<ManualEvent> changes, arrivals;
  // The arrival is at 18:00 and the changes at 18:04, 18:05 and 18:06, all within 10 minutes of
  // it. Within 3 minutes, light.hall→fan and switch.hall→fan qualify, and light.hall→switch.hall
  // shares the object id "hall".
  for (int d = 0; d < 5; d++) {
    arrivals.push_back(change("person.ann", "home", d, 18, 0));
    changes.push_back(change("light.hall", "on", d, 18, 4));
    changes.push_back(change("switch.hall", "on", d, 18, 5));  // same object id: never "after"
    changes.push_back(change("fan.ceiling", "on", d, 18, 6));
  }
  std::vector<Suggestion> f = findFollowHabits(changes, arrivals, nullptr);
  std::vector<std::string> ids;
  for (const Suggestion& s : f) ids.push_back(s.ID);
  // Every habit has 5 days, so the order falls to the ids, and "after|" sorts before "arrive|".
  EXPECT_EQ(ids, (std::vector<std::string>{"after|light.hall|on|fan.ceiling|on", "after|switch.hall|on|fan.ceiling|on",
                                           "arrive|person.ann|home|fan.ceiling|on",
                                           "arrive|person.ann|home|light.hall|on",
                                           "arrive|person.ann|home|switch.hall|on"}));
  EXPECT_EQ(f[0].Days, 5);
  EXPECT_EQ(f[0].Of, 5);
  // A cover function that accepts every pair suppresses every follow habit.
  EXPECT_TRUE(findFollowHabits(changes, arrivals, [](const std::string&, const std::string&) { return true; }).empty());
}

TEST(HabitAutomationBuilder, ConfigsAndSentences) {
  Suggestion t{.ID = "light.kitchen|on|07:35", .Entity = "light.kitchen", .Name = "Kitchen light", .State = "on",
               .Time = "07:35", .Weekdays = true};
  auto a = habitAutomation("en", t);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Sentence, "On weekdays at 07:35, switch on Kitchen light");
  EXPECT_EQ(*base::ToJson(a->Config),
            R"({"alias":"On weekdays at 07:35, switch on Kitchen light","description":"Made by Tarvel from a habit",)"
            R"("triggers":[{"trigger":"time","at":"07:35:00"}],"conditions":[{"condition":"time","weekday":)"
            R"(["mon","tue","wed","thu","fri"]}],"actions":[{"action":"homeassistant.turn_on","target":)"
            R"({"entity_id":"light.kitchen"}}],"mode":"single"})");
  t.Weekdays = false;
  // Without the weekday flag the config carries an empty condition list.
  EXPECT_EQ(habitAutomation("en", t)->Config["conditions"].size(), 0u);
  t.Entity = "cover.blind";
  // A cover with state "on" still maps to homeassistant.turn_on.
  EXPECT_EQ(habitAutomation("en", t)->Config["actions"][0]["action"].string_value(), "homeassistant.turn_on");
  t.Entity = "climate.hall";
  t.State = "heat";
  EXPECT_EQ(habitAutomation("en", t).error().message(), "this habit cannot become an automation");

  Suggestion sun{.Entity = "light.porch", .Name = "Porch light", .State = "on", .Time = "19:00", .Kind = "sun",
                 .Sun = "sunset"};
  a = habitAutomation("en", sun);
  EXPECT_EQ(a->Sentence, "At sunset, switch on Porch light");
  // A zero offset leaves the offset key out of the sun trigger; -20 becomes "-00:20:00" and reads
  // "20 minutes before".
  EXPECT_EQ(a->Config["triggers"][0].Find("offset"), nullptr);
  sun.Offset = -20;
  a = habitAutomation("en", sun);
  EXPECT_EQ(a->Sentence, "20 minutes before sunset, switch on Porch light");
  EXPECT_EQ(a->Config["triggers"][0]["offset"].string_value(), "-00:20:00");
  sun.Sun = "noon";
  EXPECT_EQ(habitAutomation("en", sun).error().message(), "bad sun event \"noon\"");
  // sunOffset writes signed hours, minutes and seconds, so 90 minutes is +01:30:00.
  EXPECT_EQ(sunOffset(90), "+01:30:00");
  EXPECT_EQ(sunOffset(0), "+00:00:00");

  Suggestion arrive{.Entity = "light.hall", .Name = "Hall light", .State = "on", .Kind = "arrive",
                    .Trigger = "person.ann", .TriggerState = "home"};
  // No TriggerName is set, so the sentence uses the trigger's entity id as it stands.
  EXPECT_EQ(habitAutomation("en", arrive)->Sentence, "When person.ann gets home, switch on Hall light");
  arrive.TriggerState = "";
  EXPECT_EQ(habitAutomation("en", arrive).error().message(), "this habit cannot become an automation");
  arrive.Kind = "odd";
  EXPECT_EQ(habitAutomation("en", arrive).error().message(), "unknown habit kind \"odd\"");
}

}  // namespace
}  // namespace tarvel::habit
