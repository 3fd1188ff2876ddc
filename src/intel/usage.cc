/*
 * Counts device on-time minute by minute from live observations into per-entity, per-local-date
 * records, and turns each stretch of on-time into a session. Tick reads the observations of every
 * room and of the roomless set, opens sessions in open_, bumps the day counters, and ends sessions
 * through close, which moves them into the saved list capped at 300. Prune, Save and the queries
 * all work on doc_, which load fills at construction and leaves at its defaults when the file is
 * absent or refused.
 */
#include "intel/usage.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/files.h"
#include "intel/shared.h"
#include "live/observation.h"

namespace tarvel::intel {
namespace {

constexpr base::Duration kUnavailableGrace = std::chrono::minutes(10);
constexpr std::size_t kMaxSessions = 300;
constexpr int kKeepDays = 35;

constexpr std::string_view kNoteActive = "powered = on; active = playing";
constexpr std::string_view kNotePowered = "powered time only: Tarvel cannot tell whether it was actually in use";

}  // namespace

void jsonFields(base::JsonRecord& r, UsageDay& d) {
  r.Name("intel.UsageDay")
      .Field("poweredMinutes", d.PoweredMinutes)
      .Field("activeMinutes", d.ActiveMinutes)
      .Field("activeKnown", d.ActiveKnown);
}

void jsonFields(base::JsonRecord& r, UsageSession& s) {
  r.Name("intel.UsageSession")
      .Field("entity", s.Entity)
      .Field("room", s.Room, base::kJsonOmitEmpty)
      .Field("start", s.Start)
      .Field("end", s.End, base::kJsonOmitEmpty)
      .Field("activeMinutes", s.ActiveMinutes)
      .Field("activeKnown", s.ActiveKnown);
}

void jsonFields(base::JsonRecord& r, UsageSummary& s) {
  r.Name("intel.UsageSummary")
      .Field("entity", s.Entity)
      .Field("room", s.Room, base::kJsonOmitEmpty)
      .Field("days", s.Days)
      .Field("poweredMinutes", s.PoweredMinutes)
      .Field("activeMinutes", s.ActiveMinutes)
      .Field("activeKnown", s.ActiveKnown)
      .Field("note", s.Note);
}

void jsonFields(base::JsonRecord& r, UsageDoc& d) {
  r.Name("intel.usageDoc").Field("schemaVersion", d.SchemaVersion).Field("days", d.Days).Field("sessions", d.Sessions);
}

UsageModel::UsageModel(std::string path, const LiveEngine& live, const HomeZone& zone, base::Logger log)
    : live_(live), zone_(zone), log_(log), file_(std::move(path), std::move(log)) {
  load();
}

void UsageModel::load() {
  std::optional<base::Json> j = readDoc(file_, "days", base::JsonKind::kObject, log_);
  if (!j) return;
  UsageDoc doc;
  // A document that does not bind is refused and doc_ keeps its defaults, so the next Save writes
  // a fresh document.
  if (!base::JsonDecoder().Bind(*j, doc).ok()) return refuseDoc(file_, log_);
  doc_ = std::move(doc);
}

void UsageModel::Save() { writeJSON(file_, doc_, log_); }

// The entity must have an open session: the iterator is dereferenced without a check, and the
// callers in Tick make sure one exists.
void UsageModel::close(const std::string& entity, base::Time end) {
  auto it = open_.find(entity);
  UsageSession s = std::move(it->second);
  open_.erase(it);
  s.End = end;
  doc_.Sessions.push_back(std::move(s));
  // The oldest sessions go first: at 301 sessions the first one is erased and the newest 300 stay.
  if (doc_.Sessions.size() > kMaxSessions)
    doc_.Sessions.erase(doc_.Sessions.begin(), doc_.Sessions.end() - kMaxSessions);
}

void UsageModel::Tick(base::Time now) {
  // The day key is computed once from now in the home zone, so every minute of one tick lands on
  // the same local date.
  const std::string day = dateText(zone_.In(now));
  std::set<std::string> handled;
  auto count = [&](const live::Observation& o) {
    if (o.Kind != live::kKindSwitch && o.Kind != live::kKindMedia && o.Kind != live::kKindLight) return;
    // An entity that shows up in more than one observation list is counted once per tick.
    if (!handled.insert(o.EntityID).second) return;
    auto open = open_.find(o.EntityID);
    base::Time end = now;
    bool on = false;
    if (o.Quality != live::kQualityOK) {
      if (open != open_.end()) {
        // A short drop-out keeps the session; a long one ends it when the drop-out began.
        if (o.Changed.IsZero() || now.Sub(o.Changed) < kUnavailableGrace) return;
        // Once the grace has passed, the session ends when the drop-out began, unless that came
        // before the session started, in which case it ends at now. An unavailable entity without
        // an open session simply returns below, since on stays false.
        if (o.Changed > open->second.Start) end = o.Changed;
      }
    } else {
      // An OK observation without a known on state counts as off.
      on = o.On.value_or(false);
    }
    if (!on) {
      if (open != open_.end()) close(o.EntityID, end);
      return;
    }
    bool media = o.Kind == live::kKindMedia;
    bool playing = false;
    // Only media players consult the raw state, and only the exact state "playing" counts as
    // active.
    if (media)
      if (std::optional<ha::State> raw = live_.RawState(o.EntityID)) playing = raw->state == "playing";
    if (open == open_.end()) {
      UsageSession s;
      s.Entity = o.EntityID;
      s.Room = o.RoomID;
      s.Start = now;
      // Active minutes are meaningful only for media players, so ActiveKnown is set just for them.
      s.ActiveKnown = media;
      open = open_.emplace(o.EntityID, std::move(s)).first;
    }
    auto& days = doc_.Days[o.EntityID];
    auto rec = days.find(day);
    // A new day record takes ActiveKnown from the kind of the entity's first counted minute that
    // day.
    if (rec == days.end()) rec = days.emplace(day, UsageDay{0, 0, media}).first;
    // Each tick adds exactly one minute per entity that is on, so the totals are right only if
    // Tick runs once a minute.
    rec->second.PoweredMinutes++;
    if (playing) {
      rec->second.ActiveMinutes++;
      open->second.ActiveMinutes++;
    }
  };
  for (const std::string& room : live_.RoomIDs())
    for (const live::Observation& o : live_.Observations(room)) count(o);
  // The empty room id covers entities that have no room, such as the switches in the tests.
  for (const live::Observation& o : live_.Observations("")) count(o);
}

void UsageModel::Prune(base::Time localNow) {
  const std::string cutoff = dateTextPlusDays(localNow, -kKeepDays);
  for (auto it = doc_.Days.begin(); it != doc_.Days.end();) {
    // Dates are compared as strings against the cutoff; this works because the date keys have a
    // fixed width and big-endian order.
    std::erase_if(it->second, [&](const auto& kv) { return kv.first < cutoff; });
    // An entity left with no day records is dropped from the map.
    it = it->second.empty() ? doc_.Days.erase(it) : std::next(it);
  }
}

std::int64_t UsageModel::Today(std::string_view entity, base::Time now) const {
  auto e = doc_.Days.find(std::string(entity));
  if (e == doc_.Days.end()) return 0;
  auto d = e->second.find(dateText(zone_.In(now)));
  return d == e->second.end() ? 0 : d->second.PoweredMinutes;
}

std::vector<UsageSummary> UsageModel::Summaries(int days, base::Time now) const {
  if (days <= 0) days = 1;
  // For days = 7, first is the date six days before today. lower_bound starts the sum there and
  // runs to the end, covering today and any later keys.
  const std::string first = dateTextPlusDays(zone_.In(now), -(days - 1));
  std::vector<UsageSummary> out;
  for (const auto& [entity, records] : doc_.Days) {
    UsageSummary s;
    s.Entity = entity;
    s.Days = days;
    for (auto it = records.lower_bound(first); it != records.end(); ++it) {
      s.PoweredMinutes += it->second.PoweredMinutes;
      s.ActiveMinutes += it->second.ActiveMinutes;
      s.ActiveKnown = s.ActiveKnown || it->second.ActiveKnown;
    }
    // Entities without powered minutes in the window are left out, so a window with no records
    // answers an empty list.
    if (s.PoweredMinutes == 0) continue;
    s.Room = live_.RoomOf(entity);
    s.Note = std::string(s.ActiveKnown ? kNoteActive : kNotePowered);
    out.push_back(std::move(s));
  }
  // The sort is stable, so entities with equal minutes keep the map's entity-id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const UsageSummary& a, const UsageSummary& b) { return a.PoweredMinutes > b.PoweredMinutes; });
  return out;
}

std::vector<UsageSession> UsageModel::Sessions(std::string_view entity, int limit) const {
  std::size_t n = limit <= 0 ? 50 : static_cast<std::size_t>(limit);
  std::vector<UsageSession> out;
  // The open session comes first only when an entity is named; a query for all entities lists
  // closed sessions only.
  if (!entity.empty())
    if (auto it = open_.find(std::string(entity)); it != open_.end()) out.push_back(it->second);
  for (auto it = doc_.Sessions.rbegin(); it != doc_.Sessions.rend() && out.size() < n; ++it)
    if (entity.empty() || it->Entity == entity) out.push_back(*it);
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace tarvel::intel
