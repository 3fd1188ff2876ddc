// The scene routes (scenes.h): the preview and the verified run of a Home Assistant
// scene, which pass, outermost first, the route guard, the live gate and the
// intelligence gate; and the plain run of a scene or script, behind the guard alone.
#include <algorithm>
#include <mutex>
#include <thread>

#include "api/access.h"
#include "api/actions.h"
#include "api/families.h"
#include "api/guard.h"
#include "api/intel_routes.h"
#include "api/reply.h"
#include "api/scenes.h"
#include "api/server.h"
#include "auth/principal.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "base/lang.h"
#include "ha/client.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/store_states.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Time limit for reading a scene's configuration while planning. It is used for both the preview
// and the verified run.
constexpr auto kPlanLimit = std::chrono::seconds(15);
// Bounds the whole verified run: the scene call and every watch started for it.
constexpr auto kRunLimit = std::chrono::seconds(60);
// How long each watch waits for its member to reach the planned state.
constexpr auto kWatchTimeout = std::chrono::seconds(8);

// The attributes of a scene member that the planner reads.
constexpr std::string_view kTargetAttrs[] = {"brightness", "position", "current_position", "temperature",
                                             "color_temp_kelvin"};

// One member's line in a run answer. Watched steps have an Outcome taken from waiting on live
// state; unwatched steps carry the plan's own status as their Outcome.
struct SceneRunStep {
  std::string Entity;
  std::string Name;
  std::string Outcome;
  std::string Expected;
  std::string Reason;
  bool Watched = false;
};
// The hand-written writer keeps "expected" and "reason" (even when empty) on watched
// steps only, which an omit-empty field cannot say.
void toJson(const SceneRunStep& x, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("entity", x.Entity);
  w.Field("name", x.Name);
  w.Field("outcome", x.Outcome);
  if (x.Watched) {
    w.Field("expected", x.Expected);
    w.Field("reason", x.Reason);
  }
  w.EndObject();
}

// The verified run's answer. Outcome summarizes only the watched steps; see the count at the end
// of sceneRunVerified.
struct SceneResult {
  std::string Scene;
  std::string Outcome;
  std::vector<SceneRunStep> Steps;
  std::vector<std::string> Warnings;
};
// A reply only, written by hand as its steps are.
void toJson(const SceneResult& x, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("scene", x.Scene);
  w.Field("outcome", x.Outcome);
  w.Field("steps", x.Steps);
  // The warnings come from the plan and are left out of the JSON when there are none.
  if (!x.Warnings.empty()) w.Field("warnings", x.Warnings);
  w.EndObject();
}

// An entity is known when the store holds a state for it. Without a store, nothing is known.
bool knownEntity(Server& s, const std::string& id) { return s.store != nullptr && s.store->StateOf(id).has_value(); }

// Caps the configuration lookup at kPlanLimit and cancels right after, so the timer does not
// outlive the call. The bool is true only when the targets came from the scene's configuration.
std::pair<std::vector<intel::SceneTarget>, bool> targetsOf(Server& s, const base::Context& ctx, const std::string& id) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kPlanLimit);
  auto targets = sceneTargets(s, limited, id);
  cancel();
  return targets;
}

// The preview's plan is built from the same targets as the run's plan.
intel::ScenePlan planOf(Server& s, const base::Context& ctx, const std::string& id) {
  auto [targets, known] = targetsOf(s, ctx, id);
  return s.Intel->PlanScene(id, sceneName(s, id), targets, known);
}

// The device action a scene member's target state stands for: what a lock or a cover
// is set to, so that unlocking and opening meet the rules they meet on the device
// action route; a member whose target is not known counts as the sensitive one.
std::string memberAction(const intel::SceneTarget& t) {
  // For example, a lock targeted "locked" gives "lock", while any other state, including an
  // unknown empty one, gives "unlock". A cover targeted "closed" gives "close" and anything else
  // gives "open".
  if (t.Entity.starts_with("lock.")) return t.State == "locked" ? "lock" : "unlock";
  if (t.Entity.starts_with("cover.")) return t.State == "closed" ? "close" : "open";
  return "turnOn";
}

