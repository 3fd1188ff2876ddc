// The presence simulation's plan: while nobody is home the hub may switch lights at the
// times the household usually does, so that the home looks lived in. The times come from
// the learned routines that switch a light on or off; each step is shifted by a variation
// of up to 15 minutes that is the same all day for one light and direction and changes
// from day to day. The owner's settings live in presence_sim.json in the data directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "intel/routines.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::presence {

inline constexpr std::string_view kSimFile = "presence_sim.json";
inline constexpr std::size_t kMaxSimLights = 60;
inline constexpr std::size_t kDefaultSimLights = 30;
inline constexpr int kSimJitterMinutes = 15;

struct SimSettings {
  bool Enabled = false;
  bool Vacation = false;             // the owner marks a longer absence
  std::vector<std::string> Lights;  // at most 60; empty: the home's first 30 lights
};
void jsonFields(base::JsonRecord& r, SimSettings& s);

// One step of a day's plan.
struct SimStep {
  int Minute = 0;      // the minute of the day, 0 to 1439, in the home's time zone
  std::string Entity;  // a light
  bool On = false;     // switch on, else off

  friend bool operator==(const SimStep&, const SimStep&) = default;
};

// The settings in path: the defaults when it is missing or unreadable, what decoded of a
// file that decodes only in part.
SimSettings readSimSettings(const std::string& path);

// The lights to use: the settings' own, else the first 30 of allLights (the home's light
// entity ids in byte order).
std::vector<std::string> simLights(const SimSettings& s, const std::vector<std::string>& allLights);

// The variation in minutes, -15 to +15, of one light and direction on a day
// ("2024-05-31"): the first byte of SHA-256 of "DAY|ENTITY|0" (on) or "...|1" (off),
// modulo 31, minus 15.
int simJitter(std::string_view day, std::string_view entity, bool off);

// The plan of a day from the active light_on and light_off routines of the lights, each at
// its centre ("H:M", unreadable parts 0) shifted by its variation and wrapped into the
// day, sorted by minute.
std::vector<SimStep> simPlanFromRoutines(const std::vector<intel::HomeRoutinePattern>& routines,
                                         const std::vector<std::string>& lights, std::string_view day);

// One planned step of the next 24 hours, at its time in the home's zone.
struct PreviewStep {
  base::Time At;
  std::string Entity;
  bool On = false;
};

// The steps of today's and tomorrow's plans (in zone) that lie from now to now + 24 h,
// today's first, each day in plan order.
std::vector<PreviewStep> simPreviewSteps(const std::vector<intel::HomeRoutinePattern>& routines,
                                         const std::vector<std::string>& lights, const base::TimeZone& zone,
                                         const base::Time& now);

}  // namespace tarvel::presence
