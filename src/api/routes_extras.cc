// The device history, the activity feed with causes and the scenes to run (routeExtras),
// and the glue the history routes share (history.h). Nothing is stored: each request
// asks Home Assistant's history or logbook, or reads the home-state store.
#include <algorithm>
#include <charconv>
#include <set>

#include "api/access.h"
#include "api/guard.h"
#include "api/history.h"
#include "api/updates.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "base/text.h"
#include "editor/activity.h"
#include "editor/people.h"
#include "ha/client.h"
#include "ha/records.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Shared by the history request and the logbook request.
constexpr auto kHistoryLimit = std::chrono::seconds(20);
constexpr auto kSceneRunLimit = std::chrono::seconds(15);
// Only the first 12 of a device's entities, in the store's order, are charted.
constexpr std::size_t kDeviceEntities = 12;
// At most 30 distinct entity ids are taken from an entity filter; the rest are dropped.
constexpr std::size_t kActivityEntities = 30;
// Both the default and the ceiling of the limit parameter.
constexpr int kActivityLimit = 300;
constexpr std::string_view kNoSuchDevice = "no such device";
constexpr std::string_view kNoSuchScene = "no such scene or script";

// A whole number, or none.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  // One leading '+' is allowed; from_chars then has to consume every remaining character. So "+12"
  // gives 12, "-3" gives -3, and "12a", "", "+" or an out-of-range value give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives an empty string when the attribute is missing or is not a string.
std::string textAttr(const ha::State& st, std::string_view key) {
  const base::Json* v = st.attributes.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// --- device history ------------------------------------------------------------------

struct DeviceHistory {
  std::vector<editor::Series> series;
  std::string since;
  std::vector<editor::Timeline> timelines;
};
// A reply only.
void toJson(const DeviceHistory& h, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("series", h.series);
  w.Field("since", h.since);
  w.Field("timelines", h.timelines);
  w.EndObject();
}

void deviceHistory(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  std::optional<std::pair<model::Device, model::Binding>> device;
  if (s.store != nullptr) device = s.store->Device(id);
  // A device the caller cannot see answers 404, exactly like a missing one.
  if (!device || visibleDevices(principal(req), {device->first}).empty()) {
    writeError(w, 404, "not_found", kNoSuchDevice);
    return;
  }
  std::vector<std::string> entities = s.store->DeviceEntities(id);
  if (entities.size() > kDeviceEntities) entities.resize(kDeviceEntities);
  const base::Time now = s.wallNow();
  const base::Time start = hoursParam(req, now);

  base::Json answer;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHistoryLimit);
  // One history request covers all the kept entities from start to now.
  base::Status got = haGet(s, ctx, editor::historyPath(start, now, entities), &answer);
  cancel();
  // A failed request and a failed decode both end as 502 with the error's message.
  base::Result<std::vector<std::vector<editor::HistoryRow>>> lists =
      got.ok() ? editor::decodeHistory(answer) : base::Result<std::vector<std::vector<editor::HistoryRow>>>(got.error());
  if (!lists.ok()) {
    writeError(w, 502, "backend_error", lists.error().message());
    return;
  }
  // entityInfo gives each chart's entity a name and unit, falling back to the id for unknown
  // entities.
  editor::Charts charts = editor::buildHistory(*lists, [&s](const std::string& e) { return entityInfo(s, e); });
  // since is the start of the window in UTC.
  writeJSON(w, 200, DeviceHistory{std::move(charts.series), replyTime(start), std::move(charts.timelines)});
}

// --- activity --------------------------------------------------------------------------

struct ActivityReply {
  std::vector<editor::Activity> activity;
  std::string since;
};
// A reply only.
void toJson(const ActivityReply& a, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("activity", a.activity);
  w.Field("since", a.since);
  w.EndObject();
}

