// The owner's repair routes: the Xiaomi Home dry-run plan, its apply after a backup of
// the entity registry, the language model's review of it, one integration's diagnosis
// and the automations and scripts that use missing entity ids; and the assistant's two
// Xiaomi Home repair tools.
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "ai/assistant.h"
#include "ai/llm.h"
#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/ai_repair.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/held.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "api/xiaomi_repair.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "ha/client.h"
#include "ha/wire.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Per-step limits: apply's 240 s must cover every registry update, the integration reloads, the
// settle wait and a possible restart, while each single command inside it is held to
// kCommandLimit.
constexpr auto kPlanLimit = std::chrono::seconds(60);
constexpr auto kApplyLimit = std::chrono::seconds(240);
constexpr auto kReviewLimit = std::chrono::seconds(120);
constexpr auto kReportLimit = std::chrono::seconds(90);
constexpr auto kCommandLimit = std::chrono::seconds(30);
// kBodyMax caps request bodies, kReviewDocMax caps the dry-run text sent to the model, and
// kToolActions caps how many actions the assistant's plan tool returns.
constexpr std::size_t kBodyMax = 65536;
constexpr std::size_t kReviewDocMax = 61440;
constexpr std::size_t kToolActions = 120;

// The model's reply is decoded into ModelAnswer and its aliases are filtered in
// xiaomiRepairAnalyze, so the rules stated here are not what keeps a bad alias out.
constexpr char kReviewSystem[] =
    "You check a repair of Home Assistant's Xiaomi Home integration after its update to v0.5.0 (unique ids went "
    "back from '<domain>.<key>' to 'xiaomi_home.<key>', old disabled records were matched, entities came back "
    "'disabled_by: user', and the entity ids in use before — often ending in _2 — disappeared). You get the dry "
    "run and the entity ids automations/dashboards still use but that do not exist. Reply with one JSON object "
    "only: {\"summary\": \"2-4 short sentences for the owner\", \"aliases\": {\"<current entity id>\": \"<missing "
    "entity id it should get back>\"}, \"cautions\": [\"short\"]}. Propose an alias only when the current entity "
    "is clearly the same device property (same kind before the dot, matching name) as the missing one. Never "
    "propose enabling or renaming anything else.";

// The plan is recomputed on the hub from the current registry; the client sends only extra aliases
// and, in Only, the entity ids to act on, where an empty list means every non-skip action.
struct ApplyBody {
  base::Json Aliases;
  std::vector<std::string> Only;
};
void jsonFields(base::JsonRecord& r, ApplyBody& b) {
  r.Name("api.xiaomiRepairApply").Field("aliases", b.Aliases, base::kJsonGeneric).Field("only", b.Only);
}

// An empty Lang falls back to the home's language.
struct ReviewBody {
  base::Json Aliases;
  std::string Lang;
};
void jsonFields(base::JsonRecord& r, ReviewBody& b) {
  r.Name("api.xiaomiRepairReview").Field("aliases", b.Aliases, base::kJsonGeneric).Field("lang", b.Lang);
}

struct ModelAnswer {
  std::string Summary;
  std::map<std::string, std::string> Aliases;
  std::vector<std::string> Cautions;
};
void jsonFields(base::JsonRecord& r, ModelAnswer& a) {
  r.Name("api.xiaomiRepairAnswer").Field("summary", a.Summary).Field("aliases", a.Aliases).Field("cautions", a.Cautions);
}

struct Applied {
  std::string EntityID, Action, NewEntityID;
};
void jsonFields(base::JsonRecord& r, Applied& a) {
  r.Name("api.xiaomiRepairApplied").Field("entityId", a.EntityID).Field("action", a.Action).Field("newEntityId", a.NewEntityID);
}
struct Failed {
  std::string EntityID, Error;
};
void jsonFields(base::JsonRecord& r, Failed& f) {
  r.Name("api.xiaomiRepairFailed").Field("entityId", f.EntityID).Field("error", f.Error);
}

// The dry-run row the model reads.
struct ReviewRow {
  // Disabled is the registry's disabled_by for the entity, or "" when the plan names an id not in
  // the entity list.
  std::string ID, UID, Disabled, Action, Reason;
};
void jsonFields(base::JsonRecord& r, ReviewRow& row) {
  r.Name("api.xiaomiRepairRow")
      .Field("ID", row.ID)
      .Field("UID", row.UID)
      .Field("Disabled", row.Disabled)
      .Field("Action", row.Action)
      .Field("Reason", row.Reason);
}

