// Habit suggestions from Home Assistant's logbook, their dismissal, and a habit made
// into an automation with one confirmation (see habits.h).
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "api/ai_agent.h"
#include "api/config_writes.h"
#include "api/guard.h"
#include "api/habits.h"
#include "api/held.h"
#include "api/history.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/lang.h"
#include "editor/activity.h"
#include "editor/history.h"
#include "editor/people.h"
#include "habit/automation.h"
#include "ha/records.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Upper bound in bytes on the JSON body that the dismiss and automate handlers will read.
constexpr std::size_t kBodyMax = 65536;
// Cached logbook events and the habit list kept in s.light count as fresh for 6 hours.
// manualEvents reuses its cache inside this window, and suggestions only replaces the stored list
// once it is older than this.
constexpr auto kLogbookFresh = std::chrono::hours(6);
// Number of 24-hour logbook windows fetched, counting back from now. findHabits also receives it
// as the span the day counts refer to.
constexpr int kLogbookDays = 10;
// habits returns at most this many suggestions. Hidden ones are skipped before they count toward
// the limit.
constexpr std::size_t kMaxShown = 8;
// The dismissed file keeps at most this many ids, and the id just dismissed is always among them.
constexpr std::size_t kMaxDismissed = 500;
// suggestionDismiss rejects ids longer than this with a 400.
constexpr std::size_t kMaxID = 300;

// Only manual changes to entities in these domains feed habit finding. The transparent comparator
// lets contains() take the domain string without building a separate key.
const std::set<std::string, std::less<>> kHabitDomains = {"light",   "switch",   "fan",          "cover",
                                                          "climate", "humidifier", "media_player", "input_boolean"};

// Falls back to UTC when there is no store, so habit minutes are then counted in UTC.
base::TimeZone homeZone(Server& s) { return s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC(); }

// The entity ids an automation's actions change, wherever an "entity_id" stands.
void actionEntities(const base::Json& j, std::set<std::string>& out) {
  // Arrays are walked element by element. Objects take every "entity_id" key they hold, as a
  // single string or a list of strings, and every other key is searched recursively. For example,
  // {"target":{"entity_id":["light.a","light.b"]}} adds light.a and light.b.
  if (j.is_array()) {
    for (const base::Json& x : j.items()) actionEntities(x, out);
    return;
  }
  if (!j.is_object()) return;
  for (const base::JsonMember& m : j.members()) {
    if (m.key == "entity_id") {
      if (m.value.is_string()) out.insert(m.value.string_value());
      for (const base::Json& x : m.value.items())
        if (x.is_string()) out.insert(x.string_value());
    } else {
      actionEntities(m.value, out);
    }
  }
}

// The plural key wins, and the singular one is read only when the plural is absent. An array
// yields a pointer to each element, an object yields one pointer, and anything else yields
// nothing. The pointers point into config, which must outlive the result.
std::vector<const base::Json*> listOf(const base::Json& config, const char* plural, const char* single) {
  const base::Json* v = config.Find(plural);
  if (v == nullptr) v = config.Find(single);
  std::vector<const base::Json*> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const base::Json& x : v->items()) out.push_back(&x);
  } else if (v->is_object()) {
    out.push_back(v);
  }
  return out;
}

