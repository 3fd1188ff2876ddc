// The home's insights: short cards about things worth a look, made by fixed rules over
// the home's states and devices, with no language model involved.
//
// LightEngine is the evaluator's state, one per hub (Server::light). lightEval runs the
// rules at a time: leaks and smoke (recording an incident when first seen), doors left
// open, rooms too hot, too cold or too humid, power far above or below its usual draw,
// lights on at an hour they never are, low batteries, devices offline or left on while
// everybody is out, habits worth automating, the care watch, the outage notice and the
// automation-fight notices. Cards carry no text: lightText words them in the reader's
// language when they are served (insight_text.cc); the routes that serve, dismiss and
// switch rules off are routeLight (routes_insights.cc).
//
// Files of the setup directory: light.json (the switched-off rules, {"off":[...]}) and
// light_stats.json (the learned hourly means, written at most every 30 minutes). Both
// are written whole with the durable writer; a missing or damaged file reads as every
// rule on and empty statistics.
//
// The same lock guards the presence simulation's record (SimState) and the habit list,
// which other parts of the hub keep here. Lock order: the engine's lock, then the fight
// state's (FightState), then the care watch's, the guardian's and the incident log's;
// none of them calls back into the engine.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "habit/suggestion.h"

namespace tarvel::api {

class Server;

inline constexpr const char kLightFile[] = "light.json";
inline constexpr const char kLightStatsFile[] = "light_stats.json";

// The switches as they travel: the switched-off rule names, always written as a list.
struct LightSettings {
  std::vector<std::string> Off;  // "off"
};
void jsonFields(base::JsonRecord& r, LightSettings& s);

// The twelve rule names in their fixed order.
const std::vector<std::string>& lightRules();

// The switched-off insight rules of light.json in dir; none when the file or dir is
// missing or the file cannot be read.
std::vector<std::string> lightSettings(const std::string& dir);
// Writes the list as light.json in dir, durably; nothing without a directory.
base::Status saveLightSettings(const std::string& dir, const std::vector<std::string>& off);
// Switches the rule on (removes it from the list) or off (appends it once) and writes
// light.json durably; nothing without a directory.
base::Status setLightRule(const std::string& dir, const std::string& rule, bool on);
// The path of light_stats.json in dir, "" without a directory.
std::string lightStatsFile(const std::string& dir);

// A button offered with a card.
struct InsightAction {
  std::string Label;   // "label"
  std::string Device;  // "device", left out when empty
  std::string Action;  // "action", left out when empty ("turnOff", "automate")
  std::string Href;    // "href", left out when empty
};
void jsonFields(base::JsonRecord& r, InsightAction& a);

// One card. The id is a rule prefix, a bar and the subject ("door|binary_sensor.front");
// dismissals and first-seen times are keyed by it. Text is empty in the evaluated list.
struct Insight {
  std::string ID;      // "id"
  std::string Rule;    // "rule"
  std::string Level;   // "level": "alert", "warn", "info" or "tip"
  std::string Text;    // "text"
  std::string Entity;  // "entity", left out when empty
  base::Time Since;    // "since": first seen in an unbroken run of evaluations
  std::map<std::string, std::string> Params;  // the text's parameters, not written
  std::string Device;                  // "device", left out when empty
  std::vector<InsightAction> Actions;  // "actions", left out when empty
};
void jsonFields(base::JsonRecord& r, Insight& i);

// 0 for "alert" and any unknown level, 1 "warn", 2 "info", 3 "tip".
int levelRank(std::string_view level);
// Sorts stably by level rank, then by since with the newest first.
void sortInsights(std::vector<Insight>& list);

// A running mean; the count stops at 840, after which each sample moves the mean by an
// 840th of its distance.
struct MeanCount {
  double M = 0;  // "m"
  double N = 0;  // "n"
};
void jsonFields(base::JsonRecord& r, MeanCount& m);
// Adds one sample.
void addSample(MeanCount& m, double v);

// The learned statistics of light_stats.json, per entity and local hour of the day.
struct LightStats {
  std::map<std::string, std::vector<MeanCount>> Power;  // "power": watts
  std::map<std::string, std::vector<MeanCount>> On;     // "on": 1 on, 0 off
  std::map<std::string, std::int64_t> Days;             // "days": learning days
  std::map<std::string, std::string> Last;              // "last": the date last counted
};
void jsonFields(base::JsonRecord& r, LightStats& s);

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

// Everything the engine's lock guards.
// When each device was first seen; the zero time marks the devices that were there when
// the record began. Guarded by the insight engine's lock.
struct CheckupState {
  bool loaded = false;                        // the file was read in this process
  std::map<std::string, base::Time> first;    // device id to first seen
  bool dirty = false;                         // first holds entries not yet written
};

// One maintenance prediction, as a predictor hands it to the insight engine.
struct HealthFinding {
  std::string Kind;  // "battery", "filter" or "fridge"
  std::string Entity;
  std::string Name;
  int Days = 0;      // until the battery is empty or the filter is due
  double Level = 0;  // carried along; no text uses it
  int Rise = 0;      // fridge: percent more compressor run time in the last week
};

struct LightState {
  bool inited = false;
  std::map<std::string, base::Time> seen;       // condition key to first seen
  std::vector<Insight> insights;                // the last evaluation's list, sorted
  std::map<std::string, base::Time> dismissed;  // card id to the end of its dismissal
  LightStats stats;
  base::Time savedAt;                           // statistics last written
  base::Time evalAt;                            // last evaluation; zero evaluates at once
  std::vector<habit::Suggestion> habits;        // offered as "habit" cards
  base::Time habitsAt;
  std::optional<Insight> outageNote;            // a hub without guardian: its own outage card
  SimState sim;
  CheckupState checkup;                         // the new-device checkups (health.h)
  std::vector<HealthFinding> health;            // predictions handed in (health.h)