// The hub device of the entity and the entry's name after it: the device's name, or
// for an entity that is not one of the device's bound capabilities and has a name of
// its own, the device's name, " · " and what that name adds to the device's.
void activityDevice(Server& s, const std::string& entityID, editor::Activity& entry) {
  std::optional<std::pair<std::string, std::string>> owner = s.store->DeviceOf(entityID);
  // An entity on no hub device keeps the logbook's own name and gets no deviceId.
  if (!owner) return;
  const auto& [deviceID, deviceName] = *owner;
  entry.deviceId = deviceID;
  // With an empty device name the logbook's name is kept.
  if (deviceName.empty()) return;
  entry.name = deviceName;
  if (std::optional<std::pair<model::Device, model::Binding>> d = s.store->Device(deviceID)) {
    for (const auto& [capability, bound] : d->second)
      if (bound == entityID) return;
  }
  std::optional<ha::Entity> reg = s.store->EntityReg(entityID);
  if (!reg) return;
  std::string own;
  // The registry name wins; original_name counts only when has_entity_name is set.
  if (reg->name && !reg->name->empty())
    own = *reg->name;
  else if (reg->has_entity_name && reg->original_name && !reg->original_name->empty())
    own = *reg->original_name;
  std::string_view rest = own;
  // The device name is stripped as a prefix and the rest is trimmed. For example, device "Kitchen"
  // and entity name "Kitchen Fridge" give "Kitchen · Fridge", while an entity named just "Kitchen"
  // keeps "Kitchen".
  if (rest.starts_with(deviceName)) rest.remove_prefix(deviceName.size());
  rest = base::TrimSpace(rest);
  if (!rest.empty()) entry.name = deviceName + " \u00b7 " + std::string(rest);
}

// The entities of every device the guest sees.
std::vector<std::string> guestEntities(Server& s, const auth::Principal* p) {
  std::vector<std::string> out;
  // If listing the devices fails, the list stays empty, and activity then answers an empty feed.
  base::Result<std::vector<model::Device>> all = s.store->Devices("", "");
  if (!all.ok()) return out;
  for (const model::Device& d : visibleDevices(p, std::move(*all)))
    for (std::string& e : s.store->DeviceEntities(d.ID)) out.push_back(std::move(e));
  return out;
}

void activity(Server& s, base::ResponseWriter& w, base::Request& req) {
  const base::Time now = s.wallNow();
  const base::Time start = hoursParam(req, now);
  const auth::Principal* p = principal(req);
  std::optional<std::vector<std::string>> filter;
  // An entity filter wins over a device filter. If no comma-separated item is a valid id, the
  // filter stays empty and every row is skipped later, so the feed comes back empty.
  if (const std::string entity = req.Query("entity"); !entity.empty()) {
    filter.emplace();
    for (std::string& e : entityIDsParam(entity))
      if (filter->size() < kActivityEntities && std::find(filter->begin(), filter->end(), e) == filter->end())
        filter->push_back(std::move(e));
  } else if (const std::string device = req.Query("device"); !device.empty()) {
    // A device with no entities, or no store, is answered with an empty feed without asking Home
    // Assistant.
    filter = s.store != nullptr ? s.store->DeviceEntities(device) : std::vector<std::string>{};
    if (filter->empty()) {
      writeJSON(w, 200, ActivityReply{{}, replyTime(start)});
      return;
    }
  }
  // A guest's feed holds only the entities of the devices it sees.
  if (!seesWholeHome(p)) {
    if (!filter) {
      filter = s.store != nullptr ? guestEntities(s, p) : std::vector<std::string>{};
    } else {
      // A given filter is only narrowed to the entities this guest sees; a guest without a filter
      // gets all of its visible entities.
      std::erase_if(*filter, [&](const std::string& e) { return !seesEntity(s, p, e); });
    }
    if (filter->empty()) {
      writeJSON(w, 200, ActivityReply{{}, replyTime(start)});
      return;
    }
  }
  int limit = kActivityLimit;
  // Only a limit from 1 to 300 is taken; anything else leaves 300.
  if (std::optional<std::int64_t> n = wholeNumber(req.Query("limit")); n && *n >= 1 && *n <= kActivityLimit)
    limit = static_cast<int>(*n);

  base::UrlValues query{{"end_time", {editor::haTime(now)}}};
  // Only a single-entity filter is passed to Home Assistant; a larger filter fetches the whole
  // logbook and is applied row by row below.
  if (filter && filter->size() == 1) query["entity"] = {filter->front()};
  const std::string path = "/api/logbook/" + base::PathEscape(editor::haTime(start)) + "?" + base::EncodeQuery(query);
  base::Json answer;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHistoryLimit);
  base::Status got = haGet(s, ctx, path, &answer);
  cancel();
  // A failed request and a failed decode both answer 502.
  base::Result<std::vector<editor::LogbookRow>> rows =
      got.ok() ? ha::Decode<std::vector<editor::LogbookRow>>(answer)
               : base::Result<std::vector<editor::LogbookRow>>(got.error());
  if (!rows.ok()) {
    writeError(w, 502, "backend_error", rows.error().message());
    return;
  }

  const std::set<std::string> wanted = filter ? std::set<std::string>(filter->begin(), filter->end())
                                              : std::set<std::string>{};
  std::map<std::string, std::string> people;
  std::map<std::string, std::string> engines;
  if (s.store != nullptr) people = editor::PeopleByUser(s.store->StatesWithPrefix({"person."}));
  // The map of engine-managed entities is used only when the server provides that hook.
  if (s.engineManagedEntities) engines = s.engineManagedEntities();
  ActivityReply reply{{}, replyTime(start)};
  // Rows are read from the end of Home Assistant's list backwards, stopping once limit entries are
  // kept; rows dropped by the filter do not count toward the limit.
  for (auto it = rows->rbegin(); it != rows->rend() && static_cast<int>(reply.activity.size()) < limit; ++it) {
    const editor::LogbookRow& row = *it;
    if (filter && !wanted.contains(row.entity_id)) continue;
    editor::Activity entry{.time = row.when, .name = row.name, .message = row.message, .entity = row.entity_id,
                           .state = row.state};
    std::string category;
    if (s.store != nullptr) {
      // The entity category is empty when there is no registry entry or it has no category.
      if (std::optional<ha::Entity> reg = s.store->EntityReg(row.entity_id)) category = reg->entity_category.value_or("");
      activityDevice(s, row.entity_id, entry);
    }
    entry.quiet = editor::quietActivity(row.entity_id, row.state, category);
    editor::Cause cause = editor::causeOf(people, row);
    // An entity an engine controls, changed by its device or by a service call, is shown as caused
    // by an automation named after the engine; other causes are kept.
    if (auto engine = engines.find(row.entity_id);
        engine != engines.end() && (cause.kind == "device" || cause.kind == "service"))
      cause = editor::Cause{.kind = "automation", .name = engine->second};
    entry.cause = std::move(cause);
    reply.activity.push_back(std::move(entry));
  }
  writeJSON(w, 200, reply);
}

