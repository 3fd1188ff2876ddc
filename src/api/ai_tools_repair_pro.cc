// The assistant's integration diagnosis and repair: the diagnosis report, automations
// and scripts that refer to missing entities, Home Assistant's configuration check, and
// the confirm-first changes (enabling or disabling entities, new entity ids, rewritten
// references, a restart). These talk to Home Assistant directly through its client.
#include <algorithm>
#include <map>
#include <set>

#include <re2/re2.h>

#include "ai/repair.h"
#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/ai_repair.h"
#include "api/config_writes.h"
#include "api/haadmin.h"
#include "api/held.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Time limit passed to every haCommand call in this file.
constexpr auto kCommandLimit = std::chrono::seconds(30);
constexpr char kWaiting[] = "waiting for the person to confirm (a button is shown)";

// Starts a command object {"type": type}; callers add the command's own fields before sending it.
base::Json command(std::string_view type) {
  base::Json c = base::Json::Object();
  c.Set("type", type);
  return c;
}

// A string's text, or "" for anything else including null, so missing fields compare as empty.
std::string textOf(const base::Json& v) { return v.is_string() ? v.string_value() : ""; }

}  // namespace

// A number as it is, an RFC 3339 text as Unix seconds, anything else 0.
double num64(const base::Json& v) {
  if (v.is_number()) return v.Double().value_or(0);
  if (v.is_string())
    if (base::Result<base::Time> t = base::ParseRFC3339(v.string_value()); t.ok())
      return static_cast<double>(t->sec) + t->nsec / 1e9;
  // Unparseable text and every other type give 0, which diagnoseIntegration treats as having no
  // timestamp.
  return 0;
}

// Hand-read rather than bound: a null reads as "" and other members are ignored.
std::optional<RepairEntity> readRepairEntity(const base::Json& o) {
  if (!o.is_object()) return std::nullopt;
  RepairEntity e;
  bool ok = true;
  // A missing or null key leaves the field at its default; only a present value of the wrong type
  // marks the entity unreadable.
  auto text = [&](std::string_view key, std::string& out) {
    const base::Json* v = o.Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) ok = false;
    else out = v->string_value();
  };
  auto number = [&](std::string_view key, double& out) {
    const base::Json* v = o.Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_number()) ok = false;
    else out = v->Double().value_or(0);
  };
  text("entity_id", e.EntityID);
  text("unique_id", e.UniqueID);
  text("platform", e.Platform);
  text("config_entry_id", e.ConfigEntryID);
  text("device_id", e.DeviceID);
  text("disabled_by", e.DisabledBy);
  number("created_at", e.CreatedAt);
  number("modified_at", e.ModifiedAt);
  // One wrongly typed field, e.g. "entity_id": 5, rejects the whole entity; registryRaw then
  // leaves it out of the list.
  if (!ok) return std::nullopt;
  return e;
}

