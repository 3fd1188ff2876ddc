// The assistant's intelligence tools: the home's one-line status, recent episodes,
// routines and suggestions, the attention feed, why a device last changed, a day in
// numbers, spatial relations, the owner's preferences and modes, and intent plans tried
// dry, carried out (refusing any step that is not low-risk before anything runs) or
// tested against the room automations. Rooms and things resolve as in the world tools.
#include <algorithm>
#include <cstdio>

#include "api/actions.h"
#include "api/ai_agent.h"
#include "api/intel_routes.h"
#include "api/live.h"
#include "api/risk.h"
#include "api/server.h"
#include "api/world_tools.h"
#include "base/gofmt.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/spatial_auto.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// One goal request: its kind, a resolved room id (left empty for good_night), and an optional
// numeric value.
struct Intent {
  std::string kind, room;
  std::optional<double> value;
};

// With no rules engine, the list is empty, so callers need no null check; only the first member of
// List()'s pair is used.
std::vector<live::SpatialRule> rules(Server& s) {
  return s.Rules ? s.Rules->List().first : std::vector<live::SpatialRule>{};
}

// good_night is whole-home: the room is never resolved, and callers for whom auth::SeesOnly holds
// are refused. Every other kind needs a room that resolves for this principal, and a resolution
// error is returned as is. The value is kept only when it is a JSON number; any other type is
// dropped silently.
base::Result<Intent> agentIntent(Server& s, const AiCall& call, const base::Json& args) {
  Intent in;
  in.kind = argStr(args, "kind");
  if (in.kind == "good_night") {
    if (auth::SeesOnly(&call.principal)) return base::Error("whole-home goals are not for guests");
  } else {
    TRY(in.room, resolveRoom(s, &call.principal, argStr(args, "room")));
  }
  if (const base::Json* v = args.Find("value"); v != nullptr && v->is_number()) in.value = v->Double();
  return in;
}

base::Result<intel::ActionPlan> planOf(Server& s, const Intent& in) {
  return s.Intel->Plan(in.kind, in.room, in.value, "agent");
}

base::Result<base::Json> runIntent(Server& s, const base::Context& parent, const AiCall& call, const base::Json& args) {
  TRY(Intent in, agentIntent(s, call, args));
  TRY(intel::ActionPlan plan, planOf(s, in));
  // Every "planned" step is checked before anything runs. The first step whose device is found and
  // whose aiRisk is not "low" refuses the whole goal, returning the plan alongside. Steps whose
  // device is not in the store, or all steps when there is no store, pass the check.
  for (const intel::PlanStep& step : plan.Steps) {
    if (step.Status != "planned" || s.store == nullptr) continue;
    std::optional<std::pair<model::Device, model::Binding>> d = s.store->Device(step.DeviceID);
    if (!d || aiRisk(d->first, step.Action) == "low") continue;
    base::Json out = base::Json::Object();
    out.Set("refused", step.Name + " → " + step.Action + " needs the person's confirmation; use control_device for it");
    out.Set("plan", recordJson(plan));
    return out;
  }
  // Execution gets up to 120 seconds, with each device action attributed to "ai" through planExec.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(120));
  intel::PlanResult res =
      s.Intel->Execute(ctx, in.kind, in.room, in.value, "agent", planExec(s, &call.principal, "ai"));
  cancel();
  // The trail shows the goal and its outcome joined by an arrow; no undo is offered.
  const std::string text = res.Goal + " → " + res.Outcome;
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, "", ""}); });
  return recordJson(res);
}

// Formats the start in the home's zone as "MM-DD HH:MM" with no year, e.g. 7 March 06:45 gives
// "03-07 06:45".
std::string episodeStart(base::Time t, const base::TimeZone& zone) {
  base::Time::Civil c = zone.In(t).ToCivil();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", c.month, c.day, c.hour, c.minute);
  return buf;
}

