/*
 * Ties the intelligence together: Intel owns the episode tracker and the transition, usage,
 * environment, outcome, anomaly, routine, suggestion, zone and relation models, feeds them each
 * live-engine event and a periodic Tick, and answers queries by reading them under one mutex.
 * onEvent passes an event to the enabled models in a fixed order. Tick runs the episode tick every
 * time, and at most once per 60 s a block of sampling and model ticks that, when the local date
 * changes, also prunes and saves. Flags come from a JSON file of booleans. ForgetPersonal deletes
 * the personal files and rebuilds every model except zones and relations.
 */
#include "intel/intel.h"

#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/text.h"

namespace tarvel::intel {
namespace {

// Pairs a JSON key with a pointer to a bool member of Flags, so LoadFlags and toJson share one
// table.
struct FlagKey {
  std::string_view key;
  bool Flags::*field;
};

constexpr FlagKey kFlagKeys[] = {
    {"enabled", &Flags::Enabled},         {"episodes", &Flags::Episodes},   {"transitions", &Flags::Transitions},
    {"routines", &Flags::Routines},       {"anomalies", &Flags::Anomalies}, {"suggestions", &Flags::Suggestions},
};

// The switch a member key names: the exact key first, else the first that matches
// without regard to case.
const FlagKey* findFlag(std::string_view key) {
  for (const FlagKey& k : kFlagKeys)
    if (k.key == key) return &k;
  // For example "Episodes" misses the exact pass and matches "episodes" here.
  for (const FlagKey& k : kFlagKeys)
    if (base::EqualFold(k.key, key)) return &k;
  return nullptr;
}

constexpr std::size_t kMaxFlagsFile = 1 << 20;
// The least gap between two minute blocks in Tick.
constexpr auto kMinute = std::chrono::seconds(60);
// Episodes and their day files are kept 90 days, environment history 30.
constexpr auto kEpisodeDays = std::chrono::hours(24 * 90);
constexpr auto kEnvironmentDays = std::chrono::hours(24 * 30);

// The files of the personal models, removed by ForgetPersonal beside the episodes.
constexpr const char* kPersonalFiles[] = {kRoutinesFile, kAnomaliesFile, kSuggestionsFile,
                                          kEnvironmentFile, kUsageFile, "rollups.jsonl"};

// Measured on the steady clock, so wall-clock steps never make a latency negative.
std::int64_t nanosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The zone of the live clock's own readings, as the system reads the clock: the local
// one.
const base::TimeZone& clockZone() {
  // Loaded once on first use; when "Local" cannot be loaded the clock zone is UTC.
  static const base::TimeZone zone = [] {
    base::Result<base::TimeZone> z = base::TimeZone::Load("Local");
    return z.ok() ? *z : base::TimeZone::UTC();
  }();
  return zone;
}

}  // namespace

// Every failure (empty path, unreadable or oversized file, bad JSON, a document that is not an
// object) returns the default Flags. After that, each member whose key names a switch and whose
// value is a bool sets it, and unknown keys and other values are skipped. Of two members naming
// the same switch, the later in member order wins.
Flags LoadFlags(const std::string& path) {
  Flags flags;
  if (path.empty()) return flags;
  base::Result<std::string> bytes = base::ReadFileLimited(path, kMaxFlagsFile);
  if (!bytes.ok()) return flags;
  base::Result<base::Json> doc = base::ParseJson(*bytes);
  if (!doc.ok() || !doc->is_object()) return flags;
  for (const base::JsonMember& m : doc->members()) {
    const FlagKey* k = findFlag(m.key);
    if (k != nullptr && m.value.is_bool()) flags.*(k->field) = m.value.bool_value();
  }
  return flags;
}

// Written from the key table LoadFlags reads by; LoadFlags skips a value that is not a
// bool rather than refusing the file, so the pair stays by hand.
void toJson(const Flags& flags, base::JsonWriter& w) {
  w.BeginObject();
  // Writes every switch in table order, so the output always holds all six keys.
  for (const FlagKey& k : kFlagKeys) {
    w.Key(k.key);
    w.Bool(flags.*(k.field));
  }
  w.EndObject();
}

// Some JSON names differ from the field names: AutomationOverrides is written as
// automationRapidOverrides and TickLatency as lastTickLatencyNs.
void jsonFields(base::JsonRecord& r, Metrics& m) {
  r.Name("intel.Metrics")
      .Field("eventsSeen", m.EventsSeen)
      .Field("episodesCompleted", m.EpisodesCompleted)
      .Field("episodesInvalidated", m.EpisodesInvalidated)
      .Field("transitionsAmbiguous", m.TransitionsAmbiguous)
      .Field("transitions", m.Transitions)
      .Field("suggestionsShown", m.SuggestionsShown)
      .Field("suggestionsAccepted", m.SuggestionsAccepted)
      .Field("suggestionsDismissed", m.SuggestionsDismissed)
      .Field("automationRuns", m.AutomationRuns)
      .Field("automationRapidOverrides", m.AutomationOverrides)
      .Field("anomaliesRaised", m.AnomaliesRaised)
      .Field("lastEventLatencyNs", m.LastEventLatency)
      .Field("maxEventLatencyNs", m.MaxEventLatency)
      .Field("lastTickLatencyNs", m.TickLatency);
}

std::shared_ptr<Intel> Intel::New(LiveEngine& live, std::string dir, std::optional<base::TimeZone> zone, Flags flags,
                                  base::Logger log) {
  std::shared_ptr<Intel> in(
      new Intel(live, std::move(dir), zone ? std::move(*zone) : clockZone(), flags, std::move(log)));
  // Only an enabled intelligence subscribes to events. The callback holds a weak_ptr, so an event
  // arriving after the last owner releases the Intel is dropped rather than reaching a destroyed
  // object.
  if (flags.Enabled) {
    std::weak_ptr<Intel> weak = in;
    live.OnEvent([weak](const live::HomeEvent& ev) {
      if (std::shared_ptr<Intel> p = weak.lock()) p->onEvent(ev);
    });
  }
  return in;
}

Intel::Intel(LiveEngine& live, std::string dir, base::TimeZone zone, Flags flags, base::Logger log)
    : live_(live), dir_(std::move(dir)), zone_(std::move(zone)), flags_(flags), log_(std::move(log)) {
  ep_ = newEpisodes();
  tr_ = std::make_unique<TransitionTracker>();
  us_ = newUsage();
  env_ = std::make_unique<intel::EnvHistory>(path(kEnvironmentFile), log_);
  out_ = std::make_unique<Outcomes>();
  an_ = std::make_unique<AnomalyModel>(path(kAnomaliesFile), log_);
  rt_ = std::make_unique<RoutineModel>(path(kRoutinesFile), zone_, log_);
  sg_ = std::make_unique<SuggestionModel>(path(kSuggestionsFile), live_, zone_, log_);
  zn_ = std::make_unique<ZoneStore>(path(kZonesFile), log_);
  rel_ = std::make_unique<RelationStore>(path(kRelationsFile), log_);
}

// An empty directory gives empty paths, which keep the episode tracker in memory.
std::string Intel::path(std::string_view name) const { return dir_.empty() ? "" : base::JoinPath(dir_, name); }

std::unique_ptr<EpisodeTracker> Intel::newEpisodes() {
  EpisodeHooks hooks;
  hooks.roomKind = [this](std::string_view room) { return roomKind(room); };
  // Every accepted episode is counted, and all but humidity rises also go to the routine model.
  hooks.finished = [this](const Episode& e) {
    metrics_.EpisodesCompleted++;
    if (e.Kind != kHumidityRise) routineEpisode(e);
  };
  hooks.entry = [this](std::string_view room, base::Time at) { sg_->noteEntry(room, at); };
  hooks.invalidated = [this] { metrics_.EpisodesInvalidated++; };
  return std::make_unique<EpisodeTracker>(path(kEpisodesDir), live_, zone_, std::move(hooks), log_);
}

std::unique_ptr<UsageModel> Intel::newUsage() {
  return std::make_unique<UsageModel>(path(kUsageFile), live_, zone_, log_);
}

// Returns a copy taken under the lock, so a caller never sees counters mid-update.
Metrics Intel::metrics() const {
  std::lock_guard lock(mu_);
  return metrics_;
}

void Intel::AddAttentionSource(AttentionSource source) {
  std::lock_guard lock(mu_);
  attSources_.push_back(std::move(source));
}

std::vector<AttentionSource> Intel::attentionSources() const {
  std::lock_guard lock(mu_);
  return attSources_;
}

void Intel::SetRules(RulesSupplier rules) {
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
}

void Intel::SetLearned(Learned learned) {
  std::lock_guard lock(mu_);
  learned_ = std::move(learned);
}

namespace {

AnomalyView anomalyView(const HomeAnomaly& a) {
  AnomalyView v;
  v.ID = a.ID;
  v.Kind = a.Kind;
  v.Severity = a.Severity;
  v.Subject = a.Subject;
  v.Room = a.Room;
  v.Since = a.Since;
  v.LastSeen = a.LastSeen;
  v.State = a.State;
  v.ResolvedAt = a.ResolvedAt;
  v.Expected = a.Expected;
  v.Observed = a.Observed;
  v.Evidence = a.Evidence;
  if (!a.Params.empty()) v.Params = a.Params;
  return v;
}

SuggestionView suggestionView(const TarvelSuggestion& s) {
  SuggestionView v;
  v.ID = s.ID;
  v.Kind = s.Kind;
  v.State = s.State;
  v.Room = s.Room;
  v.RoomName = s.RoomName;
  v.Reason = s.Reason;
  v.CreatedAt = s.CreatedAt;
  for (const auto& [k, n] : s.Pattern) v.Pattern[k] = base::Json(n);
  v.Draft = s.Draft;
  return v;
}

std::vector<ConflictView> conflictViews(const std::vector<Conflict>& conflicts) {
  std::vector<ConflictView> out;
  for (const Conflict& c : conflicts) out.push_back(ConflictView{c.ID, c.Entity, c.Actors, c.Explain, c.Mitigation});
  return out;
}

}  // namespace

Learned Intel::learned() const {
  Learned l;
  {
    std::lock_guard lock(mu_);
    l = learned_;
  }
  // Every function not installed reads this intelligence's own model. Each takes the
  // lock only inside the model reader it calls, so the views may call them freely.
  // Accepting and dismissing change the models, as installed functions would.
  Intel* self = const_cast<Intel*>(this);
  if (!l.anomalies) l.anomalies = [this](bool resolved) {
    std::vector<AnomalyView> out;
    for (const HomeAnomaly& a : Anomalies(resolved)) out.push_back(anomalyView(a));
    return out;
  };
  if (!l.suggestions) l.suggestions = [this](bool all) {
    std::vector<SuggestionView> out;
    for (const TarvelSuggestion& s : Suggestions(all)) out.push_back(suggestionView(s));
    return out;
  };
  // Unlike AcceptSuggestion it answers with the suggestion's view, read back after acceptance
  // while the lock is still held.
  if (!l.accept) l.accept = [self](const std::string& id) -> base::Result<SuggestionView> {
    std::lock_guard lock(self->mu_);
    base::Result<std::optional<live::SpatialRule>> r = self->sg_->accept(id);
    if (!r.ok()) return r.error();
    self->metrics_.SuggestionsAccepted++;
    return suggestionView(self->sg_->doc().Items.at(id));
  };
  if (!l.dismiss) l.dismiss = [self](const std::string& id, const std::string& feedback) {
    return self->DismissSuggestion(id, feedback);
  };
  if (!l.reopen) l.reopen = [self](const std::string& id) {
    std::lock_guard lock(self->mu_);
    // The accepted count drops only when the reopen took effect and stays at or above zero.
    if (self->sg_->reopen(id) && self->metrics_.SuggestionsAccepted > 0) self->metrics_.SuggestionsAccepted--;
  };
  if (!l.lastChange) l.lastChange = [this](const std::string& entity) {
    std::lock_guard lock(mu_);
    return out_->lastChange(entity);
  };
  if (!l.routines) l.routines = [this] {
    // Round-trips the patterns through JSON text into a Json value; any failure on the way gives
    // an empty array.
    base::Result<std::string> text = base::ToJson(Routines());
    base::Result<base::Json> list = text.ok() ? base::ParseJson(*text) : base::Result<base::Json>(text.error());
    return list.ok() ? *list : base::Json::Array();
  };
  // The targets are resolved outside the lock (StaticConflicts reads only the engine).
  if (!l.staticConflicts) l.staticConflicts = [this](const std::vector<live::SpatialRule>& rules) {
    return conflictViews(StaticConflicts(live_, rules));
  };
  return l;
}

std::string Intel::roomKind(std::string_view room) const { return RoomKind(live_.RoomName(room)); }

void Intel::onEvent(const live::HomeEvent& ev) {
  // t0 is taken before the lock, so the latency includes time spent waiting for it.
  auto t0 = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  metrics_.EventsSeen++;
  // The episode tracker takes the event first, so the transition tracker below is handed it
  // already updated by this event.
  if (flags_.Episodes) ep_->Event(ev);
  if (flags_.Transitions && ev.Type == live::kRoomBecameOccupied) {
    switch (tr_->Event(ev, *ep_, top_)) {
      case TransitionOutcome::kOneSource:
        metrics_.Transitions++;
        break;
      case TransitionOutcome::kAmbiguous:
        metrics_.TransitionsAmbiguous++;
        break;
      case TransitionOutcome::kNoPriorRoom:
        break;
    }
  }
  // Outcomes and anomalies see every event whatever the flags; only episodes, transitions and
  // routines are switched.
  outcomeEvent(ev);
  if (flags_.Routines) routineEvent(ev);
  an_->event(ev);
  metrics_.LastEventLatency = nanosSince(t0);
  metrics_.MaxEventLatency = std::max(metrics_.MaxEventLatency, metrics_.LastEventLatency);
}

void Intel::outcomeEvent(const live::HomeEvent& ev) {
  OutcomeCounts n = out_->event(ev);
  metrics_.AutomationRuns += n.Runs;
  metrics_.AutomationOverrides += n.Overrides;
}

void Intel::routineEvent(const live::HomeEvent& ev) {
  // A true answer from the routine model makes the suggestion model note the event as a manual
  // light-on.
  if (rt_->event(ev, live_.HomeMode())) sg_->noteManualLightOn(ev);
}

void Intel::routineEpisode(const Episode& e) {
  // A room counts as suspect when the engine holds a belief for it that lists any suspect sensor.
  rt_->episode(e, [this](std::string_view room) {
    std::optional<live::RoomOccupancyBelief> b = live_.Occupancy(room);
    return b && !b->Suspect.empty();
  });
}

void Intel::Tick() {
  // A disabled intelligence does nothing here, not even the first-tick resume.
  if (!flags_.Enabled) return;
  auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  base::Time now = live_.Now();
  // The resume runs once, before the first episode tick, so the tick can already advance the
  // reopened visits.
  if (!started_) {
    started_ = true;
    ep_->Resume(now);
  }
  if (flags_.Episodes) ep_->Tick(now);
  // A clock that steps backwards holds the block until it is 60 s past the last one.
  if (now.Sub(lastMinute_) >= kMinute) {
    // Whether the block crossed a date is judged in the home zone, from the last block's time to
    // now.
    bool sameDate = sameDay(zone_.In(lastMinute_), zone_.In(now));
    lastMinute_ = now;
    env_->sample(live_, now);
    us_->Tick(now);
    // Usage is saved when a block falls in minute 0 of the local clock zone; blocks are at least
    // 60 s apart, so one such minute saves at most once.
    if (clockZone().In(now).ToCivil().minute == 0) us_->Save();
    if (flags_.Episodes) ep_->HumidityTick(now);
    // The anomaly model reads the environment history and the outcome model as inputs.
    if (flags_.Anomalies) metrics_.AnomaliesRaised += an_->tick(live_, AnomalyInputs{env_.get(), out_.get()}, now);
    if (flags_.Suggestions)
      metrics_.SuggestionsShown += sg_->tick(now, rules_, [this](base::Time local) { return rt_->patterns(local); });
    out_->expire(now);
    // Daily maintenance runs last, after every model has ticked at this time, and gets the lock
    // already held.
    if (!sameDate) dailyMaintenance(lock, now);
  }
  metrics_.TickLatency = nanosSince(t0);
}

void Intel::dailyMaintenance(std::unique_lock<std::mutex>& lock, base::Time now) {
  // Episodes are cut 90 days before now; environment history below uses 30.
  ep_->Prune(now.Add(-kEpisodeDays));
  us_->Prune(zone_.In(now));
  us_->Save();
  rt_->prune(zone_.In(now));
  rt_->save();
  env_->prune(now.Add(-kEnvironmentDays));
  env_->save();
  base::Time local = zone_.In(now);
  base::Time::Civil c = local.ToCivil();
  // The previous local date: one calendar day back, read at noon so no offset change
  // moves it.
  base::Time yesterday = base::Time::FromCivil(c.year, c.month, c.day - 1, 12, 0, 0, 0, local.offset);
  writeRollup(lock, yesterday);
  pruneRollups(local);
}

void Intel::ForgetPersonal() {
  std::lock_guard lock(mu_);
  if (!dir_.empty()) {
    (void)base::RemoveAll(path(kEpisodesDir));
    for (const char* name : kPersonalFiles) (void)base::RemoveAll(path(name));
    // The copies set aside from those files are the same personal data.
    if (base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir_); entries.ok())
      for (const base::DirEntry& e : *entries)
        for (const char* name : kPersonalFiles)
          if (e.name.starts_with(std::string(name) + ".damaged-")) (void)base::RemoveAll(path(e.name));
  }
  // Every personal model is rebuilt from its now-deleted file and the metrics reset; zones and
  // relations are kept.
  ep_ = newEpisodes();
  tr_ = std::make_unique<TransitionTracker>();
  us_ = newUsage();
  env_ = std::make_unique<intel::EnvHistory>(path(kEnvironmentFile), log_);
  out_ = std::make_unique<Outcomes>();
  an_ = std::make_unique<AnomalyModel>(path(kAnomaliesFile), log_);
  rt_ = std::make_unique<RoutineModel>(path(kRoutinesFile), zone_, log_);
  sg_ = std::make_unique<SuggestionModel>(path(kSuggestionsFile), live_, zone_, log_);
  metrics_ = intel::Metrics{};
  rollups_.clear();
  rollupsRead_ = true;
  forgets_++;
}