namespace {

// No separator goes before the first part; an empty list gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Accepts a lower-case domain, one dot and 1 to 200 of [a-z0-9_]: "light.kitchen_2" passes,
// "Light.x", "light." and "light.a.b" fail.
bool entityID(std::string_view id) {
  static const re2::RE2 re(R"(^[a-z_]+\.[a-z0-9_]{1,200}$)");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

// The part before the first dot; an id with no dot comes back whole, since substr runs to the end
// when find gives npos.
std::string domainOf(std::string_view id) { return std::string(id.substr(0, id.find('.'))); }

void addPending(const AiCall& call, const std::string& id, const std::string& text) {
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
}

// One configuration that refers to the ids to replace.
struct Change {
  // kind is "automation" or "script" and id the configuration's own id, as haConfig takes them;
  // before is the configuration as read and after the one with ids replaced, so undo and roll-back
  // write before back.
  std::string kind, id, name;
  base::Json before, after;
};

// The script configurations: object id, display name and configuration, in entity-id
// order; scripts whose configuration cannot be read are passed over.
struct Script {
  std::string id, name;
  base::Json config;
};
// A null store gives no scripts; substr(7) drops the "script." prefix to get the object id that
// haConfig reads.
std::vector<Script> scripts(Server& s, const base::Context& ctx) {
  std::vector<Script> out;
  if (s.store == nullptr) return out;
  for (const ha::State& st : s.store->StatesWithPrefix({"script."})) {
    const std::string id = st.entity_id.substr(7);
    base::Json config;
    if (!haConfig(s, ctx, "GET", "script", id, nullptr, &config).ok()) continue;
    out.push_back({id, entityLabel(s, st.entity_id, id), std::move(config)});
  }
  return out;
}

// Sends one config/entity_registry/update that sets a single key on one entity; the reply body is
// dropped and only a failure is passed on.
base::Status updateEntity(Server& s, const base::Context& ctx, const std::string& id, std::string_view key,
                          base::Json value) {
  base::Json c = command("config/entity_registry/update");
  c.Set("entity_id", id);
  c.Set(key, std::move(value));
  base::Result<base::Json> got = haCommand(s, ctx, std::move(c), kCommandLimit);
  if (!got.ok()) return got.error();
  return base::Ok();
}

// An empty disabled_by means enabled and is sent as JSON null; any other text goes back unchanged,
// so undo restores each entity's own previous value.
base::Json disabledValue(const std::string& by) { return by.empty() ? base::Json() : base::Json(by); }

// --- the tools -----------------------------------------------------------------------

base::Result<base::Json> diagnoseTool(Server& s, const base::Context& ctx, const base::Json& args) {
  // At least one of domain and entry_id is required; when both are given, entry_id narrows the
  // domain's entries.
  const std::string domain = argStr(args, "domain");
  const std::string entry = argStr(args, "entry_id");
  if (domain.empty() && entry.empty()) return base::Error("give a domain or an entry_id (list_integrations shows them)");
  return diagnoseIntegration(s, ctx, domain, entry);
}

// Runs Home Assistant's configuration check with an empty POST body and returns its answer
// unchanged; restartHA reads "result" and "errors" from it.
base::Result<base::Json> checkConfig(Server& s, const base::Context& ctx) {
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  const base::Json empty = base::Json::Object();
  base::Json out;
  RETURN_IF_ERROR(s.ha->REST(ctx, "POST", "/api/config/core/check_config", &empty, &out));
  return out;
}

// enabled is true only for a JSON true; a missing or non-boolean value means disable. Each id's
// current disabled_by is read before holding, so undo can restore it per id.
base::Result<base::Json> setEnabled(Server& s, const base::Context& ctx, const AiCall& call, const base::Json& args) {
  const std::vector<std::string> ids = argList(args, "entity_ids");
  const base::Json* on = args.Find("enabled");
  const bool enabled = on != nullptr && on->is_bool() && on->bool_value();
  if (ids.empty() || ids.size() > 200) return base::Error("give 1 to 200 entity ids");
  TRY(std::vector<RepairEntity> registry, registryRaw(s, ctx));
  std::map<std::string, std::string> was;
  // emplace keeps the first record if the registry lists an id twice.
  for (const RepairEntity& e : registry) was.emplace(e.EntityID, e.DisabledBy);
  std::vector<std::string> before;
  for (const std::string& id : ids) {
    auto it = was.find(id);
    if (it == was.end()) return base::Error(id + " is not in Home Assistant's entity registry");
    before.push_back(it->second);
  }
  const std::string text = ai::cutText((enabled ? "✅ enable" : "⛔ disable") + std::string(" ") +
                                           std::to_string(ids.size()) + ": " + joined(ids, listSeparator(call.lang)),
                                       400);
  Server* sp = &s;
  HeldRun run = [sp, ids, before, enabled](const base::Context& c) -> base::Result<HeldUndo> {
    // Enabling sends null; disabling marks the entities as disabled by "user".
    const base::Json to = enabled ? base::Json() : base::Json("user");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (base::Status st = updateEntity(*sp, c, ids[i], "disabled_by", to); !st.ok()) {
        // Take back the ids already changed, so the person sees all or none changed.
        for (std::size_t j = 0; j < i; ++j) (void)updateEntity(*sp, c, ids[j], "disabled_by", disabledValue(before[j]));
        return st.error();
      }
    }
    // Only the success path refreshes the registry here.
    registryDone(*sp, c);
    return HeldUndo([sp, ids, before](const base::Context& c2) -> base::Status {
      base::Status failed;
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (failed = updateEntity(*sp, c2, ids[i], "disabled_by", disabledValue(before[i])); !failed.ok()) break;
      registryDone(*sp, c2);
      return failed;
    });
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  addPending(call, id, text);
  return repairStatus(
      "waiting for the person to confirm (a button is shown); Home Assistant reloads the integration by itself about "
      "30 s after enabling");
}

// The renames in an order that never meets an id still in use: a pair runs once no
// other pending pair still holds its new id; a cycle goes through a temporary id.
std::vector<std::pair<std::string, std::string>> renameSteps(const std::map<std::string, std::string>& pairs,
                                                             const std::set<std::string>& taken) {
  // Worked example: {a→b, b→c} gives b→c then a→b, since c is no pending source. The swap {a→b,
  // b→a} has no free pair, so it becomes a→a_renaming, b→a, a_renaming→b.
  std::map<std::string, std::string> left;
  // Holds every registry id plus every source and target, so a temporary id never clashes with
  // one.
  std::set<std::string> named = taken;  // every id the temporary one must differ from
  for (const auto& [from, to] : pairs) {
    named.insert(from);
    named.insert(to);
    // A pair that renames an id to itself needs no step and is dropped.
    if (from != to) left.emplace(from, to);
  }
  std::vector<std::pair<std::string, std::string>> steps;
  std::vector<std::pair<std::string, std::string>> finish;  // temporary id to final id
  while (!left.empty()) {
    bool moved = false;
    for (auto it = left.begin(); it != left.end();) {
      // A pair may run once its target is no longer the source of a pending pair.
      if (left.count(it->second) == 0) {
        steps.emplace_back(it->first, it->second);
        it = left.erase(it);
        moved = true;
      } else {
        ++it;
      }
    }
    // Any progress can free further targets, so the scan starts over before a cycle is assumed.
    if (moved) continue;
    // Every pair left is on a cycle: park the first one.
    auto it = left.begin();
    std::string temp = it->first + "_renaming";
    // The suffix goes on the full id, so the domain is kept: "light.a_renaming" if free, else
    // "light.a_renaming_2", "_3", and so on.
    for (int n = 2; named.count(temp); ++n)
      temp = it->first + "_renaming_" + std::to_string(n);
    steps.emplace_back(it->first, temp);
    finish.emplace_back(temp, it->second);
    named.insert(temp);
    left.erase(it);
  }
  // Parked ids move to their final ids last, after every other rename has freed their targets.
  for (auto& f : finish) steps.push_back(std::move(f));
  return steps;
}

// A rename is an entity registry update with new_entity_id set.
base::Status renameOne(Server& s, const base::Context& ctx, const std::string& from, const std::string& to) {
  return updateEntity(s, ctx, from, "new_entity_id", base::Json(to));
}

// Takes back the first n steps, the last one first.
base::Status renameBack(Server& s, const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& steps,
                        std::size_t n, bool stopAtFailure) {
  // Each step is undone by renaming its new id back to the old one; n=3 undoes steps 2, 1, 0. The
  // first failure is kept; with stopAtFailure false the remaining steps are still tried, as the
  // run's roll-back wants, while undo stops there.
  base::Status failed;
  for (std::size_t i = n; i-- > 0;) {
    base::Status st = renameOne(s, ctx, steps[i].second, steps[i].first);
    if (!st.ok() && failed.ok()) failed = st;
    if (!st.ok() && stopAtFailure) break;
  }
  return failed;
}

base::Result<base::Json> renameEntities(Server& s, const base::Context& ctx, const AiCall& call,
                                        const base::Json& args) {
  // Values that are not strings are dropped without an error; a key repeated in the object keeps
  // its last value.
  std::map<std::string, std::string> pairs;
  if (const base::Json* r = args.Find("renames"); r != nullptr && r->is_object())
    for (const base::JsonMember& m : r->members())
      if (m.value.is_string()) pairs[m.key] = m.value.string_value();
  if (pairs.empty() || pairs.size() > 100) return base::Error("give 1 to 100 renames");
  TRY(std::vector<RepairEntity> registry, registryRaw(s, ctx));
  std::set<std::string> known;
  for (const RepairEntity& e : registry) known.insert(e.EntityID);
  std::set<std::string> newIDs;
  for (const auto& [from, to] : pairs) {
    if (!known.count(from)) return base::Error(from + " is not in the entity registry");
    if (!entityID(to) || domainOf(to) != domainOf(from))
      return base::Error(to + " is not an entity id of the same kind as " + from);
    // A target already in the registry is refused unless it is itself renamed away in this call:
    // {a→b, b→c} passes with b known. Two renames to one target fail on newIDs.
    if ((known.count(to) && !pairs.count(to)) || newIDs.count(to)) return base::Error(to + " is already in use");
    newIDs.insert(to);
  }
  std::vector<std::string> items;
  for (const auto& [from, to] : pairs) items.push_back(from + " → " + to);
  const std::string text = ai::cutText("✏️ " + joined(items, "; "), 400);
  // Steps are planned now against the registry read at this moment and run as planned when the
  // person confirms.
  const std::vector<std::pair<std::string, std::string>> steps = renameSteps(pairs, known);
  Server* sp = &s;
  HeldRun run = [sp, steps](const base::Context& c) -> base::Result<HeldUndo> {
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (base::Status st = renameOne(*sp, c, steps[i].first, steps[i].second); !st.ok()) {
        (void)renameBack(*sp, c, steps, i, false);
        return st.error();
      }
    registryDone(*sp, c);
    return HeldUndo([sp, steps](const base::Context& c2) -> base::Status {
      base::Status st = renameBack(*sp, c2, steps, steps.size(), true);
      registryDone(*sp, c2);
      return st;
    });
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  addPending(call, id, text);
  return repairStatus(kWaiting);
}

// Writes the after or before configuration of each change in order and stops at the first failure;
// *done then counts the changes written, e.g. 2 when the third write fails.
base::Status writeConfigs(Server& s, const base::Context& ctx, const std::vector<Change>& changes, bool after,
                          std::size_t* done) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (base::Status st = haConfig(s, ctx, "POST", c.kind, c.id, after ? &c.after : &c.before, nullptr); !st.ok()) {
      if (done != nullptr) *done = i;
      return st;
    }
  }
  if (done != nullptr) *done = changes.size();
  return base::Ok();
}

base::Result<base::Json> fixReferences(Server& s, const base::Context& ctx, const AiCall& call,
                                       const base::Json& args) {
  // Both key and value must be valid entity ids; invalid pairs are dropped, so an input with only
  // invalid pairs gets the 1-to-100 error.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (const base::Json* r = args.Find("replacements"); r != nullptr && r->is_object())
    for (const base::JsonMember& m : r->members())
      if (m.value.is_string() && entityID(m.key) && entityID(m.value.string_value()))
        pairs.emplace_back(m.key, m.value.string_value());
  if (pairs.empty() || pairs.size() > 100) return base::Error("give 1 to 100 replacements of entity ids");
  std::vector<Change> changes;
  // Without a configuration map, no automations are examined; scripts still are.
  if (std::shared_ptr<const editor::ConfigMap> autos = automationConfigs(s, ctx))
    for (const auto& [id, config] : *autos) {
      // replaceRefs returns the rewritten configuration and how many refs it replaced;
      // configurations with none are left out of the change.
      auto [after, n] = ai::replaceRefs(config, pairs);
      if (n == 0) continue;
      changes.push_back({"automation", id, textOf(config["alias"]), config, std::move(after)});
    }
  for (Script& sc : scripts(s, ctx)) {
    auto [after, n] = ai::replaceRefs(sc.config, pairs);
    if (n == 0) continue;
    // The scripts vector is a temporary, so its configuration is moved into before.
    changes.push_back({"script", sc.id, sc.name, std::move(sc.config), std::move(after)});
  }
  // Nothing is held when no configuration refers to the ids.
  if (changes.empty()) return repairStatus("no automation or script refers to those entity ids");
  std::vector<std::string> names;
  for (const Change& c : changes) names.push_back(c.name.empty() ? c.id : c.name);
  const std::string text =
      ai::cutText("🔗 " + std::to_string(changes.size()) + ": " + joined(names, listSeparator(call.lang)), 400);
  Server* sp = &s;
  HeldRun run = [sp, changes](const base::Context& c) -> base::Result<HeldUndo> {
    std::size_t done = 0;
    if (base::Status st = writeConfigs(*sp, c, changes, true, &done); !st.ok()) {
      // Writes back the before configuration of the changes already written, ignoring failures of
      // that write-back.
      std::vector<Change> back(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(done));
      for (const Change& b : back) (void)haConfig(*sp, c, "POST", b.kind, b.id, &b.before, nullptr);
      // forgetAutomationConfigs runs after every write path, failure, success and undo alike.
      forgetAutomationConfigs();
      return st.error();
    }
    forgetAutomationConfigs();
    return HeldUndo([sp, changes](const base::Context& c2) -> base::Status {
      // Undo writes every before configuration and stops at the first one that fails.
      base::Status st = writeConfigs(*sp, c2, changes, false, nullptr);
      forgetAutomationConfigs();
      return st;
    });
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  addPending(call, id, text);
  base::Json out = repairStatus(kWaiting);
  // The reply also tells how many configurations would change.
  out.Set("changes", static_cast<std::int64_t>(changes.size()));
  return out;
}

base::Result<base::Json> restartHA(Server& s, const AiCall& call, const base::Json& args) {
  std::string reason = argStr(args, "reason");
  // The reason is optional; the confirmation text is cut to 200 characters.
  const std::string text = ai::cutText("🔄 Home Assistant: " + (reason.empty() ? std::string("restart") : reason), 200);
  Server* sp = &s;
  HeldRun run = [sp](const base::Context& c) -> base::Result<HeldUndo> {
    // Fails closed: without an answer of the check nothing restarts.
    TRY(base::Json check, checkConfig(*sp, c));
    // Only a result of "invalid" stops the restart; any other result goes ahead.
    if (textOf(check["result"]) == "invalid")
      return base::Error("the configuration has errors, not restarting: " + base::FormatV(check["errors"]));
    const base::Json empty = base::Json::Object();
    // checkConfig already failed when there is no client, so ha is non-null here.
    RETURN_IF_ERROR(sp->ha->REST(c, "POST", "/api/services/homeassistant/restart", &empty, nullptr));
    sp->log.Info("home assistant restarted by AI", {});
    // An empty undo: a restart cannot be taken back.
    return HeldUndo();
  };
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  addPending(call, id, text);
  return repairStatus(
      "waiting for the person to confirm (a button is shown); after it comes back (about a minute), diagnose again");
}

}  // namespace

// The friendly_name attribute when it is a non-empty string; otherwise, or with no store or no
// known state, the fallback.
std::string entityLabel(Server& s, const std::string& entityID, const std::string& fallback) {
  if (s.store != nullptr)
    if (std::optional<ha::State> st = s.store->StateOf(entityID))
      if (const base::Json* f = st->attributes.Find("friendly_name");
          f != nullptr && f->is_string() && !f->string_value().empty())
        return f->string_value();
  return fallback;
}

// Wraps a status text as {"status": text}.
base::Json repairStatus(std::string_view text) {
  base::Json o = base::Json::Object();
  o.Set("status", text);
  return o;
}

// Lists Home Assistant's entity registry; a reply that is not an array is an error, and entries
// readRepairEntity cannot read are dropped.
base::Result<std::vector<RepairEntity>> registryRaw(Server& s, const base::Context& ctx) {
  TRY(base::Json list, haCommand(s, ctx, command("config/entity_registry/list"), kCommandLimit));
  std::vector<RepairEntity> out;
  if (!list.is_array()) return base::Error("the entity registry is not a list");
  for (const base::Json& o : list.items())
    if (std::optional<RepairEntity> e = readRepairEntity(o)) out.push_back(std::move(*e));
  return out;
}

base::Json brokenReferences(Server& s, const base::Context& ctx, const std::vector<RepairEntity>& registry,
                            const std::string& domain) {
  // Ids count as existing when they are in the registry or have a state in the store; only the
  // registry entities are offered as replacements.
  std::set<std::string> known;
  std::vector<ai::KnownEntity> candidates;
  std::map<std::string, std::string> platform;
  for (const RepairEntity& e : registry) {
    known.insert(e.EntityID);
    candidates.push_back({e.EntityID, entityLabel(s, e.EntityID, e.EntityID), e.Platform, e.DeviceID});
    platform[e.EntityID] = e.Platform;
  }
  if (s.store != nullptr)
    for (const ha::State& st : s.store->StatesWithPrefix({""})) known.insert(st.entity_id);
  std::vector<base::Json> found;
  auto examine = [&](const std::string& kind, const std::string& id, const std::string& name, const base::Json& config) {
    for (const std::string& ref : ai::configRefs(config)) {
      if (known.count(ref)) continue;
      ai::Suggestion sug = ai::suggestReplacement(ref, candidates);
      // With a domain, a missing ref is dropped only when its suggestion belongs to another
      // platform; a ref with no suggestion is kept.
      if (!domain.empty() && !sug.id.empty() && platform[sug.id] != domain) continue;
      base::Json b = base::Json::Object();
      b.Set("kind", kind);
      b.Set("id", id);
      b.Set("name", name);
      b.Set("missing", ref);
      if (!sug.id.empty()) {
        b.Set("suggestion", sug.id);
        b.Set("why", sug.why);
      }
      found.push_back(std::move(b));
    }
  };
  if (std::shared_ptr<const editor::ConfigMap> autos = automationConfigs(s, ctx))
    for (const auto& [id, config] : *autos) examine("automation", id, textOf(config["alias"]), config);
  for (const Script& sc : scripts(s, ctx)) examine("script", sc.id, sc.name, sc.config);
  // Ordered by name then missing id, as one concatenated text; stable, so equal keys keep
  // automations before scripts.
  std::stable_sort(found.begin(), found.end(), [](const base::Json& a, const base::Json& b) {
    return a["name"].string_value() + a["missing"].string_value() < b["name"].string_value() + b["missing"].string_value();
  });
  // The cap of 80 is applied after sorting.
  if (found.size() > 80) found.resize(80);
  base::Json out = base::Json::Array();
  for (base::Json& b : found) out.Push(std::move(b));
  return out;
}

// Reads the domain's config entries (narrowed to entryID if given), then the manifest, the entity
// registry, the system log and repair issues, and combines them with broken references and known
// issues into one report; only the entries read and the registry read are required, the rest fall
// back to null.
base::Result<base::Json> diagnoseIntegration(Server& s, const base::Context& ctx, const std::string& domainIn,
                                             const std::string& entryID) {
  std::string domain = domainIn;
  base::Json get = command("config_entries/get");
  if (!domain.empty()) get.Set("domain", domain);
  TRY(base::Json all, haCommand(s, ctx, std::move(get), kCommandLimit));
  std::vector<base::Json> kept;
  if (all.is_array())
    for (const base::Json& e : all.items())
      if (e.is_object() && (entryID.empty() || textOf(e["entry_id"]) == entryID)) kept.push_back(e);
  // Given only an entry id, the domain comes from the first matching entry and is then used for
  // the manifest, logs, issues and reference filter.
  if (!entryID.empty() && domain.empty() && !kept.empty()) domain = textOf(kept[0]["domain"]);
  if (kept.empty()) {
    base::Json out = base::Json::Object();
    out.Set("found", false);
    out.Set("note", "no such integration is set up");
    return out;
  }
  std::map<std::string, double> created;
  std::vector<std::string> states;
  base::Json entries = base::Json::Array();
  for (const base::Json& e : kept) {
    const std::string id = textOf(e["entry_id"]);
    // Each entry's creation time, which the registry loop uses to tell restored entities.
    created[id] = num64(e["created_at"]);
    states.push_back(textOf(e["state"]));
    base::Json o = base::Json::Object();
    // Fields the entry lacks become null.
    for (auto [to, from] : std::vector<std::pair<const char*, const char*>>{{"entryId", "entry_id"},
                                                                          {"title", "title"},
                                                                          {"state", "state"},
                                                                          {"reason", "reason"},
                                                                          {"disabledBy", "disabled_by"},
                                                                          {"source", "source"},
                                                                          {"created", "created_at"},
                                                                          {"modified", "modified_at"}}) {
      const base::Json* v = e.Find(from);
      o.Set(to, v != nullptr ? *v : base::Json());
    }
    entries.Push(std::move(o));
  }
  base::Json manifest = base::Json::Object();
  {
    base::Json c = command("manifest/get");
    c.Set("integration", domain);
    base::Json m;
    // A failed manifest read leaves version, builtIn and documentation all null.
    if (base::Result<base::Json> got = haCommand(s, ctx, std::move(c), kCommandLimit); got.ok()) m = *got;
    for (auto [to, from] : std::vector<std::pair<const char*, const char*>>{
             {"version", "version"}, {"builtIn", "is_built_in"}, {"documentation", "documentation"}}) {
      const base::Json* v = m.is_object() ? m.Find(from) : nullptr;
      manifest.Set(to, v != nullptr ? *v : base::Json());
    }
  }
  TRY(std::vector<RepairEntity> registry, registryRaw(s, ctx));
  std::set<std::string> disabledDevices;
  if (s.store != nullptr)
    for (const ha::Device& d : s.store->HADevices())
      if (d.disabled_by && !d.disabled_by->empty()) disabledDevices.insert(d.id);
  ai::IssueCounts n;
  std::map<std::string, std::int64_t> byStatus;
  base::Json problems = base::Json::Array();
  for (const RepairEntity& e : registry) {
    auto entry = created.find(e.ConfigEntryID);
    // Only entities of the kept entries are counted.
    if (entry == created.end()) continue;
    std::string state;
    if (s.store != nullptr)
      if (std::optional<ha::State> st = s.store->StateOf(e.EntityID)) state = st->state;
    std::string status = "enabled";
    bool restored = false;
    if (!e.DisabledBy.empty()) {
      status = "disabled_by_" + e.DisabledBy;
      if (e.DisabledBy == "user") {
        n.userDisabled++;
        // Restored means user-disabled and created over 60 s before its entry: entry 10000 and
        // entity 9000 is restored; entity 9950 is not, since 9950 < 9940 is false. Both times must
        // be known, i.e. above 0.
        restored = e.CreatedAt > 0 && entry->second > 0 && e.CreatedAt < entry->second - 60;
        if (restored) n.restored++;
      }
    } else if (state == "unavailable") {
      status = "unavailable";
      n.unavailable++;
    } else if (state == "unknown") {
      status = "unknown";
    }
    n.total++;
    byStatus[status]++;
    // The list stops at 60 problems, but the counts cover every entity.
    if (status != "enabled" && problems.size() < 60) {
      base::Json p = base::Json::Object();
      p.Set("entityId", e.EntityID);
      p.Set("uniqueId", e.UniqueID);
      p.Set("status", status);
      p.Set("deviceDisabled", disabledDevices.count(e.DeviceID) > 0);
      p.Set("restoredFromBeforeReAdd", restored);
      problems.Push(std::move(p));
    }
  }
  base::Json entities = base::Json::Object();
  entities.Set("total", static_cast<std::int64_t>(n.total));
  base::Json counts = base::Json::Object();
  for (const auto& [k, v] : byStatus) counts.Set(k, v);
  entities.Set("byStatus", std::move(counts));

  std::vector<std::string> lines;
  if (base::Result<base::Json> log = haCommand(s, ctx, command("system_log/list"), kCommandLimit);
      log.ok() && log->is_array())
    for (const base::Json& r : log->items()) {
      if (lines.size() >= 25) break;
      // A log record is kept if its JSON text contains the domain anywhere; only the first 25
      // matches are read.
      if (base::ToJson(r).value_or("").find(domain) == std::string::npos) continue;
      const base::Json& msg = r["message"];
      // Only the first element of the message array is shown.
      const std::string first = msg.is_array() && !msg.items().empty() ? base::FormatV(msg.items()[0]) : "";
      lines.push_back(ai::cutText(base::FormatV(r["level"]) + " " + base::FormatV(r["name"]) + ": " + first + " (×" +
                                      base::FormatV(r["count"]) + ")",
                                  300));
    }
  base::Json logLines;
  // logLines stays null when nothing matched, not an empty array.
  if (!lines.empty()) {
    logLines = base::Json::Array();
    for (const std::string& l : lines) logLines.Push(l);
  }
  base::Json issues;
  if (base::Result<base::Json> got = haCommand(s, ctx, command("repairs/list_issues"), kCommandLimit); got.ok())
    if (const base::Json* list = got->is_object() ? got->Find("issues") : nullptr; list != nullptr && list->is_array())
      for (const base::Json& i : list->items()) {
        // An issue matches on domain or issue_domain; issues stays null when none match.
        if (textOf(i["domain"]) != domain && textOf(i["issue_domain"]) != domain) continue;
        if (issues.is_null()) issues = base::Json::Array();
        base::Json o = base::Json::Object();
        o.Set("id", i["issue_id"]);
        o.Set("severity", i["severity"]);
        o.Set("key", i["translation_key"]);
        o.Set("fixable", i["is_fixable"]);
        issues.Push(std::move(o));
      }
  base::Json out = base::Json::Object();
  out.Set("domain", domain);
  out.Set("entries", std::move(entries));
  out.Set("manifest", std::move(manifest));
  out.Set("entities", std::move(entities));
  out.Set("problemEntities", std::move(problems));
  out.Set("logLines", std::move(logLines));
  out.Set("repairIssues", std::move(issues));
  out.Set("brokenReferences", brokenReferences(s, ctx, registry, domain));
  // knownIssues are drawn from the entry states, the kept log lines and the entity counts.
  out.Set("knownIssues", ai::playbookJSON(ai::knownIssues(domain, states, lines, n)));
  return out;
}

// Builds the seven repair tools; every handler keeps the raw server pointer, so the Server must
// outlive them.
std::vector<AiTool> repairProTools(Server& s) {
  Server* sp = &s;
  std::vector<AiTool> out;
  AiTool diagnose = makeTool(
      "diagnose_integration",
      "Diagnose one integration like a Home Assistant engineer: config entry state and reason, version, entities by "
      "status (disabled by whom, unavailable), problem entities, its recent log lines, Home Assistant repair issues, "
      "automations/scripts referring to missing entities with likely replacements, and knownIssues with the fix to "
      "use. Start here when an integration, its devices or automations misbehave.",
      R"j({"type":"object","properties":{"domain":{"type":"string","description":"integration domain, e.g. xiaomi_home"},)j"
      R"j("entry_id":{"type":"string","description":"or a config entry id"}},"required":[]})j",
      2, false, "",
      [sp](const base::Context& ctx, const AiCall&, const base::Json& args) { return diagnoseTool(*sp, ctx, args); });
  // Only the diagnose tool gets its Data set to "logs".
  diagnose.Data = "logs";
  out.push_back(std::move(diagnose));
  out.push_back(makeTool(
      "find_broken_references",
      "Automations and scripts that refer to entities that no longer exist (after a rename, an update or a re-added "
      "integration), each with the most likely replacement. Fix them with fix_references or give entities their old "
      "ids back with rename_entities.",
      R"j({"type":"object","properties":{},"required":[]})j", 2, false, "",
      [sp](const base::Context& ctx, const AiCall&, const base::Json&) -> base::Result<base::Json> {
        // No domain filter, so broken references of every integration are listed.
        TRY(std::vector<RepairEntity> registry, registryRaw(*sp, ctx));
        base::Json o = base::Json::Object();
        o.Set("broken", brokenReferences(*sp, ctx, registry, ""));
        return o;
      }));
  out.push_back(makeTool(
      "check_ha_config",
      "Check Home Assistant's configuration (before a restart, or when an integration or automation fails to load).",
      R"j({"type":"object","properties":{},"required":[]})j", 2, false, "",
      [sp](const base::Context& ctx, const AiCall&, const base::Json&) { return checkConfig(*sp, ctx); }));
  out.push_back(makeTool(
      "set_entities_enabled",
      "Enable or disable entities in Home Assistant's registry (e.g. entities wrongly disabled by an update). The "
      "person confirms and can undo it. Do not enable what the person disabled on purpose without asking.",
      R"j({"type":"object","properties":{"entity_ids":{"type":"array","items":{"type":"string"},"description":"entity ids"},)j"
      R"j("enabled":{"type":"boolean","description":"true to enable, false to disable"}},"required":["entity_ids","enabled"]})j",
      2, true, "write",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return setEnabled(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "rename_entities",
      "Give entities other entity ids (e.g. their old ids back, so automations, scripts and dashboards work again). "
      "Map current id → new id; the new id must be free and of the same kind. The person confirms and can undo it.",
      R"j({"type":"object","properties":{"renames":{"type":"object","description":"current entity id → new entity id"}},)j"
      R"j("required":["renames"]})j",
      2, true, "write",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return renameEntities(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "fix_references",
      "Point automations and scripts at the right entities: replaces entity ids in their configurations (old id → new "
      "id, e.g. from find_broken_references). The person confirms and can undo it (the previous configurations are "
      "restored).",
      R"j({"type":"object","properties":{"replacements":{"type":"object","description":"old entity id → entity id to use instead"}},)j"
      R"j("required":["replacements"]})j",
      2, true, "write",
      [sp](const base::Context& ctx, const AiCall& call, const base::Json& args) {
        return fixReferences(*sp, ctx, call, args);
      }));
  out.push_back(makeTool(
      "restart_home_assistant",
      "Restart Home Assistant (when a reload is not enough: a closed cloud session, a newly installed or updated "
      "integration). Devices pause for about a minute. The person confirms.",
      R"j({"type":"object","properties":{"reason":{"type":"string","description":"why, in a few words"}},"required":[]})j",
      2, true, "",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) { return restartHA(*sp, call, args); }));
  return out;
}

}  // namespace tarvel::api
