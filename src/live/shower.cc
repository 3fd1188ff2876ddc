/*
 * Decides per bathroom, from the room's mean humidity and its occupancy belief, whether a possible
 * shower session starts or ends, and builds the event. Observe checks the event's room and Tick
 * checks every room; both go through check. check keeps a showerRoom per room in rooms_ under mu_
 * and moves it from no baseline, to a baseline taken at the first occupied check, to active on a
 * rise, and back when humidity settles or the room empties.
 */
#include "live/shower.h"

#include <algorithm>

#include "base/text.h"
#include "live/world.h"

namespace tarvel::live {
namespace {

// Worked numbers: a baseline of 55 starts a session at 63 or more and ends it once humidity is 58
// or less.
constexpr double kRise = 8;         // points above the baseline that start a session
constexpr double kSettled = 3;      // within this many points of the baseline it ends
// Measured from the belief's Since, not from when the baseline was taken.
constexpr auto kRiseWithin = std::chrono::minutes(25);  // of the occupied spell's start
constexpr double kStrength = 0.7;
constexpr double kStrengthDoorOpen = 0.6;
constexpr double kStrengthEnded = 0.6;

// Matched as substrings of the lower-cased name and id, so "wc_2" and "Master Bath" both match.
constexpr std::string_view kBathroomWords[] = {"卫生间", "浴室", "洗手间", "bath", "shower", "toilet", "wc"};

HomeEvent showerEvent(std::string_view type, const std::string& roomID, base::Time now, double strength,
                      std::map<std::string, base::Json> payload) {
  HomeEvent e;
  e.ID = eventID(type, roomID, {}, now, "");
  e.Type = std::string(type);
  e.At = now;
  e.RoomID = roomID;
  e.Source = "inference";
  e.Strength = strength;
  // Starts and ends carry the same evidence, including an end caused by leaving the room.
  e.Evidence = {"room_occupied", "humidity_rise"};
  e.Payload = std::move(payload);
  e.SchemaVersion = kEventSchemaVersion;
  return e;
}

}  // namespace

bool isBathroom(const Engine& engine, std::string_view roomID) {
  // Name and id are joined and lower-cased once, so one search covers both.
  std::string text = base::ToLower(engine.RoomName(roomID) + " " + std::string(roomID));
  for (std::string_view word : kBathroomWords)
    if (text.find(word) != std::string::npos) return true;
  // The room's world entities are searched only when no word matched.
  for (const WorldEntity& e : engine.world().Entities(roomID))
    if (e.Category == "shower" || e.Category == "bathtub") return true;
  return false;
}

std::string ShowerDeriver::Name() const { return "possible_shower_session"; }

std::vector<HomeEvent> ShowerDeriver::Observe(const HomeEvent& event, Engine& engine) {
  return check(event.RoomID, engine, event.At);
}

std::vector<HomeEvent> ShowerDeriver::Tick(base::Time now, Engine& engine) {
  std::vector<HomeEvent> out;
  for (const std::string& room : engine.RoomIDs())
    for (HomeEvent& e : check(room, engine, now)) out.push_back(std::move(e));
  return out;
}

std::vector<HomeEvent> ShowerDeriver::check(const std::string& roomID, const Engine& engine, base::Time now) {
  std::lock_guard<std::mutex> g(mu_);
  // Events with no room, and rooms that are not bathrooms, leave rooms_ untouched.
  if (roomID.empty() || !isBathroom(engine, roomID)) return {};
  std::optional<RoomLiveState> state = engine.RoomState(roomID);
  // Without a humidity reading nothing changes, so an active session stays active until humidity
  // returns.
  if (!state || !state->Environment.Humidity) return {};
  const double h = *state->Environment.Humidity;
  std::optional<RoomOccupancyBelief> belief = engine.Occupancy(roomID);
  const bool occupied = belief && OccupiedLike(belief->State);
  showerRoom& r = rooms_[roomID];

  // The first occupied check of a spell sets the baseline, even when that check is the rise
  // itself.
  if (occupied && !r.hasBase) {
    r.baseline = h;
    r.since = belief->Since;
    r.hasBase = true;
  }
  // An empty room with no session forgets its baseline, so the next spell takes a new one.
  if (!occupied && !r.active) {
    r.hasBase = false;
    return {};
  }
  if (!r.active) {
    // A rise of exactly 8 starts a session (55 to 63); once 25 minutes have passed since Since, no
    // session starts in this spell.
    if (!occupied || h - r.baseline < kRise || now.Sub(r.since) > kRiseWithin) return {};
    r.active = true;
    r.started = now;
    r.peak = h;
    double strength = state->Access.OpenDoors > 0 ? kStrengthDoorOpen : kStrength;
    return {showerEvent(kPossibleShowerStarted, roomID, now, strength,
                        {{"baseline", base::Json(r.baseline)}, {"humidity", base::Json(h)}})};
  }
  r.peak = std::max(r.peak, h);
  // Occupied and still more than 3 above the baseline keeps the session. Otherwise it ends, and
  // clearing hasBase makes the next occupied check take a new baseline within the same spell.
  if (occupied && h > r.baseline + kSettled) return {};
  r.active = false;
  r.hasBase = false;
  // Minutes as a fraction: a session started at 5 min and ended at 12 min 30 s gives 7.5.
  double minutes = std::chrono::duration<double, std::ratio<60>>(now.Sub(r.started)).count();
  return {showerEvent(kPossibleShowerEnded, roomID, now, kStrengthEnded,
                      {{"minutes", base::Json(minutes)}, {"peak", base::Json(r.peak)}})};
}

}  // namespace tarvel::live
