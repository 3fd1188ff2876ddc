// Habits found in what people did by hand: a change at about the same time on at least
// four days (a time habit, or a sun habit when it tracks sunset or sunrise), a change
// soon after a person arrives home ("arrive"), and a change soon after another entity's
// change ("after"). The finders here are pure: the hub's suggestion service reads the
// logbook, knows the existing automations and hands both in.
//
// A Suggestion's id is its dismissal key: entity|state|time for a time habit,
// entity|state|sun event for a sun habit, kind|trigger|trigger state|entity|state for a
// follow habit.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace tarvel::habit {

struct Suggestion {
  std::string ID{};            // "id"
  std::string Entity{};        // "entity"
  std::string DeviceID{};      // "deviceId", left out when empty
  std::string Name{};          // "name"
  std::string State{};         // "state": "on", "off", "open" or "closed"
  std::string Time{};          // "time": "HH:MM"; empty on follow habits
  int Days = 0;              // "days"
  int Of = 0;                // "of"
  bool Weekdays = false;     // "weekdays"
  std::string Kind{};          // "kind": "", "sun", "arrive" or "after"
  std::string Trigger{};       // "trigger"
  std::string TriggerState{};  // "triggerState"
  std::string TriggerName{};   // "triggerName"
  std::string Sun{};           // "sun": "sunset" or "sunrise"
  int Offset = 0;            // "offset", minutes after the sun event; left out when 0
};
void jsonFields(base::JsonRecord& r, Suggestion& s);

// One change made by a person or by the device itself, its time in the home's zone.
struct ManualEvent {
  std::string Entity;
  std::string State;
  base::Time At;
};

// Whether an existing automation changes entity by a time trigger within 44 minutes
// of minute (either side, not across midnight).
using TimeCovered = std::function<bool(const std::string& entity, int minute)>;
// Whether an existing automation watches trigger and changes entity.
using PairCovered = std::function<bool(const std::string& trigger, const std::string& entity)>;

// Time habits, most days first, equal days by id.
std::vector<Suggestion> findHabits(const std::vector<ManualEvent>& changes, int days, const TimeCovered& covered);

// "arrive" habits (arrivals as triggers, 10 minutes) and "after" habits (the changes
// themselves as triggers, 3 minutes), most days first, equal days by id.
std::vector<Suggestion> findFollowHabits(const std::vector<ManualEvent>& changes,
                                         const std::vector<ManualEvent>& arrivals, const PairCovered& covered);

// True when the parts after the first "." of both ids are non-empty and equal.
bool sameDeviceFamily(std::string_view a, std::string_view b);

// The habit as a sun habit when its time lies within 45 minutes of the sun event it
// tracks (a minute below 0 is unknown), and whether it was converted.
std::pair<Suggestion, bool> toSunHabit(int sunsetMinute, int sunriseMinute, Suggestion h);

// hour × 60 + minute of an RFC 3339 time in the zone, or -1 when it does not parse.
int minuteOfDay(std::string_view text, const base::TimeZone& tz);

// The ids of time habits of one entity with different states at most 30 minutes apart.
std::set<std::string> cycleHabits(const std::vector<Suggestion>& habits);

// The minute of the day of an "HH:MM..." text (hours from its first two characters,
// minutes from the fourth on), or -1.
int clockMinute(std::string_view text);

}  // namespace tarvel::habit
