// The component routes, all for the administrator:
//   GET /api/v1/modules         the state of every catalog component on this computer
//   POST /api/v1/modules/plan   a dry run of a change
//   POST /api/v1/modules/apply  the change handed to the host agent as the host action
//                               "modules" with the whole set of managed components to run
// routeModules also registers, beside them, the route groups of other features that live
// under the components in the route table (the smart center and the notification path),
// and those of the components in use (NAS, OpenWrt and sign-in details, the remote-access
// components, the host's hardware; api/modules.h).
#include <algorithm>
#include <string>
#include <vector>

#include "api/energy.h"
#include "api/guard.h"
#include "api/household.h"
#include "api/modules.h"
#include "api/remote_access.h"
#include "api/reply.h"
#include "api/roles.h"
#include "api/server.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Lists the catalog components with their state, dry-runs a change and hands an approved change to
// the host agent. Plan and apply both build the plan on the server through modulesPlanFor from the
// same request fields, so apply never acts on a plan sent by the client. Apply goes on only when
// every check passes: the plan is OK, confirm is true, the setup store can apply, a Cloudflare
// install has its tunnel token and the agent's report is readable. The agent then receives the
// sorted, managed part of the plan's final set as its whole target. When componentsHere is false,
// plan and apply answer 409, while the list answers 200 with supported false.
constexpr std::size_t kBodyMax = 65536;

// Apply body: the plan request's fields at the top level plus confirm. When confirm is false or
// absent, apply only answers with the plan.
struct ApplyRequest {
  modules::Request Plan;
  bool Confirm = false;
};
void jsonFields(base::JsonRecord& r, ApplyRequest& a) {
  r.Name("api.modulesApply")
      .Field("add", a.Plan.Add)
      .Field("remove", a.Plan.Remove)
      .Field("choices", a.Plan.Choices)
      .Field("cascade", a.Plan.Cascade)
      .Field("confirm", a.Confirm);
}

// Returns true when it has already written the 409, so callers return at once.
bool refuseElsewhere(Server& s, base::ResponseWriter& w) {
  if (componentsHere(s)) return false;
  writeError(w, 409, "local_edition_only", "components are chosen on the local edition only");
  return true;
}

template <typename T>
bool readRequest(base::ResponseWriter& w, base::Request& req, T& body) {
  // The body is read up to kBodyMax, 64 KiB; a read or decode failure becomes 400 with its
  // message.
  if (base::Status st = readBodyN(req, body, kBodyMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  return true;
}

void modulesList(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Not an error: the client gets 200 with supported false, the edition and a reason in two
  // languages.
  if (!componentsHere(s)) {
    const modules::Text reason = {
        {"en", "Components are chosen on Tarvel at home (the local edition). This server keeps its fixed set."},
        {"zh", "只有本地版（装在家里的 Tarvel）可以选择组件。服务器版保持固定组合。"}};
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("supported", false).Field("edition", s.cfg.Deployment).Field("reason", reason);
      jw.EndObject();
    });
    return;
  }
  const modules::Catalog& c = modules::Default();
  // The agent's report is optional here; moduleState and moduleHost both take it as it is.
  const std::optional<base::Json> status = moduleAgent(s, req.ctx);
  const ModuleState st = moduleState(s, status);
  const modules::Host host = moduleHost(status);
  setup::Store& store = setup::StoreOr(s.Setup);
  const setup::Apply task = store.ApplyStatus();
  // An id missing from the map counts as false.
  auto on = [](const std::map<std::string, bool>& m, const std::string& id) {
    auto it = m.find(id);
    return it != m.end() && it->second;
  };
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("supported", true);
    jw.Key("modules");
    jw.BeginArray();
    for (const modules::Module& m : c.Modules) {
      const bool present = on(st.Sets.Present, m.ID), elsewhere = on(st.Sets.Elsewhere, m.ID);
      // Precedence is installed, then elsewhere, then unavailable; a component is available only
      // when none of those applies.
      std::string state = present ? "installed" : elsewhere ? "elsewhere" : !m.IsAvailable() ? "unavailable" : "available";
      std::vector<std::string> installsWith;
      // A plan that installs this component alone. Its Install list, minus the component itself,
      // gives what would come with it, and it is worked out only for components not present
      // anywhere.
      modules::Request alone;
      alone.Add = {m.ID};
      if (!present && !elsewhere)
        for (const modules::Change& ch : c.Plan(st.Sets, host, alone).Install)
          if (ch.ID != m.ID) installsWith.push_back(ch.ID);
      jw.BeginObject();
      jw.Field("module", m).Field("state", state);
      // usedBy lists the components that depend on this one, judged from the present and external
      // sets.
      jw.Field("usedBy", c.Dependents(m.ID, st.Sets.Present, st.Sets.External));
      jw.Field("installsWith", installsWith);
      // container is sent only when the state has an entry for this id.
      if (auto it = st.Containers.find(m.ID); it != st.Containers.end()) jw.Field("container", it->second);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Field("host", host).Field("external", c.External).Field("providers", st.Sets.External);
    jw.Field("canApply", store.CanApply());
    // The store's current task is shown only when it is a "modules" action.
    if (task.Action == "modules") jw.Field("task", task);
    jw.EndObject();
  });
}

