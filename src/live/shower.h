// The shower deriver: recognises a possible shower in a bathroom from a steep rise of
// the room's humidity while the room is occupied, and reports its start
// (POSSIBLE_SHOWER_SESSION_STARTED) and its end (POSSIBLE_SHOWER_SESSION_ENDED). The
// live start-up makes it the engine's only deriver when the live flag
// "possibleShowerSession" is on; the engine is its only caller.
//
// One baseline is taken per occupied spell: the room's mean humidity at the first check
// after the room became occupied. A session starts when the humidity stands 8 points or
// more above that baseline within 25 minutes of the spell's start (strength 0.7, or 0.6
// while a door of the room is open) and ends when it falls back to within 3 points of
// the baseline or the room is no longer occupied.
//
// Thread-safety: Observe (on whichever task emits an event) and Tick (on the engine's
// tick task) may run at once; the per-room map has a lock of its own, held for each
// whole room check, under which the engine's readers (which take the engine's read
// lock) are called. The engine never calls a deriver with its own lock held.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "live/engine.h"

namespace tarvel::live {

inline constexpr std::string_view kPossibleShowerStarted = "POSSIBLE_SHOWER_SESSION_STARTED";
inline constexpr std::string_view kPossibleShowerEnded = "POSSIBLE_SHOWER_SESSION_ENDED";

// Whether a room is a bathroom: its display name, a blank and its id, lower-cased,
// contain "卫生间", "浴室", "洗手间", "bath", "shower", "toilet" or "wc", or a world entity
// of the room has the category "shower" or "bathtub".
bool isBathroom(const Engine& engine, std::string_view roomID);

class ShowerDeriver final : public Deriver {
 public:
  // "possible_shower_session".
  std::string Name() const override;
  // The room check of the event's room at the event's time.
  std::vector<HomeEvent> Observe(const HomeEvent& event, Engine& engine) override;
  // The room check of every room the engine knows, by id, at now.
  std::vector<HomeEvent> Tick(base::Time now, Engine& engine) override;

 private:
  // One room's shower state; made when a check first finds the room's humidity, never
  // removed.
  struct showerRoom {
    double baseline = 0;  // humidity at the first check of the occupied spell
    base::Time since;     // when that spell began (the belief's Since)
    bool active = false;  // a possible shower is in progress
    base::Time started;   // when it was reported as started
    double peak = 0;      // highest humidity while active
    bool hasBase = false;  // baseline and since hold a value
  };

  // At most one event for the room at now; takes mu_.
  std::vector<HomeEvent> check(const std::string& roomID, const Engine& engine, base::Time now);

  std::mutex mu_;
  std::map<std::string, showerRoom> rooms_;  // guarded by mu_
};

}  // namespace tarvel::live
