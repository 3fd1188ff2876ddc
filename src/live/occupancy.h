// Occupancy belief: whether someone is in a room, from its presence, motion and door
// sensors and from recent hand operations of its devices, by fixed rules with fixed
// constants. A belief has one of six states, a strength from 0 to 1 (three decimals),
// its evidence, the readings that contradict it, the sensors that look broken, when the
// state began and why it last changed; every belief is heuristic.
//
// The live engine owns one Occupancy (the per-room memory), notes each sensor change
// and hand interaction into it and stores the belief Evaluate returns; a change of state
// becomes a room event (event.h). PresenceFrom turns a room's observations into the
// presence observations the memory takes.
//
// Thread-safety: Occupancy has no lock of its own; the engine calls every operation
// under its write lock. The free functions are pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "live/observation.h"

namespace tarvel::live {

// The kind of sensor a presence observation comes from (PresenceSource).
inline constexpr std::string_view kSourcePresence = "presence";
inline constexpr std::string_view kSourceMotion = "motion";
inline constexpr std::string_view kSourceDoor = "door";
inline constexpr std::string_view kSourceManual = "manual";

// How far a sensor's readings are believed: Detected while fresh (for FullFor, then
// falling linearly to 0 at FadeTo) and Clear for a clear reading.
struct Reliability {
  double Detected = 0;
  double Clear = 0;
  base::Duration FullFor{0};
  base::Duration FadeTo{0};
};
// Durations are written as whole nanoseconds.
void jsonFields(base::JsonRecord& r, Reliability& x);

// The fixed reliability of a source (presence 0.95/0.85 for 12 h fading by 24 h, motion
// 0.9 for 120 s fading by 1800 s, door nothing, manual 1.0 for 3600 s); all zero for any
// other source.
const Reliability& sensorReliability(std::string_view source);

// The confidence at now of a detected reading of reliability r that began at since.
double decayed(const Reliability& r, base::Time since, base::Time now);

// One presence-relevant reading of one entity in one room.
struct PresenceObservation {
  std::string RoomID;
  std::string EntityID;
  std::string DeviceID;
  std::string Source;  // "presence", "motion" or "door"
  std::optional<bool> Detected;  // detected, or the door open; absent without a reading
  std::string Quality;
  base::Time Since;  // when the reading last changed
  std::string Zone;  // a zone within the room; nothing fills it yet
};
void jsonFields(base::JsonRecord& r, PresenceObservation& p);

// The presence observations of a room: one for each door, motion and presence
// observation, sorted by entity id.
std::vector<PresenceObservation> PresenceFrom(std::string_view room, const std::vector<Observation>& obs);

// Occupancy states. Occupied-like are the first two, empty-like "likely_empty" and "empty".
inline constexpr std::string_view kOccupied = "occupied";
inline constexpr std::string_view kLikelyOccupied = "likely_occupied";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kLikelyEmpty = "likely_empty";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kOccupancyUnknown = "unknown";
bool OccupiedLike(std::string_view state);
bool EmptyLike(std::string_view state);

// One reason for or against a belief.
struct Evidence {
  std::string Code;
  std::string EntityID;
  std::string Source;
  double AgeSec = 0;
};
void jsonFields(base::JsonRecord& r, Evidence& e);

// The last change of a belief's state, with its reason code.
struct Transition {
  std::string From;
  std::string To;
  base::Time At;
  std::string Reason;
};
void jsonFields(base::JsonRecord& r, Transition& t);

struct RoomOccupancyBelief {
  std::string RoomID;
  std::string State;
  double Strength = 0;
  bool Heuristic = true;
  std::vector<live::Evidence> Evidence;        // sorted by code and entity id; never absent
  std::vector<live::Evidence> Contradictions;  // in the order found; never absent
  base::Time Since;                            // when the current state began
  std::optional<live::Transition> LastTransition;
  std::string LastKnown;  // while Home Assistant is disconnected: the last state seen before
  std::string Freshness;  // "live", or "offline" while Home Assistant is disconnected
  std::vector<std::string> Suspect;  // presence sensors judged stuck or contradicted
};
void jsonFields(base::JsonRecord& r, RoomOccupancyBelief& b);

// The per-room occupancy memory. A room's memory is made by the first Note,
// NoteInteraction or Evaluate for it and lives as long as the Occupancy.
class Occupancy {
 public:
  // Records a change of one presence observation at the instant at: the first reading of
  // a sensor and every real change count (door open and close times, motion starts).
  void Note(base::Time at, const PresenceObservation& p);
  // Records a hand operation of a device in the room at t; an empty room is ignored.
  void NoteInteraction(std::string_view room, base::Time t);
  // Whether the room's last hand operation is at most 30 minutes before now.
  bool RecentInteraction(std::string_view room, base::Time now) const;
  // The room's new belief from its presence observations (PresenceFrom of the room),
  // whether Home Assistant is connected, and now; also kept as the room's last belief.
  RoomOccupancyBelief Evaluate(std::string_view room, const std::vector<PresenceObservation>& obs,
                               bool connected, base::Time now);

 private:
  struct roomMemory {
    RoomOccupancyBelief belief;  // the last one Evaluate returned
    bool initialized = false;    // set by the first Evaluate
    base::Time lastMotion;       // zero: never
    std::vector<base::Time> motionTimes;  // motion starts of the 10 minutes up to the latest
    base::Time doorOpened;
    base::Time doorClosed;
    base::Time clearSince;  // since when every usable presence sensor reads clear
    base::Time interaction;
    std::map<std::string, bool> prevDetected;  // the last detected value of each sensor
  };
  roomMemory& memory(std::string_view room);

  std::map<std::string, roomMemory, std::less<>> rooms_;
};

}  // namespace tarvel::live
