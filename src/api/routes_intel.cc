// The home intelligence's routes under /api/v1/intel: what it learned (status, context,
// episodes, routines, anomalies, the attention feed, daily summaries, usage), the
// owner's steering (suggestions, zones, sensor coverage, relations, home mode, room
// policies, preferences), intent plans with a dry run, what-if questions and snapshots.
//
// Every route passes, outermost first, the route guard at its level, the live gate
// (404 "live_world_off") and the intelligence gate (404 "intel_off" while the hub has no
// intelligence or its "enabled" switch is off); only replies the intelligence gate lets
// through carry "X-Tarvel-Intel-Version: 1". Over HTTP the guard keeps guests out of
// every route; the handlers narrow their answers for a guest by themselves as well,
// for the in-process calls made for one (Server::inner).
#include <charconv>

#include "api/guard.h"
#include "api/live.h"
#include "api/intel_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "api/actions.h"
#include "api/risk.h"
#include "intel/intel.h"
#include "intel/snapshot.h"
#include "live/event_store.h"
#include "live/health.h"
#include "store/store.h"
#include "live/engine.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/spatial_auto.h"
#include "live/world.h"

namespace tarvel::api {

std::string q(const base::Request& req, std::string_view name) { return req.Query(name); }

// A missing or malformed value is not refused: it yields a default-constructed base::Time, so the
// handler runs exactly as if that parameter had been absent.
base::Time qTime(const base::Request& req, std::string_view name) {
  base::Result<base::Time> t = base::ParseRFC3339(req.Query(name));
  return t.ok() ? *t : base::Time{};
}

// Parses the whole text as a decimal number and returns def when the text is empty, has trailing
// characters, is below 1, or does not fit a long long (from_chars then reports out of range);
// otherwise it clamps to max. With def 100 and max 1000: "5000" gives 1000, "0" gives 100, "12x"
// gives 100, "250" gives 250.
int qInt(const base::Request& req, std::string_view name, int def, int max) {
  std::string text = req.Query(name);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) return def;
  return n > max ? max : static_cast<int>(n);
}

namespace {

// Caps every JSON body read in this file except the snapshot diff's; 65536 bytes is 64 KiB.
constexpr std::size_t kIntelBodyLimit = 65536;
// A downloaded snapshot is routinely larger than the other bodies.
constexpr std::size_t kSnapshotBodyLimit = 8 << 20;

// Every guest decision in this file goes through this test or through RoomsVisible, both of which
// are keyed on the request's principal.
bool guest(const base::Request& req) { return auth::SeesOnly(principal(req)); }

// Returns true once the 403 has been written, so the caller must return immediately and write
// nothing more.
bool refuseGuest(base::ResponseWriter& w, const base::Request& req) {
  if (!guest(req)) return false;
  writeError(w, 403, "forbidden", "not for guests");
  return true;
}

// With no rules engine this gives an empty list, so status, attention, conflicts and what-if still
// answer, just without any rules. Only the first member of List()'s pair is used.
std::vector<live::SpatialRule> spatialRules(Server& s) {
  return s.Rules ? s.Rules->List().first : std::vector<live::SpatialRule>{};
}

// May be null. The handlers that need the controls check them through needControls, while
// intelKnowledge and snapshotOf fall back to empty lists instead.
std::shared_ptr<live::HomeControls> controls(Server& s) { return s.Live->controls(); }

// Writes one object of a single member.
template <typename T>
void writeOne(base::ResponseWriter& w, const char* key, const T& value) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field(key, value);
    jw.EndObject();
  });
}

// The apiVersion "1" written here is the same value the gate sends in the X-Tarvel-Intel-Version
// header.
void intelStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  intel::HomeStatus status = s.Intel->Status(spatialRules(s));
  intel::Metrics metrics = s.Intel->metrics();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("status", status).Field("metrics", metrics).Key("flags");
    toJson(s.Intel->flags(), jw);
    jw.Field("apiVersion", "1");
    jw.EndObject();
  });
}

void intelContext(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::HomeContext c = s.Intel->Context();
  // For a guest, rooms are filtered by visibility, but active episodes and recent events are
  // cleared wholesale rather than filtered room by room.
  if (guest(req)) {
    RoomsVisible visible(s, principal(req));
    std::erase_if(c.Rooms, [&](const intel::RoomBrief& b) { return !visible(b.Room); });
    c.ActiveEpisodes.clear();
    c.RecentEvents.clear();
  }
  writeJSON(w, 200, c);
}