base::Result<base::Json> recentEpisodes(Server& s, const AiCall& call, const base::Json& args) {
  intel::EpisodeQuery q;
  // The room is optional; when given, it must resolve for this principal or the call fails.
  if (std::string room = argStr(args, "room"); !room.empty()) {
    TRY(q.Room, resolveRoom(s, &call.principal, room));
  }
  q.Kind = argStr(args, "kind");
  // hours defaults to 24. For hours 6, From is six hours before the live clock's now.
  const auto hours = static_cast<std::int64_t>(argNum(args, "hours", 24));
  const base::Time now = s.Live->Now();
  q.From = now.Add(-std::chrono::hours(hours));
  q.IncludeActive = true;
  // The limit of 40 applies to the query, before sorting and the room filter, so fewer than 40 may
  // come back.
  q.Limit = 40;
  std::vector<intel::Episode> found = s.Intel->Episodes(q);
  // Newest first; the stable sort keeps the query's order among episodes with equal starts.
  std::stable_sort(found.begin(), found.end(),
                   [](const intel::Episode& a, const intel::Episode& b) { return a.Start > b.Start; });
  RoomsVisible visible(s, &call.principal);
  const base::TimeZone zone = s.Intel->zone();
  base::Json list = base::Json::Array();
  for (const intel::Episode& e : found) {
    // Only an episode's first room decides visibility. Episodes with no rooms are always shown.
    if (!e.Rooms.empty() && !visible(e.Rooms.front())) continue;
    base::Json j = base::Json::Object();
    j.Set("kind", e.Kind);
    j.Set("state", e.State);
    j.Set("start", episodeStart(e.Start, zone));
    j.Set("reasons", recordJson(e.Reasons));
    if (!e.Rooms.empty()) j.Set("room", s.Live->RoomName(e.Rooms.front()));
    // Minutes appear only for finished episodes, truncated to whole minutes.
    if (e.End)
      j.Set("minutes", static_cast<double>(std::chrono::duration_cast<std::chrono::minutes>(e.End->Sub(e.Start)).count()));
    list.Push(std::move(j));
  }
  base::Json out = base::Json::Object();
  out.Set("episodes", std::move(list));
  return out;
}

base::Result<base::Json> whyChanged(Server& s, const AiCall& call, const base::Json& args) {
  const std::string device = argStr(args, "device");
  std::string entity;
  // The argument is first tried as a device identity, giving that device's primary entity.
  if (std::shared_ptr<const live::DeviceIdentity> id = s.Live->ids().Resolve(device)) entity = id->PrimaryEntity;
  if (entity.empty()) {
    // Next it is tried as a thing in the world model. Only an unambiguous single match is
    // followed, through its device binding to that device's primary entity. Several matches count
    // as not found.
    base::Result<std::vector<live::WorldEntity>> things = resolveWorldEntity(s, &call.principal, device, "", "");
    if (things.ok() && things->size() == 1)
      if (std::optional<live::WorldDeviceBinding> b = s.Live->world().Binding(things->front().ID))
        if (std::shared_ptr<const live::DeviceIdentity> id = s.Live->ids().Resolve(b->DeviceID))
          entity = id->PrimaryEntity;
  }
  if (entity.empty())
    return base::Error("could not tell which device " + base::Quote(device) +
                       " is; use find_devices or find_bound_device first");
  // A device in a room the principal cannot see gets the same reply as a missing one. An entity
  // with no room passes.
  if (std::string room = s.Live->RoomOf(entity); !room.empty() && !roomVisibleTo(s, &call.principal, room))
    return base::Error("no such device");
  return recordJson(s.Intel->Why(entity));
}

base::Result<base::Json> dailySummary(Server& s, const base::Json& args) {
  std::string date = argStr(args, "date");
  if (date.empty()) {
    // With no store, a default-constructed time zone is used.
    const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone();
    base::Time::Civil c = zone.In(s.Live->Now()).ToCivil();
    // Yesterday is found by handing FromCivil the day before today at noon and reading the date
    // back. On the 1st this passes day 0 and relies on FromCivil to carry it into the previous
    // month.
    base::Time::Civil y = base::Time::FromCivil(c.year, c.month, c.day - 1, 12, 0, 0, 0, 0).ToCivil();
    char buf[16];
    // Formats the date as YYYY-MM-DD, the form the date argument also takes.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y.year, y.month, y.day);
    date = buf;
  }
  TRY(intel::DailySummary d, s.Intel->Daily(date));
  return recordJson(d);
}

base::Result<base::Json> whatIf(Server& s, const AiCall& call, const base::Json& args) {
  TRY(std::string room, resolveRoom(s, &call.principal, argStr(args, "room")));
  const std::string event = argStr(args, "event");
  // The event names map to trigger kinds, with room_empty becoming "room_empty_for". An unknown
  // event leaves the kind empty, so no rule matches and wouldRun comes back empty rather than as
  // an error.
  const std::string kind = event == "room_occupied" ? "room_occupied"
                           : event == "room_empty"  ? "room_empty_for"
                           : event == "door_opened" ? "door_opened"
                                                    : "";
  base::Json would = base::Json::Array();
  std::vector<live::SpatialRule> list = rules(s);
  // Sorting by rule ID gives the same order on every call.
  std::sort(list.begin(), list.end(), [](const live::SpatialRule& a, const live::SpatialRule& b) { return a.ID < b.ID; });
  for (const live::SpatialRule& r : list) {
    // A rule is listed only if it is enabled and its trigger has the mapped kind and the resolved
    // room. Explain is reached only for listed rules, which exist only when Rules is set.
    if (kind.empty() || !r.Enabled || r.Trigger.Kind != kind || r.Trigger.RoomID != room) continue;
    base::Json j = base::Json::Object();
    j.Set("rule", r.Name);
    j.Set("explanation", recordJson(s.Rules->Explain(r)));
    would.Push(std::move(j));
  }
  base::Json out = base::Json::Object();
  out.Set("wouldRun", std::move(would));
  // This reports whether the rules engine as a whole is on. It is false when there is no engine,
  // independent of the per-rule Enabled flags above.
  out.Set("automationsRunning", s.Rules != nullptr && s.Rules->Enabled());
  return out;
}