// Whether a member limited to rooms or devices may see every device of the scene.
bool mayPreview(Server& s, const auth::Principal* p, const std::string& id) {
  // No principal, no access record, or an access record with neither rooms nor devices means no
  // limit.
  if (p == nullptr || !p->Access || (p->Access->Rooms.empty() && p->Access->Devices.empty())) return true;
  const auth::Access& a = *p->Access;
  // Entities without a device are skipped. A device passes if it is listed itself, or if it has a
  // room that is listed. A device with no room fails unless it is listed by id.
  for (const std::string& entity : sceneEntities(s, id)) {
    std::optional<std::pair<std::string, std::string>> dev = s.store->DeviceOf(entity);
    if (!dev) continue;
    if (std::find(a.Devices.begin(), a.Devices.end(), dev->first) != a.Devices.end()) continue;
    std::optional<std::pair<model::Device, model::Binding>> d = s.store->Device(dev->first);
    const std::string room = d ? d->first.Room : "";
    if (room.empty() || std::find(a.Rooms.begin(), a.Rooms.end(), room) == a.Rooms.end()) return false;
  }
  return true;
}

void scenePreview(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  // Only "scene." ids can be previewed: a script id such as "script.x" answers 404 here, before
  // the store is consulted.
  if (id.size() <= 5 || id.rfind("scene.", 0) != 0) {
    writeError(w, 404, "not_found", "previews are for scenes");
    return;
  }
  if (!knownEntity(s, id)) {
    writeError(w, 404, "not_found", "no such scene");
    return;
  }
  // Existence is checked first, so an unknown scene answers 404 rather than 403.
  if (!mayPreview(s, principal(req), id)) {
    writeError(w, 403, "not_allowed", "this scene includes devices you cannot control");
    return;
  }
  writeJSON(w, 200, planOf(s, req.ctx, id));
}

void sceneRunVerified(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (id.rfind("scene.", 0) != 0 || !knownEntity(s, id)) {
    writeError(w, 404, "not_found", "no such scene");
    return;
  }
  // Every member the scene's configuration or its state names, each with its action.
  auto [targets, known] = targetsOf(s, req.ctx, id);
  std::vector<std::pair<std::string, std::string>> members;
  // Members come from the configured targets plus any entity named only in the scene's state. The
  // latter have no known target, so memberAction treats them as the sensitive action; for example,
  // "lock.door" becomes "unlock".
  for (const intel::SceneTarget& t : targets) members.emplace_back(t.Entity, memberAction(t));
  for (const std::string& entity : sceneEntities(s, id))
    if (std::none_of(targets.begin(), targets.end(), [&](const intel::SceneTarget& t) { return t.Entity == entity; }))
      members.emplace_back(entity, memberAction({entity, "", {}}));
  // Every member is authorized before anything is planned or called, so a refusal leaves the home
  // untouched.
  if (std::optional<AuthzError> no = authorizeEntities(s, principal(req), members)) {
    writeAuthz(w, *no);
    return;
  }
  // Named, not bound: the watches below capture it.
  std::pair<base::Context, std::function<void()>> run = base::Context::WithTimeout(req.ctx, kRunLimit);
  // These references stay valid because run lives until the handler returns, after every watch has
  // been joined.
  const base::Context& ctx = run.first;
  const std::function<void()>& cancel = run.second;
  intel::ScenePlan plan = s.Intel->PlanScene(id, sceneName(s, id), targets, known);
  for (const intel::SceneStep& step : plan.Steps)
    if (step.Status == intel::kStepPlanned) s.Live->ExpectChange(step.Entity, "user");
  // A failed scene call answers 502 without any steps; cancel releases the run's timer first.
  if (base::Status st = s.callService(ctx, "scene", "turn_on", {id}, base::Json::Object()); !st.ok()) {
    cancel();
    writeError(w, 502, "backend_error", st.error().message());
    return;
  }

  SceneResult result;
  result.Scene = id;
  result.Warnings = plan.Warnings;
  std::mutex mu;  // guards result.Steps, good and bad
  int good = 0, bad = 0;
  // The engine's state source is used when there is one. Otherwise a StoreStates over the store is
  // built; it lives in this optional until the handler returns, outlasting every watch.
  std::optional<live::StoreStates> storeStates;
  const live::StateSource* states = s.actionEngine ? s.actionEngine->States : nullptr;
  if (states == nullptr) states = &storeStates.emplace(*s.store);
  std::vector<std::thread> watches;
  for (const intel::SceneStep& step : plan.Steps) {
    // Steps that were not planned, or that have no call to check, are listed with their plan
    // status and counted neither good nor bad.
    if (step.Status != intel::kStepPlanned || !step.Call) {
      std::lock_guard<std::mutex> lock(mu);
      result.Steps.push_back({step.Entity, step.Name, step.Status, "", "", false});
      continue;
    }
    // Each thread gets its own copy of the step. Everything else is captured by reference, which
    // holds because all threads are joined below. Watched steps are appended in the order their
    // watches finish, not in plan order.
    watches.emplace_back([&, step] {
      live::ExecuteOptions opts;
      opts.Timeout = kWatchTimeout;
      opts.Clock = s.liveClock;
      live::ActionResult r = live::Await(ctx, *states, *step.Call, opts);
      std::lock_guard<std::mutex> lock(mu);
      result.Steps.push_back({step.Entity, step.Name, r.Outcome, step.Preview, r.Reason, true});
      (r.OK() ? good : bad)++;
    });
  }
  // All watches are joined before the context is cancelled and before the result is read.
  for (std::thread& t : watches) t.join();
  cancel();
  // Counts pick the outcome. For example, 0 good and 0 bad gives "nothing_to_do", 2 good and 0 bad
  // gives "success", 2 good and 1 bad gives "partial", and 0 good and 3 bad gives "failed".
  result.Outcome = good == 0 && bad == 0 ? "nothing_to_do" : bad == 0 ? "success" : good > 0 ? "partial" : "failed";
  writeJSON(w, 200, result);
}

}  // namespace

