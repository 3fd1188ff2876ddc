/*
 * Plans a lighting simulation from learned light routines. readSimSettings supplies the settings,
 * simLights picks the lights, and simPlanFromRoutines turns each active on or off routine for
 * those lights into a minute of the day shifted by a jitter. simJitter derives that jitter from a
 * SHA-256 digest of the day, the entity and the direction, so one date always yields the same
 * plan. simPreviewSteps builds the plans for today and tomorrow in a time zone and keeps the steps
 * of the next 24 hours.
 */
#include "presence/sim.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"

namespace tarvel::presence {

namespace {

// The leading decimal digits of text as a number; 0 when there are none.
int leadingNumber(std::string_view text) {
  int v = 0;
  // from_chars stops at the first character that does not belong to the number, so "07x" gives 7;
  // no digits or an out-of-range value give 0.
  const auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() ? v : 0;
}

}  // namespace

void jsonFields(base::JsonRecord& r, SimSettings& s) {
  r.Name("presence.SimSettings").Field("enabled", s.Enabled).Field("vacation", s.Vacation).Field("lights", s.Lights);
}

SimSettings readSimSettings(const std::string& path) {
  SimSettings s;
  if (path.empty()) return s;
  base::Result<std::string> bytes = base::ReadFileLimited(path, base::kStateFileMax);
  if (!bytes.ok()) return s;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  (void)d.Decode(*bytes, s);
  return s;
}

std::vector<std::string> simLights(const SimSettings& s, const std::vector<std::string>& allLights) {
  // An explicit list wins; otherwise the first kDefaultSimLights of allLights are used, in their
  // given order.
  if (!s.Lights.empty()) return s.Lights;
  std::vector<std::string> out(allLights.begin(),
                               allLights.begin() + static_cast<std::ptrdiff_t>(std::min(allLights.size(), kDefaultSimLights)));
  return out;
}

int simJitter(std::string_view day, std::string_view entity, bool off) {
  std::string text(day);
  text += "|";
  text += entity;
  text += off ? "|1" : "|0";
  const std::string digest = base::Sha256(text);
  // The first digest byte modulo 2 * kSimJitterMinutes + 1, minus kSimJitterMinutes, falls in
  // -kSimJitterMinutes..+kSimJitterMinutes; a first byte of 0 gives -kSimJitterMinutes.
  return static_cast<unsigned char>(digest[0]) % (2 * kSimJitterMinutes + 1) - kSimJitterMinutes;
}

std::vector<SimStep> simPlanFromRoutines(const std::vector<intel::HomeRoutinePattern>& routines,
                                         const std::vector<std::string>& lights, std::string_view day) {
  std::vector<SimStep> plan;
  for (const intel::HomeRoutinePattern& r : routines) {
    if ((r.Kind != "light_on" && r.Kind != "light_off") || r.Status != "active") continue;
    if (std::find(lights.begin(), lights.end(), r.Subject) == lights.end()) continue;
    const std::string_view center = r.Center;
    const std::size_t colon = center.find(':');
    // Without a colon, the whole center is read as hours and minutes are 0.
    const int hours = leadingNumber(center.substr(0, colon));
    const int minutes = colon == std::string_view::npos ? 0 : leadingNumber(center.substr(colon + 1));
    const bool off = r.Kind == "light_off";
    // Wraps into 0..1439 across midnight: 00:02 with a jitter of -5 gives -3, which becomes 1437,
    // that is 23:57.
    const int minute = ((hours * 60 + minutes + simJitter(day, r.Subject, off) + 1440) % 1440 + 1440) % 1440;
    plan.push_back({minute, r.Subject, !off});
  }
  // Stable, so steps on the same minute keep the order of their routines.
  std::stable_sort(plan.begin(), plan.end(), [](const SimStep& a, const SimStep& b) { return a.Minute < b.Minute; });
  return plan;
}

std::vector<PreviewStep> simPreviewSteps(const std::vector<intel::HomeRoutinePattern>& routines,
                                         const std::vector<std::string>& lights, const base::TimeZone& zone,
                                         const base::Time& now) {
  std::vector<PreviewStep> out;
  const base::Time::Civil today = zone.In(now).ToCivil();
  const base::Time end = now.Add(std::chrono::hours(24));
  for (int offset = 0; offset < 2; offset++) {
    // Noon of the offset day, read back through the zone, gives the calendar date for that plan.
    const base::Time::Civil c = zone.In(zone.FromLocal(today.year, today.month, today.day + offset, 12, 0, 0)).ToCivil();
    // The date text "YYYY-MM-DD" is what simJitter hashes, so each date gets its own jitter.
    const std::string day = fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
    for (const SimStep& step : simPlanFromRoutines(routines, lights, day)) {
      const base::Time at = zone.In(zone.FromLocal(c.year, c.month, c.day, step.Minute / 60, step.Minute % 60, 0));
      // Keeps steps from now to now plus 24 hours inclusive: today's past steps and tomorrow's
      // later ones drop out.
      if (at < now || at > end) continue;
      out.push_back({at, step.Entity, step.On});
    }
  }
  return out;
}

}  // namespace tarvel::presence
