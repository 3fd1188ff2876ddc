// The hub's habits: the habit model's training and predictions (predict.cc) and the
// habit suggestions from Home Assistant's logbook with the automations made from them
// (suggest.cc).
//
//   GET  /api/v1/predict            the next likely device actions (read scope)
//   POST /api/v1/predict/feedback   a prediction tap and the milliseconds it saved
//   POST /api/v1/predict/train      trains the model in the task "habit.train" (admin)
//   PUT  /api/v1/predict/settings   switches predictions on or off (admin)
//   GET  /api/v1/suggestions        habits found in ten days of the logbook (admin)
//   POST /api/v1/suggestions/dismiss
//   POST /api/v1/insights/automate  a habit held as an automation to confirm (admin)
//
// Files of the setup store's data directory: habit_model.json, habit_stats.json,
// habit_settings.json and suggestions_dismissed.json (this one falls back to SyncDir).
// A file that does not decode is set aside (base::KeepDamaged), never overwritten.
//
// Thread-safe: Habits holds three locks, never nested: mu (the prediction state),
// logMu (the logbook cache; callers wait while another fetch runs) and dismissMu (the
// dismissal file, from the read to the write).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "habit/model.h"
#include "habit/suggestion.h"

namespace tarvel::api {

class Server;
struct TaskDef;

inline constexpr const char kHabitModelFile[] = "habit_model.json";
inline constexpr const char kHabitStatsFile[] = "habit_stats.json";
inline constexpr const char kHabitSettingsFile[] = "habit_settings.json";
inline constexpr const char kDismissedFile[] = "suggestions_dismissed.json";

// The prediction counters of habit_stats.json.
struct PredictStats {
  base::Time Since;  // "since", UTC
  std::int64_t Actions = 0, Hit1 = 0, Hit3 = 0, Taps = 0, SavedMs = 0;
};
void jsonFields(base::JsonRecord& r, PredictStats& s);

class Habits {
 public:
  std::mutex mu;
  bool loaded = false;                 // guarded by mu
  std::optional<habit::Model> model;   // guarded by mu
  std::string trainedOn;               // guarded by mu
  PredictStats stats;                  // guarded by mu
  bool training = false;               // guarded by mu

  std::mutex logMu;
  std::vector<habit::ManualEvent> changes;   // guarded by logMu
  std::vector<habit::ManualEvent> arrivals;  // guarded by logMu
  base::Time fetchedAt;                      // guarded by logMu; zero: never

  std::mutex dismissMu;
};

// The path of a file of the setup store's data directory; "" without one.
std::string predictFile(Server& s, const std::string& name);
// Now for the habits: the live engine's clock when set (the lab's and hubdev's offset
// clock), else the hub's wall clock.
base::Time habitNow(Server& s);
// Forgets the loaded prediction state, so the next use reads the files again.
void predictForget(Server& s);

// The task "habit.train": Train of the payload's samples at its time.
TaskDef habitTrainTask();

// Manual changes and arrivals of the last 10 days of the logbook, fetched at most every
// 6 hours.
void manualEvents(Server& s, const base::Context& ctx, std::vector<habit::ManualEvent>& changes,
                  std::vector<habit::ManualEvent>& arrivals);
// At most 8 current suggestions.
std::vector<habit::Suggestion> habits(Server& s, const base::Context& ctx);
// Adds an id to the dismissal file; nothing without a path.
base::Status dismissHabit(Server& s, const std::string& id);

}  // namespace tarvel::api
