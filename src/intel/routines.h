// Routines: at what time of day things usually happen in the home. Per routine key (a
// light switched by hand, a room occupied after a visit, leaving, a quiet night, a
// shower, cooking, the TV on while a room is occupied) and per local day it keeps the
// minutes of the day at which it happened, at most 12 per key and day, for 28 days in
// routines.json (written by the daily maintenance only). Patterns are computed on
// request over the last three weeks: the minute around which the key happens most
// reliably, with its window, consistency, spread, status and strength. Nothing acts on
// them by itself.
//
// Dates, weekdays and minutes of the day are the home zone's.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/episodes.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"
#include "intel/shared.h"

namespace tarvel::intel {

inline constexpr const char kRoutinesFile[] = "routines.json";

struct DayMeta {
  bool Weekend = false;
  bool Excluded = false;  // an event came while the home mode was "guest" or "vacation"
  bool Occupied = false;  // a room became occupied
  int AwayHours = 0;      // started hours of completed away episodes
};
void jsonFields(base::JsonRecord& r, DayMeta& d);

// routines.json.
struct RoutineDoc {
  int SchemaVersion = 1;
  std::map<std::string, DayMeta> Days;                                 // local date to its facts
  std::map<std::string, std::map<std::string, std::vector<int>>> Keys;  // key to date to minutes
};
void jsonFields(base::JsonRecord& r, RoutineDoc& d);

struct HomeRoutinePattern {
  std::string ID;
  std::string Key;
  std::string Kind;
  std::string Subject;
  std::string Group;  // "all", "weekdays" or "weekends"
  std::string Center;
  std::string From;
  std::string To;
  int Samples = 0;
  int Eligible = 0;
  double Consistency = 0;
  double SpreadMin = 0;
  base::Time LastObserved;
  std::string Status;  // "active" or "weakening"
  double Strength = 0;
  std::string Explanation;
};
void jsonFields(base::JsonRecord& r, HomeRoutinePattern& p);

// "HH:MM" of a minute count rounded to the nearest minute (halves away from zero) and
// wrapped into the day.
std::string hhmm(double minutes);

class RoutineModel {
 public:
  // Loads the file at path ("" keeps everything in memory); zone must outlive the model.
  RoutineModel(std::string path, const HomeZone& zone, base::Logger log);

  // Learns from one event; mode is the home mode now. Answers whether it was a light
  // turned on by a person's hand ("ha_user", "device" or "unknown").
  bool event(const live::HomeEvent& ev, std::string_view mode);
  // Learns from one finished episode; roomSuspect tells whether a room's occupancy
  // belief lists suspect sensors.
  void episode(const Episode& e, const std::function<bool(std::string_view)>& roomSuspect);
  // Drops days and samples of dates before the one 28 days before localNow.
  void prune(base::Time localNow);
  void save();

  // The day of a local time, made on first use.
  DayMeta& day(base::Time local);
  // Records a sample of key at a local time (dropped past 12 that day).
  void add(const std::string& key, base::Time local);

  // Every key's pattern (the first of "all", "weekdays", "weekends" that has one),
  // strongest first.
  std::vector<HomeRoutinePattern> patterns(base::Time localNow) const;
  // The sorted eligible dates of a group up to localNow's date and 20 days before it.
  std::vector<std::string> eligibleDays(base::Time localNow, std::string_view group) const;
  std::optional<HomeRoutinePattern> pattern(const std::string& key, std::string_view group, base::Time localNow) const;

  const RoutineDoc& doc() const { return doc_; }

 private:
  const HomeZone& zone_;
  const base::Logger log_;
  ModelFile file_;
  RoutineDoc doc_;
};

}  // namespace tarvel::intel
