// The rule records' JSON forms, target resolution and the rule store of Automations.
#include "live/spatial_auto.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::live {

// The device type that ResolveTarget stores as the last member is not written to the record.
void jsonFields(base::JsonRecord& r, ResolvedTarget& t) {
  r.Name("live.ResolvedTarget")
      .Field("deviceId", t.DeviceID)
      .Field("name", t.Name)
      .Field("entity", t.Entity)
      .Field("via", t.Via);
}

// detail is left out when empty.
void jsonFields(base::JsonRecord& r, Check& c) {
  r.Name("live.Check").Field("what", c.What).Field("ok", c.OK).Field("detail", c.Detail, base::kJsonOmitEmpty);
}

// The skipped target's fields are written beside its reason, so a skipped entry reads like a
// ResolvedTarget plus "reason".
void jsonFields(base::JsonRecord& r, SkippedTarget& s) {
  r.Name("live.SkippedTarget")
      .Field("deviceId", s.Target.DeviceID)
      .Field("name", s.Target.Name)
      .Field("entity", s.Target.Entity)
      .Field("via", s.Target.Via)
      .Field("reason", s.Reason);
}

// Only action and targets are always written; the other fields are left out when empty.
void jsonFields(base::JsonRecord& r, PlannedAction& p) {
  r.Name("live.PlannedAction")
      .Field("action", p.Action)
      .Field("plugin", p.Plugin, base::kJsonOmitEmpty)
      .Field("pluginAction", p.PluginAction, base::kJsonOmitEmpty)
      .Field("title", p.Title, base::kJsonOmitEmpty)
      .Field("params", p.Params, base::kJsonOmitEmpty | base::kJsonGeneric)
      .Field("targets", p.Targets)
      .Field("skipped", p.Skipped, base::kJsonOmitEmpty)
      .Field("problem", p.Problem, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Explanation& e) {
  r.Name("live.Explanation")
      .Field("ruleId", e.RuleID)
      .Field("at", e.At)
      .Field("conditions", e.Conditions)
      .Field("wouldRun", e.WouldRun)
      .Field("plan", e.Plan)
      .Field("policies", e.Policies, base::kJsonOmitEmpty)
      .Field("summary", e.Summary);
}

// Every field is marked to be left out when empty.
void jsonFields(base::JsonRecord& r, Hypothesis& h) {
  r.Name("live.Hypothesis")
      .Field("at", h.At, base::kJsonOmitEmpty)
      .Field("mode", h.Mode, base::kJsonOmitEmpty)
      .Field("occupancy", h.Occupancy, base::kJsonOmitEmpty)
      .Field("metrics", h.Metrics, base::kJsonOmitEmpty)
      .Field("objects", h.Objects, base::kJsonOmitEmpty)
      .Field("offline", h.Offline, base::kJsonOmitEmpty)
      .Field("pluginConditions", h.PluginConditions, base::kJsonOmitEmpty)
      .Field("events", h.Events, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SimResult& s) {
  r.Name("live.SimResult")
      .Field("rule", s.Rule)
      .Field("name", s.Name)
      .Field("owner", s.Owner, base::kJsonOmitEmpty)
      .Field("triggeredBy", s.TriggeredBy, base::kJsonOmitEmpty)
      .Field("explanation", s.Explanation);
}

// A world entity id, when given, wins over room and type: it needs a binding without conflict to a
// device that still exists, and gives one target via "binding". Otherwise every device in the room
// with a matching type is a target via "room". The string is empty on success and holds the reason
// on failure, with an empty list.
std::pair<std::vector<ResolvedTarget>, std::string> ResolveTarget(const RuleHome& home, std::string_view roomID,
                                                                  std::string_view deviceType,
                                                                  std::string_view worldEntityID) {
  if (!worldEntityID.empty()) {
    std::optional<RuleBinding> b = home.Binding(worldEntityID);
    if (!b) return {{}, fmt::format("{} is not bound to a device", worldEntityID)};
    if (!b->Conflict.empty())
      return {{}, fmt::format("{} has a binding conflict the owner must resolve", worldEntityID)};
    std::optional<RuleDevice> d = home.Device(b->DeviceID);
    if (!d) return {{}, fmt::format("the device bound to {} is gone", worldEntityID)};
    return {{ResolvedTarget{d->ID, d->Name, d->PrimaryEntity, "binding", d->Type}}, ""};
  }
  std::vector<ResolvedTarget> out;
  // Room ids must match exactly, while the type comparison ignores case, so "Light" matches
  // "light".
  for (RuleDevice& d : home.Devices())
    if (d.AreaID == roomID && base::EqualFold(d.Type, deviceType))
      out.push_back(ResolvedTarget{std::move(d.ID), std::move(d.Name), std::move(d.PrimaryEntity), "room",
                                   std::move(d.Type)});
  // Sorted by device id, so the order of targets does not depend on the order Devices returns them
  // in.
  std::sort(out.begin(), out.end(), [](const ResolvedTarget& a, const ResolvedTarget& b) {
    return a.DeviceID < b.DeviceID;
  });
  // The message names the room by its display name.
  if (out.empty()) return {{}, fmt::format("no {} in {}", deviceType, home.RoomName(roomID))};
  return {std::move(out), ""};
}

namespace {

// The rules document.
struct RulesDoc {
  // The store revision, separate from each rule's own Revision.
  std::int64_t Revision = 0;
  std::vector<SpatialRule> Rules;
};

void jsonFields(base::JsonRecord& r, RulesDoc& d) {
  r.Name("live.rulesDoc").Field("revision", d.Revision).Field("rules", d.Rules);
}

}  // namespace

Automations::Automations(RuleHomePtr home, std::string path, RuleExecutor exec, base::TimeZone tz, bool enabled)
    : e_(std::move(home)), path_(std::move(path)), exec_(std::move(exec)), enabled_(enabled), tz_(std::move(tz)) {}

Automations::~Automations() = default;

AutomationsPtr NewAutomations(RuleHomePtr home, std::string path, RuleExecutor exec,
                              std::optional<base::TimeZone> tz, bool enabled) {
  // Without a time zone the local one is used, and UTC when the local one cannot be loaded.
  if (!tz) {
    base::Result<base::TimeZone> local = base::TimeZone::Load("Local");
    tz = local.ok() ? *local : base::TimeZone::UTC();
  }
  AutomationsPtr a(new Automations(std::move(home), std::move(path), std::move(exec), std::move(*tz), enabled));
  {
    // Loaded before the store is returned or subscribed, so no event sees an unloaded store; the
    // lock is taken because load runs with mu_ held.
    std::lock_guard<std::mutex> g(a->mu_);
    a->load();
  }
  if (enabled) {
    // A weak pointer, so the subscription does not keep the store alive; once the store is gone
    // the callback does nothing. A disabled store never subscribes.
    std::weak_ptr<Automations> weak = a;
    a->e_->OnEvent([weak](const HomeEvent& ev) {
      if (AutomationsPtr self = weak.lock()) self->onEvent(ev);
    });
  }
  return a;
}

// A missing file starts the store empty. A file that exists but cannot be read, or does
// not parse as the document, is set aside first, so that the next write cannot replace
// rules that were never read; when it cannot be set aside the store never writes it.
void Automations::load() {
  // Each load starts over, so Reload drops the rules, the revision and the unwritable mark left by
  // a previous load.
  rules_.clear();
  rev_ = 0;
  writable_ = true;
  // An empty path keeps the store in memory only.
  if (path_.empty()) return;
  base::Result<std::string> bytes = base::ReadFileLimited(path_, base::kStateFileMax);
  base::Status problem;
  RulesDoc doc;
  if (!bytes.ok()) {
    // Nothing there (also when a parent of the path is not a directory).
    if (base::IsNotExist(bytes.error()) || !base::Exists(path_)) return;
    problem = bytes.error();
  } else {
    problem = base::DecodeJson(*bytes, doc);
  }
  // In either failure the store stays empty at revision 0.
  if (!problem.ok()) {
    if (base::KeepDamaged(path_)) {
      e_->Log().Warn("spatial rules set aside", {{"path", path_}, {"err", problem.error()}});
    } else {
      // The file stays for a person to look at; writing over it would lose its rules.
      writable_ = false;
      e_->Log().Error("spatial rules could not be set aside; changes stay in memory",
                      {{"path", path_}, {"err", problem.error()}});
    }
    return;
  }
  rev_ = doc.Revision;
  // A later rule with the same id replaces an earlier one. The id is copied first because in C++17
  // the moved right side is evaluated before the left, so indexing by r.ID would read a moved-from
  // string.
  for (SpatialRule& r : doc.Rules) {
    std::string id = r.ID;
    rules_[id] = std::move(r);
  }
}

// The caller holds mu_.
std::vector<SpatialRule> Automations::listLocked() const {
  std::vector<SpatialRule> out;
  out.reserve(rules_.size());
  for (const auto& [_, r] : rules_) out.push_back(r);  // the map is ordered by id
  return out;
}

base::Status Automations::saveLocked() {
  // With no path or an unwritable file, saving succeeds without writing, so changes live only in
  // memory.
  if (path_.empty() || !writable_) return base::Ok();
  RulesDoc doc{rev_, listLocked()};
  base::Result<std::string> text =
      base::ToJson(doc, base::JsonWriteOptions{.indent = 1, .escape_html = true, .final_newline = false});
  // A serialising failure and a write failure take the same path: each is logged, then returned as
  // "save_failed".
  base::Status st = text.ok() ? base::WriteFileDurable(path_, *text) : base::Status(text.error());
  if (st.ok()) return st;
  e_->Log().Error("spatial rules not saved", {{"path", path_}, {"err", st.error()}});
  return base::Error::Code("save_failed", "could not save the rules: " + st.error().message());
}

// Rules and revision are read under one lock, so the revision matches the list.
std::pair<std::vector<SpatialRule>, std::int64_t> Automations::List() const {
  std::lock_guard<std::mutex> g(mu_);
  return {listLocked(), rev_};
}

std::optional<SpatialRule> Automations::Get(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rules_.find(id);
  if (it == rules_.end()) return std::nullopt;
  return it->second;
}

base::Result<SpatialRule> Automations::Put(SpatialRule rule) {
  // Validation and the clock reading happen before mu_ is taken.
  if (base::Status st = rule.Validate(); !st.ok()) return base::Error::Code("invalid_rule", st.error().message());
  const base::Time now = e_->Now();
  std::lock_guard<std::mutex> g(mu_);
  auto it = rules_.find(rule.ID);
  // Revision 0 writes unconditionally, and any other value must equal the stored rule's revision;
  // a new id accepts any revision.
  if (it != rules_.end() && rule.Revision != 0 && rule.Revision != it->second.Revision)
    return base::Error::Code(kErrRevisionConflict, kRuleConflictText);
  std::optional<SpatialRule> before;
  if (it != rules_.end()) before = it->second;
  // Each change raises the store revision by one, and the rule takes that value: at store revision
  // 4 the rule becomes revision 5.
  rule.Revision = ++rev_;
  rule.UpdatedAt = RuleTime{base::FormatRFC3339Nano(now)};
  rules_[rule.ID] = rule;
  // On a failed save, the map and the revision go back to their state before the call, so memory
  // matches the file.
  if (base::Status st = saveLocked(); !st.ok()) {
    // Back to what the file holds.
    --rev_;
    if (before)
      rules_[rule.ID] = std::move(*before);
    else
      rules_.erase(rule.ID);
    return st.error();
  }
  return rule;
}

base::Result<bool> Automations::Delete(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rules_.find(id);
  // An unknown id is not an error and changes neither the revision nor the file.
  if (it == rules_.end()) return false;
  SpatialRule before = std::move(it->second);
  rules_.erase(it);
  ++rev_;
  if (base::Status st = saveLocked(); !st.ok()) {
    --rev_;
    rules_[id] = std::move(before);
    return st.error();
  }
  return true;
}

void Automations::Suspend(const std::string& id, base::Time until) {
  std::lock_guard<std::mutex> g(mu_);
  // A zero time lifts the suspension.
  if (until.IsZero())
    suspended_.erase(id);
  else
    suspended_[id] = until;
}

std::map<std::string, base::Time> Automations::Suspended() const {
  const base::Time now = e_->Now();
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, base::Time> out;
  // Expired suspensions stay in the map but are not reported.
  for (const auto& [id, until] : suspended_)
    if (until > now) out[id] = until;
  return out;
}

void Automations::SetPausedUntil(base::Time until) {
  std::lock_guard<std::mutex> g(mu_);
  pausedUntil_ = until;
}

base::Time Automations::PausedUntil() const {
  std::lock_guard<std::mutex> g(mu_);
  return pausedUntil_;
}

void Automations::Reload() {
  std::lock_guard<std::mutex> g(mu_);
  // Suspensions and the pause survive a reload, since load resets only rules, revision and
  // writability.
  load();
}

void Automations::SetTimeZone(base::TimeZone tz) {
  // The time zone has its own lock, so reading it never waits on mu_.
  std::lock_guard<std::mutex> g(tzMu_);
  tz_ = std::move(tz);
}

base::TimeZone Automations::TimeZone() const {
  std::lock_guard<std::mutex> g(tzMu_);
  return tz_;
}

void Automations::Drain() {
  std::unique_lock<std::mutex> g(flightMu_);
  // Blocks until inFlight_ is zero, woken through flightDone_; Drain itself sets nothing that
  // would stop new work from starting.
  flightDone_.wait(g, [this] { return inFlight_ == 0; });
}

}  // namespace tarvel::live