void intelKnowledge(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The guest refusal runs before any model is read, so a refused call does no work.
  if (refuseGuest(w, req)) return;
  intel::HomeContext c = s.Intel->Context();
  intel::Learned models = s.Intel->learned();
  std::vector<std::pair<std::string, std::string>> pairs = s.Intel->topology().Pairs();
  std::shared_ptr<live::HomeControls> hc = controls(s);
  std::vector<live::RoomPolicy> policies = hc ? hc->Policies() : std::vector<live::RoomPolicy>{};
  std::vector<live::Preference> prefs = hc ? hc->Preferences() : std::vector<live::Preference>{};
  std::vector<intel::AnomalyView> anomalies = models.anomalies(false);
  // Counts only what suggestions(false) returns; intelSuggestions passes true for its all=true
  // case, so this is the narrower list.
  std::size_t open = models.suggestions(false).size();
  base::Json routines = models.routines();
  std::size_t zones = s.Intel->Zones().size();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("at", c.At).Field("rooms", c.Rooms);
    jw.Field("devices", static_cast<std::int64_t>(s.Live->ids().All().size()));
    jw.Field("bindings", static_cast<std::int64_t>(s.Live->world().Bindings().size()));
    // The topology is written by hand as an array of two-element arrays, one [a, b] per pair from
    // Pairs().
    jw.Field("zones", static_cast<std::int64_t>(zones)).Key("topology");
    jw.BeginArray();
    for (const auto& [a, b] : pairs) {
      jw.BeginArray();
      jw.String(a);
      jw.String(b);
      jw.EndArray();
    }
    jw.EndArray();
    jw.Field("routines", routines).Field("anomalies", anomalies);
    jw.Field("openSuggestions", static_cast<std::int64_t>(open)).Field("mode", c.Mode);
    jw.Field("policies", policies).Field("preferences", prefs).Field("activeEpisodes", c.ActiveEpisodes);
    jw.EndObject();
  });
}

void intelEpisodes(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::EpisodeQuery eq;
  eq.Room = q(req, "room");
  eq.Kind = q(req, "kind");
  eq.From = qTime(req, "since");
  // Active episodes are included unless the parameter is exactly "false".
  eq.IncludeActive = q(req, "active") != "false";
  eq.Limit = qInt(req, "limit", 100, 1000);
  std::vector<intel::Episode> episodes = s.Intel->Episodes(eq);
  RoomsVisible visible(s, principal(req));
  // Episodes with no room are kept. Otherwise only the first room decides visibility. The filter
  // runs after the store applied Limit, so a guest can get fewer than limit episodes.
  std::erase_if(episodes, [&](const intel::Episode& e) { return !e.Rooms.empty() && !visible(e.Rooms.front()); });
  std::map<std::string, std::string> names;
  // The client uses this id-to-name map to label the episodes' rooms.
  for (const std::string& id : s.Live->RoomIDs()) names[id] = s.Live->RoomName(id);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("episodes", episodes).Field("roomNames", names);
    jw.EndObject();
  });
}

void intelTransitions(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (refuseGuest(w, req)) return;
  // The limit defaults to 50 and is clamped to 500.
  std::vector<intel::Transition> transitions = s.Intel->Transitions(qInt(req, "limit", 50, 500));
  std::vector<intel::PresenceTrack> tracks = s.Intel->Tracks();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("transitions", transitions).Field("tracks", tracks);
    jw.Field("note", "anonymous occupancy hypotheses: no identity is inferred");
    jw.EndObject();
  });
}

void intelRoutines(Server& s, base::ResponseWriter& w, base::Request&) {
  base::Json routines = s.Intel->learned().routines();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("routines", routines).Field("note", "observed patterns; Tarvel never acts on them by itself");
    jw.EndObject();
  });
}

void intelSuggestions(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Only the exact text "true" widens the list beyond what suggestions(false) gives.
  writeOne(w, "suggestions", s.Intel->learned().suggestions(q(req, "all") == "true"));
}

// accept changes the suggestion's state before anything else is tried. When it carries a rule
// draft, that draft is stored as a spatial rule. Every later failure calls reopen, so the
// suggestion is not left accepted with nothing created.
void intelAccept(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::Learned models = s.Intel->learned();
  std::string id = req.PathValue("id");
  base::Result<intel::SuggestionView> accepted = models.accept(id);
  if (!accepted.ok()) {
    writeError(w, 404, "no_suggestion", accepted.error().message());
    return;
  }
  if (accepted->Draft) {
    // A draft that cannot be stored leaves the suggestion open, to be accepted again.
    if (!s.Rules) {
      models.reopen(id);
      writeError(w, 503, "not_ready", "automations are not running");
      return;
    }
    // Put validates the draft, and its message goes back to the client with a 400.
    base::Result<live::SpatialRule> rule = s.Rules->Put(*accepted->Draft);
    if (!rule.ok()) {
      models.reopen(id);
      writeError(w, 400, "invalid_rule", rule.error().message());
      return;
    }
    live::Explanation why = s.Rules->Explain(*rule);
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      // "running" reports whether the rules engine is enabled, next to the stored rule and its
      // explanation.
      jw.Field("rule", *rule).Field("running", s.Rules->Enabled()).Field("explanation", why);
      jw.EndObject();
    });
    return;
  }
  // A suggestion without a draft creates nothing. The reply instead carries a good-night plan
  // computed with no room and no value; if planning fails, the preview is null rather than an
  // error.
  base::Result<intel::ActionPlan> preview = s.Intel->Plan("good_night", "", std::nullopt, "user");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("created");
    jw.Null();
    jw.Field("accepted", true);
    jw.Key("goodNightPreview");
    if (preview.ok())
      toJson(*preview, jw);
    else
      jw.Null();
    jw.Field("note", "nothing was created; run 晚安 (good night) when you like, or set sleep mode");
    jw.EndObject();
  });
}

