// Context operations of the Plugin API: shared context values that plugins publish and
// read (weather, electricity price, air quality), energy and maintenance overviews, the
// guardian's summary, the debug timeline of recorded facts, rule explanations and the
// family rules with proposals of temporary access.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "api/ai.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/members.h"
#include "base/timefmt.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/spatial_auto.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Compared against the value's serialized JSON length in bytes; the error message calls this 16
// KB.
constexpr std::size_t kContextValueMax = 16384;
// Seconds used when ttlSec is not given: one hour.
constexpr double kDefaultTTL = 3600;
// Caps only the listed meters; powerNowW still sums every matching device.
constexpr std::size_t kMetersMax = 200;
// A battery strictly below this percentage is marked low, and the same number is reported as
// lowBatteryPercent.
constexpr double kLowBattery = 20;
// Keeps the newest 400 steps.
constexpr std::size_t kTimelineMax = 400;

// The read permission of each context kind; none for an unknown kind.
std::optional<std::string> readPermission(std::string_view kind) {
  if (kind == "weather" || kind == "air_quality") return "weather.read";
  if (kind == "electricity_price") return "energy.read";
  return std::nullopt;
}

base::Json timeJSON(const base::Time& t) { return base::Json(base::FormatRFC3339Nano(t)); }

// Validation runs in order (kind, observedAt, quality, value size, source), and the first failure
// returns before anything is stored. The value is then stored per kind, so any plugin's publish
// replaces the previous one for that kind, whoever published it.
base::Result<base::Json> datasourcePublish(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string kind = textArg(args, "kind");
  if (!readPermission(kind)) return opErr("bad_request", "kind must be weather, electricity_price or air_quality");
  auto observed = base::ParseRFC3339(textArg(args, "observedAt"));
  if (!observed.ok()) return opErr("bad_request", "observedAt must be an RFC 3339 time");
  const std::string quality = textArg(args, "quality");
  if (quality != "measured" && quality != "forecast" && quality != "estimate")
    return opErr("bad_request", "quality must be measured, forecast or estimate");
  const base::Json* value = args.Find("value");
  // A missing value is stored as a default-constructed Json.
  const base::Json v = value != nullptr ? *value : base::Json();
  if (jsonText(v).size() > kContextValueMax) return opErr("bad_request", "value over 16 KB");
  DataSourceValue c;
  c.Source = textArg(args, "source");
  if (c.Source.empty()) return opErr("bad_request", "source is required (where the data comes from)");
  c.Kind = kind;
  c.Value = v;
  c.ObservedAt = *observed;
  c.Quality = quality;
  // Fractional TTLs are truncated, so 90.7 becomes 90 seconds.
  c.TTLSec = static_cast<std::int64_t>(std::trunc(argNum(args, "ttlSec", kDefaultTTL)));
  c.Plugin = session.ID();
  {
    // The sources map is shared with readers through pluginHost, so writes hold its mutex.
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    s.pluginHost->sources[kind] = std::move(c);
  }
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  return out;
}

// An unknown kind is refused before any permission check; a known kind needs its own permission,
// for example electricity_price needs energy.read. When nothing is found, the answer is only
// available:false.
base::Result<base::Json> datasourceRead(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string kind = textArg(args, "kind");
  std::optional<std::string> perm = readPermission(kind);
  if (!perm) return opErr("bad_request", "unknown kind");
  if (!session.Can(*perm)) return opErr("not_permitted", fmt::format("{} needs {}", kind, *perm));
  base::Json out = base::Json::Object();
  const base::Time now = base::Time::Now();
  DataSourceLookup found = pluginDataSource(s, kind, now);
  if (!found.Found) {
    out.Set("available", false);
    return out;
  }
  const DataSourceValue& c = found.Value;
  out.Set("available", true);
  out.Set("fresh", found.Fresh);
  // Whole seconds truncated toward zero; an observedAt in the future gives a negative age.
  out.Set("ageSeconds", static_cast<std::int64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(now.Sub(c.ObservedAt)).count()));
  out.Set("value", c.Value);
  out.Set("source", c.Source);
  out.Set("quality", c.Quality);
  out.Set("observedAt", timeJSON(c.ObservedAt));
  out.Set("providedBy", c.Plugin);
  return out;
}

