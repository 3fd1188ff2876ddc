/*
 * Builds each room's occupancy belief from its presence, motion and door readings and its hand
 * interactions, keeping per-room memory in rooms_. Note records real transitions: door open and
 * close times, and motion starts with a ten-minute window of them. NoteInteraction keeps the
 * latest hand operation. Evaluate combines that memory with the room's current readings through a
 * fixed priority table of rules, then stores the result as the room's last belief so the next call
 * can keep Since or record a Transition. The jsonFields functions map each type to its JSON
 * members.
 */
#include "live/occupancy.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarvel::live {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Presence: 0.95 while detected and 0.85 for a clear reading, full for 12 h and fading to nothing
// at 24 h.
const Reliability kPresence{0.95, 0.85, hours(12), hours(24)};
// Motion: 0.9 for 120 s, fading to 0 at 1800 s; a clear motion reading carries no weight.
const Reliability kMotion{0.9, 0, seconds(120), seconds(1800)};
// Door readings never give confidence; doors only shape Evaluate's rules.
const Reliability kDoor{0, 0, seconds(0), seconds(0)};
const Reliability kManual{1.0, 1.0, seconds(3600), seconds(3600)};
// All-zero reliability, returned for any unrecognised source.
const Reliability kNone{};

// The zero time stands for "never happened" throughout the memory.
bool isSet(base::Time t) { return !t.IsZero(); }

// Seconds as a double, so sub-second ages keep their fraction.
double ageSec(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// A duration member as whole nanoseconds.
void durationField(base::JsonRecord& r, std::string_view key, base::Duration& d) {
  // The decoder starts from the current count and writes back only after fromJson succeeds, so a
  // failed decode leaves d unchanged.
  r.Custom(
      key,
      [&d](const base::Json& j, base::JsonDecoder& dec) -> base::Status {
        std::int64_t ns = d.count();
        RETURN_IF_ERROR(fromJson(j, ns, dec));
        d = base::Duration(ns);
        return base::Ok();
      },
      [&d](base::JsonWriter& w) { w.Int(d.count()); });
}

// Contradictions about unusable sensors pass an empty duration, giving an age of 0.
Evidence evidence(std::string code, const PresenceObservation& p, base::Duration age) {
  return {std::move(code), p.EntityID, p.Source, ageSec(age)};
}

// The state, strength and reason chosen by Evaluate's table.
struct Choice {
  std::string_view state;
  double strength = 0;
  std::string_view reason;
};

}  // namespace

void jsonFields(base::JsonRecord& r, Reliability& x) {
  r.Name("live.Reliability").Field("detected", x.Detected).Field("clear", x.Clear);
  durationField(r, "fullFor", x.FullFor);
  durationField(r, "fadeTo", x.FadeTo);
}

