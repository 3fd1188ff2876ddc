/*
 * Implements Recovery's JSON bindings, the state classifiers and the per-tick outage logic. Tick
 * keeps the stable picture up to date while no outage is open, and opens an Outage either from a
 * hub gap or from a mass drop of tracked entities. Once enough entities are back, Tick hands the
 * outage to evaluateLocked, which picks a cause and a decision per item. restore then switches
 * items off with the lock released, and addReportLocked stores the report. doc_ holds everything
 * that is persisted. last_, cur_, wasConn_ and connLost_ exist only in memory and carry state from
 * one tick to the next. saveLocked is always called with mu_ held.
 */
#include "guardian/recovery.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "guardian/docfile.h"

namespace tarvel::guardian {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

void jsonFields(base::JsonRecord& r, RecoveryPolicy& p) {
  r.Name("guardian.RecoveryPolicy")
      .Field("autoLights", p.AutoLights)
      .Field("autoSwitchOff", p.AutoSwitchOff)
      .Field("restoreClimate", p.RestoreClimate);
}

void jsonFields(base::JsonRecord& r, RecoveryReport& rep) {
  r.Name("guardian.RecoveryReport")
      .Field("id", rep.ID)
      .Field("type", rep.Type)
      .Field("evidence", rep.Evidence)
      .Field("start", rep.Start)
      .Field("recovered", rep.Recovered, base::kJsonOmitEmpty)
      .Field("affected", rep.Affected)
      .Field("tracked", rep.Tracked)
      .Field("items", rep.Items)
      .Field("restored", rep.Restored)
      .Field("failed", rep.Failed)
      .Field("partial", rep.Partial)
      .Field("unrecovered", rep.Unrecovered, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, StableState& s) {
  r.Name("guardian.stable").Field("state", s.State).Field("since", s.Since);
}

// Stable carries no kJsonOmitEmpty. load rejects any document whose "stable" field is missing or
// null.
void jsonFields(base::JsonRecord& r, Recovery::Doc& d) {
  r.Name("guardian.recDoc")
      .Field("schemaVersion", d.SchemaVersion)
      .Field("savedAt", d.SavedAt)
      .Field("stable", d.Stable)
      .Field("seen", d.Seen, base::kJsonOmitEmpty)
      .Field("reports", d.Reports)
      .Field("policy", d.Policy);
}

namespace {

// The filter handed to RawStates, so each tick sees only entities in the tracked domains.
bool tracked(const ha::State& s) { return trackedDomain(domainOf(s.entity_id)); }

// At least pct percent of whole, in whole numbers.
bool atLeastPercent(std::size_t part, std::size_t whole, std::size_t pct) { return part * 100 >= whole * pct; }

// Since is taken from last_changed, which can be zero when Home Assistant did not report it.
StableState stableOf(const ha::State& s) { return {s.state, s.last_changed}; }

}  // namespace

bool trackedDomain(std::string_view domain) {
  return oneOf(domain, {"light", "switch", "fan", "humidifier", "media_player", "climate", "cover"});
}

bool offlineState(std::string_view state) { return state == "unavailable" || state == "unknown"; }

bool offState(std::string_view state) { return oneOf(state, {"off", "standby", "closed"}); }

bool onState(std::string_view state) {
  return oneOf(state,
               {"on", "dry", "idle", "open", "heat", "auto", "cool", "paused", "opening", "playing", "fan_only", "heat_cool"});
}

// The same prefix and the same second always give the same ID, and addReportLocked relies on this
// to drop a report it already keeps.
std::string hashID(std::string_view prefix, base::Time t) { return fmt::format("{}-{}", prefix, t.sec); }

Recovery::Recovery(const HomeView& home, std::string guardianDir, Executor exec, base::Logger log)
    : home_(home),
      path_(documentPath(guardianDir, kRecoveryFile)),
      exec_(std::move(exec)),
      log_(std::move(log)) {
  // Runs before the object is shared, so reading the file does not need mu_.
  load();
}

void Recovery::load() {
  std::optional<base::Json> j = loadDocument(path_);
  if (!j) return;
  const base::Json* stable = j->Find("stable");
  Doc doc;
  base::JsonDecoder d;
  // The document is decoded into a local first, so a failed bind never leaves doc_ half-filled. A
  // rejected file is set aside and the default Doc stays in place.
  if (stable == nullptr || stable->is_null() || !d.Bind(*j, doc).ok()) {
    setAside(path_);
    return;
  }
  doc_ = std::move(doc);
}

RecoveryPolicy Recovery::Policy() const {
  std::lock_guard<std::mutex> g(mu_);
  return doc_.Policy;
}

void Recovery::SetPolicy(RecoveryPolicy p) {
  std::lock_guard<std::mutex> g(mu_);
  doc_.Policy = p;
  saveLocked(home_.Now());
}

std::vector<RecoveryReport> Recovery::Reports() const {
  std::lock_guard<std::mutex> g(mu_);
  // Reversed because doc_.Reports is stored oldest first.
  return {doc_.Reports.rbegin(), doc_.Reports.rend()};
}

void Recovery::ForgetPersonal() {
  std::lock_guard<std::mutex> g(mu_);
  doc_.Reports.clear();
  doc_.Stable.clear();
  last_.clear();
  // Dropping the open outage also drops its snap and seen copies, which would otherwise bring the
  // forgotten states back into a report.
  cur_.reset();
  saveLocked(home_.Now());
}

bool Recovery::HoldsPersonal() const {
  std::lock_guard<std::mutex> g(mu_);
  return !doc_.Reports.empty() || !doc_.Stable.empty();
}

// lastSave_ also drives the 30-second save interval in Tick and becomes the snapAt of a new
// mass-drop outage.
void Recovery::saveLocked(base::Time now) {
  doc_.SavedAt = now;
  lastSave_ = now;
  (void)saveDocument(path_, base::ToJson(doc_, kDocumentStyle), log_);
}

void Recovery::Tick(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  base::Time now = home_.Now();
  std::vector<ha::State> states = home_.RawStates(tracked);
  // Returns before anything else changes, so started_ stays false and the hub gap is measured at
  // the first tick that is ready and sees tracked entities.
  if (!home_.Ready() || states.empty()) return;

  if (!started_) {
    started_ = true;
    // A saved document more than 3 minutes old means the hub was down. For example, a save at
    // 12:00 followed by a first ready tick at 12:05 opens an outage that starts at 12:00, with the
    // saved pictures as its snapshots. Every current entity is marked affected, because the hub
    // cannot tell which ones dropped.
    if (!doc_.SavedAt.IsZero()) {
      loadedGap_ = now.Sub(doc_.SavedAt);
      if (loadedGap_ > minutes(3)) {
        Outage o;
        o.serverGap = true;
        o.start = o.snapAt = doc_.SavedAt;
        o.snap = doc_.Stable;
        o.seen = doc_.Seen;
        for (const ha::State& s : states) o.affected.insert(s.entity_id);
        cur_ = std::move(o);
      }
    }
  }

  bool connected = home_.Connected();
  // Records the first tick at which the link was seen down. A reconnect later in this tick
  // compares against it.
  if (wasConn_ && !connected) connLost_ = now;
  std::size_t offline = 0;
  for (const ha::State& s : states) offline += offlineState(s.state) ? 1 : 0;

  if (!cur_ && connected) {
    for (const ha::State& s : states) {
      if (offlineState(s.state)) continue;
      // A zero last_changed counts as now, so the entity needs another 10 minutes before it is
      // recorded.
      base::Time changed = s.last_changed.IsZero() ? now : s.last_changed;
      // A state that differs from the previous tick restarts the clock, even when last_changed
      // reports an older time.
      if (auto prev = last_.find(s.entity_id); prev != last_.end() && prev->second.state != s.state) changed = now;
      auto held = doc_.Stable.find(s.entity_id);
      // An entity is recorded only once its state has held 10 minutes and differs from the kept
      // state, so Since keeps the first moment of an unchanged state.
      if (now.Sub(changed) >= minutes(10) && (held == doc_.Stable.end() || held->second.State != s.state))
        doc_.Stable[s.entity_id] = {s.state, changed};
    }
  }

  // For example, 3 offline of 10 opens an outage, 3 of 11 does not (300 < 330), and 2 of 2 does
  // not because at least 3 are needed.
  if (!cur_ && offline >= 3 && atLeastPercent(offline, states.size(), 30)) {
    Outage o;
    o.start = now;
    o.snap = doc_.Stable;
    o.snapAt = lastSave_.IsZero() ? now : lastSave_;
    // seen holds the previous tick's online states, which evaluateLocked prefers over the stable
    // picture as the state before the drop.
    for (const auto& [id, s] : last_)
      if (!offlineState(s.state)) o.seen[id] = stableOf(s);
    for (const ha::State& s : states)
      if (offlineState(s.state)) o.affected.insert(s.entity_id);
    cur_ = std::move(o);
  }

  // Fires only on the tick the link comes back, and only when no outage is open. The ID is derived
  // from connLost_.
  if (!cur_ && !wasConn_ && connected && !connLost_.IsZero()) {
    RecoveryReport rep;
    rep.ID = hashID("ha", connLost_);
    rep.Type = "ha_restart";
    rep.Evidence = {"home_assistant_link_dropped", "devices_kept_their_states"};
    rep.Start = connLost_;
    rep.Recovered = now;
    rep.Tracked = static_cast<int>(states.size());
    addReportLocked(std::move(rep), now);
  }
  wasConn_ = connected;

  if (cur_) {
    // A hub-gap outage already counts every entity. Any other outage adds entities that go offline
    // while it is open.
    if (!cur_->serverGap)
      for (const ha::State& s : states)
        if (offlineState(s.state)) cur_->affected.insert(s.entity_id);
    std::size_t back = 0;
    for (const std::string& id : cur_->affected) {
      std::optional<ha::State> s = home_.RawState(id);
      back += s && !offlineState(s->state) ? 1 : 0;
    }
    // For example, 9 of 10 back gives 900 >= 900. returnedAt is not cleared if fewer are back
    // later, so the 60 seconds count from the first time 90 percent was reached.
    if (!cur_->affected.empty() && atLeastPercent(back, cur_->affected.size(), 90)) {
      if (cur_->returnedAt.IsZero()) cur_->returnedAt = now;
      if (now.Sub(cur_->returnedAt) >= seconds(60)) {
        // The outage is taken out and cur_ reset before unlocking, so a tick can never see it as
        // still open. restore runs without the lock because the executor switches devices, and it
        // only reads the const members home_ and exec_.
        Outage o = std::move(*cur_);
        cur_.reset();
        RecoveryReport rep = evaluateLocked(o, now, states);
        lock.unlock();
        restore(ctx, rep);
        lock.lock();
        addReportLocked(std::move(rep), now);
      }
    } else if (now.Sub(cur_->start) > hours(6)) {
      cur_.reset();
    }
  }

  // last_ is replaced only after outage handling, so the mass-drop check above still saw the
  // states from before this tick.
  last_.clear();
  for (const ha::State& s : states) last_[s.entity_id] = s;

  if (lastSave_.IsZero() || now.Sub(lastSave_) >= seconds(30)) {
    // Seen is refreshed only while no outage is open and the link is up, so a saved Seen describes
    // the home before any outage, which is what a later hub-gap outage loads.
    if (!cur_ && connected) {
      doc_.Seen.clear();
      for (const ha::State& s : states)
        if (!offlineState(s.state)) doc_.Seen[s.entity_id] = stableOf(s);
    }
    saveLocked(now);
  }
}

RecoveryReport Recovery::evaluateLocked(const Outage& o, base::Time now, const std::vector<ha::State>& states) const {
  RecoveryReport rep;
  rep.ID = hashID("outage", o.start);
  rep.Start = o.start;
  rep.Recovered = now;
  rep.Affected = static_cast<int>(o.affected.size());
  rep.Tracked = static_cast<int>(states.size());

  std::set<std::string> platforms;
  for (const std::string& id : o.affected) platforms.insert(home_.PlatformOf(id));
  // Measured from snapAt. An age over 12 hours marks every item as stale below.
  base::Duration age = now.Sub(o.snapAt);

  struct Judged {
    bool changedSince = false;
    bool byPerson = false;
  };
  std::vector<Judged> judged;
  int lightsOn = 0;
  for (const std::string& id : o.affected) {
    std::optional<ha::State> s = home_.RawState(id);
    if (!s || offlineState(s->state)) {
      rep.Unrecovered.push_back(id);
      continue;
    }
    std::string before;
    // The last seen state wins over the stable picture. An entity with neither, or with the same
    // state now, gets no item.
    if (auto it = o.seen.find(id); it != o.seen.end())
      before = it->second.State;
    else if (auto sn = o.snap.find(id); sn != o.snap.end())
      before = sn->second.State;
    else
      continue;
    if (before == s->state) continue;
    RestoreItem item{id, nameOf(*s), before, s->state, "report_only", "", ""};
    // changedSince holds when last_changed is unknown or falls at or after the outage start.
    // byPerson holds when the change carries a non-empty user id.
    Judged j{s->last_changed.IsZero() || !(s->last_changed < o.start),
             s->context && s->context->user_id && !s->context->user_id->empty()};
    // A light counts only when it went from an off state to an on state during the outage and no
    // person did it. Two or more such lights point to a power cut.
    if (domainOf(id) == "light" && offState(before) && onState(s->state) && j.changedSince && !j.byPerson) lightsOn++;
    rep.Items.push_back(std::move(item));
    judged.push_back(j);
  }

  std::string lights = fmt::format("{}_lights_came_back_on", lightsOn);
  std::size_t affected = o.affected.size();
  if (o.serverGap && lightsOn >= 2) {
    rep.Type = "whole_home_power";
    rep.Evidence = {"tarvel_was_not_running", lights};
  } else if (o.serverGap && rep.Items.empty()) {
    rep.Type = "tarvel_restart";
    rep.Evidence = {"tarvel_was_not_running", "devices_as_before"};
  } else if (o.serverGap) {
    rep.Type = "unknown";
    rep.Evidence = {"tarvel_was_not_running", "some_devices_changed"};
  } else if (platforms.size() == 1 && affected >= 3 && affected * 100 < states.size() * 95) {
    rep.Type = "gateway_outage";
    rep.Evidence = {"all_affected_devices_on_one_integration:" + *platforms.begin()};
  } else if (lightsOn >= 2) {
    rep.Type = "power_outage";
    rep.Evidence = {"many_devices_dropped_together", lights};
  } else if (affected >= 3 && rep.Items.empty()) {
    rep.Type = "network_outage";
    rep.Evidence = {"many_devices_dropped_together", "devices_came_back_as_before"};
  } else if (affected >= 3) {
    rep.Type = "device_group";
    rep.Evidence = {"several_devices_dropped"};
  } else if (affected >= 1) {
    rep.Type = "single_device";
    rep.Evidence = {"one_device_rebooted"};
  } else {
    rep.Type = "unknown";
  }

  RecoveryPolicy policy = doc_.Policy;
  // The first matching rule wins, so staleness and a person's change beat any policy. Items with
  // no decision set keep "report_only" from their construction.
  for (std::size_t i = 0; i < rep.Items.size(); ++i) {
    RestoreItem& item = rep.Items[i];
    std::string domain = domainOf(item.Entity);
    bool cameOn = offState(item.Before) && onState(item.After);
    if (age > hours(12)) {
      item.Decision = "skipped_stale";
      item.Reason = "the pre-outage picture is too old to act on";
    } else if (judged[i].byPerson) {
      item.Decision = "skipped_user_changed";
      item.Reason = "switched by a person in Home Assistant";
    } else if (!judged[i].changedSince) {
      item.Reason = "already like this before the outage began";
    } else if (rep.Type == "single_device" || rep.Type == "tarvel_restart") {
      item.Reason = "a single device or only Tarvel restarting: not treated as an outage";
    } else if (domain == "light" && cameOn && policy.AutoLights) {
      item.Decision = "restore_off";
    } else if (oneOf(domain, {"switch", "fan", "humidifier"}) && cameOn && policy.AutoSwitchOff) {
      item.Decision = "restore_off";
    } else if (domain == "light" && onState(item.Before) && offState(item.After)) {
      item.Reason = "was on before; Tarvel never switches things on after an outage";
    } else if (oneOf(domain, {"climate", "cover", "media_player"})) {
      item.Reason = "climate, covers and media are reported, not restored";
    } else {
      item.Reason = "not restored by the current policy";
    }
  }
  return rep;
}

void Recovery::restore(const base::Context& ctx, RecoveryReport& rep) const {
  // Events from 2 minutes before recovery onward are scanned, and any entity touched by a person
  // or a device in that window is left alone.
  base::Time t = rep.Recovered.value_or(rep.Start);
  live::EventQuery q;
  q.Since = t.Add(-minutes(2));
  q.Limit = live::EventStore::kDefaultMaxMem;
  std::set<std::string> touched;
  for (const live::HomeEvent& e : home_.Events(q)) {
    auto cause = e.Payload.find("cause");
    if (cause != e.Payload.end() && oneOf(cause->second.string_value(), {"ha_user", "device"}))
      touched.insert(e.EntityIDs.begin(), e.EntityIDs.end());
  }
  for (RestoreItem& item : rep.Items) {
    if (item.Decision != "restore_off") continue;
    // State is read again because time has passed since evaluation. The item is acted on only if
    // it still shows the same state that was judged.
    std::optional<ha::State> now = home_.RawState(item.Entity);
    if (touched.contains(item.Entity)) {
      item.Decision = "skipped_user_changed";
      item.Reason = "changed by hand after the power came back";
    } else if (!now || now->state != item.After) {
      item.Decision = "skipped_user_changed";
      item.Reason = "its state changed again before Tarvel acted";
    } else if (!exec_) {
      item.Decision = "report_only";
    } else {
      ExecVerdict v = judge(exec_(ctx, item.Entity, "turnOff"));
      item.Outcome = v.outcome;
      if (v.ok) {
        item.Decision = "restored";
        rep.Restored++;
      } else {
        item.Decision = "failed";
        item.Reason = v.reason;
        rep.Failed++;
      }
    }
  }
  // Partial when any switch-off failed or any affected entity never came back.
  rep.Partial = rep.Failed > 0 || !rep.Unrecovered.empty();
}

void Recovery::addReportLocked(RecoveryReport rep, base::Time now) {
  for (const RecoveryReport& kept : doc_.Reports)
    if (kept.ID == rep.ID) return;
  doc_.Reports.push_back(std::move(rep));
  if (doc_.Reports.size() > kMaxReports)
    doc_.Reports.erase(doc_.Reports.begin(), doc_.Reports.end() - kMaxReports);
  saveLocked(now);
}

}  // namespace tarvel::guardian
