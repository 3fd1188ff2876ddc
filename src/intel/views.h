// The records of the views the intelligence computes for people on every call: the
// attention feed's summary, the home context, the one-line status and one local day's
// summary (Intel::Attention, Context, Status and Daily). Nothing of them is stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/attention.h"
#include "intel/episodes.h"
#include "intel/learned.h"
#include "intel/shared.h"
#include "live/event.h"
#include "live/home_controls.h"

namespace tarvel::intel {

// The answer of the attention feed.
struct AttentionSummary {
  bool AllGood = true;
  intel::Text Text;
  std::vector<AttentionItem> Items;  // highest score first
  std::map<std::string, int> Counts;  // severity word to items; only those that occur
};
void jsonFields(base::JsonRecord& r, AttentionSummary& s);

// The weight of a severity word in scores: info 1, notice 3, important 7, critical 10
// (0 for any other word).
double severityWeight(std::string_view severity);
// Sorts the items (higher score first, equal scores by key) and fills the counts and the
// headline of a summary over them.
AttentionSummary summarize(std::vector<AttentionItem> items);

// The English and Chinese words of the attention feed.
std::optional<intel::Text> anomalyDetail(std::string_view room, std::string_view name, const AnomalyView& a);
std::string withoutRoom(std::string_view name, std::string_view room);
intel::Text dur(double minutes);

struct RoomBrief {
  std::string Room;
  std::string Name;
  std::string Occupancy;  // omitted when empty
  int LightsOn = 0;
  std::optional<double> Temperature;
  std::optional<double> Humidity;
};
void jsonFields(base::JsonRecord& r, RoomBrief& b);

struct HomeContext {
  base::Time At;
  std::string LocalTime;  // "YYYY-MM-DD HH:MM" in the home's zone
  std::string Weekday;
  live::HomeMode Mode;
  std::string HomeOccupancy;  // "occupied", "likely_empty" or "unknown"
  std::vector<RoomBrief> Rooms;
  std::vector<Episode> ActiveEpisodes;
  std::vector<live::HomeEvent> RecentEvents;
  int Unavailable = 0;
  bool Connected = false;
  bool Stale = false;
  std::optional<base::Time> HistoryFrom;
};
void jsonFields(base::JsonRecord& r, HomeContext& c);

struct HomeStatus {
  intel::Text Text;
  std::string HomeOccupancy;
  int ActiveRooms = 0;
  int LightsOn = 0;
  int Unavailable = 0;
  int ImportantItems = 0;
  std::string Mode;
  bool Stale = false;
};
void jsonFields(base::JsonRecord& r, HomeStatus& s);

struct DailySummary {
  std::string Date;
  std::map<std::string, std::int64_t> RoomOccupiedMin;
  std::map<std::string, std::int64_t> RoomVisits;
  std::map<std::string, std::int64_t> Episodes;
  std::int64_t AwayMinutes = 0;
  std::int64_t AutomationRuns = 0;
  std::int64_t ActionsVerified = 0;
  std::int64_t ActionsNotVerified = 0;
  std::int64_t AgentActions = 0;
  std::int64_t ManualLightChanges = 0;
  std::vector<std::string> AnomaliesRaised;
  std::map<std::string, std::int64_t> LongestLightOn;
  bool Complete = false;
  std::vector<std::string> Notes;  // omitted when empty
  std::map<std::string, std::string> Names;
};
void jsonFields(base::JsonRecord& r, DailySummary& d);

// Why an entity changed.
struct WhyAnswer {
  std::string Entity;
  std::optional<live::HomeEvent> Change;
  std::string Cause;  // "unknown" when none is known
  intel::Text Text;
  std::optional<live::HomeEvent> Automation;  // the AUTOMATION_FIRED event behind the change
  std::optional<live::HomeEvent> Action;      // the ACTION_RESULT event of the change
  std::vector<std::string> Trace;
};
void jsonFields(base::JsonRecord& r, WhyAnswer& a);

// The text under key of an event's payload; "" when missing or not a text.
std::string payloadText(const live::HomeEvent& ev, const char* key);

// The local day of a "YYYY-MM-DD" date in the zone: its first instant and the next
// midnight's (one calendar day later, so days of 23 or 25 hours come out right). Error:
// "date must be YYYY-MM-DD".
base::Result<std::pair<base::Time, base::Time>> localDay(std::string_view date, const base::TimeZone& zone);

}  // namespace tarvel::intel