// --- scenes ------------------------------------------------------------------------------

struct Scene {
  std::string id;
  std::string name;
  std::string kind;
  std::string icon;
  // Left out of the JSON when the time could not be parsed.
  std::optional<base::Time> lastRun;
  bool running = false;
  bool unavailable = false;
};
void jsonFields(base::JsonRecord& r, Scene& v) {
  r.Name("api.Scene")
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("kind", v.kind)
      .Field("icon", v.icon, base::kJsonOmitEmpty)
      .Field("lastRun", v.lastRun, base::kJsonOmitEmpty)
      .Field("running", v.running, base::kJsonOmitEmpty)
      .Field("unavailable", v.unavailable, base::kJsonOmitEmpty);
}

// Any text that is not RFC 3339 gives no time.
std::optional<base::Time> timeText(std::string_view text) {
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::vector<Scene> buildScenes(const std::vector<ha::State>& states) {
  std::vector<Scene> out;
  for (const ha::State& st : states) {
    Scene sc;
    sc.id = st.entity_id;
    // kind is the id before the first dot and the name falls back to the part after it; the
    // prefixes asked from the store guarantee the dot.
    const std::size_t dot = st.entity_id.find('.');
    sc.kind = st.entity_id.substr(0, dot);
    sc.name = textAttr(st, "friendly_name");
    if (sc.name.empty()) sc.name = st.entity_id.substr(dot + 1);
    sc.icon = textAttr(st, "icon");
    // A scene's state holds its last activation time, while a script keeps it in the
    // last_triggered attribute.
    sc.lastRun = timeText(sc.kind == "scene" ? st.state : textAttr(st, "last_triggered"));
    sc.running = sc.kind == "script" && st.state == "on";
    sc.unavailable = st.state == "unavailable";
    out.push_back(std::move(sc));
  }
  // Scenes come before scripts, then each group is sorted by name; stable_sort keeps the store's
  // order for equal names.
  std::stable_sort(out.begin(), out.end(), [](const Scene& a, const Scene& b) {
    if (a.kind != b.kind) return a.kind == "scene";
    return a.name < b.name;
  });
  return out;
}

void scenes(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<Scene> list;
  if (s.store != nullptr) list = buildScenes(s.store->StatesWithPrefix({"scene.", "script."}));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("scenes", list);
    jw.EndObject();
  });
}

// The device action a member of the scene stands for: what opens the home (unlocking a
// lock, opening a cover such as a garage door or a gate) meets the rules it meets on the
// device action route.
std::string memberAction(std::string_view entityID) {
  const std::string_view domain = editor::entityDomain(entityID);
  if (domain == "lock") return "unlock";
  if (domain == "cover") return "open";
  // Any other member is checked as a plain turnOn.
  return "turnOn";
}