// Returns an empty string both when the key is missing and when its value is not a string.
std::string text(const base::Json& j, const char* key) {
  const base::Json* v = j.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// What the existing automations already do, by the entity they change.
struct Covers {
  std::map<std::string, std::vector<int>> timeMinutes;          // entity -> time trigger minutes
  std::set<std::pair<std::string, std::string>> watched;         // (watched entity, changed entity)
  std::set<std::pair<std::string, std::string>> sun;             // (sun event, changed entity)
};

// Each automation's changed entities come from its actions. Its time trigger minutes, sun events
// and state-watched entities are then attached to every one of those entities, so one automation
// with several triggers covers each pairing.
Covers coversOf(const editor::ConfigMap& configs) {
  Covers c;
  for (const auto& [id, config] : configs) {
    if (!config.is_object()) continue;
    std::set<std::string> changed;
    for (const base::Json* a : listOf(config, "actions", "action")) actionEntities(*a, changed);
    std::vector<int> minutes;
    std::set<std::string> watches, events;
    for (const base::Json* t : listOf(config, "triggers", "trigger")) {
      // Falls back to the older "platform" key when "trigger" is absent.
      std::string kind = text(*t, "trigger");
      if (kind.empty()) kind = text(*t, "platform");
      if (kind == "time") {
        std::vector<std::string> ats;
        if (const base::Json* at = t->Find("at"); at != nullptr) {
          if (at->is_string()) ats.push_back(at->string_value());
          for (const base::Json& x : at->items())
            if (x.is_string()) ats.push_back(x.string_value());
        }
        // Times that clockMinute cannot read come back negative and are dropped.
        for (const std::string& at : ats)
          if (int m = habit::clockMinute(at); m >= 0) minutes.push_back(m);
      } else if (kind == "sun") {
        // A sun trigger without an "event" key is recorded with an empty event name.
        events.insert(text(*t, "event"));
      } else if (kind == "state") {
        std::set<std::string> ids;
        // Reuses the action walk so that "entity_id" is found wherever it stands inside the
        // trigger.
        actionEntities(*t, ids);
        watches.insert(ids.begin(), ids.end());
      }
    }
    for (const std::string& e : changed) {
      // operator[] creates an empty entry even for automations without time triggers. timeCovered
      // then finds the entity but no minute within range.
      auto& m = c.timeMinutes[e];
      m.insert(m.end(), minutes.begin(), minutes.end());
      for (const std::string& w : watches) c.watched.insert({w, e});
      for (const std::string& ev : events) c.sun.insert({ev, e});
    }
  }
  return c;
}

// Passes the state's "friendly_name" to StateName when it is a string. Without a store, a state or
// that attribute, only the entity id is passed.
std::string entityLabel(Server& s, const std::string& entity) {
  std::optional<std::string> friendly;
  if (s.store != nullptr)
    if (std::optional<ha::State> st = s.store->StateOf(entity)) {
      const base::Json* f = st->attributes.Find("friendly_name");
      if (f != nullptr && f->is_string()) friendly = f->string_value();
    }
  return base::StateName(entity, friendly);
}

// When predictFile gives no path, the file is placed in SyncDir. If neither yields a path, the
// result is empty and dismissal writes nothing.
std::string dismissedFile(Server& s) {
  std::string path = predictFile(s, kDismissedFile);
  if (path.empty() && !s.cfg.SyncDir.empty()) path = s.cfg.SyncDir + "/" + kDismissedFile;
  return path;
}

// The dismissed ids; ok false when the file exists, does not decode and could not be
// set aside (then it must not be written).
std::set<std::string> dismissed(const std::string& path, bool* ok = nullptr) {
  // A missing path or file leaves ok true and returns an empty set.
  if (ok != nullptr) *ok = true;
  std::vector<std::string> ids;
  if (path.empty() || !base::Exists(path)) return {};
  base::Result<std::string> bytes = base::ReadFile(path);
  if (bytes.ok() && base::DecodeJson(*bytes, ids).ok()) return {ids.begin(), ids.end()};
  // A read failure, like a decode failure, moves the file aside. ok then reports whether that move
  // succeeded, and the result is empty either way.
  bool aside = base::KeepDamaged(path);
  if (ok != nullptr) *ok = aside;
  return {};
}

// The habit worded for people, from its parameters.
std::string habitText(const habit::Suggestion& h, const std::string& trigger) {
  const std::string days = std::to_string(h.Days) + " of " + std::to_string(h.Of) + " days";
  const std::string change = h.Name + " goes " + h.State;
  if (h.Kind == "sun") {
    std::string when = habit::sunWhen(h.Sun, h.Offset)[base::kLangEn];
    // The English sun phrase is lowercased at its first letter so it can follow the change
    // mid-sentence.
    if (!when.empty()) when[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(when[0])));
    return change + " " + when + " (" + days + ")";
  }
  if (h.Kind == "arrive") return change + " soon after " + trigger + " gets home (" + days + ")";
  if (h.Kind == "after") return change + " soon after " + trigger + " goes " + h.TriggerState + " (" + days + ")";
  return change + " at about " + h.Time + (h.Weekdays ? " on weekdays" : "") + " (" + days + ")";
}

