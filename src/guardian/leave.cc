/*
 * Builds the leave-home check from the home's raw states and the anomaly source, carries out the
 * safe, low-risk items through an executor the caller passes, and starts checks by itself from the
 * periodic tick. Check runs each state through applyRules, appends the active anomalies, sorts the
 * items, and puts an unreachable-home item last. ExecuteAs and Tick both begin from a fresh Check.
 * One mutex guards the document, which holds the settings and the last triggered check, and the
 * mode and presence seen at the previous tick. The document is read only in the constructor and is
 * saved after each change.
 */
#include "guardian/leave.h"

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/json_record.h"
#include "guardian/docfile.h"

namespace tarvel::guardian {

// Every setting is written without kJsonOmitEmpty, so a saved file lists all seven keys even when
// they are false or empty.
void jsonFields(base::JsonRecord& r, LeaveConfig& c) {
  r.Name("guardian.LeaveConfig")
      .Field("safeAppliances", c.SafeAppliances)
      .Field("climateOff", c.ClimateOff)
      .Field("closeCovers", c.CloseCovers)
      .Field("closeValves", c.CloseValves)
      .Field("exclude", c.Exclude)
      .Field("onAwayMode", c.OnAwayMode)
      .Field("onEveryoneLeft", c.OnEveryoneLeft);
}

// Key, kind, name and risk are always written. A rule item has no title or detail, and an anomaly
// item has no entity or state, so those fields drop out of the JSON.
void jsonFields(base::JsonRecord& r, CheckItem& i) {
  r.Name("guardian.CheckItem")
      .Field("key", i.Key)
      .Field("kind", i.Kind)
      .Field("entity", i.Entity, base::kJsonOmitEmpty)
      .Field("name", i.Name)
      .Field("room", i.Room, base::kJsonOmitEmpty)
      .Field("state", i.State, base::kJsonOmitEmpty)
      .Field("safeAction", i.SafeAction, base::kJsonOmitEmpty)
      .Field("risk", i.Risk)
      .Field("reason", i.Reason, base::kJsonOmitEmpty)
      .Field("title", i.Title, base::kJsonOmitEmpty)
      .Field("detail", i.Detail, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, LeaveCheck& c) {
  r.Name("guardian.LeaveCheck")
      .Field("at", c.At)
      .Field("trigger", c.Trigger)
      .Field("items", c.Items)
      .Field("allGood", c.AllGood);
}

void jsonFields(base::JsonRecord& r, LeaveResult& res) {
  r.Name("guardian.LeaveResult").Field("outcome", res.Outcome).Field("steps", res.Steps);
}

// Last is omitted while there is no triggered check, so the file saved after ForgetPersonal has no
// "last" key.
void jsonFields(base::JsonRecord& r, Leave::Doc& d) {
  r.Name("guardian.leaveDoc")
      .Field("schemaVersion", d.SchemaVersion)
      .Field("config", d.Config)
      .Field("last", d.Last, base::kJsonOmitEmpty);
}

namespace {

// Sorting and ExecuteAs compare only against kHigh, so any risk other than "high" is treated as
// low.
constexpr const char kHigh[] = "high";
constexpr const char kLow[] = "low";

// An exact match on the whole entity id, found by a linear scan; an empty list matches nothing.
bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Applies the first rule that matches the state to the base item; false when none does.
bool applyRules(const ha::State& s, const LeaveConfig& cfg, CheckItem& item) {
  std::string domain = domainOf(s.entity_id);
  std::string dc = textAttr(s, "device_class");
  const std::string& st = s.state;
  // set always returns true so that each rule can end with return set(...). It overwrites only
  // Kind, Risk, SafeAction and Reason, and keeps the entity, name, room and state that Check
  // filled in.
  auto set = [&](std::string kind, const char* risk, std::string action, std::string reason) {
    item.Kind = std::move(kind);
    item.Risk = risk;
    item.SafeAction = std::move(action);
    item.Reason = std::move(reason);
    return true;
  };
  // This runs before every other rule, so a dead lock becomes "unverifiable" and never reaches the
  // lock rule. A dead device that is not security-relevant, such as an unavailable light, gives no
  // item at all.
  if (st == "unavailable" || st == "unknown") {
    if (!securityRelevant(domain, dc, s)) return false;
    // Only locks and garage things are high. An unknown valve.water comes out low, while an
    // unknown cover.garage_door is high because garage() finds "garage" in its id.
    bool high = domain == "lock" || garage(s) || dc == "garage_door";
    return set("unverifiable", high ? kHigh : kLow, "", "not reporting: check it yourself");
  }
  // An "opening" sensor is reported with the door kind. Only the garage_door class is high risk
  // here.
  if (domain == "binary_sensor" && oneOf(dc, {"door", "garage_door", "opening"}) && st == "on")
    return dc == "garage_door" ? set("garage_open", kHigh, "", "close it by hand")
                               : set("door_open", kLow, "", "close it by hand");
  if (domain == "binary_sensor" && dc == "window" && st == "on") return set("window_open", kLow, "", "close it by hand");
  if (domain == "light" && st == "on") return set("light_on", kLow, "turnOff", "");
  if (domain == "fan" && st == "on") return set("fan_on", kLow, "turnOff", "");
  if (domain == "media_player" && oneOf(st, {"on", "playing", "paused"})) return set("media_on", kLow, "turnOff", "");
  // A switch always gives an item, but only switches listed in SafeAppliances get an action. The
  // others carry a reason and no action, so ExecuteAs skips them by policy.
  if (domain == "switch" && st == "on")
    return listed(cfg.SafeAppliances, s.entity_id)
               ? set("appliance_on", kLow, "turnOff", "")
               : set("appliance_on", kLow, "", "not marked safe to switch off (it may power the fridge or the router)");
  // Any running mode, such as "heat" or "cool", is listed. It gets an action only when ClimateOff
  // is set.
  if (domain == "climate" && !oneOf(st, {"off", "unavailable", "unknown"}))
    return set("climate_on", kLow, cfg.ClimateOff ? "turnOff" : "", "");
  // A garage cover stays high risk with no action whatever CloseCovers says. Other open or opening
  // covers get "close" only when CloseCovers is set.
  if (domain == "cover" && oneOf(st, {"open", "opening"}))
    return garage(s) ? set("garage_open", kHigh, "", "garage doors are never moved by Tarvel: close it in the app")
                     : set("cover_open", kLow, cfg.CloseCovers ? "close" : "", "");
  if (domain == "valve" && st == "open") return set("valve_open", kLow, cfg.CloseValves ? "close" : "", "");
  if (domain == "lock" && st == "unlocked")
    return set("lock_unlocked", kHigh, "", "locks are never operated automatically: lock it in the app");
  // No rule matched, for example a locked lock or a motion sensor, so Check drops the state.
  return false;
}

}  // namespace

// The id test is a plain substring match, so cover.garage_main counts even without a device class.
// A binary sensor of class "garage_door" does not match here unless its id contains "garage".
bool garage(const ha::State& s) {
  std::string dc = textAttr(s, "device_class");
  return dc == "garage" || dc == "gate" || s.entity_id.find("garage") != std::string::npos;
}

bool securityRelevant(std::string_view domain, std::string_view deviceClass, const ha::State& s) {
  if (domain == "lock" || domain == "valve") return true;
  // Covers count only when garage() says so; blinds and curtains that stop reporting give no item.
  if (domain == "cover") return garage(s);
  return domain == "binary_sensor" && oneOf(deviceClass, {"door", "garage_door", "opening", "window"});
}

Leave::Leave(const HomeView& home, AnomalySource anomalies, std::string guardianDir, Executor exec, base::Logger log)
    : home_(home),
      anomalies_(std::move(anomalies)),
      path_(documentPath(guardianDir, kLeaveFile)),
      exec_(std::move(exec)),
      log_(std::move(log)) {
  // load runs before the object is shared with any other code, so it reads and sets doc_ without
  // taking mu_.
  load();
}

void Leave::load() {
  std::optional<base::Json> j = loadDocument(path_);
  // With no readable document, doc_ keeps the defaults from Doc and LeaveConfig.
  if (!j) return;
  // Keys the file lacks take false or empty, not the defaults.
  Doc doc;
  doc.Config.OnAwayMode = false;
  doc.Config.OnEveryoneLeft = false;
  base::JsonDecoder d;
  // The file is decoded into a local Doc and moved in only on success, so a failed decode never
  // leaves half-read values in doc_. The file is set aside and the defaults stay.
  if (!d.Bind(*j, doc).ok()) {
    setAside(path_);
    return;
  }
  doc_ = std::move(doc);
}

// The caller must hold mu_. The save status is discarded, so Tick and ForgetPersonal keep their
// change in memory even when the file is not written.
void Leave::saveLocked() { (void)saveDocument(path_, base::ToJson(doc_, kDocumentStyle), log_); }

LeaveConfig Leave::Config() const {
  std::lock_guard<std::mutex> g(mu_);
  // The settings are returned as a copy, so a caller works on a snapshot that later SetConfig
  // calls do not change.
  return doc_.Config;
}

base::Status Leave::SetConfig(LeaveConfig c) {
  std::lock_guard<std::mutex> g(mu_);
  // The lock is held across the save, so no other change can slip in between storing the settings
  // and writing them. The old settings are kept for restoring if the save fails.
  LeaveConfig before = std::move(doc_.Config);
  doc_.Config = std::move(c);
  base::Status st = saveDocument(path_, base::ToJson(doc_, kDocumentStyle), log_);
  if (st.ok()) return st;
  doc_.Config = std::move(before);
  return base::Error::Code("save_failed", "could not save the leave-home settings: " + st.error().message());
}

std::optional<LeaveCheck> Leave::Last() const {
  std::lock_guard<std::mutex> g(mu_);
  return doc_.Last;
}

void Leave::ForgetPersonal() {
  std::lock_guard<std::mutex> g(mu_);
  doc_.Last.reset();
  saveLocked();
}

LeaveCheck Leave::Check(std::string_view trigger) const {
  // The lock is taken only inside Config(). The home and the anomaly source are called without it.
  LeaveConfig cfg = Config();
  LeaveCheck out;
  out.At = home_.Now();
  out.Trigger = std::string(trigger);
  for (const ha::State& s : home_.RawStates()) {
    // Exclude filters only raw states. An anomaly about an excluded entity is still listed,
    // because the anomaly loop never consults Exclude.
    if (listed(cfg.Exclude, s.entity_id)) continue;
    CheckItem item;
    item.Entity = s.entity_id;
    item.Name = nameOf(s);
    // A room is shown only when the entity has one. RoomName turns the id into the room's display
    // name.
    if (std::string room = home_.RoomOf(s.entity_id); !room.empty()) item.Room = home_.RoomName(room);
    item.State = s.state;
    // The entity, name, room and state filled in above are thrown away when no rule matches.
    if (!applyRules(s, cfg, item)) continue;
    // The key is built after the rules because they set Kind, giving keys such as
    // "light_on:light.a".
    item.Key = item.Kind + ":" + s.entity_id;
    out.Items.push_back(std::move(item));
  }
  // An empty AnomalySource function adds no anomaly items.
  if (anomalies_)
    for (const AnomalyNote& a : anomalies_()) {
      // Resolved anomalies and those of severity "info" are skipped. Other severities, even
      // "critical", become low-risk items.
      if (a.Resolved || a.Severity == "info") continue;
      CheckItem item;
      item.Key = "anomaly:" + a.ID;
      item.Kind = "anomaly";
      // The name joins the anomaly kind and its subject with a middle dot, for example
      // "device_unavailable · switch.heater".
      item.Name = a.Kind + " \u00b7 " + a.Subject;
      if (!a.RoomID.empty()) item.Room = home_.RoomName(a.RoomID);
      item.Risk = kLow;
      item.Reason = a.Observed;
      item.Title = a.Title;
      item.Detail = a.Detail;
      out.Items.push_back(std::move(item));
    }
  // High risk sorts first, then keys ascend: "lock_unlocked:lock.z" comes before "anomaly:an1",
  // which comes before "light_on:light.a". Only items with the same key keep their input order.
  std::stable_sort(out.Items.begin(), out.Items.end(), [](const CheckItem& a, const CheckItem& b) {
    bool ha = a.Risk == kHigh, hb = b.Risk == kHigh;
    return ha != hb ? ha : a.Key < b.Key;
  });
  // The unreachable item is added after the sort, so it always comes last even though it is high
  // risk. While the home is unreachable, AllGood is therefore false.
  if (!home_.Connected()) {
    CheckItem item;
    item.Key = item.Kind = "home_unreachable";
    item.Name = "Home Assistant";
    item.Risk = kHigh;
    item.Reason = "Tarvel cannot reach Home Assistant: nothing could be checked right now";
    out.Items.push_back(std::move(item));
  }
  out.AllGood = out.Items.empty();
  return out;
}

LeaveResult Leave::ExecuteAs(const base::Context& ctx, const std::vector<std::string>& keys,
                             const Executor& exec) const {
  // A fresh check is taken so that requests are judged against the current states: an item that is
  // already fine is skipped and not acted on.
  LeaveCheck fresh = Check("execute");
  std::map<std::string, const CheckItem*> byKey;
  // The pointers stay valid because fresh.Items is not changed after this point. With a duplicate
  // key, emplace keeps the first item.
  for (const CheckItem& i : fresh.Items) byKey.emplace(i.Key, &i);
  LeaveResult res;
  int done = 0, failed = 0;
  for (const std::string& key : keys) {
    RestoreItem step;
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      std::size_t colon = key.find(':');
      // The entity is the text after the first colon: "window_open:binary_sensor.gone" gives
      // "binary_sensor.gone". A key with no colon, such as "home_unreachable", is used whole.
      step.Entity = colon == std::string::npos ? key : key.substr(colon + 1);
      step.Decision = "skipped";
      step.Reason = "already fine now";
      res.Steps.push_back(std::move(step));
      continue;
    }
    const CheckItem& item = *it->second;
    step.Entity = item.Entity;
    step.Name = item.Name;
    step.Before = item.State;
    // Policy is checked before the executor, so items that are high risk or have no action are
    // never sent to the executor.
    if (item.SafeAction.empty() || item.Risk == kHigh) {
      step.Decision = "skipped_policy";
      step.Reason = "Tarvel does not do this automatically";
    } else if (!exec) {
      // Steps that only report count neither as done nor as failed.
      step.Decision = "report_only";
    } else {
      // Each request is sent in order and waits for its result. judge's verdict decides "done" or
      // "failed" and supplies the outcome and reason for the step.
      ExecVerdict v = judge(exec(ctx, item.Entity, item.SafeAction));
      step.Decision = v.ok ? "done" : "failed";
      step.Outcome = v.outcome;
      step.Reason = v.reason;
      (v.ok ? done : failed)++;
    }
    res.Steps.push_back(std::move(step));
  }
  // With 2 done and 1 failed the outcome is "partial". With 0 done and 1 failed it is "failed".
  // When only skips or report-only steps occur it is "nothing_to_do".
  if (failed > 0)
    res.Outcome = done > 0 ? "partial" : "failed";
  else
    res.Outcome = done > 0 ? "success" : "nothing_to_do";
  return res;
}

void Leave::Tick() {
  LeaveConfig cfg = Config();
  std::string mode = home_.HomeMode();
  std::vector<ha::State> people = home_.RawStates([](const ha::State& s) { return domainOf(s.entity_id) == "person"; });
  // With no person entities, away is never true. Any state other than "home", such as
  // "unavailable", counts as gone, so "not_home" and "unavailable" together mean everyone has
  // left.
  bool away = !people.empty() &&
              std::none_of(people.begin(), people.end(), [](const ha::State& s) { return s.state == "home"; });
  std::string prevMode;
  bool prevAway = false;
  {
    // The previous values are swapped out under the lock, which is then released before the check
    // is run.
    std::lock_guard<std::mutex> g(mu_);
    prevMode = lastMode_;
    prevAway = lastAway_;
    lastMode_ = mode;
    lastAway_ = away;
  }
  std::string trigger;
  // The away-mode trigger is tested first, so when both happen on the same tick the trigger is
  // "away_mode". An empty prevMode means this is the first tick since the start, so neither
  // trigger fires.
  if (cfg.OnAwayMode && !prevMode.empty() && prevMode != "away" && mode == "away")
    trigger = "away_mode";
  else if (cfg.OnEveryoneLeft && !prevMode.empty() && !prevAway && away)
    trigger = "everyone_left";
  if (trigger.empty()) return;
  // The check runs without the lock; the lock is taken again only to store and save the result.
  LeaveCheck check = Check(trigger);
  std::lock_guard<std::mutex> g(mu_);
  doc_.Last = std::move(check);
  saveLocked();
}

}  // namespace tarvel::guardian
