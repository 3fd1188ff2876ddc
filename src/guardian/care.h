// The care watch: looks after one person living alone on behalf of the household. Day
// by day it learns when the home first shows activity in the morning, how long the
// home is usually quiet during the day and whether the fridge is opened every day, and
// it raises three notices: no activity yet by the usual time in the morning
// ("care|morning"), a daytime silence much longer than usual ("care|quiet"), and the
// fridge not opened by the evening although it usually is ("care|fridge").
//
// Activity is the changes of lights and of motion, occupancy, presence, door, window and
// garage-door sensors (careSensors), or of the sensors the owner picked. The owner's
// settings are "care.json", the learned days "care_days.json" (the last 21 local days),
// both at the top of the data directory, written compactly and durably.
//
// The watch has no loop of its own: whoever evaluates it (careEval) holds the lock that
// guards its CareState. Everything here but careLoad, careSave, careSettings and
// saveCareSettings is a pure function.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/records.h"

namespace tarvel::guardian {

inline constexpr std::string_view kCareFile = "care.json";
inline constexpr std::string_view kCareDaysFile = "care_days.json";
inline constexpr std::string_view kCareMorningDefault = "10:00";

// The owner's settings: JSON "enabled", "person", "entities", "fridge", "morningBy".
struct CareSettings {
  bool Enabled = false;
  std::string Person;                 // trimmed, at most 20 characters
  std::vector<std::string> Entities;  // empty: every candidate sensor; at most 60
  std::string Fridge;                 // the fridge door sensor; empty: no fridge check
  std::string MorningBy;              // "HH:MM"; "10:00" when empty (as read)
};
void jsonFields(base::JsonRecord& r, CareSettings& s);

// What was learned of one local day: JSON "first", "maxGap", "fridge".
struct CareDay {
  int First = -1;  // minute of the day of the first activity after 04:00; -1 for none
  int MaxGap = 0;  // the longest quiet gap so far, in minutes of daytime
  bool Fridge = false;

  friend bool operator==(const CareDay&, const CareDay&) = default;
};
void jsonFields(base::JsonRecord& r, CareDay& d);

// The watch's state: only Days (JSON "days", local date "2026-01-31" to its day) is
// stored; Last and Dirt live in memory.
struct CareState {
  std::map<std::string, CareDay> Days;
  base::Time Last;    // the latest activity seen; zero after a start
  bool Dirt = false;  // Days changed since they were last written
  bool Loaded = false;  // the day file was read into Days
};

// One notice: its id, the rule ("care"), its level and the parameters of its text.
struct CareInsight {
  std::string ID;     // "care|morning", "care|quiet" or "care|fridge"
  std::string Rule;   // "care"
  std::string Level;  // "alert" (morning) or "warn"
  std::map<std::string, std::string> Params;

  friend bool operator==(const CareInsight&, const CareInsight&) = default;
};

// The settings in dataDir's "care.json", the morning default applied; the defaults for
// a missing or undecodable file or without a data directory.
CareSettings careSettings(const std::string& dataDir);
// Writes the settings compactly and durably; an error without a data directory.
base::Status saveCareSettings(const std::string& dataDir, const CareSettings& s);

// Whether the "morningBy" text has the shape HH:MM: exactly two parts of two characters
// at ":" (the digits themselves are not checked).
bool careMorningShape(std::string_view morningBy);

// The watched sensors among states (sorted by entity id): with no entities listed,
// every light and every binary sensor whose device class is motion, occupancy,
// presence, door, window, opening or garage_door; else exactly the listed entities that
// are lights or binary sensors.
std::vector<ha::State> careSensors(const std::vector<ha::State>& states, const CareSettings& s);

// Hours times 60 plus minutes of t in its own offset.
int minuteOf(const base::Time& t);
// The minutes (truncated) between start and end that lie in a day's 07:00-22:00 window,
// days taken in zone.
int gapInDaytime(const base::Time& start, const base::Time& end, const base::TimeZone& zone);

// One evaluation at now: updates today's record in state and returns the notices in
// the order morning, quiet, fridge. sensors are careSensors of the settings; fridge the
// fridge sensor's state when it has one.
std::vector<CareInsight> careEval(const base::Time& now, const base::TimeZone& zone, CareState& state,
                                  const CareSettings& s, const std::vector<ha::State>& sensors,
                                  const std::optional<ha::State>& fridge);

// The notice's text in language lang (0 Chinese, 1 English, 2 Japanese, 3 Korean); the
// id itself for an id that is not the watch's.
std::string careText(int lang, const CareInsight& in);

// Reads "care_days.json" into state.Days; a missing or unreadable file leaves it as it is.
void careLoad(const std::string& dataDir, CareState& state);
// Writes the day table when it changed; Dirt stays set when the write fails.
void careSave(const std::string& dataDir, CareState& state);

}  // namespace tarvel::guardian
