/*
 * Finds repeated manual light chores and turns them into suggestions. Manual light-ons and room
 * entries are paired in memory into daily counts keyed "kind:room" or "kind:room:entity", and tick
 * adds the lights-left-on counts. Each tick expires stale items, tries generate at most once and
 * then prunes counts older than 21 days. generate tries a sleep-routine suggestion first and
 * otherwise takes the candidate with the highest 14-day total that is not open, blocked by a
 * preference or already covered by a rule; build then fills in its text and draft rule. accept and
 * dismiss only move a "new" item on, then save.
 */
#include "intel/suggestions.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "live/home_controls.h"
#include "live/occupancy.h"

namespace tarvel::intel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// An entry waits up to this long for a manual light-on.
constexpr base::Duration kEntryWindow = minutes(2);
// A manual light-on counts for an entry that comes up to this long after it.
constexpr base::Duration kLightBefore = seconds(30);
// A room must stand empty this long with a light on before it is counted.
constexpr base::Duration kEmptyFor = minutes(10);
// The least time between two new suggestions, measured from LastNew.
constexpr base::Duration kBetweenNew = hours(24);
constexpr base::Duration kLife = hours(24 * 14);
// Expired, dismissed and "never" items stay quiet for these times, during which open() still
// treats their ids as taken.
constexpr base::Duration kQuietExpired = hours(24 * 30);
constexpr base::Duration kQuietDismissed = hours(24 * 90);
constexpr base::Duration kQuietNever = hours(24 * 365);
// Counts in the last 14 local dates feed the candidates; counts are kept for 21 days.
constexpr int kWindowDays = 14;
constexpr int kCountDays = 21;

constexpr std::string_view kSleepBenefit =
    "a one-tap or scheduled \"good night\" (lights off, curtains closed) — only if you set it up";

// One count key with its total and the number of dates it was seen on within the window.
struct Candidate {
  std::string key;
  std::int64_t total = 0;
  std::int64_t days = 0;
};

// Targets every light in the room by device type, not a single entity.
live::RuleAction lightAction(const std::string& room, std::string_view verb) {
  live::RuleAction a;
  a.Target.RoomID = room;
  a.Target.DeviceType = "light";
  a.Action = std::string(verb);
  return a;
}

}  // namespace

base::Error errNoOpenSuggestion() { return base::Error::Code("no_suggestion", "no such open suggestion"); }