using Run = std::function<base::Result<base::Json>(Server&, const base::Context&, const AiCall&, const base::Json&)>;

// Adapts a function taking Server& to makeTool's closure by capturing a raw Server pointer, so the
// Server must outlive the tools. makeTool gets an empty data string, and the given data is set on
// the tool afterwards.
AiTool intelTool(Server& s, std::string name, std::string desc, std::string_view params, int scope, bool acts,
                 std::string data, Run run) {
  Server* sp = &s;
  AiTool t = makeTool(std::move(name), std::move(desc), params, scope, acts, "",
                      [sp, run = std::move(run)](const base::Context& ctx, const AiCall& call, const base::Json& args) {
                        return run(*sp, ctx, call, args);
                      });
  t.Data = std::move(data);
  return t;
}

constexpr const char kNoParams[] = R"j({"type":"object","properties":{},"required":[]})j";
// Only kind is required by the schema; whether a room is needed is decided in agentIntent.
constexpr const char kIntentParams[] =
    R"j({"type":"object","properties":{"kind":{"type":"string","description":"intent kind"},)j"
    R"j("room":{"type":"string","description":"room (not for good_night)"},"value":{"type":"number"}},"required":["kind"]})j";

}  // namespace

std::vector<AiTool> intelTools(Server& s) {
  // With no live engine, either live flag off, or no intel engine or it disabled, the base set
  // gets none of these tools.
  if (!s.Live || !s.Live->Flags().LiveWorldV1 || !s.Live->Flags().AgentWorldContext || !s.Intel ||
      !s.Intel->flags().Enabled)
    return {};
  std::vector<AiTool> out;
  out.push_back(intelTool(
      s, "get_home_status",
      "One-line status of the home now (occupancy, active rooms, lights on, offline devices, important issues, home "
      "mode) plus whether the data is live. Use for 'how is the home?'.",
      kNoParams, 0, false, "", [](Server& sv, const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        // Reading tools here use scope 0 and are not acting. Only run_intent uses scope 1 and is
        // acting.
        base::Json o = base::Json::Object();
        o.Set("status", recordJson(sv.Intel->Status(rules(sv))));
        std::shared_ptr<live::HomeControls> hc = sv.Live->controls();
        // Without home controls, mode is a default JSON value, while the status is still filled.
        o.Set("mode", hc ? recordJson(hc->Mode()) : base::Json());
        return o;
      }));
  out.push_back(intelTool(
      s, "get_recent_episodes",
      "What has been happening: recent episodes (room visits, brief passes, possible showers, possible cooking, TV on "
      "while a room was occupied, quiet nights, away periods, humidity rises). Optional room, kind, hours (default "
      "24). Episodes are interpretations with stated reasons — say 'possible' / 'likely' as the kind does.",
      R"j({"type":"object","properties":{"room":{"type":"string","description":"optional room"},)j"
      R"j("kind":{"type":"string","description":"optional episode kind"},"hours":{"type":"number"}},"required":[]})j",
      0, false, "history",
      [](Server& sv, const base::Context&, const AiCall& call, const base::Json& args) {
        return recentEpisodes(sv, call, args);
      }));
  out.push_back(intelTool(
      s, "get_routines",
      "Patterns Tarvel has observed (e.g. bathroom usually occupied around 07:05 on weekdays), each with sample count, "
      "consistency and an explanation. These are observations, not instructions: never act on them, offer them.",
      kNoParams, 0, false, "history",
      [](Server& sv, const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        base::Json o = base::Json::Object();
        // Routines and suggestions come back together, so the model can offer a suggestion next to
        // the pattern behind it.
        o.Set("routines", recordJson(sv.Intel->Routines()));
        o.Set("suggestions", recordJson(sv.Intel->Suggestions(false)));
        return o;
      }));
  out.push_back(intelTool(
      s, "get_attention",
      "The home attention inbox: what needs the person (anomalies, binding conflicts, automation conflicts, "
      "suggestions), ranked. Empty means all is well — say so briefly.",
      kNoParams, 0, false, "",
      [](Server& sv, const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        // The rule list is passed in, so the inbox is built with the current spatial rules.
        return recordJson(sv.Intel->Attention(rules(sv)));
      }));
  out.push_back(intelTool(
      s, "why_did_this_change",
      "Why a device last changed: who or what did it (Tarvel assistant / automation / app, a person in Home "
      "Assistant, an HA automation, the device or a wall switch) and, for Tarvel automations, which rule and its "
      "trigger. Give a device_id, an entity id, or a thing in the home model.",
      R"j({"type":"object","properties":{"device":{"type":"string","description":"device id, entity id, or the name of a thing (e.g. 'bathroom light')"}},"required":["device"]})j",
      0, false, "history",
      [](Server& sv, const base::Context&, const AiCall& call, const base::Json& args) {
        return whyChanged(sv, call, args);
      }));
  out.push_back(intelTool(
      s, "get_daily_summary",
      "A day of the home in numbers (room occupancy minutes and visits, episodes, away time, automation runs and "
      "verified actions, anomalies). Optional date YYYY-MM-DD (default yesterday). Say if the day is incomplete.",
      R"j({"type":"object","properties":{"date":{"type":"string","description":"YYYY-MM-DD"}},"required":[]})j", 0,
      false, "history",
      [](Server& sv, const base::Context&, const AiCall&, const base::Json& args) { return dailySummary(sv, args); }));
  out.push_back(intelTool(
      s, "get_relations",
      "Spatial relations of a room, thing, zone or sensor: what is inside / near / on top of it, which sensors observe "
      "it, what controls it. subject is an id (from find_bound_device or get_home_world_summary).",
      R"j({"type":"object","properties":{"subject":{"type":"string","description":"id"},)j"
      R"j("type":{"type":"string","description":"optional: INSIDE, NEAR, SUPPORTED_BY, ABOVE, OBSERVES, ADJACENT_TO, BOUND_TO, CONTROLS, PART_OF"}},"required":["subject"]})j",
      0, false, "",
      [](Server& sv, const base::Context&, const AiCall&, const base::Json& args) -> base::Result<base::Json> {
        const std::string subject = argStr(args, "subject"), type = argStr(args, "type");
        base::Json o = base::Json::Object();
        // Relations are read in both directions with the same optional type: "from" where the
        // subject is the source, "to" where it is the target.
        o.Set("from", recordJson(sv.Intel->Relations(subject, type, "")));
        o.Set("to", recordJson(sv.Intel->Relations("", type, subject)));
        return o;
      }));
  out.push_back(intelTool(
      s, "get_preferences",
      "The person's explicit preferences (never automate X, preferred temperature, never move covers automatically), "
      "home mode and room policies. Check before planning anything proactive.",
      kNoParams, 0, false, "",
      [](Server& sv, const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        base::Json o = base::Json::Object();
        std::shared_ptr<live::HomeControls> hc = sv.Live->controls();
        // Without home controls, the lists are empty arrays and mode is a default JSON value, so
        // the reply keeps its shape.
        o.Set("preferences", hc ? recordJson(hc->Preferences()) : base::Json::Array());
        o.Set("mode", hc ? recordJson(hc->Mode()) : base::Json());
        o.Set("policies", hc ? recordJson(hc->Policies()) : base::Json::Array());
        return o;
      }));
  out.push_back(intelTool(
      s, "plan_intent",
      "Dry run of a goal (nothing happens): illuminate / darken / close_covers / open_covers (room), set_temperature "
      "(room, value), good_night (whole home). Returns the devices, what each would change, what is skipped and why, "
      "warnings.",
      kIntentParams, 0, false, "",
      [](Server& sv, const base::Context&, const AiCall& call, const base::Json& args) -> base::Result<base::Json> {
        // Uses the same intent parsing and planning as run_intent, but skips the risk check
        // because nothing is executed.
        TRY(Intent in, agentIntent(sv, call, args));
        TRY(intel::ActionPlan plan, planOf(sv, in));
        return recordJson(plan);
      }));
  out.push_back(intelTool(
      s, "run_intent",
      "Carry out a goal (same kinds as plan_intent) when the person asked for it. Each device step is verified; the "
      "result says success, partial or failed — report partial as partial. Steps needing confirmation (sockets off, "
      "locks) are refused here: use control_device for those.",
      kIntentParams, 1, true, "", runIntent));
  out.push_back(intelTool(
      s, "what_if",
      "Which Tarvel spatial automations would run if an event happened now (room_occupied, room_empty, door_opened in "
      "a room), and what they would do. Nothing runs.",
      R"j({"type":"object","properties":{"event":{"type":"string","description":"room_occupied, room_empty or door_opened"},)j"
      R"j("room":{"type":"string","description":"room"}},"required":["event","room"]})j",
      0, false, "",
      [](Server& sv, const base::Context&, const AiCall& call, const base::Json& args) { return whatIf(sv, call, args); }));
  return out;
}

}  // namespace tarvel::api
