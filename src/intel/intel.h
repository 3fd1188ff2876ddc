// The home intelligence: one Intel per hub owns every learned model of the home and
// feeds them from the live engine's semantic events (its handler, registered with the
// engine while the intelligence is enabled) and from Tick, which the intelligence loop
// (intel/start.h) calls every 30 seconds. Tick does its per-minute work once 60 seconds of
// live-clock time have passed since the last time, and its daily maintenance (pruning and
// saving) when the date in the home's zone changes, and once after every start.
//
// Models built so far: episodes (episodes.h), room transitions and presence tracks with
// the room topology (transitions.h), device usage (usage.h), the environment history
// (environment.h), the automation outcomes (outcomes.h), the anomalies (anomalies.h) and
// the routines (routines.h), the automation suggestions (suggestions.h), the daily
// rollups (rollups.h), the zones with their sensor coverage (zones.h) and the owner's
// relations under the relation graph (relations.h).
//
// Files: everything lives under the intelligence directory ("intel" in the data
// directory; "" keeps every model in memory only), see model_file.h for how they are
// written. The six switches come from "intel_flags.json" in the data directory.
//
// Time: every "now" is the live engine's clock, never the wall clock, so a lab or replay
// clock drives the models; calendar days are dates in the home's zone.
//
// Concurrency: one mutex guards every model, the counters and the attention sources. The
// event handler and Tick hold it throughout, so events and ticks are handled one at a
// time; the queries below take it for their reading. While holding it the intelligence
// reads the live engine (which takes its own read lock); never the other way round. The
// topology has a lock of its own. Every operation returns copies.
//
// Lifetime: New returns a shared Intel; the engine's handler holds it weakly, so the
// intelligence may go away while the engine still delivers events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/anomalies.h"
#include "intel/attention.h"
#include "intel/environment.h"
#include "intel/episodes.h"
#include "intel/live_engine.h"
#include "intel/outcomes.h"
#include "intel/routines.h"
#include "intel/plans.h"
#include "intel/relations.h"
#include "intel/rollups.h"
#include "intel/scenes.h"
#include "intel/shared.h"
#include "intel/suggestions.h"
#include "intel/transitions.h"
#include "intel/usage.h"
#include "intel/views.h"
#include "intel/zones.h"
#include "live/event.h"
#include "live/spatial_rule.h"

namespace tarvel::intel {

inline constexpr const char kFlagsFile[] = "intel_flags.json";
inline constexpr const char kIntelDir[] = "intel";
inline constexpr const char kEpisodesDir[] = "episodes";

// The six switches; every one is on unless the flags file turns it off.
struct Flags {
  bool Enabled = true;      // "enabled": the whole engine (handler and Tick)
  bool Episodes = true;     // "episodes": episode handler, per-tick and humidity work
  bool Transitions = true;  // "transitions": the transition handler
  bool Routines = true;     // "routines": the routine handler
  bool Anomalies = true;    // "anomalies": per-minute anomaly detection
  bool Suggestions = true;  // "suggestions": per-minute suggestion learning

  friend bool operator==(const Flags&, const Flags&) = default;
};

// The switches of the file at path, decoded over the defaults. Never fails: an empty
// path, a missing file or one that is not a JSON object sets nothing; in an object, a
// member naming a switch (exactly, or else ignoring case) and holding true or false sets
// it, anything else is ignored, and a later duplicate wins.
Flags LoadFlags(const std::string& path);
// One JSON object, keys in the order of the struct.
void toJson(const Flags& flags, base::JsonWriter& w);

// Counters since start or since the last ForgetPersonal; durations in nanoseconds.
struct Metrics {
  std::int64_t EventsSeen = 0;
  std::int64_t EpisodesCompleted = 0;
  std::int64_t EpisodesInvalidated = 0;
  std::int64_t TransitionsAmbiguous = 0;
  std::int64_t Transitions = 0;
  std::int64_t SuggestionsShown = 0;
  std::int64_t SuggestionsAccepted = 0;
  std::int64_t SuggestionsDismissed = 0;
  std::int64_t AutomationRuns = 0;
  std::int64_t AutomationOverrides = 0;
  std::int64_t AnomaliesRaised = 0;
  std::int64_t LastEventLatency = 0;
  std::int64_t MaxEventLatency = 0;
  std::int64_t TickLatency = 0;
};
void jsonFields(base::JsonRecord& r, Metrics& m);


class Intel {
 public:
  // Builds the intelligence over the live engine (which must outlive it) in dir, with
  // the home's zone (the system's local zone when none), and loads every model's files.
  // Registers the event handler with the engine only when flags.Enabled is on.
  static std::shared_ptr<Intel> New(LiveEngine& live, std::string dir, std::optional<base::TimeZone> zone,
                                    Flags flags, base::Logger log);
  Intel(const Intel&) = delete;
  Intel& operator=(const Intel&) = delete;

  // The switches New was given; they never change.
  const Flags& flags() const { return flags_; }
  base::TimeZone zone() const { return zone_.get(); }
  // Replaces the home's zone (the home's configuration named another one).
  void SetZone(base::TimeZone zone) { zone_.set(std::move(zone)); }
  Metrics metrics() const;

