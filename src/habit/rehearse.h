// The replay of an automation against recorded state history: the triggers and
// conditions of a Home Assistant automation configuration (a JSON object as the
// configuration API returns it) are played over each entity's recorded states in a
// window, giving the moments it would have run. Actions are never read.
//
// A Rehearser is the context of one replay: the history, the home's time zone, the
// window and the set of parts that cannot be replayed. rehearse runs the replay loop and
// fills a Rehearsal with its summary sentence; why.h explains a missed run with the same
// engine. Everything here is pure: no clock, no input or output, no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::habit {

// One recorded state of one entity: when it began and its text.
struct StateChange {
  base::Time At;
  std::string State;
};
// Entity id to its records, oldest first once sorted.
using History = std::map<std::string, std::vector<StateChange>>;

// Sorts every entity's records by time.
void sortChanges(History& h);

// The entities the replay needs: every text with exactly one "." under an "entity_id"
// key anywhere in the triggers and conditions, and "sun.sun" where a trigger, platform or
// condition names "sun"; sorted, at most 20.
std::vector<std::string> rehearseEntities(const base::Json& config);

// The trigger and condition lists: "triggers" else "trigger" (an object counts as a list
// of one, an empty list as absent), "conditions" else "condition".
std::vector<const base::Json*> triggerList(const base::Json& config);
std::vector<const base::Json*> conditionList(const base::Json& config);
// A trigger's "trigger" text, else its "platform" text; a condition's "condition" text.
std::string triggerKind(const base::Json& trigger);
std::string conditionKind(const base::Json& condition);

// A JSON number, or a text that reads as a real after trimming blanks; false otherwise
// (also for a missing value).
std::pair<double, bool> numOf(const base::Json* v);
// A waiting time: a number of whole seconds, an object of days/hours/minutes/seconds, or
// a text "[-]H:M:S" read right-aligned (05 is 5 s, 01:30 is 90 s). Anything else is 0.
// Values beyond 14 days either way are held at 14 days.
base::Duration duration(const base::Json* v);
// Whether state reads as a real strictly above `above` and below `below` (each only when
// numOf gives a number). "unavailable" is never in range.
bool inRange(std::string_view state, const base::Json* above, const base::Json* below);

// The values of a text or of the text elements of a list; none for anything else.
std::vector<std::string> texts(const base::Json* v);

class Rehearser {
 public:
  // h must outlive the Rehearser and be sorted.
  Rehearser(const History& h, base::TimeZone zone, base::Time from, base::Time to);

  // The state at t: the last record at or before t, the oldest when t lies before them
  // all; known is false only for an entity without records.
  std::pair<std::string, bool> stateAt(const std::string& entity, base::Time t) const;
  // Whether every record after t up to t + d satisfies pred: (t + d, true) when so and
  // t + d is not past the window end; (t, true) for d <= 0; (zero, false) otherwise, and
  // (t + d, false) when only the window end cuts it.
  std::pair<base::Time, bool> holds(const std::string& entity, base::Time t, base::Duration d,
                                    const std::function<bool(std::string_view)>& pred) const;
  // The moments the trigger would have fired in the window, in the order found.
  std::vector<base::Time> triggerTimes(const base::Json& trigger);
  // Whether the condition held at t; one that cannot be judged holds.
  bool condition(const base::Json& cond, base::Time t);

  bool hasRecords(const std::string& entity) const;
  const std::set<std::string>& unsupported() const { return unsupported_; }
  const base::TimeZone& zone() const { return zone_; }
  base::Time from() const { return from_; }
  base::Time to() const { return to_; }

 private:
  const std::vector<StateChange>* records(const std::string& entity) const;

  const History& history_;
  base::TimeZone zone_;
  base::Time from_, to_;
  std::set<std::string> unsupported_;
};

// The answer of a rehearsal.
struct Rehearsal {
  base::Time From, To;
  std::int64_t Count = 0, Days = 0, Night = 0, MaxPerDay = 0;
  std::vector<base::Time> Times;
  std::vector<std::string> Unsupported;
  std::vector<std::string> Warnings;
  std::string Summary;
};
void jsonFields(base::JsonRecord& r, Rehearsal& x);

inline constexpr std::int64_t kMaxRuns = 2000;
inline constexpr std::size_t kMaxTimes = 50;

// Plays config over the history in [from, to]: runs less than 1 s after the last
// counted one merge, a local hour below 6 is night. lang picks the summary's language.
Rehearsal rehearse(const base::Json& config, const History& h, base::Time from, base::Time to,
                   const base::TimeZone& zone, std::string_view lang);
// The summary sentence of a rehearsal in the language of lang.
std::string rehearsalText(std::string_view lang, const Rehearsal& r);

// The list separator of a language index: "、" for Chinese and Japanese, else ", ".
std::string_view listSeparator(int langIndex);
// A real in its shortest decimal form (25, 25.5).
std::string numberText(double v);
// t in zone as "HH:MM".
std::string clockText(base::Time t, const base::TimeZone& zone);

}  // namespace tarvel::habit