// The text members of an aliases object, before readAliases.
Aliases textPairs(const base::Json& o) {
  // A non-object gives no pairs and non-string members are dropped: {"a.b":"c.d","x":1} yields
  // only a.b → c.d.
  Aliases out;
  if (!o.is_object()) return out;
  for (const base::JsonMember& m : o.members())
    if (m.value.is_string()) out[m.key] = m.value.string_value();
  return out;
}

base::Json command(std::string_view type) {
  base::Json c = base::Json::Object();
  c.Set("type", type);
  return c;
}

// Counts the actions that change something: enable, skip, enable_rename gives 2.
std::size_t fixes(const std::vector<RepairAction>& plan) {
  return static_cast<std::size_t>(
      std::count_if(plan.begin(), plan.end(), [](const RepairAction& a) { return a.Action != "skip"; }));
}

void xiaomiRepairPlan(Server& s, base::ResponseWriter& w, base::Request& req) {
  Aliases aliases;
  // The aliases query parameter is a JSON object; one that does not parse is ignored and the plan
  // is built without aliases rather than failing.
  if (base::Result<base::Json> q = base::ParseJson(req.Query("aliases")); q.ok()) aliases = readAliases(textPairs(*q));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPlanLimit);
  base::Result<RepairInput> in = xiaomiRepairInput(s, ctx, aliases);
  cancel();
  if (!in.ok()) return backendErr(w, in.error());
  std::vector<RepairAction> plan = planXiaomiRepair(in->entities, in->created, in->references, in->aliases);
  const bool ai = s.assistant().settings().FeatureOn("organize");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("entries", in->entryIDs);
    jw.Field("actions", plan);
    jw.Field("aiAvailable", ai);
    jw.EndObject();
  });
}

// backups/entity-registry-YYYYMMDD-HHMMSS.json, or with "-2", "-3", ... when a backup of
// that second exists: an earlier backup is never replaced.
base::Result<std::string> writeBackup(const std::string& dir, const base::Time& now, const base::Json& raw) {
  ::mkdir(dir.c_str(), 0700);
  // The stamp is in UTC, so names follow the order in which backups were taken whatever the hub's
  // time zone.
  const base::Time::Civil c = now.UTC().ToCivil();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  base::Json doc = base::Json::Object();
  doc.Set("takenAt", base::FormatRFC3339Nano(now.UTC()));
  doc.Set("entities", raw);
  const std::string text = ha::EncodeJson(doc);
  base::DurableWriteOptions opts;
  // With replace off an existing name fails with code "exist", which drives the loop: the first
  // try has no suffix, then -2, -3 and so on up to -1000; any other error, or a clash at -1000, is
  // returned.
  opts.replace = false;
  for (int n = 1;; ++n) {
    const std::string name =
        std::string("entity-registry-") + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
    base::Status st = base::WriteFileDurable(dir + "/" + name, text, opts);
    if (st.ok()) return name;
    if (st.error().code() != "exist" || n >= 1000) return st.error();
  }
}

// Whether Home Assistant's system log shows the Xiaomi cloud session as closed.
bool xiaomiSessionClosed(Server& s, const base::Context& ctx) {
  // Each log entry is encoded as text and lowercased before the search, so the match can fall in
  // any field; a failed or non-array answer counts as not closed, which means no restart.
  base::Result<base::Json> log = haCommand(s, ctx, command("system_log/list"), kCommandLimit);
  if (!log.ok() || !log->is_array()) return false;
  for (const base::Json& e : log->items()) {
    const std::string t = base::ToLower(ha::EncodeJson(e));
    if (t.find("xiaomi_home") != std::string::npos &&
        (t.find("session is closed") != std::string::npos || t.find("session closed") != std::string::npos))
      return true;
  }
  return false;
}

