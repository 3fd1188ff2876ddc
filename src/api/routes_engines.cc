// The self-learning engines: the list, the action route, the shared executor, the
// dehumidifiers as the rest of the hub sees them and the assistant's two tools
// (engines.h).
#include <chrono>

#include "api/access.h"
#include "api/ai_agent.h"
#include "api/engines.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "live/engine.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The action body is read with this cap; any failure to read or decode it is answered 400
// bad_request with the reader's message.
constexpr std::size_t kBodyLimit = 64 * 1024;
// Each engine service call runs under a context derived from the caller's, cut off after 30
// seconds.
constexpr auto kCallLimit = std::chrono::seconds(30);

// The POST body of an engine action: action names the step and value may be any JSON
// (kJsonGeneric), left for engineCall to interpret.
struct ActionBody {
  std::string action;
  base::Json value;
};
void jsonFields(base::JsonRecord& r, ActionBody& b) {
  r.Name("api.engineAction").Field("action", b.action).Field("value", b.value, base::kJsonGeneric);
}

// An engine as the list shows it: a dehumidifier also carries its bridge status.
struct Listed {
  engines::Engine engine;
  // Set only for engines of kind kDehumidifier; the "tarvel" key is left out of the JSON when it
  // is empty.
  std::optional<engines::BridgeStatus> tarvel;
};
// The engine's own members are written flat through engineMembers, so a listed engine reads as a
// plain engine with at most one extra key.
void jsonFields(base::JsonRecord& r, Listed& l) {
  r.Name("api.listedEngine");
  engines::engineMembers(r, l.engine);
  r.Field("tarvel", l.tarvel, base::kJsonOmitEmpty);
}

// Linear search over the engines found without details; the first engine whose ID matches is moved
// out. With no store the list is empty, so every id gives nullopt.
std::optional<engines::Engine> engineByID(Server& s, std::string_view id) {
  for (engines::Engine& e : engines(s, false))
    if (e.ID == id) return std::move(e);
  return std::nullopt;
}

// Only the entity ids (the values of Entities) are kept; the keys are dropped and duplicates stay.
std::vector<std::string> entitiesOf(const engines::Engine& e) {
  std::vector<std::string> out;
  for (const auto& [_, id] : e.Entities) out.push_back(id);
  return out;
}

void enginesList(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::vector<Listed> list;
  // Details are fetched only when the query is exactly details=1; any other value, or none, lists
  // without them.
  for (engines::Engine& e : engines(s, req.Query("details") == "1")) {
    Listed l{std::move(e), std::nullopt};
    if (l.engine.Kind == engines::kDehumidifier) l.tarvel = bridgeStatus(s, l.engine.ID);
    list.push_back(std::move(l));
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("engines", list);
    jw.EndObject();
  });
}