void jsonFields(base::JsonRecord& r, TarvelSuggestion& s) {
  r.Name("intel.TarvelSuggestion")
      .Field("id", s.ID)
      .Field("kind", s.Kind)
      .Field("room", s.Room)
      .Field("roomName", s.RoomName, base::kJsonOmitEmpty)
      .Field("devices", s.Devices)
      .Field("reason", s.Reason)
      .Field("pattern", s.Pattern)
      .Field("expectedBenefit", s.ExpectedBenefit)
      .Field("risk", s.Risk)
      .Field("draft", s.Draft)
      .Field("state", s.State)
      .Field("createdAt", s.CreatedAt)
      .Field("expiresAt", s.ExpiresAt)
      .Field("feedback", s.Feedback, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SuggestionDoc& d) {
  r.Name("intel.sgDoc")
      .Field("schemaVersion", d.SchemaVersion)
      .Field("items", d.Items)
      .Field("quietUntil", d.QuietUntil)
      .Field("counts", d.Counts)
      .Field("lastNew", d.LastNew);
}

// Any kind other than lights_left_on is checked as an auto-light-on rule. An action matches when
// it targets the room or names any world entity, and whether the rule is enabled is not checked.
bool ruleExists(const std::vector<live::SpatialRule>& rules, std::string_view kind, std::string_view room) {
  bool off = kind == kLightsLeftOn;
  std::string_view trigger = off ? "room_empty_for" : "room_occupied";
  std::string_view verb = off ? "turnOff" : "turnOn";
  for (const live::SpatialRule& r : rules) {
    if (r.Trigger.Kind != trigger || r.Trigger.RoomID != room) continue;
    for (const live::RuleAction& a : r.Actions)
      if (a.Action == verb && (a.Target.RoomID == room || !a.Target.WorldEntityID.empty())) return true;
  }
  return false;
}

SuggestionModel::SuggestionModel(std::string path, const LiveEngine& live, const HomeZone& zone, base::Logger log)
    : live_(live), zone_(zone), log_(log), file_(std::move(path), std::move(log)) {
  std::optional<base::Json> j = readDoc(file_, "items", base::JsonKind::kObject, log_);
  if (!j) return;
  SuggestionDoc doc;
  // A document that reads but does not bind is refused, and the model keeps its default, empty
  // document.
  if (!base::JsonDecoder().Bind(*j, doc).ok()) {
    refuseDoc(file_, log_);
    return;
  }
  doc_ = std::move(doc);
}

void SuggestionModel::save() { writeJSON(file_, doc_, log_); }

// The count goes to the home's local date; for example, two calls on the same local day leave 2
// under that date.
void SuggestionModel::count(const std::string& key, base::Time at) { doc_.Counts[key][dateText(zone_.In(at))]++; }

void SuggestionModel::noteManualLightOn(const live::HomeEvent& ev) {
  const std::string& room = ev.RoomID;
  auto mark = entryAt_.find(room);
  // The light-on must come no earlier than the entry and at most 2 minutes after it. Each entity
  // in the event counts once, and the mark is consumed so that a second light-on is not tied to
  // the same entry.
  if (mark != entryAt_.end() && !(ev.At < mark->second) && ev.At.Sub(mark->second) <= kEntryWindow) {
    for (const std::string& e : ev.EntityIDs) count(std::string(kAutoLightOn) + ":" + room + ":" + e, ev.At);
    entryAt_.erase(mark);
    return;
  }
  // Only the event's last entity is remembered for the room, replacing any earlier one.
  for (const std::string& e : ev.EntityIDs) lightBefore_[room] = ManualLight{e, ev.At};
}

void SuggestionModel::noteEntry(std::string_view room, base::Time at) {
  std::string id(room);
  auto light = lightBefore_.find(id);
  // A light-on up to 30 s before the entry counts once and is consumed; otherwise the entry is
  // kept as a mark for a later light-on.
  if (light != lightBefore_.end() && !(at < light->second.at) && at.Sub(light->second.at) <= kLightBefore) {
    count(std::string(kAutoLightOn) + ":" + id + ":" + light->second.entity, at);
    lightBefore_.erase(light);
    return;
  }
  entryAt_[id] = at;
}

// Dismissed and expired items block their id only while their quiet time is still ahead.
bool SuggestionModel::open(const std::string& id, base::Time now) const {
  if (auto it = doc_.Items.find(id); it != doc_.Items.end())
    if (it->second.State == "new" || it->second.State == "accepted") return true;
  auto q = doc_.QuietUntil.find(id);
  return q != doc_.QuietUntil.end() && q->second > now;
}

bool SuggestionModel::preferenceBlocks(std::string_view kind, std::string_view room, std::string_view entity) const {
  for (const live::Preference& p : live_.Preferences()) {
    if (p.Kind == live::kNoSuggestionKind && p.Target == kind) return true;
    // A never-automate preference with an empty target blocks nothing.
    if (p.Kind == live::kNeverAutomate && !p.Target.empty() && (p.Target == room || p.Target == entity)) return true;
  }
  return false;
}

void SuggestionModel::store(TarvelSuggestion s, base::Time now) {
  std::string id = s.ID;
  doc_.Items[id] = std::move(s);
  // Setting LastNew holds the next suggestion back for 24 hours.
  doc_.LastNew = now;
  save();
}

int SuggestionModel::tick(base::Time now, const RulesSupplier& rules,
                          const std::function<std::vector<HomeRoutinePattern>(base::Time)>& routines) {
  // Marks older than 2 minutes can no longer pair with a light-on.
  std::erase_if(entryAt_, [&](const auto& kv) { return now.Sub(kv.second) > kEntryWindow; });
  for (const live::RoomOccupancyBelief& b : live_.Occupancies()) {
    if (b.State != live::kEmpty && b.State != live::kLikelyEmpty) {
      // Once the room is no longer empty, its next empty stretch may be counted again.
      leftOn_.erase(b.RoomID);
      continue;
    }
    std::optional<live::RoomLiveState> s = live_.RoomState(b.RoomID);
    // Counted once per empty stretch: for example, a room empty since 21:00 with a light on is
    // counted at the first tick from 21:10 on.
    if (!s || s->Lighting.On < 1 || now.Sub(b.Since) < kEmptyFor || leftOn_.count(b.RoomID) > 0) continue;
    leftOn_.insert(b.RoomID);
    count(std::string(kLightsLeftOn) + ":" + b.RoomID, now);
  }
  for (auto& [id, s] : doc_.Items)
    if (s.State == "new" && s.ExpiresAt < now) {
      s.State = "expired";
      doc_.QuietUntil[id] = now.Add(kQuietExpired);
    }
  int made = generate(now, rules, routines) ? 1 : 0;
  // Dates whose text compares below the date 21 days back are dropped, and keys with no dates left
  // are removed.
  const std::string cutoff = dateTextPlusDays(zone_.In(now), -kCountDays);
  for (auto it = doc_.Counts.begin(); it != doc_.Counts.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return kv.first < cutoff; });
    it = it->second.empty() ? doc_.Counts.erase(it) : std::next(it);
  }
  return made;
}