void xiaomiRepairApply(Server& s, base::ResponseWriter& w, base::Request& req) {
  ApplyBody body;
  if (!readBodyN(req, body, kBodyMax).ok())
    return writeError(w, 400, "bad_request", "send the aliases (optional) and the actions to apply");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kApplyLimit);
  base::Result<RepairInput> in = xiaomiRepairInput(s, ctx, readAliases(textPairs(body.Aliases)));
  if (!in.ok()) {
    cancel();
    return backendErr(w, in.error());
  }
  std::vector<RepairAction> plan = planXiaomiRepair(in->entities, in->created, in->references, in->aliases);
  std::string backup;
  // The backup is written before any change, and a failed backup ends the request with nothing
  // changed; a hub without a setup store skips it and reports backup as "".
  if (s.Setup != nullptr) {
    base::Result<std::string> name = writeBackup(s.Setup->Dir() + "/backups", s.wallNow(), in->raw);
    if (!name.ok()) {
      cancel();
      return writeError(w, 500, "backup_failed", "could not back up the entity registry: " + name.error().message());
    }
    backup = *name;
  }
  const std::set<std::string> only(body.Only.begin(), body.Only.end());
  std::vector<Applied> applied;
  std::vector<Failed> failed;
  for (const RepairAction& a : plan) {
    // Skips are never sent; with a non-empty Only, actions for ids outside it are passed over too.
    if (a.Action == "skip" || (!only.empty() && !only.count(a.EntityID))) continue;
    base::Json c = command("config/entity_registry/update");
    c.Set("entity_id", a.EntityID);
    // Enabling sends disabled_by as JSON null to clear it; a rename adds new_entity_id. A failed
    // update is recorded and the loop goes on with the next action.
    if (a.Action == "enable" || a.Action == "enable_rename") c.Set("disabled_by", base::Json());
    if (!a.NewEntityID.empty()) c.Set("new_entity_id", a.NewEntityID);
    base::Result<base::Json> got = haCommand(s, ctx, std::move(c), kCommandLimit);
    if (got.ok()) applied.push_back({a.EntityID, a.Action, a.NewEntityID});
    else failed.push_back({a.EntityID, got.error().message()});
  }
  bool restarted = false;
  // Reloads run only when at least one update succeeded, and their results are ignored; after the
  // settle wait the log decides whether Home Assistant is restarted.
  if (!applied.empty() && s.ha != nullptr) {
    for (const std::string& entry : in->entryIDs)
      (void)s.ha->REST(ctx, "POST", "/api/config/config_entries/entry/" + entry + "/reload", nullptr, nullptr);
    ctx.WaitFor(s.repairSettle);
    if (xiaomiSessionClosed(s, ctx)) {
      const base::Json empty = base::Json::Object();
      restarted = s.ha->REST(ctx, "POST", "/api/services/homeassistant/restart", &empty, nullptr).ok();
    }
  }
  cancel();
  s.log.Info("xiaomi home repair", {{"applied", std::to_string(applied.size())},
                                    {"failed", std::to_string(failed.size())},
                                    {"restarted", restarted ? "true" : "false"},
                                    {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("applied", applied);
    jw.Field("failed", failed);
    jw.Field("backup", backup);
    jw.Field("restarted", restarted);
    jw.EndObject();
  });
}

