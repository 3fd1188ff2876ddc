/*
 * Keeps the home's anomaly list: the constructor loads the saved document, event() records recent
 * change times per entity, and tick() rebuilds the set of conditions found now. Each tick gathers
 * anomalies through a Tick that updates or adds entries in doc_.Active and remembers every id it
 * saw. Active entries not seen this tick are moved to doc_.Resolved, and the file is rewritten.
 * The since_ marks, shared across ticks through held(), measure how long a condition has lasted.
 * list() orders the document for display.
 */
#include "intel/anomalies.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "intel/shared.h"
#include "live/occupancy.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Used both when event() records change times and when tick() prunes them, so the oscillation
// text's "10 minutes" depends on it.
constexpr base::Duration kChangeWindow = minutes(10);
constexpr base::Duration kUnavailableAfter = minutes(30);
constexpr base::Duration kOccupiedTooLong = hours(16);
constexpr base::Duration kHumidHold = hours(2);
constexpr base::Duration kTempHold = hours(1);
constexpr base::Duration kLitHold = hours(3);
constexpr base::Duration kResolveHold = minutes(30);
constexpr base::Duration kOverrideRecent = hours(24 * 7);
// Resolved is trimmed from the front to this many, so the oldest go first.
constexpr std::size_t kMaxResolved = 200;
// Eight or more changes of one entity inside kChangeWindow count as oscillating.
constexpr int kOscillationChanges = 8;
constexpr double kBatteryLimit = 20;
constexpr double kHumidLimit = 75;

// A binary_sensor of these classes reading "on" is a critical alarm; an unavailable entity of
// these classes makes its device's anomaly "important".
constexpr std::string_view kSafetyClasses[] = {"smoke", "moisture", "gas", "carbon_monoxide"};
// Platforms whose unavailable entities are never reported as offline devices.
constexpr std::string_view kIgnoredIntegrations[] = {
    "mobile_app", "template",  "integration", "derivative", "statistics",   "utility_meter", "min_max",
    "filter",     "group",     "threshold",   "trend",      "command_line", "history_stats"};
constexpr std::string_view kWatchedDomains[] = {"binary_sensor", "sensor", "cover",       "lock",
                                                "light",         "switch", "climate",     "media_player"};
constexpr std::string_view kChangeEvents[] = {"DOOR_OPENED",       "DOOR_CLOSED",      "LIGHT_TURNED_ON",
                                              "LIGHT_TURNED_OFF",  "PRESENCE_DETECTED", "PRESENCE_CLEARED",
                                              "DEVICE_STATE_CHANGED"};

// Linear search over a small fixed table of names.
template <std::size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// A decimal number, the whole text.
std::optional<double> parseNumber(std::string_view s) {
  // std::from_chars rejects a leading '+', so it is stripped first; text with anything after the
  // number fails, e.g. "15%" or "12 " give nullopt, while "+12.5" gives 12.5.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Fractional results, e.g. 90 seconds gives 1.5 minutes.
double minutesOf(base::Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }
double hoursOf(base::Duration d) { return std::chrono::duration<double, std::ratio<3600>>(d).count(); }

bool occupiedLike(std::string_view s) { return s == live::kOccupied || s == live::kLikelyOccupied; }

}  // namespace

