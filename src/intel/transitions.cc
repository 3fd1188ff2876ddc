/*
 * When a room event arrives, TransitionTracker guesses which room the person came from. It uses
 * the open visits and recent finished visits of an EpisodeTracker and, where known, the adjacency
 * held by Topology. Each event yields a Transition with a strength and reasons, kept in a list of
 * at most 500, and extends or starts a PresenceTrack. Tracks live in a map by id, are dropped 30
 * minutes after their last room, and number at most 50. One counter numbers both, so a new track
 * carries the number of the transition that started it.
 */
#include "intel/transitions.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace tarvel::intel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Only the 60 newest finished episodes are searched, both for candidate rooms and for a room's
// recent visit.
constexpr std::size_t kLookBack = 60;
// A finished visit counts as a source only if it ended within 90 seconds before the event.
constexpr base::Duration kRecent = seconds(90);
// A visit that began less than 2 seconds before the event is treated as simultaneous, not as a
// source.
constexpr base::Duration kSimultaneous = seconds(2);
constexpr base::Duration kTrackExpiry = minutes(30);
constexpr std::size_t kMaxTransitions = 500;
constexpr std::size_t kMaxTracks = 50;
constexpr std::size_t kMaxPath = 20;

struct Activity {
  base::Time start;
  std::optional<base::Time> end;  // none while the room is still occupied
};

bool listsRoom(const Episode& e, std::string_view room) {
  return std::find(e.Rooms.begin(), e.Rooms.end(), room) != e.Rooms.end();
}

// The room's open visit, else its visit that ended at most 90 seconds before at.
std::optional<Activity> roomActivity(const EpisodeTracker& episodes, std::string_view room, base::Time at) {
  // An open visit is matched by its first room only.
  for (const Episode* v : episodes.OpenVisits())
    if (!v->Rooms.empty() && v->Rooms.front() == room) return Activity{v->Start, std::nullopt};
  const std::deque<Episode>& done = episodes.Done();
  std::size_t looked = 0;
  for (auto it = done.rbegin(); it != done.rend() && looked < kLookBack; ++it, ++looked) {
    if ((it->Kind != kRoomVisit && it->Kind != kBriefPass) || !it->End || !listsRoom(*it, room)) continue;
    // Visits ending after the event are skipped.
    if (*it->End > at) continue;
    // The first matching visit that ended too early stops the search, so older visits of the room
    // are never considered; with the event at 10:00:00, a visit ending at 09:58:00 ends the search
    // with nothing.
    if (*it->End < at.Add(-kRecent)) return std::nullopt;
    return Activity{it->Start, it->End};
  }
  return std::nullopt;
}

struct Candidate {
  std::string room;
  std::int64_t gapSec = 0;
  bool known = false;
};

}  // namespace

void Topology::Set(const std::vector<RoomPair>& pairs) {
  std::map<std::string, std::set<std::string>, std::less<>> adj;
  for (const auto& [a, b] : pairs) {
    // Self-pairs are dropped; each other pair is stored both ways.
    if (a == b) continue;
    adj[a].insert(b);
    adj[b].insert(a);
  }
  // The map is built outside the lock and then swapped in.
  std::unique_lock lock(mu_);
  adj_ = std::move(adj);
  // known_ follows whether any pair was given, even if all of them were self-pairs.
  known_ = !pairs.empty();
}

Topology::Answer Topology::Adjacent(std::string_view a, std::string_view b) const {
  std::shared_lock lock(mu_);
  if (!known_) return {};
  auto na = adj_.find(a);
  auto nb = adj_.find(b);
  // A room missing from the map gives an unknown answer; with the pair {hall, den}, asking about
  // hall and kitchen returns unknown, not non-adjacent.
  if (na == adj_.end() || nb == adj_.end()) return {};
  return {na->second.contains(std::string(b)), true};
}

std::vector<RoomPair> Topology::Pairs() const {
  std::vector<RoomPair> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [a, ns] : adj_)
      for (const std::string& b : ns)
        if (a < b) out.emplace_back(a, b);
  }
  std::sort(out.begin(), out.end(), [](const RoomPair& x, const RoomPair& y) {
    // Pairs are sorted by their two names concatenated.
    return x.first + x.second < y.first + y.second;
  });
  return out;
}

void jsonFields(base::JsonRecord& r, Transition& t) {
  // kJsonOmitEmpty leaves out from and candidates when they are empty.
  r.Name("intel.Transition")
      .Field("id", t.ID)
      .Field("from", t.From, base::kJsonOmitEmpty)
      .Field("to", t.To)
      .Field("at", t.At)
      .Field("gapSec", t.GapSec)
      .Field("strength", t.Strength)
      .Field("ambiguous", t.Ambiguous)
      .Field("candidates", t.Candidates, base::kJsonOmitEmpty)
      .Field("track", t.Track)
      .Field("reasons", t.Reasons);
}

void jsonFields(base::JsonRecord& r, PresenceTrack& t) {
  r.Name("intel.PresenceTrack")
      .Field("id", t.ID)
      .Field("path", t.Path)
      .Field("times", t.Times)
      .Field("lastRoom", t.LastRoom)
      .Field("lastAt", t.LastAt)
      .Field("ambiguous", t.Ambiguous)
      .Field("parents", t.Parents, base::kJsonOmitEmpty);
}

void TransitionTracker::expire(base::Time now) {
  // Drops tracks whose last room was entered more than 30 minutes before now.
  std::erase_if(tracks_, [&](const auto& kv) { return kv.second.LastAt < now.Add(-kTrackExpiry); });
}

