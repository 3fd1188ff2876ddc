// Episodes: recognised stretches of home life guessed from the live engine's events,
// room states and occupancy beliefs. A room becoming occupied opens a visit, which ends
// as a "room_visit" (or a "brief_pass" under 45 seconds, or "invalidated" when an
// implausibly long visit rests on a suspect sensor) and may yield a "possible_shower",
// "possible_cooking" or "quiet_night"; a TV session overlapping an occupied room yields
// "tv_on_while_occupied"; humidity samples yield "humidity_rise"; empty sensed rooms
// with the front door or an away mode yield "away".
//
// Finished episodes are kept in memory (the newest 2000) and appended to one JSON Lines
// day file per UTC date of their start, "episodes/YYYY-MM-DD.jsonl"; day files are read
// back at construction and deleted 90 days on. An episode's id is the hashID of its kind,
// rooms and UTC start, so the same episode is never recorded twice.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
// The live engine's readers are called from inside (intelligence lock first).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/shared.h"
#include "live/event.h"

namespace tarvel::intel {

// Episode kinds.
inline constexpr std::string_view kRoomVisit = "room_visit";
inline constexpr std::string_view kBriefPass = "brief_pass";
inline constexpr std::string_view kPossibleShower = "possible_shower";
inline constexpr std::string_view kPossibleCooking = "possible_cooking";
inline constexpr std::string_view kQuietNight = "quiet_night";
inline constexpr std::string_view kTVOnWhileOccupied = "tv_on_while_occupied";
inline constexpr std::string_view kHumidityRise = "humidity_rise";
inline constexpr std::string_view kAway = "away";

// Episode states.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kInvalidated = "invalidated";

inline constexpr std::string_view kTVNote = "the TV was on while the room was likely occupied; not proof anyone watched";

struct Episode {
  std::string ID;     // hashID(kind, rooms joined with ",", UTC start in RFC 3339)
  std::string Kind;
  std::string State;
  std::vector<std::string> Rooms;  // none for "away"
  base::Time Start;
  std::optional<base::Time> End;   // absent while open
  std::vector<std::string> Entities;  // at most 30, no repeats
  std::vector<std::string> Events;    // home event ids, at most 50
  double Strength = 0;
  bool Heuristic = true;
  std::vector<std::string> Reasons;
  std::map<std::string, base::Json> Attrs;  // kind-specific values
  int SchemaVersion = 0;  // 1 once finished

  // End minus start, or now minus start while open.
  base::Duration Duration(base::Time now) const;
};
void jsonFields(base::JsonRecord& r, Episode& e);

// The id of an episode of that kind, rooms and start.
std::string episodeID(std::string_view kind, const std::vector<std::string>& rooms, base::Time start);

// The filter of EpisodeTracker::Query. Empty room and kind, and zero times, filter nothing.
struct EpisodeQuery {
  std::string Room{};
  std::string Kind{};
  base::Time From{};  // inclusive, on the start
  base::Time To{};    // exclusive, on the start
  bool IncludeActive = false;
  int Limit = 0;    // 0 or less: 100
};

// What the tracker tells the engine around it.
struct EpisodeHooks {
  // The room kind of a room id (RoomKind of its display name).
  std::function<std::string(std::string_view room)> roomKind;
  // Every episode that Finish accepted.
  std::function<void(const Episode&)> finished;
  // Every room entry (a "ROOM_BECAME_OCCUPIED" event), with the event's room and time.
  std::function<void(std::string_view room, base::Time at)> entry;
  // Every visit invalidated as implausibly long.
  std::function<void()> invalidated;
};

class EpisodeTracker {
 public:
  // dir is the day-file directory ("" keeps everything in memory); live and zone (the home's)
  // must outlive the tracker. Loads the day files.
  EpisodeTracker(std::string dir, const LiveEngine& live, const HomeZone& zone, EpisodeHooks hooks, base::Logger log);

  // One home event; its own time is the time that counts.
  void Event(const live::HomeEvent& ev);
  // Every tick: visits become active, away starts and ends.
  void Tick(base::Time now);
  // Once a minute: humidity samples and rises.
  void HumidityTick(base::Time now);
  // First tick after start: reopens the visits of rooms the engine believes occupied.
  void Resume(base::Time now);

  // Records a finished episode; false for a duplicate id.
  bool Finish(Episode e);
  // Forgets episodes that started before the cutoff and deletes day files whose whole
  // date lies before it.
  void Prune(base::Time cutoff);

  // Open ones first (when asked), newest start first, then finished ones newest first.
  std::vector<Episode> Query(const EpisodeQuery& q) const;
  // The humidity rise that began in the room between 2 minutes before start and end.
  std::optional<Episode> HumidityRiseDuring(std::string_view room, base::Time start, base::Time end) const;

  // For the transitions: the open visits' episodes by room, and the finished episodes,
  // oldest first.
  std::vector<const Episode*> OpenVisits() const;
  const std::deque<Episode>& Done() const { return done_; }

 private:
  struct Visit {
    Episode ep;
    base::Time lightOn;   // zero while the lights count as off
    double lightSec = 0;  // seconds with lights on so far
    bool appliances = false;
  };
  struct TVSession {
    std::string room;
    base::Time start;
  };
  struct HumSample {
    base::Time at;
    double value = 0;
  };
  struct HumState {
    std::vector<HumSample> samples;
    std::optional<Episode> active;
    double base = 0;
    double peak = 0;
  };

  void load();
  std::string dayFile(base::Time start) const;
  Episode newEpisode(std::string_view kind, std::vector<std::string> rooms, base::Time start,
                     std::vector<std::string> reasons) const;
  void note(Episode& ep, const live::HomeEvent& ev) const;
  void openVisit(const std::string& room, Episode ep, base::Time lightOn);
  void completeVisit(const std::string& room, base::Time end);
  void tvSessionEnded(const std::string& entity, const TVSession& tv, base::Time end);
  void closeAway(base::Time at, const std::string& cause);
  bool lightsOn(std::string_view room) const;

  const std::string dir_;
  const LiveEngine& live_;
  const HomeZone& zone_;
  const EpisodeHooks hooks_;
  const base::Logger log_;

  std::map<std::string, Visit> visits_;       // room id to its open visit
  std::map<std::string, TVSession> tv_;       // media player to its open session
  std::map<std::string, HumState> hum_;       // room id to its humidity state
  std::optional<Episode> away_;
  base::Time frontDoor_;                      // latest door opening in an entrance room
  std::deque<Episode> done_;                  // in the order finished, the newest 2000
  std::map<std::string, base::Time> seen_;    // id to start of every finished episode
};

}  // namespace tarvel::intel