void jsonFields(base::JsonRecord& r, PresenceObservation& p) {
  r.Name("live.PresenceObservation")
      .Field("roomId", p.RoomID)
      .Field("entityId", p.EntityID)
      .Field("deviceId", p.DeviceID, base::kJsonOmitEmpty)
      .Field("source", p.Source)
      .Field("detected", p.Detected, base::kJsonOmitEmpty)
      .Field("quality", p.Quality)
      .Field("since", p.Since)
      .Field("zone", p.Zone, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Evidence& e) {
  r.Name("live.Evidence")
      .Field("code", e.Code)
      .Field("entityId", e.EntityID, base::kJsonOmitEmpty)
      .Field("source", e.Source, base::kJsonOmitEmpty)
      .Field("ageSec", e.AgeSec);
}

void jsonFields(base::JsonRecord& r, Transition& t) {
  r.Name("live.Transition").Field("from", t.From).Field("to", t.To).Field("at", t.At).Field("reason", t.Reason);
}

void jsonFields(base::JsonRecord& r, RoomOccupancyBelief& b) {
  r.Name("live.RoomOccupancyBelief")
      .Field("roomId", b.RoomID)
      .Field("state", b.State)
      .Field("strength", b.Strength)
      .Field("heuristic", b.Heuristic)
      .Field("evidence", b.Evidence)
      .Field("contradictions", b.Contradictions)
      .Field("since", b.Since)
      .Field("lastTransition", b.LastTransition, base::kJsonOmitEmpty)
      .Field("lastKnown", b.LastKnown, base::kJsonOmitEmpty)
      .Field("freshness", b.Freshness)
      .Field("suspectSensors", b.Suspect, base::kJsonOmitEmpty);
}

// Each of the four known sources maps to its fixed constant; any other text gets kNone.
const Reliability& sensorReliability(std::string_view source) {
  if (source == kSourcePresence) return kPresence;
  if (source == kSourceMotion) return kMotion;
  if (source == kSourceDoor) return kDoor;
  if (source == kSourceManual) return kManual;
  return kNone;
}

// Example: motion seen 960 s ago gives gone = (960−120)/(1800−120) = 0.5, so 0.9 × 0.5 = 0.45. A
// negative age (since after now) counts as fresh. For the door and kNone, FadeTo is 0, so a
// positive age never reaches the division.
double decayed(const Reliability& r, base::Time since, base::Time now) {
  base::Duration age = now.Sub(since);
  if (age <= r.FullFor) return r.Detected;
  if (age < r.FadeTo) {
    double gone = ageSec(age - r.FullFor) / ageSec(r.FadeTo - r.FullFor);
    return r.Detected * (1 - gone);
  }
  return 0;
}

std::vector<PresenceObservation> PresenceFrom(std::string_view room, const std::vector<Observation>& obs) {
  std::vector<PresenceObservation> out;
  for (const Observation& o : obs) {
    // Observation kinds and source names are the same strings, so Source is copied from Kind.
    if (o.Kind != kKindDoor && o.Kind != kKindMotion && o.Kind != kKindPresence) continue;
    PresenceObservation p;
    p.RoomID = std::string(room);
    p.EntityID = o.EntityID;
    p.DeviceID = o.DeviceID;
    p.Source = o.Kind;
    p.Detected = o.On;
    p.Quality = o.Quality;
    p.Since = o.Changed;
    out.push_back(std::move(p));
  }
  // A stable sort keeps the input order of observations that share an entity id.
  std::stable_sort(out.begin(), out.end(), [](const PresenceObservation& a, const PresenceObservation& b) {
    return a.EntityID < b.EntityID;
  });
  return out;
}

bool OccupiedLike(std::string_view state) { return state == kOccupied || state == kLikelyOccupied; }
bool EmptyLike(std::string_view state) { return state == kEmpty || state == kLikelyEmpty; }

Occupancy::roomMemory& Occupancy::memory(std::string_view room) {
  auto it = rooms_.find(room);
  // The transparent comparator lets find take a string_view; the first lookup of a room creates
  // empty memory.
  if (it == rooms_.end()) it = rooms_.emplace(std::string(room), roomMemory{}).first;
  return it->second;
}

void Occupancy::Note(base::Time at, const PresenceObservation& p) {
  // The memory is created before the usability check, so even an unusable reading makes the room
  // known.
  roomMemory& m = memory(p.RoomID);
  if (p.Quality != kQualityOK || !p.Detected) return;
  bool now = *p.Detected;
  auto prev = m.prevDetected.find(p.EntityID);
  bool hadPrev = prev != m.prevDetected.end();
  bool same = hadPrev && prev->second == now;
  // The value is stored before the early return, so the first usable reading of a sensor is also
  // recorded.
  m.prevDetected[p.EntityID] = now;
  if (same) return;
  // Opening sets doorOpened even on a sensor's first reading. Closing counts only after an earlier
  // reading, so a door first seen closed sets no close time.
  if (p.Source == kSourceDoor) {
    if (now)
      m.doorOpened = at;
    else if (hadPrev)
      m.doorClosed = at;
  } else if (p.Source == kSourceMotion && now) {
    m.lastMotion = at;
    m.motionTimes.push_back(at);
    // Drops the leading run of motion starts more than ten minutes before at.
    base::Time keepFrom = at.Add(-minutes(10));
    auto firstKept = std::find_if(m.motionTimes.begin(), m.motionTimes.end(),
                                  [&](base::Time t) { return !(t < keepFrom); });
    m.motionTimes.erase(m.motionTimes.begin(), firstKept);
  }
}

void Occupancy::NoteInteraction(std::string_view room, base::Time t) {
  if (room.empty()) return;
  roomMemory& m = memory(room);
  // Only a later time replaces the stored one, so out-of-order reports cannot move it back.
  if (t > m.interaction) m.interaction = t;
}

bool Occupancy::RecentInteraction(std::string_view room, base::Time now) const {
  auto it = rooms_.find(room);
  // A const lookup, so asking about an unknown room creates no memory.
  if (it == rooms_.end() || !isSet(it->second.interaction)) return false;
  return now.Sub(it->second.interaction) <= minutes(30);
}

RoomOccupancyBelief Occupancy::Evaluate(std::string_view room, const std::vector<PresenceObservation>& obs,
                                        bool connected, base::Time now) {
  const Reliability& presence = sensorReliability(kSourcePresence);
  const Reliability& motion = sensorReliability(kSourceMotion);

  // 1. The memory and a fresh belief.
  roomMemory& m = memory(room);
  // A reference to the previous belief; it stays valid and unchanged until m.belief is overwritten
  // at the end.
  const RoomOccupancyBelief& stored = m.belief;
  RoomOccupancyBelief b;
  b.RoomID = std::string(room);
  b.Heuristic = true;
  b.Freshness = "live";

  // 2. Motion times from the readings.
  for (const PresenceObservation& p : obs)
    if (p.Source == kSourceMotion && p.Quality == kQualityOK && p.Detected == true && p.Since > m.lastMotion)
      m.lastMotion = p.Since;
  // The latest clear time of a usable motion sensor, searched only when no motion start was ever
  // seen. It stands in for motion age in the ladder below.
  base::Time lastClear;
  if (!isSet(m.lastMotion)) {
    for (const PresenceObservation& p : obs)
      if (p.Source == kSourceMotion && p.Quality == kQualityOK && p.Detected == false && isSet(p.Since) &&
          p.Since > lastClear)
        lastClear = p.Since;
  }

  // 3. One pass over the readings.
  int presenceCount = 0, presenceOn = 0, presenceUsable = 0, motionCount = 0;
  double maxPresenceConf = 0;
  for (const PresenceObservation& p : obs) {
    base::Duration age = now.Sub(p.Since);
    if (p.Source == kSourceDoor) {
      // Usable door readings only become evidence; they never change the counts.
      if (p.Quality == kQualityOK && p.Detected)
        b.Evidence.push_back(evidence(*p.Detected ? "door_open" : "door_closed", p, age));
    } else if (p.Source == kSourceMotion) {
      ++motionCount;
      // Unusable motion sensors still count in motionCount, so the motion ladder is used even when
      // none of them is usable.
      if (p.Quality != kQualityOK) b.Contradictions.push_back(evidence("sensor_" + p.Quality, p, {}));
    } else if (p.Source == kSourcePresence) {
      ++presenceCount;
      // A presence sensor without a usable reading counts as present but not usable.
      if (p.Quality != kQualityOK || !p.Detected) {
        b.Contradictions.push_back(evidence("sensor_" + p.Quality, p, {}));
        continue;
      }
      // Detected for more than 12 h with no motion in that time is treated as stuck and left out
      // of the usable count.
      if (*p.Detected && age > hours(12) && (!isSet(m.lastMotion) || now.Sub(m.lastMotion) > hours(12))) {
        b.Suspect.push_back(p.EntityID);
        b.Contradictions.push_back(evidence("presence_stuck_on", p, age));
        continue;
      }
      // Three or more motion starts in the window, all after the sensor went clear, mark the clear
      // reading as contradicted.
      if (!*p.Detected && m.motionTimes.size() >= 3 && m.motionTimes.front() > p.Since) {
        b.Suspect.push_back(p.EntityID);
        b.Contradictions.push_back(evidence("presence_clear_despite_motion", p, age));
        continue;
      }
      if (*p.Detected) {
        maxPresenceConf = std::max(maxPresenceConf, decayed(presence, p.Since, now));
        b.Evidence.push_back(evidence("presence_detected", p, age));
        ++presenceOn;
      } else {
        b.Evidence.push_back(evidence("presence_clear", p, age));
      }
      ++presenceUsable;
    }
  }

  // 4. Motion age.
  std::optional<base::Duration> motionAge;
  double motionConf = 0;
  if (isSet(m.lastMotion)) {
    motionAge = now.Sub(m.lastMotion);
    motionConf = decayed(motion, m.lastMotion, now);
    // Confidence is positive only while the motion age is under 1800 s.
    if (motionConf > 0)
      b.Evidence.push_back({"motion_recent", "", std::string(kSourceMotion), ageSec(*motionAge)});
  }
  // Ages must be non-negative and strictly below span, so motion stamped in the future never
  // counts.
  auto motionWithin = [&](base::Duration span) { return motionAge && *motionAge >= base::Duration(0) && *motionAge < span; };

  // 5. Door and clear facts.
  bool allClear = presenceUsable > 0 && presenceOn == 0;
  // All clear needs at least one usable presence sensor and none detecting; anything else resets
  // the clear start.
  if (!allClear) {
    m.clearSince = base::Time();
  } else if (!isSet(m.clearSince)) {
    // The first all-clear evaluation backdates clearSince to the earliest clear reading within 24
    // h. For example, with readings that went clear 10 and 40 minutes ago, either order gives 40
    // minutes ago.
    m.clearSince = now;
    for (const PresenceObservation& p : obs)
      if (p.Source == kSourcePresence && p.Quality == kQualityOK && p.Detected == false &&
          p.Since > m.clearSince.Add(-hours(24)) && p.Since < m.clearSince)
        m.clearSince = p.Since;
  }
  // Only read under allClear, when clearSince is set.
  base::Duration clearAge = now.Sub(m.clearSince);
  // The door closed after the last motion and has not opened since.
  bool doorClosedAfterMotion = isSet(m.doorClosed) && isSet(m.lastMotion) && m.doorClosed > m.lastMotion &&
                               (!isSet(m.doorOpened) || m.doorOpened < m.doorClosed);
  // The door opened within 120 s with no motion since it opened.
  bool exitAfterDoor = isSet(m.doorOpened) && now.Sub(m.doorOpened) <= seconds(120) &&
                       (!isSet(m.lastMotion) || m.lastMotion < m.doorOpened);

  // 6. The state, its strength and the reason.
  Choice c;
  // The first matching rule wins, so the order of the branches is the priority.
  if (!connected) {
    c = {kOccupancyUnknown, 0, "offline"};
    b.Freshness = "offline";
  } else if (presenceOn > 0) {
    // Strength is 1 when motion is within 120 s, else the best decayed presence confidence.
    c = {kOccupied, motionWithin(seconds(120)) ? 1.0 : maxPresenceConf, "presence_detected"};
    if (presenceOn < presenceUsable) b.Contradictions.push_back({"presence_sensors_disagree", "", "", 0});
  } else if (allClear && motionWithin(seconds(30))) {
    // Example: motion 10 s old gives 0.9 × 0.5 = 0.45.
    c = {kUncertain, motionConf * 0.5, "motion_unconfirmed"};
    b.Contradictions.push_back({"motion_while_presence_clear", "", "", ageSec(*motionAge)});
  } else if (allClear && exitAfterDoor) {
    c = {kEmpty, presence.Clear, "exit_after_door"};
  } else if (allClear && clearAge >= seconds(30)) {
    c = {kEmpty, presence.Clear, "presence_clear_held"};
  } else if (allClear && OccupiedLike(stored.State)) {
    c = {kLikelyOccupied, 0.5, "presence_clearing"};
  } else if (allClear) {
    c = {kLikelyEmpty, 0.8 * presence.Clear, "presence_clearing"};
  } else if (motionCount > 0) {
    std::optional<base::Duration> ladderAge = motionAge;
    // With no motion ever seen, a clear more than 600 s old is used as the age. For example, a
    // clear 900 s ago falls through to motion_old.
    if (!ladderAge && isSet(lastClear) && now.Sub(lastClear) > seconds(600)) ladderAge = now.Sub(lastClear);
    if (!ladderAge || *ladderAge < base::Duration(0)) {
      c = {kUncertain, 0.3, "no_motion_seen"};
    } else if (*ladderAge <= seconds(120)) {
      c = {kOccupied, motionConf, "motion_recent"};
    } else if (doorClosedAfterMotion && *ladderAge <= seconds(3600)) {
      c = {kLikelyOccupied, 0.6, "door_closed_after_motion"};
    } else if (doorClosedAfterMotion || *ladderAge > seconds(1800)) {
      c = {kLikelyEmpty, 0.6, "no_motion_30m"};
    } else if (*ladderAge <= seconds(600)) {
      // Example: a 300 s age gives 0.9 × (1 − 180/1680) ≈ 0.804.
      c = {kLikelyOccupied, motionConf, "motion_fading"};
    } else {
      c = {kUncertain, 0.3, "motion_old"};
    }
  } else if (presenceCount > 0) {
    // Presence sensors exist but none is usable, and no motion sensor exists.
    c = {kOccupancyUnknown, 0, "presence_sensors_unusable"};
  } else if (isSet(m.interaction) && now.Sub(m.interaction) <= seconds(1800)) {
    base::Duration age = now.Sub(m.interaction);
    c = age <= seconds(600) ? Choice{kLikelyOccupied, 0.6, "recent_interaction"}
                            : Choice{kUncertain, 0.3, "interaction_old"};
    b.Evidence.push_back({"manual_interaction", "", "", ageSec(age)});
  } else {
    c = {kOccupancyUnknown, 0, "no_sensors"};
  }

  // 7. Entry after a door.
  std::string reason(c.reason);
  // Only the reason changes, not the state. It applies when an occupied-like state follows a state
  // that was not occupied-like and not unknown, within 60 s of the door opening.
  if (OccupiedLike(c.state) && !OccupiedLike(stored.State) && stored.State != kOccupancyUnknown &&
      isSet(m.doorOpened) && now.Sub(m.doorOpened) <= seconds(60)) {
    b.Evidence.push_back({"entry_after_door", "", std::string(kSourceDoor), ageSec(now.Sub(m.doorOpened))});
    reason = "entry_after_door";
  }

  // 8. Three decimals.
  b.State = std::string(c.state);
  // Rounds half up: 0.80357 gives trunc(804.07) / 1000 = 0.804.
  b.Strength = std::trunc(c.strength * 1000 + 0.5) / 1000;

  // 9. The last known state while offline.
  if (!connected && m.initialized)
    b.LastKnown = stored.State == kOccupancyUnknown ? stored.LastKnown : stored.State;

  // 10. Since and the transition.
  if (m.initialized && b.State == stored.State) {
    // An unchanged state keeps its original start time and earlier transition.
    b.Since = stored.Since;
    b.LastTransition = stored.LastTransition;
  } else if (m.initialized) {
    b.Since = now;
    b.LastTransition = Transition{stored.State, b.State, now, reason};
  } else {
    // The first evaluation has no earlier state, so no transition is recorded.
    b.Since = now;
    m.initialized = true;
  }

  // 11. Evidence in byte order of code and entity id; contradictions as found.
  std::stable_sort(b.Evidence.begin(), b.Evidence.end(), [](const Evidence& x, const Evidence& y) {
    // Sorts by the concatenated code and entity id; the stable sort keeps ties in the order they
    // were found.
    return x.Code + x.EntityID < y.Code + y.EntityID;
  });

  // 12. Kept as the room's last belief.
  m.belief = b;
  // The returned belief is a copy of the one just stored in the room's memory.
  return b;
}

}  // namespace tarvel::live