void xiaomiRepairAnalyze(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [on, settings] = aiOn(s, w, "organize");
  if (!on) return;
  ReviewBody body;
  // A body that cannot be read is treated as empty: no aliases from the person and the home's
  // language.
  if (!readBodyN(req, body, kBodyMax).ok()) body = ReviewBody{};
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kReviewLimit);
  const Aliases asked = readAliases(textPairs(body.Aliases));
  base::Result<RepairInput> in = xiaomiRepairInput(s, ctx, asked);
  if (!in.ok()) {
    cancel();
    return backendErr(w, in.error());
  }
  std::vector<RepairAction> plan = planXiaomiRepair(in->entities, in->created, in->references, in->aliases);
  std::map<std::string, const RepairEntity*> byID;
  // Pointers into in->entities stay valid because in lives until the handler returns.
  for (const RepairEntity& e : in->entities) byID.emplace(e.EntityID, &e);
  std::vector<ReviewRow> rows;
  for (const RepairAction& a : plan) {
    auto e = byID.find(a.EntityID);
    rows.push_back({a.EntityID, a.UniqueID, e != byID.end() ? e->second->DisabledBy : "", a.Action, a.Reason});
  }
  References missing;
  // Missing ids are those referenced by automations or scripts but absent from the registry list;
  // they are the only alias targets accepted later.
  for (const auto& kv : in->references)
    if (!byID.count(kv.first)) missing.insert(kv);
  base::JsonWriter doc;
  doc.BeginObject();
  doc.Field("entities", rows);
  doc.Field("missingButReferenced", missing);
  doc.EndObject();
  std::string text = doc.text();
  // Text longer than 61440 bytes is cut there, so the model may see a shortened document.
  if (text.size() > kReviewDocMax) text.resize(kReviewDocMax);

  ai::LlmRequest lr;
  lr.Feature = "organize";
  lr.User = callerName(req);
  lr.Messages = {ai::textMsg("system", kReviewSystem),
                 ai::textMsg("user", "Language: " + (body.Lang.empty() ? homeLang(s) : body.Lang) + "\n" + text)};
  // JSON output is requested unless the settings' capabilities say the model lacks it; unknown
  // capabilities count as having it.
  lr.JSON = !settings.Caps || settings.Caps->JSON;
  lr.MaxTokens = 900;
  base::Result<ai::LlmReply> reply = s.assistant().llm(ctx, lr, settings);
  cancel();
  if (!reply.ok()) return aiFail(w, reply.error());
  ModelAnswer answer;
  base::Result<base::Json> obj = ai::jsonObject(reply->Text);
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  // Non-strict decoding lets a reply with extra or unexpected fields still bind; an answer with no
  // JSON object, or one that fails to bind, gives 502.
  if (!obj.ok() || !d.Bind(*obj, answer).ok())
    return writeError(w, 502, "unreadable", "the model's answer could not be read; try again");

  // A model alias is kept only if its target is a missing referenced id, its source is a known
  // entity on the xiaomi_home platform, and the person has not already aliased that source.
  // Example: asked {a: x}, model {a: y, b: z}: a keeps x, and b → z is kept only if z is missing
  // and b is on that platform.
  Aliases merged = asked;
  std::map<std::string, std::string> accepted;
  for (const auto& kv : answer.Aliases) {
    auto e = byID.find(kv.first);
    if (!missing.count(kv.second) || e == byID.end() || e->second->Platform != "xiaomi_home" || merged.count(kv.first))
      continue;
    merged[kv.first] = kv.second;
    accepted[kv.first] = kv.second;
  }
  // The plan is rebuilt with the merged aliases, while the reply lists only the model's accepted
  // ones, so the client can show them and send them back with the person's own to apply.
  plan = planXiaomiRepair(in->entities, in->created, in->references, merged);
  const std::string& model = settings.Model;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("summary", answer.Summary);
    jw.Field("cautions", answer.Cautions);
    jw.Field("aliases", accepted);
    jw.Field("actions", plan);
    jw.Field("model", model);
    jw.EndObject();
  });
}

void diagnoseHandler(Server& s, base::ResponseWriter& w, base::Request& req) {
  static const re2::RE2 domainRE(R"(^[a-z0-9_]{1,64}$)");
  static const re2::RE2 entryRE(R"(^[A-Za-z0-9_-]{1,64}$)");
  const std::string domain = req.Query("domain"), entry = req.Query("entry");
  // At least one of domain and entry is needed and both may be given; domains allow lowercase
  // letters, digits and underscores, entry ids also uppercase letters and hyphens, each 1 to 64
  // characters.
  if ((domain.empty() && entry.empty()) || (!domain.empty() && !re2::RE2::FullMatch(domain, domainRE)) ||
      (!entry.empty() && !re2::RE2::FullMatch(entry, entryRE)))
    return writeError(w, 400, "bad_request", "give ?domain= or ?entry=");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kReportLimit);
  base::Result<base::Json> report = diagnoseIntegration(s, ctx, domain, entry);
  cancel();
  if (!report.ok()) return backendErr(w, report.error());
  writeJSON(w, 200, *report);
}

void brokenRefsHandler(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kReportLimit);
  base::Result<std::vector<RepairEntity>> registry = registryRaw(s, ctx);
  if (!registry.ok()) {
    cancel();
    return backendErr(w, registry.error());
  }
  base::Json broken = brokenReferences(s, ctx, *registry, "");
  cancel();
  base::Json out = base::Json::Object();
  out.Set("broken", std::move(broken));
  writeJSON(w, 200, out);
}

constexpr char kToolParams[] =
    R"j({"type":"object","properties":{"aliases":{"type":"object","description":"optional: current entity id → the old entity id to give it back"}},"required":[]})j";

