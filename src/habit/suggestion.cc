/*
 * Turns logged manual changes into automation suggestions. findHabits groups changes by entity and
 * state and looks for a 41-minute band of the day hit on at least four days, giving a clock-time
 * suggestion. findFollowHabits looks for changes that follow an arrival or another change within
 * minutes on enough of the trigger's days. toSunHabit may restate a clock habit relative to sunset
 * or sunrise, and cycleHabits marks opposite habits on one entity within half an hour of each
 * other. Callers' covered callbacks drop suggestions, and results come ordered by days, then ID.
 */
#include "habit/suggestion.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace tarvel::habit {

namespace {

// Minute of the day from the Time's civil form, 0 to 1439; 07:35 gives 455.
int minuteOf(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return c.hour * 60 + c.minute;
}

// Packs the date into one integer, 5 January 2026 giving 20260105, so distinct days compare and
// sort by date.
int dayOf(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return c.year * 10000 + c.month * 100 + c.day;
}

// Weekday values 0 and 6 count as weekend.
bool weekend(const base::Time& t) {
  int wd = t.ToCivil().weekday;
  return wd == 0 || wd == 6;
}

// Formats a minute of the day, 455 giving "07:35".
std::string clockText(int minute) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

// Most days first; equal days fall back to ID so the order is fixed.
bool byDaysThenID(const Suggestion& a, const Suggestion& b) {
  if (a.Days != b.Days) return a.Days > b.Days;
  return a.ID < b.ID;
}

// The whole text must be a base-10 int; a partial parse, an empty text or overflow gives -1.
int number(std::string_view s) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

// Text before the first dot, or all of it when there is none.
std::string_view domainOf(std::string_view entity) { return entity.substr(0, entity.find('.')); }

}  // namespace

// Empty optional fields are left out of the JSON.
void jsonFields(base::JsonRecord& r, Suggestion& s) {
  r.Name("habit.Suggestion")
      .Field("id", s.ID)
      .Field("entity", s.Entity)
      .Field("deviceId", s.DeviceID, base::kJsonOmitEmpty)
      .Field("name", s.Name)
      .Field("state", s.State)
      .Field("time", s.Time)
      .Field("days", s.Days)
      .Field("of", s.Of)
      .Field("weekdays", s.Weekdays)
      .Field("kind", s.Kind, base::kJsonOmitEmpty)
      .Field("trigger", s.Trigger, base::kJsonOmitEmpty)
      .Field("triggerState", s.TriggerState, base::kJsonOmitEmpty)
      .Field("triggerName", s.TriggerName, base::kJsonOmitEmpty)
      .Field("sun", s.Sun, base::kJsonOmitEmpty)
      .Field("offset", s.Offset, base::kJsonOmitEmpty);
}

// Reads "HH:MM" with two-digit hours, and anything after a second colon, such as seconds, is
// ignored. So "07:30:15" gives 450 and "7:30" gives -1.
int clockMinute(std::string_view text) {
  if (text.size() < 5 || text[2] != ':') return -1;
  int h = number(text.substr(0, 2));
  std::string_view rest = text.substr(3);
  if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  int m = number(rest);
  if (h < 0 || h > 23 || m < 0 || m > 59) return -1;
  return h * 60 + m;
}

