// Outage recovery. After a power cut, a network outage, a failed gateway or a restart of
// the hub itself, devices come back in a state nobody chose. Recovery keeps a picture of
// how the home's switchable devices normally are (the "stable" picture: each tracked
// entity's state once it held for 10 minutes), notices when many of them drop off
// together or that the hub itself was down, waits until they are back, compares each
// with its state before, decides per device, switches off what came back on by itself
// where the policy allows it, and keeps a report of each outage with its likely cause.
// It never switches anything on.
//
// The guardian's tick calls Tick about once a minute. An outage opens from a hub gap
// (the first ready tick comes more than 3 minutes after the last save), or when at least
// 3 tracked entities and 30 percent of them are offline; it is evaluated 60 seconds after
// 90 percent of the affected entities are back, or dropped after 6 hours without that. A
// Home Assistant link that drops and comes back while no outage is open gives an
// "ha_restart" report. The newest 20 reports are kept.
//
// State lives in recovery.json in the guardian directory (docfile.h); a file that is
// not the document gives a fresh one with the default policy (and is set aside).
//
// Thread-safe. One mutex guards everything; Tick holds it for the whole tick except
// while the executor switches devices off, so the routes never wait for a device. While
// holding it Tick reads the home (whose own locks come after this one); the home never
// calls back into Recovery.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "guardian/home.h"

namespace tarvel::guardian {

inline constexpr const char kRecoveryFile[] = "recovery.json";
inline constexpr std::size_t kMaxReports = 20;

struct RecoveryPolicy {
  bool AutoLights = true;       // "autoLights": lights that came back on are switched off
  bool AutoSwitchOff = false;   // "autoSwitchOff": switches, fans, humidifiers likewise
  bool RestoreClimate = false;  // "restoreClimate": stored and shown; no decision reads it

  friend bool operator==(const RecoveryPolicy&, const RecoveryPolicy&) = default;
};
void jsonFields(base::JsonRecord& r, RecoveryPolicy& p);

struct RecoveryReport {
  std::string ID;                       // "id": "outage-" or "ha-" and the start's Unix seconds
  std::string Type;                     // "type": a cause of outageCauseText
  std::vector<std::string> Evidence;    // "evidence"
  base::Time Start;                     // "start"
  std::optional<base::Time> Recovered;  // "recovered", left out when absent
  int Affected = 0;                     // "affected"
  int Tracked = 0;                      // "tracked"
  std::vector<RestoreItem> Items;       // "items", by entity id
  int Restored = 0;                     // "restored"
  int Failed = 0;                       // "failed"
  bool Partial = false;                 // "partial"
  std::vector<std::string> Unrecovered;  // "unrecovered", left out when empty
};
void jsonFields(base::JsonRecord& r, RecoveryReport& rep);

// A remembered state of one entity and since when it holds.
struct StableState {
  std::string State;  // "state"
  base::Time Since;   // "since"

  friend bool operator==(const StableState&, const StableState&) = default;
};
void jsonFields(base::JsonRecord& r, StableState& s);

class Recovery {
 public:
  // guardianDir "" keeps everything in memory. exec may be empty: then nothing is
  // switched and the items that would be stay "report_only". home must outlive this.
  Recovery(const HomeView& home, std::string guardianDir, Executor exec, base::Logger log);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  RecoveryPolicy Policy() const;
  // Replaces the policy and saves.
  void SetPolicy(RecoveryPolicy p);
  // Copies of the kept reports, newest first.
  std::vector<RecoveryReport> Reports() const;
  // Drops every report, the stable picture, the previous tick's states and any outage in
  // progress, then saves.
  void ForgetPersonal();
  // Whether any report or remembered stable state is kept (what ForgetPersonal drops
  // for good; the previous tick's states come back with the next tick).
  bool HoldsPersonal() const;
  // One detection and recovery cycle; called from one task only.
  void Tick(const base::Context& ctx);

 private:
  struct Outage {
    base::Time start;
    std::set<std::string> affected;
    bool serverGap = false;
    base::Time returnedAt;
    std::map<std::string, StableState> snap;
    std::map<std::string, StableState> seen;
    base::Time snapAt;
  };
  struct Doc {
    int SchemaVersion = 1;
    base::Time SavedAt;
    std::map<std::string, StableState> Stable;
    std::map<std::string, StableState> Seen;
    std::vector<RecoveryReport> Reports;  // oldest first
    RecoveryPolicy Policy;
  };
  friend void jsonFields(base::JsonRecord& r, Doc& d);

  void load();
  void saveLocked(base::Time now);
  RecoveryReport evaluateLocked(const Outage& o, base::Time now, const std::vector<ha::State>& tracked) const;
  void restore(const base::Context& ctx, RecoveryReport& rep) const;
  void addReportLocked(RecoveryReport rep, base::Time now);

  const HomeView& home_;
  const std::string path_;
  const Executor exec_;
  const base::Logger log_;

  mutable std::mutex mu_;
  Doc doc_;                                 // guarded by mu_
  std::map<std::string, ha::State> last_;   // guarded by mu_; the previous tick's states
  base::Time lastSave_;                     // guarded by mu_; zero until the first save
  std::optional<Outage> cur_;               // guarded by mu_
  bool started_ = false;                    // guarded by mu_
  bool wasConn_ = true;                     // guarded by mu_
  base::Time connLost_;                     // guarded by mu_
  base::Duration loadedGap_{0};             // guarded by mu_
};

// The tracked domains: light, switch, fan, humidifier, media_player, climate, cover.
bool trackedDomain(std::string_view domain);
// "unavailable" and "unknown".
bool offlineState(std::string_view state);
// "off", "standby", "closed".
bool offState(std::string_view state);
// "on", "dry", "idle", "open", "heat", "auto", "cool", "paused", "opening", "playing",
// "fan_only", "heat_cool".
bool onState(std::string_view state);

// The cause text of a report type; the "unknown" one for a type it does not know.
Text outageCauseText(std::string_view type);
// The report for people: the cause, its minutes, and what was switched, failed, left or
// is still offline.
Text ReportText(const RecoveryReport& rep);
// The text of an outage insight in the language (0 zh, 1 en, 2 ja, 3 ko) from its
// parameters: the stored ReportText ("zh", "en") when present, else built from "min",
// "n" and "names".
std::string outageText(int lang, const std::map<std::string, std::string>& params);
// prefix, "-" and the time's Unix seconds.
std::string hashID(std::string_view prefix, base::Time t);

}  // namespace tarvel::guardian
