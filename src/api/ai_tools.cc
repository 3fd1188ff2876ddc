// The assistant's base tool set: the twenty reading tools (devices, entities, history,
// the logbook, automations and their runs, energy, health, logs, integrations, updates,
// calendar, weather, people, scenes, a camera picture). Most read the hub through its
// own routes in process (innerJSON) as the calling person.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "ai/assistant.h"
#include "ai/text.h"
#include "ai/tooltext.h"
#include "api/access.h"
#include "api/ai_agent.h"
#include "api/ai_proposals.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// This describes one tool argument. schema turns a list of these into the JSON schema the model
// sees.
struct Param {
  std::string name;
  std::string type;  // "string", "number", "boolean", "object", "array" (of strings)
  std::string desc;
  bool required = false;
};

// This builds an object schema with one property per Param and a "required" list in the order
// given. An "array" type always gets string items. Example: {"entities","array",…,true} becomes
// properties.entities = {type: array, items: {type: string}} and required = ["entities"].
base::Json schema(const std::vector<Param>& params) {
  base::Json props = base::Json::Object();
  base::Json required = base::Json::Array();
  for (const Param& p : params) {
    base::Json prop = base::Json::Object();
    prop.Set("type", p.type);
    prop.Set("description", p.desc);
    if (p.type == "array") {
      base::Json items = base::Json::Object();
      items.Set("type", "string");
      prop.Set("items", std::move(items));
    }
    props.Set(p.name, std::move(prop));
    if (p.required) required.Push(p.name);
  }
  base::Json out = base::Json::Object();
  out.Set("type", "object");
  out.Set("properties", std::move(props));
  out.Set("required", std::move(required));
  return out;
}

using RunFn = std::function<base::Result<base::Json>(const base::Context&, const AiCall&, const base::Json&)>;

// Name, description, parameter schema, scope, data label and run function are packed into one
// AiTool. This file only passes scope values 0 and 2.
AiTool tool(std::string name, int scope, std::string data, std::string desc, const std::vector<Param>& params,
            RunFn run) {
  AiTool t;
  t.Name = std::move(name);
  t.Desc = std::move(desc);
  t.Params = schema(params);
  t.Scope = scope;
  t.Data = std::move(data);
  t.Run = std::move(run);
  return t;
}

// This returns an empty string when the attribute is missing or is not a string. Invalid UTF-8 is
// replaced so the result can go into model JSON.
std::string attrText(const base::Json& attrs, std::string_view key) {
  const base::Json* v = attrs.Find(key);
  return v != nullptr && v->is_string() ? base::ReplaceInvalidUTF8(v->string_value()) : std::string();
}

// Unlike attrText, this passes through an attribute of any type, and returns a null Json when the
// attribute is missing.
base::Json attrOrNull(const base::Json& attrs, std::string_view key) {
  const base::Json* v = attrs.Find(key);
  return v != nullptr ? *v : base::Json();
}

// This is the short entity form shared by get_device and find_entities: id, friendly name, state
// and unit.
base::Json entityEntry(const ha::State& st) {
  base::Json e = base::Json::Object();
  e.Set("entity", st.entity_id);
  e.Set("name", attrText(st.attributes, "friendly_name"));
  e.Set("state", base::ReplaceInvalidUTF8(st.state));
  e.Set("unit", attrText(st.attributes, "unit_of_measurement"));
  return e;
}

// This returns an empty list when there is no store, so every tool built on it returns an empty
// array.
std::vector<ha::State> statesWith(Server& s, const std::string& prefix) {
  return s.store != nullptr ? s.store->StatesWithPrefix({prefix}) : std::vector<ha::State>{};
}

std::string rfc3339UTC(base::Time t) { return base::FormatRFC3339(t.UTC()); }

// The value is clamped first and then cut toward zero. Example: 2.9 with range 1–31 gives 2, and
// -5 gives 1.
int clampWhole(double v, double lo, double hi) { return static_cast<int>(std::trunc(std::clamp(v, lo, hi))); }

