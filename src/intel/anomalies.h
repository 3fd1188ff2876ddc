// Anomalies: what is wrong in the home right now. Every minute the tick looks at the raw
// states (safety alarms, devices that stopped reporting, low batteries), the occupancy
// beliefs (suspect sensors, occupancy without a break), recent state changes (devices
// switching back and forth), the rooms' environment against their baselines, lights in
// empty rooms and the automation outcomes (conflicts, automations undone by hand). Each
// anomaly has a stable id; it stays active while its condition is found and moves to a
// resolved list of the newest 200 when it is not. anomalies.json keeps both; the change
// times and the "held since" marks live in memory only.
//
// The model records and lists; it notifies and acts on nothing.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/environment.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"
#include "intel/outcomes.h"
#include "live/event.h"

namespace tarvel::intel {

inline constexpr const char kAnomaliesFile[] = "anomalies.json";

struct HomeAnomaly {
  std::string ID;
  std::string Kind;
  std::string Severity;  // "info", "notice", "important" or "critical"
  std::string Subject;   // an entity, room or rule id
  std::string Room;      // omitted when empty
  base::Time Since;
  base::Time LastSeen;
  std::string State;  // "active" or "resolved"
  std::optional<base::Time> ResolvedAt;
  std::string Expected;
  std::string Observed;
  std::vector<std::string> Evidence;     // omitted when empty
  std::map<std::string, double> Params;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, HomeAnomaly& a);

// anomalies.json.
struct AnomalyDoc {
  int SchemaVersion = 1;
  std::map<std::string, HomeAnomaly> Active;
  std::vector<HomeAnomaly> Resolved;  // oldest first, the newest 200
};
void jsonFields(base::JsonRecord& r, AnomalyDoc& d);

// "info" 1, "notice" 2, "important" 3, "critical" 4; any other word 0.
int severityRank(std::string_view severity);

// What the tick reads besides the live engine.
struct AnomalyInputs {
  const EnvHistory* env = nullptr;
  const Outcomes* outcomes = nullptr;
};

class AnomalyModel {
 public:
  // Loads the file at path ("" keeps everything in memory).
  AnomalyModel(std::string path, base::Logger log);

  // Notes the change times of the entities of a door, light, presence or device event.
  void event(const live::HomeEvent& ev);
  // The minute's detection; answers how many anomalies were newly raised.
  int tick(const LiveEngine& live, const AnomalyInputs& in, base::Time now);

  // The active anomalies, highest severity first and oldest first within one, then
  // (with resolved) the resolved ones, newest first.
  std::vector<HomeAnomaly> list(bool resolved) const;
  const AnomalyDoc& doc() const { return doc_; }

 private:
  struct Tick;
  // How long the named condition has held, from the first tick that saw it hold.
  base::Duration held(const std::string& mark, base::Time now, bool holds);

  const base::Logger log_;
  ModelFile file_;
  AnomalyDoc doc_;
  std::map<std::string, std::vector<base::Time>> changes_;  // entity to recent change times
  std::map<std::string, base::Time> since_;                 // condition mark to the first tick it held
};

}  // namespace tarvel::intel
