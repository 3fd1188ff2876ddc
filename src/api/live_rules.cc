// The spatial-rule routes, the rule executor and the rule-node choice (live_rules.h).
#include "api/live_rules.h"

#include <algorithm>
#include <optional>
#include <set>

#include "api/actions.h"
#include "api/home.h"
#include "api/homeproxy.h"
#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/reply.h"
#include "api/server.h"
#include "live/engine_home.h"
#include "live/spatial_ha.h"

namespace tarvel::api {
namespace {

// The size limit readRule passes to readBodyN for a rule body.
constexpr std::size_t kRuleBodyLimit = 65536;
// Once a refill is this old, the next ruleNode call drops every cached choice and reloads the
// devices.
constexpr auto kNodeCacheLife = std::chrono::seconds(10);
// liveOr keeps a node only while it has been silent for less than this; at exactly 15 s the
// fallback wins.
constexpr auto kSilentLimit = std::chrono::seconds(15);

// The rule engine, or 503 "not_ready" and null.
live::Automations* rulesOr503(Server& s, base::ResponseWriter& w) {
  // The error is written here, but null is still returned, so each caller stops when it gets null.
  if (!s.Rules) writeError(w, 503, "not_ready", "Roda Zadov has not started");
  return s.Rules.get();
}

// The rule of the request body: the path's id (when the route has one) replaces the
// body's, a rule without one is the "draft", and it must pass Validate. Answers 400 and
// gives none otherwise.
std::optional<live::SpatialRule> readRule(base::ResponseWriter& w, base::Request& req) {
  live::SpatialRule rule;
  if (!readBodyN(req, rule, kRuleBodyLimit).ok()) {
    writeError(w, 400, "bad_request", "body must be a spatial rule");
    return std::nullopt;
  }
  // The path id is applied before Validate, so it is the id that gets checked. After this step no
  // rule reaches Validate with an empty id.
  if (std::string id = req.PathValue("id"); !id.empty()) rule.ID = std::move(id);
  if (rule.ID.empty()) rule.ID = "draft";
  if (base::Status st = rule.Validate(); !st.ok()) {
    writeError(w, 400, "invalid_rule", st.error().message());
    return std::nullopt;
  }
  return rule;
}

void writeRuleAndExplanation(base::JsonWriter& jw, const live::SpatialRule& rule, const live::Explanation& ex) {
  jw.BeginObject();
  jw.Field("rule", rule).Field("explanation", ex);
  jw.EndObject();
}

void rulesList(Server& s, base::ResponseWriter& w, base::Request&) {
  live::Automations* rules = rulesOr503(s, w);
  if (!rules) return;
  auto [list, rev] = rules->List();
  std::vector<live::Explanation> explained;
  explained.reserve(list.size());
  // All explanations are computed before the reply starts, so the writer lambda only reads list,
  // explained and rev.
  for (const live::SpatialRule& r : list) explained.push_back(rules->Explain(r));
  writeJSONWith(w, 200, [&, &list = list, rev = rev](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("rules");
    jw.BeginArray();
    for (std::size_t i = 0; i < list.size(); ++i) writeRuleAndExplanation(jw, list[i], explained[i]);
    jw.EndArray();
    jw.Field("revision", rev).Field("running", rules->Enabled());
    jw.EndObject();
  });
}

void rulesDryRun(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::Automations* rules = rulesOr503(s, w);
  if (!rules) return;
  std::optional<live::SpatialRule> rule = readRule(w, req);
  if (!rule) return;
  writeJSON(w, 200, rules->Explain(*rule));
}

void rulesHAPreview(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The body is read first, so a bad rule gets 400 even when no home exists yet. This route needs
  // no rule engine, because ruleHome falls back to the live engine's home.
  std::optional<live::SpatialRule> rule = readRule(w, req);
  if (!rule) return;
  live::RuleHomePtr home = ruleHome(s);
  if (!home) {
    writeError(w, 503, "not_ready", "Roda Zadov has not started");
    return;
  }
  live::HAExport ex = live::CompileHA(*home, *rule);
  if (!ex.Status.ok()) {
    // 422 rather than 400: the rule passed Validate but cannot be compiled for Home Assistant.
    writeError(w, 422, "cannot_compile", ex.Status.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("homeAssistant");
    jw.Value(*ex.Document, base::JsonStyle::kGeneric);
    jw.Field("warnings", ex.Warnings);
    jw.EndObject();
  });
}

void rulesPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::Automations* rules = rulesOr503(s, w);
  if (!rules) return;
  std::optional<live::SpatialRule> rule = readRule(w, req);
  if (!rule) return;
  // Both checks run while the initializer list is built, before the loop. When both find a
  // problem, the conditions' problem is the one reported.
  for (const std::string& problem : {checkPluginConditions(s, *rule), checkPluginActions(s, *rule)})
    if (!problem.empty()) {
      writeError(w, 400, "invalid_rule", problem);
      return;
    }
  base::Result<live::SpatialRule> stored = rules->Put(std::move(*rule));
  if (!stored.ok()) {
    // Put's error code picks the status: a revision conflict gives 409, save_failed gives 500, and
    // anything else gives 400.
    if (stored.error().code() == live::kErrRevisionConflict)
      writeError(w, 409, "revision_conflict", stored.error().message());
    else if (stored.error().code() == "save_failed")
      writeError(w, 500, "save_failed", stored.error().message());
    else
      writeError(w, 400, "invalid_rule", stored.error().message());
    return;
  }
  live::Explanation ex = rules->Explain(*stored);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) { writeRuleAndExplanation(jw, *stored, ex); });
}

void rulesDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  live::Automations* rules = rulesOr503(s, w);
  if (!rules) return;
  // An error gives 500, false (no rule with that id) gives 404, and true gives {"deleted": true}.
  base::Result<bool> deleted = rules->Delete(req.PathValue("id"));
  if (!deleted.ok()) {
    writeError(w, 500, "save_failed", deleted.error().message());
    return;
  }
  if (!*deleted) {
    writeError(w, 404, "not_found", "no such rule");
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("deleted", true);
    jw.EndObject();
  });
}

// The nodes a device is reached through: its owner (this node when it has none) and the
// node of each of its paths.
std::set<std::string> nodesOf(const model::Device& d, const std::string& self) {
  // A device without an owner counts as this node's, and the set drops repeats. Example: owner ""
  // with a path on B, seen from A, gives {A, B}.
  std::set<std::string> out{d.Node.empty() ? self : d.Node};
  for (const model::DevicePath& p : d.Paths) out.insert(p.node);
  return out;
}

}  // namespace

// A function-local static, built once, so the pointer ruleExec passes stays valid for the life of
// the program.
const auth::Principal& automationPrincipal() {
  static const auth::Principal p{"system", "spatial-automation", "Tarvel automation", auth::kScopeControl, false,
                                 std::nullopt};
  return p;
}

live::RuleExecutor ruleExec(Server& s) {
  // The executor holds s by reference, so it must not outlive the server. Each call passes the
  // context and trace through and moves the result and status into ExecResult.
  return [&s](const base::Context& ctx, const live::TracePtr& trace, const std::string& deviceID,
              const std::string& action, const base::Json& params) {
    ActionRun run = runActionResult(s, ctx, &automationPrincipal(), deviceID, action, params, "automation", trace);
    return live::ExecResult{std::move(run.result), std::move(run.status)};
  };
}

live::RuleHomePtr ruleHome(Server& s) {
  if (s.Rules) return s.Rules->home();
  return s.Live ? live::EngineHome(s.Live) : nullptr;
}

bool ruleRunsHere(Server& s, const live::SpatialRule& rule) {
  // Returning here, before ruleNode, means these hubs never touch the node cache.
  if (!s.Cluster || s.Cluster->Standalone()) return true;
  return ruleNode(s, rule) == s.Cluster->Self();
}

std::vector<model::Device> homeDeviceList(Server& s) {
  // The devices of the home state store, which on the data node carry their owning
  // node and paths. A node that only mirrors the home has no device paths to offer, so
  // its rules stay with the home node.
  if (!dataNodeURL(s).empty()) return {};
  base::Result<std::vector<model::Device>> devices = homeDevices(s, "", "");
  // A failed read gives no devices, and with no devices every rule goes to the home node.
  return devices.ok() ? std::move(*devices) : std::vector<model::Device>{};
}