  // Fills the maps on first use, reading the statistics at statsPath ("" for none).
  void init(const std::string& statsPath);
};

class CareWatch;

class LightEngine {
 public:
  // Runs fn under the lock with the engine initialised from the setup directory dir; fn
  // must not call back into the engine.
  void With(const std::string& dir, const std::function<void(LightState&)>& fn);

  // The cards of the last evaluation.
  std::vector<Insight> Current() const;
  // When the last evaluation ran; zero before the first.
  base::Time EvaluatedAt() const;

  // A copy of the presence simulation's record.
  SimState Sim() const;
  // Changes the presence simulation's record under the lock; fn must not call back
  // into the insights.
  void WithSim(const std::function<void(SimState&)>& fn);
  // Forgets the household in memory, under the lock: the care watch's days and last
  // activity (care.Reset) and the presence simulation's whole record.
  void ForgetHousehold(CareWatch& care);

  // The habit list: suggestions in the form the habit finder gives them and the time the
  // list was filled.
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
  LightState st_;  // guarded by mu_
};
// The engine's earlier name.
using Insights = LightEngine;

// The rules' helpers.
// One number from the start of text (leading blanks skipped, the rest ignored); an
// error for anything else, "not a number" for infinities and NaN.
base::Result<double> parseNum(std::string_view text);
// Whether the name, a blank and the entity id, lower-cased, hold a word of a sensor
// that is outdoors or inside an appliance (the climate rules skip those).
bool outdoorish(std::string_view name, std::string_view entityID);
// The home has a person entity and every one is neither "home", "unknown" nor
// "unavailable".
bool everyoneAway(Server& s);
// The local hour is 23 or before 6.
bool isNight(const base::Time& local);

// One evaluation at now under the engine's lock: the new sorted list, also stored with
// evalAt = now. Needs the home state store; without one it returns the last list.
std::vector<Insight> lightEval(Server& s, base::Time now);
// lightEval when the last evaluation is more than 2 minutes before now (or the rules
// changed since) and the store has been built; true when it ran.
bool lightEvalDue(Server& s, base::Time now);
// Now for the insights: the live engine's clock when set, else the hub's wall clock.
base::Time lightNow(Server& s);

// The words of a card in the language of tag (zh for an empty tag).
std::string lightText(std::string_view tag, const Insight& in);
// The text of a sun, "after" or "arrive" habit card from its parameters, in the
// language index, with the action words of its state in the four languages; "" for any
// other kind.
std::string habitText(const std::map<std::string, std::string>& params, int lang,
                      const std::vector<std::string>& actionWords);

// Automation-fight notices: what fights were found, handed to the evaluation. Nothing
// here detects fights yet; notes stays empty until something stores notices in it.
class FightState {
 public:
  std::mutex mu;
  std::map<std::string, bool> power;                     // guarded by mu
  std::map<std::string, std::vector<base::Time>> flips;  // guarded by mu
  std::map<std::string, base::Time> handled;             // guarded by mu
  std::map<std::string, Insight> notes;                  // guarded by mu; ids "fight|..."
  std::map<std::string, base::Time> until;               // guarded by mu; expiry per note
  std::map<std::string, base::Time> manual;              // guarded by mu
};
// The notices not expired at now, in no fixed order; expired ones (and those without an
// expiry) are deleted.
std::vector<Insight> fightNotes(FightState& f, base::Time now);
// A notice's text from its parameters name, n, all, paused, tarvel and warn.
std::string fightText(int lang, const Insight& in);

// Cards of the device checkups and the health predictions, and their texts. These are
// the one place where the evaluation meets the device-health subsystem; each gives
// nothing until it is wired to that subsystem. Called under the engine's lock.
std::vector<Insight> checkupCards(Server& s, LightState& st, base::Time now);
std::vector<Insight> healthCards(Server& s, LightState& st);
// The text of a "checkup|" or "predict|" card; none when nothing words it yet.
std::optional<std::string> healthCardText(int lang, const Insight& in);

}  // namespace tarvel::api