struct DismissBody {
  std::string ID;
};
void jsonFields(base::JsonRecord& r, DismissBody& b) { r.Name("api.suggestionDismiss").Field("id", b.ID); }

struct AutomateBody {
  std::string ID;
  std::string Lang;
};
void jsonFields(base::JsonRecord& r, AutomateBody& b) {
  r.Name("api.insightAutomate").Field("id", b.ID).Field("lang", b.Lang);
}

void suggestions(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Habit finding may fetch ten logbook days, so it gets its own 60 s deadline, cancelled as soon
  // as the list is built.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(60));
  std::vector<habit::Suggestion> list = habits(s, ctx);
  cancel();
  const base::Time now = habitNow(s);
  // The list that insightAutomate looks ids up in is only replaced when it is missing or 6 hours
  // old. An id shown here can therefore be absent from it until the stored list is next replaced.
  if (base::Time at = s.light.HabitsAt(); at.IsZero() || now.Sub(at) >= kLogbookFresh) s.light.SetHabits(list, now);
  // Without kinds=all, only habits with an empty Kind are listed, and without the added text and
  // config.
  const bool all = req.Query("kinds") == "all";
  std::string lang = req.Query("lang");
  if (lang.empty()) lang = homeLang(s);
  base::Json out = base::Json::Array();
  for (const habit::Suggestion& h : list) {
    if (!all && !h.Kind.empty()) continue;
    base::Result<std::string> encoded = base::ToJson(h);
    // Each habit is round-tripped through its JSON encoding to get an editable object. An item
    // that fails either step is silently left out.
    base::Result<base::Json> item = encoded.ok() ? base::ParseJson(*encoded) : base::Result<base::Json>(encoded.error());
    if (!item.ok()) continue;
    if (all) {
      item->Set("text", habitText(h, h.TriggerName.empty() ? h.Trigger : h.TriggerName));
      // When no automation can be built for the habit, the item keeps its text but has no config
      // or sentence.
      if (base::Result<habit::HabitAutomation> a = habit::habitAutomation(lang, h); a.ok()) {
        item->Set("config", a->Config);
        item->Set("sentence", a->Sentence);
      }
    }
    out.Push(std::move(*item));
  }
  base::Json reply = base::Json::Object();
  reply.Set("suggestions", std::move(out));
  writeJSON(w, 200, reply);
}