bool SuggestionModel::generate(base::Time now, const RulesSupplier& rules,
                               const std::function<std::vector<HomeRoutinePattern>(base::Time)>& routines) {
  if (now.Sub(doc_.LastNew) < kBetweenNew) return false;
  const base::Time local = zone_.In(now);
  // Dates after the day 14 days back, up to today, make 14 dates in all.
  const std::string after = dateTextPlusDays(local, -kWindowDays);
  const std::string today = dateText(local);
  std::vector<Candidate> cands;
  for (const auto& [key, dates] : doc_.Counts) {
    Candidate c{key};
    for (const auto& [date, n] : dates)
      if (date > after && date <= today) {
        c.total += n;
        c.days++;
      }
    // A candidate needs at least 6 occurrences on at least 4 dates; 2 a day on 3 dates falls
    // short.
    if (c.total >= 6 && c.days >= 4) cands.push_back(std::move(c));
  }
  // A sleep suggestion, when one can be made, wins over every count.
  if (sleepSuggestion(now, routines)) return true;
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    // Ties on the total go to the smaller key, so the choice does not vary.
    return a.total != b.total ? a.total > b.total : a.key < b.key;
  });
  // The rules are fetched only when a candidate gets this far, and at most once per call.
  std::optional<std::vector<live::SpatialRule>> installed;
  for (const Candidate& c : cands) {
    std::size_t a = c.key.find(':');
    // For "auto_light_on:kitchen:light.x" this gives kind auto_light_on, room kitchen and entity
    // light.x; a key with one colon leaves the entity empty.
    std::size_t b = c.key.find(':', a == std::string::npos ? a : a + 1);
    std::string kind = c.key.substr(0, a);
    std::string room = a == std::string::npos ? "" : c.key.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    std::string entity = b == std::string::npos ? "" : c.key.substr(b + 1);
    // The same kind, room and entity always hash to the same id, which is how open() suppresses
    // repeats.
    std::string id = hashID({"sg", kind, room, entity});
    if (open(id, now) || preferenceBlocks(kind, room, entity)) continue;
    if (rules && !installed) installed = rules();
    if (installed && ruleExists(*installed, kind, room)) continue;
    // Only the first eligible candidate is made per call.
    store(build(id, kind, room, entity, c.total, c.days, now), now);
    return true;
  }
  return false;
}

bool SuggestionModel::sleepSuggestion(base::Time now,
                                      const std::function<std::vector<HomeRoutinePattern>(base::Time)>& routines) {
  for (const live::Preference& p : live_.Preferences())
    if (p.Kind == live::kNoSuggestionKind && p.Target == kSleepRoutine) return false;
  if (!routines) return false;
  for (const HomeRoutinePattern& p : routines(zone_.In(now))) {
    // Only an active quiet_night pattern with at least 7 samples and a consistency of at least 0.7
    // qualifies.
    if (p.Kind != "quiet_night" || p.Status != "active" || p.Samples < 7 || p.Consistency < 0.7) continue;
    std::string id = hashID({"sg", std::string(kSleepRoutine), p.Subject});
    if (open(id, now)) continue;
    TarvelSuggestion s;
    s.ID = id;
    s.Kind = std::string(kSleepRoutine);
    s.Room = p.Subject;
    s.RoomName = live_.RoomName(p.Subject);
    s.Risk = "low";
    s.State = "new";
    s.CreatedAt = now;
    s.ExpiresAt = now.Add(kLife);
    // The device list is empty rather than null, and no draft is set.
    s.Devices = std::vector<std::string>{};
    // windowDays reports 21 here, not kWindowDays.
    s.Pattern = {{"windowDays", 21}, {"occurrences", p.Samples}, {"days", p.Eligible}};
    s.Reason = s.RoomName + " usually goes quiet around " + p.Center + " (" + p.Explanation + ")";
    s.ExpectedBenefit = std::string(kSleepBenefit);
    store(std::move(s), now);
    return true;
  }
  return false;
}