std::string ruleNode(Server& s, const live::SpatialRule& rule) {
  const std::string self = s.Cluster ? s.Cluster->Self() : "";
  std::string home = s.Cluster ? s.Cluster->DataNode() : "";
  if (home.empty()) home = self;
  // Without a cache, the home node is returned as is, without liveOr.
  if (!s.rnodes) return home;
  RuleNodes& c = *s.rnodes;

  std::vector<model::Device> devices;
  {
    std::unique_lock<std::mutex> g(c.mu);
    const auto now = std::chrono::steady_clock::now();
    // A default time point means the cache was never filled. The refill clears every cached choice
    // and runs the list hook while the lock is held.
    if (c.at == std::chrono::steady_clock::time_point() || now - c.at > kNodeCacheLife) {
      c.at = now;
      c.by.clear();
      c.dev = c.list ? c.list() : homeDeviceList(s);
    }
    // A cached choice still passes through liveOr, after unlocking, so a node that falls silent
    // loses its rules before the cache expires.
    if (auto it = c.by.find(rule.ID); it != c.by.end()) {
      std::string node = it->second;
      g.unlock();
      return liveOr(s, node, home);
    }
    // Copied so the scan below runs without the lock.
    devices = c.dev;
  }

  std::optional<std::set<std::string>> candidates;
  bool any = false;
  auto take = [&](const model::Device& d) {
    std::set<std::string> nodes = nodesOf(d, self);
    any = true;
    if (!candidates) {
      candidates = std::move(nodes);
      return;
    }
    std::erase_if(*candidates, [&](const std::string& n) { return !nodes.count(n); });
  };
  bool roomBound = false;
  // Only a room trigger that names no object can make the rule room-bound. Without one the rule
  // goes to the home node, whatever its actions match.
  if (!rule.Trigger.RoomID.empty() && rule.Trigger.WorldEntityID.empty()) {
    roomBound = true;
    for (const model::Device& d : devices)
      if (d.Room == rule.Trigger.RoomID) take(d);
  }
  for (const live::RuleAction& a : rule.Actions) {
    // An action aimed at an object, or at no room, unbinds the whole rule.
    if (a.Target.RoomID.empty() || !a.Target.WorldEntityID.empty()) {
      roomBound = false;
      continue;
    }
    for (const model::Device& d : devices)
      if (d.Room == a.Target.RoomID && (a.Target.DeviceType.empty() || d.Type == a.Target.DeviceType)) take(d);
  }
  std::string choice = home;
  // Garage example: a device on B and one on B with a path on C give {B} ∩ {B, C} = {B}. Home A is
  // not in that set, so B is chosen. When the intersection is empty or holds home, home is kept.
  if (roomBound && any && candidates && !candidates->empty() && !candidates->count(home))
    choice = *candidates->begin();  // std::set is in byte order

  {
    std::lock_guard<std::mutex> g(c.mu);
    // The raw choice is cached, even when it is home; liveOr runs on every return instead.
    c.by[rule.ID] = choice;
  }
  return liveOr(s, choice, home);
}

std::string liveOr(Server& s, const std::string& node, const std::string& fallback) {
  // None of these cases asks the cluster. A node with no known silence gives the fallback; 14 s of
  // silence keeps the node, while 15 s gives the fallback.
  if (node == fallback || !s.Cluster || node == s.Cluster->Self()) return node;
  std::optional<std::chrono::milliseconds> silent = s.Cluster->SilentFor(node);
  return silent && *silent < kSilentLimit ? node : fallback;
}

void routeLiveRules(Router& r, Server& s, const LiveWrap& wrap) {
  (void)s;
  r.Handle("GET /api/v1/live/automations", wrap(auth::kScopeRead, rulesList));
  r.Handle("POST /api/v1/live/automations/dry-run", wrap(auth::kScopeRead, rulesDryRun));
  r.Handle("POST /api/v1/live/automations/ha-preview", wrap(auth::kScopeRead, rulesHAPreview));
  r.Handle("PUT /api/v1/live/automations/{id}", wrap(auth::kScopeAdmin, rulesPut));
  r.Handle("DELETE /api/v1/live/automations/{id}", wrap(auth::kScopeAdmin, rulesDelete));
}

}  // namespace tarvel::api
