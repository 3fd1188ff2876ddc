/*
 * Tests of the presence simulation: the variation is checked against SHA-256 computed separately
 * by python3, then the plan built from routines, the choice of lights, the reading of settings and
 * the 24-hour preview are each checked against values derived the same way.
 */
#include "presence/sim.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"

namespace tarvel::presence {
namespace {

// The variation as python computes it from SHA-256.
int pythonJitter(const std::string& day, const std::string& entity, bool off) {
  // The command prints the first digest byte modulo 31 minus 15 of "DAY|ENTITY|0" or
  // "DAY|ENTITY|1", the formula simJitter states, so the comparison checks the hash input as well
  // as the arithmetic.
  const std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).digest()[0] % 31 - 15)' '" +
                          day + "|" + entity + "|" + (off ? "1" : "0") + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // 1000 lies outside -15 to 15, so a command that fails to start or prints nothing makes every
  // comparison fail instead of matching by chance.
  if (p == nullptr) return 1000;
  int v = 1000;
  if (std::fscanf(p, "%d", &v) != 1) v = 1000;
  pclose(p);
  return v;
}

// Routines default to active, and each gets the same Group.
intel::HomeRoutinePattern routine(std::string kind, std::string subject, std::string center,
                                  std::string status = "active") {
  intel::HomeRoutinePattern r;
  r.Kind = std::move(kind);
  r.Subject = std::move(subject);
  r.Center = std::move(center);
  r.Status = std::move(status);
  r.Group = "weekends";
  return r;
}

TEST(PresenceSim, TheVariationIsTheFirstByteOfTheDaysLightAndDirection) {
  // Two days, both directions and two lights, so each part of the hashed text changes at least
  // once.
  for (const auto& [day, entity, off] : {std::tuple{"2024-05-31", "light.x", false}, std::tuple{"2024-05-31", "light.x", true},
                                         std::tuple{"2024-06-01", "light.x", false}, std::tuple{"2024-06-01", "light.hall", true}}) {
    const int j = simJitter(day, entity, off);
    EXPECT_EQ(j, pythonJitter(day, entity, off)) << day << " " << entity << " " << off;
    EXPECT_GE(j, -15);
    EXPECT_LE(j, 15);
    // A second call must give the same value, because one light and direction keeps one variation
    // all day.
    EXPECT_EQ(simJitter(day, entity, off), j);
  }
}

TEST(PresenceSim, ThePlanTakesActiveLightRoutinesOfTheChosenLights) {
  const std::string day = "2024-05-31";
  // light.x on at 23:55 and off at 0:05 make both steps able to wrap; the weakening routine, the
  // unchosen light.other and the "occupied" kind must be left out; "ab:cd" reads as minute 0.
  const std::vector<intel::HomeRoutinePattern> routines = {
      routine("light_on", "light.x", "23:55"),
      routine("light_off", "light.x", "0:05"),
      routine("light_on", "light.y", "07:30", "weakening"),
      routine("light_on", "light.other", "07:30"),
      routine("occupied", "light.x", "08:00"),
      routine("light_off", "light.y", "ab:cd"),
  };
  const std::vector<SimStep> plan = simPlanFromRoutines(routines, {"light.x", "light.y"}, day);
  // Adding 1440 before the modulo keeps results in 0 to 1439: 1435 with +10 gives 1445 % 1440 = 5,
  // and 5 with -10 gives (-5 + 1440) % 1440 = 1435.
  const int on = (1435 + pythonJitter(day, "light.x", false) + 1440) % 1440;
  const int off = (5 + pythonJitter(day, "light.x", true) + 1440) % 1440;
  // The unreadable centre counts as 0, so this step is the variation alone, wrapped: -3 gives
  // 1437.
  const int y = (pythonJitter(day, "light.y", true) + 1440) % 1440;
  std::vector<SimStep> want = {{on, "light.x", true}, {off, "light.x", false}, {y, "light.y", false}};
  // stable_sort keeps steps with equal minutes in routine order, the order the test expects from
  // the plan.
  std::stable_sort(want.begin(), want.end(), [](const SimStep& a, const SimStep& b) { return a.Minute < b.Minute; });
  EXPECT_EQ(plan, want);
}

TEST(PresenceSim, TheLightsAreTheChosenOnesOrTheFirst30) {
  std::vector<std::string> all;
  // 45 lights, light.l100 to light.l144, so the first 30 end at light.l129.
  for (int i = 0; i < 45; i++) all.push_back("light.l" + std::to_string(100 + i));
  std::vector<std::string> first = simLights(SimSettings{}, all);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.back(), "light.l129");
  // Chosen lights replace the default set even when there are fewer than 30.
  EXPECT_EQ(simLights(SimSettings{true, false, {"light.a"}}, all), std::vector<std::string>{"light.a"});

  auto dir = base::TempDir::Make().value();
  EXPECT_TRUE(readSimSettings(dir.Join("none.json")).Lights.empty());
  // "lights":[1] does not decode as text, yet "enabled", decoded before it, stays true.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("s.json"), R"({"enabled":true,"lights":[1]})").ok());
  EXPECT_TRUE(readSimSettings(dir.Join("s.json")).Enabled);  // what decoded is kept
}

TEST(PresenceSim, ThePreviewListsTheNext24Hours) {
  const base::TimeZone zone = base::TimeZone::Load("Europe/Berlin").value();
  // 20:00 local time on 31 May, while Berlin is on summer time.
  const base::Time now = zone.FromLocal(2024, 5, 31, 20, 0, 0);
  // Both routines lie an hour or more from the window's edges at 20:00, so no variation
  // moves a step across them.
  const std::vector<intel::HomeRoutinePattern> routines = {routine("light_on", "light.x", "19:00"),
                                                           routine("light_off", "light.x", "22:00")};
  // The window runs from 20:00 to 20:00 tomorrow: today's 19:00 step is past, today's 22:00 and
  // tomorrow's 19:00 steps fall inside, and tomorrow's 22:00 step lies after the end.
  std::vector<PreviewStep> steps = simPreviewSteps(routines, {"light.x"}, zone, now);
  ASSERT_EQ(steps.size(), 2u);
  // Today's 22:00 off, then tomorrow's 19:00 on.
  EXPECT_EQ(steps[0].Entity, "light.x");
  EXPECT_FALSE(steps[0].On);
  EXPECT_EQ(steps[0].At, zone.FromLocal(2024, 5, 31, 22, 0, 0).Add(std::chrono::minutes(simJitter("2024-05-31", "light.x", true))));
  EXPECT_TRUE(steps[1].On);
  EXPECT_EQ(steps[1].At, zone.FromLocal(2024, 6, 1, 19, 0, 0).Add(std::chrono::minutes(simJitter("2024-06-01", "light.x", false))));
  // 7200 seconds is UTC+2, so the preview carries the home zone's summer offset.
  EXPECT_EQ(steps[1].At.offset, 7200);
}

}  // namespace
}  // namespace tarvel::presence
