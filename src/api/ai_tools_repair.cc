// The assistant's first aid for a Home Assistant home: what needs fixing (find_problems),
// reloading an integration (fix_integration), hiding entities after confirmation
// (hide_entities) and walking a configuration flow (setup_integration), whose steps that
// ask for a password or token are left to the person. Everything goes through the hub's
// own integration and entity routes, in process, as the person who asked.
#include <algorithm>
#include <map>

#include "ai/repair.h"
#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/ai_repair.h"
#include "api/config_writes.h"
#include "api/held.h"
#include "api/server.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Status text returned as the tool's result once a change is parked for the person to confirm; the
// assistant relays it instead of claiming the change is done.
constexpr char kWaiting[] = "waiting for the person to confirm (a button is shown)";

// Builds a JSON array of the strings in their given order; an empty vector gives an empty array,
// never null, so each list key in the report is always an array.
base::Json textList(const std::vector<std::string>& items) {
  base::Json out = base::Json::Array();
  for (const std::string& s : items) out.Push(s);
  return out;
}

// An absent optional and an empty string count alike, so a registry field such as hidden_by or
// disabled_by counts as set only when it holds some text.
bool unset(const std::optional<std::string>& v) { return !v || v->empty(); }

// Copies one member of o, or JSON null when it is missing, so every reported item carries the same
// keys whether or not the route filled them.
base::Json copied(const base::Json& o, std::string_view key) {
  const base::Json* v = o.Find(key);
  return v != nullptr ? *v : base::Json();
}

// Builds the find_problems report from three sources: the hub's integrations route (failed entries
// and discovered flows), the store's devices (offline, factory-named, same-name groups) and
// registry entities whose state is unavailable. If the integrations call fails, failedIntegrations
// and discoveredDevices are left out of the reply rather than failing it; with no store the device
// and entity lists come back empty.
base::Json findProblems(Server& s, const base::Context& ctx, const AiCall& call) {
  base::Json out = base::Json::Object();
  if (base::Result<base::Json> got = innerJSON(call, ctx, "GET", "/api/v1/integrations"); got.ok()) {
    base::Json failed = base::Json::Array();
    if (const base::Json* entries = got->Find("entries"); entries != nullptr && entries->is_array())
      for (const base::Json& e : entries->items()) {
        if (!e.is_object()) continue;
        const base::Json* st = e.Find("state");
        const std::string state = st != nullptr && st->is_string() ? st->string_value() : "";
        const base::Json* disabled = e.Find("disabled");
        // An entry counts as failed only with a non-empty state other than "loaded" that is not
        // disabled: {state:"setup_error", disabled:false} is listed, the same with disabled:true
        // is skipped, and an entry with no state string is skipped too.
        if (state.empty() || state == "loaded" || (disabled != nullptr && disabled->is_bool() && disabled->bool_value()))
          continue;
        base::Json item = base::Json::Object();
        item.Set("entryId", copied(e, "entryId"));
        item.Set("title", copied(e, "title"));
        item.Set("state", state);
        item.Set("reason", copied(e, "reason"));
        failed.Push(std::move(item));
      }
    out.Set("failedIntegrations", std::move(failed));
    // Discovered flows go out exactly as the route returned them, so their flow ids can be handed
    // on to setup_integration.
    out.Set("discoveredDevices", copied(*got, "discovered"));
  }
  std::vector<model::Device> devices;
  // A failed store read leaves the device list empty instead of failing the whole report.
  if (s.store != nullptr)
    if (base::Result<std::vector<model::Device>> all = s.store->Devices("", ""); all.ok()) devices = std::move(*all);
  std::vector<std::string> offline, factory;
  std::map<std::string, std::vector<std::string>> byName;
  for (const model::Device& d : devices) {
    // Each device line is "id name", so the assistant gets the id to act on next to the name it
    // shows.
    const std::string line = d.ID + " " + d.Name;
    if (!d.Online) offline.push_back(line);
    if (ai::factoryName(d.Name)) factory.push_back(line);
    // Names are lower-cased as keys, so "Lamp" and "lamp" land in one group; within a group the
    // ids keep the store's device order.
    byName[base::ToLower(d.Name)].push_back(d.ID);
  }
  std::vector<std::vector<std::string>> groups;
  for (auto& [name, ids] : byName)
    if (ids.size() >= 2) groups.push_back(ids);
  // Groups are ordered by their first id: [b7, a1] and [a3, c2] come out as [a3, c2] then [b7,
  // a1]; the ids inside a group are not reordered.
  std::sort(groups.begin(), groups.end(),
            [](const std::vector<std::string>& a, const std::vector<std::string>& b) { return a[0] < b[0]; });
  base::Json same = base::Json::Array();
  for (const std::vector<std::string>& g : groups) same.Push(textList(g));
  std::vector<std::string> dead;
  if (s.store != nullptr)
    for (const ha::Entity& e : s.store->RegistryEntities()) {
      // Entities already hidden or disabled are not reported as dead.
      if (!unset(e.hidden_by) || !unset(e.disabled_by)) continue;
      std::optional<ha::State> st = s.store->StateOf(e.entity_id);
      // An entity with no known state, or with any state other than "unavailable", is not
      // reported.
      if (!st || st->state != "unavailable") continue;
      dead.push_back(e.entity_id + " " + entityLabel(s, e.entity_id, e.entity_id));
    }
  // Sorting before the cut keeps the same first 40 ids from call to call; only deadEntities is
  // capped, the device lists are not.
  std::sort(dead.begin(), dead.end());
  if (dead.size() > 40) dead.resize(40);
  out.Set("offlineDevices", textList(offline));
  out.Set("factoryNames", textList(factory));
  out.Set("sameName", std::move(same));
  out.Set("deadEntities", textList(dead));
  return out;
}