// A missing store and a failed query both give the same unavailable error; the two empty arguments
// are passed unfiltered.
base::Result<std::vector<model::Device>> allDevices(Server& s) {
  if (s.store == nullptr) return opErr("unavailable", "devices are not loaded");
  auto devices = s.store->Devices("", "");
  if (!devices.ok()) return opErr("unavailable", "devices are not loaded");
  return devices;
}

// Only devices that report powerW count. An empty device or room filter matches every device, and
// a given one must match exactly. The sum covers every kept device, even those past the 200
// listed.
base::Result<base::Json> energySummary(Server& s, const base::Json& args) {
  TRY(std::vector<model::Device> devices, allDevices(s));
  const std::string device = textArg(args, "device"), room = textArg(args, "room");
  const std::map<std::string, std::string> names = roomNames(s);
  std::vector<const model::Device*> kept;
  double sum = 0;
  for (const model::Device& d : devices) {
    if (!d.State.powerW.has_value() || (!device.empty() && d.ID != device) || (!room.empty() && d.Room != room))
      continue;
    kept.push_back(&d);
    sum += *d.State.powerW;
  }
  // Highest power first; the stable sort keeps store order among equal readings.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const model::Device* a, const model::Device* b) { return *a->State.powerW > *b->State.powerW; });
  base::Json meters = base::Json::Array();
  for (std::size_t i = 0; i < kept.size() && i < kMetersMax; i++) {
    const model::Device& d = *kept[i];
    base::Json m = base::Json::Object();
    m.Set("device", d.ID);
    m.Set("name", d.Name);
    m.Set("powerW", *d.State.powerW);
    m.Set("room", d.Room);
    auto n = names.find(d.Room);
    // An unknown room id gives an empty roomName; the room id itself is still set.
    m.Set("roomName", n != names.end() ? n->second : std::string());
    m.Set("type", d.Type);
    m.Set("online", d.Online);
    // "on" appears only for devices that report their power state.
    if (d.State.power.has_value()) m.Set("on", *d.State.power);
    meters.Push(std::move(m));
  }
  base::Json out = base::Json::Object();
  out.Set("powerNowW", sum);
  // Rounded to whole watts: 1234.6 becomes "1235 W".
  out.Set("power", fmt::format("{:.0f} W", sum));
  // False when no device has a power reading, even if the filters matched devices.
  out.Set("metered", !kept.empty());
  out.Set("meters", std::move(meters));
  out.Set("note", "measured meters only");
  return out;
}

base::Json guardianSummary() {
  // This hub has no guardian: nothing to recover, check or count.
  base::Json out = base::Json::Object();
  out.Set("available", false);
  out.Set("security", base::Json::Object());
  out.Set("newDevices", static_cast<std::int64_t>(0));
  return out;
}

// Batteries are listed lowest first. Offline devices keep store order. Unlike the energy summary,
// "room" here carries the room's name, not its id, and is empty for an unknown room.
base::Result<base::Json> maintenanceOverview(Server& s) {
  TRY(std::vector<model::Device> devices, allDevices(s));
  const std::map<std::string, std::string> names = roomNames(s);
  auto roomName = [&](const std::string& id) {
    auto n = names.find(id);
    return n != names.end() ? n->second : std::string();
  };
  std::vector<const model::Device*> batteries;
  base::Json offline = base::Json::Array();
  for (const model::Device& d : devices) {
    if (d.State.battery.has_value()) batteries.push_back(&d);
    if (!d.Online) {
      base::Json o = base::Json::Object();
      o.Set("device", d.ID);
      o.Set("name", d.Name);
      o.Set("room", roomName(d.Room));
      offline.Push(std::move(o));
    }
  }
  std::stable_sort(batteries.begin(), batteries.end(),
                   [](const model::Device* a, const model::Device* b) { return *a->State.battery < *b->State.battery; });
  base::Json list = base::Json::Array();
  for (const model::Device* d : batteries) {
    base::Json o = base::Json::Object();
    o.Set("device", d->ID);
    o.Set("name", d->Name);
    o.Set("room", roomName(d->Room));
    o.Set("battery", *d->State.battery);
    // The comparison is strict: 20 is not low, 19.5 is.
    o.Set("low", *d->State.battery < kLowBattery);
    list.Push(std::move(o));
  }
  base::Json out = base::Json::Object();
  out.Set("batteries", std::move(list));
  out.Set("offline", std::move(offline));
  out.Set("devices", static_cast<std::int64_t>(devices.size()));
  out.Set("lowBatteryPercent", static_cast<std::int64_t>(kLowBattery));
  return out;
}

