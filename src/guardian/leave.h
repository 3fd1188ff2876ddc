// The leave-home check: what is still open, on, unlocked or not reporting when people
// leave, how risky each item is and whether the hub may handle it.
//
// Check walks every raw state through twelve rules (the first that matches gives the
// item; `exclude` silences an entity), adds the intelligence's active anomalies, sorts
// high risk first and then by key, and ends with "home_unreachable" while Home Assistant
// cannot be reached. A check only reads. ExecuteAs runs a fresh check and carries out the
// requested items that have a safe action ("turnOff" or "close") and low risk, through the
// executor its caller passes, one at a time; it never touches locks, garage doors or
// anything else of high risk.
//
// Tick, called by the guardian's minute tick, runs a check by itself when the home mode
// turns to "away" or when every person has left, and keeps it as the last triggered
// check. The settings and the last triggered check live in leave.json in the guardian
// directory (docfile.h); a key the file lacks reads as false or empty, not as the
// default. The mode and presence seen at the previous tick live in memory only, so the
// first tick after a start never triggers.
//
// Thread-safe. One lock guards the document and the previous mode and presence; Check
// holds it only to copy the settings, and nothing holds it while the home, the anomalies
// or the executor are called.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "guardian/home.h"

namespace tarvel::guardian {

inline constexpr const char kLeaveFile[] = "leave.json";

struct LeaveConfig {
  std::vector<std::string> SafeAppliances;  // "safeAppliances": switches that may be switched off
  bool ClimateOff = false;                  // "climateOff"
  bool CloseCovers = false;                 // "closeCovers": not garage doors
  bool CloseValves = false;                 // "closeValves"
  std::vector<std::string> Exclude;         // "exclude": never listed
  bool OnAwayMode = true;                   // "onAwayMode": check when the mode turns to away
  bool OnEveryoneLeft = true;               // "onEveryoneLeft": check when every person has left

  friend bool operator==(const LeaveConfig&, const LeaveConfig&) = default;
};
void jsonFields(base::JsonRecord& r, LeaveConfig& c);

struct CheckItem {
  std::string Key;                    // "key": kind ":" entity; "anomaly:" id; "home_unreachable"
  std::string Kind;                   // "kind"
  std::string Entity;                 // "entity", left out when empty
  std::string Name;                   // "name"
  std::string Room;                   // "room", left out when empty
  std::string State;                  // "state", left out when empty
  std::string SafeAction;             // "safeAction", left out when empty: "turnOff" or "close"
  std::string Risk;                   // "risk": "high" or "low"
  std::string Reason;                 // "reason", left out when empty
  std::optional<guardian::Text> Title;   // "title", left out when absent: anomalies only
  std::optional<guardian::Text> Detail;  // "detail", left out when absent: anomalies only

  friend bool operator==(const CheckItem&, const CheckItem&) = default;
};
void jsonFields(base::JsonRecord& r, CheckItem& i);

struct LeaveCheck {
  base::Time At;                 // "at"
  std::string Trigger;           // "trigger": manual, execute, away_mode, everyone_left
  std::vector<CheckItem> Items;  // "items"
  bool AllGood = false;          // "allGood": no items
};
void jsonFields(base::JsonRecord& r, LeaveCheck& c);

struct LeaveResult {
  std::string Outcome;             // "outcome": success, partial, failed, nothing_to_do
  std::vector<RestoreItem> Steps;  // "steps": one per requested key, in request order
};
void jsonFields(base::JsonRecord& r, LeaveResult& res);

// An active anomaly of the intelligence, as the check lists it: the words of the
// intelligence's own attention item.
struct AnomalyNote {
  std::string ID;
  std::string Kind;
  std::string Subject;
  std::string RoomID;
  std::string Severity;  // "info", "notice", "important", "critical"
  bool Resolved = false;
  std::string Observed;  // the observed text, an English sentence
  guardian::Text Title;
  std::optional<guardian::Text> Detail;
  base::Time Since;  // when the anomaly began
};
// The intelligence's anomalies; empty while the hub has no intelligence.
using AnomalySource = std::function<std::vector<AnomalyNote>()>;

class Leave {
 public:
  // guardianDir "" keeps everything in memory. exec is kept for the guardian's own use;
  // ExecuteAs is given its executor by the caller. home must outlive this.
  Leave(const HomeView& home, AnomalySource anomalies, std::string guardianDir, Executor exec, base::Logger log);
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

  LeaveConfig Config() const;
  // Stores the settings as they are (nothing is checked) and saves. When the file cannot
  // be written the settings stay as they were: code "save_failed", "could not save the
  // leave-home settings: <reason>".
  base::Status SetConfig(LeaveConfig c);
  // The last triggered check, or none.
  std::optional<LeaveCheck> Last() const;
  // Drops the last triggered check and saves.
  void ForgetPersonal();
  // One check with that trigger; stores nothing.
  LeaveCheck Check(std::string_view trigger) const;
  // Handles the requested keys of a fresh check (a repeated key again) through exec,
  // acting as whoever exec acts for; an empty exec only reports.
  LeaveResult ExecuteAs(const base::Context& ctx, const std::vector<std::string>& keys, const Executor& exec) const;
  // The automatic triggers; called from the guardian's tick task.
  void Tick();

  const Executor& executor() const { return exec_; }

 private:
  struct Doc {
    int SchemaVersion = 1;
    LeaveConfig Config;
    std::optional<LeaveCheck> Last;
  };
  friend void jsonFields(base::JsonRecord& r, Doc& d);

  void load();
  void saveLocked();

  const HomeView& home_;
  const AnomalySource anomalies_;
  const std::string path_;
  const Executor exec_;
  const base::Logger log_;

  mutable std::mutex mu_;
  Doc doc_;               // guarded by mu_
  std::string lastMode_;  // guarded by mu_; "" before the first tick
  bool lastAway_ = false;  // guarded by mu_
};

// A garage door or gate: device class "garage" or "gate", or "garage" in the entity id.
bool garage(const ha::State& s);
// Whether a device of that domain and device class that stopped reporting needs a person:
// locks, garage covers, valves, and door, garage door, opening and window sensors.
bool securityRelevant(std::string_view domain, std::string_view deviceClass, const ha::State& s);

}  // namespace tarvel::guardian