void suggestionDismiss(Server& s, base::ResponseWriter& w, base::Request& req) {
  DismissBody b;
  // Unreadable bodies, empty ids and ids over 300 characters all get the same 400.
  if (!readBodyN(req, b, kBodyMax).ok() || b.ID.empty() || b.ID.size() > kMaxID) {
    writeError(w, 400, "bad_request", "which suggestion?");
    return;
  }
  // Without a dismissed file path, dismissHabit returns Ok, so the reply is still "dismissed"
  // although nothing was stored.
  if (base::Status st = dismissHabit(s, b.ID); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  writeTrue(w, 200, "dismissed");
}

void insightAutomate(Server& s, base::ResponseWriter& w, base::Request& req) {
  AutomateBody b;
  if (base::Status st = readBodyN(req, b, kBodyMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::string id = b.ID;
  // Strips an optional "habit|" prefix, which is six characters long, so both forms of the id find
  // the same habit.
  if (id.rfind("habit|", 0) == 0) id = id.substr(6);
  // Looks only in the list kept in s.light by suggestions, not in a fresh habit search.
  std::optional<habit::Suggestion> found = s.light.FindHabit(id);
  if (!found) {
    writeError(w, 404, "not_found", "this suggestion is gone; the list has changed");
    return;
  }
  const std::string lang = b.Lang.empty() ? homeLang(s) : b.Lang;
  base::Result<habit::HabitAutomation> a = habit::habitAutomation(lang, *found);
  if (!a.ok()) {
    writeError(w, 400, "not_automatable", a.error().message());
    return;
  }
  const auth::Principal who = *principal(req);
  // This text is what the pending confirmation shows to the user.
  const std::string heldText = "⚙ " + a->Sentence;
  // The server pointer and copies of the habit and config are captured so that the held run can
  // execute after this request has returned.
  Server* sp = &s;
  const habit::Suggestion habit = *found;
  const base::Json config = a->Config;
  // Creates the automation through the API route as the same principal. A failed reply ends the
  // run before the habit is dropped. configId stays empty when the reply body does not parse.
  HeldRun run = [sp, who, habit, config](const base::Context& c) -> base::Result<HeldUndo> {
    InnerReply r = inner(*sp, c, who, "POST", "/api/v1/automations", {}, config);
    RETURN_IF_ERROR(innerErr(r.status, r.body));
    std::string configID;
    if (base::Result<base::Json> j = base::ParseJson(r.body); j.ok()) configID = text(*j, "configId");
    sp->light.DropHabit(habit.ID);
    sp->log.Info("habit made automatic", {{"config", configID}, {"entity", habit.Entity}, {"by", who.Name}});
    // The undo deletes the created config within 30 s and puts the habit back only when that
    // delete succeeded. forgetAutomationConfigs is called whether or not it did.
    return HeldUndo([sp, habit, configID](const base::Context& parent) -> base::Status {
      auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
      base::Status st = haConfig(*sp, ctx, "DELETE", "automation", configID, nullptr, nullptr);
      cancel();
      if (st.ok()) sp->light.RestoreHabit(habit);
      forgetAutomationConfigs();
      return st;
    });
  };
  // Nothing is created at this point: the run is stored as a pending hold for this principal, and
  // the reply returns its id and text.
  std::string held = holdPut(s, HeldStore::kPending, heldOwner(who), "", {}, heldText, std::move(run), nullptr);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("pending", ai::Pending{held, heldText}).Field("sentence", a->Sentence);
    jw.EndObject();
  });
}

}  // namespace

