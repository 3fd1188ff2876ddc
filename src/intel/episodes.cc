/*
 * Turns live events and periodic ticks into episodes: timed records such as room visits, brief
 * passes, away periods, humidity rises and the guesses derived from them. Event opens a room visit
 * when a room becomes occupied and completes it when the room becomes empty; completeVisit
 * classifies the visit and may derive shower, cooking or quiet-night episodes. Tick promotes
 * pending visits and detects away periods, while HumidityTick follows rises in each room's
 * humidity. Every finished episode goes through Finish, which drops IDs already in seen_, caps
 * done_ at 2000, appends one JSON line to the file of the start's UTC day and calls the finished
 * hook. The constructor reloads those files; Prune drops old episodes and old day files.
 */
#include "intel/episodes.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "intel/model_file.h"
#include "intel/shared.h"
#include "live/occupancy.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Finished episodes kept in memory; the oldest are dropped first.
constexpr std::size_t kMaxDone = 2000;
constexpr std::size_t kMaxEvents = 50;
constexpr std::size_t kMaxEntities = 30;
// 1 << 20, the line limit handed to readLines when reloading day files.
constexpr std::size_t kMaxLine = 1 << 20;
// Visits shorter than this become brief passes; it is also how long a visit stays pending before
// Tick makes it active.
constexpr base::Duration kBriefStay = seconds(45);
// Only visits longer than 16 hours ask the occupancy belief whether its sensors are suspect.
constexpr base::Duration kImplausible = hours(16);
constexpr base::Duration kShowerVisit = minutes(4);
constexpr base::Duration kCookingVisit = minutes(10);
constexpr base::Duration kNightVisit = hours(2);
// A TV session needs at least this much overlap with occupied time in its room to become an
// episode.
constexpr base::Duration kTVOverlap = minutes(10);
constexpr std::size_t kTVLookBack = 50;
constexpr std::size_t kHumidityLookBack = 100;
// Humidity samples older than 15 minutes leave the window in which the low point is sought.
constexpr base::Duration kHumidityWindow = minutes(15);
constexpr base::Duration kHumidityLongest = hours(3);
// A reading at least 8 above the window's minimum starts a humidity rise.
constexpr double kRiseBy = 8;
constexpr double kHumidityNearMin = 1;
// A rise ends once humidity is back within 3 of its base, or after 3 hours.
constexpr double kHumidityNearBase = 3;
// All sensed rooms must have been empty this long before an away period can start.
constexpr base::Duration kAwayAfter = minutes(20);
// The front door counts from 2 minutes before the latest non-entrance room emptied up to 10
// minutes after the latest room emptied.
constexpr base::Duration kDoorBefore = minutes(2);
constexpr base::Duration kDoorAfter = minutes(10);

// Matched as substrings of the lower-cased entity ID; any switch counts whatever its name.
const std::vector<std::string_view> kApplianceWords = {
    "stove", "cooker", "hob",    "oven", "induction", "microwave", "kettle", "hood", "rice",
    "fryer", "电磁炉", "灶",     "烤箱", "微波",      "电饭",      "水壶",   "油烟",
};

// Whole seconds, the fraction dropped.
std::int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }
// Fractional seconds, used for lit time and the lit fraction.
double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

bool listsRoom(const Episode& e, std::string_view room) {
  return std::find(e.Rooms.begin(), e.Rooms.end(), room) != e.Rooms.end();
}