TarvelSuggestion SuggestionModel::build(const std::string& id, std::string_view kind, const std::string& room,
                                        const std::string& entity, std::int64_t total, std::int64_t days,
                                        base::Time now) const {
  TarvelSuggestion s;
  s.ID = id;
  s.Kind = std::string(kind);
  s.Room = room;
  s.RoomName = live_.RoomName(room);
  s.Risk = "low";
  s.State = "new";
  s.CreatedAt = now;
  s.ExpiresAt = now.Add(kLife);
  s.Pattern = {{"windowDays", kWindowDays}, {"occurrences", total}, {"days", days}};
  // Other kinds get no reason, benefit or draft.
  if (kind != kAutoLightOn && kind != kLightsLeftOn) return s;
  live::SpatialRule r;
  r.ID = "sg-" + id;
  r.Enabled = true;
  r.Trigger.RoomID = room;
  if (kind == kAutoLightOn) {
    s.Devices = std::vector<std::string>{entity};
    s.Reason = fmt::format("the light was turned on by hand {} times on {} of the last {} days within 2 minutes of "
                           "someone entering {}",
                           total, days, kWindowDays, s.RoomName);
    s.ExpectedBenefit = "the light comes on by itself when someone enters";
    r.Name = "进门开灯 · " + s.RoomName;
    r.Trigger.Kind = "room_occupied";
    r.Actions.push_back(lightAction(room, "turnOn"));
    std::optional<live::RoomLiveState> st = live_.RoomState(room);
    // The brightness condition, below 50, is added only when the room reports illuminance.
    if (st && st->Environment.Illuminance) {
      live::RuleCondition c;
      c.Kind = "illuminance_below";
      c.RoomID = room;
      c.Value = 50;
      r.Conditions.push_back(std::move(c));
    }
  } else {
    s.Reason = fmt::format("{} was empty for 10+ minutes with the light on, {} times on {} of the last {} days",
                           s.RoomName, total, days, kWindowDays);
    s.ExpectedBenefit = "lights go off by themselves after the room has been empty a while";
    r.Name = "没人关灯 · " + s.RoomName;
    r.Trigger.Kind = "room_empty_for";
    r.Trigger.ForSec = 0;
    r.Actions.push_back(lightAction(room, "turnOff"));
  }
  s.Draft = std::move(r);
  return s;
}

std::vector<TarvelSuggestion> SuggestionModel::list(bool all) const {
  std::vector<TarvelSuggestion> out;
  for (const auto& [id, s] : doc_.Items)
    if (all || s.State == "new") out.push_back(s);
  // Items come in id order, and the stable sort keeps that order among equal creation times.
  std::stable_sort(out.begin(), out.end(),
                   [](const TarvelSuggestion& a, const TarvelSuggestion& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<std::optional<live::SpatialRule>> SuggestionModel::accept(const std::string& id) {
  auto it = doc_.Items.find(id);
  // Only a "new" item can be accepted; once accepted, open() keeps its id taken from then on.
  if (it == doc_.Items.end() || it->second.State != "new") return errNoOpenSuggestion();
  it->second.State = "accepted";
  std::optional<live::SpatialRule> draft = it->second.Draft;
  save();
  return draft;
}

base::Status SuggestionModel::dismiss(const std::string& id, const std::string& feedback, base::Time now) {
  auto it = doc_.Items.find(id);
  if (it == doc_.Items.end() || it->second.State != "new") return errNoOpenSuggestion();
  it->second.State = "dismissed";
  it->second.Feedback = feedback;
  // Feedback "never" quiets the id for a year; any other feedback, including none, quiets it for
  // 90 days.
  doc_.QuietUntil[id] = now.Add(feedback == "never" ? kQuietNever : kQuietDismissed);
  save();
  return base::Status();
}

}  // namespace tarvel::intel