std::pair<std::string, bool> sceneConfigID(Server& s, const std::string& sceneEntityID) {
  // False when the id is not a scene or has no state. True with an empty id when the state exists
  // but its "id" attribute is missing or not text.
  if (sceneEntityID.rfind("scene.", 0) != 0 || s.store == nullptr) return {"", false};
  std::optional<ha::State> st = s.store->StateOf(sceneEntityID);
  if (!st) return {"", false};
  const base::Json* id = st->attributes.Find("id");
  return {id != nullptr && id->is_string() ? id->string_value() : "", true};
}

base::Status haConfig(Server& s, const base::Context& ctx, std::string_view method, std::string_view kind,
                      std::string_view id, const base::Json* body, base::Json* out) {
  // For example, kind "scene" and id "abc" give "/api/config/scene/config/abc". The id is
  // path-escaped before it is joined.
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  return s.ha->REST(ctx, method, "/api/config/" + std::string(kind) + "/config/" + base::PathEscape(id), body, out);
}

std::pair<std::vector<intel::SceneTarget>, bool> sceneTargets(Server& s, const base::Context& ctx,
                                                              const std::string& sceneEntityID) {
  // The configuration's "entities" object maps each entity id to an object (a "state" plus the
  // attributes in kTargetAttrs) or to a plain state text. Any other value gives a target with no
  // state.
  std::vector<intel::SceneTarget> targets;
  if (auto [configID, ok] = sceneConfigID(s, sceneEntityID); ok && !configID.empty()) {
    base::Json config;
    const base::Json* entities = nullptr;
    if (haConfig(s, ctx, "GET", "scene", configID, nullptr, &config).ok() && config.is_object())
      entities = config.Find("entities");
    if (entities != nullptr && entities->is_object()) {
      for (const base::JsonMember& m : entities->members()) {
        intel::SceneTarget t;
        t.Entity = m.key;
        if (m.value.is_object()) {
          if (const base::Json* state = m.value.Find("state"); state != nullptr && state->is_string())
            t.State = state->string_value();
          for (std::string_view key : kTargetAttrs)
            if (const base::Json* v = m.value.Find(key)) t.Attrs[std::string(key)] = *v;
        } else if (m.value.is_string()) {
          t.State = m.value.string_value();
        }
        targets.push_back(std::move(t));
      }
      return {std::move(targets), true};
    }
  }
  // Fallback when there is no config id, the fetch fails, or there is no entities object: the
  // state's entity list with empty targets, marked not known.
  for (const std::string& entity : sceneEntities(s, sceneEntityID)) targets.push_back({entity, "", {}});
  return {std::move(targets), false};
}

std::string sceneName(Server& s, const std::string& sceneEntityID) {
  // The friendly_name is used when it is text; otherwise StateName works from the id alone.
  std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(sceneEntityID) : std::nullopt;
  std::optional<std::string_view> friendly;
  if (st)
    if (const base::Json* f = st->attributes.Find("friendly_name"); f != nullptr && f->is_string())
      friendly = f->string_value();
  return base::StateName(sceneEntityID, friendly);
}

void routeScenePreview(Router& r, Server& s) {
  // Preview needs read scope and the verified run needs control. The intelligence gate runs inside
  // the scope check.
  r.Handle("GET /api/v1/scenes/{id}/preview", s.need(auth::kScopeRead, intelGate(s, scenePreview)));
  r.Handle("POST /api/v1/scenes/{id}/run-verified", s.need(auth::kScopeControl, intelGate(s, sceneRunVerified)));
}

}  // namespace tarvel::api