// Any kind other than "script" becomes "automation", so the traces domain only ever takes those
// two values.
std::string kindOf(const base::Json& args) { return argStr(args, "kind") == "script" ? "script" : "automation"; }

// A route's reply as compact JSON text of at most max bytes.
base::Result<base::Json> cutReply(base::Result<base::Json> reply, std::size_t max) {
  if (!reply.ok()) return reply.error();
  return base::Json(ai::cutText(ai::modelJSON(*reply), max));
}

// This walks depth first through objects and arrays. It collects array elements that have a
// non-null "domain" or "id" and whose lowercased compact JSON contains the query. Matched and
// unmatched entries of that kind are not descended into. It stops at 15 results; an empty query
// takes the first 15.
void catalogWalk(const base::Json& v, const std::string& query, base::Json& out) {
  if (out.size() >= 15) return;
  if (v.is_object()) {
    for (const base::JsonMember& m : v.members()) catalogWalk(m.value, query, out);
    return;
  }
  if (!v.is_array()) return;
  for (const base::Json& e : v.items()) {
    if (out.size() >= 15) return;
    const base::Json* domain = e.is_object() ? e.Find("domain") : nullptr;
    const base::Json* id = e.is_object() ? e.Find("id") : nullptr;
    if ((domain != nullptr && !domain->is_null()) || (id != nullptr && !id->is_null())) {
      if (query.empty() || base::ToLower(ai::modelJSON(e)).find(query) != std::string::npos) out.Push(e);
    } else {
      catalogWalk(e, query, out);
    }
  }
}

}  // namespace

// The snapshot is fetched through the hub's own camera route as the calling person. It must be
// status 200, at least 100 bytes, and sniff as an image type. It is then sent as a data URL next
// to the question in a single user message, with the reply capped at 400 tokens.
base::Result<base::Json> cameraLook(Server& s, const base::Context& ctx, const AiCall& call, const std::string& camera,
                                    const std::string& question) {
  if (camera.rfind("camera.", 0) != 0) return base::Error("a camera id starts with camera.");
  InnerReply r =
      inner(s, ctx, call.principal, "GET", "/api/v1/cameras/{entity}/snapshot", {{"entity", camera}}, std::nullopt);
  std::string type = ai::sniffMediaType(r.body);
  if (r.status != 200 || r.body.size() < 100 || type.rfind("image/", 0) != 0)
    return base::Error("the camera did not give a picture");
  std::string text = question.empty() ? "Describe what you see: people, animals, parcels, vehicles, anything unusual."
                                      : question;
  text += " Answer briefly in " + ai::languageName(call.lang) + ".";
  base::Json part1 = base::Json::Object();
  part1.Set("type", "text");
  part1.Set("text", text);
  base::Json url = base::Json::Object();
  url.Set("url", "data:" + type + ";base64," + base::Base64Encode(r.body));
  base::Json part2 = base::Json::Object();
  part2.Set("type", "image_url");
  part2.Set("image_url", std::move(url));
  base::Json content = base::Json::Array();
  content.Push(std::move(part1));
  content.Push(std::move(part2));
  ai::LlmMsg msg;
  msg.Role = "user";
  msg.Content = std::move(content);
  ai::LlmRequest req;
  req.Feature = "camera";
  req.User = call.principal.Name;
  req.Messages = {std::move(msg)};
  req.MaxTokens = 400;
  TRY(ai::LlmReply reply, s.assistant().llm(ctx, req, call.settings));
  // The time of the look is given in the home's time zone, or in the default zone when there is no
  // store.
  base::Time::Civil c = (s.store != nullptr ? s.store->TimeZone() : base::TimeZone()).In(s.wallNow()).ToCivil();
  // The buffer holds "HH:MM" plus the terminator. snprintf cuts off anything longer.
  char at[8];
  std::snprintf(at, sizeof at, "%02d:%02d", c.hour, c.minute);
  base::Json out = base::Json::Object();
  out.Set("camera", camera);
  out.Set("seen", reply.Text);
  out.Set("at", std::string(at));
  return out;
}

