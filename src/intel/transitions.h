// Room transitions and anonymous presence tracks. Whenever a room becomes occupied the
// intelligence asks where the occupant came from: the rooms active just before (an open
// visit, or a visit that ended at most 90 seconds earlier) that the room topology
// connects to it are the candidates. One candidate gives a transition from it (strength
// 0.7 through a known connection, 0.5 when the topology is unknown) and continues that
// room's track; none gives "no_prior_room" (0.3) and a new track; several give an
// ambiguous transition (0.2) and a new track naming the tracks it may have split from.
// Nobody is identified, and nothing here is saved.
//
// Topology is the room adjacency drawn from the spatial home model; it has a read-write
// lock of its own and may be replaced at any time. TransitionTracker has no lock: the
// intelligence calls it under its own lock (and Topology's read lock is taken inside).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/episodes.h"
#include "live/event.h"

namespace tarvel::intel {

using RoomPair = std::pair<std::string, std::string>;

class Topology {
 public:
  // Replaces the adjacency: each pair of two different rooms connects them both ways;
  // a room paired with itself is ignored. The topology is known when pairs is not empty.
  void Set(const std::vector<RoomPair>& pairs);
  struct Answer {
    bool adjacent = false;
    bool known = false;
  };
  // (false, false) while unknown or when either room has no neighbour; otherwise whether
  // b neighbours a, and known.
  Answer Adjacent(std::string_view a, std::string_view b) const;
  // Every adjacent pair once, the smaller id first, sorted by the two ids concatenated.
  std::vector<RoomPair> Pairs() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> adj_;  // guarded by mu_; symmetric
  bool known_ = false;                                            // guarded by mu_
};

struct Transition {
  std::string ID;    // "tr_" and the sequence number
  std::string From;  // omitted when there is none or the transition is ambiguous
  std::string To;
  base::Time At;
  std::int64_t GapSec = 0;
  double Strength = 0;
  bool Ambiguous = false;
  std::vector<std::string> Candidates;  // sorted; omitted when empty
  std::string Track;
  std::vector<std::string> Reasons;
};
void jsonFields(base::JsonRecord& r, Transition& t);

struct PresenceTrack {
  std::string ID;  // "track_" and the sequence number of the transition that made it
  std::vector<std::string> Path;  // the newest 20 rooms entered
  std::vector<base::Time> Times;  // the entry time of each room of Path
  std::string LastRoom;
  base::Time LastAt;
  bool Ambiguous = false;
  std::vector<std::string> Parents;  // sorted; omitted when empty
};
void jsonFields(base::JsonRecord& r, PresenceTrack& t);

// What one inference changed in the counters.
enum class TransitionOutcome { kNoPriorRoom, kOneSource, kAmbiguous };

class TransitionTracker {
 public:
  // Infers the transition of a "ROOM_BECAME_OCCUPIED" event from the episodes' open
  // visits and finished episodes.
  TransitionOutcome Event(const live::HomeEvent& ev, const EpisodeTracker& episodes, const Topology& topology);

  // The newest first; count from 1 to 500, else 50.
  std::vector<Transition> List(int count) const;
  // Removes the tracks last entered more than 30 minutes before now, then answers the
  // rest, the most recent first.
  std::vector<PresenceTrack> Tracks(base::Time now);

 private:
  void expire(base::Time now);
  std::string newTrack(const std::string& room, base::Time at, bool ambiguous, std::vector<std::string> parents);
  std::string continueTrack(const std::string& from, const std::string& to, base::Time at);

  std::int64_t seq_ = 0;
  std::deque<Transition> list_;                  // the newest 500
  std::map<std::string, PresenceTrack> tracks_;  // at most 50
};

}  // namespace tarvel::intel