// The UTC midnight of a day file's name, or none for a name that is not a date.
std::optional<base::Time> fileDate(std::string_view stem) {
  // Expects a ten-character name with dashes at positions 4 and 7 and digits elsewhere.
  if (stem.size() != 10 || stem[4] != '-' || stem[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  std::string_view fields[3] = {stem.substr(0, 4), stem.substr(5, 2), stem.substr(8, 2)};
  for (int i = 0; i < 3; i++)
    for (char c : fields[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  base::Time t = base::Time::FromCivil(parts[0], parts[1], parts[2], 0, 0, 0, 0, 0);
  base::Time::Civil c = t.ToCivil();
  if (c.year != parts[0] || c.month != parts[1] || c.day != parts[2]) return std::nullopt;  // 2024-02-30
  return t;
}

// The day files of a directory, by name.
std::vector<std::string> dayFileNames(const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries.ok()) return out;
  for (const base::DirEntry& e : *entries)
    if (e.info.kind == base::FileKind::kFile && e.name.ends_with(".jsonl")) out.push_back(e.name);
  return out;
}

}  // namespace

// An open episode is measured up to now.
base::Duration Episode::Duration(base::Time now) const { return (End ? *End : now).Sub(Start); }

void jsonFields(base::JsonRecord& r, Episode& e) {
  r.Name("intel.Episode")
      .Field("id", e.ID)
      .Field("kind", e.Kind)
      .Field("state", e.State)
      .Field("rooms", e.Rooms, base::kJsonOmitEmpty)
      .Field("start", e.Start)
      .Field("end", e.End, base::kJsonOmitEmpty)
      .Field("entities", e.Entities, base::kJsonOmitEmpty)
      .Field("events", e.Events, base::kJsonOmitEmpty)
      .Field("strength", e.Strength)
      .Field("heuristic", e.Heuristic)
      .Field("reasons", e.Reasons)
      .Field("attrs", e.Attrs, base::kJsonOmitEmpty | base::kJsonGeneric)
      .Field("schemaVersion", e.SchemaVersion);
}

// Hashes the kind, the comma-joined rooms and the nanosecond UTC start, so the same three always
// give the same ID; Finish relies on this to drop repeats.
std::string episodeID(std::string_view kind, const std::vector<std::string>& rooms, base::Time start) {
  std::string joined;
  for (std::size_t i = 0; i < rooms.size(); i++) {
    if (i > 0) joined += ',';
    joined += rooms[i];
  }
  // Formatting in UTC keeps the ID independent of the zone offset carried by start.
  return hashID({std::string(kind), joined, base::FormatRFC3339Nano(start.UTC())});
}

EpisodeTracker::EpisodeTracker(std::string dir, const LiveEngine& live, const HomeZone& zone, EpisodeHooks hooks, base::Logger log)
    : dir_(std::move(dir)), live_(live), zone_(zone), hooks_(std::move(hooks)), log_(std::move(log)) {
  // Loading before any event fills seen_, so an episode that is re-derived after a restart is not
  // stored or written a second time.
  load();
}

void EpisodeTracker::load() {
  if (dir_.empty()) return;
  for (const std::string& name : dayFileNames(dir_)) {
    readLines(base::JoinPath(dir_, name), kMaxLine, [&](std::string_view line) {
      Episode e;
      // Lines that fail to decode are skipped silently; lines with an empty or already seen ID are
      // skipped as well, so a duplicate counts once.
      if (!base::DecodeJson(line, e, {.strict = false, .first_value_only = false}).ok()) return;
      if (e.ID.empty() || seen_.contains(e.ID)) return;
      seen_[e.ID] = e.Start;
      done_.push_back(std::move(e));
    });
  }
  while (done_.size() > kMaxDone) done_.pop_front();
}

std::string EpisodeTracker::dayFile(base::Time start) const {
  // Chosen by the start's UTC date, so an episode that crosses midnight is written to the file of
  // the day it started.
  return base::JoinPath(dir_, dateText(start.UTC()) + ".jsonl");
}

Episode EpisodeTracker::newEpisode(std::string_view kind, std::vector<std::string> rooms, base::Time start,
                             std::vector<std::string> reasons) const {
  Episode e;
  e.ID = episodeID(kind, rooms, start);
  e.Kind = std::string(kind);
  e.State = std::string(kPending);
  e.Rooms = std::move(rooms);
  e.Start = start;
  e.Heuristic = true;
  e.Reasons = std::move(reasons);
  return e;
}

void EpisodeTracker::note(Episode& ep, const live::HomeEvent& ev) const {
  // Past 50 events or 30 distinct entities, further ones are dropped without notice.
  if (ep.Events.size() < kMaxEvents) ep.Events.push_back(ev.ID);
  for (const std::string& id : ev.EntityIDs)
    if (ep.Entities.size() < kMaxEntities && std::find(ep.Entities.begin(), ep.Entities.end(), id) == ep.Entities.end())
      ep.Entities.push_back(id);
}

bool EpisodeTracker::lightsOn(std::string_view room) const {
  std::optional<live::RoomLiveState> st = live_.RoomState(room);
  // True when any light in the room is on.
  return st && st->Lighting.On > 0;
}

void EpisodeTracker::openVisit(const std::string& room, Episode ep, base::Time lightOn) {
  Visit v;
  v.ep = std::move(ep);
  v.lightOn = lightOn;
  // Replaces any visit already open for the room; callers check visits_ before calling.
  visits_[room] = std::move(v);
}

void EpisodeTracker::Event(const live::HomeEvent& ev) {
  const std::string& room = ev.RoomID;
  if (ev.Type == live::kDoorOpened) {
    // Only door openings in an entrance room are recorded, and only the latest time is kept.
    if (hooks_.roomKind(room) == kEntrance) frontDoor_ = ev.At;
    return;
  }
  if (ev.Type == live::kRoomBecameOccupied) {
    if (room.empty()) return;
    // The entry hook fires on every occupied event, even when a visit is already open.
    hooks_.entry(room, ev.At);
    if (!visits_.contains(room)) {
      Episode ep = newEpisode(kRoomVisit, {room}, ev.At, {"room_occupied"});
      note(ep, ev);
      // lightOn is the visit's start when lights are already on, otherwise zero, meaning unlit.
      openVisit(room, std::move(ep), lightsOn(room) ? ev.At : base::Time());
    }
    // Any room becoming occupied ends an open away period.
    if (away_) closeAway(ev.At, "room_occupied:" + room);
    return;
  }
  auto visit = visits_.find(room);
  if (ev.Type == live::kRoomBecameEmpty) {
    if (visit == visits_.end()) return;
    note(visit->second.ep, ev);
    completeVisit(room, ev.At);
    return;
  }
  if (ev.Type == live::kDeviceStateChanged) {
    auto on = ev.Payload.find("on");
    // Events without a boolean "on" in their payload are ignored.
    if (on == ev.Payload.end() || !on->second.is_bool()) return;
    bool isOn = on->second.bool_value();
    for (const std::string& entity : ev.EntityIDs) {
      std::string_view domain = domainOf(entity);
      if (domain == "media_player") {
        if (isOn) {
          // Keyed by entity; a second on event overwrites the session's start.
          tv_[entity] = TVSession{room, ev.At};
        } else if (auto s = tv_.find(entity); s != tv_.end()) {
          TVSession session = std::move(s->second);
          tv_.erase(s);
          tvSessionEnded(entity, session, ev.At);
        }
        continue;
      }
      // Other entities matter only when they turn on in a kitchen.
      if (!isOn || hooks_.roomKind(room) != kKitchen) continue;
      std::string lower = base::ToLower(entity);
      bool appliance = domain == "switch" || std::any_of(kApplianceWords.begin(), kApplianceWords.end(), [&](auto w) {
                         return lower.find(w) != std::string::npos;
                       });
      // The visit may have ended with an earlier entity of this event.
      visit = visits_.find(room);
      if (appliance && visit != visits_.end()) {
        visit->second.appliances = true;
        note(visit->second.ep, ev);
      }
    }
    return;
  }
  if (ev.Type == live::kLightTurnedOn) {
    // Only the first light-on while unlit starts the lit clock.
    if (visit != visits_.end() && visit->second.lightOn.IsZero()) visit->second.lightOn = ev.At;
    return;
  }
  if (ev.Type == live::kLightTurnedOff) {
    // The lit clock stops only when no light in the room remains on, so one lamp going off among
    // several changes nothing.
    if (visit == visits_.end() || visit->second.lightOn.IsZero() || lightsOn(room)) return;
    visit->second.lightSec += secondsOf(ev.At.Sub(visit->second.lightOn));
    visit->second.lightOn = base::Time();
  }
}

void EpisodeTracker::completeVisit(const std::string& room, base::Time end) {
  auto it = visits_.find(room);
  // Precondition: an open visit for room; both callers check this first.
  Visit v = std::move(it->second);
  visits_.erase(it);
  Episode ep = std::move(v.ep);
  ep.End = end;
  base::Duration dur = end.Sub(ep.Start);
  // Time still lit when the visit ends is added.
  if (!v.lightOn.IsZero()) v.lightSec += secondsOf(end.Sub(v.lightOn));
  ep.Attrs["durationSec"] = base::Json(wholeSeconds(dur));
  ep.State = std::string(kCompleted);
  // A 30-second visit becomes a brief pass with strength 0.5 and a new ID computed under its new
  // kind.
  if (dur < kBriefStay) {
    ep.Kind = std::string(kBriefPass);
    ep.Strength = 0.5;
    ep.ID = episodeID(kBriefPass, ep.Rooms, ep.Start);
    ep.Reasons.push_back("short_stay");
  } else {
    std::optional<live::RoomOccupancyBelief> belief;
    // Only visits over 16 hours query the belief; a non-empty Suspect invalidates the visit with
    // strength 0.
    if (dur > kImplausible) belief = live_.Occupancy(room);
    if (belief && !belief->Suspect.empty()) {
      ep.State = std::string(kInvalidated);
      ep.Strength = 0;
      ep.Reasons.push_back("sensor_suspect");
      hooks_.invalidated();
    } else {
      ep.Strength = 0.8;
    }
  }
  Finish(ep);
  // Derivations run only for a completed room visit, so brief passes and invalidated visits derive
  // nothing.
  if (ep.Kind != kRoomVisit || ep.State != kCompleted) return;

  std::string kind = hooks_.roomKind(room);
  auto derived = [&](std::string_view k, double strength, std::vector<std::string> reasons) {
    Episode d = newEpisode(k, {room}, ep.Start, std::move(reasons));
    d.End = end;
    d.State = std::string(kCompleted);
    d.Strength = strength;
    // Derived episodes share the visit's start and end and point back to its ID; their IDs differ
    // because the kind differs.
    d.Attrs["visit"] = base::Json(ep.ID);
    return d;
  };
  // A shower needs a bathroom, at least 4 minutes, and a humidity rise that started between 2
  // minutes before the visit and its end.
  if (kind == kBathroom && dur >= kShowerVisit) {
    if (std::optional<Episode> hum = HumidityRiseDuring(room, ep.Start, end)) {
      Episode d = derived(kPossibleShower, 0.7, {"bathroom_visit", "humidity_rise", "duration"});
      auto rise = hum->Attrs.find("rise");
      d.Attrs["humidityRise"] = rise == hum->Attrs.end() ? base::Json() : rise->second;
      d.Attrs["humidityEpisode"] = base::Json(hum->ID);
      d.Entities = ep.Entities;
      Finish(std::move(d));
    }
  } else if (kind == kKitchen && dur >= kCookingVisit) {
    std::vector<std::string> reasons = {"kitchen_visit", "duration"};
    if (v.appliances) reasons.push_back("kitchen_appliance_on");
    // Strength 0.7 when an appliance turned on during the visit, 0.4 without.
    Finish(derived(kPossibleCooking, v.appliances ? 0.7 : 0.4, std::move(reasons)));
  } else if (kind == kBedroom && dur >= kNightVisit) {
    // The start hour in the home's zone must be 20 to 23 or 0 to 3.
    int hour = zone_.In(ep.Start).ToCivil().hour;
    // Example: a 3-hour visit lit for 30 minutes gives 1800 / 10800 ≈ 0.17, under 0.2, so it is a
    // quiet night.
    double lit = v.lightSec / secondsOf(dur);
    if ((hour >= 20 || hour <= 3) && lit < 0.2) {
      Episode d = derived(kQuietNight, 0.6, {"bedroom_long_stay", "night_hours", "lights_mostly_off"});
      d.Attrs["litFraction"] = base::Json(round2(lit));
      Finish(std::move(d));
    }
  }
}

bool EpisodeTracker::Finish(Episode e) {
  // A repeated ID is dropped and false is returned, with nothing stored, written or hooked.
  if (seen_.contains(e.ID)) return false;
  seen_[e.ID] = e.Start;
  e.SchemaVersion = 1;
  done_.push_back(e);
  while (done_.size() > kMaxDone) done_.pop_front();
  if (!dir_.empty()) {
    // An encoding failure is only logged; the episode stays in memory.
    if (base::Result<std::string> line = base::ToJson(e); line.ok())
      appendLine(dayFile(e.Start), *line, log_);
    else
      log_.Error("episode not encoded", {{"id", e.ID}, {"err", line.error()}});
  }
  hooks_.finished(done_.back());
  return true;
}

void EpisodeTracker::tvSessionEnded(const std::string& entity, const TVSession& tv, base::Time end) {
  base::Duration overlap{0};
  if (auto v = visits_.find(tv.room); v != visits_.end()) {
    // With the visit still open, the overlap runs from the later of the visit's and the TV's start
    // to the TV's end.
    overlap = end.Sub(std::max(v->second.ep.Start, tv.start));
  } else {
    std::size_t looked = 0;
    // Otherwise overlaps with finished visits of the room are summed; the 50-episode limit counts
    // every episode scanned, not only visits.
    for (auto it = done_.rbegin(); it != done_.rend() && looked < kTVLookBack; ++it, ++looked) {
      if (it->Kind != kRoomVisit || !it->End || !listsRoom(*it, tv.room)) continue;
      base::Time from = std::max(it->Start, tv.start), to = std::min(*it->End, end);
      if (from < to) overlap += to.Sub(from);
    }
  }
  // Example: TV on from 20:00 to 20:30 and a finished visit from 20:15 to 20:40 overlap for 15
  // minutes, enough for an episode.
  if (overlap < kTVOverlap) return;
  Episode ep = newEpisode(kTVOnWhileOccupied, {tv.room}, tv.start, {"tv_on", "room_likely_occupied"});
  ep.End = end;
  ep.State = std::string(kCompleted);
  ep.Strength = 0.6;
  ep.Entities = {entity};
  ep.Attrs["occupiedOverlapSec"] = base::Json(wholeSeconds(overlap));
  ep.Attrs["note"] = base::Json(std::string(kTVNote));
  Finish(std::move(ep));
}

void EpisodeTracker::Tick(base::Time now) {
  // Pending visits become active once 45 seconds old.
  for (auto& [room, v] : visits_)
    if (v.ep.State == kPending && now.Sub(v.ep.Start) >= kBriefStay) v.ep.State = std::string(kActive);

  int sensed = 0;
  int empty = 0;
  base::Time latestEmpty, latestNonEntrance;
  std::vector<live::RoomOccupancyBelief> notEmpty;
  for (live::RoomOccupancyBelief& b : live_.Occupancies()) {
    // Rooms of unknown occupancy are ignored; sensed counts every other room.
    if (b.State == live::kOccupancyUnknown) continue;
    sensed++;
    if (!live::EmptyLike(b.State)) {
      notEmpty.push_back(std::move(b));
      continue;
    }
    empty++;
    const std::optional<live::Transition>& t = b.LastTransition;
    // The emptying time is the last transition's time when that transition left a non-empty state,
    // and the belief's Since otherwise.
    base::Time since = t && !t->At.IsZero() && !live::EmptyLike(t->From) ? t->At : b.Since;
    latestEmpty = std::max(latestEmpty, since);
    if (hooks_.roomKind(b.RoomID) != kEntrance) latestNonEntrance = std::max(latestNonEntrance, since);
  }
  bool door = !frontDoor_.IsZero() && frontDoor_ >= latestNonEntrance.Add(-kDoorBefore) &&
              frontDoor_ <= latestEmpty.Add(kDoorAfter);
  // Also true when no room is sensed; the sensed > 0 test below keeps that case from starting an
  // away period.
  bool allEmpty = empty == sensed;
  if (door && !allEmpty) {
    // Somebody left through an entrance whose sensor still reads occupied.
    bool entrancesOnly = std::all_of(notEmpty.begin(), notEmpty.end(), [&](const live::RoomOccupancyBelief& b) {
      return b.State == live::kLikelyOccupied && hooks_.roomKind(b.RoomID) == kEntrance;
    });
    if (entrancesOnly) {
      allEmpty = true;
      latestEmpty = frontDoor_;
    }
  }
  // An away period starts at most once while open, 20 minutes after the latest emptying, and only
  // with a door opening or an away or vacation mode.
  if (!away_ && sensed > 0 && allEmpty && !latestEmpty.IsZero() && now.Sub(latestEmpty) >= kAwayAfter) {
    std::string mode = live_.HomeMode();
    bool awayMode = mode == "away" || mode == "vacation";
    if (door || awayMode) {
      // It starts at the door opening when there was one, otherwise at the latest emptying.
      Episode ep = newEpisode(kAway, {}, door ? frontDoor_ : latestEmpty, {"all_sensed_rooms_empty"});
      ep.State = std::string(kActive);
      ep.Strength = 0.6;
      if (door) {
        ep.Reasons.push_back("front_door_opened");
        ep.Strength = 0.7;
      }
      if (awayMode) {
        // Strength is 0.6, or 0.7 with the door; an away or vacation mode sets 0.9 either way.
        ep.Strength = 0.9;
        ep.Reasons.push_back("mode_" + mode);
      }
      ep.Attrs["sensedRooms"] = base::Json(sensed);
      away_ = std::move(ep);
    }
  }
  // Any sensed room that is not empty ends the period at this tick's time.
  if (away_ && !allEmpty) closeAway(now, "room_occupied");
}

void EpisodeTracker::closeAway(base::Time at, const std::string& cause) {
  // Precondition: an away period is open; both callers check away_ first.
  Episode ep = std::move(*away_);
  away_.reset();
  ep.End = at;
  ep.State = std::string(kCompleted);
  ep.Reasons.push_back("ended_by_" + cause);
  Finish(std::move(ep));
}

void EpisodeTracker::HumidityTick(base::Time now) {
  for (const live::RoomLiveState& st : live_.RoomStates()) {
    if (!st.Environment.Humidity || st.Freshness != "live") continue;
    double value = *st.Environment.Humidity;
    HumState& h = hum_[st.RoomID];
    h.samples.push_back({now, value});
    while (!h.samples.empty() && now.Sub(h.samples.front().at) > kHumidityWindow) h.samples.erase(h.samples.begin());
    if (h.active) {
      h.peak = std::max(h.peak, value);
      auto setAttrs = [&](Episode& e) {
        e.Attrs["baseline"] = base::Json(round2(h.base));
        e.Attrs["peak"] = base::Json(round2(h.peak));
        e.Attrs["rise"] = base::Json(round2(h.peak - h.base));
      };
      // Ends when humidity falls within 3 of the base or 3 hours after the start; otherwise the
      // attributes are refreshed so queries of open episodes see the current peak.
      if (value <= h.base + kHumidityNearBase || now.Sub(h.active->Start) > kHumidityLongest) {
        Episode ep = std::move(*h.active);
        h.active.reset();
        ep.End = now;
        ep.State = std::string(kCompleted);
        setAttrs(ep);
        Finish(std::move(ep));
      } else {
        setAttrs(*h.active);
      }
      continue;
    }
    // The earliest sample of the minimum, then the latest sample still near it.
    const HumSample* low = &h.samples.front();
    for (const HumSample& s : h.samples)
      if (s.value < low->value) low = &s;
    // Example: with a window minimum of 55, a reading of 63 or more starts a rise.
    if (value < low->value + kRiseBy) continue;
    base::Time start = low->at;
    for (const HumSample& s : h.samples)
      if (s.value <= low->value + kHumidityNearMin) start = s.at;
    Episode ep = newEpisode(kHumidityRise, {st.RoomID}, start, {"humidity_rise"});
    ep.State = std::string(kActive);
    ep.Strength = 0.9;
    ep.Heuristic = false;
    // The minimum becomes the base that later decides when the rise has ended.
    h.base = low->value;
    h.peak = value;
    h.active = std::move(ep);
  }
}

void EpisodeTracker::Resume(base::Time now) {
  for (const live::RoomOccupancyBelief& b : live_.Occupancies()) {
    // After a restart, each occupied room without a visit gets one that starts at its belief's
    // Since; lit time then counts only from the next light-on event.
    if (!live::OccupiedLike(b.State) || b.Since.IsZero() || visits_.contains(b.RoomID)) continue;
    Episode ep = newEpisode(kRoomVisit, {b.RoomID}, b.Since, {"resumed_after_restart"});
    if (now.Sub(b.Since) >= kBriefStay) ep.State = std::string(kActive);
    openVisit(b.RoomID, std::move(ep), base::Time());
  }
}

void EpisodeTracker::Prune(base::Time cutoff) {
  // Keeps only episodes that start after cutoff; seen_ drops only IDs whose start is before
  // cutoff.
  std::erase_if(done_, [&](const Episode& e) { return !(e.Start > cutoff); });
  std::erase_if(seen_, [&](const auto& kv) { return kv.second < cutoff; });
  if (dir_.empty()) return;
  for (const std::string& name : dayFileNames(dir_)) {
    // Strips the six characters of ".jsonl"; files whose names are not dates are never removed.
    std::optional<base::Time> day = fileDate(std::string_view(name).substr(0, name.size() - 6));
    // A day file is removed only when its whole UTC day ends before cutoff; removal errors are
    // ignored.
    if (day && day->Add(hours(24)) < cutoff) (void)base::RemoveAll(base::JoinPath(dir_, name));
  }
}

std::vector<Episode> EpisodeTracker::Query(const EpisodeQuery& q) const {
  // A zero or negative limit means 100.
  std::size_t limit = q.Limit <= 0 ? 100 : static_cast<std::size_t>(q.Limit);
  auto pass = [&](const Episode& e) {
    return (q.Room.empty() || listsRoom(e, q.Room)) && (q.Kind.empty() || e.Kind == q.Kind) &&
           (q.From.IsZero() || e.Start >= q.From) && (q.To.IsZero() || e.Start < q.To);
  };
  std::vector<Episode> out;
  // Open episodes come first, newest start first, then finished ones, newest first; the final
  // resize can cut finished ones when many are open.
  if (q.IncludeActive) {
    std::vector<const Episode*> open = OpenVisits();
    if (away_) open.push_back(&*away_);
    for (const auto& [room, h] : hum_)
      if (h.active) open.push_back(&*h.active);
    std::stable_sort(open.begin(), open.end(), [](const Episode* a, const Episode* b) { return a->Start > b->Start; });
    for (const Episode* e : open)
      if (pass(*e)) out.push_back(*e);
  }
  for (auto it = done_.rbegin(); it != done_.rend() && out.size() < limit; ++it)
    if (pass(*it)) out.push_back(*it);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<Episode> EpisodeTracker::HumidityRiseDuring(std::string_view room, base::Time start, base::Time end) const {
  // A humidity rise that began up to 2 minutes before the visit still matches.
  base::Time from = start.Add(-minutes(2));
  auto within = [&](base::Time t) { return t >= from && t <= end; };
  // The room's open rise is preferred; otherwise the 100 newest finished episodes are searched.
  if (auto h = hum_.find(std::string(room)); h != hum_.end() && h->second.active && within(h->second.active->Start))
    return *h->second.active;
  std::size_t looked = 0;
  for (auto it = done_.rbegin(); it != done_.rend() && looked < kHumidityLookBack; ++it, ++looked)
    if (it->Kind == kHumidityRise && listsRoom(*it, room) && within(it->Start)) return *it;
  return std::nullopt;
}

std::vector<const Episode*> EpisodeTracker::OpenVisits() const {
  std::vector<const Episode*> out;
  // The pointers stay valid only until visits_ next changes.
  for (const auto& [room, v] : visits_) out.push_back(&v.ep);
  return out;
}

}  // namespace tarvel::intel