  // Appends an attention source; the feed calls them in registration order.
  void AddAttentionSource(AttentionSource source);
  std::vector<AttentionSource> attentionSources() const;
  // Installs the supplier of the current spatial rules.
  void SetRules(RulesSupplier rules);
  // The plan of a scene (scenes.h) over this intelligence's live engine and rules.
  // Takes the lock only to copy the rules supplier.
  ScenePlan PlanScene(const std::string& sceneID, const std::string& name, const std::vector<SceneTarget>& targets,
                      bool known) const;
  // Installs learned models kept elsewhere (learned.h); each function left empty reads
  // this intelligence's own model.
  void SetLearned(Learned learned);
  // The installed functions, every empty one filled with a reader of the own model
  // (taking the lock inside; never call them holding it). They refer to this Intel.
  Learned learned() const;

  // Replaces the room topology (its own lock; callable at any time).
  void SetTopology(const std::vector<RoomPair>& pairs) { top_.Set(pairs); }
  const Topology& topology() const { return top_; }

  // The periodic work; nothing when the intelligence is switched off.
  void Tick();
  // Deletes the learned personal data (the episode day files and every model file but
  // zones.json and relations.json) and empties those models and the counters. The
  // switches, zone, topology, attention sources and the tick's marks stay.
  void ForgetPersonal();

  // The room kind of a room id: RoomKind of the engine's display name of the room.
  std::string roomKind(std::string_view room) const;

  std::vector<Episode> Episodes(const EpisodeQuery& q) const;
  std::vector<Transition> Transitions(int count) const;
  std::vector<PresenceTrack> Tracks();
  // The powered minutes of the entity on today's local date (live clock, home zone).
  std::int64_t UsageToday(std::string_view entity) const;
  std::vector<UsageSummary> Usage(int days) const;
  std::vector<UsageSession> Sessions(std::string_view entity, int limit) const;

  // The room's baseline of a metric as of the live clock's now.
  std::optional<intel::Baseline> Baseline(std::string_view room, std::string_view metric) const;
  // The room's hourly buckets whose hour is not before since, oldest first.
  std::vector<EnvBucket> EnvHistory(std::string_view room, base::Time since) const;
  // The metric's current value in every live room with baseline and normality, highest
  // first. Takes the lock once per room: never call it while holding it.
  std::vector<RoomReading> Readings(std::string_view metric) const;

  // The active anomalies, highest severity and then oldest first; with resolved, the
  // resolved ones follow, newest first.
  std::vector<HomeAnomaly> Anomalies(bool resolved) const;

  // The learned routines as of the live clock's now, strongest first.
  std::vector<HomeRoutinePattern> Routines() const;

  // The suggestions, newest first: only the open ("new") ones unless all.
  std::vector<TarvelSuggestion> Suggestions(bool all) const;
  // Accepts an open suggestion: a copy of its draft rule (none for a sleep routine), or
  // errNoOpenSuggestion.
  base::Result<std::optional<live::SpatialRule>> AcceptSuggestion(const std::string& id);
  // Dismisses an open suggestion, quiet for 90 days (365 for feedback "never"), or
  // errNoOpenSuggestion.
  base::Status DismissSuggestion(const std::string& id, const std::string& feedback);

  // Every automation's outcome statistics, by rule id.
  std::vector<intel::RuleStats> RuleStats() const;
  // The observed conflicts and the static ones among the given rules, by id. Resolves
  // the rules' targets after releasing the lock.
  std::vector<Conflict> Conflicts(const std::vector<live::SpatialRule>& rules) const;

  // The views (views.cc, attention_feed.cc). None is ever called holding the lock: each
  // takes it only inside the model readers it calls, and calls the live engine and the
  // attention sources without it.
  AttentionSummary Attention(const std::vector<live::SpatialRule>& rules) const;
  HomeContext Context() const;
  HomeStatus Status(const std::vector<live::SpatialRule>& rules) const;
  // The summary of one local date "YYYY-MM-DD"; error: "date must be YYYY-MM-DD".
  base::Result<DailySummary> Daily(std::string_view date) const;
  // The plan of an intent (plans.h); errors only for a malformed intent: "unknown intent
  // %q", "this intent needs a room", "no room %q", "set_temperature needs a value between
  // 5 and 35 °C".
  base::Result<ActionPlan> Plan(std::string_view kind, std::string_view room, std::optional<double> value,
                                std::string_view source) const;
  // Plans the intent afresh and runs its planned steps one by one through exec, outside
  // every lock.
  PlanResult Execute(const base::Context& ctx, std::string_view kind, std::string_view room,
                     std::optional<double> value, std::string_view source, const StepExecutor& exec) const;
  // Whether a person or the device changed the entity within the room's override window.
  bool recentlyChangedByHand(std::string_view entity, std::string_view room) const;
  // The rollups of a year ("YYYY"; "" for all), oldest date first, and their sums.
  std::vector<Rollup> Rollups(std::string_view year);
  YearSummary Year(std::string_view year);