void manualEvents(Server& s, const base::Context& ctx, std::vector<habit::ManualEvent>& changes,
                  std::vector<habit::ManualEvent>& arrivals) {
  Habits& h = s.habits;
  // The mutex is held across the whole fetch, so concurrent callers wait and then take the freshly
  // cached events.
  std::lock_guard<std::mutex> lock(h.logMu);
  const base::Time now = habitNow(s);
  if (!h.fetchedAt.IsZero() && now.Sub(h.fetchedAt) < kLogbookFresh) {
    changes = h.changes;
    arrivals = h.arrivals;
    return;
  }
  // Event times are converted into the home's time zone, so habit minutes are local clock minutes.
  const base::TimeZone loc = homeZone(s);
  std::map<std::string, std::string> people;
  std::map<std::string, std::string> engines;
  if (s.store != nullptr) people = editor::PeopleByUser(s.store->StatesWithPrefix({"person."}));
  // Entities in the map this callback returns are skipped, so their changes never count as manual.
  if (s.engineManagedEntities) engines = s.engineManagedEntities();
  changes.clear();
  arrivals.clear();
  // Window i covers the 24 hours ending 24·i hours before now. For example, i = 0 covers the last
  // day and i = 9 covers 240 to 216 hours ago.
  for (int i = 0; i < kLogbookDays; i++) {
    const base::Time end = now.Add(-std::chrono::hours(24 * i));
    const base::Time start = end.Add(-std::chrono::hours(24));
    const std::string path = "/api/logbook/" + base::PathEscape(editor::haTime(start)) + "?" +
                             base::EncodeQuery({{"end_time", {editor::haTime(end)}}});
    base::Json answer;
    base::Status got = haGet(s, ctx, path, &answer);
    base::Result<std::vector<editor::LogbookRow>> rows =
        got.ok() ? ha::Decode<std::vector<editor::LogbookRow>>(answer)
                 : base::Result<std::vector<editor::LogbookRow>>(got.error());
    // A failed window is logged and skipped. The cache is still stamped below, so that day is not
    // fetched again for 6 hours.
    if (!rows.ok()) {
      s.log.Warn("suggestions: logbook", {{"err", rows.error()}});
      continue;
    }
    for (const editor::LogbookRow& row : *rows) {
      // Person entities going "home" are checked before the domain filter, because person is not a
      // habit domain.
      if (row.entity_id.rfind("person.", 0) == 0 && row.state == "home") {
        arrivals.push_back({row.entity_id, row.state, loc.In(row.when)});
        continue;
      }
      const std::string domain(editor::entityDomain(row.entity_id));
      if (!kHabitDomains.contains(domain) || engines.contains(row.entity_id)) continue;
      // Only binary states are kept, so dimming, attribute changes and unavailable states never
      // form habits.
      if (row.state != "on" && row.state != "off" && row.state != "open" && row.state != "closed") continue;
      const std::string kind = editor::causeOf(people, row).kind;
      // Only changes attributed to a person or a device are counted, so changes from automations
      // or other causes are left out.
      if (kind != "person" && kind != "device") continue;
      changes.push_back({row.entity_id, row.state, loc.In(row.when)});
    }
  }
  // The cache is replaced even when every window failed, in which case it holds empty lists.
  h.changes = changes;
  h.arrivals = arrivals;
  h.fetchedAt = now;
}

std::vector<habit::Suggestion> habits(Server& s, const base::Context& ctx) {
  std::vector<habit::ManualEvent> changes, arrivals;
  manualEvents(s, ctx, changes, arrivals);
  Covers covers;
  if (std::shared_ptr<const editor::ConfigMap> configs = automationConfigs(s, ctx)) covers = coversOf(*configs);
  // Both stay at -1 without a store or a sun.sun state, and toSunHabit then receives no sun times.
  int sunset = -1, sunrise = -1;
  const base::TimeZone loc = homeZone(s);
  if (s.store != nullptr)
    if (std::optional<ha::State> sun = s.store->StateOf("sun.sun")) {
      sunset = habit::minuteOfDay(text(sun->attributes, "next_setting"), loc);
      sunrise = habit::minuteOfDay(text(sun->attributes, "next_rising"), loc);
    }
  // An existing time trigger covers a habit within 44 minutes either side. Example: a habit at
  // 07:30 (450) is covered by a trigger at 08:10 (490, a difference of 40) but not by one at 08:20
  // (500, a difference of 50).
  auto timeCovered = [&covers](const std::string& entity, int minute) {
    auto it = covers.timeMinutes.find(entity);
    if (it == covers.timeMinutes.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [minute](int m) { return std::abs(m - minute) <= 44; });
  };
  auto pairCovered = [&covers](const std::string& trigger, const std::string& entity) {
    return covers.watched.contains({trigger, entity});
  };
  std::vector<habit::Suggestion> all;
  std::set<std::pair<std::string, std::string>> taken;
  for (habit::Suggestion& h : habit::findHabits(changes, kLogbookDays, timeCovered)) {
    // A time habit may be turned into a sun habit. It is dropped when an automation already fires
    // on that sun event for the same entity.
    auto [converted, isSun] = habit::toSunHabit(sunset, sunrise, h);
    if (isSun && covers.sun.contains({converted.Sun, converted.Entity})) continue;
    // The (entity, state) pair is recorded so that a follow habit making the same change is not
    // suggested twice.
    taken.insert({converted.Entity, converted.State});
    all.push_back(isSun ? std::move(converted) : std::move(h));
  }
  for (habit::Suggestion& h : habit::findFollowHabits(changes, arrivals, pairCovered)) {
    if (taken.contains({h.Entity, h.State})) continue;
    // An "after" habit whose trigger and target belong to the same device is dropped. Both must
    // resolve to a device for this check to apply.
    if (h.Kind == "after" && s.store != nullptr) {
      auto a = s.store->DeviceOf(h.Trigger), b = s.store->DeviceOf(h.Entity);
      if (a && b && a->first == b->first) continue;
    }
    all.push_back(std::move(h));
  }
  std::set<std::string> hidden = dismissed(dismissedFile(s));
  // Ids returned by cycleHabits are hidden in the same way as dismissed ones.
  for (const std::string& id : habit::cycleHabits(all)) hidden.insert(id);
  std::vector<habit::Suggestion> out;
  for (habit::Suggestion& h : all) {
    // The limit is checked before the hidden test, so hidden habits never use up one of the 8
    // places.
    if (out.size() >= kMaxShown) break;
    if (hidden.contains(h.ID)) continue;
    std::optional<std::pair<std::string, std::string>> device;
    if (s.store != nullptr) device = s.store->DeviceOf(h.Entity);
    if (device) h.DeviceID = device->first;
    // A non-empty device name is preferred to the entity's own label.
    h.Name = device && !device->second.empty() ? device->second : entityLabel(s, h.Entity);
    if (!h.Trigger.empty()) {
      h.TriggerName = entityLabel(s, h.Trigger);
      // For "after" habits, the trigger is also named by its device when that device has a name.
      if (h.Kind == "after" && s.store != nullptr)
        if (auto td = s.store->DeviceOf(h.Trigger); td && !td->second.empty()) h.TriggerName = td->second;
    }
    out.push_back(std::move(h));
  }
  return out;
}

