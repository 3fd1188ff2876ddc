// The guardian: the hub's safety keeper. It owns the four components that watch over
// the home by themselves (outage recovery, the leave-home check, the device cabinet
// and the weather) and runs their periodic work.
//
// Tick is called by the hub's guardian loop (every 20 seconds); its work runs at most
// once per 60 seconds of live-clock time (the first call always runs): the outage
// recovery's tick, the leave-home triggers, the forecast refresh and the allowed weather
// actions, each behind its switch. The five switches come from "guardian_flags.json" in
// the data directory (every one on by default) and never change while the hub runs.
//
// Attention lists the guardian's own items for the home's attention feed: a leave-home
// check that found something (for two hours) and the latest outage report (for a day).
// When the guardian is given a way to register attention sources, New adds, in this
// order, its own items, the cabinet's and the weather's, each silent while the
// "attention" switch is off (gated).
//
// Thread-safe. mu_ guards only the clock mark and the switches; each component has its
// own lock. Tick holds mu_ only to read the clock and the switches, never while a
// component runs, so the routes, the attention sources and the tick can run at once.
// Ticks run one at a time (tickMu_), whoever calls them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "guardian/cabinet.h"
#include "guardian/home.h"
#include "guardian/leave.h"
#include "guardian/recovery.h"
#include "guardian/weather.h"

namespace tarvel::guardian {

inline constexpr const char kGuardianFlagsFile[] = "guardian_flags.json";
inline constexpr const char kGuardianDir[] = "guardian";
// The live-clock time between two runs of the tick's work.
inline constexpr auto kGuardianTickGate = std::chrono::seconds(60);

struct Flags {
  bool OutageRecovery = true;     // "outageRecovery": the outage recovery step of the tick
  bool LeaveHomeTriggers = true;  // "leaveHomeTriggers": the automatic leave-home checks
  bool WeatherActions = true;     // "weatherActions": the automatic weather actions
  bool Attention = true;          // "attention": every attention source the guardian adds
  bool IncidentTriggers = true;   // "incidentTriggers": the door-opened and device-failure incidents

  friend bool operator==(const Flags&, const Flags&) = default;
};
void jsonFields(base::JsonRecord& r, Flags& f);

// The switches of the file: all on, then the keys the file holds; a missing or
// unreadable file (or an empty path) gives the defaults.
Flags LoadFlags(const std::string& path);

// One source of attention items.
using AttentionSource = std::function<std::vector<AttentionEntry>()>;
// Adds a source to the home's attention feed.
using AttentionRegistrar = std::function<void(AttentionSource)>;

// What the guardian is built over. home must outlive the guardian.
struct GuardianParts {
  const HomeView* home = nullptr;
  std::string dataDir;           // "" keeps everything in memory
  Executor exec;                 // how the guardian acts on devices; may be empty
  AnomalySource anomalies;       // the intelligence's active anomalies; unset: none
  IdentityResolver ids;          // the cabinet's device identities
  UsageSource usage;             // the cabinet's hours of use; may be unset
  AttentionRegistrar attention;  // the intelligence's feed; unset without one
  base::Logger log;
  const base::Clock* systemClock = nullptr;  // paces the forecast fetches; the system clock when null
};

class Guardian {
 public:
  explicit Guardian(GuardianParts parts);
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  Flags flags() const;
  void SetFlags(Flags f);
  void SetForecast(ForecastProvider provider);

  // The periodic work, at most once per kGuardianTickGate of live-clock time.
  void Tick(const base::Context& ctx);
  // The guardian's own attention items: the leave-home item, then the recovery item.
  std::vector<AttentionEntry> Attention() const;
  // The source, silent while the "attention" switch is off at the time of the call.
  AttentionSource gated(AttentionSource source) const;

  Recovery& recovery() { return *rec_; }
  Leave& leave() { return *leave_; }
  Weather& weather() { return *wx_; }
  const std::shared_ptr<Cabinet>& cabinet() const { return cab_; }
  const Executor& executor() const { return exec_; }
  const HomeView& home() const { return home_; }
  // The intelligence's active anomalies; none without it.
  std::vector<AnomalyNote> Anomalies() const { return anomalies_ ? anomalies_() : std::vector<AnomalyNote>{}; }

 private:
  const HomeView& home_;
  const std::string dir_;
  const Executor exec_;
  const AnomalySource anomalies_;
  std::unique_ptr<Recovery> rec_;
  std::unique_ptr<Leave> leave_;
  std::shared_ptr<Cabinet> cab_;
  std::unique_ptr<Weather> wx_;
  // Serialises whole ticks (the loop's and one run by hand), so the weather's done keys
  // see one tick at a time; taken before mu_ and before any component's lock.
  std::mutex tickMu_;
  WeatherDone wxDone_;  // guarded by tickMu_

  mutable std::mutex mu_;
  base::Time last_;  // guarded by mu_; live-clock time of the last tick that ran
  Flags flags_;      // guarded by mu_
};

// "guardian" under the data directory; "" when it is empty.
std::string guardianDir(std::string_view dataDir);

}  // namespace tarvel::guardian