std::vector<Suggestion> findHabits(const std::vector<ManualEvent>& changes, int days, const TimeCovered& covered) {
  std::map<std::pair<std::string, std::string>, std::vector<const ManualEvent*>> groups;
  // Events are kept by pointer, so changes must outlive the grouping.
  for (const ManualEvent& e : changes) groups[{e.Entity, e.State}].push_back(&e);
  std::vector<Suggestion> out;
  for (auto& [key, group] : groups) {
    // Sorted by time of day only. The band search does not wrap midnight, so 23:50 and 00:10 never
    // share a band.
    std::stable_sort(group.begin(), group.end(),
                     [](const ManualEvent* a, const ManualEvent* b) { return minuteOf(a->At) < minuteOf(b->At); });
    std::size_t bestStart = 0, bestEnd = 0, bestDays = 0;
    for (std::size_t j = 0; j < group.size(); j++) {
      const int start = minuteOf(group[j]->At);
      std::set<int> seen;
      std::size_t k = j;
      while (k < group.size() && minuteOf(group[k]->At) - start < 41) seen.insert(dayOf(group[k++]->At));
      if (seen.size() > bestDays) bestStart = j, bestEnd = k, bestDays = seen.size();
    }
    // Fewer than four days is no habit.
    if (bestDays < 4) continue;
    std::map<int, int> earliest;
    // Stays true only if no event in the best band falls on a weekend.
    bool weekdays = true;
    for (std::size_t k = bestStart; k < bestEnd; k++) {
      const ManualEvent& e = *group[k];
      int d = dayOf(e.At), m = minuteOf(e.At);
      // Keeps each day's earliest event in the band, so a day with several changes counts once.
      if (auto it = earliest.find(d); it == earliest.end() || m < it->second) earliest[d] = m;
      if (weekend(e.At)) weekdays = false;
    }
    std::vector<int> firsts;
    for (const auto& [d, m] : earliest) firsts.push_back(m);
    std::sort(firsts.begin(), firsts.end());
    // Takes the median of the daily firsts (the upper one for an even count) and rounds it to the
    // nearest 5 minutes. 452 becomes 450, 453 becomes 455, and 1438 wraps to 0.
    const int minute = (firsts[firsts.size() / 2] + 2) / 5 * 5 % 1440;
    // Skipped when the caller reports this entity and minute as covered.
    if (covered && covered(key.first, minute)) continue;
    Suggestion s;
    s.Entity = key.first;
    s.State = key.second;
    s.Time = clockText(minute);
    s.ID = s.Entity + "|" + s.State + "|" + s.Time;
    s.Days = static_cast<int>(bestDays);
    // Of is the caller's day count as given, not derived here.
    s.Of = days;
    s.Weekdays = weekdays;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), byDaysThenID);
  return out;
}

// Compares the names after the first dot, so switch.hall and light.hall match. Ids without a dot,
// or with nothing after it, never match.
bool sameDeviceFamily(std::string_view a, std::string_view b) {
  std::size_t da = a.find('.'), db = b.find('.');
  if (da == std::string_view::npos || db == std::string_view::npos) return false;
  std::string_view ra = a.substr(da + 1), rb = b.substr(db + 1);
  return !ra.empty() && ra == rb;
}

std::vector<Suggestion> findFollowHabits(const std::vector<ManualEvent>& changes,
                                         const std::vector<ManualEvent>& arrivals, const PairCovered& covered) {
  // A time-sorted copy lets upper_bound find the changes after each trigger.
  std::vector<ManualEvent> sorted = changes;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ManualEvent& a, const ManualEvent& b) { return a.At < b.At; });
  using Key = std::array<std::string, 4>;  // trigger, trigger state, entity, state
  std::vector<Suggestion> out;
  // Counts, per trigger entity and state, the days it happened and the days each other change
  // followed it within windowMin minutes.
  auto collect = [&](const std::string& kind, const std::vector<ManualEvent>& triggers, int windowMin) {
    std::map<std::pair<std::string, std::string>, std::set<int>> trigDays;
    std::map<Key, std::set<int>> pairDays;
    const auto window = std::chrono::minutes(windowMin);
    for (const ManualEvent& t : triggers) {
      const int day = dayOf(t.At);
      trigDays[{t.Entity, t.State}].insert(day);
      // Starts strictly after the trigger, so a change at the same instant is not a follower.
      auto it = std::upper_bound(sorted.begin(), sorted.end(), t.At,
                                 [](const base::Time& at, const ManualEvent& e) { return at < e.At; });
      // The window is inclusive: a change exactly windowMin minutes later still counts.
      for (; it != sorted.end() && it->At.Sub(t.At) <= window; ++it) {
        if (it->Entity == t.Entity) continue;
        // For "after", a change on an entity with the same name after the dot is not taken as a
        // follower.
        if (kind == "after" && sameDeviceFamily(t.Entity, it->Entity)) continue;
        pairDays[Key{t.Entity, t.State, it->Entity, it->State}].insert(day);
      }
    }
    std::vector<Suggestion> found;
    for (const auto& [k, days] : pairDays) {
      const int n = static_cast<int>(days.size());
      const int of = static_cast<int>(trigDays[{k[0], k[1]}].size());
      // A pair needs four days and at least 60% of the trigger's days: 6 of 10 passes, 5 of 10
      // fails.
      if (n < 4 || n < 0.6 * of) continue;
      if (covered && covered(k[0], k[2])) continue;
      Suggestion s;
      s.Kind = kind;
      s.Trigger = k[0];
      s.TriggerState = k[1];
      s.Entity = k[2];
      s.State = k[3];
      s.ID = kind + "|" + k[0] + "|" + k[1] + "|" + k[2] + "|" + k[3];
      s.Days = n;
      s.Of = of;
      found.push_back(std::move(s));
    }
    // For "after", when A follows B and B follows A (compared by entity, whatever the states),
    // only the pair with more days stays. On a tie, the lower ID stays.
    if (kind == "after") {
      std::vector<Suggestion> kept;
      for (const Suggestion& a : found) {
        bool beaten = false;
        for (const Suggestion& b : found) {
          if (&a == &b || a.Trigger != b.Entity || a.Entity != b.Trigger) continue;
          if (b.Days > a.Days || (b.Days == a.Days && b.ID < a.ID)) beaten = true;
        }
        if (!beaten) kept.push_back(a);
      }
      found = std::move(kept);
    }
    for (Suggestion& s : found) out.push_back(std::move(s));
  };
  // Arrivals get a 10-minute window; changes following changes get a 3-minute one.
  collect("arrive", arrivals, 10);
  collect("after", sorted, 3);
  std::sort(out.begin(), out.end(), byDaysThenID);
  return out;
}