void jsonFields(base::JsonRecord& r, HomeAnomaly& a) {
  r.Name("intel.HomeAnomaly")
      .Field("id", a.ID)
      .Field("kind", a.Kind)
      .Field("severity", a.Severity)
      .Field("subject", a.Subject)
      .Field("room", a.Room, base::kJsonOmitEmpty)
      .Field("since", a.Since)
      .Field("lastSeen", a.LastSeen)
      .Field("state", a.State)
      .Field("resolvedAt", a.ResolvedAt, base::kJsonOmitEmpty)
      .Field("expected", a.Expected)
      .Field("observed", a.Observed)
      .Field("evidence", a.Evidence, base::kJsonOmitEmpty)
      .Field("params", a.Params, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, AnomalyDoc& d) {
  r.Name("intel.anDoc").Field("schemaVersion", d.SchemaVersion).Field("active", d.Active).Field("resolved", d.Resolved);
}

// Drives list()'s ordering; an unknown word ranks 0, below "info".
int severityRank(std::string_view s) {
  if (s == "info") return 1;
  if (s == "notice") return 2;
  if (s == "important") return 3;
  if (s == "critical") return 4;
  return 0;
}

// With no readable document doc_ stays default; a document that fails to bind is passed to
// refuseDoc and doc_ also stays default.
AnomalyModel::AnomalyModel(std::string path, base::Logger log) : log_(log), file_(std::move(path), std::move(log)) {
  std::optional<base::Json> j = readDoc(file_, "active", base::JsonKind::kObject, log_);
  if (!j) return;
  AnomalyDoc doc;
  if (!base::JsonDecoder().Bind(*j, doc).ok()) {
    refuseDoc(file_, log_);
    return;
  }
  doc_ = std::move(doc);
}

void AnomalyModel::event(const live::HomeEvent& ev) {
  // Other event types leave changes_ untouched.
  if (!oneOf(kChangeEvents, ev.Type)) return;
  for (const std::string& e : ev.EntityIDs) {
    // operator[] creates the entity's list on first use; pruning is against this event's time, so
    // with changes at 0, 5 and 11 minutes the 0 is dropped (11 > 10) and 5 is kept.
    std::vector<base::Time>& times = changes_[e];
    times.push_back(ev.At);
    std::erase_if(times, [&](const base::Time& t) { return ev.At.Sub(t) > kChangeWindow; });
  }
}

// Returns zero on the first tick that holds and on any tick that does not; a break erases the
// mark, so counting starts over. Holding from 10:00 on, the tick at 12:00 gets 2 hours.
base::Duration AnomalyModel::held(const std::string& mark, base::Time now, bool holds) {
  if (!holds) {
    since_.erase(mark);
    return base::Duration(0);
  }
  auto [it, made] = since_.try_emplace(mark, now);
  return made ? base::Duration(0) : now.Sub(it->second);
}

// One tick's raising: the ids seen and the count of new ones.
struct AnomalyModel::Tick {
  // Refers to doc_, so raising writes straight into the model's document.
  AnomalyDoc& doc;
  base::Time now;
  // Every id raised this tick, new or already active; the resolving step keeps these.
  std::set<std::string> seen;
  int raised = 0;

  // An already active anomaly keeps its Since, Kind, Subject and Expected and only refreshes
  // LastSeen, the observation, evidence, params and severity; only new ones count in raised.
  void raise(HomeAnomaly a) {
    seen.insert(a.ID);
    auto it = doc.Active.find(a.ID);
    if (it != doc.Active.end()) {
      HomeAnomaly& old = it->second;
      old.LastSeen = now;
      old.Observed = std::move(a.Observed);
      old.Evidence = std::move(a.Evidence);
      old.Params = std::move(a.Params);
      old.Severity = std::move(a.Severity);
      return;
    }
    a.State = "active";
    a.LastSeen = now;
    // Checks that set Since themselves (alarms, offline devices, occupancy) keep it; the rest
    // start now.
    if (a.Since.IsZero()) a.Since = now;
    // The id is copied out before a is moved into the map.
    std::string id = a.ID;
    doc.Active.emplace(std::move(id), std::move(a));
    raised++;
  }
};

namespace {

HomeAnomaly anomaly(std::string_view kind, std::string_view severity, std::string subject, std::string room,
                    std::string id) {
  HomeAnomaly a;
  a.Kind = std::string(kind);
  a.Severity = std::string(severity);
  a.Subject = std::move(subject);
  a.Room = std::move(room);
  a.ID = std::move(id);
  return a;
}

// One device with unavailable entities.
struct Offline {
  // One record per device: the first entity met, the earliest last_changed among its entities,
  // their count, and whether any is a safety class.
  std::string device;
  std::string first;
  base::Time since;
  int n = 0;
  bool important = false;
};

}  // namespace

int AnomalyModel::tick(const LiveEngine& live, const AnomalyInputs& in, base::Time now) {
  Tick t{doc_, now, {}, 0};

  // Raw states.
  std::vector<Offline> offline;
  for (const ha::State& st : live.RawStates()) {
    std::string_view domain = domainOf(st.entity_id);
    if (!oneOf(kWatchedDomains, domain)) continue;
    const std::string& cls = st.attributes["device_class"].string_value();
    std::string room = live.RoomOf(st.entity_id);
    bool safety = oneOf(kSafetyClasses, cls);
    // The continue skips the unavailable and battery checks for an alarming sensor.
    if (domain == "binary_sensor" && safety && st.state == "on") {
      HomeAnomaly a = anomaly("safety_alarm", "critical", st.entity_id, room, hashID({"safety", st.entity_id}));
      a.Since = st.last_changed;
      a.Expected = "the " + cls + " sensor clear";
      a.Observed = "alarming";
      a.Evidence = {st.entity_id};
      t.raise(std::move(a));
      continue;
    }
    // An entity counts only after 30 minutes unavailable with a known change time; entities
    // without a device are grouped under their own id.
    if (st.state == "unavailable" && !st.last_changed.IsZero() && now.Sub(st.last_changed) >= kUnavailableAfter &&
        !oneOf(kIgnoredIntegrations, live.PlatformOf(st.entity_id))) {
      std::string device = live.DeviceOf(st.entity_id);
      if (device.empty()) device = st.entity_id;
      auto it = std::find_if(offline.begin(), offline.end(), [&](const Offline& o) { return o.device == device; });
      if (it == offline.end()) {
        offline.push_back(Offline{device, st.entity_id, st.last_changed});
        // Points at the record just appended.
        it = offline.end() - 1;
      }
      it->n++;
      if (st.last_changed < it->since) it->since = st.last_changed;
      if (safety) it->important = true;
    }
    // A state of "15" gives 15 < 20 and raises; "unknown" does not parse and raises nothing.
    if (cls == "battery" && domain == "sensor")
      if (std::optional<double> v = parseNumber(st.state); v && *v < kBatteryLimit) {
        HomeAnomaly a = anomaly("battery_low", "notice", st.entity_id, room, hashID({"battery", st.entity_id}));
        a.Expected = fmt::format("above {:.0f}%", kBatteryLimit);
        a.Observed = fmt::format("{:.0f}%", *v);
        a.Params = {{"limit", kBatteryLimit}, {"value", *v}};
        a.Evidence = {st.entity_id};
        t.raise(std::move(a));
      }
  }
  // The id hashes the device, so several unavailable entities of one device make a single anomaly
  // with entities set to their count.
  for (const Offline& o : offline) {
    base::Duration gone = now.Sub(o.since);
    HomeAnomaly a = anomaly("device_unavailable", o.important ? "important" : "notice", o.first, live.RoomOf(o.first),
                            hashID({"unavailable", o.device}));
    a.Since = o.since;
    a.Expected = "reporting";
    a.Observed = "unavailable for " + durationText(gone, minutes(1));
    a.Params = {{"minutes", minutesOf(gone)}, {"entities", static_cast<double>(o.n)}};
    a.Evidence = {o.first};
    t.raise(std::move(a));
  }

  // Occupancy.
  for (const live::RoomOccupancyBelief& b : live.Occupancies()) {
    for (const std::string& e : b.Suspect) {
      HomeAnomaly a = anomaly("sensor_suspect", "notice", e, b.RoomID, hashID({"suspect", e}));
      a.Expected = "a presence sensor that changes as people come and go";
      a.Observed = "reads occupied for very long, or keeps re-triggering";
      a.Evidence = {e};
      t.raise(std::move(a));
    }
    bool occupied = occupiedLike(b.State);
    // held is called every tick so the mark clears as soon as the room is not occupied; either the
    // belief's own span or this mark reaching 16 hours raises the anomaly.
    base::Duration h = held("occ:" + b.RoomID, now, occupied);
    base::Duration span = now.Sub(b.Since);
    if (occupied && (span >= kOccupiedTooLong || h >= kOccupiedTooLong)) {
      HomeAnomaly a = anomaly("occupancy_implausible", "notice", b.RoomID, b.RoomID, hashID({"implausible", b.RoomID}));
      a.Since = b.Since;
      a.Expected = "occupancy that ends now and then";
      a.Observed = "occupied for " + durationText(span, hours(1)) + " without a break — check the sensor first";
      a.Params = {{"hours", hoursOf(span)}};
      a.Evidence = {"belief:" + b.State};
      t.raise(std::move(a));
    }
  }

  // Oscillation.
  for (auto it = changes_.begin(); it != changes_.end();) {
    // Pruning here, relative to now, also ages out entities that had no event since.
    std::erase_if(it->second, [&](const base::Time& c) { return now.Sub(c) > kChangeWindow; });
    int n = static_cast<int>(it->second.size());
    if (n >= kOscillationChanges) {
      HomeAnomaly a = anomaly("state_oscillating", "notice", it->first, live.RoomOf(it->first),
                              hashID({"oscillating", it->first}));
      a.Expected = "a few changes an hour";
      a.Observed = fmt::format("{} changes in 10 minutes", n);
      a.Params = {{"changes", static_cast<double>(n)}};
      a.Evidence = {it->first};
      t.raise(std::move(a));
    }
    // Entities with no recent change are dropped from changes_.
    it = it->second.empty() ? changes_.erase(it) : std::next(it);
  }

  // Room environment.
  for (const live::RoomLiveState& s : live.RoomStates()) {
    // Rooms that are not live are skipped entirely, so their hum, temp and lit marks are neither
    // advanced nor cleared.
    if (s.Freshness != "live") continue;
    const std::string& room = s.RoomID;
    if (std::optional<double> hum = s.Environment.Humidity) {
      double limit = kHumidLimit;
      if (in.env != nullptr)
        if (std::optional<Baseline> b = in.env->baseline(room, kHumidity, now)) limit = std::max(limit, b->P90 + 10);
      base::Duration h = held("hum:" + room, now, *hum > limit);
      if (*hum > limit && h >= kHumidHold) {
        HomeAnomaly a = anomaly("humidity_high", "notice", room, room, hashID({"humidity", room}));
        a.Expected = fmt::format("below {:.0f}% (this room's usual range)", limit);
        a.Observed = fmt::format("{:.0f}% for {}", *hum, durationText(h, minutes(1)));
        a.Params = {{"value", *hum}, {"limit", limit}, {"minutes", minutesOf(h)}};
        t.raise(std::move(a));
      }
    }
    if (std::optional<double> temp = s.Environment.Temperature; temp && in.env != nullptr)
      if (std::optional<Baseline> b = in.env->baseline(room, kTemperature, now)) {
        // Six degrees either side of the median, e.g. median 21 and 27.5 reads as off; without a
        // reading or baseline the temp mark is not touched.
        bool off = std::abs(*temp - b->Median) >= 6;
        base::Duration h = held("temp:" + room, now, off);
        if (off && h >= kTempHold) {
          HomeAnomaly a = anomaly("temperature_unusual", "notice", room, room, hashID({"temperature", room}));
          a.Expected = fmt::format("around {:.1f}°C (median of the last 7 days)", b->Median);
          a.Observed = fmt::format("{:.1f}°C for {}", *temp, durationText(h, minutes(1)));
          a.Params = {{"value", *temp}, {"median", b->Median}, {"minutes", minutesOf(h)}};
          t.raise(std::move(a));
        }
      }
    std::optional<live::RoomOccupancyBelief> belief = live.Occupancy(room);
    // Needs at least one light on and a belief of empty or likely empty; a room with no belief
    // never counts as lit.
    bool lit = s.Lighting.On > 0 && belief && (belief->State == live::kEmpty || belief->State == live::kLikelyEmpty);
    base::Duration h = held("lit:" + room, now, lit);
    if (lit && h >= kLitHold) {
      HomeAnomaly a = anomaly("light_left_on", "info", room, room, hashID({"lit", room}));
      a.Expected = "lights off in an empty room";
      a.Observed = fmt::format("{} light(s) on for {} while the room is likely empty", s.Lighting.On,
                               durationText(h, minutes(1)));
      a.Params = {{"lights", static_cast<double>(s.Lighting.On)}, {"minutes", minutesOf(h)}};
      t.raise(std::move(a));
    }
  }

  // Automation outcomes.
  if (in.outcomes != nullptr) {
    for (const Conflict& c : in.outcomes->conflicts()) {
      // Conflicts bring their own id, prefixed rather than hashed.
      HomeAnomaly a = anomaly("automation_conflict", "notice", c.Entity, c.Room, "conflict-" + c.ID);
      a.Since = c.First;
      a.Expected = "a device that settles";
      a.Observed = c.Explain;
      a.Evidence = c.Actors;
      t.raise(std::move(a));
    }
    for (const RuleStats& s : in.outcomes->stats()) {
      // Needs at least three rapid overrides and the last one within seven days.
      if (s.RapidOverrides < 3 || !(now.Sub(s.LastOverride) < kOverrideRecent)) continue;
      HomeAnomaly a = anomaly("automation_overridden", "info", s.RuleID, "", hashID({"override", s.RuleID}));
      a.Expected = "an automation the owner keeps";
      a.Observed = fmt::format("undone by hand {} times within 2 minutes", s.RapidOverrides);
      a.Params = {{"times", static_cast<double>(s.RapidOverrides)}};
      t.raise(std::move(a));
    }
  }

  // Resolving.
  int resolved = 0;
  for (auto it = doc_.Active.begin(); it != doc_.Active.end();) {
    HomeAnomaly& a = it->second;
    // Oscillation and conflict anomalies stay active for 30 minutes after last seen, so a short
    // quiet spell does not resolve them.
    bool lingers = (a.Kind == "state_oscillating" || a.Kind == "automation_conflict") &&
                   now.Sub(a.LastSeen) < kResolveHold;
    if (t.seen.count(it->first) > 0 || lingers) {
      ++it;
      continue;
    }
    a.State = "resolved";
    a.ResolvedAt = now;
    doc_.Resolved.push_back(std::move(a));
    it = doc_.Active.erase(it);
    resolved++;
  }
  // Keeps the newest kMaxResolved, which sit at the end.
  if (doc_.Resolved.size() > kMaxResolved)
    doc_.Resolved.erase(doc_.Resolved.begin(), doc_.Resolved.end() - kMaxResolved);
  // A tick that finds nothing and resolves nothing writes no file; refreshing an existing anomaly
  // counts as seen and writes.
  if (resolved > 0 || !t.seen.empty()) writeJSON(file_, doc_, log_);
  // Only newly added anomalies count; refreshed ones do not.
  return t.raised;
}

std::vector<HomeAnomaly> AnomalyModel::list(bool resolved) const {
  std::vector<HomeAnomaly> out;
  for (const auto& [id, a] : doc_.Active) out.push_back(a);
  // Active is a map keyed by id, so entries equal in severity and Since stay in id order under the
  // stable sort.
  std::stable_sort(out.begin(), out.end(), [](const HomeAnomaly& a, const HomeAnomaly& b) {
    int ra = severityRank(a.Severity), rb = severityRank(b.Severity);
    if (ra != rb) return ra > rb;
    return a.Since < b.Since;
  });
  // Resolved is oldest first, so it is appended in reverse to give newest first.
  if (resolved) out.insert(out.end(), doc_.Resolved.rbegin(), doc_.Resolved.rend());
  return out;
}

}  // namespace tarvel::intel
