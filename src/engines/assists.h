// What the hub adds to the dehumidifier engines from what only it knows: when someone is
// likely to come home (predictArrival), whether laundry is drying, whether humid weather
// is ahead in cheap hours, and a reminder to empty a full tank once someone is home. The
// owner's five switches live in engine_smart.json (SmartSettings, read once on first use);
// the bridge record keeps, per dehumidifier, the context last delivered to it.
//
// State (Smart, Bridge) is one per hub, each with its own mutex held only to copy values
// in or out and, for Smart, while its file is written. The rest is pure.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "model/device.h"

namespace tarvel::engines {

inline constexpr const char kSmartFile[] = "engine_smart.json";

// The owner's switches.
struct SmartSettings {
  bool PreArrival = true;     // the arrival facts
  bool WeatherPreDry = true;  // the pre-dry facts
  bool LaundryBoost = true;   // the laundry fact
  bool ShowerFan = false;     // the bathroom fan
  bool TankAtArrival = true;  // the tank reminder
};
void jsonFields(base::JsonRecord& r, SmartSettings& s);

// Whether humid weather is forecast, why, and from which forecast entity.
struct ForecastView {
  bool HumidAhead = false;
  std::string Reason;
  std::string Entity;
};
void jsonFields(base::JsonRecord& r, ForecastView& f);

// How long laundry counts as drying after it was taken as done.
inline constexpr auto kLaundryDrying = std::chrono::hours(4);

// The next arrival today from past arrival times, seen in zone: those of the last 42 days
// on the same kind of day as now (weekend or weekday), at least 3 of them, not spread
// more than 90 minutes between the fifths; the median minute of the day, counted only
// when it is not before now and at most 6 hours ahead.
std::optional<base::Time> predictArrival(const std::vector<base::Time>& arrivals, const base::Time& now,
                                         const base::TimeZone& zone);

// Minutes until an arrival rounded to the nearest 5 (halves away from zero).
std::int64_t arrivalInMinutes(base::Duration until);

// Whether a name names a washing machine (not a dishwasher).
bool isWasher(std::string_view name);
// Whether a room name names a bathroom.
bool isBathroom(std::string_view roomName);
// Whether a hub device is an exhaust fan: type "fan" or a fan's word in its name.
bool isExhaustFan(const model::Device& d);

// The tank reminder's text (Chinese only): the member is home, the engine's tank is at
// percent, remember to empty it.
std::string tankText(std::string_view member, std::string_view engine, double percent);

// The assists' state of one hub.
class Smart {
 public:
  // The switches in force. The first call reads file over the defaults (nothing when
  // file is ""; an unreadable or undecodable file leaves the defaults).
  SmartSettings Settings(const std::string& file);
  // Writes all five switches of next to file durably (nothing when file is "") and then
  // puts them in force; after a failed write the switches in force stay as they were.
  base::Status Store(const std::string& file, const SmartSettings& next);

  ForecastView Forecast() const;
  // When the laundry was last taken as done (zero when never), and who by.
  std::pair<base::Time, std::string> Laundry() const;

 private:
  mutable std::mutex mu_;
  bool loaded_ = false;          // guarded by mu_
  SmartSettings settings_;       // guarded by mu_
  ForecastView forecast_;        // guarded by mu_; filled by a forecast reader
  base::Time laundryAt_;         // guarded by mu_; filled by a laundry tracker
  std::string laundryBy_;        // guarded by mu_
};

// The bridge status of one engine.
struct BridgeStatus {
  bool Delivered = false;
  base::Time At;                   // only when delivered
  base::Json Context;              // only when delivered: the delivered object
  std::optional<base::Time> FailedAt;
};
void jsonFields(base::JsonRecord& r, BridgeStatus& b);

// The record of what each dehumidifier engine was last given, in memory only.
class Bridge {
 public:
  BridgeStatus Status(const std::string& engineID) const;
  // A delivery of the context (a JSON object's text) at the time.
  void Delivered(const std::string& engineID, std::string context, const base::Time& at);
  // A failed delivery at the time.
  void Failed(const std::string& engineID, const base::Time& at);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> last_;     // guarded by mu_
  std::map<std::string, base::Time> pushedAt_;  // guarded by mu_
  std::map<std::string, base::Time> failedAt_;  // guarded by mu_
};

// The engines' state of one hub: the assists and the bridge record, each with its own lock.
struct State {
  Smart smart;
  Bridge bridge;
};

}  // namespace tarvel::engines