// Reloads one config entry through the hub's reload route with no confirmation step; the entry id
// goes in unchecked, an error from the route becomes the tool's error, and the reply body is
// discarded.
base::Result<base::Json> fixIntegration(const base::Context& ctx, const AiCall& call, const base::Json& args) {
  const std::string id = argStr(args, "entry_id");
  TRY(base::Json reply, innerJSON(call, ctx, "POST", "/api/v1/integrations/entries/{id}/reload", {{"id", id}},
                                  base::Json::Object()));
  (void)reply;
  // Records a done line "↻ id" in the call's trail.
  call.trail->add([&](ai::TrailLists& l) { l.done.push_back({"↻ " + id, "", ""}); });
  return repairStatus("reloaded; check again with find_problems in a moment");
}

// Request body {"hidden": true|false} for the entity route's PATCH.
base::Json hiddenBody(bool hidden) {
  base::Json b = base::Json::Object();
  b.Set("hidden", hidden);
  return b;
}

// Sets one entity's hidden flag through the hub's entity route acting as p, and turns the route's
// status and body into a Status through innerErr.
base::Status setHidden(Server& s, const base::Context& ctx, const auth::Principal& p, const std::string& id,
                       bool hidden) {
  InnerReply r = inner(s, ctx, p, "PATCH", "/api/v1/entities/{entity}", {{"entity", id}}, hiddenBody(hidden));
  return innerErr(r.status, r.body);
}

// Checks every id before anything is held: 1 to 60 ids, each in the registry and not hidden yet;
// the first bad id fails the whole call, so nothing is queued for only some of them.
base::Result<base::Json> hideEntities(Server& s, const AiCall& call, const base::Json& args) {
  const std::vector<std::string> ids = argList(args, "entity_ids");
  if (ids.empty() || ids.size() > 60) return base::Error("give 1 to 60 entity ids");
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    std::optional<ha::Entity> e = s.store != nullptr ? s.store->EntityReg(id) : std::nullopt;
    if (!e) return base::Error(id + " has no settings in Home Assistant (not in its entity registry)");
    if (!unset(e->hidden_by)) return base::Error(id + " is hidden already");
    names.push_back(entityLabel(s, id, id));
  }
  // The confirmation text joins the friendly names with the person's list separator and is cut to
  // 400 characters.
  std::string text = "🙈 ";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? listSeparator(call.lang) : "") + names[i];
  text = ai::cutText(text, 400);
  // The run executes later, when the person confirms, so it holds the server pointer and copies of
  // the principal and ids rather than references into this call.
  Server* sp = &s;
  const auth::Principal p = call.principal;
  // On confirm, hides the ids in order; if id i fails, ids 0 to i-1 are shown again and that error
  // is returned. On success the undo it returns shows every id again.
  HeldRun run = [sp, p, ids](const base::Context& c) -> base::Result<HeldUndo> {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (base::Status st = setHidden(*sp, c, p, ids[i], true); !st.ok()) {
        // The entity route shows again only what the home knows to be hidden: reload it
        // first, so the ids hidden so far are taken back, and after, so it is current.
        if (i > 0) registryDone(*sp, c);
        for (std::size_t j = 0; j < i; ++j)
          if (!setHidden(*sp, c, p, ids[j], false).ok()) break;
        if (i > 0) registryDone(*sp, c);
        return st.error();
      }
    }
    registryDone(*sp, c);
    return HeldUndo([sp, p, ids](const base::Context& c2) -> base::Status {
      base::Status failed;
      for (const std::string& id : ids)
        if (failed = setHidden(*sp, c2, p, id, false); !failed.ok()) break;
      registryDone(*sp, c2);
      return failed;
    });
  };
  // Parks the run as pending under the caller as owner; the returned id goes to the trail's
  // pending list with the text, which is what the confirm button is tied to.
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(p), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  return repairStatus(kWaiting);
}

// Whether values names a secret field of step, at the top or inside a section's values.
bool asksSecret(const base::Json& step, const base::Json& values) {
  // Only one level of nesting is searched: values {"auth": {"password": "x"}} returns true when
  // password is a secret field of step, but a key two objects deep is not checked.
  const std::vector<std::string> secrets = ai::secretFields(step);
  auto secret = [&secrets](const std::string& k) { return std::find(secrets.begin(), secrets.end(), k) != secrets.end(); };
  for (const base::JsonMember& m : values.members()) {
    if (secret(m.key)) return true;
    if (m.value.is_object())
      for (const base::JsonMember& inner : m.value.members())
        if (secret(inner.key)) return true;
  }
  return false;
}

