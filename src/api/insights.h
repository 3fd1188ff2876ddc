// The hub's rule-based insights, in the least form the guardian and the care watch
// need: the owner's list of switched-off insight rules (light.json in the setup
// directory) and one evaluation, called by the guardian loop, that
//   - runs the care watch (unless the rule "care" is switched off or this node is a
//     "local" fallback), each care insight keeping the time it was first seen;
//   - records a safety incident for a binary sensor of device class "moisture", "smoke",
//     "gas" or "carbon_monoxide" when it is first seen "on" (again after it was off);
//   - turns the newest outage report recovered within 12 hours, unless the hub or Home
//     Assistant only restarted, into an insight of rule "outage" (unless that rule is
//     switched off), its text the report's own.
//
// The same lock guards the presence simulation's record (SimState), which the
// evaluation does not read, and ForgetHousehold resets it together with the care
// watch's memory.
//
// Thread-safe: one lock guards the evaluation's state; incidents are recorded after it
// is released. Lock order: this lock, then the care watch's.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "habit/suggestion.h"

namespace tarvel::api {

class Server;

inline constexpr const char kLightFile[] = "light.json";

// The switched-off insight rules of light.json in dir; none when the file or dir is
// missing or the file cannot be read.
std::vector<std::string> lightSettings(const std::string& dir);
// Switches the rule on (removes it from the list) or off (appends it once) and writes
// light.json durably, keeping its other members; nothing without a directory.
base::Status setLightRule(const std::string& dir, const std::string& rule, bool on);

// One insight; the text is English, its parameters stay beside it.
struct Insight {
  std::string ID;      // "id"
  std::string Rule;    // "rule"
  std::string Level;   // "level"
  std::string Text;    // "text"
  std::string Entity;  // "entity", left out when empty
  base::Time Since;    // "since"
  std::map<std::string, std::string> Params;  // not written
  std::string Device;  // "device", left out when empty; written after the text
};
void jsonFields(base::JsonRecord& r, Insight& i);

// One step of the presence simulation's plan of a day.
struct SimStep {
  int Minute = 0;      // the minute of the day, 0 to 1439, in the home's time zone
  std::string Entity;  // a light
  bool On = false;     // switch on, else off

  friend bool operator==(const SimStep&, const SimStep&) = default;
};

// The record of the presence simulation while the home is empty, in memory only: it
// starts empty with every start of the hub.
struct SimState {
  std::vector<SimStep> Plan;             // the plan of the current day
  std::string PlanFor;                   // the day the plan is for; "" plans again
  std::string Source;                    // where the plan came from ("routines")
  std::optional<int> LastMin;            // the last minute of the day carried out
  bool Active = false;                   // the simulation is switching lights now
  std::optional<base::Time> AwaySince;   // since when the home has been away
  std::set<std::string> OnBySim;         // the lights the simulation itself switched on

  friend bool operator==(const SimState&, const SimState&) = default;
};

class CareWatch;

class Insights {
 public:
  // One evaluation at now (the live clock's).
  void Evaluate(Server& s, base::Time now);
  // The insights of the last evaluation.
  std::vector<Insight> Current() const;

  // A copy of the presence simulation's record.
  SimState Sim() const;
  // Changes the presence simulation's record under the lock; fn must not call back
  // into the insights.
  void WithSim(const std::function<void(SimState&)>& fn);
  // Forgets the household in memory, under the lock: the care watch's days and last
  // activity (care.Reset) and the presence simulation's whole record.
  void ForgetHousehold(CareWatch& care);

  // The habit list: suggestions in the form the habit finder gives them, the time the
  // list was filled and the time of the last evaluation that read it.
  std::vector<habit::Suggestion> Habits() const;
  base::Time HabitsAt() const;
  void SetHabits(std::vector<habit::Suggestion> list, base::Time at);
  // A copy of the habit with this id, if listed.
  std::optional<habit::Suggestion> FindHabit(const std::string& id) const;
  // Drops the habit with this id and clears the evaluation time.
  void DropHabit(const std::string& id);
  // Appends the habit unless one with its id is listed, and clears the evaluation time.
  void RestoreHabit(const habit::Suggestion& h);

 private:
  mutable std::mutex mu_;
  std::set<std::string> alarmsOn_;             // guarded by mu_; safety sensors seen "on"
  std::map<std::string, base::Time> firstSeen_;  // guarded by mu_; insight id to since
  std::vector<Insight> current_;               // guarded by mu_
  SimState sim_;                               // guarded by mu_
  std::vector<habit::Suggestion> habits_;      // guarded by mu_
  base::Time habitsAt_;                        // guarded by mu_
  base::Time evaluatedAt_;                     // guarded by mu_; zero makes the next look evaluate
};

}  // namespace tarvel::api