void engineAction(Server& s, base::ResponseWriter& w, base::Request& req) {
  ActionBody b;
  // The steps run in order: body, engine lookup, the entity check, the admin check for train, then
  // the call. An unknown id therefore answers 404 before any authorization, and a caller refused
  // on the entities gets that refusal even for train.
  if (base::Status st = readBodyN(req, b, kBodyLimit); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  std::optional<engines::Engine> e = engineByID(s, req.PathValue("id"));
  if (!e) return writeError(w, 404, "not_found", "no such engine");
  const auth::Principal* p = principal(req);
  if (std::optional<AuthzError> no = authorizeEntities(s, p, entitiesOf(*e), b.action)) return writeAuthz(w, *no);
  if (b.action == "train" && !auth::Can(p, auth::kScopeAdmin))
    return writeError(w, 403, "forbidden", "only the administrator trains an engine");
  // engineCall's error keeps its status: 400 is passed on as bad_request with its message, and
  // anything else goes through backendErr.
  base::Result<std::string> done = engineCall(s, req.ctx, *e, b.action, b.value);
  if (!done.ok()) {
    if (done.error().status() == 400) return writeError(w, 400, "bad_request", done.error().message());
    return backendErr(w, done.error());
  }
  // The log records the text engineCall returned, not the raw action.
  s.log.Info("engine action", {{"engine", e->ID}, {"kind", e->Kind}, {"action", *done}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("done", *done);
    jw.EndObject();
  });
}

// Tool description the assistant reads to decide when to call smart_engines.
const char kSmartEnginesDesc[] =
    "Tarvel's self-learning engines installed in this home: the smart dehumidifier (humidity, target, why it runs "
    "or stops, predicted stop and next start, water tank, learning progress, mold and over-drying risk, and "
    "tarvel_effects: what Tarvel's view of the home changes right now, such as an open window, the air conditioner "
    "drying, away mode, someone expected home soon, laundry drying, rain ahead in cheap hours and condensation "
    "risk, with window_inference saying why it thinks a window is open) and the smart desk lamp (the brightness "
    "and colour it recommends now and why, what it learned). Use it for any question about the dehumidifier's or "
    "the desk lamp's behaviour.";

// Tool description for engine_control; train and tank, which engineControlRun refuses, are not
// offered here.
const char kEngineControlDesc[] =
    "Steer an engine (ids from smart_engines): control on/off (its own automatic control), target (dehumidifier "
    "target humidity 35–80), mode (one of its modes), water (the tank was just emptied: say how full it was, one "
    "of its water calibration options), apply (the desk lamp's recommendation now).";

// One summary per engine from engines(s, false). The note is added only when no engine is found;
// emptiness is read before the list is moved into the reply.
base::Result<base::Json> smartEnginesRun(Server& s) {
  base::Json list = base::Json::Array();
  for (const engines::Engine& e : engines(s, false)) list.Push(engines::engineSummary(e));
  base::Json out = base::Json::Object();
  const bool none = list.empty();
  out.Set("engines", std::move(list));
  if (none) out.Set("note", "No Tarvel engine is installed (the Smart Dehumidifier and Smart Desk Lamp plugins).");
  return out;
}

base::Result<base::Json> engineControlRun(Server& s, const base::Context& ctx, const AiCall& call,
                                          const base::Json& args) {
  // An unknown or missing engine_id becomes an error that points the assistant back to
  // smart_engines.
  std::optional<engines::Engine> e = engineByID(s, argStr(args, "engine_id"));
  if (!e) return base::Error("no such engine; call smart_engines");
  const std::string action = argStr(args, "action");
  // These two actions are refused before any authorization or call is made.
  if (action == "train" || action == "tank") return base::Error("that is done on the engine's page");
  // The assistant acts for its caller: a member kept away from one of the engine's
  // entities may not steer it here either.
  if (std::optional<AuthzError> no = authorizeEntities(s, &call.principal, entitiesOf(*e), action))
    return base::Error::Code(no->Code, no->Message);
  // A missing value is passed as an empty Json.
  const base::Json* value = args.Find("value");
  // TRY returns engineCall's error to the assistant unchanged, so nothing is added to the trail on
  // failure.
  TRY(std::string done, engineCall(s, ctx, *e, action, value != nullptr ? *value : base::Json()));
  // The trail line is the engine's name and the text engineCall returned, with two empty fields
  // after it.
  const std::string text = "⚙ " + e->Name + " · " + done;
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, "", ""}); });
  base::Json out = base::Json::Object();
  out.Set("did", done);
  out.Set("status", "done");
  return out;
}

}  // namespace

std::vector<engines::Engine> engines(Server& s, bool details) {
  // Without a store there are no engines, so the list, the action route, both tools and the
  // dehumidifier targets all see none.
  if (s.store == nullptr) return {};
  store::Store* st = s.store;
  // The reader gives the engines an entity's state and the name of the entity's device, or an
  // empty string when the entity has no device.
  engines::HomeReader home{[st](const std::string& id) { return st->StateOf(id); },
                           [st](const std::string& id) {
                             std::optional<std::pair<std::string, std::string>> d = st->DeviceOf(id);
                             return d ? d->second : std::string();
                           }};
  return engines::findEngines(st->RegistryEntities(), home, details);
}