std::vector<Episode> Intel::Episodes(const EpisodeQuery& q) const {
  std::lock_guard lock(mu_);
  return ep_->Query(q);
}

std::vector<Transition> Intel::Transitions(int count) const {
  std::lock_guard lock(mu_);
  return tr_->List(count);
}

std::vector<PresenceTrack> Intel::Tracks() {
  std::lock_guard lock(mu_);
  return tr_->Tracks(live_.Now());
}

std::int64_t Intel::UsageToday(std::string_view entity) const {
  std::lock_guard lock(mu_);
  return us_->Today(entity, live_.Now());
}

std::vector<UsageSummary> Intel::Usage(int days) const {
  std::lock_guard lock(mu_);
  return us_->Summaries(days, live_.Now());
}

std::vector<UsageSession> Intel::Sessions(std::string_view entity, int limit) const {
  std::lock_guard lock(mu_);
  return us_->Sessions(entity, limit);
}

std::optional<Baseline> Intel::Baseline(std::string_view room, std::string_view metric) const {
  std::lock_guard lock(mu_);
  return env_->baseline(room, metric, live_.Now());
}

std::vector<EnvBucket> Intel::EnvHistory(std::string_view room, base::Time since) const {
  std::lock_guard lock(mu_);
  return env_->history(room, since);
}