TransitionOutcome TransitionTracker::Event(const live::HomeEvent& ev, const EpisodeTracker& episodes, const Topology& topology) {
  const std::string& to = ev.RoomID;
  const base::Time at = ev.At;
  // Stale tracks go first, so the ambiguous branch and continueTrack only see live ones.
  expire(at);

  std::set<std::string> rooms;
  for (const Episode* v : episodes.OpenVisits())
    if (!v->Rooms.empty()) rooms.insert(v->Rooms.front());
  const std::deque<Episode>& done = episodes.Done();
  std::size_t looked = 0;
  for (auto it = done.rbegin(); it != done.rend() && looked < kLookBack; ++it, ++looked)
    rooms.insert(it->Rooms.begin(), it->Rooms.end());

  Transition t;
  std::vector<Candidate> candidates;
  for (const std::string& c : rooms) {
    if (c == to) continue;
    std::optional<Activity> act = roomActivity(episodes, c, at);
    if (!act) continue;
    // With the event at 10:00:10, a visit that started at 10:00:09 is simultaneous, while one that
    // started at 10:00:07 may be a source.
    if (act->start > at.Add(-kSimultaneous)) {
      t.Reasons.push_back("simultaneous:" + c);
      continue;
    }
    Topology::Answer a = topology.Adjacent(c, to);
    // Unknown topology does not exclude a room; only a known non-adjacency does.
    if (!a.known || a.adjacent) {
      // The gap is the seconds since the visit ended, or 0 for a room still occupied.
      std::int64_t gap = act->end ? std::chrono::duration_cast<seconds>(at.Sub(*act->end)).count() : 0;
      candidates.push_back({c, gap, a.known});
    } else {
      t.Reasons.push_back("not_connected:" + c);
    }
  }

  // seq_ is bumped before the track is made, so the track shares this number.
  seq_++;
  t.ID = "tr_" + std::to_string(seq_);
  t.To = to;
  t.At = at;
  TransitionOutcome outcome;
  if (candidates.empty()) {
    t.Strength = 0.3;
    t.Reasons.push_back("no_prior_room");
    t.Track = newTrack(to, at, false, {});
    outcome = TransitionOutcome::kNoPriorRoom;
  } else if (candidates.size() == 1) {
    const Candidate& c = candidates.front();
    t.From = c.room;
    t.GapSec = c.gapSec;
    // Strength is 0.7 with known adjacency and 0.5 without; no source gives 0.3 and several give
    // 0.2.
    t.Strength = c.known ? 0.7 : 0.5;
    t.Reasons.push_back(c.known ? "connected_rooms" : "topology_unknown");
    t.Track = continueTrack(c.room, to, at);
    outcome = TransitionOutcome::kOneSource;
  } else {
    t.Ambiguous = true;
    t.Strength = 0.2;
    for (const Candidate& c : candidates) t.Candidates.push_back(c.room);
    t.Reasons.push_back("several_possible_sources");
    std::vector<std::string> parents;
    // Parents are live tracks whose last room is one of the candidates, sorted by id.
    for (const auto& [id, track] : tracks_)
      if (std::find(t.Candidates.begin(), t.Candidates.end(), track.LastRoom) != t.Candidates.end())
        parents.push_back(id);
    std::sort(parents.begin(), parents.end());
    t.Track = newTrack(to, at, true, std::move(parents));
    outcome = TransitionOutcome::kAmbiguous;
  }
  list_.push_back(std::move(t));
  while (list_.size() > kMaxTransitions) list_.pop_front();
  return outcome;
}

std::string TransitionTracker::newTrack(const std::string& room, base::Time at, bool ambiguous,
                                  std::vector<std::string> parents) {
  PresenceTrack t;
  t.ID = "track_" + std::to_string(seq_);
  t.Path = {room};
  t.Times = {at};
  t.LastRoom = room;
  t.LastAt = at;
  t.Ambiguous = ambiguous;
  t.Parents = std::move(parents);
  std::string id = t.ID;
  tracks_[id] = std::move(t);
  // With more than 50 tracks, the one with the oldest LastAt is erased.
  if (tracks_.size() > kMaxTracks) {
    auto oldest = std::min_element(tracks_.begin(), tracks_.end(),
                                   [](const auto& a, const auto& b) { return a.second.LastAt < b.second.LastAt; });
    tracks_.erase(oldest);
  }
  return id;
}

std::string TransitionTracker::continueTrack(const std::string& from, const std::string& to, base::Time at) {
  PresenceTrack* best = nullptr;
  for (auto& [id, track] : tracks_)
    if (track.LastRoom == from && (best == nullptr || track.LastAt > best->LastAt)) best = &track;
  if (best == nullptr) return newTrack(to, at, false, {});
  best->Path.push_back(to);
  best->Times.push_back(at);
  // Path and Times stay aligned and keep their 20 newest entries.
  if (best->Path.size() > kMaxPath) {
    best->Path.erase(best->Path.begin());
    best->Times.erase(best->Times.begin());
  }
  best->LastRoom = to;
  best->LastAt = at;
  return best->ID;
}

std::vector<Transition> TransitionTracker::List(int count) const {
  // A count outside 1 to 500 gives 50.
  std::size_t n = count >= 1 && count <= static_cast<int>(kMaxTransitions) ? static_cast<std::size_t>(count) : 50;
  std::vector<Transition> out;
  // Transitions are returned newest first.
  for (auto it = list_.rbegin(); it != list_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

std::vector<PresenceTrack> TransitionTracker::Tracks(base::Time now) {
  expire(now);
  std::vector<PresenceTrack> out;
  for (const auto& [id, t] : tracks_) out.push_back(t);
  std::stable_sort(out.begin(), out.end(),
                   [](const PresenceTrack& a, const PresenceTrack& b) { return a.LastAt > b.LastAt; });
  return out;
}

}  // namespace tarvel::intel