void runScene(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  const std::string_view domain = editor::entityDomain(id);
  // Only an id with the scene or script domain, exactly one dot and a state in the store gets past
  // this; everything else, including a missing store, answers 404.
  if ((domain != "scene" && domain != "script") || std::count(id.begin(), id.end(), '.') != 1 ||
      s.store == nullptr || !s.store->StateOf(id)) {
    writeError(w, 404, "not_found", kNoSuchScene);
    return;
  }
  std::vector<std::pair<std::string, std::string>> members;
  // Each member entity is paired with the action it stands for, so authorizeEntities checks locks
  // and covers with their opening actions.
  for (std::string& e : sceneEntities(s, id)) {
    std::string action = memberAction(e);
    members.emplace_back(std::move(e), std::move(action));
  }
  if (std::optional<AuthzError> refusal = authorizeEntities(s, principal(req), members)) {
    writeAuthz(w, *refusal);
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kSceneRunLimit);
  // turn_on is called on the scene or script itself, in its own domain, with no data.
  base::Status called = s.callService(ctx, domain, "turn_on", {id}, base::Json());
  cancel();
  if (!called.ok()) {
    writeError(w, 502, "backend_error", called.error().message());
    return;
  }
  // 202 means Home Assistant accepted the call; a script may still be running.
  writeJSONWith(w, 202, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("accepted", true);
    jw.EndObject();
  });
}

}  // namespace

base::Time hoursParam(const base::Request& req, const base::Time& now) {
  // The default is 24 hours; a positive value is capped at 168, so hours=200 gives 168. Zero,
  // negative or unreadable values keep 24.
  std::int64_t hours = 24;
  if (std::optional<std::int64_t> n = wholeNumber(req.Query("hours")); n && *n > 0) hours = std::min<std::int64_t>(*n, 168);
  return now.Add(-std::chrono::hours(hours));
}

editor::EntityInfo entityInfo(Server& s, const std::string& entityID) {
  std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(entityID) : std::nullopt;
  // Without a state the id serves as the name and exists is not set.
  if (!st) return editor::EntityInfo{.name = entityID};
  editor::EntityInfo info{.name = textAttr(*st, "friendly_name"), .unit = textAttr(*st, "unit_of_measurement"),
                          .exists = true};
  if (info.name.empty()) info.name = entityID;
  return info;
}

bool seesEntity(Server& s, const auth::Principal* p, const std::string& entityID) {
  // A caller who sees the whole home sees every entity. Anyone else needs the entity to belong to
  // a hub device they can see; with no store or no owning device the answer is false.
  if (seesWholeHome(p)) return true;
  if (s.store == nullptr) return false;
  std::optional<std::pair<std::string, std::string>> owner = s.store->DeviceOf(entityID);
  if (!owner) return false;
  std::optional<std::pair<model::Device, model::Binding>> d = s.store->Device(owner->first);
  return d && !visibleDevices(p, {d->first}).empty();
}

base::Status haGet(Server& s, const base::Context& ctx, const std::string& path, base::Json* out) {
  // Without a Home Assistant client the request fails with kNotConnected and nothing is sent.
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  return s.ha->REST(ctx, "GET", path, nullptr, out);
}

std::vector<std::string> entityIDsParam(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    // Splits at commas, trims each item and keeps only items with exactly one dot. For example,
    // "light.a, sensor.b ,bad,x.y.z" gives light.a and sensor.b, and an empty text gives nothing.
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = base::TrimSpace(text.substr(0, comma));
    if (std::count(item.begin(), item.end(), '.') == 1) out.emplace_back(item);
    if (comma == text.size()) return out;
    text.remove_prefix(comma + 1);
  }
}

// Reply times are UTC RFC 3339 with nanoseconds.
std::string replyTime(const base::Time& t) { return base::FormatRFC3339Nano(t.UTC()); }

void routeExtras(Router& r, Server& s) {
  r.Handle("GET /api/v1/devices/{id}/history", guardedRoute(s, auth::kScopeRead, deviceHistory));
  r.Handle("GET /api/v1/activity", guardedRoute(s, auth::kScopeRead, activity));
  r.Handle("GET /api/v1/scenes", guardedRoute(s, auth::kScopeRead, scenes));
  // Running a scene needs the control scope, while the three reads need only read.
  r.Handle("POST /api/v1/scenes/{id}/run", guardedRoute(s, auth::kScopeControl, runScene));
  // The notice routes are mounted alongside these.
  routeNotices(r, s);
}

}  // namespace tarvel::api