std::vector<RoomReading> Intel::Readings(std::string_view metric) const {
  std::vector<RoomReading> out;
  // Only rooms whose state is live and carries the metric count. This method holds no lock itself;
  // Baseline takes it once per room.
  for (const live::RoomLiveState& s : live_.RoomStates()) {
    std::optional<double> v = metricOf(s, metric);
    if (s.Freshness != "live" || !v) continue;
    RoomReading r;
    r.Room = s.RoomID;
    r.Name = live_.RoomName(s.RoomID);
    // The value shown is rounded, but whether it is normal is judged on the raw value.
    r.Value = round2(*v);
    r.Baseline = Baseline(s.RoomID, metric);
    if (r.Baseline) r.Normal = normalReading(metric, *v, *r.Baseline);
    out.push_back(std::move(r));
  }
  // Highest value first; stable, so equal values keep the engine's room order.
  std::stable_sort(out.begin(), out.end(), [](const RoomReading& a, const RoomReading& b) { return a.Value > b.Value; });
  return out;
}

std::vector<HomeAnomaly> Intel::Anomalies(bool resolved) const {
  std::lock_guard lock(mu_);
  return an_->list(resolved);
}

std::vector<HomeRoutinePattern> Intel::Routines() const {
  std::lock_guard lock(mu_);
  return rt_->patterns(zone_.In(live_.Now()));
}