// An array keeps its non-empty strings as they are, untrimmed. A string is split on commas,
// trimmed, and empty pieces dropped: "a, ,b" gives ["a","b"]. Any other type, or a missing key,
// gives an empty list.
std::vector<std::string> argList(const base::Json& args, std::string_view key) {
  std::vector<std::string> out;
  const base::Json* v = args.Find(key);
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const base::Json& e : v->items())
      if (e.is_string() && !e.string_value().empty()) out.push_back(e.string_value());
  } else if (v->is_string()) {
    std::string_view rest = v->string_value();
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = base::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Offline devices show only "offline". Otherwise only the set fields are listed, in a fixed order
// joined by ", ". Motion appears only when true, and at most the first four readings are shown.
// Example: power false and locked true give "off, locked".
std::string deviceLine(const model::Device& d) {
  if (!d.Online) return "offline";
  const model::DeviceState& st = d.State;
  std::vector<std::string> parts;
  auto num = [&parts](std::string_view label, const std::optional<double>& v) {
    if (v) parts.push_back(std::string(label) + " " + ai::f1(v));
  };
  auto flag = [&parts](const std::optional<bool>& v, std::string_view yes, std::string_view no) {
    if (v) parts.emplace_back(*v ? yes : no);
  };
  flag(st.power, "on", "off");
  num("brightness%", st.brightness);
  num("temp", st.temperature);
  num("humidity%", st.humidity);
  num("target", st.targetTemperature);
  num("targetHumidity%", st.targetHumidity);
  if (!st.hvacMode.empty()) parts.push_back("mode " + st.hvacMode);
  num("position%", st.position);
  flag(st.open, "open", "closed");
  flag(st.locked, "locked", "unlocked");
  flag(st.contactOpen, "contact open", "contact closed");
  if (st.motion && *st.motion) parts.emplace_back("motion");
  flag(st.occupancy, "occupied", "empty");
  if (std::string media(base::TrimSpace(st.mediaState + " " + st.mediaTitle)); !media.empty())
    parts.push_back("media " + media);
  num("battery%", st.battery);
  num("W", st.powerW);
  if (!st.status.empty()) parts.push_back("status " + st.status);
  for (std::size_t i = 0; i < st.readings.size() && i < 4; ++i) {
    const model::Reading& r = st.readings[i];
    if (std::string v = r.value + r.unit; !v.empty()) parts.push_back(r.name + " " + v);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return base::ReplaceInvalidUTF8(out);
}

// Only devices visible to p are listed. A room filter matches either a case-insensitive part of
// the room name or the exact room id. The type must match exactly. The query must be a part of the
// lowercased name, room name, type, manufacturer and model. A store error gives an empty array,
// and the list stops at most entries.
base::Json aiDevices(Server& s, const auth::Principal* p, std::string_view query, std::string_view room,
                     std::string_view type, std::size_t most) {
  base::Json out = base::Json::Array();
  if (s.store == nullptr) return out;
  base::Result<std::vector<model::Device>> all = s.store->Devices("", "");
  if (!all.ok()) return out;
  std::vector<model::Device> devices = visibleDevices(p, std::move(*all));
  std::map<std::string, std::string> rooms = roomNames(s);
  std::string q = base::ToLower(base::TrimSpace(query));
  std::string roomLow = base::ToLower(room);
  for (const model::Device& d : devices) {
    auto it = rooms.find(d.Room);
    std::string roomName = it != rooms.end() ? it->second : std::string();
    if (!room.empty() && base::ToLower(roomName).find(roomLow) == std::string::npos && d.Room != room) continue;
    if (!type.empty() && d.Type != type) continue;
    if (!q.empty() &&
        base::ToLower(d.Name + " " + roomName + " " + d.Type + " " + d.Manufacturer + " " + d.Model).find(q) ==
            std::string::npos)
      continue;
    base::Json e = base::Json::Object();
    e.Set("id", d.ID);
    e.Set("name", base::ReplaceInvalidUTF8(d.Name));
    e.Set("room", base::ReplaceInvalidUTF8(roomName));
    e.Set("type", d.Type);
    e.Set("state", deviceLine(d));
    base::Json actions = base::Json::Array();
    for (const std::string& a : d.Actions) actions.Push(a);
    e.Set("actions", std::move(actions));
    out.Push(std::move(e));
    if (out.size() >= most) break;
  }
  return out;
}

std::vector<AiTool> aiTools(Server& s) {
  // The tool lambdas keep this raw pointer, so the Server must outlive the returned tools.
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(tool(
      "find_devices", 0, "",
      "List the home's devices with their current state and the actions each supports. Filter by words in the name, a "
      "room, or a type (light, switch, climate, cover, fan, lock, sensor, mediaPlayer, vacuum…). Call it before "
      "acting to get device ids.",
      {{"query", "string", "words in the device name, optional"},
       {"room", "string", "room name, optional"},
       {"type", "string", "device type, optional"}},
      [sp](const base::Context&, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        std::string query = argStr(args, "query"), room = argStr(args, "room"), type = argStr(args, "type");
        base::Json devices = aiDevices(*sp, &call.principal, query, room, type, 80);
        // When words match nothing, the search is repeated without them, keeping the room and type
        // filters. The model then still gets the device ids.
        if (devices.empty() && !query.empty()) devices = aiDevices(*sp, &call.principal, "", room, type, 80);
        base::Json rooms = base::Json::Object();
        for (const auto& [id, name] : roomNames(*sp)) rooms.Set(id, base::ReplaceInvalidUTF8(name));
        base::Json o = base::Json::Object();
        o.Set("devices", std::move(devices));
        o.Set("rooms", std::move(rooms));
        return o;
      }));
  out.push_back(tool(
      "get_device", 0, "",
      "One device in detail: state, capabilities, actions and its Home Assistant entities with their states.",
      {{"device_id", "string", "device id from find_devices", true}},
      [sp](const base::Context&, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        std::string id = argStr(args, "device_id");
        auto found = sp->store != nullptr ? sp->store->Device(id) : std::nullopt;
        // Missing and hidden devices give the same error, so a hidden device's existence is not
        // revealed.
        if (!found || visibleDevices(&call.principal, {found->first}).empty())
          return base::Error("no such device");
        const model::Device& d = found->first;
        base::Json entities = base::Json::Array();
        // At most the first 30 entities are listed, and entities with no known state are skipped.
        std::vector<std::string> ids = sp->store->DeviceEntities(id);
        for (std::size_t i = 0; i < ids.size() && i < 30; ++i) {
          std::optional<ha::State> st = sp->store->StateOf(ids[i]);
          if (!st) continue;
          base::Json e = entityEntry(*st);
          e.Set("since", base::FormatRFC3339Nano(st->last_changed));
          entities.Push(std::move(e));
        }
        std::map<std::string, std::string> rooms = roomNames(*sp);
        auto it = rooms.find(d.Room);
        base::Json o = base::Json::Object();
        // The device is serialized and parsed back into Json. If either step fails, the field is
        // null.
        base::Result<std::string> dj = base::ToJson(d);
        o.Set("device", dj.ok() ? base::ParseJson(*dj).value_or(base::Json()) : base::Json());
        o.Set("room", it != rooms.end() ? base::ReplaceInvalidUTF8(it->second) : std::string());
        o.Set("entities", std::move(entities));
        return o;
      }));
  out.push_back(tool(
      "find_entities", 0, "",
      "Search Home Assistant entities (sensors, helpers, anything) by words in their id or name, with their current "
      "state.",
      {{"query", "string", "words to look for", true}},
      [sp](const base::Context&, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        std::string q = base::ToLower(argStr(args, "query"));
        base::Json list = base::Json::Array();
        // Entities of devices the person may not see stay hidden.
        bool whole = seesWholeHome(&call.principal);
        std::set<std::string> seen;
        // The set of allowed entity ids is built only for people who do not see the whole home.
        if (!whole && sp->store != nullptr)
          if (auto all = sp->store->Devices("", ""); all.ok())
            for (const model::Device& d : visibleDevices(&call.principal, std::move(*all)))
              for (const std::string& e : sp->store->DeviceEntities(d.ID)) seen.insert(e);
        for (const ha::State& st : statesWith(*sp, "")) {
          if (!whole && !seen.count(st.entity_id)) continue;
          if (!q.empty() &&
              base::ToLower(st.entity_id + " " + attrText(st.attributes, "friendly_name")).find(q) == std::string::npos)
            continue;
          list.Push(entityEntry(st));
          // The search stops after 40 matches.
          if (list.size() >= 40) break;
        }
        return list;
      }));
  out.push_back(tool(
      "get_history", 0, "history",
      "How entities changed over the last hours (min/max/average and samples for numbers, the list of changes for "
      "states).",
      {{"entities", "array", "entity ids", true}, {"hours", "number", "how far back, 1–720 (default 24)"}},
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        std::vector<std::string> ids = argList(args, "entities");
        if (ids.empty()) return base::Error("give entity ids (find_entities or get_device)");
        // At most 8 entities are sent. Hours are clamped to 1–720, so 0.5 becomes 1.
        if (ids.size() > 8) ids.resize(8);
        int hours = clampWhole(argNum(args, "hours", 24), 1, 720);
        std::string joined;
        for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
        // The start is now minus the given hours, written in UTC. Example: 24 hours gives a start
        // 86400 seconds back.
        std::string start = rfc3339UTC(sp->wallNow().Add(std::chrono::seconds(-3600LL * hours)));
        TRY(base::Json reply, innerJSON(call, ctx, "GET",
                                        "/api/v1/history?entities=" + base::QueryEscape(joined) +
                                            "&start=" + base::QueryEscape(start)));
        return ai::summarizeHistory(reply, sp->store != nullptr ? sp->store->TimeZone() : base::TimeZone());
      }));
  out.push_back(tool(
      "get_activity", 0, "history",
      "The home's logbook: what changed and why (which person, automation or device caused it), newest first.",
      {{"hours", "number", "how far back, 1–168 (default 12)"},
       {"device_id", "string", "only this device, optional"},
       {"entity", "string", "only this entity, optional"}},
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        std::string q;
        std::string device = argStr(args, "device_id"), entity = argStr(args, "entity");
        if (!device.empty()) q += "device=" + base::QueryEscape(device) + "&";
        if (!entity.empty()) q += "entity=" + base::QueryEscape(entity) + "&";
        // Hours are clamped to 1–168, and the logbook is always capped at 60 entries.
        q += "hours=" + std::to_string(clampWhole(argNum(args, "hours", 12), 1, 168)) + "&limit=60";
        return innerJSON(call, ctx, "GET", "/api/v1/activity?" + q);
      }));
  out.push_back(tool("list_automations", 0, "", "All automations: id, name, on/off, when each last ran.", {},
                     [](const base::Context& ctx, const AiCall& call, const base::Json&) {
                       return innerJSON(call, ctx, "GET", "/api/v1/automations");
                     }));
  out.push_back(tool("get_automation", 2, "", "An automation's full configuration (triggers, conditions, actions).",
                     {{"id", "string", "automation id", true}},
                     [](const base::Context& ctx, const AiCall& call, const base::Json& args) {
                       return innerJSON(call, ctx, "GET", "/api/v1/automations/{id}/config",
                                        {{"id", argStr(args, "id")}});
                     }));
  out.push_back(tool(
      "automation_runs", 2, "history",
      "Recent runs of an automation or script (run ids, when, result) — to explain why it did or did not do "
      "something.",
      {{"id", "string", "automation or script id", true}, {"kind", "string", "automation (default) or script"}},
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return innerJSON(call, ctx, "GET",
                         "/api/v1/traces?domain=" + kindOf(args) + "&id=" + base::QueryEscape(argStr(args, "id")));
      }));
  out.push_back(tool(
      "get_run", 2, "history",
      "One run of an automation or script step by step: which trigger fired, which condition failed, what each "
      "action did.",
      {{"id", "string", "automation or script id", true},
       {"run", "string", "run id from automation_runs", true},
       {"kind", "string", "automation (default) or script"}},
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        // The trace item is the id itself until the trace service resolves entity ids.
        std::string kind = kindOf(args), id = argStr(args, "id");
        // The explicit Result type is needed because the lambda's other return is a Result too. An
        // empty id fails here, before any route call.
        if (id.empty()) return base::Result<base::Json>(base::Error("no such " + kind));
        return cutReply(innerJSON(call, ctx, "GET", "/api/v1/traces/{domain}/{item}/{run}",
                                  {{"domain", kind}, {"item", id}, {"run", argStr(args, "run")}}),
                        9000);
      }));
  out.push_back(tool(
      "energy_report", 0, "history",
      "Energy use: total, by device, compared with the period before. period: day, week or month; offset 0 is the "
      "current one, -1 the one before.",
      {{"period", "string", "day, week or month"}, {"offset", "number", "0 current, -1 previous…"}},
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        std::string period = argStr(args, "period");
        // Any period other than week or month becomes day. The offset is cut toward zero, so -1.7
        // becomes -1.
        if (period != "week" && period != "month") period = "day";
        auto offset = static_cast<long long>(std::trunc(argNum(args, "offset", 0)));
        return innerJSON(call, ctx, "GET",
                         "/api/v1/energy/report?offset=" + std::to_string(offset) + "&period=" + period);
      }));
  out.push_back(tool(
      "system_health", 2, "",
      "The system's health: devices that are offline or low on battery, notices, backups, disk, versions.", {},
      [](const base::Context& ctx, const AiCall& call, const base::Json&) -> base::Result<base::Json> {
        base::Json o = base::Json::Object();
        for (auto [key, path] : {std::pair{"devices", "/api/v1/health"}, std::pair{"maintenance", "/api/v1/maintenance"},
                                 std::pair{"notices", "/api/v1/notices"}}) {
          // A failing sub-route leaves its field null and does not fail the whole tool.
          base::Result<base::Json> r = innerJSON(call, ctx, "GET", path);
          o.Set(key, r.ok() ? std::move(*r) : base::Json());
        }
        return o;
      }));
  out.push_back(tool(
      "read_logs", 2, "logs", "The newest lines of Home Assistant's and Tarvel's logs (warnings and errors by default).",
      {{"all", "boolean", "true for every level"}},
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        const base::Json* all = args.Find("all");
        // Only a real boolean true asks for every level. A string "true" still gives warnings
        // only.
        bool every = all != nullptr && all->is_bool() && all->bool_value();
        TRY(base::Json reply, innerJSON(call, ctx, "GET", every ? "/api/v1/logs" : "/api/v1/logs?level=warning"));
        std::string text = ai::modelJSON(reply);
        // Longer logs keep only the last 9000 bytes of the JSON text, marked with a leading
        // ellipsis and returned as one string.
        if (text.size() <= 9000) return reply;
        return base::Json("…" + std::string(ai::tailText(text, 9000)));
      }));
  out.push_back(tool("list_integrations", 2, "",
                     "The integrations (device brands and services) installed in Home Assistant and their state.", {},
                     [](const base::Context& ctx, const AiCall& call, const base::Json&) {
                       return cutReply(innerJSON(call, ctx, "GET", "/api/v1/integrations"), 8000);
                     }));
  out.push_back(tool(
      "search_integration_catalog", 2, "",
      "Search the integrations that can be added (Home Assistant's and Tarvel's plugins) by brand or product.",
      {{"query", "string", "brand or product, e.g. xiaomi, 米家, tuya, aqara", true}},
      [](const base::Context& ctx, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        TRY(base::Json reply,
            innerJSON(call, ctx, "GET", "/api/v1/integrations/catalog?lang=" + base::QueryEscape(call.lang)));
        base::Json found = base::Json::Array();
        // The query is lowercased here because catalogWalk compares it against lowercased JSON.
        catalogWalk(reply, base::ToLower(argStr(args, "query")), found);
        return found;
      }));
  out.push_back(tool(
      "list_updates", 2, "",
      "Updates waiting: Home Assistant, add-ons, HACS plugins, device firmware — installed and new versions, release "
      "notes link.",
      {}, [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        base::Json list = base::Json::Array();
        for (const ha::State& st : statesWith(*sp, "update.")) {
          // Only update entities in state "on" are listed as waiting.
          if (st.state != "on") continue;
          const base::Json& a = st.attributes;
          std::string title = attrText(a, "title");
          base::Json e = base::Json::Object();
          e.Set("entity", st.entity_id);
          // When the title attribute is empty, the friendly name is used instead. It is null when
          // that is missing too.
          e.Set("title", title.empty() ? attrOrNull(a, "friendly_name") : base::Json(title));
          e.Set("installed", attrText(a, "installed_version"));
          e.Set("latest", attrText(a, "latest_version"));
          e.Set("summary", ai::cutText(attrText(a, "release_summary"), 600));
          e.Set("notes", attrText(a, "release_url"));
          list.Push(std::move(e));
        }
        return list;
      }));
  out.push_back(tool("calendar", 0, "", "Calendar events from now over the next days.",
                     {{"days", "number", "how many days ahead, 1–31 (default 2)"}},
                     [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
                       // The window runs from now to now plus the clamped days. Example: 2 days
                       // adds 172800 seconds. Both ends are sent in UTC.
                       int days = clampWhole(argNum(args, "days", 2), 1, 31);
                       base::Time now = sp->wallNow();
                       std::string end = rfc3339UTC(now.Add(std::chrono::seconds(86400LL * days)));
                       return innerJSON(call, ctx, "GET",
                                        "/api/v1/calendars/events?end=" + base::QueryEscape(end) +
                                            "&start=" + base::QueryEscape(rfc3339UTC(now)));
                     }));
  out.push_back(tool(
      "weather", 0, "",
      "The current weather at home (temperature, humidity, condition) from Home Assistant's weather entities.", {},
      [sp](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        base::Json list = base::Json::Array();
        for (const ha::State& st : statesWith(*sp, "weather.")) {
          base::Json e = base::Json::Object();
          e.Set("entity", st.entity_id);
          e.Set("condition", base::ReplaceInvalidUTF8(st.state));
          // Attributes that are missing come back as null rather than dropping the field.
          e.Set("temperature", attrOrNull(st.attributes, "temperature"));
          e.Set("humidity", attrOrNull(st.attributes, "humidity"));
          e.Set("wind", attrOrNull(st.attributes, "wind_speed"));
          list.Push(std::move(e));
        }
        return list;
      }));
  out.push_back(tool("people", 0, "", "Who is at home and who is away.", {},
                     [](const base::Context& ctx, const AiCall& call, const base::Json&) {
                       return innerJSON(call, ctx, "GET", "/api/v1/people");
                     }));
  out.push_back(tool("list_scenes", 0, "", "Scenes and one-tap shortcuts (scripts) that can be run.", {},
                     [](const base::Context& ctx, const AiCall& call, const base::Json&) {
                       return innerJSON(call, ctx, "GET", "/api/v1/scenes");
                     }));
  out.push_back(tool(
      "look_at_camera", 0, "camera",
      "Look at a camera's current picture and describe it or answer a question about it. Camera ids start with "
      "camera. (find_entities 'camera').",
      {{"camera", "string", "camera entity id", true}, {"question", "string", "what to look for, optional"}},
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return cameraLook(*sp, ctx, call, argStr(args, "camera"), argStr(args, "question"));
      }));
  // The acting tools are appended after the reading tools, in the order actingTools returns them.
  for (AiTool& t : actingTools(s)) out.push_back(std::move(t));
  return out;
}

}  // namespace tarvel::api
