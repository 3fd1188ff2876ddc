// Device health, the new-device checkup and the system checkup on the hub: the glue of
// health/ over the home state store, the setup store and the host agent.
//
//   - healthReport: the devices low on battery, with a weak radio link or offline, made
//     afresh from the store on every request (GET /api/v1/health).
//   - The new-device checkup: the record of when each device was first seen
//     (devices_seen.json in the setup store's directory), deviceIssues for one device and
//     checkups, the tips for devices first seen less than 72 hours ago. The insight
//     engine holds the CheckupState and calls checkups under its own lock; the device
//     check reads deviceIssues and the file by itself.
//   - The maintenance predictions: a HealthFinding becomes an insight with healthInsight;
//     predictText and checkupText render the two kinds of tips.
//   - The system checkup (GET /api/v1/system/checkup and its fix and settings routes):
//     the checks run on every request; SystemCheckup keeps the stored settings with the
//     memory samples (system_checkup.json) and the last result.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/insights.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "health/health.h"

namespace tarvel::model {
struct Device;
}  // namespace tarvel::model

namespace tarvel::store {
class Store;
}  // namespace tarvel::store

namespace tarvel::api {

class Router;
class Server;

// One reported device or sensor of the health report.
struct HealthItem {
  std::string DeviceID;         // "deviceId", left out when empty
  std::string Name;             // "name"
  std::string Entity;           // "entity", left out when empty
  std::optional<double> Value;  // "value", left out when absent
  std::string Unit;             // "unit", left out when empty: "%", "dBm" or "LQI"
  std::optional<base::Time> Since;  // "since", left out when absent (offline devices)
};
void jsonFields(base::JsonRecord& r, HealthItem& i);

struct HealthReport {
  std::vector<HealthItem> LowBattery;  // lowest reading first
  std::vector<HealthItem> Offline;     // by name
  std::vector<HealthItem> WeakSignal;  // lowest reading first
};
// Written as {"lowBattery", "offline", "thresholds", "weakSignal"}.
void toJson(const HealthReport& r, base::JsonWriter& jw);

// The report over the store's current home; the store's error while its home model is
// not loaded.
base::Result<HealthReport> healthReport(const store::Store& st);

// The path of devices_seen.json; "" without a setup store or with an empty directory.
std::string checkupFile(const Server& s);

// The issues of one device of the model, key to value: "name", "room", "battery",
// "firmware", "signal", "offline". Never fails; reads the device's states from st.
std::map<std::string, std::string> deviceIssues(const store::Store& st, const model::Device& d);

// The update entities of Home Assistant's devices behind one device of the model (the
// model itself leaves the update domain out).
std::vector<std::string> updateEntities(const store::Store& st, std::string_view deviceID);

// The checkup tips at now, one per device first recorded with a real time at most 72
// hours before now that has issues, in the store's device order. The first call loads
// the file; new devices are recorded (with the zero time on the very first pass) and the
// file is rewritten when anything was recorded, again on the next call after a failed
// write. Nothing changes while the store has no devices or no home model. The caller
// holds the insight engine's lock.
std::vector<Insight> checkups(Server& s, CheckupState& st, base::Time now);

// The text of a checkup tip ("checkup|" insights) in language lang (0 Chinese, 1
// English, 2 Japanese, 3 Korean); the caller applies koParticles.
std::string checkupText(int lang, const Insight& in);


// The insight of a prediction: id "predict|KIND|ENTITY", rule "battery", level "tip",
// the entity, and the parameters name, days, rise and kind. Pure.
Insight healthInsight(const std::string& kind, const std::string& entity, const std::string& name, int days,
                      double level, int rise);
// The text of a prediction tip ("predict|" insights); its id for an unknown kind.
std::string predictText(int lang, const Insight& in);

// The system checkup's state: the stored settings and samples, loaded on first use, and
// the last result of the checkup route.
class SystemCheckup {
 public:
  // A copy of the stored settings, loading them from path first when not loaded yet.
  health::CheckSettings Settings(const std::string& path);
  // Records the last run's sorted items and when it ended.
  void SetLast(std::vector<health::CheckItem> items, base::Time at);
  std::vector<health::CheckItem> Last() const;
  base::Time LastRun() const;
  // Sets AutoFix and writes the settings to path (a failed write is ignored); the value
  // now in force.
  bool SetAutoFix(const std::string& path, bool on);

 private:
  void loadLocked(const std::string& path);

  mutable std::mutex mu_;
  bool loaded_ = false;                  // guarded by mu_
  health::CheckSettings settings_;       // guarded by mu_
  std::vector<health::CheckItem> last_;  // guarded by mu_
  base::Time lastRun_;                   // guarded by mu_
};

// The path of system_checkup.json; "" without a setup store or with an empty directory.
std::string sysckFile(const Server& s);

// The checks in their run order, within ctx.
std::vector<health::CheckItem> sysckRun(Server& s, const base::Context& ctx);
// Applies one fix asked by the caller: a host action, an integration reload or a rule's
// resumption. Errors: the setup store's, Home Assistant's, or "this one is fixed on its
// page" for the link fixes and anything unknown.
base::Status sysckFix(Server& s, const base::Context& ctx, const std::string& fix);

// GET /api/v1/health and the system checkup routes under /api/v1/system/checkup.
void routeHealth(Router& r, Server& s);

}  // namespace tarvel::api