struct dismissBody {
  std::string Feedback;
};
void jsonFields(base::JsonRecord& r, dismissBody& b) { r.Name("api.dismissBody").Field("feedback", b.Feedback); }

void intelDismiss(Server& s, base::ResponseWriter& w, base::Request& req) {
  dismissBody body;
  // A missing or unreadable body is not an error: the body is reset so that no partial parse
  // survives, and the dismissal goes ahead with empty feedback.
  if (!readBodyN(req, body, kIntelBodyLimit).ok()) body = {};
  base::Status st = s.Intel->learned().dismiss(req.PathValue("id"), body.Feedback);
  if (!st.ok()) {
    writeError(w, 404, "no_suggestion", st.error().message());
    return;
  }
  writeOne(w, "dismissed", true);
}

void intelAnomalies(Server& s, base::ResponseWriter& w, base::Request& req) {
  // resolved=true asks Learned for the resolved anomalies as well. Anomalies that have no room
  // stay visible to everyone.
  std::vector<intel::AnomalyView> anomalies = s.Intel->learned().anomalies(q(req, "resolved") == "true");
  RoomsVisible visible(s, principal(req));
  std::erase_if(anomalies, [&](const intel::AnomalyView& a) { return !a.Room.empty() && !visible(a.Room); });
  writeOne(w, "anomalies", anomalies);
}

void intelAttention(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::AttentionSummary sum = s.Intel->Attention(spatialRules(s));
  if (guest(req)) {
    // A guest sees the items of its rooms, counted and headed over those alone: the
    // whole home's figures would tell of rooms it cannot see.
    RoomsVisible visible(s, principal(req));
    // Unlike the other guest filters here, items without a room are dropped as well as items in
    // hidden rooms.
    std::erase_if(sum.Items, [&](const intel::AttentionItem& it) { return it.Room.empty() || !visible(it.Room); });
    // The counts and headline in sum were computed over the full item list, so they are rebuilt
    // from the filtered items.
    sum = intel::summarize(std::move(sum.Items));
  }
  writeJSON(w, 200, sum);
}

void intelRuleStats(Server& s, base::ResponseWriter& w, base::Request&) {
  writeOne(w, "automations", s.Intel->RuleStats());
}

void intelConflicts(Server& s, base::ResponseWriter& w, base::Request&) {
  // Conflicts are judged against the current rule list, which is empty when no rules engine runs.
  writeOne(w, "conflicts", s.Intel->Conflicts(spatialRules(s)));
}

void intelDaily(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string date = q(req, "date");
  // Yesterday in the home's zone, by the live clock as every model counts its days.
  if (date.empty()) date = intel::dateTextPlusDays(s.Intel->zone().In(s.Live->Now()), -1);
  // Every failure from Daily is answered as bad_date, whatever its cause.
  base::Result<intel::DailySummary> d = s.Intel->Daily(date);
  if (!d.ok()) {
    writeError(w, 400, "bad_date", "date must be YYYY-MM-DD");
    return;
  }
  writeJSON(w, 200, *d);
}

void intelEnv(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string metric = q(req, "metric");
  if (metric.empty()) metric = "temperature";
  std::string room = q(req, "room");
  // The window defaults to 24 hours and is clamped to 720. For example, hours=48 starts the
  // history 48 hours before the live clock's now.
  int hours = qInt(req, "hours", 24, 720);
  std::vector<intel::RoomReading> rooms = s.Intel->Readings(metric);
  std::vector<intel::EnvBucket> history;
  // The buckets carry the live clock's hours, so the window is counted back from its
  // now (on a hub the two clocks agree; a lab or replay clock does not).
  if (!room.empty())
    history = s.Intel->EnvHistory(room, s.Live->Now().Add(-std::chrono::hours(hours)));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("metric", metric).Field("rooms", rooms);
    if (!room.empty()) jw.Field("history", history);
    jw.EndObject();
  });
}

void intelUsage(Server& s, base::ResponseWriter& w, base::Request& req) {
  // days defaults to 1 and is clamped to 35. Sessions are fetched only when an entity is named,
  // with a limit defaulting to 50 and clamped to 300.
  int days = qInt(req, "days", 1, 35);
  std::string entity = q(req, "entity");
  RoomsVisible visible(s, principal(req));
  std::vector<intel::UsageSummary> usage = s.Intel->Usage(days);
  // Summaries and sessions with no room are kept; those in rooms hidden from the caller are
  // dropped.
  std::erase_if(usage, [&](const intel::UsageSummary& u) { return !u.Room.empty() && !visible(u.Room); });
  std::vector<intel::UsageSession> sessions;
  if (!entity.empty()) {
    sessions = s.Intel->Sessions(entity, qInt(req, "limit", 50, 300));
    std::erase_if(sessions, [&](const intel::UsageSession& u) { return !u.Room.empty() && !visible(u.Room); });
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("days", days).Field("usage", usage);
    if (!entity.empty()) jw.Field("sessions", sessions);
    jw.EndObject();
  });
}