// With flow_id, fetches the current step and, if values are given, posts them unless one names a
// secret field; the reply becomes the new step. Without flow_id, starts a new flow for domain.
// When both are given, flow_id wins and domain is ignored.
base::Result<base::Json> setupIntegration(const base::Context& ctx, const AiCall& call, const base::Json& args) {
  const std::string flow = argStr(args, "flow_id");
  const std::string domain = argStr(args, "domain");
  const base::Json* values = args.Find("values");
  // Values that are not an object are dropped, so a flow_id with such values just returns the
  // current step unchanged.
  if (values != nullptr && !values->is_object()) values = nullptr;
  base::Json step;
  if (!flow.empty()) {
    TRY(step, innerJSON(call, ctx, "GET", "/api/v1/integrations/flows/{id}", {{"id", flow}}));
    if (values != nullptr) {
      // The check uses the step fetched just now, i.e. the step these values answer; when it
      // trips, nothing is posted and the flow stays where it was.
      if (asksSecret(step, *values)) {
        base::Json out = base::Json::Object();
        out.Set("secret_needed", true);
        out.Set("message",
                "This step asks for a password or token: the person enters it in Tarvel's Integrations page, not in "
                "the chat.");
        return out;
      }
      base::Json body = base::Json::Object();
      body.Set("data", *values);
      TRY(step, innerJSON(call, ctx, "POST", "/api/v1/integrations/flows/{id}", {{"id", flow}}, body));
    }
  } else {
    if (domain.empty()) return base::Error("give flow_id or domain");
    base::Json body = base::Json::Object();
    body.Set("domain", domain);
    TRY(step, innerJSON(call, ctx, "POST", "/api/v1/integrations/flows", {}, body));
  }
  // Whatever step comes back, one that asks for a secret is flagged so the assistant hands over to
  // the person; the flow itself is left open.
  if (step.is_object() && !ai::secretFields(step).empty()) {
    step.Set("secret_needed", true);
    step.Set("message",
             "This step asks for a password or token: the person finishes it in Tarvel's Integrations page (the flow "
             "stays open there).");
  }
  // A create_entry step means the integration was added; the trail records "＋ title".
  if (step.is_object() && step["type"].is_string() && step["type"].string_value() == "create_entry") {
    const std::string text = "＋ " + base::FormatV(step["title"]);
    call.trail->add([&](ai::TrailLists& l) { l.done.push_back({text, "", ""}); });
  }
  return step;
}

}  // namespace

// Builds the four repair tools; each handler keeps the raw server pointer, so the Server must
// outlive the returned tools.
std::vector<AiTool> repairTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool(
      "find_problems",
      "Look for what needs fixing in the home: integrations that failed to load, devices offline, devices with "
      "factory names (\"lumi.sensor_ht.v1\"), devices sharing a name, and entities that are dead (unavailable) — "
      "with ids to fix them with fix_integration, hide_entities and organize_home (rename_device).",
      R"j({"type":"object","properties":{},"required":[]})j", 2, false, "",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json&) -> base::Result<base::Json> {
        // find_problems takes no arguments and ignores whatever is passed.
        return findProblems(*sp, ctx, call);
      }));
  out.push_back(makeTool(
      "fix_integration",
      "Reload an integration that failed or stopped working (entryId from find_problems or list_integrations). "
      "Safe; nothing to confirm.",
      R"j({"type":"object","properties":{"entry_id":{"type":"string","description":"integration entry id"}},)j"
      R"j("required":["entry_id"]})j",
      2, true, "", fixIntegration));
  out.push_back(makeTool(
      "hide_entities",
      "Hide duplicate, dead or useless entities (ids from find_problems or find_entities) so they leave the app and "
      "dashboards; automations keep working. The person confirms and can undo it.",
      R"j({"type":"object","properties":{"entity_ids":{"type":"array","items":{"type":"string"},)j"
      R"j("description":"entity ids"}},"required":["entity_ids"]})j",
      2, true, "write",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return hideEntities(*sp, call, args); }));
  out.push_back(makeTool(
      "setup_integration",
      "Add a device or service to Home Assistant step by step. Start with flow_id of a discovered device "
      "(find_problems → discoveredDevices) or a domain (search_integration_catalog); each answer shows the next "
      "step's fields; send values for them with the same flow_id. When it says secret_needed, the person must "
      "finish that step in the app themselves (passwords and tokens never go through AI). After it is added, offer "
      "to put the new devices in rooms with good names (organize_home).",
      R"j({"type":"object","properties":{"flow_id":{"type":"string","description":"flow to continue"},)j"
      R"j("domain":{"type":"string","description":"or: integration to start"},)j"
      R"j("values":{"type":"object","description":"answers for the current step's fields"}},"required":[]})j",
      2, true, "", setupIntegration));
  return out;
}

}  // namespace tarvel::api