std::vector<TarvelSuggestion> Intel::Suggestions(bool all) const {
  std::lock_guard lock(mu_);
  return sg_->list(all);
}

base::Result<std::optional<live::SpatialRule>> Intel::AcceptSuggestion(const std::string& id) {
  std::lock_guard lock(mu_);
  base::Result<std::optional<live::SpatialRule>> r = sg_->accept(id);
  if (r.ok()) metrics_.SuggestionsAccepted++;
  return r;
}

base::Status Intel::DismissSuggestion(const std::string& id, const std::string& feedback) {
  std::lock_guard lock(mu_);
  base::Status st = sg_->dismiss(id, feedback, live_.Now());
  if (st.ok()) metrics_.SuggestionsDismissed++;
  return st;
}

std::vector<RuleStats> Intel::RuleStats() const {
  std::lock_guard lock(mu_);
  return out_->stats();
}

std::vector<Conflict> Intel::Conflicts(const std::vector<live::SpatialRule>& rules) const {
  // Conflicts seen by the outcome model are copied under the lock; the static ones come from the
  // engine's rules outside it.
  std::vector<Conflict> out;
  {
    std::lock_guard lock(mu_);
    out = out_->conflicts();
  }
  for (Conflict& c : StaticConflicts(live_, rules)) out.push_back(std::move(c));
  // Sorted by id; ties keep the order of outcome conflicts first, then static ones.
  std::stable_sort(out.begin(), out.end(), [](const Conflict& a, const Conflict& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace tarvel::intel

namespace tarvel::intel {

// The caller must already hold mu_; Zones, SetCoverage, ZoneOccupancies and Relations call it from
// inside their locks.
std::vector<Zone> Intel::zonesLocked() const { return zn_->list(live_.WorldEntities()); }

std::vector<Zone> Intel::Zones() const {
  std::lock_guard lock(mu_);
  return zonesLocked();
}

base::Result<Zone> Intel::PutZone(Zone z) {
  std::lock_guard lock(mu_);
  return zn_->put(std::move(z));
}

void Intel::DeleteZone(const std::string& id) {
  std::lock_guard lock(mu_);
  zn_->remove(id);
}

base::Result<Coverage> Intel::SetCoverage(const std::string& entity, const std::vector<std::string>& zones,
                                          bool calibrated, const std::string& note) {
  std::lock_guard lock(mu_);
  // The coverage is checked against the zones as they stand now.
  return zn_->setCoverage(Coverage{entity, zones, calibrated, note}, zonesLocked());
}

std::vector<Coverage> Intel::Coverages() const {
  std::lock_guard lock(mu_);
  return zn_->coverages();
}

std::vector<ZoneOccupancy> Intel::ZoneOccupancies() const {
  std::vector<Zone> zones;
  std::vector<Coverage> coverage;
  {
    std::lock_guard lock(mu_);
    zones = zonesLocked();
    coverage = zn_->coverages();
  }
  // Zones and coverage are copied under the lock and judged outside it against the live engine.
  return judgeZones(zones, coverage, live_, live_.Now());
}

base::Result<Relation> Intel::AddRelation(const Relation& r) {
  std::lock_guard lock(mu_);
  // The relation is stamped with the engine's current time and the second of its world revisions.
  return rel_->add(r, live_.Now(), live_.WorldRevisions().second);
}

bool Intel::RemoveRelation(std::string_view subject, std::string_view type, std::string_view object) {
  std::lock_guard lock(mu_);
  return rel_->remove(subject, type, object);
}

std::vector<Relation> Intel::Relations(std::string_view subject, std::string_view type,
                                       std::string_view object) const {
  // Stored relations, zones and coverage are read under the lock; the world revision and the
  // adjacency pairs are read outside it.
  GraphInputs in;
  in.revision = live_.WorldRevisions().second;
  {
    std::lock_guard lock(mu_);
    in.owner = rel_->owner();
    in.zones = zonesLocked();
    in.coverage = zn_->coverages();
  }
  in.adjacent = top_.Pairs();
  return buildGraph(in, live_, subject, type, object);
}

// Reports two kinds of problem, sorted: a world entity inside more than one room (for instance
// "lamp is inside several rooms: bed, living"), and an owner relation whose subject the engine no
// longer knows as an entity, identity or observation.
std::vector<std::string> Intel::ValidateRelations() const {
  std::set<std::string, std::less<>> entities;
  for (const live::WorldEntity& e : live_.WorldEntities()) entities.insert(e.ID);
  std::map<std::string, std::set<std::string>> inside;
  // Relations takes the lock itself, so it is called here with the lock not held.
  for (const Relation& r : Relations("", "INSIDE", "")) inside[r.Subject].insert(r.Object);
  std::vector<std::string> problems;
  for (const auto& [subject, rooms] : inside)
    if (rooms.size() > 1 && entities.contains(subject))
      problems.push_back(fmt::format("{} is inside several rooms: {}", subject, fmt::join(rooms, ", ")));
  std::vector<Relation> owner;
  {
    std::lock_guard lock(mu_);
    owner = rel_->owner();
  }
  for (const Relation& r : owner) {
    // Home Assistant entity ids (with a dot) come and go with the integrations.
    if (r.Subject.find('.') != std::string::npos || entities.contains(r.Subject) ||
        live_.IdentityKnown(r.Subject) || live_.Observation(r.Subject))
      continue;
    problems.push_back(
        fmt::format("owner relation {} {} {}: {} no longer exists", r.Subject, r.Type, r.Object, r.Subject));
  }
  // Sorted so the same problems always come back in the same order, whatever order they were found
  // in.
  std::sort(problems.begin(), problems.end());
  return problems;
}

}  // namespace tarvel::intel