base::Result<std::string> engineCall(Server& s, const base::Context& ctx, const engines::Engine& e,
                                     std::string_view action, const base::Json& value) {
  // planAction turns the action and value into a service call; its error is returned unchanged,
  // which is how a 400 reaches engineAction.
  TRY(engines::ServiceCall c, engines::planAction(e, action, value));
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kCallLimit);
  // A plan without entities is sent as a service call with data only through haServiceData;
  // otherwise the service targets the plan's entities.
  base::Status st = c.Entities.empty() ? haServiceData(s, limited, c.Domain, c.Service, c.Data)
                                       : s.callService(limited, c.Domain, c.Service, c.Entities, c.Data);
  // Cancelling right after the call releases the timeout whether or not the call succeeded.
  cancel();
  if (!st.ok()) return st.error();
  // On success the plan's Done text describes what was done; callers log it and show it.
  return c.Done;
}

std::vector<DehumTarget> dehumTargets(Server& s) {
  std::vector<DehumTarget> out;
  // The live engine pointer is copied once so it stays valid for the whole loop, even if s.Live
  // changes meanwhile.
  const std::shared_ptr<live::Engine> live = s.Live;
  for (engines::Engine& e : engines(s, false)) {
    if (e.Kind != engines::kDehumidifier) continue;
    DehumTarget t;
    // Reads a string attribute of the "engine" group; a missing or non-string value gives an empty
    // string.
    auto text = [&e](std::string_view key) {
      const base::Json* v = e.Attr("engine", key);
      return v != nullptr && v->is_string() ? v->string_value() : std::string();
    };
    t.Entity = text("controlled_entity");
    if (!t.Entity.empty() && s.store != nullptr)
      if (auto d = s.store->DeviceOf(t.Entity)) t.DeviceID = d->first;
    if (live != nullptr)
      for (const std::string& id : {t.Entity, text("humidity_entity")}) {
        if (id.empty()) continue;
        if (std::string room = live->RoomOf(id); !room.empty()) {
          t.Room = std::move(room);
          break;
        }
      }
    // The engine is moved only after every text() call, since text reads its attributes through e.
    t.Engine = std::move(e);
    out.push_back(std::move(t));
  }
  return out;
}

// Maps each controlled entity to its engine's name; engines without one are skipped, and if two
// engines control the same entity, the later one in the list wins.
std::map<std::string, std::string> engineManagedEntities(Server& s) {
  std::map<std::string, std::string> out;
  for (const DehumTarget& t : dehumTargets(s))
    if (!t.Entity.empty()) out[t.Entity] = t.Engine.Name;
  return out;
}

engines::BridgeStatus bridgeStatus(Server& s, const std::string& engineID) {
  // Reads the bridge status kept in the server's engine state for that engine id.
  return s.engineState->bridge.Status(engineID);
}

std::vector<AiTool> engineTools(Server& s) {
  // The tools keep a plain pointer to s, so they are usable only while that server lives.
  Server* sp = &s;
  std::vector<AiTool> out;
  // smart_engines takes no arguments and needs the read scope.
  out.push_back(makeTool("smart_engines", kSmartEnginesDesc, R"j({"type":"object","properties":{},"required":[]})j",
                         auth::kScopeRead, false, "",
                         [sp](const base::Context&, const AiCall&, const base::Json&) { return smartEnginesRun(*sp); }));
  // engine_control needs the control scope; its schema requires engine_id and action, while value
  // may be any JSON.
  out.push_back(makeTool(
      "engine_control", kEngineControlDesc,
      R"j({"type":"object","properties":{"engine_id":{"type":"string","description":"engine id"},)j"
      R"j("action":{"type":"string","description":"control, target, mode, water or apply"},)j"
      R"j("value":{"description":"on/off, a number, or an option"}},"required":["engine_id","action"]})j",
      auth::kScopeControl, true, "",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return engineControlRun(*sp, ctx, call, args);
      }));
  return out;
}

void routeEngines(Router& r, Server& s) {
  // Listing needs the read scope and actions need the control scope; engineAction adds the admin
  // check for train.
  r.Handle("GET /api/v1/engines", guardedRoute(s, auth::kScopeRead, enginesList));
  r.Handle("POST /api/v1/engines/{id}/actions", guardedRoute(s, auth::kScopeControl, engineAction));
}

}  // namespace tarvel::api