void intelZones(Server& s, base::ResponseWriter& w, base::Request&) { writeOne(w, "zones", s.Intel->Zones()); }

void intelZoneOcc(Server& s, base::ResponseWriter& w, base::Request&) {
  writeOne(w, "zones", s.Intel->ZoneOccupancies());
}

void intelZonePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::Zone z;
  if (!readBodyN(req, z, kIntelBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body must be a zone");
    return;
  }
  // The id in the path overrides any id sent in the body.
  z.ID = req.PathValue("id");
  base::Result<intel::Zone> stored = s.Intel->PutZone(std::move(z));
  if (!stored.ok()) {
    writeError(w, 400, "invalid_zone", stored.error().message());
    return;
  }
  writeJSON(w, 200, *stored);
}

void intelZoneDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The reply is deleted:true whatever DeleteZone found, so deleting an unknown id also answers
  // success.
  s.Intel->DeleteZone(req.PathValue("id"));
  writeOne(w, "deleted", true);
}

void intelCoverage(Server& s, base::ResponseWriter& w, base::Request&) {
  writeOne(w, "coverage", s.Intel->Coverages());
}

void intelCoveragePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::Coverage c;
  if (!readBodyN(req, c, kIntelBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body must be a coverage");
    return;
  }
  // Unlike zones, the entity is taken from the body. Only these four fields are passed on, so any
  // other member of the body has no effect.
  base::Result<intel::Coverage> stored = s.Intel->SetCoverage(c.Entity, c.Zones, c.Calibrated, c.Note);
  if (!stored.ok()) {
    writeError(w, 400, "invalid_coverage", stored.error().message());
    return;
  }
  writeJSON(w, 200, *stored);
}

void intelRelations(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The three query values are passed straight to Relations. problems comes from
  // ValidateRelations, which takes no arguments, so it does not depend on those filters.
  std::vector<intel::Relation> relations = s.Intel->Relations(q(req, "subject"), q(req, "type"), q(req, "object"));
  std::vector<std::string> problems = s.Intel->ValidateRelations();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("relations", relations).Field("problems", problems);
    jw.EndObject();
  });
}

void intelRelationAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::Relation r;
  if (!readBodyN(req, r, kIntelBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body must be a relation");
    return;
  }
  base::Result<intel::Relation> stored = s.Intel->AddRelation(r);
  if (!stored.ok()) {
    writeError(w, 400, "invalid_relation", stored.error().message());
    return;
  }
  writeJSON(w, 200, *stored);
}

void intelRelationDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A relation is identified by the subject, type and object query triple; when nothing was
  // removed, the reply is 404.
  if (!s.Intel->RemoveRelation(q(req, "subject"), q(req, "type"), q(req, "object"))) {
    writeError(w, 404, "not_found", "no such owner relation");
    return;
  }
  writeOne(w, "deleted", true);
}

// Writes the 503 itself; callers return as soon as this gives false.
bool needControls(base::ResponseWriter& w, const std::shared_ptr<live::HomeControls>& hc) {
  if (hc) return true;
  writeError(w, 503, "not_ready", "home controls are not running");
  return false;
}

void intelMode(Server& s, base::ResponseWriter& w, base::Request&) {
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  writeJSON(w, 200, hc->Mode());
}

struct modeBody {
  std::string Mode;
  std::string Label;
  std::string Reason;
  // When present, until is passed to SetMode with the rest; it is optional in the body.
  std::optional<base::Time> Until;
};
void jsonFields(base::JsonRecord& r, modeBody& b) {
  r.Name("api.modeBody").Field("mode", b.Mode).Field("label", b.Label).Field("reason", b.Reason).Field("until", b.Until);
}

void intelModePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  modeBody body;
  // The body is read before the controls are checked, so a bad body gets a 400 even while the
  // controls are not running.
  if (!readBodyN(req, body, kIntelBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body needs mode");
    return;
  }
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  // Every mode set through this route is recorded with kUserExplicit provenance.
  base::Result<live::HomeMode> m = hc->SetMode(body.Mode, body.Label, live::kUserExplicit, body.Reason, body.Until);
  if (!m.ok()) {
    writeError(w, 400, "invalid_mode", m.error().message());
    return;
  }
  writeJSON(w, 200, *m);
}

void intelPolicies(Server& s, base::ResponseWriter& w, base::Request&) {
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  std::vector<live::RoomPolicy> policies;
  // Builds one policy for each id in RoomIDs. RoomID is set here from the loop, so each entry
  // names its room whatever Policy filled in.
  for (const std::string& id : s.Live->RoomIDs()) {
    live::RoomPolicy p = hc->Policy(id, s.Live->RoomName(id));
    p.RoomID = id;
    policies.push_back(std::move(p));
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("policies", policies).Key("defaults");
    jw.BeginObject();
    // These default figures are literals in this handler and are not read from HomeControls.
    jw.Field("emptyDelaySec", 120).Field("overrideCooldownSec", 600);
    jw.EndObject();
    jw.EndObject();
  });
}

void intelPolicyPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::RoomPolicy p;
  if (!readBodyN(req, p, kIntelBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body must be a policy");
    return;
  }
  // The room comes from the path and overrides any RoomID in the body.
  p.RoomID = req.PathValue("room");
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  base::Result<live::RoomPolicy> stored = hc->SetPolicy(p);
  if (!stored.ok()) {
    writeError(w, 400, "invalid_policy", stored.error().message());
    return;
  }
  writeJSON(w, 200, *stored);
}

void intelPolicyDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  // The reply is reset:true without checking whether the room had a policy of its own.
  hc->ResetPolicy(req.PathValue("room"));
  writeOne(w, "reset", true);
}

void intelPrefs(Server& s, base::ResponseWriter& w, base::Request&) {
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  writeOne(w, "preferences", hc->Preferences());
}

void intelPrefAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::Preference p;
  if (!readBodyN(req, p, kIntelBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body must be a preference");
    return;
  }
  // Provenance is forced to kUserExplicit, overwriting whatever the body said.
  p.Provenance = live::kUserExplicit;
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  base::Result<live::Preference> stored = hc->AddPreference(p);
  if (!stored.ok()) {
    writeError(w, 400, "invalid_preference", stored.error().message());
    return;
  }
  writeJSON(w, 200, *stored);
}

void intelPrefDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (!needControls(w, hc)) return;
  if (!hc->RemovePreference(req.PathValue("id"))) {
    writeError(w, 404, "not_found", "no such preference");
    return;
  }
  writeOne(w, "deleted", true);
}

struct whatIfBody {
  std::string Event;
  std::string Room;
};
void jsonFields(base::JsonRecord& r, whatIfBody& b) {
  r.Name("api.whatIfBody").Field("event", b.Event).Field("room", b.Room);
}

void intelWhatIf(Server& s, base::ResponseWriter& w, base::Request& req) {
  whatIfBody body;
  // An empty room is refused here. An empty event gets past this check but then misses the map
  // below and is answered as bad_event.
  if (!readBodyN(req, body, kIntelBodyLimit).ok() || body.Room.empty()) {
    writeError(w, 400, "bad_request", "body needs event and room");
    return;
  }
  // Maps the event names the API accepts to rule trigger kinds; note that room_empty matches
  // triggers of kind room_empty_for.
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"room_occupied", "room_occupied"}, {"room_empty", "room_empty_for"}, {"door_opened", "door_opened"}};
  auto kind = kinds.find(body.Event);
  if (kind == kinds.end()) {
    writeError(w, 400, "bad_event", "event is room_occupied, room_empty or door_opened");
    return;
  }
  std::vector<std::pair<live::SpatialRule, live::Explanation>> hits;
  // spatialRules yields nothing when s.Rules is null, so the loop body, which dereferences
  // s.Rules, only runs when an engine exists. Disabled rules and rules triggered in other rooms
  // are skipped.
  for (const live::SpatialRule& rule : spatialRules(s))
    if (rule.Enabled && rule.Trigger.Kind == kind->second && rule.Trigger.RoomID == body.Room)
      hits.emplace_back(rule, s.Rules->Explain(rule));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("wouldTrigger");
    jw.BeginArray();
    for (const auto& [rule, why] : hits) {
      jw.BeginObject();
      jw.Field("rule", rule).Field("explanation", why);
      jw.EndObject();
    }
    jw.EndArray();
    // Without an engine this is false, and wouldTrigger is then empty.
    jw.Field("running", s.Rules && s.Rules->Enabled());
    jw.Field("note",
             "direct effects of Tarvel's own spatial automations only; Home Assistant automations are not evaluated");
    jw.EndObject();
  });
}


// The timeline's category of an event type.
std::string_view timelineCategory(std::string_view type) {
  // Types missing from this map fall into "devices"; for example, DEVICE_STATE_CHANGED is
  // categorised as "devices".
  static const std::map<std::string, std::string_view, std::less<>> categories = {
      {"DOOR_OPENED", "presence"},          {"DOOR_CLOSED", "presence"},       {"WINDOW_OPENED", "presence"},
      {"WINDOW_CLOSED", "presence"},        {"MOTION_DETECTED", "presence"},   {"PRESENCE_DETECTED", "presence"},
      {"PRESENCE_CLEARED", "presence"},     {"ROOM_BECAME_OCCUPIED", "presence"}, {"ROOM_BECAME_EMPTY", "presence"},
      {"AUTOMATION_FIRED", "automation"},   {"ACTION_RESULT", "automation"},   {"LIGHT_TURNED_ON", "lights"},
      {"LIGHT_TURNED_OFF", "lights"},       {"ENVIRONMENT_CHANGED", "environment"},
  };
  auto it = categories.find(type);
  return it == categories.end() ? "devices" : it->second;
}