// The event type as people read it: ROOM_BECAME_OCCUPIED reads "Room became occupied".
std::string humanEventType(std::string_view type) {
  std::string out;
  for (char c : type) out += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// A payload entry counts only if it is a JSON string; for any other type the caller gets null and
// the entry is skipped.
const base::Json* payloadText(const live::HomeEvent& e, const char* key) {
  auto it = e.Payload.find(key);
  return it != e.Payload.end() && it->second.is_string() ? &it->second : nullptr;
}

// A kind without a label gets its own name as both the en and zh text.
base::Json kindLabel(const std::string& kind) {
  static const std::map<std::string, std::pair<const char*, const char*>> kLabels = {
      {"event", {"event", "事件"}},
      {"automation", {"automation", "自动化"}},
      {"action", {"device action", "设备动作"}},
      {"plugin_action", {"plugin request", "插件请求"}},
      {"network", {"network", "网络"}},
  };
  base::Json o = base::Json::Object();
  auto it = kLabels.find(kind);
  o.Set("en", it != kLabels.end() ? it->second.first : kind.c_str());
  o.Set("zh", it != kLabels.end() ? it->second.second : kind.c_str());
  return o;
}

// The kind is picked in order: AUTOMATION_FIRED, then ACTION_RESULT, then any network-class type,
// else "event". The text starts from the readable type, is replaced by a non-empty payload text,
// then gains the rule (or, for AUTOMATION_FIRED only, the name), the outcome and the cause. For
// example, ROOM_BECAME_OCCUPIED with rule "Hall" and outcome "ok" reads "Room became occupied ·
// Hall → ok".
base::Json timelineStep(const live::HomeEvent& e) {
  std::string kind = e.Type == "AUTOMATION_FIRED" ? "automation"
                     : e.Type == "ACTION_RESULT"  ? "action"
                     : eventClass(e.Type) == "network" ? "network"
                                                       : "event";
  std::string text = humanEventType(e.Type);
  if (const base::Json* t = payloadText(e, "text"); t != nullptr && !t->string_value().empty()) text = t->string_value();
  if (const base::Json* rule = payloadText(e, "rule")) {
    text += " · " + rule->string_value();
  } else if (const base::Json* name = payloadText(e, "name"); name != nullptr && e.Type == "AUTOMATION_FIRED") {
    text += " · " + name->string_value();
  }
  if (const base::Json* outcome = payloadText(e, "outcome")) text += " → " + outcome->string_value();
  if (const base::Json* cause = payloadText(e, "cause")) text += " (" + cause->string_value() + ")";
  base::Json data = base::Json::Object();
  // These keys are copied whatever their JSON type, unlike the text-building lookups above, which
  // need strings.
  for (const char* k : {"cause", "outcome", "rule", "ruleId", "name", "summary", "action", "service", "attempts", "via",
                        "reason", "latencyMs", "text", "plugin"})
    if (auto it = e.Payload.find(k); it != e.Payload.end()) data.Set(k, it->second);
  base::Json o = base::Json::Object();
  o.Set("at", timeJSON(e.At));
  o.Set("kind", kind);
  o.Set("type", e.Type);
  if (!e.RoomID.empty()) o.Set("room", e.RoomID);
  // Only the first device id is shown.
  if (!e.DeviceIDs.empty()) o.Set("device", e.DeviceIDs.front());
  o.Set("text", text);
  if (!data.empty()) o.Set("data", std::move(data));
  o.Set("kindLabel", kindLabel(kind));
  return o;
}

// Minutes are truncated and must fall in 1–240; the default is 60. Recorded events since then are
// filtered by device membership and merged with plugin action traces. Events are added first, so
// at equal times the stable sort keeps them ahead of traces.
base::Result<base::Json> debugTimeline(Server& s, const base::Json& args) {
  const int minutes = static_cast<int>(std::trunc(argNum(args, "minutes", 60)));
  if (minutes < 1 || minutes > 240) return opErr("bad_request", "minutes must be 1–240");
  const std::string device = textArg(args, "device");
  const base::Time since = base::Time::Now().Add(-std::chrono::minutes(minutes));
  std::vector<std::pair<base::Time, base::Json>> steps;
  // Without a live engine the timeline holds plugin traces only.
  if (s.Live != nullptr) {
    live::EventQuery q;
    q.Since = since;
    for (const live::HomeEvent& e : s.Live->events().Query(q)) {
      if (!device.empty() && std::find(e.DeviceIDs.begin(), e.DeviceIDs.end(), device) == e.DeviceIDs.end()) continue;
      steps.emplace_back(e.At, timelineStep(e));
    }
  }
  for (const ActionTrace& t : pluginTraces(s, device, since)) {
    base::Json data = base::Json::Object();
    data.Set("plugin", t.Plugin);
    data.Set("version", t.Version);
    data.Set("permitted", t.Permitted);
    data.Set("outcome", t.Outcome);
    data.Set("refusal", t.Refusal);
    data.Set("trace", t.ID);
    base::Json o = base::Json::Object();
    o.Set("at", timeJSON(t.At));
    o.Set("kind", "plugin_action");
    o.Set("type", "PLUGIN_ACTION");
    o.Set("device", t.Device);
    o.Set("text", t.Explanation.En);
    o.Set("data", std::move(data));
    o.Set("kindLabel", kindLabel("plugin_action"));
    steps.emplace_back(t.At, std::move(o));
  }
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Drops the oldest steps: with 450 steps, the first 50 are erased.
  if (steps.size() > kTimelineMax) steps.erase(steps.begin(), steps.end() - kTimelineMax);
  base::Json list = base::Json::Array();
  for (auto& [at, step] : steps) list.Push(std::move(step));
  base::Json out = base::Json::Object();
  out.Set("since", timeJSON(since));
  out.Set("steps", std::move(list));
  out.Set("note", "recorded facts only: events, automation runs, requests and their verification");
  return out;
}

// With no auth service the member list is empty. Grants are counted at the server clock's time
// when a clock is set, else at the system time.
base::Result<base::Json> familyRules(Server& s) {
  base::Json members = base::Json::Array();
  if (s.auth != nullptr) {
    const base::Time now = base::Time::FromSys(s.clock != nullptr ? s.clock->Now() : std::chrono::system_clock::now());
    for (const auth::MemberInfo& m : s.auth->Members()) {
      base::Json o = base::Json::Object();
      o.Set("member", m.Name);
      o.Set("guest", m.Guest);
      if (m.Hours.has_value()) {
        auto text = base::ToJson(*m.Hours);
        // A member with no hours, or whose hours do not serialize, gets "hours" as a default Json.
        o.Set("hours", text.ok() ? *base::ParseJson(*text) : base::Json());
      } else {
        o.Set("hours", base::Json());
      }
      auto limits = base::ToJson(m.Limits);
      // Limits that fail to serialize become an empty array.
      o.Set("limits", limits.ok() ? *base::ParseJson(*limits) : base::Json::Array());
      o.Set("activeGrants", static_cast<std::int64_t>(s.grants().List(m.Name, now).size()));
      members.Push(std::move(o));
    }
  }
  base::Json out = base::Json::Object();
  out.Set("members", std::move(members));
  return out;
}

// This only files an attention item asking a person to confirm under Family accounts; nothing is
// granted here. Member is required, and minutes are truncated, default to 30 and must be 1–240.
base::Result<base::Json> familyPropose(Server& s, plugins::Session& session, const base::Json& args) {
  const std::string member = textArg(args, "member");
  const int minutes = static_cast<int>(std::trunc(argNum(args, "minutes", 30)));
  if (member.empty() || minutes < 1 || minutes > 240)
    return opErr("bad_request", "member and minutes (1–240) are required");
  const plugins::Text& name = session.Manifest().Name;
  PluginAttention item;
  // Joins member and device; with no device the key ends in a colon, for example "grant:guest:".
  item.Key = "grant:" + member + ":" + textArg(args, "device");
  // The title is in both languages, led by the plugin's manifest name in each.
  item.Title = intel::Text{name.In("zh") + "：建议临时放行", name.In("en") + ": suggested temporary access"};
  item.Detail = intel::Text{fmt::format("给 {} 放行 {} 分钟？需要你在家人账号里确认。", member, minutes),
                            fmt::format("Allow {} {} more minutes? Confirm it under Family accounts.", member, minutes)};
  item.Severity = "info";
  item.Action = "open_plugin";
  item.Ref = session.ID();
  TRY(PluginAttention stored, putPluginAttention(s, session, std::move(item)));
  base::Json out = base::Json::Object();
  out.Set("proposed", true);
  return out;
}

// The explanation of one rule against the current state.
base::Result<base::Json> debugRule(Server& s, const base::Json& args) {
  // Holding a copy of the shared pointer keeps the rule set alive for the whole call.
  std::shared_ptr<live::Automations> rules = s.Rules;
  if (rules == nullptr) return opErr("unavailable", "Tarvel automations are not running");
  std::optional<live::SpatialRule> rule = rules->Get(textArg(args, "rule"));
  if (!rule) return opErr("not_found", "no such automation");
  live::Explanation ex = rules->Explain(*rule);
  base::Json out = base::Json::Object();
  out.Set("rule", rule->ID);
  out.Set("name", rule->Name);
  out.Set("enabled", rule->Enabled);
  out.Set("owner", rule->Owner);
  out.Set("wouldRunNow", ex.WouldRun);
  // The explanation is converted to JSON and only four of its keys are copied out.
  base::Json explained = *base::ParseJson(*base::ToJson(ex));
  for (const char* key : {"conditions", "plan", "policies", "summary"}) out.Set(key, explained[key]);
  // Policies always come back as an array, empty when the explanation gives none.
  if (!out["policies"].is_array()) out.Set("policies", base::Json::Array());
  return out;
}

}  // namespace

// Each handler captures the server by reference, so the server must outlive the table; only
// datasource.publish, datasource.read and family.propose use the session.
void contextOps(Server& s, OpTable& t) {
  using Args = const base::Json&;
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  t["datasource.publish"] = [&s](Ctx, Sess session, Args args) { return datasourcePublish(s, session, args); };
  t["datasource.read"] = [&s](Ctx, Sess session, Args args) { return datasourceRead(s, session, args); };
  t["energy.summary"] = [&s](Ctx, Sess, Args args) { return energySummary(s, args); };
  t["guardian.summary"] = [](Ctx, Sess, Args) -> base::Result<base::Json> { return guardianSummary(); };
  t["maintenance.overview"] = [&s](Ctx, Sess, Args) { return maintenanceOverview(s); };
  t["debug.timeline"] = [&s](Ctx, Sess, Args args) { return debugTimeline(s, args); };
  t["debug.rule"] = [&s](Ctx, Sess, Args args) { return debugRule(s, args); };
  t["family.rules"] = [&s](Ctx, Sess, Args) { return familyRules(s); };
  t["family.propose"] = [&s](Ctx, Sess session, Args args) { return familyPropose(s, session, args); };
}

}  // namespace tarvel::api