std::pair<Suggestion, bool> toSunHabit(int sunsetMinute, int sunriseMinute, Suggestion h) {
  const int m = clockMinute(h.Time);
  // Only clock habits with a readable time can move to the sun.
  if (!h.Kind.empty() || m < 0) return {std::move(h), false};
  const std::string_view domain = domainOf(h.Entity);
  std::string event;
  int ref = -1;
  // Lights on and covers closed map to sunset, and covers open and lights off map to sunrise. A
  // negative reference minute means that sun time is unknown.
  if ((domain == "light" && h.State == "on") || (domain == "cover" && h.State == "closed")) {
    event = "sunset";
    ref = sunsetMinute;
  } else if ((domain == "cover" && h.State == "open") || (domain == "light" && h.State == "off")) {
    event = "sunrise";
    ref = sunriseMinute;
  }
  if (event.empty() || ref < 0) return {std::move(h), false};
  const int d = m - ref;
  // A time more than 45 minutes from the sun time keeps the clock habit.
  if (d < -45 || d > 45) return {std::move(h), false};
  h.Kind = "sun";
  h.Sun = event;
  // The offset in minutes is rounded to the nearest 5, halves away from zero: 33 minutes before
  // sunset gives -35, and 12 before gives -10.
  h.Offset = static_cast<int>(std::round(d / 5.0)) * 5;
  // The ID drops the clock time, so it names the sun habit regardless of the offset.
  h.ID = h.Entity + "|" + h.State + "|" + event;
  h.Weekdays = false;
  return {std::move(h), true};
}

// Minute of day of an RFC 3339 text in tz; -1 when it does not parse.
int minuteOfDay(std::string_view text, const base::TimeZone& tz) {
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (!t.ok()) return -1;
  return minuteOf(tz.In(*t));
}

// Finds clock habits of one entity with different states whose times lie within 30 minutes around
// the clock, and returns both IDs of each such pair.
std::set<std::string> cycleHabits(const std::vector<Suggestion>& habits) {
  std::set<std::string> hide;
  for (std::size_t i = 0; i < habits.size(); i++) {
    const Suggestion& a = habits[i];
    if (!a.Kind.empty() || a.Time.size() < 5) continue;
    for (std::size_t j = i + 1; j < habits.size(); j++) {
      const Suggestion& b = habits[j];
      if (!b.Kind.empty() || b.Time.size() < 5 || a.Entity != b.Entity || a.State == b.State) continue;
      int ma = clockMinute(a.Time), mb = clockMinute(b.Time);
      if (ma < 0 || mb < 0) continue;
      int d = std::abs(ma - mb);
      // Distance around the clock: 23:50 and 00:10 are 1420 apart, folded to 20.
      if (d > 720) d = 1440 - d;
      if (d <= 30) hide.insert(a.ID), hide.insert(b.ID);
    }
  }
  return hide;
}

}  // namespace tarvel::habit