// The event store applies since, room, entity, type and limit. Visibility, cause and category are
// then filtered here while writing, so the timeline can hold fewer than limit events.
void intelTimeline(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::EventQuery eq;
  eq.Since = qTime(req, "since");
  eq.RoomID = q(req, "room");
  eq.Entity = q(req, "entity");
  eq.Type = q(req, "type");
  eq.Limit = qInt(req, "limit", 100, 1000);
  std::string cause = q(req, "cause"), category = q(req, "category");
  std::vector<live::HomeEvent> events = s.Live->events().Query(eq);
  RoomsVisible visible(s, principal(req));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("timeline");
    jw.BeginArray();
    for (const live::HomeEvent& ev : events) {
      // Events without a room pass for every caller, guests included.
      if (!ev.RoomID.empty() && !visible(ev.RoomID)) continue;
      std::string evCause = intel::payloadText(ev, "cause");
      std::string_view cat = timelineCategory(ev.Type);
      if (!cause.empty() && cause != evCause) continue;
      if (!category.empty() && category != cat) continue;
      jw.BeginObject();
      jw.Field("id", ev.ID).Field("at", ev.At).Field("type", ev.Type).Field("category", cat);
      jw.Field("room", ev.RoomID).Field("roomName", ev.RoomID.empty() ? std::string() : s.Live->RoomName(ev.RoomID));
      jw.Field("entities", ev.EntityIDs).Field("source", ev.Source);
      if (!evCause.empty()) jw.Field("cause", evCause);
      // A why link is only offered for light and device-state events that name exactly one entity,
      // since /why takes a single entity.
      if (ev.EntityIDs.size() == 1 &&
          (ev.Type == "LIGHT_TURNED_ON" || ev.Type == "LIGHT_TURNED_OFF" || ev.Type == "DEVICE_STATE_CHANGED"))
        jw.Field("why", "/api/v1/intel/why?entity=" + ev.EntityIDs.front());
      // rule and outcome are written only when the event's payload carries them.
      if (std::string rule = intel::payloadText(ev, "ruleId"); !rule.empty()) jw.Field("rule", rule);
      if (std::string outcome = intel::payloadText(ev, "outcome"); !outcome.empty()) jw.Field("outcome", outcome);
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

void intelWhy(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string entity = q(req, "entity");
  if (entity.empty()) {
    writeError(w, 400, "bad_request", "entity is required");
    return;
  }
  // An entity in a room the caller cannot see gets the same 404 as an unknown entity. Entities
  // with no room pass through.
  if (std::string room = s.Live->RoomOf(entity); !room.empty() && !visibleRoom(s, req, room)) {
    writeError(w, 404, "not_found", "no such entity");
    return;
  }
  writeJSON(w, 200, s.Intel->Why(entity));
}

// The intent of a plan route's body, checked for the caller; answers the caller itself
// and gives none when it refuses.
std::optional<intel::Intent> readIntent(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::Intent in;
  // An intent needs at least a kind. A room the caller cannot see is answered with 404, as if it
  // did not exist, rather than 403.
  if (!readBodyN(req, in, kIntelBodyLimit).ok() || in.Kind.empty()) {
    writeError(w, 400, "bad_request", "body must be an intent {kind, room, value}");
    return std::nullopt;
  }
  if (!in.Room.empty() && !visibleRoom(s, req, in.Room)) {
    writeError(w, 404, "not_found", "no such room");
    return std::nullopt;
  }
  if (in.Kind == "good_night" && guest(req)) {
    writeError(w, 403, "forbidden", "whole-home intents are not for guests");
    return std::nullopt;
  }
  // The source is forced to "user", overwriting any source sent in the body.
  in.Source = "user";
  return in;
}

void intelPlanDry(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<intel::Intent> in = readIntent(s, w, req);
  if (!in) return;
  // A dry run only plans; intelPlanRun is the route that executes a plan through planExec.
  base::Result<intel::ActionPlan> plan = s.Intel->Plan(in->Kind, in->Room, in->Value, "user");
  if (!plan.ok()) {
    writeError(w, 400, "invalid_intent", plan.error().message());
    return;
  }
  writeJSON(w, 200, *plan);
}

void intelPlanRun(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<intel::Intent> in = readIntent(s, w, req);
  if (!in) return;
  // Execution is bounded to 120 seconds below the request's own context. cancel is called once
  // Execute returns, which releases the timer.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(120));
  // Execute returns a PlanResult rather than a Result, so this route always answers 200 and any
  // step failures can only travel inside res.
  intel::PlanResult res =
      s.Intel->Execute(ctx, in->Kind, in->Room, in->Value, "user", planExec(s, principal(req), "intent"));
  cancel();
  writeJSON(w, 200, res);
}

// Gathers context, models, controls, health, metrics and revision counters into a single Snapshot.
// intelSnapshot returns it and intelDiff uses it as the default second side.
intel::Snapshot snapshotOf(Server& s) {
  intel::HomeContext c = s.Intel->Context();
  intel::Learned models = s.Intel->learned();
  intel::Snapshot snap;
  snap.At = c.At;
  snap.Mode = c.Mode;
  snap.Rooms = c.Rooms;
  snap.Active = c.ActiveEpisodes;
  snap.Bindings = s.Live->world().Bindings();
  snap.Zones = s.Intel->Zones();
  for (const auto& [a, b] : s.Intel->topology().Pairs()) snap.Topology.push_back({a, b});
  intel::EpisodeQuery eq;
  // Recent holds at most 50 episodes, from a query whose other fields keep their defaults.
  eq.Limit = 50;
  snap.Recent = s.Intel->Episodes(eq);
  snap.Routines = models.routines();
  snap.Anomalies = models.anomalies(false);
  // Unlike the knowledge route, this passes true to take the wider suggestion list.
  snap.Suggestions = models.suggestions(true);
  std::shared_ptr<live::HomeControls> hc = controls(s);
  if (hc) {
    snap.Policies = hc->Policies();
    snap.Preferences = hc->Preferences();
    snap.Revisions["controls"] = hc->Revision();
  } else {
    // Without controls, the controls revision is written as 0, so a diff against a snapshot that
    // had controls shows a change.
    snap.Revisions["controls"] = 0;
  }
  snap.Health = live::CheckHealth(*s.Live);
  snap.Metrics = s.Intel->metrics();
  std::map<std::string, std::int64_t> stats = s.Live->events().Stats();
  // If the stats have no "inMemory" entry, the count is 0.
  snap.EventCount = stats.count("inMemory") ? stats["inMemory"] : 0;
  auto [spatial, binding] = s.Live->world().Revisions();
  snap.Revisions["spatial"] = static_cast<std::int64_t>(spatial);
  snap.Revisions["binding"] = static_cast<std::int64_t>(binding);
  snap.Revisions["live"] = static_cast<std::int64_t>(s.Live->LiveRevision());
  snap.Revisions["event"] = static_cast<std::int64_t>(s.Live->events().Revision());
  return snap;
}

void intelSnapshot(Server& s, base::ResponseWriter& w, base::Request& req) {
  intel::Snapshot snap = snapshotOf(s);
  // Only the exact text "true" asks for a download. The header must be set before writeJSON writes
  // the status line.
  if (q(req, "download") == "true")
    w.header().Set("Content-Disposition", "attachment; filename=\"tarvel-intelligence-snapshot.json\"");
  writeJSON(w, 200, snap);
}

struct diffBody {
  std::optional<intel::Snapshot> A;
  // Both sides are optional. A missing a is diffed as an empty snapshot, and a missing b as the
  // home's state now.
  std::optional<intel::Snapshot> B;
};
void jsonFields(base::JsonRecord& r, diffBody& b) { r.Name("api.diffBody").Field("a", b.A).Field("b", b.B); }

void intelDiff(Server& s, base::ResponseWriter& w, base::Request& req) {
  diffBody body;
  if (!readBodyN(req, body, kSnapshotBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body needs a (and optionally b) snapshots");
    return;
  }
  intel::Snapshot a = body.A.value_or(intel::Snapshot{});
  // For example, a body holding only {"a": earlier} shows what changed between that snapshot and a
  // fresh snapshotOf(s).
  intel::Snapshot b = body.B ? *body.B : snapshotOf(s);
  writeOne(w, "changes", intel::Diff(a, b));
}

}  // namespace

base::Handler intelGate(Server& s, RouteFn h) {
  // Captures the Server by reference, so the Server must outlive the handler.
  return [&s, h](base::ResponseWriter& w, base::Request& req) {
    if (liveOff(s, w)) return;
    // s.Intel is tested before flags() is read, because the hub may have no intelligence at all.
    if (!s.Intel || !s.Intel->flags().Enabled) {
      writeError(w, 404, "intel_off", "Home intelligence is not enabled on this Tarvel OS");
      return;
    }
    // The header is set only after both gates pass, just before the route runs.
    w.header().Set("X-Tarvel-Intel-Version", "1");
    h(s, w, req);
  };
}

// Builds the callback that a plan calls once for each device step. It looks the device up in the
// store, turns high-risk actions into a rejected result, and runs any other action as the given
// principal.
intel::StepExecutor planExec(Server& s, const auth::Principal* p, std::string via) {
  std::optional<auth::Principal> who;
  // The principal is copied into the closure, so the executor does not depend on p outliving it; a
  // null p runs steps with no principal.
  if (p != nullptr) who = *p;
  return [&s, who, via](const base::Context& ctx, const std::string& deviceID, const std::string& action,
                        const base::Json& params) -> base::Result<std::optional<live::ActionResult>> {
    std::optional<std::pair<model::Device, model::Binding>> d =
        s.store != nullptr ? s.store->Device(deviceID) : std::nullopt;
    // With no store, or an unknown device id, the step fails with the error code no_device.
    if (!d) return base::Error("no such device").WithCode("no_device");
    // A high-risk action is not an error: it comes back as a successful step whose result is
    // rejected_by_policy, so the plan can report it alongside the other steps.
    if (aiRisk(d->first, action) == "high") {
      live::ActionResult r;
      r.Outcome = "rejected_by_policy";
      r.Reason = "high-risk actions are done by the person in the app";
      return std::optional<live::ActionResult>(r);
    }
    ActionRun run = runActionResult(s, ctx, who ? &*who : nullptr, deviceID, action, params, via);
    // A failed run gives back its error. Otherwise the step's optional result is returned as it
    // came.
    if (!run.status.ok()) return run.status.error();
    return run.result;
  };
}

namespace {

// pattern is "METHOD path" as registered with the router, level is the scope that s.need demands
// over HTTP, and fn is the handler that runs behind intelGate.
struct intelRoute {
  const char* pattern;
  auth::Scope level;
  RouteFn fn;
};

// The routes in their order.
const std::vector<intelRoute>& intelRoutes() {
  // Built once and shared by routeIntel and intelInner, so both see the same table. Reads take
  // read scope, changes take admin, and execute takes control; dry-run and what-if are POSTs that
  // take read scope. Snapshot and diff need admin.
  static const std::vector<intelRoute> routes = {
      {"GET /api/v1/intel/status", auth::kScopeRead, intelStatus},
      {"GET /api/v1/intel/context", auth::kScopeRead, intelContext},
      {"GET /api/v1/intel/knowledge", auth::kScopeRead, intelKnowledge},
      {"GET /api/v1/intel/episodes", auth::kScopeRead, intelEpisodes},
      {"GET /api/v1/intel/transitions", auth::kScopeRead, intelTransitions},
      {"GET /api/v1/intel/routines", auth::kScopeRead, intelRoutines},
      {"GET /api/v1/intel/suggestions", auth::kScopeRead, intelSuggestions},
      {"POST /api/v1/intel/suggestions/{id}/accept", auth::kScopeAdmin, intelAccept},
      {"POST /api/v1/intel/suggestions/{id}/dismiss", auth::kScopeAdmin, intelDismiss},
      {"GET /api/v1/intel/anomalies", auth::kScopeRead, intelAnomalies},
      {"GET /api/v1/intel/attention", auth::kScopeRead, intelAttention},
      {"GET /api/v1/intel/automation-stats", auth::kScopeRead, intelRuleStats},
      {"GET /api/v1/intel/conflicts", auth::kScopeRead, intelConflicts},
      {"GET /api/v1/intel/timeline", auth::kScopeRead, intelTimeline},
      {"GET /api/v1/intel/why", auth::kScopeRead, intelWhy},
      {"GET /api/v1/intel/daily", auth::kScopeRead, intelDaily},
      {"GET /api/v1/intel/environment", auth::kScopeRead, intelEnv},
      {"GET /api/v1/intel/usage", auth::kScopeRead, intelUsage},
      {"GET /api/v1/intel/zones", auth::kScopeRead, intelZones},
      {"GET /api/v1/intel/zones/occupancy", auth::kScopeRead, intelZoneOcc},
      {"PUT /api/v1/intel/zones/{id}", auth::kScopeAdmin, intelZonePut},
      {"DELETE /api/v1/intel/zones/{id}", auth::kScopeAdmin, intelZoneDelete},
      {"GET /api/v1/intel/coverage", auth::kScopeRead, intelCoverage},
      {"PUT /api/v1/intel/coverage", auth::kScopeAdmin, intelCoveragePut},
      {"GET /api/v1/intel/relations", auth::kScopeRead, intelRelations},
      {"POST /api/v1/intel/relations", auth::kScopeAdmin, intelRelationAdd},
      {"DELETE /api/v1/intel/relations", auth::kScopeAdmin, intelRelationDelete},
      {"GET /api/v1/intel/mode", auth::kScopeRead, intelMode},
      {"PUT /api/v1/intel/mode", auth::kScopeAdmin, intelModePut},
      {"GET /api/v1/intel/policies", auth::kScopeRead, intelPolicies},
      {"PUT /api/v1/intel/policies/{room}", auth::kScopeAdmin, intelPolicyPut},
      {"DELETE /api/v1/intel/policies/{room}", auth::kScopeAdmin, intelPolicyDelete},
      {"GET /api/v1/intel/preferences", auth::kScopeRead, intelPrefs},
      {"POST /api/v1/intel/preferences", auth::kScopeAdmin, intelPrefAdd},
      {"DELETE /api/v1/intel/preferences/{id}", auth::kScopeAdmin, intelPrefDelete},
      {"POST /api/v1/intel/plans/dry-run", auth::kScopeRead, intelPlanDry},
      {"POST /api/v1/intel/plans/execute", auth::kScopeControl, intelPlanRun},
      {"POST /api/v1/intel/what-if", auth::kScopeRead, intelWhatIf},
      {"GET /api/v1/intel/snapshot", auth::kScopeAdmin, intelSnapshot},
      {"POST /api/v1/intel/snapshot/diff", auth::kScopeAdmin, intelDiff},
  };
  return routes;
}

}  // namespace

void routeIntel(Router& r, Server& s) {
  // Each handler is wrapped as s.need(level, intelGate(...)), so the scope guard runs before the
  // live and intelligence gates.
  for (const intelRoute& route : intelRoutes()) r.Handle(route.pattern, s.need(route.level, intelGate(s, route.fn)));
}

// Matches the exact pattern string, method included, against the same table. It returns the gated
// handler without the scope guard, or nullptr when no route matches.
base::Handler intelInner(Server& s, std::string_view pattern) {
  for (const intelRoute& route : intelRoutes())
    if (route.pattern == pattern) return intelGate(s, route.fn);
  return nullptr;
}

}  // namespace tarvel::api