void modulesPlan(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (refuseElsewhere(s, w)) return;
  modules::Request body;
  if (!readRequest(w, req, body)) return;
  const modules::Plan plan = modulesPlanFor(s, req.ctx, body);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("plan", plan);
    jw.EndObject();
  });
}

}  // namespace

void modulesApply(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (refuseElsewhere(s, w)) return;
  ApplyRequest body;
  if (!readRequest(w, req, body)) return;
  const modules::Plan plan = modulesPlanFor(s, req.ctx, body.Plan);
  // A plan that is not ready is 409 and carries the plan, so the client can show why.
  if (!plan.OK) {
    writeJSONWith(w, 409, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("error", "plan_not_ready").Field("plan", plan);
      jw.EndObject();
    });
    return;
  }
  // Without confirm the reply is 200 with needsConfirm and nothing changes. The confirming call
  // plans again, so its plan may differ if the state moved in between.
  if (!body.Confirm) {
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("needsConfirm", true).Field("plan", plan);
      jw.EndObject();
    });
    return;
  }
  setup::Store& store = setup::StoreOr(s.Setup);
  if (!store.CanApply()) {
    writeError(w, 409, "no_host_actions", "this computer was installed manually: run sudo tarvel modules on it");
    return;
  }
  // Only components about to be installed are checked.
  const bool cloudflare = std::any_of(plan.Install.begin(), plan.Install.end(),
                                      [](const modules::Change& ch) { return ch.ID == "cloudflare"; });
  if (cloudflare) {
    const std::map<std::string, std::string> env = readModuleEnv(s, "cloudflare");
    auto token = env.find("TUNNEL_TOKEN");
    // A missing token and an empty token are both refused.
    if (token == env.end() || token->second.empty()) {
      writeError(w, 409, "token_needed", "enter the Cloudflare tunnel token first");
      return;
    }
  }
  // The target set replaces everything the agent runs: without the agent's report a
  // plan's final set would leave out components the hub cannot see, and the agent would
  // remove them.
  if (!readHostModules(s).second) {
    writeError(w, 409, "report_unreadable",
               "the host agent's component report (apply/modules.json) cannot be read: nothing was changed");
    return;
  }
  // std::binary_search below needs Managed() to be sorted by operator<.
  const std::vector<std::string> managed = modules::Default().Managed();
  std::vector<std::string> target;
  // Ids in the final set that the agent does not manage are dropped from the target.
  for (const std::string& id : plan.Final)
    if (std::binary_search(managed.begin(), managed.end(), id)) target.push_back(id);
  // Sorted, so the same set always gives the same list and the same log text.
  std::sort(target.begin(), target.end());
  base::Result<setup::Apply> task = store.RequestModules(target);
  if (!task.ok()) {
    // Any refusal from the store is reported as 409 busy with the store's message.
    writeError(w, 409, "busy", task.error().message());
    return;
  }
  std::string set;
  // Joins the ids with commas, e.g. {"a","b"} gives "a,b".
  for (const std::string& id : target) set += (set.empty() ? "" : ",") + id;
  s.log.Info("components change requested", {{"set", set}, {"by", callerName(req)}});
  // 202: the store has the request and the agent carries it out later; the task shows its
  // progress.
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("task", *task).Field("plan", plan);
    jw.EndObject();
  });
}

void routeModules(Router& r, Server& s) {
  // The list, plan and apply routes need the admin scope; the other calls register their own route
  // groups on the same router.
  r.Handle("GET /api/v1/modules", guardedRoute(s, auth::kScopeAdmin, modulesList));
  routeCenter(r, s);
  routeNotify(r, s);
  routeHousehold(r, s);
  r.Handle("POST /api/v1/modules/plan", guardedRoute(s, auth::kScopeAdmin, modulesPlan));
  r.Handle("POST /api/v1/modules/apply", guardedRoute(s, auth::kScopeAdmin, modulesApply));
  routeHomeContext(r, s);
  routeDry(r, s);
  routeRoles(r, s);
  routeRemoteAccess(r, s);
  routeModuleAccess(r, s);
  routeRemoteModules(r, s);
  routeHardware(r, s);
}

}  // namespace tarvel::api
