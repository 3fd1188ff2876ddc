// Home Assistant's run traces of automations and scripts for the administrator
// (editor/traces.h): the recent runs of the home or of one automation or script, newest
// first and named, and one run step by step. Nothing is kept; every request asks Home
// Assistant under 20 seconds.
#include <map>
#include <string>
#include <vector>

#include "api/editor.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "editor/traces.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Deadline passed to haCommand for both the trace/list and the trace/get command.
constexpr auto kTraceLimit = std::chrono::seconds(20);

// Only these two domains are accepted; both handlers answer 400 for any other.
bool traceDomain(std::string_view d) { return d == "automation" || d == "script"; }

// Trace item ids of the domain to the friendly names of their automations or scripts.
std::map<std::string, std::string> traceNames(Server& s, const std::string& domain) {
  // Keys are trace item ids and values are friendly names; a run whose item is not found here
  // keeps the name traceRun gave it.
  std::map<std::string, std::string> names;
  // With no store the map stays empty, so every run keeps its own name.
  if (s.store == nullptr) return names;
  // The prefix includes the dot, so only entities of this exact domain match.
  for (const ha::State& st : s.store->StatesWithPrefix({domain + "."})) {
    std::string key;
    // Automations are keyed by the config id in the state's "id" attribute. Scripts are keyed by
    // their object id, or by the registry unique_id when one is set: script.morning with unique_id
    // "abc" gives "abc", and without a registry entry it gives "morning".
    if (domain == "automation") {
      key = st.attributes["id"].string_value();
    } else {
      key = st.entity_id.substr(domain.size() + 1);
      if (std::optional<ha::Entity> reg = s.store->EntityReg(st.entity_id); reg && !reg->unique_id.empty())
        key = reg->unique_id;
    }
    // States with no key, such as an automation without an "id" attribute, are skipped. When two
    // states share a key, the later one wins.
    if (!key.empty()) names[key] = st.attributes["friendly_name"].string_value();
  }
  return names;
}

void traceList(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A missing domain query means automation.
  const std::string domain = req.Query("domain").empty() ? "automation" : req.Query("domain");
  if (!traceDomain(domain)) {
    writeError(w, 400, "bad_domain", "automation or script");
    return;
  }
  // An empty id yields item "" with known true, which lists the whole domain.
  auto [item, known] = traceItem(s, domain, req.Query("id"));
  if (!known) {
    // Reached only when an id was given but no config id could be resolved for it.
    writeError(w, 404, "not_found", "no traces for this one (written in YAML without an id?)");
    return;
  }
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "trace/list");
  cmd.Set("domain", domain);
  // Without item_id, Home Assistant lists the runs of every item in the domain.
  if (!item.empty()) cmd.Set("item_id", item);
  base::Result<base::Json> listed = haCommand(s, req.ctx, std::move(cmd), kTraceLimit);
  if (!listed.ok()) {
    backendErr(w, listed.error());
    return;
  }
  const std::map<std::string, std::string> names = traceNames(s, domain);
  std::vector<editor::TraceRun> runs;
  for (const base::Json& summary : listed->items()) {
    editor::TraceRun run = editor::traceRun(summary);
    if (auto n = names.find(run.item); n != names.end()) run.name = n->second;
    runs.push_back(std::move(run));
  }
  // Runs are sorted before the cut, so the kMaxRuns kept are the first in sorted order.
  editor::sortRuns(runs);
  if (runs.size() > editor::kMaxRuns) runs.resize(editor::kMaxRuns);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("runs", runs);
    jw.EndObject();
  });
}

void traceGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string domain = req.PathValue("domain");
  const std::string item = req.PathValue("item");
  const std::string run = req.PathValue("run");
  // Path values are checked before anything is sent: the domain, the run id through goodRunID, and
  // the item length.
  if (!traceDomain(domain) || !editor::goodRunID(run) || item.size() > editor::kMaxTraceItem) {
    writeError(w, 400, "bad_request", "bad trace");
    return;
  }
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "trace/get");
  cmd.Set("domain", domain);
  cmd.Set("item_id", item);
  cmd.Set("run_id", run);
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kTraceLimit);
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  // The full reply goes through the same summary conversion as a list entry, and its "trace"
  // member becomes the steps.
  const editor::TraceRun summary = editor::traceRun(*got);
  const std::vector<editor::TraceStep> steps = editor::traceSteps((*got)["trace"]);
  const base::Json* error = got->Find("error");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("run", summary);
    jw.Field("steps", steps);
    jw.Field("config", (*got)["config"]);
    // The error field is written only when it is a non-empty string.
    if (error != nullptr && error->is_string() && !error->string_value().empty()) jw.Field("error", *error);
    jw.EndObject();
  });
}

}  // namespace

// Resolves an id query to (trace item id, known). Scripts go to scriptKeyOf. An automation is
// tried first through automationConfigID, then through the "id" attribute of its cached state. Any
// other domain, or an automation with no config id, gives known false.
std::pair<std::string, bool> traceItem(Server& s, std::string_view domain, const std::string& id) {
  if (id.empty()) return {"", true};
  if (domain == "script") return scriptKeyOf(s, id);
  if (domain != "automation") return {"", false};
  if (AutomationRef a = automationConfigID(s, id); a.Found && !a.ConfigID.empty()) return {a.ConfigID, true};
  if (std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(id) : std::nullopt) {
    const std::string& configID = st->attributes["id"].string_value();
    if (!configID.empty()) return {configID, true};
  }
  return {"", false};
}

void routeTraces(Router& r, Server& s) {
  // Wraps each handler in guardedRoute so both routes need the admin scope.
  const auto admin = [&s](RouteFn fn) { return guardedRoute(s, auth::kScopeAdmin, fn); };
  r.Handle("GET /api/v1/traces", admin(traceList));
  r.Handle("GET /api/v1/traces/{domain}/{item}/{run}", admin(traceGet));
}

}  // namespace tarvel::api