  // Zones and sensor coverage (zones.h). Every zone, derived and manual, by id.
  std::vector<Zone> Zones() const;
  // Stores a manual zone (its source becomes "manual", an empty kind "custom"). Errors:
  // "a zone id is its room id, a dot and a name", "a polygon needs at least 3 points".
  base::Result<Zone> PutZone(Zone z);
  // Removes a manual zone, or else hides the derived zone of the id (any id is marked).
  void DeleteZone(const std::string& id);
  // Stores which zones a sensor covers. Errors: "entity is required", "unknown zone "
  // and the first id that is not a current zone.
  base::Result<Coverage> SetCoverage(const std::string& entity, const std::vector<std::string>& zones, bool calibrated,
                                     const std::string& note);
  // Every coverage entry, by entity id.
  std::vector<Coverage> Coverages() const;
  // The occupancy of every zone, in the order of Zones, as of the live clock's now.
  std::vector<ZoneOccupancy> ZoneOccupancies() const;

  // The relation graph (relations.h). Adds an owner relation (only subject, type, object
  // and evidence of r count) at the live clock's now under the bindings revision.
  // Errors: "a relation needs a known type and two different ends", "%s is already
  // inside %s (the owner said so); remove that first".
  base::Result<Relation> AddRelation(const Relation& r);
  // Removes the owner relation of exactly these three; false when there is none.
  bool RemoveRelation(std::string_view subject, std::string_view type, std::string_view object);
  // The whole graph filtered by the three ("" matches anything), by subject, type and
  // object; every relation carries the current bindings revision.
  std::vector<Relation> Relations(std::string_view subject, std::string_view type, std::string_view object) const;
  // The problems of the graph, sorted: objects inside several rooms and owner relations
  // whose subject no longer exists.
  std::vector<std::string> ValidateRelations() const;

  // Why the entity last changed, from the in-memory event log; never fails.
  WhyAnswer Why(const std::string& entity) const;
  // The friendly name of an entity's last raw state; "" when it has none.
  std::string subjectName(std::string_view entity) const;
  // The name an anomaly's subject is shown with.
  std::string anomalyName(const AnomalyView& a) const;
  // An anomaly's titles (from the title table, else its kind) and its detail text, with
  // the room's display name and the subject's name, as the leave-home check shows it.
  std::pair<intel::Text, std::optional<intel::Text>> AnomalyWords(const AnomalyView& a) const;

 private:
  Intel(LiveEngine& live, std::string dir, base::TimeZone zone, Flags flags, base::Logger log);

  std::string path(std::string_view name) const;
  // Every zone; mu_ held (reads the world's entities).
  std::vector<Zone> zonesLocked() const;
  std::unique_ptr<EpisodeTracker> newEpisodes();
  std::unique_ptr<UsageModel> newUsage();

  void onEvent(const live::HomeEvent& ev);
  // lock holds mu_; the rollup's summary is computed with it released.
  void dailyMaintenance(std::unique_lock<std::mutex>& lock, base::Time now);
  void writeRollup(std::unique_lock<std::mutex>& lock, base::Time day);
  const std::vector<Rollup>& rollupsLocked();
  void pruneRollups(base::Time now);

  // The places of the models that learn nothing yet; mu_ held.
  void outcomeEvent(const live::HomeEvent& ev);
  void routineEvent(const live::HomeEvent& ev);
  void routineEpisode(const Episode& e);

  LiveEngine& live_;
  const std::string dir_;
  HomeZone zone_;  // its own lock
  const Flags flags_;
  const base::Logger log_;
  Topology top_;  // its own lock

  mutable std::mutex mu_;
  std::unique_ptr<EpisodeTracker> ep_;      // guarded by mu_
  std::unique_ptr<TransitionTracker> tr_;   // guarded by mu_
  std::unique_ptr<UsageModel> us_;          // guarded by mu_
  std::unique_ptr<intel::EnvHistory> env_;  // guarded by mu_
  std::unique_ptr<Outcomes> out_;           // guarded by mu_
  std::unique_ptr<AnomalyModel> an_;        // guarded by mu_
  std::unique_ptr<RoutineModel> rt_;        // guarded by mu_
  std::unique_ptr<SuggestionModel> sg_;     // guarded by mu_
  std::unique_ptr<ZoneStore> zn_;           // guarded by mu_
  std::unique_ptr<RelationStore> rel_;      // guarded by mu_
  std::vector<AttentionSource> attSources_;  // guarded by mu_
  RulesSupplier rules_;                      // guarded by mu_
  Learned learned_;                          // guarded by mu_
  base::Time lastMinute_;                    // guarded by mu_; live-clock time of the last minute block
  bool started_ = false;                     // guarded by mu_; the first tick has run
  intel::Metrics metrics_;                   // guarded by mu_
  std::vector<Rollup> rollups_;              // guarded by mu_; in the order written
  bool rollupsRead_ = false;                 // guarded by mu_; the file has been read
  std::uint64_t forgets_ = 0;                // guarded by mu_; raised by ForgetPersonal
};

}  // namespace tarvel::intel
