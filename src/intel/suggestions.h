// Automation suggestions: small repeated manual chores a room-level automation could
// take over, offered at most once a day as a TarvelSuggestion with its reason, benefit
// and, where it can, a ready draft rule. Kinds: "auto_light_on" (a light switched on by
// hand right after someone enters), "lights_left_on" (a room standing empty with lights
// on) and "sleep_routine" (a room that regularly goes quiet at night, from the routines).
// The owner accepts (getting the draft back; installing it is the caller's business) or
// dismisses; nothing is created or changed here on its own.
//
// suggestions.json keeps the items, the quiet times, the daily counts (21 days) and the
// time of the last new one; the entry marks and manual light-ons of the last minutes
// live in memory only.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
// The rules supplier and the live engine's readers are called from inside.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"
#include "intel/routines.h"
#include "intel/shared.h"
#include "live/event.h"
#include "live/spatial_rule.h"

namespace tarvel::intel {

inline constexpr const char kSuggestionsFile[] = "suggestions.json";

inline constexpr std::string_view kAutoLightOn = "auto_light_on";
inline constexpr std::string_view kLightsLeftOn = "lights_left_on";
inline constexpr std::string_view kSleepRoutine = "sleep_routine";

// Accepting or dismissing an id that is not an open suggestion: code "no_suggestion",
// text "no such open suggestion".
base::Error errNoOpenSuggestion();

struct TarvelSuggestion {
  std::string ID;
  std::string Kind;
  std::string Room;
  std::string RoomName;  // omitted when empty
  std::optional<std::vector<std::string>> Devices;  // null for "lights_left_on"
  std::string Reason;
  std::map<std::string, std::int64_t> Pattern;  // "windowDays", "occurrences", "days"
  std::string ExpectedBenefit;
  std::string Risk;
  std::optional<live::SpatialRule> Draft;  // null for "sleep_routine"
  std::string State;  // "new", "accepted", "dismissed" or "expired"
  base::Time CreatedAt;
  base::Time ExpiresAt;
  std::string Feedback;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, TarvelSuggestion& s);

// suggestions.json.
struct SuggestionDoc {
  int SchemaVersion = 1;
  std::map<std::string, TarvelSuggestion> Items;
  std::map<std::string, base::Time> QuietUntil;
  std::map<std::string, std::map<std::string, std::int64_t>> Counts;  // count key to local date to number
  base::Time LastNew;
};
void jsonFields(base::JsonRecord& r, SuggestionDoc& d);

using RulesSupplier = std::function<std::vector<live::SpatialRule>()>;

class SuggestionModel {
 public:
  // Loads the file at path ("" keeps everything in memory); live and zone must outlive
  // the model.
  SuggestionModel(std::string path, const LiveEngine& live, const HomeZone& zone, base::Logger log);

  // A light turned on by hand (the event's entities in its room).
  void noteManualLightOn(const live::HomeEvent& ev);
  // Someone entered the room at the time.
  void noteEntry(std::string_view room, base::Time at);
  // Adds one to the key's number for the local date of at.
  void count(const std::string& key, base::Time at);
  // The minute's work; routines gives the routine patterns at a local now. Answers how
  // many suggestions were made (0 or 1).
  int tick(base::Time now, const RulesSupplier& rules,
           const std::function<std::vector<HomeRoutinePattern>(base::Time)>& routines);

  // Newest first; only "new" ones unless all.
  std::vector<TarvelSuggestion> list(bool all) const;
  base::Result<std::optional<live::SpatialRule>> accept(const std::string& id);
  base::Status dismiss(const std::string& id, const std::string& feedback, base::Time now);

  const SuggestionDoc& doc() const { return doc_; }

 private:
  struct ManualLight {
    std::string entity;
    base::Time at;
  };

  bool open(const std::string& id, base::Time now) const;
  bool preferenceBlocks(std::string_view kind, std::string_view room, std::string_view entity) const;
  bool sleepSuggestion(base::Time now, const std::function<std::vector<HomeRoutinePattern>(base::Time)>& routines);
  bool generate(base::Time now, const RulesSupplier& rules,
                const std::function<std::vector<HomeRoutinePattern>(base::Time)>& routines);
  TarvelSuggestion build(const std::string& id, std::string_view kind, const std::string& room,
                         const std::string& entity, std::int64_t total, std::int64_t days, base::Time now) const;
  void store(TarvelSuggestion s, base::Time now);
  void save();

  const LiveEngine& live_;
  const HomeZone& zone_;
  const base::Logger log_;
  ModelFile file_;
  SuggestionDoc doc_;
  std::map<std::string, base::Time> entryAt_;         // room to its last entry, at most 2 minutes
  std::set<std::string> leftOn_;                      // rooms counted for the current empty stretch
  std::map<std::string, ManualLight> lightBefore_;    // room to its last untied manual light-on
};

// Whether an installed rule (enabled or not) already does what a suggestion of the kind
// for the room would.
bool ruleExists(const std::vector<live::SpatialRule>& rules, std::string_view kind, std::string_view room);

}  // namespace tarvel::intel