base::Status dismissHabit(Server& s, const std::string& id) {
  const std::string path = dismissedFile(s);
  // Without a path, dismissal succeeds without storing anything.
  if (path.empty()) return base::Ok();
  // Serialises the read-modify-write of the file, so concurrent dismissals do not lose each
  // other's ids.
  std::lock_guard<std::mutex> lock(s.habits.dismissMu);
  bool ok = true;
  std::set<std::string> ids = dismissed(path, &ok);
  // A damaged file that could not be moved aside is never overwritten. Once it has been moved
  // aside, the list restarts empty.
  if (!ok) return base::Error("cannot set aside the damaged " + std::string(kDismissedFile));
  // Erasing and then appending the id guarantees it survives the cap below.
  ids.erase(id);
  std::vector<std::string> kept(ids.begin(), ids.end());
  // The cap keeps the 499 ids that sort first, then adds the new one. For example, with 500 stored
  // ids, the one that sorts last is dropped, not the oldest.
  if (kept.size() > kMaxDismissed - 1) kept.resize(kMaxDismissed - 1);
  kept.push_back(id);
  std::sort(kept.begin(), kept.end());
  TRY(std::string bytes, base::ToJson(kept));
  return base::WriteFileDurable(path, bytes);
}

void routeSuggest(Router& r, Server& s) {
  // Listing and dismissing suggestions both need the admin scope.
  r.Handle("GET /api/v1/suggestions", guardedRoute(s, auth::kScopeAdmin, suggestions));
  r.Handle("POST /api/v1/suggestions/dismiss", guardedRoute(s, auth::kScopeAdmin, suggestionDismiss));
}

void routeHabitAutomate(Router& r, Server& s) {
  // Turning a habit into an automation also needs the admin scope, and only creates a pending
  // hold.
  r.Handle("POST /api/v1/insights/automate", guardedRoute(s, auth::kScopeAdmin, insightAutomate));
}

}  // namespace tarvel::api