base::Result<base::Json> planTool(Server& s, const base::Context& ctx, const base::Json& args) {
  TRY(RepairInput in, xiaomiRepairInput(s, ctx, aliasesArg(args)));
  std::vector<RepairAction> plan = planXiaomiRepair(in.entities, in.created, in.references, in.aliases);
  // Counted before the list is cut to 120, so toFix reflects the whole plan even when fewer
  // actions are returned.
  const std::size_t toFix = fixes(plan);
  if (plan.size() > kToolActions) plan.resize(kToolActions);
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Field("entries", in.entryIDs);
  jw.Field("toFix", toFix);
  jw.Field("actions", plan);
  jw.Field("referenced", in.references);
  jw.EndObject();
  // Written through JsonWriter and parsed back, so the tool returns the same field encoding the
  // HTTP route uses.
  return base::ParseJson(jw.text());
}

base::Result<base::Json> applyTool(Server& s, const base::Context& ctx, const AiCall& call, const base::Json& args) {
  const Aliases aliases = aliasesArg(args);
  TRY(RepairInput in, xiaomiRepairInput(s, ctx, aliases));
  const std::size_t n = fixes(planXiaomiRepair(in.entities, in.created, in.references, in.aliases));
  // Nothing is held when the plan has no changes, so no confirmation button appears.
  if (n == 0) return repairStatus("nothing to fix");
  const std::string text = ai::cutText("🔧 Xiaomi Home: " + std::to_string(n), 200);
  base::Json aliasJson = base::Json::Object();
  for (const auto& kv : aliases) aliasJson.Set(kv.first, kv.second);
  base::Json body = base::Json::Object();
  body.Set("aliases", std::move(aliasJson));
  Server* sp = &s;
  const auth::Principal who = call.principal;
  // Confirming runs the apply route as the same principal with the same aliases, so the change
  // passes through that route's own guard, backup and reload; a status of 300 or more becomes an
  // error carrying the trimmed body, and nothing can be undone.
  HeldRun run = [sp, who, body](const base::Context& c) -> base::Result<HeldUndo> {
    InnerReply r = inner(*sp, c, who, "POST", "/api/v1/repairs/xiaomi-home", {}, body);
    if (r.status >= 300) return base::Error(std::string(base::TrimSpace(r.body)));
    return HeldUndo();
  };
  // The held run sits in the pending store until the person confirms; the trail receives its id
  // and text so the client can show the button.
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  return repairStatus("waiting for the person to confirm (a button is shown)");
}

}  // namespace

void routeXiaomiRepair(Router& r, Server& s) {
  r.Handle("GET /api/v1/repairs/xiaomi-home", guardedRoute(s, auth::kScopeAdmin, xiaomiRepairPlan));
  r.Handle("POST /api/v1/repairs/xiaomi-home", guardedRoute(s, auth::kScopeAdmin, xiaomiRepairApply));
  r.Handle("POST /api/v1/repairs/xiaomi-home/analyze", guardedRoute(s, auth::kScopeAdmin, xiaomiRepairAnalyze));
  r.Handle("GET /api/v1/repairs/diagnose", guardedRoute(s, auth::kScopeAdmin, diagnoseHandler));
  r.Handle("GET /api/v1/repairs/broken-references", guardedRoute(s, auth::kScopeAdmin, brokenRefsHandler));
}

// The plan tool only reads; the apply tool is flagged true with "write" and acts only through the
// held confirmation above.
std::vector<AiTool> xiaomiRepairTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool(
      "xiaomi_home_repair_plan",
      "After a Xiaomi Home update, check for entities wrongly disabled or renamed (v0.5.0 unique-id migration). "
      "Returns a dry run: enable / rename / skip for every Xiaomi Home entity with its reason and evidence, and "
      "entity ids automations still use.",
      kToolParams, 2, false, "",
      [sp](const base::Context& ctx, const AiCall&, const base::Json& args) { return planTool(*sp, ctx, args); }));
  out.push_back(makeTool(
      "xiaomi_home_repair_apply",
      "Apply the Xiaomi Home repair (after showing the plan): backs up the entity registry, enables and renames "
      "through Home Assistant's API, reloads Xiaomi Home and restarts Home Assistant if its cloud session closed. "
      "The person confirms first.",
      kToolParams, 2, true, "write",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return applyTool(*sp, ctx, call, args);
      }));
  return out;
}

}  // namespace tarvel::api
